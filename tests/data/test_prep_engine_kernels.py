"""The processor's C++ kernels against plain numpy / scikit-learn references, over dtypes and layouts."""

import numpy as np
import pandas as pd
import pytest
from sklearn.utils.extmath import weighted_mode

from veltrane.data._prep.column_stats import (
    _fill_masked_kernel,
    _inf_to_nan_kernel,
    _scan_missing_kernel,
    count_distinct,
    weighted_column_mean,
    weighted_column_mean_or_none,
    weighted_column_means_or_none,
    weighted_column_mode,
)

DTYPES = [np.float32, np.float64, np.int32, np.int64, np.int8, np.bool_]
LAYOUTS = ["C", "F", "strided", "reversed"]
# The public functions also take a field of a packed record, whose strides are no whole number of elements.
ALL_LAYOUTS = LAYOUTS + ["record"]


def layout(a, how):
    """The same values in another memory layout."""
    if how == "C":
        return np.ascontiguousarray(a)
    if how == "F":
        return np.asfortranarray(a)
    if how == "record":
        rec = np.zeros(a.shape[0], dtype=[("pad", "i1"), ("a", a.dtype, a.shape[1:])])
        rec["a"] = a
        return rec["a"]
    if how == "strided":
        big = np.zeros((a.shape[0] * 2, a.shape[1] * 3), dtype=a.dtype)
        big[::2, ::3] = a
        return big[::2, ::3]
    return np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]


