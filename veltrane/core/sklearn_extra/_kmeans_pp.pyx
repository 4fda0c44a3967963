"""Compiled kernels of the weighted k-means++ seeding and of the nearest-centre assignment.

Callers validate their input; these functions check shapes, make the arrays kernel-ready (copying only what a
kernel cannot read in place) and hand raw buffers to the C++ kernels with the GIL released.
"""

import numpy as np

from cython cimport floating
from libc.stdint cimport int64_t

from veltrane.core._kernel_ready cimport elem_stride, float_ready, kernel_ready, ptr1, ptr2
from veltrane._cpu_level cimport follow_cpu_level

follow_cpu_level()


def seed_dense(X, w, Py_ssize_t k, Py_ssize_t trials, u, bint squared):
    """Row indexes of ``k`` seeds (``-1`` beyond the seeds placed) and the number placed.

    ``X`` is read as float32 when it is float32, else as float64; ``w`` holds n weights and ``u`` at least
    ``1 + (k - 1) * trials`` uniforms in [0, 1).
    """
    return _seed_dense(float_ready(np.asarray(X)), kernel_ready(np.asarray(w), "float64", True), k, trials,
                       kernel_ready(np.asarray(u), "float64", True), squared)


def _seed_dense(const floating[:, :] X, const double[::1] w, Py_ssize_t k, Py_ssize_t trials,
                const double[::1] u, bint squared):
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1], placed = 0
    if w.shape[0] != n or n == 0 or k < 1 or u.shape[0] < 1 + (k - 1) * trials:
        raise ValueError("inconsistent seeding buffers")
    out = np.full(k, -1, dtype=np.int64)
    cdef int64_t[::1] o = out
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating))
    cdef Py_ssize_t s1 = elem_stride(X.strides[1], sizeof(floating))
    with nogil:
        placed = kmeanspp_dense(ptr2(X), n, d, s0, s1, &w[0], k, trials, &u[0], squared, &o[0])
    return out, placed


def seed_csr(data, indices, indptr, Py_ssize_t d, w, Py_ssize_t k, Py_ssize_t trials, u, bint squared):
    """As ``seed_dense`` for the rows of a canonical CSR matrix with ``d`` columns.

    The sparse kernel is compiled once, for float64 values and int64 indexes: the distances are summed in double
    from values widened to double either way, so float32 values (and int32 indexes) widened first give the very
    same seeds, at the cost of one copy of the stored entries.
    """
    return _seed_csr(kernel_ready(np.asarray(data), "float64", True),
                     kernel_ready(np.asarray(indices), "int64", True), kernel_ready(np.asarray(indptr), "int64", True),
                     d, kernel_ready(np.asarray(w), "float64", True), k, trials,
                     kernel_ready(np.asarray(u), "float64", True), squared)


def _seed_csr(const double[::1] data, const int64_t[::1] indices, const int64_t[::1] indptr, Py_ssize_t d,
              const double[::1] w, Py_ssize_t k, Py_ssize_t trials, const double[::1] u, bint squared):
    cdef Py_ssize_t n = indptr.shape[0] - 1, placed = 0
    if n < 1 or w.shape[0] != n or k < 1 or u.shape[0] < 1 + (k - 1) * trials:
        raise ValueError("inconsistent seeding buffers")
    out = np.full(k, -1, dtype=np.int64)
    cdef int64_t[::1] o = out
    with nogil:
        placed = kmeanspp_csr(ptr1[double](data), ptr1[int64_t](indices), &indptr[0], n, d, &w[0], k, trials,
                              &u[0], squared, &o[0])
    return out, placed


def assign_nearest(X, centres):
    """Nearest centre of every row (ties to the lowest index) and the squared distance to it.

    Parameters
    ----------
    X : ndarray of shape (n, d); float32 rows are read as float32, any other type as float64
    centres : ndarray of shape (k, d), k >= 1, read in the floating type of ``X``

    Returns
    -------
    labels : ndarray of int64, shape (n,)
    dist2 : ndarray of float64, shape (n,)
    """
    X = float_ready(np.asarray(X))
    return _assign_nearest(X, kernel_ready(np.asarray(centres), X.dtype, True))


def _assign_nearest(const floating[:, :] X, const floating[:, ::1] centres):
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
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating))
    cdef Py_ssize_t s1 = elem_stride(X.strides[1], sizeof(floating))
    with nogil:
        nearest_centres(ptr2(X), n, d, s0, s1, ptr2[floating](centres), k, &lab[0], &dst[0])
    return labels, dist2
