cdef extern from "veltrane/pilot.hpp" namespace "veltrane" nogil:
    void pilot_scores[T, C](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                            const double* w, const C* t, const double* B, const double* c,
                            double* misfit, double* leverage, double* totals) except +
    void pilot_scores_csr[T, I, C](const T* data, const I* indices, const I* indptr, Py_ssize_t n, Py_ssize_t d,
                                   const double* w, const C* t, const double* B, const double* c,
                                   double* misfit, double* leverage, double* totals) except +
    void pilot_mix(Py_ssize_t n, double a, const double* misfit, double b, const double* leverage,
                   double* out) except +
