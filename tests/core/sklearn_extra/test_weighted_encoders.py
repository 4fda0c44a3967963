"""Weighted one-hot and target encoders and the weighted column transformer against scikit-learn."""

import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import sparse
from sklearn.compose import ColumnTransformer
from sklearn.preprocessing import OneHotEncoder, StandardScaler
from sklearn.preprocessing import TargetEncoder as SkTargetEncoder

from veltrane.core.sklearn_extra._target_encoder import TargetEncoder
from veltrane.core.sklearn_extra.column_transformer import WeightedColumnTransformer
from veltrane.core.sklearn_extra.preprocessing import WeightedOHE, factorize_objects
from veltrane.services.common import CATEGORICAL_INFREQUENT


def frame(rng, n=200):
    return pd.DataFrame(
        {
            "color": rng.choice(["red", "blue", "green", "teal"], size=n, p=[0.5, 0.3, 0.15, 0.05]).astype(object),
            "level": rng.choice([1.0, 2.0, 3.0, np.nan], size=n, p=[0.4, 0.3, 0.2, 0.1]),
        }
    )


def same_groups(ours, theirs):
    """Per-feature infrequent categories are equal (None, or the same values, NaN included)."""
    for a, b in zip(ours, theirs):
        assert (a is None) == (b is None)
        assert a is None or pd.Index(a).equals(pd.Index(b))


# ---------------------------------------------------------------------------------------------------------------------
# WeightedOHE
# ---------------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"min_frequency": 20},
        {"min_frequency": 0.2},
        {"max_categories": 3},
        {"min_frequency": 0.1, "max_categories": 2},
    ],
)
def test_ohe_unweighted_matches_sklearn(rng, kwargs):
    X = frame(rng)
    ours = WeightedOHE(sparse_output=False, **kwargs).fit(X)
    ref = OneHotEncoder(sparse_output=False, handle_unknown="infrequent_if_exist", **kwargs).fit(X)
    np.testing.assert_array_equal(ours.transform(X), ref.transform(X))
    assert list(ours.get_feature_names_out()) == list(ref.get_feature_names_out())
    if kwargs:
        same_groups(ours.infrequent_categories_, ref.infrequent_categories_)
    new = pd.DataFrame({"color": ["purple", "red"], "level": [9.0, 1.0]})
    np.testing.assert_array_equal(ours.transform(new), ref.transform(new))


def test_ohe_weights_count_as_repeated_rows(rng):
    X = frame(rng, 80)
    w = rng.integers(0, 4, size=80)
    weighted = WeightedOHE(min_frequency=0.15, max_categories=3).fit(X, sample_weight=w)
    repeated = WeightedOHE(min_frequency=0.15, max_categories=3).fit(X.loc[X.index.repeat(w)])
    same_groups(weighted.infrequent_categories_, repeated.infrequent_categories_)


def test_ohe_output_and_unknown_handling():
    X = np.array([["a"], ["b"], ["a"]], dtype=object)
    enc = WeightedOHE().fit(X)
    assert sparse.issparse(enc.transform(X))
    assert enc.transform(np.array([["z"]], dtype=object)).toarray().tolist() == [[0.0, 0.0]]
    with pytest.raises(ValueError, match="unknown categories"):
        WeightedOHE(handle_unknown="error").fit(X).transform(np.array([["z"]], dtype=object))
    stored = WeightedOHE(categories=[np.array(["a", CATEGORICAL_INFREQUENT], dtype=object)], sparse_output=False)
    out = stored.fit_transform(np.array([["a"], ["q"]], dtype=object))
    assert out.tolist() == [[1.0, 0.0], [0.0, 1.0]]


# ---------------------------------------------------------------------------------------------------------------------
# TargetEncoder
# ---------------------------------------------------------------------------------------------------------------------


def targets(rng, kind, n):
    if kind == "binary":
        return rng.choice(["no", "yes"], size=n)
    if kind == "multiclass":
        return rng.integers(0, 3, size=n)
    return rng.normal(size=n) * 3.0 + 1.0


