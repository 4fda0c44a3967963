import numpy as np
import pytest

from veltrane.core.coreset import sens_reg, sens_svd
from veltrane.core.coreset.sens_reg import CoresetReg, sensitivity_dm, sensitivity_lrsvd

MSG = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.fixture
def data(rng):
    X = rng.standard_normal((60, 4))
    y = X @ np.array([1.0, -2.0, 0.5, 3.0]) + 0.1 * rng.standard_normal(60)
    return X, y


def dm_reference(A, b):
    """Half leverage share (from the thin SVD) plus half fitted-value share."""
    U = np.linalg.svd(A, full_matrices=False)[0]
    lev = (U**2).sum(1)
    f = A @ np.linalg.lstsq(A, b, rcond=None)[0]
    return lev / lev.sum() / 2 + f**2 / (f**2).sum() / 2


def test_dm_matches_leverage_plus_fit_shares(data):
    X, y = data
    A = np.hstack([X, np.ones((60, 1))])
    s = sensitivity_dm(X, y, dtype="float64")
    np.testing.assert_allclose(s, dm_reference(A, y), rtol=1e-9)
    assert np.all(s >= 0) and s.sum() == pytest.approx(1)


def test_dm_leverage_of_rank_deficient_features(data):
    X, y = data
    X = np.hstack([X, X[:, :1]])  # a repeated column
    A = np.hstack([X, np.ones((60, 1))])
    np.testing.assert_allclose(sensitivity_dm(X, y, dtype="float64"), dm_reference(A, y), rtol=1e-8)


def test_dm_few_rows_share_leverage_evenly(rng):
    X = rng.standard_normal((4, 6))
    y = rng.standard_normal(4)
    A = np.hstack([X, np.ones((4, 1))])
    f = A @ np.linalg.lstsq(A, y, rcond=None)[0]
    np.testing.assert_allclose(sensitivity_dm(X, y, dtype="float64"), 1 / 8 + f**2 / (f**2).sum() / 2)


@pytest.mark.parametrize("y_kind", ["zeros", "zeros-weighted"])
def test_dm_zero_fit_falls_back_to_leverage_share(data, y_kind):
    X, _ = data
    w = None if y_kind == "zeros" else np.linspace(0.5, 2, 60)
    s = sensitivity_dm(X, np.zeros(60), w, dtype="float64")
    assert np.all(np.isfinite(s)) and s.sum() == pytest.approx(1)
    A = np.hstack([X, np.ones((60, 1))])
    if w is None:
        U = np.linalg.svd(A, full_matrices=False)[0]
        np.testing.assert_allclose(s, (U**2).sum(1) / 5, rtol=1e-9)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_dm_non_finite_target_is_not_hidden_by_the_zero_fit_rule(data, bad):
    X, y = data
    y = y.copy()
    y[3] = bad
    assert not np.isfinite(sensitivity_dm(X, y, dtype="float64")).any()


def test_dm_constant_weight_changes_nothing(data):
    X, y = data
    base = sensitivity_dm(X, y, dtype="float64")
    np.testing.assert_allclose(sensitivity_dm(X, y, w=3.0, dtype="float64"), base, rtol=1e-9)
    np.testing.assert_allclose(sensitivity_dm(X, y, np.full(60, 0.2), dtype="float64"), base, rtol=1e-9)


def test_dm_weights_matter_and_zero_weight_scores_zero(data):
    X, y = data
    w = np.linspace(0.5, 2, 60)
    w[7] = 0
    s = sensitivity_dm(X, y, w, dtype="float64")
    assert s[7] == pytest.approx(0, abs=1e-12)
    assert s.sum() == pytest.approx(1)
    assert not np.allclose(s, sensitivity_dm(X, y, dtype="float64"))


def test_dm_column_target_equals_flat_target(data):
    X, y = data
    np.testing.assert_allclose(sensitivity_dm(X, y[:, None]), sensitivity_dm(X, y))


def test_dm_needs_a_target(data):
    X, _ = data
    with pytest.raises(ValueError, match="needs a target"):
        sensitivity_dm(X)


def test_dm_working_type(data):
    X, y = data
    np.testing.assert_allclose(sensitivity_dm(X, y), sensitivity_dm(X, y, dtype="float64"), rtol=1e-3)


@pytest.mark.parametrize("n, n_components, passed", [(1000, None, 12), (5, None, 7), (1000, 3, 5), (1000, 20, 12)])
def test_lrsvd_component_count(rng, spy, n, n_components, passed):
    sensitivity_lrsvd(rng.standard_normal((n, 10)), rng.standard_normal(n), n_components=n_components)
    assert spy[0][1]["n_components"] == passed


