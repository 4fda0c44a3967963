"""Numeric helpers shared by the coreset classes and the weighted estimators.

Every helper takes dense numpy arrays and, where it says so, SciPy sparse matrices. The finiteness check and the
row weighting (``all_finite``, ``safe_mv``, ``w_dot_X``) are defined in ``veltrane.core.matrices``, which the
weighted estimators import too, and offered here as well.
"""

import numbers

import numpy as np
from scipy import linalg as sp_linalg
from scipy import sparse
from scipy.linalg import lapack as sp_lapack

from veltrane.core._factorize import counting_groups
from veltrane.core.matrices import all_finite, safe_mv, w_dot_X

__all__ = [
    "all_finite",
    "group_by_code",
    "is_int",
    "is_percent",
    "orth",
    "orth_row_norms",
    "safe_average",
    "safe_mv",
    "safe_norm",
    "w_dot_X",
]

_NON_FINITE = "array must not contain infs or NaNs"


def is_int(value, positive=True):
    """Tell whether ``value`` is a Python or numpy integer (never a bool).

    Parameters
    ----------
    value : object
        The value to check.
    positive : bool, default=True
        Whether the integer must also be above 0.

    Returns
    -------
    bool
        True for an integer (above 0 with ``positive``).
    """
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Integral, np.integer)):
        return False
    return bool(value > 0) if positive else True


def is_percent(value):
    """Tell whether ``value`` is a share: a real number (not an integer or bool) in (0, 1].

    Parameters
    ----------
    value : object
        The value to check.

    Returns
    -------
    bool
        True for a real number above 0 and at most 1.
    """
    if isinstance(value, (bool, np.bool_, numbers.Integral, np.integer)):
        return False
    if not isinstance(value, (numbers.Real, np.floating)):
        return False
    return 0.0 < float(value) <= 1.0


def group_by_code(codes, n_codes, counts=None):
    """Group the positions of ``codes`` by code, in one counting sort.

    Parameters
    ----------
    codes : ndarray of int
        One code per position, each in ``[0, n_codes)``.
    n_codes : int
        The number of codes.
    counts : ndarray of int, optional
        The number of positions of every code, where known: it spares the counting pass.

    Returns
    -------
    order : ndarray
        The positions, grouped by code, each group in ascending order.
    bounds : ndarray
        ``n_codes + 1`` offsets: the positions of code ``j`` are ``order[bounds[j]:bounds[j + 1]]``.
    """
    return counting_groups(codes, n_codes, counts)


def _check_finite(X):
    if not all_finite(X.data if sparse.issparse(X) else np.asarray(X)):
        raise ValueError(_NON_FINITE)


# A matrix with at least this many rows per column takes the CholeskyQR2 road of _svd_tall.
_TALL_RATIO = 4
# Largest eps * cond(A)**2 (float64) for which CholeskyQR2 is trusted; beyond it the LAPACK SVD runs.
_CHOLQR_LIMIT = 1e-5
# Rows of a tall matrix turned into float64 at a time by _svd_tall (no float64 copy of the whole matrix is made).
_TALL_BLOCK = 8192
# Factor by which a singular value must clear the rank threshold, or stay under it, for the rank to be taken as
# certain on the residual road of _TallQR.last_pass.
_RANK_MARGIN = 10.0


