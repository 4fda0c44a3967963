"""A value the encoders did not see when they were fitted switches on no column at prediction: neither the first
category's nor its neighbour's, wherever it falls among the known ones, while the known values beside it in the
same row keep their own columns."""

import numpy as np
import pytest
import scipy.sparse as sp

from veltrane.core.sklearn_extra._one_hot_rows import one_hot_rows
from veltrane.core.sklearn_extra.array_binning import WeightedArrayEncoder
from veltrane.core.sklearn_extra.preprocessing import WeightedOHE


def cells(*rows, dtype=None):
    """A one-column object matrix whose cells are arrays of the labels of ``rows``."""
    X = np.empty((len(rows), 1), dtype=object)
    for r, labels in enumerate(rows):
        X[r, 0] = np.asarray(labels, dtype=dtype) if dtype is not None else list(labels)
    return X


def dense(out):
    return out.toarray() if sp.issparse(out) else np.asarray(out)


# (classes the fit sees, unseen labels: below the first, between two known ones, above the last, far off)
LABELS = {
    "integers close together": ([3, 5, 9], [1, 4, 7, 10], np.int64),
    "integers far apart": ([-(10**12), 0, 10**12], [-(10**13), -5, 5, 10**12 + 1], np.int64),
    "floats": ([0.5, 1.5, 2.5], [0.0, 1.0, 2.0, 3.0], np.float64),
    "text": (["b", "d", "f"], ["a", "c", "e", "g"], None),
}


@pytest.mark.parametrize("known, unseen, dtype", LABELS.values(), ids=LABELS.keys())
@pytest.mark.parametrize("sparse_output", [False, True])
def test_an_unseen_label_of_an_array_column_switches_on_no_column(known, unseen, dtype, sparse_output):
    enc = WeightedArrayEncoder(sparse_output=sparse_output).fit(cells(*[[k] for k in known], dtype=dtype))
    rows = [[u] for u in unseen]  # alone in its cell
    rows += [[u, known[1]] for u in unseen]  # beside the second known label
    rows += [[known[0], unseen[1], known[2]]]
    got = dense(enc.transform(cells(*rows, dtype=dtype)))
    want = [[0, 0, 0]] * len(unseen) + [[0, 1, 0]] * len(unseen) + [[1, 0, 1]]
    np.testing.assert_array_equal(got, want)


def test_unseen_labels_in_every_gap_of_a_dense_run_of_integers():
    """Known labels every third integer: each integer between them, and around them, is unseen."""
    known = np.arange(0, 30, 3)
    enc = WeightedArrayEncoder().fit(cells(*[[k] for k in known], dtype=np.int64))
    probes = np.arange(-2, 33)
    got = dense(enc.transform(cells(*[[p] for p in probes], dtype=np.int64)))
    want = (probes[:, None] == known[None, :]).astype(np.int64)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("sparse_output", [False, True])
@pytest.mark.parametrize("categories", [["b", "d", "f"], [3.0, 5.0, 9.0]], ids=["text", "numbers"])
def test_an_unseen_category_switches_on_no_one_hot_column(categories, sparse_output):
    X = np.array([[c] for c in categories], dtype=object)
    enc = WeightedOHE(sparse_output=sparse_output).fit(X)
    unseen = ["a", "c", "z"] if isinstance(categories[0], str) else [1.0, 4.0, 10.0]
    got = dense(enc.transform(np.array([[u] for u in unseen] + [[categories[0]]], dtype=object)))
    np.testing.assert_array_equal(got, [[0, 0, 0]] * len(unseen) + [[1, 0, 0]])


def test_an_unseen_category_goes_to_the_infrequent_column_where_there_is_one():
    X = np.array([["a"]] * 5 + [["b"]] * 5 + [["c"]], dtype=object)
    enc = WeightedOHE(min_frequency=2, handle_unknown="infrequent_if_exist", sparse_output=False).fit(X)
    got = enc.transform(np.array([["0"], ["a"], ["c"], ["bb"]], dtype=object))
    np.testing.assert_array_equal(got, [[0, 0, 1], [1, 0, 0], [0, 0, 1], [0, 0, 1]])


# the first column's map: three categories in three columns, then the slot a code of -1 takes
MAPS = {"no entry": [0, 1, 2, -1], "its infrequent column": [0, 1, 2, 2]}


@pytest.mark.parametrize("as_csr", [False, True], ids=["dense", "csr"])
@pytest.mark.parametrize("unknown", list(MAPS))
def test_a_code_outside_the_categories_takes_the_last_slot_of_its_map(unknown, as_csr):
    """Beside a second coded column (category 1 its infrequent column, which its unknown values share too) and a
    column of numbers."""
    codes = [np.array([-1, 0, 2, -1]), np.array([1, -1, 0, 1])]
    maps = [np.array(MAPS[unknown]), np.array([0, 1, 1])]
    out = one_hot_rows(codes, maps, [0, 3], 5, [np.array([0.5, 0.0, -2.0, 7.0])], [None], as_csr)
    u = 1.0 if unknown == "its infrequent column" else 0.0
    want = [[0, 0, u, 0, 1, 0.5], [1, 0, 0, 0, 1, 0.0], [0, 0, 1, 1, 0, -2.0], [0, 0, u, 0, 1, 7.0]]
    np.testing.assert_array_equal(dense(out), want)


@pytest.mark.parametrize("as_csr", [False, True], ids=["dense", "csr"])
def test_number_columns_are_read_at_their_stride(as_csr):
    """Columns of numbers given as strided views of one block (a frame's columns), a float32 one and a reversed one
    beside them: each row's numbers are its own, a missing one filled where a fill is given."""
    block = np.array([[0.5, np.nan, 3.0], [0.0, 2.0, np.inf], [-2.0, 4.0, 5.0], [7.0, np.nan, 6.0]])
    numbers = [block[:, 0], block[:, 1], block[:, 2].astype(np.float32), block[::-1, 0]]
    codes = [np.array([0, 1, 1, 0])]
    out = one_hot_rows(codes, [np.array([0, 1, -1])], [0], 2, numbers, [None, -1.0, 9.0, None], as_csr)
    want = np.column_stack(
        [
            [1, 0, 0, 1],
            [0, 1, 1, 0],
            [0.5, 0.0, -2.0, 7.0],
            [-1.0, 2.0, 4.0, -1.0],
            [3.0, 9.0, 5.0, 6.0],
            [7.0, -2.0, 0.0, 0.5],
        ]
    )
    np.testing.assert_array_equal(dense(out), want)
