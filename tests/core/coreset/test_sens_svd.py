import numpy as np
import pytest
from scipy import sparse

from veltrane.core.coreset import _lg_kernels, _svd_kernels, sens_svd
from veltrane.core.coreset.sens_svd import (
    CoresetSVD,
    count_sketch,
    sensitivity_svd,
    sensitivity_svd_groups,
    sensitivity_svd_super,
    sensitivity_woodruff,
)

MSG = "Argument '{}' has incorrect type (expected {}, got {})"
SPARSE_FORMS = [sparse.csr_matrix, sparse.csc_matrix, sparse.coo_matrix, sparse.csr_array]


@pytest.fixture
def tall(rng):
    return rng.standard_normal((40, 5))


def loop_sketch(X, buckets, signs, m):
    out = np.zeros((m, X.shape[1]))
    for i in range(X.shape[0]):
        out[buckets[i]] += signs[i] * X[i]
    return out


# --- count sketch ------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda X: X,
        lambda X: X.astype(np.float32),
        lambda X: np.asfortranarray(X),
        lambda X: np.round(X * 10).astype(np.int64),
        lambda X: sparse.csr_matrix(X),
        lambda X: sparse.csc_matrix(X.astype(np.float32)),
        lambda X: sparse.coo_array(X),
    ],
    ids=["f64", "f32", "fortran", "int", "csr", "csc-f32", "coo_array"],
)
def test_count_sketch_is_bit_identical_to_the_row_loop(rng, make):
    X = rng.standard_normal((300, 6))
    X[rng.random(X.shape) < 0.4] = 0
    X = make(X)
    dense = X.toarray() if sparse.issparse(X) else np.asarray(X)
    buckets = rng.integers(0, 9, 300)
    signs = rng.choice([-1, 1], 300)
    out = count_sketch(X, buckets, signs, 11)
    assert out.dtype == np.float64 and out.shape == (11, 6)
    np.testing.assert_array_equal(out, loop_sketch(dense, buckets, signs, 11))
    assert not out[9:].any()  # buckets that receive no row stay zero


@pytest.mark.parametrize(
    "view", [lambda X: X[::2, 1::3], lambda X: X[::-2], lambda X: X[10:40, 2:]], ids=["strided", "reversed", "slice"]
)
def test_count_sketch_non_unit_signs_and_views(rng, view):
    X = view(rng.standard_normal((60, 8)))
    n = X.shape[0]
    buckets = rng.integers(0, 3, n)
    signs = rng.standard_normal(n)
    np.testing.assert_array_equal(count_sketch(X, buckets, signs, 3), loop_sketch(X, buckets, signs, 3))


def test_count_sketch_csr_with_64bit_indices(rng):
    X = sparse.random(30, 7, density=0.3, format="csr", random_state=0)
    X.indices = X.indices.astype(np.int64)
    X.indptr = X.indptr.astype(np.int64)
    buckets = rng.integers(0, 4, 30)
    signs = rng.choice([-1.0, 1.0], 30)
    np.testing.assert_array_equal(count_sketch(X, buckets, signs, 4), loop_sketch(X.toarray(), buckets, signs, 4))


def test_count_sketch_empty_input():
    assert count_sketch(np.zeros((0, 3)), np.zeros(0, int), np.zeros(0), 2).tolist() == [[0.0] * 3] * 2


@pytest.mark.parametrize(
    "buckets, signs, m",
    [([0, 5], [1, 1], 5), ([-1, 0], [1, 1], 5), ([0], [1, 1], 5), ([0, 1], [1], 5)],
    ids=["bucket-too-large", "negative-bucket", "short-buckets", "short-signs"],
)
def test_count_sketch_refuses_bad_buckets(buckets, signs, m):
    with pytest.raises(ValueError):
        count_sketch(np.ones((2, 3)), np.array(buckets), np.array(signs, float), m)


def test_count_sketch_refuses_malformed_csr():
    X = sparse.csr_matrix(np.eye(3))
    X.indices[1] = 7  # a column beyond the matrix
    with pytest.raises(ValueError, match="malformed"):
        count_sketch(X, np.zeros(3, int), np.ones(3), 1)


# --- leverage scores ---------------------------------------------------------------------------------------------


def test_leverage_scores_sum_to_the_column_count_and_lie_in_unit_interval(tall):
    s = sensitivity_svd(tall)
    assert s.shape == (40,)
    assert np.all(s >= 0) and np.all(s <= 1 + 1e-5)
    assert s.sum() == pytest.approx(5, rel=1e-4)


