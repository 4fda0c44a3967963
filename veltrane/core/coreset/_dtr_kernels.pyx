# cython: boundscheck=True, wraparound=True
"""The compiled calls behind the partition-tree sensitivity.

Row positions grouped by leaf, and every row's largest reciprocal prefix or suffix weight sum over its leaf's
feature orders: each makes its arrays ready and runs its kernel of ``veltrane/partition.hpp`` with the interpreter
lock released.
"""

import numpy as np

from libc.stdint cimport int64_t
from cython cimport floating

from veltrane.core._kernel_ready cimport elem_stride, float_ready, kernel_ready, ptr2


def _group_rows(leaf_ids):
    """Group row positions by leaf id.

    Returns ``(codes, n_groups, order, offsets)``: ``codes[i]`` is the group of row ``i`` (groups
    numbered in ascending order of leaf id, possibly with empty groups in between), ``order`` the
    positions grouped by code and ascending inside a group, group ``g`` being
    ``order[offsets[g]:offsets[g + 1]]``.
    """
    ids = np.asarray(leaf_ids)
    if ids.ndim != 1:
        ids = ids.reshape(-1)
    n = ids.shape[0]
    codes = None
    if n and ids.dtype.kind in "iu":
        lo, hi = ids.min(), ids.max()
        if lo >= 0 and hi < max(2 * n, 1 << 16):
            codes = np.ascontiguousarray(ids, dtype=np.int64)
            n_groups = int(hi) + 1
    if codes is None:
        uniq, inverse = np.unique(ids, return_inverse=True)
        codes = np.ascontiguousarray(inverse.reshape(-1), dtype=np.int64)
        n_groups = len(uniq)
    order = np.empty(n, dtype=np.int64)
    offsets = np.zeros(n_groups + 1, dtype=np.int64)
    cdef const int64_t[::1] c = codes
    cdef int64_t[::1] o = order
    cdef int64_t[::1] off = offsets
    cdef Py_ssize_t nn = n, ng = n_groups
    if nn:
        with nogil:
            group_by_codes(&c[0], nn, ng, &o[0], &off[0])
    return codes, n_groups, order, offsets


def _bicriteria(X, w, order, offsets, n_groups):
    """Largest reciprocal prefix / suffix weight sum of every row over its leaf's feature orders."""
    out = np.zeros(w.shape[0], dtype=np.float64)
    X = float_ready(np.asarray(X))
    if X.ndim != 2:
        raise ValueError("X must be a two-dimensional array")
    if not (X.shape[0] == w.shape[0] == order.shape[0]):
        raise ValueError(f"X, the weights and the leaves must have one entry per row, found {X.shape[0]}, "
                         f"{w.shape[0]} and {order.shape[0]}")
    _bicriteria_kernel(X, kernel_ready(w, "float64", True), order, offsets, n_groups, out)
    return out


def _bicriteria_kernel(const floating[:, :] X, const double[::1] w, const int64_t[::1] order,
                       const int64_t[::1] offsets, Py_ssize_t n_groups, double[::1] out):
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1]
    if n == 0 or d == 0:
        return
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating))
    cdef Py_ssize_t s1 = elem_stride(X.strides[1], sizeof(floating))
    with nogil:
        partition_bicriteria(ptr2(X), n, d, s0, s1, &w[0], &order[0], &offsets[0], n_groups, &out[0])
