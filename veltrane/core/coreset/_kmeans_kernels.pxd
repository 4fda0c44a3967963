from libc.stdint cimport int64_t


cdef extern from "veltrane/kmeans.hpp" namespace "veltrane" nogil:
    void lw_moments[T](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                       const T* w, Py_ssize_t ws, int per_feature,
                       double* mu, double* w_total, double* col_d) except +
    double lw_plain_dists[T](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                             const T* w, Py_ssize_t ws, const double* mu, double* out) except +
    void lw_plain_finish[T](Py_ssize_t n, const T* w, Py_ssize_t ws, double w_sum, double di_sum,
                            double* out) except +
    void lw_per_feature_scores[T](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                                  const T* w, Py_ssize_t ws, const double* mu, double w_sum,
                                  const double* col_d, double* out) except +
    void lw_per_feature_totals[T](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                                  const T* w, Py_ssize_t ws, const double* mu, double* col_d) except +
    void nearest_seed[T](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                         const double* w, const double* centers_t, Py_ssize_t k,
                         int64_t* labels, double* sq_dist, int64_t* counts, double* w_sum, double* cost,
                         double* largest) except +
    void seed_scores(Py_ssize_t n, const double* w, const double* sq_dist, const int64_t* labels,
                        const double* term, double a, int scale_by_w, double* out) except +
