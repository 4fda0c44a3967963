"""Labels coded and counted once: the counts handed along with the codes, and the counting helpers that read them."""

import numpy as np
import pytest

from veltrane.core._factorize import counting_groups, int_extremes, small_range_present
from veltrane.core._labels import _label_codes
from veltrane.core.coreset.sens_lg import CoresetLG


@pytest.mark.parametrize(
    "labels, dtype",
    [
        ([1, 0, 1, 1, 0, 1], np.int64),  # two values: coded by one compiled pass
        ([2**40 + 1, 2**40, 2**40 + 1], np.int64),
        ([-3, 40, -3, 12, 40, 40, 5], np.int64),  # sparse over a short range
        ([5, 5, 5], np.int64),  # one value
        ([-128, -127, -128], np.int8),
        ([True, False, True], np.bool_),
        ([6, 5, 6, 9], np.uint8),
        ([2.5, -1.0, 2.5], np.float64),
        (["b", "a", "b", "c"], object),
        ([0, 2**50], np.int64),  # a span too wide to count: hashed
    ],
)
def test_counted_label_codes_are_the_codes_and_their_counts(labels, dtype):
    y = np.array(labels, dtype=dtype)
    classes, codes = _label_codes(y)
    got_classes, got_codes, counts = _label_codes(y, counted=True)
    np.testing.assert_array_equal(got_classes, classes)
    np.testing.assert_array_equal(got_codes, codes)
    np.testing.assert_array_equal(counts, np.bincount(np.ravel(codes), minlength=len(classes)))
    want_classes, want_codes = np.unique(y, return_inverse=True)
    np.testing.assert_array_equal(classes, want_classes)
    np.testing.assert_array_equal(np.ravel(codes), want_codes.ravel())


@pytest.mark.parametrize("n_codes", [1, 2, 3, 7])
@pytest.mark.parametrize("n", [0, 1, 1000])
def test_counting_groups_given_the_counts_is_the_counting_sort(rng, n_codes, n):
    codes = rng.integers(n_codes, size=n)
    want_order, want_bounds = counting_groups(codes, n_codes)
    order, bounds = counting_groups(codes, n_codes, np.bincount(codes, minlength=n_codes))
    np.testing.assert_array_equal(bounds, want_bounds)
    np.testing.assert_array_equal(order, want_order)
    np.testing.assert_array_equal(order, np.argsort(codes, kind="stable"))


@pytest.mark.parametrize(
    "codes, n_codes, counts",
    [
        ([0, 1, 1], 2, [2, 1]),  # counts of the right total, wrong split
        ([0, 1, 1], 2, [1, 1]),  # a total short of the rows
        ([0, 2, 1], 2, [1, 2]),  # a code beyond the range, counted as if it were in it
        ([0, -1, 1], 2, [1, 2]),
        ([0, 2, 1, 1], 3, [1, 3, 0]),
        ([0, 2, 5, 1], 3, [1, 1, 2]),
        ([0, 2, 2, 1], 3, [2, -1, 3]),  # a negative count
        ([0, 1], 2, [1, 1, 0]),  # counts of another number of codes
    ],
)
def test_counting_groups_refuses_counts_that_are_not_those_of_the_codes(codes, n_codes, counts):
    with pytest.raises(ValueError, match="match their counts"):
        counting_groups(np.array(codes), n_codes, np.array(counts))


@pytest.mark.parametrize(
    "labels",
    [
        [3, 1, 3, 2, 1],
        [-7, 0, -7],
        [9],
        [2**62, 2**62 + 5],
        list(range(100, 0, -3)) * 2,
        [600, 0, 300, 0],  # a value far from the first: the extremes taken first
        [0, 300, -300, 511, -512],  # the ends of the window around the first
        [0, 512],
        [2**63 - 1, 2**63 - 3],  # near int64's ends, where no window around the first fits
        [-(2**63), -(2**63) + 2],
    ],
)
def test_small_range_present_is_the_distinct_values(labels):
    y = np.array(labels, dtype=np.int64)
    np.testing.assert_array_equal(small_range_present(y, 4 * y.size + 1024), np.unique(y))
    assert int_extremes(y) == (y.min(), y.max())
    strided = np.repeat(y, 2)[::2]  # the labels of every other row of a wider array
    np.testing.assert_array_equal(small_range_present(strided, 4 * y.size + 1024), np.unique(y))
    classes, codes, counts = _label_codes(strided, counted=True)
    want_classes, want_codes, want_counts = np.unique(y, return_inverse=True, return_counts=True)
    np.testing.assert_array_equal(classes, want_classes)
    np.testing.assert_array_equal(codes, want_codes.ravel())
    np.testing.assert_array_equal(counts, want_counts)


