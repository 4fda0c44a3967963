"""Principal component analysis with sample weights.

The weighted PCA of rows ``X`` with weights ``w`` is the PCA of the data in which row ``i`` stands ``w[i]``
times: the mean is the weighted mean, and the components are the right singular vectors of the centred rows
scaled by ``sqrt(w)``. For integer weights the components of positive variance equal those of scikit-learn's
``PCA`` (full SVD solver) on the rows repeated ``w`` times, up to the sign of each component, which is fixed the
same way (``svd_flip`` on the right singular vectors: the largest absolute entry of every component is positive).
"""

import numbers

import numpy as np
from sklearn.utils.validation import check_is_fitted

from veltrane.core.sklearn_extra.sklearn_1_5_1_mask.base import BaseEstimator, TransformerMixin
from veltrane.core.sklearn_extra.validation import fit_weights, validate_data

__all__ = ["WPCA"]


def _component_signs(vt):
    """+1 or -1 per row of ``vt``: the sign that makes the row's largest absolute entry positive."""
    if vt.size == 0:
        return np.ones(vt.shape[0])
    pick = np.argmax(np.abs(vt), axis=1)
    return np.where(vt[np.arange(vt.shape[0]), pick] < 0, -1.0, 1.0)


class WPCA(TransformerMixin, BaseEstimator):
    """Weighted principal component analysis (scikit-learn style).

    Parameters
    ----------
    n_components : int, float or None, default None
        Components kept: an int ``1 <= n <= min(n_samples, n_features)``; a float in (0, 1): the fewest components
        whose explained variance ratio sums to at least that share; None: ``min(n_samples, n_features)``.
    whiten : bool, default False
        Scale the transformed coordinates to unit weighted variance.

    Attributes
    ----------
    mean_ : ndarray of shape (n_features,)
        Weighted mean of the rows.
    components_ : ndarray of shape (n_components_, n_features)
        Principal axes, by decreasing explained variance.
    explained_variance_ : ndarray of shape (n_components_,)
        Weighted variance along each axis (divided by the total weight less one, as for repeated rows).
    explained_variance_ratio_ : ndarray of shape (n_components_,)
        Share of the total weighted variance along each axis.
    singular_values_ : ndarray of shape (n_components_,)
        Singular values of the ``sqrt(w)``-scaled centred rows.
    n_components_ : int
        Number of components kept.
    n_features_in_ : int
        Number of features seen at fit.
    n_samples_ : float
        Total weight of the rows the model was fitted on.
    noise_variance_ : float
        Mean variance of the discarded directions (0.0 when none are discarded).

    Notes
    -----
    With ``n_components=None`` the model keeps ``min(n_samples, n_features)`` components, ``n_samples`` counting
    the rows given: rows repeated ``w`` times keep more than the same rows given once with weights ``w`` when
    there are fewer rows than features, and the extra components span directions of no variance. Integer weights
    are repeated rows for every component of positive variance, not for that number of components (the check of
    that equivalence is declared an expected failure in ``_expected_failed_checks``).
    """

    # scikit-learn's estimator checks that conflict with the design above: check name -> reason
    _expected_failed_checks = {
        "check_sample_weight_equivalence_on_dense_data": "n_components=None keeps min(rows given, features) "
        "components, so rows given once with integer weights "
        "keep fewer components than the repeated rows (the extra ones span directions of no variance)",
    }

    def __init__(self, n_components=None, whiten=False):
        self.n_components = n_components
        self.whiten = whiten

    # ------------------------------------------------------------------ fitting
    def _check_X(self, X, reset=False):
        """``X`` as a dense float64 matrix of finite numbers: rows, features and their number checked as
        scikit-learn checks them (its messages), the number of features recorded at fit (``reset``)."""
        return validate_data(self, X, reset=reset, dtype=np.float64)

    def _n_kept(self, ratio, max_components):
        n = self.n_components
        if n is None:
            return max_components
        if isinstance(n, numbers.Integral) and not isinstance(n, bool):
            if not 1 <= n <= max_components:
                raise ValueError(f"n_components={n} must be between 1 and min(n_samples, n_features)={max_components}")
            return int(n)
        if isinstance(n, numbers.Real) and not isinstance(n, bool) and 0.0 < float(n) < 1.0:
            # the fewest components whose cumulated ratio reaches the share
            cum = np.cumsum(ratio)
            return int(min(np.searchsorted(cum, float(n), side="right") + 1, max_components))
        raise ValueError(f"n_components must be None, an int or a float in (0, 1), found {n!r}")

    def fit(self, X, y=None, sample_weight=None):
        """Fit the model on the rows of ``X`` weighted by ``sample_weight``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows, finite.
        y : Ignored
            Not used; present for the scikit-learn interface.
        sample_weight : array-like of shape (n_samples,), optional
            Non-negative row weights; None weighs every row 1.

        Returns
        -------
        WPCA
            The fitted model.

        Raises
        ------
        ValueError
            When ``n_components`` is out of range or the weights are not valid.
        """
        X = self._check_X(X, reset=True)
        n, d = X.shape
        w = fit_weights(sample_weight, n)
        total = float(w.sum())
        mean = w @ X / total
        root = np.sqrt(w)
        Xc = (X - mean) * root[:, None]
        _, s, vt = np.linalg.svd(Xc, full_matrices=False)
        vt = vt * _component_signs(vt)[:, None]
        dof = total - 1.0 if total > 1.0 else total
        var = s**2 / dof
        total_var = var.sum()
        ratio = var / total_var if total_var > 0 else np.zeros_like(var)
        max_components = min(n, d)
        k = self._n_kept(ratio, max_components)
        self.mean_ = mean
        self.components_ = vt[:k]
        self.explained_variance_ = var[:k]
        self.explained_variance_ratio_ = ratio[:k]
        self.singular_values_ = s[:k]
        self.n_components_ = k
        self.n_samples_ = total
        self.noise_variance_ = float(var[k:].mean()) if k < max_components else 0.0
        return self

    def fit_transform(self, X, y=None, sample_weight=None):
        """Fit, then give the coordinates of the rows of ``X`` along the kept components.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows, finite.
        y : Ignored
            Not used; present for the scikit-learn interface.
        sample_weight : array-like of shape (n_samples,), optional
            Non-negative row weights; None weighs every row 1.

        Returns
        -------
        ndarray of shape (n_samples, n_components_)
            The coordinates, as `transform` gives them.
        """
        self.fit(X, sample_weight=sample_weight)
        return self.transform(X)

    # ------------------------------------------------------------------ using the model
    def _scale(self):
        ev = np.sqrt(self.explained_variance_)
        return np.where(ev > 0, ev, 1.0)

    def transform(self, X):
        """Give the coordinates of the rows of ``X`` along the kept components, centred on the weighted mean.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows, with the features of the fit.

        Returns
        -------
        ndarray of shape (n_samples, n_components_)
            The coordinates; scaled to unit weighted variance with ``whiten``.
        """
        check_is_fitted(self, "components_")
        X = self._check_X(X)
        Z = (X - self.mean_) @ self.components_.T
        if self.whiten:
            Z = Z / self._scale()
        return Z

    def inverse_transform(self, X):
        """Map coordinates along the kept components back to rows in the original space.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_components_)
            The coordinates.

        Returns
        -------
        ndarray of shape (n_samples, n_features)
            The rows.

        Raises
        ------
        ValueError
            When ``X`` is not of shape (n, n_components_).
        """
        check_is_fitted(self, "components_")
        Z = np.asarray(X, dtype=np.float64)
        if Z.ndim != 2 or Z.shape[1] != self.n_components_:
            raise ValueError(f"Expected coordinates of shape (n, {self.n_components_}), got {Z.shape}")
        if self.whiten:
            Z = Z * self._scale()
        return Z @ self.components_ + self.mean_

    def score_samples(self, X):
        """Score each row by its reconstruction: higher is better.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows, with the features of the fit.

        Returns
        -------
        ndarray of shape (n_samples,)
            Minus the mean squared reconstruction error of each row.
        """
        X = self._check_X(X)
        err = X - self.inverse_transform(self.transform(X))
        return -np.mean(err**2, axis=1)

    def score(self, X, y=None, sample_weight=None):
        """Score the rows together: the weighted mean of `score_samples`.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows, with the features of the fit.
        y : Ignored
            Not used; present for the scikit-learn interface.
        sample_weight : array-like of shape (n_samples,), optional
            Row weights of the mean; None, or weights of zero total, weigh every row alike.

        Returns
        -------
        float
            The weighted mean score.
        """
        s = self.score_samples(X)
        w = fit_weights(sample_weight, s.shape[0], require_positive=False)
        return float(np.average(s, weights=w)) if w.sum() > 0 else float(s.mean())
