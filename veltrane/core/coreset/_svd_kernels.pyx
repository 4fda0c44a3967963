"""The compiled calls behind the count sketch and the two-pass leverage scores.

The count sketch's accumulation of signed rows into buckets (dense or CSR rows); one pass over the rows for their
Gram matrix or the squared norms of their projections, for all rows or for every group of rows at once; and the
small square inverse and singular values those passes need, by LAPACK's routines of SciPy's Cython interface when
it offers them. Each runs with the interpreter lock released over arrays its caller has made ready.
"""

import numpy as np

cimport cython
from cython cimport floating
from libc.stdint cimport int32_t, int64_t

from veltrane.core._kernel_ready cimport elem_stride, index_int, ptr2
from veltrane.core.coreset._scipy_linalg cimport scipy_functions
from veltrane._cpu_level cimport follow_cpu_level

follow_cpu_level()


def _sketch_dense(const floating[:, :] X, const int64_t[::1] b, const double[::1] s, double[:, ::1] out):
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1]
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating))
    cdef Py_ssize_t s1 = elem_stride(X.strides[1], sizeof(floating))
    if n and d:
        with nogil:
            count_sketch_dense(ptr2(X), n, d, s0, s1, &b[0], &s[0], &out[0, 0])


def _sketch_csr(const floating[::1] data, const index_int[::1] indices, const index_int[::1] indptr, Py_ssize_t d,
                const int64_t[::1] b, const double[::1] s, double[:, ::1] out):
    cdef Py_ssize_t n = indptr.shape[0] - 1
    if n > 0 and d and data.shape[0]:
        with nogil:
            count_sketch_csr(&data[0], &indices[0], &indptr[0], n, d, &b[0], &s[0], &out[0, 0])


# LAPACK's dgesv and dgesdd from SciPy's Cython interface, for the small square solves of the two passes without the
# interpreter lock: numpy.linalg keeps the lock through a LAPACK call on one small matrix, so workers scoring leaves
# side by side would wait on each other's decompositions (the results are LAPACK's own, as numpy gets them).
ctypedef void (*_dgesv_t)(int*, int*, double*, int*, int*, double*, int*, int*) noexcept nogil
ctypedef void (*_dgesdd_t)(char*, int*, int*, double*, int*, double*, double*, int*, double*, int*, double*, int*,
                           int*, int*) noexcept nogil
cdef _dgesv_t _dgesv = NULL
cdef _dgesdd_t _dgesdd = NULL
_LAPACK_SIGNATURES = {
    "dgesv": b"void (int *, int *, d *, int *, int *, d *, int *, int *)",
    "dgesdd": b"void (char *, int *, int *, d *, int *, d *, d *, int *, d *, int *, d *, int *, int *, int *)"}


def _find_lapack():
    global _dgesv, _dgesdd
    cdef void* found[2]
    if not scipy_functions("cython_lapack", _LAPACK_SIGNATURES, found, 2):
        return False
    _dgesv = <_dgesv_t> found[0]
    _dgesdd = <_dgesdd_t> found[1]
    return True


_HAS_LAPACK = _find_lapack()


def _inverse(R):
    """``np.linalg.inv`` of the nonsingular square ``R`` (LAPACK's dgesv of the identity, as numpy solves it),
    without the interpreter lock."""
    cdef int p = R.shape[0], info = 0, i
    if not _HAS_LAPACK or p == 0:
        return np.linalg.inv(R)
    a = np.array(R, dtype=np.float64, order="F")
    out = np.zeros((p, p), order="F")
    cdef double[::1, :] av = a
    cdef double[::1, :] ov = out
    cdef int[::1] piv = np.empty(p, dtype=np.intc)
    with nogil:
        for i in range(p):  # the identity (numpy.eye is a Python function)
            ov[i, i] = 1.0
        _dgesv(&p, &p, &av[0, 0], &p, &piv[0], &ov[0, 0], &p, &info)
    if info != 0:  # singular: numpy's own error
        return np.linalg.inv(R)
    return np.ascontiguousarray(out)


def _singular_values(R):
    """``np.linalg.svd(R, compute_uv=False)`` of a finite square ``R`` (LAPACK's dgesdd without vectors, as numpy
    takes them), without the interpreter lock."""
    cdef int p = R.shape[0], info = 0, lwork = -1, one = 1
    if not _HAS_LAPACK or p == 0:
        return np.linalg.svd(R, compute_uv=False)
    a = np.array(R, dtype=np.float64, order="F")
    s = np.empty(p)
    cdef double[::1, :] av = a
    cdef double[::1] sv = s
    cdef int[::1] iwork = np.empty(8 * p, dtype=np.intc)
    cdef double query = 0.0, dummy = 0.0
    cdef char jobz = b"N"
    with nogil:
        _dgesdd(&jobz, &p, &p, &av[0, 0], &p, &sv[0], &dummy, &one, &dummy, &one, &query, &lwork, &iwork[0], &info)
    if info != 0:
        return np.linalg.svd(R, compute_uv=False)
    lwork = max(<int> query, 1)
    cdef double[::1] work = np.empty(lwork)
    with nogil:
        _dgesdd(&jobz, &p, &p, &av[0, 0], &p, &sv[0], &dummy, &one, &dummy, &one, &work[0], &lwork, &iwork[0], &info)
    if info != 0:  # no convergence: numpy's own road and error
        return np.linalg.svd(R, compute_uv=False)
    return s