def _svd_tall(A):
    """Thin SVD of a tall dense matrix (n >> d) by CholeskyQR2, or None when ``A`` is too ill-conditioned for it.

    CholeskyQR factors ``A = Q R`` from the Cholesky factor of the Gram matrix ``A.T @ A``: passes over ``A`` as
    matrix products, several times faster than a LAPACK SVD of the tall matrix and free of the GIL.
    One pass leaves ``Q`` orthonormal only to about ``eps * cond(A)**2``; a second pass on ``Q`` (whose
    condition number is then close to 1) brings it to working precision ("CholeskyQR2", Fukaya, Nakatsukasa,
    Yanagisawa and Yamamoto, 2014).

    The Cholesky factorisation pivots (LAPACK's ``pstrf``) and stops at the columns that the earlier ones already
    span: one-hot encoded categories next to a constant column, the common case of exactly dependent columns, keep
    this road. With ``P`` the r independent columns it picks and ``R`` their factor, ``A[:, P] = Q R`` and every
    other column is ``Q`` times its coordinates ``Q.T @ A[:, j]``; the columns of ``C = Q.T @ A`` (r by d) are
    those coordinates, and the SVD of the small ``C = U_c diag(s) V^T`` gives ``A = (Q U_c) diag(s) V^T``.

    Everything runs in float64, ``_TALL_BLOCK`` rows at a time, and comes back in ``A``'s dtype: besides the
    result, only d by d matrices and one block of rows are held.  The road is taken only when
    ``eps * cond(R)**2 <= _CHOLQR_LIMIT`` and the columns left out lie in the span of ``Q`` up to the rank
    threshold of :func:`orth` (checked on their residual, computed directly); otherwise (an ill-conditioned
    matrix, or one whose dependent columns are only nearly so) it returns None and the caller runs the LAPACK SVD.
    """
    tall = _TallQR(A)
    if not tall.factor():
        return None
    ur, s, vt = np.linalg.svd(tall.coords, full_matrices=False)
    u = tall.last_pass(tall.r2_inv @ ur, s[0], keep_u=True)
    if u is None:
        return None
    return u, s.astype(A.dtype), vt.astype(A.dtype)


