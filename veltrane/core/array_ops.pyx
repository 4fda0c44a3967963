"""Array and index primitives used throughout the package.

Distinct values with first positions, codes and counts; argument checks; numpy joins with a ``dtype`` keyword;
selection of rows by identifier; shifting of identifiers after deletions; grouping by label; repair
of probability vectors; sampling rows by their scores (with replacement, and without: inclusion probabilities and
systematic sampling); conversion of numpy values to plain Python objects.
"""

from typing import Any, Dict, Iterable, Literal, Tuple, Union, overload

import numpy as np
import pandas as pd
from numpy.random import PCG64, Generator, RandomState

cimport cython
from cpython.pycapsule cimport PyCapsule_GetPointer
from cpython.ref cimport PyObject
from cpython.float cimport PyFloat_AS_DOUBLE, PyFloat_Check, PyFloat_CheckExact
from cpython.unicode cimport PyUnicode_Check, PyUnicode_CheckExact
from libc.math cimport INFINITY, fabs
from libc.string cimport memcpy
from libcpp.vector cimport vector
from libc.stdint cimport int64_t, uint64_t

from veltrane.core._kernel_ready cimport kernel_ready

from veltrane._argcheck import typed

__all__ = [
    "unique",
    "pandas_na_cells",
    "pd_factorize",
    "unique_1d_pd",
    "unique_2d_hash",
    "group_rows",
    "check_random_state",
    "legacy_random_state_to_rng",
    "rng_to_legacy_random_state",
    "sklearn_random_state",
    "check_same_length",
    "np_hstack",
    "np_concatenate",
    "argisin",
    "isin_select",
    "expand_and_select",
    "setdiff1d",
    "counting_groups",
    "intersect1d",
    "reindex_after_delete",
    "delete_and_shift",
    "shift_indexes",
    "group_by_label",
    "normalize_probs",
    "multinomial_draws",
    "inclusion_probabilities",
    "systematic_sample",
    "filter_missing_and_inf",
    "empty_on_small_pages",
]


# ---------------------------------------------------------------------------------------------------------------------
# Distinct values and factorisation
# ---------------------------------------------------------------------------------------------------------------------

# Arrays from this size on get the small-page advice (numpy asks for huge pages from 4 MiB on).
_SMALL_PAGES_FROM = 1 << 22
# Passes over fewer values than this keep the interpreter lock: on busy workers, taking it back after a pass of a few
# microseconds costs more than the pass.
cdef Py_ssize_t _NOGIL_FROM = 1 << 15


def empty_on_small_pages(shape, dtype=np.float64):
    """A new uninitialised array for a large result that is written once, held on small memory pages.

    numpy asks the system for huge pages for every large array. Where the system must first compact memory to
    find one (its default for memory that asks), each first write to a huge page can wait for that compaction:
    filling a fresh 1.5 GB matrix was measured at 0.4 to 19 s on a busy machine, against 0.9 s every time on small
    pages. The advice is given before any cell is written; on systems without it the array is a plain
    ``np.empty``."""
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
    of mixed frames hold their numbers so, and numpy's conversion costs some ten times more). At the first cell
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
def identity_codes(col, Py_ssize_t max_distinct):
    """``(codes, objects)`` of the one-dimensional object array ``col`` grouped by the identity of its cells:
    ``objects`` holds each distinct object once, in order of first appearance, and ``codes[i]`` the position of
    ``col[i]``'s object among them; None once more than ``max_distinct`` distinct objects turn up.

    A text column read from a frame holds one string object per distinct value, shared by every cell that holds it:
    grouping by the objects' addresses (an open-addressing table of pointers, with the interpreter lock released)
    costs a few nanoseconds a cell, where hashing and comparing the strings costs some ten times more. Equal values
    in distinct objects stay apart here; the caller groups the few objects by value."""
    cdef Py_ssize_t n = col.shape[0], i, slot, k = 0, size = 64, mask
    codes = np.empty(n, dtype=np.intp)
    if n == 0:
        return codes, np.empty(0, dtype=object)
    cdef Py_ssize_t[::1] out = codes
    cdef char* base = <char*><size_t>col.__array_interface__["data"][0]
    cdef Py_ssize_t stride = col.strides[0]
    cdef vector[size_t] keys
    cdef vector[Py_ssize_t] values
    cdef vector[size_t] firsts  # the first row of each distinct object
    cdef size_t key
    cdef bint too_many = False
    while size < 4 * max_distinct + 4 and size < 2 * n + 64:
        size *= 2
    keys.assign(size, 0)
    values.assign(size, 0)
    mask = size - 1
    with nogil:
        for i in range(n):
            key = <size_t>(<PyObject**>(base + i * stride))[0]
            slot = <Py_ssize_t>(((key >> 4) * <size_t>0x9E3779B97F4A7C15) >> 20) & mask
            while keys[slot] != 0 and keys[slot] != key:
                slot = (slot + 1) & mask
            if keys[slot] == 0:
                if k == max_distinct:
                    too_many = True
                    break
                keys[slot] = key
                values[slot] = k
                firsts.push_back(i)
                k += 1
            out[i] = values[slot]
    if too_many:
        return None
    objects = np.empty(k, dtype=object)
    for i in range(k):
        objects[i] = col[firsts[i]]
    return codes, objects


def _first_and_counts(codes, Py_ssize_t k):
    """First position and count of each code in ``[0, k)``, from one forward pass over ``codes``."""
    cdef const int64_t[::1] c = kernel_ready(np.asarray(codes), "int64", True)
    first = np.empty(k, dtype=np.int64)
    counts = np.empty(k, dtype=np.int64)
    cdef int64_t[::1] f = first
    cdef int64_t[::1] n = counts
    cdef Py_ssize_t bad = -1
    cdef Py_ssize_t size = c.shape[0]
    cdef const int64_t* pc = &c[0] if size else NULL
    if k > 0:
        with nogil:
            bad = first_and_counts(pc, size, k, &f[0], &n[0])
    elif size:
        bad = 0
    if bad >= 0:
        raise ValueError("Code %d at position %d lies outside [0, %d)" % (codes[bad], bad, k))
    return first, counts


def unique(X, return_counts=False, return_index=False, return_inverse=False):
    """Distinct values of a one-dimensional array, with first positions, codes and counts on request.

    Parameters
    ----------
    X : numpy array or pandas Series, one-dimensional
    return_counts, return_index, return_inverse : truthy values ask for the counts, the first positions
        and the codes.

    Returns
    -------
    Without flags, the distinct values in order of first appearance (pandas' ``unique``).  With any flag, a
    tuple of the distinct values in ascending order followed by the first positions, the codes and the
    counts, each only when asked for and always in that order.  Missing values form one distinct value.
    """
    if not (return_inverse or return_index or return_counts):
        return pd.unique(X)
    if isinstance(X, np.ndarray) and not X.dtype.isnative:  # pandas' hash tables read native byte order only
        X = X.astype(X.dtype.newbyteorder("="))
    inv, uniq = pd_factorize(X)
    idx = counts = None
    if return_index or return_counts:
        idx, counts = _first_and_counts(inv, len(uniq))
    return _parts(uniq, idx, inv, counts, return_index, return_inverse, return_counts)


