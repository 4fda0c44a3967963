"""Two-pass leverage scores against the decomposition road they stand in for."""

import numpy as np
import pytest

from veltrane.core.coreset import sens_lg, sens_pca, sens_reg, sens_svd
from veltrane.core.coreset.common import orth
from veltrane.core.coreset.sens_svd import leverage_two_pass, sensitivity_svd


def _conditioned(rng, n, d, cond):
    """n x d rows whose singular values run from 1 down to 1 / cond, shifted off the origin (the ones column of
    the scored matrix then matters)."""
    u, _ = np.linalg.qr(rng.normal(size=(n, d)))
    v, _ = np.linalg.qr(rng.normal(size=(d, d)))
    return (u * np.logspace(0, -np.log10(cond), d)) @ v.T * np.sqrt(n) + 0.5


def _reference(X, w, ones, tail, n_components, dtype):
    """Scores through an explicit weighted, augmented matrix in ``dtype`` and its thin SVD."""
    cols = [X] + ([np.ones((len(X), 1))] if ones else []) + ([tail.reshape(len(X), -1)] if tail is not None else [])
    A = np.hstack(cols).astype(dtype)
    if w is not None:
        A = A * np.sqrt(w).astype(dtype)[:, None]
    u = orth(A, n_components=n_components, solver="full")
    return np.einsum("ij,ij->i", u, u).astype(np.float64)


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize(
    "cond, ones, with_tail, n_components, weighted",
    [
        (1.0, False, False, None, False),
        (1e3, False, False, None, True),
        (30.0, True, False, None, True),
        (30.0, True, True, None, False),
        (30.0, True, False, 4, True),  # fewer directions than columns
    ],
)
def test_two_pass_scores_equal_the_decomposition(rng, road, dtype, cond, ones, with_tail, n_components, weighted):
    X = _conditioned(rng, 3000, 10, cond).astype(dtype)
    tail = X @ rng.normal(size=10) + rng.normal(size=3000) if with_tail else None
    w = rng.uniform(0.1, 3.0, 3000) if weighted else None
    scores = leverage_two_pass(X, w, ones=ones, tail=tail, n_components=n_components, dtype=dtype)
    ref = _reference(X, w, ones, tail, n_components, dtype)
    tol = 2e-4 if dtype == "float32" else 1e-9
    np.testing.assert_allclose(scores, ref, rtol=tol, atol=tol * ref.max())
    # the rows of one class, read in place through their positions
    idx = np.flatnonzero(rng.random(3000) < 0.4)
    part = leverage_two_pass(
        X, None if w is None else w[idx], idx=idx, ones=ones, tail=tail, n_components=n_components, dtype=dtype
    )
    ref = _reference(
        X[idx], None if w is None else w[idx], ones, None if tail is None else tail[idx], n_components, dtype
    )
    np.testing.assert_allclose(part, ref, rtol=tol, atol=tol * ref.max())


