import copy
import decimal
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import sparse

from veltrane.data.prep_engine import (
    CAT_T,
    DataAutoProcessor,
    _categorical_features_encoding_split,
    _check_data_shape,
    _detect_types_numpy,
    _find_categorical_types,
    _is_categorical_dtype,
    _validated_cat_encoding_method,
    preprocess_data_ohe,
)
from veltrane.services.common import CATEGORICAL_INFREQUENT
from veltrane.services.common import CategoricalEncoding as CE


def config(method, ohe=None, te=None, mixed=None):
    return {
        CE.ENCODING_METHOD_KEY: method,
        CE.OHE: {} if ohe is None else ohe,
        CE.TE: {"cv": None} if te is None else te,
        CE.MIXED: {"favor_ohe_num_cats_thresh": 3, "favor_ohe_vol_pct_thresh": 0.7} if mixed is None else mixed,
    }


def run(p):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return p.handle_missing_and_feature_encoding()


# ---------------------------------------------------------------------------------------------------------------------
# Construction and set-up
# ---------------------------------------------------------------------------------------------------------------------


def test_construction_defaults_and_copies():
    X = np.arange(15.0).reshape(5, 3)
    names = ["a", "b", "c"]
    p = DataAutoProcessor(X, feature_names=names, categorical_features=[1], drop_rows_below=0)
    assert p.X is X and p.X_processed is X
    assert p.feature_names is names and p.feature_names_original == names
    assert p.feature_names_original is not names
    assert p.feature_types_original == [float, CAT_T, float] and p.feature_types == [float, CAT_T, float]
    assert (p.n_samples, p.n_features) == (5, 3)
    assert p.drop_rows_below == 0.0 and type(p.drop_rows_below) is float
    assert p.cat_encoding_config == {} and p.array_features == []
    assert p.missing_values_params == {"features": {}} and not p.has_missing_values_params
    assert p.n_represents_diff == {}
    assert DataAutoProcessor(X, is_classification=False).n_represents_diff == 0
    assert DataAutoProcessor(X).feature_names == [0, 1, 2]
    assert DataAutoProcessor(X, feature_names=[]).feature_names_original is None


def test_data_frame_setup_and_lazy():
    df = pd.DataFrame({"x": [1.0, 2.0], "s": ["a", "b"]})
    p = DataAutoProcessor(df)
    assert isinstance(p.X, np.ndarray) and p.feature_names == ["x", "s"]
    assert p.feature_types[1] == CAT_T and p.feature_types_original == list(df.dtypes)
    lazy = DataAutoProcessor(df, lazy=True)
    assert lazy.X is df and not hasattr(lazy, "n_samples")


def test_nothing_marks_every_column_categorical():
    p = DataAutoProcessor(np.zeros((2, 3)), cat_encoding_config=config(CE.NOTHING))
    assert p.categorical_features == [0, 1, 2] and p.feature_types == [CAT_T] * 3


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"feature_names": ("a",)}, TypeError),
        ({"cat_encoding_config": type("D", (dict,), {})()}, TypeError),
        ({"drop_rows_below": "0.1"}, TypeError),
        ({"cat_encoding_config": {"x": 1}}, KeyError),
    ],
)
def test_construction_refuses(kwargs, exc):
    with pytest.raises(exc):
        DataAutoProcessor(np.zeros((2, 1)), **kwargs)


def test_one_dimensional_x_fails():
    with pytest.raises(ValueError):
        DataAutoProcessor(np.zeros(3))


def test_clone_and_getitem_keep_settings():
    X = np.arange(12.0).reshape(4, 3)
    cfg = config(CE.OHE)
    p = DataAutoProcessor(
        X,
        y=np.array([0, 1, 0, 1]),
        ind=np.array([10, 11, 12, 13]),
        feature_names=["a", "b", "c"],
        cat_encoding_config=cfg,
        is_classification=False,
    )
    with pytest.raises(NotImplementedError):
        p.clone()
    q = p[2]
    assert q.X.shape == (1, 3) and q.ind.tolist() == [12] and q.y.tolist() == [0]
    assert q.feature_names is p.feature_names and q._is_y_provided()
    assert q.cat_encoding_config is cfg and q.is_classification is False
    assert q.feature_types_original is p.feature_types_original


# ---------------------------------------------------------------------------------------------------------------------
# Feature types
# ---------------------------------------------------------------------------------------------------------------------


def test_detect_types_numpy_object_columns():
    data = np.array(
        [
            [np.nan, np.inf, None, np.array([1])],
            [None, 2.0, None, None],
            ["txt", 3.0, None, None],
            [1.0, 4.0, None, None],
        ],
        dtype=object,
    )
    assert _detect_types_numpy(data) == [str, float, float, np.ndarray]
    assert _detect_types_numpy(np.zeros((2, 2), dtype=np.float32)) == [np.dtype(np.float32)] * 2
    assert _detect_types_numpy(np.zeros((0, 3))) == []


@pytest.mark.parametrize(
    "missing",
    [
        float("nan"),
        np.float64("nan"),
        np.float32("nan"),
        float("inf") - float("inf"),
        None,
        pd.NA,
        pd.NaT,
        np.datetime64("NaT"),
    ],
    ids=repr,
)
def test_every_kind_of_missing_cell_before_text_leaves_a_text_column(missing):
    """A NaN that is not the object ``np.nan`` (``float('nan')``, the NaN of a computation) is as missing as it: the
    column is text, encoded as categories, not read as numbers (which failed on the first text)."""
    X = np.array([[missing, 1.0], ["plus", 2.0], ["minus", 3.0], [missing, 4.0]] * 5, dtype=object)
    assert _detect_types_numpy(X) == [str, float]
    p = DataAutoProcessor(
        X=X, y=np.arange(20) % 2, ind=np.arange(20), feature_names=["s", "x"], cat_encoding_config=config(CE.OHE)
    )
    assert p.feature_types[0] == CAT_T
    assert p.handle_missing_and_feature_encoding().shape[0] == 20


@pytest.mark.parametrize(
    "given, stored, first, kind",
    [
        ("category", "int64", None, "category"),  # a category column of numbers is categories
        ("boolean", "float64", None, "flag"),
        ("bool", "bool", None, "flag"),
        (None, "bool", None, "flag"),
        ("Int64", "float64", None, "number"),
        ("float32", "float32", None, "number"),
        (None, "int64", None, "number"),
        ("str", "object", "02134", "text"),
        ("string", "object", "a", "text"),
        (None, "<U5", None, "text"),
        ("object", "object", "02134", "text"),
        ("object", "int64", None, "number"),  # objects: what they hold
        ("datetime64[ns]", "object", None, "date"),
        ("object", "object", float("nan"), None),
        (None, "object", None, None),  # nothing present: not known
    ],
)
def test_a_column_kind_is_told_by_the_users_dtype_then_the_stored_one_then_its_values(given, stored, first, kind):
    from veltrane.data._feature_types import column_kind

    assert column_kind(given, stored, first) == kind


@pytest.mark.parametrize(
    "typ, expected",
    [
        (object, True),
        (str, True),
        (CAT_T, True),
        (pd.CategoricalDtype(["a"]), True),
        (pd.StringDtype(), True),
        (np.dtype(object), True),
        (float, False),
        (np.dtype(np.float64), False),
        (bool, False),
    ],
)
def test_is_categorical_dtype(typ, expected):
    assert _is_categorical_dtype(typ) is expected


@pytest.mark.parametrize(
    "threshold, expected",
    [
        (3, [CAT_T, float, "bool"]),
        (2, [float, float, "bool"]),
        (0.75, [CAT_T, float, "bool"]),  # int(4 * 0.75) = 3
        ({"a": 3, "b": "x"}, [CAT_T, float, "bool"]),
        (None, [float, float, "bool"]),
    ],
)
def test_threshold_detection(threshold, expected):
    data = np.array([[1, 1, True], [2, 2, False], [1, 3, True], [2, 4, True]], dtype=np.float64)
    types = [float, float, bool]
    out = _find_categorical_types(data, ["a", "b", "c"], types, None, threshold)
    assert out is types
    assert out == [bool if e == "bool" else e for e in expected]


def test_threshold_errors_and_names():
    data = np.zeros((3, 2))
    with pytest.raises(TypeError, match="found abc"):
        _find_categorical_types(data, ["a", "b"], [float, float], None, "abc")
    with pytest.raises(ValueError):
        _find_categorical_types(data, ["a", "b"], [float, float], ["zz"], None)
    assert _find_categorical_types(data, ["a", "b"], [float, float], ["b"], None) == [float, CAT_T]
    with pytest.raises(ValueError, match="2-dimensional"):
        _check_data_shape(np.zeros(3))


