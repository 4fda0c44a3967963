"""The public base of every coreset tree service: build, fit, predict, validate, clean, save and load.

A tree service keeps one :class:`~veltrane.core.tree._tree.CoresetTree` per combination of its data-tuning
parameters (``trees``; ``tree`` is the first). Builds stream the user's data through the service base
(normalising, chunk-by rule, data manager) into the trees; fits train the model class on the coreset of
a tree level, encoded by the automatic pre-processing when the preprocessing stage is "auto".

This module holds the constructor, the parameters, the coresets of the trees and fit / predict / score, and
assembles `CoresetTreeService` from the mix-ins that own the other concerns, each in a module of its own:

- ``services._build.tree``: the build entry points, the trees a build makes, the chunk size (a failed change is
  undone by ``services._build.undo``);
- `_encoding`: the encoding learned at fit and applied at predict, score and validation;
- `_cross_validation`: cross, hold-out and sequence-dependent validation, grid search;
- `_changes`: cleaning samples, seen indication, removal and updates of rows;
- `_persistence`: save and load.
"""

import contextlib
import copy
import inspect
from typing import Any, Callable, Union

import numpy as np

from veltrane._argcheck import check_type
from veltrane._params import record_dict
from veltrane._saves.trust import _class_path
from veltrane.core.tree import TreeOptimizedFor
from veltrane.data.common import SPARSE_THRESHOLD
from veltrane.services._build.tree import _BuildingMixin
from veltrane.services._build.undo import _restored_on_failure, _settle_deferred
from veltrane.services._docblocks import fill_doc
from veltrane.services._guard import reads_service
from veltrane.services._service_root import CoresetServiceBase, DataManagerT
from veltrane.services.common import CoresetParams, DataTuningParams, coreset_params_record
from veltrane.services.coreset_tree._changes import _ChangesMixin
from veltrane.services.coreset_tree._cross_validation import _ValidationMixin, _weighted_score
from veltrane.services.coreset_tree._encoding import _EncodingMixin
from veltrane.services.coreset_tree._persistence import _PersistenceMixin
from veltrane.services.helpers import from_label_codes
from veltrane.utils import user_warning

__all__ = ["CoresetTreeService", "DataManagerT"]

_PURPOSES = ("training", "cleaning")
# Sampling settings given among the coreset parameters by mistake, and where a tree service takes them.
_SAMPLING_ELSEWHERE = {
    name: 'data_tuning_params={{"%s": [{value}]}} (a list of candidates, one tree each)' % name
    for name in ("coreset_size", "deterministic_size", "class_size", "sample_all")
}


# the one answer to a read of a service whose rows were all removed, wherever they were held (the buffer or full
# leaves)
EVERY_ROW_REMOVED = "The service holds no rows: every row was removed (remove_samples). Add rows with partial_build"


def _takes_seed(model_cls):
    """Whether instances of ``model_cls`` take a ``random_state`` parameter."""
    try:
        parameters = inspect.signature(model_cls).parameters
        if "random_state" in parameters:
            return True
        if any(p.kind == p.VAR_KEYWORD for p in parameters.values()):  # a wrapper's (XGBoost's) own keywords
            return "random_state" in model_cls().get_params()
    except (TypeError, ValueError, AttributeError):
        pass
    return False


def _purposes(optimized_for):
    """The purposes of a tree service as a list, in a fixed order."""
    if isinstance(optimized_for, (str, TreeOptimizedFor)):
        items = [optimized_for]
    elif isinstance(optimized_for, (list, tuple)):
        items = list(optimized_for)
    else:
        raise TypeError(f"`optimized_for` must be 'training', 'cleaning' or a list of them, found {optimized_for!r}")
    out = []
    for item in items:
        value = item.value if isinstance(item, TreeOptimizedFor) else item
        if value not in _PURPOSES:
            raise ValueError(f"`optimized_for` must be 'training', 'cleaning' or both, found {item!r}")
        if value not in out:
            out.append(value)
    if not out:
        raise ValueError("`optimized_for` must name at least one of 'training' and 'cleaning'")
    return [p for p in _PURPOSES if p in out]


