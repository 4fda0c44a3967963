"""Truncated singular value decomposition with sample weights."""

import numpy as np

from veltrane.core.matrices import w_dot_X
from veltrane.core.sklearn_extra.sklearn_1_5_1_mask.base import BaseEstimator

__all__ = ["WSVD"]


class WSVD(BaseEstimator):
    """Keeps the first ``k`` right singular vectors of the row-weighted data.

    Derives from the estimator base so that ``get_params``, ``set_params`` and ``clone`` work on a
    user-given model.

    Parameters
    ----------
    k : int, default 2
        Number of components kept.

    Attributes
    ----------
    model : ndarray of shape (min(k, rank bound), n_features)
        The kept components, one per row.
    """

    def __init__(self, k=2):
        self.k = k

    def fit(self, X, y=None, sample_weight=None):
        """Decompose ``X`` with its rows weighted by ``sample_weight``; ``y`` is ignored."""
        weighted = w_dot_X(X, w=sample_weight)
        _, _, V_T = np.linalg.svd(weighted, full_matrices=False)
        self.model = V_T[: self.k, :]
        return self

    def predict(self, X):
        """Coordinates of each row of ``X`` along the kept components (no centring, no weights)."""
        return X.dot(self.model.T)

    def cost(self, X, y=None):
        """Frobenius norm of what projecting ``X`` onto the kept components loses.

        ``X`` may be a mapping holding the matrix under "X"; ``y`` is ignored.
        """
        if isinstance(X, dict):
            X = X["X"]
        reconstruction = self.predict(X).dot(self.model)
        return np.linalg.norm(X - reconstruction)

    def score(self, X, y=None):
        """Minus ``cost``: a better fit scores higher."""
        return -self.cost(X, y)
