# cython: cdivision=False
"""The compiled calls behind the pilot logistic scores of two-class rows.

The case-control draw of the pilot's rows, its penalised Newton fit, the whole pilot in one call (draw, fit and
the pass that scores every row) and the scoring pass on its own, over dense or CSR rows: each makes its arrays
ready and runs its kernel of ``veltrane/pilot.hpp`` with the interpreter lock released. LAPACK's routines are
taken from SciPy's Cython interface when it offers them.
"""

import threading

import numpy as np
from numpy.random import PCG64
from scipy.sparse import issparse

from cpython.pycapsule cimport PyCapsule_GetPointer
cimport cython
from cython cimport floating
from libc.stdint cimport int32_t, int64_t
from veltrane.core._kernel_ready cimport elem_stride, float_ready, kernel_ready, ptr2
from veltrane.core.coreset._scipy_linalg cimport scipy_functions
from veltrane._cpu_level cimport follow_cpu_level

follow_cpu_level()

# LAPACK's Cholesky factor and triangular inverse of SciPy's Cython interface, for the pilots of rows of many one-hot
# columns (hundreds of coefficients); left empty (the kernel's own loops) when the interface does not offer them as
# expected.
ctypedef fused csr_index:
    int32_t
    int64_t

cdef Lapack _lapack
cdef Lapack _no_lapack
_LAPACK_SIGNATURES = {"dpotrf": b"void (char *, int *, d *, int *, int *)",
                      "dtrtri": b"void (char *, char *, int *, d *, int *, int *)",
                      "dpotri": b"void (char *, int *, d *, int *, int *)"}


def _find_lapack():
    cdef void* found[3]
    # 32-bit integer arguments and double matrices, as the kernel calls them
    if not scipy_functions("cython_lapack", _LAPACK_SIGNATURES, found, 3):
        return False
    _lapack.dpotrf = <void (*)(char*, int*, double*, int*, int*) noexcept nogil> found[0]
    _lapack.dtrtri = <void (*)(char*, char*, int*, double*, int*, int*) noexcept nogil> found[1]
    _lapack.dpotri = <void (*)(char*, int*, double*, int*, int*) noexcept nogil> found[2]
    return True


_HAS_LAPACK = _find_lapack()
_lapack_on = _HAS_LAPACK


def _use_lapack(on):
    """Let the pilot factor its wide systems by LAPACK (when found) or by the kernel's own loops; returns the
    previous setting. For tests that compare the two roads."""
    global _lapack_on
    previous = _lapack_on
    _lapack_on = bool(on) and _HAS_LAPACK
    return previous


cdef Lapack _lapack_now() noexcept:
    return _lapack if _lapack_on else _no_lapack


_thread_bits = threading.local()


def _pilot_bits(seed):
    """The generator ``PCG64(seed)`` makes, this thread's own: made once a thread for an integer seed and set back
    to its first state at every later call (a tenth of the cost of seeding it again); any other seed makes a new
    one. The pilot's kernel draws from it without its lock, and a thread runs one pilot at a time."""
    if type(seed) is not int:
        return PCG64(seed)
    kept = getattr(_thread_bits, "bits", None)
    if kept is None or kept[0] != seed:
        bits = PCG64(seed)
        _thread_bits.bits = (seed, bits, bits.state)
        return bits
    kept[1].state = kept[2]
    return kept[1]


cdef PilotBits* _bits(bit_generator) except NULL:
    """The numpy bit generator ``bit_generator`` as compiled code draws from it. The pilot's generator is made for
    one call and shared with no one: the kernel draws from it without its lock."""
    return <PilotBits*> PyCapsule_GetPointer(bit_generator.capsule, "BitGenerator")


