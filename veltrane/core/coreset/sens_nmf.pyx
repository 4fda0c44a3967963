"""Point-to-line distances and the NMF coreset."""

from time import time

import numpy as np
from scipy import sparse
from sklearn.decomposition import NMF

from veltrane.core.coreset._base import CoresetBase
from veltrane.core.coreset._docblocks import fill_doc
from veltrane.core._arguments import sklearn_random_state

__all__ = ["CoresetNMF", "dist_points_to_line", "dist_points_to_line_norm"]


def _dense_points(p):
    """Points as a dense array (CSR input is densified)."""
    if sparse.issparse(p) and p.format == "csr":
        return p.toarray()
    return p


def _unit_directions(l, norm_ord=None):
    """A copy of the directions as rows of unit ``norm_ord``-norm; a zero direction stays zero."""
    L = np.array(l, dtype=np.result_type(np.asarray(l).dtype, np.float32), copy=True)
    if L.ndim == 1:
        L = L.reshape(1, -1)
    norms = np.linalg.norm(L, axis=1, ord=norm_ord)
    L /= np.where(norms > 0, norms, 1)[:, None]
    return L


def dist_points_to_line_norm(p, l, norm_ord=4):
    """Compute ``|a_i^q - b_i^q|^(1/q)`` per point, with q = ``norm_ord``.

    a_i is the q-norm of point i (row i of ``p``), b_i the q-norm of its inner products with the directions ``l``
    (one direction of length d, or k directions as rows), each scaled to unit q-norm. For q = 2 and one direction
    this is the distance of the point from the line through the origin; for other orders it is not a geometric
    distance. ``l`` is not modified; a zero direction contributes nothing.

    Parameters
    ----------
    p : ndarray of shape (n, d)
        The points.
    l : ndarray of shape (d,) or (k, d)
        The direction, or the directions as rows.
    norm_ord : int, default=4
        The order q of the norms.

    Returns
    -------
    ndarray of shape (n,)
        One value per point.
    """
    p = _dense_points(p)
    a = np.linalg.norm(p, axis=1, ord=norm_ord)
    L = _unit_directions(l, norm_ord)
    b = np.linalg.norm(np.asarray(p.dot(L.T)), axis=1, ord=norm_ord)
    return np.abs(a ** norm_ord - b ** norm_ord) ** (1.0 / norm_ord)


def dist_points_to_line(p, l):
    """Compute ``sqrt(|a_i^2 - b_i^2|)`` per point: the Euclidean form of ``dist_points_to_line_norm``.

    For one direction (or orthonormal directions) this is the distance of point i from the line (their span)
    through the origin. ``l`` is not modified; a zero direction contributes nothing.

    Parameters
    ----------
    p : ndarray of shape (n, d)
        The points.
    l : ndarray of shape (d,) or (k, d)
        The direction, or the directions as rows.

    Returns
    -------
    ndarray of shape (n,)
        One distance per point.
    """
    p = _dense_points(p)
    a = np.linalg.norm(p, axis=1)
    L = _unit_directions(l)
    b = np.linalg.norm(np.asarray(p.dot(L.T)), axis=1)
    return np.sqrt(np.abs(a ** 2 - b ** 2))


def _share(values, total):
    """values / total, or zeros when the total is zero (the term then ranks no row above another)."""
    if total > 0:
        return values / total
    return np.zeros_like(values)


class CoresetNMF(CoresetBase):
    """Coreset for non-negative matrix factorisation with ``k`` components.

    Rows are scored by their squared distance from the lines of a k-component NMF of the data and by the spread of
    their projections on those lines; ``fit`` samples a coreset of at most ``coreset_size`` rows and fits ``model``
    (a scikit-learn ``NMF`` built with ``nmf_kwargs``) on it. ``uniform`` is accepted and has no effect.

    Parameters
    ----------
    k : int
        The number of components.
    coreset_size : int
        The number of rows ``fit`` samples.
    replace : bool, default=True
        Whether ``fit`` samples with replacement.
    uniform : bool, default=False
        Accepted and not used.
    **nmf_kwargs
        Passed to the scikit-learn ``NMF`` of ``model``.
    """

    def __init__(self, k, coreset_size, replace=True, uniform=False, **nmf_kwargs):
        super().__init__(coreset_size, replace)
        self.k = k
        self.what_am_i = "nmf"
        self.model = NMF(n_components=k, **nmf_kwargs)

    def reweight_func(self, X, y=None):
        """The element-wise square root of ``X``.

        Parameters
        ----------
        X : array-like
            The values.
        y : array-like, optional
            Not used.

        Returns
        -------
        array-like
            ``X ** 0.5``.
        """
        return X ** 0.5

    @fill_doc
    def sensitivity(self, X, y=None, w=None):
        """One sensitivity per row of ``X``: s_i = 2 d_i / sum d + 4 e_i / sum e + 16 / n.

        d_i is the squared distance of row i from the component lines of a fresh k-component NMF of the weighted
        rows, e_i the squared distance of its projections on the components from their mean. A term whose total is
        zero (all rows on the lines, or all projections equal) adds nothing. With at most k rows every row gets 1/n.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows, non-negative.
        y : array-like, optional
            Not used.
        w : array-like of shape (n_samples,), optional
            The row weights: the rows are scaled by them before the factorisation.

        {sensitivities}
        """
        if w is not None:
            X = self.w_dot_X(X=X, y=y, w=w)
        n = X.shape[0]
        if n <= self.k:
            return np.ones(n) / n
        # The coreset's generator drives any random start of the factorisation.
        nmf = NMF(n_components=self.k, random_state=sklearn_random_state(self.random_state))
        components = np.atleast_2d(nmf.fit(X).components_)
        rho = np.asarray(X.dot(components.T))
        alpha = rho.mean(axis=0)
        delta = dist_points_to_line(X, components) ** 2.0
        spread = np.linalg.norm(rho - alpha, axis=1) ** 2.0
        return 2.0 * _share(delta, delta.sum()) + 4.0 * _share(spread, spread.sum()) + 16.0 / n

    def fit(self, X, y=None, w=None):
        """Sample a coreset of ``X``, fit ``model`` on its weighted rows and return ``model``.

        A mapping {"X": rows, "w": weights} is taken as a coreset already drawn: ``model`` is fitted on its rows,
        weighted by its weights when they are not None, without sampling.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features) or dict
            The rows, or a coreset already drawn.
        y : array-like, optional
            Not used.
        w : array-like of shape (n_samples,), optional
            The row weights.

        Returns
        -------
        sklearn.decomposition.NMF
            The fitted ``model``.
        """
        if isinstance(X, dict):
            w = X["w"]
            X = X["X"]
            if w is not None:
                X = self.w_dot_X(X, w=w)
            self.model.fit(X)
            return self.model
        start = time()
        idxs, w = self.sample(X, w=w, replace=self.replace)
        self.sample_time = time() - start
        X_ = self.w_dot_X(X[idxs], w=w)
        self.model.fit(X_)
        return self.model

    def predict(self, X):
        """Coefficients of every row on the components.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows.

        Returns
        -------
        numpy.ndarray of shape (n_samples, k)
            The coefficients.
        """
        return self.model.transform(X)

    def cost(self, X, y=None, w=None):
        """Frobenius norm of the reconstruction residual of ``X`` (not divided by the number of entries).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows.
        y : array-like, optional
            Not used.
        w : array-like, optional
            Not used.

        Returns
        -------
        float
            The norm.
        """
        X_hat = self.model.inverse_transform(self.model.transform(X))
        return np.sqrt(np.sum(np.asarray(X - X_hat) ** 2))
