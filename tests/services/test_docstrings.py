"""help() on a service tells how to call it: every public callable of every service class has a numpydoc
docstring, with a Parameters section when it takes arguments, that passes numpydoc's validation as scikit-learn
runs it, and a signature whose annotations print as they are written. The public classes and functions beneath the
services (estimators, weighted scikit-learn models and encoders, settings, storage, the worker pool, warnings) and
the coreset classes and the preprocessor pass the same validation. Beyond them, every public class, method and
function of every public module passes it."""

import importlib
import inspect
import pathlib

import pytest
from numpydoc.validate import validate

TREE = [
    "lg.CoresetTreeServiceLG",
    "lr.CoresetTreeServiceLR",
    "dtc.CoresetTreeServiceDTC",
    "dtr.CoresetTreeServiceDTR",
    "kmeans.CoresetTreeServiceKMeans",
    "svd.CoresetTreeServiceSVD",
    "analytics.CoresetTreeServiceAnalytics",
]
PLAIN = [
    "CoresetServiceLG",
    "CoresetServiceDTC",
    "CoresetServiceLR",
    "CoresetServiceKMeans",
    "CoresetServiceSVD",
    "CoresetServicePCA",
]
SERVICES = (
    ["veltrane.services.coreset_tree." + name for name in TREE]
    + ["veltrane.services.coreset.algs." + name for name in PLAIN]
    + ["veltrane.data.common.DataParams"]
)


def _cls(path):
    module, name = path.rsplit(".", 1)
    return getattr(importlib.import_module(module), name)


def _public_callables(cls):
    """Every public method, class method, static method and property getter of ``cls`` and of the package classes
    it derives from, by name."""
    seen = {}
    for klass in cls.__mro__:
        if not klass.__module__.startswith("veltrane"):
            continue
        for name, attr in vars(klass).items():
            if name.startswith("_") or name in seen:
                continue
            if isinstance(attr, (classmethod, staticmethod)):
                attr = attr.__func__
            elif isinstance(attr, property):
                attr = attr.fget
            if callable(attr) and not inspect.isclass(attr):  # a class attribute such as model_cls is no method
                seen[name] = attr
    return seen


def _takes_arguments(func):
    try:
        params = list(inspect.signature(func).parameters.values())
    except (TypeError, ValueError):
        return True
    return any(p.name not in ("self", "cls") for p in params)


# every function once, however many service classes offer it
FUNCS = {}
for _path in SERVICES:
    for _name, _func in _public_callables(_cls(_path)).items():
        FUNCS.setdefault(f"{_func.__qualname__}", _func)


def test_the_service_classes_offer_their_public_callables():
    names = set(_public_callables(_cls(SERVICES[0])))
    assert {"fit", "build", "partial_build_from_df", "get_coreset", "save", "load", "explain"} <= names
    assert len(FUNCS) > 60


@pytest.mark.parametrize("path", SERVICES, ids=[p.rsplit(".", 1)[1] for p in SERVICES])
def test_every_service_class_documents_its_constructor(path):
    cls = _cls(path)
    docs = [inspect.getdoc(cls) or "", inspect.getdoc(cls.__init__) or ""]
    assert any(
        "Parameters (keyword-only)\n-------------------------" in d or "Parameters\n----------" in d for d in docs
    )


@pytest.mark.parametrize("qualname", sorted(FUNCS))
def test_every_public_callable_has_a_numpydoc_docstring(qualname):
    func = FUNCS[qualname]
    doc = inspect.getdoc(func) or ""
    if doc.startswith(func.__name__ + "("):  # the signature a compiled function carries is no documentation
        doc = doc.split("\n", 1)[1].strip() if "\n" in doc else ""
    assert len(doc.split("\n", 1)[0]) > 10, f"{qualname} has no docstring"
    if _takes_arguments(func):
        assert "Parameters\n----------" in doc, f"{qualname} documents no Parameters"