@pytest.mark.parametrize(
    "dtype, cond, rank, served",
    [
        ("float32", 1e6, None, False),
        ("float64", 1e6, None, False),
        # float32 rounding leaves dependent columns a little apart: they are not dropped
        ("float32", 10.0, 6, False),
        # columns that depend on the others to double rounding: the basis of the others serves
        ("float64", 10.0, 6, True),
    ],
)
def test_ill_conditioned_rows_take_the_decomposition(rng, dtype, cond, rank, served):
    X = _conditioned(rng, 2000, 10, cond) - 0.5
    if rank is not None:
        X[:, rank:] = X[:, : 10 - rank] @ rng.normal(size=(10 - rank, 10 - rank))  # dependent columns
    X = X.astype(dtype)
    # the values as given, decomposed in double
    ref = _reference(X.astype(np.float64), None, False, None, None, "float64")
    two_pass = leverage_two_pass(X, dtype=dtype)
    assert (two_pass is not None) == served
    if served:
        np.testing.assert_allclose(two_pass, ref, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(sensitivity_svd(X, dtype=dtype), ref, rtol=1e-6, atol=1e-6)


def _one_hot_table(rng, n, sizes=(5, 30), numeric=4):
    """Numbers beside complete one-hot blocks (one block per entry of ``sizes``, Zipf-like frequencies) and a
    target; every block sums to the constant column, so [X | 1] has one dependent column per block."""
    blocks = []
    for size in sizes:
        p = 1.0 / np.arange(1, size + 1)
        blocks.append(np.eye(size)[rng.choice(size, n, p=p / p.sum())])
    X = np.hstack([rng.normal(size=(n, numeric))] + blocks)
    y = X @ rng.normal(size=X.shape[1]) + rng.standard_t(3, n)
    return X, y


def _span_scores(A, y=None):
    """Leverage scores of the span of A's columns (rank decided on the columns at unit norm, as orth decides it)
    and, with y, the shares e_i^2 / sum(e^2) of the residual of its least-squares fit on them."""
    B = A / np.linalg.norm(A, axis=0)
    u, s, _ = np.linalg.svd(B if y is None else np.hstack([B, (y / np.linalg.norm(y))[:, None]]), full_matrices=False)
    u = u[:, s > max(B.shape) * np.finfo(np.float64).eps * s[0]]
    scores = np.einsum("ij,ij->i", u, u)
    if y is None:
        return scores
    e = y - A @ np.linalg.lstsq(A, y, rcond=None)[0]
    return scores, e**2 / (e @ e)


@pytest.mark.parametrize("weighted, positions", [(False, False), (True, False), (False, True), (True, True)])
def test_one_hot_blocks_beside_the_constant_score_as_their_span(rng, road, weighted, positions):
    n = 4000
    X, y = _one_hot_table(rng, n)
    w = rng.uniform(0.5, 2.0, n) if weighted else None
    idx = np.flatnonzero(rng.random(n) < 0.6) if positions else None
    rows = slice(None) if idx is None else idx
    w_read = None if w is None else w[rows]
    found = leverage_two_pass(X, w_read, idx=idx, ones=True, tail=y, return_last=True)
    assert found is not None  # the one pass serves: the blocks' dependence on the constant is exact
    sw = np.ones(X[rows].shape[0]) if w is None else np.sqrt(w[rows])
    A = np.hstack([X[rows], np.ones((sw.shape[0], 1))]) * sw[:, None]
    ref_scores, ref_last = _span_scores(A, y[rows] * sw)
    np.testing.assert_allclose(found[0], ref_scores, rtol=1e-8, atol=1e-12)
    np.testing.assert_allclose(found[1], ref_last, rtol=1e-7, atol=1e-13)
    # without the target, and with fewer directions asked for than the span holds: that road is not taken
    np.testing.assert_allclose(leverage_two_pass(X, w_read, idx=idx, ones=True), _span_scores(A), rtol=1e-8, atol=1e-12)
    assert leverage_two_pass(X, w_read, idx=idx, ones=True, n_components=10) is None


@pytest.mark.parametrize("case", ["every direction", "fewer directions", "positions", "one-hot blocks"])
def test_scores_rounded_by_the_pass_are_their_float32_values(rng, road, case):
    # the second pass rounds each block of scores as it writes it: the values of the whole array rounded afterwards,
    # over a row count that leaves a part block, and the last coordinates left in double
    n = 5003
    if case == "one-hot blocks":
        X, y = _one_hot_table(rng, n)
    else:
        X = _conditioned(rng, n, 9, 30.0)
        y = X @ rng.normal(size=9) + rng.standard_t(3, n)
    w = rng.uniform(0.5, 2.0, n)
    idx = np.flatnonzero(rng.random(n) < 0.6) if case == "positions" else None
    w_read = w if idx is None else w[idx]
    k = 5 if case == "fewer directions" else None
    args = (X, w_read, idx, True, y, k, "float32", False, True, None)
    want, want_last = leverage_two_pass(
        X, w_read, idx=idx, ones=True, tail=y, n_components=k, dtype="float32", return_last=True
    )
    got, got_last = sens_svd._two_pass(*args, True)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, want.astype(np.float32).astype(np.float64))
    np.testing.assert_array_equal(got_last, want_last)


