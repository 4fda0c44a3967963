"""Reading the cells of object and float arrays, and results held on small memory pages.

Floats read straight from the boxes of object cells (a column, several columns, a matrix's largest sizes), the
largest size of a float array, numpy values turned into plain Python objects, and the entries of a vector that are
neither missing nor infinite. Every name is re-exported by ``veltrane.core.array_ops``.
"""

from typing import Any

import numpy as np
import pandas as pd

cimport cython
from cpython.float cimport PyFloat_AS_DOUBLE, PyFloat_Check, PyFloat_CheckExact
from cpython.unicode cimport PyUnicode_Check, PyUnicode_CheckExact
from libc.math cimport INFINITY, fabs

from veltrane.core._array_kernels cimport advise_small_pages


# Arrays from this size on get the small-page advice (numpy asks for huge pages from 4 MiB on).
_SMALL_PAGES_FROM = 1 << 22


def empty_on_small_pages(shape, dtype=np.float64):
    """A new uninitialised array for a large result that is written once, held on small memory pages.

    numpy asks the system for huge pages for every large array. Where the system must first compact memory to
    find one (its default for memory that asks), each first write to a huge page can wait for that compaction:
    on a busy machine, filling a large fresh matrix then takes up to many times as long as on small pages, and
    varies widely from one run to the next. The advice is given before any cell is written; on systems without it
    the array is a plain ``np.empty``."""
    out = np.empty(shape, dtype=dtype)
    cdef size_t nbytes = out.nbytes
    cdef size_t address
    if nbytes >= _SMALL_PAGES_FROM:
        address = <size_t>out.__array_interface__["data"][0]
        advise_small_pages(<void*>address, nbytes)
    return out


@cython.boundscheck(False)
@cython.wraparound(False)
def floats_of_objects(col, out=None):
    """The one-dimensional object array ``col`` as float64, written into ``out`` (a new array when None) and
    returned: ``col.astype(np.float64)``, with cells that are floats read straight from their boxes (object columns
    of mixed frames hold their numbers so, and numpy's conversion of each cell costs far more). At the first cell
    that is not a float the whole column goes through numpy's conversion, errors included."""
    cdef object[:] cells = col
    cdef Py_ssize_t i, n = cells.shape[0]
    if out is None:
        out = np.empty(n, dtype=np.float64)
    cdef double[:] o = out
    cdef object v
    for i in range(n):
        v = cells[i]
        if not PyFloat_Check(v):
            out[...] = col
            return out
        o[i] = PyFloat_AS_DOUBLE(v)
    return out


@cython.boundscheck(False)
@cython.wraparound(False)
def largest_float_cells(X):
    """Per column of the two-dimensional object array ``X``: the largest size (absolute value) of a finite cell when
    every cell of the column is a float or None (0.0 when none is finite), else -2.0 when the first other cell is
    text (a str) and -1.0 when it is anything else.

    One pass over the rows, in the matrix's row order, where asking pandas for each column's kind and then reading
    its numbers reads the whole matrix once a column (a frame's number columns in an object matrix hold floats)."""
    cdef object[:, :] cells = X
    cdef Py_ssize_t i, j, n = cells.shape[0], d = cells.shape[1]
    out = np.zeros(d, dtype=np.float64)
    cdef double[::1] largest = out
    cdef double v
    cdef object c
    cdef Py_ssize_t left = d
    for i in range(n):
        if left == 0:
            break
        for j in range(d):
            if largest[j] < 0:
                continue
            c = cells[i, j]
            if PyFloat_Check(c):
                v = fabs(PyFloat_AS_DOUBLE(c))
                if v > largest[j] and v != INFINITY:  # NaN compares false
                    largest[j] = v
            elif c is not None:
                largest[j] = -2.0 if PyUnicode_Check(c) else -1.0
                left -= 1
    return out


@cython.boundscheck(False)
@cython.wraparound(False)
def holds_numpy_scalars(X):
    """Whether the object array ``X`` (one or two dimensions) holds a cell of numpy's own scalar types other than
    its float64 and text (subclasses of Python's float and str): flags, integers, narrower floats. A cell that is
    exactly a Python float or text, as a frame's object matrix holds them, is passed by its type alone."""
    cdef object[:, :] cells = X if X.ndim == 2 else X.reshape(-1, 1)
    cdef Py_ssize_t i, j, n = cells.shape[0], d = cells.shape[1]
    cdef object c
    generic = np.generic
    for i in range(n):
        for j in range(d):
            c = cells[i, j]
            if PyFloat_CheckExact(c) or PyUnicode_CheckExact(c) or c is None:
                continue
            if isinstance(c, generic) and not isinstance(c, (float, str)):
                return True
    return False


