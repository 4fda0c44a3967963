import sys

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from veltrane.core import array_ops as ao
from veltrane.core.array_ops import (
    argisin,
    check_random_state,
    check_same_length,
    delete_and_shift,
    expand_and_select,
    filter_missing_and_inf,
    group_by_label,
    group_rows,
    inclusion_probabilities,
    intersect1d,
    isin_select,
    multinomial_draws,
    normalize_probs,
    np_concatenate,
    np_hstack,
    pd_factorize,
    reindex_after_delete,
    setdiff1d,
    shift_indexes,
    systematic_sample,
    unique,
    unique_1d_pd,
    unique_2d_hash,
)

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


def assert_tuple_equal(got, expected):
    assert isinstance(got, tuple)
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        np.testing.assert_array_equal(g, e)


# ---------------------------------------------------------------------------------------------------------------------
# unique and its engines
# ---------------------------------------------------------------------------------------------------------------------


def first_positions_reference(x):
    """Sorted distinct values of x (NaN last, once) with first position, codes and counts, by plain loops."""
    x = np.asarray(x)
    keys = ["nan" if (isinstance(v, float) and v != v) else v for v in x.tolist()]
    distinct = sorted(set(k for k in keys if k != "nan"))
    if "nan" in keys:
        distinct.append("nan")
    pos = {k: i for i, k in enumerate(distinct)}
    codes = np.array([pos[k] for k in keys], dtype=np.int64)
    first = np.array([keys.index(k) for k in distinct], dtype=np.int64)
    counts = np.bincount(codes, minlength=len(distinct))
    return codes, first, counts


def test_unique_without_flags_keeps_first_appearance_order():
    np.testing.assert_array_equal(unique(np.array([3, 1, 3, 2])), [3, 1, 2])
    np.testing.assert_array_equal(unique(pd.Series([3, 1, 3, 2])), [3, 1, 2])
    got = unique(np.array([2.0, np.nan, 1.0, np.nan]))
    assert len(got) == 3 and np.isnan(got[1])


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"return_counts": True}, ([1, 2, 3], [1, 1, 2])),
        ({"return_index": True}, ([1, 2, 3], [1, 3, 0])),
        ({"return_inverse": True}, ([1, 2, 3], [2, 0, 2, 1])),
        ({"return_index": True, "return_counts": True}, ([1, 2, 3], [1, 3, 0], [1, 1, 2])),
        (
            {"return_counts": True, "return_index": True, "return_inverse": True},
            ([1, 2, 3], [1, 3, 0], [2, 0, 2, 1], [1, 1, 2]),
        ),
        ({"return_counts": 1, "return_index": "yes"}, ([1, 2, 3], [1, 3, 0], [1, 1, 2])),
    ],
)
def test_unique_flags_give_parts_in_fixed_order(kwargs, expected):
    assert_tuple_equal(unique(np.array([3, 1, 3, 2]), **kwargs), expected)


def test_unique_second_positional_argument_asks_for_counts():
    assert_tuple_equal(unique(np.array([3, 1, 3, 2]), True), ([1, 2, 3], [1, 1, 2]))


@pytest.mark.parametrize(
    "x",
    [
        np.array([], dtype=np.float64),
        np.array([7], dtype=np.int64),
        np.array([1.0, np.nan, 1.0, np.nan, -0.5, np.nan]),
        np.array([5, 5, 5, 5]),
        np.array(["b", "a", "c", "a", "b"], dtype=object),
        np.random.default_rng(3).integers(0, 7, size=2000),
        np.random.default_rng(4).integers(-3, 3, size=500).astype(np.float32),
        np.arange(40)[::-3],
    ],
    ids=["empty", "one", "nan", "constant", "object", "many-repeats", "float32", "strided"],
)
def test_unique_all_parts_match_reference(x):
    uniq, idx, inv, counts = unique(x, return_counts=True, return_index=True, return_inverse=True)
    codes, first, n = first_positions_reference(x)
    np.testing.assert_array_equal(idx, first)
    np.testing.assert_array_equal(inv, codes)
    np.testing.assert_array_equal(counts, n)
    assert idx.dtype == np.int_ and counts.dtype == np.int64
    np.testing.assert_array_equal(np.asarray(uniq)[inv], x)


def test_unique_first_positions_are_first_occurrences_under_heavy_repetition():
    # Many repeats per value: the first position must be the smallest, whatever the order of writes.
    x = np.random.default_rng(5).integers(0, 3, size=100_000)
    _, idx = unique(x, return_index=True)
    np.testing.assert_array_equal(idx, [np.argmax(x == v) for v in range(3)])


def test_unique_1d_pd_leaves_missing_values_out():
    x = np.array([3.0, 1.0, 3.0, np.nan, 2.0])
    # the category engine leaves missing values out of the distinct values and codes them -1
    assert_tuple_equal(
        unique_1d_pd(x, return_inverse=True, return_index=True, return_counts=True),
        ([1, 2, 3], [1, 4, 0], [2, 0, 2, -1, 1], [1, 1, 2]),
    )


@pytest.mark.parametrize(
    "x", [np.array(["b", "a", "b", "c"], dtype=object), np.array([20, 10, 20, 30])], ids=["labels", "integers"]
)
def test_unique_1d_pd_looks_up_by_label(x):
    uniq, idx, inv, counts = unique_1d_pd(x, return_inverse=True, return_index=True, return_counts=True)
    np.testing.assert_array_equal(uniq, np.unique(x))
    np.testing.assert_array_equal(idx, [1, 0, 3])
    np.testing.assert_array_equal(inv, [1, 0, 1, 2])
    np.testing.assert_array_equal(counts, [1, 2, 1])


def test_unique_1d_pd_documentation_string():
    assert unique_1d_pd.__doc__ == "Return unique, first found index of the unique and inverse to reconstruct the array"


def test_unique_1d_pd_without_flags_and_for_booleans():
    np.testing.assert_array_equal(unique_1d_pd(np.array([3, 1, 3])), [1, 3])
    b = np.array([True, False, True, True])
    for flags in [{}, {"return_index": True}, {"return_inverse": True, "return_counts": True}]:
        got, want = unique_1d_pd(b, **flags), np.unique(b, **flags)
        if isinstance(want, tuple):
            assert_tuple_equal(got, want)
        else:
            np.testing.assert_array_equal(got, want)


def test_pd_factorize_sorts_and_keeps_missing_values(monkeypatch):
    seen = {}

    def fake_factorize(a, sort, **kwargs):
        seen.update(kwargs, sort=sort)
        return "codes", "uniques"

    monkeypatch.setattr(pd, "factorize", fake_factorize)
    assert pd_factorize([1]) == ("codes", "uniques")
    assert seen == {"use_na_sentinel": None, "sort": True}


# ---------------------------------------------------------------------------------------------------------------------
# distinct rows
# ---------------------------------------------------------------------------------------------------------------------


def rows_reference(a):
    """Groups of equal-byte rows in order of first appearance, from numpy's sort-based unique on a void view."""
    m = np.ascontiguousarray(a).reshape(len(a), int(np.prod(a.shape[1:])))
    if m.shape[1] == 0:  # rows without bytes are all alike
        n = len(m)
        return np.zeros(min(n, 1), dtype=np.int64), np.zeros(n, dtype=np.int64), np.array([n] if n else [])
    if m.dtype.hasobject:  # by value: a dictionary of row tuples in order of first appearance
        groups, first, codes = {}, [], []
        for i, row in enumerate(map(tuple, m)):
            if row not in groups:
                groups[row] = len(first)
                first.append(i)
            codes.append(groups[row])
        codes = np.asarray(codes, dtype=np.int64)
        return np.asarray(first, dtype=np.int64), codes, np.bincount(codes)
    b = np.ascontiguousarray(m).view(np.dtype((np.void, m.dtype.itemsize * m.shape[1]))).ravel()
    _, first, inv, counts = np.unique(b, return_index=True, return_inverse=True, return_counts=True)
    order = np.argsort(first)
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    return first[order], rank[inv.ravel()], counts[order]