@pytest.mark.parametrize("name", ["svd", "super", "group", "woodruff"])
def test_lrsvd_builds_features_ones_and_target(data, spy, name):
    X, y = data
    w = np.ones(60)
    sensitivity_lrsvd(X, y, w, svd_function=name, n_components=3, dtype="float64")
    ((Z, kwargs),) = spy
    np.testing.assert_array_equal(Z, np.hstack([X, np.ones((60, 1)), y[:, None]]))
    assert kwargs == {"w": w, "n_components": 5}


def test_lrsvd_target_forms(data, spy):
    X, y = data
    sensitivity_lrsvd(X, y)
    sensitivity_lrsvd(X, y[:, None])
    sensitivity_lrsvd(X, np.column_stack([y, 2 * y]))
    np.testing.assert_array_equal(spy[0][0], spy[1][0])
    assert spy[2][0].shape == (60, 7)
    assert spy[2][1]["n_components"] == 6  # capped by the feature count, not by the targets


def test_lrsvd_without_rows_gives_no_scores():
    assert sensitivity_lrsvd(np.zeros((0, 3)), np.zeros(0)).shape == (0,)


def test_lrsvd_scores_are_leverage_of_the_extended_matrix(data):
    X, y = data
    s = sensitivity_lrsvd(X, y)
    assert s.shape == (60,) and np.all(s >= 0)
    assert s.sum() == pytest.approx(6, rel=1e-4)


@pytest.mark.parametrize("name", ["groups", "dm", None])
def test_lrsvd_unknown_function(name):
    with pytest.raises(ValueError, match="^Unknown sensitivity_svd$"):
        sensitivity_lrsvd(np.ones(3), np.ones(3), svd_function=name)


@pytest.mark.parametrize(
    "func, kwargs, name, expected, got",
    [
        (sensitivity_dm, {"dtype": None}, "dtype", "str", "NoneType"),
        (sensitivity_lrsvd, {"dtype": None}, "dtype", "str", "NoneType"),
    ],
)
def test_argument_types(data, func, kwargs, name, expected, got):
    X, y = data
    with pytest.raises(TypeError) as exc:
        func(X, y, **kwargs)
    assert str(exc.value) == MSG.format(name, expected, got)


def test_coreset_defaults_to_svd(data):
    X, y = data
    coreset = CoresetReg()
    assert coreset.algorithm == "svd" and coreset.sensitivity_kwargs == {}
    np.testing.assert_array_equal(coreset.sensitivity(X, y), sens_reg._sensitivity_lr_residual(X, y, None))


def test_coreset_dm_forwards_its_keywords(data):
    X, y = data
    s = CoresetReg(algorithm="dm", dtype="float64").sensitivity(X, y)
    np.testing.assert_array_equal(s, sensitivity_dm(X, y, dtype="float64"))
    assert s.sum() == pytest.approx(1)


def test_coreset_svd_forwards_its_keywords(data, spy):
    X, y = data
    CoresetReg(svd_function="woodruff", n_components=3).sensitivity(X, y)
    assert spy[0][1]["n_components"] == 5


def test_coreset_keyword_the_function_lacks_fails_when_scoring(data):
    X, y = data
    coreset = CoresetReg(algorithm="dm", svd_function="super")
    with pytest.raises(TypeError):
        coreset.sensitivity(X, y)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {"algorithm": None}, MSG.format("algorithm", "str", "NoneType")),
        (("dm",), {}, "__init__() takes exactly 1 positional argument (2 given)"),
    ],
)
def test_coreset_argument_types(args, kwargs, message):
    with pytest.raises(TypeError) as exc:
        CoresetReg(*args, **kwargs)
    assert str(exc.value) == message


def test_coreset_refuses_an_algorithm_changed_after_construction(data):
    coreset = CoresetReg()
    coreset._algorithm = "lightweight"
    with pytest.raises(ValueError) as exc:
        coreset.sensitivity(*data)
    assert str(exc.value) == "Sensitivity must be in ['dm', 'svd']"


def test_coreset_sensitivity_needs_a_target(data):
    with pytest.raises(TypeError):
        CoresetReg().sensitivity(data[0])


