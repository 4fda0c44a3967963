// Count sketch: signed rows added into buckets.
//
// out is an n_buckets x d row-major double matrix that the caller zero-fills. Row i of the input, multiplied by
// signs[i], is added to out row buckets[i]; rows are visited in order and each product and sum is taken in double,
// so the result is bit-identical to the loop
//     for i in range(n): out[buckets[i]] += signs[i] * X[i]
// over a float64 `out`. Bucket numbers are trusted: the caller checks 0 <= buckets[i] < n_buckets.
#pragma once
#include <cstddef>

#include "veltrane/strided.hpp"

namespace veltrane {

// Dense rows; strides in elements.
template <class T, class B>
void count_sketch_dense(const T* x, index_t n, index_t d, index_t s0, index_t s1, const B* buckets,
                        const double* signs, double* out) {
    if (s1 == 1) {
        // The loop is bound by reading X: ask for the rows a few kilobytes ahead while summing this one.
        const index_t row_bytes = d * static_cast<index_t>(sizeof(T));
        const index_t ahead = row_bytes > 512 ? 4 : 2048 / row_bytes + 1;
        for (index_t i = 0; i < n; ++i) {
            const T* xi = x + i * s0;
            if (i + ahead < n) {
                const char* next = reinterpret_cast<const char*>(xi + ahead * s0);
                for (index_t c = 0; c < row_bytes; c += 64) __builtin_prefetch(next + c);
            }
            double* o = out + static_cast<index_t>(buckets[i]) * d;
            const double s = signs[i];
            for (index_t j = 0; j < d; ++j) o[j] += s * static_cast<double>(xi[j]);
        }
    } else {
        for (index_t i = 0; i < n; ++i) {
            const T* xi = x + i * s0;
            double* o = out + static_cast<index_t>(buckets[i]) * d;
            const double s = signs[i];
            for (index_t j = 0; j < d; ++j) o[j] += s * static_cast<double>(xi[j * s1]);
        }
    }
}

// CSR rows (indptr of n + 1 entries). Stored entries only: adding a zero product leaves a sum unchanged.
template <class T, class I, class B>
void count_sketch_csr(const T* data, const I* indices, const I* indptr, index_t n, index_t d, const B* buckets,
                      const double* signs, double* out) {
    for (index_t i = 0; i < n; ++i) {
        double* o = out + static_cast<index_t>(buckets[i]) * d;
        const double s = signs[i];
        for (I p = indptr[i]; p < indptr[i + 1]; ++p) o[indices[p]] += s * static_cast<double>(data[p]);
    }
}

}  // namespace veltrane