def _row_cases():
    rng = np.random.default_rng(11)
    dup = rng.integers(0, 3, size=(300, 4)).astype(np.float64)
    nan_rows = np.array([[np.nan, 1.0], [np.nan, 1.0], [1.0, np.nan], [np.nan, 1.0]])
    signed_zero = np.array([[0.0, 1.0], [-0.0, 1.0], [0.0, 1.0]])
    s1, s2 = "a" * 3, "".join(["a", "aa"])
    return {
        "empty": np.empty((0, 3)),
        "one-row": np.array([[1.0, 2.0, 3.0]]),
        "no-columns": np.empty((4, 0)),
        "float64-dups": dup,
        "float32": dup.astype(np.float32),
        "int64": rng.integers(0, 2, size=(200, 3)),
        "int8-odd-width": rng.integers(0, 2, size=(200, 13)).astype(np.int8),
        "int16-3": rng.integers(0, 2, size=(100, 3)).astype(np.int16),
        "complex": (dup[:, :2] + 1j * dup[:, 2:]),
        "text": np.array([["ab", "c"], ["ab", "c"], ["ab", "cd"]]),
        "object": np.array([[s1, 1], [s1, 1], [s2, 1]], dtype=object),
        "object-equal-text": np.array(
            [["a" * 3, 1], ["".join(["a", "aa"]), 1], ["b", 2], ["".join("b"), 2]], dtype=object
        ),
        "nan": nan_rows,
        "signed-zero": signed_zero,
        "fortran": np.asfortranarray(dup),
        "column-step": dup[:, ::2],
        "row-step": dup[::3],
        "reversed": dup[::-1, ::-1],
        "one-dimensional": rng.integers(0, 5, size=50),
        "three-dimensional": rng.integers(0, 2, size=(60, 2, 2)).astype(np.float64),
        "read-only": np.broadcast_to(np.array([1.0, 2.0]), (5, 2)),
        "all-distinct": rng.standard_normal((500, 3)),
    }


ROW_CASES = _row_cases()


@pytest.mark.parametrize("name", list(ROW_CASES))
def test_group_rows_matches_reference(name):
    a = ROW_CASES[name]
    first, codes, counts = group_rows(a)
    ref_first, ref_codes, ref_counts = rows_reference(a)
    np.testing.assert_array_equal(first, ref_first)
    np.testing.assert_array_equal(codes, ref_codes)
    np.testing.assert_array_equal(counts, ref_counts)
    assert first.dtype == codes.dtype == counts.dtype == np.int64
    rows = unique_2d_hash(a)[0]
    assert rows.dtype == a.dtype and rows.shape == a[ref_first].shape
    assert rows.tobytes() == a[ref_first].tobytes()


_SMALL_FLOATS = st.sampled_from([0.0, -0.0, 1.0, np.nan])
ROW_ELEMENTS = {np.float64: _SMALL_FLOATS, np.float32: _SMALL_FLOATS, np.int16: st.integers(0, 1)}


@st.composite
def small_matrices(draw):
    """Matrices over a tiny alphabet (so rows repeat), with NaN and -0.0 among the floats."""
    dtype = draw(st.sampled_from(list(ROW_ELEMENTS)))
    shape = draw(hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=12))
    return draw(hnp.arrays(dtype, shape, elements=ROW_ELEMENTS[dtype]))


@settings(max_examples=60, deadline=None)
@given(a=small_matrices(), row_step=st.sampled_from([1, 2, -1]), col_step=st.sampled_from([1, 2, -1]))
def test_group_rows_invariants(a, row_step, col_step):
    view = a[::row_step, ::col_step]
    got = group_rows(view)
    for g, r in zip(got, rows_reference(view)):
        np.testing.assert_array_equal(g, r)


def test_group_rows_many_distinct_rows_then_repeats():
    # enough distinct rows for the table to grow large, followed by rows seen before
    rng = np.random.default_rng(6)
    distinct = np.unique(rng.integers(0, 2**40, size=(150_000, 2)), axis=0)[:100_000]
    a = np.concatenate([rng.permutation(distinct), distinct[rng.integers(0, 100_000, size=50_000)]])
    for g, r in zip(group_rows(a), rows_reference(a)):
        np.testing.assert_array_equal(g, r)


@pytest.mark.parametrize("bits", [0, 1, 3])
@pytest.mark.parametrize("name", ["float64-dups", "int8-odd-width", "column-step", "all-distinct", "signed-zero"])
def test_colliding_row_hashes_never_merge_distinct_rows(name, bits):
    # With only a few hash bits almost every pair of rows collides; the byte comparison must keep them apart.
    a = ROW_CASES[name]
    got = ao._group_rows(a, bits)
    for g, r in zip(got, rows_reference(a)):
        np.testing.assert_array_equal(g, r)


def test_distinct_rows_by_bytes_signed_zero_and_nan():
    rows, counts = unique_2d_hash(ROW_CASES["signed-zero"], return_counts=True)
    assert len(rows) == 2 and sorted(counts) == [1, 2]
    rows, idx, counts = unique_2d_hash(ROW_CASES["nan"], return_index=True, return_counts=True)
    np.testing.assert_array_equal(idx, [0, 2])
    np.testing.assert_array_equal(counts, [3, 1])


@pytest.mark.parametrize(
    "flags, n_parts",
    [
        ({}, 1),
        ({"return_index": True}, 2),
        ({"return_counts": True, "return_index": True}, 3),
        ({"return_inverse": True, "return_index": True, "return_counts": True}, 4),
    ],
)
def test_unique_2d_hash_layout(flags, n_parts):
    a = np.array([[1, 2], [3, 4], [1, 2], [5, 6], [3, 4]])
    got = unique_2d_hash(a, **flags)
    assert isinstance(got, tuple) and len(got) == n_parts
    rows = got[0]
    assert rows.dtype == a.dtype
    if flags.get("return_index"):
        np.testing.assert_array_equal(rows, a[got[1]])
    if flags.get("return_inverse"):
        np.testing.assert_array_equal(rows[got[2]], a)
    if flags.get("return_counts"):
        np.testing.assert_array_equal(got[-1], [2, 2, 1])


def test_unique_2d_hash_refuses_rows_without_bytes():
    with pytest.raises(AttributeError):
        unique_2d_hash([[1, 2], [1, 2]])
    with pytest.raises(TypeError):
        unique_2d_hash(np.float64(1.0))


# ---------------------------------------------------------------------------------------------------------------------
# argument checks and numpy joins
# ---------------------------------------------------------------------------------------------------------------------


def test_check_random_state_forms():
    assert check_random_state(None) is not check_random_state(None)
    g = np.random.default_rng(1)
    assert check_random_state(g) is g
    np.testing.assert_array_equal(check_random_state(7).random(3), check_random_state(7).random(3))
    np.testing.assert_array_equal(check_random_state(True).random(2), np.random.default_rng(1).random(2))


