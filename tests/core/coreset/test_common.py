import numpy as np
import pytest
from scipy import sparse

from veltrane.core.coreset.common import (
    all_finite,
    group_by_code,
    is_int,
    is_percent,
    orth,
    safe_average,
    safe_mv,
    safe_norm,
    w_dot_X,
)


@pytest.mark.parametrize(
    "value, positive, expected",
    [
        (3, True, True),
        (np.int32(2), True, True),
        (0, True, False),
        (0, False, True),
        (-1, False, True),
        (True, True, False),
        (2.0, True, False),
        ("3", True, False),
        (None, True, False),
    ],
)
def test_is_int(value, positive, expected):
    assert is_int(value, positive=positive) is expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (0.5, True),
        (1.0, True),
        (np.float32(0.25), True),
        (0.0, False),
        (1.5, False),
        (1, False),
        (True, False),
        (-0.2, False),
        ("0.5", False),
    ],
)
def test_is_percent(value, expected):
    assert is_percent(value) is expected


_BIG32 = np.finfo(np.float32).max


@pytest.mark.parametrize(
    "a, expected",
    [
        (np.ones((4, 3)), True),
        (np.full((3, 2), _BIG32, dtype=np.float32), True),  # finite, the sum overflows
        (np.array([[1.0, np.nan]]), False),
        (np.array([np.inf, 1.0], dtype=np.float32), False),
        (np.array([np.inf, -np.inf]), False),
        (np.array([1 + 1j, complex(0, np.inf)]), False),
        (np.array([[3, 4]]), True),
        (np.empty((0, 5)), True),
    ],
)
def test_all_finite(a, expected):
    assert all_finite(a) is expected


@pytest.mark.parametrize(
    "n_codes, used",
    [(1, [0]), (2, [0, 1]), (2, [1]), (2, [0]), (5, [0, 3, 4]), (8, [7]), (9, [0, 8]), (40, list(range(0, 40, 3)))],
)
def test_group_by_code_gives_each_code_its_positions_in_order(rng, n_codes, used):
    codes = rng.choice(used, size=500)
    order, bounds = group_by_code(codes, n_codes)
    np.testing.assert_array_equal(order, np.argsort(codes, kind="stable"))
    for j in range(n_codes):
        np.testing.assert_array_equal(order[bounds[j] : bounds[j + 1]], np.flatnonzero(codes == j))


@pytest.mark.parametrize("dtype", [np.int8, np.int32, np.uint16, np.int64])
def test_group_by_code_takes_codes_of_any_integer_type(dtype):
    codes = np.array([2, 0, 2, 1, 0, 2], dtype=dtype)
    order, bounds = group_by_code(codes, 4)
    np.testing.assert_array_equal(order, [1, 4, 3, 0, 2, 5])
    np.testing.assert_array_equal(bounds, [0, 2, 3, 6, 6])


@pytest.mark.parametrize("codes, n_codes", [([0, 2], 2), ([-1, 0], 2), ([0], 0)])
def test_group_by_code_refuses_codes_out_of_range(codes, n_codes):
    with pytest.raises(ValueError, match="codes must lie in"):
        group_by_code(np.array(codes), n_codes)


def test_group_by_code_of_no_rows():
    order, bounds = group_by_code(np.empty(0, np.intp), 3)
    assert order.shape == (0,)
    np.testing.assert_array_equal(bounds, [0, 0, 0, 0])


def _projector(u):
    return u @ u.T


@pytest.fixture
def low_rank(rng):
    return rng.normal(size=(40, 3)) @ rng.normal(size=(3, 6))  # rank 3


@pytest.mark.parametrize("form", [np.asarray, sparse.csr_matrix, sparse.coo_matrix])
@pytest.mark.parametrize("solver", ["auto", "full", "arpack", "randomized"])
def test_orth_spans_leading_space_and_cuts_rank(low_rank, form, solver):
    u, s, vt = orth(form(low_rank), solver=solver, return_s_vt=True)
    ref_u, ref_s, _ = np.linalg.svd(low_rank, full_matrices=False)
    assert u.shape == (40, 3)  # rank 3 out of min(40, 6)
    np.testing.assert_allclose(u.T @ u, np.eye(3), atol=1e-10)
    np.testing.assert_allclose(s, ref_s[:3], rtol=1e-8)
    np.testing.assert_allclose(_projector(u), _projector(ref_u[:, :3]), atol=1e-8)
    np.testing.assert_allclose((u * s) @ vt, low_rank, atol=1e-8)