# ---------------------------------------------------------------------------------------------------------------------
# Missing values
# ---------------------------------------------------------------------------------------------------------------------


def test_no_missing_keeps_the_same_matrix():
    X = np.arange(6.0).reshape(3, 2)
    p = DataAutoProcessor(X, missing_replacement=[None, None])
    p.handle_missing_values()
    assert p.X_processed is X and p.removed_rows.size == 0 and p.removed_features == []


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_finite_cells_whose_sum_overflows_are_not_missing(dtype):
    X = np.full((3, 2), np.finfo(dtype).max, dtype=dtype)
    p = DataAutoProcessor(X, missing_replacement=[None, None])
    p.handle_missing_values()
    assert p.X_processed is X and p.removed_rows.size == 0 and p.removed_features == []


def test_opposite_infinities_are_missing():
    X = np.array([[np.inf, 1.0], [-np.inf, 2.0], [4.0, 3.0]])
    p = DataAutoProcessor(X, missing_replacement=[None, None], drop_rows_below=0.5)
    with pytest.warns(UserWarning, match="inf values detected in X"):
        p.handle_missing_values()
    assert p.removed_rows.tolist() == [0, 1] and p.X_processed.tolist() == [[4.0, 3.0]]


def test_inf_becomes_missing_without_touching_caller_array():
    X = np.array([[1.0, 2.0], [np.inf, 4.0], [3.0, np.nan], [5.0, 6.0]])
    before = X.copy()
    p = DataAutoProcessor(X, missing_replacement=[None, None])
    with pytest.warns(UserWarning, match="inf values detected in X, replacing with nan"):
        p.handle_missing_values()
    np.testing.assert_array_equal(X, before)  # the caller's matrix is unchanged
    assert np.isnan(p.X[1, 0])
    np.testing.assert_allclose(p.X_processed[:, 0], [1.0, 3.0, 3.0, 5.0])
    np.testing.assert_allclose(p.X_processed[:, 1], [2.0, 4.0, 4.0, 6.0])
    assert p.missing_values_params["features"] == pytest.approx({0: 3.0, 1: 4.0})


@pytest.mark.parametrize(
    "X, scanned",
    [
        (np.array([[1.0, np.nan], [np.inf, 2.0]]), False),  # a real matrix: its consumer reads the cells
        (np.array([[1.0, None], ["a", 2.0]], dtype=object), True),  # cells of any type: scanned all the same
    ],
)
def test_finite_unread_skips_the_scan_of_a_real_matrix_only(X, scanned):
    p = DataAutoProcessor(X, missing_replacement=[None, None], drop_rows_below=1.0)
    p.finite_unread = True
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        p.handle_missing_values()
    assert (p.X_processed is not X) == scanned and (p.removed_rows.size > 0) == scanned


def test_weighted_replacements_with_class_weights():
    X = np.array([[1.0, 5.0], [3.0, 7.0], [np.nan, np.nan], [1.0, 7.0]])
    y = np.array(["a", "b", "a", "b"])
    p = DataAutoProcessor(
        X,
        y=y,
        weight=np.array([1.0, 2.0, 1.0, 0.0]),
        categorical_features=[1],
        missing_replacement=[None, "take_most_common"],
        class_weights={"b": 3.0},
    )
    p.handle_missing_values()
    # weights 1, 6, 1, 0: mean of column 0 over present rows = (1 + 18) / 7; mode of column 1: 7 (weight 6)
    assert p.X_processed[2, 0] == pytest.approx(19.0 / 7.0)
    assert p.X_processed[2, 1] == 7.0
    np.testing.assert_array_equal(p._calc_replacement_weights(), np.array([1, 6, 1, 0], dtype=np.float32))


def test_given_categorical_replacement_is_filled():
    X = np.array([[1.0], [np.nan], [2.0]])
    p = DataAutoProcessor(X, categorical_features=[0], missing_replacement=[9.0], calc_replacements=True)
    p.handle_missing_values()
    assert p.X_processed[1, 0] == 9.0 and p.missing_values_params["features"] == {0: 9.0}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_every_kind_of_replacement_fills_its_own_cells_in_a_real_matrix(dtype):
    """Means, a given number, a categorical 0 and a categorical mode, with a column removed before the fill: each
    column gets its own value in its missing cells only, in the matrix's type; the caller's matrix is untouched."""
    nan = np.nan
    X = np.array(
        [
            [nan, 1.0, nan, 2.0, nan, 4.0],
            [nan, 3.0, 5.0, nan, 6.0, nan],
            [nan, nan, 1.0, 2.0, nan, 4.0],
            [nan, 5.0, nan, 3.0, 6.0, 8.0],
        ],
        dtype=dtype,
    )
    given = X.copy()
    p = DataAutoProcessor(
        X,
        categorical_features=[3, 4],
        missing_replacement=[None, None, 7, "take_most_common", None, None],
        drop_rows_below=0.0,
    )
    p.handle_missing_values()
    expected = np.array(
        [[1.0, 7.0, 2.0, 0.0, 4.0], [3.0, 5.0, 2.0, 6.0, 16 / 3], [3.0, 1.0, 2.0, 0.0, 4.0], [5.0, 7.0, 3.0, 6.0, 8.0]],
        dtype=dtype,
    )
    assert p.removed_features == [0] and p.X_processed.dtype == dtype
    np.testing.assert_array_equal(p.X_processed, expected)
    np.testing.assert_array_equal(X, given)


def test_column_removal_and_row_drop():
    X = np.array(
        [[np.nan, 1.0, 2.0, 3.0], [np.nan, np.nan, 2.0, 3.0], [np.nan, 1.0, 2.0, 3.0], [np.nan, 1.0, 2.0, 3.0]]
    )
    y = np.array([0, 1, 0, 0])
    p = DataAutoProcessor(
        X,
        y=y,
        weight=np.ones(4),
        ind=np.arange(4),
        feature_names=["a", "b", "c", "d"],
        categorical_features=[2],
        array_features=None,
        missing_replacement=[None] * 4,
        drop_rows_below=0.5,
    )
    p.handle_missing_values()
    assert p.removed_features == [0] and p.missing_values_params["removed_features"] == [0]
    assert p.feature_names == ["b", "c", "d"] and p.categorical_features == [1]
    assert p.removed_rows.tolist() == [1] and p.X_processed.shape == (3, 3)
    assert p.n_represents_diff == {1: 1}
    y_p, w_p, ind_p = p.get_processed_arrays()
    assert y_p.tolist() == [0, 0, 0] and ind_p.tolist() == [0, 2, 3]


def test_stored_removed_features_apply_without_missing_cells():
    X = np.arange(12.0).reshape(4, 3)
    stored = {"features": {}, "removed_features": [2]}
    p = DataAutoProcessor(X, missing_values_params=stored, missing_replacement=[None] * 3)
    p.handle_missing_values()
    assert p.X_processed.shape == (4, 2) and p.removed_features == [2]
    assert p.feature_names == [0, 1]


def test_replacements_are_keyed_by_original_column():
    X = np.array([[np.nan, 1.0, 5.0], [np.nan, np.nan, 7.0], [np.nan, 3.0, 9.0]])
    stored = {"features": {}}
    p = DataAutoProcessor(X, missing_values_params=stored, missing_replacement=[None] * 3)
    p.missing_values_params["removed_features"] = [0]
    p.handle_missing_values()
    assert p.missing_values_params["features"] == pytest.approx({1: 2.0})
    assert stored == {"features": {}}  # the given mapping is the caller's and stays unchanged


def test_missing_targets_are_cut_everywhere():
    X = np.arange(10.0).reshape(5, 2)
    y = np.array([0.0, 1.0, np.nan, 1.0, np.inf])
    props = np.arange(10).reshape(5, 2)
    p = DataAutoProcessor(X, y=y, weight=np.arange(5.0), ind=np.arange(5), props=props, missing_replacement=[None] * 2)
    p.handle_missing_values()
    assert p.X.shape == (3, 2) and p.X_processed is p.X
    assert p.weight.tolist() == [0.0, 1.0, 3.0] and p.ind.tolist() == [0, 1, 3] and p.props.shape == (3, 2)
    assert p.removed_rows.size == 0
    assert sum(p.n_represents_diff.values()) == 2 and any(k != k for k in p.n_represents_diff)