@pytest.mark.parametrize("value", [3.0, np.int64(3), np.random.RandomState(0), "3"])
def test_check_random_state_refuses_other_forms(value):
    with pytest.raises(ValueError, match=r"^Random state must be np\.random\.Generator or int $"):
        check_random_state(value)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "At least one array required as input"),
        ((None,), {"allow_None": False}, None),
        (([1, 2], None, [3, 4]), {}, None),
        (([1, 2], None, [3, 4]), {"allow_None": False}, "Found array that is None"),
        ((None, None), {}, None),
        ((np.zeros(5), np.zeros(3), np.zeros(4)), {}, "Arrays must have the same length. 3 != 5"),
        ((None, [1, 2], [1, 2, 3]), {}, "Arrays must have the same length. 3 != 2"),
        ((pd.DataFrame({"a": [1, 2]}), np.zeros(2)), {}, None),
    ],
)
def test_check_same_length(args, kwargs, message):
    if message is None:
        assert check_same_length(*args, **kwargs) is None
    else:
        with pytest.raises(ValueError) as exc:
            check_same_length(*args, **kwargs)
        assert str(exc.value) == message


def test_hstack_and_concatenate():
    a, b = np.array([1, 2]), np.array([3])
    assert np_hstack([a, b]).dtype == a.dtype
    assert np_hstack([a, b], dtype=np.float32).dtype == np.float32
    x = np.arange(4).reshape(2, 2)
    np.testing.assert_array_equal(np_concatenate([x, x]), np.r_[np.arange(4), np.arange(4)])
    assert np_concatenate([x, x], axis=0).shape == (4, 2)
    with pytest.raises(TypeError):
        np_concatenate([x.astype(float)], axis=0, dtype=np.int64)


@pytest.mark.parametrize(
    "call, name, expected, got",
    [
        (lambda: check_same_length([1], [1], allow_None=1), "allow_None", "bool", "int"),
        (lambda: argisin([1], [1], assume_unique=np.int64(1)), "assume_unique", "bool", "int64"),
        (lambda: argisin([1], [1], True, "no"), "invert", "bool", "str"),
        (lambda: isin_select(idxs=[1], test_idxs=[1], return_index=0), "return_index", "bool", "int"),
        (lambda: expand_and_select([1], sel_idxs=[0], sel_in_orig=1.0), "sel_in_orig", "bool", "float"),
        (lambda: setdiff1d([1], [2], keep_duplicates=[]), "keep_duplicates", "bool", "list"),
        (lambda: intersect1d([1], [2], assume_unique={}), "assume_unique", "bool", "dict"),
    ],
)
def test_typed_flags_refuse_other_types(call, name, expected, got):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == TYPE_MSG.format(name, expected, got)


def test_check_random_state_leaves_global_state_alone():
    before = np.random.get_state()[1].copy()
    check_random_state(None).random(5)
    check_random_state(3).random(5)
    np.testing.assert_array_equal(np.random.get_state()[1], before)


# ---------------------------------------------------------------------------------------------------------------------
# membership and selection
# ---------------------------------------------------------------------------------------------------------------------


def test_argisin():
    element, test = [0, 4, 5, 8, 10, 30, 45, 46], [5, 10, 46]
    np.testing.assert_array_equal(argisin(element, test), [2, 4, 7])
    np.testing.assert_array_equal(argisin(element, test, invert=True), [0, 1, 3, 5, 6])
    empty = argisin([], test)
    assert empty.shape == (0,) and empty.dtype.kind == "i"
    np.testing.assert_array_equal(argisin([1, 1, 2], [1], assume_unique=False), [0, 1])


def test_isin_select_keeps_wanted_rows_in_identifier_order():
    X, y = np.arange(8).reshape(4, 2), np.array([0, 1, 2, 3])
    arrays, idxs = isin_select(X, y, idxs=[10, 11, 12, 13], test_idxs=[13, 10])
    np.testing.assert_array_equal(arrays[0], X[[0, 3]])
    np.testing.assert_array_equal(arrays[1], [0, 3])
    np.testing.assert_array_equal(idxs, [10, 13])
    only = isin_select(X, y, idxs=[10, 11, 12, 13], test_idxs=[13, 10], return_index=False)
    assert isinstance(only, list) and len(only) == 2


def test_isin_select_none_arrays_identifiers_alone_and_equal_counts():
    X = np.arange(4).reshape(2, 2)
    arrays, _ = isin_select(X, None, idxs=[10, 11], test_idxs=[11])
    assert arrays[1] is None
    arrays, idxs = isin_select(idxs=[5, 6, 7], test_idxs=[6])
    assert arrays == [] and idxs.tolist() == [6]
    X3 = [[1], [2], [3]]
    arrays, idxs = isin_select(X3, idxs=[1, 2, 3], test_idxs=[7, 8, 9])
    assert arrays == (X3,) and arrays[0] is X3
    np.testing.assert_array_equal(idxs, [1, 2, 3])


def test_isin_select_object_identifiers_and_isin_kwargs():
    X = np.arange(4)
    arrays, idxs = isin_select(X, idxs=np.array(["a", None, 3, "a"], dtype=object), test_idxs=["a", None], invert=True)
    np.testing.assert_array_equal(arrays[0], [0, 1, 3])  # `invert` is not used on the hashing road
    arrays, idxs = isin_select(X, idxs=[1, 2, 3, 4], test_idxs=[2], invert=True)
    np.testing.assert_array_equal(idxs, [1, 3, 4])


def test_isin_select_length_mismatch():
    with pytest.raises(ValueError, match="^Arrays must have the same length. 2 != 3$"):
        isin_select(np.zeros(3), idxs=[1, 2], test_idxs=[1])


ROWS = np.array(list("abcde"))


@pytest.mark.parametrize(
    "sel, expected",
    [([3, 7, 6], ["c", "d"]), ([7, 3, 3], ["d", "c", "c"]), ([6, 9], [])],
)
def test_expand_and_select_by_key(sel, expected):
    out = expand_and_select(ROWS, sel_idxs=sel, orig_idxs=[1, 2, 3, 7, 5])
    assert isinstance(out, list) and len(out) == 1
    assert out[0].tolist() == expected


def test_expand_and_select_positions_empties_and_nones():
    X, Y = np.arange(6).reshape(3, 2), np.array([10, 11, 12])
    out = expand_and_select(X, Y, None, sel_idxs=[2, 0])
    np.testing.assert_array_equal(out[0], X[[2, 0]])
    np.testing.assert_array_equal(out[1], [12, 10])
    assert out[2] is None
    out = expand_and_select(Y.astype(np.int8), sel_idxs=[], orig_idxs="not looked at")
    assert out[0].dtype == np.int8 and out[0].size == 0
    out = expand_and_select(np.array([]), None, sel_idxs=[1], orig_idxs=[])
    assert out[0].dtype == np.float64 and out[0].size == 0 and out[1] is None
    with pytest.raises(ValueError, match="^At least one array required as input$"):
        expand_and_select(sel_idxs=[1])
    with pytest.raises(ValueError, match="^Arrays must have the same length. 2 != 3$"):
        expand_and_select(Y, sel_idxs=[1], orig_idxs=[1, 2])


@pytest.mark.parametrize(
    "orig_dtype, sel_dtype",
    [(np.uint64, np.int64), (np.int64, np.uint64), (np.uint32, np.int64), (np.int32, np.uint8)],
)
@pytest.mark.parametrize("sel_in_orig", [False, True])
def test_expand_and_select_keys_of_mixed_integer_types(orig_dtype, sel_dtype, sel_in_orig):
    out = expand_and_select(
        ROWS,
        sel_idxs=np.array([7, 3], dtype=sel_dtype),
        orig_idxs=np.array([1, 2, 3, 7, 5], dtype=orig_dtype),
        sel_in_orig=sel_in_orig,
    )
    assert out[0].tolist() == ["d", "c"]


