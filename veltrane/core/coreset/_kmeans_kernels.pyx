"""The compiled calls behind the k-means sensitivities.

One pass over the rows for their weighted mean, total weight and per-feature distance totals; the lightweight
sensitivities against those totals (plain or per feature); every row's nearest seed with the squared distance to it
and the rows, weight and cost each seed collects; and the practical and offline scores written over those squared
distances. Each makes its arrays ready and runs its kernel of ``veltrane/kmeans.hpp`` with the interpreter lock
released.
"""

import numpy as np
import scipy.sparse as sp

from cython cimport floating
from libc.stdint cimport int64_t

from veltrane.core._kernel_ready cimport elem_stride, float_ready, kernel_ready, ptr1, ptr2
from veltrane._cpu_level cimport follow_cpu_level

follow_cpu_level()

def _as_float_rows(X):
    """``X`` as a float32/float64 array the kernels can read (no copy when it already is one)."""
    if sp.issparse(X):
        X = X.toarray()
    return float_ready(np.asarray(X))


def _weights_like(w, X):
    """The validated weights in the floating type of ``X`` (no copy when they already are)."""
    return kernel_ready(np.asarray(w), X.dtype)


def _moments(const floating[:, :] X, const floating[:] w, bint per_feature):
    """(weighted column means, total weight, per-feature distance totals or None), one pass over X."""
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1]
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating))
    cdef Py_ssize_t s1 = elem_stride(X.strides[1], sizeof(floating))
    cdef Py_ssize_t ws = elem_stride(w.strides[0], sizeof(floating))
    mu = np.zeros(d)
    col = np.zeros(d)
    cdef double[::1] m = mu
    cdef double[::1] c = col
    cdef double total = 0.0
    cdef double* mp = &m[0] if d else NULL
    cdef double* cp = &c[0] if d else NULL
    with nogil:
        lw_moments(ptr2(X), n, d, s0, s1, ptr1(w), ws, per_feature, mp, &total, cp)
    return mu, total, (col if per_feature else None)


def _plain_scores(const floating[:, :] X, const floating[:] w, const double[::1] mu, double w_sum, di_sum):
    """Plain lightweight sensitivities and the distance total used (computed when ``di_sum`` is None)."""
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1]
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating))
    cdef Py_ssize_t s1 = elem_stride(X.strides[1], sizeof(floating))
    cdef Py_ssize_t ws = elem_stride(w.strides[0], sizeof(floating))
    out = np.empty(n)
    cdef double[::1] o = out
    cdef double* op = &o[0] if n else NULL
    cdef const double* mp = &mu[0] if d else NULL
    cdef double total
    with nogil:
        total = lw_plain_dists(ptr2(X), n, d, s0, s1, ptr1(w), ws, mp, op)
    if di_sum is None:
        di_sum = np.float64(total)
    cdef double dsum = di_sum
    with nogil:
        lw_plain_finish(n, ptr1(w), ws, w_sum, dsum, op)
    return out, di_sum


def _per_feature_scores(const floating[:, :] X, const floating[:] w, const double[::1] mu, double w_sum,
                        col_d):
    """Per-feature lightweight sensitivities and the column totals used (computed when ``col_d`` is None)."""
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1]
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating))
    cdef Py_ssize_t s1 = elem_stride(X.strides[1], sizeof(floating))
    cdef Py_ssize_t ws = elem_stride(w.strides[0], sizeof(floating))
    cdef const double* mp = &mu[0] if d else NULL
    cdef double[::1] cd
    if col_d is None:
        col_d = np.zeros(d)
        cd = col_d
        with nogil:
            lw_per_feature_totals(ptr2(X), n, d, s0, s1, ptr1(w), ws, mp, &cd[0] if d else NULL)
    cdef const double[::1] totals = np.ascontiguousarray(
        np.broadcast_to(np.asarray(col_d, dtype=np.float64), (d,))
    )
    out = np.empty(n)
    cdef double[::1] o = out
    with nogil:
        lw_per_feature_scores(ptr2(X), n, d, s0, s1, ptr1(w), ws, mp, w_sum, &totals[0] if d else NULL,
                              &o[0] if n else NULL)
    return out, col_d


def _nearest_seed(const floating[:, :] X, const double[::1] w, const double[:, ::1] centers_t,
                  double[::1] largest=None):
    """Nearest seed of every row: (labels, squared distances, rows per seed, weight per seed, cost per seed); ``w``
    None weighs every row 1. The largest size of a cell of ``X`` (NaN passed over) into ``largest``, when given,
    read in the same pass."""
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1], k = centers_t.shape[1]
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating))
    cdef Py_ssize_t s1 = elem_stride(X.strides[1], sizeof(floating))
    labels = np.empty(n, dtype=np.int64)
    dist = np.empty(n)
    counts = np.zeros(k, dtype=np.int64)
    wsum = np.zeros(k)
    cost = np.zeros(k)
    cdef int64_t[::1] lab = labels
    cdef double[::1] dst = dist
    cdef int64_t[::1] cnt = counts
    cdef double[::1] ws = wsum
    cdef double[::1] cs = cost
    cdef double* big = &largest[0] if largest is not None else NULL
    cdef const double* wp = &w[0] if w is not None and n else NULL
    if n and k:
        with nogil:
            nearest_seed(ptr2(X), n, d, s0, s1, wp, &centers_t[0, 0] if d else NULL, k,
                         &lab[0], &dst[0], &cnt[0], &ws[0], &cs[0], big)
    return labels, dist, counts, wsum, cost


def _seed_scores(const double[::1] w, double[::1] sq_dist, const int64_t[::1] labels,
                 const double[::1] term, double a, bint scale_by_w):
    """The scores of :func:`seed_scores` written over ``sq_dist`` (returned); ``w`` None weighs every row 1."""
    cdef Py_ssize_t n = sq_dist.shape[0]
    cdef const double* wp = &w[0] if w is not None and n else NULL
    if n:
        with nogil:
            seed_scores(n, wp, &sq_dist[0], &labels[0], &term[0], a, scale_by_w, &sq_dist[0])
    return sq_dist.base
