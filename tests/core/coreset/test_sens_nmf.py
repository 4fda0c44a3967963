import warnings

import numpy as np
import pytest
from scipy import sparse
from sklearn.decomposition import NMF
from sklearn.exceptions import NotFittedError

from veltrane.core.coreset.sens_nmf import CoresetNMF, dist_points_to_line, dist_points_to_line_norm


@pytest.fixture(autouse=True)
def quiet_convergence():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


@pytest.fixture
def positive(rng):
    return rng.uniform(0, 1, (40, 5))


# --- point-to-line distances -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "p, line, euclid, order4",
    [
        ([[3.0, 4.0]], [1.0, 0.0], 4.0, 4.0),
        ([[1.0, 1.0]], [1.0, 1.0], 0.0, 6**0.25),
        ([[1.0, 0.0]], [[1.0, 0.0], [1.0, 0.0]], 1.0, 1.0),
        ([[0.0, 2.0], [2.0, 0.0]], [0.0, 3.0], [0.0, 2.0], [0.0, 2.0]),
    ],
    ids=["3-4", "on-diagonal", "two-equal-directions", "axis"],
)
def test_examples(p, line, euclid, order4):
    p = np.array(p)
    np.testing.assert_allclose(dist_points_to_line(p, np.array(line)), np.atleast_1d(euclid), atol=1e-7)
    np.testing.assert_allclose(dist_points_to_line_norm(p, np.array(line)), np.atleast_1d(order4), atol=1e-12)


def test_distance_to_a_line_is_geometric(rng):
    p = rng.standard_normal((20, 3))
    line = rng.standard_normal(3)
    u = line / np.linalg.norm(line)
    residual = p - np.outer(p @ u, u)
    np.testing.assert_allclose(dist_points_to_line(p, line), np.linalg.norm(residual, axis=1), atol=1e-12)
    np.testing.assert_allclose(dist_points_to_line_norm(p, line, 2), dist_points_to_line(p, line), atol=1e-12)


@pytest.mark.parametrize("func", [dist_points_to_line, lambda p, line: dist_points_to_line_norm(p, line, 3)])
def test_direction_scale_and_shape_do_not_matter(rng, func):
    p = rng.standard_normal((10, 4))
    line = rng.standard_normal(4)
    base = func(p, line)
    np.testing.assert_allclose(func(p, 5 * line), base, rtol=1e-12)
    np.testing.assert_allclose(func(p, line[None, :]), base, rtol=1e-12)
    np.testing.assert_allclose(func(sparse.csr_matrix(p), line), base, rtol=1e-12)


@pytest.mark.parametrize("line", [np.array([3.0, 4.0]), np.array([[3.0, 4.0], [0.0, 2.0]])], ids=["1d", "2d"])
@pytest.mark.parametrize("func", [dist_points_to_line, dist_points_to_line_norm])
def test_callers_directions_are_left_unchanged(func, line):
    before = line.copy()
    func(np.ones((2, 2)), line)
    np.testing.assert_array_equal(line, before)


@pytest.mark.parametrize("func", [dist_points_to_line, dist_points_to_line_norm])
def test_zero_direction_contributes_nothing(func):
    p = np.array([[3.0, 4.0], [1.0, 0.0]])
    out = func(p, np.array([[0.0, 0.0], [1.0, 0.0]]))
    np.testing.assert_allclose(out, func(p, np.array([1.0, 0.0])))
    # a lone zero direction projects nothing: the value is the point's own norm
    np.testing.assert_allclose(func(p, np.zeros(2)), [5.0, 1.0] if func is dist_points_to_line else [337**0.25, 1.0])


def test_integer_directions_are_accepted():
    np.testing.assert_allclose(dist_points_to_line(np.array([[3.0, 4.0]]), np.array([1, 0])), [4.0])


def test_norm_order_zero_fails():
    with pytest.raises(ZeroDivisionError):
        dist_points_to_line_norm(np.ones((2, 2)), np.array([1.0, 0.0]), 0)


# --- NMF coreset -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("n, k", [(1, 1), (3, 3), (2, 4)])
def test_small_data_scores_uniformly(n, k):
    s = CoresetNMF(k, 10).sensitivity(np.ones((n, 3)))
    np.testing.assert_allclose(s, np.full(n, 1 / n))


def test_scores_sum_to_22_and_rank_outlying_rows_high(rng):
    X = np.outer(rng.uniform(1, 2, 30), [1.0, 2.0, 0.5]) + rng.uniform(0, 0.01, (30, 3))
    X[4] = [3.0, 0.0, 3.0]  # far from the line the others share
    s = CoresetNMF(1, 10).sensitivity(X)
    assert s.shape == (30,) and np.all(s > 0)
    assert s.sum() == pytest.approx(22)
    assert s.argmax() == 4