def test_expand_and_select_matches_dictionary_lookup():
    rng = np.random.default_rng(2)
    keys = rng.permutation(np.arange(1000, 3000))[:500]
    values = rng.standard_normal((500, 3))
    sel = rng.choice(keys, size=300)
    got = expand_and_select(values, sel_idxs=sel, orig_idxs=keys, sel_in_orig=True)[0]
    where = {k: i for i, k in enumerate(keys)}
    np.testing.assert_array_equal(got, values[[where[k] for k in sel]])


@pytest.mark.parametrize(
    "orig, sel, sel_in_orig",
    [
        ([3, -1, 4], [3], False),  # a negative key would index the table from its end
        ([1, 2, 3, 7, 5], [6], True),  # absent key inside the key range
        ([1, 2, 3, 7, 5], [9], True),  # absent key above the key range
        ([4, 5, 6], [2], True),  # absent key below the smallest key
    ],
)
def test_expand_and_select_refuses_keys_it_cannot_find(orig, sel, sel_in_orig):
    with pytest.raises(ValueError):
        expand_and_select(ROWS[: len(orig)], sel_idxs=sel, orig_idxs=orig, sel_in_orig=sel_in_orig)


@pytest.mark.parametrize(
    "fn, keep, expected",
    [
        (setdiff1d, True, [3, 1, 3]),
        (setdiff1d, False, [1, 3]),
        (intersect1d, True, [3, 3]),
        (intersect1d, False, [3]),
    ],
)
def test_set_operations(fn, keep, expected):
    b = [2] if fn is setdiff1d else [3]
    np.testing.assert_array_equal(fn([3, 1, 3, 2], b, keep_duplicates=keep), expected)


# ---------------------------------------------------------------------------------------------------------------------
# index shifting
# ---------------------------------------------------------------------------------------------------------------------


def shift_reference(a, given, inclusive, sign):
    """The masked, one-step-per-position shift against a snapshot of the values."""
    a = np.array(a)
    orig = a.copy()
    for d in np.unique(given):
        mask = orig >= d if inclusive else orig > d
        a[mask] += sign
    return a


def test_reindex_after_delete_shifts_in_place():
    idxs = np.array([0, 3, 5])
    out = reindex_after_delete(idxs, np.array([0, 4]))
    assert out is idxs
    np.testing.assert_array_equal(idxs, [-1, 2, 3])
    np.testing.assert_array_equal(reindex_after_delete(np.array([5]), np.array([2, 2])), [4])


@pytest.mark.parametrize(
    "a, b, down, expected",
    [
        ([0, 3, 5], [0, 4], True, [0, 2, 3]),
        ([1, 4], [1, 3], False, [2, 6]),
        ([1, 4], [1, 3], None, [2, 6]),
        ([5], [2, 4], True, [3]),
        ([3], [1, 4], False, [4]),
        ([2, 7], [], True, [2, 7]),
        ([], [1], True, []),
    ],
)
def test_shift_indexes(a, b, down, expected):
    arg = np.array(a)
    out = shift_indexes(arg, b, down)
    np.testing.assert_array_equal(out, expected)
    assert out is not arg
    np.testing.assert_array_equal(arg, a)


def test_delete_and_shift():
    np.testing.assert_array_equal(delete_and_shift([5, 0, 3, 3], [0, 4]), [2, 3])
    np.testing.assert_array_equal(delete_and_shift([5, 0, 3, 3], []), [0, 3, 5])
    arg = np.array([4, 1])
    delete_and_shift(arg, [1])
    np.testing.assert_array_equal(arg, [4, 1])


def test_reindex_after_delete_with_nothing_deleted_touches_nothing():
    idxs = np.array([1, 2])
    idxs.flags.writeable = False
    assert reindex_after_delete(idxs, np.array([], dtype=int)) is idxs


@pytest.mark.parametrize(
    "dtype",
    [np.int64, np.int32, np.float64, np.float32],
)
def test_shifts_match_masked_reference(dtype):
    rng = np.random.default_rng(8)
    a = rng.integers(0, 50, size=200).astype(dtype)
    if a.dtype.kind == "f":
        a[::17] = np.nan
    deleted = rng.integers(0, 50, size=30)
    np.testing.assert_array_equal(shift_indexes(a, deleted), shift_reference(a, deleted, False, -1))
    np.testing.assert_array_equal(shift_indexes(a, deleted, down=False), shift_reference(a, deleted, True, 1))
    want = shift_reference(a, deleted, True, -1)
    got = reindex_after_delete(a.copy(), deleted)
    np.testing.assert_array_equal(got, want)
    assert got.dtype == a.dtype


# ---------------------------------------------------------------------------------------------------------------------
# grouping, probabilities, plain objects, filtering
# ---------------------------------------------------------------------------------------------------------------------


def test_group_by_label():
    d, d_idxs = group_by_label(np.array([10, 20, 30]), np.array([2, 1, 2]), return_idxs=True)
    assert list(d) == [2, 1]
    np.testing.assert_array_equal(d[2], [10, 30])
    np.testing.assert_array_equal(d[1], [20])
    assert isinstance(d_idxs[2], tuple) and len(d_idxs[2]) == 1
    np.testing.assert_array_equal(d_idxs[2][0], [0, 2])
    assert group_by_label(np.array([]), np.array([])) == {}
    assert group_by_label(np.array([]), np.array([]), True) == ({}, {})
    X = np.arange(6).reshape(3, 2)
    np.testing.assert_array_equal(group_by_label(X, np.array(["a", "b", "a"]))["a"], X[[0, 2]])


@pytest.mark.parametrize(
    "labels",
    [
        np.array([1.0, np.nan, 1.0, np.nan]),
        np.array(["x", np.nan, "x", np.nan], dtype=object),
        np.array(["2020-01-01", "NaT", "2020-01-01", "NaT"], dtype="datetime64[D]"),
    ],
    ids=["float", "object", "datetime"],
)
def test_group_by_label_keeps_rows_with_missing_labels(labels):
    d = group_by_label(np.array([10, 20, 30, 40]), labels)
    assert len(d) == 2
    groups = sorted(v.tolist() for v in d.values())
    assert groups == [[10, 30], [20, 40]]


def test_group_by_label_none_labels_and_length_mismatch():
    d = group_by_label(np.array([1, 2, 3]), np.array([None, "a", None], dtype=object))
    np.testing.assert_array_equal(d[None], [1, 3])
    with pytest.raises(ValueError, match="^`a` and `labels` must have the same length$"):
        group_by_label(np.array([1, 2]), np.array([1]))


def test_normalize_probs():
    np.testing.assert_array_equal(normalize_probs([0.0, 0.0, 0.0, 0.0]), [0.25] * 4)
    eps = np.finfo(np.float64).eps
    np.testing.assert_allclose(normalize_probs([1, np.nan]), [1 / (1 + eps), eps / (1 + eps)])
    p = normalize_probs(np.array([np.inf, 1.0]))
    assert p[0] == pytest.approx(1.0) and 0 < p[1] < 1e-300
    out = normalize_probs([])
    assert out.dtype == np.float64 and out.size == 0


