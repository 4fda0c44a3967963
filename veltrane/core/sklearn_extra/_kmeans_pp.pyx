"""Compiled kernels of the weighted k-means++ seeding and of the nearest-centre assignment.

Callers validate their input; these functions only check shapes and hand raw buffers to the C++ kernels
with the GIL released.
"""

import numpy as np

from cython cimport floating
from libc.stdint cimport int64_t, int32_t

ctypedef fused index_int:
    int32_t
    int64_t


def seed_dense(const floating[:, :] X, const double[::1] w, Py_ssize_t k, Py_ssize_t trials,
               const double[::1] u, bint squared):
    """Row indexes of ``k`` seeds (``-1`` beyond the seeds placed) and the number placed."""
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1], placed = 0
    if w.shape[0] != n or n == 0 or k < 1 or u.shape[0] < 1 + (k - 1) * trials:
        raise ValueError("inconsistent seeding buffers")
    out = np.full(k, -1, dtype=np.int64)
    cdef int64_t[::1] o = out
    cdef Py_ssize_t s0 = X.strides[0] // sizeof(floating), s1 = X.strides[1] // sizeof(floating)
    cdef const floating* p = &X[0, 0] if d else NULL
    with nogil:
        placed = kmeanspp_dense(p, n, d, s0, s1, &w[0], k, trials, &u[0], squared, &o[0])
    return out, placed


def seed_csr(const floating[::1] data, const index_int[::1] indices, const index_int[::1] indptr,
             Py_ssize_t d, const double[::1] w, Py_ssize_t k, Py_ssize_t trials, const double[::1] u,
             bint squared):
    """As ``seed_dense`` for the rows of a canonical CSR matrix with ``d`` columns."""
    cdef Py_ssize_t n = indptr.shape[0] - 1, placed = 0
    if n < 1 or w.shape[0] != n or k < 1 or u.shape[0] < 1 + (k - 1) * trials:
        raise ValueError("inconsistent seeding buffers")
    out = np.full(k, -1, dtype=np.int64)
    cdef int64_t[::1] o = out
    cdef const floating* pd = &data[0] if data.shape[0] else NULL
    cdef const index_int* pi = &indices[0] if indices.shape[0] else NULL
    with nogil:
        placed = kmeanspp_csr(pd, pi, &indptr[0], n, d, &w[0], k, trials, &u[0], squared, &o[0])
    return out, placed


def assign_nearest(const floating[:, :] X, const floating[:, ::1] centres):
    """Nearest centre of every row (ties to the lowest index) and the squared distance to it.

    Parameters
    ----------
    X : ndarray of shape (n, d), float32 or float64
    centres : C-contiguous ndarray of shape (k, d), same dtype as ``X``, k >= 1

    Returns
    -------
    labels : ndarray of int64, shape (n,)
    dist2 : ndarray of float64, shape (n,)
    """
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1], k = centres.shape[0]
    if centres.shape[1] != d:
        raise ValueError("X and centres must have the same number of columns")
    if k < 1:
        raise ValueError("at least one centre is required")
    labels = np.zeros(n, dtype=np.int64)
    dist2 = np.zeros(n, dtype=np.float64)
    if n == 0:
        return labels, dist2
    cdef int64_t[::1] lab = labels
    cdef double[::1] dst = dist2
    cdef Py_ssize_t s0 = X.strides[0] // sizeof(floating), s1 = X.strides[1] // sizeof(floating)
    cdef const floating* px = &X[0, 0] if d else NULL
    cdef const floating* pc = &centres[0, 0] if d else NULL
    with nogil:
        nearest_centres(px, n, d, s0, s1, pc, k, &lab[0], &dst[0])
    return labels, dist2