@pytest.mark.parametrize("algorithm", ["dm", "svd"])
def test_coreset_keeps_the_row_that_alone_decides_a_coefficient(rng, algorithm):
    X = rng.standard_normal((300, 3))
    X[:, 2] = 0
    X[42, 2] = 1.0  # the only row that informs the last coefficient
    y = X @ np.array([1.0, 2.0, 30.0])
    idxs, weights = CoresetReg(algorithm=algorithm, random_state=5).build(X, y, coreset_size=30)
    assert 42 in idxs and np.all(weights > 0)


def residual_reference(X, y, w=None):
    """A quarter of the leverage of [X | 1 | y] and three quarters |e| sqrt(h), h the leverage of [X | 1] and e the
    residual of the least-squares fit, every row weighted by sqrt(w), each |e| at most twice their root mean square;
    both parts with the leverage's total."""
    A = np.hstack([X, np.ones((len(X), 1))])
    sw = np.ones(len(X)) if w is None else np.sqrt(w)
    A, b = A * sw[:, None], y * sw
    U = np.linalg.svd(A, full_matrices=False)[0]
    h = (U**2).sum(1)
    e = b - A @ np.linalg.lstsq(A, b, rcond=None)[0]  # weighted: sqrt(w_i) times the row's residual
    share = np.minimum(e**2, 4 * sw**2 * (e @ e) / np.sum(sw**2)) / (e @ e)
    lev = h + share
    t = np.sqrt(share * h)
    return lev / 4 + 3 * lev.sum() * t / t.sum() / 4


@pytest.mark.parametrize("n", [60, 3000])  # the decomposition road, then the two passes over the rows
@pytest.mark.parametrize("weighted", [False, True])
def test_coreset_svd_scores_leverage_and_residual(rng, n, weighted):
    X = rng.standard_normal((n, 4)) * [1e-3, 1.0, 1e3, 10.0]  # columns in other units
    y = X @ np.array([1e3, -2.0, 5e-4, 0.3]) + rng.standard_t(3, n)
    w = rng.uniform(0.5, 2.0, n) if weighted else None
    s = CoresetReg().sensitivity(X, y, w)
    assert s.dtype == np.float32
    np.testing.assert_allclose(s, residual_reference(X, y, w), rtol=1e-3, atol=1e-6)


def test_coreset_svd_spends_its_rows_where_the_fit_is_uncertain(rng):
    """Rows the fit passes through tell nothing about the coefficients: a coreset that draws by leverage alone
    spends most of its rows on them, one that weighs the residual in draws the noisy rows and errs much less."""
    n, beta = 3000, np.array([1.0, -2.0, 0.5])
    X = rng.standard_normal((n, 3))
    noisy = rng.random(n) < 0.02
    y = X @ beta + np.where(noisy, rng.standard_normal(n), 0.0)

    def error(coreset):
        errs = []
        for seed in range(10):
            coreset.random_state = np.random.default_rng(seed)
            idx, wt = coreset.build(X, y, coreset_size=80)
            A = np.hstack([X[idx], np.ones((len(idx), 1))]) * np.sqrt(wt)[:, None]
            errs.append(np.sum((np.linalg.lstsq(A, y[idx] * np.sqrt(wt), rcond=None)[0][:3] - beta) ** 2))
        return np.mean(errs)

    leverage_only = CoresetReg()
    leverage_only.sensitivity = lambda X, y, w=None: sensitivity_lrsvd(X, y, w)
    assert error(CoresetReg()) < 0.5 * error(leverage_only)


def test_coreset_svd_draws_a_row_no_more_for_a_residual_beyond_the_cap(rng):
    """A model with a coefficient for every rare value fits a value seen once in the sample to that row: a row is
    drawn for its residual only up to twice the residuals' root mean square, so of rows alike in their features one
    six and one sixty times the noise weigh the same, and a row of a small residual weighs less."""
    n = 2000
    X = rng.standard_normal((n, 3))
    X[1] = X[2] = X[0]  # the same leverage
    y = X @ np.array([1.0, -2.0, 0.5]) + rng.standard_normal(n)
    y[:3] = X[:3] @ np.array([1.0, -2.0, 0.5]) + np.array([6.0, 60.0, 0.1])
    s = CoresetReg().sensitivity(X, y)
    assert s[1] == pytest.approx(s[0], rel=1e-5)
    assert s[2] < 0.5 * s[0]


def test_coreset_svd_keeps_leverage_where_the_fit_is_exact(data):
    X, _ = data
    y = X @ np.array([1.0, -2.0, 0.5, 3.0]) + 4.0
    np.testing.assert_allclose(CoresetReg().sensitivity(X, y), sensitivity_lrsvd(X, y), rtol=1e-6)