@pytest.mark.parametrize(
    "X, msg",
    [
        (np.full((3, 2), np.nan), "All features have been removed due to missing values."),
        (np.array([[np.nan, 1.0], [2.0, np.nan]]), "All samples have been dropped due to missing values."),
    ],
)
def test_everything_missing_fails(X, msg):
    p = DataAutoProcessor(X, missing_replacement=[None, None], drop_rows_below=1.0)
    with pytest.raises(ValueError, match=msg):
        p.handle_missing_values()


def test_array_features_missing_cells():
    X = np.empty((3, 2), dtype=object)
    X[:, 0] = [1.0, None, 3.0]
    X[0, 1], X[1, 1], X[2, 1] = np.array([1, 2]), None, np.array([], dtype=np.int32)
    before = X.copy()
    p = DataAutoProcessor(X, array_features=[1], missing_replacement=[None, None])
    p.handle_missing_values()
    assert p.X_processed[1, 0] == 2.0
    assert isinstance(p.X_processed[1, 1], np.ndarray) and p.X_processed[1, 1].size == 0
    assert p.X_processed[1, 1] is not p.X[1, 1]
    assert before[1, 1] is None and X[1, 1] is None


# ---------------------------------------------------------------------------------------------------------------------
# Encoding
# ---------------------------------------------------------------------------------------------------------------------


def cat_frame():
    rng = np.random.default_rng(3)
    n = 60
    return pd.DataFrame(
        {
            "num": rng.normal(size=n),
            "color": rng.choice(["red", "blue", "green"], size=n, p=[0.6, 0.3, 0.1]),
            "code": rng.integers(0, 30, size=n).astype(str),
        }
    ), rng.integers(0, 2, size=n)


@pytest.mark.parametrize("method, width", [(CE.OHE, None), (CE.TE, 3), (CE.MIXED, 5)])
def test_encoding_methods(method, width):
    df, y = cat_frame()
    p = DataAutoProcessor(df, y=y, cat_encoding_config=config(method))
    out = run(p)
    if method == CE.OHE:
        width = 3 + df["code"].nunique() + 1
    assert out.shape == (60, width) and out.dtype == np.float64
    if method == CE.MIXED:
        assert p.cat_features_idxs_ohe == [1] and p.cat_features_idxs_te == [2]
    np.testing.assert_allclose(out[:, -1], df["num"].to_numpy())  # numeric columns come last


def test_nothing_and_empty_matrix():
    X = np.arange(6.0).reshape(3, 2)
    p = DataAutoProcessor(X, cat_encoding_config=config(CE.NOTHING), missing_replacement=[None] * 2)
    assert run(p) is X
    empty = np.zeros((0, 2))
    assert DataAutoProcessor(empty).handle_missing_and_feature_encoding() is empty
    with pytest.raises(ValueError, match="cannot be None"):
        DataAutoProcessor(X).handle_feature_encoding()


def test_fitted_categories_refuse_weights():
    cfg = config(CE.OHE, ohe={"categories": [[1.0, 2.0]], "cat_features_idxs": [0]})
    p = DataAutoProcessor(np.array([[1.0], [2.0]]), weight=np.ones(2), cat_encoding_config=cfg)
    with pytest.raises(ValueError, match="Unexpected weight"):
        p.handle_feature_encoding()


def test_generated_names_decode_categories():
    X = np.array([[30.0, 1.0], [40.0, 2.0], [50.0, 1.0], [60.0, 3.0]])
    p = DataAutoProcessor(
        X,
        y=np.array([0, 1, 0, 1]),
        feature_names=["age", "color"],
        categorical_features=[1],
        cat_encoding_config=config(CE.OHE, ohe={"min_frequency": 2}),
        missing_replacement=[None, None],
    )
    run(p)
    names = p.get_generated_feature_names(-1, {"1": {"red": 1, "blue": 2, "teal": 3}})
    assert names == ["color_red", "color_infrequent", "age"]
    params = p.get_auto_preprocessing_params_values()
    assert params.ohe_cat_features_idxs == [1]
    assert list(params.ohe_used_categories[0]) == [1.0, CATEGORICAL_INFREQUENT]


def test_split_and_method_checks():
    data = np.repeat([[1], [2], [3]], [50, 30, 20], axis=0).astype(float)
    assert _categorical_features_encoding_split(CE.MIXED, [0], 2, 0.8, data, True) == ([0], [], [3])
    assert _categorical_features_encoding_split(CE.MIXED, [0], 1, 0.8, data) == ([], [0])
    with pytest.raises(TypeError, match="favor_ohe_num_cats_thresh"):
        _categorical_features_encoding_split(CE.MIXED, [0], True, 0.8, data)
    with pytest.raises(ValueError, match="Unsupported categorical encoding method 'x'"):
        _validated_cat_encoding_method({CE.ENCODING_METHOD_KEY: "x"})
    with pytest.raises(ValueError, match="Categorical encoding config cannot be None."):
        _validated_cat_encoding_method(None)


# ---------------------------------------------------------------------------------------------------------------------
# Hand-computed tables
# ---------------------------------------------------------------------------------------------------------------------


def test_mixed_frame_table():
    """Numeric, categorical and text columns with missing cells, zero weights and a dropped target."""
    df = pd.DataFrame(
        {
            "num": [1.0, np.nan, 3.0, 5.0, 7.0],
            "cat": [2.0, 1.0, np.nan, 1.0, 2.0],
            "txt": ["a", "b", "a", None, "b"],
        }
    )
    y = np.array([0, 1, 0, np.nan, 1])
    w = np.array([1.0, 2.0, 0.0, 4.0, 1.0])
    p = DataAutoProcessor(
        df,
        y=y,
        weight=w,
        ind=np.array([10, 11, 12, 13, 14]),
        feature_names=["num", "cat", "txt"],
        categorical_features=[1, 2],
        cat_encoding_config=config(CE.OHE),
        missing_replacement=[None, "take_most_common", "take_most_common"],
    )
    out = run(p)
    # the row with a NaN target went; weights of the rest 1, 2, 0, 1
    # num: mean over rows with num present, weights 1, 0, 1 -> (1 + 7) / 2 = 4; cat mode: 1 (2) vs 2 (2) -> 1
    assert p.missing_values_params["features"] == {0: 4.0, 1: 1.0}
    assert p.ind.tolist() == [10, 11, 12, 14] and p.n_represents_diff.get(np.nan) == 1
    expected = np.array(
        [
            # cat_1 cat_2 txt_a txt_b num
            [0, 1, 1, 0, 1.0],
            [1, 0, 0, 1, 4.0],
            [1, 0, 1, 0, 3.0],
            [0, 1, 0, 1, 7.0],
        ]
    )
    np.testing.assert_allclose(out, expected)
    assert p.get_generated_feature_names(-1, {"1": {"x": 1, "z": 2}}) == ["cat_x", "cat_z", "txt_a", "txt_b", "num"]


def test_one_row_and_all_missing_row():
    p = DataAutoProcessor(
        np.array([[1.0, 2.0]]), y=np.array([1]), cat_encoding_config=config(CE.OHE), missing_replacement=[None, None]
    )
    assert run(p).tolist() == [[1.0, 2.0]]
    X = np.array([[1.0, 2.0], [np.nan, np.nan], [3.0, 6.0], [5.0, 4.0]])
    q = DataAutoProcessor(X, missing_replacement=[None, None], drop_rows_below=0.3)
    q.handle_missing_values()
    assert q.removed_rows.tolist() == [1] and q.X_processed.tolist() == [[1.0, 2.0], [3.0, 6.0], [5.0, 4.0]]
    r = DataAutoProcessor(X, missing_replacement=[None, None])
    r.handle_missing_values()
    assert r.X_processed[1].tolist() == [3.0, 4.0]


def test_array_valued_column_is_encoded():
    X = np.empty((4, 2), dtype=object)
    X[:, 0] = [1.0, 2.0, 3.0, 4.0]
    X[:, 1] = [np.array([1, 2]), np.array([2]), None, np.array([1])]
    p = DataAutoProcessor(
        X,
        y=np.array([0, 1, 0, 1]),
        feature_names=["n", "tags"],
        array_features=[1],
        cat_encoding_config=config(CE.OHE),
        missing_replacement=[None, None],
    )
    out = run(p)
    assert p.get_generated_feature_names(-1, {}) == ["tags_0", "tags_1", "n"]
    np.testing.assert_allclose(out, [[1, 1, 1], [0, 1, 2], [0, 0, 3], [1, 0, 4]])
    assert p.get_auto_preprocessing_params_values().ae_feature_classes == {0: [1, 2]}


