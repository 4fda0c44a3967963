"""Model training of the decision-tree tree services: plain fits, leaf-value refinement and resampling rounds.

``DTMixin`` is the first base of the decision-tree classification and regression tree services. Its
``_fit_internal`` trains XGBoost, LightGBM and scikit-learn models on the coreset that the fit road hands it:

* plain: one ``fit`` call of the model;
* refinement: after each of the first boosting rounds the leaf values of the round's trees are recomputed on
  reference rows the service supplies (a scikit-learn decision-tree regressor is refined once, after its fit);
* resampling (XGBoost, LightGBM): the first rounds are trained one tree at a time, round 0 on the coreset and
  every later round on a new sample the service supplies, each round continuing the model; the remaining trees
  are trained in one more fit.

Every road trains XGBoost and LightGBM on weights of mean 1, and refines on reference weights of mean 1 (see
``weights_for_fit``): their regularisation is in units of weight, which coreset weights of hundreds per row
would switch off.

``_set_fit_params`` records which enhancement the caller asked for; the five public operations (``fit``,
``grid_search`` and the three validations) record it before handing over to the tree-service base; their
documentation is composed from one table of the parameters they share (``_PARAMETERS``). XGBoost, LightGBM and the
refinement modules are loaded when a training first needs them.
"""

import importlib
import inspect
import re
import textwrap
from typing import Optional, Union, Callable, Any, Tuple, Dict, List

import numpy as np
import pandas as pd
from packaging.version import InvalidVersion, Version
from sklearn.base import BaseEstimator

from veltrane.data.common import SPARSE_THRESHOLD
from veltrane.services._build.checks import require_rows
from veltrane.services.coreset_tree._mixin import ResampleMixin, RefinementMixin, _at
from veltrane.services.helpers import weights_for_fit
from veltrane.utils import telemetry, user_warning
from veltrane._argcheck import as_real, check_type

__all__ = ["DTMixin", "N_ESTIMATORS_DEFAULT"]

N_ESTIMATORS_DEFAULT = 100

# class name -> (library tag, classification booster)
_MODEL_KINDS = {
    "XGBRegressor": ("xgb", False),
    "XGBClassifier": ("xgb", True),
    "LGBMRegressor": ("lgb", False),
    "LGBMClassifier": ("lgb", True),
    "DecisionTreeRegressor": ("sklearn", False),
}

# library tag -> (module, first version that offers what refinement (and, for LightGBM, resampling) needs); the
# libraries are optional and imported when a training first needs them
_LIBRARIES = {"xgb": ("xgboost", "1.6.0"), "lgb": ("lightgbm", "3.0.0")}

_ENHANCEMENTS = ((0, False, False), (1, False, True), (2, True, False), (3, True, True))

_MULTICLASS_LGB = "Refinement for multi-class LGBMClassifier is not supported."


def _at_least(version_text, minimum):
    """Whether a library's ``__version__`` is ``minimum`` or newer (parsed versions, not text order)."""
    try:
        return Version(str(version_text)) >= Version(minimum)
    except InvalidVersion:
        return False


def _library(tag):
    """The library of a tag ("xgb" or "lgb")."""
    return importlib.import_module(_LIBRARIES[tag][0])


def _recent(tag):
    """Whether the installed library of a tag offers what refinement (and, for LightGBM, resampling) needs."""
    return _at_least(_library(tag).__version__, _LIBRARIES[tag][1])


def _refiners(tag):
    """The refinement module of a library tag ("xgb", "lgb" or "sklearn"), loaded when a training first refines."""
    return importlib.import_module("veltrane.core.training.refinement." + tag)


def _class_name(model):
    """Class name of a model instance or model class."""
    cls = model if isinstance(model, type) else type(model)
    return cls.__name__


def _has_categories(X):
    return isinstance(X, pd.DataFrame) and len(X.select_dtypes(**{"include": "category"}).columns) > 0


