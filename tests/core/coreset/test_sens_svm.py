import warnings

import numpy as np
import pytest
from scipy.optimize import OptimizeResult
from sklearn.cluster._kmeans import _labels_inertia

from veltrane.core.coreset import sens_svm
from veltrane.core.coreset.sens_svm import (
    CoresetSVM,
    adv_indexing_roll,
    compute_optimal_solver_using_scipy,
    evaluate_svms_per_s,
    get_analytical_bound,
    get_analytical_bound_core,
    gradient,
    sensitivity_svm_kmeans,
)
from veltrane.core.sklearn_extra import kmeans_plusplus_w

# ---------------------------------------------------------------------------------------------------------------
# Plain numpy references
# ---------------------------------------------------------------------------------------------------------------


def ref_objective(X, y, weights, w_sum, w_opt, b_opt, C):
    margins = (X.dot(w_opt.T).flatten() + b_opt) * y
    hinge = np.maximum(0, 1 - margins)
    return np.sum(weights) / w_sum * 0.5 * np.linalg.norm(w_opt) ** 2 + C * np.sum(weights * hinge)


def ref_gradient(X, y, weights, w_sum, w_opt, b_opt, C):
    margins = (X.dot(w_opt.T).flatten() + b_opt) * y
    indicator = (margins < 1).astype(float)
    sub_grad = np.multiply(indicator[:, None], -(y[:, None] * X))
    weight_part = np.sum(weights) / w_sum * w_opt + C * np.sum(weights[:, None] * sub_grad, axis=0)
    return np.append(weight_part, np.sum(weights * y * (-C * indicator)))


def ref_bound_core(X, opt, k, weights, w_sum_all, use_k_median, legacy_random_state):
    """The bound with the dense one-hot matrix and scikit-learn's assignment."""
    n = X.shape[0]
    k = int(n**0.6) if n**0.6 < k else int(k)
    centers, _ = kmeans_plusplus_w(
        X=X,
        n_clusters=k,
        x_squared_norms=None,
        random_state=legacy_random_state,
        n_local_trials=None,
        w=weights,
        squared=not use_k_median,
    )
    labels = _labels_inertia(
        X=X, sample_weight=weights.astype(X.dtype), centers=centers.astype(X.dtype), return_inertia=False
    )
    onehot = adv_indexing_roll(np.repeat(np.eye(1, k, 0), n, axis=0), labels)
    c_X = np.array([centers[c] for c in labels])
    w_c = onehot.dot(np.sum(onehot * weights[:, None], axis=0).T)
    W = w_sum_all
    a = (W - w_c) / (2.0 * W * w_c)
    dist = np.linalg.norm(c_X - X, axis=1)
    expr = 4.5 * (np.sqrt(4 * a**2 + 2 * dist**2 / (9 * opt)) - 2 * a)
    return np.maximum(np.minimum(1.0 / w_c + np.maximum(3 * a, expr), 1), 0.0)


@pytest.fixture
def svm_data(rng):
    X = rng.normal(size=(60, 3))
    y = np.where(X[:, 0] + 0.3 * rng.normal(size=60) > 0, 1.0, -1.0)
    weights = rng.uniform(0.5, 2.0, 60)
    return X, y, weights


def two_blobs(rng, n=(40, 30), d=2):
    X = np.vstack([rng.normal(0, 1, (n[0], d)), rng.normal(4, 1, (n[1], d))])
    y = np.repeat([0, 1], n)
    return X, y


# ---------------------------------------------------------------------------------------------------------------
# Objective and sub-gradient
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_objective_and_gradient_equal_reference(svm_data, rng, dtype, layout):
    X, y, weights = svm_data
    X = X.astype(dtype)
    if layout == "F":
        X = np.asfortranarray(X)
    elif layout == "strided":
        X = np.repeat(X, 2, axis=1)[::1, ::2]
    y[:5] = 0  # label 0: always the full hinge, nothing in the sub-gradient
    w_opt, b_opt, w_sum = rng.normal(size=3), 0.4, 1.7 * weights.sum()
    args = (X, y, weights, w_sum, w_opt, b_opt, 2.5)
    rtol = 1e-5 if dtype == np.float32 else 1e-12
    np.testing.assert_allclose(evaluate_svms_per_s(*args), ref_objective(*args), rtol=rtol)
    np.testing.assert_allclose(gradient(*args), ref_gradient(*args), rtol=rtol, atol=1e-9)