def test_leverage_scores_match_the_hat_matrix_diagonal(tall, rng):
    w = rng.uniform(0.1, 3, 40)
    A = tall * np.sqrt(w)[:, None]
    hat = np.diag(A @ np.linalg.pinv(A))
    np.testing.assert_allclose(sensitivity_svd(tall, w, dtype="float64"), hat, atol=1e-10)


def test_wide_matrix_gives_every_row_score_one(rng):
    np.testing.assert_allclose(sensitivity_svd(rng.standard_normal((4, 9))), 1, atol=1e-5)


def test_n_components_bounds_the_sum(tall):
    assert sensitivity_svd(tall, n_components=2).sum() == pytest.approx(2, rel=1e-4)


def test_weights_none_ones_and_common_scale_agree(tall, rng):
    w = rng.uniform(0.5, 2, 40)
    base = sensitivity_svd(tall, dtype="float64")
    np.testing.assert_allclose(sensitivity_svd(tall, np.ones(40), dtype="float64"), base, atol=1e-12)
    np.testing.assert_allclose(sensitivity_svd(tall, 2.5, dtype="float64"), base, atol=1e-12)
    np.testing.assert_allclose(
        sensitivity_svd(tall, 7.0 * w, dtype="float64"), sensitivity_svd(tall, w, dtype="float64"), atol=1e-12
    )


def test_zero_row_and_zero_weight_score_zero(tall):
    X = tall.copy()
    X[3] = 0
    w = np.ones(40)
    w[5] = 0
    s = sensitivity_svd(X, w, dtype="float64")
    assert s[3] == pytest.approx(0, abs=1e-12) and s[5] == pytest.approx(0, abs=1e-12)
    assert s.sum() == pytest.approx(5)


@pytest.mark.parametrize("form", SPARSE_FORMS)
def test_sparse_forms_give_the_dense_scores(tall, rng, form):
    X = tall * (rng.random(tall.shape) < 0.6)
    w = rng.uniform(0.5, 2, 40)
    np.testing.assert_allclose(
        sensitivity_svd(form(X), w, dtype="float64"), sensitivity_svd(X, w, dtype="float64"), atol=1e-10
    )


@pytest.mark.parametrize("dtype, expected", [("float32", np.float32), ("float64", np.float64)])
def test_working_type(tall, dtype, expected):
    assert sensitivity_svd(tall, dtype=dtype).dtype == expected
    assert sensitivity_svd(tall.astype(np.float32), dtype=dtype).dtype == expected


def spy_orth(monkeypatch):
    """The dtypes of the matrices whose basis (or its row norms) the sensitivity asks for, call by call."""
    calls = []
    real = sens_svd.orth_row_norms

    def orth_row_norms(X, **kwargs):
        calls.append(X.dtype)
        return real(X, **kwargs)

    monkeypatch.setattr(sens_svd, "orth_row_norms", orth_row_norms)
    return calls


@pytest.mark.parametrize(
    "solver, dtype, expected_calls",
    [
        ("randomized", "float32", [np.float32, np.float64]),
        ("randomized", "float64", [np.float64]),
        ("full", "float32", [np.float64]),  # the full decomposition runs in float64 from the start
    ],
)
def test_non_finite_input_is_retried_once_in_float64(tall, monkeypatch, solver, dtype, expected_calls):
    X = tall.copy()
    X[2, 1] = np.nan
    calls = spy_orth(monkeypatch)
    with pytest.raises(ValueError, match="^array must not contain infs or NaNs$"):
        sensitivity_svd(X, solver=solver, dtype=dtype)
    assert calls == expected_calls


def test_retry_recovers_when_float64_succeeds(tall, monkeypatch):
    real = sens_svd.orth_row_norms

    def orth_row_norms(X, **kwargs):
        if X.dtype != np.float64:
            raise ValueError("array must not contain infs or NaNs")
        return real(X, **kwargs)

    monkeypatch.setattr(sens_svd, "orth_row_norms", orth_row_norms)
    np.testing.assert_allclose(sensitivity_svd(tall), sensitivity_svd(tall, dtype="float64"))


def test_other_errors_are_not_retried(tall, monkeypatch):
    calls = []

    def orth_row_norms(X, **kwargs):
        calls.append(1)
        raise ValueError("something else")

    monkeypatch.setattr(sens_svd, "orth_row_norms", orth_row_norms)
    monkeypatch.setattr(sens_svd, "two_pass_applies", lambda *a, **k: False)  # the decomposition road
    with pytest.raises(ValueError, match="something else"):
        sensitivity_svd(tall)
    assert len(calls) == 1