def _parts(head, idx, inv, counts, return_index, return_inverse, return_counts):
    """The result tuple: ``head``, then the first positions, codes and counts that were asked for, in that order."""
    result = (head,)
    if return_index:
        result += (idx,)
    if return_inverse:
        result += (inv,)
    if return_counts:
        result += (counts,)
    return result


@cython.boundscheck(False)
@cython.wraparound(False)
def pandas_na_cells(X):
    """Mask (bool, the shape of ``X``) of the cells of a two-dimensional object array that hold pandas' own missing
    values, ``pd.NA`` or ``pd.NaT``: found by identity, one pointer comparison per cell (``pd.isna`` tests every
    cell's kind instead, some ten times slower). The cells are only read: a read-only array is taken as it is."""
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


def pd_factorize(a):
    """pandas' ``factorize`` of ``a`` with sorted distinct values; missing values get a code of their own."""
    return pd.factorize(a, True, use_na_sentinel=None)


def unique_1d_pd(a, return_inverse=False, return_index=False, return_counts=False):
    """Return unique, first found index of the unique and inverse to reconstruct the array"""
    a = np.asarray(a)
    if a.dtype == np.bool_:
        return np.unique(a, return_index=return_index, return_inverse=return_inverse, return_counts=return_counts)
    s = pd.Series(a).astype("category")
    uniq = s.cat.categories
    result = (np.asarray(uniq),)
    if return_index:
        first_appearances = s[~s.duplicated()]
        fp_rev = pd.Series(first_appearances.index, index=first_appearances.values)
        found = fp_rev.loc[uniq]
        result += (np.asarray(found.values),)
    if return_inverse:
        result += (np.asarray(s.cat.codes),)
    if return_counts:
        vc = s.value_counts()
        vc = vc.loc[uniq]
        result += (np.asarray(vc.values),)
    return result[0] if len(result) == 1 else result


def _group_rows_generic(a):
    """Group the rows of an array-like that is not a numpy array by the bytes of ``row.tobytes()``."""
    groups = {}
    first, codes, counts = [], [], []
    for i, row in enumerate(a):
        key = row.tobytes()
        g = groups.get(key)
        if g is None:
            g = groups[key] = len(first)
            first.append(i)
            counts.append(0)
        counts[g] += 1
        codes.append(g)
    return (np.asarray(first, dtype=np.int64), np.asarray(codes, dtype=np.int64),
            np.asarray(counts, dtype=np.int64))


def group_rows(a):
    """Group the rows of ``a`` by their raw bytes, or by value for object arrays.

    Two rows fall into one group exactly when their bytes are equal (so 0.0 and -0.0 differ, and NaNs with
    one bit pattern match).  An object array holds references, so its columns are first factorised by value
    (equal strings built as separate objects are one value; every missing value is one value) and the codes
    are grouped.  Groups are numbered in order of first appearance.  The hashing and grouping run
    in C++ without the GIL and without creating a Python object per row.

    Parameters
    ----------
    a : numpy array whose first axis enumerates the rows (one-dimensional: each element is a row)

    Returns
    -------
    (first, codes, counts) : int64 arrays: the position of the first row of each group, the group of every
        row, and the number of rows in each group.
    """
    return _group_rows(a, 64)


def _group_rows(a, int hash_bits):
    """``group_rows`` keeping only the low ``hash_bits`` bits of each row hash (fewer bits force collisions)."""
    if not isinstance(a, np.ndarray):
        return _group_rows_generic(a)
    cdef Py_ssize_t n = len(a)
    if n == 0:
        empty = np.empty(0, dtype=np.int64)
        return empty, empty.copy(), empty.copy()
    m = a if a.ndim == 2 else a.reshape(n, -1)
    if m.dtype == object:  # references: group the values they point to
        m = np.column_stack([pd.factorize(m[:, j], use_na_sentinel=True)[0] for j in range(m.shape[1])]) \
            if m.shape[1] else np.empty((n, 0), dtype=np.int64)
    cdef Py_ssize_t d = m.shape[1]
    cdef Py_ssize_t s0 = m.strides[0]
    cdef Py_ssize_t s1 = m.strides[1]
    cdef Py_ssize_t item = m.itemsize
    cdef size_t address = m.__array_interface__["data"][0]
    cdef const char* p = <const char*> address
    cdef uint64_t hash_mask = (<uint64_t> -1) if hash_bits >= 64 else ((<uint64_t> 1) << hash_bits) - 1
    codes = np.empty(n, dtype=np.int64)
    first = np.empty(n, dtype=np.int64)
    counts = np.empty(n, dtype=np.int64)
    cdef int64_t[::1] c = codes
    cdef int64_t[::1] f = first
    cdef int64_t[::1] k = counts
    cdef Py_ssize_t n_groups = 0
    with nogil:
        n_groups = row_groups_kernel(p, n, d, s0, s1, item, hash_mask, &c[0], &f[0], &k[0])
    if 2 * n_groups < n:  # release the unused tails; otherwise they cost less than copies would
        return first[:n_groups].copy(), codes, counts[:n_groups].copy()
    return first[:n_groups], codes, counts[:n_groups]


def unique_2d_hash(a, return_inverse=False, return_index=False, return_counts=False):
    """Distinct rows of ``a``, compared by their bytes.

    Returns a tuple: the distinct rows (``a`` at the first position of each, in order of first appearance),
    then the first positions, the codes of every row and the counts, each only when asked for.
    """
    first, codes, counts = group_rows(a)
    # every row distinct: the first positions are 0, 1, ..., n - 1 and a plain copy gives the rows
    rows = a.copy() if isinstance(a, np.ndarray) and len(first) == len(a) else a[first]
    return _parts(rows, first, codes, counts, return_index, return_inverse, return_counts)


# ---------------------------------------------------------------------------------------------------------------------
# Argument checks and version-tolerant numpy calls
# ---------------------------------------------------------------------------------------------------------------------

def check_random_state(random_state: Union[int, Generator] = None) -> Generator:
    """A numpy ``Generator`` from None (fresh, unseeded), an ``int`` seed, or a ``Generator`` (returned as is)."""
    if random_state is None:
        return np.random.default_rng()
    if isinstance(random_state, Generator):
        return random_state
    if isinstance(random_state, int):
        return np.random.default_rng(random_state)
    raise ValueError("Random state must be np.random.Generator or int ")


# Random-state bridge: the coreset classes carry a numpy ``Generator``; scikit-learn routines take an int seed or a
# legacy ``RandomState``.  Both directions wrap the very same bit generator (no re-seeding, no copy), so the two
# objects consume one stream and a seeded coreset stays reproducible across the scikit-learn calls it makes.


def legacy_random_state_to_rng(legacy_random_state) -> "Union[Generator, None]":
    """A new ``Generator`` drawing from the bit generator of ``legacy_random_state`` (None for None).

    Both objects share one stream: a draw through either advances the other.
    """
    if legacy_random_state is None:
        return None
    return Generator(legacy_random_state._bit_generator)


def rng_to_legacy_random_state(rng) -> "Union[RandomState, None]":
    """A new legacy ``RandomState`` drawing from the bit generator of ``rng`` (None for None).

    scikit-learn routines that refuse a ``Generator`` take the result; they then consume the same stream as ``rng``.
    """
    if rng is None:
        return None
    return RandomState(rng.bit_generator)