@pytest.mark.parametrize("n", [1, 7, 8, 9, 17])
def test_a_row_whose_margin_is_not_a_number(rng, n):
    # the row of no margin alone or among others
    X = rng.normal(size=(n, 3))
    y = np.where(rng.random(n) < 0.5, 1.0, -1.0)
    w = rng.uniform(0.5, 2.0, n)
    X[n // 2, 1] = np.nan
    args = (y, w, 2.0 * w.sum(), rng.normal(size=3), 0.1, 1.5)
    assert np.isnan(evaluate_svms_per_s(X, *args))
    keep = np.arange(n) != n // 2
    # the sub-gradient does not see the row
    np.testing.assert_allclose(
        gradient(X, *args)[:-1] - gradient(X[keep], y[keep], w[keep], *args[2:])[:-1],
        (w.sum() - w[keep].sum()) / args[2] * args[3],
        rtol=1e-12,
        atol=1e-12,
    )


def test_at_zero_every_margin_is_zero(svm_data):
    X, y, weights = svm_data
    args = (X, y, weights, weights.sum(), np.zeros(3), 0.0, 3)  # C as an int
    assert np.isclose(evaluate_svms_per_s(*args), 3 * weights.sum())
    g = gradient(*args)
    assert g.shape == (4,)
    np.testing.assert_allclose(g[:3], -3 * (weights * y) @ X)
    np.testing.assert_allclose(g[3], -3 * np.sum(weights * y))


@pytest.mark.parametrize(
    "b_opt, hinge, grad_x",
    [
        (1.0, 0.0, 0.0),  # margin exactly 1: satisfied
        (0.999, 0.001, -2.0),  # just inside: hinge and gradient
    ],
)
def test_margin_of_one_is_satisfied(b_opt, hinge, grad_x):
    X = np.array([[2.0]])
    args = (X, np.array([1.0]), np.array([1.0]), 1.0, np.array([0.0]), b_opt, 1.0)
    assert np.isclose(evaluate_svms_per_s(*args), hinge)
    np.testing.assert_allclose(gradient(*args), [grad_x, -1.0 if hinge else 0.0])


@pytest.mark.parametrize("factor, scale", [(1.0, 0.5), (2.0, 0.25)])
def test_regulariser_is_scaled_by_the_weight_share(factor, scale):
    X, y, weights = np.array([[0.0], [0.0]]), np.array([1.0, -1.0]), np.array([1.0, 3.0])
    w_opt = np.array([3.0])
    # margins are 0 for both rows: hinge total 4
    assert np.isclose(evaluate_svms_per_s(X, y, weights, factor * 4.0, w_opt, 0.0, 1.0), scale * 9 + 4)


def test_gradient_matches_finite_differences(svm_data, rng):
    X, y, weights = svm_data
    w_sum, C = weights.sum(), 0.7
    x = rng.normal(size=4)
    margins = y * (X @ x[:3] + x[3])
    assert np.min(np.abs(margins - 1)) > 1e-3  # away from the kinks
    h = 1e-7
    fd = np.array(
        [
            (
                evaluate_svms_per_s(X, y, weights, w_sum, (x + h * e)[:3], (x + h * e)[3], C)
                - evaluate_svms_per_s(X, y, weights, w_sum, (x - h * e)[:3], (x - h * e)[3], C)
            )
            / (2 * h)
            for e in np.eye(4)
        ]
    )
    np.testing.assert_allclose(gradient(X, y, weights, w_sum, x[:3], x[3], C), fd, rtol=1e-5, atol=1e-5)


def test_shapes_that_do_not_fit_raise(svm_data):
    X, y, weights = svm_data
    with pytest.raises(ValueError):
        evaluate_svms_per_s(X, y[:-1], weights, 1.0, np.zeros(3), 0.0, 1.0)
    with pytest.raises(ValueError):
        gradient(X, y, weights, 1.0, np.zeros(2), 0.0, 1.0)


@pytest.mark.parametrize("func", [evaluate_svms_per_s, gradient, compute_optimal_solver_using_scipy])
def test_seven_arguments_exactly(func, svm_data):
    with pytest.raises(TypeError, match=r"takes exactly 7 positional arguments \(3 given\)"):
        func(*svm_data)


# ---------------------------------------------------------------------------------------------------------------
# Fit
# ---------------------------------------------------------------------------------------------------------------


def test_fit_lowers_the_objective_and_is_reproducible(svm_data):
    X, y, weights = svm_data
    w_sum = weights.sum()
    rng_a, rng_b = np.random.default_rng(3), np.random.default_rng(3)
    w_a, b_a = compute_optimal_solver_using_scipy(X, y, weights, w_sum, 1.0, True, rng_a)
    w_b, b_b = compute_optimal_solver_using_scipy(X, y, weights, w_sum, 1.0, True, rng_b)
    np.testing.assert_array_equal(w_a, w_b)
    assert b_a == b_b and np.ndim(b_a) == 0 and w_a.shape == (3,)
    x0 = np.random.default_rng(3).random(4)
    assert evaluate_svms_per_s(X, y, weights, w_sum, w_a, b_a, 1.0) < evaluate_svms_per_s(
        X, y, weights, w_sum, x0[:3], x0[3], 1.0
    )
    # the generator advanced by d + 1 draws
    probe = np.random.default_rng(3)
    probe.random(4)
    assert rng_a.random() == probe.random()


def test_fit_without_intercept(svm_data):
    X, y, weights = svm_data
    w_opt, b_opt = compute_optimal_solver_using_scipy(
        X, y, weights, weights.sum(), 1.0, False, np.random.default_rng(0)
    )
    assert w_opt.shape == (3,) and b_opt == 0.0


@pytest.mark.parametrize("make", [lambda: 9, lambda: np.random.RandomState(9)], ids=["seed", "legacy"])
def test_fit_takes_a_seed_or_any_source_of_uniforms(svm_data, make):
    X, y, weights = svm_data
    a = compute_optimal_solver_using_scipy(X, y, weights, weights.sum(), 1.0, True, make())
    b = compute_optimal_solver_using_scipy(X, y, weights, weights.sum(), 1.0, True, make())
    np.testing.assert_array_equal(a[0], b[0])


def test_fit_uses_last_point_silently_when_not_converged(svm_data, monkeypatch):
    X, y, weights = svm_data
    seen = {}

    def stalled(fun, x0, **kwargs):
        seen.update(kwargs)
        return OptimizeResult(x=np.arange(4.0), success=False, message="Maximum number of iterations")

    monkeypatch.setattr(sens_svm, "minimize", stalled)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        w_opt, b_opt = compute_optimal_solver_using_scipy(X, y, weights, 1.0, 1.0, True, np.random.default_rng(0))
    np.testing.assert_array_equal(w_opt, [0.0, 1.0, 2.0])
    assert b_opt == 3.0
    assert seen["tol"] == 10.0 and seen["options"] == {"disp": False, "maxiter": 30}


# ---------------------------------------------------------------------------------------------------------------
# Analytical bound
# ---------------------------------------------------------------------------------------------------------------


def test_adv_indexing_roll():
    r = np.array([1, -1])
    out = adv_indexing_roll(np.array([[1, 2, 3], [4, 5, 6]]), r)
    np.testing.assert_array_equal(out, [[3, 1, 2], [5, 6, 4]])
    np.testing.assert_array_equal(r, [1, 2])
    np.testing.assert_array_equal(
        adv_indexing_roll(np.repeat(np.eye(1, 3, 0), 2, axis=0), np.array([2, 0])), [[0, 0, 1], [1, 0, 0]]
    )


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("k, use_k_median, w_extra", [(1, False, 0.0), (4, False, 5.0), (7, True, 30.0)])
def test_bound_core_equals_dense_reference(rng, dtype, k, use_k_median, w_extra):
    X = rng.normal(size=(80, 3)).astype(dtype)
    weights = rng.uniform(0.1, 2.0, 80)
    args = dict(X=X, opt=3.5, k=k, weights=weights, w_sum_all=weights.sum() + w_extra, use_k_median=use_k_median)
    ours = get_analytical_bound_core(**args, legacy_random_state=np.random.RandomState(11))
    ref = ref_bound_core(**args, legacy_random_state=np.random.RandomState(11))
    np.testing.assert_allclose(ours, ref, rtol=1e-5 if dtype == np.float32 else 1e-12)
    assert ours.dtype == np.float64 and ((ours >= 0) & (ours <= 1)).all()


def test_single_cluster_closed_form():
    # all weight on row 2 makes it the only possible centre
    X = np.array([[0.0, 0.0], [1.0, 0.0], [0.5, 0.5], [0.0, 3.0]])
    weights = np.array([0.0, 0.0, 2.0, 0.0])
    opt, W = 40.0, 2.0
    dist = np.linalg.norm(X - X[2], axis=1)
    s = get_analytical_bound_core(X, opt, 1, weights, W, False, np.random.RandomState(0))
    np.testing.assert_allclose(s, np.minimum(1, 1 / W + 4.5 * np.sqrt(2) * dist / (3 * np.sqrt(opt))))
    assert s[3] == 1.0  # clipped
    # a lighter cluster than the total: the row on its centre gets 1 / W_c + 3 a
    s = get_analytical_bound_core(X, opt, 1, 2 * weights, 16.0, False, np.random.RandomState(0))
    a = (16.0 - 4.0) / (2 * 16.0 * 4.0)
    assert np.isclose(s[2], 1 / 4.0 + 3 * a)


def test_k_is_capped_at_n_to_the_point_six(monkeypatch):
    asked = []

    def seed(X, n_clusters, **kwargs):
        asked.append(n_clusters)
        return X[:n_clusters], np.arange(n_clusters)

    monkeypatch.setattr(sens_svm, "kmeans_plusplus_w", seed)
    X = np.arange(20.0).reshape(10, 2)
    get_analytical_bound_core(X, 1.0, 9, np.ones(10), 10.0, False, None)
    get_analytical_bound_core(X, 1.0, np.int64(2), np.ones(10), 10.0, False, None)
    assert asked == [3, 2]


@pytest.mark.parametrize(
    "weights, opt",
    [
        (np.array([0.0, 0.0, 0.0, 1.0, 1.0, 1.0]), 2.0),  # a cluster without weight
        (np.ones(6), 0.0),  # a zero objective
    ],
)
def test_undefined_bounds_get_the_cap(weights, opt):
    X = np.array([[0.0], [0.1], [0.2], [5.0], [5.1], [5.2]])
    centres = np.array([[0.0], [5.0]])
    s = sens_svm._bound_kernel(X, weights, np.ascontiguousarray(centres.T), 6.0, opt)
    assert np.isfinite(s).all() and ((s >= 0) & (s <= 1)).all()
    undefined = weights == 0 if opt else np.ones(6, bool)
    np.testing.assert_array_equal(s[undefined], 1.0)
    s = get_analytical_bound(X, opt, weights, 6.0, False, np.random.RandomState(0))
    assert s.shape == (6,) and np.isfinite(s).all()


def test_bound_kernel_refuses_shapes_that_do_not_fit():
    X = np.zeros((4, 2))
    with pytest.raises(ValueError, match="4 rows and weights 3 values"):
        sens_svm._bound_kernel(X, np.ones(3), np.zeros((2, 1)), 4.0, 1.0)
    with pytest.raises(ValueError, match="2 columns and the centres 3"):
        sens_svm._bound_kernel(X, np.ones(4), np.zeros((3, 1)), 4.0, 1.0)


def test_a_row_between_two_centres_joins_the_first():
    X = np.array([[0.0], [1.0], [2.0]])
    w = np.array([1.0, 2.0, 4.0])
    s = sens_svm._bound_kernel(X, w, np.array([[0.0, 2.0]]), 10.0, 50.0)
    w_c = np.array([3.0, 3.0, 4.0])  # row 1 counts in the cluster of centre 0
    a = (10.0 - w_c) / (2 * 10.0 * w_c)
    dist = np.array([0.0, 1.0, 0.0])
    expected = 1 / w_c + np.maximum(3 * a, 4.5 * (np.sqrt(4 * a**2 + 2 * dist**2 / (9 * 50.0)) - 2 * a))
    np.testing.assert_allclose(s, np.minimum(expected, 1))


@pytest.fixture
def scripted_core(monkeypatch):
    """Make the core return vectors of the given totals and record the k it was asked for."""
    calls = []

    def use(totals):
        def core(X, opt, k, weights, w_sum_all, use_k_median, legacy_random_state):
            value = totals[len(calls)]
            calls.append(k)
            return np.full(X.shape[0], value / X.shape[0])

        monkeypatch.setattr(sens_svm, "get_analytical_bound_core", core)
        return calls

    return use


@pytest.mark.parametrize("n, k_list", [(2, [1, 2]), (100, [10, 11]), (1000, [16, 22, 32])])
def test_k_list(scripted_core, n, k_list):
    calls = scripted_core([3.0, 2.0, 1.0])  # every candidate improves: all are tried
    get_analytical_bound(np.zeros((n, 1)), 1.0, np.ones(n), float(n), False, None)
    assert calls == k_list


@pytest.mark.parametrize(
    "totals, chosen, tried",
    [
        ([5.0, 6.0, 4.0], 4.0, 3),  # one miss does not end the search
        ([5.0, 5.0, 7.0], 5.0, 3),  # a tie keeps the earlier vector
        ([5.0, 4.0, 6.0], 4.0, 3),
        ([np.nan, np.nan, 1.0], None, 2),  # two misses in a row end it; nothing chosen gives the cap
    ],
)
def test_strike_logic(scripted_core, totals, chosen, tried):
    n = 1000
    calls = scripted_core(totals)
    s = get_analytical_bound(np.zeros((n, 1)), 1.0, np.ones(n), float(n), False, None)
    assert len(calls) == tried
    if chosen is None:
        np.testing.assert_array_equal(s, np.ones(n))
    else:
        assert np.isclose(s.sum(), chosen)


@pytest.mark.parametrize("n", [0, 1])
def test_tiny_inputs_give_ones(n):
    s = get_analytical_bound(np.zeros((n, 2)), 1.0, np.ones(n), 1.0, False, None)
    np.testing.assert_array_equal(s, np.ones(n))


def test_bound_is_reproducible_from_the_random_state(rng):
    X = rng.normal(size=(150, 2))
    w = rng.uniform(0.5, 1.5, 150)
    a = get_analytical_bound(X, 2.0, w, w.sum(), False, np.random.RandomState(5))
    b = get_analytical_bound(X, 2.0, w, w.sum(), False, np.random.RandomState(5))
    np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------------------------------------------------------
# k-means sensitivity
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_kmeans_sensitivity_is_bound_times_weight(rng, dtype):
    X, y = two_blobs(rng)
    X = X.astype(dtype)
    w = rng.uniform(0.5, 2.0, len(y))
    w[3] = 0.0
    plain = sensitivity_svm_kmeans(X, y, None, np.random.default_rng(1))
    assert plain.dtype == np.float64 and ((plain > 0) & (plain <= 1)).all()
    weighted = sensitivity_svm_kmeans(X, y, w, np.random.default_rng(1))
    assert weighted[3] == 0.0 and (weighted <= w).all()
    again = sensitivity_svm_kmeans(X, y, w, np.random.default_rng(1))
    np.testing.assert_array_equal(weighted, again)


@pytest.mark.parametrize(
    "labels",
    [
        np.array([3, 7]),
        np.array([0, 1], dtype=np.uint8),
        np.array([False, True]),
        np.array(["a", "b"]),
        np.array([-1.0, 1.0]),
    ],
    ids=["int", "uint8", "bool", "str", "float"],
)
def test_kmeans_sensitivity_for_any_label_type(rng, labels):
    X, y = two_blobs(rng)
    expected = sensitivity_svm_kmeans(X, y, None, np.random.default_rng(2))
    got = sensitivity_svm_kmeans(X, labels[y], None, np.random.default_rng(2))
    np.testing.assert_array_equal(got, expected)


def test_one_versus_rest_fits_on_all_rows(rng, monkeypatch):
    X, y = two_blobs(rng, n=(20, 15))
    y[:5] = 2
    fits, bounds = [], []
    real_fit, real_bound = sens_svm.compute_optimal_solver_using_scipy, sens_svm.get_analytical_bound

    def fit(**kw):
        fits.append(kw["y"].copy())
        return real_fit(**kw)

    def bound(**kw):
        bounds.append(kw["X"].shape[0])
        return real_bound(**kw)

    monkeypatch.setattr(sens_svm, "compute_optimal_solver_using_scipy", fit)
    monkeypatch.setattr(sens_svm, "get_analytical_bound", bound)
    s = sensitivity_svm_kmeans(X, y, None, np.random.default_rng(0))
    assert len(fits) == 3 and bounds == [15, 15, 5]
    for label, y_class in zip([0, 1, 2], fits):
        assert y_class.dtype == np.float64
        np.testing.assert_array_equal(y_class, np.where(y == label, 1.0, -1.0))
    assert (s > 0).all()


def test_nan_labels_get_zero(rng):
    X, y = two_blobs(rng)
    y = y.astype(float)
    y[:4] = np.nan
    s = sensitivity_svm_kmeans(X, y, None, np.random.default_rng(0))
    np.testing.assert_array_equal(s[:4], 0.0)
    assert (s[4:] > 0).all()


def test_single_label(rng):
    X, _ = two_blobs(rng)
    s = sensitivity_svm_kmeans(X, np.ones(len(X)), None, np.random.default_rng(0))
    assert s.shape == (len(X),) and (s > 0).all()


def test_rows_are_divided_by_the_largest_norm_above_one():
    # dyadic values: dividing three times the rows by 3 gives the rows back exactly
    X = np.array([[1.0, 0.0], [0.5, 0.25], [0.0, 0.75], [0.25, 0.5], [0.125, 0.125], [0.75, 0.5]] * 4)
    y = np.tile([0, 1], 12)
    base = sensitivity_svm_kmeans(X, y, None, np.random.default_rng(0), scale_data=False)
    np.testing.assert_array_equal(
        sensitivity_svm_kmeans(3 * X, y, None, np.random.default_rng(0), scale_data=False), base
    )
    assert not np.array_equal(
        sensitivity_svm_kmeans(3 * X, y, None, np.random.default_rng(0), scale_data=False, normalize_data=False), base
    )


@pytest.mark.parametrize(
    "X",
    [
        np.array([[200, 100], [30, 40], [0, 250], [120, 7]] * 3, dtype=np.uint8),  # squares wrap in 8 bits
        np.array([[True, True, True], [False, True, False], [True, False, True]] * 4),  # norms above 1
    ],
    ids=["uint8", "bool"],
)
def test_integer_and_boolean_rows_are_divided_by_their_true_largest_norm(X, monkeypatch):
    seen = []
    real_fit = sens_svm.compute_optimal_solver_using_scipy

    def fit(**kw):
        seen.append(kw["X"])
        return real_fit(**kw)

    monkeypatch.setattr(sens_svm, "compute_optimal_solver_using_scipy", fit)
    sensitivity_svm_kmeans(X, np.tile([0, 1], 6), None, np.random.default_rng(0), scale_data=False)
    Xf = X.astype(float)
    np.testing.assert_allclose(seen[0], Xf / np.linalg.norm(Xf, axis=1).max(), rtol=1e-12)


def test_class_weight_is_accepted_and_ignored(rng):
    X, y = two_blobs(rng)
    a = sensitivity_svm_kmeans(X, y, None, np.random.default_rng(0), {0: 5.0})
    np.testing.assert_array_equal(a, sensitivity_svm_kmeans(X, y, None, np.random.default_rng(0)))
    with pytest.raises(TypeError, match=r"Argument 'class_weight' has incorrect type \(expected dict, got list\)"):
        sensitivity_svm_kmeans(X, y, None, np.random.default_rng(0), [5.0])


# ---------------------------------------------------------------------------------------------------------------
# Coreset class
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, algorithm, sensitivity_kwargs",
    [
        ({}, "unified", {}),
        ({"fair": True}, "unified", {}),
        ({"algorithm": "kmeans", "random_state": 7, "C": 10.0}, "kmeans", {"C": 10.0}),
    ],
)
def test_constructor(kwargs, algorithm, sensitivity_kwargs):
    c = CoresetSVM(**kwargs)
    assert c.algorithm == algorithm and c.sensitivity_kwargs == sensitivity_kwargs
    assert c.is_classification is True and isinstance(c.random_state, np.random.Generator)