def test_n_equal_k_plus_one_uses_the_full_formula(positive):
    s = CoresetNMF(2, 10).sensitivity(positive[:3])
    assert s.sum() == pytest.approx(22)


@pytest.mark.parametrize(
    "X, total",
    [
        (np.outer([1.0, 2.0, 3.0, 4.0], [1.0, 2.0]), 20.0),  # every row on the line: no line term
        (np.tile([[1.0, 2.0]], (4, 1)), 16.0),  # identical rows: no line and no spread term
    ],
    ids=["on-line", "identical"],
)
def test_degenerate_terms_give_finite_scores(X, total):
    s = CoresetNMF(1, 10).sensitivity(X)
    assert np.all(np.isfinite(s))
    assert s.sum() == pytest.approx(total, abs=1e-6)


def test_weights_enter_the_scores(positive, rng):
    coreset = CoresetNMF(2, 10)
    w = rng.uniform(0.1, 5, 40)
    np.testing.assert_allclose(coreset.sensitivity(positive, w=w), coreset.sensitivity(coreset.w_dot_X(positive, w=w)))


def test_target_plays_no_part_in_the_weighted_scores(positive, rng):
    coreset = CoresetNMF(2, 10)
    w = rng.uniform(0.1, 5, 40)
    np.testing.assert_allclose(
        coreset.sensitivity(positive, y=rng.standard_normal(40), w=w), coreset.sensitivity(positive, w=w), rtol=1e-12
    )


def test_fit_samples_and_fits_the_model(positive):
    coreset = CoresetNMF(2, 15, random_state=0, init="nndsvda", max_iter=400)
    model = coreset.fit(positive)
    assert model is coreset.model
    assert model.components_.shape == (2, 5)
    assert coreset.sample_time >= 0
    assert coreset.predict(positive).shape == (40, 2)


def test_fit_on_a_mapping_keeps_its_weights(positive, rng):
    w = rng.uniform(0.1, 5, 40)
    coreset = CoresetNMF(2, 15, init="nndsvda", max_iter=400)
    coreset.fit({"X": positive, "w": w})
    assert not hasattr(coreset, "sample_time")
    expected = NMF(n_components=2, init="nndsvda", max_iter=400).fit(coreset.w_dot_X(positive, w=w))
    np.testing.assert_allclose(coreset.model.components_, expected.components_)
    coreset.fit({"X": positive, "w": None})
    unweighted = NMF(n_components=2, init="nndsvda", max_iter=400).fit(positive)
    np.testing.assert_allclose(coreset.model.components_, unweighted.components_)


def test_fit_on_a_mapping_needs_both_keys(positive):
    with pytest.raises(KeyError):
        CoresetNMF(2, 15).fit({"X": positive})


class ShiftModel:
    """Reconstructs every entry as the entry minus ``shift``."""

    def __init__(self, shift):
        self.shift = shift

    def transform(self, X):
        return X

    def inverse_transform(self, H):
        return H - self.shift


@pytest.mark.parametrize("shift, expected", [(0.0, 0.0), (1.0, 2.0), (0.5, 1.0)])
def test_cost_is_the_root_of_the_summed_squared_residual(shift, expected):
    coreset = CoresetNMF(1, 5)
    coreset.model = ShiftModel(shift)
    assert coreset.cost(np.ones((2, 2))) == pytest.approx(expected)


def test_cost_of_an_exactly_reconstructed_matrix(rng):
    W = rng.uniform(0.5, 1, (20, 1))
    X = W @ np.array([[1.0, 2.0, 3.0]])
    coreset = CoresetNMF(1, 5, init="nndsvd", max_iter=1000, tol=1e-12)
    coreset.fit({"X": X, "w": None})
    assert coreset.cost(X) == pytest.approx(0, abs=1e-4)


def test_model_keywords_and_uniform_flag():
    coreset = CoresetNMF(3, 5, False, True, max_iter=7)
    assert coreset.model.n_components == 3 and coreset.model.max_iter == 7
    assert coreset.k == 3 and coreset.what_am_i == "nmf" and coreset.replace is False
    with pytest.raises(TypeError):
        CoresetNMF(2, 5, n_components=3)


def test_reweight_func():
    np.testing.assert_allclose(CoresetNMF(1, 5).reweight_func(np.array([1, 4, 9]), y="ignored"), [1.0, 2.0, 3.0])


def test_predict_before_fit_fails():
    with pytest.raises(NotFittedError):
        CoresetNMF(1, 5).predict(np.ones((2, 2)))