# ---------------------------------------------------------------------------------------------------------------------
# Column removal, names and fitted state
# ---------------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("to_remove", [[1, 3], [3, 1]])
def test_remove_features_renumbers(to_remove):
    X = np.arange(10.0).reshape(2, 5)
    p = DataAutoProcessor(
        X,
        feature_names=list("abcde"),
        categorical_features=[0, 3, 4],
        array_features=[2],
        missing_replacement=[0, 1, 2, 3, 4],
    )
    names_before = p.feature_names
    p._remove_features(to_remove)
    assert p.X_processed.tolist() == [[0, 2, 4], [5, 7, 9]]
    assert p.missing_replacement == [0, 2, 4] and p.feature_names == ["a", "c", "e"]
    assert p.categorical_features == [0, 2] and p.array_features == [1]
    assert names_before == list("abcde")


def test_remove_features_follows_stored_encoder_state():
    cfg = config(
        CE.TE,
        ohe={"cat_features_idxs": []},
        te={
            "cv": None,
            "categories": [[1.0], [2.0]],
            "cat_features_idxs": [1, 3],
            "encodings": [[0.1], [0.2]],
            "target_type": "binary",
            "classes": [0, 1],
            "target_mean": 0.5,
        },
    )
    p = DataAutoProcessor(np.zeros((2, 4)), cat_encoding_config=cfg, missing_replacement=[None] * 4)
    p._remove_features([1])
    te = cfg[CE.TE]
    assert te["cat_features_idxs"] == [2] and te["categories"] == [[2.0]] and te["encodings"] == [[0.2]]


def test_category_lookup_has_a_default():
    X = np.array([[1.0], [2.0], [9.0], [1.0]])
    p = DataAutoProcessor(
        X,
        y=np.array([0, 1, 0, 1]),
        feature_names=["c"],
        categorical_features=[0],
        cat_encoding_config=config(CE.OHE),
        missing_replacement=[None],
    )
    run(p)
    assert p.get_generated_feature_names(-1, {"0": {"red": 1, "blue": 2}}) == ["c_red", "c_blue", "c_nan"]


def test_fitted_categories_state_and_names():
    cats = [np.array([1.0, 2.0, 7.0])]
    cfg = config(CE.OHE, ohe={"categories": cats, "cat_features_idxs": [0]}, te={"cv": None, "cat_features_idxs": []})
    X = np.array([[1.0, 5.0], [7.0, 6.0]])
    p = DataAutoProcessor(X, feature_names=["color", "n"], categorical_features=[0], cat_encoding_config=cfg)
    run(p)
    names = p.get_generated_feature_names(7, {"0": {"red": 1, "blue": 2}})
    assert names == ["color_red", "color_blue", "color_infrequent", "n"]
    params = p.get_auto_preprocessing_params_values()
    assert params.ohe_used_categories == cats and params.ohe_used_categories is not cats


def test_params_values_without_categories():
    p = DataAutoProcessor(np.arange(4.0).reshape(2, 2), missing_replacement=[None, None])
    params = p.get_auto_preprocessing_params_values()
    assert params.missing_values_params is p.missing_values_params and params.ohe_cat_features_idxs is None


def test_processed_arrays_are_the_attributes_without_removed_rows():
    y, w = np.array([1, 2, 3, 4, 5]), np.ones(5)
    p = DataAutoProcessor(np.zeros((5, 1)), y=y, weight=w)
    assert p.get_processed_arrays() == (y, w, None)
    p.removed_rows = np.array([1, 3])
    y_p, w_p, ind_p = p.get_processed_arrays()
    assert y_p.tolist() == [1, 3, 5] and w_p.size == 3 and ind_p is None


# ---------------------------------------------------------------------------------------------------------------------
# Data-frame one-hot encoding
# ---------------------------------------------------------------------------------------------------------------------