def _pilot_draw(codes, w, size, seed=0):
    """``(rows, pw, t)`` of the pilot's case-control sample (see ``pilot_dense`` in ``veltrane/pilot.hpp``), or None
    where a class has no row of positive weight: of each class's rows of positive weight up to ``size // 2`` (more
    when the other class has fewer), drawn as ``np.random.default_rng(seed).choice(rows, k, replace=False)`` draws
    them, class 0 first; the rows of a class weighted to stand for the class's whole weight and the pilot's weights
    of mean 1. ``w`` None: unit weights."""
    cdef const Py_ssize_t[::1] cv = kernel_ready(np.asarray(codes), np.intp, True)
    cdef const double[::1] wv = kernel_ready(np.ones(len(cv)) if w is None else np.asarray(w), np.float64, True)
    cdef const double* wp = NULL
    cdef Py_ssize_t n = cv.shape[0], k = max(int(size), 1), m
    rows, pw, t = np.empty(k, dtype=np.int64), np.empty(k), np.empty(k)
    cdef int64_t[::1] rv = rows
    cdef double[::1] pv = pw
    cdef double[::1] tv = t
    bits = _pilot_bits(seed)
    cdef PilotBits* g = _bits(bits)
    if n != wv.shape[0]:
        raise ValueError(f"{wv.shape[0]} weights for {n} rows")
    if n == 0:
        return None
    if w is not None:
        wp = &wv[0]
    with nogil:
        m = pilot_draw(&cv[0], wp, n, k, g, &rv[0], &pv[0], &tv[0])
    return None if m < 0 else (rows[:m], pw[:m], t[:m])


def _fit_pilot(Z, t, pw, ridge, max_steps):
    """Penalised logistic fit of the rows ``Z`` (last column the constant) with 0/1 targets ``t`` and weights
    ``pw`` by Newton steps, each halved until the penalised loss falls; ``ridge`` penalises every coefficient
    but the constant's. Returns the coefficients and the penalised Hessian at them (see ``veltrane/pilot_fit.hpp``:
    the fit runs with the interpreter lock released)."""
    cdef const double[:, ::1] z = kernel_ready(np.asarray(Z), np.float64, True)
    cdef const double[::1] tv = kernel_ready(np.asarray(t), np.float64, True)
    cdef const double[::1] pv = kernel_ready(np.asarray(pw), np.float64, True)
    cdef Py_ssize_t m = z.shape[0], d1 = z.shape[1]
    beta, H = np.empty(d1), np.empty((d1, d1))
    cdef double[::1] b = beta
    cdef double[:, ::1] h = H
    cdef double r = ridge
    cdef int steps = max_steps
    cdef Lapack lapack = _lapack_now()
    with nogil:
        pilot_newton(&z[0, 0], m, d1, &tv[0], &pv[0], r, steps, lapack, &b[0], &h[0, 0])
    return beta, H


def _run_pilot(X, codes, w, factors, seed, size, ridge, max_steps, share, scale, fit=None, out=None, largest=None):
    """The pilot's one call over the rows ``X`` (dense, or CSR read entry by entry): its fit into ``fit`` (``(mu, sd,
    beta, H)``, when given) and the rows' scores into ``out`` (when given); returns the kernel's status (0: done; 1:
    a class has no row of positive weight; 2: the fit's Hessian has no Cholesky factor; 3: the scores are not
    finite). ``largest`` (one value, dense rows): the pass that scores every row writes there the largest size of
    a cell of ``X`` (NaN passed over), and leaves it as it was where it scores none."""
    mu, sd, beta, H = fit if fit is not None else (None, None, None, None)
    bits = _pilot_bits(seed)
    if issparse(X):
        X = X.tocsr()
        index_type = np.int32 if X.indices.dtype == np.int32 and X.indptr.dtype == np.int32 else np.int64
        return _pilot_csr_call(float_ready(X.data, True), kernel_ready(X.indices, index_type, True),
                               kernel_ready(X.indptr, index_type, True), X.shape[1], codes, w, factors, bits, size,
                               ridge, max_steps, share, scale, mu, sd, beta, H, out)
    return _pilot_dense_call(float_ready(np.asarray(X)), codes, w, factors, bits, size, ridge, max_steps, share,
                             scale, mu, sd, beta, H, out, largest)


