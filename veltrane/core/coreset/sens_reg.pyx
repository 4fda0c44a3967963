"""Linear-regression sensitivities and the regression coreset.

- ``sensitivity_dm``: half of a row's leverage share plus half of its share of the squared fitted values;
- ``sensitivity_lrsvd``: SVD-family sensitivity of the features extended by a constant column and the target;
- ``_sensitivity_lr_residual``: a quarter of that leverage and three quarters |residual| * sqrt(leverage), the
  rows that move the least-squares fit most (the regression coreset's "svd" sensitivity).
"""

import numpy as np
from scipy import sparse

from veltrane.core.sklearn_extra.validation import check_sample_weight

from veltrane._argcheck import typed
from veltrane.core.coreset._base import CoresetBase
from veltrane.core.coreset._docblocks import fill_doc
from veltrane.core.coreset._rare_categories import draw_with_rare_groups, rare_category_groups
from veltrane.core.coreset.common import (
    _TALL_RATIO, _leverage_tall_scale_free, all_finite, resolved_solver, safe_mv, w_dot_X,
)
from veltrane.core.coreset._svd_kernels import _round_to_float32
from veltrane.core.coreset.sens_svd import (
    CoresetSVD, _two_pass, leverage_two_pass, sensitivity_svd, svd_function_by_name, two_pass_applies,
)

cimport cython
from cython cimport floating
from libc.math cimport isfinite
from libc.stdint cimport int32_t, int64_t
from veltrane.core._kernel_ready cimport kernel_ready

cdef extern from "veltrane/draw.hpp" nogil:
    double numpy_sum "veltrane::draw_detail::numpy_sum" (const double* a, Py_ssize_t n)

ctypedef fused csr_index:
    int32_t
    int64_t

cdef extern from "veltrane/leverage.hpp" namespace "veltrane" nogil:
    void residual_capped(double* h, double* last, Py_ssize_t n, double cc, const double* w, double w_sum)
    void residual_roots(const double* h, double* last, Py_ssize_t n)
    void residual_mixed(const double* h, double* last, Py_ssize_t n, double share, double factor)

cdef extern from "veltrane/csr_gram.hpp" namespace "veltrane" nogil:
    void csr_gram[T, I](const T* data, const I* indices, const I* indptr, Py_ssize_t n, Py_ssize_t d,
                        const double* w, bint ones, const double* t, double* G) except +
    void csr_quadratic[T, I](const T* data, const I* indices, const I* indptr, Py_ssize_t n, Py_ssize_t d,
                             const double* w, bint ones, const double* t, const double* P, double* out) except +

__all__ = ["CoresetReg", "sensitivity_dm", "sensitivity_lrsvd"]


def _with_ones(X, dtype):
    """``X`` cast to ``dtype`` (copied only when its type changes) and a column of ones of that type."""
    X = X.astype(dtype, copy=X.dtype.name != dtype)
    return X, np.ones((X.shape[0], 1), dtype=dtype)


@typed(not_none=("dtype",))
def sensitivity_dm(X, y=None, w=None, dtype: str = "float32"):
    """Compute the regression sensitivity: leverage share plus fit share, half each.

    A is ``X`` in ``dtype`` with a column of ones appended, and b the target; with weights both are row-weighted.
    s_i = l_i / (2 sum l) + f_i^2 / (2 sum f^2), where l_i is the leverage of row i in A and f = A theta the
    least-squares fitted values of b. When every fitted value is zero the fit share carries no information and the
    leverage share alone is returned. The values are non-negative and sum to 1.

    Parameters
    ----------
    X : ndarray of shape (n, d)
        The rows.
    y : array-like of shape (n,)
        The target (required).
    w : float or array-like of shape (n,), optional
        The row weights (ones by default).
    dtype : str, default="float32"
        The type of the computation.

    Returns
    -------
    ndarray of shape (n,)
        One sensitivity per row.
    """
    if y is None:
        raise ValueError("sensitivity_dm needs a target: pass y")
    X, ones = _with_ones(X, dtype)
    n = X.shape[0]
    A = np.hstack([X, ones])
    y = np.asarray(y).reshape(n)
    if w is not None:
        w = check_sample_weight(w, A, dtype=A.dtype)
        A, y = w_dot_X(A, y=y, w=w)
    # The thin SVD's left factor and the reduced QR's Q span the same column space with orthonormal columns
    # (min(n, d + 1) of them), so their squared row norms, the leverage scores, coincide; QR is the cheaper one.
    Q = np.linalg.qr(A)[0]
    leverage = np.einsum("ij,ij->i", Q, Q)
    leverage_share = leverage / leverage.sum()
    theta = np.linalg.lstsq(A, y, rcond=None)[0]
    fitted = A @ theta
    fitted_sq = fitted ** 2
    total = fitted_sq.sum()
    if total == 0:  # a non-finite fit (a NaN target) is not zero: it stays visible in the result
        return leverage_share
    return leverage_share / 2 + fitted_sq / total / 2


