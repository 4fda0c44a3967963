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
// Rows are copied block by block into a small double buffer that stays in cache (a block of rows times p values),
// so X is read in place in its own type and layout, through the row positions idx (none: every row in order);
// nothing of the size of X is ever allocated. Every sum is taken in double.
//
// Both passes take a block of rows at a time, copied column by column into a buffer that stays in the first-level
// cache, and run the kernels of gram.hpp on it: pass 1 sums the products of every pair of columns (one triangle of
// G, in lanes folded at the end), pass 2 the coordinates of every row in M and their squares. Meanwhile the kernels
// fetch the rows of the next block into the cache, so that reading the rows from memory overlaps the arithmetic. Every sum has one fixed
// order of fused multiply-adds, so the scores are the same bits at every instruction level (cpu_level.hpp) and
// whatever the size of the blocks.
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
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "veltrane/gram.hpp"
#include "veltrane/strided.hpp"

namespace veltrane {

namespace leverage_detail {

using gram_detail::kRowGroup;
using gram_detail::kTile;

// n rounded up to a multiple of m.
inline index_t round_up(index_t n, index_t m) { return (n + m - 1) / m * m; }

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

// The d features of one row into o, o[j * step].
template <class T, bool Contig>
inline void put_features(const T* xi, index_t d, index_t s1, double sw, const double* scale, double* o,
                         index_t step) {
    if (scale) {
        for (index_t j = 0; j < d; ++j) o[j * step] = sw * (static_cast<double>(xi[Contig ? j : j * s1]) * scale[j]);
    } else {
        for (index_t j = 0; j < d; ++j) o[j * step] = sw * static_cast<double>(xi[Contig ? j : j * s1]);
    }
}

// Rows picked through idx are fetched this many rows ahead of their copy: the gaps between them defeat the
// processor's own prefetching, and the copy would wait on every row.
constexpr index_t kAhead = 8;

// The `rows` rows picked kAhead positions after position i on, fetched into the cache.
template <class T>
inline __attribute__((always_inline)) void fetch_ahead(const Rows<T>& r, index_t i, index_t rows = 4) {
    const index_t row_bytes = static_cast<index_t>(r.d * sizeof(T));
    for (index_t a = kAhead; a < kAhead + rows; ++a) {
        const char* ahead = reinterpret_cast<const char*>(r.x + r.idx[i + a] * r.s0);
        for (index_t o = 0; o < row_bytes; o += 64) __builtin_prefetch(ahead + o);
        __builtin_prefetch(ahead + row_bytes - 1);
    }
}

typedef double v4d __attribute__((vector_size(32)));
typedef long long v4l __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));

// Four values of a row from p, widened to double.
template <class T>
inline __attribute__((always_inline)) v4d load4(const T* p) {
    if constexpr (std::is_same<T, float>::value) {
        v4f f;
        std::memcpy(&f, p, sizeof(f));
        return __builtin_convertvector(f, v4d);
    } else {
        v4d v;
        std::memcpy(&v, p, sizeof(v));
        return v;
    }
}