def sklearn_random_state(random_state):
    """The ``random_state`` to hand a scikit-learn routine on behalf of one of ours.

    None stays None: the routine then draws from numpy's global random state, as scikit-learn documents.  A legacy
    ``RandomState`` is passed through; an int or a ``Generator`` becomes a ``RandomState`` over the generator's own
    stream (an int seeds a new generator first).
    """
    if random_state is None or isinstance(random_state, RandomState):
        return random_state
    return rng_to_legacy_random_state(check_random_state(random_state))


@typed
def check_same_length(*arrays, allow_None: bool = True) -> None:
    """Raise ``ValueError`` unless every array that is not None has the length of the first such array."""
    n_arrays = len(arrays)
    if n_arrays == 1:
        return
    if n_arrays == 0:
        raise ValueError("At least one array required as input")
    length = None
    for arr in arrays:
        if arr is None:
            if not allow_None:
                raise ValueError("Found array that is None")
            continue
        if length is None:
            length = len(arr)
        elif len(arr) != length:
            raise ValueError("Arrays must have the same length. " + str(len(arr)) + " != " + str(length))


def np_hstack(tup, *, dtype=None):
    """numpy's ``hstack`` with ``dtype`` given by keyword."""
    return np.hstack(tup, dtype=dtype)


def np_concatenate(arrays, axis=None, out=None, *, dtype=None, casting="same_kind"):
    """numpy's ``concatenate`` with ``dtype`` and ``casting`` given by keyword (flattens by default)."""
    return np.concatenate(arrays, axis=axis, out=out, dtype=dtype, casting=casting)


# ---------------------------------------------------------------------------------------------------------------------
# Index membership and selection
# ---------------------------------------------------------------------------------------------------------------------

@typed
def argisin(element, test_elements, assume_unique: bool = True, invert: bool = False) -> np.ndarray:
    """Positions of the entries of ``element`` that are (with ``invert``: are not) in ``test_elements``."""
    mask = np.isin(element, test_elements, assume_unique=assume_unique, invert=invert)
    return np.argwhere(mask).ravel()


@typed
def isin_select(*arrays, idxs, test_idxs, return_index: bool = True, **isin_kwargs):
    """Keep the rows of the parallel ``arrays`` whose identifier in ``idxs`` is among ``test_idxs``.

    When ``test_idxs`` holds as many identifiers as ``idxs`` every row is taken to be wanted and the arrays
    are returned as given.  Returns (arrays, selected idxs), or the arrays alone without ``return_index``.
    """
    idxs = np.asarray(idxs)
    test_idxs = np.asarray(test_idxs)
    check_same_length(*arrays, idxs, allow_None=True)
    if test_idxs.shape[0] == idxs.shape[0]:
        selected = arrays
    else:
        if test_idxs.dtype.hasobject or idxs.dtype.hasobject:
            unique_idxs = set(test_idxs)
            active_idxs = [i in unique_idxs for i in idxs]
        else:
            active_idxs = np.isin(idxs, test_idxs, **isin_kwargs)
        selected = [None if arr is None else np.asarray(arr)[active_idxs] for arr in arrays]
        idxs = idxs[active_idxs]
    if return_index:
        return selected, idxs
    return selected


def _as_keys(k):
    """Integer keys as numpy's index type; keys of any other type as they are."""
    return k.astype(np.intp, copy=False) if k.dtype.kind in "ui" else k


@typed
def expand_and_select(*arrays, sel_idxs, orig_idxs=None, sel_in_orig: bool = False):
    """Rows of the parallel ``arrays`` for the keys ``sel_idxs``, in that order.

    ``orig_idxs`` holds the key of every row (distinct non-negative integers); without it ``sel_idxs`` are
    positions.  Wanted keys absent from ``orig_idxs`` are dropped, unless ``sel_in_orig`` promises they are
    all present.  Keys are looked up through a dense position table spanning the key range.

    Raises
    ------
    ValueError
        When no array is given, when the arrays and ``orig_idxs`` differ in length, when ``orig_idxs`` holds a
        negative key, or when ``sel_in_orig`` is set and a wanted key is absent from ``orig_idxs``.
    """
    if len(arrays) == 0:
        raise ValueError("At least one array required as input")
    sel_idxs = np.asarray(sel_idxs)
    if sel_idxs.size == 0:
        return [None if arr is None else np.asarray([], dtype=arr.dtype) for arr in arrays]
    if orig_idxs is None:
        return [None if arr is None else np.asarray(arr[sel_idxs]) for arr in arrays]
    check_same_length(*arrays, orig_idxs, allow_None=True)
    orig_idxs = np.asarray(orig_idxs)
    if orig_idxs.size == 0:
        return [None if arr is None else np.asarray([]) for arr in arrays]
    # keys of unsigned and signed integer types mixed would shift into floats, which cannot index the table
    orig_idxs, sel_idxs = _as_keys(orig_idxs), _as_keys(sel_idxs)
    if not sel_in_orig:
        sel_idxs = sel_idxs[np.isin(sel_idxs, orig_idxs)]
    shift_amount = orig_idxs.min()
    if shift_amount < 0:
        raise ValueError("Keys must be non-negative, found " + str(shift_amount))
    if shift_amount > 0:
        orig_idxs = orig_idxs - shift_amount
        sel_idxs = sel_idxs - shift_amount
    # -1 marks a key that no row carries
    t = np.full(orig_idxs.max() + 1, -1, dtype=np.int_)
    t[orig_idxs] = np.arange(len(orig_idxs))
    if sel_in_orig and sel_idxs.size:
        lo, hi = sel_idxs.min(), sel_idxs.max()
        if lo < 0 or hi >= len(t):
            raise ValueError("Selected keys are missing from `orig_idxs`")
    sorted_idxs = t[sel_idxs]
    if sel_in_orig and sorted_idxs.size and sorted_idxs.min() < 0:
        raise ValueError("Selected keys are missing from `orig_idxs`")
    return [None if arr is None else np.asarray(arr[sorted_idxs]) for arr in arrays]


def _membership(a, b):
    """Mask over ``a`` (in its order, with its duplicates) of the entries found in ``b``."""
    return pd.Series(a).isin(pd.Series(b)).to_numpy()


@typed
def setdiff1d(a, b, assume_unique: bool = False, keep_duplicates: bool = False) -> np.ndarray:
    """Entries of ``a`` not in ``b``: sorted and distinct, or in ``a``'s order with duplicates when asked."""
    a = np.asarray(a)
    b = np.asarray(b)
    if keep_duplicates:
        return a[~_membership(a, b)]
    return np.setdiff1d(a, b, assume_unique=assume_unique)


@typed
def intersect1d(a, b, assume_unique: bool = False, keep_duplicates: bool = False):
    """Entries of ``a`` also in ``b``: sorted and distinct, or in ``a``'s order with duplicates when asked."""
    a = np.asarray(a)
    b = np.asarray(b)
    if keep_duplicates:
        return a[_membership(a, b)]
    return np.intersect1d(a, b, assume_unique=assume_unique)


# ---------------------------------------------------------------------------------------------------------------------
# Index shifting after deletion
# ---------------------------------------------------------------------------------------------------------------------

