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

constexpr index_t kBlock = 64;

// Rows [start, stop) of the augmented matrix into buf: row-major (rows of p values), or with `by_column` one
// column of kBlock values after the other. False when a value read is not finite.
template <class T>
bool gather(const T* x, index_t d, index_t s0, index_t s1, const index_t* idx, const double* w, bool ones,
            const double* tail, index_t m, const double* scale, index_t start, index_t stop, double* buf,
            bool by_column = false) {
    const index_t nb = stop - start;
    const index_t p = d + (ones ? 1 : 0) + m;
    const index_t row_step = by_column ? 1 : p, col_step = by_column ? kBlock : 1;
    bool ok = true;
    for (index_t b = 0; b < nb; ++b) {
        const index_t i = start + b;
        const index_t row = idx ? idx[i] : i;
        const double sw = w ? std::sqrt(w[i]) : 1.0;
        ok &= std::isfinite(sw);
        const T* xi = x + row * s0;
        double* o = buf + b * row_step;
        index_t j = 0;
        for (; j < d; ++j) {
            const double v = static_cast<double>(xi[j * s1]);
            ok &= std::isfinite(v);
            o[j * col_step] = sw * (scale ? v * scale[j] : v);
        }
        if (ones) {
            o[j * col_step] = scale ? sw * scale[j] : sw;
            ++j;
        }
        for (index_t t = 0; t < m; ++t, ++j) {
            const double v = tail[row * m + t];
            ok &= std::isfinite(v);
            o[j * col_step] = sw * (scale ? v * scale[j] : v);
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
        // rank-one updates of the upper triangle, four rows at a time: the inner loop runs along a row of G
        index_t r = 0;
        for (; r + 4 <= nb; r += 4) {
            const double* x0 = buf.data() + r * p;
            const double* x1 = x0 + p;
            const double* x2 = x1 + p;
            const double* x3 = x2 + p;
            for (index_t a = 0; a < p; ++a) {
                const double a0 = x0[a], a1 = x1[a], a2 = x2[a], a3 = x3[a];
                double* g = G + a * p;
                for (index_t b = a; b < p; ++b) g[b] += a0 * x0[b] + a1 * x1[b] + a2 * x2[b] + a3 * x3[b];
            }
        }
        for (; r < nb; ++r) {
            const double* x0 = buf.data() + r * p;
            for (index_t a = 0; a < p; ++a) {
                const double a0 = x0[a];
                double* g = G + a * p;
                for (index_t b = a; b < p; ++b) g[b] += a0 * x0[b];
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
    // a block of rows column by column: U = B M is built by axpy updates along the block, one per entry of M,
    // all of them long, contiguous loops
    std::vector<double> u(static_cast<std::size_t>(k * kBlock));
    for (index_t start = 0; start < n; start += kBlock) {
        const index_t stop = std::min(n, start + kBlock);
        const index_t nb = stop - start;
        gather(x, d, s0, s1, idx, w, ones, tail, m, scale, start, stop, buf.data(), true);
        std::fill(u.begin(), u.end(), 0.0);
        for (index_t j = 0; j < p; ++j) {
            const double* __restrict__ bj = buf.data() + j * kBlock;
            const double* mj = M + j * k;
            for (index_t c = upper ? j : 0; c < k; ++c) {
                const double mc = mj[c];
                double* __restrict__ uc = u.data() + c * kBlock;
                for (index_t r = 0; r < nb; ++r) uc[r] += bj[r] * mc;
            }
        }
        double* __restrict__ o = out + start;
        for (index_t r = 0; r < nb; ++r) o[r] = 0.0;
        for (index_t c = 0; c < k; ++c) {
            const double* __restrict__ uc = u.data() + c * kBlock;
            for (index_t r = 0; r < nb; ++r) o[r] += uc[r] * uc[r];
        }
    }
}

}  // namespace veltrane