// Columns j0..j0 + 3 of four rows (x[0..3], weighted by wv) into four columns of a block at o (o + c * ld):
// transposed in registers, one store a column.
// With `track`, the largest magnitudes of the sixteen values are folded into mx (NaN passed over).
template <class T>
inline __attribute__((always_inline)) void put_square(const T* const* x, index_t j0, v4d wv, bool weighted,
                                                      double* o, index_t ld, bool track, v4d& mx) {
    const v4d a0 = load4(x[0] + j0), a1 = load4(x[1] + j0), a2 = load4(x[2] + j0), a3 = load4(x[3] + j0);
    if (track) {
        constexpr long long kBare = 0x7fffffffffffffffLL;  // every bit but the sign
        const v4l bare = {kBare, kBare, kBare, kBare};
        auto fold = [&](v4d a) {
            const v4d m = reinterpret_cast<v4d>(reinterpret_cast<v4l>(a) & bare);
            mx = m > mx ? m : mx;
        };
        fold(a0), fold(a1), fold(a2), fold(a3);
    }
    const v4d t0 = __builtin_shuffle(a0, a1, v4l{0, 4, 2, 6}), t1 = __builtin_shuffle(a0, a1, v4l{1, 5, 3, 7});
    const v4d t2 = __builtin_shuffle(a2, a3, v4l{0, 4, 2, 6}), t3 = __builtin_shuffle(a2, a3, v4l{1, 5, 3, 7});
    const v4d c0 = __builtin_shuffle(t0, t2, v4l{0, 1, 4, 5}), c1 = __builtin_shuffle(t1, t3, v4l{0, 1, 4, 5});
    const v4d c2 = __builtin_shuffle(t0, t2, v4l{2, 3, 6, 7}), c3 = __builtin_shuffle(t1, t3, v4l{2, 3, 6, 7});
    using gram_detail::at;
    if (weighted) {
        at(o) = c0 * wv, at(o + ld) = c1 * wv, at(o + 2 * ld) = c2 * wv, at(o + 3 * ld) = c3 * wv;
    } else {
        at(o) = c0, at(o + ld) = c1, at(o + 2 * ld) = c2, at(o + 3 * ld) = c3;
    }
}

// The square roots of the weights of rows i..i + 3 (ones without weights): four at a time at level kCpuAvx2, the
// same correctly rounded roots as std::sqrt takes one at a time.
template <int Level, class T>
inline __attribute__((always_inline)) v4d root_weights(const Rows<T>& r, index_t i) {
#ifdef VELTRANE_VECTOR_FMA
    if constexpr (Level >= kCpuAvx2)
        if (r.w) {
            v4d w;
            std::memcpy(&w, r.w + i, sizeof(w));
            return __builtin_ia32_sqrtpd256(w);
        }
#endif
    return v4d{r.sqrt_w(i), r.sqrt_w(i + 1), r.sqrt_w(i + 2), r.sqrt_w(i + 3)};
}

// Rows [start, stop) into the block, as `gather` says. Four contiguous rows without a scale at a time: each column
// gets four neighbouring values at once, at level kCpuAvx2 by squares of four columns transposed in registers. Every
// level writes the same values, sqrt(w_i) * x_ij (the value itself with unit weights), so the sums read the same
// block. With `big`, the largest magnitude of a feature value copied is folded into *big as the values are loaded.
template <class T, bool Contig, int Level>
void gather_rows(const Rows<T>& r, index_t start, index_t stop, double* buf, index_t ld, double* big) {
    constexpr bool squares = Level >= kCpuAvx2 && (std::is_same<T, float>::value || std::is_same<T, double>::value);
    const bool track = big != nullptr;
    v4d mx = {0.0, 0.0, 0.0, 0.0};
    double most = track ? *big : 0.0;
    index_t b = 0;
    if (Contig && !r.scale) {
        for (; b + 4 <= stop - start; b += 4) {
            const index_t i = start + b;
            if (r.idx && i + kAhead + 3 < stop) fetch_ahead(r, i);
            const T* x[4] = {r.x + r.row(i) * r.s0, r.x + r.row(i + 1) * r.s0, r.x + r.row(i + 2) * r.s0,
                             r.x + r.row(i + 3) * r.s0};
            const v4d wv = root_weights<Level>(r, i);
            double* o = buf + b;
            index_t j = 0;
            if constexpr (squares)
                for (; j + 4 <= r.d; j += 4, o += 4 * ld) put_square(x, j, wv, r.w != nullptr, o, ld, track, mx);
            for (; j < r.d; ++j, o += ld)
                for (index_t q = 0; q < 4; ++q) {
                    const double v = static_cast<double>(x[q][j]);
                    o[q] = wv[q] * v;
                    if (track) most = std::fabs(v) > most ? std::fabs(v) : most;
                }
            if (r.ones) {  // the extra columns of the four rows
                gram_detail::at(o) = wv;
                o += ld;
            }
            for (index_t q = 0; q < r.m; ++q, o += ld) {
                v4d t = {r.tail[r.row(i) * r.m + q], r.tail[r.row(i + 1) * r.m + q], r.tail[r.row(i + 2) * r.m + q],
                         r.tail[r.row(i + 3) * r.m + q]};
                gram_detail::at(o) = r.w ? t * wv : t;
            }
        }
    }
    for (; b < stop - start; ++b) {
        const index_t i = start + b;
        if (Contig && r.idx && i + kAhead < stop) fetch_ahead(r, i, 1);
        const double sw = r.sqrt_w(i);
        put_features<T, Contig>(r.x + r.row(i) * r.s0, r.d, r.s1, sw, r.scale, buf + b, ld);
        put_extra(r, i, sw, r.d, buf + r.d * ld + b, ld);
        if (track) most = largest_magnitude(r.x + r.row(i) * r.s0, r.d, r.s1, most);
    }
    if (track) {
        for (index_t q = 0; q < 4; ++q) most = mx[q] > most ? mx[q] : most;
        *big = most;
    }
}