@pytest.mark.parametrize("weighted", [False, True])
def test_coreset_svd_one_hot_columns_beside_the_constant(rng, weighted):
    """One-hot columns add up to the constant column: the Gram matrix is singular, and the scores and the residual
    are read from the passes for rank-deficient rows. They are those of the same span without a redundant column."""
    n = 3000
    codes = rng.integers(0, 4, n)
    X = np.hstack([rng.standard_normal((n, 3)) * [1e-3, 1.0, 1e3], np.eye(4)[codes]])
    y = X[:, :3] @ np.array([1e3, -2.0, 5e-4]) + 0.7 * codes + rng.standard_t(3, n)
    w = rng.uniform(0.5, 2.0, n) if weighted else None
    s = CoresetReg().sensitivity(X, y, w)
    np.testing.assert_allclose(s, residual_reference(X[:, :-1], y, w), rtol=1e-3, atol=1e-6)


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("categories", [3, 40])
def test_sparse_rows_score_as_their_dense_form(rng, weighted, categories):
    # numbers in far apart units beside the one-hot columns of a text column (which add up to the constant): the
    # Gram road of sparse rows gives the leverage and residual terms of the dense road, and the coreset takes them
    n = 800
    codes = rng.integers(0, categories, n)
    X = np.hstack([rng.standard_normal((n, 3)) * [1.0, 1e3, 1e-3], np.eye(categories)[codes]])
    y = X[:, 0] + (codes % 3) + rng.standard_t(3, n)
    w = rng.uniform(0.5, 2.0, n) if weighted else None
    from scipy import sparse

    dense = sens_reg._sensitivity_lr_residual(X, y, w, dtype="float64")
    np.testing.assert_allclose(
        sens_reg._sensitivity_lr_residual(sparse.csr_matrix(X), y, w), dense, rtol=1e-4, atol=1e-7
    )
    coreset = CoresetReg(random_state=0)
    assert coreset.takes_sparse_rows_as_dense()
    coreset.compute_sensitivities(sparse.csr_matrix(X), y, w)
    np.testing.assert_allclose(coreset.sensitivities, dense, rtol=1e-4, atol=1e-7)


def _split_entries(S):
    """The same matrix with each value stored as two halves, in reverse order within each row."""
    S = S.tocoo()
    rows, cols, vals = np.tile(S.row, 2), np.tile(S.col, 2), np.tile(S.data / 2, 2)
    order = np.lexsort((-cols, rows))
    from scipy import sparse

    return sparse.csr_matrix(
        (vals[order], cols[order], np.searchsorted(rows[order], np.arange(S.shape[0] + 1))), shape=S.shape
    )


@pytest.mark.parametrize("form", ["int64 indices", "float64 values", "split entries"])
def test_sparse_rows_in_any_csr_form_score_alike(rng, form):
    # two text columns beside two numbers: rows stored with wide indices, in double precision, or with each value
    # split over two entries in reverse column order score as the canonical matrix does
    from scipy import sparse

    n = 600
    a, b = rng.integers(0, 7, n), rng.integers(0, 11, n)
    X = np.hstack([rng.standard_normal((n, 2)), np.eye(7)[a], np.eye(11)[b]]).astype(np.float32)
    y = X[:, 0] - 2 * (a % 2) + (b % 3) + rng.standard_normal(n)
    w = rng.uniform(0.5, 2.0, n)
    S = sparse.csr_matrix(X)
    expected = sens_reg._sensitivity_lr_residual(S, y, w)
    if form == "int64 indices":
        S.indices, S.indptr = S.indices.astype(np.int64), S.indptr.astype(np.int64)
    elif form == "split entries":
        S = _split_entries(S)
    else:
        S = S.astype(np.float64)
    np.testing.assert_allclose(sens_reg._sensitivity_lr_residual(S, y, w), expected, rtol=1e-5, atol=1e-8)
    np.testing.assert_allclose(
        expected, sens_reg._sensitivity_lr_residual(X, y, w, dtype="float64"), rtol=1e-4, atol=1e-7
    )


def _capped_by_numpy(scores, last, cap, w):
    bound = cap * cap / last.shape[0] if w is None else cap * cap * w / w.sum()
    capped = np.minimum(last, bound)
    if np.array_equal(capped, last):
        return scores, last
    return np.asarray(scores, dtype=np.float64) - (last - capped), capped