# Checks scikit-learn skips for every docstring: a Returns type line naming the returned object (RT02), where the
# summary starts (GL01) and a blank line before the end (GL02); for methods, also the sections it asks only of a
# class (examples, see also, extended summary); for properties, the parameter checks (PR02, GL08).
_SKIPPED = {"RT02", "GL01", "GL02"}
_SKIPPED_FOR_METHODS = {"EX01", "SA01", "ES01"}
_SKIPPED_FOR_PROPERTIES = {"PR02", "GL08"}


def _owner_attr(func):
    """The attribute behind the method ``func`` in the class that defines it (a property stays a property)."""
    owner, name = func.__qualname__.rsplit(".", 1)
    return vars(getattr(importlib.import_module(func.__module__), owner))[name]


def validation_errors(func):
    """The numpydoc errors of the public callable ``func`` that scikit-learn's docstring test would report."""
    skipped = _SKIPPED | _SKIPPED_FOR_METHODS
    if "." in func.__qualname__ and isinstance(_owner_attr(func), property):
        skipped = skipped | _SKIPPED_FOR_PROPERTIES
    return _numpydoc_errors(f"{func.__module__}.{func.__qualname__}", skipped)


def _numpydoc_errors(path, skipped):
    """numpydoc's errors for the object at the import path ``path``, but those in ``skipped``."""
    return [f"{code}: {message}" for code, message in validate(path)["errors"] if code not in skipped]


@pytest.mark.parametrize("qualname", sorted(FUNCS))
def test_every_public_callable_passes_numpydoc_validation(qualname):
    errors = validation_errors(FUNCS[qualname])
    assert not errors, f"{qualname}:\n  " + "\n  ".join(errors)


def _is_plain_value(attr):
    """Whether the class attribute ``attr`` is a plain value (None, a number, a flag, text, ...): no function,
    descriptor or class. numpydoc reads ``attr.__doc__`` for it, which is the docstring of the value's type (int's,
    bool's; none for None), not anything the service wrote: the class docstring tells what such an attribute means."""
    return not (callable(attr) or inspect.isclass(attr) or hasattr(attr, "__get__"))


def _public_attributes(cls):
    """Every public member of ``cls`` and of the package classes it derives from that is neither one of its
    callables nor a plain value (a class such as ``data_manager_cls``), by name, each from the first class in the
    method resolution order that defines it."""
    seen = {}
    for klass in cls.__mro__:
        if klass.__module__.startswith("veltrane"):
            for name, attr in vars(klass).items():
                if not name.startswith("_"):
                    seen.setdefault(name, attr)
    callables = _public_callables(cls)
    return sorted(name for name, attr in seen.items() if name not in callables and not _is_plain_value(attr))


# every tree service's public members that are not its callables, by "Class.name"
MEMBERS = [
    f"{path.rsplit('.', 1)[1]}.{name}" for path in SERVICES[: len(TREE)] for name in _public_attributes(_cls(path))
]


def test_the_tree_services_members_include_their_classes():
    assert {"CoresetTreeServiceLG.data_manager_cls", "CoresetTreeServiceKMeans.model_cls"} <= set(MEMBERS)


@pytest.mark.parametrize("member", MEMBERS)
def test_every_public_member_of_the_tree_services_passes_numpydoc_validation(member):
    cls_name, name = member.split(".")
    path = next(p for p in SERVICES[: len(TREE)] if p.endswith("." + cls_name))
    errors = _numpydoc_errors(f"{path}.{name}", _SKIPPED | _SKIPPED_FOR_METHODS)
    assert not errors, f"{member}:\n  " + "\n  ".join(errors)


def _signed_callables():
    """Every public callable of the services, constructors included, by qualified name."""
    out = dict(FUNCS)
    for path in SERVICES:
        init = _cls(path).__init__
        out.setdefault(init.__qualname__, init)
    return out


