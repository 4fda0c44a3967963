import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import MultiLabelBinarizer

from veltrane.core.sklearn_extra.array_binning import WeightedArrayEncoder


def column(*cells):
    """A one-column object matrix whose cells are the given label lists (None stays None)."""
    X = np.empty((len(cells), 1), dtype=object)
    for r, cell in enumerate(cells):
        X[r, 0] = cell
    return X


def columns(*cols):
    X = np.empty((len(cols[0]), len(cols)), dtype=object)
    for i, col in enumerate(cols):
        for r, cell in enumerate(col):
            X[r, i] = cell
    return X


def mlb_reference(X, feature_classes):
    """The plain road: one MultiLabelBinarizer per column with the learned class list."""
    blocks = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        for i in range(X.shape[1]):
            blocks.append(MultiLabelBinarizer(classes=feature_classes[i]).fit_transform(X[:, i]))
    return np.concatenate(blocks, axis=1)


def random_columns(rng, n, specs):
    """Columns of random label arrays; each spec is (label pool, dtype)."""
    cols = []
    for pool, dtype in specs:
        col = []
        for _ in range(n):
            size = rng.integers(0, 6)
            col.append(np.asarray(rng.choice(pool, size=size), dtype=dtype))
        cols.append(col)
    return columns(*cols)


# ---------------------------------------------------------------- class lists


def repeated(weights_by_label):
    """One row per label, the label repeated as often as its (integer) weight, then an empty row."""
    return column(*[[label] * count for label, count in weights_by_label.items()], [])


# label rows weighing alike keep the labels' weights in proportion; the empty row weighs nothing
ROW_WEIGHTS = {
    "none": lambda n: None,
    "uniform": lambda n: np.full(n, 4.0),
    "unequal": lambda n: np.r_[np.full(n - 1, 0.5), 7.0],
}


@pytest.mark.parametrize(
    "X, params, expected",
    [
        # no limits: every label, ascending
        (repeated({"d": 1, "b": 5, "a": 2}), {}, ["a", "b", "d"]),
        (repeated({7: 1, 3: 5, 12: 2}), {}, [3, 7, 12]),
        # the cut keeps the heaviest, ties by increasing label
        (repeated({"c": 5, "b": 5, "a": 5, "d": 1}), {"max_categories": 2}, ["a", "b"]),
        (repeated({9: 5, 5: 5, 3: 5, 1: 1}), {"max_categories": 2}, [3, 5]),
        (repeated({1: 3, 2: 1}), {"min_frequency": 0.25}, [1, 2]),  # threshold 1.0, >= keeps both
        (repeated({1: 3, 2: 1}), {"min_frequency": 0.3}, [1]),
        # cut first, then the threshold relative to the weight of every label
        (repeated({"x": 6, "y": 2, "z": 2}), {"max_categories": 1, "min_frequency": 0.5}, ["x"]),
        (repeated({"x": 6, "y": 2, "z": 2}), {"max_categories": 2, "min_frequency": 0.0}, ["x", "y"]),
        (repeated({"x": 6, "y": 2, "z": 2}), {"max_categories": 0}, []),
        (repeated({"x": 6, "y": 2, "z": 2}), {"max_categories": -1}, ["x", "y"]),
    ],
)
@pytest.mark.parametrize("weights", ["none", "uniform", "unequal"])
def test_class_lists(X, params, expected, weights):
    w = ROW_WEIGHTS[weights](len(X))
    enc = WeightedArrayEncoder(**params).fit(X, sample_weight=w)
    assert enc.feature_classes_ == {0: expected}


def test_occurrences_count_not_rows():
    # "b" twice in a row of weight 3 outweighs "a" in two rows of weight 2.5
    X = column(["a"], ["a"], ["b", "b"])
    enc = WeightedArrayEncoder(max_categories=1).fit(X, sample_weight=[2.5, 2.5, 3.0])
    assert enc.feature_classes_ == {0: ["b"]}
    enc = WeightedArrayEncoder(max_categories=1).fit(X, sample_weight=[3.1, 3.1, 3.0])
    assert enc.feature_classes_ == {0: ["a"]}


def test_class_lists_per_column():
    X = columns([[1, 2], [2, 9]], [["u"], ["t", "u"]], [[0.5], [0.25, 0.5]])
    enc = WeightedArrayEncoder().fit(X)
    assert enc.feature_classes_ == {0: [1, 2, 9], 1: ["t", "u"], 2: [0.25, 0.5]}
    assert list(enc.feature_classes_) == [0, 1, 2]


