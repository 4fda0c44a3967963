from libc.stdint cimport int64_t, uint8_t
from libcpp cimport bool as cbool


cdef extern from "veltrane/encoder.hpp" namespace "veltrane" nogil:
    cdef cppclass OneHotRows:
        const int64_t** codes
        const int64_t** maps
        const int64_t* n_map
        const int64_t* offsets
        Py_ssize_t c
        const double** numbers
        const int64_t* number_strides
        const uint8_t* has_fill
        const double* fills
        Py_ssize_t m
        int64_t number_start
        Py_ssize_t n
    int64_t one_hot_rows_csr[I](const OneHotRows& rows, I* indptr, double* data, I* indices, cbool* nonfinite)
    bint one_hot_rows_full_indices[I](const OneHotRows& rows, I* indices)
    void one_hot_rows_dense(const OneHotRows& rows, Py_ssize_t width, double* out, cbool* nonfinite)