@pytest.mark.parametrize("where", ["block", "target"])
def test_columns_near_the_span_of_the_others_are_not_dropped(rng, road, where):
    """A column off the span of the others by far less than the Gram matrix can show, but more than the rank
    tolerance, is a direction of its own: the one pass must not drop it."""
    X, y = _one_hot_table(rng, 3000, sizes=(6,), numeric=3)
    if where == "block":
        X[np.flatnonzero(X[:, 3])[0], 3] += 1e-9  # the block no longer sums to the constant exactly
        assert leverage_two_pass(X, ones=True) is None
    else:  # the target lies in the span of the others but for a hair: its residual is no rounding error
        y = X @ rng.normal(size=X.shape[1])
        y[17] += 1e-9 * np.abs(y).max()
        found = leverage_two_pass(X, ones=True, tail=y, return_last=True)
        A = np.hstack([X, np.ones((3000, 1))])
        if found is not None:
            np.testing.assert_allclose(found[1], _span_scores(A, y)[1], rtol=1e-5, atol=1e-9)


def test_regression_scores_with_one_hot_blocks_match_the_old_road(rng, old_road):
    X, y = _one_hot_table(rng, 6000)
    w = rng.uniform(0.5, 2.0, 6000)
    for weights in (None, w):
        new = sens_reg._sensitivity_lr_residual(X, y, weights)
        old_road(sens_reg)
        old = sens_reg._sensitivity_lr_residual(X, y, weights)
        assert new.dtype == old.dtype
        np.testing.assert_allclose(new, old, rtol=2e-4, atol=1e-7 * old.max())


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("return_s_vt, batched", [(False, False), (True, False), (False, True)])
def test_groups_read_at_once_equal_one_pass_per_group(rng, road, monkeypatch, weighted, return_s_vt, batched):
    if batched:  # room for the blocks of two groups at a time: three sweeps per pass
        monkeypatch.setattr(sens_svd, "_GROUP_BUFFER_BYTES", 2 * 8 * 8 * sens_svd._GROUP_BLOCK_ROWS)
    n = 9000
    X = _conditioned(rng, n, 7, 100.0)
    codes = rng.integers(-1, 4, n)  # -1: rows of no group
    codes[codes == 3] = 2 - (rng.random(int((codes == 3).sum())) < 0.5)
    codes[:2500] = 0  # a long run of one group, read in place where the rows are not weighted
    codes[4000:4010] = 3  # a group of ten consecutive rows, read in place
    X[codes == 1, 2] = X[codes == 1, 1] * 2.0  # a group whose columns are not independent
    w = rng.uniform(0.5, 2.0, n) if weighted else None
    scores, found, sizes = sens_svd.leverage_two_pass_groups(X, codes, 5, w, return_s_vt=return_s_vt)
    np.testing.assert_array_equal(sizes, np.bincount(codes[codes >= 0], minlength=5))
    assert found[1] is None and found[4] is None  # dependent columns; no rows
    # a group of fewer rows than asked for is left to another road
    assert sens_svd.leverage_two_pass_groups(X, codes, 5, w, min_rows=11)[1][3] is None
    for g in (0, 2, 3):
        idx = np.flatnonzero(codes == g)
        one = leverage_two_pass(X, None if w is None else w[idx], idx=idx, ones=True, return_s_vt=return_s_vt)
        if one is None:
            assert found[g] is None
            continue
        assert found[g] is not None
        if return_s_vt:
            np.testing.assert_array_equal(scores[idx], one[0])
            np.testing.assert_array_equal(found[g][0], one[1])
            np.testing.assert_array_equal(found[g][1], one[2])
        else:
            np.testing.assert_array_equal(scores[idx], one)
    assert found[0] is not None and found[2] is not None


