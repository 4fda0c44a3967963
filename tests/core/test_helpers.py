import numpy as np
import pytest

from veltrane.core.helpers import aggregate_children, align_arrays_by_key


def _reference(X, w):
    groups = {}
    for i, row in enumerate(map(tuple, X)):
        first, total = groups.get(row, (i, 0.0))
        groups[row] = (first, total + w[i])
    return sorted(groups.values(), key=lambda t: (-t[1], t[0]))


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64])
def test_aggregate_children_matches_reference(rng, dtype):
    X = rng.integers(0, 3, (300, 2)).astype(dtype)
    w = rng.random(300)
    idxs, weights = aggregate_children(X, w)
    ref = _reference(X, w)
    np.testing.assert_array_equal(idxs, [r[0] for r in ref])
    np.testing.assert_allclose(weights, [r[1] for r in ref])
    assert weights.sum() == pytest.approx(w.sum())


def test_aggregate_children_counts_and_empty():
    X = np.array([[1, 2], [3, 4], [1, 2], [5, 6], [1, 2], [3, 4]])
    idxs, weights = aggregate_children(X, None)
    np.testing.assert_array_equal(idxs, [0, 1, 3])
    np.testing.assert_array_equal(weights, [3, 2, 1])
    idxs, weights = aggregate_children(np.empty((0, 2)), np.empty(0))
    assert idxs.size == weights.size == 0


def test_align_arrays_by_key():
    ref = (np.array([10, 20, 30, 40]), np.array(["a", "b", "c", "d"]))
    keys = np.array([40, 99, 10, 30])
    X = np.arange(8).reshape(4, 2)
    (ref_keys, ref_vals), (k, x, y) = align_arrays_by_key(ref, (keys, X, None))
    np.testing.assert_array_equal(k, [10, 30, 40])
    np.testing.assert_array_equal(x, X[[2, 3, 0]])
    assert y is None
    np.testing.assert_array_equal(ref_keys, [10, 30, 40])
    np.testing.assert_array_equal(ref_vals, ["a", "c", "d"])
    with pytest.raises(ValueError, match="unique"):
        align_arrays_by_key(ref, (np.array([1, 1]), None))


def test_aggregate_children_merges_equal_text_rows_built_apart():
    rows = np.array([["abc", 1], ["".join(["a", "bc"]), 1], ["x", 2]], dtype=object)
    assert rows[0, 0] is not rows[1, 0]
    idxs, weights = aggregate_children(rows, np.array([1.0, 2.0, 0.5]))
    np.testing.assert_array_equal(idxs, [0, 2])
    np.testing.assert_array_equal(weights, [3.0, 0.5])