def test_orth_caps_components_and_keeps_float32(rng):
    X = rng.normal(size=(5, 8)).astype(np.float32)
    assert orth(X, n_components=50).shape == (5, 5)
    u = orth(X, n_components=2)
    assert u.shape == (5, 2) and u.dtype == np.float32
    assert orth(np.zeros((4, 3))).shape == (4, 0)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
@pytest.mark.parametrize("form", [np.asarray, sparse.csr_matrix])
def test_orth_refuses_non_finite(bad, form):
    X = np.eye(3)
    X[1, 2] = bad
    with pytest.raises(ValueError, match="^array must not contain infs or NaNs$"):
        orth(form(X))


@pytest.mark.parametrize("axis", [0, 1])
@pytest.mark.parametrize("form", [np.asarray, sparse.csr_matrix])
def test_safe_average(rng, axis, form):
    X = rng.normal(size=(6, 4)) * (rng.random((6, 4)) > 0.4)
    weights = rng.random(X.shape[axis])
    np.testing.assert_allclose(
        safe_average(form(X), weights=weights, axis=axis), np.average(X, weights=weights, axis=axis)
    )
    np.testing.assert_allclose(safe_average(form(X), axis=axis), X.mean(axis=axis))
    with pytest.raises(ZeroDivisionError):
        safe_average(form(X), weights=np.zeros(X.shape[axis]), axis=axis)


def test_safe_mv_rows_columns_and_format(rng):
    X = rng.normal(size=(4, 3)).astype(np.float32)
    v, c = rng.random(4), rng.random(3)
    dense = safe_mv(X, v)
    assert dense.dtype == np.float32
    np.testing.assert_allclose(dense, X * v[:, None], rtol=1e-6)
    csc = sparse.csc_matrix(X)
    out = safe_mv(csc, v, sp_format="csr")
    assert sparse.isspmatrix_csr(out) or out.format == "csr"
    np.testing.assert_allclose(out.toarray(), X * v[:, None], rtol=1e-6)
    np.testing.assert_allclose(safe_mv(csc, c).toarray(), X * c[None, :], rtol=1e-6)
    np.testing.assert_array_equal(csc.toarray(), X)  # input untouched
    with pytest.raises(ValueError):
        safe_mv(X, c)


@pytest.mark.parametrize("form", [np.asarray, sparse.csr_matrix])
def test_safe_norm(rng, form):
    X = rng.normal(size=(5, 3))
    np.testing.assert_allclose(safe_norm(form(X)), np.linalg.norm(X, axis=1))
    np.testing.assert_allclose(safe_norm(form(X), axis=0), np.linalg.norm(X, axis=0))


@pytest.mark.parametrize("form", [np.asarray, sparse.csr_matrix])
def test_w_dot_X_gives_the_weighted_gram_and_least_squares(rng, form):
    X = rng.normal(size=(30, 3))
    y = rng.normal(size=30)
    w = rng.uniform(0, 3, 30)
    Xw, yw = w_dot_X(form(X), y=y, w=w)
    Xw = Xw.toarray() if sparse.issparse(Xw) else Xw
    np.testing.assert_allclose(Xw.T @ Xw, X.T @ (w[:, None] * X))
    beta = np.linalg.lstsq(Xw, yw, rcond=None)[0]
    np.testing.assert_allclose(beta, np.linalg.solve(X.T @ (w[:, None] * X), X.T @ (w * y)))
    single = w_dot_X(form(X), w=w)
    assert not isinstance(single, tuple)
    assert w_dot_X(X) is X
    same = w_dot_X(X, y=y)
    assert same[0] is X and same[1] is y
    with pytest.raises(ValueError, match="non-negative"):
        w_dot_X(X, w=-w)


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
@pytest.mark.parametrize("kwargs", [None, {"lapack_driver": "gesvd"}])
def test_orth_full_agrees_with_scipy_svd(rng, dtype, kwargs):
    """The dense solver (numpy's divide-and-conquer SVD, or SciPy's with its options) gives SciPy's factors."""
    from scipy import linalg

    X = rng.normal(size=(300, 7)).astype(dtype)
    u, s, vt = orth(X, solver="full", solver_kwargs=kwargs, return_s_vt=True)
    ref_u, ref_s, ref_vt = linalg.svd(X, full_matrices=False)
    tol = 1e-10 if dtype == np.float64 else 1e-4
    assert u.dtype == ref_u.dtype
    np.testing.assert_allclose(s, ref_s, rtol=tol)
    np.testing.assert_allclose(_projector(u), _projector(ref_u), atol=tol)
    np.testing.assert_allclose((u * s) @ vt, (ref_u * ref_s) @ ref_vt, atol=tol * 10)