def _require_two_classes(y):
    """Refuse to train a boosted classifier on targets of fewer than two classes, which the libraries either
    refuse in their own words or turn into a model that knows one class."""
    classes = np.unique(np.asarray(y)).tolist()
    if len(classes) < 2:
        n = np.asarray(y).shape[0]
        held = "no rows" if n == 0 else f"one row, of class {classes[0]!r}" if n == 1 else \
            f"{n} rows, all of class {classes[0]!r}"
        raise ValueError(f"A classifier needs at least two classes to train on; the training data hold {held}. "
                         "Build the tree with rows of more classes, or train on a deeper level of the tree")


def _holding_classes(classes, round_set, coreset_set):
    """The training set (X, y, w) of a classifier's resampling round, holding exactly the coreset's ``classes``.

    Each fit of a chain resets the model's classes to those of its own targets: a round without a class would
    leave a model that never predicts it (or make the library refuse to go on), and a class the coreset does not
    hold would change the model's output layout. Rows of other classes are left out; a round that lacks a class
    trains on the coreset instead, with a warning.
    """
    _, y_r, _ = round_set
    labels = np.asarray(y_r)
    known = np.isin(labels, classes)
    held = np.unique(labels[known])
    if held.shape[0] != classes.shape[0]:
        lacking = [c for c in classes.tolist() if c not in held.tolist()]
        user_warning(f"A resampling round holds no row of the classes {lacking}: it trains on the coreset")
        return coreset_set
    if known.all():
        return round_set
    pos = np.flatnonzero(known)
    return tuple(_at(a, pos) for a in round_set)


def _check_validation(tree_idx, level, verbose):
    """Test the tree, level and verbosity given to a validation."""
    check_type("tree_idx", tree_idx, int, allow_none=False)
    check_type("level", level, int)
    check_type("verbose", verbose, int, allow_none=False)


def _entries(text):
    """{name: entry} of a numpydoc section's text: each entry is its "name : type" line and the indented lines
    under it."""
    blocks = re.split(r"\n(?=\S)", textwrap.dedent(text).strip()) if text.strip() else []
    return {block.split("\n", 1)[0].split(" : ", 1)[0]: block for block in blocks}


# The parameters of the public operations, as their documentation describes them.
_PARAMETERS = _entries("""
    param_grid : dict or list of dict
        Candidate values by model keyword (str keys, list values), or a list of such grids, each explored in turn.
    tree_idx : int, default 0
        The tree the coreset is taken from: one per combination of ``data_tuning_params``, 0 being that of the
        first.
    tree_indices : list of int, optional
        The trees searched; default: every tree.
    level : int, optional
        The tree level trained and validated on; None: the shallowest level with enough nodes.
    validation_method : str, default "cross validation"
        The validation of every combination: "cross validation", "hold-out validation" or "seq-dependent
        validation".
    validation_size : float, default 0.2
        The share of the data held out for validation (hold-out validation).
    seq_from : str or datetime, optional
        The start of the sequence range trained on.
    seq_to : str or datetime, optional
        The end of the sequence range trained on.
    seq_train_from : str or datetime, optional
        The start of the sequence range trained on (seq-dependent validation).
    seq_train_to : str or datetime, optional
        The end of the sequence range trained on (seq-dependent validation).
    seq_validate_from : str or datetime, optional
        The start of the sequence range validated on (seq-dependent validation).
    seq_validate_to : str or datetime, optional
        The end of the sequence range validated on (seq-dependent validation).
    model : estimator, optional
        A scikit-learn compatible model to train in place of a new ``model_cls`` instance; its fit must take
        ``sample_weight``.
    model_fit_params : dict, optional
        Keyword arguments of the model's ``fit``.
    scoring : str or callable, optional
        A scikit-learn scoring name, or a scorer ``scorer(estimator, X, y)`` returning a number; default: the
        model's own ``score``.
    refit : bool, default True
        Retrain the model with the best setting on the coreset and return it.
    return_model : bool, default False
        Also return the trained model(s).
    verbose : int, default 0
        The higher, the more is printed while it runs.
    preprocessing_stage : str, optional
        Either "user", the rows after the user's own pre-processing, or "auto", after the service's automatic
        pre-processing as well (one-hot encoding, flags made numbers and so on). Default: "user" for a CatBoost
        model, "auto" for any other.
    sparse_threshold : float, default 0.01
        With ``preprocessing_stage="auto"``, the features are passed as a sparse matrix when their share of
        non-zero values is below it.
    enhancement : int, default 0
        Enhancement of the decision-tree training, which can make the model stronger at the cost of run time: 0
        none, 1 refinement, 2 resampling, 3 both.
    error_score : "raise" or float, default nan
        The score of a combination whose training fails, given with a ``FitFailedWarning``; "raise" raises the
        error instead. The refit always raises.
    n_jobs : int, optional
        Accepted for compatibility: the combinations are validated one after the other.
    **model_params
        Hyper-parameters of the model trained; the model's own where not given.
""")