def _n_below(values, given, inclusive):
    """For each value, how many of the sorted distinct ``given`` lie below it (or at it, when ``inclusive``).

    Every count refers to the values as passed in; NaN values compare with nothing and count zero.
    """
    counts = np.searchsorted(given, values, side="right" if inclusive else "left")
    if values.dtype.kind == "f":
        counts = np.where(np.isnan(values), 0, counts)
    return counts.astype(values.dtype, copy=False)


def reindex_after_delete(idxs: np.ndarray, idxs_deleted: np.ndarray) -> np.ndarray:
    """Shift ``idxs`` in place after the positions ``idxs_deleted`` were removed, and return it.

    Each entry v becomes v minus the number of distinct deleted positions at or below v (a deleted position
    itself moves too).
    """
    deleted = np.unique(idxs_deleted)
    if deleted.size == 0:
        return idxs
    if not isinstance(idxs, np.ndarray):
        raise TypeError("`idxs` must be a numpy array, got " + type(idxs).__name__)
    idxs -= _n_below(idxs, deleted, inclusive=True)
    return idxs


def delete_and_shift(idxs, deleted) -> np.ndarray:
    """Sorted distinct entries of ``idxs`` not in ``deleted``, each moved down past the deleted positions."""
    deleted = np.unique(np.asarray(deleted))
    idxs = np.setdiff1d(np.asarray(idxs), deleted)
    if deleted.size:
        idxs -= _n_below(idxs, deleted, inclusive=False)
    return idxs


def shift_indexes(a, b, down: bool = True) -> np.ndarray:
    """A copy of ``a`` with its entries moved past the positions ``b``.

    With ``down`` true each entry v loses the number of distinct b below v; otherwise it gains the number of
    distinct b at or below v.
    """
    a = np.array(a)
    given = np.unique(b)
    if given.size:
        if down:
            a -= _n_below(a, given, inclusive=False)
        else:
            a += _n_below(a, given, inclusive=True)
    return a


# ---------------------------------------------------------------------------------------------------------------------
# Grouping, probability repair and plain-object conversion
# ---------------------------------------------------------------------------------------------------------------------

@overload
def group_by_label(a: np.ndarray, labels: np.ndarray, return_idxs: Literal[False] = False) -> Dict: ...


@overload
def group_by_label(a: np.ndarray, labels: np.ndarray, return_idxs: Literal[True]) -> Tuple[Dict, Dict]: ...


def group_by_label(a: np.ndarray, labels: np.ndarray, return_idxs: bool = False) -> Union[Dict, Tuple[Dict, Dict]]:
    """Split the rows of ``a`` by the parallel ``labels`` into a dict keyed by label.

    Labels come in order of first appearance; rows keep their order.  Rows whose label is missing (NaN, NaT)
    form one group under that label.  With ``return_idxs`` also return a dict from label to the positions of
    its rows, as ``np.nonzero`` gives them.
    """
    if len(a) != len(labels):
        raise ValueError("`a` and `labels` must have the same length")
    d = {}
    d_idxs = {} if return_idxs else None
    for label in unique(labels):
        if label != label:  # NaN and NaT equal nothing, themselves included
            idxs = np.nonzero(labels != labels)
        else:
            idxs = np.nonzero(labels == label)
        d[label] = a[idxs]
        if return_idxs:
            d_idxs[label] = idxs
    if return_idxs:
        return d, d_idxs
    return d


def normalize_probs(p: Iterable) -> np.ndarray:
    """Turn non-negative weights into probabilities that sum to 1.

    +inf entries become a large finite value, NaN and zero entries the dtype's epsilon; these replacements are
    written into ``p`` itself when it is a writeable floating numpy array.  A read-only array (a pandas series
    under copy-on-write converts to one) is repaired in a copy.
    """
    p = np.asarray(p)
    if len(p) == 0:
        return np.array([])
    info = np.finfo(p.dtype)
    if not p.flags.writeable:
        p = p.copy()
    eps_ = info.eps
    p[p == np.inf] = (info.max - 1) / float(len(p) * 1.01)
    p[np.isnan(p)] = eps_
    p[p == 0] = eps_
    return p / np.sum(p)


def multinomial_draws(s, Py_ssize_t m, rng, pos=None, w=None):
    """``m`` independent draws among rows, each row drawn with probability proportional to its ``s``.

    The rows are ``pos`` (positions into ``s`` and ``w``; None: every position in order); a zero in ``s`` counts as
    the double epsilon, so every row can be drawn. The draws come from ``rng`` (a numpy ``Generator``) as sorted
    uniforms, counted against the cumulative probabilities in one pass over the rows (O(n + m), no sort).

    Returns ``(rows, counts, probs, w_total)``: the drawn rows as positions into ``pos`` (ascending, each once),
    how often each was drawn, each drawn row's probability, and the sum of ``w`` over the rows (None without ``w``).
    ``s`` must be finite and non-negative.
    """
    if m < 0:
        raise ValueError(f"the number of draws must be non-negative, found {m}")
    cdef const double[::1] sv = kernel_ready(np.asarray(s), "float64", True)
    cdef Py_ssize_t n_s = sv.shape[0]
    cdef const int64_t[::1] pv
    cdef const double[::1] wv
    cdef const double[::1] u
    cdef const double* ps = &sv[0] if n_s else NULL
    cdef const int64_t* pp = NULL
    cdef const double* pw = NULL
    cdef const double* pu = NULL
    cdef Py_ssize_t n = n_s
    cdef double w_total = 0.0
    if pos is not None:
        pv = kernel_ready(np.asarray(pos), "int64", True)
        n = pv.shape[0]
        if n:
            if np.min(pv) < 0 or np.max(pv) >= n_s:
                raise IndexError(f"row positions must lie in [0, {n_s})")
            pp = &pv[0]
    if w is not None:
        wv = kernel_ready(np.asarray(w), "float64", True)
        if wv.shape[0] != n_s:
            raise ValueError(f"w has {wv.shape[0]} weights for {n_s} values")
        pw = &wv[0] if n_s else NULL
    if n == 0:
        m = 0
    if m:
        e = np.cumsum(rng.standard_exponential(m + 1))
        u = np.ascontiguousarray(e[:m] / e[m])
        pu = &u[0]
    rows = np.empty(min(n, m), dtype=np.int64)
    counts = np.empty(min(n, m), dtype=np.int64)
    probs = np.empty(min(n, m), dtype=np.float64)
    cdef int64_t[::1] rv = rows
    cdef int64_t[::1] cv = counts
    cdef double[::1] qv = probs
    cdef int64_t* pr = &rv[0] if rv.shape[0] else NULL
    cdef int64_t* pc = &cv[0] if cv.shape[0] else NULL
    cdef double* pq = &qv[0] if qv.shape[0] else NULL
    cdef Py_ssize_t k
    with nogil:
        k = multinomial_merge(ps, pp, n, pw, pu, m, pr, pc, pq, &w_total)
    return rows[:k], counts[:k], probs[:k], (None if w is None else w_total)


cdef extern from "veltrane/partition.hpp" namespace "veltrane" nogil:
    void group_by_codes(const int64_t* codes, Py_ssize_t n, Py_ssize_t n_groups, int64_t* order,
                        int64_t* offsets) except +


