// Products of the columns of small blocks of rows, summed in one fixed order: the Gram matrix of the rows (one
// triangle) and the squared norms of the rows times a small matrix (a triangular factor's inverse, say).
//
// A block holds the rows column by column: column j at B + j * ld, ld a multiple of kRowGroup, and every row from
// the block's last one up to the next multiple of kRowGroup, and every column from p up to the next multiple of
// kTile, zero. Each product is added by one fused multiply-add (fma_into: one rounding on every build), in an order
// that depends on nothing but the rows, so the results are the same bits at every instruction level (cpu_level.hpp).
//
// gram_add keeps, for every pair of columns a <= b, kLanes running sums: row r of a block goes to lane r % kLanes.
// They are carried from block to block and folded once by gram_fold, as (l0 + l1) + (l2 + l3). A zero row adds an
// exact zero to every lane, so blocks of any multiple of kRowGroup rows give the sums of one block of all their rows.
//
// tri_norms takes, for each row z of a block, the coordinates u_c = sum_j z_j M[j, c] (j ascending from a zero sum),
// M p x kq row-major with its columns padded to a multiple of kTile by zeros; out = sum of u_c^2 over c < k in
// ascending order. The coordinates are taken kTile at a time, two at a time first where kq leaves one or two over
// (with `upper`, the first coordinates sum the fewest terms: a narrow tile there costs least). With `last_out`, the
// square of u_{k-1} too; coordinates k <= c < kq have their squares summed per row (c ascending), and those sums
// added over the rows in order into the pass's total. With `upper`, M is upper triangular and u_c sums the terms
// j <= c alone (the same terms at every level; the rows are finite there, so a term left out would have added a
// zero).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstring>

#include "veltrane/cpu_level.hpp"
#include "veltrane/strided.hpp"

namespace veltrane {
namespace gram_detail {

typedef double v4 __attribute__((vector_size(32)));

constexpr index_t kLanes = 4;     // running sums of a pair of columns
constexpr index_t kRowGroup = 8;  // rows taken together by the passes (a block's rows are a multiple of it)
constexpr index_t kTile = 4;      // columns taken together

typedef double v4u __attribute__((vector_size(32), aligned(8), may_alias));  // read and written anywhere

// The four doubles from p, read or written in place.
inline __attribute__((always_inline)) const v4u& at(const double* p) { return *reinterpret_cast<const v4u*>(p); }
inline __attribute__((always_inline)) v4u& at(double* p) { return *reinterpret_cast<v4u*>(p); }

// Memory the caller reads next (the rows of its next block), fetched into the second-level cache a slice at a time
// while a kernel works on the block in hand, so that the reads from memory overlap the arithmetic. Fetching changes
// no value.
struct Ahead {
    const char* p = nullptr;
    index_t lines = 0;  // 64-byte lines from p

    // The lines a slice takes when the memory is fetched in `steps` slices (at least one).
    index_t per(index_t steps) const { return steps > 0 ? (lines + steps - 1) / steps : lines; }