class _TallQR:
    """The passes of CholeskyQR2 over a tall matrix (see :func:`_svd_tall`), shared by the thin SVD and the
    leverage scores.

    ``col_scale``: a power of two per column; the factorisation is of the scaled matrix ``A * col_scale``, with
    ``equilibrate`` of those columns brought to unit norm as well, by a further power of two per column found from
    the first pass's Gram matrix (``col_scale`` is then the whole scale). The scaled matrix is never formed: a power
    of two changes no digit of a product, so the scale is applied to the small matrices (the Gram matrix, the
    factor the rows are multiplied by), and only the few columns left out of the factor are scaled row block by
    row block. A Gram matrix that overflows before the scaling ends the road.

    ``keep_q``: the second pass keeps ``q1`` (n by r), which the third pass then reads instead of forming it again.
    """

    def __init__(self, A, col_scale=None, equilibrate=False, keep_q=False):
        self.A, self.col_scale, self.equilibrate, self.keep_q = A, col_scale, equilibrate, keep_q
        n = A.shape[0]
        self.blocks = [slice(i, min(i + _TALL_BLOCK, n)) for i in range(0, n, _TALL_BLOCK)]
        self.q = None

    def rows(self, b):
        return self.A[b].astype(np.float64, copy=False)

    def left_out(self, B):
        """The scaled columns of a block of rows that the factor leaves out."""
        out = B[:, self.rest]
        return out if self.col_scale is None else out * self.col_scale[self.rest]

    def left_out_rows(self, b):
        """:meth:`left_out` of the rows ``b``, only those columns turned into float64."""
        out = self.A[b][:, self.rest].astype(np.float64, copy=False)
        return out if self.col_scale is None else out * self.col_scale[self.rest]

    def factor(self):
        """Passes one and two: the factors of the independent columns and the coordinates ``coords`` of every
        column; False when the matrix is too ill-conditioned for this road."""
        n, d = self.A.shape
        # np.dot, not the @ operator, for every product with a block of rows: numpy 2 runs B.T @ B holding the GIL,
        # np.dot releases it (leaves factorise in parallel).
        gram = np.zeros((d, d))
        for b in self.blocks:
            B = self.rows(b)
            gram += np.dot(B.T, B)
        if not np.isfinite(gram).all():
            return False
        if self.col_scale is not None:
            gram *= np.outer(self.col_scale, self.col_scale)
        if self.equilibrate:  # the columns brought to unit norm: exactly the Gram matrix of the scaled columns
            second = unit_scale(np.sqrt(np.diag(gram)))
            gram *= np.outer(second, second)
            self.col_scale = second if self.col_scale is None else self.col_scale * second
        scale = float(np.max(np.diag(gram))) if d else 0.0
        if not scale > 0:
            return False
        factor, piv, r, info = sp_lapack.dpstrf(gram, lower=0, tol=d * np.finfo(np.float64).eps * scale)
        if info < 0 or r == 0:
            return False
        piv = piv[:r] - 1  # LAPACK counts from 1
        r1 = np.triu(factor[:r, :r])  # A[:, piv].T @ A[:, piv] = r1.T @ r1
        rest = np.ones(d, dtype=bool)
        rest[piv] = False
        self.rest, self.dependent = rest, r < d
        try:
            s1 = np.linalg.svd(r1, compute_uv=False)
            if not (s1[-1] > 0 and np.finfo(np.float64).eps * (s1[0] / s1[-1]) ** 2 <= _CHOLQR_LIMIT):
                return False
            spread = np.zeros((d, r))
            spread[piv] = np.linalg.inv(r1)  # B @ spread = B[:, piv] @ inv(r1), without gathering the columns
            if self.col_scale is not None:
                spread *= self.col_scale[:, None]  # the rows read unscaled
            # Second pass: the Gram matrix of q1 = A @ spread and the coordinates q1.T @ A of the columns left out.
            # q1 is formed block by block, here and below, with the same products, so both passes see the same q1.
            g2, cross = np.zeros((r, r)), np.zeros((r, d - r))
            if self.keep_q:
                self.q = np.empty((n, r))
            for b in self.blocks:
                B = self.rows(b)
                q = np.dot(B, spread)
                if self.keep_q:
                    self.q[b] = q
                g2 += np.dot(q.T, q)
                if self.dependent:
                    cross += np.dot(q.T, self.left_out(B))
            r2 = np.linalg.cholesky(g2).T
            r2_inv = np.linalg.inv(r2)  # Q = q1 @ r2_inv
        except np.linalg.LinAlgError:
            return False
        coords = np.empty((r, d))
        coords[:, piv] = r2 @ r1
        coords[:, rest] = r2_inv.T @ cross
        self.spread, self.r2_inv, self.coords = spread, r2_inv, coords
        return True

    def last_pass(self, to_u, s_max, keep_u, along=None, eps=None, extend=False):
        """Pass three: ``U = q1 @ to_u`` (``keep_u``: in ``A``'s dtype) or the squared norms of its rows, and with
        ``along`` the pair (that, ``q1 @ along``); None when the columns left out do not lie in the span of Q up to
        the rank threshold of :func:`orth` (``s_max``: the largest singular value; ``eps``: the precision the rank
        is decided in, ``A``'s when None).

        ``extend`` (row norms only, without ``along``, ``to_u`` spanning all of Q): columns left out that lie off
        the span of Q by more than the threshold, as columns differing from a combination of others only by
        rounding do, add the span of their residual to the basis instead of ending the road, provided that every
        column then keeps a direction well above the threshold (see :meth:`_residual_scores`)."""
        A, n, d = self.A, self.A.shape[0], self.A.shape[1]
        eps = np.finfo(A.dtype).eps if eps is None else eps
        back = self.r2_inv @ self.coords[:, self.rest]
        out = np.empty((n, to_u.shape[1]), dtype=A.dtype) if keep_u else np.empty(n)
        keep_e = extend and along is None and self.dependent and not keep_u
        E_all = np.empty((n, d - self.coords.shape[0])) if keep_e else None
        extra = None if along is None else np.empty(n)
        residual = 0.0
        for b in self.blocks:
            if self.q is not None:  # q1 kept: of the rows, only the columns left out are read again
                q = self.q[b]
                C = self.left_out_rows(b) if self.dependent else None
            else:
                B = self.rows(b)
                q = np.dot(B, self.spread)
                C = self.left_out(B) if self.dependent else None
            if keep_u:
                out[b] = np.dot(q, to_u)
            else:
                u = np.dot(q, to_u)
                out[b] = np.einsum("ij,ij->i", u, u)
            if extra is not None:
                extra[b] = np.dot(q, along)
            if self.dependent:
                E = C - np.dot(q, back)
                residual += float(np.einsum("ij,ij->", E, E))
                if keep_e:
                    E_all[b] = E
        self.q = None
        tol = max(n, d) * eps * s_max
        if self.dependent and np.sqrt(residual) > tol:
            if not keep_e:
                return None
            more = self._residual_scores(E_all, eps, tol)
            if more is None:
                return None
            out += more
        return out if extra is None else (out, extra)

    def _residual_scores(self, E, eps, tol):
        """Squared row norms of an orthonormal basis of the span of the residual ``E`` of the columns left out, or
        None.

        ``E`` is orthogonal to Q, so Q and that basis together span every column, and the row norms add. The
        residual's directions come from the eigenvalues ``lam`` and vectors of ``E^T E``: those whose singular value
        ``sqrt(lam)`` lies far below the rank threshold ``tol`` (exactly dependent columns) are dropped, the others
        kept. The singular values of the whole matrix are those of its coordinates in the joint basis (``coords``
        over Q, ``sqrt(lam) We^T`` over the residual's); the road serves only when every one of them lies far above
        the threshold and every residual direction is either far above or far below it, so that the rank is not in
        doubt, and when the directions kept are resolved by the eigenvalues in double precision."""
        d = self.A.shape[1]
        lam, We = np.linalg.eigh(np.dot(E.T, E))
        sv = np.sqrt(np.maximum(lam, 0))
        keep = sv > tol
        if np.any(keep & (sv < _RANK_MARGIN * tol)) or np.any(~keep & (sv * _RANK_MARGIN > tol)):
            return None
        if not keep.any() or lam[keep][0] < 1e6 * np.finfo(np.float64).eps * lam[-1]:
            return None
        lam, We = lam[keep], We[:, keep]
        r = self.coords.shape[0]
        K = np.zeros((r + lam.size, d))
        K[:r] = self.coords
        K[r:, self.rest] = np.sqrt(lam)[:, None] * We.T
        sk = np.linalg.svd(K, compute_uv=False)
        if not sk[-1] > _RANK_MARGIN * max(self.A.shape) * eps * sk[0]:
            return None
        ue = np.dot(E, We / np.sqrt(lam))
        return np.einsum("ij,ij->i", ue, ue)