@pytest.mark.parametrize("factor", [3.0, 0.5, 1000.0])
@pytest.mark.parametrize(
    "params", [{"max_categories": 4}, {"min_frequency": 0.1}, {"max_categories": 6, "min_frequency": 0.05}]
)
def test_weight_scale_leaves_classes_unchanged(rng, factor, params):
    X = random_columns(rng, 60, [(np.arange(15), np.int64), (np.array(list("abcdefghij")), object)])
    w = rng.integers(1, 6, size=len(X)).astype(float)
    base = WeightedArrayEncoder(**params).fit(X, sample_weight=w).feature_classes_
    scaled = WeightedArrayEncoder(**params).fit(X, sample_weight=w * factor).feature_classes_
    assert scaled == base
    # a common weight is the same as none at all
    assert WeightedArrayEncoder(**params).fit(X, sample_weight=np.full(len(X), factor)).feature_classes_ == (
        WeightedArrayEncoder(**params).fit(X).feature_classes_
    )


# ---------------------------------------------------------------- missing values


@pytest.mark.parametrize(
    "cells",
    [
        [np.array([1.0, np.nan]), np.array([np.nan, 2.0]), None],
        [np.array([1.0, np.nan], dtype=np.float32), np.array([np.nan, 2.0], dtype=np.float32), None],
        [[1.0, None], [np.float32("nan"), 2.0], None],
        [None, [1.0, float("nan")], [2.0, np.float32("nan")]],
    ],
)
@pytest.mark.parametrize("weights", [None, [1.0, 1.0, 1.0], [1.0, 2.0, 3.0]])
def test_missing_cells_and_labels_are_not_classes(cells, weights):
    enc = WeightedArrayEncoder().fit(column(*cells), sample_weight=weights)
    assert enc.feature_classes_ == {0: [1.0, 2.0]}


@pytest.mark.parametrize("dtype", [np.float64, np.float32, object])
@pytest.mark.parametrize("weights", [None, [2.0, 2.0], [2.0, 2.5]])
def test_missing_labels_weigh_nothing(dtype, weights):
    # with NaNs counted the total would rise and the threshold drop both labels
    X = column(np.array([1.0, np.nan, np.nan, np.nan], dtype=dtype), np.array([2.0], dtype=dtype))
    enc = WeightedArrayEncoder(min_frequency=0.4).fit(X, sample_weight=weights)
    assert enc.feature_classes_ == {0: [1.0, 2.0]}


def test_column_without_labels_gives_no_outputs():
    X = columns([None, [], [np.nan]], [[1], [2], [1]])
    for params in ({}, {"max_categories": 3}):
        for w in (None, [1.0, 2.0, 3.0]):
            enc = WeightedArrayEncoder(array_columns=["a", "b"], **params).fit(X, sample_weight=w)
            assert enc.feature_classes_ == {0: [], 1: [1, 2]}
            np.testing.assert_array_equal(enc.transform(X), [[1, 0], [0, 1], [1, 0]])
            assert enc.get_feature_names_out() == ["b_0", "b_1"]


@pytest.mark.parametrize("empty", [[], np.array([]), None])
@pytest.mark.parametrize("weights", [None, [1.0, 1.0, 1.0], [1.0, 2.0, 3.0]])
def test_empty_cells_keep_integer_labels_exact(empty, weights):
    # large ids that a float cannot tell apart stay two integer classes next to an empty cell
    big = 2**53
    X = column(np.array([big, big + 1]), empty, np.array([big + 1]))
    enc = WeightedArrayEncoder().fit(X, sample_weight=weights)
    assert enc.feature_classes_ == {0: [big, big + 1]}
    assert all(isinstance(label, np.integer) for label in enc.feature_classes_[0])
    np.testing.assert_array_equal(enc.transform(X), [[1, 1], [0, 0], [0, 1]])


def test_missing_cell_encodes_as_zero_row():
    X = column([1, 2], None, [2])
    out = WeightedArrayEncoder().fit_transform(X)
    np.testing.assert_array_equal(out, [[1, 1], [0, 0], [0, 1]])


# ---------------------------------------------------------------- transform


