"""Coreset classes and their sensitivity functions.

Classes are resolved on first access, so importing this package loads no coreset module and
the modules can import each other in any order without cycles.
"""

import importlib

_EXPORTS = {
    "CoresetBase": "_base",
    "CoresetAnalytics": "sens_analytics",
    "CoresetDTC": "sens_dtc",
    "CoresetDTR": "sens_dtr",
    "CoresetGMM": "sens_gmm",
    "CoresetKMeans": "sens_kmeans",
    "CoresetLG": "sens_lg",
    "CoresetLGBinary": "sens_lg",
    "CoresetNMF": "sens_nmf",
    "CoresetPCA": "sens_pca",
    "CoresetQDA": "sens_qda",
    "CoresetReg": "sens_reg",
    "CoresetSVD": "sens_svd",
    "CoresetSVM": "sens_svm",
    "CoresetUniform": "sens_uniform",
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
