// The Gram matrix and quadratic forms of sparse rows, each row costing the square of its number of entries.
//
// The rows are z_i = sqrt(w_i) [x_i | 1 | t_i]: x_i row i of a CSR matrix of d columns (no column twice in a row),
// then, when asked, a constant column of ones and one target value t_i; p = d + ones + (t ? 1 : 0). Rows of
// one-hot columns beside a few numbers hold a few entries each, so both passes cost the entries' pairs, never the
// width p: G is summed pair by pair into the entries the row names, and a row's quadratic form in a p x p matrix
// reads only the entries of that matrix its pairs name. Sums run in the order the entries are stored, rows in
// order: the same bits on every build (no vector code).
#pragma once
#include <algorithm>
#include <cmath>
#include <vector>

#include "veltrane/strided.hpp"

namespace veltrane {

namespace csr_gram_detail {

// The entries of row i (columns into c, weighted values into v); returns their number.
template <class T, class I>
inline index_t row_entries(const T* data, const I* indices, const I* indptr, index_t i, index_t d, const double* w,
                           bool ones, const double* t, index_t* c, double* v) {
    const double sw = w ? std::sqrt(w[i]) : 1.0;
    index_t m = 0;
    for (index_t k = static_cast<index_t>(indptr[i]); k < static_cast<index_t>(indptr[i + 1]); ++k, ++m) {
        c[m] = static_cast<index_t>(indices[k]);
        v[m] = sw * static_cast<double>(data[k]);
    }
    if (ones) c[m] = d, v[m] = sw, ++m;
    if (t) c[m] = d + (ones ? 1 : 0), v[m] = sw * t[i], ++m;
    return m;
}

template <class I>
inline index_t widest_row(const I* indptr, index_t n) {
    index_t widest = 0;
    for (index_t i = 0; i < n; ++i) widest = std::max<index_t>(widest, static_cast<index_t>(indptr[i + 1] - indptr[i]));
    return widest + 2;
}

}  // namespace csr_gram_detail

// G (p x p row-major, overwritten, both triangles) = sum_i z_i z_i^T. A NaN or an infinity in a row leaves a diagonal
// entry of G that is not finite.
template <class T, class I>
void csr_gram(const T* data, const I* indices, const I* indptr, index_t n, index_t d, const double* w, bool ones,
              const double* t, double* G) {
    using namespace csr_gram_detail;
    const index_t p = d + (ones ? 1 : 0) + (t ? 1 : 0);
    std::fill(G, G + p * p, 0.0);
    const index_t widest = widest_row(indptr, n);
    std::vector<index_t> c(static_cast<std::size_t>(widest));
    std::vector<double> v(static_cast<std::size_t>(widest));
    for (index_t i = 0; i < n; ++i) {
        const index_t m = row_entries(data, indices, indptr, i, d, w, ones, t, c.data(), v.data());
        for (index_t a = 0; a < m; ++a) {
            const index_t ca = c[a];
            const double va = v[a];
            for (index_t b = a; b < m; ++b) {
                const index_t cb = c[b];
                G[ca <= cb ? ca * p + cb : cb * p + ca] += va * v[b];
            }
        }
    }
    for (index_t a = 0; a < p; ++a)
        for (index_t b = 0; b < a; ++b) G[a * p + b] = G[b * p + a];
}

// out[i] = z_i^T P z_i for P (p x p row-major, symmetric): the sum over the row's entries a of v_a times the sum
// over its entries b of v_b P[c_a, c_b], both in the order the entries are stored.
template <class T, class I>
void csr_quadratic(const T* data, const I* indices, const I* indptr, index_t n, index_t d, const double* w,
                   bool ones, const double* t, const double* P, double* out) {
    using namespace csr_gram_detail;
    const index_t p = d + (ones ? 1 : 0) + (t ? 1 : 0);
    const index_t widest = widest_row(indptr, n);
    std::vector<index_t> c(static_cast<std::size_t>(widest));
    std::vector<double> v(static_cast<std::size_t>(widest));
    for (index_t i = 0; i < n; ++i) {
        const index_t m = row_entries(data, indices, indptr, i, d, w, ones, t, c.data(), v.data());
        double total = 0.0;
        for (index_t a = 0; a < m; ++a) {
            const double* Pa = P + c[a] * p;
            double inner = 0.0;
            for (index_t b = 0; b < m; ++b) inner += v[b] * Pa[c[b]];
            total += v[a] * inner;
        }
        out[i] = total;
    }
}

}  // namespace veltrane