@cython.boundscheck(False)
@cython.wraparound(False)
def _round_to_float32(a):
    """Every value of the float64 array ``a`` rounded to float32 in place, as ``astype(np.float32)`` rounds it;
    returns ``a``."""
    cdef double[::1] v = a
    cdef Py_ssize_t i
    with nogil:
        for i in range(v.shape[0]):
            v[i] = <float>v[i]
    return a


cdef const Py_ssize_t* _positions(const Py_ssize_t[::1] idx) noexcept:
    """The row positions a pass reads (NULL: every row of X in order)."""
    return &idx[0] if idx is not None else NULL


def _leverage_pass(const floating[:, :] X, const Py_ssize_t[::1] idx, const double[::1] w, bint ones,
                   const double[:, ::1] tail, const double[::1] scale, double[:, ::1] G_or_M, bint upper=False,
                   double[::1] out=None, double[::1] last_out=None, Py_ssize_t q=0, double[::1] largest=None,
                   bint round32=False, tuple residual=None):
    """One pass over the rows: their Gram matrix into ``G_or_M`` (without ``out``; and the largest size of a feature
    value read into ``largest``, when given), or the squared norms of their products with the projection ``G_or_M``
    into ``out`` (and the squares of their last coordinates into ``last_out``, when given), with ``round32`` each
    norm rounded to its nearest float32 value as it is written. With ``residual`` and ``last_out``, the regression
    residual's cap and roots are taken block by block as the pass writes them: ``(cc, weights, their sum)``, cc the
    squared cap (None: no cap), the checked float64 weights of the scored rows (empty: unit weights). The
    projection's ``q`` trailing columns are not part of the norms: the pass returns the sum over every row of their
    squares."""
    cdef Py_ssize_t n = idx.shape[0] if idx is not None else X.shape[0], d = X.shape[1], m = tail.shape[1]
    cdef Py_ssize_t k = G_or_M.shape[1] - q
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating))
    cdef Py_ssize_t s1 = elem_stride(X.strides[1], sizeof(floating))
    cdef const Py_ssize_t* ip = _positions(idx)
    cdef const double* wp = &w[0] if w.shape[0] else NULL
    cdef const double* tp = &tail[0, 0] if m else NULL
    cdef const double* cp = &scale[0] if scale.shape[0] else NULL
    cdef double* lp = &last_out[0] if last_out is not None else NULL
    cdef double* big = &largest[0] if largest is not None else NULL
    cdef double extra = 0.0
    cdef bint roots = residual is not None and last_out is not None
    cdef double cc = -1.0, cap_w_sum = 0.0
    cdef const double[::1] cap_w
    cdef const double* cwp = NULL
    if roots:
        if residual[0] is not None:
            cc = residual[0]
            cap_w = residual[1]
            cap_w_sum = residual[2]
            if cap_w.shape[0]:
                if cap_w.shape[0] != n:
                    raise ValueError(f"{cap_w.shape[0]} weights for {n} rows")
                cwp = &cap_w[0]
        if out.shape[0] < n or last_out.shape[0] < n:
            raise ValueError("the scores and last coordinates need a value for every row")
    if out is None:
        with nogil:
            leverage_gram(ptr2(X), n, d, s0, s1, ip, wp, ones, tp, m, cp, &G_or_M[0, 0], big)
    else:
        with nogil:
            extra = leverage_norms(ptr2(X), n, d, s0, s1, ip, wp, ones, tp, m, cp, &G_or_M[0, 0], k, upper, &out[0],
                                   lp, q, round32, roots, cc, cwp, cap_w_sum)
    return extra


def _group_pass(const floating[:, :] X, const int32_t[::1] codes, Py_ssize_t groups, const double[::1] w, bint ones,
                double[:, :, ::1] G_or_M, Py_ssize_t[::1] sizes=None, const unsigned char[::1] use=None,
                double[::1] out=None):
    """One sweep over the rows of every group at once: the groups' Gram matrices into ``G_or_M`` and their numbers
    of rows into ``sizes`` (without ``out``), or the squared norms of the rows of the groups in ``use`` times their
    (upper triangular) projections into ``out``."""
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1]
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating))
    cdef Py_ssize_t s1 = elem_stride(X.strides[1], sizeof(floating))
    cdef const double* wp = &w[0] if w.shape[0] else NULL
    if n == 0 or groups == 0:  # nothing to read: every group keeps no rows
        return
    if out is None:
        with nogil:
            leverage_gram_groups(ptr2(X), n, d, s0, s1, &codes[0], groups, wp, ones, &G_or_M[0, 0, 0], &sizes[0])
    else:
        with nogil:
            leverage_norms_groups(ptr2(X), n, d, s0, s1, &codes[0], groups, wp, ones, &G_or_M[0, 0, 0], &use[0],
                                  &out[0])