def test_non_finite_values_are_refused_in_the_gram_pass(rng, road):
    X = rng.normal(size=(500, 4))
    X[123, 2] = np.nan
    with pytest.raises(ValueError, match="array must not contain infs or NaNs"):
        leverage_two_pass(X)
    with pytest.raises(ValueError, match="array must not contain infs or NaNs"):
        leverage_two_pass(rng.normal(size=(500, 4)), tail=np.r_[np.inf, np.zeros(499)])


@pytest.mark.parametrize("family", ["svd", "lr"])
def test_values_whose_squares_overflow_score_like_scaled_ones(rng, road, family):
    """Leverage does not change when a column is scaled: a column of 1e300 scores as the same column of 1."""
    X = rng.normal(size=(2000, 5))
    y = X @ rng.normal(size=5) + rng.normal(size=2000)
    big = X.copy()
    big[:, 1] *= 1e300
    if family == "svd":
        got, ref = sensitivity_svd(big), sensitivity_svd(X)
    else:
        got, ref = sens_reg.sensitivity_lrsvd(big, y), sens_reg.sensitivity_lrsvd(X, y)
    assert np.isfinite(got).all()
    np.testing.assert_allclose(got, ref, rtol=1e-4, atol=1e-6)


@pytest.fixture
def old_road(monkeypatch):
    """Turn the two-pass road off in a module: its callers then decompose the augmented rows as before."""

    def switch(module):
        monkeypatch.setattr(module, "two_pass_applies", lambda *a, **k: False)

    return switch


@pytest.mark.parametrize("dtype", [None, "float32", "float64"])
@pytest.mark.parametrize("cond, svm", [(1.0, False), (1e3, False), (1e7, False), (1e3, True)])
def test_unified_sensitivities_and_estimation_data_match_the_old_road(rng, old_road, dtype, cond, svm):
    X = _conditioned(rng, 4000, 8, cond)
    y = (X[:, 0] + rng.normal(size=4000) > 0.5).astype(int) * 2 + (rng.random(4000) < 0.3)
    y[:30] = 7  # a class of too few rows for the two passes, which takes the decomposition
    w = rng.uniform(0.5, 2.0, 4000)
    kwargs = dict(class_weight={1: 2.0}, return_info=True, dtype=dtype, use_for_svm_unified=svm)
    new, new_info = sens_lg.sensitivity_unified(X, y, w, **kwargs)
    old_road(sens_lg)
    old, old_info = sens_lg.sensitivity_unified(X, y, w, **kwargs)
    tol = 2e-4 if dtype == "float32" else 1e-7
    np.testing.assert_allclose(new, old, rtol=tol)
    assert new_info.keys() == old_info.keys()
    for c in old_info:
        assert new_info[c]["n_components"] == old_info[c]["n_components"]
        np.testing.assert_allclose(new_info[c]["w_sum"], old_info[c]["w_sum"])
        np.testing.assert_allclose(
            new_info[c]["D"], old_info[c]["D"], rtol=tol, atol=tol * np.abs(old_info[c]["D"]).max()
        )


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("X_dtype", [np.float32, np.float64])
def test_regression_scores_match_the_old_road(rng, old_road, weighted, X_dtype):
    X = (rng.normal(size=(3000, 6)) + 2.0).astype(X_dtype)
    y = X @ rng.normal(size=6) + rng.normal(size=3000)
    w = rng.uniform(0.5, 2.0, 3000) if weighted else None
    new = sens_reg.sensitivity_lrsvd(X, y, w)
    old_road(sens_reg)
    old = sens_reg.sensitivity_lrsvd(X, y, w)
    assert new.dtype == old.dtype
    np.testing.assert_allclose(new, old, rtol=2e-4, atol=1e-7)