def _leverage_tall_scale_free(A, k, residual=False):
    """The squared row norms of ``orth(A, k, solver="full", scale_free=True)`` for a tall float32 or float64 ``A``,
    from the CholeskyQR2 passes without forming the basis, or None where that road does not serve (see
    :func:`_svd_tall`). The rows are read in double precision, block by block, as the decomposition reads them.

    The rank and the leading directions are decided as :func:`_svd_scale_free` decides them: on the columns brought
    to unit norm by powers of two (read through the passes' column scale, never copied), directions at or below
    ``max(n, d) * eps * s_max`` dropped. When ``k`` keeps every direction left, the scores are those of any
    orthonormal basis of the span, and the rotation to ``A``'s own directions is skipped.

    With ``residual``, the pair (scores, e): e the residual of the least-squares fit of ``A``'s last column on the
    others, in that column's units, read in the same passes. The columns are A E = Q C (C the coordinates of the
    passes), so e = Q v / E_last with v the residual of C's last column on its others, a problem of the rank's
    size (its rank tolerance that of a fit on the rows, ``max(n, d) * eps`` of the largest singular value of
    columns near unit norm).
    """
    n, d = A.shape
    # the Gram matrix is formed of the rows as they are (a column scale is applied to it, not to them), so the
    # equilibration alone sets the scale: a first one would change no digit and only cost a pass over the rows
    tall = _TallQR(A, equilibrate=True, keep_q=True)
    if not tall.factor():
        return None
    ur, sb, vtb = np.linalg.svd(tall.coords, full_matrices=False)
    r = int(np.count_nonzero(sb > max(n, d) * np.finfo(np.float64).eps * sb[0]))
    to_u = tall.r2_inv @ ur[:, :r]
    if k < r:  # the leading directions of A in its own units: the small SVD of _svd_scale_free
        uc = np.linalg.svd(sb[:r, None] * vtb[:r] / tall.col_scale, full_matrices=False)[0]
        to_u = to_u @ uc[:, :k]
    if not residual:
        # the residual of the columns left out may join the basis only when every direction is asked for
        return tall.last_pass(
            to_u, sb[0], keep_u=False, eps=np.finfo(np.float64).eps, extend=r == tall.coords.shape[0] and k >= d
        )
    c_others, c_last = tall.coords[:, :-1], tall.coords[:, -1]
    rcond = max(n, d) * np.finfo(np.float64).eps
    v = c_last - c_others @ np.linalg.lstsq(c_others, c_last, rcond=rcond)[0]
    return tall.last_pass(to_u, sb[0], keep_u=False, along=tall.r2_inv @ v / tall.col_scale[-1])


