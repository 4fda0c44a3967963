"""Weighted column statistics and missing-cell scans of the preprocessing, run in C++ kernels (veltrane/prep.hpp)
without the GIL: the missing-cell scan, weighted means and modes, and the capped distinct-value count of the
categorical detection.
"""

import numpy as np
import pandas as pd

from cython cimport floating
from cpython.ref cimport PyObject
from cpython.unicode cimport PyUnicode_CheckExact
from libc.stdint cimport int64_t

from veltrane.core._kernel_ready cimport elem_stride, kernel_item, kernel_ready

from veltrane.core._factorize import unique
from veltrane.core.sklearn_extra.preprocessing import float_column
from veltrane.core.coreset.common import all_finite

# The missing-value entry of a column that asks for the column's weighted most common value.
_TAKE_MOST_COMMON = "take_most_common"


# ---------------------------------------------------------------------------------------------------------------------
# Kernel wrappers
# ---------------------------------------------------------------------------------------------------------------------

# Buffers reach the kernels through the shared kernel-array rules: float/double columns (``floating``),
# the numeric columns the counts read (``kernel_item``) and strides counted in whole elements.


def _scan_missing_kernel(const floating[:, :] X, bint with_mask=True):
    """(missing mask as bool n x d, missing cells per column, infinite cells per column) of a real matrix; without
    ``with_mask`` the counts alone, the mask None."""
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1]
    mask = np.zeros((n, d), dtype=np.uint8) if with_mask else None
    col_missing = np.zeros(d, dtype=np.int64)
    col_inf = np.zeros(d, dtype=np.int64)
    cdef unsigned char* m = NULL
    cdef unsigned char[:, ::1] mv
    if with_mask and n and d:
        mv = mask
        m = &mv[0, 0]
    cdef int64_t[::1] cm = col_missing
    cdef int64_t[::1] ci = col_inf
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating)), s1 = elem_stride(X.strides[1], sizeof(floating))
    if n and d:
        with nogil:
            scan_missing(&X[0, 0], n, d, s0, s1, m, &cm[0], &ci[0])
    return None if mask is None else mask.view(bool), col_missing, col_inf


def _inf_to_nan_kernel(floating[:, :] X):
    """Write NaN over the infinite cells of ``X`` in place; the number of cells changed."""
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1]
    cdef int64_t changed = 0
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating)), s1 = elem_stride(X.strides[1], sizeof(floating))
    if n and d:
        with nogil:
            changed = inf_to_nan(&X[0, 0], n, d, s0, s1)
    return changed


def _fill_masked_kernel(floating[:, :] X, const unsigned char[:, :] mask, const unsigned char[::1] fill,
                        const double[::1] values):
    """Write ``values[j]`` over the cells of ``X`` marked in ``mask`` (n x d, as bytes) in every column j where
    ``fill[j]`` is set, in place."""
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1]
    if mask.shape[0] != n or mask.shape[1] != d or fill.shape[0] != d or values.shape[0] != d:
        raise ValueError("mask, fill and values do not match a %d x %d matrix" % (n, d))
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating)), s1 = elem_stride(X.strides[1], sizeof(floating))
    cdef Py_ssize_t m0 = mask.strides[0], m1 = mask.strides[1]
    if n and d:
        with nogil:
            fill_masked(&X[0, 0], n, d, s0, s1, &mask[0, 0], m0, m1, &fill[0], &values[0])


def _mode_row_kernel(const kernel_item[:] x, const double[:] w):
    cdef Py_ssize_t r = -1
    cdef Py_ssize_t sx = elem_stride(x.strides[0], sizeof(kernel_item)), sw = elem_stride(w.strides[0], sizeof(double))
    if x.shape[0]:
        with nogil:
            r = weighted_mode_row(&x[0], x.shape[0], sx, &w[0], sw)
    return r


def _nanmean_sums_kernel(const floating[:] x, const double[:] w):
    cdef double sw = 0.0, swx = 0.0
    cdef Py_ssize_t sx = elem_stride(x.strides[0], sizeof(floating)), sws = elem_stride(w.strides[0], sizeof(double))
    if x.shape[0]:
        with nogil:
            weighted_nanmean(&x[0], x.shape[0], sx, &w[0], sws, &sw, &swx)
    return sw, swx


def _nanmean_columns_kernel(const floating[:, :] X, const Py_ssize_t[::1] cols, const double[:] w):
    cdef Py_ssize_t k = cols.shape[0]
    sums_w = np.zeros(k)
    sums_wx = np.zeros(k)
    cdef double[::1] sw = sums_w
    cdef double[::1] swx = sums_wx
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating)), s1 = elem_stride(X.strides[1], sizeof(floating))
    cdef Py_ssize_t sws = elem_stride(w.strides[0], sizeof(double))
    if X.shape[0] and k:
        with nogil:
            weighted_nanmean_columns(&X[0, 0], X.shape[0], s0, s1, &cols[0], k, &w[0], sws, &sw[0], &swx[0])
    return sums_w, sums_wx


def _distinct_capped_kernel(const kernel_item[:] x, int64_t cap):
    cdef int64_t count = 0
    cdef Py_ssize_t sx = elem_stride(x.strides[0], sizeof(kernel_item))
    if x.shape[0]:
        with nogil:
            count = count_distinct_capped(&x[0], x.shape[0], sx, cap)
    return count


_KERNEL_DTYPES = (np.dtype(np.float32), np.dtype(np.float64), np.dtype(np.int32), np.dtype(np.int64))


