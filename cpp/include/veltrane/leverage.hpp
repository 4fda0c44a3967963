// Leverage scores of tall matrices in two passes over the rows.
//
// The rows scored are augmented, weighted rows  r_i = sqrt(w_i) * [x_i * c, 1 * c_1, t_i * c_t]: the d features of
// row idx[i] of X, an optional constant column of ones, then m "tail" values (a target, say), every column
// multiplied by its scale c (1 when no scale is given). Let p be their width. Scaling a column leaves the column
// space, and therefore every leverage score, unchanged: the caller scales columns whose squares would overflow.
//
//   pass 1, leverage_gram:  G = sum_i r_i r_i^T (p x p, double);
//   (caller)                G = R^T R by Cholesky, and a p x k projection M (R^-1, or R^-1 times the leading left
//                           singular vectors of R when fewer directions are kept);
//   pass 2, leverage_norms: s_i = || r_i M ||^2.
//
// Values are not checked as they are read: a NaN or an infinity anywhere in a row (its weight included) makes the
// diagonal entry of G of that column NaN or infinite, since the diagonal sums squares. So a finite G proves finite
// input, and only a G that is not finite (bad input, or finite values whose squares overflow) sends the caller
// back to the input to tell the two apart.
//
// Rows are copied block by block into a small double buffer that stays in cache (one block of at most kBlock rows
// times p values), so X is read in place in its own type and layout, through the row positions idx (none: every
// row in order); nothing of the size of X is ever allocated. Every sum is taken in double. The copy of a row is a
// plain loop along it when its values are contiguous (no stride to multiply), which the compiler vectorises.
//
// Given a BLAS (the caller hands in the Fortran-convention dsyrk and dgemm, through `Blas`), each block of kBlasBlock
// rows is added to G by one dsyrk and multiplied by M by one dgemm: the same sums, taken by the library's tuned
// kernels (they differ from the plain loops below only by rounding). A block whose rows are consecutive rows of a
// double X with contiguous values, unweighted and unscaled, is not copied at all: the library reads its features
// where they lie (a column-major d x nb matrix with leading dimension s0), and only the ones and tail columns, E,
// are copied; G gets the blocks X^T X, E^T X and E^T E, and B M = X M_x + E M_e.
#pragma once
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "veltrane/strided.hpp"

namespace veltrane {

// Fortran-convention BLAS routines (every argument by pointer, column-major matrices).
struct Blas {
    void (*dsyrk)(char* uplo, char* trans, int* n, int* k, double* alpha, double* a, int* lda, double* beta,
                  double* c, int* ldc) = nullptr;
    void (*dgemm)(char* transa, char* transb, int* m, int* n, int* k, double* alpha, double* a, int* lda, double* b,
                  int* ldb, double* beta, double* c, int* ldc) = nullptr;
};

namespace leverage_detail {

constexpr index_t kBlock = 64;
// Rows per BLAS call: 1024 rows of 20-odd doubles (under 200 KB) stay in L2 while a call spreads its fixed cost
// over four times the rows of 256.
constexpr index_t kBlasBlock = 1024;

// The scored rows: where their values come from (see the header comment).
template <class T>
struct Rows {
    const T* x;
    index_t d, s0, s1;
    const index_t* idx;
    const double* w;
    bool ones;
    const double* tail;
    index_t m;
    const double* scale;

    index_t width() const { return d + (ones ? 1 : 0) + m; }
    index_t row(index_t i) const { return idx ? idx[i] : i; }
    double sqrt_w(index_t i) const { return w ? std::sqrt(w[i]) : 1.0; }

