"""Constructor rules shared by the tree services of the model families.

* Sensitivity estimation needs one-hot encoded categories: when the coreset parameters ask for estimation, the
  data parameters the service receives name one-hot encoding (``ohe_data_params``), with a warning when another
  method had been asked for. The caller's mapping or record is copied, never changed.
* ``build_w_estimation`` switches estimation on for the "training" coreset parameters once the base has built them
  (``enable_training_estimation``); a service that does not train has none, so it is refused before anything is
  made (``check_build_w_estimation``).
* The decision-tree services pick their default model class when they are constructed: XGBoost, then LightGBM,
  then CatBoost, else scikit-learn's gradient boosting (``default_boosting_cls``). Only the chosen library is
  imported.
* A model class the caller gave is kept among the saved constructor keywords (``keep_model_cls``), so a loaded
  service trains the same class.
"""

import copy
import importlib
import textwrap

from veltrane.services import helpers
from veltrane.services.coreset_tree._base import _class_path
from veltrane.services.common import CategoricalEncoding, CoresetParams
from veltrane.utils import user_warning

__all__ = [
    "estimation_requested",
    "ohe_data_params",
    "check_build_w_estimation",
    "enable_training_estimation",
    "default_boosting_cls",
    "choose_model_cls",
    "keep_model_cls",
    "parameters_doc",
]

# (probe, module, class-name prefix) in order of preference; the suffix is "Classifier" or "Regressor"
_BOOSTING_LIBRARIES = (
    ("is_xgb_installed", "xgboost", "XGB"),
    ("is_lgb_installed", "lightgbm", "LGBM"),
    ("is_catboost_installed", "catboost", "CatBoost"),
)


def estimation_requested(coreset_params):
    """Whether constructor coreset parameters ask for sensitivity estimation: a mapping whose top-level
    "enable_estimation" is true, or a ``CoresetParams`` record whose ``enable_estimation`` is true."""
    if isinstance(coreset_params, dict) and coreset_params.get("enable_estimation", False):
        return True
    return isinstance(coreset_params, CoresetParams) and bool(getattr(coreset_params, "enable_estimation", False))


def ohe_data_params(data_params):
    """A copy of ``data_params`` (None: a new mapping) whose categorical encoding is one-hot.

    A mapping holds the method under ``CategoricalEncoding.ENCODING_METHOD_KEY``, a record in its
    ``cat_encoding_method`` attribute. Another method named there is replaced, with a warning.
    """
    key, ohe = CategoricalEncoding.ENCODING_METHOD_KEY, CategoricalEncoding.OHE
    if data_params is None:
        return {key: ohe}
    is_mapping = isinstance(data_params, dict)
    method = data_params.get(key) if is_mapping else getattr(data_params, "cat_encoding_method", None)
    if method is not None and method != ohe:
        user_warning(
            "Categorical encoding method '" + str(method) + "' unsupported in conjunction with estimation - "
            "defaulting to '" + str(ohe) + "'"
        )
    if is_mapping:
        out = dict(data_params)
        out[key] = ohe
    else:
        out = copy.deepcopy(data_params)
        out.cat_encoding_method = ohe
    return out


def check_build_w_estimation(build_w_estimation, optimized_for):
    """Refuse ``build_w_estimation`` on a service that does not train (it has no training coreset parameters)."""
    if not build_w_estimation:
        return
    trains = isinstance(optimized_for, (str, list, tuple)) and "training" in optimized_for
    if not trains:
        raise ValueError(
            "`build_w_estimation` needs a service optimized for training; `optimized_for` is "
            + repr(optimized_for)
        )


def enable_training_estimation(service):
    """Switch sensitivity estimation on for the service's "training" coreset parameters."""
    service.coreset_params["training"].enable_estimation = True


def default_boosting_cls(kind, fallback):
    """The first installed of XGBoost, LightGBM and CatBoost gives its ``<prefix><kind>`` class ("Classifier" or
    "Regressor"); ``fallback`` when none is installed. Probes run in order and stop at the first that answers."""
    for probe, module, prefix in _BOOSTING_LIBRARIES:
        if getattr(helpers, probe)():
            return getattr(importlib.import_module(module), prefix + kind)
    return fallback


def choose_model_cls(service, model_cls, kind, fallback):
    """Set the service's ``model_cls`` at construction: the caller's (which also sets ``user_set_model``), else the
    default boosting class of ``kind`` (see ``default_boosting_cls``)."""
    if model_cls is not None:
        service.user_set_model = True
        service.model_cls = model_cls
    else:
        service.model_cls = default_boosting_cls(kind, fallback)