def _kernel_column(col):
    """``col`` in a dtype the kernels take (integers and booleans widened to int64), or None for other dtypes."""
    dt = col.dtype
    if dt in _KERNEL_DTYPES and dt.isnative:
        return kernel_ready(col, dt)
    if dt.kind in "iub":
        return col.astype(np.int64)
    if dt.kind == "f":
        return col.astype(np.float64)
    return None


def _weights_f64(w, n):
    return np.ascontiguousarray(w if w is not None else np.ones(n), dtype=np.float64)


def weighted_column_mode(col, w):
    """Weighted mode of one column: the value with the largest summed weight, ties to the smallest value.

    NaN cells carry no value. A column in which no value has a positive weight gives 0.0, as scikit-learn's
    ``weighted_mode`` does.
    """
    col = np.asarray(col)
    w = _weights_f64(w, col.shape[0])
    kcol = _kernel_column(col)
    if kcol is None:
        kcol = float_column(col)
    if kcol is not None:
        row = _mode_row_kernel(kcol, w)
        return col[row] if row >= 0 else 0.0
    codes, uniques = pd.factorize(col, use_na_sentinel=True)
    return _weighted_mode_of_codes(codes, uniques, w)


def _weighted_mode_of_codes(codes, uniques, w):
    """`weighted_column_mode` of a column given by its distinct values and each row's position among them (-1:
    missing), ``w`` as float64."""
    valid = codes >= 0
    totals = np.bincount(codes[valid], weights=w[valid], minlength=len(uniques))
    if not totals.size or totals.max() <= 0:
        return 0.0
    best = np.flatnonzero(totals == totals.max())
    candidates = [uniques[i] for i in best]
    try:
        return min(candidates)
    except TypeError:  # values that cannot be ordered: the first one met
        return candidates[0]


def weighted_column_mean(col, w):
    """Weighted mean of the non-NaN cells of one column (an object column is read as floats, None as NaN).

    Raises ``ZeroDivisionError`` when the present cells carry no weight, as numpy's ``average`` does.
    """
    mean = weighted_column_mean_or_none(col, w)
    if mean is None:
        raise ZeroDivisionError("Weights sum to zero, can't be normalized")
    return mean


def weighted_column_mean_or_none(col, w):
    """`weighted_column_mean`, or None when the present cells carry no weight (no cell present, say)."""
    col = np.asarray(col)
    if col.dtype.kind not in "f" or not col.dtype.isnative:
        col = col.astype(np.float64)
    sw, swx = _nanmean_sums_kernel(kernel_ready(col, col.dtype), _weights_f64(w, col.shape[0]))
    return swx / sw if sw != 0.0 else None


def weighted_column_means_or_none(X, columns, w):
    """`weighted_column_mean_or_none` of each column ``columns`` of the matrix ``X``, as a list.

    A real matrix is read once for all the columns (`weighted_nanmean_columns`), which gives each column the bits
    its own pass gives; other matrices go column by column.
    """
    X = np.asarray(X)
    columns = np.asarray(columns, dtype=np.intp)
    if X.ndim != 2 or X.dtype.kind != "f" or X.dtype.itemsize not in (4, 8) or not X.dtype.isnative:
        return [weighted_column_mean_or_none(X[:, j], w) for j in columns]
    if not len(columns):
        return []
    sw, swx = _nanmean_columns_kernel(kernel_ready(X, X.dtype), np.ascontiguousarray(columns),
                                      _weights_f64(w, X.shape[0]))
    return [swx[c] / sw[c] if sw[c] != 0.0 else None for c in range(len(columns))]


def count_distinct(col, cap):
    """Number of distinct values of one column (NaN one value), counted no further than ``cap``."""
    col = np.asarray(col)
    kcol = _kernel_column(col)
    if kcol is not None:
        return int(_distinct_capped_kernel(kcol, max(int(cap), 0)))
    return min(len(unique(col)), max(int(cap), 0))


# ---------------------------------------------------------------------------------------------------------------------
# Missing cells
# ---------------------------------------------------------------------------------------------------------------------

def _no_missing_cells(X):
    """True when ``X`` is a numeric matrix without a missing or infinite cell (found without a scan by cell)."""
    if not isinstance(X, np.ndarray) or X.ndim != 2:
        return False
    return X.dtype.kind in "iub" or (X.dtype.kind == "f" and X.dtype.itemsize in (4, 8) and all_finite(X))


def _object_missing_mask(col):
    """``pd.isna`` of a one-dimensional object column. A cell that is exactly text is never missing and is answered
    by a type check; only the other cells are asked of pandas (one call each), so a text column costs one pass."""
    cdef Py_ssize_t n = col.shape[0], i
    out = np.zeros(n, dtype=bool)
    if n == 0:
        return out
    cdef char* base = <char*><size_t>col.__array_interface__["data"][0]
    cdef Py_ssize_t stride = col.strides[0]
    others = []
    for i in range(n):
        if not PyUnicode_CheckExact(<object>(<PyObject**>(base + i * stride))[0]):
            others.append(i)
    if others:
        rest = np.asarray(others, dtype=np.intp)
        out[rest] = np.asarray(pd.isna(col[rest]), dtype=bool)
    return out


def _object_column_missing(col):
    """(missing, infinite) masks of one object column: numbers are read as floats, other values by ``isna``."""
    f = float_column(col)
    if f is None:
        try:
            f = col.astype(np.float64)
        except (TypeError, ValueError):
            return _object_missing_mask(col), np.zeros(col.shape[0], dtype=bool)
    mask, _, col_inf = _scan_missing_kernel(f.reshape(-1, 1))
    return mask[:, 0], (np.isinf(f) if col_inf[0] else np.zeros(f.shape[0], dtype=bool))
