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
// Given a BLAS (the caller hands in the Fortran-convention dgemm, through `Blas`), each block B of kBlasBlock rows is
// added to G by one dgemm (B^T B whole: twice the multiplications of dsyrk's one triangle, yet faster, as the library's
// dsyrk is tuned for wide matrices and not for a few dozen columns) and multiplied by M by one more: the same sums,
// taken by the library's tuned kernels (they differ from the plain loops below only by rounding). A block whose rows
// are consecutive rows of a double X with contiguous values, unweighted and unscaled, is not copied at all: the library
// reads its features where they lie (a column-major d x nb matrix with leading dimension s0), and only the ones and
// tail columns, E, are copied; G gets the blocks X^T X, E^T X and E^T E, and B M = X M_x + E M_e.
//
// Pass 2 can also carry q columns of M beyond the k of the basis, whose squares it sums over every row rather than
// into the scores: the caller maps the columns a rank-deficient basis leaves out to their residual, and so checks
// in the same pass that they lie in its span.
//
// The grouped passes (leverage_gram_groups, leverage_norms_groups) score the rows of several groups at once (the
// classes of a labelled chunk), each group in its own basis: one sweep over X copies every row into its group's
// block as it is read, and a full block goes to that group's sum. The blocks are those of a pass over the group's
// own row positions, so every group's values have that pass's bits, while X is read once per pass, in order.
#pragma once
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "veltrane/strided.hpp"

namespace veltrane {

// Fortran-convention BLAS routines (every argument by pointer, column-major matrices).
struct Blas {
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

// The larger of `big` and the largest size of a feature of rows [start, stop) (NaN passed over; see
// largest_magnitude): rows that lie one after the other in memory are read as one run.
template <class T>
double largest_feature(const Rows<T>& r, index_t start, index_t stop, double big) {
    if (!r.idx && r.s1 == 1 && r.s0 == r.d)
        return largest_magnitude(r.x + start * r.s0, (stop - start) * r.d, 1, big);
    for (index_t i = start; i < stop; ++i) big = largest_magnitude(r.x + r.row(i) * r.s0, r.d, r.s1, big);
    return big;
}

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

// The Gram matrix of the scored rows, added block by block (pass 1). `add(start, stop)` takes one block of at most
// block() consecutive scored rows; `add_rows(B, nb)` one block already copied (nb rows of p doubles, row-major, as
// `gather` copies them); `finish` writes G (p x p row-major, both triangles). The same blocks in the same order give
// the same bits, however the calls are interleaved with those of other sums.
template <class T>
class GramSum {
  public:
    GramSum(const Rows<T>& rows, double* G, const Blas& blas)
        : rows_(rows), G_(G), blas_(blas), p_(rows.width()), e_(rows.width() - rows.d),
          with_blas_(blas.dgemm && p_ > 0) {
        std::fill(G_, G_ + p_ * p_, 0.0);
        if (with_blas_) cross_.assign(static_cast<std::size_t>(e_ * p_), 0.0);
    }

    index_t block() const { return with_blas_ ? kBlasBlock : kBlock; }
    const Rows<T>& rows() const { return rows_; }

    void add(index_t start, index_t stop) {
        if (add_in_place(rows_, start, stop)) return;
        gather(rows_, start, stop, scratch());
        add_rows(scratch(), stop - start);
    }

    // Rows [start, stop) of r read in place by the library, when it may (see Rows::direct); false otherwise.
    bool add_in_place(const Rows<T>& r, index_t start, index_t stop) {
        if (!with_blas_ || !r.direct(start, stop)) return false;
        add_direct(r, start, stop);
        return true;
    }

