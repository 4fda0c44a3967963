"""Sampling rows by their scores, and the weights of the rows drawn.

Probabilities repaired and normalised; independent draws (with replacement) in one pass over sorted uniforms;
inclusion probabilities of m distinct rows and the draws without replacement (systematic sampling, and sensitivity
sampling of distinct rows group by group in one C++ kernel on the caller's numpy stream); the scores with a uniform
share mixed in; the terms and factors of the calibration of the drawn rows' weights. Every public name is
re-exported by ``veltrane.core.array_ops``.
"""

from typing import Iterable

import numpy as np
from numpy.random import PCG64, Generator

cimport cython
from cpython.pycapsule cimport PyCapsule_GetPointer
from libc.string cimport memcpy
from libcpp.vector cimport vector
from libc.stdint cimport int64_t

from veltrane.core._array_kernels cimport (
    NOGIL_FROM,
    BitGen,
    NumpyStream,
    finite_nonnegative_values,
    groups_ascend_within,
    inclusion_kernel,
    multinomial_merge,
    numpy_sum,
    release_draw_scratch,
    sensitivity_draw,
    systematic_draw,
    systematic_kernel,
)
from veltrane.core._kernel_ready cimport kernel_ready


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
    if n >= NOGIL_FROM:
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
    cdef Py_ssize_t n = v.shape[0]
    cdef bint ok = True
    if n:
        with nogil:
            ok = finite_nonnegative_values(&v[0], n)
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
    if n >= NOGIL_FROM:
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
    if n >= NOGIL_FROM:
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
    if n >= NOGIL_FROM:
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


def _release_draw_buffers():
    """Hand back the buffers that every thread's draws keep from call to call (33 bytes per row of the largest group
    it drew): for the end of a build, after which a service may live on without drawing."""
    with nogil:
        release_draw_scratch()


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


@cython.boundscheck(False)
@cython.wraparound(False)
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
    cdef Py_ssize_t n_s = sv.shape[0], n_groups = mv.shape[0], g
    cdef bint ascending = True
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
        # every position is read once, without the interpreter lock (other workers go on meanwhile)
        if pv.shape[0]:
            with nogil:
                ascending = groups_ascend_within(&pv[0], &bv[0], n_groups, n_s)
        if not ascending:
            raise IndexError(f"row positions must ascend within a group and lie in [0, {n_s})")
        pp = &pv[0] if pv.shape[0] else NULL
    # room for every row of each group drawn from (a draw selects at most its group's rows); the pages of the room
    # left unwritten cost nothing, and the arrays shrink in place to what was written
    cdef Py_ssize_t room = 0
    for g in range(n_groups):
        if mv[g] != 0:
            room += bv[g + 1] - bv[g]
    rows, weights, pi = np.empty(room, dtype=np.int64), np.empty(room), np.empty(room)
    got = _draw_into(&sv[0] if n_s else NULL, pw, pp, &bv[0], &mv[0] if n_groups else NULL, n_groups, share, mode,
                     rng, rows, weights, pi)
    for out in (rows, weights, pi):
        out.resize(got, refcheck=False)  # only this call refers to them: realloc, no copy
    return rows, weights, pi


cdef Py_ssize_t _draw_into(const double* s, const double* w, const int64_t* pos, const int64_t* bounds,
                          const int64_t* sizes, Py_ssize_t n_groups, double share, int mode, rng, rows, weights,
                          pi) except -1:
    """`sensitivity_draw` into the arrays ``rows``, ``weights`` and ``pi``: how many rows it wrote. (The arrays'
    views end with this call: an array whose buffer a view holds cannot be resized.)"""
    cdef int64_t[::1] rv = rows
    cdef double[::1] wo = weights
    cdef double[::1] po = pi
    cdef bint room = rv.shape[0] != 0
    cdef NumpyStream stream = _stream(rng)
    cdef Py_ssize_t got
    with rng.bit_generator.lock:
        with nogil:
            got = sensitivity_draw(s, w, pos, bounds, sizes, n_groups, share, mode, stream,
                                   &rv[0] if room else NULL, &wo[0] if room else NULL, &po[0] if room else NULL)
    return got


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


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
