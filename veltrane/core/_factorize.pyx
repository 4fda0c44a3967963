"""Distinct values, codes and groups of arrays.

Distinct values with their first positions, codes and counts (by pandas' hash tables, or by the bytes of whole
rows in a C++ hash table), cells grouped by the identity of their objects, rows split by label, codes grouped by a
counting sort, the weight of each group, and the codes of integer labels of a short range. Every public name is
re-exported by ``veltrane.core.array_ops``.
"""

from typing import Dict, Literal, Tuple, Union, overload

import numpy as np
import pandas as pd

cimport cython
from cpython.ref cimport PyObject
from libcpp.vector cimport vector
from libc.stdint cimport int32_t, int64_t, uint8_t, uint64_t

from veltrane.core._array_kernels cimport NOGIL_FROM, first_and_counts, numpy_sum, row_groups_kernel
from veltrane.core._kernel_ready cimport kernel_ready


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


cdef extern from "veltrane/prep.hpp" namespace "veltrane" nogil:
    cdef cppclass TextCodes:
        TextCodes() except +
        void add[O](const O* offsets, const uint8_t* data, const uint8_t* validity, int64_t bit_offset,
                    Py_ssize_t n, int64_t* codes) except +
        Py_ssize_t size()
        const uint8_t* value(Py_ssize_t k)
        int64_t length(Py_ssize_t k)


def arrow_text_codes(array):
    """``(codes, distinct values)`` of a pyarrow array or chunked array of text (``string`` or ``large_string``),
    as pandas' ``factorize`` gives them: codes in order of first appearance, -1 for a missing cell, and each
    distinct text once as a ``str`` (an object array). None for an array of another type.

    One compiled pass over the array's own buffers (its offsets, bytes and validity bitmap), which hashes each
    cell's bytes in a table of the distinct texts; no Python object is made for a cell."""
    import pyarrow as pa

    if not (pa.types.is_string(array.type) or pa.types.is_large_string(array.type)):
        return None
    pieces = array.chunks if isinstance(array, pa.ChunkedArray) else [array]
    codes = np.empty(len(array), dtype=np.int64)
    cdef int64_t[::1] out = codes
    cdef TextCodes table
    cdef Py_ssize_t start = 0, n, k
    cdef int64_t bit_offset
    cdef size_t offsets_at, data_at, validity_at
    for piece in pieces:
        n = len(piece)
        if n == 0:
            continue
        validity, offsets, data = piece.buffers()[:3]
        bit_offset = piece.offset
        validity_at = validity.address if validity is not None and piece.null_count else 0
        offsets_at = offsets.address
        data_at = data.address if data is not None else 0
        if pa.types.is_large_string(piece.type):
            with nogil:
                table.add[int64_t](<const int64_t*>offsets_at + bit_offset, <const uint8_t*>data_at,
                                   <const uint8_t*>validity_at, bit_offset, n, &out[start])
        else:
            with nogil:
                table.add[int32_t](<const int32_t*>offsets_at + bit_offset, <const uint8_t*>data_at,
                                   <const uint8_t*>validity_at, bit_offset, n, &out[start])
        start += n
    distinct = np.empty(table.size(), dtype=object)
    for k in range(table.size()):
        distinct[k] = (<const char*>table.value(k))[:table.length(k)].decode("utf-8")
    return codes, distinct


cdef extern from "veltrane/partition.hpp" namespace "veltrane" nogil:
    void group_by_codes(const int64_t* codes, Py_ssize_t n, Py_ssize_t n_groups, int64_t* order,
                        int64_t* offsets) except +