def test_preprocess_data_ohe():
    df = pd.DataFrame({"country": [1.0, 2.0, np.nan, 5.0], "drop": [0, 0, 0, 0], "x": [1.0, np.nan, 3.0, 4.0]})
    out = preprocess_data_ohe(
        df,
        ohe_used_categories={"country": ["1.0", "2.0", "nan", CATEGORICAL_INFREQUENT]},
        te_used_categories={"x": [1]},
        missing_values={"x": 0.0},
        removed_columns=["drop"],
        copy=True,
    )
    assert list(out.columns) == ["country_1.0", "country_2.0", "country_nan", f"country_{CATEGORICAL_INFREQUENT}", "x"]
    assert out.iloc[:, :4].to_numpy().astype(int).tolist() == [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    assert out["x"].tolist() == [1.0, 0.0, 3.0, 4.0]
    assert "drop" in df.columns  # copy=True leaves the caller's frame alone


def test_preprocess_data_ohe_in_place_by_position_on_text():
    df = pd.DataFrame({"c": pd.Series(["a", None, "b"], dtype="str"), "v": [1.0, 2.0, np.nan]})
    out = preprocess_data_ohe(
        df,
        ohe_used_categories={0: ["a", "nan"]},
        te_used_categories={},
        missing_values={1: -1.0},
        removed_columns=[],
        categories_as_str=False,
        columns_given_as_index=True,
    )
    assert list(out.columns) == ["c_a", "c_nan", "v"]
    assert out[["c_a", "c_nan"]].to_numpy().astype(int).tolist() == [[1, 0], [0, 1], [0, 0]]
    assert isinstance(df["c"].dtype, pd.CategoricalDtype) and df["v"].tolist() == [1.0, 2.0, -1.0]
    with pytest.raises(TypeError, match="expected dict"):
        preprocess_data_ohe(df, ohe_used_categories=[], te_used_categories={}, missing_values={}, removed_columns=[])


# ---------------------------------------------------------------------------------------------------------------------
# Encoding choices
# ---------------------------------------------------------------------------------------------------------------------


def counts_column(counts):
    return np.repeat(np.arange(len(counts), dtype=float), counts).reshape(-1, 1)


@pytest.mark.parametrize(
    "counts, T, p, expected",
    [
        ([50, 30, 20], 2, 0.8, ([0], [])),
        ([40, 30, 30], 2, 0.8, ([], [0])),
        ([81, 19], 1, 0.809, ([0], [])),  # V = int(80.9) = 80
        ([50, 30, 20], 0, 0.1, ([], [0])),  # T below 1: target encoding
        ([50, 30, 20], 1, 0.0, ([0], [])),
        ([50, 30, 20], 5, 2.0, ([], [0])),
        ([], 5, 0.5, ([], [0])),  # no rows
    ],
)
def test_mixed_split_rule(counts, T, p, expected):
    data = counts_column(counts) if counts else np.zeros((0, 1))
    assert _categorical_features_encoding_split(CE.MIXED, [0], T, p, data) == expected


def test_split_copies_and_empty_lists():
    ids = [0, 1]
    ohe, te = _categorical_features_encoding_split(CE.OHE, ids, 1, 0.5, np.zeros((2, 2)))
    assert ohe == ids and ohe is not ids and te == []
    assert _categorical_features_encoding_split(CE.TE, ids, 1, 0.5, np.zeros((2, 2)), True) == ([], ids, [])
    assert _categorical_features_encoding_split(CE.NOTHING, ids, 1, 0.5, np.zeros((2, 2))) == ([], [])
    assert _categorical_features_encoding_split(CE.OHE, None, 1, 0.5, np.zeros((2, 2)), True) == ([], [], [])
    with pytest.raises(TypeError, match="cat_encoding_method"):
        _categorical_features_encoding_split(None, ids, 1, 0.5, np.zeros((2, 2)))


@pytest.mark.parametrize(
    "method, ohe, te, expected",
    [
        (CE.MIXED, {"categories": []}, {"categories": [[1]]}, True),
        (CE.OHE, {"categories": None}, {"categories": [[1]]}, False),
        (CE.TE, {}, {"categories": [[1]]}, True),
        (CE.NOTHING, {"categories": [[1]]}, {"categories": [[1]]}, False),
    ],
)
def test_has_categories(method, ohe, te, expected):
    p = DataAutoProcessor(np.zeros((1, 1)), cat_encoding_config=config(method, ohe=ohe, te=te))
    assert p._cat_encoding_configs()[4] is expected


def test_mixed_keeps_an_empty_one_hot_transformer():
    X = np.column_stack([np.arange(40.0) % 20, np.arange(40.0)])
    p = DataAutoProcessor(
        X,
        y=np.tile([0, 1], 20),
        categorical_features=[0],
        cat_encoding_config=config(CE.MIXED),
        missing_replacement=[None, None],
    )
    run(p)
    assert p.cat_features_idxs_ohe == [] and p.cat_features_idxs_te == [0]
    assert [t[0] for t in p.preprocessor.transformers] == ["cat_ohe", "cat_te"]
    assert p.preprocessor.apply_sample_weight == ["cat_ohe", "cat_te"]
    assert p._transformer_ohe() is None and p._transformer_te() is not None


@pytest.mark.parametrize(
    "y, cv, expected",
    [
        (np.repeat([0, 1], [700, 300]), 5, 5),
        (np.r_[np.zeros(999), 1], 5, 2),
        (np.repeat([0, 1], [500, 500]), None, CE.TE_DEFAULT_CV),
        (np.repeat([0, 1], [500, 500]), 1, 2),
    ],
)
def test_target_encoding_folds(y, cv, expected):
    X = np.column_stack([np.arange(1000.0) % 3, np.ones(1000)])
    p = DataAutoProcessor(
        X,
        y=y,
        categorical_features=[0],
        cat_encoding_config=config(CE.TE, te={"cv": cv}),
        missing_replacement=[None, None],
    )
    run(p)
    assert p.preprocessor.transformers[0][1].cv == expected


def test_predict_context_skips_the_one_hot_encoder():
    X = np.column_stack([np.arange(6.0) % 2, np.arange(6.0)])
    p = DataAutoProcessor(X, categorical_features=[0], cat_encoding_config=config(CE.OHE))
    out = p.handle_feature_encoding(predict_context=True)
    assert p.preprocessor.transformers == [] and p.preprocessor.apply_sample_weight == []
    np.testing.assert_array_equal(out, X)
    assert p._transformer_ohe() is None


def test_shared_missing_values_params_stay_apart():
    stored = {"features": {}}
    a = DataAutoProcessor(np.array([[1.0], [np.nan]]), missing_values_params=stored, missing_replacement=[None])
    b = DataAutoProcessor(np.array([[5.0], [np.nan]]), missing_values_params=stored, missing_replacement=[None])
    a.handle_missing_values()
    b.handle_missing_values()
    assert a.missing_values_params["features"] == {0: 1.0} and b.missing_values_params["features"] == {0: 5.0}
    assert stored == {"features": {}}


def test_check_data_shape():
    assert _check_data_shape(np.zeros((2, 3))) == (2, 3)

    class Odd:
        shape = [2, 3]

    with pytest.raises(TypeError, match="Expected tuple, got list"):
        _check_data_shape(Odd())


def test_target_encoding_of_one_row():
    p = DataAutoProcessor(
        np.array([[1.0, 2.0]]),
        y=np.array([1]),
        categorical_features=[0],
        cat_encoding_config=config(CE.TE),
        missing_replacement=[None, None],
    )
    out = run(p)
    assert out.shape == (1, 2) and out[0, 1] == 2.0


@pytest.mark.parametrize(
    "make",
    [
        lambda: pd.DataFrame({"a": [1.0, np.inf, 3.0], "b": [1.0, 2.0, np.nan]}),  # one block: a view
        lambda: pd.DataFrame({"a": [1.0, np.inf, 3.0], "b": [1, 2, 3], "s": ["x", "y", None]}),  # a new matrix
    ],
)
def test_frames_are_never_written(make):
    df = make()
    before = df.copy()
    p = DataAutoProcessor(df, missing_replacement=[None] * df.shape[1], categorical_features=[])
    with pytest.warns(UserWarning, match="inf values"):
        p.handle_missing_values()
    pd.testing.assert_frame_equal(df, before)
    assert np.isnan(float(p.X[1, 0]))


# ---------------------------------------------------------------------------------------------------------------------
# One-hot width of high-cardinality columns
# ---------------------------------------------------------------------------------------------------------------------


def wide_frame(n=1200, values=300, seed=5):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(
        {
            "num": rng.normal(size=n),
            "shop": np.char.add("s", rng.integers(0, values, size=n).astype(str)).astype(object),
            "colour": rng.choice(["red", "blue"], size=n).astype(object),
        }
    ), rng.integers(0, 2, size=n)


@pytest.mark.parametrize("method", [CE.OHE, CE.MIXED])
@pytest.mark.parametrize("model", [False, True], ids=["sensitivities", "model"])
def test_wide_column_is_capped_and_the_cap_is_kept(method, model):
    from veltrane.data.prep_engine import MODEL_OHE_MAX_CATEGORIES, OHE_AUTO_MAX_CATEGORIES

    # 300 shops: the rows the sensitivities read keep 255 of them, the model's rows 29 (one more column each for the
    # infrequent ones); the processor records the column it capped and leaves telling the user to its caller
    cap = MODEL_OHE_MAX_CATEGORIES if model else OHE_AUTO_MAX_CATEGORIES
    df, y = wide_frame()
    cfg = config(method, mixed={"favor_ohe_num_cats_thresh": 400, "favor_ohe_vol_pct_thresh": 0.8})
    p = DataAutoProcessor(df, y=y, categorical_features=[1, 2], feature_names=list(df.columns), cat_encoding_config=cfg)
    if model:
        p.ohe_auto_max_categories = cap
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        out = p.handle_missing_and_feature_encoding()
    assert p.capped_columns == ["shop"]
    assert out.shape == (1200, cap + 2 + 1)  # shop capped, colour whole, num
    assert p.cat_encoding_config[CE.OHE]["max_categories"] == cap and "max_categories" not in cfg[CE.OHE]
    used = p.get_auto_preprocessing_params_values().ohe_used_categories
    assert len(used[0]) == cap and used[0][-1] == CATEGORICAL_INFREQUENT and len(used[1]) == 2
    names = p.get_generated_feature_names(-1, {})
    assert names.count("shop_infrequent") == 1 and len(names) == out.shape[1]
    # the frequent categories keep their own column: a row of the most frequent one sets it, not the infrequent one
    top = df["shop"].value_counts().index[0]
    row = int(np.flatnonzero(df["shop"].to_numpy() == top)[0])
    assert out[row, names.index("shop_" + top)] == 1 and out[row, names.index("shop_infrequent")] == 0
    # a processor of a part of the rows keeps the cap it was given
    assert p[np.arange(10)].ohe_auto_max_categories == cap


@pytest.mark.parametrize("ohe, width", [({"max_categories": 120}, 120), ({"min_frequency": 1}, None)])
def test_a_limit_of_the_users_own_stands(ohe, width):
    df, y = wide_frame()
    width = df["shop"].nunique() if width is None else width
    p = DataAutoProcessor(df, y=y, cat_encoding_config=config(CE.OHE, ohe=ohe))
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        out = p.handle_missing_and_feature_encoding()
    assert out.shape[1] == width + 2 + 1 and p.cat_encoding_config[CE.OHE] == ohe


# ---------------------------------------------------------------------------------------------------------------------
# Fitted state handed to a new processor
# ---------------------------------------------------------------------------------------------------------------------


def _fitted_table():
    rng = np.random.default_rng(3)
    n = 200
    X = np.empty((n, 4), dtype=object)
    X[:, 0] = rng.normal(size=n)
    X[:, 1] = rng.choice(["red", "green", "blue", "teal"], size=n, p=[0.5, 0.3, 0.18, 0.02])
    X[:, 2] = np.where(rng.random(n) < 0.5, np.nan, 1.0)  # removed: missing too often
    X[:, 3] = rng.choice(["p", "q"], size=n)
    X[rng.random(n) < 0.05, 0] = np.nan
    y = (rng.random(n) < 0.5).astype(int)
    return X, y


@pytest.mark.parametrize(
    "method, ohe",
    [
        (CE.OHE, {}),
        (CE.OHE, {"min_frequency": 10}),  # "teal" is infrequent: one column for it and every unseen value
        (CE.TE, {}),
        (CE.MIXED, {}),
    ],
)
def test_fitted_configs_encode_other_rows_as_the_fit(method, ohe):
    X, y = _fitted_table()
    fit = DataAutoProcessor(
        X,
        y=y,
        weight=np.full(len(y), 2.0),
        cat_encoding_config=config(method, ohe=ohe),
        drop_cols_above=0.3,
        calc_replacements=True,
    )
    encoded = run(fit)
    encoded = encoded.toarray() if hasattr(encoded, "toarray") else encoded
    cat_cfg, array_cfg, categorical = fit.get_fitted_encoding_configs()
    assert categorical == [1, 3]  # found by type, counted in the columns as they came

    def apply(rows):  # a copy of the configuration each time: removing a column renumbers the one it is given
        p = DataAutoProcessor(
            rows,
            cat_encoding_config=copy.deepcopy(cat_cfg),
            array_encoding_config=array_cfg,
            categorical_features=categorical,
            missing_values_params=fit.missing_values_params,
        )
        out = run(p)
        return out.toarray() if hasattr(out, "toarray") else np.asarray(out, dtype=float)

    if method == CE.OHE or method == CE.MIXED and ohe:  # the target encoder cross-fits its own rows at fit
        kept = np.setdiff1d(np.arange(len(X)), fit.removed_rows)
        np.testing.assert_allclose(apply(X[kept]), encoded)
    whole = apply(X)
    assert whole.shape[1] == encoded.shape[1]
    for i in (0, 7, 11):  # one row alone: same columns, same values
        np.testing.assert_allclose(apply(X[i : i + 1]), whole[i : i + 1])
    unseen = X[[0, 0]].copy()
    unseen[:, 1] = ["violet", "amber"]  # two values the fit never saw go to the same place, no column of their own
    out = apply(unseen)
    assert out.shape[1] == encoded.shape[1]
    np.testing.assert_allclose(out[0], out[1])


def test_params_values_export_columns_found_categorical_by_type():
    X, y = _fitted_table()
    p = DataAutoProcessor(
        X[:, [0, 1]], y=y, cat_encoding_config=config(CE.OHE, ohe={"min_frequency": 10}), calc_replacements=True
    )
    run(p)
    params = p.get_auto_preprocessing_params_values()
    assert params.ohe_cat_features_idxs == [1]
    # the encoder's columns in its own order, then the one infrequent and unseen values go to
    assert list(params.ohe_used_categories[0]) == ["blue", "green", "red", CATEGORICAL_INFREQUENT]


def test_declared_categorical_columns_keep_text_columns_categorical():
    X = np.array([[1.5, "red", 3], [2.5, "blue", 4]], dtype=object)
    p = DataAutoProcessor(
        X, feature_names=["x", "colour", "k"], categorical_features=[2], cat_encoding_config=config(CE.OHE)
    )
    assert p.feature_types == [float, CAT_T, CAT_T]
    encoded = run(p)
    assert np.asarray(encoded, dtype=float).shape == (2, 5)  # red/blue and 3/4 one-hot, x passed through


# ---------------------------------------------------------------------------------------------------------------------
# Ordinary data that must not break the processor
# ---------------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "X, weight, mean",
    [
        (np.array([[1.0, np.nan], [2.0, np.nan], [4.0, np.nan]]), None, 7.0 / 3.0),  # missing in every row
        (np.array([[1.0, 5.0], [2.0, np.nan], [4.0, np.nan]]), np.array([0.0, 1.0, 1.0]), 3.0),  # present cell weighs 0
    ],
)
def test_column_without_weighted_cell_is_removed_on_fit_and_on_predict(X, weight, mean):
    fit = DataAutoProcessor(X.copy(), weight=weight, missing_replacement=[None, None], calc_replacements=True)
    fit.handle_missing_values()
    assert fit.removed_features == [1] and fit.X_processed.shape == (3, 1)
    assert fit.missing_values_params == {"features": {0: pytest.approx(mean)}, "removed_features": [1]}
    rows = np.array([[np.nan, 8.0], [2.0, 9.0]])
    predict = DataAutoProcessor(rows, missing_replacement=[None, None], missing_values_params=fit.missing_values_params)
    predict.handle_missing_values()
    np.testing.assert_allclose(predict.X_processed, [[mean], [2.0]])


