"""Constructor rules shared by the tree services of the model families.

* A family's constructor states only what it adds to the shared tree-service keywords (``family_constructor``):
  its own keywords, the annotations and defaults where it differs. The decorator gives it the whole signature
  that ``inspect.signature`` and ``help()`` show, refuses unknown keywords, and tests the exactly-typed keywords
  in signature order before the constructor's body runs.
* Sensitivity estimation needs one-hot encoded categories: when the coreset parameters ask for estimation, the
  data parameters the service receives name one-hot encoding (``ohe_data_params``), with a warning when another
  method had been asked for. The caller's mapping or record is copied, never changed.
* ``build_w_estimation`` switches estimation on for the "training" coreset parameters once the base has built them
  (``enable_training_estimation``); a service that does not train has none, so it is refused before anything is
  made (``check_build_w_estimation``).
* The decision-tree services pick their default model class when they are constructed: XGBoost, then LightGBM,
  then CatBoost, else scikit-learn's gradient boosting (``default_boosting_cls`` of the services' helpers). Only
  the chosen library is imported.
* A model class the caller gave is kept among the saved constructor keywords (``keep_model_cls``), so a loaded
  service trains the same class.
"""

import copy
import functools
import inspect
import textwrap
from collections.abc import Mapping

from veltrane._argcheck import check_type
from veltrane.data import DataParams
from veltrane.services import helpers
from veltrane.services.common import CategoricalEncoding, CoresetParams
from veltrane.services.coreset_tree._base import _class_path
from veltrane.utils import user_warning

__all__ = [
    "family_constructor",
    "estimation_requested",
    "with_encoding",
    "ohe_data_params",
    "check_build_w_estimation",
    "enable_training_estimation",
    "construct_with_estimation",
    "CLASSIFICATION_TUNING_DOC",
    "ESTIMATION_ENCODING_DOC",
    "boosting_default_doc",
    "choose_model_cls",
    "keep_model_cls",
    "parameters_doc",
]

# A keyword without a default: the caller must give it.
_REQUIRED = inspect.Parameter.empty

# The tree-service constructor keywords, in order: (name, annotation as written, default). They are keyword-only
# and go on to the base constructor; a family's constructor changes annotations, defaults and the set through
# ``family_constructor``.
_SHARED_KEYWORDS = (
    ("data_manager", "DataManagerT", None),
    ("data_params", "Union[DataParams, dict]", None),
    ("data_tuning_params", "Union[DataTuningParams, dict]", None),
    ("n_instances", "int", None),
    ("max_memory_gb", "int", None),
    ("n_classes", "int", None),
    ("optimized_for", "Union[list, str]", _REQUIRED),
    ("chunk_size", "int", None),
    ("chunk_by", "Union[Callable, str, list]", None),
    ("coreset_params", "Union[CoresetParams, dict]", None),
    ("working_directory", "Union[str, os.PathLike]", None),
    ("cache_dir", "Union[str, os.PathLike]", None),
    ("node_train_function", "Callable[[np.ndarray, np.ndarray, np.ndarray], Any]", None),
    ("node_train_function_params", "dict", None),
    (
        "node_metadata_func",
        "Callable[[Tuple[np.ndarray], np.ndarray, Union[list, None]], Union[list, dict, None]]",
        None,
    ),
    ("chunk_sample_ratio", "float", None),
    ("model_cls", "Any", None),
)

# Annotations whose keywords take exactly that type (None only where None is the default). A flag such as
# ``build_w_estimation`` is taken by its truth.
_EXACT_TYPES = {"int": int, "float": float, "dict": dict}


class _Annotation(str):
    """An annotation kept as the text it was written in, shown as written (a plain text shows in quotes)."""

    __slots__ = ()

    def __repr__(self):
        return str.__str__(self)


def _keyword(name, annotation, default):
    if isinstance(annotation, str):
        annotation = _Annotation(annotation)
    return inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=default, annotation=annotation)


