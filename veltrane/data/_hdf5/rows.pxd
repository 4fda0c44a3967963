from libc.stdint cimport int64_t


cdef extern from "veltrane/row_gather.hpp" namespace "veltrane" nogil:
    int gather_rows(int fd, const int64_t* offsets, Py_ssize_t n, Py_ssize_t row_bytes, unsigned char* out,
                    Py_ssize_t gap, unsigned char* scratch, Py_ssize_t scratch_bytes)