def test_annotations_print_as_they_are_written():
    quoted = []
    for qualname, func in sorted(_signed_callables().items()):
        try:
            sig = inspect.signature(func)
        except (TypeError, ValueError):
            continue
        annotations = [(p.name, p.annotation) for p in sig.parameters.values()] + [("return", sig.return_annotation)]
        quoted += [f"{qualname}({name}: {a!r})" for name, a in annotations if repr(a)[:1] in ("'", '"')]
    assert not quoted, "annotations shown as quoted text:\n" + "\n".join(quoted)


# The modules beneath the services whose public names (their ``__all__``) users and service authors call.
PUBLIC_MODULES = [
    "veltrane.core.estimator._base",
    "veltrane.core.estimator.lightweight",
    "veltrane.core.estimator.unified",
    *(
        "veltrane.core.sklearn_extra." + name
        for name in (
            "wqda",
            "wsvd",
            "whist",
            "array_binning",
            "preprocessing",
            "column_transformer",
            "wpca",
            "wlogistic",
            "wkmeans_plusplus",
            "_target_encoder",
            "rowwise",
        )
    ),
    "veltrane.configuration",
    *(
        "veltrane.data.storage." + name
        for name in (
            "storage",
            "store_router",
            "local_store",
            "aws_store",
            "azure_blob_store",
            "azure_file_store",
            "gcp_store",
        )
    ),
    "veltrane.utils",
    "veltrane.common",
]

# The modules whose public classes (the coresets of every model family, the preprocessor) users and service authors
# construct and call; their module-level functions are the classes' own machinery.
CLASS_MODULES = [
    *(
        "veltrane.core.coreset.sens_" + name
        for name in (
            "analytics",
            "dtc",
            "dtr",
            "gmm",
            "kmeans",
            "lg",
            "nmf",
            "pca",
            "qda",
            "reg",
            "svd",
            "svm",
            "uniform",
        )
    ),
    "veltrane.data.prep_engine",
]
# The modules of the package's classes those public classes derive from: the methods they give them are checked too,
# once, where they are defined.
BASE_MODULES = ["veltrane.core.coreset._base"]


def _public_objects():
    """{import path: object} of every public class and function that ``PUBLIC_MODULES`` define and of every public
    callable those classes define or take from the package's classes they derive from, each once; and of every
    public class that ``CLASS_MODULES`` define, with its public callables defined in those modules or in
    ``BASE_MODULES`` (each under the class that defines it)."""
    out = {}
    for module_name in PUBLIC_MODULES:
        module = importlib.import_module(module_name)
        for name in module.__all__:
            obj = getattr(module, name)
            if not callable(obj) or getattr(obj, "__module__", None) != module_name:
                continue  # a value, or a name the module takes from another one
            out.setdefault(f"{module_name}.{name}", obj)
            if inspect.isclass(obj):
                for func in _public_callables(obj).values():
                    out.setdefault(f"{func.__module__}.{func.__qualname__}", func)
    for module_name in CLASS_MODULES:
        module = importlib.import_module(module_name)
        for name in getattr(module, "__all__", [n for n in vars(module) if not n.startswith("_")]):
            obj = getattr(module, name)
            if not inspect.isclass(obj) or obj.__module__ != module_name:
                continue
            out.setdefault(f"{module_name}.{name}", obj)
            for func in _public_callables(obj).values():
                if func.__module__ in CLASS_MODULES or func.__module__ in BASE_MODULES:
                    out.setdefault(f"{func.__module__}.{func.__qualname__}", func)
    return out


PUBLIC = _public_objects()


def test_the_public_modules_offer_their_classes_and_methods():
    assert {
        "veltrane.data.storage.store_router.StorageManager.read_bytes",
        "veltrane.core.sklearn_extra.wqda.WQDA.fit",
        "veltrane.configuration.VeltraneConfiguration.get_param",
        "veltrane.core.estimator._base.SensitivityEstimatorBase.sampling_ratio",
        "veltrane.utils.user_warning",
        "veltrane.core.coreset.sens_kmeans.CoresetKMeans.sample",
        "veltrane.data.prep_engine.DataAutoProcessor.handle_feature_encoding",
        "veltrane.core.coreset._base.CoresetBase.build",
        "veltrane.core.coreset._base.CoresetBase.sample",
    } <= set(PUBLIC)