    void add_rows(const double* B, index_t nb) {
        if (with_blas_) {
            // the block is the column-major p x nb matrix B: G += B B^T (`finish` keeps the lower triangle of the
            // column-major G, the upper triangle of the row-major one)
            char no = 'N', tr = 'T';
            int pi = static_cast<int>(p_), nbi = static_cast<int>(nb);
            double one = 1.0;
            double* b = const_cast<double*>(B);
            blas_.dgemm(&no, &tr, &pi, &pi, &nbi, &one, b, &pi, b, &pi, &one, G_, &pi);
            return;
        }
        // rank-one updates of the upper triangle, four rows at a time: the inner loop runs along a row of G
        const index_t p = p_;
        index_t r = 0;
        for (; r + 4 <= nb; r += 4) {
            const double* x0 = B + r * p;
            const double* x1 = x0 + p;
            const double* x2 = x1 + p;
            const double* x3 = x2 + p;
            for (index_t a = 0; a < p; ++a) {
                const double a0 = x0[a], a1 = x1[a], a2 = x2[a], a3 = x3[a];
                double* g = G_ + a * p;
                for (index_t b = a; b < p; ++b) g[b] += a0 * x0[b] + a1 * x1[b] + a2 * x2[b] + a3 * x3[b];
            }
        }
        for (; r < nb; ++r) {
            const double* x0 = B + r * p;
            for (index_t a = 0; a < p; ++a) {
                const double a0 = x0[a];
                double* g = G_ + a * p;
                for (index_t b = a; b < p; ++b) g[b] += a0 * x0[b];
            }
        }
    }

    void finish() {
        const index_t p = p_, d = rows_.d;
        // row d + q of the row-major cross block is column d + q of the column-major G, whose lower triangle is kept:
        // below the diagonal, rows d + q of the row-major G hold it from column d + q on
        if (with_blas_)
            for (index_t q = 0; q < e_; ++q)
                for (index_t j = 0; j < d + q + 1; ++j) G_[j * p + d + q] += cross_[q * p + j];
        for (index_t a = 0; a < p; ++a)
            for (index_t b = 0; b < a; ++b) G_[a * p + b] = G_[b * p + a];
    }

  private:
    // the features in place: X^T X into the top left, E^T X below it, E^T E in the bottom right corner
    void add_direct(const Rows<T>& r, index_t start, index_t stop) {
        char no = 'N', tr = 'T';
        int pi = static_cast<int>(p_), di = static_cast<int>(r.d), nb = static_cast<int>(stop - start);
        int ldx = static_cast<int>(std::min<index_t>(r.s0, INT_MAX));
        double one = 1.0;
        double* xb = const_cast<double*>(reinterpret_cast<const double*>(r.x + r.row(start) * r.s0));
        if (e_) {
            gather_extra(r, start, stop, scratch());
            extra_products(xb, r.s0, r.d, scratch(), e_, nb, cross_.data());
        }
        blas_.dgemm(&no, &tr, &di, &di, &nb, &one, xb, &ldx, xb, &ldx, &one, G_, &pi);
    }

    // a block of copied rows, made at its first use (the grouped passes hand in blocks they copied themselves)
    double* scratch() {
        if (buf_.empty()) buf_.resize(static_cast<std::size_t>(p_ * block()));
        return buf_.data();
    }

    const Rows<T> rows_;
    double* G_;
    const Blas blas_;
    const index_t p_, e_;
    const bool with_blas_;
    std::vector<double> buf_, cross_;
};

// The squared norms of the scored rows times M (pass 2), block by block: `run(start, stop, out, last_out)` writes
// out[r] = || r_{start + r} M[:, :k] ||^2 for the rows of one block of at most block() rows (and last_out[r], the
// square of coordinate k - 1, when given); `run_rows(B, nb, out, last_out)` the same of a block already copied (nb
// rows of p doubles, row-major). M is p x (k + q) row-major; the squares of its q trailing coordinates are summed
// over every row into extra_sq() (the residual of columns a basis leaves out, say). With `upper` M is upper
// triangular (k == p, q == 0) and only its upper triangle is read.
template <class T>
class NormPass {
  public:
    NormPass(const Rows<T>& rows, const double* M, index_t k, index_t q, bool upper, const Blas& blas)
        : rows_(rows), blas_(blas), p_(rows.width()), k_(k), q_(q), kq_(k + q), upper_(upper),
          with_blas_(blas.dgemm && p_ > 0 && k + q > 0), Mc_(M, M + p_ * (k + q)) {
        if (upper_)
            for (index_t j = 1; j < p_; ++j)
                std::fill(Mc_.begin() + j * kq_, Mc_.begin() + j * kq_ + std::min(j, kq_), 0.0);
        u_.resize(static_cast<std::size_t>(kq_ * block()));
        zeros_.assign(static_cast<std::size_t>(kq_), 0.0);
    }

