"""Leverage-type sensitivities of matrix rows and the SVD coreset.

Four functions share one calling form, ``f(X, w=None, *, n_components=None, dtype="float32")``, and are chosen by
name ("svd", "super", "group", "woodruff") by the SVD, PCA and regression coresets:

- ``sensitivity_svd``: exact leverage scores of the row-weighted matrix;
- ``sensitivity_svd_super``: each row's share of every column's squared mass, summed over the columns;
- ``sensitivity_svd_groups``: leverage scores within consecutive column groups, summed;
- ``sensitivity_woodruff``: leverage scores approximated through a sparse sign sketch.

``count_sketch`` is the bucket accumulation behind the sketch, also used by the logit sensitivity.
"""

import numpy as np
from scipy import sparse
from scipy.linalg import lapack as sp_lapack
from veltrane.core.sklearn_extra.validation import check_sample_weight

from veltrane.core.coreset._docblocks import fill_doc
from veltrane.core.coreset._svd_kernels import (
    _group_pass, _inverse, _leverage_pass, _singular_values, _sketch_csr, _sketch_dense,
)

cimport cython
from libc.math cimport frexp, ldexp, sqrt

from veltrane.core._kernel_ready cimport float_ready, kernel_ready

from veltrane._argcheck import typed
from veltrane.core.coreset._base import CoresetBase
from veltrane.core.coreset.common import (
    _TALL_RATIO, all_finite, orth_row_norms, resolved_solver, safe_mv, unit_scale,
)

__all__ = [
    "CoresetSVD",
    "SVD_FUNCTIONS",
    "count_sketch",
    "leverage_two_pass",
    "leverage_two_pass_groups",
    "sensitivity_svd",
    "sensitivity_svd_groups",
    "sensitivity_svd_super",
    "sensitivity_woodruff",
    "svd_function_by_name",
    "two_pass_applies",
]

_NAN_MESSAGE = "array must not contain infs or NaNs"
# Rows of the dense product with the sketch projection are formed this many at a time.
_BLOCK_ROWS = 1 << 16

def _as_type(X, dtype):
    """``X`` in the working type, copied only when its type changes."""
    return X.astype(dtype, copy=X.dtype.name != dtype)


# ---------------------------------------------------------------------------------------------------------------
# count sketch


def count_sketch(X, buckets, signs, n_buckets):
    """Add every signed row of ``X`` into its bucket.

    Parameters
    ----------
    X : ndarray or sparse matrix, shape (n, d)
        Dense float32/float64 rows are read in place (other types are converted to float64); sparse input of any
        format is read in CSR form.
    buckets : array of int, shape (n,)
        Bucket of every row, in ``[0, n_buckets)``.
    signs : array, shape (n,)
        Factor of every row (usually +1 or -1), taken as float64.
    n_buckets : int
        Number of buckets.

    Returns
    -------
    ndarray of float64, shape (n_buckets, d)
        Row j holds the sum of ``signs[i] * X[i]`` over the rows i of bucket j, added in row order in double
        precision, exactly as ``for i in range(n): out[buckets[i]] += signs[i] * X[i]`` computes it.
    """
    n, d = X.shape
    n_buckets = int(n_buckets)
    if n_buckets < 0:
        raise ValueError("n_buckets must be non-negative")
    b = kernel_ready(np.asarray(buckets), "int64", True).reshape(-1)
    s = kernel_ready(np.asarray(signs), "float64", True).reshape(-1)
    if b.shape[0] != n or s.shape[0] != n:
        raise ValueError("buckets and signs must hold one value per row of X")
    if n and (b.min() < 0 or b.max() >= n_buckets):
        raise ValueError("bucket numbers must lie in [0, n_buckets)")
    out = np.zeros((n_buckets, d), dtype=np.float64)
    if n == 0 or d == 0:
        return out
    if sparse.issparse(X):
        X = X.tocsr()
        data = float_ready(X.data, True)
        indices, indptr = X.indices, X.indptr
        itype = indices.dtype if indices.dtype == indptr.dtype and indices.dtype in (np.int32, np.int64) else "int64"
        indices, indptr = kernel_ready(indices, itype, True), kernel_ready(indptr, itype, True)
        nnz = data.shape[0]
        # the kernel trusts the structure: every entry it reads must exist and land in a column of out
        if indptr.shape[0] != n + 1 or indices.shape[0] < nnz or indptr.min() < 0 or indptr.max() > nnz:
            raise ValueError("malformed CSR matrix")
        if nnz and (indices[:nnz].min() < 0 or indices[:nnz].max() >= d):
            raise ValueError("malformed CSR matrix")
        if nnz:
            _sketch_csr(data, indices, indptr, d, b, s, out)
        return out
    _sketch_dense(float_ready(np.asarray(X)), b, s, out)
    return out


# ---------------------------------------------------------------------------------------------------------------
# two-pass leverage scores

