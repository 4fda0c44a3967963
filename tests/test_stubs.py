"""The type stubs shipped beside the public compiled modules name what the modules offer.

Editors and type checkers cannot look into a compiled module; its ``.pyi`` stub, kept beside the ``.pyx`` and
installed with it, tells them the module's public classes, functions and methods with their parameters. This test
compares every stub with its compiled module, name for name. ``python tests/test_stubs.py`` writes the stubs anew
from the compiled modules (then review the diff).
"""

import ast
import importlib
import inspect
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUBBED = [f"veltrane.services.coreset_tree.{m}" for m in ("analytics", "dtc", "dtr", "kmeans", "lg", "lr", "svd")] \
    + ["veltrane.services.coreset.algs"] \
    + [f"veltrane.core.coreset.sens_{m}" for m in ("analytics", "dtc", "dtr", "gmm", "kmeans", "lg", "nmf", "pca",
                                                   "qda", "reg", "svd", "svm", "uniform")]


def _stub_path(module):
    return ROOT.joinpath(*module.split(".")).with_suffix(".pyi")


def public_names(module):
    """The module's public names: its ``__all__``, else what it defines itself under a name without "_"."""
    names = getattr(module, "__all__", None)
    if names is None:
        names = [n for n, v in vars(module).items()
                 if not n.startswith("_") and getattr(v, "__module__", None) == module.__name__]
    return sorted(names)


def own_members(cls):
    """The public callables a class defines itself (``__init__`` included), by name."""
    out = []
    for name, attr in vars(cls).items():
        if (not name.startswith("_") or name == "__init__") and (
                inspect.isroutine(attr) or isinstance(attr, (classmethod, staticmethod, property))):
            out.append(name)
    return sorted(out)


def _signature(func, drop_first):
    try:
        sig = inspect.signature(func)
    except (TypeError, ValueError):
        return "(self, *args, **kwargs)" if drop_first else "(*args, **kwargs)"
    params = []
    for p in sig.parameters.values():
        params.append(p.replace(annotation=inspect.Parameter.empty,
                                default=inspect.Parameter.empty if p.default is inspect.Parameter.empty else ...))
    return str(sig.replace(parameters=params, return_annotation=inspect.Signature.empty)).replace("Ellipsis", "...")


def render_stub(module):
    """A stub of ``module`` from the module itself: classes with their bases and own methods, functions, and the
    other public values as ``Any``."""
    imports, body = {"from typing import Any"}, []
    for name in public_names(module):
        obj = getattr(module, name)
        if inspect.isclass(obj) and obj.__module__ == module.__name__:
            bases = []
            for base in obj.__bases__:
                if base is object:
                    continue
                if base.__module__ != module.__name__:
                    imports.add(f"from {base.__module__} import {base.__name__}")
                bases.append(base.__name__)
            body.append(f"class {name}({', '.join(bases)}):" if bases else f"class {name}:")
            members = own_members(obj)
            for member in members:
                attr = vars(obj)[member]
                if isinstance(attr, property):
                    body += ["    @property", f"    def {member}(self) -> Any: ..."]
                    continue
                deco = "classmethod" if isinstance(attr, classmethod) else \
                    "staticmethod" if isinstance(attr, staticmethod) else None
                func = attr.__func__ if deco else attr
                if deco:
                    body.append(f"    @{deco}")
                body.append(f"    def {member}{_signature(func, deco != 'staticmethod')}: ...")
            if not members:
                body.append("    ...")
        elif callable(obj) and not inspect.isclass(obj):
            body.append(f"def {name}{_signature(obj, False)}: ...")
        else:
            body.append(f"{name}: Any")
        body.append("")
    head = f'"""Type stub of the compiled module ``{module.__name__}``: its public names and signatures."""\n\n'
    return head + "\n".join(sorted(imports)) + "\n\n" + "\n".join(body).rstrip("\n") + "\n"


def _stub_names(path):
    """(top-level public names, {class name: its method names}) of a stub file."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    names, members = [], {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.append(node.name)
            if isinstance(node, ast.ClassDef):
                members[node.name] = sorted(n.name for n in node.body if isinstance(n, ast.FunctionDef))
        elif isinstance(node, ast.AnnAssign):
            names.append(node.target.id)
    return sorted(n for n in names if not n.startswith("_")), members


@pytest.mark.parametrize("name", STUBBED)
def test_each_stub_names_what_its_compiled_module_offers(name):
    module = importlib.import_module(name)
    path = _stub_path(name)
    assert path.with_suffix(".pyx").exists() and path.exists(), f"{path} is missing"
    names, members = _stub_names(path)
    assert names == public_names(module)
    for cls_name, methods in members.items():
        assert methods == own_members(getattr(module, cls_name)), cls_name


def test_the_package_is_marked_typed_and_installs_its_stubs():
    assert (ROOT / "veltrane" / "py.typed").exists()
    for name in STUBBED:
        folder = _stub_path(name).parent
        build = (folder / "meson.build").read_text(encoding="utf-8")
        assert f"'{_stub_path(name).name}'" in build, f"{folder / 'meson.build'} does not install the stub"
    assert "'py.typed'" in (ROOT / "veltrane" / "meson.build").read_text(encoding="utf-8")


if __name__ == "__main__":
    for name in sys.argv[1:] or STUBBED:
        _stub_path(name).write_text(render_stub(importlib.import_module(name)), encoding="utf-8")
