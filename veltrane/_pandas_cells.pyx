"""The cells of object arrays that hold pandas' own missing markers (``pd.NA``, ``pd.NaT``), found by identity.

In the bottom layer (it imports nothing of the package): the row records of `veltrane._dataset` read their frames'
matrices through it, and ``veltrane.core.array_ops`` offers `pandas_na_cells` among its array functions.
"""

import numpy as np
import pandas as pd

cimport cython
from cpython.ref cimport PyObject

__all__ = ["pandas_na_cells", "missing_as_nan"]


@cython.boundscheck(False)
@cython.wraparound(False)
def pandas_na_cells(X):
    """Mask (bool, the shape of ``X``) of the cells of a two-dimensional object array that hold pandas' own missing
    values, ``pd.NA`` or ``pd.NaT``: found by identity, one pointer comparison per cell (``pd.isna`` tests every
    cell's kind instead, which is far slower). The cells are only read: a read-only array is taken as it is."""
    X = np.asarray(X)
    if X.dtype != object or X.ndim != 2:
        raise TypeError("pandas_na_cells takes a two-dimensional object array, got %s of %d dimensions"
                        % (X.dtype, X.ndim))
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1], i, j
    cdef Py_ssize_t s0 = X.strides[0], s1 = X.strides[1]
    out = np.zeros((n, d), dtype=np.uint8)
    if not out.size:
        return out.view(bool)
    cdef unsigned char[:, ::1] m = out
    cdef char* base = <char*><size_t>X.__array_interface__["data"][0]
    cdef PyObject* na = <PyObject*>pd.NA
    cdef PyObject* nat = <PyObject*>pd.NaT
    cdef PyObject* v
    for i in range(n):
        for j in range(d):
            v = (<PyObject**>(base + i * s0 + j * s1))[0]
            if v == na or v == nat:
                m[i, j] = 1
    return out.view(bool)


def missing_as_nan(X):
    """``X`` with the missing cells of pandas' own kinds (``pd.NA``, ``NaT``) of an object matrix as NaN, the way
    every other missing cell is held (a new matrix, only when there is one)."""
    if not isinstance(X, np.ndarray) or X.dtype != object or not X.size:
        return X
    odd = pandas_na_cells(X if X.ndim == 2 else X.reshape(-1, 1)).reshape(X.shape)
    if not odd.any():
        return X
    out = X.copy()
    out[odd] = np.nan
    return out