def family_constructor(*, optimized_for=_REQUIRED, annotations=None, without=(), after=None):
    """Make a family's constructor from what it states: its own keywords and how it differs.

    The decorated ``__init__(self, *, <own keywords>, **keywords)`` receives its own keywords and, in
    ``keywords``, every shared keyword (given or default), to hand to the base constructor. The constructor
    offers the shared keywords in their order, less ``without``; ``optimized_for`` is the default of that keyword
    (required when not given); ``annotations`` maps a keyword to the annotation text it declares instead of the
    shared one; the own keywords follow the shared ones, or the keyword ``after`` names for them.

    A call is checked against that signature before the body runs: an unknown keyword, a missing one or a
    positional argument raises ``TypeError`` naming the constructor; then every keyword annotated ``int``,
    ``float`` or ``dict`` is tested in signature order (``check_type``: an integer of any kind is handed on as a
    plain ``int``).
    """
    annotations = dict(annotations or {})
    after = dict(after or {})
    unknown = (set(annotations) | set(without) | set(after.values())) - {name for name, _, _ in _SHARED_KEYWORDS}
    if unknown:
        raise ValueError(f"family_constructor names no shared keyword {sorted(unknown)}")

    def decorate(init):
        own = [p for p in inspect.signature(init).parameters.values() if p.kind is p.KEYWORD_ONLY]
        defaults = {"optimized_for": optimized_for}
        shared = [
            _keyword(name, annotations.get(name, text), defaults.get(name, default))
            for name, text, default in _SHARED_KEYWORDS
            if name not in without
        ]
        params = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
        for param in shared:
            params.append(param)
            params += [_keyword(p.name, p.annotation, p.default) for p in own if after.get(p.name) == param.name]
        params += [_keyword(p.name, p.annotation, p.default) for p in own if p.name not in after]
        signature = inspect.Signature(params)
        checks = [
            (p.name, _EXACT_TYPES[p.annotation], p.default is None) for p in params if p.annotation in _EXACT_TYPES
        ]
        name = init.__qualname__

        @functools.wraps(init)
        def __init__(*args, **kwargs):
            try:
                bound = signature.bind(*args, **kwargs)
            except TypeError as e:
                raise TypeError(f"{name}() {e}") from None
            bound.apply_defaults()
            values = bound.arguments
            for key, tp, allow_none in checks:
                values[key] = check_type(key, values[key], tp, allow_none=allow_none)
            self = values.pop("self")
            init(self, **values)

        __init__.__signature__ = signature
        __init__.__annotations__ = {p.name: str(p.annotation) for p in params if p.annotation is not p.empty}
        return __init__

    return decorate


def estimation_requested(coreset_params):
    """Whether constructor coreset parameters ask for sensitivity estimation: a mapping whose top-level
    "enable_estimation" is true, or a ``CoresetParams`` record whose ``enable_estimation`` is true."""
    if isinstance(coreset_params, dict) and coreset_params.get("enable_estimation", False):
        return True
    return isinstance(coreset_params, CoresetParams) and bool(getattr(coreset_params, "enable_estimation", False))


def with_encoding(data_params, method):
    """``(copy, replaced)``: a copy of ``data_params`` whose categorical encoding is ``method``, and the other
    method it named (None when it named none, or ``method``).

    None gives a new mapping. A mapping holds the method under ``CategoricalEncoding.ENCODING_METHOD_KEY`` and is
    copied into a dict; a ``DataParams`` record holds it in ``cat_encoding_method`` and is deep-copied. Anything
    else comes back as it is, for the base constructor to refuse.
    """
    key = CategoricalEncoding.ENCODING_METHOD_KEY
    if data_params is None:
        return {key: method}, None
    if isinstance(data_params, Mapping):
        given, out = data_params.get(key), dict(data_params)
        out[key] = method
    elif isinstance(data_params, DataParams):
        given, out = data_params.cat_encoding_method, copy.deepcopy(data_params)
        out.cat_encoding_method = method
    else:
        return data_params, None
    return out, (given if given is not None and given != method else None)