def sample(rng, dtype, n=300, d=4, levels=7):
    a = rng.integers(0, levels, size=(n, d))
    if np.dtype(dtype).kind == "f":
        a = a.astype(dtype) - np.asarray(2.5, dtype=dtype)
        a[rng.random((n, d)) < 0.1] = np.nan
        a[rng.random((n, d)) < 0.03] = np.inf
        a[rng.random((n, d)) < 0.03] = -np.inf
        a[rng.random((n, d)) < 0.03] = -0.0
    return a.astype(dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("how", LAYOUTS)
@pytest.mark.parametrize("with_mask", [True, False])
def test_scan_missing_matches_numpy(rng, dtype, how, with_mask):
    X = layout(sample(rng, dtype), how)
    mask, col_missing, col_inf = _scan_missing_kernel(X, with_mask)
    ref = np.isnan(X) | np.isinf(X)
    if with_mask:
        np.testing.assert_array_equal(mask, ref)
    else:
        assert mask is None
    np.testing.assert_array_equal(col_missing, ref.sum(axis=0))
    np.testing.assert_array_equal(col_inf, np.isinf(X).sum(axis=0))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("how", LAYOUTS)
def test_inf_to_nan_in_place(rng, dtype, how):
    X = layout(sample(rng, dtype), how)
    expected = np.where(np.isinf(X), np.nan, X)
    n_inf = int(np.isinf(X).sum())
    assert _inf_to_nan_kernel(X) == n_inf > 0
    np.testing.assert_array_equal(X, expected)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("how", LAYOUTS)
@pytest.mark.parametrize("mask_how", ["C", "F"])
def test_fill_masked_writes_each_filled_column_s_value(rng, dtype, how, mask_how):
    X = layout(sample(rng, dtype), how)
    mask = layout(np.isnan(X), mask_how)
    fill = np.array([1, 0, 1, 1], dtype=np.uint8)  # column 1 keeps its marked cells
    values = np.array([0.1, 7.0, -3.0, 1e30])  # cast to the matrix's type
    expected = X.copy()
    for j in np.flatnonzero(fill):
        expected[mask[:, j], j] = values[j]
    _fill_masked_kernel(X, mask.view(np.uint8), fill, values)
    np.testing.assert_array_equal(X, expected)


def test_fill_masked_refuses_a_mask_of_another_shape(rng):
    X = sample(rng, np.float64)
    with pytest.raises(ValueError, match="do not match"):
        _fill_masked_kernel(X, np.zeros((3, 4), np.uint8), np.ones(4, np.uint8), np.zeros(4))


@pytest.mark.parametrize("kernel", [_scan_missing_kernel, _inf_to_nan_kernel])
def test_kernels_refuse_strides_between_elements(rng, kernel):
    """A raw kernel never reads between elements: a packed record's field is refused, not misread."""
    X = layout(sample(rng, np.float64), "record")
    with pytest.raises(ValueError, match="no whole number of 8-byte elements"):
        kernel(X)


def test_scan_of_empty_matrices():
    for shape in [(0, 3), (4, 0)]:
        mask, cm, ci = _scan_missing_kernel(np.zeros(shape))
        assert mask.shape == shape and cm.sum() == 0 and ci.sum() == 0


def reference_mode(col, w):
    """scikit-learn's weighted_mode on the values of the column (NaN cells carry no value)."""
    col = np.asarray(col, dtype=np.float64)
    return weighted_mode(col, w)[0][0]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("how", ALL_LAYOUTS)
def test_weighted_mode_matches_sklearn(rng, dtype, how):
    X = sample(rng, dtype)
    if X.dtype.kind == "f":
        X[np.isinf(X)] = 1
    X = layout(X, how)
    w = rng.integers(0, 4, size=X.shape[0]).astype(np.float32)
    for j in range(X.shape[1]):
        got = weighted_column_mode(X[:, j], w)
        assert float(got) == reference_mode(X[:, j], w)
        assert np.asarray(got).dtype == X.dtype  # the value comes from the column, in its dtype


@pytest.mark.parametrize(
    "values, weights, expected",
    [
        ([1.0, 2.0, 2.0, 1.0], [1, 1, 1, 1], 1.0),  # tie: the smaller value
        ([3.0, np.nan, np.nan, 3.0], [1, 5, 5, 1], 3.0),  # NaN never wins
        ([4.0, 5.0], [0, 0], 0.0),  # no weight at all
        ([np.nan, np.nan], [1, 1], 0.0),  # nothing but NaN
        ([-0.0, 0.0, 1.0], [1, 1, 1.5], 0.0),  # -0.0 and 0.0 are one value
        ([2**62 + 1, 2**62], [1, 1], 2**62),  # large integers are not rounded through floats
    ],
)
def test_weighted_mode_table(values, weights, expected):
    dtype = np.int64 if isinstance(values[0], int) else np.float64
    assert weighted_column_mode(np.array(values, dtype=dtype), np.array(weights, dtype=np.float32)) == expected


def test_weighted_mode_of_object_columns():
    col = np.array(["b", None, "a", "b", "a", np.nan], dtype=object)
    assert weighted_column_mode(col, np.ones(6)) == "a"
    assert weighted_column_mode(col, np.array([1, 9, 1, 1, 0, 9.0])) == "b"
    assert weighted_column_mode(col, np.zeros(6)) == 0.0


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64, object])
@pytest.mark.parametrize("how", ALL_LAYOUTS)
def test_weighted_mean_matches_numpy(rng, dtype, how):
    base = sample(rng, np.float64)
    base[np.isinf(base)] = 7.5
    X = layout(base.astype(dtype) if dtype is not np.int64 else np.nan_to_num(base).astype(dtype), how)
    if dtype is object:
        X[0, 0] = None
    w = rng.random(X.shape[0]).astype(np.float32)
    for j in range(X.shape[1]):
        col = np.asarray(X[:, j], dtype=np.float64)
        present = ~np.isnan(col)
        ref = np.average(col[present], weights=w[present].astype(np.float64))
        assert weighted_column_mean(X[:, j], w) == pytest.approx(ref, rel=1e-6)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, object])