@pytest.mark.filterwarnings("ignore:`TargetEncoder.shuffle`:FutureWarning")  # scikit-learn's own deprecation
@pytest.mark.parametrize("kind", ["binary", "multiclass", "continuous"])
@pytest.mark.parametrize("smooth", ["auto", 5.0])
def test_target_encoder_unweighted_matches_sklearn(rng, kind, smooth):
    X = frame(rng)
    y = targets(rng, kind, len(X))
    ours = TargetEncoder(smooth=smooth, cv=4, random_state=7)
    ref = SkTargetEncoder(smooth=smooth, cv=4, random_state=7)
    np.testing.assert_allclose(ours.fit_transform(X, y), ref.fit_transform(X, y), rtol=1e-9, atol=1e-12)
    assert ours.target_type_ == ref.target_type_
    for a, b in zip(ours.encodings_, ref.encodings_):
        np.testing.assert_allclose(a, b, rtol=1e-9)
    np.testing.assert_allclose(ours.target_mean_, ref.target_mean_)
    np.testing.assert_allclose(ours.transform(X), ref.transform(X), rtol=1e-9)
    assert list(ours.get_feature_names_out()) == list(ref.get_feature_names_out())


def test_target_encoder_weights_count_as_repeated_rows(rng):
    X = frame(rng, 60)
    y = rng.normal(size=60)
    w = rng.integers(0, 4, size=60)
    weighted = TargetEncoder().fit(X, y, sample_weight=w)
    rep = X.index.repeat(w)
    repeated = TargetEncoder().fit(X.loc[rep], y[rep])
    for a, b in zip(weighted.encodings_, repeated.encodings_):
        np.testing.assert_allclose(a, b, rtol=1e-9)


def test_target_encoder_pre_fit_state_is_reused(rng):
    X = frame(rng)
    y = targets(rng, "binary", len(X))
    fitted = TargetEncoder().fit(X, y)
    reused = TargetEncoder(
        categories=fitted.categories_,
        target_type=fitted.target_type_,
        pre_fit_classes=fitted.classes_,
        pre_fit_target_mean=fitted.target_mean_,
        pre_fit_encodings=fitted.encodings_,
    )
    np.testing.assert_array_equal(reused.fit_transform(X.iloc[:10]), fitted.transform(X.iloc[:10]))


# ---------------------------------------------------------------------------------------------------------------------
# WeightedColumnTransformer
# ---------------------------------------------------------------------------------------------------------------------


class WeightRecorder(StandardScaler):
    """A scaler that remembers whether it was given sample weights."""

    def fit(self, X, y=None, sample_weight=None):
        self.got_weight_ = sample_weight is not None
        return super().fit(X, y, sample_weight=sample_weight)


def test_column_transformer_matches_sklearn_and_routes_weights(rng):
    X = np.column_stack([rng.normal(size=50), rng.integers(0, 3, 50), rng.normal(size=50), rng.normal(size=50)])
    ours = WeightedColumnTransformer(
        [("ohe", WeightedOHE(sparse_output=False), [1]), ("sc", WeightRecorder(), [2])],
        remainder="passthrough",
        apply_sample_weight=["sc"],
    )
    ref = ColumnTransformer(
        [("ohe", OneHotEncoder(sparse_output=False), [1]), ("sc", StandardScaler(), [2])], remainder="passthrough"
    )
    np.testing.assert_allclose(ours.fit_transform(X, sample_weight=np.ones(50)), ref.fit_transform(X))
    assert ours.named_transformers_.sc.got_weight_
    np.testing.assert_allclose(ours.transform(X), ref.transform(X))
    unweighted = WeightedColumnTransformer([("sc", WeightRecorder(), [2])], apply_sample_weight=None)
    unweighted.fit(X, sample_weight=np.ones(50))
    assert not unweighted.named_transformers_.sc.got_weight_