def ohe_data_params(data_params):
    """A copy of ``data_params`` (None: a new mapping) whose categorical encoding is one-hot (``with_encoding``);
    another method named there is replaced, with a warning."""
    ohe = CategoricalEncoding.OHE
    out, replaced = with_encoding(data_params, ohe)
    if replaced is not None:
        user_warning(
            "Categorical encoding method '" + str(replaced) + "' unsupported in conjunction with estimation - "
            "defaulting to '" + str(ohe) + "'"
        )
    return out


def check_build_w_estimation(build_w_estimation, optimized_for):
    """Refuse ``build_w_estimation`` on a service that does not train (it has no training coreset parameters)."""
    if not build_w_estimation:
        return
    trains = isinstance(optimized_for, (str, list, tuple)) and "training" in optimized_for
    if not trains:
        raise ValueError(
            "`build_w_estimation` needs a service optimized for training; `optimized_for` is " + repr(optimized_for)
        )


def enable_training_estimation(service):
    """Switch sensitivity estimation on for the service's "training" coreset parameters."""
    service.coreset_params["training"].enable_estimation = True


def construct_with_estimation(service, base_init, build_w_estimation, keywords):
    """Run the base constructor ``base_init(**keywords)`` inside the estimation rules: ``build_w_estimation`` is
    checked and kept on the service, the encoding made one-hot when the coreset parameters ask for estimation
    (``ohe_data_params``), and estimation switched on for training afterwards when ``build_w_estimation`` is
    true."""
    check_build_w_estimation(build_w_estimation, keywords["optimized_for"])
    service.build_w_estimation = build_w_estimation
    if estimation_requested(keywords["coreset_params"]):
        keywords["data_params"] = ohe_data_params(keywords["data_params"])
    base_init(**keywords)
    if service.build_w_estimation:
        enable_training_estimation(service)


def boosting_default_doc(kind, fallback):
    """How a service documents the default model class that ``default_boosting_cls`` chooses for ``kind``."""
    names = [f"``{prefix}{kind}``" for _, _, prefix in helpers.BOOSTING_LIBRARIES]
    return f"the first installed of {', '.join(names[:-1])} and {names[-1]}, else ``{fallback.__name__}``"