@pytest.mark.parametrize("pos", [None, np.array([4, 0, 2, 3])])
def test_multinomial_draws_follow_the_probabilities(pos):
    s = np.array([1.0, 9.0, 0.0, 6.0, 4.0])
    rows_of = np.arange(5) if pos is None else pos
    q = s[rows_of] / s[rows_of].sum()
    rng = np.random.default_rng(0)
    totals = np.zeros(len(rows_of))
    for _ in range(400):
        rows, counts, probs, w_total = multinomial_draws(s, 50, rng, pos=pos, w=np.arange(5.0))
        assert np.all(np.diff(rows) > 0) and counts.sum() == 50 and np.all(counts > 0)
        np.testing.assert_allclose(probs, q[rows] + (q[rows] == 0) * np.finfo(float).eps / s.sum(), rtol=1e-12)
        assert w_total == np.arange(5.0)[rows_of].sum()
        totals[rows] += counts
    # 20,000 draws: every share within five standard deviations, the zero row drawn (almost) never
    sd = np.sqrt(q * (1 - q) / totals.sum())
    assert np.all(np.abs(totals / totals.sum() - q) <= 5 * sd + 1e-12)


def test_multinomial_draws_edges():
    rng = np.random.default_rng(1)
    rows, counts, probs, w_total = multinomial_draws(np.zeros(3), 7, rng)  # all zero: uniform over the rows
    assert counts.sum() == 7 and probs == pytest.approx(np.full(len(rows), 1 / 3))
    rows, counts, _, w_total = multinomial_draws(np.ones(3), 5, rng, pos=np.empty(0, np.int64), w=np.ones(3))
    assert rows.size == counts.size == 0 and w_total == 0.0
    rows, counts, _, _ = multinomial_draws(np.array([0.0, 1.0]), 4, rng)
    assert rows.tolist() == [1] and counts.tolist() == [4]
    with pytest.raises(IndexError, match="positions"):
        multinomial_draws(np.ones(3), 2, rng, pos=np.array([0, 3]))
    with pytest.raises(ValueError, match="weights"):
        multinomial_draws(np.ones(3), 2, rng, w=np.ones(2))


def _inclusion_by_sort(s, m):
    """The inclusion probabilities by a full sort of the m largest scores and a cumulative sum (plain numpy)."""
    n = s.size
    if m >= n or m <= 0:
        return np.full(n, 1.0 if m > 0 else 0.0)
    s = np.where(s > 0, s, np.finfo(np.float64).eps)
    top = np.argpartition(-s, m - 1)[:m]
    top = top[np.argsort(-s[top], kind="stable")]
    rest = s.sum() - np.concatenate([[0.0], np.cumsum(s[top[:-1]])])
    below = (m - np.arange(m)) * s[top] < rest
    k = int(np.argmax(below)) if below.any() else m - 1
    pi = np.minimum(s * ((m - k) / rest[k]), 1.0)
    pi[top[:k]] = 1.0
    return pi


def _systematic_by_search(s, m, rng):
    """Systematic sampling by a permutation, a cumulative sum and a binary search (plain numpy)."""
    pi = _inclusion_by_sort(s, m)
    whole, others = np.flatnonzero(pi >= 1.0), np.flatnonzero(pi < 1.0)
    k = m - whole.size
    if k <= 0 or others.size == 0:
        return whole, pi[whole]
    others = others[rng.permutation(others.size)]
    cum = np.cumsum(pi[others])
    scale = k / cum[-1]
    picks = np.searchsorted(cum * scale, rng.random() + np.arange(k), side="right")
    rows = np.sort(np.concatenate([whole, others[np.minimum(picks, others.size - 1)]]))
    out = pi[rows]
    out[out < 1.0] *= scale
    return rows, out


SCORES = {
    "gamma": lambda r, n: r.gamma(0.5, size=n),
    "heavy-tail": lambda r, n: r.pareto(0.8, size=n),
    "ties": lambda r, n: np.round(r.gamma(0.5, size=n), 1) + 0.1,
    "equal": lambda r, n: np.ones(n),
    "some-zero": lambda r, n: np.where(np.arange(n) % 20 == 0, 0.0, r.random(n) + 0.5),
}


@pytest.mark.parametrize("m_share", [0.0, 0.05, 0.3, 0.9, 1.0, 1.2])
@pytest.mark.parametrize("name", list(SCORES))
def test_sampling_kernels_equal_the_numpy_road(name, m_share):
    # the same inclusion probabilities to the bit, and the same rows and pi from the same generator
    for seed in range(3):
        r = np.random.default_rng(seed)
        n = int(r.integers(50, 3000))
        s, m = SCORES[name](r, n), int(m_share * n)
        np.testing.assert_array_equal(inclusion_probabilities(s, m), _inclusion_by_sort(s, m))
        want_rows, want_pi = _systematic_by_search(s, m, np.random.default_rng(seed))
        for known_pi in (None, inclusion_probabilities(s, m)):  # the scores, or their inclusion probabilities
            rows, pi = systematic_sample(s if known_pi is None else None, m, np.random.default_rng(seed), pi=known_pi)
            np.testing.assert_array_equal(rows, want_rows)
            np.testing.assert_array_equal(pi, want_pi)
            assert rows.dtype == np.int64 and len(rows) == min(m, n) and np.all(np.diff(rows) > 0)


def test_systematic_sample_takes_a_legacy_random_state_too():
    # a RandomState has no bit generator the kernel reads: its own permutation and uniform draw the rows
    s = np.random.default_rng(4).gamma(0.5, size=2000)
    rows, pi = systematic_sample(s, 200, np.random.RandomState(2))
    want_rows, want_pi = _systematic_by_search(s, 200, np.random.RandomState(2))
    np.testing.assert_array_equal(rows, want_rows)
    np.testing.assert_array_equal(pi, want_pi)


@pytest.mark.parametrize("bits", [np.random.PCG64, np.random.MT19937, np.random.PCG64DXSM])
@pytest.mark.parametrize("n, m", [(150_000, 15_000), (70_000, 69_000), (5, 2)])
def test_systematic_sample_draws_numpys_permutation(n, m, bits):
    # the kernel's shuffle takes the generator's stream as numpy's permutation does, on chunks of real size too,
    # whatever the bit generator (numpy's PCG64 is read inline, the others through their own function), and the
    # generator is left where numpy leaves it, mid-way through a 64-bit draw or not
    s = np.random.default_rng(n).gamma(0.5, size=n)
    want_rng, rng = np.random.Generator(bits(1)), np.random.Generator(bits(1))
    if n == 5:  # half of a 64-bit draw kept for the next 32-bit one
        want_rng.integers(10, dtype=np.uint32), rng.integers(10, dtype=np.uint32)
    want_rows, want_pi = _systematic_by_search(s, m, want_rng)
    rows, pi = systematic_sample(s, m, rng)
    np.testing.assert_array_equal(rows, want_rows)
    np.testing.assert_array_equal(pi, want_pi)
    assert rng.random() == want_rng.random()


@pytest.mark.parametrize(
    "s, m",
    [
        (np.r_[np.linspace(0.5, 1.0, 8), np.zeros(5)], 11),  # 8 rows taken whole, 3 of 5 zeros to draw
        (np.r_[np.linspace(1e6, 2e6, 3000) + 1 / 3, np.linspace(0.1, 0.9, 7)], 3003),  # the rows left weigh ~1e-9
    ],
)
def test_inclusion_probabilities_add_up_where_the_rows_left_weigh_nothing(s, m):
    # the sum of the rows left, found by subtracting the rows taken whole from the total, has lost its digits:
    # it is summed directly, so the pi still add up to m (they came to 13 of 11 rows, and m - 1.6e-6)
    pi = inclusion_probabilities(s, m)
    assert pi.sum() == pytest.approx(m, rel=0, abs=1e-9) and pi.min() >= 0 and pi.max() == 1.0
    rows, _ = systematic_sample(s, m, np.random.default_rng(0))
    assert len(rows) == m and np.all(np.diff(rows) > 0)