def keep_model_cls(service, model_cls):
    """Keep a model class the caller gave among the constructor keywords that a save stores.

    A class is kept as "module:qualified.name"; a loaded service receives that text back, which is kept as it is
    and turned into the class again when the load completes.
    """
    if isinstance(model_cls, type):
        service.params["model_cls"] = _class_path(model_cls)
    elif isinstance(model_cls, str):
        service.params["model_cls"] = model_cls


# The meaning of every tree-service constructor keyword, as the services document it.
_PARAMETER_DOCS = {
    "data_manager": ("DataManagerBase subclass, optional", "Data-manager class used to keep the provided data "
                     "locally."),
    "data_params": ("DataParams or dict, optional", "Data preprocessing information."),
    "data_tuning_params": ("DataTuningParams or dict, optional", "Data tuning information, as a record or dict."),
    "n_instances": ("int, optional", "Total number of instances to be processed (may be an estimate)."),
    "max_memory_gb": ("int, optional", "Memory limit in GB; without it the machine's total memory applies. Only "
                      "80% of it is counted."),
    "n_classes": ("int, optional", "Total number of classes; deduced from the data when not given."),
    "optimized_for": ("str or list", "The main usage of the service: \"training\", \"cleaning\" or both as a "
                      "list."),
    "chunk_size": ("int, optional", "Rows per leaf of the tree (each leaf is scored and sampled on its own, so "
                   "memory grows with this size, not with the data); by default about four million values (200,000 "
                   "rows of 20 columns; a value of a frame with text columns counts four), 100,000 to 200,000 rows, "
                   "or ``n_instances`` when smaller. 0 makes the leaves follow the input chunks; -1 forces a single "
                   "coreset over the whole dataset if it fits in memory."),
    "chunk_by": ("callable, str or list, optional", "A function, a label or a list of labels by which the data is "
                 "split into nodes; when given, ``chunk_size`` is ignored."),
    "coreset_params": ("CoresetParams or dict, optional", "Coreset algorithm parameters (the sensitivity "
                       "algorithm and its settings)."),
    "working_directory": ("str or path, optional", "Local directory for intermediate data."),
    "cache_dir": ("str or path, optional", "Internal: used when a saved service is loaded."),
    "node_train_function": ("callable(X, y, w), optional", "Trains a model at tree-node level."),
    "node_train_function_params": ("dict, optional", "Keyword arguments for ``node_train_function``."),
    "node_metadata_func": ("callable, optional", "Stores user metadata on each node: called with a tuple of "
                           "arrays, an array and a list or None; returns a list, a dict or None."),
    "chunk_sample_ratio": ("float, optional", "Share in [0, 1] of each chunk's rows saved next to the coreset for "
                           "the validation methods (0.5 saves half)."),
    "model_cls": ("class, optional", "Model class trained on the coreset when fit or a validation gets no model "
                  "instance; default {default}."),
}


# Said of these keywords whatever a service adds: where a size goes, since the two are easily mixed up.
_PARAMETER_NOTES = {
    "data_tuning_params": " The sampling settings, each a list of candidates (one tree is built per combination): "
                          "``{\"coreset_size\": [5000]}`` takes 5,000 distinct rows into every node's coreset; a float in "
                          "(0, 1] is a share of ``chunk_size``. Not given: a size deduced from the data (a tenth of "
                          "the leaf's rows, at least 100 per class and feature).",
    "coreset_params": " The coreset size is not among them: it goes in ``data_tuning_params`` (a size given here "
                      "raises a ``TypeError`` that says so).",
}

# Appended to every tree service's documentation.
_SEED_NOTES = """
    Notes
    -----
    Two builds of the same data draw different samples unless the service is seeded: set
    ``service.random_state = 0`` (any int) before the build; every node's draw is then seeded from it, so the
    same data in the same chunks gives the same tree and the same model.
"""


def parameters_doc(names, default_model, **extra):
    """The numpydoc "Parameters" section of a service constructor, then its notes: ``names`` in order, each
    described by ``extra[name]`` (a (type, text) pair) when given, else by the shared description."""
    lines = ["", "    Parameters (keyword-only)", "    -------------------------"]
    for name in names:
        kind, text = extra.get(name) or _PARAMETER_DOCS[name]
        lines.append("    %s : %s" % (name, kind))
        text = text.format(default=default_model) + _PARAMETER_NOTES.get(name, "")
        lines.append(textwrap.fill(text, width=116, initial_indent=" " * 8, subsequent_indent=" " * 8))
    return "\n".join(lines) + "\n" + _SEED_NOTES
