from libc.stdint cimport int64_t


cdef extern from "veltrane/svm.hpp" namespace "veltrane" nogil:
    double svm_hinge[T](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                        const double* y, const double* w, const double* coef, double b, double* grad) except +
    void svm_analytical_bound[T](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                                 const double* w, const double* centers_t, Py_ssize_t k, double W, double opt,
                                 int64_t* labels, double* out) except +