def test_column_transformer_sparse_threshold_and_empty_columns(rng):
    X = rng.integers(0, 40, size=(100, 2)).astype(float)
    wide = [("ohe", WeightedOHE(), [0, 1]), ("none", WeightedOHE(), [])]
    assert sparse.issparse(WeightedColumnTransformer(wide, sparse_threshold=0.3).fit_transform(X))
    ct = WeightedColumnTransformer(wide, sparse_threshold=0.01)
    out = ct.fit_transform(X)
    assert isinstance(out, np.ndarray) and out.shape[0] == 100
    assert not hasattr(ct.named_transformers_.none, "categories_")  # kept, never fitted
    passthrough = WeightedColumnTransformer([], remainder="passthrough").fit_transform(X)
    assert passthrough is not X and np.array_equal(passthrough, X)


def test_join_in_stretches_of_rows(monkeypatch, rng):
    from veltrane.core.sklearn_extra import column_transformer as ct

    monkeypatch.setattr(ct, "_JOIN_ROWS", 7)
    a = sparse.random(50, 9, density=0.2, format="csr", random_state=1)
    b = rng.normal(size=(50, 3))
    b[rng.random((50, 3)) < 0.3] = 0.0
    c = sparse.random(50, 4, density=0.5, format="csr", random_state=2)
    out = ct._hstack_csr([a, b, c])
    np.testing.assert_array_equal(out.toarray(), np.hstack([a.toarray(), b, c.toarray()]))
    assert out.has_sorted_indices


@pytest.mark.parametrize("uneven", [None, "a zero number", "an unknown value"])
def test_join_of_one_hot_blocks_and_numbers(rng, uneven):
    # every row holding as many entries in every block (one-hot columns and numbers) is joined at once; a row that
    # does not (a zero among the numbers, a value no column stands for) takes the row-by-row road: the same matrix
    from veltrane.core.sklearn_extra import column_transformer as ct

    n = 40
    one_hot = [sparse.csr_matrix((np.ones(n), (np.arange(n), rng.integers(0, k, n))), shape=(n, k)) for k in (5, 3)]
    numbers = rng.normal(size=(n, 4))
    if uneven == "a zero number":
        numbers[7, 2] = 0.0
    elif uneven == "an unknown value":
        one_hot[1] = sparse.csr_matrix(one_hot[1].toarray() * (np.arange(n) != 11)[:, None])
    parts = [one_hot[0], numbers, one_hot[1]]
    out = ct._hstack_csr(parts)
    np.testing.assert_array_equal(out.toarray(), np.hstack([one_hot[0].toarray(), numbers, one_hot[1].toarray()]))
    assert out.has_sorted_indices and out.nnz == 40 * 6 - (uneven is not None)