@pytest.mark.parametrize("method", [CE.OHE, CE.MIXED])
def test_class_weights_without_targets_weigh_nothing(method):
    X = np.array([[1.0, 0.0], [np.nan, 1.0], [3.0, 1.0]])
    p = DataAutoProcessor(
        X,
        categorical_features=[1],
        class_weights={0: 5.0},
        missing_replacement=[None, None],
        cat_encoding_config=config(method),
        calc_replacements=True,
    )
    run(p)
    assert p.X_processed[1, 0] == 2.0
    np.testing.assert_array_equal(p._calc_replacement_weights(), np.ones(3, dtype=np.float32))


@pytest.mark.parametrize(
    "X, replacement, msg",
    [
        (np.array([[1.0, np.nan], [2.0, 3.0]]), [None], "holds 1 entries for 2 columns"),
        (np.array([[1.0, np.nan], [2.0, 3.0]]), [None, "unknown"], "entry 1 is the text 'unknown'"),
        (pd.DataFrame({"a": [1, 2], "b": [np.nan, 3.0]}), [0, "none"], "entry 1 is the text 'none'"),
    ],
)
def test_replacements_that_cannot_fill_the_matrix_are_refused_at_construction(X, replacement, msg):
    with pytest.raises(ValueError, match=msg):
        DataAutoProcessor(X, categorical_features=[1], missing_replacement=replacement)


def test_text_replacement_fills_a_text_matrix():
    X = pd.DataFrame({"a": [1.0, 2.0], "c": ["x", None]})
    p = DataAutoProcessor(X, categorical_features=[1], missing_replacement=[None, "take_most_common"])
    p.handle_missing_values()
    assert p.X_processed[1, 1] == "x"
    p = DataAutoProcessor(X, categorical_features=[1], missing_replacement=[None, "other"])
    p.handle_missing_values()
    assert p.X_processed[1, 1] == "other"


def test_nothing_encoding_names_the_columns_it_keeps():
    X = np.array([[1.0, np.nan, 3.0], [4.0, np.nan, 6.0]])
    p = DataAutoProcessor(
        X, feature_names=["a", "b", "c"], cat_encoding_config=config(CE.NOTHING), missing_replacement=[None] * 3
    )
    out = run(p)
    assert out.shape == (2, 2) and p.get_generated_feature_names(-1, {}) == ["a", "c"]


@pytest.mark.parametrize("dtype", ["<U1", "S1"])
def test_numpy_text_matrix_is_categorical(dtype):
    X = np.array([["a", "x"], ["b", "x"], ["a", "y"]], dtype=dtype)
    assert _detect_types_numpy(X) == [str, str]
    p = DataAutoProcessor(
        X,
        y=np.array([0, 1, 0]),
        feature_names=["f", "g"],
        cat_encoding_config=config(CE.OHE),
        missing_replacement=[None, None],
    )
    out = run(p)
    assert p.feature_types == [CAT_T, CAT_T]
    dense = out.toarray() if hasattr(out, "toarray") else np.asarray(out, dtype=float)
    np.testing.assert_array_equal(dense, [[1, 0, 1, 0], [0, 1, 1, 0], [1, 0, 0, 1]])


def test_text_categories_ending_in_digits_keep_their_names():
    X = pd.DataFrame({"city": ["city_1", "city_22", "city_1", "town_3"], "n": [1.0, 2.0, 3.0, 4.0]})
    p = DataAutoProcessor(
        X,
        y=np.array([0, 1, 0, 1]),
        feature_names=["city", "n"],
        categorical_features=[0],
        cat_encoding_config=config(CE.OHE),
        missing_replacement=[None, None],
    )
    run(p)
    assert p.get_generated_feature_names(-1, {}) == ["city_city_1", "city_city_22", "city_town_3", "n"]


def test_text_categories_that_end_in_digits_keep_their_names():
    X = np.array([["city_00", 1.0], ["city_01", 2.0], [None, 3.0]], dtype=object)
    p = DataAutoProcessor(
        X,
        y=np.array([0, 1, 0]),
        feature_names=["city", "n"],
        cat_encoding_config=config(CE.OHE),
        missing_replacement=[None, None],
    )
    run(p)
    assert p.get_generated_feature_names(np.inf, {"0": {"0": 0}}) == ["city_0", "city_city_00", "city_city_01", "n"]


_ODD_CELLS = [
    "a",
    None,
    np.nan,
    pd.NA,
    pd.NaT,
    np.datetime64("NaT"),
    decimal.Decimal("nan"),
    1.0,
    "",
    np.float32("nan"),
    [1],
    np.array([np.nan]),
    "nan",
]


@pytest.mark.parametrize("take", [slice(None), slice(None, None, 2), slice(0, 0)], ids=["all", "strided", "none"])
def test_missing_cells_of_an_object_column_are_those_pandas_finds(take):
    """Text cells are answered by their type; every other kind of cell as pandas answers it (a read-only strided
    column of a matrix included)."""
    from veltrane.data._prep.column_stats import _object_missing_mask

    matrix = np.empty((len(_ODD_CELLS), 2), dtype=object)
    matrix[:, 0] = _ODD_CELLS
    matrix[:, 1] = "x"
    matrix.flags.writeable = False
    col = matrix[take, 0]
    np.testing.assert_array_equal(_object_missing_mask(col), pd.isna(col))


