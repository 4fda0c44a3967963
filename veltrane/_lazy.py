"""Lazy package exports: names are imported from their module on first access.

A package states its table of names once::

    __all__, __getattr__, __dir__ = lazy_exports(__name__, {"CoresetLG": "sens_lg", ...})

Importing the package then loads none of its modules; the first access of a name imports its module and binds
the name in the package, so later accesses are plain attribute reads.
"""

import importlib
import sys

__all__ = ["lazy_exports"]


def lazy_exports(package, exports, aliases=None):
    """The ``(__all__, __getattr__, __dir__)`` of ``package``, resolving its names lazily.

    Parameters
    ----------
    package : str
        The package's ``__name__``.
    exports : dict
        Exported name -> name of the sub-module (relative to ``package``) that defines it.
    aliases : dict, optional
        Further name -> one of ``exports``: the package exports the same object under both names.

    Returns
    -------
    tuple
        ``__all__`` (every name, sorted), and the module-level ``__getattr__`` and ``__dir__`` functions.
    """
    aliases = dict(aliases or {})

    def __getattr__(name):
        target = aliases.get(name, name)
        module = exports.get(target)
        if module is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(f"{package}.{module}"), target)
        setattr(sys.modules[package], name, value)
        return value

    names = sorted(set(exports) | set(aliases))

    def __dir__():
        return sorted(set(vars(sys.modules[package])) | set(names))

    return names, __getattr__, __dir__