def test_int_extremes_of_the_int64_range_and_of_nothing():
    big = np.array([0, np.iinfo(np.int64).max, np.iinfo(np.int64).min, 5], dtype=np.int64)
    assert int_extremes(big) == (np.iinfo(np.int64).min, np.iinfo(np.int64).max)
    assert int_extremes(np.empty(0, dtype=np.int64)) is None


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 7, 8, 9, 1001])
def test_int_extremes_wherever_they_stand(rng, n):
    y = rng.integers(-(2**40), 2**40, size=n)
    assert int_extremes(y) == (y.min(), y.max())
    for at in {0, n // 2, n - 1}:  # each extreme alone at the start, in the middle and in the tail of four
        z = y.copy()
        z[at] = np.iinfo(np.int64).min
        assert int_extremes(z) == (z.min(), z.max())
        z[at] = np.iinfo(np.int64).max
        assert int_extremes(z) == (z.min(), z.max())


@pytest.mark.parametrize(
    "labels, limit",
    [
        ([], 10),
        ([0, 10], 10),  # a span of 11 numbers
        ([np.iinfo(np.int64).min, np.iinfo(np.int64).max], 1 << 20),  # beyond what int64 holds as a difference
        ([np.iinfo(np.int64).max, -1], 1 << 20),
    ],
)
def test_small_range_present_leaves_wide_spans_to_hashing(labels, limit):
    assert small_range_present(np.array(labels, dtype=np.int64), limit) is None


@pytest.fixture
def scored(rng):
    """A pilot-scored LG coreset of two unequal classes (its labels coded and counted by the scoring)."""
    n = 3000
    X = rng.normal(size=(n, 4))
    y = (rng.random(n) < 0.2).astype(np.int64) * 5 + 2  # labels 2 and 7
    coreset = CoresetLG(random_state=0)
    coreset.compute_sensitivities(X, y)
    return coreset, y


def _sample(coreset):
    return coreset.sample(coreset_size=200, random_state=np.random.default_rng(3))


def test_scored_coreset_keeps_the_counts_of_its_codes(scored):
    coreset, y = scored
    classes, codes = coreset.class_codes()
    np.testing.assert_array_equal(classes, [2, 7])
    np.testing.assert_array_equal(coreset._class_counts(), [np.sum(y == 2), np.sum(y == 7)])
    assert coreset._kept_class_counts() is not None  # kept from the coding, not counted again


@pytest.mark.parametrize("change", ["none", "codes replaced", "codes changed in place", "state restored"])
def test_sample_with_kept_counts_is_the_sample_of_recounted_codes(scored, change):
    coreset, y = scored
    if change == "codes replaced":
        coreset.y_encoded = 1 - coreset.y_encoded
    elif change == "codes changed in place":
        coreset.y_encoded[:40] = 1 - coreset.y_encoded[:40]
    elif change == "state restored":
        coreset.set_state(coreset.to_dict(to_list=False))
    got_idx, got_w = _sample(coreset)
    fresh = CoresetLG(random_state=0)
    fresh.set_state(coreset.to_dict(to_list=False))  # the same codes, nothing counted
    assert fresh._kept_class_counts() is None
    want_idx, want_w = _sample(fresh)
    np.testing.assert_array_equal(got_idx, want_idx)
    np.testing.assert_array_equal(got_w, want_w)
    if change != "codes changed in place":  # the kept counts are those of the codes as they were coded
        _, codes = coreset.class_codes()
        np.testing.assert_array_equal(coreset._class_counts(), np.bincount(codes, minlength=2))