@typed(not_none=("dtype",))
def sensitivity_lrsvd(X, y, w=None, *, svd_function="svd", n_components: int = None,
                      dtype: str = "float32") -> "np.ndarray":
    """Compute the regression sensitivity through an SVD-family function.

    Z = [X | 1 | y] (``X`` in ``dtype``; a two-dimensional ``y`` adds all its columns) is scored by the function
    named ``svd_function`` with ``w`` and a component count of ``n_components`` (default min(n, d)) + 2, capped at
    d + 2. The called function keeps its own working type.

    Parameters
    ----------
    X : ndarray or scipy.sparse matrix of shape (n, d)
        The rows.
    y : array-like of shape (n,) or (n, m)
        The target.
    w : array-like of shape (n,), optional
        The row weights (ones by default).
    svd_function : {"svd", "super", "group", "woodruff"}, default="svd"
        The SVD-family function that scores Z.
    n_components : int, optional
        The components of the fit (min(n, d) when None).
    dtype : str, default="float32"
        The type ``X`` is cast to.

    Returns
    -------
    ndarray of shape (n,)
        One sensitivity per row.
    """
    return _lrsvd_scores(X, y, w, svd_function, n_components, dtype, False)[0]


# Share of the leverage in the regression coreset's "svd" sensitivity; the rest goes by the residual term, which
# alone would drop a row that alone decides a coefficient (its residual is zero). 0.25 sampled best of the shares
# tried (the LR lines of bench/quality.py; bench/NOTES.md).
_LEVERAGE_SHARE = 0.25


# The largest residual the regression coreset's "svd" sensitivity draws a row by, in root mean squares of the
# residuals: a user's model with a coefficient for every value of a text column fits a value that has one row in the
# sample to that row, so rows drawn for their large residual give rare values extreme coefficients
# (bench/NOTES.md).
_RESIDUAL_CAP = 2.0

# The largest share of a node's rows a category (a value of a text column, or an indicator column of rows handed in
# without their codes) holds and still is rare: its rows are drawn together (see ``_RARE_GROUP_ROWS``). By the rows'
# count, not their weight: in a node of merged coreset rows, a category drawn together carries the weight of the rows
# it stands for on the few it holds, and would no longer look rare by its weight (bench/NOTES.md).
_RARE_CATEGORY_SHARE = 0.01

# The least number of its rows a rare category is drawn with by the regression coreset: a category in the sample at
# all holds this many of its rows or more, so that no coefficient of a user's model is fitted to one row alone
# (``draw_with_rare_groups``; bench/NOTES.md, "Rare values drawn together"). None: rows drawn one by one.
_RARE_GROUP_ROWS = 4

# The least number of rare categories, as a share of the rows drawn, that a plain draw would be expected to hold for
# their rows to be drawn together (see ``draw_with_rare_groups``): the flights' rare destinations came to 0.01-0.14
# of a node's sample, the tail numbers of the same flights to 0.38-0.93 and the Zipf table's values to 0.21-0.76.
_RARE_GROUP_LEAST_SHARE = 0.2


def _cap_weights(w, cap, n):
    """(squared ``cap``, the checked float64 weights of ``n`` rows, contiguous, their sum) as the residual cap takes
    them (see :func:`_capped_mix`): the weights empty for unit weights (``w`` None); None for no cap."""
    if cap is None:
        return None
    if w is None or not n:
        return cap * cap, np.empty(0), 0.0
    # checked against n rows of one column: a matrix takes the weights' plain road (no scikit-learn call)
    wv = kernel_ready(check_sample_weight(w, np.empty((n, 1)), dtype=np.float64), np.float64, True)
    return cap * cap, wv, wv.sum()