@pytest.mark.parametrize(
    "args, kwargs, error, match",
    [
        ((), {"algorithm": "linear"}, ValueError, r"^Sensitivity must be in \['unified', 'kmeans'\]$"),
        ((), {"algorithm": None}, TypeError, r"Argument 'algorithm' has incorrect type \(expected str, got NoneType\)"),
        ((), {"algorithm": b"kmeans"}, TypeError, "expected str, got bytes"),
        (("kmeans",), {}, TypeError, "positional"),
    ],
)
def test_constructor_errors(args, kwargs, error, match):
    with pytest.raises(error, match=match):
        CoresetSVM(*args, **kwargs)


def test_sensitivity_passes_random_state_and_kwargs(monkeypatch):
    seen = []
    monkeypatch.setattr(sens_svm, "sensitivity_svm_kmeans", lambda *a, **kw: seen.append((a, kw)) or "k")
    c = CoresetSVM(algorithm="kmeans", random_state=7, C=10.0)
    assert c.sensitivity("X", "y", "w") == "k"
    assert seen == [(("X", "y", "w"), {"random_state": c.random_state, "C": 10.0})]
    # an own random_state among the keywords replaces the coreset's
    c.sensitivity_kwargs["random_state"] = 3
    c.sensitivity("X", "y", "w")
    assert seen[-1][1]["random_state"] == 3
    c._algorithm = "other"
    with pytest.raises(ValueError, match="Sensitivity must be in"):
        c.sensitivity("X", "y", "w")


