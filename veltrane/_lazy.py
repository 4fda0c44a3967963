"""Lazy package exports: names are imported from their module on first access."""

import importlib
import sys

__all__ = ["lazy_exports"]


def lazy_exports(package, exports):
    """Return ``(__getattr__, __dir__)`` for ``package`` resolving ``exports`` (name -> sub-module) lazily."""

    def __getattr__(name):
        module = exports.get(name)
        if module is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(f"{package}.{module}"), name)
        setattr(sys.modules[package], name, value)
        return value

    def __dir__():
        return sorted(set(vars(sys.modules[package])) | set(exports))

    return __getattr__, __dir__
