"""Feature types of the preprocessing: which columns are categorical (``CAT_T``) and which encoding each categorical
column gets.
"""

import numpy as np
import pandas as pd
from pandas import CategoricalDtype

from veltrane._argcheck import check_type, typed
from veltrane._params import CategoricalEncoding
from veltrane.core._factorize import unique
from veltrane.core.coreset.common import is_int, is_percent
from veltrane.data._prep.column_stats import count_distinct
from veltrane.data.helpers import get_feature_slice

# The feature type that marks a categorical column.
CAT_T = "c"

_INF = float("inf")

# What a feature column is (`ColumnSchema.kind`), decided once from the dtype the user gave: text stays text (read as
# categories by the sampling and by the model) even when every value of it is the text of a number ("02134").
TEXT, NUMBER, FLAG, CATEGORY, ARRAY, DATE = "text", "number", "flag", "category", "array", "date"


def _as_double(value):
    """``value`` as a float; text is refused with ``TypeError`` like any value without a numeric conversion."""
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError("must be real number, not %s" % type(value).__name__)
    return float(value)


# ---------------------------------------------------------------------------------------------------------------------
# Module functions: encoding choices and feature types
# ---------------------------------------------------------------------------------------------------------------------


@typed
def _validated_cat_encoding_method(cat_encoding_config: dict):
    """The method of a categorical-encoding configuration, checked."""
    if cat_encoding_config is None:
        raise ValueError("Categorical encoding config cannot be None.")
    method = cat_encoding_config.get(CategoricalEncoding.ENCODING_METHOD_KEY, None)
    if method is None:
        raise ValueError(
            "Value under categorical encoding method key '"
            + str(CategoricalEncoding.ENCODING_METHOD_KEY)
            + "' cannot be None."
        )
    if (
        method != CategoricalEncoding.OHE
        and method != CategoricalEncoding.TE
        and method != CategoricalEncoding.MIXED
        and method != CategoricalEncoding.NOTHING
    ):
        raise ValueError("Unsupported categorical encoding method '" + str(method) + "'")
    return method


def _categorical_features_encoding_split(
    cat_encoding_method,
    categorical_feature_idxs,
    favor_ohe_num_cats_thresh,
    favor_ohe_vol_pct_thresh,
    dataset,
    return_unique_ohe_counts=False,
):
    """(one-hot ids, target-encoded ids[, distinct values of each one-hot id]) of the categorical features.

    The mixed method sends a feature to one-hot encoding when its most frequent categories, at most
    ``favor_ohe_num_cats_thresh`` of them, cover at least ``int(rows * favor_ohe_vol_pct_thresh)`` rows.
    """
    p = _as_double(favor_ohe_vol_pct_thresh)
    check_type("cat_encoding_method", cat_encoding_method, str, allow_none=False)
    check_type("favor_ohe_num_cats_thresh", favor_ohe_num_cats_thresh, int, allow_none=False)
    T = favor_ohe_num_cats_thresh
    ohe, te, counts_out = [], [], []
    if categorical_feature_idxs is not None and len(categorical_feature_idxs) > 0:
        if cat_encoding_method == CategoricalEncoding.OHE:
            ohe = categorical_feature_idxs.copy()
            if return_unique_ohe_counts:
                counts_out = [len(unique(get_feature_slice(dataset, i))) for i in ohe]
        elif cat_encoding_method == CategoricalEncoding.TE:
            te = categorical_feature_idxs.copy()
        elif cat_encoding_method == CategoricalEncoding.MIXED:
            V = int(dataset.shape[0] * p)
            for i in categorical_feature_idxs:
                category_vals, category_counts = unique(get_feature_slice(dataset, i), return_counts=True)
                running, ohe_cand = 0, False
                for k, c in enumerate(np.sort(np.asarray(category_counts))[::-1], start=1):
                    running += int(c)
                    if k > T:
                        break
                    if running >= V:
                        ohe_cand = True
                        break
                if ohe_cand:
                    ohe.append(i)
                    counts_out.append(len(category_vals))
                else:
                    te.append(i)
    if return_unique_ohe_counts:
        return ohe, te, counts_out
    return ohe, te


@typed
def _check_data_shape(data) -> tuple:
    """The shape of a two-dimensional array; ValueError for another number of dimensions."""
    if hasattr(data, "shape") and len(data.shape) != 2:
        raise ValueError("Please reshape the input data into 2-dimensional matrix.")
    return data.shape


def _is_missing_cell(cell):
    """Whether one cell is missing: None, ``pd.NA``, a NaT, or any NaN (not only the object ``np.nan``:
    ``float('nan')`` and the NaN of a computation are others)."""
    if cell is None or cell is pd.NA or cell is pd.NaT:
        return True
    try:
        return bool(cell != cell)  # NaN and numpy's NaT
    except (TypeError, ValueError):
        return False


