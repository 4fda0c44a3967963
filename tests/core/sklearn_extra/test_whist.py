import numpy as np
import pytest

from veltrane.core.sklearn_extra.whist import per_feature_weighted_histograms, proj, weighted_histogram


class ScriptedSampler:
    """Sampler whose picks, weights and labels are fixed in advance; records every construction."""

    built = []

    def __init__(self, idxs, weights, labels):
        self.idxs_in, self.weights_in, self.labels = idxs, weights, labels
        ScriptedSampler.built.append(self)

    def fit(self, X):
        self.fitted_on = X
        self.idxs = np.asarray(self.idxs_in)
        self.weights = np.asarray(self.weights_in, dtype=float)

    def predict(self, rows):
        self.predicted_on = rows
        labels = self.labels
        if callable(labels):
            labels = labels(rows)
        return np.asarray(labels)


@pytest.fixture(autouse=True)
def _reset_sampler():
    ScriptedSampler.built = []


@pytest.mark.parametrize(
    "labels, weights, expected",
    [
        ([0, 2, 0], [1.5, 2.0, 0.5], [2.0, 0.0, 2.0]),
        ([1, 1, 1], [1.0, 2.0, 3.0], [0.0, 6.0]),
        ([0, 0, 1], [0.0, 0.0, 4.0], [0.0, 4.0]),
    ],
)
def test_weighted_histogram_sums_weights_per_label(labels, weights, expected):
    X = np.arange(12.0).reshape(6, 2)
    h = weighted_histogram(X, ScriptedSampler, idxs=[5, 1, 3], weights=weights, labels=labels)
    np.testing.assert_allclose(h, expected)
    sampler = ScriptedSampler.built[0]
    # fitted on every row, predicted on the sampled rows only, in the order of idxs
    np.testing.assert_array_equal(sampler.fitted_on, X)
    np.testing.assert_array_equal(sampler.predicted_on, X[[5, 1, 3]])


def test_weighted_histogram_copies_input():
    X = [[1.0], [2.0]]
    weighted_histogram(X, ScriptedSampler, idxs=[0], weights=[1.0], labels=[0])
    assert isinstance(ScriptedSampler.built[0].fitted_on, np.ndarray)


@pytest.mark.parametrize(
    "labels, weights, exc",
    [([0, -1], [1.0, 1.0], ValueError), ([0, 1], [1.0], ValueError), ([0.5, 1.0], [1.0, 1.0], TypeError)],
)
def test_weighted_histogram_rejects_bad_labels(labels, weights, exc):
    with pytest.raises(exc):
        weighted_histogram(np.ones((3, 1)), ScriptedSampler, idxs=[0, 1], weights=weights, labels=labels)


def test_per_feature_one_sampler_per_column():
    X = np.array([[0.0, 10.0], [1.0, 11.0], [2.0, 12.0]])
    out = per_feature_weighted_histograms(X, ScriptedSampler, idxs=[0, 2], weights=[1.0, 3.0], labels=[1, 0])
    np.testing.assert_allclose(out, [[3.0, 1.0], [3.0, 1.0]])
    assert len(ScriptedSampler.built) == 2
    # each sampler sees its own column, as a one-column matrix
    for j, sampler in enumerate(ScriptedSampler.built):
        np.testing.assert_array_equal(sampler.fitted_on, X[:, [j]])


def test_per_feature_single_feature_is_one_row():
    out = per_feature_weighted_histograms(
        np.array([[1.0], [2.0]]), ScriptedSampler, idxs=[0], weights=[2.0], labels=[1]
    )
    assert out.shape == (1, 2)
    np.testing.assert_allclose(out, [[0.0, 2.0]])


def test_per_feature_ragged_histograms_are_padded():
    # first column's rows land in clusters up to 2, the second column's in cluster 0 only
    def by_value(rows):
        return np.where(rows[:, 0] < 10, rows[:, 0], 0).astype(int)

    X = np.array([[0.0, 10.0], [1.0, 11.0], [2.0, 12.0]])
    out = per_feature_weighted_histograms(X, ScriptedSampler, idxs=[0, 1, 2], weights=[1.0, 2.0, 4.0], labels=by_value)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, [[1.0, 2.0, 4.0], [7.0, 0.0, 0.0]])


def test_per_feature_needs_two_dimensional_data():
    with pytest.raises(IndexError):
        per_feature_weighted_histograms(np.arange(3.0), ScriptedSampler, idxs=[0], weights=[1.0], labels=[0])


class FixedKMeans:
    def __init__(self, labels, centers):
        self.labels = np.asarray(labels)
        self.cluster_centers_ = np.asarray(centers)
        self.n_clusters = len(centers)

    def predict(self, P):
        return self.labels


@pytest.mark.parametrize(
    "P, labels, expected",
    [
        (np.zeros((3, 2)), [1, 0, 1], [[2.5, 3.5], [0.25, 1.5], [2.5, 3.5]]),
        (np.zeros((3, 2), dtype=np.int64), [1, 0, 1], [[2, 3], [0, 1], [2, 3]]),
        (np.zeros((3, 2), dtype=np.float32), [0, 5, -1], [[0.25, 1.5], [0.0, 0.0], [0.0, 0.0]]),
    ],
)
def test_proj_replaces_rows_by_centres(P, labels, expected):
    out = proj(P, FixedKMeans(labels, [[0.25, 1.5], [2.5, 3.5]]))
    assert out.dtype == P.dtype and out.shape == P.shape
    np.testing.assert_array_equal(out, np.asarray(expected, dtype=P.dtype))


def test_proj_with_sklearn_kmeans(rng):
    from sklearn.cluster import KMeans

    P = np.vstack([rng.normal(0, 0.1, (20, 2)), rng.normal(5, 0.1, (20, 2))])
    km = KMeans(n_clusters=2, n_init=1, random_state=0).fit(P)
    np.testing.assert_allclose(proj(P, km), km.cluster_centers_[km.predict(P)])