def _with_condition(rng, n, d, cond, rank=None, floor=0.0):
    u, _ = np.linalg.qr(rng.normal(size=(n, d)))
    v, _ = np.linalg.qr(rng.normal(size=(d, d)))
    s = np.logspace(0, -np.log10(cond), d)
    if rank is not None:
        s[rank:] = floor
    return (u * s) @ v.T, s


@pytest.mark.parametrize(
    "cond, rank, fast_road",
    [
        (1.0, None, True),
        (1e4, None, True),
        (1e5, None, True),  # CholeskyQR2 at working precision
        (10.0, 5, True),  # exactly rank-deficient: the pivoted factor keeps the independent columns
        (1e7, None, False),
    ],  # too ill-conditioned: LAPACK's SVD
)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_orth_of_tall_matrices_is_exact_on_either_road(rng, cond, rank, fast_road, dtype):
    """A tall matrix factorises through its Gram matrix only when that keeps full precision."""
    from veltrane.core.coreset.common import _svd_tall

    A, s_true = _with_condition(rng, 2000, 12, cond, rank)
    A = A.astype(dtype)
    assert (_svd_tall(A) is not None) is fast_road
    u, s, vt = orth(A, solver="full", return_s_vt=True)
    assert u.dtype == s.dtype == vt.dtype == dtype
    eps = np.finfo(dtype).eps
    r = np.count_nonzero(s_true > 2000 * eps)  # the numerical rank
    assert u.shape[1] == r
    np.testing.assert_allclose(u.T @ u, np.eye(r), atol=50 * eps)
    dropped = s_true[r] if r < s_true.size else 0.0  # what the rank cut leaves out
    np.testing.assert_allclose((u * s) @ vt, A, atol=50 * eps + dropped)
    np.testing.assert_allclose(s, s_true[: u.shape[1]], atol=50 * eps)


def test_nearly_dependent_columns_take_the_lapack_road(rng):
    """Columns that are dependent only up to 1e-9 hold directions the rank cut keeps in float64: the Gram road,
    which cannot resolve them, hands the matrix to LAPACK."""
    from veltrane.core.coreset.common import _svd_tall

    A, s_true = _with_condition(rng, 2000, 12, 10.0, rank=5, floor=1e-9)
    assert _svd_tall(A) is None
    u, s, vt = orth(A, solver="full", return_s_vt=True)
    assert u.shape[1] == 12
    np.testing.assert_allclose(s, s_true, rtol=1e-5, atol=1e-14)


@pytest.mark.parametrize("weighted, block", [(False, None), (True, None), (True, 700)])
def test_one_hot_columns_beside_a_constant_take_the_gram_road(rng, weighted, block, monkeypatch):
    """One-hot categories and a column of ones are exactly dependent; the basis still matches LAPACK's, whether
    the rows are read in one block or in several."""
    from veltrane.core.coreset import common
    from veltrane.core.coreset.common import _svd_tall

    if block is not None:
        monkeypatch.setattr(common, "_TALL_BLOCK", block)
    n = 3000
    codes = rng.integers(0, 40, size=n)
    A = np.hstack([np.eye(40)[codes], np.eye(3)[rng.integers(0, 3, size=n)], rng.normal(size=(n, 4)), np.ones((n, 1))])
    if weighted:
        A *= np.sqrt(rng.random(n) + 0.5)[:, None]
    assert _svd_tall(A) is not None
    u, s, vt = orth(A, solver="full", return_s_vt=True)
    ref_u, ref_s, _ = np.linalg.svd(A, full_matrices=False)
    r = np.count_nonzero(ref_s > ref_s[0] * max(A.shape) * np.finfo(np.float64).eps)
    assert u.shape == (n, r) == (n, 40 + 3 + 4 + 1 - 2)  # each one-hot group sums to the constant column
    np.testing.assert_allclose(s, ref_s[:r], rtol=1e-10)
    np.testing.assert_allclose((u**2).sum(axis=1), (ref_u[:, :r] ** 2).sum(axis=1), atol=1e-12)
    np.testing.assert_allclose((u * s) @ vt, A, atol=1e-12)


def _one_hot_table(rng, n, units=(1.0, 1.0, 1.0, 1.0)):
    """Two one-hot groups, numbers in the given units and a constant column (each group sums to the constant)."""
    return np.hstack(
        [
            np.eye(40)[rng.integers(0, 40, size=n)],
            np.eye(3)[rng.integers(0, 3, size=n)],
            rng.normal(size=(n, 4)) * np.asarray(units),
            np.ones((n, 1)),
        ]
    )