    index_t block() const { return with_blas_ ? kBlasBlock : kBlock; }
    const Rows<T>& rows() const { return rows_; }
    double extra_sq() const { return extra_sq_; }

    void run(index_t start, index_t stop, double* out, double* last_out) {
        if (with_blas_) {
            if (run_in_place(rows_, start, stop, out, last_out)) return;
            gather(rows_, start, stop, scratch());
            products(scratch(), stop - start, out, last_out);
            return;
        }
        gather(rows_, start, stop, scratch(), true);
        loops(stop - start, out, last_out);
    }

    // Rows [start, stop) of r read in place by the library, when it may (see Rows::direct); false otherwise.
    bool run_in_place(const Rows<T>& r, index_t start, index_t stop, double* out, double* last_out) {
        if (!with_blas_ || !r.direct(start, stop)) return false;
        run_direct(r, start, stop, out, last_out);
        return true;
    }

    void run_rows(const double* B, index_t nb, double* out, double* last_out) {
        if (with_blas_) {
            products(B, nb, out, last_out);
            return;
        }
        double* cols = scratch();
        for (index_t r = 0; r < nb; ++r)  // the loops read a block column by column
            for (index_t j = 0; j < p_; ++j) cols[j * kBlock + r] = B[r * p_ + j];
        loops(nb, out, last_out);
    }

  private:
    // U = B M for a copied block B of rows (row-major): column-major, U^T (kq x nb) = M^T (kq x p) times B^T
    void products(const double* B, index_t nb, double* out, double* last_out) {
        char no = 'N';
        int kqi = static_cast<int>(kq_), pi = static_cast<int>(p_), nbi = static_cast<int>(nb);
        double one = 1.0, zero = 0.0;
        blas_.dgemm(&no, &no, &kqi, &nbi, &pi, &one, Mc_.data(), &kqi, const_cast<double*>(B), &pi, &zero, u_.data(),
                    &kqi);
        norms<false>(rows_, 0, nb, zeros_.data(), zeros_.data(), out, last_out);
    }

    // U^T = M_x^T X^T + M_e^T E^T, the features read in place
    void run_direct(const Rows<T>& r, index_t start, index_t stop, double* out, double* last_out) {
        const index_t d = r.d, e = p_ - d, m = r.m, kq = kq_;
        char no = 'N';
        int kqi = static_cast<int>(kq), di = static_cast<int>(d), nb = static_cast<int>(stop - start);
        int ldx = static_cast<int>(std::min<index_t>(r.s0, INT_MAX));
        double one = 1.0, zero = 0.0;
        double* xb = const_cast<double*>(reinterpret_cast<const double*>(r.x + r.row(start) * r.s0));
        blas_.dgemm(&no, &no, &kqi, &nb, &di, &one, Mc_.data(), &kqi, xb, &ldx, &zero, u_.data(), &kqi);
        if (m > 1) {  // several tail columns: their part of U added row by row
            const double* extra = scratch();
            gather_extra(r, start, stop, scratch());
            for (index_t b = 0; b < nb; ++b) {
                double* __restrict__ ub = u_.data() + b * kq;
                for (index_t t = r.ones ? 1 : 0; t < e; ++t) {
                    const double et = extra[b * e + t];
                    const double* __restrict__ mt = Mc_.data() + (d + t) * kq;
                    for (index_t c = 0; c < kq; ++c) ub[c] += et * mt[c];
                }
            }
        }
        // the block adds row d of M to every row of U for its ones column, and t_i times the last row of M for a
        // single tail column: both folded into the sum of squares
        const double* base = r.ones ? Mc_.data() + d * kq : zeros_.data();
        if (m == 1)
            norms<true>(r, start, nb, base, Mc_.data() + (p_ - 1) * kq, out, last_out);
        else
            norms<false>(r, start, nb, base, zeros_.data(), out, last_out);
    }

