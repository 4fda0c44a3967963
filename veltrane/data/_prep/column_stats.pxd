from libc.stdint cimport int64_t


cdef extern from "veltrane/prep.hpp" namespace "veltrane" nogil:
    void scan_missing[T](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                         unsigned char* mask, int64_t* col_missing, int64_t* col_inf)
    int64_t inf_to_nan[T](T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1)
    void fill_masked[T](T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1, const unsigned char* mask,
                        Py_ssize_t m0, Py_ssize_t m1, const unsigned char* fill, const double* value) except +
    Py_ssize_t weighted_mode_row[T, W](const T* x, Py_ssize_t n, Py_ssize_t s, const W* w, Py_ssize_t ws) except +
    void weighted_nanmean[T, W](const T* x, Py_ssize_t n, Py_ssize_t s, const W* w, Py_ssize_t ws,
                                double* sum_w, double* sum_wx)
    void weighted_nanmean_columns[T, W](const T* x, Py_ssize_t n, Py_ssize_t s0, Py_ssize_t s1, const Py_ssize_t* cols,
                                        Py_ssize_t k, const W* w, Py_ssize_t ws, double* sum_w, double* sum_wx)
    int64_t count_distinct_capped[T](const T* x, Py_ssize_t n, Py_ssize_t s, int64_t cap) except +
