"""What a load imports by the names a save gives: the model class and a function of the data parameters, each
taken only from where the loading call trusts it to come from; and the saved form of a function (its module and
qualified name, `serialize_function`).
"""

import importlib
import types

from veltrane._saves import commit as saves
from veltrane._saves.files import SERVICE_PARAMS_FILE, _why
from veltrane._saves.form import _shown

# Where a model class named in a save may come from: the model libraries the services train.
MODEL_LIBRARIES = ("sklearn", "xgboost", "lightgbm", "catboost", "veltrane")
# The modules (and their sub-modules) of those libraries that hold their estimators: a save naming a class
# elsewhere is refused before anything is imported (a library's test helpers or command line import far more
# than a model: test frameworks, terminal handling).
MODEL_MODULES = (
    ("sklearn", "xgboost", "lightgbm", "catboost")
    + tuple(
        "sklearn." + m
        for m in (
            "calibration",
            "cluster",
            "compose",
            "covariance",
            "cross_decomposition",
            "decomposition",
            "discriminant_analysis",
            "dummy",
            "ensemble",
            "feature_selection",
            "gaussian_process",
            "impute",
            "isotonic",
            "kernel_approximation",
            "kernel_ridge",
            "linear_model",
            "manifold",
            "mixture",
            "model_selection",
            "multiclass",
            "multioutput",
            "naive_bayes",
            "neighbors",
            "neural_network",
            "pipeline",
            "preprocessing",
            "random_projection",
            "semi_supervised",
            "svm",
            "tree",
        )
    )
    + ("xgboost.sklearn", "lightgbm.sklearn", "catboost.core", "veltrane.core.sklearn_extra")
)
# Parts of a module path that are never a model's, inside an allowed module too.
_NOT_MODEL_PARTS = frozenset({"tests", "testing", "_testing", "conftest", "externals", "_build_utils"})


def _resolve(module, qualname):
    obj = importlib.import_module(module)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def serialize_function(func=None):
    """The saved form of ``func``: the mapping {"module": ..., "qualname": ...} by which it can be imported again.

    Only named functions reachable by import can be saved: lambdas, nested functions and callables that do not
    resolve back to themselves raise ``ValueError``.
    """
    if not callable(func):
        raise TypeError(f"Expected a function, got {type(func).__name__}")
    module = getattr(func, "__module__", None)
    qualname = getattr(func, "__qualname__", None)
    if not isinstance(module, str) or not isinstance(qualname, str) or "<" in qualname:
        raise ValueError(
            f"Cannot save {func!r}: only functions defined at the top level of an importable module can be saved"
        )
    try:
        found = _resolve(module, qualname)
    except (ImportError, AttributeError):
        found = None
    if found is not func:
        raise ValueError(f"Cannot save {func!r}: {module}.{qualname} does not import back to the same function")
    return {"module": module, "qualname": qualname}


def deserialize_function(data):
    """The function that ``serialize_function`` saved as ``data``, imported by module and qualified name.

    Raises
    ------
    ValueError
        When ``data`` is not a mapping holding the texts "module" and "qualname" (saved code is never run), or when
        the name does not lead to a callable.
    """
    if not isinstance(data, dict) or set(data) != {"module", "qualname"}:
        raise ValueError("A saved function must be a mapping with exactly the keys 'module' and 'qualname'")
    module, qualname = data["module"], data["qualname"]
    if not isinstance(module, str) or not isinstance(qualname, str) or not module or not qualname or "<" in qualname:
        raise ValueError(f"Invalid saved function name {module!r}.{qualname!r}")
    try:
        func = _resolve(module, qualname)
    except (ImportError, AttributeError) as e:
        raise ValueError(f"Saved function {module}.{qualname} cannot be imported ({e})") from e
    if not callable(func):
        raise ValueError(f"Saved function {module}.{qualname} is not callable")
    return func