# Largest eps * cond(A)**2 (float64) for which one Cholesky factor of the Gram matrix gives the leverage scores to
# working precision: the basis A R^-1 is orthonormal to about that much, and so are the scores.
_ONE_PASS_LIMIT = 1e-8
_EPS = float(np.finfo(np.float64).eps)
# The grouped passes copy rows in blocks of at most this many per group (the blocks of a pass) and sweep over the
# rows with at most so many groups that these blocks take this many bytes.
_GROUP_BLOCK_ROWS = 1024
_GROUP_BUFFER_BYTES = 1 << 23
# Above this many columns (or when few components are asked for) "auto" picks a randomized solver instead.
_FULL_MAX_COLS = 500


def two_pass_applies(X, width, n_rows, n_components=None, solver="auto", solver_kwargs=None):
    """Tell whether :func:`leverage_two_pass` stands for ``orth``'s road on these rows.

    It does for a dense array of at least ``_TALL_RATIO`` rows per column of the ``width``-column scored matrix, and
    the full decomposition asked for (by "full", or by "auto" for that shape) without solver options.

    Parameters
    ----------
    X : array-like or scipy.sparse matrix
        The rows.
    width : int
        The columns of the scored matrix.
    n_rows : int
        The rows of the scored matrix.
    n_components : int, optional
        The leading directions asked for (all of them when None).
    solver : {"auto", "full", "randomized", "arpack"}, default="auto"
        The solver asked for.
    solver_kwargs : dict, optional
        Options of that solver.

    Returns
    -------
    bool
        True when the two passes serve.
    """
    if not isinstance(X, np.ndarray) or X.ndim != 2 or X.dtype.kind not in "fiub" or solver_kwargs:
        return False
    if width == 0 or n_rows < _TALL_RATIO * width:
        return False
    k_max = min(n_rows, width)
    k = k_max if n_components is None else min(int(n_components), k_max)
    if solver == "auto":
        return k > 0 and not (k_max > _FULL_MAX_COLS and k < 0.1 * k_max)
    return solver == "full" and k > 0


def _column_scale(X, rows, tail, ones):
    """A power of two per scored column that brings its largest magnitude to [0.5, 1) (1 for a zero column)."""
    big = [np.abs(X[rows]).max(axis=0).astype(np.float64)]
    if ones:
        big.append(np.ones(1))
    if tail.shape[1]:
        big.append(np.abs(tail[rows]).max(axis=0))
    return unit_scale(np.concatenate(big))


def _rows_finite(X, rows, w, tail):
    """True when the scored rows hold no NaN or infinity and every weight has a finite square root."""
    with np.errstate(invalid="ignore"):
        if w.shape[0] and not np.isfinite(np.sqrt(w)).all():
            return False
    return all_finite(X[rows]) and all_finite(tail[rows])


def _basis_map(G, n, d, constant, n_components, return_s_vt, return_last):
    """The projection of the second pass from the Gram matrix ``G`` of ``n`` rows (the constant column, at ``d``,
    read as ones): ``(M, upper, k, s, vt, last)``, M the p x k map of a row to its coordinates in the basis (upper
    triangular when ``upper``, every direction kept), s and vt the kept singular values and right vectors when
    ``return_s_vt`` (else None), ``last`` the last column of R^-1 when ``return_last`` and M holds fewer directions
    (else None). None when one Cholesky pass is not exact enough (see :func:`leverage_two_pass`)."""
    p = G.shape[0]
    if constant != 1.0:  # the Gram matrix of the rows with the constant column: both its row and column scaled
        col = np.ones(p)
        col[d] = constant
        G = G * np.outer(col, col)
        if not np.isfinite(G).all():
            return None
    # The columns brought to unit norm by powers of two (exact): G_e = E G E is the Gram matrix of A E, whose
    # condition number does not depend on the columns' units, and A E R_e^-1 is a basis of the same span.
    G_e, eq = _equilibrated(G)
    try:
        R_e = np.linalg.cholesky(G_e).T  # upper triangular, E G E = R_e.T R_e
    except np.linalg.LinAlgError:
        return None
    k = min(n, p) if n_components is None else min(int(n_components), n, p)
    upper = k == p  # every direction kept: A R^-1 is already a basis of the same span
    if upper and not return_s_vt:  # the inverse is the map: its size bounds the condition first
        R_e_inv = _inverse(R_e)
        if not (_surely_exact(R_e, R_e_inv) or _one_pass_exact(R_e)):
            return None
    elif _one_pass_exact(R_e):
        R_e_inv = _inverse(R_e)
    else:
        return None
    R_inv = eq[:, None] * R_e_inv  # the inverse of R = R_e E^-1, the factor of G itself
    last = s = vt = None
    if return_last and not upper:  # the last column of R^-1, which the rows are read with (the constant as below)
        last = np.array(R_inv[:, -1:], order="C")
        if constant != 1.0:
            last[d] *= constant
    if upper and not return_s_vt:
        M = np.ascontiguousarray(R_inv)
    else:  # the leading directions of A itself, in its own units
        ur, s, vt = np.linalg.svd(R_e / eq[None, :])
        M = np.ascontiguousarray(R_inv if upper else R_inv @ ur[:, :k])
    if constant != 1.0:  # the rows are read with ones: M takes the constant
        M[d] *= constant
    return M, upper, k, s, vt, last


