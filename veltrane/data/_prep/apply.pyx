"""A fitted one-hot state applied to a data frame: `preprocess_data_ohe` (a stored state, through pandas) and
`encode_frame_with_fit` (a processor's fitted state, column by column on the frame's own storage).
"""

import numpy as np
import pandas as pd
from pandas import CategoricalDtype

from veltrane._argcheck import check_type
from veltrane.data.helpers import feature_matrix
from veltrane.data.common import SPARSE_THRESHOLD
from veltrane.data._prep.column_stats import _TAKE_MOST_COMMON, _inf_to_nan_kernel, _scan_missing_kernel
from veltrane.core._factorize import arrow_text_codes
from veltrane.core.sklearn_extra.column_transformer import join_blocks
from veltrane.core.sklearn_extra.preprocessing import WeightedOHE, factorize_objects
from veltrane.utils import user_warning
from veltrane._params import CategoricalEncoding, CATEGORICAL_INFREQUENT


# ---------------------------------------------------------------------------------------------------------------------
# Data-frame one-hot encoding with a stored state
# ---------------------------------------------------------------------------------------------------------------------

def preprocess_data_ohe(X, *, ohe_used_categories: dict, te_used_categories: dict, missing_values: dict,
                        removed_columns: list, categories_as_str=True, columns_given_as_index=False, copy=False):
    """One-hot encode a data frame (or matrix) with stored categories, replacements and removed columns.

    Returns a new data frame: for each one-hot column (in the key order of ``ohe_used_categories``, removed ones
    skipped) one indicator column per stored category named "column_category", then every other kept column with
    its missing cells filled. Values outside a column's stored categories become ``CATEGORICAL_INFREQUENT`` (an
    indicator of its own when it is stored, none otherwise). Target-encoded columns pass through unencoded.
    With ``copy`` false a data frame is changed in place (columns dropped, cells filled, one-hot columns made
    categorical).
    """
    for name, value, tp in (("ohe_used_categories", ohe_used_categories, dict),
                            ("te_used_categories", te_used_categories, dict),
                            ("missing_values", missing_values, dict),
                            ("removed_columns", removed_columns, list)):
        check_type(name, value, tp, allow_none=False)
    if copy:
        X = X.copy()
    if isinstance(X, np.ndarray):
        X = pd.DataFrame(X)
    if columns_given_as_index:
        cols = X.columns
        ohe_used_categories = {cols[k]: v for k, v in ohe_used_categories.items()}
        te_used_categories = {cols[k]: v for k, v in te_used_categories.items()}
        missing_values = {cols[k]: v for k, v in missing_values.items()}
        removed_columns = [cols[k] for k in removed_columns]
    for c in removed_columns:  # in place on the given frame (a missing column raises KeyError)
        del X[c]
    # Columns are replaced in place on the frame through `isetitem` (plain item assignment from compiled code
    # trips pandas 2's chained-assignment heuristic, which counts references).
    for c, v in missing_values.items():
        if c in X.columns:
            col = X[c]
            if not isinstance(v, str) and isinstance(col.dtype, pd.StringDtype):
                col = col.astype(object)  # pandas' text columns take text only: make room for other fills
            X.isetitem(X.columns.get_loc(c), col.fillna(value=v))
    ohe_columns = [c for c in ohe_used_categories if c not in removed_columns]
    kept_columns = [c for c in X.columns if c not in removed_columns]
    for c in ohe_columns:
        cats = list(ohe_used_categories[c])
        if categories_as_str:
            col = X[c].map(str)  # every value's text, NaN as "nan" (pandas 3's astype(str) keeps NaN missing)
        else:
            col = X[c].astype(object).fillna(value="nan")
        col = col.astype(object).where(col.isin(cats), CATEGORICAL_INFREQUENT)
        col = col.where(col.isin(cats), np.nan)  # infrequent without an indicator of its own: no indicator set
        X.isetitem(X.columns.get_loc(c), col.astype(CategoricalDtype(categories=cats)))
    order = [f"{c}_{k}" for c in ohe_columns for k in ohe_used_categories[c]]
    order += [c for c in kept_columns if c not in ohe_used_categories]
    return pd.get_dummies(data=X, columns=ohe_columns)[order]


# ---------------------------------------------------------------------------------------------------------------------
# A data frame encoded with a fitted one-hot state, column by column
# ---------------------------------------------------------------------------------------------------------------------