def _allowed_module(module):
    """Whether the module path ``module`` is one of ``MODEL_MODULES`` or below one (a library's root package is
    allowed itself only, not what lies below it outside those modules)."""
    parts = module.split(".")
    if any(p in _NOT_MODEL_PARTS for p in parts):
        return False
    return any(module == m or (module.startswith(m + ".") and m not in MODEL_LIBRARIES) for m in MODEL_MODULES)


def _class_path(cls):
    return f"{cls.__module__}:{cls.__qualname__}"


def _saved_model_cls(save, saved, given):
    """The model class for a loaded service: ``given`` (the loading call's own class) when there is one, else the
    class the save names, taken only when it is an estimator class of one of ``MODEL_LIBRARIES``: its module is
    checked against ``MODEL_MODULES`` before it is imported."""
    if given is not None:
        if not isinstance(given, type):
            raise TypeError(f"`model_cls` must be a class, got {type(given).__name__}")
        return given
    if saved is None:
        return None
    if not isinstance(saved, str) or saved.count(":") != 1:
        raise saves.damaged_save(save.save_dir, SERVICE_PARAMS_FILE, f"names no model class ({_shown(saved)})")
    module, qualname = saved.split(":")
    parts = qualname.split(".")
    if not _allowed_module(module) or not all(
        p.isidentifier() and not p.startswith("__") for p in parts + module.split(".")
    ):
        raise ValueError(
            f"The save {save.save_dir} names in {SERVICE_PARAMS_FILE} the model class {_shown(saved)}, which is not "
            f"from {', '.join(MODEL_LIBRARIES)} (their estimator modules); a load imports nothing else. If you trust "
            "it, pass the class to load as `model_cls`."
        )
    try:
        obj = importlib.import_module(module)
        for part in parts:  # what the module or class defines itself: no module hook imports more on the way
            found = vars(obj).get(part) if hasattr(obj, "__dict__") else None
            if found is None:
                raise AttributeError(f"{_shown(getattr(obj, '__name__', obj))} has no attribute {_shown(part)}")
            obj = found
    except (ImportError, AttributeError) as e:
        raise ValueError(
            f"The save {save.save_dir} names in {SERVICE_PARAMS_FILE} the model class {_shown(saved)}, "
            f"which cannot be imported {_why(e)}"
        ) from e
    if (
        not isinstance(obj, type)
        or obj.__module__.split(".")[0] not in MODEL_LIBRARIES
        or not callable(getattr(obj, "fit", None))
    ):
        raise ValueError(
            f"The save {save.save_dir} names in {SERVICE_PARAMS_FILE} {_shown(saved)}, which is not an "
            f"estimator class; a load refuses it"
        )
    return obj


def _saved_function(save, saved, modules):
    """The function saved as ``saved`` ({"module", "qualname"}), imported only from one of ``modules`` (or their
    sub-modules) and only when it is a function (Python or built-in) defined at the top level of that module: not
    a class or another callable, and nothing the module merely imported (``os.system`` after ``import os``)."""
    if not isinstance(saved, dict) or not isinstance(saved.get("module"), str):
        raise saves.damaged_save(save.save_dir, SERVICE_PARAMS_FILE, f"names no function ({_shown(saved)})")
    module, qualname = saved["module"], saved.get("qualname")
    named = _shown(f"{module}.{qualname}")[1:-1]
    if not any(module == m or module.startswith(m + ".") for m in modules or ()):
        raise ValueError(
            f"The save names the function {named}; a load imports functions only from modules the loading call "
            f"allows: pass `function_modules=[{_shown(module)}]` if you trust it."
        )
    if not isinstance(qualname, str) or not qualname.isidentifier():
        raise ValueError(f"{named} named in the save is not a top-level function of {module}; a load refuses it")
    func = deserialize_function(saved)
    if (
        not isinstance(func, (types.FunctionType, types.BuiltinFunctionType))
        or getattr(func, "__module__", None) != module
    ):
        raise ValueError(f"{named} named in the save is not a plain function defined in {module}; a load refuses it")
    return func
