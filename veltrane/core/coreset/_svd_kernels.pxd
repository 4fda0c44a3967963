from libc.stdint cimport int32_t
cdef extern from "veltrane/sketch.hpp" namespace "veltrane" nogil:
    void count_sketch_dense[T, B](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                                  const B* buckets, const double* signs, double* out) except +
    void count_sketch_csr[T, I, B](const T* data, const I* indices, const I* indptr, Py_ssize_t n, Py_ssize_t d,
                                   const B* buckets, const double* signs, double* out) except +

cdef extern from "veltrane/leverage.hpp" namespace "veltrane" nogil:
    void leverage_gram[T](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                          const Py_ssize_t* idx, const double* w, bint ones, const double* tail, Py_ssize_t m,
                          const double* scale, double* G, double* largest) except +
    double leverage_norms[T](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                             const Py_ssize_t* idx, const double* w, bint ones, const double* tail, Py_ssize_t m,
                             const double* scale, const double* M, Py_ssize_t k, bint upper, double* out,
                             double* last_out, Py_ssize_t q, bint round32, bint roots, double cc,
                             const double* cap_w, double cap_w_sum) except +
    void leverage_gram_groups[T](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                                 const int32_t* codes, Py_ssize_t groups, const double* w, bint ones, double* G,
                                 Py_ssize_t* sizes) except +
    void leverage_norms_groups[T](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                                  const int32_t* codes, Py_ssize_t groups, const double* w, bint ones,
                                  const double* M, const unsigned char* use, double* out) except +
