"""One-hot rows of coded columns joined with columns of numbers, written once in their final form (a CSR matrix or
a dense one), with no block of either kind made first."""

import numpy as np
from scipy import sparse

cimport cython
from libc.stdint cimport int32_t, int64_t, uint8_t, uint64_t
from libcpp cimport bool as cbool
from libcpp.vector cimport vector

from veltrane.core._cells import empty_on_small_pages

_INT32_MAX = np.iinfo(np.int32).max


def one_hot_rows(codes, maps, offsets, Py_ssize_t width, numbers, fills, bint as_csr, like=None, nonfinite=None):
    """The rows of one-hot blocks beside columns of numbers, as one CSR matrix (``as_csr``) or one dense matrix of
    float64 and ``width`` + len(``numbers``) columns.

    ``codes[j]`` holds the code of every row in coded column j (-1: a value outside its categories), ``maps[j]`` the
    output column of each code within the column's block, with one slot more for -1 (an output of -1: no entry), and
    ``offsets[j]`` the block's first column; ``width`` is the width of all blocks. ``numbers`` are float64 columns,
    written after the blocks; a non-finite value of column k takes ``fills[k]`` unless it is None. A CSR row holds
    its one-hot entries, then its numbers other than zero; its indices are int32 where the width and the entries
    allow.

    ``like``: CSR rows written by an earlier call from the same ``numbers`` and ``fills`` with as many coded columns
    (other codes or maps). Where each of its rows holds every entry, as each row here does, the rows here share its
    entries' values and row bounds (the same: a one for each coded column, then the numbers) and only their column
    indices are written.

    ``nonfinite``: a writable array of one bool, set to whether a number written (after its fill) is not finite;
    the rows are then written in full (``like`` is not taken)."""
    cdef Py_ssize_t c = len(codes), m = len(numbers), n, j, k
    cdef double[:, ::1] o
    n = codes[0].shape[0] if c else (numbers[0].shape[0] if m else 0)
    codes = [np.ascontiguousarray(col, dtype=np.int64) for col in codes]
    maps = [np.ascontiguousarray(col, dtype=np.int64) for col in maps]
    # a column of numbers is read where it lies (a frame's column is often a strided view of its block), at its stride
    numbers = [_float_column(col) for col in numbers]
    cdef int64_t[::1] number_strides = np.array([col.strides[0] // 8 for col in numbers], dtype=np.int64)
    cdef int64_t[::1] n_map = np.array([col.shape[0] for col in maps], dtype=np.int64)
    cdef int64_t[::1] starts = np.array(offsets, dtype=np.int64)
    cdef uint8_t[::1] has_fill = np.array([f is not None for f in fills], dtype=np.uint8)
    cdef double[::1] fill = np.array([0.0 if f is None else f for f in fills], dtype=np.float64)
    cdef vector[const int64_t*] code_ptrs
    cdef vector[const int64_t*] map_ptrs
    cdef vector[const double*] number_ptrs
    cdef const int64_t[::1] a
    cdef const double[:] x
    for j in range(c):
        a = codes[j]
        code_ptrs.push_back(&a[0] if n else NULL)
        a = maps[j]
        map_ptrs.push_back(&a[0])
    for k in range(m):
        x = numbers[k]
        number_ptrs.push_back(&x[0] if n else NULL)
    cdef cbool seen = False
    cdef cbool* report = &seen if nonfinite is not None else NULL
    if nonfinite is not None:
        like = None
    cdef OneHotRows rows
    rows.codes = code_ptrs.data()
    rows.maps = map_ptrs.data()
    rows.n_map = &n_map[0] if c else NULL
    rows.offsets = &starts[0] if c else NULL
    rows.c = c
    rows.numbers = number_ptrs.data()
    rows.number_strides = &number_strides[0] if m else NULL
    rows.has_fill = &has_fill[0] if m else NULL
    rows.fills = &fill[0] if m else NULL
    rows.m = m
    rows.number_start = width
    rows.n = n
    if not as_csr:
        out = empty_on_small_pages((n, width + m), np.float64)
        if n and width + m:
            o = out
            with nogil:
                one_hot_rows_dense(rows, width + m, &o[0, 0], report)
        if nonfinite is not None:
            nonfinite[0] = seen
        return out
    # room for every cell of a row; an index type that serves the most entries there may be, int64 at first when
    # that is beyond int32 (the entries written then decide, as they would have on their own)
    cdef int64_t room = n * (c + m), nnz = 0
    narrow = max(width + m, room) < _INT32_MAX
    index = np.int32 if narrow else np.int64
    cdef bint full = False
    cdef int32_t[::1] f32
    cdef int64_t[::1] f64
    if (like is not None and n and room and like.shape[0] == n and like.nnz == room
            and like.indices.dtype == index and like.indptr.dtype == index):
        indices = empty_on_small_pages(room, index)
        if narrow:
            f32 = indices
            with nogil:
                full = one_hot_rows_full_indices(rows, &f32[0])
        else:
            f64 = indices
            with nogil:
                full = one_hot_rows_full_indices(rows, &f64[0])
        if full:
            return sparse.csr_matrix((like.data, indices, like.indptr), shape=(n, width + m))
    indptr = empty_on_small_pages(n + 1, index)
    data = empty_on_small_pages(room, np.float64)
    indices = empty_on_small_pages(room, index)
    cdef double[::1] d = data
    cdef int32_t[::1] i32, p32
    cdef int64_t[::1] i64, p64
    if not n:
        indptr[0] = 0
    elif narrow:
        i32, p32 = indices, indptr
        with nogil:
            nnz = one_hot_rows_csr(rows, &p32[0], &d[0] if room else NULL, &i32[0] if room else NULL, report)
    else:
        i64, p64 = indices, indptr
        with nogil:
            nnz = one_hot_rows_csr(rows, &p64[0], &d[0] if room else NULL, &i64[0] if room else NULL, report)
    if nonfinite is not None:
        nonfinite[0] = seen
    index_dtype = np.int32 if max(width + m, nnz) < _INT32_MAX else np.int64
    if nnz < room:  # zeros among the numbers: the arrays of the entries alone
        data, indices = data[:nnz].copy(), indices[:nnz].copy()
    return sparse.csr_matrix((data, indices.astype(index_dtype, copy=False), indptr.astype(index_dtype, copy=False)),
                             shape=(n, width + m))


def _float_column(col):
    """``col`` as a one-dimensional float64 array: itself when it is one whose stride is a whole number of elements,
    else a contiguous copy."""
    col = np.asarray(col)
    if (col.dtype == np.float64 and col.ndim == 1 and col.flags.aligned
            and col.strides[0] > 0 and col.strides[0] % 8 == 0):
        return col
    return np.ascontiguousarray(col, dtype=np.float64)


@cython.boundscheck(False)
@cython.wraparound(False)
def position_weights(codes, position, w, Py_ssize_t n_out):
    """The weight of each of ``n_out`` categories: ``np.bincount(position[codes], weights=w, minlength=n_out)``,
    without the array of every row's position.

    ``codes[r]`` is row r's code into its column's distinct values (-1: the last slot of ``position``), ``position``
    each code's category; ``w`` the rows' float64 weights, added into each category in row order (so the sums equal
    bincount's). A code or category outside them counts nothing."""
    cdef const int64_t[::1] c = np.ascontiguousarray(codes, dtype=np.int64)
    cdef const double[::1] x = np.ascontiguousarray(w, dtype=np.float64)
    cdef Py_ssize_t n = c.shape[0], r
    if x.shape[0] != n:
        raise ValueError("%d weights for %d rows" % (x.shape[0], n))
    # the sum slot of code k at k + 1 (code -1: the last position), and a last slot for codes outside them; a
    # position outside the sums counts in the spare sum n_out
    p = np.asarray(position, dtype=np.int64)
    slots = np.full(p.shape[0] + 2, n_out, dtype=np.int64)
    slots[1:-1] = np.where((p >= 0) & (p <= n_out), p, n_out)
    if p.shape[0]:
        slots[0] = slots[-2]
    cdef const int64_t[::1] slot = slots
    cdef uint64_t n_codes = p.shape[0] + 1
    out = np.zeros(n_out + 1, dtype=np.float64)
    cdef double[::1] o = out
    cdef uint64_t u
    with nogil:
        for r in range(n):
            u = <uint64_t>(c[r] + 1)
            o[slot[u if u < n_codes else n_codes]] += x[r]
    return out[:n_out]