def counting_groups(codes, Py_ssize_t n_codes):
    """``(order, bounds)`` of the codes (ints in ``[0, n_codes)``): the positions grouped by code, ascending inside a
    group, the positions of code ``j`` being ``order[bounds[j]:bounds[j + 1]]``. One counting sort (a pass that
    counts, a pass that places); a code outside the range raises ``ValueError``."""
    c = kernel_ready(np.asarray(codes).ravel(), "int64", True)
    cdef Py_ssize_t n = c.shape[0], i
    if n_codes < 0:
        raise ValueError(f"codes must lie in [0, {n_codes})")
    order = np.empty(n, dtype=np.int64)
    bounds = np.empty(n_codes + 1, dtype=np.int64)
    cdef const int64_t[::1] cv = c
    cdef int64_t[::1] ov = order
    cdef int64_t[::1] bv = bounds
    cdef bint inside = True
    with nogil:  # the range checked in the same call (a pass over codes already in cache)
        for i in range(n):
            inside &= (cv[i] >= 0) & (cv[i] < n_codes)
        if inside:
            group_by_codes(&cv[0] if n else NULL, n, n_codes, &ov[0] if n else NULL, &bv[0])
    if not inside:
        raise ValueError(f"codes must lie in [0, {n_codes})")
    return order, bounds


@cython.boundscheck(False)
@cython.wraparound(False)
def group_sums(w, order, bounds, groups):
    """``[w[order[bounds[j]:bounds[j + 1]]].sum() for j in groups]`` (float64 weights, the grouping of
    :func:`counting_groups`) as one float64 array: each sum in numpy's pairwise order over the group's values, the
    values numpy gives, in one call."""
    cdef const double[::1] wv = kernel_ready(np.asarray(w), "float64", True)
    cdef const int64_t[::1] ov = kernel_ready(np.asarray(order), "int64", True)
    cdef const int64_t[::1] bv = kernel_ready(np.asarray(bounds), "int64", True)
    cdef const int64_t[::1] gv = kernel_ready(np.asarray(groups, dtype=np.int64).ravel(), "int64", True)
    cdef Py_ssize_t n_groups = gv.shape[0], g, i, lo, hi, n_w = wv.shape[0], longest = 0
    for g in range(n_groups):
        if gv[g] < 0 or gv[g] + 1 >= bv.shape[0]:
            raise IndexError(f"group {gv[g]} is not among the {bv.shape[0] - 1} groups")
        lo, hi = bv[gv[g]], bv[gv[g] + 1]
        if lo < 0 or hi < lo or hi > ov.shape[0]:
            raise ValueError("bounds must ascend within the order")
        longest = max(longest, hi - lo)
    for i in range(ov.shape[0]):
        if ov[i] < 0 or ov[i] >= n_w:
            raise IndexError(f"positions must lie in [0, {n_w})")
    out = np.empty(n_groups)
    cdef double[::1] outv = out
    cdef vector[double] buf
    buf.resize(longest)
    if ov.shape[0] >= _NOGIL_FROM:
        with nogil:
            _group_sums(&wv[0], &ov[0], &bv[0], &gv[0], n_groups, buf.data(), &outv[0])
    elif n_groups:
        _group_sums(&wv[0] if n_w else NULL, &ov[0] if ov.shape[0] else NULL, &bv[0], &gv[0], n_groups, buf.data(),
                    &outv[0])
    return out


cdef void _group_sums(const double* w, const int64_t* order, const int64_t* bounds, const int64_t* groups,
                      Py_ssize_t n_groups, double* buf, double* out) noexcept nogil:
    cdef Py_ssize_t g, i, lo, hi
    for g in range(n_groups):
        lo, hi = bounds[groups[g]], bounds[groups[g] + 1]
        for i in range(lo, hi):
            buf[i - lo] = w[order[i]]
        out[g] = numpy_sum(buf, hi - lo)


@cython.boundscheck(False)
@cython.wraparound(False)
def _small_range_codes(values, int64_t lo, int64_t hi):
    """``(present, codes)`` of integer labels ``values`` (int64, every value in ``[lo, hi]``, a short range): the
    offsets ``v - lo`` of the values present, ascending, and the index of every row's value among them (intp).
    The caller has taken ``lo`` and ``hi`` as the labels' minimum and maximum (the table is read unchecked).

    Two passes over the labels: one counts each value into a table indexed by ``v - lo``, then the table is turned
    into the running index of the values present and a second pass reads every row's code from it."""
    cdef const int64_t[::1] yv = kernel_ready(values, "int64", True)
    cdef Py_ssize_t n = yv.shape[0], span = hi - lo + 1, i, k = 0
    table = np.zeros(span, dtype=np.intp)
    codes = np.empty(n, dtype=np.intp)
    cdef Py_ssize_t[::1] tv = table
    cdef Py_ssize_t[::1] cv = codes
    with nogil:
        for i in range(n):
            tv[yv[i] - lo] += 1
        for i in range(span):
            if tv[i]:
                tv[i] = k
                k += 1
            else:
                tv[i] = -1
        for i in range(n):
            cv[i] = tv[yv[i] - lo]
    return np.flatnonzero(table >= 0), codes


@cython.boundscheck(False)
@cython.wraparound(False)
def ascending_runs(ids):
    """``(starts, lengths)`` of the runs of consecutive values of the integer ids ``ids`` when they ascend strictly
    (each run's first id and its number of ids, int64), else None. Two passes with the interpreter lock released:
    one checks the order and counts the runs, one writes them."""
    cdef const int64_t[::1] v = kernel_ready(np.asarray(ids).ravel(), "int64", True)
    cdef Py_ssize_t n = v.shape[0], i, k = 0, runs = 1 if n else 0
    cdef bint ascending = True
    with nogil:
        for i in range(1, n):
            ascending &= v[i] > v[i - 1]
            runs += v[i] != v[i - 1] + 1
    if not ascending:
        return None
    starts, lengths = np.empty(runs, dtype=np.int64), np.empty(runs, dtype=np.int64)
    cdef int64_t[::1] sv = starts
    cdef int64_t[::1] lv = lengths
    if n:
        with nogil:
            sv[0] = v[0]
            lv[0] = 1
            for i in range(1, n):
                if v[i] == v[i - 1] + 1:
                    lv[k] += 1
                else:
                    k += 1
                    sv[k] = v[i]
                    lv[k] = 1
    return starts, lengths


@cython.boundscheck(False)
@cython.wraparound(False)
def ascending_positions(ind, wanted):
    """Positions in the int64 ids ``ind`` of the ids of ``wanted`` that it holds (ascending) when both ascend
    strictly, by one merge pass without the interpreter lock; None when either does not ascend."""
    cdef const int64_t[::1] a = kernel_ready(np.asarray(ind), "int64", True)
    cdef const int64_t[::1] b = kernel_ready(np.asarray(wanted), "int64", True)
    cdef Py_ssize_t n = a.shape[0], m = b.shape[0], i = 0, j = 0, k = 0
    cdef bint ascending = True
    out = np.empty(min(n, m), dtype=np.intp)
    cdef Py_ssize_t[::1] ov = out
    with nogil:
        for i in range(1, n):
            ascending &= a[i] > a[i - 1]
        for j in range(1, m):
            ascending &= b[j] > b[j - 1]
        i = j = 0
        if ascending:
            while i < n and j < m:
                if a[i] < b[j]:
                    i += 1
                elif b[j] < a[i]:
                    j += 1
                else:
                    ov[k] = i
                    k += 1
                    i += 1
                    j += 1
    return out[:k] if ascending else None