@pytest.mark.parametrize("how", ALL_LAYOUTS)
def test_weighted_means_of_many_columns_equal_each_column_s_own(rng, dtype, how):
    """The means of several columns, read in one pass over the matrix, carry the bits of each column's own pass
    (columns in any order, one twice); a column whose present cells weigh nothing has none."""
    base = sample(rng, np.float64, d=6)
    base[np.isinf(base)] = 7.5
    base[:, 4] = np.nan
    X = layout(base.astype(dtype), how)
    w = rng.random(X.shape[0]).astype(np.float32)
    columns = [5, 0, 3, 3, 4, 1]
    got = weighted_column_means_or_none(X, columns, w)
    assert got == [weighted_column_mean_or_none(X[:, j], w) for j in columns]
    assert got[4] is None and all(isinstance(v, float) for k, v in enumerate(got) if k != 4)
    assert weighted_column_means_or_none(X, [], w) == []


def test_weighted_mean_without_weight_fails_like_numpy():
    with pytest.raises(ZeroDivisionError):
        weighted_column_mean(np.array([np.nan, 2.0]), np.array([1.0, 0.0]))
    with pytest.raises(ZeroDivisionError):
        np.average(np.array([2.0]), weights=np.array([0.0]))


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.int64, np.uint8, object])
@pytest.mark.parametrize("how", ["C", "strided", "reversed"])
@pytest.mark.parametrize("cap", [0, 1, 3, 8, 50])
def test_count_distinct_matches_pandas(rng, dtype, how, cap):
    X = layout(sample(rng, np.float64 if dtype is object else dtype), how)
    if dtype is object:
        X = X.astype(object)
    for j in range(X.shape[1]):
        assert count_distinct(X[:, j], cap) == min(len(pd.unique(X[:, j])), cap)


def test_count_distinct_stops_at_cap():
    col = np.arange(1_000_000, dtype=np.float64)
    assert count_distinct(col, 10) == 10
    assert count_distinct(np.array([np.nan, np.nan, -0.0, 0.0]), 10) == 2


def _arrow_text(kind):
    """Text held by Arrow, in the shapes a column of pandas' strings takes."""
    import pyarrow as pa

    rng = np.random.default_rng(2)
    words = ["a", "", "bb", "ünï", "a" * 20, "a" * 19 + "b", None, "twelve bytes"]
    cells = [words[i] for i in rng.integers(0, len(words), 3000)]
    if kind == "many values":  # the table grows
        cells = [None if i % 97 == 0 else f"value {i % 1500}" for i in range(5000)]
    if kind == "one letter apart":  # texts of every length, each a copy of another but for one letter anywhere
        alike = [("x" * length, length) for length in range(25)]
        texts = [t[:k] + "y" + t[k + 1 :] for t, length in alike for k in range(length)] + [t for t, _ in alike]
        cells = [texts[i] for i in rng.integers(0, len(texts), 5000)]
    if kind == "chunks":
        return pa.chunked_array(
            [
                pa.array(cells[:1000], pa.large_string()),
                pa.array(cells[1000:1001], pa.large_string()),
                pa.array(cells[1001:], pa.large_string()),
            ]
        )
    if kind == "sliced":
        return pa.array(cells, pa.string()).slice(7, 2000)
    if kind == "no missing":
        return pa.array([c for c in cells if c is not None], pa.large_string())
    if kind == "all missing":
        return pa.array([None] * 50, pa.large_string())
    return pa.array(cells, pa.large_string() if kind != "string" else pa.string())


@pytest.mark.parametrize(
    "kind",
    ["large string", "string", "chunks", "sliced", "many values", "one letter apart", "no missing", "all missing"],
)
def test_arrow_text_codes_equal_pandas_factorize(kind):
    from veltrane.core._factorize import arrow_text_codes

    array = _arrow_text(kind)
    codes, distinct = arrow_text_codes(array)
    expected_codes, expected = pd.factorize(pd.Series(pd.arrays.ArrowStringArray(array)))
    np.testing.assert_array_equal(codes, expected_codes)
    assert distinct.dtype == object and list(distinct) == list(np.asarray(expected, dtype=object))


def test_arrow_text_codes_take_text_only():
    import pyarrow as pa

    from veltrane.core._factorize import arrow_text_codes

    assert arrow_text_codes(pa.array([1, 2])) is None
