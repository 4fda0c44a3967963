"""The pieces of `DataAutoProcessor`'s column road: a data frame read column by column (text hashed once into codes,
numbers read once), without the matrix of every cell as an object.
"""

import numpy as np
import pandas as pd

from veltrane.data._column_stats import (_TAKE_MOST_COMMON, _inf_to_nan_kernel, _scan_missing_kernel,
                                         _weighted_mode_of_codes, _weights_f64, weighted_column_mean_or_none,
                                         weighted_column_mode)
from veltrane.data._prep_apply import _text_codes
from veltrane.core.sklearn_extra.preprocessing import sorted_categories


# ---------------------------------------------------------------------------------------------------------------------
# A data frame fitted column by column
# ---------------------------------------------------------------------------------------------------------------------

def _frame_for_column_road(X, categorical_threshold, array_features):
    """The dtype kind of the matrix of values of a data frame the processor may read column by column, else None.

    Taken: unique labels, no array columns, no categorical threshold to test on the values, and either text columns
    beside numbers of numpy types (the matrix would hold objects: "O") or float64 columns only ("f")."""
    if not isinstance(X, pd.DataFrame) or categorical_threshold is not None or array_features:
        return None
    if X.shape[0] == 0 or X.shape[1] == 0 or X.columns.duplicated().any():
        return None
    text, floats = False, True
    for dt in X.dtypes:
        if isinstance(dt, pd.StringDtype) or (isinstance(dt, np.dtype) and dt == object):
            text = True
        elif not (isinstance(dt, np.dtype) and dt.kind in "biuf"):
            return None
        floats = floats and dt == np.float64
    return "O" if text else ("f" if floats else None)


class _FrameColumn:
    """One column of a frame as the column road reads it.

    ``kind`` is "text" (a categorical column of text), "float" (a categorical column of float64 numbers) or "number"
    (any other column). Categorical columns keep ``codes`` into ``distinct`` (their distinct values, -1 for a missing
    cell); numbers keep ``values`` as float64 (infinite cells as they are: the writer fills every non-finite cell).
    ``n_missing`` counts the missing cells (infinite ones too), ``present_weight`` the weight of the others, ``stat``
    is the column's weighted mode or mean when it was needed, ``has_inf`` tells whether an infinite cell was met."""

    __slots__ = ("kind", "codes", "distinct", "values", "n_missing", "present_weight", "stat", "has_inf")

    def takes(self, fill):
        """True when ``fill`` may stand in a missing cell of this categorical column without changing how the
        column's values are read (text among text, a float among floats)."""
        return type(fill) is str if self.kind == "text" else isinstance(fill, float)


def _read_frame_column(series, categorical, entry, need_stat, w):
    """The `_FrameColumn` of one frame column, or None when the column road cannot take it.

    ``entry`` is the column's missing-value entry and ``w`` the float32 row weights; the column's statistic (the
    weighted mode of a categorical column asked to take its most common value, the weighted mean of a number column
    without an entry) is found when ``need_stat`` is set or a cell is missing, exactly as the matrix road finds it."""
    c = _FrameColumn()
    c.codes = c.distinct = c.values = c.stat = None
    c.has_inf = False
    dt = series.dtype
    wants_mode = isinstance(entry, str) and entry == _TAKE_MOST_COMMON
    if categorical:
        if isinstance(dt, pd.StringDtype) or (isinstance(dt, np.dtype) and dt == object):
            c.kind = "text"
            text = _text_codes(series)
            if text is None:
                return None
            c.codes, c.distinct = text
            missing = c.codes < 0
            if wants_mode and (need_stat or missing.any()):
                c.stat = _weighted_mode_of_codes(c.codes, c.distinct, _weights_f64(w, c.codes.shape[0]))
        elif isinstance(dt, np.dtype) and dt == np.float64:
            c.kind = "float"
            f = series.to_numpy(dtype=np.float64, copy=True)
            c.has_inf = _inf_to_nan_kernel(f.reshape(-1, 1)) > 0
            c.codes, c.distinct = pd.factorize(f)  # NaN: code -1
            missing = c.codes < 0
            if wants_mode and (need_stat or missing.any()):
                c.stat = float(weighted_column_mode(f, w))
        else:
            return None
    else:
        if not (isinstance(dt, np.dtype) and dt.kind in "biuf"):
            return None
        c.kind = "number"
        c.values = series.to_numpy()
        if c.values.dtype != np.float64:
            c.values = c.values.astype(np.float64)
        mask, _, col_inf = _scan_missing_kernel(c.values.reshape(-1, 1))
        missing = mask[:, 0]
        c.has_inf = col_inf[0] > 0
        if entry is None and (need_stat or missing.any()):
            clean = c.values
            if c.has_inf:
                clean = clean.copy()
                _inf_to_nan_kernel(clean.reshape(-1, 1))
            c.stat = weighted_column_mean_or_none(clean, w)
    c.n_missing = int(missing.sum())
    c.present_weight = np.dot(w, ~missing) if c.n_missing else 1.0
    return c


def _sorted_codes(column, fill):
    """(codes, sorted categories) of a categorical `_FrameColumn` whose missing cells take ``fill`` (None: none is
    missing), as `sorted_categories` finds them on the filled column."""
    codes, distinct = column.codes, column.distinct
    if fill is not None:
        distinct = np.append(distinct, np.array([fill], dtype=distinct.dtype))
        codes = np.where(codes < 0, distinct.shape[0] - 1, codes)
    order, categories = sorted_categories(distinct)
    return order[codes], categories


_WRITE_ROWS = 1 << 13  # rows per stretch of the number writer: the stretch of the output stays in cache


def _write_numbers(out, offset, columns, fills):
    """Write float64 ``columns`` side by side into ``out[:, offset:]``, a stretch of rows at a time; every non-finite
    cell of a column whose fill is not None takes the fill."""
    n = out.shape[0]
    for a in range(0, n, _WRITE_ROWS):
        b = min(a + _WRITE_ROWS, n)
        for k, (col, fill) in enumerate(zip(columns, fills)):
            cells = out[a:b, offset + k]
            cells[...] = col[a:b]
            if fill is not None:
                cells[~np.isfinite(cells)] = fill
    return out