def test_unified_road_uses_reciprocal_c(monkeypatch):
    seen = []
    monkeypatch.setattr(sens_svm, "sensitivity_unified", lambda *a, **kw: seen.append((a, kw)) or "u")
    c = CoresetSVM(C=2.0, dtype="float64")
    assert c.sensitivity("X", "y", "w") == "u"
    assert seen == [(("X", "y", "w"), {"reg_lambda": 0.5, "use_for_svm_unified": True, "dtype": "float64"})]
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        sens_svm.sensitivity_svm_unified("X", "y", C=0)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'reg_lambda'"):
        sens_svm.sensitivity_svm_unified("X", "y", reg_lambda=1.0)


def test_unified_coreset_is_the_svm_form_with_reciprocal_c(rng):
    X, y = two_blobs(rng, n=(30, 20))
    w = rng.uniform(0.5, 2.0, len(y))
    s = CoresetSVM(C=4.0).compute_sensitivities(X, y, w).sensitivities
    np.testing.assert_allclose(s, sens_svm.sensitivity_unified(X, y, w, reg_lambda=0.25, use_for_svm_unified=True))
    assert not np.allclose(s, sens_svm.sensitivity_unified(X, y, w, reg_lambda=0.25))
    # class weights reach the unified road and change it
    weighted = CoresetSVM(C=4.0, class_weight={1: 3.0}).compute_sensitivities(X, y, w).sensitivities
    assert not np.allclose(weighted, s)


def test_kmeans_coreset_builds_per_class(rng):
    X, y = two_blobs(rng, n=(60, 40))
    c = CoresetSVM(algorithm="kmeans", random_state=4, C=1.0)
    idxs, weights = c.build(X, y, coreset_size=30)
    assert c.sensitivities.shape == (100,) and (c.sensitivities > 0).all()
    assert set(y[idxs]) == {0, 1} and (weights > 0).all()