@pytest.mark.parametrize("path", sorted(PUBLIC))
def test_every_public_class_and_function_passes_numpydoc_validation(path):
    obj = PUBLIC[path]
    if inspect.isclass(obj):
        errors = _numpydoc_errors(path, _SKIPPED | _SKIPPED_FOR_METHODS)
    else:
        errors = validation_errors(obj)
    assert not errors, f"{path}:\n  " + "\n  ".join(errors)


# ---- every public module of the package
PACKAGE = pathlib.Path(__file__).resolve().parents[2] / "veltrane"


def _public_module_names():
    """The dotted names of the package's public modules: every .py and .pyx module whose path has no part that
    starts with an underscore, read from the source tree."""
    names = []
    for path in sorted(PACKAGE.rglob("*")):
        parts = path.relative_to(PACKAGE).with_suffix("").parts
        if path.suffix in (".py", ".pyx") and not any(p.startswith("_") for p in parts):
            names.append(".".join(("veltrane",) + parts))
    return names


def _every_public_member():
    """{import path: (object, numpydoc checks skipped)} of every public class and function of every public module
    (its ``__all__``, else the public callables it defines) and of every public method, class method, static method
    and property of those classes, inherited ones included, each under the class that defines it, once."""
    out = {}
    for module_name in _public_module_names():
        module = importlib.import_module(module_name)
        names = getattr(module, "__all__", None)
        if names is None:
            names = [n for n, v in vars(module).items() if not n.startswith("_") and callable(v)]
        for name in names:
            obj = getattr(module, name, None)
            if not callable(obj) or getattr(obj, "__module__", None) != module_name:
                continue  # a value, or a name the module takes from another one
            out.setdefault(f"{module_name}.{name}", (obj, _SKIPPED | _SKIPPED_FOR_METHODS))
            if not inspect.isclass(obj):
                continue
            for klass in obj.__mro__:
                if not klass.__module__.startswith("veltrane"):
                    continue
                for attr_name, attr in vars(klass).items():
                    skipped = _SKIPPED | _SKIPPED_FOR_METHODS
                    if attr_name.startswith("_"):
                        continue
                    if isinstance(attr, property):
                        skipped = skipped | _SKIPPED_FOR_PROPERTIES
                    elif isinstance(attr, (classmethod, staticmethod)):
                        attr = attr.__func__
                    elif not callable(attr) or inspect.isclass(attr):
                        continue
                    out.setdefault(f"{klass.__module__}.{klass.__qualname__}.{attr_name}", (attr, skipped))
    return out


EVERY = _every_public_member()


def test_the_walk_finds_every_public_module_and_member():
    modules = _public_module_names()
    assert {"veltrane.data.manager", "veltrane.core.coreset.sens_lg", "veltrane.utils"} <= set(modules)
    assert not any("._" in m for m in modules)
    assert {
        "veltrane.data.manager.DataManagerBase.get_by_index",
        "veltrane.core.coreset._base.CoresetBase.sample",
        "veltrane.data.manager.DataManagerBase.index_col",
    } <= set(EVERY)


# Members whose docstring is a fixed text that callers read as it stands (tests/core/tree/test_common.py,
# tests/core/training/test_refinement_lgb.py hold it): no numpydoc sections can be added to it.
FIXED_TEXT = {
    "veltrane.core.tree.common.nodes_below",
    "veltrane.core.training.refinement.lgb.refine_iteration",
    "veltrane.core.training.refinement.lgb.refine_iteration_clf",
}


def test_the_fixed_texts_name_public_members():
    assert FIXED_TEXT <= set(EVERY)


@pytest.mark.parametrize("path", sorted(set(EVERY) - FIXED_TEXT))
def test_every_public_member_of_the_package_passes_numpydoc_validation(path):
    errors = _numpydoc_errors(path, EVERY[path][1])
    assert not errors, f"{path}:\n  " + "\n  ".join(errors)