def _capped_mix(scores, last, cap, share, w=None, rooted=False):
    """The regression coreset's scores from ``scores`` (float64, the leverage of [X | 1] plus the residual share) and
    the residual shares ``last`` (float64, w_i e_i^2 / sum(w e^2)), both written in place. Every share is capped at
    ``cap``^2 w_i / sum(w) (a residual at most ``cap`` times their weighted root mean square; ``cap`` None: none
    capped) and its score less what it lost (an exact zero where the share is within its bound); then ``last`` takes
    the float32 values of ``share h + (1 - share) sum(h) t / sum(t)``, h the capped scores and
    ``t = sqrt(max(h - last, 0) last)`` (see :func:`_sensitivity_lr_residual`), each value and sum taken in float64
    as numpy takes them. False (``last`` then holding t) when ``sum(t)`` is not positive and finite. One call
    without the interpreter lock for all of it (a dozen numpy calls on workers scoring leaves side by side each let
    go of the lock and waited to take it back), and nothing allocated. With ``rooted``, the cap and the roots were
    taken already (by the scoring pass: ``scores`` capped, ``last`` holding t): the mix alone."""
    if rooted:
        cc, wv, w_sum = 0.0, np.empty(0), 0.0
    else:
        found = _cap_weights(w, cap, last.shape[0])
        cc, wv, w_sum = (0.0, np.empty(0), 0.0) if found is None else found
    return _cap_mix(scores, last, not rooted, cap is not None and not rooted, cc, wv, w_sum, share)


@cython.boundscheck(False)
@cython.wraparound(False)
cdef bint _cap_mix(double[::1] h, double[::1] last, bint roots, bint capped, double cc, const double[::1] w,
                   double w_sum, double share) except -1:
    """:func:`_capped_mix` with the squared cap ``cc`` and the checked weights ``w`` (empty: none) of sum ``w_sum``;
    without ``roots``, ``last`` holds t already (and the scores are capped)."""
    cdef Py_ssize_t n = last.shape[0]
    cdef const double* wp = &w[0] if w.shape[0] else NULL
    cdef double total, h_sum
    if h.shape[0] != n or (wp != NULL and w.shape[0] != n):
        raise ValueError(f"{h.shape[0]} scores and {w.shape[0]} weights for {n} residual shares")
    if not n:
        return False
    with nogil:
        if capped:
            residual_capped(&h[0], &last[0], n, cc, wp, w_sum)
        if roots:
            residual_roots(&h[0], &last[0], n)  # h - last: the leverage of [X | 1]
        total = numpy_sum(&last[0], n)
        h_sum = numpy_sum(&h[0], n)
        if total > 0 and isfinite(total):
            residual_mixed(&h[0], &last[0], n, share, (1 - share) * h_sum / total)
            return True
    return False


@typed(not_none=("dtype",))
def _sensitivity_lr_residual(X, y, w=None, *, svd_function="svd", n_components: int = None,
                             dtype: str = "float32") -> "np.ndarray":
    """Regression sensitivity: the leverage of [X | 1 | y] mixed with a residual term.

    The variance a weighted sample adds to the least-squares coefficients, measured in the metric of the data's
    own Gram matrix (the excess loss it costs a model), is sum_i e_i^2 h_i / pi_i to first order, e_i the
    residual of the fit on every row and h_i the leverage of the row in [X | 1] (with weights, of the weighted
    rows and residuals); pi_i proportional to |e_i| sqrt(h_i) makes it smallest. Rows that the fit already
    passes through then matter little, while the leverage of [X | 1 | y] (``sensitivity_lrsvd``) draws a row by
    h_i + e_i^2 / sum(e^2), no better than a uniform draw when the residuals are independent of the rows. Both
    come from one decomposition of Z: h_i is the score of Z less the row's squared coordinate along the target's
    direction, q_i = e_i^2 / sum(e^2). With h the scores of ``sensitivity_lrsvd``, t_i = sqrt(h_i - q_i) sqrt(q_i)
    and a = ``_LEVERAGE_SHARE``,

        s_i = a h_i + (1 - a) sum(h) t_i / sum(t),

    which sums to what the leverage sums to and spends most of it where the residuals and the leverage are both
    large, while every row keeps a share of its leverage: a row that alone decides a coefficient has a zero
    residual, and stays in by its leverage. Where every residual is zero (to the working type's rounding), or
    ``svd_function`` is not "svd" (no exact leverage to split), or the target has several columns, the scores of
    ``sensitivity_lrsvd`` are returned as they are.

    Returns
    -------
    ndarray, shape (n,)
    """
    return _lr_residual(X, y, w, svd_function, n_components, dtype, True)