@cython.boundscheck(False)
@cython.wraparound(False)
def counting_groups(codes, Py_ssize_t n_codes, counts=None):
    """``(order, bounds)`` of the codes (ints in ``[0, n_codes)``): the positions grouped by code, ascending inside a
    group, the positions of code ``j`` being ``order[bounds[j]:bounds[j + 1]]``. One counting sort (a pass that
    counts, a pass that places); a code outside the range raises ``ValueError``.

    ``counts``: the number of rows of every code where the caller has counted them already; the sort then places the
    rows in one pass, which checks every code against its range and the counts against the rows it placed (a count
    that does not match raises ``ValueError``, and nothing is written outside ``order``)."""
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
    if counts is not None:
        if not _place_counted(cv, n_codes, kernel_ready(np.asarray(counts).ravel(), "int64", True), ov, bv):
            raise ValueError(f"codes must lie in [0, {n_codes}) and match their counts")
        return order, bounds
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
cdef bint _place_counted(const int64_t[::1] cv, Py_ssize_t n_codes, const int64_t[::1] kv, int64_t[::1] ov,
                         int64_t[::1] bv):
    """The placing pass of :func:`counting_groups` with the counts ``kv`` given: the bounds from the counts, then
    every row at its code's cursor. False (``ov`` partly written, never beyond a group's bounds) where a code lies
    outside ``[0, n_codes)``, a count is negative, or a group's rows do not fill its bounds exactly."""
    cdef Py_ssize_t n = cv.shape[0], i, g
    cdef int64_t c, at, low, high
    cdef bint ok = kv.shape[0] == n_codes
    if not ok:
        return False
    bv[0] = 0
    for g in range(n_codes):
        ok &= kv[g] >= 0
        bv[g + 1] = bv[g] + kv[g]
    if not ok or bv[n_codes] != n:
        return False
    cdef vector[int64_t] cursor
    with nogil:
        if n_codes == 2:
            # two groups: both cursors in registers and no branch on the code; a code other than 0 or 1 is caught
            # after the pass (its row went to a cursor that the counts then do not meet)
            low, high = 0, bv[1]
            for i in range(n):
                c = cv[i]
                ok &= (c == 0) | (c == 1)
                c = c & 1
                at = high if c else low
                ov[at if at < n else n - 1] = i
                high += c
                low += 1 - c
            ok &= (low == bv[1]) & (high == n)
        else:
            cursor.assign(bv.shape[0], 0)
            for g in range(n_codes + 1):
                cursor[g] = bv[g]
            for i in range(n):
                c = cv[i]
                if c < 0 or c >= n_codes or cursor[c] >= bv[c + 1]:
                    ok = False
                    break
                ov[cursor[c]] = i
                cursor[c] += 1
    return ok


@cython.boundscheck(False)
@cython.wraparound(False)
cdef void _extremes(const int64_t[::1] yv, int64_t* lo, int64_t* hi) noexcept nogil:
    """The least and the greatest of the values ``yv`` (at least one) in one pass, four rows a step in four pairs of
    running extremes (each select waits on the one before it in its own chain only)."""
    cdef Py_ssize_t i, n = yv.shape[0], n4 = n - n % 4
    cdef int64_t a0 = yv[0], a1 = yv[0], a2 = yv[0], a3 = yv[0]
    cdef int64_t b0 = yv[0], b1 = yv[0], b2 = yv[0], b3 = yv[0]
    for i in range(0, n4, 4):
        a0 = yv[i] if yv[i] < a0 else a0
        b0 = yv[i] if yv[i] > b0 else b0
        a1 = yv[i + 1] if yv[i + 1] < a1 else a1
        b1 = yv[i + 1] if yv[i + 1] > b1 else b1
        a2 = yv[i + 2] if yv[i + 2] < a2 else a2
        b2 = yv[i + 2] if yv[i + 2] > b2 else b2
        a3 = yv[i + 3] if yv[i + 3] < a3 else a3
        b3 = yv[i + 3] if yv[i + 3] > b3 else b3
    for i in range(n4, n):
        a0 = yv[i] if yv[i] < a0 else a0
        b0 = yv[i] if yv[i] > b0 else b0
    a0 = a1 if a1 < a0 else a0
    a2 = a3 if a3 < a2 else a2
    b0 = b1 if b1 > b0 else b0
    b2 = b3 if b3 > b2 else b2
    lo[0] = a2 if a2 < a0 else a0
    hi[0] = b2 if b2 > b0 else b0


def int_extremes(values):
    """``(least, greatest)`` of the one-dimensional int64 array ``values`` (as Python ints) in one pass; None for no
    values."""
    cdef const int64_t[::1] yv = kernel_ready(values, "int64", True)
    cdef int64_t lo, hi
    if yv.shape[0] == 0:
        return None
    with nogil:
        _extremes(yv, &lo, &hi)
    return lo, hi


# The width of the window of values around the first label that `_present_near_first` marks.
cdef Py_ssize_t _NEAR_FIRST = 1024