@cython.boundscheck(False)
@cython.wraparound(False)
def below_one(pi, dw, a):
    """``(at, dw[at], pi[at], a[at], dw[at].sum())`` with ``at`` the positions where ``pi < 1`` (float64 vectors of
    one length; the sum in numpy's pairwise order), in one call without the interpreter lock."""
    pi, dw, a = _float_vectors(pi=pi, dw=dw, a=a)
    cdef const double[::1] p = pi
    cdef const double[::1] d = dw
    cdef const double[::1] av = a
    cdef Py_ssize_t n = p.shape[0], k = 0
    at, dws, pis, avs = np.empty(n, dtype=np.intp), np.empty(n), np.empty(n), np.empty(n)
    cdef Py_ssize_t[::1] atv = at
    cdef double[::1] dv = dws
    cdef double[::1] pv = pis
    cdef double[::1] aa = avs
    cdef double total = 0.0
    if n >= _NOGIL_FROM:
        with nogil:
            k = _below_one(&p[0], &d[0], &av[0], n, &atv[0], &dv[0], &pv[0], &aa[0], &total)
    elif n:
        k = _below_one(&p[0], &d[0], &av[0], n, &atv[0], &dv[0], &pv[0], &aa[0], &total)
    return at[:k], dws[:k], pis[:k], avs[:k], total


cdef Py_ssize_t _below_one(const double* p, const double* d, const double* av, Py_ssize_t n, Py_ssize_t* atv,
                           double* dv, double* pv, double* aa, double* total) noexcept nogil:
    cdef Py_ssize_t i, k = 0
    for i in range(n):
        if p[i] < 1.0:
            atv[k] = i
            dv[k] = d[i]
            pv[k] = p[i]
            aa[k] = av[i]
            k += 1
    if k:
        total[0] = numpy_sum(dv, k)
    return k


@cython.boundscheck(False)
@cython.wraparound(False)
def finite_nonnegative(s):
    """Whether every value of the float64 vector ``s`` is finite and not negative (one pass without the interpreter
    lock)."""
    cdef const double[::1] v = kernel_ready(np.asarray(s), "float64", True)
    cdef Py_ssize_t n = v.shape[0], i
    cdef bint ok = True
    with nogil:
        for i in range(n):
            ok &= (v[i] >= 0.0) & (v[i] - v[i] == 0.0)
    return bool(ok)


@cython.boundscheck(False)
@cython.wraparound(False)
def unit_uniform_share(s, double share):
    """``(1 - share) * s / sum(s) + share / n`` of the float64 vector ``s`` of n values (the uniform part alone when
    ``s`` adds up to nothing): the values and sum numpy takes for it, in one pass without the interpreter lock."""
    cdef const double[::1] v = kernel_ready(np.asarray(s), "float64", True)
    cdef Py_ssize_t n = v.shape[0], i
    out = np.empty(n)
    cdef double[::1] o = out
    cdef double u = 1.0 / <double>max(n, 1), keep = 1.0 - share, ss
    cdef double add = share * u
    if n == 0:
        return out
    with nogil:
        ss = numpy_sum(&v[0], n)
        for i in range(n):
            o[i] = v[i] / ss if ss > 0 else u
            o[i] *= keep
            o[i] += add
    return out


@cython.boundscheck(False)
@cython.wraparound(False)
def weighted_uniform_share(s, w, double share):
    """``(1 - share) * s / sum(s) + share * w / sum(w)`` of the float64 vectors ``s`` and ``w`` of n values (``w /
    sum(w)`` read as ``1 / n`` when the weights add up to nothing, ``s / sum(s)`` as ``w / sum(w)`` when the
    sensitivities do): the values and sums numpy takes for it, in one pass."""
    s, w = _float_vectors(s=s, w=w)
    cdef const double[::1] v = s
    cdef const double[::1] wv = w
    cdef Py_ssize_t n = v.shape[0]
    out = np.empty(n)
    cdef double[::1] o = out
    if n >= _NOGIL_FROM:
        with nogil:
            _weighted_uniform_share(&v[0], &wv[0], n, share, &o[0])
    elif n:
        _weighted_uniform_share(&v[0], &wv[0], n, share, &o[0])
    return out


cdef void _weighted_uniform_share(const double* v, const double* w, Py_ssize_t n, double share,
                                  double* o) noexcept nogil:
    cdef Py_ssize_t i
    cdef double ss = numpy_sum(v, n), sw = numpy_sum(w, n), even = 1.0 / <double>max(n, 1), keep = 1.0 - share, u
    for i in range(n):
        u = w[i] / sw if sw > 0 else even
        o[i] = v[i] / ss if ss > 0 else u
        o[i] *= keep
        o[i] += u * share


cdef extern from "veltrane/keyed_sort.hpp" namespace "veltrane" nogil:
    void sort_by_key(const int64_t* keys, const double* values, Py_ssize_t n, int64_t* keys_out,
                     double* values_out) except +


def sorted_by_key(keys, values):
    """``(keys[o], values[o])`` with ``o = np.argsort(keys, kind="stable")`` (an int64 and a float64 vector of one
    length), in one call."""
    cdef const int64_t[::1] kv = kernel_ready(np.asarray(keys).ravel(), "int64", True)
    cdef const double[::1] vv = kernel_ready(np.asarray(values).ravel(), "float64", True)
    cdef Py_ssize_t n = kv.shape[0]
    if vv.shape[0] != n:
        raise ValueError(f"keys and values must have one length, found {n} and {vv.shape[0]}")
    keys_out, values_out = np.empty(n, dtype=np.int64), np.empty(n)
    cdef int64_t[::1] ko = keys_out
    cdef double[::1] vo = values_out
    if n >= _NOGIL_FROM:
        with nogil:
            sort_by_key(&kv[0], &vv[0], n, &ko[0], &vo[0])
    elif n:
        sort_by_key(&kv[0], &vv[0], n, &ko[0], &vo[0])
    return keys_out, values_out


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
    cdef Py_ssize_t i, l, full = n - n % 8
    cdef double x
    for l in range(8):
        hi[l] = -INFINITY
        lo[l] = INFINITY
    for i in range(0, full, 8):
        for l in range(8):
            x = v[i + l]
            hi[l] = x if x > hi[l] else hi[l]
            lo[l] = x if x < lo[l] else lo[l]
    for i in range(full, n):
        x = v[i]
        hi[0] = x if x > hi[0] else hi[0]
        lo[0] = x if x < lo[0] else lo[0]
    for l in range(1, 8):
        hi[0] = hi[l] if hi[l] > hi[0] else hi[0]
        lo[0] = lo[l] if lo[l] < lo[0] else lo[0]
    hi_out[0] = hi[0]
    lo_out[0] = lo[0]


