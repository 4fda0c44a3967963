"""Small helpers of the services: model names and threads, weights and labels as a model trains on them. The library
probes are `veltrane._libraries`' own (the coresets ask them there), offered here too, with the default
gradient-boosting class they choose; so is the JSON encoder of numpy values a save's description is written with
(`JSONEncoderExtra`, in ``veltrane._saves.files``)."""

import contextlib
import importlib
import os

import numpy as np
import pandas as pd

from veltrane._libraries import is_catboost_installed, is_lgb_installed, is_xgb_installed
from veltrane._saves.files import JSONEncoderExtra
from veltrane.common import thread_pools

__all__ = [
    "is_xgb_installed",
    "is_lgb_installed",
    "is_catboost_installed",
    "BOOSTING_LIBRARIES",
    "default_boosting_cls",
    "get_model_name",
    "weights_for_fit",
    "JSONEncoderExtra",
    "code_labels_for",
    "to_label_codes",
    "from_label_codes",
    "object_array",
    "fit_thread_count",
    "fit_threads",
]


# (probe of this module, module, class-name prefix) in order of preference; the suffix is "Classifier" or "Regressor"
BOOSTING_LIBRARIES = (
    ("is_xgb_installed", "xgboost", "XGB"),
    ("is_lgb_installed", "lightgbm", "LGBM"),
    ("is_catboost_installed", "catboost", "CatBoost"),
)


def default_boosting_cls(kind, fallback):
    """Choose the gradient-boosting model class of the first installed library.

    XGBoost, LightGBM and CatBoost are probed in that order; the probes stop at the first that answers, and only
    the chosen library is imported. The probes are looked up in this module at the call, where a test may replace
    them.

    Parameters
    ----------
    kind : {"Classifier", "Regressor"}
        The kind of model: the suffix of the class name (``XGBClassifier``, ``LGBMRegressor``, ...).
    fallback : type
        The class to give when none of the libraries is installed.

    Returns
    -------
    type
        The library's ``<prefix><kind>`` class, or ``fallback``.
    """
    for probe, module, prefix in BOOSTING_LIBRARIES:
        if globals()[probe]():
            return getattr(importlib.import_module(module), prefix + kind)
    return fallback


_LIBRARY_TAGS = {"xgboost": "xgb", "lightgbm": "lgb", "sklearn": "sklearn", "catboost": "catboost"}


def get_model_name(model):
    """Name the library a model comes from.

    Parameters
    ----------
    model : type or object
        A model class or instance.

    Returns
    -------
    str
        "xgb", "lgb", "sklearn" or "catboost", else the name of the class's top-level module.
    """
    cls = model if isinstance(model, type) else type(model)
    top = cls.__module__.split(".", 1)[0]
    return _LIBRARY_TAGS.get(top, top)


# Coreset rows per thread of a model fitted on them: a coreset below this size is fitted on one thread.
ROWS_PER_FIT_THREAD = 50_000
# The thread parameter of the libraries whose models start one thread per core unless told otherwise.
_THREAD_PARAMETER = {"xgboost": "n_jobs", "lightgbm": "n_jobs", "catboost": "thread_count"}
# Every name under which a user sets a model's threads in these libraries and scikit-learn.
_THREAD_ALIASES = ("n_jobs", "nthread", "nthreads", "num_threads", "num_thread", "thread_count")


