"""The way one ``build_from_df`` takes through the package: the modules it calls into and the switches between them,
and the length of the tree services' method resolution orders; then the same of one ``save`` of the built service and
of one ``load`` of that save.

Python functions are seen by ``sys.setprofile``; the functions of compiled modules (which the profiler does not see
when compiled code calls them) are wrapped for the run, each call noted with the module that defines it. A switch is
a call into another module than the one of the call before.

    .venv/bin/python bench/build_road_visits.py
"""

import importlib
import pkgutil
import sys
import tempfile

import numpy as np
import pandas as pd

import veltrane
from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC
from veltrane.services.coreset_tree.dtr import CoresetTreeServiceDTR
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

CALLS = []
BUILD_PACKAGE = "veltrane.services._build"  # the package every build runs through


def _note(module):
    CALLS.append(module)


def _wrapped(fn, module):
    def call(*args, **kwargs):
        _note(module)
        return fn(*args, **kwargs)

    call.__wrapped__ = fn
    return call


def _is_compiled(obj):
    return type(obj).__name__ in ("cython_function_or_method", "fused_cython_function")


def _wrap_compiled():
    """Wrap every compiled function of the package's compiled modules and of their classes."""
    undo = []
    for info in pkgutil.walk_packages(veltrane.__path__, "veltrane."):
        if info.name.startswith("veltrane.scripts"):  # command-line tools, which ask questions as they load
            continue
        try:
            module = importlib.import_module(info.name)
        except Exception:
            continue
        if getattr(module, "__file__", "").endswith(".py"):
            continue
        for name, obj in list(vars(module).items()):
            if _is_compiled(obj) and getattr(obj, "__module__", None) == module.__name__:
                undo.append((module, name, obj))
                setattr(module, name, _wrapped(obj, module.__name__))
            elif isinstance(obj, type) and obj.__module__ == module.__name__:
                for attr, member in list(vars(obj).items()):
                    inner = member.__func__ if isinstance(member, (staticmethod, classmethod)) else member
                    if not _is_compiled(inner):
                        continue
                    new = _wrapped(inner, module.__name__)
                    if isinstance(member, (staticmethod, classmethod)):
                        new = type(member)(new)
                    undo.append((obj, attr, member))
                    setattr(obj, attr, new)
    return undo


def _profile(frame, event, arg):
    if event == "call":
        name = frame.f_globals.get("__name__", "?")
        if name != __name__:
            _note(name)
    elif event == "c_call":
        module = getattr(arg, "__module__", None)
        if module and not _is_compiled(arg):  # compiled functions note themselves
            _note(module)


def _frames():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(6_000, 5))
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(5)])
    frame["y"] = (X[:, 0] + rng.normal(size=6_000) > 0).astype(int)
    return frame


def _traced(call):
    """The modules ``call()`` calls into, in order."""
    undo = _wrap_compiled()
    CALLS.clear()
    sys.setprofile(_profile)
    try:
        call()
    finally:
        sys.setprofile(None)
        for owner, name, obj in reversed(undo):
            setattr(owner, name, obj)
    return list(CALLS)


def _summary(what, calls):
    out = {}
    for label, kept in (
        ("every module", lambda m: True),
        ("package modules", lambda m: m.startswith("veltrane")),
        ("service modules", lambda m: m.startswith("veltrane.services")),
    ):
        way = [m for m in calls if kept(m)]
        switches = sum(a != b for a, b in zip(way, way[1:]))
        out[label] = (len(set(way)), switches)
        print(f"{what}, {label}: {len(set(way))} visited, {switches} switches")
    return out


def _packages(calls):
    """The package modules of ``calls``, by the folder they are in."""
    folders = {}
    for m in sorted({m for m in calls if m.startswith("veltrane")}):
        folders.setdefault(m.rsplit(".", 1)[0], []).append(m.rsplit(".", 1)[1])
    return folders


def figures():
    frame = _frames()
    with tempfile.TemporaryDirectory() as tmp:

        def new():
            return CoresetTreeServiceLG(
                optimized_for="training", data_params={"target": {"name": "y"}}, chunk_size=2_000, working_directory=tmp
            )

        first = new()
        first.build_from_df(frame.copy())  # the first build loads what a build loads
        first.save(f"{tmp}/first")  # and the first save what a save loads
        CoresetTreeServiceLG.load(f"{tmp}/first", working_directory=tmp)._cleanup()  # and the first load a load's
        svc = new()
        calls = _traced(lambda: svc.build_from_df(frame))
        saved = _traced(lambda: svc.save(f"{tmp}/saved"))
        loads = []
        loaded = _traced(lambda: loads.append(CoresetTreeServiceLG.load(f"{tmp}/saved", working_directory=tmp)))
        for service in loads + [svc, first]:
            service._cleanup()

    out = _summary("build_from_df", calls)
    services = [m for m in calls if m.startswith("veltrane.services")]
    print("  service modules:", ", ".join(sorted(set(services))))
    outside = sorted({m for m in services if not m.startswith(BUILD_PACKAGE + ".")})
    print("  service modules outside the build's package:", ", ".join(outside) or "none")
    home = CoresetTreeServiceLG.build_from_df.__module__  # the module of the tree services' build entries
    print(f"  calls into {home}:", _entries(services, home))
    for folder, modules in _packages(calls).items():
        print(f"  build_from_df visits {folder}: {', '.join(modules)}")
    for cls in (CoresetTreeServiceDTC, CoresetTreeServiceDTR, CoresetTreeServiceLG):
        print(f"MRO {cls.__name__}: {len(cls.__mro__)} classes")
    for what, way in (("save", saved), ("load", loaded)):
        out.update({(what, k): v for k, v in _summary(what, way).items()})
        services = sorted({m for m in way if m.startswith("veltrane.services")})
        print("  service modules:", ", ".join(services) or "none")
        for folder, modules in _packages(way).items():
            print(f"  {what} visits {folder}: {', '.join(modules)}")
    return out


def _entries(way, module):
    """The times the way enters ``module`` from another one."""
    return sum(b == module and a != module for a, b in zip([None] + way, way))


if __name__ == "__main__":
    figures()
