"""Every parameter annotated with one exact type refuses a value of another type, on every callable that checks
its annotations: those decorated with ``typed``, and the constructors of the tree services.

The callables are found by walking the package, so a new one is tested the day it lands. A decorated callable is
called with the one wrong argument only: the check runs before the body, so no instance, file or data is needed,
and a callable whose body ran instead (the decorator dropped, an annotation the checker does not read) fails with
another error. A service is constructed in an empty working directory, which a refused call leaves empty.
"""

import collections
import importlib
import inspect
import os
import pathlib
import pkgutil

import numpy as np
import pytest

import veltrane
from veltrane._argcheck import typed
from veltrane.services.coreset_tree._base import CoresetTreeService


def _probe(x: int = 0):
    return x


TYPED_CODE = typed(_probe).__code__

# Annotations ``typed`` checks, as written in a signature (text in the compiled modules, types in the plain ones).
TYPED_ANNOTATIONS = {name: tp for tp in (int, float, str, bool, dict, list, tuple) for name in (tp, tp.__name__)}
# A service constructor checks only these; its flags are taken by their truth.
SERVICE_ANNOTATIONS = {name: tp for tp in (int, float, dict) for name in (tp, tp.__name__)}

# Values of another type, each one a mistake a caller makes: a flag or a real for a count, a count for a share,
# text for a number, a subclass or a near-alike container.
WRONG = {
    int: [True, 2.5, "3", np.float64(2.0), np.bool_(True)],
    float: [1, "0.5", np.int64(1)],
    str: [1, b"text", pathlib.PurePosixPath("x")],
    bool: [1, "True"],
    dict: [[("a", 1)], collections.OrderedDict()],
    list: [(), "ab"],
    tuple: [[], "ab"],
}


def _unwrap_member(value):
    if isinstance(value, (staticmethod, classmethod)):
        return value.__func__
    if isinstance(value, property):
        return value.fget
    return value


def _modules():
    for info in pkgutil.walk_packages(veltrane.__path__, "veltrane."):
        if info.name.endswith(".__main__"):  # a command's entry point runs when imported
            continue
        try:
            yield importlib.import_module(info.name)
        except ImportError:  # a module of an optional library that is not installed
            continue


def _walk():
    """``(typed, services)``: every callable decorated with ``typed`` that the package defines, as ``(where,
    function)`` once each, and every tree-service class, as ``(where, class)``."""
    found, seen, services = [], set(), []
    for module in _modules():
        for name, value in sorted(vars(module).items()):
            if inspect.isclass(value) and value.__module__ == module.__name__:
                members = [
                    (f"{module.__name__}.{value.__qualname__}.{attr}", _unwrap_member(member))
                    for attr, member in sorted(vars(value).items())
                ]
                if issubclass(value, CoresetTreeService) and not name.startswith("_"):
                    services.append((f"{module.__name__}.{name}", value))
            else:
                members = [(f"{module.__name__}.{name}", value)]
            for where, func in members:
                if getattr(func, "__code__", None) is TYPED_CODE and id(func) not in seen:
                    seen.add(id(func))
                    found.append((where, func))
    return found, services


TYPED_CALLABLES, SERVICES = _walk()


def _checked(signature, annotations):
    """``(name, type)`` of every parameter of ``signature`` whose annotation names one checked type."""
    out = []
    for param in signature.parameters.values():
        annotation = param.annotation
        tp = annotations.get(annotation) if isinstance(annotation, (str, type)) else None
        if tp is not None and param.kind not in (param.VAR_POSITIONAL, param.VAR_KEYWORD):
            out.append((param.name, tp))
    return out


def _cases():
    for where, func in TYPED_CALLABLES:
        for name, tp in _checked(inspect.signature(func), TYPED_ANNOTATIONS):
            for bad in WRONG[tp]:
                yield pytest.param("typed", func, name, tp, bad, id=f"{where}:{name}:{type(bad).__name__}")
    for where, cls in SERVICES:
        for name, tp in _checked(inspect.signature(cls.__init__), SERVICE_ANNOTATIONS):
            for bad in WRONG[tp]:
                yield pytest.param("service", cls, name, tp, bad, id=f"{where}:{name}:{type(bad).__name__}")


CASES = list(_cases())


def _call(func, name, value):
    """``func`` called with ``value`` for ``name`` and no other argument but those its signature cannot go
    without (placeholders before a positional-only parameter)."""
    params = inspect.signature(func).parameters
    if params[name].kind is inspect.Parameter.POSITIONAL_ONLY:
        return func(*[object() for _ in range(list(params).index(name))], value)
    return func(**{name: value})


@pytest.mark.parametrize("kind, target, name, expected, bad", CASES)
def test_a_value_of_another_type_is_refused_before_the_body_runs(tmp_path, kind, target, name, expected, bad):
    with pytest.raises(TypeError) as err:
        if kind == "typed":
            _call(target, name, bad)
        else:
            target(working_directory=str(tmp_path), optimized_for="training", **{name: bad})
    assert str(err.value) == "Argument '%s' has incorrect type (expected %s, got %s)" % (
        name,
        expected.__name__,
        type(bad).__name__,
    )
    assert not os.listdir(tmp_path)  # a refused service made no cache directory


@pytest.mark.parametrize("where, cls", SERVICES, ids=[w.rsplit(".", 1)[1] for w, _ in SERVICES])
def test_a_service_reports_the_first_wrong_keyword_in_signature_order(tmp_path, where, cls):
    checked = _checked(inspect.signature(cls.__init__), SERVICE_ANNOTATIONS)
    for i, (first, _) in enumerate(checked):
        wrong = {name: WRONG[tp][0] for name, tp in checked[i:]}
        with pytest.raises(TypeError, match="^Argument '%s'" % first):
            cls(working_directory=str(tmp_path), optimized_for="training", **wrong)


@pytest.mark.parametrize(
    "where",
    [
        "veltrane.core.coreset.sens_kmeans.CoresetKMeans.__init__",
        "veltrane.core.coreset.sens_lg.CoresetLG.__init__",
        "veltrane.core.coreset.sens_gmm.sensitivity_gmm",
        "veltrane.data.hdf5.DataManagerHDF5._read_data",
    ],
)
def test_the_walk_finds_the_decorated_callables(where):
    assert where in {w for w, _ in TYPED_CALLABLES}


def test_the_walk_finds_every_tree_service():
    names = {w.rsplit(".", 1)[1] for w, _ in SERVICES}
    assert {
        "CoresetTreeServiceLG",
        "CoresetTreeServiceLR",
        "CoresetTreeServiceDTC",
        "CoresetTreeServiceDTR",
        "CoresetTreeServiceKMeans",
        "CoresetTreeServiceSVD",
        "CoresetTreeServiceAnalytics",
    } <= names


def test_every_decorated_callable_is_read_as_the_decorator_reads_it():
    # the decorator wraps only a callable with a checked parameter or return: one without a case here would mean
    # annotations this test does not read
    tested = {id(case.values[1]) for case in CASES}
    unread = [
        w
        for w, f in TYPED_CALLABLES
        if id(f) not in tested and TYPED_ANNOTATIONS.get(inspect.signature(f).return_annotation) is None
    ]
    assert unread == []
