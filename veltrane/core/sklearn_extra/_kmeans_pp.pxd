from libc.stdint cimport int64_t

cdef extern from "veltrane/kmeans_pp.hpp" namespace "veltrane" nogil:
    Py_ssize_t kmeanspp_dense[T](const T* X, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                                 const double* w, Py_ssize_t k, Py_ssize_t trials, const double* u, bint squared,
                                 int64_t* out_idx) except +
    Py_ssize_t kmeanspp_csr[T, I](const T* data, const I* indices, const I* indptr, Py_ssize_t n, Py_ssize_t d,
                                  const double* w, Py_ssize_t k, Py_ssize_t trials, const double* u, bint squared,
                                  int64_t* out_idx) except +
    void nearest_centres[T](const T* X, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1, const T* C,
                           Py_ssize_t k, int64_t* labels, double* dist2) except +