#ifdef VELTRANE_GRAM_DISPATCH
template <class T>
__attribute__((target("avx2,fma"), flatten)) void gather_rows_avx2(const Rows<T>& r, index_t start, index_t stop,
                                                                   double* buf, index_t ld, double* big) {
    gather_rows<T, true, kCpuAvx2>(r, start, stop, buf, ld, big);
}
#endif

// Rows [start, stop) of the augmented matrix into buf column by column (column j at buf + j * ld); with `big`, the
// larger of *big and the largest magnitude of a feature value copied (NaN passed over) into *big.
template <class T>
void gather(const Rows<T>& r, index_t start, index_t stop, double* buf, index_t ld, double* big = nullptr) {
#ifdef VELTRANE_GRAM_DISPATCH
    if constexpr (std::is_same<T, float>::value || std::is_same<T, double>::value)
        if (r.s1 == 1 && !r.scale && cpu_level() >= kCpuAvx2)
            return gather_rows_avx2(r, start, stop, buf, ld, big);
#endif
    if (r.s1 == 1)
        gather_rows<T, true, kCpuScalar>(r, start, stop, buf, ld, big);
    else
        gather_rows<T, false, kCpuScalar>(r, start, stop, buf, ld, big);
}

// The memory of rows [start, stop), to be fetched while the block before them is summed: rows read in order from
// one run of memory (a matrix in row order, or a slice of a few of its columns); none otherwise (rows picked through
// positions are fetched by the copy itself, and columns far apart are left to the processor).
template <class T>
gram_detail::Ahead rows_ahead(const Rows<T>& r, index_t start, index_t stop) {
    gram_detail::Ahead a;
    if (r.idx || r.s1 != 1 || r.s0 > 2 * r.d || stop <= start) return a;
    const char* first = reinterpret_cast<const char*>(r.x + start * r.s0);
    const char* end = reinterpret_cast<const char*>(r.x + (stop - 1) * r.s0 + r.d);
    a.p = reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(first) & ~std::uintptr_t(63));
    a.lines = static_cast<index_t>((end - a.p + 63) / 64);
    return a;
}

// Zeros rows [nb, next multiple of kRowGroup) of the p columns of a block (column j at B + j * ld); returns that
// multiple.
inline index_t pad_rows(double* B, index_t ld, index_t p, index_t nb) {
    const index_t nr = round_up(nb, kRowGroup);
    if (nr > nb)
        for (index_t j = 0; j < p; ++j) std::fill(B + j * ld + nb, B + j * ld + nr, 0.0);
    return nr;
}