def encode_frame_with_fit(frame, feature_names, cat_encoding_config, categorical_features, missing_values_params,
                          missing_replacement=None, sparse_threshold=SPARSE_THRESHOLD):
    """The rows of a data frame encoded with a fitted one-hot state, or None when the state or the columns ask for
    more than this road does (the caller then takes the processor's road, which handles every case).

    It does what a processor given the fitted state does to rows without targets or weights -- fill each missing
    cell with its column's stored (or given) replacement value, one-hot encode the categorical columns into their
    stored categories, pass the other columns through, join the blocks -- on the frame's own columns. A text column
    is hashed once into codes and its distinct values (pandas' factorize, on the column's own storage); only the
    distinct values, and the replacement of its missing cells, are looked up among the categories, and the
    indicator matrix is built from the codes. The numbers are read once into one float matrix. The matrix of every
    cell as an object (a reference, and a boxed float per number) is never made. The result equals the
    processor's, cell for cell.

    Taken when the method is one-hot, every categorical column is one-hot encoded and holds text only (not numbers
    written as text), no column was removed at the fit, and every column with a missing cell has its replacement
    value; infinite numbers are treated as the processor treats them (a warning, then filled as missing).
    """
    if not isinstance(frame, pd.DataFrame) or not isinstance(cat_encoding_config, dict) or not missing_values_params:
        return None
    if cat_encoding_config.get(CategoricalEncoding.ENCODING_METHOD_KEY) != CategoricalEncoding.OHE:
        return None
    ohe_config = cat_encoding_config.get(CategoricalEncoding.OHE) or {}
    ohe_columns = [int(c) for c in ohe_config.get("cat_features_idxs") or ()]
    categories = ohe_config.get("categories")
    names = list(feature_names)
    n_rows, n_cols = frame.shape[0], len(names)
    if (not ohe_columns or categories is None or len(categories) != len(ohe_columns) or not n_rows
            or sorted(ohe_columns) != sorted(int(c) for c in categorical_features or ())
            or missing_values_params.get("removed_features") or len(set(names)) != n_cols
            or frame.columns.duplicated().any() or any(c not in frame.columns for c in names)):
        return None
    entries = list(missing_replacement) if missing_replacement is not None else [None] * n_cols
    if len(entries) < n_cols:
        return None
    stored = missing_values_params.get("features") or {}
    distinct, inverse = [], []
    for j in ohe_columns:
        text = _text_codes(frame[names[j]])
        if text is None or not len(text[1]):
            return None
        codes, values = text
        missing = codes < 0
        if missing.any():
            e = entries[j]
            if isinstance(e, str) and e == _TAKE_MOST_COMMON:
                if j not in stored:
                    return None
                e = stored[j]
            values = np.append(values, np.array([0 if e is None else e], dtype=object))
            codes[missing] = values.shape[0] - 1
        distinct.append(values)
        inverse.append(codes)
    ohe_set = set(ohe_columns)
    numeric = [j for j in range(n_cols) if j not in ohe_set]
    blocks = [None]
    if numeric:
        numbers = feature_matrix(frame, [names[j] for j in numeric])
        if numbers.dtype.kind not in "fiu":
            return None
        numbers = np.array(numbers, dtype=np.float64, order="C")  # the road's own copy, filled in place
        missing, _, col_inf = _scan_missing_kernel(numbers)
        fills = {}
        for k in np.flatnonzero(missing.any(axis=0)):
            j, e = numeric[k], entries[numeric[k]]
            if e is None:
                if j not in stored:
                    return None
                e = stored[j]
            elif not isinstance(e, (int, float)):
                return None
            fills[k] = e
        if col_inf.any():
            user_warning("inf values detected in X, replacing with nan")
            _inf_to_nan_kernel(numbers)
        for k, v in fills.items():
            numbers[missing[:, k], k] = v
        blocks.append(numbers)
    encoder = WeightedOHE(**{k: v for k, v in ohe_config.items() if k != "cat_features_idxs"})
    blocks[0] = encoder.fit_transform_distinct(distinct, inverse)
    return join_blocks(blocks, n_rows, sparse_threshold)


def _text_codes(column):
    """(codes, distinct values as objects) of a column of text (a series, or its array; codes in order of first appearance, as pandas'
    factorize gives them; a missing cell: code -1), or None when a value is not text or every value reads as a number
    (the matrix road reads such a column as numbers).

    A column of Python objects (object dtype, or pandas' strings kept as Python objects) is grouped by the identity
    of its cells first (`factorize_objects`), pandas' strings kept by Arrow in one compiled pass over Arrow's buffers
    (`arrow_text_codes`); other storage is factorized by pandas."""
    dt = column.dtype
    found = None
    if dt == object or isinstance(dt, pd.StringDtype) and dt.storage == "python":
        found = factorize_objects(column if isinstance(column, np.ndarray) else column.to_numpy())
    elif isinstance(dt, pd.StringDtype) and dt.storage == "pyarrow":
        found = arrow_text_codes((column.array if isinstance(column, pd.Series) else column).__arrow_array__())
    codes, distinct = found if found is not None else pd.factorize(column)
    distinct = np.asarray(distinct, dtype=object)
    if len(distinct) and (not all(type(v) is str for v in distinct) or _all_numbers(distinct)):
        return None
    return codes, distinct


def _all_numbers(values):
    """True when every text of ``values`` reads as a number (the processor then reads the column as numbers)."""
    try:
        values.astype(np.float64)
    except (TypeError, ValueError):
        return False
    return True


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