@typed(not_none=("dtype",))
def _sensitivity_lr_residual_unread(X, y, w=None, *, svd_function="svd", n_components: int = None,
                                    dtype: str = "float32", largest=None):
    """:func:`_sensitivity_lr_residual` of rows not read for NaN or infinity yet, where the two passes over
    [X | 1 | y] read every cell and show them finite as they go, in a float64 array of the passes' own that holds
    the float32 values (the coreset keeps its sensitivities in float64); None on any other road (a non-finite value
    read raises): the caller then reads the rows itself and takes :func:`_sensitivity_lr_residual`. ``largest``: as
    :func:`leverage_two_pass` takes it."""
    return _lr_residual(X, y, w, svd_function, n_components, dtype, False, largest, widened=True)


def _lr_residual(X, y, w, svd_function, n_components, dtype, rows_read, largest=None, widened=False):
    """:func:`_sensitivity_lr_residual`'s scores; with ``widened``, the float32 values in the float64 array the
    passes in place wrote, where that road is taken (float32 otherwise)."""
    scores, last, rooted = _lrsvd_scores(X, y, w, svd_function, n_components, dtype, True, rows_read, largest,
                                         widened=True, cap=_RESIDUAL_CAP)
    if scores is None or last is None:
        return scores if scores is None or widened else scores.astype(np.float32, copy=False)
    # the scores with residual shares are float32 on every road (in float64 here, as the in-place road leaves them);
    # both arrays are this call's own from here on: the cap and the mix write into them
    scores = np.asarray(scores, dtype=np.float64)
    last = np.asarray(last, dtype=np.float64).ravel()
    out = last if _capped_mix(scores, last, _RESIDUAL_CAP, _LEVERAGE_SHARE, w, rooted) else _round_to_float32(scores)
    return out if widened else out.astype(np.float32)


def _lrsvd_scores(X, y, w, svd_function, n_components, dtype, residual, rows_read=True, largest=None,
                  widened=False, cap=None):
    """(scores of ``sensitivity_lrsvd``, every row's e_i^2 / sum(e^2) or None); the residual shares are taken only
    with ``residual``, a one-column target and the "svd" function (None otherwise, or when not finite). Without
    ``rows_read`` (rows not read for NaN or infinity yet) only the two passes over the rows in place are taken,
    which show them finite: (None, None) on any other road. ``largest``: as :func:`leverage_two_pass` takes it
    (written by the passes in place only). With ``widened``, float32 scores of the passes in place come in the
    float64 array the passes wrote, rounded to float32 there. A third item says whether the passes in place took
    the cap (``cap``, as :func:`_capped_mix` takes it) and the roots of the mix already, as they read the rows (with
    ``residual`` and a ``cap`` only): the scores then come capped and the residual shares as the roots t."""
    func = svd_function_by_name(svd_function, "Unknown sensitivity_svd")
    n, d = X.shape
    k = n_components if n_components is not None else min(n, d)
    y = np.asarray(y)
    if sparse.issparse(X):
        if func is sensitivity_svd and y.ndim == 1 and k >= min(n, d):
            return _sparse_scores(X, y, w, residual) + (False,)
        X = X.toarray()
    residual = residual and func is sensitivity_svd and y.ndim == 1
    width = d + 1 + (1 if y.ndim == 1 else y.shape[1])
    in_place = func is sensitivity_svd and y.dtype.kind in "fiub" and two_pass_applies(X, width, n, min(k + 2, d + 2))
    if in_place:
        # [X | 1 | y] read in place: the scores of the SVD function without forming Z; the last direction of
        # the basis is the target's part that the features leave unexplained
        w2 = None if w is None else check_sample_weight(w, X, dtype=np.float64)
        # with ``widened`` the pass writes the scores' float32 values straight into its float64 array
        capped = None if not residual or cap is None else _cap_weights(w2, cap, n)
        found = _two_pass(X, w2, None, True, y, min(k + 2, d + 2), "float32", False, residual, largest, widened,
                          capped)
        if found is not None:
            if not residual:
                found = (found, None)
            scores, last, rooted = found if capped is not None else found + (False,)
            return (scores if widened else scores.astype(np.float32)), last, rooted
    if not rows_read:
        return None, None, False
    X, ones = _with_ones(X, dtype)
    Z = np.hstack([X, ones, y[:, None] if y.ndim == 1 else y])
    k = min(k + 2, d + 2)
    eps = np.finfo(X.dtype).eps
    if residual and n:
        found = _scores_with_residual(Z, w, k, eps, two_pass=not in_place)
        if found is not None:
            return found + (False,)
    scores = func(Z, w=w, n_components=k)
    return scores, _residual_shares(Z, w, eps) if residual and n else None, False