@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [
        ({"solver": None}, "solver", "str", "NoneType"),
        ({"dtype": None}, "dtype", "str", "NoneType"),
    ],
)
def test_svd_argument_types(tall, monkeypatch, kwargs, name, expected, got):
    calls = spy_orth(monkeypatch)
    with pytest.raises(TypeError) as exc:
        sensitivity_svd(tall, **kwargs)
    assert str(exc.value) == MSG.format(name, expected, got)
    assert calls == []


@pytest.mark.parametrize("func", [sensitivity_svd, sensitivity_svd_super, sensitivity_svd_groups])
def test_three_dimensional_input_is_refused(func):
    with pytest.raises(ValueError):
        func(np.ones((2, 2, 2)))


def test_weights_of_wrong_length_are_refused(tall):
    with pytest.raises(ValueError):
        sensitivity_svd(tall, np.ones(3))


# --- column shares ("super") -------------------------------------------------------------------------------------


def test_super_is_the_sum_of_column_shares(rng):
    X = rng.standard_normal((30, 4))
    X[:, 2] = 0
    w = rng.uniform(0.5, 2, 30)
    eps = np.finfo(np.float64).eps
    expected = (w[:, None] * X**2 / ((w[:, None] * X**2).sum(0) + eps)).sum(1)
    s = sensitivity_svd_super(X, w, dtype="float64")
    np.testing.assert_allclose(s, expected, rtol=1e-12)
    assert s.sum() == pytest.approx(3)  # the zero column adds nothing, the others (just under) 1 each


def test_super_single_column_and_working_type():
    x = np.array([[1.0], [2.0], [3.0]])
    s = sensitivity_svd_super(x)
    assert s.dtype == np.float32
    np.testing.assert_allclose(s, [1 / 14, 4 / 14, 9 / 14], rtol=1e-6)


@pytest.mark.parametrize("form", SPARSE_FORMS)
def test_super_sparse_equals_dense_and_stays_one_dimensional(rng, form):
    X = rng.standard_normal((20, 5)) * (rng.random((20, 5)) < 0.5)
    w = rng.uniform(0.5, 2, 20)
    np.testing.assert_allclose(sensitivity_svd_super(form(X), w), sensitivity_svd_super(X, w), rtol=1e-6)
    assert sensitivity_svd_super(form(X[:1])).shape == (1,)


def test_super_unweighted_equals_unit_weights_and_ignores_n_components(rng):
    X = rng.standard_normal((20, 5))
    np.testing.assert_array_equal(sensitivity_svd_super(X), sensitivity_svd_super(X, np.ones(20), n_components=3))


# --- column groups -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("d, widths", [(1, [1]), (2, [1, 1]), (4, [2, 2]), (10, [3, 3, 3, 1]), (17, [4, 4, 4, 4, 1])])
def test_group_split(rng, monkeypatch, d, widths):
    calls = []
    real = sens_svd.sensitivity_svd

    def spy(X, **kwargs):
        calls.append((X.shape[1], kwargs.get("dtype")))
        return real(X, **kwargs)

    monkeypatch.setattr(sens_svd, "sensitivity_svd", spy)
    sensitivity_svd_groups(rng.standard_normal((30, d)), rng.uniform(0.5, 2, 30), dtype="float64")
    assert calls == [(width, "float64") for width in widths]  # every group in the caller's type


def test_groups_score_every_group_with_the_same_weighting(rng):
    X = rng.standard_normal((30, 10))
    w = rng.uniform(0.2, 5, 30)
    scaled = X * np.sqrt(w)[:, None]
    expected = sum(sensitivity_svd(scaled[:, a:b], dtype="float64") for a, b in [(0, 3), (3, 6), (6, 9), (9, 10)])
    s = sensitivity_svd_groups(X, w, dtype="float64")
    assert s.dtype == np.float64
    np.testing.assert_allclose(s, expected, atol=1e-12)
    # and the same rows scored through the unweighted path
    np.testing.assert_allclose(s, sensitivity_svd_groups(scaled, dtype="float64"), atol=1e-12)


def test_groups_single_column_is_plain_leverage(rng):
    X = rng.standard_normal((10, 1))
    np.testing.assert_allclose(sensitivity_svd_groups(X), sensitivity_svd(X), rtol=1e-6)