@cython.boundscheck(False)
@cython.wraparound(False)
def _equilibrated(const double[:, :] G):
    """(E G E, the diagonal of E) of a square Gram matrix ``G``: E the power of two a column that brings the square
    root of its diagonal entry to [0.5, 1) (1 where that entry is not above zero), as ``unit_scale`` gives it, and
    each entry of G times the product of its two powers, as ``G * np.outer(eq, eq)`` takes it; in one call without
    the interpreter lock."""
    cdef Py_ssize_t p = G.shape[0], i, j
    cdef int e
    cdef double v
    eq = np.empty(p)
    G_e = np.empty((p, p))
    cdef double[::1] q = eq
    cdef double[:, ::1] out = G_e
    with nogil:
        for i in range(p):
            v = sqrt(G[i, i])
            if v > 0:
                frexp(v, &e)
                q[i] = ldexp(1.0, -e)
            else:
                q[i] = 1.0
        for i in range(p):
            for j in range(p):
                out[i, j] = G[i, j] * (q[i] * q[j])
    return G_e, eq


@cython.boundscheck(False)
@cython.wraparound(False)
def _surely_exact(const double[:, :] R_e, const double[:, :] R_e_inv):
    """True when the sizes of the Cholesky factor ``R_e`` and its inverse alone show the one pass exact enough (see
    :func:`_one_pass_exact`), which then need not take the factor's singular values: the condition number
    s_max / s_min is at most ||R_e||_F ||R_e^-1||_F. The bound must hold with half the limit to spare, far more than
    the rounding of either side (the computed inverse, its squares and the singular values are each within a
    relative 1e-9 of their exact values wherever the bound can pass), so where it passes the singular values pass as
    well; where it does not, they decide."""
    cdef Py_ssize_t p = R_e.shape[0], i, j
    cdef double a = 0.0, b = 0.0
    with nogil:
        for i in range(p):
            for j in range(p):
                a += R_e[i, j] * R_e[i, j]
                b += R_e_inv[i, j] * R_e_inv[i, j]
    return bool(_EPS * (a * b) <= 0.5 * _ONE_PASS_LIMIT)


def _one_pass_exact(R_e):
    """True when the Cholesky factor ``R_e`` of equilibrated columns is well enough conditioned for one pass.

    One pass is exact enough below ``_ONE_PASS_LIMIT``, and the limit leaves every direction far above LAPACK's rank
    tolerance max(n, p) * eps(float64) * s_max of the equilibrated columns: the rank is full here (a rank decision
    in any narrower type, or on the columns in their own units, would drop a column in other units)."""
    s_e = _singular_values(R_e)
    return bool(s_e[-1] > 0 and np.finfo(np.float64).eps * (s_e[0] / s_e[-1]) ** 2 <= _ONE_PASS_LIMIT)


def _independent_map(G, n, d, constant, n_components, return_last):
    """The second pass's projection for columns of which some depend on the others, as a complete one-hot block
    depends on the constant column: ``(M, q, tol, last_free)`` or None.

    The pivoted Cholesky factor of the equilibrated Gram matrix names r independent columns (taken in their own
    order); one Cholesky factor of their Gram matrix gives the basis of their span. The q columns left out are
    mapped to their residual against that span, from the normal equations: M is p x (r + q), its first r columns
    the basis (zero in the rows of the columns left out), the others the residual, whose squares the pass sums. The
    caller keeps the scores only when the residual's norm is at most ``tol``, the rank tolerance
    max(n, p) * eps * s_max of the equilibrated columns, below which a decomposition of every column would drop
    those directions too: the span, and so every score, is then that of all the columns.

    With ``return_last`` the columns left out are chosen among, and read against, the columns before the last one.
    The last one is kept last when it does not depend on them (``last_free``: the basis's last direction is then the
    part of the last column that all the others leave out); else it is left out too, and its residual, which the
    pass then shows to be nothing, is zero on every row. None when no column depends on the others at the rank
    tolerance of the Gram matrix, the independent columns are too ill-conditioned for one pass, or fewer
    directions than the whole span are asked for."""
    p = G.shape[0]
    if constant != 1.0:
        col = np.ones(p)
        col[d] = constant
        G = G * np.outer(col, col)
    eq = unit_scale(np.sqrt(np.diag(G)))
    G_e = G * np.outer(eq, eq)
    head = p - 1 if return_last else p
    scale = float(np.max(np.diag(G_e[:head, :head]))) if head else 0.0
    if not scale > 0:
        return None
    _, piv, r, info = sp_lapack.dpstrf(G_e[:head, :head], lower=0, tol=head * np.finfo(np.float64).eps * scale)
    if info < 0 or r == 0:
        return None
    keep = np.sort(piv[:r] - 1)  # LAPACK counts from 1
    drop = np.setdiff1d(np.arange(head), keep)
    R_e = _exact_factor(G_e, keep)
    if R_e is None:
        return None
    last_free = False
    if return_last:
        with_last = np.append(keep, p - 1)
        R_last = _exact_factor(G_e, with_last)
        last_free = R_last is not None
        if last_free:
            keep, R_e = with_last, R_last
        else:
            drop = np.append(drop, p - 1)
    q, width = drop.shape[0], keep.shape[0]
    k = min(n, p) if n_components is None else min(int(n_components), n, p)
    if not q or k < width:
        return None
    R_e_inv = _inverse(R_e)
    # the columns left out on the independent columns before the last (R_e's leading block is their factor)
    head_inv = R_e_inv[:r, :r]
    beta = head_inv @ (head_inv.T @ G_e[np.ix_(keep[:r], drop)])
    M = np.zeros((p, width + q))
    M[keep, :width] = eq[keep, None] * R_e_inv
    M[drop, width + np.arange(q)] = eq[drop]
    M[keep[:r], width:] = -eq[keep[:r], None] * beta
    if constant != 1.0:
        M[d] *= constant
    s_max = np.sqrt(max(float(np.linalg.eigvalsh(G_e)[-1]), 0.0))
    return M, q, max(n, p) * np.finfo(np.float64).eps * s_max, last_free