def orth_row_norms(X, n_components=None, solver="auto", solver_kwargs=None, scale_free=False):
    """Compute the squared norms of the rows of ``orth(X, ...)``: the leverage scores of its basis.

    A tall dense float32 or float64 matrix decomposed by the full solver with ``scale_free`` gets them from the
    CholeskyQR2 passes without the basis being formed (equal to :func:`orth`'s to rounding: of float32 for float32
    rows, whose basis orth returns in float32; and to the precision the directions near the rank threshold are
    determined to); any other takes :func:`orth`'s basis.

    Parameters
    ----------
    X : ndarray or scipy.sparse matrix of shape (n, d)
        The matrix.
    n_components : int, optional
        The number of leading directions (all of them when None), as for :func:`orth`.
    solver : {"auto", "full", "randomized", "arpack"}, default="auto"
        The decomposition, as for :func:`orth`.
    solver_kwargs : dict, optional
        Extra keywords for the solver.
    scale_free : bool, default=False
        Whether the rank is decided on the columns brought to unit norm, as for :func:`orth`.

    Returns
    -------
    ndarray of float64 and shape (n,)
        One score per row.
    """
    n, d = X.shape
    k_max = min(n, d)
    k = k_max if n_components is None else min(int(n_components), k_max)
    if (
        scale_free
        and not solver_kwargs
        and k > 0
        and isinstance(X, np.ndarray)
        and X.dtype in (np.float32, np.float64)
        and n >= _TALL_RATIO * d
        and resolved_solver(solver, n, d, n_components) == "full"
    ):
        # values are not checked here: a NaN or an infinity ends the road (its Gram matrix is not finite), and
        # orth refuses the rows
        scores = _leverage_tall_scale_free(X, k)
        if scores is not None:
            return scores
    u = orth(X, n_components=n_components, solver=solver, solver_kwargs=solver_kwargs, scale_free=scale_free)
    return np.einsum("ij,ij->i", u, u)


def resolved_solver(solver, n, d, n_components=None):
    """The solver :func:`orth` runs for ``solver`` on an n x d matrix ("auto" resolved by shape)."""
    if solver != "auto":
        return solver
    k_max = min(n, d)
    k = k_max if n_components is None else min(int(n_components), k_max)
    return "randomized" if (k_max > 500 and k < 0.1 * k_max) else "full"


def unit_scale(values):
    """The power of two that brings each of the non-negative ``values`` to [0.5, 1) (1 for a zero): multiplying
    by it changes no digit, only the exponent."""
    values = np.asarray(values, dtype=np.float64)
    return np.where(values > 0, np.ldexp(1.0, -np.frexp(values)[1]), 1.0)


def _unit_columns(A):
    """(``A E``, the diagonal of E): a power of two per column that brings its norm to [0.5, 1) (1 for a zero
    column). The largest magnitude is brought below 1 first, so no square overflows."""
    eq = unit_scale(np.abs(A).max(axis=0) if A.shape[0] else np.zeros(A.shape[1]))
    B = A * eq
    second = unit_scale(np.sqrt(np.einsum("ij,ij->j", B, B)))
    B *= second
    return B, eq * second