@pytest.mark.parametrize(
    "specs",
    [
        [(np.arange(40), np.int64)],
        [(np.arange(40), np.int32), (np.arange(0, 4, 0.25), np.float64), (np.array(list("pqrstuvw")), object)],
        [(np.array([True, False]), bool), (np.arange(5), np.uint8)],
        [(np.array([2**63 + 1, 2**64 - 1, 5], dtype=np.uint64), np.uint64)],
    ],
)
@pytest.mark.parametrize("params", [{}, {"max_categories": 3}, {"min_frequency": 0.2}])
def test_transform_matches_multilabel_binarizer(rng, specs, params):
    X = random_columns(rng, 80, specs)
    w = rng.random(len(X))
    dense = WeightedArrayEncoder(**params).fit(X, sample_weight=w).transform(X)
    enc = WeightedArrayEncoder(sparse_output=True, **params).fit(X, sample_weight=w)
    sparse = enc.transform(X)
    expected = mlb_reference(X, enc.feature_classes_)
    assert dense.dtype == expected.dtype
    np.testing.assert_array_equal(dense, expected)
    assert isinstance(sparse, sp.csr_matrix)
    assert sparse.dtype == dense.dtype and sparse.has_sorted_indices
    np.testing.assert_array_equal(sparse.toarray(), dense)
    assert sparse.nnz == np.count_nonzero(dense)


@pytest.mark.parametrize(
    "classes, cells, expected",
    [
        # given lists keep their order
        (["y", "x"], [["x"], ["y", "x"], ["z"]], [[0, 1], [1, 1], [0, 0]]),
        # numbers match by value across types, as in a dict lookup
        ([1.0, 2.5, 3], [np.array([1, 3]), np.array([2.5, 2.5]), [True]], [[1, 0, 1], [0, 1, 0], [1, 0, 0]]),
        ([3, 1], [np.array([1.0, np.nan]), np.array([3.0], dtype=np.float32), []], [[0, 1], [1, 0], [0, 0]]),
        # a number in a cell never matches a string class and the reverse
        (["1", 2], [np.array([1, 2]), ["1"], ["2"]], [[0, 1], [1, 0], [0, 0]]),
        (np.array([5, 2]), [np.array([2]), np.array([5, 2])], [[0, 1], [1, 1]]),
        # integer classes close together and far apart
        ([4, -2, 0], [np.array([-2, -3, 5]), np.array([0, 4, 4]), np.array([1])], [[0, 1, 0], [1, 0, 1], [0, 0, 0]]),
        ([10**12, -3, 7], [np.array([7, 10**12, 8]), np.array([-3, 6])], [[1, 0, 1], [0, 1, 0]]),
        # a NaN class never matches, and the classes after it keep their positions
        ([np.nan, 2.5, 1.0], [np.array([1.0, 2.5, 1.0, np.nan]), [2.5]], [[0, 1, 1], [0, 1, 0]]),
        # unsigned labels beyond the signed range are compared exactly
        (
            [2**63 - 1, 5],
            [np.array([2**63, 5], dtype=np.uint64), np.array([2**63 - 1], dtype=np.uint64)],
            [[0, 1], [1, 0]],
        ),
    ],
)
def test_given_classes(classes, cells, expected):
    X = column(*cells)
    feature_classes = {0: classes}
    enc = WeightedArrayEncoder(feature_classes=feature_classes)
    assert enc.fit(X) is enc
    assert enc.feature_classes_ is feature_classes
    out = enc.transform(X)
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_array_equal(out, mlb_reference(X, feature_classes))


@pytest.mark.parametrize("labels", [np.arange(1000), np.arange(1000) * 1.5, np.array([f"l{i}" for i in range(1000)])])
def test_long_cells_with_repeats(rng, labels):
    # cells of thousands of labels, repeated and in falling order, against classes given shuffled
    cells = [np.sort(rng.choice(labels, size=3000))[::-1] for _ in range(4)] + [labels[:1]]
    classes = list(rng.permutation(labels)[:700])
    X = column(*cells)
    enc = WeightedArrayEncoder(feature_classes={0: classes}, sparse_output=True).fit(X)
    out = enc.transform(X)
    assert out.has_sorted_indices
    np.testing.assert_array_equal(out.toarray(), mlb_reference(X, {0: classes}))


def test_tuple_labels():
    X = column([(1, 2)], [(3, 4), (1, 2), (1, 2)], [])
    enc = WeightedArrayEncoder().fit(X, sample_weight=[1.0, 2.0, 3.0])
    assert enc.feature_classes_ == {0: [(1, 2), (3, 4)]}
    np.testing.assert_array_equal(enc.transform(X), [[1, 0], [1, 1], [0, 0]])


def test_given_classes_with_duplicates_fail():
    enc = WeightedArrayEncoder(feature_classes={0: [1, 2, 1]}).fit(column([1]))
    with pytest.raises(ValueError, match="duplicate classes"):
        enc.transform(column([1]))


def test_given_classes_missing_column_fails():
    enc = WeightedArrayEncoder(feature_classes={0: [1]}).fit(columns([[1]], [[2]]))
    with pytest.raises(KeyError):
        enc.transform(columns([[1]], [[2]]))