def _sparse_scores(X, y, w, residual):
    """(leverage of every row of [X | 1 | y] weighted by ``w``, the residual shares e_i^2 / sum(e^2) or None) of a
    sparse ``X``, as :func:`_lrsvd_scores` gives them for its dense form, from the Gram matrix of [X | 1 | y]: the
    leverage of a row is its quadratic form in the pseudo-inverse of that matrix. Both passes over the rows cost the
    pairs of each row's entries, never rows x width: rows of one-hot columns beside a few numbers cost a few dozen
    products each, however many values the text columns hold.

    The pseudo-inverse is taken of the Gram matrix of the columns brought to unit norm, dropping its directions below
    1e-10 of its largest eigenvalue (the one-hot columns of a text column add up to the constant), as the full
    decomposition decides the rank on unit-norm columns."""
    n, d = X.shape
    data, indices, indptr = _csr_arrays(X)
    w2 = np.empty(0) if w is None else check_sample_weight(w, X, dtype=np.float64)
    t = np.ascontiguousarray(y, dtype=np.float64)
    G = np.zeros((d + 2, d + 2))
    _csr_pass(data, indices, indptr, d, w2, t, G)
    if not np.isfinite(G).all():
        raise ValueError("Input contains NaN or infinity.")
    norms = np.sqrt(np.diag(G))
    unit = 1.0 / np.where(norms > 0, norms, 1.0)
    G_e = G * np.outer(unit, unit)

    def basis(M):  # columns R with (Z R) orthonormal on M's span: the leverage of a row is ||z_i R||^2
        vals, vecs = np.linalg.eigh(M)
        keep = vals > max(vals[-1], 0.0) * 1e-10 if vals.size else vals > 0
        return vecs[:, keep] / np.sqrt(vals[keep])

    R = basis(G_e) * unit[:, None]  # in the columns' own units
    out = np.empty(n)
    if n:
        _csr_pass(data, indices, indptr, d, w2, t, R @ R.T, out)
    scores = out.astype(np.float32)
    if not residual or not n:
        return scores, None
    # the residual of the target on [X | 1]: the target's column less its projection on the other columns' span
    Rx = basis(G_e[:-1, :-1])
    beta = unit[:-1] * (Rx @ (Rx.T @ G_e[:-1, -1]))
    sw = np.ones(n) if w is None else np.sqrt(w2)
    b = sw * t * unit[-1]
    e = b - sw * (_csr_matrix(data, indices, indptr, X.shape) @ beta[:d] + beta[d])
    return scores, _shares(e, b, sw / np.linalg.norm(sw), np.finfo(np.float32).eps)


def _csr_arrays(X):
    """(values, column indices, row pointers) of ``X`` in CSR form with no column twice in a row, the values in
    float32 or float64 and both index arrays of one type."""
    X = X.tocsr()
    if not X.has_canonical_format:
        X = X.copy()
        X.sum_duplicates()
    data = X.data if X.data.dtype in (np.float32, np.float64) else X.data.astype(np.float64)
    indptr = X.indptr if X.indptr.dtype == X.indices.dtype else X.indptr.astype(X.indices.dtype)
    return data, X.indices, indptr