def fit_thread_count(n_rows):
    """Count the threads for a model fitted on a coreset of ``n_rows`` rows.

    A coreset is small: its fit gains little from many threads, and threads that contend with other busy
    processes for the cores make it many times slower (a thread per core waits on every busy core). The workers
    of a build are no measure of it: they share out the chunks of all the rows, the fit reads the coreset alone.

    Parameters
    ----------
    n_rows : int
        The rows of the coreset.

    Returns
    -------
    int
        One thread per `ROWS_PER_FIT_THREAD` rows begun, at least one and at most the machine's CPUs.
    """
    return max(1, min(os.cpu_count() or 1, -(-int(n_rows) // ROWS_PER_FIT_THREAD)))


def _threads_chosen_by_user(model, model_params):
    """Whether a thread count was set in ``model_params`` or on the given ``model``."""
    if any(model_params.get(name) is not None for name in _THREAD_ALIASES):
        return True
    get_params = getattr(model, "get_params", None) if model is not None else None
    if get_params is None:
        return False
    try:
        own = get_params()
    except Exception:  # a model that cannot list its parameters: leave it as it is
        return False
    return any(own.get(name) is not None for name in _THREAD_ALIASES)


@contextlib.contextmanager
def fit_threads(model_cls, model, model_params, threads):
    """Hold a fit on a coreset to ``threads`` threads; yields the model parameters to fit with.

    Unless the user chose the model's threads (a thread parameter in ``model_params`` or set on the given
    ``model``, which are then left alone): a model the service creates (``model`` None) of XGBoost, LightGBM or
    CatBoost gets ``threads`` through its own thread parameter, and BLAS and OpenMP thread pools (scikit-learn's
    k-means and linear models, XGBoost, LightGBM) are limited to ``threads`` while the fit runs (a lower limit
    set already stays). The parameters of a model given by the user are never changed.

    Parameters
    ----------
    model_cls : type or object, optional
        The class of the model the service creates.
    model : object, optional
        The model given by the user; None when the service creates one from ``model_cls``.
    model_params : dict, optional
        The parameters the model is created with.
    threads : int
        The threads the fit may use.

    Yields
    ------
    dict
        A copy of ``model_params``, with the library's thread parameter added where the service sets it.
    """
    model_params = dict(model_params or {})
    if _threads_chosen_by_user(model, model_params):
        yield model_params
        return
    if model is None and model_cls is not None:
        cls = model_cls if isinstance(model_cls, type) else type(model_cls)
        name = _THREAD_PARAMETER.get(cls.__module__.split(".", 1)[0])
        if name is not None:
            model_params[name] = threads
    controller = thread_pools()
    limits = {}
    for pool in controller.info():
        api = pool["user_api"]
        limits[api] = min(limits.get(api, threads), pool["num_threads"])
    with controller.limit(limits=limits):
        yield model_params


# Libraries whose training reads the scale of the sample weights: their split limits and regularisation are in
# units of weight (XGBoost's min_child_weight and lambda, LightGBM's min_sum_hessian_in_leaf and lambda_l2,
# CatBoost's l2_leaf_reg), and so are those of scikit-learn's histogram gradient boosting (min_hessian_to_split,
# l2_regularization).
_WEIGHT_SCALE_LIBRARIES = ("xgb", "lgb", "catboost")


def weights_for_fit(model, weights):
    """The coreset ``weights`` as ``model`` (a class or an instance) is trained on them.

    Coreset weights sum to the number of rows the coreset stands for, hundreds per sampled row: a model whose fit
    reads the weights' scale would see each sampled row as hundreds of rows of evidence and switch its
    regularisation off. Such models get the weights divided by their mean (mean 1: as much weight as there are
    rows to learn from); the optimum of a weighted loss does not move. Every other model gets ``weights`` as they
    are, and so does None or a set of weights with no positive total.

    Parameters
    ----------
    model : type or object
        The model class or instance to train.
    weights : array-like or None
        The coreset weights, one per row.

    Returns
    -------
    ndarray or None
        The weights divided by their mean for a model that reads their scale, else ``weights`` unchanged.
    """
    if weights is None:
        return None
    cls = model if isinstance(model, type) else type(model)
    # a subclass of a library's model trains as the library's model does
    if not any(
        get_model_name(c) in _WEIGHT_SCALE_LIBRARIES or c.__name__.startswith("HistGradientBoosting")
        for c in cls.__mro__
    ):
        return weights
    w = np.asarray(weights, dtype=np.float64)
    mean = w.mean() if w.size else 0.0
    return w / mean if mean > 0 and np.isfinite(mean) else weights


# Libraries whose classifiers are trained on the class codes 0..k-1 only (XGBoost refuses other labels; the
# leaf-value refinement of both reads the codes).
_CODED_LABEL_LIBRARIES = ("xgb", "lgb")


def code_labels_for(model, y, info):
    """``y`` as ``model`` (a class or an instance) is trained on it.

    XGBoost and LightGBM classifiers are trained on the class codes 0..k-1: labels of another form (1/2, text,
    booleans) become the codes of their sorted classes, and the classes are recorded in the mapping ``info``
    under "label_classes" (`from_label_codes` turns predictions back into labels). So are labels held as floats
    or as objects that are not all text (numbers or flags in an object array, as a target column with missing cells
    gives them), whatever the model: scikit-learn takes such labels for a regression target or cannot tell their
    kind. Other labels are returned unchanged and nothing is recorded.

    Parameters
    ----------
    model : type or object or None
        The model class or instance to train; None leaves ``y`` as it is.
    y : array-like or None
        The labels.
    info : dict
        Where the sorted classes are recorded under "label_classes" when the labels are turned into codes.

    Returns
    -------
    array-like or None
        The class codes (int64), or ``y`` unchanged.
    """
    if model is None or y is None:
        return y
    given, y = y, np.asarray(y)
    classes = pd.unique(y.ravel())
    untyped = y.dtype.kind == "f" or (y.dtype == object and not all(isinstance(v, str) for v in classes))
    if get_model_name(model) not in _CODED_LABEL_LIBRARIES and not untyped:
        return given
    try:
        classes = sorted(classes)
    except TypeError:  # labels of several types: ordered by their types' names, then their values
        classes = sorted(classes, key=lambda v: (type(v).__name__, v))
    if y.dtype.kind in "iu" and np.array_equal(classes, np.arange(len(classes))):
        return y
    info["label_classes"] = [v.item() if isinstance(v, np.generic) else v for v in classes]
    return to_label_codes(y, info["label_classes"])[0]


def to_label_codes(y, classes):
    """Turn labels into the codes of their classes.

    Parameters
    ----------
    y : array-like or None
        The labels.
    classes : sequence or None
        The classes in the order of their codes (0, 1, ...).

    Returns
    -------
    codes : ndarray of int64, or ``y``
        The code of each label; -1 for a label that is not among ``classes``. ``y`` unchanged without
        ``classes`` (or ``y``).
    found : ndarray of bool or None
        Whether each label is among ``classes``; None without ``classes`` (or ``y``).
    """
    if classes is None or y is None:
        return y, None
    codes = pd.Index(object_array(classes)).get_indexer(np.asarray(y, dtype=object).ravel())
    return codes.astype(np.int64), codes >= 0


def from_label_codes(codes, classes):
    """Turn predicted class codes back into labels.

    Parameters
    ----------
    codes : array-like of int
        Class codes, positions in ``classes``.
    classes : sequence or None
        The classes in the order of their codes.

    Returns
    -------
    ndarray
        The label of each code (an object array where a label is not text), or ``codes`` unchanged without
        ``classes``.
    """
    if classes is None:
        return codes
    table = np.asarray(list(classes))
    if table.dtype.kind in "US" and not all(isinstance(c, str) for c in classes):  # no label turned into text
        table = object_array(classes)
    return table[np.asarray(codes).astype(np.intp)]


def object_array(values):
    """Make a one-dimensional object array of values as they are.

    numpy would turn a mix of texts and numbers into texts, and a list of sequences into a matrix.

    Parameters
    ----------
    values : sequence
        The values, each kept as one element.

    Returns
    -------
    ndarray of object
        One element per value.
    """
    out = np.empty(len(values), dtype=object)
    out[:] = list(values)
    return out