@pytest.mark.parametrize("form", [sparse.csc_matrix, sparse.coo_matrix, sparse.csr_array])
def test_groups_sparse_equals_dense(rng, form):
    X = rng.standard_normal((25, 9)) * (rng.random((25, 9)) < 0.7)
    w = rng.uniform(0.5, 2, 25)
    np.testing.assert_allclose(
        sensitivity_svd_groups(form(X), w, dtype="float64"), sensitivity_svd_groups(X, w, dtype="float64"), atol=1e-10
    )


@pytest.mark.parametrize("func", [sensitivity_svd_super, sensitivity_svd_groups, sensitivity_woodruff])
def test_dtype_must_be_text(func):
    with pytest.raises(TypeError) as exc:
        func(np.ones((5, 2)), dtype=None)
    assert str(exc.value) == MSG.format("dtype", "str", "NoneType")


# --- sketched leverage --------------------------------------------------------------------------------------------


def reference_woodruff(X, gamma=0.5):
    n, d = X.shape
    m = round(np.log(n) / gamma**2)
    js = np.random.choice(m, n)
    signs = np.sign(np.random.randn(n))
    sketch = loop_sketch(X, js, signs, m)
    iR = np.linalg.pinv(np.linalg.qr(sketch, mode="complete")[1])
    proj = iR * (np.random.randn(d, m) / np.sqrt(m))
    return ((X @ proj) ** 2).sum(1)


@pytest.mark.parametrize("n, d, gamma", [(200, 4, 0.5), (30, 6, 1.0), (2, 3, 1.0)])
def test_woodruff_follows_its_draws_from_the_global_state(global_seed, rng, n, d, gamma):
    X = rng.standard_normal((n, d))
    global_seed()
    expected = reference_woodruff(X, gamma)
    global_seed()
    np.testing.assert_allclose(sensitivity_woodruff(X, gamma=gamma, dtype="float64"), expected, rtol=1e-9)


def test_woodruff_ignores_weights_and_n_components(global_seed, rng):
    X = rng.standard_normal((100, 4))
    global_seed()
    base = sensitivity_woodruff(X)
    global_seed()
    weighted = sensitivity_woodruff(X, rng.uniform(0, 9, 100), n_components=3)
    np.testing.assert_array_equal(base, weighted)
    assert base.dtype == np.float64


def test_woodruff_bucket_count_and_non_negative(global_seed, sketch_sizes, rng):
    seen = sketch_sizes(sens_svd)
    global_seed()
    s = sensitivity_woodruff(rng.standard_normal((1000, 3)))
    assert seen == [28]
    assert np.all(s >= 0)


@pytest.mark.parametrize("form", [sparse.csr_matrix, sparse.csc_matrix])
def test_woodruff_sparse_equals_dense(global_seed, rng, form):
    X = rng.standard_normal((80, 5)) * (rng.random((80, 5)) < 0.5)
    global_seed()
    dense = sensitivity_woodruff(X)
    global_seed()
    np.testing.assert_allclose(sensitivity_woodruff(form(X)), dense, rtol=1e-6)


def test_woodruff_single_row_fails():
    with pytest.raises(ValueError):
        sensitivity_woodruff(np.ones((1, 3)))


@pytest.mark.parametrize("kwargs", [{"n_components": 3.0}, {"n_components": False}])
def test_woodruff_argument_types(kwargs):
    with pytest.raises(TypeError, match="n_components"):
        sensitivity_woodruff(np.ones((5, 2)), **kwargs)


# --- coreset class -----------------------------------------------------------------------------------------------


def test_coreset_default_is_exact_leverage(tall):
    coreset = CoresetSVD()
    assert coreset.algorithm == "svd" and coreset.sensitivity_kwargs == {}
    np.testing.assert_array_equal(coreset.sensitivity(tall), sensitivity_svd(tall, None))
    np.testing.assert_array_equal(coreset.sensitivity(tall, np.arange(40)), coreset.sensitivity(tall))


@pytest.mark.parametrize("algorithm", ["svd", "super", "group", "woodruff"])
def test_coreset_forwards_its_keywords(monkeypatch, tall, algorithm):
    calls = []
    name = sens_svd.SVD_FUNCTIONS[algorithm].__name__
    monkeypatch.setattr(sens_svd, name, lambda X, w, **kw: calls.append((w, kw)) or "scores")
    w = np.ones(40)
    assert CoresetSVD(algorithm=algorithm, dtype="float64", n_components=5).sensitivity(tall, None, w) == "scores"
    assert calls == [(w, {"dtype": "float64", "n_components": 5})]


def test_coreset_unknown_keyword_fails_when_scoring(tall):
    coreset = CoresetSVD(gamma=2.0)
    with pytest.raises(TypeError):
        coreset.sensitivity(tall)