# What a validation of one split returns.
_SCORE_RETURNED = """
    float, or (float, estimator)
        The validation score; with ``return_model``, also the trained model.
"""


def _documented(summary, returns, own=""):
    """Give a public operation its documentation: ``summary``, then its parameters in signature order, each
    described by its entry in ``own`` (numpydoc text of the entries the operation describes its own way) or in
    ``_PARAMETERS``, then ``returns`` (numpydoc text of the Returns section)."""

    def document(func):
        entries = {**_PARAMETERS, **_entries(own)}
        lines = [summary, "", "Meant for a service optimized_for `training`.", "", "Parameters", "----------"]
        for param in list(inspect.signature(func).parameters.values())[1:]:
            lines.append(entries["**" + param.name if param.kind is param.VAR_KEYWORD else param.name])
        func.__doc__ = "\n".join(lines + ["", "Returns", "-------", textwrap.dedent(returns).strip()])
        return func

    return document


class _ModelState:
    """The ``n_estimators`` and ``callbacks`` of a model, put back after a failed training."""

    def __init__(self, model):
        self.model = model
        self.n_estimators = getattr(model, "n_estimators", None)
        self.callbacks = getattr(model, "callbacks", None)
        self.has_callbacks = hasattr(model, "callbacks")

    def restore(self):
        params = {}
        if hasattr(self.model, "n_estimators"):
            params["n_estimators"] = self.n_estimators
        if self.has_callbacks:
            params["callbacks"] = self.callbacks if self.callbacks else None
        if params:
            try:
                self.model.set_params(**params)
            except Exception:  # a model that refuses its own parameters: leave it as the failure left it
                pass