def test_normalize_probs_float32_writes_into_its_argument():
    p = np.array([np.inf, np.inf, np.nan, 0.0, 2.0], dtype=np.float32)
    out = normalize_probs(p)
    info = np.finfo(np.float32)
    assert out.dtype == np.float32 and np.isfinite(out).all()
    assert out.sum() == pytest.approx(1.0)
    assert np.isfinite(p).all()
    assert p[2] == p[3] == info.eps
    assert p[0] == np.float32((info.max - 1) / (5 * 1.01))


@pytest.mark.parametrize(
    "make",
    [lambda v: pd.Series(v), lambda v: np.frombuffer(np.array(v).tobytes())],
    ids=["series", "read-only-array"],
)
def test_normalize_probs_repairs_read_only_input_in_a_copy(make):
    p = make([0.0, np.nan, 2.0, np.inf])
    out = normalize_probs(p)
    assert np.isfinite(out).all() and out.sum() == pytest.approx(1.0)
    assert out[3] == pytest.approx(1.0) and out[0] == out[1] > 0
    np.testing.assert_array_equal(np.asarray(p), [0.0, np.nan, 2.0, np.inf])


@pytest.mark.parametrize("p", [[1, 2], np.array([1, 0])])
def test_normalize_probs_refuses_integers(p):
    with pytest.raises(ValueError):
        normalize_probs(p)


def test_to_python_obj():
    d = {np.int64(1): np.array([1.5, 2.5]), "k": (np.float32(0.5), [np.int8(3)])}
    out = ao._to_python_obj(d)
    assert out is d
    assert list(d) == [1, "k"] and type(list(d)[0]) is int
    assert d[1] == [1.5, 2.5] and d["k"] == (0.5, [3])
    assert type(d["k"][0]) is float and type(d["k"][1][0]) is int
    inner = {"a": np.int64(2)}
    lst = ao._to_python_obj([inner])
    assert lst[0] is inner and type(inner["a"]) is int
    b = np.bool_(True)
    assert ao._to_python_obj(b) is b
    assert type(ao._to_python_obj(np.float64(1.0))) is float
    assert ao._to_python_obj(np.array(3)) == 3 and type(ao._to_python_obj(np.array(3))) is int
    s = {np.int64(1)}
    assert ao._to_python_obj(s) is s


@pytest.mark.parametrize(
    "a, expected",
    [
        (np.array([1.0, np.nan, np.inf, -np.inf, 2.0]), [1.0, 2.0]),
        (np.array([None, "s", 3], dtype=object), ["s", 3]),
        (np.array([], dtype=float), []),
        (np.array([[1.0, np.nan], [np.inf, 4.0]]), [1.0, 4.0]),
        (np.array([pd.NA, "s", -np.inf, pd.NaT, 2, np.nan], dtype=object), ["s", 2]),
        (np.array([[pd.NA, 1.5], [np.inf, "t"]], dtype=object), [1.5, "t"]),
    ],
)
def test_filter_missing_and_inf(a, expected):
    assert filter_missing_and_inf(a).tolist() == expected


def test_filter_missing_and_inf_series_keeps_labels():
    s = pd.Series([1.0, None, np.inf, 3.0], index=[5, 6, 7, 8])
    out = filter_missing_and_inf(s)
    assert out.index.tolist() == [5, 8]
    with pytest.raises(TypeError):
        filter_missing_and_inf([1.0, 2.0])


