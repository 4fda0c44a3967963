from libc.stdint cimport uint32_t


cdef extern from "veltrane/rowkey.hpp" namespace "veltrane" nogil:
    void row_keys[T](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                     const char* sep, Py_ssize_t sep_len, double upper, uint32_t* out)
    Py_ssize_t cell_text[T](T v, char* out, double upper)