def choose_model_cls(service, keywords, kind, fallback):
    """Set the service's ``model_cls`` at construction and return the class the caller gave (or None).

    The caller's class (``keywords["model_cls"]``) also sets ``user_set_model``; without one, the default boosting
    class of ``kind`` is chosen (see ``default_boosting_cls``). ``keywords["model_cls"]`` becomes None: the base
    constructor keeps the class already on the service.
    """
    model_cls = keywords["model_cls"]
    if model_cls is not None:
        service.user_set_model = True
        service.model_cls = model_cls
    else:
        service.model_cls = helpers.default_boosting_cls(kind, fallback)
    keywords["model_cls"] = None
    return model_cls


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
    "data_manager": (
        "DataManagerBase subclass, optional",
        "Data-manager class used to keep the provided data locally.",
    ),
    "data_params": ("DataParams or dict, optional", "Data preprocessing information."),
    "data_tuning_params": ("DataTuningParams or dict, optional", "Data tuning information, as a record or dict."),
    "n_instances": ("int, optional", "Total number of instances to be processed (may be an estimate)."),
    "max_memory_gb": (
        "int, optional",
        "Memory limit in GB; without it the machine's total memory applies. Only "
        "80% of it is counted. It bounds the leaves in flight, all workers included (one leaf per "
        "worker and the one being gathered, for every tree): where they would hold more, the default "
        "chunk size is smaller. A ``chunk_size`` given overrides it.",
    ),
    "n_classes": ("int, optional", "Total number of classes; deduced from the data when not given."),
    "optimized_for": ("str or list", 'The main usage of the service: "training", "cleaning" or both as a list.'),
    "chunk_size": (
        "int, optional",
        "Rows per leaf of the tree (each leaf is scored and sampled on its own, so "
        "memory grows with this size, not with the data); by default about four million values (200,000 "
        "rows of 20 columns; a value of a frame with text columns counts four), 100,000 to 200,000 rows, "
        "or ``n_instances`` when smaller, and fewer on wide tables where ``max_memory_gb`` binds. 0 makes the "
        "leaves follow the input chunks (each array or frame given is one leaf, and the coreset size is "
        "the one a leaf of the first one's rows gets); -1 builds a single coreset over the whole dataset, of the size "
        "a tree's coreset of the same rows would have.",
    ),
    "chunk_by": (
        "callable, str or list, optional",
        "A function, a label or a list of labels by which the data is "
        "split into nodes; when given, ``chunk_size`` is ignored.",
    ),
    "coreset_params": (
        "CoresetParams or dict, optional",
        "Coreset algorithm parameters (the sensitivity algorithm and its settings).",
    ),
    "working_directory": ("str or path, optional", "Local directory for intermediate data."),
    "cache_dir": (
        "str or path, optional",
        "Folder where the service keeps its rows: a database file of its own "
        'in it ("data_<name>_<id>.db" or ".h5"), removed when the service is collected; several '
        'services may share the folder. Default: the "cache_dir" setting, else a folder of its own under '
        "``working_directory``.",
    ),
    "node_train_function": ("callable(X, y, w), optional", "Trains a model at tree-node level."),
    "node_train_function_params": ("dict, optional", "Keyword arguments for ``node_train_function``."),
    "node_metadata_func": (
        "callable, optional",
        "Stores user metadata on each node: called with a tuple of "
        "arrays, an array and a list or None; returns a list, a dict or None.",
    ),
    "chunk_sample_ratio": (
        "float, optional",
        "Share in [0, 1] of each chunk's rows saved next to the coreset for the validation methods (0.5 saves half).",
    ),
    "model_cls": (
        "class, optional",
        "Model class trained on the coreset when fit or a validation gets no model instance; default {default}.",
    ),
    "build_w_estimation": (
        "bool",
        "Build the training coresets with sensitivity estimation (the service must be optimized for training).",
    ),
}


# The classification services' own help of two keywords: their tuning record, and what asking their coreset
# parameters for estimation does to the encoding (the rule of ``construct_with_estimation``).
CLASSIFICATION_TUNING_DOC = ("DataTuningParamsClassification or dict, optional", "Data tuning information.")
ESTIMATION_ENCODING_DOC = (
    "Asking for sensitivity estimation (``enable_estimation``) makes the categorical encoding one-hot."
)


# Said of these keywords whatever a service adds: where a size goes, since the two are easily mixed up.
_PARAMETER_NOTES = {
    "data_tuning_params": " The sampling settings, each a list of candidates (one tree is built per combination): "
    '``{"coreset_size": [5000]}`` takes 5,000 distinct rows into every node\'s coreset; a float in '
    "(0, 1] is a share of ``chunk_size``. Not given: a tenth of ``chunk_size`` (the rows of a full leaf, "
    "whatever a smaller leaf holds), but at least 100 × (features + 1) rows, times "
    "``n_classes`` when the service is given it, and never more than ``chunk_size``: under a "
    "default chunk size of 200,000 rows, a build of 50,000 rows keeps 20,000 of them.",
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


def parameters_doc(init, default_model, **extra):
    """The numpydoc "Parameters" section of a service constructor, then its notes: the keywords of ``init``'s
    signature in order, each described by ``extra[name]`` (a (type, text) pair) when given, else by
    the shared description."""
    lines = ["", "    The constructor's arguments are keyword-only.", "", "    Parameters", "    ----------"]
    names = [p.name for p in inspect.signature(init).parameters.values() if p.kind is p.KEYWORD_ONLY]
    for name in names:
        kind, text = extra.get(name) or _PARAMETER_DOCS[name]
        lines.append(f"    {name} : {kind}")
        text = text.format(default=default_model) + _PARAMETER_NOTES.get(name, "")
        lines.append(textwrap.fill(text, width=116, initial_indent=" " * 8, subsequent_indent=" " * 8))
    return "\n".join(lines) + "\n" + _SEED_NOTES
