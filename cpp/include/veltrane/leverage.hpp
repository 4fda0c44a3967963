// Leverage scores of tall matrices in two passes over the rows.
//
// The rows scored are augmented, weighted rows  r_i = sqrt(w_i) * [x_i * c, 1 * c_1, t_i * c_t]: the d features of
// row idx[i] of X, an optional constant column of ones, then m "tail" values (a target, say), every column
// multiplied by its scale c (1 when no scale is given). Let p be their width. Scaling a column leaves the column
// space, and therefore every leverage score, unchanged: the caller scales columns whose squares would overflow.
//
//   pass 1, leverage_gram:  G = sum_i r_i r_i^T (p x p, double), checking that every value read is finite;
//   (caller)                G = R^T R by Cholesky, and a p x k projection M (R^-1, or R^-1 times the leading left
//                           singular vectors of R when fewer directions are kept);
//   pass 2, leverage_norms: s_i = || r_i M ||^2.
//
// Rows are copied block by block into a small double buffer that stays in cache (one block of at most kBlock rows
// times p values), so X is read in place in its own type and layout, through the row positions idx (none: every
// row in order); nothing of the size of X is ever allocated. Every sum is taken in double.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "veltrane/strided.hpp"

namespace veltrane {

namespace leverage_detail {

constexpr index_t kBlock = 128;

// Rows [start, stop) of the augmented matrix, column-major into buf (p columns of kBlock values); false when a
// value read is not finite.
template <class T>
bool gather(const T* x, index_t d, index_t s0, index_t s1, const index_t* idx, const double* w, bool ones,
            const double* tail, index_t m, const double* scale, index_t start, index_t stop, double* buf) {
    const index_t nb = stop - start;
    bool ok = true;
    for (index_t b = 0; b < nb; ++b) {
        const index_t i = start + b;
        const index_t row = idx ? idx[i] : i;
        const double sw = w ? std::sqrt(w[i]) : 1.0;
        ok &= std::isfinite(sw);
        const T* xi = x + row * s0;
        index_t j = 0;
        for (; j < d; ++j) {
            const double v = static_cast<double>(xi[j * s1]);
            ok &= std::isfinite(v);
            buf[j * kBlock + b] = sw * (scale ? v * scale[j] : v);
        }
        if (ones) {
            buf[j * kBlock + b] = scale ? sw * scale[j] : sw;
            ++j;
        }
        for (index_t t = 0; t < m; ++t, ++j) {
            const double v = tail[row * m + t];
            ok &= std::isfinite(v);
            buf[j * kBlock + b] = sw * (scale ? v * scale[j] : v);
        }
    }
    return ok;
}

}  // namespace leverage_detail

// Pass 1: G (p x p row-major, overwritten, both triangles filled) of the n augmented rows. Returns false, leaving G
// unspecified, when a value of X, of the tail or of the weights is not finite. A finite input can still give an
// infinite G (squares beyond the double range): the caller checks G.
template <class T>
bool leverage_gram(const T* x, index_t n, index_t d, index_t s0, index_t s1, const index_t* idx, const double* w,
                   bool ones, const double* tail, index_t m, const double* scale, double* G) {
    using namespace leverage_detail;
    const index_t p = d + (ones ? 1 : 0) + m;
    std::fill(G, G + p * p, 0.0);
    std::vector<double> buf(static_cast<std::size_t>(p * kBlock));
    bool ok = true;
    for (index_t start = 0; start < n; start += kBlock) {
        const index_t stop = std::min(n, start + kBlock);
        const index_t nb = stop - start;
        ok &= gather(x, d, s0, s1, idx, w, ones, tail, m, scale, start, stop, buf.data());
        for (index_t a = 0; a < p; ++a) {
            const double* ca = buf.data() + a * kBlock;
            for (index_t b = a; b < p; ++b) {
                const double* cb = buf.data() + b * kBlock;
                double s = 0.0;
                for (index_t r = 0; r < nb; ++r) s += ca[r] * cb[r];
                G[a * p + b] += s;
            }
        }
    }
    for (index_t a = 0; a < p; ++a)
        for (index_t b = 0; b < a; ++b) G[a * p + b] = G[b * p + a];
    return ok;
}

// Pass 2: out[i] = || r_i M ||^2 for M (p x k row-major). With `upper` M is upper triangular (k == p) and only its
// upper triangle is read.
template <class T>
void leverage_norms(const T* x, index_t n, index_t d, index_t s0, index_t s1, const index_t* idx, const double* w,
                    bool ones, const double* tail, index_t m, const double* scale, const double* M, index_t k,
                    bool upper, double* out) {
    using namespace leverage_detail;
    const index_t p = d + (ones ? 1 : 0) + m;
    std::vector<double> buf(static_cast<std::size_t>(p * kBlock));
    std::vector<double> u(static_cast<std::size_t>(k));
    for (index_t start = 0; start < n; start += kBlock) {
        const index_t stop = std::min(n, start + kBlock);
        gather(x, d, s0, s1, idx, w, ones, tail, m, scale, start, stop, buf.data());
        for (index_t b = 0; b < stop - start; ++b) {
            std::fill(u.begin(), u.end(), 0.0);
            for (index_t j = 0; j < p; ++j) {
                const double v = buf[j * kBlock + b];
                const double* mj = M + j * k;
                for (index_t c = upper ? j : 0; c < k; ++c) u[c] += v * mj[c];
            }
            double s = 0.0;
            for (index_t c = 0; c < k; ++c) s += u[c] * u[c];
            out[start + b] = s;
        }
    }
}

}  // namespace veltrane