# ---------------------------------------------------------------------------------------------------------------------
# Data frames fitted column by column
# ---------------------------------------------------------------------------------------------------------------------


def _mixed_frame(n=40, text_dtype=object, seed=3):
    """Text with missing cells, float categories with NaN and infinities, numbers with NaN and infinities, integers
    and booleans."""
    rng = np.random.default_rng(seed)
    words = np.array(["red", "blue", "teal", "gold", "ink"], dtype=object)[rng.integers(0, 5, n)]
    words[rng.random(n) < 0.2] = None
    codes = rng.integers(1, 6, n).astype(float)
    codes[rng.random(n) < 0.15] = np.nan
    codes[3] = np.inf
    num = rng.normal(size=n)
    num[rng.random(n) < 0.2] = np.nan
    num[5] = -np.inf
    return pd.DataFrame(
        {
            "w": pd.Series(words, dtype=text_dtype),
            "c": codes,
            "x": num,
            "i": rng.integers(-3, 9, n),
            "b": rng.random(n) < 0.5,
        }
    )


def _labels(n, classes=2, seed=4):
    return np.random.default_rng(seed).integers(0, classes, n)


_MTC = "take_most_common"


def _road_case(df, method, y="binary", weight=True, categorical=(0, 1), replacement="mtc", ohe=None, **kwargs):
    n = df.shape[0]
    labels = y
    if y is None or isinstance(y, str):
        labels = {"binary": _labels(n), "3 classes": _labels(n, 3), None: None}[y]
    if replacement == "mtc":
        replacement = [_MTC if j in categorical else None for j in range(df.shape[1])]
    return dict(
        X=df,
        y=labels,
        weight=np.linspace(0.5, 2.0, n) if weight else None,
        feature_names=list(df.columns),
        categorical_features=list(categorical),
        cat_encoding_config=config(method, ohe=ohe, te={"cv": 3, "random_state": 0}),
        missing_replacement=replacement,
        **kwargs,
    )


def _y_with_nan(n):
    y = _labels(n).astype(float)
    y[2] = np.nan
    return y


def _block_frame(n=40, only_inf=False):
    """Text beside four float columns of one block: NaN and infinities in some of them (only one infinity with
    ``only_inf``)."""
    rng = np.random.default_rng(5)
    block = rng.normal(size=(n, 4))
    block[1, 2] = np.inf
    if not only_inf:
        block[rng.random((n, 4)) < 0.1] = np.nan
        block[7, 0] = -np.inf
    frame = pd.DataFrame(block, columns=["a", "b", "c", "d"])
    frame.insert(0, "t", pd.Series(np.array(["u", "v", "w"], dtype=object)[rng.integers(0, 3, n)], dtype=object))
    return frame


_NO_FRAME_VALUES = property(lambda self: (_ for _ in ()).throw(AssertionError("the frame's values were read")))

# (case, whether the column road takes it: otherwise the processor falls back to the matrix road)
_FRAME_CASES = {
    "ohe object text": (lambda: _road_case(_mixed_frame(), CE.OHE), True),
    "ohe string text": (lambda: _road_case(_mixed_frame(text_dtype="string"), CE.OHE), True),
    "te str text": (lambda: _road_case(_mixed_frame(text_dtype="str"), CE.TE), True),
    "te 3 classes": (lambda: _road_case(_mixed_frame(), CE.TE, y="3 classes"), True),
    "te no weights": (lambda: _road_case(_mixed_frame(), CE.TE, weight=False), True),
    # rows enough that text columns are grouped by the identity of their cells first
    "ohe object text, many rows": (lambda: _road_case(_mixed_frame(n=3000), CE.OHE), True),
    "te string text, many rows": (lambda: _road_case(_mixed_frame(n=3000, text_dtype="string"), CE.TE), True),
    "ohe str text, many rows": (lambda: _road_case(_mixed_frame(n=3000, text_dtype="str"), CE.OHE), True),
    "ohe python strings, many rows": (
        lambda: _road_case(_mixed_frame(n=3000, text_dtype=pd.StringDtype("python")), CE.OHE),
        True,
    ),
    "ohe capped": (
        lambda: _road_case(
            pd.DataFrame({"t": [f"v{i % 37}" for i in range(80)], "x": np.arange(80.0)}), CE.OHE, categorical=(0,)
        ),
        True,
    ),
    "ohe dense": (lambda: _road_case(_mixed_frame(), CE.OHE, ohe={"sparse_output": False}), True),
    "one row": (lambda: _road_case(_mixed_frame().iloc[[1]], CE.OHE, y=None), True),
    "te one row": (lambda: _road_case(_mixed_frame().iloc[[1]], CE.TE, y=np.array([1])), True),
    "no category left": (lambda: _road_case(_mixed_frame().iloc[[0]], CE.TE, y=np.array([1])), False),
    "given fills": (lambda: _road_case(_mixed_frame(), CE.OHE, replacement=["none", 9.5, -1.0, None, None]), True),
    "calc replacements": (lambda: _road_case(_mixed_frame(), CE.TE, calc_replacements=True), True),
    "class weights": (lambda: _road_case(_mixed_frame(), CE.TE, class_weights={1: 3.0}), True),
    "column removed": (lambda: _road_case(_mixed_frame().assign(x=np.nan), CE.OHE), True),
    "no missing cell": (
        lambda: _road_case(pd.DataFrame({"t": list("abcab"), "x": np.arange(5.0)}), CE.TE, categorical=(0,)),
        True,
    ),
    # number columns of one block (strided views of it), counted for missing cells in one pass over its rows
    "numbers of one block": (lambda: _road_case(_block_frame(), CE.OHE, categorical=(0,)), True),
    "numbers of one block, one missing": (
        lambda: _road_case(_block_frame(only_inf=True), CE.OHE, categorical=(0,)),
        True,
    ),
    "numbers only, ohe": (
        lambda: _road_case(_mixed_frame().drop(columns=["w", "i", "b"]), CE.OHE, categorical=(0,)),
        True,
    ),
    "numbers only, te": (
        lambda: _road_case(_mixed_frame().drop(columns=["w", "i", "b"]), CE.TE, categorical=(0,)),
        True,
    ),
    # taken by the matrix road
    "integers beside floats": (
        lambda: _road_case(_mixed_frame().drop(columns=["w", "b"]), CE.OHE, categorical=(0,)),
        False,
    ),
    "text filled with 0": (lambda: _road_case(_mixed_frame(), CE.OHE, replacement=None), False),
    "rows dropped": (lambda: _road_case(_mixed_frame(), CE.OHE, drop_rows_below=0.9), False),
    # 6 % of the cells missing in the categorical columns, 8.5 % with the numbers': no rows to drop at 7 %
    "rows kept by the numbers' missing cells": (lambda: _road_case(_mixed_frame(), CE.OHE, drop_rows_below=0.07), True),
    "missing target": (lambda: _road_case(_mixed_frame(), CE.TE, y=_y_with_nan(40)), False),
    "text of numbers": (
        lambda: _road_case(
            pd.DataFrame({"t": ["1", "2", None, "1"], "x": [1.0, 2.0, 3.0, 4.0]}), CE.OHE, categorical=(0,)
        ),
        False,
    ),
    "integer categories": (lambda: _road_case(_mixed_frame(), CE.OHE, categorical=(0, 3)), False),
    "mixed": (lambda: _road_case(_mixed_frame(), CE.MIXED), False),
}


def _same(a, b):
    if hasattr(a, "tocsr"):
        assert hasattr(b, "tocsr") and a.shape == b.shape
        a, b = a.toarray(), b.toarray()
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


def _outcome(fn, *args):
    """What a call gives: its result, or the type of the error it raises."""
    try:
        return fn(*args)
    except Exception as e:  # noqa: BLE001 - both roads must fail alike
        return type(e)