// Rows per block of p columns.
inline index_t rows_per_block(index_t p) { return gram_detail::block_rows(round_up(p, kTile)); }

// The Gram matrix of the scored rows, added block by block (pass 1). `add(start, stop)` takes one block of at most
// block() consecutive scored rows; `add_columns(B, nb)` one block already copied (nb rows, column j at B + j *
// block(), the columns from the width up to a multiple of kTile zero), whose rows past nb it zeros; `finish` writes G
// (p x p row-major, both triangles). The same blocks in the same order give the same bits, however the calls are
// interleaved with those of other sums.
template <class T>
class GramSum {
  public:
    GramSum(const Rows<T>& rows, double* G)
        : rows_(rows), G_(G), p_(rows.width()), p4_(round_up(p_, kTile)), block_(rows_per_block(p_)),
          lanes_(static_cast<std::size_t>(p4_ * p4_ * gram_detail::kLanes), 0.0) {}

    index_t block() const { return block_; }
    const Rows<T>& rows() const { return rows_; }

    // `next`: the rows to fetch meanwhile (see rows_ahead); `big`: as `gather` takes it
    void add(index_t start, index_t stop, const gram_detail::Ahead& next = gram_detail::Ahead(),
             double* big = nullptr) {
        gather(rows_, start, stop, scratch(), block_, big);
        add_columns(scratch(), stop - start, next);
    }

    void add_columns(double* B, index_t nb, const gram_detail::Ahead& next = gram_detail::Ahead()) {
        if (p_ == 0 || nb == 0) return;
        gram_detail::gram_add_block(B, block_, pad_rows(B, block_, p_, nb), p_, lanes_.data(), next);
    }

    void finish() { gram_detail::gram_fold(lanes_.data(), p_, G_); }

  private:
    // a block of copied rows, made at its first use (the grouped passes hand in blocks they copied themselves)
    double* scratch() {
        if (buf_.empty()) buf_.assign(static_cast<std::size_t>(p4_ * block_), 0.0);
        return buf_.data();
    }

    const Rows<T> rows_;
    double* G_;
    const index_t p_, p4_, block_;
    std::vector<double> lanes_, buf_;
};

// The squared norms of the scored rows times M (pass 2), block by block: `run(start, stop, out, last_out)` writes
// out[r] = || r_{start + r} M[:, :k] ||^2 for the rows of one block of at most block() rows (and last_out[r], the
// square of coordinate k - 1, when given); `run_columns(B, nb, out, last_out)` the same of a block already copied
// (as GramSum::add_columns takes it). M is p x (k + q) row-major; the squares of its q trailing coordinates are
// summed over every row into extra_sq() (the residual of columns a basis leaves out, say). With `upper` M is upper
// triangular (k == p, q == 0) and only its upper triangle is read.
template <class T>
class NormPass {
  public:
    NormPass(const Rows<T>& rows, const double* M, index_t k, index_t q, bool upper)
        : rows_(rows), p_(rows.width()), k_(k), kq_(k + q), kq4_(round_up(k + q, kTile)), upper_(upper),
          block_(rows_per_block(p_)), Mc_(static_cast<std::size_t>(p_ * kq4_), 0.0) {
        for (index_t j = 0; j < p_; ++j)
            for (index_t c = upper_ ? j : 0; c < kq_; ++c) Mc_[j * kq4_ + c] = M[j * kq_ + c];
    }

    index_t block() const { return block_; }
    const Rows<T>& rows() const { return rows_; }
    double extra_sq() const { return extra_sq_; }

    void run(index_t start, index_t stop, double* out, double* last_out,
             const gram_detail::Ahead& next = gram_detail::Ahead()) {
        gather(rows_, start, stop, scratch(), block_);
        run_columns(scratch(), stop - start, out, last_out, next);
    }