@cython.boundscheck(False)
@cython.wraparound(False)
def floats_of_object_columns(X, cols, out):
    """Write the columns ``cols`` of the two-dimensional object array ``X`` into the float64 matrix ``out`` (one
    column of ``out`` each) when every one of their cells is a float, in one pass over the rows; True when so
    written, False (``out`` partly written) at the first cell that is not a float."""
    cdef object[:, :] cells = X
    cdef double[:, :] o = out
    cdef Py_ssize_t[::1] at = np.asarray(cols, dtype=np.intp)
    cdef Py_ssize_t i, k, n = cells.shape[0], m = at.shape[0]
    cdef object c
    for i in range(n):
        for k in range(m):
            c = cells[i, at[k]]
            if not PyFloat_Check(c):
                return False
            o[i, k] = PyFloat_AS_DOUBLE(c)
    return True


@cython.boundscheck(False)
@cython.wraparound(False)
def largest_size(X):
    """``max(np.fmax.reduce(X, axis=None), -np.fmin.reduce(X, axis=None))`` of a float array (NaN cells passed over;
    NaN when every cell is NaN; an infinite cell gives infinity): one pass over a float64 array contiguous in either
    order, numpy's two reductions otherwise."""
    X = np.asarray(X)
    if X.size == 0:
        raise ValueError("largest_size of an empty array")
    if X.dtype != np.float64 or not (X.flags.c_contiguous or X.flags.f_contiguous):
        return max(float(np.fmax.reduce(X, axis=None)), -float(np.fmin.reduce(X, axis=None)))
    cdef const double[::1] v = X.reshape(-1, order="C" if X.flags.c_contiguous else "F")  # a view, in memory order
    cdef Py_ssize_t n = v.shape[0]
    cdef double hi, lo
    with nogil:
        _largest_and_smallest(&v[0], n, &hi, &lo)
    if hi == -INFINITY and lo == INFINITY:  # every cell NaN (any other cell moves one of them)
        return float("nan")
    return max(hi, -lo)


cdef void _largest_and_smallest(const double* v, Py_ssize_t n, double* hi_out, double* lo_out) noexcept nogil:
    """The largest and smallest value that is not NaN, in eight lanes (a comparison with NaN is false: the cell is
    passed over) that the compiler turns into vector minima and maxima."""
    cdef double hi[8]
    cdef double lo[8]
    cdef Py_ssize_t i, lane, full = n - n % 8
    cdef double x
    for lane in range(8):
        hi[lane] = -INFINITY
        lo[lane] = INFINITY
    for i in range(0, full, 8):
        for lane in range(8):
            x = v[i + lane]
            hi[lane] = x if x > hi[lane] else hi[lane]
            lo[lane] = x if x < lo[lane] else lo[lane]
    for i in range(full, n):
        x = v[i]
        hi[0] = x if x > hi[0] else hi[0]
        lo[0] = x if x < lo[0] else lo[0]
    for lane in range(1, 8):
        hi[0] = hi[lane] if hi[lane] > hi[0] else hi[0]
        lo[0] = lo[lane] if lo[lane] < lo[0] else lo[0]
    hi_out[0] = hi[0]
    lo_out[0] = lo[0]


def _to_python_obj(a: Any) -> Any:
    """Replace numpy arrays and scalars inside lists, tuples and dicts by plain Python values.

    Dicts are converted in place and returned themselves; lists and tuples are rebuilt.
    """
    if isinstance(a, np.ndarray):
        return a.tolist()
    if isinstance(a, list):
        return [_to_python_obj(e) for e in a]
    if isinstance(a, tuple):
        return tuple(_to_python_obj(e) for e in a)
    if isinstance(a, dict):
        for k in list(a.keys()):
            k_ = _to_python_obj(k)
            v_ = _to_python_obj(a[k])
            a.pop(k)
            a[k_] = v_
        return a
    if isinstance(a, np.integer):
        return int(a)
    if isinstance(a, np.floating):
        return float(a)
    return a


def filter_missing_and_inf(a):
    """Entries of ``a`` that are neither missing nor infinite, in their order."""
    keep = ~pd.isna(a)
    if isinstance(a, np.ndarray) and a.dtype.hasobject:
        # pandas' NA marker answers a comparison with NA, which numpy cannot take as a truth value:
        # only the entries that are present are compared with the infinities
        present = a[keep]
        keep[keep] = (present != float("inf")) & (present != float("-inf"))
        return a[keep]
    return a[keep & (a != float("inf")) & (a != float("-inf"))]


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
