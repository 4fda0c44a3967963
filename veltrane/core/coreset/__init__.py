"""Coreset classes and their sensitivity functions.

Classes are resolved on first access, so importing this package loads no coreset module and
the modules can import each other in any order without cycles. It does load the part of the scientific stack every
coreset module builds on, first (``veltrane._stack``).
"""

from veltrane import _stack
from veltrane._lazy import lazy_exports

_stack.load(_stack.CORESETS)

__all__, __getattr__, __dir__ = lazy_exports(
    __name__,
    {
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
    },
)
