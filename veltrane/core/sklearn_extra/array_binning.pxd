from libc.stdint cimport int64_t

cdef extern from "veltrane/encoder.hpp" namespace "veltrane" nogil:
    void encoder_match_cells[K](const K* labels, const int64_t* offsets, Py_ssize_t n_rows, const K* keys,
                                const int64_t* perm, Py_ssize_t n_keys, int64_t* pos, int64_t* cnt) except +
    void encoder_scatter_csr[I](const int64_t* pos, const int64_t* offsets, const int64_t* cnt, Py_ssize_t n_rows,
                                int64_t block_start, I* cursor, I* indices) except +
    void encoder_scatter_dense(const int64_t* pos, const int64_t* offsets, const int64_t* cnt, Py_ssize_t n_rows,
                               int64_t block_start, Py_ssize_t stride, int64_t* out) except +