def _csr_matrix(data, indices, indptr, shape):
    return sparse.csr_matrix((data, indices, indptr), shape=shape, copy=False)


def _csr_pass(const floating[::1] data, const csr_index[::1] indices, const csr_index[::1] indptr, Py_ssize_t d,
              const double[::1] w, const double[::1] t, double[:, ::1] G_or_P, double[::1] out=None):
    """One pass over the rows sqrt(w_i) [x_i | 1 | t_i] of a CSR matrix: their Gram matrix into ``G_or_P`` (without
    ``out``), or every row's quadratic form in the symmetric ``G_or_P`` into ``out``. ``w`` empty: unit weights."""
    cdef Py_ssize_t n = indptr.shape[0] - 1
    cdef const floating* dp = &data[0] if data.shape[0] else NULL
    cdef const csr_index* ip = &indices[0] if indices.shape[0] else NULL
    cdef const double* wp = &w[0] if w.shape[0] else NULL
    cdef const double* tp = &t[0] if t.shape[0] else NULL
    if out is None:
        with nogil:
            csr_gram(dp, ip, &indptr[0], n, d, wp, True, tp, &G_or_P[0, 0])
    elif n:
        with nogil:
            csr_quadratic(dp, ip, &indptr[0], n, d, wp, True, tp, &G_or_P[0, 0], &out[0])


def _scores_with_residual(Z, w, k, eps, two_pass=True):
    """(the scores ``sensitivity_svd`` gives ``Z`` with ``w`` and ``k`` components, the residual shares of
    :func:`_residual_shares`) from the passes that take the scores, where ``sensitivity_svd`` reads ``Z`` in two
    passes or by CholeskyQR2 (its road for tall matrices whose Gram matrix is singular, as with one-hot columns
    beside the constant); None on any other road, which then takes the scores and the least-squares fit apart.
    Without ``two_pass`` the two passes are not tried: they just failed on the same rows in their own type."""
    n, p = Z.shape
    w2 = None if w is None else check_sample_weight(w, Z, dtype=np.float64)
    if two_pass and two_pass_applies(Z, p, n, k):
        try:
            found = leverage_two_pass(Z, w2, n_components=k, dtype="float32", return_last=True)
        except ValueError:
            return None
        if found is not None:
            return found[0].astype(np.float32), found[1]
    if not (n >= _TALL_RATIO * p and resolved_solver("auto", n, p, k) == "full"):
        return None
    A = Z.astype(np.float64)
    sw = np.ones(n) if w2 is None else np.sqrt(w2)
    if w2 is not None:
        A = safe_mv(A, sw)
    if not all_finite(A):
        return None
    found = _leverage_tall_scale_free(A, k, residual=True)
    if found is None:
        return None
    scores, e = found
    return scores.astype(np.float32), _shares(e, A[:, -1], sw / np.linalg.norm(sw), eps)


def _residual_shares(Z, w, eps):
    """e_i^2 / sum(e^2) for the least-squares residual e of Z's last column on the others, the rows weighted by
    sqrt(w); the columns are brought to unit norm first, so that no rank tolerance drops a column for its units.
    None as :func:`_shares` says."""
    A = np.array(Z, dtype=np.float64)
    if w is not None:
        A *= np.sqrt(check_sample_weight(w, A, dtype=np.float64))[:, None]
    if not np.isfinite(A).all():
        return None
    b = A[:, -1].copy()
    A = A[:, :-1]
    norms = np.linalg.norm(A, axis=0)
    A /= np.where(norms > 0, norms, 1.0)
    e = b - A @ np.linalg.lstsq(A, b, rcond=None)[0]
    return _shares(e, b, A[:, -1], eps)  # A's last column: the ones, weighted and brought to unit norm


def _shares(e, b, ones, eps):
    """e_i^2 / sum(e^2) for the residual e of the weighted target b, ``ones`` the weighted constant column at unit
    norm (b's part along it is its mean). None when the residuals are not finite, or no larger than the rounding of
    a working type of machine epsilon ``eps`` (100 eps of the target's spread about its mean): a fit that passes
    through every row."""
    total = e @ e
    spread = b - ones * (ones @ b)
    if not (np.isfinite(total) and total > (100 * eps) ** 2 * (spread @ spread)):
        return None
    return e * e / total