cdef inline double* _opt(double[::1] a) noexcept:
    """A pointer to the optional vector ``a`` (NULL for None or an empty one)."""
    return &a[0] if a is not None and a.shape[0] else NULL


cdef struct _PilotArrays:
    const double* w
    const double* factors
    double* mu
    double* sd
    double* beta
    double* H
    double* out


cdef _PilotArrays _pilot_arrays(const double[::1] w, const double[::1] factors, double[::1] mu, double[::1] sd,
                                double[::1] beta, double[:, ::1] H, double[::1] out):
    """The pointers of the pilot's optional arrays (NULL for None)."""
    cdef _PilotArrays a
    a.w = &w[0] if w is not None else NULL
    a.factors = &factors[0] if factors is not None else NULL
    a.mu, a.sd, a.beta, a.out = _opt(mu), _opt(sd), _opt(beta), _opt(out)
    a.H = &H[0, 0] if H is not None else NULL
    return a


def _pilot_dense_call(const floating[:, :] X, const Py_ssize_t[::1] codes, const double[::1] w,
                      const double[::1] factors, bit_generator, Py_ssize_t size, double ridge, int max_steps,
                      double share, double scale, double[::1] mu, double[::1] sd, double[::1] beta,
                      double[:, ::1] H, double[::1] out, double[::1] largest=None):
    """The kernel call of :func:`_run_pilot` on dense rows made ready."""
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1]
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating))
    cdef Py_ssize_t s1 = elem_stride(X.strides[1], sizeof(floating))
    cdef _PilotArrays a = _pilot_arrays(w, factors, mu, sd, beta, H, out)
    cdef PilotBits* g = _bits(bit_generator)
    cdef Lapack lapack = _lapack_now()
    cdef double* big = _opt(largest)
    cdef int status
    with nogil:
        status = pilot_dense(ptr2(X), n, d, s0, s1, &codes[0], a.w, a.factors, g, size, ridge, max_steps, share,
                             scale, lapack, a.mu, a.sd, a.beta, a.H, a.out, big)
    return status


def _pilot_csr_call(const floating[::1] data, const csr_index[::1] indices, const csr_index[::1] indptr,
                    Py_ssize_t d, const Py_ssize_t[::1] codes, const double[::1] w, const double[::1] factors,
                    bit_generator, Py_ssize_t size, double ridge, int max_steps, double share, double scale,
                    double[::1] mu, double[::1] sd, double[::1] beta, double[:, ::1] H, double[::1] out):
    """The kernel call of :func:`_run_pilot` on CSR rows made ready."""
    cdef Py_ssize_t n = indptr.shape[0] - 1
    cdef const floating* x = &data[0] if data.shape[0] else NULL
    cdef const csr_index* ix = &indices[0] if indices.shape[0] else NULL
    cdef _PilotArrays a = _pilot_arrays(w, factors, mu, sd, beta, H, out)
    cdef PilotBits* g = _bits(bit_generator)
    cdef Lapack lapack = _lapack_now()
    cdef int status
    with nogil:
        status = pilot_csr(x, ix, &indptr[0], n, d, &codes[0], a.w, a.factors, g, size, ridge, max_steps, share,
                           scale, lapack, a.mu, a.sd, a.beta, a.H, a.out)
    return status


def _pilot_pass(X, w, codes, B, c, thin=0):
    """``(misfit, leverage, totals)`` of the dense rows ``X`` against the pilot's map ``c + x B``: one pass over
    the rows with the interpreter lock released (see ``veltrane/pilot_pass.hpp``). ``B`` is d by d + 2 (its first
    d + 1 columns upper triangular), ``codes`` the 0/1 class of every row. Rows of a CSR matrix are read entry by
    entry (the scores of their dense form, to rounding); their first ``thin`` columns are read as thin columns
    (see ``scores_csr``)."""
    w = kernel_ready(np.asarray(w), np.float64, True)
    codes = kernel_ready(np.asarray(codes), np.intp, True)
    B = kernel_ready(np.asarray(B), np.float64, True)
    c = kernel_ready(np.asarray(c), np.float64, True)
    n = X.shape[0]
    misfit, leverage, totals = np.empty(n), np.empty(n), np.zeros(2)
    if not issparse(X):
        _pilot_rows_pass(float_ready(np.asarray(X)), w, codes, B, c, misfit, leverage, totals)
    elif n:
        index_type = np.int32 if X.indices.dtype == np.int32 and X.indptr.dtype == np.int32 else np.int64
        _pilot_csr_pass(float_ready(X.data, True), kernel_ready(X.indices, index_type, True),
                        kernel_ready(X.indptr, index_type, True), X.shape[1], w, codes, B, c, misfit, leverage,
                        totals, thin)
    return misfit, leverage, totals