def _kind_of_dtype(name):
    """The kind of a column of the dtype ``name``; None for objects (their values tell) and for no dtype."""
    if name is None:
        return None
    try:
        dtype = pd.api.types.pandas_dtype(name)
    except TypeError:
        return None
    if isinstance(dtype, CategoricalDtype):
        return CATEGORY
    if pd.api.types.is_bool_dtype(dtype):
        return FLAG
    if pd.api.types.is_numeric_dtype(dtype):
        return NUMBER
    if pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype):
        return DATE
    if dtype != np.dtype(object) and pd.api.types.is_string_dtype(dtype):
        return TEXT  # pandas' text dtypes, numpy's fixed-width text
    return None


def categories_record(dtype):
    """(categories, ordered) of a pandas categorical ``dtype`` as plain values a description keeps (texts, numbers
    and flags, in the dtype's order, unused ones included); (None, None) for another dtype or for categories of
    other values (times, intervals), which are then found again from the values read."""
    if not isinstance(dtype, CategoricalDtype) or dtype.categories is None:
        return None, None
    values = dtype.categories.tolist()
    if not all(isinstance(v, (str, bool, int, float)) for v in values):
        return None, None
    return values, bool(dtype.ordered)


def recorded_categorical(categories, ordered):
    """The categorical dtype of ``categories`` (plain values, as `categories_record` gives them) and ``ordered``;
    None when no categories are recorded."""
    if categories is None:
        return None
    return CategoricalDtype(categories=pd.Index(list(categories)), ordered=bool(ordered))


def column_kind(given=None, stored=None, first=None):
    """What a feature column is: told by ``given``, the dtype of the user's frame column, else by ``stored``, the
    dtype the data manager stores it in, and for a column of objects by ``first``, its first value present (text
    makes it text, as it makes the leaves read it as categories). None when none of them tells."""
    for name in (given, stored):
        kind = _kind_of_dtype(name)
        if kind is not None:
            return kind
    if isinstance(first, (str, bytes)):
        return TEXT
    if isinstance(first, (bool, np.bool_)):
        return FLAG
    return None


def _detect_types_numpy(data):
    """One type per column: the dtype of a non-object array, else the type of each column's first value."""
    if data.size == 0:
        return []
    n, d = data.shape
    if data.dtype.kind in "US":
        return [str] * d  # a text matrix holds categories, as pandas text columns do
    if data.dtype != object:
        return [data.dtype] * d
    types = []
    for col in range(d):
        typ = float
        for row in range(n):
            cell = data[row, col]
            if _is_missing_cell(cell):
                continue
            if isinstance(cell, np.ndarray):
                typ = np.ndarray
            elif cell != _INF and cell != -_INF:
                typ = type(cell)
            break
        types.append(typ)
    return types


_CAT_DTYPES = [object, str, CAT_T]


def _is_categorical_dtype(typ):
    """True for a pandas categorical dtype, object, text (``str`` and pandas' string dtypes) and ``CAT_T``."""
    if isinstance(typ, CategoricalDtype):
        return True
    if isinstance(typ, pd.api.extensions.ExtensionDtype) and pd.api.types.is_string_dtype(typ):
        return True
    try:
        return typ in _CAT_DTYPES
    except TypeError:
        return False


def _find_categorical_types(data, feature_names, feature_types, categorical_features, categorical_threshold):
    """Mark categorical columns with ``CAT_T`` in ``feature_types`` (in place) and return it."""
    if categorical_features is not None:
        if all(isinstance(c, int) for c in categorical_features):
            for c in categorical_features:
                feature_types[c] = CAT_T
        else:
            for c in categorical_features:
                feature_types[feature_names.index(c)] = CAT_T
    for j, t in enumerate(feature_types):
        if _is_categorical_dtype(t):
            feature_types[j] = CAT_T
    n_samples, _ = _check_data_shape(data)

    def under(col_idx, threshold, typ):
        if _is_categorical_dtype(typ) or typ == bool:  # noqa: E721 (a numpy bool dtype equals bool too)
            return
        if count_distinct(data[:, col_idx], threshold) < threshold:
            feature_types[col_idx] = CAT_T

    if is_int(categorical_threshold, positive=True):
        for j in range(len(feature_types)):
            under(j, categorical_threshold, feature_types[j])
    elif is_percent(categorical_threshold):
        for j in range(len(feature_types)):
            under(j, int(n_samples * categorical_threshold), feature_types[j])
    elif isinstance(categorical_threshold, dict):
        for name, value in categorical_threshold.items():
            j = feature_names.index(name)
            if is_int(value, positive=True):
                under(j, value, feature_types[j])
            elif is_percent(value):
                under(j, int(n_samples * value), feature_types[j])
    elif categorical_threshold is not None:
        raise TypeError(
            "`categorical_threshold` must be positive int, percent or dict, found " + str(categorical_threshold)
        )
    return feature_types
