"""The finiteness check and the row weighting of dense and sparse matrices, shared by the coreset classes and
the weighted estimators.

Row weighting convention: a row weight ``w_i`` enters a weighted *matrix* as ``sqrt(w_i)`` times the row
(:func:`w_dot_X`).  With ``D = diag(w)`` the weighted matrix ``A = D^(1/2) X`` satisfies
``A.T @ A = X.T @ D @ X``, so least squares, SVD, leverage scores and NMF on ``A`` are the weighted
problems on ``X``.  :func:`safe_mv` is the plain row scaling that ``w_dot_X`` uses; callers that want
another scaling pass their own factors to it.
"""

import numpy as np
from scipy import sparse

__all__ = ["all_finite", "safe_mv", "w_dot_X"]


def all_finite(a):
    """Tell whether no element of the numpy array ``a`` is NaN or infinite (always for a non-floating ``a``).

    A NaN or an infinity makes the sum NaN or infinite, so a finite sum (one reading pass, no mask) answers
    at once; only a sum that is not finite, which finite values may also give by overflow, checks element by
    element.

    Parameters
    ----------
    a : numpy.ndarray
        The array.

    Returns
    -------
    bool
        Whether every element is finite.
    """
    if a.dtype.kind not in "fc":
        return True
    with np.errstate(over="ignore", invalid="ignore"):
        if np.isfinite(a.sum()):
            return True
    return bool(np.isfinite(a).all())


def safe_mv(A, v, sp_format=None):
    """Scale the rows of ``A`` by ``v`` (one value per row).

    For a sparse ``A`` a ``v`` with one value per column (and not one per row) scales the columns
    instead. ``A`` is never changed.

    Parameters
    ----------
    A : numpy.ndarray or sparse matrix
        The matrix.
    v : array-like
        One value per row (or, for a sparse ``A``, per column).
    sp_format : str, optional
        The sparse format of the result ("csr", "csc", ...) for a sparse ``A``; None: a format SciPy picks.

    Returns
    -------
    numpy.ndarray or sparse matrix
        The scaled matrix, of the shape of ``A``; a floating ``A`` keeps its dtype, a sparse one gives a sparse one.
    """
    v = np.asarray(v).ravel()
    if A.dtype.kind == "f":
        v = v.astype(A.dtype, copy=False)
    n = A.shape[0]
    if sparse.issparse(A):
        d = A.shape[1]
        if v.shape[0] == n:
            out = sparse.diags(v) @ A
        elif v.shape[0] == d:
            out = A @ sparse.diags(v)
        else:
            raise ValueError(f"v has {v.shape[0]} values for a matrix of shape {A.shape}")
        return out.asformat(sp_format) if sp_format is not None else out
    if v.shape[0] != n:
        raise ValueError(f"v has {v.shape[0]} values for a matrix with {n} rows")
    A = np.asarray(A)
    return A * v.reshape((n,) + (1,) * (A.ndim - 1))


def w_dot_X(X, y=None, w=None):
    """Weight the rows of ``X`` (and ``y``) by the square roots of the row weights ``w``.

    Parameters
    ----------
    X : array-like or sparse matrix
        The rows.
    y : array-like, optional
        One- or two-dimensional, one entry (row) per row of ``X``.
    w : array-like, optional
        The row weights; None leaves both as they are.

    Returns
    -------
    array-like or tuple
        The weighted X, or the pair (weighted X, weighted y) when ``y`` is given.

    Raises
    ------
    ValueError
        For negative weights or a weight count that differs from the row count.
    """
    if w is not None:
        w = np.asarray(w, dtype=np.float64).ravel()
        if w.shape[0] != X.shape[0]:
            raise ValueError(f"w has {w.shape[0]} values for {X.shape[0]} rows")
        if (w < 0).any():
            raise ValueError("weights must be non-negative")
        root = np.sqrt(w)
        X = safe_mv(X, root)
        if y is not None:
            y = safe_mv(np.asarray(y), root)
    if y is None:
        return X
    return X, y
