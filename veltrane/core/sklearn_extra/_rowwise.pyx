"""Dense linear scores with every row summed on its own (the kernel of `veltrane/rowwise.hpp`)."""

import numpy as np

from cython cimport floating

from veltrane.core._kernel_ready cimport elem_stride, float_ready
from veltrane._cpu_level cimport follow_cpu_level

follow_cpu_level()

__all__ = ["dense_scores"]

ctypedef fused sum_t:
    float
    double


def _scores(const floating[:, :] X, const sum_t[:, ::1] coef, sum_t[:, ::1] out):
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1], m = coef.shape[0]
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating))
    cdef Py_ssize_t s1 = elem_stride(X.strides[1], sizeof(floating))
    if n == 0 or m == 0:
        return
    if d == 0:
        out[:, :] = 0
        return
    with nogil:
        rowwise_scores(&X[0, 0], n, d, s0, s1, &coef[0, 0], m, &out[0, 0])


def dense_scores(X, coef):
    """``X @ coef.T`` for a float32/float64 ndarray ``X`` (n, d) and coefficients ``coef`` (m, d), each row
    summed on its own in one fixed order, in float64 (float32 when both are float32); result (n, m)."""
    dtype = np.result_type(X.dtype, coef.dtype, np.float32)
    if X.dtype.kind != "f" or X.dtype.itemsize not in (4, 8):
        X = X.astype(dtype)
    X = float_ready(X)
    coef = np.ascontiguousarray(coef, dtype=dtype)
    out = np.empty((X.shape[0], coef.shape[0]), dtype=dtype)
    _scores(X, coef, out)
    return out