@pytest.mark.parametrize(
    "y, folds",
    [
        (np.array([1]), None),  # one row: nothing to hold out
        (np.array([0.5, 1.5, 2.5]), 3),  # continuous: folds cut to the row count
        (np.array(["a", "a", "b"]), 2),  # stratified: folds cut to the largest class
    ],
)
def test_target_encoder_with_few_rows(y, folds):
    X = np.array([["u"], ["v"], ["u"]], dtype=object)[: len(y)]
    enc = TargetEncoder(cv=5, random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # scikit-learn: a class with fewer members than folds
        out = enc.fit_transform(X, y)
    assert out.shape == (len(y), 1) and np.isfinite(out).all()
    if folds is None:
        np.testing.assert_array_equal(out, enc.transform(X))


_MIXED = np.array(["a", None, np.nan, "b", "c", 1, 1.0, True, float("nan"), pd.NaT, 0.0, -0.0], dtype=object)
# long columns whose cells share a few objects (as a frame's text columns are read), strided, and one whose cells are
# each an object of their own
_LONG = [
    np.tile(np.array(["b", "a", "zz", "nan", "__infrequent__", "a" + "b"], dtype=object), 400)[::-2],
    np.tile(_MIXED, 200),
    np.array(["v%d" % (i % 7) for i in range(3000)], dtype=object),
]


@pytest.mark.parametrize(
    "column",
    [
        np.array(["b", "a", "zz", "a", "nan", "__infrequent__"] * 50, dtype=object),  # text, values unseen at fit
        _MIXED,  # missing cells and numbers of several kinds
        np.array([1.5, np.nan, 2.0]),
    ]
    + _LONG,
)
@pytest.mark.parametrize(
    "categories",
    [
        ["a", "b"],
        ["a", "b", np.nan],
        ["a", "b", None],
        ["a", "nan"],
        ["__infrequent__", "a"],
        [1.0, 2.0, np.nan],
        ["a", 1, np.nan],
        [0.0, "c"],
        [],
    ],
)
def test_column_codes_match_each_cell_as_pandas_matches_the_column(column, categories):
    """A text column is looked up by its distinct values: the codes are those of looking up every cell."""
    from veltrane.core.sklearn_extra.preprocessing import column_codes

    cats = np.array(categories, dtype=object)
    col = column.astype(object)
    np.testing.assert_array_equal(column_codes(column, cats), pd.Index(cats).get_indexer(col))


@pytest.mark.parametrize("column", _LONG)
def test_sorted_categories_of_long_object_columns_are_pandas_own(column):
    from veltrane.core.sklearn_extra.preprocessing import sorted_categories

    codes, categories = sorted_categories(column)
    want_codes, want = pd.factorize(column, sort=True, use_na_sentinel=False)
    np.testing.assert_array_equal(codes, want_codes)
    assert [type(c) for c in categories] == [type(c) for c in want]
    np.testing.assert_array_equal(pd.isna(categories), pd.isna(want))
    assert [c for c in categories if not pd.isna(c)] == [c for c in want if not pd.isna(c)]


@pytest.mark.parametrize("stretch", [1 << 13, 2])
def test_a_dense_join_places_every_block_as_its_dense_form_would(monkeypatch, stretch):
    """Sparse blocks are written straight into the dense output: repeated entries summed, explicit zeros and NaN
    kept, the widest dtype, and the caller's sparse block left as it was; also when the rows are written a few at a
    time (a row without entries, a stretch cut short at the end)."""
    from veltrane.core.sklearn_extra import column_transformer
    from veltrane.core.sklearn_extra.column_transformer import _hstack_dense

    monkeypatch.setattr(column_transformer, "_JOIN_ROWS", stretch)
    rng = np.random.default_rng(0)
    repeated = sparse.csr_matrix(
        (np.array([1.0, 2.0, 0.0, np.nan]), np.array([1, 1, 0, 2]), np.array([0, 3, 3, 4])), shape=(3, 3)
    )
    before = (repeated.data.copy(), repeated.indices.copy())
    dense = rng.normal(size=(3, 2))
    dense[1, 0] = np.nan
    parts = [
        sparse.random(3, 4, density=0.5, format="csr", random_state=1, dtype=np.float32),
        dense,
        repeated,
        sparse.coo_matrix(np.eye(3, 2)),
    ]
    got = _hstack_dense(parts)
    want = np.hstack([p.toarray() if sparse.issparse(p) else p for p in parts])
    assert got.dtype == want.dtype == np.float64
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(repeated.data, before[0])
    np.testing.assert_array_equal(repeated.indices, before[1])


@pytest.mark.parametrize("handle_unknown", ["ignore", "infrequent_if_exist"])
@pytest.mark.parametrize("sparse_output", [True, False])
def test_columns_given_by_their_distinct_values_encode_as_the_columns_do(handle_unknown, sparse_output):
    """Distinct values and each row's position among them give the encoding of the rows themselves: an unseen value,
    a stored infrequent category and a missing value included."""
    from veltrane.core.sklearn_extra.preprocessing import WeightedOHE
    from veltrane.services.common import CATEGORICAL_INFREQUENT

    cats = [np.array(["a", "b", CATEGORICAL_INFREQUENT], dtype=object), np.array(["x", "y", np.nan], dtype=object)]
    distinct = [np.array(["b", "zz", "a"], dtype=object), np.array(["y", np.nan, "w"], dtype=object)]
    inverse = [np.array([0, 1, 2, 2, 0]), np.array([2, 0, 1, 0, 0])]
    rows = np.column_stack([d[i] for d, i in zip(distinct, inverse)])
    settings = {"categories": cats, "handle_unknown": handle_unknown, "sparse_output": sparse_output}
    got = WeightedOHE(**settings).fit_transform_distinct(distinct, inverse)
    want = WeightedOHE(**settings).fit_transform(rows)
    assert sparse.issparse(got) == sparse.issparse(want) == sparse_output
    got, want = (got.toarray(), want.toarray()) if sparse_output else (got, want)
    np.testing.assert_array_equal(got, want)


def test_distinct_values_need_the_categories():
    from veltrane.core.sklearn_extra.preprocessing import WeightedOHE

    with pytest.raises(ValueError, match="categories"):
        WeightedOHE().fit_transform_distinct([np.array(["a"], dtype=object)], [np.array([0, 0])])


def _as_coded(X):
    """Each column of a frame as (codes, sorted categories), as `sorted_categories` gives them."""
    from veltrane.core.sklearn_extra.preprocessing import sorted_categories

    return [sorted_categories(X.iloc[:, j].to_numpy()) for j in range(X.shape[1])]


def _dense(a):
    return a.toarray() if sparse.issparse(a) else a


@pytest.mark.parametrize("kwargs", [{}, {"min_frequency": 0.2}, {"max_categories": 2}, {"sparse_output": False}])
def test_ohe_fitted_from_codes_equals_the_fit_on_the_columns(rng, kwargs):
    X = frame(rng)
    w = rng.random(X.shape[0]) + 0.1
    ours, columns = WeightedOHE(**kwargs), WeightedOHE(**kwargs)
    got = ours.fit_transform_codes(_as_coded(X), sample_weight=w)
    want = columns.fit_transform(X.to_numpy(), sample_weight=w)
    assert sparse.issparse(got) == sparse.issparse(want)
    np.testing.assert_array_equal(_dense(got), _dense(want))
    same_groups(ours.infrequent_categories_, columns.infrequent_categories_)
    unseen = np.array([["plum", 9.0], ["red", np.nan]], dtype=object)
    np.testing.assert_array_equal(_dense(ours.transform(unseen)), _dense(columns.transform(unseen)))
    with pytest.raises(ValueError, match="auto"):
        WeightedOHE(categories=[["a"], [1.0]]).fit_transform_codes(_as_coded(X))


@pytest.mark.parametrize("y_kind, rows", [("binary", 200), ("multiclass", 200), ("continuous", 200), ("binary", 1)])
def test_target_encoder_fitted_from_codes_equals_the_fit_on_the_columns(rng, y_kind, rows):
    X = frame(rng).iloc[:rows]
    y = {
        "binary": rng.integers(0, 2, rows),
        "multiclass": rng.integers(0, 3, rows),
        "continuous": rng.normal(size=rows),
    }[y_kind]
    w = rng.random(rows) + 0.1
    ours, columns = TargetEncoder(cv=4, random_state=1), TargetEncoder(cv=4, random_state=1)
    got = ours.fit_transform_codes(_as_coded(X), y, sample_weight=w, extra_columns=2)
    want = columns.fit_transform(X.to_numpy(), y, sample_weight=w)
    assert got.shape == (rows, want.shape[1] + 2)
    np.testing.assert_array_equal(got[:, : want.shape[1]], want)
    unseen = np.array([["plum", 9.0], ["red", np.nan]], dtype=object)
    np.testing.assert_array_equal(ours.transform(unseen), columns.transform(unseen))


@pytest.mark.parametrize("missing", [float("nan"), np.nan, np.float32("nan"), None, pd.NA], ids=repr)
def test_a_column_of_integers_after_a_missing_cell_keeps_its_integers(missing):
    """A missing cell of any kind first does not make a column of integer categories one of floats (its categories
    would be named 1.0, 2.0 where the same column without it names them 1, 2)."""
    from veltrane.core.sklearn_extra.preprocessing import columns_of, float_column

    ints = np.array([missing, 1, 2, 3], dtype=object)
    assert float_column(ints) is None and columns_of(ints.reshape(-1, 1))[0][1:].tolist() == [1, 2, 3]
    if missing is not pd.NA:  # (the matrices reach it with pd.NA made NaN)
        np.testing.assert_array_equal(float_column(np.array([missing, 1.5, 2.0], dtype=object)), [np.nan, 1.5, 2.0])


def _shared_cells(n, values, rng):
    """An object column of ``n`` cells holding one object per value, as a column read from a frame does."""
    return np.asarray(values, dtype=object)[rng.integers(0, len(values), n)]


@pytest.mark.parametrize(
    "make",
    [
        lambda rng: _shared_cells(5000, ["b", "a", None, "c", np.nan, pd.NA], rng),  # missing cells of three kinds
        # equal values in distinct objects: one value
        lambda rng: _shared_cells(5000, ["ab", "".join(["a", "b"]), "yz", "".join(["y", "z"])], rng),
        lambda rng: np.array([str(i) for i in rng.integers(0, 4000, 5000)], dtype=object),  # too many objects
        lambda rng: _shared_cells(100, ["q", None, "p"], rng),  # few rows
        lambda rng: np.empty(0, dtype=object),
    ],
)
def test_factorize_objects_gives_pandas_codes_and_values(make):
    column = make(np.random.default_rng(0))
    codes, uniques = factorize_objects(column)
    expected_codes, expected_uniques = pd.factorize(column)
    np.testing.assert_array_equal(codes, expected_codes)
    assert list(np.asarray(uniques, dtype=object)) == list(np.asarray(expected_uniques, dtype=object))


def _coded_rows(n=3000, seed=4):
    """Two text columns as (codes, sorted categories) with skewed counts, and three number columns: one with
    missing and infinite cells, one with zeros."""
    from veltrane.core.sklearn_extra.preprocessing import sorted_categories

    rng = np.random.default_rng(seed)
    coded = []
    for k in (40, 7):
        p = 1.0 / np.arange(1, k + 1)
        coded.append(
            sorted_categories(np.char.add("v", rng.choice(k, size=n, p=p / p.sum()).astype(str)).astype(object))
        )
    gaps = rng.normal(size=n)
    gaps[rng.random(n) < 0.1] = np.nan
    gaps[:3] = [np.inf, -np.inf, np.nan]
    zeros = np.where(rng.random(n) < 0.3, 0.0, rng.normal(size=n))
    return coded, [gaps, zeros, rng.normal(size=n)], np.linspace(0.5, 2.0, n)


def _assert_same_rows(got, expected):
    """Both of one kind (CSR or dense), dtype and shape, with the same arrays bit for bit."""
    assert sparse.issparse(got) == sparse.issparse(expected) and got.dtype == expected.dtype
    assert got.shape == expected.shape
    if sparse.issparse(got):
        for name in ("data", "indices", "indptr"):
            a, b = getattr(got, name), getattr(expected, name)
            assert a.dtype == b.dtype, name
            np.testing.assert_array_equal(a, b)
    else:
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize(
    "params, numbers, fills, threshold",
    [
        ({"max_categories": 12}, 3, [0.5, None, None], 1.0),  # CSR rows: zeros are no entries
        ({"max_categories": 12}, 3, [0.5, None, None], 0.01),  # dense rows
        ({}, 3, [None, None, None], 1.0),  # an unfilled infinity stays
        ({"sparse_output": False}, 3, [-1.0, None, None], 1.0),  # a dense encoding: always dense
        ({"min_frequency": 0.05, "handle_unknown": "ignore"}, 1, [0.0], 1.0),
        ({}, 0, [], 1.0),  # the one-hot rows alone
        ({}, 0, [], 0.01),
        ({"dtype": np.float32}, 0, [], 1.0),  # their own dtype
        ({"dtype": np.float32, "sparse_output": False}, 0, [], 1.0),
        ({"dtype": np.float32}, 2, [1.0, None], 1.0),  # float64 beside numbers
    ],
)
def test_one_hot_rows_beside_numbers_equal_the_joined_blocks(params, numbers, fills, threshold):
    from sklearn.base import clone

    from veltrane.core.sklearn_extra.column_transformer import join_blocks, write_numbers

    coded, columns, w = _coded_rows()
    columns = columns[:numbers]
    n = coded[0][0].shape[0]
    encoder = WeightedOHE(**params)
    parts = [clone(encoder).fit_transform_codes(coded, sample_weight=w)]
    if columns:
        parts.append(write_numbers(np.empty((n, len(columns))), 0, columns, fills))
    expected = join_blocks(parts, n, threshold)
    got, width = encoder.fit_transform_codes_beside(coded, columns, fills, threshold, sample_weight=w)
    assert width == parts[0].shape[1]
    _assert_same_rows(got, expected)


def _as_positions(coded, seed=5):
    """The (codes, categories) columns of ``coded`` as (codes into distinct values, categories, positions): the
    distinct values in a shuffled order, one of them given twice (two codes of one category), and code -1 for some
    rows of the last category (the last slot of the positions)."""
    rng = np.random.default_rng(seed)
    placed = []
    for codes, cats in coded:
        k = len(cats)
        positions = np.append(rng.permutation(k), 0)  # distinct value k (a second code of category 0)
        raw_of = np.empty(k, dtype=np.intp)
        raw_of[positions[:k]] = np.arange(k)
        raw = raw_of[codes]
        raw[(codes == 0) & (rng.random(codes.shape[0]) < 0.5)] = k
        last = positions[raw_of[k - 1]]
        positions = np.append(positions, last)  # code -1: the last category
        raw[(codes == k - 1) & (rng.random(codes.shape[0]) < 0.5)] = -1
        placed.append((raw, cats, positions))
    return placed


@pytest.mark.parametrize(
    "params, numbers, fills, threshold",
    [
        ({"max_categories": 12}, 3, [0.5, None, None], 1.0),
        ({"min_frequency": 0.05, "handle_unknown": "ignore"}, 1, [0.0], 1.0),
        ({}, 2, [None, None], 0.01),  # dense rows
        ({"dtype": np.float32}, 0, [], 1.0),  # the one-hot block of its own dtype
    ],
)
def test_codes_read_through_positions_give_the_rows_of_the_sorted_codes(params, numbers, fills, threshold):
    coded, columns, w = _coded_rows()
    columns = columns[:numbers]
    placed = _as_positions(coded)
    for (codes, _), (raw, _, positions) in zip(coded, placed):
        np.testing.assert_array_equal(positions[raw], codes)
    expected, width = WeightedOHE(**params).fit_transform_codes_beside(
        coded, columns, fills, threshold, sample_weight=w
    )
    encoder = WeightedOHE(**params)
    got, got_width = encoder.fit_transform_codes_beside(placed, columns, fills, threshold, sample_weight=w)
    assert got_width == width
    _assert_same_rows(got, expected)
    same = WeightedOHE(**params).fit_transform_codes(placed, sample_weight=w)
    np.testing.assert_array_equal(
        same.toarray(), WeightedOHE(**params).fit_transform_codes(coded, sample_weight=w).toarray()
    )


def test_position_weights_add_each_category_in_row_order():
    from veltrane.core.sklearn_extra._one_hot_rows import position_weights

    rng = np.random.default_rng(6)
    codes = rng.integers(-1, 6, size=500)
    codes[:3] = [9, -1, 5]  # a code beyond the positions counts nothing
    positions = np.array([2, 0, 2, 7, 1, -3, 3])  # two codes of category 2; 7 and -3 outside the four categories
    w = rng.random(500) * 10.0 ** rng.integers(-8, 8, size=500)  # sums whose order shows in their last bits
    known = (codes >= -1) & (codes < 6)
    slots = positions[codes[known]]
    inside = (slots >= 0) & (slots < 4)
    expected = np.bincount(slots[inside], weights=w[known][inside], minlength=4)
    got = position_weights(codes, positions, w, 4)
    assert got.shape == (4,)
    np.testing.assert_array_equal(got, expected)
