"""Lazy package exports: every exported name resolves to its module's object, and importing a package loads none
of its modules."""

import importlib
import subprocess
import sys
import types

import pytest

from veltrane._lazy import lazy_exports

PACKAGES = [
    "veltrane.core.coreset",
    "veltrane.core.sklearn_extra",
    "veltrane.data",
    "veltrane.data.databricks",
    "veltrane.data.storage",
    "veltrane.services.coreset",
    "veltrane.services.coreset_tree",
]


@pytest.fixture
def package(monkeypatch):
    """A package ``pkg`` with the module ``pkg.mod`` defining ``A`` and ``B``, and lazy exports of them."""
    pkg, mod = types.ModuleType("pkg"), types.ModuleType("pkg.mod")
    mod.A, mod.B = object(), object()
    monkeypatch.setitem(sys.modules, "pkg", pkg)
    monkeypatch.setitem(sys.modules, "pkg.mod", mod)
    pkg.__all__, pkg.__getattr__, pkg.__dir__ = lazy_exports("pkg", {"B": "mod", "A": "mod"}, aliases={"C": "A"})
    return pkg, mod


def test_names_resolve_once_and_aliases_share_the_object(package):
    pkg, mod = package
    assert pkg.__all__ == ["A", "B", "C"]
    assert "A" not in vars(pkg)
    assert pkg.A is mod.A and pkg.C is mod.A and pkg.B is mod.B
    assert vars(pkg)["A"] is mod.A and vars(pkg)["C"] is mod.A  # bound: later reads skip the hook
    assert {"A", "B", "C"} <= set(dir(pkg))


@pytest.mark.parametrize("name", ["D", "mod", "__path__"])
def test_unknown_names_raise_attribute_error(package, name):
    pkg, _ = package
    with pytest.raises(AttributeError, match=f"module 'pkg' has no attribute '{name}'"):
        getattr(pkg, name)


@pytest.mark.parametrize("name", PACKAGES)
def test_every_export_resolves(name):
    package = importlib.import_module(name)
    assert package.__all__ == sorted(package.__all__)
    for export in package.__all__:
        assert getattr(package, export) is not None, export
    assert set(package.__all__) <= set(dir(package))


def test_importing_the_packages_loads_none_of_their_modules():
    code = (
        "import sys\n"
        f"packages = {PACKAGES!r}\n"
        "for name in packages:\n"
        "    __import__(name)\n"
        "loaded = [m for m in sys.modules if any(m.startswith(p + '.') for p in packages) and m not in packages]\n"
        "print(loaded)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True)
    assert out.stdout.strip() == "[]"