def _exact_factor(G_e, cols):
    """The upper Cholesky factor of the Gram matrix ``G_e`` of columns at unit norm restricted to ``cols``, or None
    when it does not exist or one pass would not be exact enough with it."""
    try:
        R = np.linalg.cholesky(G_e[np.ix_(cols, cols)]).T
    except np.linalg.LinAlgError:
        return None
    return R if _one_pass_exact(R) else None


def leverage_two_pass(X, w=None, *, idx=None, ones=False, tail=None, n_components=None, dtype="float64",
                      return_s_vt=False, return_last=False, largest=None):
    """Compute the leverage scores of weighted, augmented rows in two passes over ``X``.

    None where they need another road.

    The scored rows are ``sqrt(w_i) * [X[idx[i]], 1, tail[idx[i]]]`` (the ones column with ``ones``, the tail
    columns when ``tail`` is given; ``idx`` None takes every row in order). One pass forms their Gram matrix in
    double precision; its Cholesky factor R gives the orthonormal basis A R^-1, and a second pass takes the squared
    norms of its rows. Nothing of the size of ``X`` is copied: ``X`` is read in place in its own type. Values are
    not checked as they are read: a NaN or an infinity leaves a Gram matrix that is not finite, and only then are
    the rows looked at.

    Columns that depend on the others (a complete one-hot block beside the constant column, say) leave a singular
    Gram matrix: the basis is then taken of the independent columns alone, and the second pass also sums the
    residual of the others against them, which must lie below the rank tolerance of the columns brought to unit
    norm (see :func:`_independent_map`).

    The scores equal those of ``orth``'s thin SVD: the singular values of A are those of R, and the basis keeps
    the ``n_components`` leading directions. The Cholesky factor is taken of the Gram matrix of the columns
    brought to unit norm (by powers of two), so the columns' units neither make the one pass fail nor drop a
    direction: the rows take this road only when every direction lies far above LAPACK's rank tolerance of the
    equilibrated columns in double. Columns whose squares overflow are scaled by powers of two first, which changes
    no score.

    Parameters
    ----------
    X : ndarray of shape (n, d)
        The rows.
    w : ndarray of float64 and shape (len(idx),), optional
        Non-negative weight of every scored row.
    idx : ndarray of int, optional
        The positions of the scored rows (every row in order when None).
    ones : bool or float, default=False
        Add the constant column: of ones (True), or of this positive value. Its value changes no score; it changes
        the singular values returned with ``return_s_vt``. The Gram matrix is formed with ones and rescaled.
    tail : ndarray of shape (n,) or (n, m), optional
        Columns appended after the constant column (a target, say).
    n_components : int, optional
        The leading directions the basis keeps (all of them when None).
    dtype : str, default="float64"
        Type of the singular values and vectors returned with ``return_s_vt``.
    return_s_vt : bool, default=False
        Also return the kept singular values and right singular vectors of A (in ``dtype``).
    return_last : bool, default=False
        Also return every row's squared coordinate along the last direction of the full basis A R^-1: the part of
        A's last column orthogonal to the columns before it, brought to unit norm. With a target as the last
        column, that is e_i^2 / sum(e^2), e the residual of the weighted least-squares fit of the target on the
        other columns (read in the same way as the scores, by one more pass of one column).
    largest : ndarray of one float64, optional
        Where the first pass writes the largest size of a cell of ``X`` it read (NaN cells passed over): every
        cell when ``idx`` is None, so that a caller needs no pass of its own to bound them.

    Returns
    -------
    ndarray or tuple or None
        The scores (float64), then the last coordinates with ``return_last`` and (s, vt) with ``return_s_vt``, as
        one tuple when more than the scores are asked for; None when the Gram matrix is too ill-conditioned (or
        singular beyond columns that depend on the others) for one Cholesky pass, or a singular value asked for
        overflows ``dtype``.

    Raises
    ------
    ValueError
        "array must not contain infs or NaNs" when a value read is NaN or infinite.
    """
    return _two_pass(X, w, idx, ones, tail, n_components, dtype, return_s_vt, return_last, largest, False)


