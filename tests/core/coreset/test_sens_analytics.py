import json

import numpy as np
import pytest

from veltrane.core.coreset import sens_analytics
from veltrane.core.coreset.sens_analytics import CoresetAnalytics, sensitivity_analytics

# rows 0, 2, 4 are equal, and rows 1, 5
ROWS = np.array([[1, 2], [3, 4], [1, 2], [5, 6], [1, 2], [3, 4]])


def test_distinct_rows_and_counts_heaviest_first():
    idxs, weights = sensitivity_analytics(ROWS)
    np.testing.assert_array_equal(idxs, [0, 1, 3])
    np.testing.assert_array_equal(weights, [3, 2, 1])


def test_given_weights_keep_every_row():
    X = np.array([[1.0, 1.0], [1.0, 1.0], [2.0, 0.0]])
    idxs, weights = sensitivity_analytics(X, np.array([0.5, 2.0, 1.0]))
    np.testing.assert_array_equal(idxs, [1, 2, 0])
    np.testing.assert_array_equal(weights, [2.0, 1.0, 0.5])


def test_rows_merge_only_when_their_missing_cells_agree():
    # rows 0 and 2 had a missing cell that was filled with 0, row 1 holds a real 0
    filled = np.array([[1.0, 0.0], [1.0, 0.0], [1.0, 0.0], [2.0, 5.0]])
    missing = np.array([[False, True], [False, False], [False, True], [False, False]])
    idxs, weights = sensitivity_analytics(filled, missing=missing)
    assert dict(zip(idxs.tolist(), weights.tolist())) == {0: 2, 1: 1, 3: 1}
    assert sens_analytics.merge_key(filled, np.zeros_like(missing)) is filled


def test_no_rows():
    idxs, weights = sensitivity_analytics(np.zeros((0, 2)), np.zeros(0))
    assert idxs.shape == (0,) and weights.shape == (0,)


def test_compute_sensitivities_keeps_all_distinct_rows():
    coreset = CoresetAnalytics()
    assert coreset.compute_sensitivities(ROWS, y=np.arange(6)) is None
    np.testing.assert_array_equal(coreset.idxs, [0, 1, 3])
    np.testing.assert_array_equal(coreset.weights, [3, 2, 1])


def test_build_merges_rows_and_sums_weights():
    coreset = CoresetAnalytics()
    idxs, weights = coreset.build(ROWS, w=np.array([1.0, 0.5, 1.0, 4.0, 1.0, 0.25]), coreset_size=10)
    np.testing.assert_array_equal(idxs, [3, 0, 1])
    np.testing.assert_allclose(weights, [4.0, 3.0, 0.75])
    assert idxs is coreset.idxs and weights is coreset.weights


@pytest.mark.parametrize(
    "size, expected",
    [(None, [0, 1, 3]), (10, [0, 1, 3]), (2, [0, 1]), (0, []), (-1, [0, 1])],
)
def test_build_cuts_to_size(size, expected):
    idxs, weights = CoresetAnalytics().build(ROWS, coreset_size=size)
    np.testing.assert_array_equal(idxs, expected)
    np.testing.assert_array_equal(weights, [3, 2, 1][: len(expected)])


def test_build_from_saved_state_keeps_fractional_weights(monkeypatch):
    def unused(*args):
        raise AssertionError("rows must not be aggregated when a state is given")

    monkeypatch.setattr(sens_analytics, "aggregate_children", unused)
    idxs, weights = CoresetAnalytics().build(
        None, new_state={"idxs": [4, 7, 9], "weights": [3.9, 2.5, 1.0], "other": 1}, coreset_size=2
    )
    np.testing.assert_array_equal(idxs, [4, 7])
    assert weights.dtype == np.float64
    np.testing.assert_array_equal(weights, [3.9, 2.5])


def test_saved_state_without_weights_fails():
    with pytest.raises(KeyError):
        CoresetAnalytics().build(None, new_state={"idxs": [1]}, coreset_size=1)


def test_build_needs_coreset_size_and_accepts_unknown_keywords():
    with pytest.raises(TypeError, match="coreset_size"):
        CoresetAnalytics().build(ROWS)
    idxs, _ = CoresetAnalytics().build(ROWS, coreset_size=1, whatever=3)
    np.testing.assert_array_equal(idxs, [0])


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"n_iter": None}, "Argument 'n_iter' has incorrect type"),
        ({"iterative_threshold": None}, "float"),
        ({"resample_threshold": "0.5"}, "must be real number, not str"),
        ({"whatever": 1}, "whatever"),
    ],
)
def test_rebuild_refuses(kwargs, match):
    with pytest.raises(TypeError, match=match):
        CoresetAnalytics().rebuild(ROWS, **kwargs)


def test_rebuild_is_build():
    got = CoresetAnalytics().rebuild(ROWS, coreset_size=2, n_iter=3, iterative_threshold=1, idxs_removed=[0])
    want = CoresetAnalytics().build(ROWS, coreset_size=2)
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)


def test_constructor_keeps_keywords_and_seeds_nothing():
    coreset = CoresetAnalytics(algorithm="x", random_state=3)
    assert coreset.sensitivity_kwargs == {"algorithm": "x", "random_state": 3}
    with pytest.raises(TypeError):
        CoresetAnalytics(3)


@pytest.mark.parametrize("method", ["sample", "compute_sample", "get_cleaning_samples", "sensitivity"])
def test_sampling_road_is_closed(method):
    with pytest.raises(NotImplementedError):
        getattr(CoresetAnalytics(), method)(ROWS)


def test_dictionary_round_trip_through_json():
    coreset = CoresetAnalytics()
    coreset.build(None, new_state={"idxs": [4, 7, 9], "weights": [3.9, 2.5, 0.5]}, coreset_size=None)
    state = json.loads(json.dumps(coreset.to_dict()))
    restored = CoresetAnalytics().set_state(state)
    np.testing.assert_array_equal(restored.idxs, [4, 7, 9])
    np.testing.assert_array_equal(restored.weights, [3.9, 2.5, 0.5])
    # a restored state can be cut again
    idxs, weights = CoresetAnalytics().build(None, new_state=state, coreset_size=2)
    np.testing.assert_array_equal(weights, [3.9, 2.5])