def _mixed_by_numpy(scores, last, share):
    h = np.asarray(scores, dtype=np.float64)
    t = np.sqrt(np.maximum(h - last, 0.0) * last)
    return h * share + t * ((1 - share) * h.sum() / t.sum())


@pytest.mark.parametrize("score_type", [np.float32, np.float64])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize(
    "spread, nan, cap", [(0.1, False, 2.0), (30.0, False, 2.0), (30.0, True, 2.0), (30.0, False, None)]
)
@pytest.mark.parametrize("n", [5, 1001])
def test_residual_cap_and_mix_take_numpys_values_bit_for_bit(rng, road, score_type, weighted, spread, nan, cap, n):
    # shares below every bound (nothing capped), some above it, a NaN share (capped as numpy's minimum says) and no
    # cap, at each level of the kernels, on fewer rows than a vector's lanes and on rows that numpy sums in blocks
    last = rng.random(n) ** 3 * spread / n
    if nan:
        last[min(17, n - 1)] = np.nan
    scores = (last + rng.random(n) * 0.01).astype(score_type)
    w = rng.uniform(0.2, 3.0, n) if weighted else None
    h, shares = scores.astype(np.float64), last.copy()
    mixed = sens_reg._capped_mix(h, shares, cap, 0.25, w)  # in place: into the shares, the float32 values in float64
    want = (scores, last) if cap is None else _capped_by_numpy(scores, last, cap, w)
    np.testing.assert_array_equal(h, want[0])
    assert mixed == (not nan)  # a NaN total: the caller keeps the leverage alone
    if mixed:
        np.testing.assert_array_equal(shares, _mixed_by_numpy(*want, 0.25).astype(np.float32))
    else:  # the shares then hold the roots the mix would have weighed, NaN where numpy's are
        np.testing.assert_array_equal(shares, np.sqrt(np.maximum(want[0] - want[1], 0.0) * want[1]))


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("strided", [False, True])
def test_cap_and_roots_taken_by_the_scoring_pass_are_numpys_bit_for_bit(rng, road, weighted, strided):
    # the norm pass caps the shares and takes their roots block by block: each share against the bound of every row
    # (not of its block) and its own weight, over a row count that leaves a part block, with many shares capped
    n = 5003
    X = rng.standard_normal((n, 7)) * [1.0, 1e3, 1e-3, 1.0, 5.0, 1.0, 2.0]
    y = X @ rng.standard_normal(7) + rng.standard_t(2, n) * 3.0
    w = rng.uniform(0.2, 3.0, n) if weighted else None
    if strided:  # every other row of a larger matrix, read in place
        X = np.repeat(X, 2, axis=0)[::2]
    scores, last, rooted = sens_reg._lrsvd_scores(
        X, y, w, "svd", None, "float32", True, False, widened=True, cap=sens_reg._RESIDUAL_CAP
    )
    assert rooted
    h, q = sens_svd.leverage_two_pass(X, w, ones=True, tail=y, dtype="float32", return_last=True)
    h = h.astype(np.float32).astype(np.float64)
    capped = _capped_by_numpy(h, q, sens_reg._RESIDUAL_CAP, w)
    assert (capped[1] < q).sum() > n // 50
    np.testing.assert_array_equal(scores, capped[0])
    np.testing.assert_array_equal(last, np.sqrt(np.maximum(capped[0] - capped[1], 0.0) * capped[1]))
    np.testing.assert_array_equal(
        sens_reg._sensitivity_lr_residual_unread(X, y, w), _mixed_by_numpy(*capped, 0.25).astype(np.float32)
    )


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("family", ["lr", "svd"])
def test_unread_rows_give_the_float32_scores_in_float64(rng, family, weighted):
    # the road of rows not read yet keeps the passes' own float64 array: the values of the usual float32 scores
    from veltrane.core.coreset import sens_svd

    X = rng.standard_normal((3000, 6)) * [1.0, 1e3, 1e-3, 1.0, 5.0, 1.0]
    y = X @ rng.standard_normal(6) + rng.standard_normal(3000) ** 3
    w = rng.uniform(0.5, 2.0, 3000) if weighted else None
    if family == "lr":
        got, want = sens_reg._sensitivity_lr_residual_unread(X, y, w), sens_reg._sensitivity_lr_residual(X, y, w)
    else:
        got, want = sens_svd._sensitivity_svd_unread(X, w), sens_svd.sensitivity_svd(X, w)
    assert got.dtype == np.float64 and want.dtype == np.float32
    np.testing.assert_array_equal(got, want.astype(np.float64))
