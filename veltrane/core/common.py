"""Defaults shared by the coreset classes and services."""

import math

__all__ = ["default_coreset_size"]


def default_coreset_size(n_classes=None, n_features=None, n_instances=None):
    """Give the default coreset size for a dataset of ``n_instances`` rows.

    The size is a tenth of the rows, but at least 100 rows per class and feature
    (``100 * n_classes * (n_features + 1)``), and never more than the rows themselves.

    Parameters
    ----------
    n_classes : int, optional
        The number of classes (1 without).
    n_features : int, optional
        The number of features (1 without).
    n_instances : int, optional
        The number of rows.

    Returns
    -------
    dict
        ``{"coreset_size": int}`` (a built-in int); 0 for an empty or unknown row count.
    """
    n = int(n_instances or 0)
    classes = max(int(n_classes or 1), 1)
    features = max(int(n_features or 1), 1)
    size = max(math.ceil(0.1 * n), 100 * classes * (features + 1))
    return {"coreset_size": int(min(size, n))}