@cython.boundscheck(False)
@cython.wraparound(False)
cdef object _present_near_first(const int64_t[::1] yv):
    """The distinct values of ``yv`` (at least one), ascending, where every one lies within the window of
    ``_NEAR_FIRST`` numbers centred on the first: one pass marks them in a table of the window, with no pass for the
    extremes first. None at the first value outside the window (or for a first value too near int64's ends for the
    window to fit)."""
    cdef Py_ssize_t n = yv.shape[0], i, half = _NEAR_FIRST // 2
    cdef int64_t first = yv[0]
    cdef int64_t least = -0x7FFFFFFFFFFFFFFF - 1
    if first < least + half or first > 0x7FFFFFFFFFFFFFFF - half:
        return None
    cdef int64_t start = first - half
    cdef uint64_t off
    cdef bint inside = True
    seen = np.zeros(_NEAR_FIRST, dtype=np.uint8)
    cdef uint8_t[::1] sv = seen
    with nogil:
        for i in range(n):
            off = <uint64_t>yv[i] - <uint64_t>start
            if off >= <uint64_t>_NEAR_FIRST:
                inside = False
                break
            sv[<Py_ssize_t>off] = 1
    if not inside:
        return None
    return np.flatnonzero(seen) + start


@cython.boundscheck(False)
@cython.wraparound(False)
def small_range_present(values, Py_ssize_t span_limit):
    """The distinct values of the one-dimensional int64 array ``values``, ascending, found by counting: values near
    the first (the common labels) are marked in one pass; others take two, the least and the greatest value, then
    every value marked in a table indexed by ``v - least``. None where the values span ``span_limit`` numbers or
    more (or there are none): hashing suits them better."""
    cdef const int64_t[::1] yv = kernel_ready(values, "int64", True)
    cdef Py_ssize_t n = yv.shape[0], i
    if n == 0:
        return None
    cdef int64_t lo, hi
    found = _present_near_first(yv)
    if found is not None:  # every value within a short window around the first: one pass marked them
        if int(found[-1]) - int(found[0]) >= span_limit:
            return None
        return found
    with nogil:
        _extremes(yv, &lo, &hi)
    # the span in unsigned arithmetic: the extremes of int64 differ by more than int64 holds
    if <uint64_t>hi - <uint64_t>lo >= <uint64_t>span_limit:
        return None
    seen = np.zeros(<Py_ssize_t>(<uint64_t>hi - <uint64_t>lo) + 1, dtype=np.uint8)
    cdef uint8_t[::1] sv = seen
    with nogil:
        for i in range(n):
            sv[<Py_ssize_t>(<uint64_t>yv[i] - <uint64_t>lo)] = 1
    return np.flatnonzero(seen) + lo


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
    if ov.shape[0] >= NOGIL_FROM:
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
    """``(present, codes, counts)`` of integer labels ``values`` (int64, every value in ``[lo, hi]``, a short range):
    the offsets ``v - lo`` of the values present, ascending, the index of every row's value among them (intp) and
    the number of rows of each. The caller has taken ``lo`` and ``hi`` as the labels' minimum and maximum (the table
    is read unchecked).

    Two passes over the labels: one counts each value into a table indexed by ``v - lo``, then the table is turned
    into the running index of the values present and a second pass reads every row's code from it. Labels of two
    values take one pass: the offsets are the codes, and the ones among them are counted as they are written."""
    cdef const int64_t[::1] yv = kernel_ready(values, "int64", True)
    cdef Py_ssize_t n = yv.shape[0], span = hi - lo + 1, i, k = 0, ones = 0
    codes = np.empty(n, dtype=np.intp)
    cdef Py_ssize_t[::1] cv = codes
    if span == 2:
        with nogil:
            for i in range(n):
                cv[i] = <Py_ssize_t>(yv[i] - lo)
                ones += cv[i]
        if 0 < ones < n:
            return np.arange(2), codes, np.array([n - ones, ones], dtype=np.intp)
        # one of the two values is absent: lo and hi were not the extremes the caller promised
        raise ValueError("the labels' least and greatest values must be lo and hi")
    table = np.zeros(span, dtype=np.intp)
    cdef Py_ssize_t[::1] tv = table
    with nogil:
        for i in range(n):
            tv[yv[i] - lo] += 1
    present = np.flatnonzero(table)
    counts = table[present]
    with nogil:
        for i in range(span):
            if tv[i]:
                tv[i] = k
                k += 1
            else:
                tv[i] = -1
        for i in range(n):
            cv[i] = tv[yv[i] - lo]
    return present, codes, counts


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