def _pilot_csr_pass(const floating[::1] data, const csr_index[::1] indices, const csr_index[::1] indptr,
                    Py_ssize_t d, const double[::1] w, const Py_ssize_t[::1] codes, const double[:, ::1] B,
                    const double[::1] c, double[::1] misfit, double[::1] leverage, double[::1] totals,
                    Py_ssize_t thin=0):
    """The kernel call of :func:`_pilot_pass` on CSR rows it has made ready."""
    cdef Py_ssize_t n = indptr.shape[0] - 1
    cdef const floating* x = &data[0] if data.shape[0] else NULL
    cdef const csr_index* ix = &indices[0] if indices.shape[0] else NULL
    with nogil:
        pilot_scores_csr(x, ix, &indptr[0], n, d, NULL, &w[0], &codes[0], &B[0, 0], &c[0], &misfit[0], &leverage[0],
                         &totals[0], thin)


def _pilot_rows_pass(const floating[:, :] X, const double[::1] w, const Py_ssize_t[::1] codes,
                     const double[:, ::1] B, const double[::1] c, double[::1] misfit, double[::1] leverage,
                     double[::1] totals):
    """The kernel call of :func:`_pilot_pass` on arrays it has made ready."""
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1]
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating))
    cdef Py_ssize_t s1 = elem_stride(X.strides[1], sizeof(floating))
    cdef const double* b = &B[0, 0] if d else NULL
    if n == 0:
        return
    with nogil:
        pilot_scores(ptr2(X), n, d, s0, s1, &w[0], &codes[0], b, &c[0], &misfit[0], &leverage[0], &totals[0])


cdef extern from "veltrane/draw.hpp" nogil:
    double pairwise_sum "veltrane::draw_detail::pairwise_sum" (const double* a, Py_ssize_t n)
    double numpy_sum "veltrane::draw_detail::numpy_sum" (const double* a, Py_ssize_t n)


cdef struct _Share:
    const double* s
    const double* w  # NULL: unit weights
    const int64_t* order
    Py_ssize_t n
    double ss, sw, even, keep, share
    bint outside  # a position outside the rows was met (read as no row)


cdef inline void _over_total(double* v, Py_ssize_t n, double total, const double* instead, double even) noexcept nogil:
    """``v / total`` in place; where ``total`` is not positive, ``instead`` (or ``even`` where that is NULL)."""
    cdef Py_ssize_t i
    if total > 0:
        for i in range(n):
            v[i] = v[i] / total
    elif instead is NULL:
        for i in range(n):
            v[i] = even
    else:
        for i in range(n):
            v[i] = instead[i]