    // the norms of the rows of U (+ base, + t_i last with Tail, t_i the tail value of scored row start + r of rows).
    // Each row's squares are summed in order, one running sum a row: kGroup rows at a time, so that their sums
    // advance side by side instead of each waiting on its own last addition: the same bits as row by row, with the
    // additions of several rows in flight at once.
    template <bool Tail>
    void norms(const Rows<T>& rows, index_t start, index_t nb, const double* __restrict__ base,
               const double* __restrict__ last, double* out, double* last_out) {
        constexpr index_t kGroup = 8;
        const index_t kq = kq_;
        const auto tail_of = [&](index_t r) { return Tail ? rows.tail[rows.row(start + r)] : 0.0; };
        index_t r = 0;
        for (; r + kGroup <= nb; r += kGroup) {
            double acc[kGroup], t[kGroup];
            for (index_t l = 0; l < kGroup; ++l) acc[l] = 0.0, t[l] = tail_of(r + l);
            const double* ur = u_.data() + r * kq;
            for (index_t c = 0; c < k_; ++c)
                for (index_t l = 0; l < kGroup; ++l) {
                    const double v = coordinate<Tail>(ur + l * kq, base, t[l], last, c);
                    acc[l] += v * v;
                }
            for (index_t l = 0; l < kGroup; ++l) out[r + l] = acc[l];
            if (last_out && k_ > 0)
                for (index_t l = 0; l < kGroup; ++l) {
                    const double v = coordinate<Tail>(ur + l * kq, base, t[l], last, k_ - 1);
                    last_out[r + l] = v * v;
                }
        }
        for (; r < nb; ++r)
            out[r] = row_norm<Tail>(u_.data() + r * kq, base, tail_of(r), last, k_, last_out ? last_out + r : nullptr);
        for (r = 0; r < nb && kq > k_; ++r) {  // the trailing coordinates, summed over the rows in order
            const double* ur = u_.data() + r * kq;
            const double t = tail_of(r);
            for (index_t c = k_; c < kq; ++c) {
                const double v = coordinate<Tail>(ur, base, t, last, c);
                extra_sq_ += v * v;
            }
        }
    }

    // a block held column by column in the scratch block: U = B M is built by axpy updates along the block, one per entry of
    // M, all of them long, contiguous loops
    void loops(index_t nb, double* out, double* last_out) {
        const index_t kq = kq_;
        std::fill(u_.begin(), u_.end(), 0.0);
        for (index_t j = 0; j < p_; ++j) {
            const double* __restrict__ bj = scratch() + j * kBlock;
            const double* mj = Mc_.data() + j * kq;
            for (index_t c = upper_ ? j : 0; c < kq; ++c) {
                const double mc = mj[c];
                double* __restrict__ uc = u_.data() + c * kBlock;
                for (index_t r = 0; r < nb; ++r) uc[r] += bj[r] * mc;
            }
        }
        for (index_t r = 0; r < nb; ++r) out[r] = 0.0;
        for (index_t c = 0; c < k_; ++c) {
            const double* __restrict__ uc = u_.data() + c * kBlock;
            for (index_t r = 0; r < nb; ++r) out[r] += uc[r] * uc[r];
        }
        for (index_t c = k_; c < kq; ++c) {
            const double* __restrict__ uc = u_.data() + c * kBlock;
            for (index_t r = 0; r < nb; ++r) extra_sq_ += uc[r] * uc[r];
        }
        if (last_out && k_ > 0) {
            const double* __restrict__ uc = u_.data() + (k_ - 1) * kBlock;
            for (index_t r = 0; r < nb; ++r) last_out[r] = uc[r] * uc[r];
        }
    }

    // a block of copied rows, made at its first use (the grouped passes hand in blocks they copied themselves)
    double* scratch() {
        if (buf_.empty()) buf_.resize(static_cast<std::size_t>(p_ * block()));
        return buf_.data();
    }

