# cython: language_level=3
"""The C++ kernels of the array modules (``_factorize``, ``_sampling``, ``_cells``), declared once for them, and the
size from which their passes release the interpreter lock.

Declarations only: a module that cimports them gets no import at run time.
"""

from libc.stdint cimport int64_t, uint64_t
from libcpp.vector cimport vector


cdef extern from "veltrane/array_ops.hpp" nogil:
    bint advise_small_pages "veltrane::advise_small_pages" (void* p, size_t n)
    Py_ssize_t row_groups_kernel "veltrane::group_rows" (
        const char* p, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1, Py_ssize_t item,
        uint64_t hash_mask, int64_t* codes, int64_t* first, int64_t* counts) except +
    Py_ssize_t first_and_counts "veltrane::first_and_counts" (
        const int64_t* codes, Py_ssize_t n, Py_ssize_t k, int64_t* first, int64_t* counts) except +
    Py_ssize_t multinomial_merge "veltrane::multinomial_merge" (
        const double* s, const int64_t* pos, Py_ssize_t n, const double* w, const double* u, Py_ssize_t m,
        int64_t* rows, int64_t* counts, double* probs, double* total_w) except +
    Py_ssize_t inclusion_kernel "veltrane::inclusion_probabilities" (
        const double* s, Py_ssize_t n, Py_ssize_t m, double total, double* pi) except +
    Py_ssize_t systematic_kernel "veltrane::systematic_picks" (
        const double* pi, Py_ssize_t n, const int64_t* perm, Py_ssize_t n_o, Py_ssize_t k, double u, int64_t* rows,
        double* out) except +


cdef extern from "veltrane/draw.hpp" namespace "veltrane" nogil:
    double numpy_sum "veltrane::draw_detail::numpy_sum" (const double* a, Py_ssize_t n)
    bint finite_nonnegative_values "veltrane::finite_nonnegative" (const double* v, Py_ssize_t n)
    bint groups_ascend_within "veltrane::groups_ascend_within" (
        const int64_t* pos, const int64_t* bounds, Py_ssize_t n_groups, Py_ssize_t n)
    cdef struct BitGen "veltrane::BitGen":
        pass
    cdef struct NumpyStream "veltrane::NumpyStream":
        BitGen* bits
        bint pcg64
    void systematic_draw "veltrane::systematic_draw" (
        const double* pi, Py_ssize_t n, Py_ssize_t m, const NumpyStream& stream, vector[int64_t]& rows,
        vector[double]& out) except +
    Py_ssize_t sensitivity_draw "veltrane::sensitivity_draw" (
        const double* s, const double* w, const int64_t* pos, const int64_t* bounds, const int64_t* sizes,
        Py_ssize_t n_groups, double share, int weighing, const NumpyStream& stream, int64_t* rows,
        double* weights, double* pi_out) except +
    void release_draw_scratch "veltrane::release_draw_scratch" ()


# Passes over fewer values than this keep the interpreter lock: on busy workers, taking it back after a pass of a few
# microseconds costs more than the pass.
cdef enum:
    NOGIL_FROM = 1 << 15