def _vm_flags_of(address):
    """The VmFlags of the mapping of this process that holds ``address`` (Linux /proc/self/smaps)."""
    holds = False
    with open("/proc/self/smaps", encoding="ascii") as fh:
        for line in fh:
            head = line.split()[0]
            if "-" in head and not head.endswith(":"):
                lo, hi = (int(x, 16) for x in head.split("-"))
                holds = lo <= address < hi
            elif holds and head == "VmFlags:":
                return line.split()[1:]
    return None


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the page advice is Linux's")
def test_a_large_array_written_once_is_held_on_small_pages():
    """A large result array carries the no-huge-pages advice before a cell of it is written; a small one is a plain
    array of the asked shape and dtype."""
    from veltrane.core.array_ops import empty_on_small_pages

    big = empty_on_small_pages((1 << 20, 3), np.float64)
    assert big.shape == (1 << 20, 3) and big.dtype == np.float64 and big.flags.c_contiguous
    flags = _vm_flags_of(big.__array_interface__["data"][0] + big.nbytes // 2)
    assert flags is not None and "nh" in flags
    small = empty_on_small_pages((4, 2), np.float32)
    assert small.shape == (4, 2) and small.dtype == np.float32


@pytest.mark.parametrize(
    "labels",
    [
        [1, 0, 1, 1, 0],
        [7],
        [-3, 40, -3, 12, 40, 40, 5],  # negative and sparse over the range
        [2**40 + 3, 2**40, 2**40 + 3],  # large values over a short range
        list(range(999, -1, -1)) * 2,
    ],
)
def test_label_codes_compiled_road_matches_counting_road(labels):
    """Integer labels coded by the compiled loop get the classes and codes of the counting road (the same labels
    in a 32-bit type, which stay on it when they fit) and of the plain sort."""
    from veltrane.core.coreset.sens_qda import _label_codes

    y = np.array(labels, dtype=np.int64)
    classes, codes = _label_codes(y)
    want_classes, want_codes = np.unique(y, return_inverse=True)
    assert classes.dtype == y.dtype and codes.dtype == np.intp
    np.testing.assert_array_equal(classes, want_classes)
    np.testing.assert_array_equal(codes, want_codes.ravel())
    if np.abs(y).max() < 2**31:
        c32, k32 = _label_codes(y.astype(np.int32))
        np.testing.assert_array_equal(c32, classes)
        np.testing.assert_array_equal(k32, codes)
        assert k32.dtype == codes.dtype


@pytest.mark.parametrize(
    "labels, dtype",
    [
        ([True, False, True], np.bool_),
        ([False, False], np.bool_),
        ([-128, -127, -128], np.int8),
        ([2**64 - 1, 2**64 - 2], np.uint64),
        ([6, 5, 6], np.uint8),
        ([2**40 + 1, 2**40], np.int64),
        ([0, 0, 0], np.int64),
        ([1, 0, 1, 1], np.int64),
    ],
)
def test_label_codes_of_labels_of_one_or_two_values_are_the_sorts(labels, dtype):
    from veltrane.core.coreset.sens_qda import _label_codes

    y = np.array(labels, dtype=dtype)
    classes, codes = _label_codes(y)
    want_classes, want_codes = np.unique(y, return_inverse=True)
    assert classes.dtype == y.dtype and codes.dtype == np.intp
    np.testing.assert_array_equal(classes, want_classes)
    np.testing.assert_array_equal(codes, want_codes.ravel())
    codes[:] = 7  # the codes are an array of their own: the labels stay as they are
    np.testing.assert_array_equal(y, np.array(labels, dtype=dtype))


@settings(max_examples=200, deadline=None)
@given(
    st.one_of(
        hnp.arrays(np.int64, st.integers(0, 40), elements=st.integers(-6, 30)),
        st.sets(st.integers(-6, 30)).map(lambda s: np.array(sorted(s), dtype=np.int64)),
    )
)
def test_ascending_runs_are_the_runs_of_strictly_ascending_ids(ids):
    runs = ao.ascending_runs(ids)
    if ids.size > 1 and not (np.diff(ids) > 0).all():
        assert runs is None
        return
    starts, lengths = runs
    assert (lengths >= 1).all() and (starts[1:] > starts[:-1] + lengths[:-1]).all()  # runs never touch
    expanded = np.concatenate([np.arange(s, s + k) for s, k in zip(starts, lengths)] or [np.empty(0, np.int64)])
    np.testing.assert_array_equal(expanded, ids)


_TOP = np.iinfo(np.int64).max


@pytest.mark.parametrize(
    "ids, want",
    [
        (np.arange(5, 200_005), ([5], [200_000])),  # a chunk's ids: one run over many blocks
        ([-3, -2, -1, 0, 1], ([-3], [5])),
        ([1, 2, 4, 5, 9], ([1, 4, 9], [2, 2, 1])),
        (np.r_[np.arange(300), np.arange(301, 400), 900], ([0, 301, 900], [300, 99, 1])),
        (np.r_[np.arange(300), 299, np.arange(400, 500)], None),  # an id again, past the first blocks
        (np.r_[np.arange(200), 150], None),  # a step down in the last values
        ([_TOP - 2, _TOP - 1, _TOP], ([_TOP - 2], [3])),
        ([_TOP, -_TOP - 1], None),  # a step of one past the largest id wraps: it descends
        ([7], ([7], [1])),
        ([], ([], [])),
    ],
)
def test_ascending_runs_of_consecutive_ids(ids, want):
    runs = ao.ascending_runs(np.asarray(ids, dtype=np.int64))
    if want is None:
        assert runs is None
    else:
        np.testing.assert_array_equal(runs[0], want[0])
        np.testing.assert_array_equal(runs[1], want[1])


@pytest.mark.parametrize("lx", [[0.5, -0.2, 3.0], [0.5, -40.0, 3.0], [0.5, np.nan, 3.0], [np.inf, 0.0, 0.0]])
def test_calibration_passes_give_numpys_values(lx):
    rng = np.random.default_rng(5)
    dw, pi, a = rng.uniform(1, 9, 3), rng.uniform(0.05, 0.95, 3), rng.normal(size=3)
    q, x, xq = ao.calibration_terms(dw, pi, a)
    np.testing.assert_array_equal(q, (1.0 - pi) / pi)
    np.testing.assert_array_equal(xq, np.stack([np.ones(3), a]) * (dw * q))
    np.testing.assert_array_equal(x, np.stack([np.ones(3), a]))
    out, ok = ao.calibration_factor(q, np.array(lx), dw)
    with np.errstate(invalid="ignore"):
        factor = 1.0 + q * np.array(lx)
        np.testing.assert_array_equal(out, dw * factor)
    assert ok == bool(np.isfinite(factor).all() and factor.min() > 0)


@pytest.mark.parametrize("pi", [[0.2, 1.0, 0.7, 1.0, 0.05], [1.0, 1.0], [0.3] * 300, []])
def test_below_one_is_the_rows_drawn(pi):
    pi = np.array(pi, dtype=np.float64)
    rng = np.random.default_rng(2)
    dw, a = rng.uniform(1, 9, pi.size), rng.normal(size=pi.size)
    at, got_w, got_pi, got_a, total = ao.below_one(pi, dw, a)
    drawn = pi < 1.0
    np.testing.assert_array_equal(at, np.flatnonzero(drawn))
    for got, want in ((got_w, dw), (got_pi, pi), (got_a, a)):
        np.testing.assert_array_equal(got, want[drawn])
    assert total == dw[drawn].sum()  # numpy's own sum, to the bit


@pytest.mark.parametrize(
    "s",
    [[0.5, 2.0, 0.0, 7.25], [0.0, 0.0], [3.0], list(np.linspace(0, 1, 301)), [1.0, -0.5], [1.0, np.nan], [np.inf, 1.0]],
)
def test_unit_uniform_share_and_the_check_of_scores_agree_with_numpy(s):
    s = np.array(s, dtype=np.float64)
    assert ao.finite_nonnegative(s) == bool(np.isfinite(s).all() and s.min() >= 0)
    if not ao.finite_nonnegative(s):
        return
    share, u, ss = 0.1, 1.0 / s.size, s.sum()
    want = (s / ss if ss > 0 else np.full(s.size, u)) * (1.0 - share) + share * u
    np.testing.assert_array_equal(ao.unit_uniform_share(s, share), want)  # to the bit


@pytest.mark.parametrize("bad", [-1.0, -np.inf, np.inf, np.nan, -5e-324])
@pytest.mark.parametrize("at", [0, 15, 16, 37, 998, 999])  # first and last of a block, inside one, the tail
def test_the_check_of_scores_finds_one_value_out_anywhere(bad, at):
    s = np.linspace(0.0, 1e300, 1000)
    s[1], s[2] = -0.0, np.finfo(np.float64).max  # in, as zero is
    assert ao.finite_nonnegative(s)
    s[at] = bad
    assert not ao.finite_nonnegative(s)


_FLOAT_COLUMNS = [  # (cells, largest finite size when every cell is a float or None, else -2 text, -1 other)
    ([1.5, -3.25, None, float("nan"), float("-inf"), np.float64(2.0)], 3.25),  # missing and infinite cells passed
    ([None, float("nan"), None, None, None, None], 0.0),
    ([1.0, 2.0, 3.0, 2, "a", 1.0], -1.0),  # an int among the floats (before a text)
    ([1.0, np.float32(2.0), 1.0, 1.0, 1.0, 1.0], -1.0),
    ([1.0, 1.0, 1.0, 1.0, 1.0, "2.0"], -2.0),  # text found on the last row
    ([pd.NA, 1.0, 1.0, 1.0, 1.0, 1.0], -1.0),
    ([np.str_("x"), 1.0, 1.0, 1.0, 1.0, 1.0], -2.0),
]


@pytest.mark.parametrize("order", ["C", "F"])
def test_largest_float_cells_reads_columns_of_floats_only(order):
    from veltrane.core.array_ops import largest_float_cells

    matrix = np.empty((6, len(_FLOAT_COLUMNS) + 1), dtype=object, order=order)
    matrix[:, 0] = "text"
    for j, (cells, _) in enumerate(_FLOAT_COLUMNS):
        matrix[:, j + 1] = cells
    want = [-2.0] + [largest for _, largest in _FLOAT_COLUMNS]
    assert largest_float_cells(matrix).tolist() == want
    assert largest_float_cells(matrix[:, 1:3]).tolist() == want[1:3]  # a view of some columns
    assert largest_float_cells(matrix[:0]).tolist() == [0.0] * matrix.shape[1]


@pytest.mark.parametrize(
    "cells, want",
    [
        ([1.5, "a", None, float("nan"), np.float64(2.0), np.str_("b")], False),  # subclasses of float and str
        ([1.5, "a", np.int64(3)], True),
        ([np.bool_(True), 1.5, 2.5], True),
        ([1.5, np.float32(0.5), 2.5], True),
        ([1, True, pd.NA, b"x"], False),  # Python's own, and other objects
        ([], False),
    ],
)
def test_holds_numpy_scalars_finds_numpy_cells_in_a_matrix_or_a_column(cells, want):
    from veltrane.core.array_ops import holds_numpy_scalars

    col = np.empty(len(cells), dtype=object)
    col[:] = cells
    assert holds_numpy_scalars(col) is want
    matrix = np.empty((len(cells), 3), dtype=object, order="F")
    matrix[:] = "text"
    matrix[:, 2] = col
    assert holds_numpy_scalars(matrix) is want
    assert holds_numpy_scalars(matrix[:, :2]) is False


@pytest.mark.parametrize("cols, whole", [([0, 2], True), ([2], True), ([0, 1], False), ([3, 0], False)])
def test_floats_of_object_columns_takes_columns_of_floats_only(cols, whole):
    from veltrane.core.array_ops import floats_of_object_columns

    matrix = np.empty((3, 4), dtype=object)
    matrix[:, 0] = [1.5, -0.0, float("nan")]
    matrix[:, 1] = ["a", "b", "c"]
    matrix[:, 2] = [np.float64(2.25), float("inf"), 7.0]
    matrix[:, 3] = [1.0, 2.0, 3]
    out = np.zeros((3, len(cols)))
    assert floats_of_object_columns(matrix, cols, out) is whole
    if whole:
        np.testing.assert_array_equal(out, matrix[:, cols].astype(np.float64))  # to the bit, -0.0 and NaN too
        assert np.signbit(out[1, 0]) == (cols[0] == 0)


@pytest.mark.parametrize(
    "cells",
    [
        [1.5, -0.0, float("inf"), np.float64(2.25), float("nan")],  # floats and numpy's float subclass
        [1.5, None, 2, "3.5", np.float32(0.5)],  # not all floats: numpy's conversion of the whole column
        [],
    ],
)
def test_floats_of_objects_is_numpys_conversion(cells):
    from veltrane.core.array_ops import floats_of_objects

    col = np.empty(len(cells), dtype=object)
    col[:] = cells
    want = col.astype(np.float64)
    np.testing.assert_array_equal(floats_of_objects(col), want)
    out = np.zeros((len(cells), 3))
    matrix = np.empty((len(cells), 2), dtype=object)
    matrix[:, 1] = col
    floats_of_objects(matrix[:, 1], out[:, 1])  # strided in and out
    np.testing.assert_array_equal(out[:, 1], want)
    assert not out[:, [0, 2]].any()


def test_floats_of_objects_refuses_what_numpy_refuses():
    from veltrane.core.array_ops import floats_of_objects

    col = np.array([1.5, "red"], dtype=object)
    with pytest.raises(ValueError, match="red"):
        floats_of_objects(col)


def _weighted_share_numpy(s, w, share):
    """The scores with a uniform share of the weights mixed in, as numpy's expressions give them."""
    ss, sw = s.sum(), w.sum()
    u = w / sw if sw > 0 else np.full(s.size, 1.0 / max(s.size, 1))
    out = (s / ss if ss > 0 else u.copy()) * (1.0 - share)
    return out + u * share


@pytest.mark.parametrize(
    "s, w",
    [
        ([0.5, 2.0, 0.0, 7.25], [1.0, 3.0, 0.5, 2.0]),
        ([0.0, 0.0, 0.0], [1.0, 2.0, 3.0]),  # no sensitivity: the weights alone
        ([0.5, 2.0, 1.0], [0.0, 0.0, 0.0]),  # no weight: the uniform part by row count
        ([], []),
        ("long", "long"),  # long enough to run without the interpreter lock, in numpy's pairwise order
    ],
)
def test_weighted_uniform_share_is_numpys_formula_to_the_bit(s, w):
    if s == "long":
        rng = np.random.default_rng(11)
        s, w = rng.exponential(size=70_001), rng.uniform(0.1, 5.0, 70_001)
    s, w = np.array(s, dtype=np.float64), np.array(w, dtype=np.float64)
    np.testing.assert_array_equal(ao.weighted_uniform_share(s, w, 0.1), _weighted_share_numpy(s, w, 0.1))


def test_weighted_uniform_share_refuses_vectors_of_two_lengths():
    with pytest.raises(ValueError, match="one length"):
        ao.weighted_uniform_share(np.ones(3), np.ones(4), 0.1)


@pytest.mark.parametrize("n, n_codes", [(50, 3), (90_000, 2), (10, 4)])  # 10 rows of 4 codes: some code unused
def test_group_sums_are_numpys_sums_of_each_group(n, n_codes):
    rng = np.random.default_rng(n)
    codes = rng.integers(n_codes, size=n)
    w = rng.uniform(0.0, 3.0, n)
    order, bounds = ao.counting_groups(codes, n_codes)
    groups = list(range(n_codes))[::-1]  # any order of the groups asked
    want = [w[np.flatnonzero(codes == j)].sum() for j in groups]
    np.testing.assert_array_equal(ao.group_sums(w, order, bounds, groups), want)  # to the bit


def test_group_sums_refuse_a_group_or_position_outside_the_grouping():
    order, bounds = ao.counting_groups(np.array([0, 1, 1]), 2)
    with pytest.raises(IndexError, match="group 2"):
        ao.group_sums(np.ones(3), order, bounds, [2])
    with pytest.raises(IndexError, match="positions"):
        ao.group_sums(np.ones(2), order, bounds, [1])


@pytest.mark.parametrize(
    "keys",
    [
        [5, 1, 5, 3, 1],  # ties keep their order
        [1, 2, 2, 9],  # ascending already
        [],
        [3, 2, 1, 0],  # every key a part of its own
        [2, 4, 4, 1, 4, 9, 0, 4, 4],  # three parts (an odd number of them), ties within and across the parts
        "long",  # two ascending parts, long enough to run without the interpreter lock
        "parts",  # five ascending parts of few distinct keys
        "random",
    ],
)
def test_sorted_by_key_is_a_stable_argsort_applied_to_both(keys):
    rng = np.random.default_rng(4)
    if keys == "long":
        keys = np.concatenate([np.sort(rng.integers(0, 10**6, 40_000)), np.sort(rng.integers(0, 10**6, 30_000))])
    elif keys == "parts":
        keys = np.concatenate([np.sort(rng.integers(0, 50, size)) for size in (7_000, 1, 3_000, 0, 9_000, 2)])
    elif keys == "random":
        keys = rng.integers(0, 300, 5_001)
    keys = np.array(keys, dtype=np.int64)
    values = np.arange(keys.size, dtype=np.float64) * 0.5
    o = np.argsort(keys, kind="stable")
    got_keys, got_values = ao.sorted_by_key(keys, values)
    np.testing.assert_array_equal(got_keys, keys[o])
    np.testing.assert_array_equal(got_values, values[o])


def _largest_size_numpy(X):
    return max(float(np.fmax.reduce(X, axis=None)), -float(np.fmin.reduce(X, axis=None)))


@pytest.mark.parametrize(
    "make",
    [
        lambda X: X,
        lambda X: np.asfortranarray(X),  # a frame's matrix: column by column
        lambda X: X[:, ::2],  # neither order: numpy's reductions
        lambda X: np.where(X > 1.0, np.nan, X),  # missing cells passed over
        lambda X: np.where(X > 2.0, -np.inf, X),  # an infinite cell gives infinity
        lambda X: np.full_like(X, np.nan),  # every cell missing: NaN
        lambda X: np.full_like(X, -np.inf),
        lambda X: X[:3, :3] * -1e300,  # fewer cells than the lanes
        lambda X: X.astype(np.float32),
    ],
)
def test_largest_size_is_numpys_two_reductions(make):
    X = make(np.random.default_rng(8).normal(size=(37, 5)) * 3.0)
    got, want = ao.largest_size(X), _largest_size_numpy(X)
    assert got == want or (np.isnan(got) and np.isnan(want))
