from libc.stdint cimport int64_t

cdef extern from "veltrane/pilot.hpp" namespace "veltrane" nogil:
    cdef struct PilotBits "veltrane::BitGen":
        pass
    cdef cppclass Lapack:
        void (*dpotrf)(char* uplo, int* n, double* a, int* lda, int* info) noexcept nogil
        void (*dtrtri)(char* uplo, char* diag, int* n, double* a, int* lda, int* info) noexcept nogil
        void (*dpotri)(char* uplo, int* n, double* a, int* lda, int* info) noexcept nogil
    void pilot_scores[T, C](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                            const double* w, const C* t, const double* B, const double* c,
                            double* misfit, double* leverage, double* totals) except +
    void pilot_scores_csr[T, I, C](const T* data, const I* indices, const I* indptr, Py_ssize_t n, Py_ssize_t d,
                                   const Py_ssize_t* pos, const double* w, const C* t, const double* B,
                                   const double* c, double* misfit, double* leverage, double* totals,
                                   Py_ssize_t nt) except +
    int pilot_newton(const double* z, Py_ssize_t m, Py_ssize_t d1, const double* t, const double* pw, double ridge,
                     int max_steps, const Lapack& lapack, double* beta, double* H) except +
    int pilot_dense[T](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1, const Py_ssize_t* codes,
                       const double* w, const double* factors, PilotBits* bits, Py_ssize_t size, double ridge,
                       int max_steps, double share, double scale, const Lapack& lapack, double* mu, double* sd,
                       double* beta, double* H, double* out, double* largest) except +
    int pilot_csr[T, I](const T* data, const I* indices, const I* indptr, Py_ssize_t n, Py_ssize_t d,
                        const Py_ssize_t* codes, const double* w, const double* factors, PilotBits* bits,
                        Py_ssize_t size, double ridge, int max_steps, double share, double scale,
                        const Lapack& lapack, double* mu, double* sd, double* beta, double* H,
                        double* out) except +
    Py_ssize_t pilot_draw(const Py_ssize_t* codes, const double* w, Py_ssize_t n, Py_ssize_t size, PilotBits* bits,
                          int64_t* rows, double* pw, double* t) except +