def _float_vectors(**vectors):
    """The given vectors as contiguous float64 arrays, in order; vectors of different lengths raise ``ValueError``."""
    out = [kernel_ready(np.asarray(v), "float64", True) for v in vectors.values()]
    if len({v.shape[0] for v in out}) > 1:
        raise ValueError("%s must have one length, found %s" % (", ".join(vectors), [v.shape[0] for v in out]))
    return out


@cython.boundscheck(False)
@cython.wraparound(False)
def calibration_terms(dw, pi, a):
    """``(q, x, xq)`` of a calibration of the weights ``dw`` of rows drawn with inclusion probabilities ``pi``, for
    the per-row values ``a`` (float64 vectors of one length): ``q = (1 - pi) / pi``, ``x`` the rows ``[1, a]`` (2 by
    n, C order) and ``xq = x * (dw * q)``, the values those numpy expressions give, in one pass without the
    interpreter lock."""
    dw, pi, a = _float_vectors(dw=dw, pi=pi, a=a)
    cdef const double[::1] d = dw
    cdef const double[::1] p = pi
    cdef const double[::1] av = a
    cdef Py_ssize_t n = d.shape[0]
    q, x, xq = np.empty(n), np.empty((2, n)), np.empty((2, n))
    cdef double[::1] qv = q
    cdef double[:, ::1] xv = x
    cdef double[:, ::1] xqv = xq
    if n >= _NOGIL_FROM:
        with nogil:
            _calibration_terms(&d[0], &p[0], &av[0], n, &qv[0], &xv[0, 0], &xqv[0, 0])
    elif n:
        _calibration_terms(&d[0], &p[0], &av[0], n, &qv[0], &xv[0, 0], &xqv[0, 0])
    return q, x, xq


cdef void _calibration_terms(const double* d, const double* p, const double* av, Py_ssize_t n, double* qv,
                             double* xv, double* xqv) noexcept nogil:
    cdef Py_ssize_t i
    cdef double dq
    for i in range(n):
        qv[i] = (1.0 - p[i]) / p[i]
        dq = d[i] * qv[i]
        xv[i] = 1.0
        xv[n + i] = av[i]
        xqv[i] = dq
        xqv[n + i] = av[i] * dq


@cython.boundscheck(False)
@cython.wraparound(False)
def calibration_factor(q, lx, dw):
    """``(out, ok)``: the calibrated weights ``dw * (1 + q * lx)`` (as numpy takes those products and sum) and
    whether every factor ``1 + q * lx`` is finite and positive, in one pass without the interpreter lock."""
    q, lx, dw = _float_vectors(q=q, lx=lx, dw=dw)
    cdef const double[::1] qv = q
    cdef const double[::1] lv = lx
    cdef const double[::1] d = dw
    cdef Py_ssize_t n = d.shape[0]
    out = np.empty(n)
    cdef double[::1] ov = out
    cdef bint ok = True
    if n >= _NOGIL_FROM:
        with nogil:
            ok = _calibration_factor(&qv[0], &lv[0], &d[0], n, &ov[0])
    elif n:
        ok = _calibration_factor(&qv[0], &lv[0], &d[0], n, &ov[0])
    return out, bool(ok)


cdef bint _calibration_factor(const double* qv, const double* lv, const double* d, Py_ssize_t n,
                              double* ov) noexcept nogil:
    cdef Py_ssize_t i
    cdef double f
    cdef bint ok = True
    for i in range(n):
        f = qv[i] * lv[i]
        f = 1.0 + f
        ok &= (f > 0.0) & (f - f == 0.0)  # positive and finite (NaN and infinity fail one or the other)
        ov[i] = d[i] * f
    return ok


# ---------------------------------------------------------------------------------------------------------------------
# Sampling without replacement
# ---------------------------------------------------------------------------------------------------------------------

def _positive_scores(s):
    """``s`` as contiguous float64 with every value that is not positive (a zero) replaced by the double epsilon
    (in a new array; ``s`` itself when every value is positive)."""
    s = np.ascontiguousarray(s, dtype=np.float64).ravel()
    if s.size and s.min() > 0:
        return s
    return np.where(s > 0, s, np.finfo(np.float64).eps)


def _inclusion(q, Py_ssize_t m):
    """(pi, number of pi below 1) of the positive scores ``q`` (``0 < m < len(q)``)."""
    cdef const double[::1] qv = q
    pi = np.empty(qv.shape[0], dtype=np.float64)
    cdef double[::1] pv = pi
    cdef double total = float(q.sum())  # numpy's own sum: the same total as every other sum of the scores
    cdef Py_ssize_t below
    with nogil:
        below = inclusion_kernel(&qv[0], qv.shape[0], m, total, &pv[0])
    return pi, below


def inclusion_probabilities(s, Py_ssize_t m):
    """Inclusion probabilities ``pi = min(1, c * s)`` of ``m`` rows among ``len(s)``, with ``c`` such that
    ``sum(pi) == m`` (every row when ``m >= len(s)``).

    A zero in ``s`` counts as the double epsilon, so every row can be drawn. The rows whose ``c * s`` would reach
    1 are taken whole (``pi = 1``): with the ``k`` largest values taken whole, ``c = (m - k) / (sum of the
    others)``, and ``k`` is the smallest count for which the next largest value stays below ``1 / c``. Only the
    largest values up to ``k`` are sorted (see the kernel).
    """
    n = np.size(s)
    if m >= n:
        return np.ones(n)
    if m <= 0:
        return np.zeros(n)
    return _inclusion(_positive_scores(s), m)[0]


def systematic_sample(s, Py_ssize_t m, rng, pi=None):
    """``m`` distinct rows drawn with the inclusion probabilities ``pi`` of :func:`inclusion_probabilities`
    (computed from the scores ``s`` unless given): the rows taken whole, then systematic sampling over the other
    rows in a random order (their ``pi`` laid end to end on ``[0, m - k)``, one random start ``u`` and the rows
    under ``u, u + 1, ...``), which yields exactly ``m - k`` further rows, each with probability ``pi``. The random
    order and start come from ``rng`` (the permutation ``rng.permutation`` gives of the other rows, then one
    ``rng.random()``); a numpy ``Generator``'s are drawn in the kernel without the interpreter lock.
    Returns ``(rows ascending, pi of those rows)``, the drawn rows' ``pi`` scaled by the rounding factor that makes
    the laid-out lengths add up to ``m - k``."""
    cdef Py_ssize_t n = np.size(s) if pi is None else np.size(pi)
    if pi is None:
        if m >= n or m <= 0:
            rows = np.arange(n if m > 0 else 0, dtype=np.int64)
            return rows, np.ones(rows.shape[0])
        pi = _inclusion(_positive_scores(s), m)[0]
    else:
        pi = kernel_ready(np.asarray(pi, dtype=np.float64).ravel(), "float64", True)
    cdef const double[::1] pv = pi
    cdef vector[int64_t] rows_v
    cdef vector[double] pi_v
    if not isinstance(rng, Generator):  # a legacy RandomState, say: its own permutation and uniform
        return _systematic_by(pi, m, rng)
    cdef NumpyStream stream = _stream(rng)
    with rng.bit_generator.lock:
        with nogil:
            systematic_draw(&pv[0] if n else NULL, n, m, stream, rows_v, pi_v)
    return _as_array(rows_v.data(), rows_v.size()), _as_array(pi_v.data(), pi_v.size())