def _svd_scale_free(A, svd):
    """Thin SVD of ``A`` (float64) whose rank does not depend on the units of its columns.

    The columns are brought to unit norm by powers of two (which changes no value but the exponent), the
    equilibrated matrix ``B = A E`` is decomposed by ``svd``, and its directions above LAPACK's tolerance
    ``max(n, d) * eps * s_max`` span the column space. ``A = (U_B S_B V_B^T) E^-1``: the small SVD of
    ``S_B V_B^T E^-1`` turns that basis into ``A``'s own leading directions, singular values and right vectors.
    """
    n, d = A.shape
    B, eq = _unit_columns(A)
    ub, sb, vtb = svd(B)
    r = int(np.count_nonzero(sb > max(n, d) * np.finfo(np.float64).eps * sb[0])) if sb.size else 0
    uc, s, vt = np.linalg.svd(sb[:r, None] * vtb[:r] / eq, full_matrices=False)
    return ub[:, :r] @ uc, s, vt


def orth(X, n_components=None, solver="auto", solver_kwargs=None, return_s_vt=False, scale_free=False):
    """Compute an orthonormal basis of the leading column space of ``X``, one row per row of ``X``.

    Parameters
    ----------
    X : ndarray or sparse matrix (CSR, COO, ...) of shape (n, d)
        The matrix.
    n_components : int or None
        Number of leading directions asked for; capped at ``min(n, d)``, None means ``min(n, d)``.
    solver : {"auto", "full", "randomized", "arpack"}
        "full" is LAPACK's divide-and-conquer SVD of the dense matrix (numpy's, which releases the GIL; SciPy's when
        ``solver_kwargs`` are given, e.g. ``{"lapack_driver": "gesvd"}``); "randomized" is scikit-learn's
        ``randomized_svd`` (seeded by ``solver_kwargs["random_state"]``, 0 by default); "arpack" is SciPy's ``svds``.
        "auto" takes "full" unless the matrix is large and few components are asked for, then
        "randomized".
    solver_kwargs : dict or None
        Extra keywords for the chosen solver.
    return_s_vt : bool
        Also return the singular values and right singular vectors.
    scale_free : bool
        With the "full" solver, decide the rank in float64 on the columns brought to unit norm, so that a column
        in other units than the rest keeps its direction (see :func:`_svd_scale_free`); the directions, singular
        values and right vectors returned are still those of ``X``.

    Returns
    -------
    u : ndarray (n, r), or the triple (u, s, vt)
        ``r`` is ``n_components`` cut to the numerical rank of ``X`` (singular values at or below
        ``max(n, d) * eps * s_max`` are dropped, of the equilibrated columns in float64 with ``scale_free``), so
        the columns of ``u`` are always orthonormal. Floating input keeps its dtype; other input is computed in
        float64.

    Raises
    ------
    ValueError
        "array must not contain infs or NaNs" when ``X`` holds a non-finite value.
    """
    _check_finite(X)
    n, d = X.shape
    k_max = min(n, d)
    k = k_max if n_components is None else min(int(n_components), k_max)
    kwargs = dict(solver_kwargs or {})
    dtype = X.dtype if X.dtype.kind == "f" else np.dtype(np.float64)

    solver = resolved_solver(solver, n, d, n_components)
    equilibrate = scale_free and solver == "full"
    if k <= 0:
        u, s, vt = np.zeros((n, 0), dtype), np.zeros(0, dtype), np.zeros((0, d), dtype)
    elif solver == "full":
        A = X.toarray() if sparse.issparse(X) else np.asarray(X)
        A = A.astype(np.float64 if equilibrate else dtype, copy=False)

        def svd(A):
            try:
                if kwargs:  # a LAPACK driver or other option of SciPy's svd asked for
                    return sp_linalg.svd(A, full_matrices=False, check_finite=False, **kwargs)
                # numpy's calls run without holding the GIL (leaves factorise in parallel)
                if A.dtype not in (np.float32, np.float64):  # LAPACK's precisions (half floats: single)
                    A = A.astype(np.float32 if A.dtype.itemsize < 4 else np.float64)
                usv = _svd_tall(A) if n >= _TALL_RATIO * d else None
                return usv if usv is not None else np.linalg.svd(A, full_matrices=False)
            except np.linalg.LinAlgError:  # the divide-and-conquer driver did not converge: use the QR-based one
                return sp_linalg.svd(A, full_matrices=False, check_finite=False, **{**kwargs, "lapack_driver": "gesvd"})

        if equilibrate:  # back in the type the decomposition of the input runs in
            lapack_type = (
                dtype
                if dtype in (np.float32, np.float64)
                else np.dtype(np.float32 if dtype.itemsize < 4 else np.float64)
            )
            u, s, vt = (a.astype(lapack_type, copy=False) for a in _svd_scale_free(A, svd))
        else:
            u, s, vt = svd(A)
        u, s, vt = u[:, :k], s[:k], vt[:k]
    elif solver == "randomized":
        from sklearn.utils.extmath import randomized_svd

        kwargs.setdefault("random_state", 0)
        A = X.astype(dtype) if sparse.issparse(X) else np.asarray(X, dtype=dtype)
        u, s, vt = randomized_svd(A, k, **kwargs)
    elif solver == "arpack":
        from scipy.sparse.linalg import svds

        if k >= k_max:  # svds needs k < min(n, d)
            return orth(X, n_components=k, solver="full", return_s_vt=return_s_vt, scale_free=scale_free)
        A = sparse.csr_matrix(X, dtype=dtype) if sparse.issparse(X) else np.asarray(X, dtype=dtype)
        u, s, vt = svds(A, k=k, **kwargs)
        order = np.argsort(s)[::-1]
        u, s, vt = u[:, order], s[order], vt[order]
    else:
        raise ValueError(f"Unknown solver {solver!r}; expected 'auto', 'full', 'randomized' or 'arpack'")

    if s.size and not equilibrate:  # the scale-free road has decided the rank already
        tol = s[0] * max(n, d) * np.finfo(s.dtype).eps
        r = int(np.count_nonzero(s > tol))
        u, s, vt = u[:, :r], s[:r], vt[:r]
    if return_s_vt:
        return u, s, vt
    return u


