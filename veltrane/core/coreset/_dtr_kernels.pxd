from libc.stdint cimport int64_t

cdef extern from "veltrane/partition.hpp" namespace "veltrane" nogil:
    void group_by_codes(const int64_t* codes, Py_ssize_t n, Py_ssize_t n_groups, int64_t* order,
                        int64_t* offsets) except +
    void partition_bicriteria[T](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                                 const double* w, const int64_t* order, const int64_t* offsets,
                                 Py_ssize_t n_groups, double* out) except +