    void run_columns(double* B, index_t nb, double* out, double* last_out,
                     const gram_detail::Ahead& next = gram_detail::Ahead()) {
        if (nb == 0) return;
        if (kq_ == 0 || p_ == 0) {  // no coordinates: every norm is zero
            std::fill(out, out + nb, 0.0);
            if (last_out) std::fill(last_out, last_out + nb, 0.0);
            return;
        }
        const index_t nr = pad_rows(B, block_, p_, nb);
        extra_sq_ += gram_detail::tri_norms_block(B, block_, nb, nr, p_, Mc_.data(), k_, kq_, kq4_, upper_, out,
                                                  k_ > 0 ? last_out : nullptr, next);
    }

  private:
    double* scratch() {
        if (buf_.empty()) buf_.assign(static_cast<std::size_t>(round_up(p_, kTile) * block_), 0.0);
        return buf_.data();
    }

    const Rows<T> rows_;
    const index_t p_, k_, kq_, kq4_;
    const bool upper_;
    const index_t block_;
    std::vector<double> Mc_, buf_;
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
// every group, goes to `full(g, rows, B, count)`: `rows` reads the block's rows through their positions, B holds
// their copy (column by column, `block` apart). The blocks are those a pass over the group's own row positions would
// take, so each group's result has the bits of that pass; X is read once and in order, however many groups there
// are.
template <class T, class Full>
void sweep_groups(const T* x, index_t n, index_t d, index_t s0, index_t s1, const int32_t* codes, index_t groups,
                  const double* w, bool ones, index_t block, const Full& full) {
    const index_t p = d + (ones ? 1 : 0), p4 = round_up(p, kTile);
    std::vector<index_t> count(static_cast<std::size_t>(groups), 0), pos(static_cast<std::size_t>(groups * block));
    std::vector<double> wb(w ? static_cast<std::size_t>(groups * block) : 0);
    std::vector<double> buf(static_cast<std::size_t>(groups * block * p4), 0.0);
    auto flush = [&](index_t g) {
        const Rows<T> rows{x, d, s0, s1, pos.data() + g * block, w ? wb.data() + g * block : nullptr, ones,
                           nullptr, 0, nullptr};
        full(g, rows, buf.data() + g * block * p4, count[g]);
        count[g] = 0;
    };
    for (index_t i = 0; i < n; ++i) {
        const int32_t g = codes[i];
        if (g < 0) continue;
        const index_t c = count[g];
        const double sw = w ? std::sqrt(w[i]) : 1.0;
        double* o = buf.data() + g * block * p4 + c;
        if (s1 == 1)
            put_features<T, true>(x + i * s0, d, s1, sw, nullptr, o, block);
        else
            put_features<T, false>(x + i * s0, d, s1, sw, nullptr, o, block);
        if (ones) o[d * block] = sw;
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
// size of a feature value it read (NaN passed over; 0 with none), taken as the values are copied into the blocks.
template <class T>
void leverage_gram(const T* x, index_t n, index_t d, index_t s0, index_t s1, const index_t* idx, const double* w,
                   bool ones, const double* tail, index_t m, const double* scale, double* G,
                   double* largest = nullptr) {
    using namespace leverage_detail;
    GramSum<T> sum({x, d, s0, s1, idx, w, ones, tail, m, scale}, G);
    double big = 0.0;
    for (index_t start = 0; start < n; start += sum.block()) {
        const index_t stop = std::min(n, start + sum.block());
        sum.add(start, stop, rows_ahead(sum.rows(), stop, std::min(n, stop + sum.block())),
                largest ? &big : nullptr);
    }
    sum.finish();
    if (largest) *largest = big;
}

inline void residual_capped(double* h, double* last, index_t n, double cc, const double* w, double w_sum,
                            index_t n_all);
inline void residual_roots(const double* h, double* last, index_t n);

// Pass 2: out[i] = || r_i M[:, :k] ||^2 for M (p x (k + q) row-major). With `upper` M is upper triangular (k == p,
// q == 0) and only its upper triangle is read. With `last_out`, also last_out[i] = (r_i M)[k - 1]^2, the square of
// the last coordinate, read in the same pass (for R^-1 as M: the row's share of the part of the last column that
// the others leave out). With `round32`, every out[i] is rounded to the nearest float32 value as its block is
// written, while the block is still in cache (the values a rounding of the whole array afterwards gives; last_out
// is left in double). With `roots` (and last_out), each block then takes the regression residual's cap (where `cc`
// is not negative: residual_capped of every row with the squared cap cc, the weights cap_w, null for unit weights,
// and their sum cap_w_sum) and roots (residual_roots) while in cache: the values both passes over the whole arrays
// afterwards give, row by row. Returns the sum over every row of the squares of the q trailing coordinates.
template <class T>
double leverage_norms(const T* x, index_t n, index_t d, index_t s0, index_t s1, const index_t* idx, const double* w,
                      bool ones, const double* tail, index_t m, const double* scale, const double* M, index_t k,
                      bool upper, double* out, double* last_out = nullptr, index_t q = 0, bool round32 = false,
                      bool roots = false, double cc = -1.0, const double* cap_w = nullptr, double cap_w_sum = 0.0) {
    using namespace leverage_detail;
    NormPass<T> pass({x, d, s0, s1, idx, w, ones, tail, m, scale}, M, k, q, upper);
    roots = roots && last_out && k > 0;
    for (index_t start = 0; start < n; start += pass.block()) {
        const index_t stop = std::min(n, start + pass.block());
        pass.run(start, stop, out + start, last_out ? last_out + start : nullptr,
                 rows_ahead(pass.rows(), stop, std::min(n, stop + pass.block())));
        if (round32)
            for (index_t i = start; i < stop; ++i) out[i] = static_cast<double>(static_cast<float>(out[i]));
        if (roots) {
            if (cc >= 0.0)
                residual_capped(out + start, last_out + start, stop - start, cc, cap_w ? cap_w + start : nullptr,
                                cap_w_sum, n);
            residual_roots(out + start, last_out + start, stop - start);
        }
    }
    return pass.extra_sq();
}

// Pass 1 for every group of rows at once: G_g (p x p, at G + g * p * p) of the augmented rows i with codes[i] == g
// (rows of a negative code are skipped), in one sweep over X, and the number of rows of every group into sizes; w
// (one weight per row of X) or none. Each G_g has the bits leverage_gram gives with the group's row positions
// (ascending) as idx and their weights.
template <class T>
void leverage_gram_groups(const T* x, index_t n, index_t d, index_t s0, index_t s1, const int32_t* codes,
                          index_t groups, const double* w, bool ones, double* G, index_t* sizes) {
    using namespace leverage_detail;
    const index_t p = d + (ones ? 1 : 0);
    if (groups <= 0) return;
    const Rows<T> rows{x, d, s0, s1, nullptr, w, ones, nullptr, 0, nullptr};
    auto sums = per_group<GramSum<T>>(groups, [&](index_t g) { return GramSum<T>(rows, G + g * p * p); });
    std::fill(sizes, sizes + groups, 0);
    sweep_groups(x, n, d, s0, s1, codes, groups, w, ones, sums[0].block(),
                 [&](index_t g, const Rows<T>&, double* B, index_t count) {
                     sizes[g] += count;
                     sums[g].add_columns(B, count);
                 });
    for (auto& sum : sums) sum.finish();
}

// Pass 2 for every group at once: out[i] = || r_i M_g ||^2 for the rows i of group g = codes[i], M_g (p x p, at
// M + g * p * p) upper triangular; rows of a negative code, or of a group whose use[g] is 0, are left as they are.
template <class T>
void leverage_norms_groups(const T* x, index_t n, index_t d, index_t s0, index_t s1, const int32_t* codes,
                           index_t groups, const double* w, bool ones, const double* M, const unsigned char* use,
                           double* out) {
    using namespace leverage_detail;
    const index_t p = d + (ones ? 1 : 0);
    if (groups <= 0) return;
    const Rows<T> rows{x, d, s0, s1, nullptr, w, ones, nullptr, 0, nullptr};
    auto passes =
        per_group<NormPass<T>>(groups, [&](index_t g) { return NormPass<T>(rows, M + g * p * p, p, 0, true); });
    // the groups left out take no part in the sweep
    std::vector<int32_t> kept(codes, codes + n);
    for (auto& c : kept)
        if (c >= 0 && !use[c]) c = -1;
    std::vector<double> tmp(static_cast<std::size_t>(passes[0].block()));
    sweep_groups(x, n, d, s0, s1, kept.data(), groups, w, ones, passes[0].block(),
                 [&](index_t g, const Rows<T>& block, double* B, index_t count) {
                     passes[g].run_columns(B, count, tmp.data(), nullptr);
                     for (index_t r = 0; r < count; ++r) out[block.idx[r]] = tmp[r];
                 });
}

// The regression residual's cap (sens_reg's _cap), one pass over the n rows: every share q_i (last) at most its
// bound, cc / n_all (n_all the rows of the whole pass, of which these n are a part: every row where the call takes
// them all), or cc w_i / w_sum with weights w, as numpy's minimum takes it (a NaN on either side gives NaN), and h_i
// less what the share loses (less an exact zero where the share is within its bound).
// The regression residual's mix (sens_reg's _residual_mix), in two passes over the n rows: residual_roots writes
// t_i = sqrt(max(h_i - q_i, 0) q_i) over the shares q (last), a NaN kept as numpy's maximum keeps it;
// residual_mixed writes the float32 value of share h_i + factor t_i over t. Four rows a vector in the AVX2 build,
// a row at a time in the baseline: the same correctly rounded operations, so the same values at every level.
namespace residual_detail {

template <int Level>
inline __attribute__((always_inline)) void capped(double* h, double* last, index_t n, double cc, const double* w,
                                                  double w_sum, index_t n_all) {
    const double u = cc / static_cast<double>(n_all);
    index_t i = 0;
#ifdef VELTRANE_VECTOR_FMA
    if constexpr (Level >= kCpuAvx2) {
        typedef double v4d __attribute__((vector_size(32)));
        const v4d uv = {u, u, u, u};
        for (; i + 4 <= n; i += 4) {
            v4d hv, v, b;
            std::memcpy(&hv, h + i, sizeof(v4d));
            std::memcpy(&v, last + i, sizeof(v4d));
            if (w) {
                std::memcpy(&b, w + i, sizeof(v4d));
                b = cc * b / w_sum;
                b = (v != v) | (v < b) ? v : b;
            } else {
                b = v >= uv ? uv : v;
            }
            hv = hv - (v - b);
            std::memcpy(last + i, &b, sizeof(v4d));
            std::memcpy(h + i, &hv, sizeof(v4d));
        }
    }
#endif
    for (; i < n; ++i) {
        const double v = last[i];
        double b;
        if (w) {
            b = cc * w[i] / w_sum;
            b = (v != v || v < b) ? v : b;
        } else {
            b = v >= u ? u : v;
        }
        last[i] = b;
        h[i] = h[i] - (v - b);
    }
}

template <int Level>
inline __attribute__((always_inline)) void roots(const double* h, double* last, index_t n) {
    index_t i = 0;
#ifdef VELTRANE_VECTOR_FMA
    if constexpr (Level >= kCpuAvx2) {
        typedef double v4d __attribute__((vector_size(32)));
        const v4d zero = {0.0, 0.0, 0.0, 0.0};
        for (; i + 4 <= n; i += 4) {
            v4d hv, q;
            std::memcpy(&hv, h + i, sizeof(v4d));
            std::memcpy(&q, last + i, sizeof(v4d));
            v4d v = hv - q;
            v = v < zero ? zero : v;
            v = __builtin_ia32_sqrtpd256(v * q);
            std::memcpy(last + i, &v, sizeof(v4d));
        }
    }
#endif
    for (; i < n; ++i) {
        double v = h[i] - last[i];
        if (v < 0.0) v = 0.0;
        last[i] = std::sqrt(v * last[i]);
    }
}

template <int Level>
inline __attribute__((always_inline)) void mixed(const double* h, double* last, index_t n, double share,
                                                 double factor) {
    index_t i = 0;
#ifdef VELTRANE_VECTOR_FMA
    if constexpr (Level >= kCpuAvx2) {
        typedef double v4d __attribute__((vector_size(32)));
        typedef float v4f __attribute__((vector_size(16)));
        for (; i + 4 <= n; i += 4) {
            v4d hv, t;
            std::memcpy(&hv, h + i, sizeof(v4d));
            std::memcpy(&t, last + i, sizeof(v4d));
            const v4d v = __builtin_convertvector(__builtin_convertvector(hv * share + t * factor, v4f), v4d);
            std::memcpy(last + i, &v, sizeof(v4d));
        }
    }
#endif
    for (; i < n; ++i) last[i] = static_cast<float>(h[i] * share + last[i] * factor);
}

inline void capped_base(double* h, double* last, index_t n, double cc, const double* w, double w_sum,
                        index_t n_all) {
    capped<kCpuScalar>(h, last, n, cc, w, w_sum, n_all);
}
inline void roots_base(const double* h, double* last, index_t n) { roots<kCpuScalar>(h, last, n); }
inline void mixed_base(const double* h, double* last, index_t n, double share, double factor) {
    mixed<kCpuScalar>(h, last, n, share, factor);
}

#ifdef VELTRANE_GRAM_DISPATCH
__attribute__((target("avx2,fma"), flatten)) inline void capped_avx2(double* h, double* last, index_t n, double cc,
                                                                     const double* w, double w_sum, index_t n_all) {
    capped<kCpuAvx2>(h, last, n, cc, w, w_sum, n_all);
}
__attribute__((target("avx2,fma"), flatten)) inline void roots_avx2(const double* h, double* last, index_t n) {
    roots<kCpuAvx2>(h, last, n);
}
__attribute__((target("avx2,fma"), flatten)) inline void mixed_avx2(const double* h, double* last, index_t n,
                                                                    double share, double factor) {
    mixed<kCpuAvx2>(h, last, n, share, factor);
}
#endif

}  // namespace residual_detail

inline void residual_capped(double* h, double* last, index_t n, double cc, const double* w, double w_sum,
                            index_t n_all) {
#ifdef VELTRANE_GRAM_DISPATCH
    if (cpu_level() >= kCpuAvx2) return residual_detail::capped_avx2(h, last, n, cc, w, w_sum, n_all);
#endif
    residual_detail::capped_base(h, last, n, cc, w, w_sum, n_all);
}

inline void residual_capped(double* h, double* last, index_t n, double cc, const double* w, double w_sum) {
    residual_capped(h, last, n, cc, w, w_sum, n);
}

inline void residual_roots(const double* h, double* last, index_t n) {
#ifdef VELTRANE_GRAM_DISPATCH
    if (cpu_level() >= kCpuAvx2) return residual_detail::roots_avx2(h, last, n);
#endif
    residual_detail::roots_base(h, last, n);
}

inline void residual_mixed(const double* h, double* last, index_t n, double share, double factor) {
#ifdef VELTRANE_GRAM_DISPATCH
    if (cpu_level() >= kCpuAvx2) return residual_detail::mixed_avx2(h, last, n, share, factor);
#endif
    residual_detail::mixed_base(h, last, n, share, factor);
}

}  // namespace veltrane