def test_fit_transform_ignores_y(rng):
    X = random_columns(rng, 20, [(np.arange(6), np.int64)])
    a = WeightedArrayEncoder(max_categories=3).fit_transform(X, rng.random(20))
    b = WeightedArrayEncoder(max_categories=3).fit_transform(X, None)
    np.testing.assert_array_equal(a, b)


def test_transform_emits_no_warning_for_unknown_labels():
    enc = WeightedArrayEncoder().fit(column([1], [2]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_array_equal(enc.transform(column([3, 1], [4])), [[1, 0], [0, 0]])


def test_sparse_output_taken_by_truth():
    X = column([1], [2])
    assert sp.issparse(WeightedArrayEncoder(sparse_output=1).fit_transform(X))
    assert isinstance(WeightedArrayEncoder(sparse_output=[]).fit_transform(X), np.ndarray)


# ---------------------------------------------------------------- names


@pytest.mark.parametrize(
    "array_columns, input_features, expected",
    [
        (["tags", "ids"], None, ["tags_0", "tags_1", "tags_2", "ids_0"]),
        (None, ["a", "b"], ["a_0", "a_1", "a_2", "b_0"]),
        (["tags", "ids"], [("t", 1), 7], ["('t', 1)_0", "('t', 1)_1", "('t', 1)_2", "7_0"]),
    ],
)
def test_feature_names(array_columns, input_features, expected):
    X = columns([[3, 7], [12]], [["x"], ["x"]])
    enc = WeightedArrayEncoder(array_columns=array_columns).fit(X)
    assert enc.feature_classes_[0] == [3, 7, 12]
    assert enc.get_feature_names_out(input_features) == expected


def test_feature_names_errors():
    enc = WeightedArrayEncoder(array_columns=["a"]).fit(columns([[1]], [[2]]))
    with pytest.raises(
        ValueError, match=r"^input_features should have length equal to number of features \(2\), got 1$"
    ):
        enc.get_feature_names_out()
    with pytest.raises(TypeError):
        WeightedArrayEncoder().fit(column([1])).get_feature_names_out()


# ---------------------------------------------------------------- arguments and errors


def test_parameters_read_back_and_clone():
    feature_classes = {0: [1]}
    enc = WeightedArrayEncoder(0.5, 3, ["a"], feature_classes, True)
    params = enc.get_params()
    assert params == {
        "min_frequency": 0.5,
        "max_categories": 3,
        "array_columns": ["a"],
        "feature_classes": feature_classes,
        "sparse_output": True,
    }
    assert params["feature_classes"] is feature_classes
    assert clone(enc).get_params()["max_categories"] == 3


@pytest.mark.parametrize(
    "X, w, exc, message",
    [
        ([[[1]]], None, TypeError, "X must be a numpy array"),
        (np.empty(2, dtype=object), None, ValueError, "Expected a 2D array, but got 1D array instead."),
        (np.empty((0, 1), dtype=object), None, ValueError, "Cannot fit an encoder with an empty dataset."),
        (column([1], [2]), [1.0], ValueError, "Arrays must have the same length. 1 != 2"),
    ],
)
def test_fit_errors_keep_earlier_state(X, w, exc, message):
    enc = WeightedArrayEncoder().fit(column([5]))
    before = enc.feature_classes_
    with pytest.raises(exc) as info:
        enc.fit(X, sample_weight=w)
    assert str(info.value) == message
    assert enc.feature_classes_ is before


def test_unfitted_encoder_refuses():
    with pytest.raises(NotFittedError):
        WeightedArrayEncoder().transform(column([1]))
    with pytest.raises(NotFittedError):
        WeightedArrayEncoder(array_columns=["a"]).get_feature_names_out()


# ---------------------------------------------------------------- counting helpers


def test_counting_helpers():
    labels, weights = WeightedArrayEncoder._get_bin_unique(np.array([4, 2, 4, 9, 2]), [0.5] * 5, True)
    assert labels == (2, 4, 9) and weights == (1.0, 1.0, 0.5)
    labels, weights = WeightedArrayEncoder._get_bin_unique(np.array([4, 2, 4]))
    assert sorted(labels) == [2, 4] and weights is None
    labels, weights = WeightedArrayEncoder._get_bucket_unique(
        np.array([["b", "a", None], None, ["a", "b", "b", float("nan")]], dtype=object), w=[1.0, 9.0, 2.0]
    )
    assert list(labels) == ["b", "a"] and list(weights) == [5.0, 3.0]
