"""Weighted, scikit-learn style estimators and encoders.

Names are resolved on first access, so importing the package stays light.
"""

import importlib

_EXPORTS = {
    "kmeans_plusplus_w": "wkmeans_plusplus",
    "WSVD": "wsvd",
    "WQDA": "wqda",
    "WeightedArrayEncoder": "array_binning",
}

__all__ = sorted(_EXPORTS)


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))
