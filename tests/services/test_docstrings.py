"""help() on a service tells how to call it: every public callable of every service class has a numpydoc
docstring, with a Parameters section when it takes arguments."""

import importlib
import inspect

import pytest

TREE = ["lg.CoresetTreeServiceLG", "lr.CoresetTreeServiceLR", "dtc.CoresetTreeServiceDTC",
        "dtr.CoresetTreeServiceDTR", "kmeans.CoresetTreeServiceKMeans", "svd.CoresetTreeServiceSVD",
        "analytics.CoresetTreeServiceAnalytics"]
PLAIN = ["CoresetServiceLG", "CoresetServiceDTC", "CoresetServiceLR", "CoresetServiceKMeans", "CoresetServiceSVD",
         "CoresetServicePCA"]
SERVICES = ["veltrane.services.coreset_tree." + name for name in TREE] + \
           ["veltrane.services.coreset.algs." + name for name in PLAIN] + ["veltrane.data.common.DataParams"]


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
    assert any("Parameters (keyword-only)\n-------------------------" in d or "Parameters\n----------" in d
               for d in docs)


@pytest.mark.parametrize("qualname", sorted(FUNCS))
def test_every_public_callable_has_a_numpydoc_docstring(qualname):
    func = FUNCS[qualname]
    doc = inspect.getdoc(func) or ""
    if doc.startswith(func.__name__ + "("):  # the signature a compiled function carries is no documentation
        doc = doc.split("\n", 1)[1].strip() if "\n" in doc else ""
    assert len(doc.split("\n", 1)[0]) > 10, f"{qualname} has no docstring"
    if _takes_arguments(func):
        assert "Parameters\n----------" in doc, f"{qualname} documents no Parameters"