def test_svd_scores_match_the_old_road(rng, old_road):
    X = _conditioned(rng, 3000, 7, 100.0).astype(np.float32)
    w = rng.uniform(0.5, 2.0, 3000)
    new = sensitivity_svd(X, w)
    old_road(sens_svd)
    old = sensitivity_svd(X, w)
    assert new.dtype == old.dtype == np.float32
    np.testing.assert_allclose(new, old, rtol=2e-4, atol=1e-7)


def _layout(X, layout):
    """``X`` in another memory layout with the same values."""
    if layout == "fortran":
        return np.asfortranarray(X)
    if layout == "strided":  # every other column of a wider array: values not contiguous along a row
        wide = np.zeros((X.shape[0], 2 * X.shape[1]), dtype=X.dtype)
        wide[:, ::2] = X
        return wide[:, ::2]
    return X


@pytest.mark.parametrize("layout", ["c", "fortran", "strided"])
@pytest.mark.parametrize(
    "positions",
    ["all", "runs", "unit weights"],  # runs: long stretches of consecutive rows with gaps between them
)
@pytest.mark.parametrize("ones, tail_columns", [(True, 0), (True, 1), (False, 0), (False, 2)])
def test_rows_read_in_place_or_copied_score_alike(rng, road, layout, positions, ones, tail_columns):
    n = 5000
    X = _conditioned(rng, n, 9, 100.0)
    tail = X @ rng.normal(size=(9, tail_columns)) + rng.normal(size=(n, tail_columns)) if tail_columns else None
    idx, w = None, None
    if positions == "runs":
        idx = np.concatenate([np.arange(0, 1500), np.arange(1501, 1600), np.arange(1700, 4100), [4200, 4300]])
    elif positions == "unit weights":
        w = np.ones(n)
    scores = leverage_two_pass(_layout(X, layout), w, idx=idx, ones=ones, tail=tail)
    rows = slice(None) if idx is None else idx
    ref = _reference(X[rows], None, ones, None if tail is None else tail[rows], None, "float64")
    np.testing.assert_allclose(scores, ref, rtol=1e-9, atol=1e-9 * ref.max())


@pytest.mark.parametrize("where", ["in place", "copied"])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_values_are_found_on_every_road(rng, road, where, bad):
    """Values are not checked as they are read: the Gram matrix must show every NaN or infinity."""
    X = rng.normal(size=(3000, 6))
    X[2047, 5] = bad
    w = None if where == "in place" else rng.uniform(0.5, 2.0, 3000)
    with pytest.raises(ValueError, match="array must not contain infs or NaNs"):
        leverage_two_pass(X, w, ones=True)
    with pytest.raises(ValueError, match="array must not contain infs or NaNs"):
        leverage_two_pass(rng.normal(size=(3000, 6)), np.r_[np.ones(2999), bad if bad != -np.inf else -1.0])


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("weighted, n_components", [(False, None), (True, None), (True, 3)])
def test_pca_scores_match_the_old_road(rng, old_road, dtype, weighted, n_components):
    """The extended matrix [X | r] is scored without being formed: r changes no score but the rank tolerance."""
    X = _conditioned(rng, 3000, 6, 30.0) * 5.0
    w = rng.uniform(0.5, 2.0, 3000) if weighted else None
    new = sens_pca.sensitivity_pca(X, w, n_components=n_components, dtype=dtype)
    old_road(sens_pca)
    old = sens_pca.sensitivity_pca(X, w, n_components=n_components, dtype=dtype)
    assert new.dtype == old.dtype
    np.testing.assert_allclose(new, old, rtol=2e-4, atol=1e-7)


def test_a_constant_column_scores_as_a_column_of_that_value(rng, road):
    X = _conditioned(rng, 2000, 5, 30.0)
    column = np.full((2000, 1), 37.5)
    for n_components in (None, 3):
        got = leverage_two_pass(X, ones=37.5, n_components=n_components, dtype="float32", return_s_vt=True)
        ref = leverage_two_pass(np.hstack([X, column]), n_components=n_components, dtype="float32", return_s_vt=True)
        assert got is not None and ref is not None
        for a, b in zip(got, ref):
            np.testing.assert_allclose(np.abs(a), np.abs(b), rtol=1e-6, atol=1e-9)


