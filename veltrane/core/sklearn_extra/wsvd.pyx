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
        """Decompose ``X`` with its rows weighted by ``sample_weight``.

        Parameters
        ----------
        X : ndarray of shape (n_samples, n_features)
            The rows.
        y : Ignored
            Not used; present for the scikit-learn interface.
        sample_weight : array-like of shape (n_samples,), optional
            Row weights; None weighs every row 1.

        Returns
        -------
        WSVD
            The fitted model.
        """
        weighted = w_dot_X(X, w=sample_weight)
        _, _, V_T = np.linalg.svd(weighted, full_matrices=False)
        self.model = V_T[: self.k, :]
        return self

    def predict(self, X):
        """Give the coordinates of each row along the kept components, without centring or weights.

        Parameters
        ----------
        X : ndarray of shape (n_samples, n_features)
            The rows.

        Returns
        -------
        ndarray of shape (n_samples, n_kept)
            The coordinates.
        """
        return X.dot(self.model.T)

    def cost(self, X, y=None):
        """Measure what projecting ``X`` onto the kept components loses.

        Parameters
        ----------
        X : ndarray of shape (n_samples, n_features) or dict
            The rows, or a mapping holding them under "X".
        y : Ignored
            Not used; present for the scikit-learn interface.

        Returns
        -------
        float
            The Frobenius norm of ``X`` minus its projection.
        """
        if isinstance(X, dict):
            X = X["X"]
        reconstruction = self.predict(X).dot(self.model)
        return np.linalg.norm(X - reconstruction)

    def score(self, X, y=None):
        """Score the fit: minus `cost`, so a better fit scores higher.

        Parameters
        ----------
        X : ndarray of shape (n_samples, n_features) or dict
            The rows, or a mapping holding them under "X".
        y : Ignored
            Not used; present for the scikit-learn interface.

        Returns
        -------
        float
            Minus the Frobenius norm of what the projection loses.
        """
        return -self.cost(X, y)