def _run_noting(p):
    """The processor's encoded rows and the texts of the warnings it gave, in order."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = p.handle_missing_and_feature_encoding()
    return out, [str(w.message) for w in caught]


def _same_cells(a, b):
    """Object matrices equal cell for cell (NaN equal to NaN, types included)."""
    assert a.shape == b.shape and a.dtype == b.dtype
    for u, v in zip(a.ravel(), b.ravel()):
        assert (pd.isna(u) and pd.isna(v)) or (u == v and type(u) is type(v)), (u, v)


@pytest.mark.parametrize("name", list(_FRAME_CASES))
def test_frame_columns_equal_the_matrix_road(name, monkeypatch):
    make, column_road = _FRAME_CASES[name]
    case = make()
    frame_before = case["X"].copy()
    matrix_road = DataAutoProcessor(**copy.deepcopy(case))
    _ = matrix_road.X  # reading the values first sends the processor down the matrix road
    expected, expected_warnings = _run_noting(matrix_road)
    p = DataAutoProcessor(**copy.deepcopy(case))
    if column_road:
        with monkeypatch.context() as m:
            m.setattr(pd.DataFrame, "values", _NO_FRAME_VALUES)
            got, got_warnings = _run_noting(p)
    else:
        got, got_warnings = _run_noting(p)
    _same(got, expected)
    assert got_warnings == expected_warnings  # each once, as the matrix road gives them
    pd.testing.assert_frame_equal(case["X"], frame_before)
    assert p.missing_values_params == matrix_road.missing_values_params
    assert p.removed_features == matrix_road.removed_features and p.feature_names == matrix_road.feature_names
    assert p.cat_encoding_config == matrix_road.cat_encoding_config
    for a, b in zip(p.get_processed_arrays(), matrix_road.get_processed_arrays()):
        _same(a, b) if a is not None else None
    used = {"1": {}}
    assert _outcome(p.get_generated_feature_names, np.inf, used) == _outcome(
        matrix_road.get_generated_feature_names, np.inf, used
    )
    assert repr(p.get_fitted_encoding_configs()) == repr(matrix_road.get_fitted_encoding_configs())
    # the fitted encoders send unseen and missing values where the matrix road's send them
    unseen = np.array([["plum", 7.0], [None, np.nan]], dtype=object)
    cat_idxs = p.cat_features_idxs_ohe or p.cat_features_idxs_te
    if len(cat_idxs) == 2:
        _same(
            p.preprocessor.transformers_[0][1].transform(unseen),
            matrix_road.preprocessor.transformers_[0][1].transform(unseen),
        )
    _same_cells(p.X_processed, matrix_road.X_processed)
    _same_cells(p.X, matrix_road.X)
    if column_road and p.cat_features_idxs_ohe:  # every row's category among its filled column's sorted values
        from veltrane.core.sklearn_extra.preprocessing import sorted_categories

        columns = p.X_processed
        expected_codes = [
            sorted_categories(np.asarray(columns[:, j], dtype=object))[0] for j in p.cat_features_idxs_ohe
        ]
        assert len(p.category_codes) == len(expected_codes)
        for a, b in zip(p.category_codes, expected_codes):
            np.testing.assert_array_equal(a, b)


def _wide_pair(weight=None, entries=None):
    """A frame whose text column the automatic cap merges, and the settings of its processors."""
    rng = np.random.default_rng(5)
    n = 3000
    text = np.array([f"shop{i}" for i in range(60)], dtype=object)[rng.integers(0, 60, n)]
    text[rng.random(n) < 0.05] = None
    df = pd.DataFrame({"t": text, "x": rng.normal(size=n)})
    return dict(
        X=df,
        y=_labels(n),
        weight=weight,
        feature_names=["t", "x"],
        categorical_features=[0],
        cat_encoding_config=config(CE.OHE),
        missing_replacement=entries or [_MTC, None],
    )


@pytest.mark.parametrize("change", [None, "weight", "entries", "frame"])
def test_a_processor_reads_what_another_read_only_for_the_same_rows_and_settings(change, monkeypatch):
    from veltrane.data._prep import frame_columns as _frame_columns

    first_args = _wide_pair()
    first = DataAutoProcessor(**first_args)
    run(first)
    args = _wide_pair(
        weight=np.linspace(0.5, 2.0, 3000) if change == "weight" else None,
        entries=[_MTC, 1.5] if change == "entries" else None,
    )
    args["X"] = first_args["X"] if change != "frame" else first_args["X"].copy()
    expected = DataAutoProcessor(**copy.deepcopy(args))
    expected.ohe_auto_max_categories = 256
    expected = run(expected)
    calls = []
    reads = _frame_columns._text_codes
    monkeypatch.setattr(_frame_columns, "_text_codes", lambda c: calls.append(1) or reads(c))
    wide = DataAutoProcessor(**args)
    wide.ohe_auto_max_categories = 256
    wide.share_reads(first)
    _same(run(wide), expected)
    assert len(calls) == (0 if change is None else 1)


@pytest.mark.parametrize("text_dtype", [object, "string[pyarrow]", "string[python]"])
def test_text_codes_found_first_are_those_the_column_road_encodes_by(text_dtype, monkeypatch):
    from veltrane.data._prep import frame_columns as _frame_columns

    args = _wide_pair()
    args["X"] = args["X"].astype({"t": text_dtype})
    expected = run(DataAutoProcessor(**copy.deepcopy(args)))
    p = DataAutoProcessor(**args)
    codes, distinct = p.text_codes(0)
    text = args["X"]["t"]
    assert np.array_equal(codes < 0, text.isna().to_numpy())  # a missing cell: -1; the others their value
    assert list(distinct[codes[codes >= 0]]) == list(text.dropna())
    assert p.text_codes(0)[0] is codes and p.text_codes(1) is None  # found once; a number column has none
    calls = []
    reads = _frame_columns._text_codes
    monkeypatch.setattr(_frame_columns, "_text_codes", lambda c: calls.append(1) or reads(c))
    _same(run(p), expected)
    assert calls == []  # the road encoded by the codes found first
    _ = p.X
    assert p.text_codes(0) is None  # the frame's values read: no frame is unread any more


@pytest.mark.parametrize("numbers", ["no zero", "a zero", "a missing cell"])
def test_a_second_encoding_of_the_same_reads_shares_the_rows_values_where_every_row_is_full(numbers):
    """The wide encoding of rows another processor encoded takes that encoding's entry values and row bounds where
    both hold every entry of every row, and writes its own rows where a number is zero; its rows are those of an
    encoding of its own either way (a missing cell filled alike)."""

    def sparse_run(p):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            return p.handle_missing_and_feature_encoding(sparse_threshold=1.0)

    args = _wide_pair()
    x = args["X"]["x"].to_numpy().copy()
    if numbers == "a zero":
        x[17] = 0.0
    if numbers == "a missing cell":
        x[17] = np.nan
    args["X"] = args["X"].assign(x=x)
    first = DataAutoProcessor(**args)
    capped = sparse_run(first)
    alone = DataAutoProcessor(**copy.deepcopy(args))
    alone.ohe_auto_max_categories = 256
    expected = sparse_run(alone)
    wide = DataAutoProcessor(**args)
    wide.ohe_auto_max_categories = 256
    wide.share_reads(first)
    out = sparse_run(wide)
    assert sparse.issparse(out) and out.shape[1] > capped.shape[1]
    _same(out, expected)
    assert out.has_sorted_indices
    assert np.shares_memory(out.data, capped.data) == (numbers != "a zero")


@pytest.mark.parametrize(
    "texts",
    [
        ["b", "a", "c"],
        ["shop2", "shop10", "Shop1", "", "ünï", "shop2"],  # a fill equal to a value already there
        ["only"],
    ],
)
def test_text_categories_sort_as_the_encoder_sorts_them(texts):
    from veltrane.core.sklearn_extra.preprocessing import sorted_categories
    from veltrane.data._prep.frame_columns import _sorted_texts

    texts = np.array(texts, dtype=object)
    order, categories = _sorted_texts(texts)
    expected_order, expected = sorted_categories(texts)
    np.testing.assert_array_equal(order, expected_order)
    assert categories.dtype == object and list(categories) == list(expected)


@pytest.mark.parametrize(
    "kwargs, categorical",
    [
        ({}, []),
        ({"categorical_features": []}, []),
        ({"categorical_features": [2]}, [2]),
        ({"categorical_threshold": 3}, [1]),  # column 1 holds two distinct values
        ({"categorical_threshold": {"b": 3}}, [1]),
        ({"categorical_threshold": 0.5}, [1]),
    ],
)
@pytest.mark.parametrize("dtype", [np.float64, np.int32, np.bool_])
def test_numeric_matrix_types_by_the_settings(kwargs, categorical, dtype):
    X = np.column_stack([np.arange(8), np.arange(8) % 2, np.arange(8) * 3]).astype(dtype)
    p = DataAutoProcessor(X, feature_names=["a", "b", "c"], **kwargs)
    if dtype is np.bool_:  # flags are never read as categories by their count of values
        categorical = kwargs.get("categorical_features", [])
    assert [j for j, t in enumerate(p.feature_types) if isinstance(t, str) and t == CAT_T] == categorical
    if not categorical:
        assert p.feature_types == [X.dtype] * 3