def _two_pass(X, w, idx, ones, tail, n_components, dtype, return_s_vt, return_last, largest, round32,
              residual=None):
    """:func:`leverage_two_pass`; with ``round32`` the scores are rounded to their float32 values as the second
    pass writes them (as ``_round_to_float32`` of the scores would round them), in the same float64 array. With
    ``residual`` (and ``return_last``), the regression residual's cap and roots as the second pass takes them (see
    ``_leverage_pass``), where that pass reads the last coordinates with the scores: one more item ends the result,
    True where they were taken (the scores then capped and the last coordinates their roots), else False (the last
    coordinates as without ``residual``)."""
    constant = 1.0 if isinstance(ones, (bool, np.bool_)) else float(ones)
    ones = bool(ones)
    X = float_ready(X)
    n_x, d = X.shape
    if idx is not None:
        idx = kernel_ready(np.asarray(idx), np.intp, True)
    rows = slice(None) if idx is None else idx
    n = n_x if idx is None else idx.shape[0]
    if n == 0:
        return None
    if tail is None:
        tail = np.empty((n_x, 0), dtype=np.float64)
    else:
        tail = kernel_ready(np.asarray(tail, dtype=np.float64).reshape(n_x, -1), "float64", True)
    w = np.empty(0) if w is None else kernel_ready(np.asarray(w, dtype=np.float64).reshape(-1), "float64", True)
    if w.shape[0] and (w == 1).all():  # unit weights: the rows as they are, which the library may read in place
        w = np.empty(0)
    p = d + int(bool(ones)) + tail.shape[1]
    G = np.empty((p, p), dtype=np.float64)
    scale = np.empty(0)
    _leverage_pass(X, idx, w, ones, tail, scale, G, largest=largest)
    if not np.isfinite(G).all():
        if not _rows_finite(X, rows, w, tail):
            raise ValueError(_NAN_MESSAGE)
        # finite values whose squares leave the double range
        scale = _column_scale(X, rows, tail, ones)
        _leverage_pass(X, idx, w, ones, tail, scale, G)
        if not np.isfinite(G).all():
            return None
    mapped = _basis_map(G, n, d, constant, n_components, return_s_vt, return_last)
    q = 0
    if mapped is None:
        # columns that depend on the others (one-hot blocks beside the constant, say): the basis of the others,
        # once the pass has shown that the columns left out lie in their span
        mapped = None if return_s_vt else _independent_map(G, n, d, constant, n_components, return_last)
        if mapped is None:
            return None
        M, q, tol, with_last = mapped
        upper, last, k = False, None, M.shape[1] - q
    else:
        M, upper, k, s, vt, last = mapped
        with_last = upper  # M = R^-1 (every direction kept) ends in the last column of R^-1
    out = np.empty(n, dtype=np.float64)
    last_sq = np.empty(n, dtype=np.float64) if return_last else None
    # the last coordinates come with the scores when M's last kept column is the last direction of the basis
    rooted = residual is not None and return_last and with_last
    left = _leverage_pass(X, idx, w, ones, tail, scale, M, upper, out, last_sq if with_last else None, q,
                          round32=round32, residual=residual if rooted else None)
    if q and not np.sqrt(left) <= tol:  # the columns left out do not lie in the span of the others
        return None
    found = (out,)
    if return_last:
        if q and not with_last:  # the last column lies in the span of the others: it leaves out nothing
            last_sq[:] = 0.0
        elif not with_last:  # M holds fewer directions: one more pass, of that one column
            _leverage_pass(X, idx, w, ones, tail, scale, last, False, last_sq)
        found += (last_sq,)
        if residual is not None:
            found += (rooted,)
    if not return_s_vt:
        return found if len(found) > 1 else out
    s, vt = s[:k], vt[:k]
    if scale.shape[0]:  # the factors of the scaled matrix: A = (U S Vt) diag(1 / scale)
        _, s, vt = np.linalg.svd(s[:, None] * vt / scale, full_matrices=False)
    with np.errstate(over="ignore"):
        s = s.astype(dtype)
    if not np.isfinite(s).all():  # singular values beyond the range of dtype: the caller's road widens the type
        return None
    return found + (s, vt.astype(dtype))