    // Slice `step`: lines [step * per, (step + 1) * per) of them, `per` from per().
    inline __attribute__((always_inline)) void fetch(index_t step, index_t per) const {
        if (!p) return;
        const index_t a = step * per, b = std::min(a + per, lines);
        for (index_t l = a; l < b; ++l) __builtin_prefetch(p + l * 64, 0, 2);
    }
};

// Rows of p columns (p4: p rounded up to kTile) that a block holds so that it stays in the first-level cache.
inline index_t block_rows(index_t p4) {
    const index_t rows = (index_t(4096) / (p4 > 0 ? p4 : 1)) / kRowGroup * kRowGroup;
    return std::min<index_t>(std::max<index_t>(rows, kRowGroup), 1024);
}

// The columns a tile takes when `left` columns are left (up to the padding of p4): four, and six rather than four and
// two, so that every tile carries at least eight running sums; two where no more than two are left.
inline index_t tile_width(index_t left) { return left <= 2 ? 2 : left == 5 || left == 6 ? 6 : 4; }

// The sums of columns ca0 and ca1 by the W columns from cb on (ld apart), over nr rows, carried in the lanes at l0
// and l1 (kLanes values a pair, W pairs each; with `two` false, ca1 is ca0 and only l0 is written).
template <int Level, index_t W>
inline __attribute__((always_inline)) void gram_tile(const double* ca0, const double* ca1, const double* cb,
                                                     index_t ld, index_t nr, double* l0, double* l1, bool two) {
    v4 s0[W], s1[W];
    for (index_t t = 0; t < W; ++t) {
        s0[t] = at(l0 + t * kLanes);
        s1[t] = at(l1 + t * kLanes);
    }
    for (index_t r = 0; r < nr; r += kLanes) {
        const v4 x0 = at(ca0 + r), x1 = at(ca1 + r);
        for (index_t t = 0; t < W; ++t) {
            v4 y = at(cb + t * ld + r);
#ifdef VELTRANE_VECTOR_FMA
            if constexpr (Level >= kCpuAvx2) asm("" : "+x"(y));  // one load serves both products
#endif
            fma_into<Level>(s0[t], x0, y);
            fma_into<Level>(s1[t], x1, y);
        }
    }
    for (index_t t = 0; t < W; ++t) at(l0 + t * kLanes) = s0[t];
    if (two)
        for (index_t t = 0; t < W; ++t) at(l1 + t * kLanes) = s1[t];
}

// lanes (p4 x p4 pairs of kLanes values, row-major; pairs a <= b used) += the products of the columns of a block of
// nr rows (a multiple of kRowGroup): two columns a by a tile of columns b from column a on, as wide as tile_width
// says (a tile past the last column reads the zero columns of the padding; the pairs b < a are never read). Each
// pair's sums are the same whatever tile takes them.
template <int Level>
inline __attribute__((always_inline)) void gram_add(const double* B, index_t ld, index_t nr, index_t p,
                                                    double* lanes, const Ahead& ahead) {
    const index_t p4 = (p + kTile - 1) / kTile * kTile;
    index_t steps = 0, step = 0;  // the (pair, tile) steps, each fetching its slice of `ahead`
    for (index_t a = 0; a < p; a += 2)
        for (index_t b = a; b < p; b += tile_width(p - b)) ++steps;
    const index_t per = ahead.per(steps);
    for (index_t a = 0; a < p; a += 2) {
        const bool two = a + 1 < p;
        const double* ca0 = B + a * ld;
        const double* ca1 = two ? ca0 + ld : ca0;
        for (index_t b = a; b < p;) {
            ahead.fetch(step++, per);
            double* l0 = lanes + (a * p4 + b) * kLanes;
            double* l1 = two ? l0 + p4 * kLanes : l0;
            const index_t width = tile_width(p - b);
            if (width == 2)
                gram_tile<Level, 2>(ca0, ca1, B + b * ld, ld, nr, l0, l1, two);
            else if (width == 4)
                gram_tile<Level, 4>(ca0, ca1, B + b * ld, ld, nr, l0, l1, two);
            else
                gram_tile<Level, 6>(ca0, ca1, B + b * ld, ld, nr, l0, l1, two);
            b += width;
        }
    }
}

// G (p x p row-major, both triangles) from the lanes of gram_add.
inline void gram_fold(const double* lanes, index_t p, double* G) {
    const index_t p4 = (p + kTile - 1) / kTile * kTile;
    for (index_t a = 0; a < p; ++a)
        for (index_t b = a; b < p; ++b) {
            const double* l = lanes + (a * p4 + b) * kLanes;
            G[a * p + b] = G[b * p + a] = (l[0] + l[1]) + (l[2] + l[3]);
        }
}

// The coordinates c0..c0 + W - 1 of kRowGroup rows from row r of a block, u_c = sum_j z_j M[j, c], their squares
// added into sq (c < k), ex (k <= c < kq) and the last coordinate's square into last (see tri_norms).
template <int Level, index_t W>
inline __attribute__((always_inline)) void coordinates(const double* B, index_t ld, index_t r, index_t p,
                                                       const double* M, index_t c0, index_t k, index_t kq,
                                                       index_t kq4, bool upper, v4* sq, v4* ex, v4* last) {
    const v4 zero = {0.0, 0.0, 0.0, 0.0};
    v4 u[W][2];
    for (index_t t = 0; t < W; ++t) u[t][0] = u[t][1] = zero;
    const index_t jmax = upper ? std::min(p, c0) : p;
    for (index_t j = 0; j < jmax; ++j) {
        const double* z = B + j * ld + r;
        v4 z0 = at(z), z1 = at(z + kLanes);
#ifdef VELTRANE_VECTOR_FMA
        if constexpr (Level >= kCpuAvx2) asm("" : "+x"(z0), "+x"(z1));  // one load serves every product
#endif
        const double* m = M + j * kq4 + c0;
        for (index_t t = 0; t < W; ++t) {
            const v4 f = {m[t], m[t], m[t], m[t]};
            fma_into<Level>(u[t][0], z0, f);
            fma_into<Level>(u[t][1], z1, f);
        }
    }
    if (upper) {  // the tile's own rows of M: row c0 + i is zero left of column c0 + i, so its terms start there
#pragma GCC unroll 4
        for (index_t i = 0; i < W; ++i) {
            if (c0 + i >= p) break;
            const double* z = B + (c0 + i) * ld + r;
            const v4 z0 = at(z), z1 = at(z + kLanes);
            const double* m = M + (c0 + i) * kq4 + c0;
            for (index_t t = i; t < W; ++t) {
                const v4 f = {m[t], m[t], m[t], m[t]};
                fma_into<Level>(u[t][0], z0, f);
                fma_into<Level>(u[t][1], z1, f);
            }
        }
    }
    for (index_t t = 0; t < W; ++t) {
        const index_t c = c0 + t;
        if (c < k) {
            fma_into<Level>(sq[0], u[t][0], u[t][0]);
            fma_into<Level>(sq[1], u[t][1], u[t][1]);
            if (c == k - 1) last[0] = u[t][0] * u[t][0], last[1] = u[t][1] * u[t][1];
        } else if (c < kq) {
            fma_into<Level>(ex[0], u[t][0], u[t][0]);
            fma_into<Level>(ex[1], u[t][1], u[t][1]);
        }
    }
}

// The squared norms of rows [0, nb) of a block (nr of them, nb rounded up to kRowGroup) times M (p x kq4, kq4 a
// multiple of kTile): see the file comment. Returns the sum of the squares of coordinates k..kq - 1 of the rows.
template <int Level>
inline __attribute__((always_inline)) double tri_norms(const double* B, index_t ld, index_t nb, index_t nr,
                                                       index_t p, const double* M, index_t k, index_t kq,
                                                       index_t kq4, bool upper, double* out, double* last_out,
                                                       const Ahead& ahead) {
    double extra = 0.0;
    const index_t per = ahead.per(nr / kRowGroup);  // a slice of `ahead` fetched per group of rows
    for (index_t r = 0; r < nr; r += kRowGroup) {
        ahead.fetch(r / kRowGroup, per);
        const v4 zero = {0.0, 0.0, 0.0, 0.0};
        v4 sq[2] = {zero, zero}, ex[2] = {zero, zero}, last[2] = {zero, zero};
        index_t c0 = 0;
        if (kq % kTile == 1 || kq % kTile == 2) {  // the narrow tile first, where a triangle leaves it no row before
            coordinates<Level, 2>(B, ld, r, p, M, 0, k, kq, kq4, upper, sq, ex, last);
            c0 = 2;
        }
        for (; c0 < kq; c0 += kTile) coordinates<Level, kTile>(B, ld, r, p, M, c0, k, kq, kq4, upper, sq, ex, last);
        const index_t rows = std::min<index_t>(kRowGroup, nb - r);
        double s[kRowGroup], l[kRowGroup], e[kRowGroup];
        at(s) = sq[0], at(s + kLanes) = sq[1];
        at(l) = last[0], at(l + kLanes) = last[1];
        at(e) = ex[0], at(e + kLanes) = ex[1];
        for (index_t i = 0; i < rows; ++i) {
            out[r + i] = s[i];
            if (last_out) last_out[r + i] = l[i];
            extra += e[i];
        }
    }
    return extra;
}

// The builds: the baseline (fma_into a std::fma a lane) and AVX2 with FMA, chosen by cpu_level().
inline void gram_add_base(const double* B, index_t ld, index_t nr, index_t p, double* lanes, const Ahead& ahead) {
    gram_add<kCpuScalar>(B, ld, nr, p, lanes, ahead);
}

inline double tri_norms_base(const double* B, index_t ld, index_t nb, index_t nr, index_t p, const double* M,
                             index_t k, index_t kq, index_t kq4, bool upper, double* out, double* last_out,
                             const Ahead& ahead) {
    return tri_norms<kCpuScalar>(B, ld, nb, nr, p, M, k, kq, kq4, upper, out, last_out, ahead);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VELTRANE_GRAM_DISPATCH 1
__attribute__((target("avx2,fma"), flatten)) inline void gram_add_avx2(const double* B, index_t ld, index_t nr,
                                                                       index_t p, double* lanes,
                                                                       const Ahead& ahead) {
    gram_add<kCpuAvx2>(B, ld, nr, p, lanes, ahead);
}

__attribute__((target("avx2,fma"), flatten)) inline double tri_norms_avx2(const double* B, index_t ld, index_t nb,
                                                                          index_t nr, index_t p, const double* M,
                                                                          index_t k, index_t kq, index_t kq4,
                                                                          bool upper, double* out,
                                                                          double* last_out, const Ahead& ahead) {
    return tri_norms<kCpuAvx2>(B, ld, nb, nr, p, M, k, kq, kq4, upper, out, last_out, ahead);
}
#endif

inline void gram_add_block(const double* B, index_t ld, index_t nr, index_t p, double* lanes,
                           const Ahead& ahead = Ahead()) {
#ifdef VELTRANE_GRAM_DISPATCH
    if (cpu_level() >= kCpuAvx2) return gram_add_avx2(B, ld, nr, p, lanes, ahead);
#endif
    gram_add_base(B, ld, nr, p, lanes, ahead);
}

inline double tri_norms_block(const double* B, index_t ld, index_t nb, index_t nr, index_t p, const double* M,
                              index_t k, index_t kq, index_t kq4, bool upper, double* out, double* last_out,
                              const Ahead& ahead = Ahead()) {
#ifdef VELTRANE_GRAM_DISPATCH
    if (cpu_level() >= kCpuAvx2)
        return tri_norms_avx2(B, ld, nb, nr, p, M, k, kq, kq4, upper, out, last_out, ahead);
#endif
    return tri_norms_base(B, ld, nb, nr, p, M, k, kq, kq4, upper, out, last_out, ahead);
}

}  // namespace gram_detail
}  // namespace veltrane
