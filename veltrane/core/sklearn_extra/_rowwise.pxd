cdef extern from "veltrane/rowwise.hpp" namespace "veltrane" nogil:
    void rowwise_scores[T, A](const T* x, Py_ssize_t n, Py_ssize_t d, Py_ssize_t s0, Py_ssize_t s1,
                              const A* coef, Py_ssize_t m, A* out) except +
