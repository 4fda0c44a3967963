import json

import numpy as np
import pytest
from scipy.spatial.distance import cdist

from veltrane.core.coreset import sens_gmm
from veltrane.core.coreset.sens_gmm import CoresetGMM, sensitivity_gmm


@pytest.fixture
def rows(rng):
    return np.vstack([rng.normal(0, 1, (30, 2)), rng.normal(8, 1, (20, 2)), rng.normal((0, 9), 1, (10, 2))])


@pytest.fixture
def fixed_centres(monkeypatch):
    """Make the seeding return the given centre rows."""

    def use(centres):
        def seed(X, k, w=None, random_state=None):
            assert k == len(centres)
            return np.asarray(centres, dtype=np.float64), np.arange(k)

        monkeypatch.setattr(sens_gmm, "kmeans_plusplus_w", seed)

    return use


def reference(X, w, centres):
    d = cdist(X, centres)
    c = d.argmin(axis=1)
    dist = d[np.arange(len(X)), c]
    W = np.array([w[c == j].sum() for j in range(len(centres))])
    return dist / dist.sum() + 5 / W[c]


@pytest.mark.parametrize("scale", [1.0, 2.0**-80])  # tiny rows still give k distinct centres
@pytest.mark.parametrize("k", [1, 2, 4])
def test_unit_weights_sum_to_one_plus_five_per_cluster(rows, k, scale):
    s = sensitivity_gmm(rows * scale, k=k)
    assert s.shape == (len(rows),) and s.dtype == np.float64
    assert (s > 0).all()
    np.testing.assert_allclose(s.sum(), 1 + 5 * k)


def test_formula_with_ties_and_weights(fixed_centres):
    # row [1, 0] is equally far from both centres: it joins centre 0
    X = np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0], [3.0, 0.0], [2.5, 1.0]])
    w = np.array([1.0, 2.0, 1.0, 0.5, 3.0])
    fixed_centres([[0.0, 0.0], [2.0, 0.0]])
    s = sensitivity_gmm(X, w)
    np.testing.assert_allclose(s, reference(X, w, np.array([[0.0, 0.0], [2.0, 0.0]])))
    # centre rows get only their cluster term: 5 / W(0) with W(0) = 1 + 2
    np.testing.assert_allclose(s[0], 5 / 3.0)
    # doubling the weights halves the cluster terms and keeps the distance terms
    s2 = sensitivity_gmm(X, 2 * w)
    dist_share = s - 5 / np.array([3.0, 3.0, 4.5, 4.5, 4.5])
    np.testing.assert_allclose(s2 - dist_share, (s - dist_share) / 2)


def test_float32_rows_and_default_weights(rows, fixed_centres):
    centres = rows[[0, 35]]
    fixed_centres(centres)
    s = sensitivity_gmm(rows.astype(np.float32))
    np.testing.assert_allclose(s, reference(rows.astype(np.float32), np.ones(len(rows)), centres), rtol=1e-5)


def test_every_row_on_a_centre_stays_finite():
    X = np.repeat([[0.0, 1.0], [4.0, 4.0]], [3, 5], axis=0)
    s = sensitivity_gmm(X, k=2)
    # no distance term; cluster terms 5 / 3 and 5 / 5
    np.testing.assert_allclose(np.sort(s), [1.0] * 5 + [5 / 3] * 3)


def test_weightless_cluster_adds_no_cluster_term(fixed_centres):
    X = np.array([[0.0], [0.5], [10.0], [10.5]])
    w = np.array([1.0, 1.0, 0.0, 0.0])
    fixed_centres([[0.0], [10.0]])
    s = sensitivity_gmm(X, w)
    assert np.isfinite(s).all()
    np.testing.assert_allclose(s[2:], [0.0, 0.5 / 1.0])


@pytest.mark.parametrize("k", [None])
def test_k_must_be_an_int(rows, k):
    with pytest.raises(TypeError, match="Argument 'k' has incorrect type"):
        sensitivity_gmm(rows, k=k)


def test_k_is_keyword_only(rows):
    with pytest.raises(TypeError):
        sensitivity_gmm(rows, None, 3)


def test_wrong_weight_length_fails(rows):
    with pytest.raises(ValueError):
        sensitivity_gmm(rows, np.ones(3))


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"algorithm": "lightweight"}, ValueError, r"Sensitivity must be in \['kmeans'\]"),
        ({"algorithm": None}, TypeError, "Argument 'algorithm' has incorrect type"),
    ],
)
def test_constructor_refuses(kwargs, exc, match):
    with pytest.raises(exc, match=match):
        CoresetGMM(**kwargs)


def test_coreset_passes_k_and_ignores_labels(rows, fixed_centres):
    coreset = CoresetGMM(k=3, random_state=0)
    assert coreset.algorithm == "kmeans"
    assert coreset.sensitivity_kwargs == {"k": 3}
    centres = rows[[0, 35, 55]]
    fixed_centres(centres)
    expected = reference(rows, np.ones(len(rows)), centres)
    np.testing.assert_allclose(coreset.sensitivity(rows, y=np.arange(len(rows))), expected)
    assert coreset.sensitivity_f is sensitivity_gmm


def test_unknown_sensitivity_keyword_fails_at_each_call(rows):
    coreset = CoresetGMM(n_clusters=3)
    with pytest.raises(TypeError, match="n_clusters"):
        coreset.sensitivity(rows)


def test_dictionary_round_trip_through_json(rows):
    coreset = CoresetGMM(k=3, random_state=4)
    coreset.compute_sensitivities(rows)
    idxs, weights = coreset.sample(coreset_size=20, random_state=7)
    state = json.loads(json.dumps(coreset.to_dict()))
    restored = CoresetGMM(k=3, random_state=4).set_state(state)
    np.testing.assert_array_equal(restored.sensitivities, coreset.sensitivities)
    assert restored.algorithm == "kmeans"
    again, again_w = restored.sample(coreset_size=20, random_state=7)
    np.testing.assert_array_equal(again, idxs)
    np.testing.assert_allclose(again_w, weights)


def test_seeded_coresets_give_the_same_sensitivities(rows):
    first = CoresetGMM(k=3, random_state=1).compute_sensitivities(rows).sensitivities
    second = CoresetGMM(k=3, random_state=1).compute_sensitivities(rows).sensitivities
    np.testing.assert_array_equal(first, second)