class DTMixin(ResampleMixin, RefinementMixin):

    # ------------------------------------------------------------------ training
    def _fit_internal(self, X, y, weights, model=None, params: Optional[dict] = None,
                      preprocessing_info: Optional[dict] = None, sparse_threshold: float = SPARSE_THRESHOLD,
                      model_fit_params: Optional[dict] = None, **model_params):
        check_type("params", params, dict)
        check_type("preprocessing_info", preprocessing_info, dict)
        sparse_threshold = as_real(sparse_threshold)
        check_type("model_fit_params", model_fit_params, dict)
        model_params = model_params or {}
        model_fit_params = model_fit_params or {}

        name = _class_name(model if model is not None else self.model_cls)
        if name in ("XGBRegressor", "XGBClassifier") and model_params.get("tree_method") is None:
            model_params["tree_method"] = "hist"
        if model is None:
            model = self.model_cls(**model_params)
        else:
            model.set_params(**model_params)
        weights = weights_for_fit(model, weights)

        fit_params = self.fit_params
        if not all(k in fit_params for k in ("refine", "resample", "tree_idx")):
            raise AssertionError()
        refine = fit_params.get("refine", False)
        resample = fit_params.get("resample", False)
        tree_idx = fit_params.get("tree_idx")
        tree = self.trees[tree_idx]

        model_lib, is_clf_booster = _MODEL_KINDS.get(name, ("other", False))
        if is_clf_booster:
            _require_two_classes(y)
        require_rows(X)
        if model_lib == "xgb":
            refine = refine and _recent("xgb")
        elif model_lib == "lgb":
            if not _recent("lgb"):
                refine = resample = False
        elif model_lib == "sklearn":
            resample = False
        else:
            refine = resample = False
        refiners = _refiners(model_lib) if refine else None

        if resample:
            # refinement and resampling draw on the same deeper level: the data store is read for it once
            with self._levels_read_once():
                ref = None
                if refine:
                    ref = self._reference_data(tree, tree_idx, model, model_lib, is_clf_booster, params,
                                               preprocessing_info, sparse_threshold)
                return self._fit_resampling(X, y, weights, model, model_lib, is_clf_booster, refiners, ref,
                                            tree_idx, params, preprocessing_info, sparse_threshold, model_fit_params)
        ref = None
        if refine:
            ref = self._reference_data(tree, tree_idx, model, model_lib, is_clf_booster, params,
                                       preprocessing_info, sparse_threshold)
        if refine:
            return self._fit_refined(X, y, weights, model, model_lib, is_clf_booster, refiners, ref,
                                     model_fit_params)
        model.fit(X, y, sample_weight=weights, **model_fit_params)
        return model

    def _set_fit_params(self, **params):
        try:
            fit_params = self.fit_params
        except Exception:
            fit_params = None
        if fit_params is None:
            fit_params = self.fit_params = {}
        enhancement = params.get("enhancement", 0)
        for code, resample, refine in _ENHANCEMENTS:  # no-cython-lint (both are read after the loop)
            if enhancement == code:
                break
        else:
            raise ValueError("`enhancement` must be a value from [0, 1, 2, 3], found " + str(enhancement))
        fit_params.update({"resample": resample, "refine": refine, "tree_idx": params.get("tree_idx", 0)})

    # ------------------------------------------------------------------ training roads
    def _reference_data(self, tree, tree_idx, model, model_lib, is_clf_booster, params, preprocessing_info,
                        sparse_threshold):
        """Reference rows of the refinement, fetched once per training: a dict with "X", "y", "w", "rounds",
        "binary" and, for XGBoost, "dmatrix"."""
        X_ref, y_ref, w_ref = self._get_refinement_data(tree_idx, model, params,
                                                        preprocessing_info=preprocessing_info,
                                                        sparse_threshold=sparse_threshold)
        w_ref = weights_for_fit(model, w_ref)  # leaf values meet the model's regularisation in the fit's units
        indexes = tree.get_tree_sum_build_indexes()
        coreset_size = tree._compose_coreset_size(tree.coreset_size, indexes)
        ref = {"X": X_ref, "y": y_ref, "w": w_ref,
               "rounds": int(self._n_refinement_rounds(coreset_size, indexes)),
               "binary": is_clf_booster and len(np.unique(np.asarray(y_ref))) == 2}
        if model_lib == "xgb":
            ref["dmatrix"] = _library("xgb").DMatrix(data=X_ref, label=y_ref, weight=w_ref,
                                                     enable_categorical=_has_categories(X_ref))
        return ref

    def _fit_refined(self, X, y, weights, model, model_lib, is_clf_booster, refiners, ref, model_fit_params):
        """One fit whose first boosting rounds are refined by a training callback (or, for a scikit-learn tree,
        one refinement after the fit)."""
        if model_lib == "sklearn":
            model.fit(X=X, y=y, sample_weight=weights, **model_fit_params)
            return refiners.refine_tree(model, ref["X"], ref["y"], ref["w"])

        if model_lib == "lgb":
            if is_clf_booster and not ref["binary"]:
                raise ValueError(_MULTICLASS_LGB)
            cb = refiners.RefinementCallbackLGB(X=ref["X"], y=ref["y"], sample_weight=ref["w"],
                                                n_refinement_steps=ref["rounds"],
                                                is_classification=is_clf_booster)
            model.fit(X=X, y=y, sample_weight=weights, callbacks=[cb], **model_fit_params)
            return model

        # XGBoost: the callback joins the model's own callbacks for this fit only
        saved = _ModelState(model)
        cb = refiners.RefinementCallbackXGB(dmatrix=ref["dmatrix"], model_params=model.get_params(),
                                            n_refinement_steps=ref["rounds"], is_classification=is_clf_booster)
        own = list(saved.callbacks) if saved.callbacks else []
        try:
            model.set_params(callbacks=own + [cb])
            model.fit(X=X, y=y, sample_weight=weights, **model_fit_params)
        finally:
            # the caller's list object comes back untouched (an empty one ends as None)
            model.callbacks = saved.callbacks if saved.callbacks else None
        return model

    def _fit_resampling(self, X, y, weights, model, model_lib, is_clf_booster, refiners, ref, tree_idx, params,
                        preprocessing_info, sparse_threshold, model_fit_params):
        """Train the first rounds one tree at a time on new samples, then the remaining trees in one fit."""
        refine = ref is not None
        n_refine = ref["rounds"] if refine else 0

        def f_fit(m, X_fit, y_fit, w_fit, init_model=None):
            if model_lib == "xgb":
                return m.fit(X_fit, y_fit, sample_weight=w_fit, xgb_model=init_model, **model_fit_params)
            if model_lib == "lgb":
                return m.fit(X_fit, y_fit, sample_weight=w_fit, init_model=init_model, **model_fit_params)
            raise ValueError("Unknown model library")

        n_estimators = getattr(model, "n_estimators", None)
        if n_estimators is None:
            n_estimators = N_ESTIMATORS_DEFAULT
        rounds = min(int(n_estimators), int(self._n_resampling_rounds()))
        if rounds < 1:
            # nothing to train round by round: the model is trained as without resampling
            if refine:
                return self._fit_refined(X, y, weights, model, model_lib, is_clf_booster, refiners, ref,
                                         model_fit_params)
            model.fit(X, y, sample_weight=weights, **model_fit_params)
            return model
        if refine and model_lib == "lgb" and is_clf_booster and not ref["binary"] and n_refine > 0:
            raise ValueError(_MULTICLASS_LGB)
        level = int(params.get("level", 0)) if params is not None else 0
        classes = np.unique(np.asarray(y)) if is_clf_booster else None

        saved = _ModelState(model)
        done = False
        try:
            model.set_params(n_estimators=1)
            resample_data = self._get_resample_training_data(
                tree_idx=tree_idx, n_iter=rounds, level=level, model=model, params=params,
                preprocessing_info=preprocessing_info, sparse_threshold=sparse_threshold)
            X_fit, y_fit, w_fit = X, y, weights
            for i in range(rounds):
                if i > 0:
                    X_fit, y_fit, w_fit = self._get_resample_iteration_data(resample_data, i - 1)
                    w_fit = weights_for_fit(model, w_fit)  # every round's sample in the units of the coreset's
                    if classes is not None:
                        X_fit, y_fit, w_fit = _holding_classes(classes, (X_fit, y_fit, w_fit), (X, y, weights))
                model = f_fit(model, X_fit, y_fit, w_fit, init_model=model if i > 0 else None)
                if refine and i < n_refine:
                    self._refine_round(model, model_lib, is_clf_booster, refiners, ref, i)
            if n_estimators - rounds > 0:
                model.set_params(n_estimators=n_estimators - rounds)
                f_fit(model, X_fit, y_fit, w_fit, init_model=model)
            model.set_params(n_estimators=n_estimators)
            done = True
        finally:
            if not done:
                saved.restore()
        return model

    @staticmethod
    def _refine_round(model, model_lib, is_clf_booster, refiners, ref, i):
        """Refine the trees that resampling round ``i`` added."""
        if model_lib == "xgb":
            refine = refiners.refine_iteration_clf if is_clf_booster else refiners.refine_iteration
            refine(model.get_booster(), ref["dmatrix"], current_iteration=i)
        elif is_clf_booster:
            if not ref["binary"]:
                raise ValueError(_MULTICLASS_LGB)
            refiners.refine_iteration_clf(model.booster_, ref["X"], ref["y"], weights=ref["w"])
        else:
            refiners.refine_iteration(model.booster_, ref["X"], ref["y"], weights=ref["w"])

    # ------------------------------------------------------------------ public operations
    def _record_enhancement(self, enhancement, tree_idx):
        """Record the enhancement and tree of an operation. A call that the tree-service base makes on behalf of
        an outer operation (a grid search validating each candidate, a refit) keeps the outer enhancement."""
        outer = self.__dict__.get("_enhancement_in_force")
        self._set_fit_params(enhancement=enhancement if outer is None else outer, tree_idx=tree_idx)

    def _run_base(self, enhancement, call, **kwargs):
        """Run a base operation with the enhancement held for the calls it makes back into this mix-in."""
        outer = self.__dict__.get("_enhancement_in_force")
        if outer is None:
            self.__dict__["_enhancement_in_force"] = enhancement
        try:
            return call(**kwargs)
        finally:
            if outer is None:
                self.__dict__.pop("_enhancement_in_force", None)

    def _through_base(self, call, enhancement, recorded_tree, **kwargs):
        """Hand an operation to the base operation ``call`` with the keywords ``kwargs``: the arguments that every
        operation takes are tested (``sparse_threshold`` made a ``float``), the enhancement is recorded for the
        tree ``recorded_tree`` and the preprocessing stage resolved for ``kwargs["model"]``."""
        kwargs["sparse_threshold"] = as_real(kwargs["sparse_threshold"])
        check_type("enhancement", enhancement, int, allow_none=False)
        check_type("model_fit_params", kwargs["model_fit_params"], dict)
        self._record_enhancement(enhancement, recorded_tree)
        kwargs["preprocessing_stage"] = self._get_default_preprocessing_stage(kwargs["preprocessing_stage"],
                                                                              kwargs["model"])
        return self._run_base(enhancement, call, **kwargs)

    @telemetry
    @_documented(
        "Train a model on the coreset of a tree level, with the decision-tree training enhancements.",
        """
        estimator
            The trained model, also kept as the service's ``model``.
        """,
        own="""
        level : int, default 0
            The tree level the coreset is taken from: 0 is the head of the tree with about ``coreset_size`` rows,
            each level below holds about twice as many; a level below the deepest means the deepest.
        """,
    )
    def fit(self, tree_idx: int = 0, level: int = 0, seq_from: Any = None, seq_to: Any = None,
            enhancement: int = 0, model: Any = None, preprocessing_stage: Union[str, None] = None,
            sparse_threshold: float = SPARSE_THRESHOLD, model_fit_params: Optional[dict] = None, **model_params):
        check_type("tree_idx", tree_idx, int, allow_none=False)
        check_type("level", level, int, allow_none=False)
        return self._through_base(super().fit, enhancement, tree_idx, tree_idx=tree_idx, level=level,
                                  seq_from=seq_from, seq_to=seq_to, model=model,
                                  preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
                                  model_fit_params=model_fit_params, **model_params)

    @telemetry
    @_documented(
        "Search the model's hyper-parameters on the coreset tree, with the decision-tree training enhancements.",
        """
        best_params : dict
            The best hyper-parameter setting among those given, by hyper-parameter name.
        results : pandas.DataFrame
            The score of every hyper-parameter combination on every tree searched (for "cross validation", the
            mean over the folds).
        model : estimator
            With ``refit`` only: the model retrained with the best setting.
        """,
        own="""
        model : estimator, optional
            A scikit-learn compatible model to search with; its fit must take ``sample_weight``.
        """,
    )
    def grid_search(
            self,
            param_grid: Union[Dict[str, List], List[Dict[str, List]]],
            tree_indices: Optional[List[int]] = None,
            level: Optional[int] = None,
            validation_method: str = "cross validation",
            model: Any = None,
            model_fit_params: Optional[dict] = None,
            scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
            refit: bool = True,
            verbose: int = 0,
            preprocessing_stage: Union[str, None] = None,
            sparse_threshold: float = SPARSE_THRESHOLD,
            enhancement: int = 0,
            error_score: Union[str, float, int] = np.nan,
            validation_size: float = 0.2,
            seq_train_from: Any = None,
            seq_train_to: Any = None,
            seq_validate_from: Any = None,
            seq_validate_to: Any = None,
            n_jobs: int = None,
    ) -> Union[Tuple[Dict, pd.DataFrame, BaseEstimator], Tuple[Dict, pd.DataFrame]]:
        validation_size = as_real(validation_size)
        check_type("tree_indices", tree_indices, list)
        check_type("level", level, int)
        check_type("validation_method", validation_method, str, allow_none=False)
        check_type("verbose", verbose, int, allow_none=False)
        check_type("n_jobs", n_jobs, int)
        # the base validates every tree of tree_indices in turn and records each one as it goes
        return self._through_base(
            super().grid_search, enhancement, tree_indices[0] if tree_indices else 0, param_grid=param_grid,
            tree_indices=tree_indices, level=level, validation_method=validation_method, model=model,
            model_fit_params=model_fit_params, scoring=scoring, refit=refit, verbose=verbose,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold, error_score=error_score,
            validation_size=validation_size, seq_train_from=seq_train_from, seq_train_to=seq_train_to,
            seq_validate_from=seq_validate_from, seq_validate_to=seq_validate_to, n_jobs=n_jobs)

    @telemetry
    @_documented(
        "Cross-validate a model on the coreset tree, with the decision-tree training enhancements.",
        """
        list of float, or (list of float, list of estimator)
            One score per fold; with ``return_model``, also the model trained for each fold.
        """,
    )
    def cross_validate(self, tree_idx: int = 0, level: Optional[int] = None, model: Any = None,
                       scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
                       return_model: bool = False, verbose: int = 0,
                       preprocessing_stage: Union[str, None] = None, sparse_threshold: float = SPARSE_THRESHOLD,
                       enhancement: int = 0, model_fit_params: Optional[dict] = None, **model_params
                       ) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]:
        _check_validation(tree_idx, level, verbose)
        return self._through_base(super().cross_validate, enhancement, tree_idx, tree_idx=tree_idx, level=level,
                                  model=model, scoring=scoring, return_model=return_model, verbose=verbose,
                                  preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
                                  model_fit_params=model_fit_params, **model_params)

    @telemetry
    @_documented(
        "Validate a model on the last part of the data, trained on the part before it.",
        _SCORE_RETURNED,
    )
    def holdout_validate(self, tree_idx: int = 0, level: Optional[int] = None, validation_size: float = 0.2,
                         model: Any = None, model_fit_params: Optional[dict] = None,
                         scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
                         return_model: bool = False, verbose: int = 0,
                         preprocessing_stage: Union[str, None] = None, sparse_threshold: float = SPARSE_THRESHOLD,
                         enhancement: int = 0, **model_params
                         ) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]:
        validation_size = as_real(validation_size)
        _check_validation(tree_idx, level, verbose)
        return self._through_base(super().holdout_validate, enhancement, tree_idx, tree_idx=tree_idx, level=level,
                                  validation_size=validation_size, model=model, model_fit_params=model_fit_params,
                                  scoring=scoring, return_model=return_model, verbose=verbose,
                                  preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
                                  **model_params)

    @telemetry
    @_documented(
        "Validate a model on one sequence range, trained on another.",
        _SCORE_RETURNED,
        own="""
        level : int, optional
            The tree level from which the nodes that match the sequence ranges are sought (nodes nearer the leaves
            may be taken to match them better); None: the head of the tree.
        """,
    )
    def seq_dependent_validate(self, tree_idx: int = 0, level: Optional[int] = None,
                               seq_train_from: Any = None, seq_train_to: Any = None,
                               seq_validate_from: Any = None, seq_validate_to: Any = None,
                               model: Any = None,
                               scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
                               return_model: bool = False, verbose: int = 0,
                               preprocessing_stage: Union[str, None] = None, sparse_threshold: float = SPARSE_THRESHOLD,
                               enhancement: int = 0, model_fit_params: Optional[dict] = None, **model_params
                               ) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]:
        _check_validation(tree_idx, level, verbose)
        return self._through_base(super().seq_dependent_validate, enhancement, tree_idx, tree_idx=tree_idx,
                                  level=level, seq_train_from=seq_train_from, seq_train_to=seq_train_to,
                                  seq_validate_from=seq_validate_from, seq_validate_to=seq_validate_to, model=model,
                                  model_fit_params=model_fit_params, scoring=scoring, return_model=return_model,
                                  verbose=verbose, preprocessing_stage=preprocessing_stage,
                                  sparse_threshold=sparse_threshold, **model_params)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