def leverage_two_pass_groups(X, codes, n_groups, w=None, *, n_components=None, dtype="float64", return_s_vt=False,
                             min_rows=1):
    """Compute :func:`leverage_two_pass` with a constant column of ones, of the rows of every group at once.

    Row i belongs to group ``codes[i]`` (a negative code: to none). One sweep over ``X`` forms the Gram matrices of
    every group, one more takes every row's score in its own group's basis: ``X`` is read twice in all, in order,
    however many groups there are, and each group's values have the bits of ``leverage_two_pass`` on its rows
    (``idx`` the group's row positions in ascending order, ``w`` their weights).

    Parameters
    ----------
    X : ndarray of shape (n, d)
        The rows.
    codes : ndarray of int and shape (n,)
        Group of every row, in ``[0, n_groups)``, or negative.
    n_groups : int
        The number of groups.
    w : ndarray of float64 and shape (n,), optional
        Non-negative weight of every row.
    n_components : int, optional
        As :func:`leverage_two_pass`.
    dtype : str, default="float64"
        As :func:`leverage_two_pass`.
    return_s_vt : bool, default=False
        As :func:`leverage_two_pass`.
    min_rows : int, default=1
        Groups of fewer rows are not scored.

    Returns
    -------
    scores : ndarray of float64 and shape (n,)
        The score of every row of a group found (the others unset).
    found : list, one item per group
        None where the group needs another road (fewer than ``min_rows`` rows, a Gram matrix that is not finite,
        too ill-conditioned for one pass, fewer directions asked for than its columns, or a singular value that
        overflows ``dtype``); else True, or ``(s, vt)`` with ``return_s_vt``.
    sizes : ndarray of intp and shape (n_groups,)
        The number of rows of every group.
    """
    X = float_ready(X)
    n, d = X.shape
    p = d + 1
    n_groups = int(n_groups)
    codes = kernel_ready(np.asarray(codes), "int32", True).reshape(-1)
    if codes.shape[0] != n or (n and codes.max() >= n_groups):
        raise ValueError("codes must hold one group in [0, n_groups) per row of X, or a negative code")
    w = np.empty(0) if w is None else kernel_ready(np.asarray(w, dtype=np.float64).reshape(-1), "float64", True)
    if w.shape[0] and (w == 1).all():
        w = np.empty(0)
    counts = np.zeros(n_groups, dtype=np.intp)
    G = np.empty((n_groups, p, p), dtype=np.float64)
    # every group holds a block of copied rows during a sweep: so many groups at a time that those stay small
    batch = max(1, _GROUP_BUFFER_BYTES // (p * 8 * _GROUP_BLOCK_ROWS))
    batches = [(lo, min(n_groups, lo + batch)) for lo in range(0, n_groups, batch)]
    if len(batches) > 1:  # codes of the batch's groups, counted from its first; -1 for the others
        local = lambda lo, hi: np.where((codes >= lo) & (codes < hi), codes - lo, -1).astype(np.int32)  # noqa: E731
    else:
        local = lambda lo, hi: codes  # noqa: E731
    for lo, hi in batches:
        _group_pass(X, local(lo, hi), hi - lo, w, True, G[lo:hi], counts[lo:hi])
    M = np.zeros((n_groups, p, p), dtype=np.float64)
    use = np.zeros(n_groups, dtype=np.uint8)
    found = [None] * n_groups
    for g in range(n_groups):
        if counts[g] < max(int(min_rows), 1) or not np.isfinite(G[g]).all():
            continue
        mapped = _basis_map(G[g], int(counts[g]), d, 1.0, n_components, return_s_vt, False)
        if mapped is None or not mapped[1]:  # the grouped pass reads every direction (M upper triangular)
            continue
        M[g], k, s, vt = mapped[0], mapped[2], mapped[3], mapped[4]
        if return_s_vt:
            with np.errstate(over="ignore"):
                s = s[:k].astype(dtype)
            if not np.isfinite(s).all():
                continue
            found[g] = (s, vt[:k].astype(dtype))
        else:
            found[g] = True
        use[g] = 1
    out = np.empty(n, dtype=np.float64)
    for lo, hi in batches:
        if use[lo:hi].any():
            _group_pass(X, local(lo, hi), hi - lo, w, True, M[lo:hi], None, use[lo:hi], out)
    return out, found, counts


# ---------------------------------------------------------------------------------------------------------------
# sensitivity functions


@typed(not_none=("solver", "dtype"))
def sensitivity_svd(X, w=None, *, n_components: int = None, solver: str = "auto", solver_kwargs=None,
                    dtype: str = "float32"):
    """Compute the leverage score of every row of the row-weighted matrix.

    With D the diagonal of the weights (the identity when ``w`` is None), the score of row i is the squared norm of
    row i of an orthonormal basis of the column space of D^(1/2) X, truncated to ``n_components`` vectors (default
    min(n, d)). The scores lie in [0, 1] and sum to the number of basis vectors.

    The work runs in ``dtype``; when the basis cannot be computed because the matrix holds non-finite values in a
    narrower type, it is tried once more in float64. The full decomposition (the "full" solver, or "auto" on its
    shapes) runs in float64 and decides the rank on the columns brought to unit norm, so that no column loses its
    direction for being in other units than the rest; the scores come back in ``dtype``.

    Parameters
    ----------
    X : ndarray or scipy.sparse matrix of shape (n, d)
        The rows.
    w : float or array-like of shape (n,), optional
        Non-negative row weights.
    n_components : int, optional
        The basis vectors kept (min(n, d) when None).
    solver : {"auto", "full", "randomized", "arpack"}, default="auto"
        Solver of the basis computation.
    solver_kwargs : dict, optional
        Options of that solver.
    dtype : str, default="float32"
        Working floating-point type.

    Returns
    -------
    ndarray of shape (n,)
        One score per row.
    """
    return _svd_scores(X, w, n_components, solver, solver_kwargs, dtype, True)


@typed(not_none=("solver", "dtype"))
def _sensitivity_svd_unread(X, w=None, *, n_components: int = None, solver: str = "auto", solver_kwargs=None,
                            dtype: str = "float32", largest=None):
    """:func:`sensitivity_svd` of rows not read for NaN or infinity yet, where its two passes read every row and show
    them finite as they go (a finite Gram matrix proves finite rows), in a float64 array of the passes' own that
    holds the values of ``dtype`` float32 (the coreset keeps its sensitivities in float64); None on any other road,
    or when a value read is not finite: the caller then reads the rows itself and takes :func:`sensitivity_svd`.
    ``largest``: as :func:`leverage_two_pass` takes it."""
    return _svd_scores(X, w, n_components, solver, solver_kwargs, dtype, False, largest)


def _svd_scores(X, w, n_components, solver, solver_kwargs, dtype, rows_read, largest=None):
    n, d = X.shape
    if n_components is None:
        n_components = int(min(n, d))
    if two_pass_applies(X, d, n, n_components, solver, solver_kwargs):
        w2 = None if w is None else check_sample_weight(w, X, dtype=np.float64)
        widened = not rows_read and np.dtype(dtype) == np.float32  # float32 values in the pass's float64 array
        try:
            scores = _two_pass(X, w2, None, False, None, n_components, dtype, False, False, largest, widened)
        except ValueError:  # a NaN or an infinity: the decomposition below reports it, as it always has
            scores = None
            if not rows_read:
                return None
        if scores is not None:
            return scores if widened else scores.astype(dtype, copy=False)
    if not rows_read:
        return None
    full = resolved_solver(solver, n, d, n_components) == "full"
    X = _as_type(X, "float64" if full else dtype)
    if w is not None:
        w = check_sample_weight(w, X, dtype=X.dtype)
        X = safe_mv(X, np.sqrt(w))
    kwargs = dict(n_components=n_components, solver=solver, solver_kwargs=solver_kwargs, scale_free=True)
    try:
        sq = orth_row_norms(X, **kwargs)
    except Exception as exc:
        if str(exc) != _NAN_MESSAGE or X.dtype == np.float64:
            raise
        sq = orth_row_norms(X.astype("float64"), **kwargs)
    return sq.astype(np.result_type(dtype, np.float32), copy=False)


@typed(not_none=("dtype",))
def sensitivity_svd_super(X, w=None, *, n_components=None, dtype: str = "float32"):
    """Compute each row's share of every column's squared mass, summed over the columns.

    s_i = sum_j w_i X_ij^2 / (sum_k w_k X_kj^2 + eps), eps the machine epsilon of ``dtype``. No factorisation is
    computed; sparse input stays sparse.

    Parameters
    ----------
    X : ndarray or scipy.sparse matrix of shape (n, d)
        The rows.
    w : array-like of shape (n,), optional
        The row weights (ones by default).
    n_components : int, optional
        Accepted for the common calling form and not used.
    dtype : str, default="float32"
        The working type.

    Returns
    -------
    ndarray of shape (n,)
        One sensitivity per row, of ``dtype``.
    """
    _, _ = X.shape  # a matrix of two dimensions, else ValueError
    X = _as_type(X, dtype)
    if w is not None:
        X = safe_mv(X, np.sqrt(np.asarray(w, dtype=X.dtype)))
    if sparse.issparse(X):
        Q = X.power(2)
        mass = np.asarray(Q.sum(0)).reshape(-1) + np.finfo(Q.dtype).eps
        return np.asarray(Q @ (1 / mass)).reshape(-1)  # one value per row, a single row included
    Q = X ** 2
    mass = Q.sum(0) + np.finfo(Q.dtype).eps
    return Q @ (1 / mass)


@typed(not_none=("dtype",))
def sensitivity_svd_groups(X, w=None, *, n_components=None, dtype: str = "float32"):
    """Compute leverage scores within consecutive column groups, summed per row.

    The columns are cut into groups of int(sqrt(d)) (the last group holds what is left), each group's rows are
    scored by ``sensitivity_svd`` of the row-weighted matrix in ``dtype``, and the group scores are added, so a
    score lies between 0 and the number of groups.

    Parameters
    ----------
    X : ndarray or scipy.sparse matrix of shape (n, d)
        The rows.
    w : array-like of shape (n,), optional
        The row weights (ones by default).
    n_components : int, optional
        Accepted for the common calling form and not used.
    dtype : str, default="float32"
        The working type.

    Returns
    -------
    ndarray of float64 and shape (n,)
        One sensitivity per row.
    """
    n, d = X.shape
    X = _as_type(X, dtype)
    if w is not None:
        w = check_sample_weight(w, X, dtype=X.dtype)
        X = safe_mv(X, np.sqrt(w), sp_format="csr")
    if sparse.issparse(X) and X.format != "csr":
        X = X.tocsr()
    width = int(np.sqrt(d))
    bounds = list(range(0, d, width)) + [d]
    scores = np.zeros(n, dtype=np.float64)
    # Every group, the last one included, sees the rows weighted once (by sqrt(w)) and works in ``dtype``: weighting
    # some groups twice, or computing them in another type than asked, would score one row by mixed rules.
    for start, stop in zip(bounds[:-1], bounds[1:]):
        scores += sensitivity_svd(X[:, start:stop], n_components=None, dtype=dtype)
    return scores


@typed(not_none=("dtype",))
def sensitivity_woodruff(X, w=None, *, n_components: int = None, gamma=0.5, dtype: str = "float32"):
    """Compute approximate leverage scores through a sparse sign sketch.

    The n rows, each multiplied by a random sign, are summed into m = round(ln(n) / gamma^2) random buckets; the
    pseudo-inverse of the triangular factor of that m x d sketch, multiplied element-wise by a Gaussian d x m
    matrix scaled by 1/sqrt(m), projects every row, and a row's score is the squared norm of its projection.

    The buckets, the signs and the Gaussian matrix are drawn, in this order, from numpy's global random state, so a
    result is reproducible by seeding that state before the call.

    Parameters
    ----------
    X : ndarray or scipy.sparse matrix of shape (n, d)
        The rows.
    w : array-like of shape (n,), optional
        Accepted for the common calling form and not used.
    n_components : int, optional
        Accepted for the common calling form and not used.
    gamma : float, default=0.5
        The precision of the sketch: smaller values give more buckets.
    dtype : str, default="float32"
        The working type.

    Returns
    -------
    ndarray of shape (n,)
        One score per row.
    """
    n, d = X.shape
    m = round(np.log(n) / gamma ** 2)
    X = _as_type(X, dtype)
    buckets = np.random.choice(m, n)
    signs = np.sign(np.random.randn(n))
    sketch = count_sketch(X, buckets, signs, m)
    R = np.linalg.qr(sketch, mode="complete")[1]
    iR = np.linalg.pinv(R)
    gauss = np.random.randn(d, m) / np.sqrt(m)
    proj = iR * gauss  # element-wise on purpose: a random projection of each column of the pseudo-inverse
    if sparse.issparse(X):
        tU = np.asarray(X @ proj)
        return np.einsum("ij,ij->i", tU, tU)
    out = np.empty(n, dtype=np.result_type(X.dtype, proj.dtype))
    for start in range(0, n, _BLOCK_ROWS):
        tU = X[start:start + _BLOCK_ROWS] @ proj
        out[start:start + _BLOCK_ROWS] = np.einsum("ij,ij->i", tU, tU)
    return out


SVD_FUNCTIONS = {
    "svd": sensitivity_svd,
    "super": sensitivity_svd_super,
    "group": sensitivity_svd_groups,
    "woodruff": sensitivity_woodruff,
}


def svd_function_by_name(name, message):
    """Find the SVD-family function called ``name``.

    Parameters
    ----------
    name : str
        One of "svd", "super", "group" and "woodruff".
    message : str
        The message of the error raised for any other name.

    Returns
    -------
    callable
        The sensitivity function.

    Raises
    ------
    ValueError
        ``name`` names no such function.
    """
    if isinstance(name, str):
        func = SVD_FUNCTIONS.get(name)
        if func is not None:
            return func
    raise ValueError(message)


# ---------------------------------------------------------------------------------------------------------------
# coreset class


class CoresetSVD(CoresetBase):
    """Coreset of a matrix for its singular value decomposition.

    ``algorithm`` names the row sensitivity: "svd" (exact leverage, default), "super", "group" or "woodruff"; every
    other keyword is kept in ``sensitivity_kwargs`` and passed to that function on each call.

    Parameters
    ----------
    random_state : int or numpy.random.Generator, optional
        The random source of the sampling (an int seeds a new generator).
    algorithm : {"svd", "super", "group", "woodruff"}, default="svd"
        The row sensitivity.
    **sensitivity_kwargs
        Passed to the sensitivity function on every computation.
    """

    _coreset_type = "unsupervised"
    _possible_sensitivities = ["svd", "super", "group", "woodruff"]
    _sensitivity_functions = {name: func.__name__ for name, func in SVD_FUNCTIONS.items()}
    # Share of the draws spread as a uniform sample would spread them (``with_uniform_share``): no row's inclusion
    # probability falls below 0.1 * m / n. Less loses on t(2) rows, more on far outliers (the "t(2) SVD" and
    # "outliers SVD" lines of bench/quality.py; bench/NOTES.md).
    _uniform_share = 0.1

    @typed(not_none=("algorithm",))
    def __init__(self, *, random_state=None, algorithm: str = "svd", **sensitivity_kwargs):
        super().__init__(random_state=random_state)
        self._set_algorithm(algorithm, sensitivity_kwargs)

    # rows handed in by a caller that has not read them for NaN or infinity (see ``takes_unread_rows``)
    _unread_rows = None

    def takes_unread_rows(self):
        """Whether this coreset can score rows nobody has read for NaN or infinity yet.

        It reads every row as it scores them: the exact leverage scores of "svd", whose two passes show the rows finite
        on their own road. A caller sets ``_unread_rows`` to the very matrix it then hands to ``compute_sensitivities``;
        the sensitivities stay None unless the rows were shown finite, and the caller then reads them itself and
        computes again.

        Returns
        -------
        bool
            Whether unread rows are taken.
        """
        return self._algorithm == "svd"

    @fill_doc
    def sensitivity(self, X, y=None, w=None):
        """One sensitivity per row of ``X``.

        Parameters
        ----------
        {rows}

        Returns
        -------
        numpy.ndarray of shape (n_samples,) or None
            One sensitivity per row; None for rows marked unread that were not shown finite.
        """
        if X is self._unread_rows and self.takes_unread_rows():
            return _sensitivity_svd_unread(X, w, largest=self._largest_out(X), **self.sensitivity_kwargs)
        func = self._sensitivity_function()
        return func(X, w, **self.sensitivity_kwargs)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
