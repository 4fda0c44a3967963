"""Weighted, scikit-learn style estimators and encoders.

Names are resolved on first access, so importing the package stays light.
"""

from veltrane._lazy import lazy_exports

__all__, __getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "kmeans_plusplus_w": "wkmeans_plusplus",
        "WSVD": "wsvd",
        "WPCA": "wpca",
        "WQDA": "wqda",
        "WeightedArrayEncoder": "array_binning",
        "ScaledLogisticRegression": "wlogistic",
        "RowwiseLinearRegression": "rowwise",
    },
)