def _systematic_by(pi, Py_ssize_t m, rng):
    """:func:`systematic_sample` with the random order and start drawn by ``rng.permutation`` and ``rng.random()``
    (any random state that has them)."""
    cdef Py_ssize_t n = pi.shape[0]
    cdef Py_ssize_t below = np.count_nonzero(pi < 1.0)
    cdef Py_ssize_t k = m - (n - below)
    if k <= 0 or below == 0:
        whole = np.flatnonzero(pi >= 1.0)
        return whole, pi[whole]
    perm = kernel_ready(np.asarray(rng.permutation(below)), "int64", True)
    cdef double u = rng.random()
    rows = np.empty(n - below + k, dtype=np.int64)
    out = np.empty(n - below + k, dtype=np.float64)
    cdef const double[::1] pv = pi
    cdef const int64_t[::1] ov = perm
    cdef int64_t[::1] rv = rows
    cdef double[::1] wv = out
    cdef Py_ssize_t written
    with nogil:
        written = systematic_kernel(&pv[0], n, &ov[0], below, k, u, &rv[0], &wv[0])
    return rows[:written], out[:written]


# How `draw_distinct` leaves the weights of the drawn rows (the kernel's DrawWeights).
_WEIGHINGS = {None: 0, "rescale": 1, "calibration": 2}


def draw_distinct(s, w, pos, Py_ssize_t m, double share, rng, weighing=None):
    """Sensitivity sampling of ``m`` distinct rows (``0 < m < len(pos)``) among the rows at positions ``pos``
    (ascending int64; None: every row) of the sensitivities ``s`` and the weights ``w`` (None: unit weights), one
    kernel pass without the interpreter lock: :func:`draw_groups` with one group.

    Returns ``(rows, weights, pi)``: the selected positions (ascending), their weights and their ``pi``.
    """
    n = np.size(s) if pos is None else np.size(pos)
    if not 0 < m < n:
        raise ValueError(f"draw_distinct draws 0 < m < {n} rows, found m = {m}")
    return draw_groups(s, w, pos, None if pos is None else np.array([0, n]), np.array([m]), share, rng, weighing)


def draw_groups(s, w, order, bounds, sizes, double share, rng, weighing=None):
    """Sensitivity sampling of distinct rows, group by group, in one kernel call without the interpreter lock.

    Group ``j`` is the rows at positions ``order[bounds[j]:bounds[j + 1]]`` (ascending within the group; ``order``
    None: every row of ``s``, one group) of the sensitivities ``s`` and the weights ``w`` (None: unit weights), and
    ``sizes[j]`` of them are drawn (a negative size, or one that reaches the group's, takes every row with its own
    weight). The rows' scores are their sensitivities with a uniform ``share`` of the weights mixed in (the scores
    ``with_uniform_share`` of the coreset base gives), their inclusion probabilities those of
    :func:`inclusion_probabilities`; the rows whose ``pi`` reaches 1 are taken whole and the others drawn by
    ordered pivotal sampling (each row in with its ``pi`` exactly, the draws spread along the rows; the uniforms
    from ``rng``, a numpy ``Generator``).

    Returns ``(rows, weights, pi)``: the selected positions (ascending within each group, the groups in turn),
    their weights ``w / pi`` (a row taken whole keeps its own weight) and their ``pi``. ``weighing`` "rescale"
    scales each group's drawn rows' weights (those of ``pi < 1``) so that, with its rows taken whole, they add up to
    the weight of the group's rows; "calibration" calibrates them to that weight and to the total of the score per
    unit of weight over the rows below 1 (:func:`~veltrane.core.coreset._base.calibrated_weights`; rescaled when no
    calibration meets both totals).
    """
    cdef int mode = _WEIGHINGS[weighing]
    cdef const double[::1] sv = kernel_ready(np.asarray(s), "float64", True)
    cdef const double[::1] wv
    cdef const int64_t[::1] pv
    cdef const int64_t[::1] bv
    cdef const int64_t[::1] mv = kernel_ready(np.asarray(sizes, dtype=np.int64).ravel(), "int64", True)
    cdef const double* pw = NULL
    cdef const int64_t* pp = NULL
    cdef Py_ssize_t n_s = sv.shape[0], n_groups = mv.shape[0], g, i
    if w is not None:
        wv = kernel_ready(np.asarray(w), "float64", True)
        if wv.shape[0] != n_s:
            raise ValueError(f"w has {wv.shape[0]} weights for {n_s} sensitivities")
        pw = &wv[0] if n_s else NULL
    if order is None:
        bv = np.array([0, n_s], dtype=np.int64)
        if n_groups != 1:
            raise ValueError(f"every row is one group: one size, found {n_groups}")
    else:
        pv = kernel_ready(np.asarray(order), "int64", True)
        bv = kernel_ready(np.asarray(bounds, dtype=np.int64).ravel(), "int64", True)
        if bv.shape[0] != n_groups + 1 or bv[0] < 0 or bv[n_groups] > pv.shape[0]:
            raise ValueError(f"bounds must be {n_groups + 1} offsets into the {pv.shape[0]} positions")
        for g in range(n_groups):
            if bv[g + 1] < bv[g]:
                raise ValueError("bounds must ascend")
            for i in range(bv[g], bv[g + 1]):
                if pv[i] < 0 or pv[i] >= n_s or (i > bv[g] and pv[i] <= pv[i - 1]):
                    raise IndexError(f"row positions must ascend within a group and lie in [0, {n_s})")
        pp = &pv[0] if pv.shape[0] else NULL
    cdef vector[int64_t] rows_v
    cdef vector[double] w_v, pi_v
    cdef NumpyStream stream = _stream(rng)
    with rng.bit_generator.lock:
        with nogil:
            sensitivity_draw(&sv[0] if n_s else NULL, pw, pp, &bv[0], &mv[0] if n_groups else NULL, n_groups,
                             share, mode, stream, rows_v, w_v, pi_v)
    rows = _as_array(rows_v.data(), rows_v.size())
    return rows, _as_array(w_v.data(), w_v.size()), _as_array(pi_v.data(), pi_v.size())


cdef NumpyStream _stream(rng) except *:
    """The stream of the numpy ``Generator`` ``rng`` for the kernels: its bit generator as the capsule hands it to
    compiled code, and whether it is numpy's PCG64 (the caller holds ``rng.bit_generator.lock`` while drawing)."""
    if not isinstance(rng, Generator):
        raise TypeError(f"rng must be a numpy Generator, found {type(rng).__name__}")
    cdef NumpyStream stream
    bits = rng.bit_generator
    stream.bits = <BitGen*> PyCapsule_GetPointer(bits.capsule, "BitGenerator")
    stream.pcg64 = type(bits) is PCG64
    return stream


ctypedef fused _item:
    int64_t
    double


cdef _as_array(const _item* p, size_t n):
    """A new numpy array (int64 or float64) holding the ``n`` values at ``p``."""
    out = np.empty(n, dtype=np.int64 if _item is int64_t else np.float64)
    cdef _item[::1] ov = out
    if n:
        memcpy(&ov[0], p, n * sizeof(_item))
    return out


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
