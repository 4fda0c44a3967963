"""Small helpers shared by the services and the tree-based coresets."""

import dataclasses
import importlib.util
import json

import numpy as np
import pandas as pd

__all__ = [
    "is_xgb_installed",
    "is_lgb_installed",
    "is_catboost_installed",
    "get_model_name",
    "weights_for_fit",
    "JSONEncoderExtra",
    "code_labels_for",
    "to_label_codes",
    "from_label_codes",
    "object_array",
]


def _installed(module):
    return importlib.util.find_spec(module) is not None


def is_xgb_installed():
    """True when XGBoost can be imported (it is not imported here)."""
    return _installed("xgboost")


def is_lgb_installed():
    """True when LightGBM can be imported (it is not imported here)."""
    return _installed("lightgbm")


def is_catboost_installed():
    """True when CatBoost can be imported (it is not imported here)."""
    return _installed("catboost")


_LIBRARY_TAGS = {"xgboost": "xgb", "lightgbm": "lgb", "sklearn": "sklearn", "catboost": "catboost"}


def get_model_name(model):
    """Library tag of a model class or instance: "xgb", "lgb", "sklearn", "catboost", or its top-level module."""
    cls = model if isinstance(model, type) else type(model)
    top = cls.__module__.split(".", 1)[0]
    return _LIBRARY_TAGS.get(top, top)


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
    """
    if weights is None:
        return None
    cls = model if isinstance(model, type) else type(model)
    # a subclass of a library's model trains as the library's model does
    if not any(get_model_name(c) in _WEIGHT_SCALE_LIBRARIES or c.__name__.startswith("HistGradientBoosting")
               for c in cls.__mro__):
        return weights
    w = np.asarray(weights, dtype=np.float64)
    mean = w.mean() if w.size else 0.0
    return w / mean if mean > 0 and np.isfinite(mean) else weights


class JSONEncoderExtra(json.JSONEncoder):
    """JSON encoder that also writes numpy scalars and arrays, sets, tuples and parameter records as plain values."""

    def default(self, o):
        if isinstance(o, np.integer):
            return int(o)
        if isinstance(o, np.floating):
            return float(o)
        if isinstance(o, np.bool_):
            return bool(o)
        if isinstance(o, np.ndarray):
            return o.tolist()
        if isinstance(o, (set, frozenset)):
            return sorted(o, key=repr)
        if dataclasses.is_dataclass(o) and not isinstance(o, type):  # parameter records
            for form in ("to_json", "to_dict"):
                if callable(getattr(o, form, None)):
                    return getattr(o, form)()
            return dataclasses.asdict(o)
        return super().default(o)


# Libraries whose classifiers are trained on the class codes 0..k-1 only (XGBoost refuses other labels; the
# leaf-value refinement of both reads the codes).
_CODED_LABEL_LIBRARIES = ("xgb", "lgb")


def code_labels_for(model, y, info):
    """``y`` as ``model`` (a class or an instance) is trained on it.

    XGBoost and LightGBM classifiers are trained on the class codes 0..k-1: labels of another form (1/2, text,
    booleans) become the codes of their sorted classes, and the classes are recorded in the mapping ``info``
    under "label_classes" (`from_label_codes` turns predictions back into labels). Other labels, and the labels
    of other models, are returned unchanged and nothing is recorded.
    """
    if model is None or y is None or get_model_name(model) not in _CODED_LABEL_LIBRARIES:
        return y
    y = np.asarray(y)
    classes = pd.unique(y.ravel())
    try:
        classes = sorted(classes)
    except TypeError:  # labels of several types: ordered by their types' names, then their values
        classes = sorted(classes, key=lambda v: (type(v).__name__, v))
    if y.dtype.kind in "iu" and np.array_equal(classes, np.arange(len(classes))):
        return y
    info["label_classes"] = [v.item() if isinstance(v, np.generic) else v for v in classes]
    return to_label_codes(y, info["label_classes"])[0]


def to_label_codes(y, classes):
    """(class codes of the labels ``y``, mask of the labels found among ``classes``); a label that is not among
    them gets the code -1. Without ``classes`` (or ``y``), (``y``, None)."""
    if classes is None or y is None:
        return y, None
    codes = pd.Index(object_array(classes)).get_indexer(np.asarray(y, dtype=object).ravel())
    return codes.astype(np.int64), codes >= 0


def from_label_codes(codes, classes):
    """The labels of predicted class codes (``codes`` unchanged without ``classes``)."""
    if classes is None:
        return codes
    table = np.asarray(list(classes))
    if table.dtype.kind in "US" and not all(isinstance(c, str) for c in classes):  # no label turned into text
        table = object_array(classes)
    return table[np.asarray(codes).astype(np.intp)]


def object_array(values):
    """A one-dimensional object array of ``values`` as they are (numpy would turn a mix of texts and numbers into
    texts, and a list of sequences into a matrix)."""
    out = np.empty(len(values), dtype=object)
    out[:] = list(values)
    return out