@pytest.mark.parametrize("name", ["SVD", "groups"])
def test_coreset_refuses_an_algorithm_changed_after_construction(tall, name):
    coreset = CoresetSVD(algorithm="group")
    coreset._algorithm = name
    with pytest.raises(ValueError) as exc:
        coreset.sensitivity(tall)
    assert str(exc.value) == "Sensitivity must be in ['svd', 'super', 'group', 'woodruff']"


@pytest.mark.parametrize("args, kwargs", [((), {"algorithm": None}), (("svd",), {})])
def test_coreset_argument_types(args, kwargs):
    with pytest.raises(TypeError):
        CoresetSVD(*args, **kwargs)


@pytest.mark.parametrize("algorithm", ["svd", "super", "group"])
def test_coreset_keeps_the_row_that_alone_spans_a_direction(rng, algorithm):
    X = rng.standard_normal((300, 4))
    X[:, 3] = 0
    X[17, 3] = 5.0  # the only row reaching the last direction: any good coreset must hold it
    idxs, weights = CoresetSVD(algorithm=algorithm, random_state=3).build(X, coreset_size=30)
    assert 17 in idxs and np.all(weights > 0) and len(idxs) <= 30


def test_coreset_draws_rows_of_no_leverage_with_the_uniform_share(rng):
    """Rows that add nothing to the column space still keep a uniform share of the draws: each is in with
    probability at least share * m / n, so no drawn row weighs more than n / (share * m)."""
    n, m = 500, 50
    X = rng.standard_normal((n, 4))
    X[:100] = 0  # leverage 0: the scores alone would never draw them
    coreset = CoresetSVD(random_state=0).compute_sensitivities(X)
    share = CoresetSVD._uniform_share
    assert share > 0
    zero_rows_drawn = 0
    for seed in range(40):
        idxs, weights = coreset.sample(coreset_size=m, random_state=seed)
        assert (weights <= n / (share * m) * (1 + 1e-9)).all()
        zero_rows_drawn += int(np.count_nonzero(idxs < 100))
    # 100 rows at share * m / n = 0.01 each, 40 samples: about 40 draws
    assert 20 <= zero_rows_drawn <= 60


@pytest.mark.parametrize(
    "module, finder, signatures",
    [
        (_svd_kernels, "_find_lapack", "_LAPACK_SIGNATURES"),
        (_lg_kernels, "_find_lapack", "_LAPACK_SIGNATURES"),
    ],
)
def test_scipy_functions_taken_only_with_the_arguments_they_are_called_with(monkeypatch, module, finder, signatures):
    assert getattr(module, finder)()  # the pinned SciPy offers each as the kernels call it
    given = getattr(module, signatures)
    monkeypatch.setattr(module, signatures, {fn: sig.replace(b"int *", b"int64_t *") for fn, sig in given.items()})
    assert not getattr(module, finder)()
    monkeypatch.setattr(module, signatures, {"no_such_" + fn: sig for fn, sig in given.items()})
    assert not getattr(module, finder)()
    monkeypatch.setattr(module, signatures, {**given, "daxpy": b"void (int *, d *, d *, int *, d *, int *)"})
    with pytest.raises(ValueError, match="with room for"):  # never written past the addresses it keeps
        getattr(module, finder)()


@pytest.mark.parametrize(
    "diagonal",
    [
        [4.0, 1.0, 0.25, 9.0],  # a plain Gram matrix
        [0.0, 1e300, 1e-300, 3.0],  # a zero column, one near the largest double, one near the smallest
        [np.nan, np.inf, 5e-324, -0.0],  # what no finite Gram matrix holds: each column's power still as numpy's
    ],
)
def test_equilibrated_gram_matrix_takes_numpys_values_bit_for_bit(rng, diagonal):
    # the powers of two of the basis's equilibration, and the Gram matrix scaled by them, as the numpy expressions
    # they stand for give them (a strided view taken as it is)
    from veltrane.core.coreset.common import unit_scale

    p = len(diagonal)
    G = rng.standard_normal((p, p))
    G = G @ G.T
    np.fill_diagonal(G, diagonal)
    wide = np.zeros((p, 2 * p))
    wide[:, ::2] = G
    with np.errstate(invalid="ignore", over="ignore", under="ignore"):
        want_eq = unit_scale(np.sqrt(np.diag(G)))
        want = G * np.outer(want_eq, want_eq)
    for given in (G, wide[:, ::2]):
        got, eq = sens_svd._equilibrated(given)
        np.testing.assert_array_equal(eq, want_eq)
        np.testing.assert_array_equal(got, want)