@pytest.mark.parametrize(
    "weighted, constant, positions, overflow",
    [(False, True, False, False), (True, True, True, False), (True, 3.0, False, False), (False, True, False, True)],
)
def test_last_coordinates_are_the_shares_of_the_least_squares_residual(
    rng, road, weighted, constant, positions, overflow
):
    X = rng.normal(size=(3000, 5)) + 1.0
    y = X @ rng.normal(size=5) + rng.standard_t(3, 3000)
    w = rng.uniform(0.5, 2.0, 3000) if weighted else None
    idx = np.flatnonzero(rng.random(3000) < 0.5) if positions else np.arange(3000)
    read = X.copy()
    if overflow:  # squares beyond the double range: the rows are read scaled, which changes no share
        read[:, 2] *= 1e300
    scores, last = leverage_two_pass(
        read, None if w is None else w[idx], idx=idx if positions else None, ones=constant, tail=y, return_last=True
    )
    sw = np.ones(len(idx)) if w is None else np.sqrt(w[idx])
    A = np.hstack([X[idx], np.ones((len(idx), 1))]) * sw[:, None]
    e = y[idx] * sw - A @ np.linalg.lstsq(A, y[idx] * sw, rcond=None)[0]
    np.testing.assert_allclose(last, e**2 / (e @ e), rtol=1e-6, atol=1e-12)
    assert np.all(last <= scores + 1e-12)
    _, last_too, s, vt = leverage_two_pass(
        read,
        None if w is None else w[idx],
        idx=idx if positions else None,
        ones=constant,
        tail=y,
        return_last=True,
        return_s_vt=True,
    )
    np.testing.assert_array_equal(last_too, last)
    assert s.shape == (7,) and vt.shape == (7, 7)
    # fewer directions kept: the last coordinates no longer come with the scores, and still are the same shares
    _, last_few = leverage_two_pass(
        read,
        None if w is None else w[idx],
        idx=idx if positions else None,
        ones=constant,
        tail=y,
        n_components=3,
        return_last=True,
    )
    np.testing.assert_allclose(last_few, last, rtol=1e-9, atol=1e-15)


def _upper_factor(rng, p, cond):
    """The upper Cholesky factor of a p x p Gram matrix of condition ``cond`` in columns of mixed units."""
    A = _conditioned(rng, 4 * p, p, cond) * np.logspace(0, 3, p)
    return np.linalg.cholesky(A.T @ A).T


@pytest.mark.parametrize("p, cond", [(1, 1.0), (2, 10.0), (22, 1e3), (22, 1e7), (41, 30.0)])
def test_small_solves_without_the_lock_equal_numpys_bit_for_bit(rng, p, cond):
    # the passes' inverse and condition of the Cholesky factor are LAPACK's, read in the layout numpy hands it:
    # a transposed or C-order call would return the inverse of the transpose and change every score's last bits
    R = _upper_factor(rng, p, cond)
    given = R.copy()
    inv = sens_svd._inverse(R)
    assert inv.flags.c_contiguous and inv.dtype == np.float64
    np.testing.assert_array_equal(inv, np.linalg.inv(R))
    np.testing.assert_array_equal(sens_svd._singular_values(R), np.linalg.svd(R, compute_uv=False))
    np.testing.assert_array_equal(R, given)  # LAPACK overwrites its input: a copy of the caller's


def test_small_inverse_of_a_singular_matrix_raises_as_numpy_does():
    R = np.triu(np.ones((3, 3)))
    R[1, 1] = 0.0
    with pytest.raises(np.linalg.LinAlgError):
        sens_svd._inverse(R)