@pytest.mark.parametrize(
    "case, k, tall_road",
    [
        ("one-hot", None, True),
        ("one-hot, weighted, blocks of 700", None, True),
        ("one-hot, columns in far apart units", None, True),
        ("one-hot, columns whose squares leave the double range", None, False),
        ("one-hot, fewer components than the rank", 7, True),
        ("too ill-conditioned", None, False),
        ("float32", None, True),
        ("sparse", None, False),
    ],
)
def test_leverage_scores_without_the_basis_equal_the_bases_row_norms(rng, case, k, tall_road, monkeypatch):
    """The scores of the tall road (no basis formed) are the squared row norms of orth's scale-free basis, to
    rounding, with the same rank and the same leading directions; other matrices take orth's basis itself."""
    from scipy import sparse

    from veltrane.core.coreset import common
    from veltrane.core.coreset.common import _leverage_tall_scale_free, orth_row_norms

    n = 3000
    if "blocks" in case:
        monkeypatch.setattr(common, "_TALL_BLOCK", 700)
    units = (1e-6, 1.0, 1e5, 3.0) if "units" in case else (1e-170, 1.0, 1e170, 3.0) if "range" in case else (1.0,) * 4
    A = _one_hot_table(rng, n, units=units)
    if "weighted" in case:
        A *= np.sqrt(rng.random(n) + 0.5)[:, None]
    if case == "too ill-conditioned":
        A = _with_condition(rng, n, 12, 1e7)[0]
    if case == "float32":
        A = A.astype(np.float32)
    if case == "sparse":
        A = sparse.csr_matrix(A)
    if isinstance(A, np.ndarray):
        assert (_leverage_tall_scale_free(A, k or min(A.shape)) is not None) is tall_road
    u = orth(A, n_components=k, solver="full", scale_free=True)
    want = np.einsum("ij,ij->i", u.astype(np.float64), u.astype(np.float64))
    got = orth_row_norms(A, n_components=k, solver="full", scale_free=True)
    assert got.shape == (n,) and got.dtype == np.float64
    # float32 rows are decomposed in double by both roads; orth hands its basis back in float32
    rtol, atol = (1e-5, 1e-7) if case == "float32" else (1e-11, 1e-14)
    np.testing.assert_allclose(got, want, rtol=rtol, atol=atol)
    assert np.isclose(got.sum(), u.shape[1])


def _near_dependent_table(rng, n, noise, dtype=np.float64):
    """The one-hot table with two more columns: combinations of its numbers, each value off by a relative ``noise``
    (at 3e-8, what rounding the combinations to float32 leaves), so that they lie just off the span of the others."""
    A = _one_hot_table(rng, n)
    extra = A[:, 43:47] @ rng.normal(size=(4, 2))
    return np.hstack([A, extra * (1 + noise * rng.normal(size=extra.shape))]).astype(dtype)


@pytest.mark.parametrize(
    "noise, dtype, tall_road, rank, rtol",
    [
        (3e-8, np.float64, True, 48, 1e-6),  # two more directions, far above the rank threshold
        (1e-9, np.float64, True, 48, 1e-5),
        (3e-8, np.float32, True, 48, 1e-5),  # float32 rows decomposed in double: orth's rank, not float32's
        (1e-12, np.float64, None, None, 1e-5),  # at the threshold: whichever road, orth's rank and scores
    ],
)
def test_columns_just_off_the_span_of_others_keep_their_directions(rng, noise, dtype, tall_road, rank, rtol):
    """Columns that differ from a combination of others by little more than rounding are not dependent: the scores
    are those of orth's scale-free basis with every direction it keeps, read from the passes over the rows."""
    from veltrane.core.coreset.common import _leverage_tall_scale_free, orth_row_norms

    n = 3000
    A = _near_dependent_table(rng, n, noise, dtype)
    if tall_road is not None:
        assert (_leverage_tall_scale_free(A, A.shape[1]) is not None) is tall_road
    u = orth(A.astype(np.float64), solver="full", scale_free=True)
    got = orth_row_norms(A, solver="full", scale_free=True)
    assert got.dtype == np.float64 and got.shape == (n,)
    np.testing.assert_allclose(got, np.einsum("ij,ij->i", u, u), rtol=rtol, atol=1e-12)
    assert np.isclose(got.sum(), u.shape[1])
    if rank is not None:
        assert u.shape[1] == rank


def test_leverage_scores_refuse_non_finite_rows_as_orth_does():
    from veltrane.core.coreset.common import orth_row_norms

    A = np.ones((40, 3))
    A[5, 1] = np.nan
    with pytest.raises(ValueError, match="must not contain infs or NaNs"):
        orth_row_norms(A, solver="full", scale_free=True)