class CoresetTreeService(
    _BuildingMixin, _EncodingMixin, _ValidationMixin, _ChangesMixin, _PersistenceMixin, CoresetServiceBase
):
    """Base of the coreset tree services (see the module docstring).

    A service of one coreset of the whole data (``chunk_size=-1``) keeps as many rows as a tree of the same rows
    would keep in a coreset: those of a leaf of the chunk size the service would choose (``n_instances`` where it
    is smaller).

    A seeded service (``service.random_state = 0``) seeds everything a build and a fit draw: each node's draw (the
    trees take it), the target encoder's folds where the data parameters name no ``te_random_state`` (the data
    manager's ``seed``), and the model a fit creates where the fit names no ``random_state`` of its own. Two seeded
    builds and fits of the same rows then give the same tree and the same model.

    Parameters (keyword-only)
    -------------------------
    data_manager : a data manager instead of the default one.
    data_params : ``DataParams`` or dict describing the data (features, target, encodings, sequence column).
    data_tuning_params : ``DataTuningParams`` or dict; one tree is built per combination of its values.
    n_instances : the number of rows that will be processed (may be an estimate).
    max_memory_gb : memory limit used when choosing the chunk size.
    n_classes : number of classes (classification); deduced from the data when not given.
    optimized_for : "training", "cleaning" or both as a list (required).
    chunk_size : rows per leaf; 0: every input chunk is a leaf; -1: one coreset of the whole data.
    chunk_by : a function of a dataset, a column label or a list of labels: one leaf per key.
    coreset_params : a record, a flat dict of its fields, or a dict purpose -> record/dict.
    working_directory, cache_dir : where intermediate data lives.
    node_train_function, node_train_function_params : a model trained on every node's coreset.
    node_metadata_func : user metadata computed for every node.
    chunk_sample_ratio : share of every leaf's rows kept for validation.
    model_cls : the model class trained by ``fit`` and the validations when no model is given.
    """

    _coreset_params_cls = CoresetParams
    _data_tuning_params_cls = DataTuningParams
    leaf_factor = 2
    random_state: Union[int, np.random.Generator, None] = None  # set before a build: seeds its draws
    save_all = False
    chunk_sample_ratio = None
    user_set_model = False

    def __init__(
        self,
        *,
        data_manager: DataManagerT = None,
        data_params=None,
        data_tuning_params=None,
        n_instances: int = None,
        max_memory_gb: int = None,
        n_classes: int = None,
        optimized_for: Union[list, str],
        chunk_size: int = None,
        chunk_by: Union[Callable, str, list] = None,
        coreset_params=None,
        working_directory=None,
        cache_dir=None,
        node_train_function: Callable = None,
        node_train_function_params: dict = None,
        node_metadata_func: Callable = None,
        chunk_sample_ratio: float = None,
        model_cls: Any = None,
    ):
        # integers of every kind are kept (and saved) as plain ints
        n_instances, max_memory_gb, n_classes, chunk_size, node_train_function_params, chunk_sample_ratio = (
            check_type(name, value, tp)
            for name, value, tp in (
                ("n_instances", n_instances, int),
                ("max_memory_gb", max_memory_gb, int),
                ("n_classes", n_classes, int),
                ("chunk_size", chunk_size, int),
                ("node_train_function_params", node_train_function_params, dict),
                ("chunk_sample_ratio", chunk_sample_ratio, float),
            )
        )
        if chunk_size is not None and chunk_size < -1:
            raise ValueError(f"`chunk_size` must be -1, 0 or a positive int, found {chunk_size}")
        if chunk_sample_ratio is not None and not 0.0 <= chunk_sample_ratio <= 1.0:
            raise ValueError(f"`chunk_sample_ratio` must be between 0 and 1, found {chunk_sample_ratio}")
        purposes = _purposes(optimized_for)
        if isinstance(data_params, dict):
            data_params = copy.deepcopy(data_params)  # the caller's mapping stays as given
        if model_cls is not None:
            self.model_cls = model_cls
            self.user_set_model = True
        if data_tuning_params is None:
            data_tuning_params = self._data_tuning_params_cls()
        elif isinstance(data_tuning_params, dict):
            data_tuning_params = self._data_tuning_params_cls(**data_tuning_params)
        super().__init__(
            data_manager=data_manager,
            data_params=data_params,
            data_tuning_params=data_tuning_params,
            coreset_params=None,
            working_directory=working_directory,
            cache_dir=cache_dir,
            chunk_by=chunk_by,
        )
        self.optimized_for = purposes
        self.coreset_params = self._coreset_params_by_purpose(coreset_params, purposes)
        self.params["coreset_params"] = self.coreset_params
        self.n_instances = n_instances
        self.max_memory_gb = max_memory_gb
        self.n_classes = n_classes
        self.chunk_size = chunk_size
        self.node_train_function = node_train_function
        self.node_train_function_params = node_train_function_params
        self.node_metadata_func = node_metadata_func
        if chunk_sample_ratio is not None:
            self.chunk_sample_ratio = chunk_sample_ratio
        self.trees = []
        self._sample_records = []
        self.preprocessing_info = None
        saved = {
            "n_instances": n_instances,
            "max_memory_gb": max_memory_gb,
            "n_classes": n_classes,
            "optimized_for": purposes,
            "chunk_size": chunk_size,
            "chunk_by": chunk_by if not callable(chunk_by) else None,
            "node_train_function_params": node_train_function_params,
            "chunk_sample_ratio": chunk_sample_ratio,
            "model_cls": _class_path(model_cls) if isinstance(model_cls, type) else None,
        }
        accepted = inspect.signature(type(self).__init__).parameters
        for key, value in saved.items():
            if key in accepted and value is not None:
                self.params[key] = value

    # ------------------------------------------------------------------ parameters
    def _coreset_params_by_purpose(self, coreset_params, purposes):
        """{purpose: record} from None, a record, a flat dict of fields or a per-purpose mapping."""
        cls = self.coreset_params_cls

        def record(value):
            if value is None:
                return cls()
            if isinstance(value, dict):
                return coreset_params_record(cls, value, _SAMPLING_ELSEWHERE)
            return copy.deepcopy(value)

        if isinstance(coreset_params, dict) and coreset_params and set(coreset_params) <= set(_PURPOSES):
            out = {p: record(coreset_params.get(p)) for p in purposes}
        else:
            out = {p: record(coreset_params) for p in purposes}
        return out

    @property
    def tree(self):
        """The first coreset tree (the one built for the first data-tuning combination)."""
        self._requires_tree()
        return self.trees[0]

    def _requires_tree(self, emptied_ok=False):
        """Refuse a call on a service never built. A service built whose rows were all removed is taken with
        ``emptied_ok`` (a save keeps it as it is), else refused, saying so."""
        if not self.trees or all(t.is_empty and not t.emptied for t in self.trees):
            raise ValueError("The coreset tree is empty: build the service first (build, build_from_df, ...)")
        if not emptied_ok and all(t.is_empty for t in self.trees):
            raise ValueError(EVERY_ROW_REMOVED)
        _settle_deferred(self)  # a read reports (and undoes) a partial build whose rows failed to be written
        for tree in self.trees:  # partial builds leave the buffered rows to be stored and scored when first read
            tree.make_buffer_node()

    # ------------------------------------------------------------------ coresets
    def _purpose_params(self, purpose):
        """The coreset parameter record of a purpose (the first one when the service lacks it)."""
        return self.coreset_params.get(purpose) or next(iter(self.coreset_params.values()))

    def _class_weight(self, purpose="training"):
        return record_dict(self._purpose_params(purpose)).get("class_weight")

    def _tree_coreset(self, tree_idx, level=0, seq_from=None, seq_to=None):
        """The tree's coreset of a level or sequence range.

        Within ``_levels_read_once`` a level is read once: every level below the top is joined from the data
        store, and a training that both refines and resamples reads the same deeper level twice. Each caller then
        gets its own copies of the arrays, so what one caller changes the other does not see.
        """
        memo = self.__dict__.get("_levels_read")
        if memo is None or seq_from is not None or seq_to is not None:
            return self.trees[tree_idx].get_coreset(level=level, seq_from=seq_from, seq_to=seq_to)
        key = (tree_idx, level)
        if key not in memo:
            memo[key] = self.trees[tree_idx].get_coreset(level=level)
        return {name: value.copy() if hasattr(value, "copy") else value for name, value in memo[key].items()}

    @contextlib.contextmanager
    def _levels_read_once(self):
        """Within this block ``_tree_coreset`` reads each level of a tree once (an inner block shares the outer
        one's reads); the rows are let go when the outermost block ends."""
        outer = "_levels_read" in self.__dict__
        if not outer:
            self.__dict__["_levels_read"] = {}
        try:
            yield
        finally:
            if not outer:
                self.__dict__.pop("_levels_read", None)

    def _get_coreset_internal(
        self, tree_idx=0, level=0, seq_from=None, seq_to=None, purpose=None, inverse_class_weight=True, **params
    ):
        """{"ind", "X", "y", "w", "n_represents", "props"} of a tree level or sequence range."""
        self._requires_tree()
        if not isinstance(tree_idx, (int, np.integer)) or not 0 <= tree_idx < len(self.trees):
            raise IndexError(f"`tree_idx` {tree_idx!r} does not name one of the {len(self.trees)} trees")
        coreset = self._tree_coreset(tree_idx, level or 0, seq_from, seq_to)
        # the head stands for every row held: empty without a sequence range, no row is left (rows removed from
        # full leaves leave their nodes, empty, where removing the buffer's rows leaves no node)
        if seq_from is None and seq_to is None and not len(coreset["w"]):
            raise ValueError(EVERY_ROW_REMOVED)
        cw = self._class_weight()
        if inverse_class_weight and cw and coreset.get("y") is not None and len(coreset["w"]):
            factors = np.array([float(cw.get(_label(v), 1.0)) for v in coreset["y"]])
            coreset["w"] = coreset["w"] / factors
        return coreset

    @reads_service
    def get_coreset(
        self,
        tree_idx: int = 0,
        level: int = 0,
        seq_from=None,
        seq_to=None,
        inverse_class_weight: bool = True,
        as_orig: bool = False,
        with_index: bool = True,
    ):
        """The coreset of a tree level or sequence range, as weighted rows.

        Parameters
        ----------
        tree_idx : int, default 0
            The tree (one per combination of ``data_tuning_params``).
        level : int, default 0
            0: the top coreset of the tree; 1, 2 ...: the coresets of the nodes one, two ... levels lower, joined
            (more rows, closer to the data).
        seq_from, seq_to : optional
            Only the nodes whose sequence range lies between these values.
        inverse_class_weight : bool, default True
            Undo the coreset parameters' ``class_weight`` in the weights (for a classifier that still gets it).
        as_orig : bool, default False
            The rows as the user last gave them (an update replaces their cells) instead of processed: "X" a frame of
            the original feature columns (their names and dtypes), "y" the target as given. Needs
            ``data_params={"save_orig": True}``.
        with_index : bool, default True
            Include the row identifiers.

        Returns
        -------
        dict
            "ind" (row identifiers), "X", "y", "w" (weights), "n_represents" (rows each class stands for) and
            "props".

        Raises
        ------
        ValueError
            The service was not built yet, or ``as_orig`` where the original rows are not kept.
        IndexError
            ``tree_idx`` names no tree.
        """
        check_type("tree_idx", tree_idx, int, allow_none=False)
        check_type("level", level, int, allow_none=False)
        self._requires_tree()
        coreset = self._get_coreset_internal(
            tree_idx=tree_idx,
            level=level,
            seq_from=seq_from,
            seq_to=seq_to,
            purpose="get_coreset",
            inverse_class_weight=inverse_class_weight,
        )
        if as_orig:
            # the rows the coreset holds, one for each of its identifiers and in its order, also those marked
            # removed while the tree was left as it is
            # (the features as given; the target apart, as given)
            coreset["X"], target = self.data_manager.read_orig_as_given(
                coreset["ind"], with_index=with_index, with_removed=True
            )
            if target is not None:
                coreset["y"] = target
        if not with_index:
            coreset.pop("ind")
        return coreset

    # ------------------------------------------------------------------ training
    def _fit(self, tree_idx, model=None, model_params=None, **params):
        self._seed_data_manager()
        if (
            model is None
            and self.random_state is not None
            and (model_params or {}).get("random_state") is None
            and _takes_seed(self.model_cls)
        ):
            model_params = dict(model_params or {}, random_state=int(self.random_state))
        return super()._fit(tree_idx, model=model, model_params=model_params, **params)

    def _print_model_warning(self, model, model_type=None):
        """Warn when a model's ``fit`` cannot take the coreset weights (``model_type``: the kind of model named in
        the warning, "Classifier" by default for a classification service)."""
        if model_type is None and self.is_classification:
            model_type = "Classifier"
        m = model if model is not None else self.model_cls
        if m is None:
            return
        fit = getattr(m, "fit", None)
        try:
            accepts = fit is not None and (
                "sample_weight" in inspect.signature(fit).parameters
                or any(p.kind == p.VAR_KEYWORD for p in inspect.signature(fit).parameters.values())
            )
        except (TypeError, ValueError):
            accepts = True
        if not accepts:
            kind = f" {model_type}" if model_type else ""
            user_warning(
                f"The model{kind} {getattr(m, '__name__', type(m).__name__)} does not accept sample_weight "
                "in fit: the coreset weights cannot be used and the result may be biased."
            )

    @reads_service
    @fill_doc
    def fit(
        self,
        tree_idx: int = 0,
        level: int = 0,
        seq_from=None,
        seq_to=None,
        model=None,
        preprocessing_stage: str = None,
        sparse_threshold: float = SPARSE_THRESHOLD,
        model_fit_params: dict = None,
        **model_params,
    ):
        """Train the model on the coreset of a tree level (or sequence range) and keep it on the service.

        Parameters
        ----------
        tree_idx : int, default 0
            The tree (one per combination of ``data_tuning_params``).
        level : int, default 0
            The coreset's level: 0 is the top coreset; deeper levels hold more rows.
        seq_from, seq_to : optional
            Train on the nodes of this sequence range only.
        model : estimator, optional
            A model to train in place of a new ``model_cls`` instance.
        preprocessing_stage : str, optional
            "auto" (the service's encoding) or "user" (the rows as stored); default per model.
        sparse_threshold : float, default 0.01
            Encoded rows with a smaller share of non-zeros are passed as a sparse matrix.
        model_fit_params : dict, optional
            Keyword arguments of the model's ``fit``.
        **model_params
            Keyword arguments of the model created from ``model_cls`` (e.g. ``random_state=0``). Without ``n_jobs``
            (or the library's own name for it) the fit runs on threads chosen by the coreset's size, one per 50,000
            rows begun and at most the machine's cores, whatever ``n_jobs`` the build was given; a given ``model``
            keeps its own.

        {fit_returns}
        """
        check_type("tree_idx", tree_idx, int, allow_none=False)
        check_type("level", level, int, allow_none=False)
        check_type("model_fit_params", model_fit_params, dict)
        self._requires_tree()
        if "training" not in self.optimized_for:
            user_warning("This service was not built for training: the coreset may fit models poorly.")
        preprocessing_stage = self._get_default_preprocessing_stage(preprocessing_stage, model)
        self._print_model_warning(model)
        with _restored_on_failure(model):
            return self._fit(
                tree_idx,
                model=model,
                model_params=dict(model_params),
                coreset_params=record_dict(self._purpose_params("training")) or None,
                sparse_threshold=float(sparse_threshold),
                model_fit_params=model_fit_params,
                level=level,
                seq_from=seq_from,
                seq_to=seq_to,
                preprocessing_stage=preprocessing_stage,
            )

    @fill_doc
    def predict(self, X):
        """
        {predict_frames}
        """
        self._require_model("predict")
        return from_label_codes(
            self._model_output("predict", self._encode_for_model(X)),
            (self.preprocessing_info or {}).get("label_classes"),
        )

    @fill_doc
    def predict_proba(self, X):
        """
        {proba_frames}
        """
        self._require_model("predict_proba")
        return self._model_output("predict_proba", self._encode_for_model(X))

    def score(self, X, y, sample_weight=None, scoring=None):
        """Score of the fitted model on rows in the user's form, encoded as at fit.

        Parameters
        ----------
        X : array-like or DataFrame
            Rows with the features of the build.
        y : array-like
            Their targets.
        sample_weight : array-like, optional
            A weight per row.
        scoring : str or callable, optional
            A scikit-learn scoring name or scorer; default: the model's own ``score``.

        Returns
        -------
        float
            The score.

        Raises
        ------
        ValueError
            No model was fitted yet.
        """
        self._require_model()
        X, y, _ = self._encode_rows(
            {"X": X, "y": y}, self.preprocessing_info, allow_drop_rows=False, sparse_threshold=SPARSE_THRESHOLD
        )
        return _weighted_score(self.model, X, y, sample_weight, scoring)


def _label(v):
    return v.item() if isinstance(v, np.generic) else v