    // Rows [start, stop) read in place by the library: consecutive rows of a double X with contiguous values,
    // neither weighted nor scaled, and strides a BLAS accepts. Every position of the run is checked: equal ends
    // say nothing of the positions between them (a swap or a repeat inside keeps them).
    bool direct(index_t start, index_t stop) const {
        if (!std::is_same<T, double>::value || w || scale || s1 != 1 || d == 0 || s0 < d || s0 > INT_MAX)
            return false;
        if (!idx) return true;
        for (index_t i = start + 1; i < stop; ++i)
            if (idx[i] != idx[i - 1] + 1) return false;
        return true;
    }
};

// The ones and tail columns of row i (scaled from column j0 of the scale) into o, o[t * step] for t = 0, 1, ...
template <class T>
inline void put_extra(const Rows<T>& r, index_t i, double sw, index_t j0, double* o, index_t step) {
    const index_t row = r.row(i);
    index_t t = 0, j = j0;
    if (r.ones) {
        o[0] = r.scale ? sw * r.scale[j] : sw;
        ++t, ++j;
    }
    const double* ti = r.tail + row * r.m;
    for (index_t q = 0; q < r.m; ++q, ++t, ++j) o[t * step] = sw * (r.scale ? ti[q] * r.scale[j] : ti[q]);
}

// The d features of one row into o, o[j * step]: a plain loop along the row when its values are contiguous.
template <class T, bool Contig>
inline void put_features(const T* xi, index_t d, index_t s1, double sw, const double* scale, double* o,
                         index_t step) {
    if (scale) {
        for (index_t j = 0; j < d; ++j) o[j * step] = sw * (static_cast<double>(xi[Contig ? j : j * s1]) * scale[j]);
    } else if (step == 1) {
        for (index_t j = 0; j < d; ++j) o[j] = sw * static_cast<double>(xi[Contig ? j : j * s1]);
    } else {
        for (index_t j = 0; j < d; ++j) o[j * step] = sw * static_cast<double>(xi[Contig ? j : j * s1]);
    }
}

// Rows picked through idx are fetched this many rows ahead of their copy: the gaps between them defeat the
// processor's own prefetching, and the copy would wait on every row.
constexpr index_t kAhead = 8;

template <class T, bool Contig>
void gather_rows(const Rows<T>& r, index_t start, index_t stop, double* buf, bool by_column) {
    const index_t p = r.width();
    const index_t row_step = by_column ? 1 : p, col_step = by_column ? kBlock : 1;
    const index_t row_bytes = static_cast<index_t>(r.d * sizeof(T));
    for (index_t b = 0; b < stop - start; ++b) {
        const index_t i = start + b;
        if (Contig && r.idx && i + kAhead < stop) {
            const char* ahead = reinterpret_cast<const char*>(r.x + r.idx[i + kAhead] * r.s0);
            for (index_t o = 0; o < row_bytes; o += 64) __builtin_prefetch(ahead + o);
            __builtin_prefetch(ahead + row_bytes - 1);
        }
        const double sw = r.sqrt_w(i);
        double* o = buf + b * row_step;
        put_features<T, Contig>(r.x + r.row(i) * r.s0, r.d, r.s1, sw, r.scale, o, col_step);
        put_extra(r, i, sw, r.d, o + r.d * col_step, col_step);
    }
}

// Rows [start, stop) of the augmented matrix into buf: row-major (rows of p values), or with `by_column` one
// column of kBlock values after the other.
template <class T>
void gather(const Rows<T>& r, index_t start, index_t stop, double* buf, bool by_column = false) {
    if (r.s1 == 1)
        gather_rows<T, true>(r, start, stop, buf, by_column);
    else
        gather_rows<T, false>(r, start, stop, buf, by_column);
}

// The ones and tail columns of rows [start, stop) into buf, row-major (rows of p - d values).
template <class T>
void gather_extra(const Rows<T>& r, index_t start, index_t stop, double* buf) {
    const index_t e = r.width() - r.d;
    for (index_t i = start; i < stop; ++i) put_extra(r, i, r.sqrt_w(i), r.d, buf + (i - start) * e, 1);
}

// C += E^T [X | E] for a block of nb rows: E (nb x e, row-major) beside the features of the same rows (xb, row
// stride s0); C is e x (d + e), row-major. Loops along the rows, four rows per update of C; run before the library
// reads the same block, it brings the block into cache for it.
inline void extra_products(const double* xb, index_t s0, index_t d, const double* E, index_t e, index_t nb,
                           double* C) {
    const index_t p = d + e;
    index_t r = 0;
    for (; r + 4 <= nb; r += 4) {
        const double* __restrict__ x0 = xb + r * s0;
        const double* __restrict__ x1 = x0 + s0;
        const double* __restrict__ x2 = x1 + s0;
        const double* __restrict__ x3 = x2 + s0;
        const double* e0 = E + r * e;
        for (index_t q = 0; q < e; ++q) {
            const double a0 = e0[q], a1 = e0[e + q], a2 = e0[2 * e + q], a3 = e0[3 * e + q];
            double* __restrict__ cq = C + q * p;
            for (index_t j = 0; j < d; ++j) cq[j] += (a0 * x0[j] + a1 * x1[j]) + (a2 * x2[j] + a3 * x3[j]);
            for (index_t t = 0; t < e; ++t)
                cq[d + t] += (a0 * e0[t] + a1 * e0[e + t]) + (a2 * e0[2 * e + t] + a3 * e0[3 * e + t]);
        }
    }
    for (; r < nb; ++r) {
        const double* __restrict__ xr = xb + r * s0;
        const double* er = E + r * e;
        for (index_t q = 0; q < e; ++q) {
            const double eq = er[q];
            double* __restrict__ cq = C + q * p;
            for (index_t j = 0; j < d; ++j) cq[j] += eq * xr[j];
            for (index_t t = 0; t < e; ++t) cq[d + t] += eq * er[t];
        }
    }
}

// Coordinate c of u + base + t * last (t * last only with Tail).
template <bool Tail>
inline double coordinate(const double* __restrict__ u, const double* __restrict__ base, double t,
                         const double* __restrict__ last, index_t c) {
    return Tail ? u[c] + base[c] + t * last[c] : u[c] + base[c];
}

// || u + base + t * last ||^2 over k values (t * last only with Tail); with `last_sq`, the square of the last
// coordinate goes there too.
template <bool Tail>
inline double row_norm(const double* __restrict__ u, const double* __restrict__ base, double t,
                       const double* __restrict__ last, index_t k, double* last_sq) {
    double acc = 0.0;
    for (index_t c = 0; c < k; ++c) {
        const double v = coordinate<Tail>(u, base, t, last, c);
        acc += v * v;
    }
    if (last_sq) {
        const double v = coordinate<Tail>(u, base, t, last, k - 1);
        *last_sq = v * v;
    }
    return acc;
}

}  // namespace leverage_detail

// Pass 1: G (p x p row-major, overwritten, both triangles filled) of the n augmented rows. A value of X, of the tail
// or of the weights that is not finite leaves a diagonal entry of G that is not finite (and so can a finite input
// whose squares leave the double range): the caller checks G.
template <class T>
void leverage_gram(const T* x, index_t n, index_t d, index_t s0, index_t s1, const index_t* idx, const double* w,
                   bool ones, const double* tail, index_t m, const double* scale, double* G, const Blas& blas = {}) {
    using namespace leverage_detail;
    const Rows<T> rows{x, d, s0, s1, idx, w, ones, tail, m, scale};
    const index_t p = rows.width(), e = p - d;
    std::fill(G, G + p * p, 0.0);
    if (blas.dsyrk && blas.dgemm && p > 0) {
        // a block of rows, row-major, is the column-major p x nb matrix B; G += B B^T fills the lower triangle of the
        // column-major G, which is the upper triangle of the row-major one
        std::vector<double> buf(static_cast<std::size_t>(p * kBlasBlock));
        // E^T X (e x d) and E^T E (e x e) of the blocks read in place, row-major, added into G at the end
        std::vector<double> cross(static_cast<std::size_t>(e * p), 0.0);
        char lower = 'L', no = 'N';
        int pi = static_cast<int>(p), di = static_cast<int>(d);
        int ldx = static_cast<int>(std::min<index_t>(s0, INT_MAX));
        double one = 1.0;
        for (index_t start = 0; start < n; start += kBlasBlock) {
            const index_t stop = std::min(n, start + kBlasBlock);
            int nb = static_cast<int>(stop - start);
            if (rows.direct(start, stop)) {
                // the features in place: X^T X into the top left, E^T X below it, E^T E in the bottom right corner
                double* xb = const_cast<double*>(reinterpret_cast<const double*>(x + rows.row(start) * s0));
                if (e) {
                    gather_extra(rows, start, stop, buf.data());
                    extra_products(xb, s0, d, buf.data(), e, nb, cross.data());
                }
                blas.dsyrk(&lower, &no, &di, &nb, &one, xb, &ldx, &one, G, &pi);
                continue;
            }
            gather(rows, start, stop, buf.data());
            blas.dsyrk(&lower, &no, &pi, &nb, &one, buf.data(), &pi, &one, G, &pi);
        }
        // row d + q of the row-major cross block is column d + q of the column-major G, whose lower triangle the
        // library fills: below the diagonal, rows d + q of the row-major G hold it from column d + q on
        for (index_t q = 0; q < e; ++q)
            for (index_t j = 0; j < d + q + 1; ++j) G[j * p + d + q] += cross[q * p + j];
    } else {
    std::vector<double> buf(static_cast<std::size_t>(p * kBlock));
    for (index_t start = 0; start < n; start += kBlock) {
        const index_t stop = std::min(n, start + kBlock);
        const index_t nb = stop - start;
        gather(rows, start, stop, buf.data());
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
    }
    for (index_t a = 0; a < p; ++a)
        for (index_t b = 0; b < a; ++b) G[a * p + b] = G[b * p + a];
}

// Pass 2: out[i] = || r_i M ||^2 for M (p x k row-major). With `upper` M is upper triangular (k == p) and only its
// upper triangle is read. With `last_out`, also last_out[i] = (r_i M)[k - 1]^2, the square of the last coordinate,
// read in the same pass (for R^-1 as M: the row's share of the part of the last column that the others leave out).
template <class T>
void leverage_norms(const T* x, index_t n, index_t d, index_t s0, index_t s1, const index_t* idx, const double* w,
                    bool ones, const double* tail, index_t m, const double* scale, const double* M, index_t k,
                    bool upper, double* out, const Blas& blas = {}, double* last_out = nullptr) {
    using namespace leverage_detail;
    const Rows<T> rows{x, d, s0, s1, idx, w, ones, tail, m, scale};
    const index_t p = rows.width(), e = p - d;
    if (blas.dgemm && p > 0 && k > 0) {
        // U = B M for a block B of rows (row-major): column-major, U^T (k x nb) = M^T (k x p) times B^T (p x nb)
        std::vector<double> Mc(M, M + p * k);
        if (upper)
            for (index_t j = 1; j < p; ++j) std::fill(Mc.begin() + j * k, Mc.begin() + j * k + std::min(j, k), 0.0);
        std::vector<double> buf(static_cast<std::size_t>(p * kBlasBlock));
        std::vector<double> u(static_cast<std::size_t>(k * kBlasBlock));
        const std::vector<double> zeros(static_cast<std::size_t>(k), 0.0);
        char no = 'N';
        int ki = static_cast<int>(k), pi = static_cast<int>(p), di = static_cast<int>(d);
        int ldx = static_cast<int>(std::min<index_t>(s0, INT_MAX));
        double one = 1.0, zero = 0.0;
        for (index_t start = 0; start < n; start += kBlasBlock) {
            const index_t stop = std::min(n, start + kBlasBlock);
            int nb = static_cast<int>(stop - start);
            const bool direct = rows.direct(start, stop);
            if (direct) {
                // U^T = M_x^T X^T + M_e^T E^T, the features read in place
                double* xb = const_cast<double*>(reinterpret_cast<const double*>(x + rows.row(start) * s0));
                blas.dgemm(&no, &no, &ki, &nb, &di, &one, Mc.data(), &ki, xb, &ldx, &zero, u.data(), &ki);
                if (m > 1) {  // several tail columns: their part of U added row by row
                    gather_extra(rows, start, stop, buf.data());
                    for (index_t r = 0; r < nb; ++r) {
                        double* __restrict__ ur = u.data() + r * k;
                        for (index_t q = ones ? 1 : 0; q < e; ++q) {
                            const double eq = buf[r * e + q];
                            const double* __restrict__ mq = Mc.data() + (d + q) * k;
                            for (index_t c = 0; c < k; ++c) ur[c] += eq * mq[c];
                        }
                    }
                }
            } else {
                gather(rows, start, stop, buf.data());
                blas.dgemm(&no, &no, &ki, &nb, &pi, &one, Mc.data(), &ki, buf.data(), &pi, &zero, u.data(), &ki);
            }
            // a direct block (no weight, no scale) adds row d of M to every row of U for its ones column, and t_i
            // times the last row of M for a single tail column: both folded into the sum of squares
            const double* __restrict__ base = direct && ones ? Mc.data() + d * k : zeros.data();
            const bool one_tail = direct && m == 1;
            const double* __restrict__ last = one_tail ? Mc.data() + (p - 1) * k : zeros.data();
            for (index_t r = 0; r < nb; ++r) {
                const double* ur = u.data() + r * k;
                double* last_sq = last_out ? last_out + start + r : nullptr;
                out[start + r] = one_tail ? row_norm<true>(ur, base, tail[rows.row(start + r)], last, k, last_sq)
                                          : row_norm<false>(ur, base, 0.0, last, k, last_sq);
            }
        }
        return;
    }
    std::vector<double> buf(static_cast<std::size_t>(p * kBlock));
    // a block of rows column by column: U = B M is built by axpy updates along the block, one per entry of M,
    // all of them long, contiguous loops
    std::vector<double> u(static_cast<std::size_t>(k * kBlock));
    for (index_t start = 0; start < n; start += kBlock) {
        const index_t stop = std::min(n, start + kBlock);
        const index_t nb = stop - start;
        gather(rows, start, stop, buf.data(), true);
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
        if (last_out) {
            const double* __restrict__ uc = u.data() + (k - 1) * kBlock;
            for (index_t r = 0; r < nb; ++r) last_out[start + r] = uc[r] * uc[r];
        }
    }
}

}  // namespace veltrane