def safe_average(X, weights=None, axis=0):
    """Compute the weighted mean of a dense or sparse matrix along ``axis``.

    Parameters
    ----------
    X : array-like or scipy.sparse matrix of shape (n, d)
        The matrix.
    weights : array-like, optional
        One weight per entry along ``axis`` (equal weights when None).
    axis : int, default=0
        0 for the mean of every column, 1 for that of every row.

    Returns
    -------
    ndarray
        The means, a one-dimensional array.

    Raises
    ------
    ZeroDivisionError
        The weights sum to zero (as with ``np.average``).
    """
    if not sparse.issparse(X):
        return np.average(np.asarray(X), weights=weights, axis=axis)
    if weights is None:
        return np.asarray(X.mean(axis=axis)).ravel()
    weights = np.asarray(weights, dtype=np.float64)
    total = weights.sum()
    if total == 0:
        raise ZeroDivisionError("Weights sum to zero, can't be normalized")
    X = sparse.csr_matrix(X)
    summed = X.T @ weights if axis == 0 else X @ weights
    return np.asarray(summed).ravel() / total


def safe_norm(A, axis=1):
    """Compute the Euclidean norm of every row or column of a dense or sparse matrix.

    Parameters
    ----------
    A : array-like or scipy.sparse matrix of shape (n, d)
        The matrix.
    axis : int, default=1
        1 for the norm of every row, 0 for that of every column.

    Returns
    -------
    ndarray of shape (n,) or (d,)
        The norms.
    """
    if sparse.issparse(A):
        squared = A.multiply(A).sum(axis=axis)
        return np.sqrt(np.asarray(squared, dtype=np.float64).ravel())
    return np.linalg.norm(np.asarray(A), axis=axis)
