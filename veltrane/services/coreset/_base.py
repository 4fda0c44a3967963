"""The plain (single-coreset) service: one coreset sampled from all rows a build receives."""

import numpy as np

from veltrane._argcheck import check_type
from veltrane.core.common import default_coreset_size
from veltrane.core.tree._tree import _positions
from veltrane.data.common import Dataset, concat_arrays
from veltrane.services._docblocks import fill_doc
from veltrane.services._guard import reads_service
from veltrane.services._loading import LoadMixin
from veltrane.services._service_root import CoresetServiceBase, DataManagerT
from veltrane.services.common import CoresetParams, check_size, coreset_params_record
from veltrane.services.helpers import code_labels_for, from_label_codes

__all__ = ["CoresetService"]

_NODE = "coreset"
# Sampling settings given among the coreset parameters by mistake: the plain services take them as keywords.
_SAMPLING_ELSEWHERE = {name: "its keyword %s={value}" % name for name in ("coreset_size", "sample_all")}


class CoresetService(LoadMixin, CoresetServiceBase):
    """Base of the plain coreset services.

    Subclasses name ``coreset_cls``, ``coreset_params_cls``, ``model_cls``, ``_is_supervised`` and (for
    classification) ``is_classification``.

    Parameters (keyword-only)
    -------------------------
    data_manager, data_params, working_directory, cache_dir : as for every service.
    coreset_size : rows of the coreset (int), a share of the rows (float in (0, 1]) or rows per class (dict).
    coreset_params : the coreset parameter record, or a dict of its fields.
    sample_all : class labels whose rows are all kept.
    """

    coreset_cls = None
    coreset_params_cls = CoresetParams
    model_cls = None
    is_classification = False
    _is_supervised = False

    @fill_doc
    def __init__(
        self,
        *,
        data_manager: DataManagerT = None,
        data_params=None,
        coreset_size=None,
        coreset_params=None,
        sample_all=None,
        working_directory=None,
        cache_dir=None,
    ):
        """A plain service: one coreset sampled from all the rows of a build.

        Parameters
        ----------
        {plain_parameters}

        Raises
        ------
        TypeError
            A ``coreset_size`` of another type, or a sampling setting among ``coreset_params``.
        ValueError
            An int ``coreset_size`` below 1 or a float one outside (0, 1].
        """
        if coreset_size is not None and (
            isinstance(coreset_size, bool) or not isinstance(coreset_size, (int, float, np.integer, np.floating, dict))
        ):
            raise TypeError(f"`coreset_size` must be an int, a float or a dict, found {type(coreset_size).__name__}")
        if not isinstance(coreset_size, dict):
            check_size(coreset_size, "coreset_size", share_of="the rows")
        if isinstance(coreset_params, dict):
            coreset_params = coreset_params_record(self.coreset_params_cls, coreset_params, _SAMPLING_ELSEWHERE)
        super().__init__(
            data_manager=data_manager,
            data_params=data_params,
            data_tuning_params={},
            coreset_params=coreset_params,
            working_directory=working_directory,
            cache_dir=cache_dir,
        )
        self.coreset_size = coreset_size
        self.params["coreset_size"] = coreset_size
        self.params["sample_all"] = None if sample_all is None else list(sample_all)
        self.coreset = None
        self._rows = None
        self._selection = None
        self.preprocessing_info = None

    # ------------------------------------------------------------------ build
    def _build_internal(self, datasets, **build_params):
        """Join every dataset of the build and sample one coreset from them."""
        parts = [Dataset(*d) for d in datasets]
        if not parts:
            raise ValueError("No data to build from")
        rows = Dataset(*concat_arrays(parts))
        X = rows.X
        if not hasattr(X, "tocsr"):
            X = np.asarray(X)
            if X.dtype == object:
                X = X.astype(np.float64)
        n = X.shape[0]
        size, class_size = self.coreset_size, None
        if isinstance(size, dict):
            size, class_size = int(sum(v for v in size.values() if isinstance(v, (int, np.integer)))), size
        elif isinstance(size, (float, np.floating)):
            size = max(1, int(round(float(size) * n)))
        elif size is not None:
            size = int(size)
        kw = (
            self.coreset_params.to_dict()
            if hasattr(self.coreset_params, "to_dict")
            else dict(self.coreset_params or {})
        )
        if "random_state" in build_params and build_params["random_state"] is not None:
            kw["random_state"] = build_params["random_state"]
        coreset = self.coreset_cls(**kw)
        sample_all = self.params.get("sample_all")
        extra = {}
        if class_size is not None:
            extra["class_size"] = class_size
        if sample_all:
            extra["sample_all"] = sample_all
        if size is None and class_size is None:
            size = default_coreset_size(n_features=X.shape[1], n_instances=n)["coreset_size"]
        y = None if rows.y is None else np.asarray(rows.y)
        idxs, weights = coreset.build(X, y, rows.sample_weight, coreset_size=size, **extra)
        idxs = np.asarray(idxs, dtype=np.int64)
        self.coreset = coreset
        self._selection = (idxs, np.asarray(weights, dtype=np.float64))

        def pick(a):
            return None if a is None else a[idxs]

        self._rows = Dataset(
            pick(np.asarray(rows.ind) if rows.ind is not None else None), X[idxs], pick(y), None, pick(rows.props)
        )
        self.data_manager.save_selected_samples(self._rows, None, _NODE)

    @fill_doc
    def build(self, X, y=None, indices=None, props=None, sample_weight=None, *, copy=False, random_state=None):
        """Sample the coreset of the given rows (arrays, or iterables of arrays joined into one table).

        Parameters
        ----------
        {array_source}
        {copy_arrays}
        {random_state}

        {plain_build_returns}
        """
        return self._build(
            self._convert_build_params(X, y, indices, sample_weight, props), copy=copy, random_state=random_state
        )

    @fill_doc
    def build_from_df(self, datasets, target_datasets=None, *, copy=False, random_state=None):
        """Sample the coreset of the rows of data frames.

        Parameters
        ----------
        {frame_source}
        {copy_frames}
        {random_state}

        {plain_build_returns}
        """
        return self._build_from_df(datasets, target_datasets, copy=copy, random_state=random_state)

    @fill_doc
    def build_from_file(self, file_path, target_file_path=None, *, reader_kwargs=None, random_state=None):
        """Sample the coreset of the rows of CSV files (local or cloud paths, folders or lists of them).

        Parameters
        ----------
        {file_paths}
        reader_kwargs : dict, optional
            Keyword arguments of ``pandas.read_csv``.
        {random_state}

        {plain_build_returns}
        """
        return self._build_from_file(
            file_path, target_file_path, reader_kwargs=reader_kwargs, random_state=random_state
        )

    # ------------------------------------------------------------------ coreset and model
    def _require_coreset(self):
        if self.coreset is None:
            raise ValueError("No coreset: build the service first")

    @fill_doc
    @reads_service
    def get_coreset(self):
        """Return the coreset as positions and weights.

        {plain_coreset_returns}
        """
        self._require_coreset()
        idxs, weights = self._selection
        return idxs.copy(), weights.copy()

    def _get_coreset_internal(self, **params):
        self._require_coreset()
        _, weights = self.get_coreset()
        rows = self._rows
        return {
            "ind": rows.ind,
            "X": rows.X,
            "y": rows.y,
            "w": weights,
            "props": rows.props,
            "n_represents": self.coreset.n_samples,
        }

    def _prepare_encoded_data(
        self,
        X,
        y,
        weights,
        params,
        model=None,
        calc_replacements=False,
        model_params=None,
        sparse_threshold=None,
        **kwargs,
    ):
        """The coreset rows as they are, the labels as the model is trained on them (class codes for the
        libraries that take nothing else)."""
        encoded = super()._prepare_encoded_data(X, y, weights, params, model_params=model_params)
        if self.is_classification:
            ind, X, y, weights = encoded["data"]
            y = code_labels_for(model if model is not None else self.model_cls, y, encoded["preprocessing_info"])
            encoded["data"] = (ind, X, y, weights)
        return encoded

    @fill_doc
    @reads_service
    def fit(self, model=None, model_fit_params: dict = None, **model_params):
        """Train the model class (or ``model``) on the weighted coreset.

        Parameters
        ----------
        model : estimator, optional
            A model to train in place of a new ``model_cls`` instance.
        model_fit_params : dict, optional
            Keyword arguments of the model's ``fit``.
        **model_params
            Keyword arguments of the model created from ``model_cls``.

        {fit_returns}
        """
        check_type("model_fit_params", model_fit_params, dict)
        self._require_coreset()
        return self._fit(0, model=model, model_params=model_params, model_fit_params=model_fit_params)

    @fill_doc
    def predict(self, X):
        """
        {predict_arrays}
        """
        self._require_model("predict")
        return from_label_codes(self._model_output("predict", X), (self.preprocessing_info or {}).get("label_classes"))

    @fill_doc
    def predict_proba(self, X):
        """
        {proba_arrays}
        """
        self._require_model("predict_proba")
        return self._model_output("predict_proba", X)

    # ------------------------------------------------------------------ save and load
    @fill_doc
    def save(self, dir_path=None, name: str = None, override: bool = False):
        """Save the service (its data, parameters, coreset and model) into a new directory of its own.

        Parameters
        ----------
        {save}
        """
        self._require_coreset()
        idxs, weights = self._selection
        service_params = {
            "tree_params": [],
            "coreset": self.coreset.to_dict(),
            "coreset_cls": type(self.coreset).__name__,
            "selection": {"idxs": idxs.tolist(), "weights": weights.tolist()},
            "selection_ids": None if self._rows.ind is None else np.asarray(self._rows.ind).tolist(),
            "preprocessing_info": self.preprocessing_info,
        }
        return self._save(dir_path, name, override, service_params=service_params, is_tree=False)

    def _post_load(self, load_dir):
        sp = self.service_params or {}
        self.preprocessing_info = sp.get("preprocessing_info")
        if sp.get("coreset") is not None and self.coreset_cls is not None:
            kw = self.coreset_params.to_dict() if hasattr(self.coreset_params, "to_dict") else {}
            self.coreset = self.coreset_cls(**kw).set_state(sp["coreset"])
            sel = sp.get("selection") or {}
            self._selection = (
                np.asarray(sel.get("idxs", []), dtype=np.int64),
                np.asarray(sel.get("weights", []), dtype=np.float64),
            )
            stored = self.data_manager.get_by_nodes([_NODE], with_props=True)
            if stored is not None and stored.ind is not None:
                ids = np.asarray(self.service_params.get("selection_ids", stored.ind))
                pos = _positions(np.asarray(stored.ind), ids)

                def take(a):
                    return None if a is None else np.asarray(a)[pos]

                self._rows = Dataset(ids, np.asarray(stored.X)[pos], take(stored.y), None, take(stored.props))