@cython.cdivision(True)  # every quotient is by a positive total
cdef void _shares_into(_Share* a, Py_ssize_t lo, Py_ssize_t n, double* buf) noexcept nogil:
    """The scores of ``with_uniform_share`` of rows ``order[lo:lo + n]`` into ``buf``, in the very operations of its
    compiled passes, each value's quotient, product and sum in that order (a quotient is the same in any lane): the
    rows' values gathered first, then mixed in one loop of each case. The struct's fields are read into locals
    first, so that the loops hold them in registers."""
    cdef Py_ssize_t i, rows = a.n
    cdef int64_t r
    cdef const int64_t* order = a.order + lo
    cdef const double* s = a.s
    cdef const double* w = a.w
    cdef double ss = a.ss, sw = a.sw, even = a.even, keep = a.keep, share = a.share, add = a.share * a.even
    cdef double* u = buf + 128
    cdef bint outside = False
    for i in range(n):
        r = order[i]
        if r < 0 or r >= rows:
            outside = True
            r = 0
        buf[i] = s[r]
        if w is not NULL:
            u[i] = w[r]
    if outside:
        a.outside = True
    if share <= 0:
        return
    if w is NULL:
        if ss > 0:
            for i in range(n):
                buf[i] = buf[i] / ss * keep + add
        else:
            for i in range(n):
                buf[i] = even * keep + add
        return
    _over_total(u, n, sw, NULL, even)
    _over_total(buf, n, ss, u, even)
    for i in range(n):
        buf[i] = buf[i] * keep + u[i] * share


cdef double _share_sum(_Share* a, Py_ssize_t lo, Py_ssize_t n) noexcept nogil:
    """The pairwise sum (numpy's order) of the scores of rows ``order[lo:lo + n]``, each block of the sum's leaves
    made in a buffer on the stack."""
    cdef double buf[256]
    cdef Py_ssize_t half
    if n <= 128:
        _shares_into(a, lo, n, buf)
        return pairwise_sum(buf, n)
    half = n // 2
    half -= half % 8
    return _share_sum(a, lo, half) + _share_sum(a, lo + half, n - half)


def class_share_sums(s, w, double share, order, bounds, groups):
    """``group_sums(with_uniform_share(s, w, share), order, bounds, groups)`` (``w`` None: unit weights) without the
    scores of every row: the same sums, bit for bit, each class's scores made as its pairwise sum reads them."""
    cdef const double[::1] sv = kernel_ready(np.asarray(s, dtype=np.float64), np.float64, True)
    cdef const double[::1] wv = None if w is None else kernel_ready(np.asarray(w, dtype=np.float64), np.float64, True)
    cdef const int64_t[::1] ov = kernel_ready(np.asarray(order), np.int64, True)
    cdef const int64_t[::1] bv = kernel_ready(np.asarray(bounds), np.int64, True)
    cdef const int64_t[::1] gv = kernel_ready(np.asarray(groups, dtype=np.int64).ravel(), np.int64, True)
    cdef Py_ssize_t n = sv.shape[0], n_groups = gv.shape[0], n_order = ov.shape[0], n_bounds = bv.shape[0], g = 0
    cdef Py_ssize_t lo, hi
    cdef _Share a
    if wv is not None and wv.shape[0] != n:
        raise ValueError(f"{wv.shape[0]} weights for {n} scores")
    out = np.zeros(n_groups)
    cdef double[::1] outv = out
    a.s, a.w, a.order = &sv[0] if n else <const double*> NULL, <const double*> NULL, <const int64_t*> NULL
    if wv is not None and n:
        a.w = &wv[0]
    if n_order:
        a.order = &ov[0]
    a.n, a.outside = n, False
    a.keep, a.share, a.even = 1.0 - share, share, 1.0 / <double>max(n, 1)
    with nogil:
        a.ss = numpy_sum(a.s, n) if n else 0.0
        a.sw = numpy_sum(a.w, n) if a.w != NULL else 0.0
        while g < n_groups and not a.outside:  # each group's bounds checked as it comes
            if gv[g] < 0 or gv[g] + 1 >= n_bounds:
                break
            lo, hi = bv[gv[g]], bv[gv[g] + 1]
            if lo < 0 or hi < lo or hi > n_order:
                break
            outv[g] = 0.0 + _share_sum(&a, lo, hi - lo)
            g += 1
    if a.outside:
        raise IndexError(f"positions must lie in [0, {n})")
    if g < n_groups:
        if gv[g] < 0 or gv[g] + 1 >= n_bounds:
            raise IndexError(f"group {gv[g]} is not among the {n_bounds - 1} groups")
        raise ValueError("bounds must ascend within the order")
    return out