class CoresetReg(CoresetBase):
    """Coreset for linear regression.

    ``algorithm`` "svd" (default) scores rows by ``_sensitivity_lr_residual`` (the leverage of
    ``sensitivity_lrsvd`` with a residual term), "dm" by ``sensitivity_dm``; every other keyword is passed to that
    function on each call.

    Parameters
    ----------
    algorithm : {"svd", "dm"}, default="svd"
        The sensitivity algorithm.
    random_state : int or numpy.random.Generator, optional
        The random source of the sampling (an int seeds a new generator).
    **sensitivity_kwargs
        Passed to the sensitivity function on every computation.
    """

    _coreset_type = "regression"
    _possible_sensitivities = ["dm", "svd"]
    _sensitivity_functions = {"dm": "sensitivity_dm", "svd": "_sensitivity_lr_residual"}
    # "svd" scores sparse rows from their Gram matrix (see ``takes_sparse_rows_as_dense``)
    _dense_only = ("dm",)

    @typed(not_none=("algorithm",))
    def __init__(self, *, algorithm: str = "svd", random_state=None, **sensitivity_kwargs):
        super().__init__(random_state=random_state)
        self._set_algorithm(algorithm, sensitivity_kwargs)

    # rows handed in by a caller that has not read them for NaN or infinity (see ``takes_unread_rows``): "svd" takes
    # them as ``CoresetSVD`` does, its leverage of [X | 1 | y] reading every row in two passes
    _unread_rows = None
    takes_unread_rows = CoresetSVD.takes_unread_rows
    # the category codes of the rows' text columns, set by a caller that encoded them for the one call that scores
    # them: the rare categories are found among their values (see ``rare_category_groups``)
    _category_codes = None
    # the rare categories of the rows last scored (see ``_drawn_together``)
    _rare_groups = None

    def takes_sparse_rows_as_dense(self):
        """Whether this coreset scores a CSR matrix as it would score its dense form.

        "svd" with its default function takes the leverage and residuals of sparse rows from their Gram matrix, so a
        caller may hand the rows of one-hot columns sparse whatever their share of entries (a caller's marking is not
        needed).

        Returns
        -------
        bool
            Whether sparse rows are scored as dense.
        """
        return self.algorithm == "svd" and self.sensitivity_kwargs.get("svd_function", "svd") == "svd" \
            and self.sensitivity_kwargs.get("n_components") is None

    @fill_doc
    def sensitivity(self, X, y, w=None) -> "np.ndarray":
        """One sensitivity per row of ``X`` against the target ``y``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows.
        y : array-like of shape (n_samples,)
            The regression target.
        w : array-like of shape (n_samples,), optional
            The row weights (ones by default).

        {sensitivities}
        """
        self._rare_groups = None
        unread = X is self._unread_rows and self.takes_unread_rows()
        func = None if unread else self._sensitivity_function()
        if not unread and func is not _sensitivity_lr_residual:
            return func(X, y, w, **self.sensitivity_kwargs)
        if unread:
            s = _sensitivity_lr_residual_unread(X, y, w, largest=self._largest_out(X), **self.sensitivity_kwargs)
        else:
            s = func(X, y, w, **self.sensitivity_kwargs)
        if s is not None and _RARE_GROUP_ROWS is not None:
            # the rare categories by the rows' count (see ``_RARE_CATEGORY_SHARE``), kept for the draw
            self._rare_groups = rare_category_groups(X, None, _RARE_CATEGORY_SHARE, self._category_codes)
        return s

    def _drawn_together(self, s, w, size, rng, sum_to_previous):
        """The plain draw of ``size`` distinct rows with the rows of each rare category of the rows last scored
        drawn together (``draw_with_rare_groups``): a category the sample holds at all is held by several of its
        rows. None where the draw takes rows one by one (no rare categories kept for these rows, or too few of
        them in the sample)."""
        groups = self._rare_groups
        if groups is None or groups.shape[0] != s.shape[0] or size <= 0:
            return None
        return draw_with_rare_groups(s, w, groups, int(size), self._uniform_share, rng, sum_to_previous,
                                     _RARE_GROUP_ROWS, _RARE_GROUP_LEAST_SHARE)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