    const Rows<T> rows_;
    const Blas blas_;
    const index_t p_, k_, q_, kq_;
    const bool upper_, with_blas_;
    std::vector<double> Mc_, buf_, u_, zeros_;
    double extra_sq_ = 0.0;
};

// One sum or pass per group, made by make(g).
template <class Each, class Make>
std::vector<Each> per_group(index_t groups, const Make& make) {
    std::vector<Each> all;
    all.reserve(static_cast<std::size_t>(groups));
    for (index_t g = 0; g < groups; ++g) all.push_back(make(g));
    return all;
}

// One sweep over the rows of X, in order, each row of a group (codes[i] >= 0) copied as it is read into its
// group's block, as `gather` copies it (weighted, with the ones column). A full block, and at the end the rest of
// every group, goes to `full(g, rows, B, count)`: `rows` reads the block's rows through their positions (for a
// block of consecutive rows, which the library reads in place), B holds their copy. The blocks are those a pass over
// the group's own row positions would take, so each group's result has the bits of that pass; X is read once and
// in order, however many groups there are.
template <class T, class Full>
void sweep_groups(const T* x, index_t n, index_t d, index_t s0, index_t s1, const int32_t* codes, index_t groups,
                  const double* w, bool ones, index_t block, const Full& full) {
    const index_t p = d + (ones ? 1 : 0);
    std::vector<index_t> count(static_cast<std::size_t>(groups), 0), pos(static_cast<std::size_t>(groups * block));
    std::vector<double> wb(w ? static_cast<std::size_t>(groups * block) : 0);
    std::vector<double> buf(static_cast<std::size_t>(groups * block * p));
    auto flush = [&](index_t g) {
        const Rows<T> rows{x, d, s0, s1, pos.data() + g * block, w ? wb.data() + g * block : nullptr, ones,
                           nullptr, 0, nullptr};
        full(g, rows, buf.data() + g * block * p, count[g]);
        count[g] = 0;
    };
    for (index_t i = 0; i < n; ++i) {
        const int32_t g = codes[i];
        if (g < 0) continue;
        const index_t c = count[g];
        const double sw = w ? std::sqrt(w[i]) : 1.0;
        double* o = buf.data() + (g * block + c) * p;
        if (s1 == 1)
            put_features<T, true>(x + i * s0, d, s1, sw, nullptr, o, 1);
        else
            put_features<T, false>(x + i * s0, d, s1, sw, nullptr, o, 1);
        if (ones) o[d] = sw;
        pos[g * block + c] = i;
        if (w) wb[g * block + c] = w[i];
        if ((count[g] = c + 1) == block) flush(g);
    }
    for (index_t g = 0; g < groups; ++g)
        if (count[g]) flush(g);
}

}  // namespace leverage_detail

// Pass 1: G (p x p row-major, overwritten, both triangles filled) of the n augmented rows. A value of X, of the tail
// or of the weights that is not finite leaves a diagonal entry of G that is not finite (and so can a finite input
// whose squares leave the double range): the caller checks G. With `largest`, the pass also writes there the largest
// size of a feature value it read (NaN passed over; 0 with none), read off each block just before the block is
// summed, so that the sum finds it in cache.
template <class T>
void leverage_gram(const T* x, index_t n, index_t d, index_t s0, index_t s1, const index_t* idx, const double* w,
                   bool ones, const double* tail, index_t m, const double* scale, double* G, const Blas& blas = {},
                   double* largest = nullptr) {
    using namespace leverage_detail;
    GramSum<T> sum({x, d, s0, s1, idx, w, ones, tail, m, scale}, G, blas);
    double big = 0.0;
    for (index_t start = 0; start < n; start += sum.block()) {
        const index_t stop = std::min(n, start + sum.block());
        if (largest) big = largest_feature(sum.rows(), start, stop, big);
        sum.add(start, stop);
    }
    sum.finish();
    if (largest) *largest = big;
}

// Pass 2: out[i] = || r_i M[:, :k] ||^2 for M (p x (k + q) row-major). With `upper` M is upper triangular (k == p,
// q == 0) and only its upper triangle is read. With `last_out`, also last_out[i] = (r_i M)[k - 1]^2, the square of
// the last coordinate, read in the same pass (for R^-1 as M: the row's share of the part of the last column that
// the others leave out). Returns the sum over every row of the squares of the q trailing coordinates.
template <class T>
double leverage_norms(const T* x, index_t n, index_t d, index_t s0, index_t s1, const index_t* idx, const double* w,
                      bool ones, const double* tail, index_t m, const double* scale, const double* M, index_t k,
                      bool upper, double* out, const Blas& blas = {}, double* last_out = nullptr, index_t q = 0) {
    using namespace leverage_detail;
    NormPass<T> pass({x, d, s0, s1, idx, w, ones, tail, m, scale}, M, k, q, upper, blas);
    for (index_t start = 0; start < n; start += pass.block())
        pass.run(start, std::min(n, start + pass.block()), out + start, last_out ? last_out + start : nullptr);
    return pass.extra_sq();
}

// Pass 1 for every group of rows at once: G_g (p x p, at G + g * p * p) of the augmented rows i with codes[i] == g
// (rows of a negative code are skipped), in one sweep over X, and the number of rows of every group into sizes; w
// (one weight per row of X) or none. Each G_g has the bits leverage_gram gives with the group's row positions
// (ascending) as idx and their weights.
template <class T>
void leverage_gram_groups(const T* x, index_t n, index_t d, index_t s0, index_t s1, const int32_t* codes,
                          index_t groups, const double* w, bool ones, double* G, index_t* sizes,
                          const Blas& blas = {}) {
    using namespace leverage_detail;
    const index_t p = d + (ones ? 1 : 0);
    if (groups <= 0) return;
    const Rows<T> rows{x, d, s0, s1, nullptr, w, ones, nullptr, 0, nullptr};
    auto sums = per_group<GramSum<T>>(groups, [&](index_t g) { return GramSum<T>(rows, G + g * p * p, blas); });
    std::fill(sizes, sizes + groups, 0);
    sweep_groups(x, n, d, s0, s1, codes, groups, w, ones, sums[0].block(),
                 [&](index_t g, const Rows<T>& block, const double* B, index_t count) {
                     sizes[g] += count;
                     if (!sums[g].add_in_place(block, 0, count)) sums[g].add_rows(B, count);
                 });
    for (auto& sum : sums) sum.finish();
}

// Pass 2 for every group at once: out[i] = || r_i M_g ||^2 for the rows i of group g = codes[i], M_g (p x p, at
// M + g * p * p) upper triangular; rows of a negative code, or of a group whose use[g] is 0, are left as they are.
template <class T>
void leverage_norms_groups(const T* x, index_t n, index_t d, index_t s0, index_t s1, const int32_t* codes,
                           index_t groups, const double* w, bool ones, const double* M, const unsigned char* use,
                           double* out, const Blas& blas = {}) {
    using namespace leverage_detail;
    const index_t p = d + (ones ? 1 : 0);
    if (groups <= 0) return;
    const Rows<T> rows{x, d, s0, s1, nullptr, w, ones, nullptr, 0, nullptr};
    auto passes =
        per_group<NormPass<T>>(groups, [&](index_t g) { return NormPass<T>(rows, M + g * p * p, p, 0, true, blas); });
    // the groups left out take no part in the sweep
    std::vector<int32_t> kept(codes, codes + n);
    for (auto& c : kept)
        if (c >= 0 && !use[c]) c = -1;
    std::vector<double> tmp(static_cast<std::size_t>(passes[0].block()));
    sweep_groups(x, n, d, s0, s1, kept.data(), groups, w, ones, passes[0].block(),
                 [&](index_t g, const Rows<T>& block, const double* B, index_t count) {
                     if (!passes[g].run_in_place(block, 0, count, tmp.data(), nullptr))
                         passes[g].run_rows(B, count, tmp.data(), nullptr);
                     for (index_t r = 0; r < count; ++r) out[block.idx[r]] = tmp[r];
                 });
}

}  // namespace veltrane
