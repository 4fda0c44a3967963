from libc.stdint cimport int64_t

cdef extern from "veltrane/pilot.hpp" namespace "veltrane" nogil:
    void pilot_scores[T, C](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                            const double* w, const C* t, const double* B, const double* c,
                            double* misfit, double* leverage, double* totals) except +
    void pilot_scores_csr[T, I, C](const T* data, const I* indices, const I* indptr, Py_ssize_t n, Py_ssize_t d,
                                   const double* w, const C* t, const double* B, const double* c,
                                   double* misfit, double* leverage, double* totals) except +
    void pilot_mix(Py_ssize_t n, double a, const double* misfit, double b, const double* leverage,
                   double* out) except +
    int pilot_newton(const double* z, Py_ssize_t m, Py_ssize_t d1, const double* t, const double* pw, double ridge,
                     int max_steps, double* beta, double* H) except +
    int pilot_fit[T](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1, const Py_ssize_t* rows,
                     Py_ssize_t m, const double* pw, const double* t, double ridge, int max_steps, double* mu,
                     double* sd, double* beta, double* H) except +
    void pilot_sample(int64_t* rows, Py_ssize_t k0, Py_ssize_t m, const double* w, const Py_ssize_t* codes,
                      double total0, double total1, double* pw, double* t) except +
