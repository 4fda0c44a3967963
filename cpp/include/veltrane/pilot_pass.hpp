// Scores of two-class rows against a pilot logistic model, in one pass over the rows.
//
// The pilot gives every row x (d features) two numbers, read off one affine map u = c + x B of d + 2
// outputs:
//   - u[0..d]: the row's coordinates in the metric of the pilot's Hessian, u = z L^-T with L the Cholesky
//     factor of H and z = [(x - mu) / sd, 1]; the caller folds the standardisation into B and c, so the
//     rows are read as they are.  L^-T is upper triangular and a row scaling keeps it so: output j of the
//     coordinates takes features 0..j only (B[k, j] = 0 for k > j), which halves the work;
//   - u[d + 1]: the linear predictor eta = z beta (every feature).
// From them, with q = |u[0..d]|^2 the row's quadratic form x' H^-1 x and p = 1 / (1 + e^-eta):
//   leverage[i] = w[i] * q,      misfit[i] = w[i] * |t[i] - p| * sqrt(q)      (t[i] the 0/1 class code)
// and the totals of both.
//
// Rows are taken kDenseRows at a time and turned into doubles, feature-major, in a buffer that stays in cache;
// the outputs are then summed in tiles of a few outputs by a few rows (one running sum per row and output,
// the constant first, then the features in ascending order), so the inner loops run across rows in vector
// registers, each feature loaded once for several outputs, and every row's values depend on that row alone,
// in a fixed order, each product added in one fused multiply-add (one rounding, on every build: see fma_into in
// cpu_level.hpp).  |t - p| is taken as the other class's probability 1 / (1 + e^(+-eta)): one exponential
// and no difference of two numbers close to 1.  The totals are added in row order.  Asked for it, the pass also
// finds the largest size of the cells it reads (NaN passed over), off each block while it is in cache.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "veltrane/cpu_level.hpp"
#include "veltrane/strided.hpp"

namespace veltrane {

namespace pilot_detail {

constexpr index_t kRows = 96;  // rows per block of the compressed rows' scores (BlockFinish)
// rows per block of the dense pass: small enough that a block's doubles and the coefficients' vectors of rows of a few
// tens of features stay in the first level of cache together; not a power of two, whose stride would map every
// feature's rows to the same cache sets
constexpr index_t kDenseRows = 48;
constexpr index_t kWideFeatures = 64;  // up to this many features, the AVX2 pass's coefficients (<= 140 KB) as vectors

// Groups of rows of contiguous doubles go into buf (feature-major) by a transposition in vector registers: each row
// read as one vector, rounds of two-source shuffles, each feature written as one vector, where a row's values would
// otherwise be written one at a time, a feature's row apart. For the vector builds: eight rows in 512-bit registers
// (AVX-512) or four in 256-bit ones (AVX2). A transposition copies values: every build reads the same doubles.
// (With a compiler that has __builtin_shufflevector: GCC 12 on, clang.)
#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector)
#define VELTRANE_PILOT_TRANSPOSE 1
#endif
#endif

#ifdef VELTRANE_PILOT_TRANSPOSE
// Eight rows (features k0..k0 + kk - 1, kk <= 8) into buf at rows r0..r0 + 7 of the block. `past`: reading eight
// values of every row from k0 on stays within the array even where a row has fewer (rows follow); else the values
// are copied one by one.
inline void transpose_rows8(const double* const* rows, index_t k0, index_t kk, bool past, double* buf, index_t r0) {
    typedef double vd __attribute__((vector_size(64)));
    vd v[8];
    for (int r = 0; r < 8; ++r) {
        if (kk == 8 || past) {
            std::memcpy(&v[r], rows[r] + k0, sizeof(vd));
        } else {
            v[r] = vd{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
            std::memcpy(&v[r], rows[r] + k0, static_cast<size_t>(kk) * sizeof(double));
        }
    }
    vd t[8], u[8];
    for (int r = 0; r < 8; r += 2) {  // t[r]: the even features of rows r and r + 1 side by side, t[r + 1] the odd
        t[r] = __builtin_shufflevector(v[r], v[r + 1], 0, 8, 2, 10, 4, 12, 6, 14);
        t[r + 1] = __builtin_shufflevector(v[r], v[r + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
    for (int h = 0; h < 8; h += 4) {  // u[h + f]: features f and f + 4 of rows h..h + 3
        u[h] = __builtin_shufflevector(t[h], t[h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[h + 2] = __builtin_shufflevector(t[h], t[h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[h + 1] = __builtin_shufflevector(t[h + 1], t[h + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[h + 3] = __builtin_shufflevector(t[h + 1], t[h + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (index_t f = 0; f < 4; ++f) {  // features f and f + 4 of the eight rows
        const vd a = __builtin_shufflevector(u[f], u[f + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        const vd b = __builtin_shufflevector(u[f], u[f + 4], 4, 5, 6, 7, 12, 13, 14, 15);
        if (f < kk) std::memcpy(buf + (k0 + f) * kDenseRows + r0, &a, sizeof(vd));
        if (f + 4 < kk) std::memcpy(buf + (k0 + f + 4) * kDenseRows + r0, &b, sizeof(vd));
    }
}

// Four rows (features k0..k0 + kk - 1, kk <= 4) into buf at rows r0..r0 + 3 of the block; `past` as for
// transpose_rows8.
inline void transpose_rows4(const double* const* rows, index_t k0, index_t kk, bool past, double* buf, index_t r0) {
    typedef double vd __attribute__((vector_size(32)));
    typedef double vdu __attribute__((vector_size(32), aligned(8), may_alias));  // read and written anywhere
    vd v[4];
    for (int r = 0; r < 4; ++r) {
        if (kk == 4 || past) {
            v[r] = *reinterpret_cast<const vdu*>(rows[r] + k0);
        } else {
            double part[4] = {0.0, 0.0, 0.0, 0.0};
            std::memcpy(part, rows[r] + k0, static_cast<size_t>(kk) * sizeof(double));
            v[r] = vd{part[0], part[1], part[2], part[3]};
        }
    }
    const vd v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3];
    // the even and the odd features of rows 0 and 1 side by side, then those of rows 2 and 3
    const vd e01 = __builtin_shufflevector(v0, v1, 0, 4, 2, 6), o01 = __builtin_shufflevector(v0, v1, 1, 5, 3, 7);
    const vd e23 = __builtin_shufflevector(v2, v3, 0, 4, 2, 6), o23 = __builtin_shufflevector(v2, v3, 1, 5, 3, 7);
    double* out = buf + k0 * kDenseRows + r0;
    *reinterpret_cast<vdu*>(out) = __builtin_shufflevector(e01, e23, 0, 1, 4, 5);
    if (kk > 1) *reinterpret_cast<vdu*>(out + kDenseRows) = __builtin_shufflevector(o01, o23, 0, 1, 4, 5);
    if (kk > 2) *reinterpret_cast<vdu*>(out + 2 * kDenseRows) = __builtin_shufflevector(e01, e23, 2, 3, 6, 7);
    if (kk > 3) *reinterpret_cast<vdu*>(out + 3 * kDenseRows) = __builtin_shufflevector(o01, o23, 2, 3, 6, 7);
}
#endif

// Rows start..start + m of X into buf, feature-major (buf[k * kDenseRows + r]), as doubles.  The loops follow the
// smaller stride so that rows of either memory order are read in sequence (the pass asks for the next block's rows
// while this one is scored).  With `Group` rows (8: the AVX-512 build, 4: the AVX2 one), whole groups of
// rows of contiguous doubles go through transpose_rows8 or transpose_rows4.
template <class T, int Group = 0>
inline void load_block(const Matrix<T>& X, index_t start, index_t m, double* buf) {
    const index_t d = X.d;
    if (X.s1 == 1) {
#ifdef VELTRANE_PILOT_TRANSPOSE
        if constexpr (Group > 0 && std::is_same<T, double>::value) {
            if (m % Group == 0 && X.s0 > 0) {
                const index_t end = (X.n - 1) * X.s0 + d;  // one past the array's last value
                for (index_t r0 = 0; r0 < m; r0 += Group) {
                    const double* rows[Group];
                    for (index_t r = 0; r < Group; ++r) rows[r] = X.row(start + r0 + r);
                    const index_t last = (start + r0 + Group - 1) * X.s0;  // where the group's last row starts
                    for (index_t k0 = 0; k0 < d; k0 += Group) {
                        const index_t kk = d - k0 < Group ? d - k0 : Group;
                        const bool past = last + k0 + Group <= end;
                        if constexpr (Group == 8)
                            transpose_rows8(rows, k0, kk, past, buf, r0);
                        else
                            transpose_rows4(rows, k0, kk, past, buf, r0);
                    }
                }
                return;
            }
        }
#endif
        for (index_t r = 0; r < m; ++r) {
            const T* row = X.row(start + r);
            for (index_t k = 0; k < d; ++k) buf[k * kDenseRows + r] = double(row[k]);
        }
    } else if (X.s1 <= X.s0 && X.s0 != 1) {
        for (index_t r = 0; r < m; ++r) {
            const T* row = X.row(start + r);
            for (index_t k = 0; k < d; ++k) buf[k * kDenseRows + r] = double(row[k * X.s1]);
        }
    } else {
        for (index_t k = 0; k < d; ++k) {
            const T* col = X.p + start * X.s0 + k * X.s1;
            double* b = buf + k * kDenseRows;
            for (index_t r = 0; r < m; ++r) b[r] = double(col[r * X.s0]);
        }
    }
}

// Vectors of Bytes bytes of doubles, of their bits and of 64-bit whole numbers.
template <int Bytes>
struct Lanes;
template <>
struct Lanes<16> {
    typedef double vd __attribute__((vector_size(16)));
    typedef double vdu __attribute__((vector_size(16), aligned(8), may_alias));  // read and written anywhere
    typedef std::uint64_t vu __attribute__((vector_size(16)));
    typedef std::int64_t vi __attribute__((vector_size(16)));
};
template <>
struct Lanes<32> {
    typedef double vd __attribute__((vector_size(32)));
    typedef double vdu __attribute__((vector_size(32), aligned(8), may_alias));  // read and written anywhere
    typedef std::uint64_t vu __attribute__((vector_size(32)));
    typedef std::int64_t vi __attribute__((vector_size(32)));
};
template <>
struct Lanes<64> {
    typedef double vd __attribute__((vector_size(64)));
    typedef double vdu __attribute__((vector_size(64), aligned(8), may_alias));  // read and written anywhere
    typedef std::uint64_t vu __attribute__((vector_size(64)));
    typedef std::int64_t vi __attribute__((vector_size(64)));
};

// A vector of Bytes bytes with x in every lane.
template <int Bytes>
inline typename Lanes<Bytes>::vd splat(double x) {
    typename Lanes<Bytes>::vd s;
    for (int l = 0; l < Bytes / 8; ++l) s[l] = x;
    return s;
}

// e^x of the n values at v, in place, a vector of Bytes bytes at a time (n rounded up to whole vectors: v holds
// them), fused multiply-adds by fma_into<Level>: x = k ln 2 + r, |r| <= ln 2 / 2, e^r by its Taylor polynomial to
// the 13th power (remainder below 1e-17 of it) and 2^k put into the exponent's bits; within 3 units in the last
// place of std::exp. x is taken within [-708, 709] (the ends' values: 1 / (1 + e^x) is then 1, or below 1.2e-308),
// beyond 709 the value is infinity; NaN stays NaN. The library's exp is a call a row, a third of the pass's time.
template <int Bytes, int Level>
inline void exp_values(double* v, index_t n) {
    typedef typename Lanes<Bytes>::vd vd;
    typedef typename Lanes<Bytes>::vu vu;
    constexpr index_t L = Bytes / 8;
    const vd log2e = splat<Bytes>(1.4426950408889634074), minus_ln2_hi = splat<Bytes>(-6.93145751953125e-1),
             minus_ln2_lo = splat<Bytes>(-1.42860682030941723212e-6);
    const vd shifter = splat<Bytes>(6755399441055744.0);  // 1.5 * 2^52: added, it rounds to a whole number
    static constexpr double coefficients[] = {1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0,
                                              1.0 / 40320.0,     1.0 / 5040.0,     1.0 / 720.0,     1.0 / 120.0,
                                              1.0 / 24.0,        1.0 / 6.0,        0.5,             1.0,
                                              1.0};
    for (index_t i = 0; i < n; i += L) {
        vd x;
        std::memcpy(&x, v + i, sizeof(vd));
        vd c = x < -708.0 ? splat<Bytes>(-708.0) : x;
        c = c > 709.0 ? splat<Bytes>(709.0) : c;
        vd kd = shifter;  // k in the low bits of the mantissa
        fma_into<Level>(kd, c, log2e);
        const vd k = kd - shifter;
        vd r = c;
        fma_into<Level>(r, k, minus_ln2_hi);
        fma_into<Level>(r, k, minus_ln2_lo);
        vd p = splat<Bytes>(1.0 / 6227020800.0);
        for (const double a : coefficients) {  // p = p r + a
            vd next = splat<Bytes>(a);
            fma_into<Level>(next, p, r);
            p = next;
        }
        vu bits;
        std::memcpy(&bits, &kd, sizeof(bits));
        bits = (bits << 52) + (std::uint64_t(1023) << 52);  // 2^k, k in [-1022, 1023]
        vd scale;
        std::memcpy(&scale, &bits, sizeof(scale));
        const vd y = x > 709.0 ? splat<Bytes>(HUGE_VAL) : p * scale;
        std::memcpy(v + i, &y, sizeof(vd));
    }
}

// The square root of every lane: one instruction a vector in the vector builds (the compiler keeps a call a value
// for std::sqrt, which may set errno), std::sqrt a lane in the baseline; the same correctly rounded values.
template <int Level, class V>
inline __attribute__((always_inline)) void sqrt_in_place(V& x) {
#ifdef VELTRANE_VECTOR_FMA
    if constexpr (Level >= kCpuAvx2 && sizeof(V) == 16) {
        x = __builtin_ia32_sqrtpd(x);
        return;
    } else if constexpr (Level >= kCpuAvx2 && sizeof(V) == 32) {
        x = __builtin_ia32_sqrtpd256(x);
        return;
    } else if constexpr (Level >= kCpuAvx512 && sizeof(V) == 64) {
        x = __builtin_ia32_sqrtpd512_mask(x, x, static_cast<unsigned char>(-1), 4);  // 4: current rounding
        return;
    }
#endif
    for (unsigned l = 0; l < sizeof(V) / sizeof(x[0]); ++l) x[l] = std::sqrt(x[l]);
}

// The scores of a block's m rows from their quadratic forms q and e^z (see scores): leverage w q and misfit
// w (1 / (1 + e^z)) sqrt(q), w = 1 where w is null, a vector of rows at a time.
template <int Bytes, int Level>
inline void block_scores(index_t m, const double* w, const double* q, const double* e, double* mis, double* lev) {
    typedef typename Lanes<Bytes>::vd vd;
    constexpr index_t L = Bytes / 8;
    const vd one = splat<Bytes>(1.0);
    index_t r = 0;
    for (; r + L <= m; r += L) {
        vd wv = one, qv, ev;
        if (w) std::memcpy(&wv, w + r, sizeof(vd));
        std::memcpy(&qv, q + r, sizeof(vd));
        std::memcpy(&ev, e + r, sizeof(vd));
        const vd l = wv * qv;
        vd root = qv;
        sqrt_in_place<Level>(root);
        const vd f = wv * (one / (one + ev)) * root;
        std::memcpy(lev + r, &l, sizeof(vd));
        std::memcpy(mis + r, &f, sizeof(vd));
    }
    for (; r < m; ++r) {
        const double wr = w ? w[r] : 1.0;
        lev[r] = wr * q[r];
        mis[r] = wr * (1.0 / (1.0 + e[r])) * std::sqrt(q[r]);
    }
}

// The scores of rows start..start + m (a block) from their quadratic forms q and the exponents z of the other
// class's probability (e^z taken in place), by block_scores, added to the running totals in row order.
template <int Bytes, int Level>
inline void finish_block(index_t start, index_t m, const double* w, const double* q, double* z, double* misfit,
                         double* leverage, double& total_misfit, double& total_leverage) {
    exp_values<Bytes, Level>(z, m);
    double* mis = misfit + start;
    double* lev = leverage + start;
    block_scores<Bytes, Level>(m, w ? w + start : nullptr, q, z, mis, lev);
    for (index_t r = 0; r < m; ++r) {
        total_leverage += lev[r];
        total_misfit += mis[r];
    }
}

// The largest of big and |v[i]| over n contiguous doubles, NaN passed over, in four running maxima of Bytes-byte
// vectors (the width of the build that inlines it: registers there): a block of the pass at once, which in the
// AVX-512 build runs faster than largest_magnitude a feature at a time (see bench/NOTES.md, Figures behind kernel,
// memory and I/O choices).
template <int Bytes>
inline double largest_in_block(const double* v, index_t n, double big) {
    typedef typename Lanes<Bytes>::vd vd;
    typedef typename Lanes<Bytes>::vu vu;
    constexpr int L = Bytes / 8;
    const index_t full = n - n % (4 * L);  // in whole groups of four vectors; the rest one by one
    if (full > 0) {
        vu magnitude;
        vd start;
        for (int l = 0; l < L; ++l) {
            magnitude[l] = ~std::uint64_t(0) >> 1;  // every bit but the sign
            start[l] = big;
        }
        vd lane[4] = {start, start, start, start};
        for (index_t i = 0; i < full; i += 4 * L)
            for (int h = 0; h < 4; ++h) {
                vu bits;
                std::memcpy(&bits, v + i + L * h, sizeof(bits));
                bits &= magnitude;
                vd a;
                std::memcpy(&a, &bits, sizeof(a));
                lane[h] = a > lane[h] ? a : lane[h];
            }
        for (int h = 0; h < 4; ++h)
            for (int l = 0; l < L; ++l) big = lane[h][l] > big ? lane[h][l] : big;
    }
    for (index_t i = full; i < n; ++i) {
        const double a = std::fabs(v[i]);
        big = a > big ? a : big;
    }
    return big;
}

// Outputs j0..j0 + Outs - 1 of V vectors of L rows (feature k of the rows at x + k * kDenseRows): c, then the features
// of 0..kmax - 1 that reach the output in ascending order, each by one fused multiply-add; the coordinates' squares
// are added to the rows' running sums in q (in ascending order of the outputs), the predictor (output d + 1)
// written to eta. The coefficients of feature k for the tile are at p + k * width (a vector of L copies each where
// Wide).
template <index_t Outs, index_t V, int Bytes, int Level, bool Wide>
inline __attribute__((always_inline)) void tile(const double* x, const double* p, index_t width, const double* cp,
                                                index_t j0, index_t kmax, index_t d, double* q, double* eta) {
    typedef typename Lanes<Bytes>::vd vd;
    typedef typename Lanes<Bytes>::vdu vdu;
    constexpr index_t L = Bytes / 8;
    vd a[Outs][V];
    for (index_t o = 0; o < Outs; ++o)
        for (index_t v = 0; v < V; ++v) a[o][v] = splat<Bytes>(cp[j0 + o]);
    // feature k reaches output j where k <= j (the triangle: B is zero below it) or j >= d (every feature, and kmax
    // <= d): within the tile, outputs k - j0 on; the zeros below the triangle are never added
    const index_t kend = kmax < j0 + Outs ? kmax : j0 + Outs;
    for (index_t k = 0; k < kend; ++k) {
        const double* xk = x + k * kDenseRows;
        const double* pk = p + k * width;
        vd xv[V];
        for (index_t v = 0; v < V; ++v) xv[v] = *reinterpret_cast<const vdu*>(xk + v * L);
        for (index_t o = 0; o < Outs; ++o) {
            if (o < k - j0) continue;  // o runs over the whole tile, so that the sums stay in registers
            vd f;
            if constexpr (Wide)
                f = *reinterpret_cast<const vdu*>(pk + o * L);
            else
                f = splat<Bytes>(pk[o]);
            for (index_t v = 0; v < V; ++v) fma_into<Level>(a[o][v], xv[v], f);
        }
    }
    for (index_t v = 0; v < V; ++v) {
        vd s = *reinterpret_cast<const vdu*>(q + v * L);
        for (index_t o = 0; o < Outs; ++o) {
            const index_t j = j0 + o;
            if (j <= d)
                fma_into<Level>(s, a[o][v], a[o][v]);
            else if (j == d + 1)
                *reinterpret_cast<vdu*>(eta + v * L) = a[o][v];
        }
        *reinterpret_cast<vdu*>(q + v * L) = s;
    }
}

// The pass over dense rows (see the file comment), tiles of Outs outputs by V vectors of rows (Bytes bytes each). The
// outputs run in groups of four, each group's features among 0..kmax - 1 (see below); a tile of four is one group,
// a tile of two half of one, and the last group takes a tile of its own size where d + 2 is no multiple of four. A
// tile's sums stay in registers over its features; a block's exponentials, square roots and quotients are taken in
// loops over its rows (in vector registers), and its totals added in row order. Wide: each coefficient is read as a
// whole vector of copies (made once) rather than broadcast from one value.
template <index_t Outs, index_t V, int Bytes, int Level, bool Wide, class T, class C>
void scores(const Matrix<T>& X, const double* w, const C* t, const double* B, const double* c, double* misfit,
            double* leverage, double* totals, double* largest) {
    static_assert(Outs == 2 || Outs == 4, "a tile is a group of four outputs or half of one");
    constexpr index_t L = Bytes / 8, Rows = V * L, Lw = Wide ? L : 1;
    static_assert(kDenseRows % L == 0, "a block holds whole vectors of rows");
    const index_t n = X.n, d = X.d;
    // outputs 0..d the coordinates, d + 1 the predictor, padded to whole groups of four with zero columns
    const index_t width = (d + 2 + 3) / 4 * 4;
    std::vector<double> P(static_cast<size_t>(d * width * Lw), 0.0), cp(width, 0.0);
    for (index_t k = 0; k < d; ++k) {
        for (index_t j = k; j <= d + 1; ++j)
            for (index_t l = 0; l < Lw; ++l) P[(k * width + j) * Lw + l] = B[k * (d + 2) + j];
    }
    for (index_t j = 0; j < d + 2; ++j) cp[j] = c[j];
    // a block of whole tiles of rows (the rows past the block's last are read from the buffer and never used)
    constexpr index_t kBlock = kDenseRows / Rows * Rows;
    std::vector<double> buf(static_cast<size_t>(d > 0 ? d : 1) * kDenseRows, 0.0);
    double q[kDenseRows], eta[kDenseRows] = {};
    double total_misfit = 0.0, total_leverage = 0.0, big = 0.0;
    const bool ahead = X.s1 == 1 && X.s0 > 0;  // rows of contiguous values: the next block's asked for (below)
    const index_t row_bytes = d * index_t(sizeof(T));
    for (index_t start = 0; start < n; start += kBlock) {
        const index_t m = n - start < kBlock ? n - start : kBlock;
        load_block<T, Bytes == 64 ? 8 : Bytes == 32 ? 4 : 0>(X, start, m, buf.data());
        if (largest) {
            if (m == kDenseRows) {
                big = largest_in_block<Bytes>(buf.data(), d * kDenseRows, big);
            } else {
                for (index_t k = 0; k < d; ++k) big = largest_in_block<Bytes>(buf.data() + k * kDenseRows, m, big);
            }
        }
        const index_t mm = (m + Rows - 1) / Rows * Rows;
        for (index_t r = 0; r < mm; ++r) q[r] = 0.0;
        const index_t next = start + m, next_end = next + kBlock < n ? next + kBlock : n;
        for (index_t r0 = 0; r0 < mm; r0 += Rows) {
            // the next block's rows asked for a few at a time between the tiles, so that a chunk fresh from memory
            // streams in while this block is scored (a whole block asked for at once filled the processor's queue
            // of misses and stalled the copy that asked); rows that follow one another as one span
            const index_t a = next + r0, b = a + Rows < next_end ? a + Rows : next_end;
            if (ahead && a < b) {
                const char* p0 = reinterpret_cast<const char*>(X.row(a));
                if (X.s0 == d) {
                    const char* p1 = reinterpret_cast<const char*>(X.row(b - 1)) + row_bytes;
                    for (const char* z = p0; z < p1; z += 64) __builtin_prefetch(z);
                } else {
                    for (index_t r = a; r < b; ++r, p0 += X.s0 * index_t(sizeof(T)))
                        for (index_t o = 0; o < row_bytes; o += 64) __builtin_prefetch(p0 + o);
                }
            }
            const double* x = buf.data() + r0;
            // a coordinate takes the features up to its own (the triangle), output d and the predictor take all:
            // the same terms on every build, whatever its tile, so that an infinite value makes the same NaNs
            for (index_t j0 = 0; j0 < d + 2; j0 += Outs) {
                const index_t g = j0 / 4 * 4;
                const index_t kmax = g + 3 < d ? g + 4 : d;
                const double* p = P.data() + j0 * Lw;
                if (Outs == 4 && j0 + 2 >= d + 2)
                    tile<2, V, Bytes, Level, Wide>(x, p, width * Lw, cp.data(), j0, kmax, d, q + r0, eta + r0);
                else
                    tile<Outs, V, Bytes, Level, Wide>(x, p, width * Lw, cp.data(), j0, kmax, d, q + r0, eta + r0);
            }
        }
        // |t - p| is the probability of the other class, 1 / (1 + e^z) with z = eta (t = 1) or -eta (t = 0): one
        // exponential, and no difference of two numbers close to 1 for the rows predicted well
        const C* tb = t + start;
        for (index_t r = 0; r < m; ++r) eta[r] = tb[r] != C(0) ? eta[r] : -eta[r];
        finish_block<Bytes, Level>(start, m, w, q, eta, misfit, leverage, total_misfit, total_leverage);
    }
    totals[0] = total_misfit;
    totals[1] = total_leverage;
    if (largest) *largest = big;
}

// The builds of the pass, each summing every row in the same order with the same fused multiply-adds, so that they
// give the same bits: tiles of 2 outputs by 16 rows in 128-bit vectors (the baseline, std::fma a call); with AVX2, 4
// outputs by 12 rows in 256-bit vectors, the coefficients read as whole vectors up to kWideFeatures features (12
// sums and the 3 vectors of rows in 15 of its 16 registers: each loaded value serves several multiply-adds); with
// AVX-512, 4 outputs by 32 rows in
// 512-bit vectors (its 32 registers hold them).  A row's values never depend on the other rows.
template <class T, class C>
void scores_base(const Matrix<T>& X, const double* w, const C* t, const double* B, const double* c, double* misfit,
                 double* leverage, double* totals, double* largest) {
    scores<2, 8, 16, kCpuScalar, false>(X, w, t, B, c, misfit, leverage, totals, largest);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VELTRANE_PILOT_DISPATCH 1
template <class T, class C>
__attribute__((target("avx2,fma"), flatten)) void scores_avx2(const Matrix<T>& X, const double* w, const C* t,
                                                              const double* B, const double* c, double* misfit,
                                                              double* leverage, double* totals,
                                                              double* largest) {
    // the table of whole-vector coefficients is four times the map's size: for wide rows (more than kWideFeatures)
    // the coefficients are broadcast from the map instead
    if (X.d <= kWideFeatures)
        scores<4, 3, 32, kCpuAvx2, true>(X, w, t, B, c, misfit, leverage, totals, largest);
    else
        scores<4, 3, 32, kCpuAvx2, false>(X, w, t, B, c, misfit, leverage, totals, largest);
}

template <class T, class C>
__attribute__((target("avx512f,prefer-vector-width=512"), flatten)) void scores_avx512(
    const Matrix<T>& X, const double* w, const C* t, const double* B, const double* c, double* misfit,
    double* leverage, double* totals, double* largest) {
    scores<4, 4, 64, kCpuAvx512, false>(X, w, t, B, c, misfit, leverage, totals, largest);
}
#endif

}  // namespace pilot_detail

// Writes leverage[i] and misfit[i] of the n rows of x (see the file comment) and their totals into
// totals[0] (misfit) and totals[1] (leverage).  B is d by d + 2, row-major, c has d + 2 values; B[k, j] for
// k > j <= d (below the coordinates' triangle) is not read.  w and t hold one value per row, t[i] being 0 or 1.
// With `largest`, also the largest size of a cell of x into *largest (NaN cells passed over; 0 with no cell).
template <class T, class C>
void pilot_scores(const T* x, index_t n, index_t d, index_t s0, index_t s1, const double* w, const C* t,
                  const double* B, const double* c, double* misfit, double* leverage, double* totals,
                  double* largest = nullptr) {
    const Matrix<T> X{x, n, d, s0, s1};
#ifdef VELTRANE_PILOT_DISPATCH
    const int level = cpu_level();
    if (level == kCpuAvx512) return pilot_detail::scores_avx512(X, w, t, B, c, misfit, leverage, totals, largest);
    if (level == kCpuAvx2) return pilot_detail::scores_avx2(X, w, t, B, c, misfit, leverage, totals, largest);
#endif
    pilot_detail::scores_base(X, w, t, B, c, misfit, leverage, totals, largest);
}

namespace pilot_detail {

// The pass over rows in compressed sparse row form: each row's outputs start at c and take, entry by entry, the
// entry's value times its feature's row of B (from the feature's own output on: the coordinates' triangle). The
// features may stand in another order in B than in the rows (pos[k]: the place of feature k, null: its own), so
// that a caller puts the features most rows hold last: an entry then reaches few outputs. The outputs before the
// row's first place are c's own, and the sum of their squares is read off running sums of c^2; the others are
// summed in kLanes running sums, so that the sum runs in vector registers. A row costs its entries times the
// outputs they reach, not d times d: a row of one-hot columns has a few entries among many columns. The values
// equal the dense pass's on the rows' dense form to rounding.
//
// With nt > 0 (the places before nt are thin columns: each in few rows, its mean at most a deviation from zero),
// the outputs before nt are not formed: the sum of their squares is c's over them, plus twice each thin entry's
// x B_k . c and each pair's x x' B_k . B_l over them, read off the Gram matrix of B's thin rows (made once), so a
// row's thin entries cost their pairs and the outputs from nt on, whatever the width of the thin columns. Where
// the outputs from nt on hold the large offsets of centred columns the sums are formed as before, so nothing large
// cancels in the Gram matrix's terms.
constexpr index_t kLanes = 8;

// Rows' scores from their quadratic forms and predictors, a block of up to kRows rows at a time: each row's q and z
// (eta, or -eta for class 0: |t - p| is the other class's probability 1 / (1 + e^z), one exponential and no
// difference of two numbers close to 1) kept, then the block's exponentials, square roots and quotients taken
// in loops over its rows in vectors of Bytes bytes (exp_values, block_scores: the same bits at every Level), and its
// totals added in row order. Rows are added in order from 0; finish() scores the last block.
template <int Bytes, int Level>
struct BlockFinish {
    const double* w;
    double *misfit, *leverage;
    double q[kRows], z[kRows] = {};
    index_t start = 0, m = 0;
    double total_misfit = 0.0, total_leverage = 0.0;

    BlockFinish(const double* w_, double* misfit_, double* leverage_) : w(w_), misfit(misfit_), leverage(leverage_) {}

    template <class C>
    inline void add(index_t i, double qi, double eta, const C* t) {
        q[m] = qi;
        z[m] = t[i] != C(0) ? eta : -eta;
        if (++m == kRows) flush();
    }

    void flush() {
        finish_block<Bytes, Level>(start, m, w, q, z, misfit, leverage, total_misfit, total_leverage);
        start += m;
        m = 0;
    }

    void finish(double* totals) {
        if (m) flush();
        totals[0] = total_misfit;
        totals[1] = total_leverage;
    }
};

// A row's outputs from nt on (nt > 0) in NV vectors of Bytes bytes held in registers (lanes: outputs nt, nt + 1, ..,
// zeros past d): each entry's products added in entry order, to a lane from the entry's own output on (the
// triangle), with the fused multiply-adds of the loop over memory in scores_csr, so the same bits. Bp: every place's
// row of B over those outputs, NV vectors a place, zeros outside the triangle; cp: c's values there. Writes the
// outputs into out (NV vectors) and the row's thin entries into thin_k and thin_x; returns the row's predictor (from
// eta on) and its count of thin entries.
struct RowSums {
    double eta;
    index_t thin;
};

template <int NV, int Bytes, int Level, class T, class I>
inline __attribute__((always_inline)) RowSums row_outputs(const T* data, const I* indices, index_t e0, index_t e1,
                                                          const index_t* pos, index_t nt, const double* Bp,
                                                          const double* cp, const double* B, index_t width,
                                                          double eta, index_t* thin_k, double* thin_x, double* out) {
    typedef typename Lanes<Bytes>::vd vd;
    typedef typename Lanes<Bytes>::vdu vdu;
    typedef typename Lanes<Bytes>::vi vi;
    constexpr index_t L = Bytes / 8;
    vd U[NV];
    for (int v = 0; v < NV; ++v) U[v] = *reinterpret_cast<const vdu*>(cp + v * L);
    vi lane;
    for (index_t l = 0; l < L; ++l) lane[l] = l;
    index_t thin = 0;
    for (index_t e = e0; e < e1; ++e) {
        const index_t k = pos ? pos[indices[e]] : index_t(indices[e]);
        const double x = double(data[e]);
        const double* bp = Bp + k * (NV * L);
        const vd xv = splat<Bytes>(x);
        if (k <= nt) {
            if (k < nt) {
                thin_k[thin] = k;
                thin_x[thin++] = x;
            }
            for (int v = 0; v < NV; ++v) fma_into<Level>(U[v], xv, vd(*reinterpret_cast<const vdu*>(bp + v * L)));
        } else {  // a dense place after nt: the lanes from its own output on
            const std::int64_t from = k - nt;
            for (int v = 0; v < NV; ++v) {
                vd f = U[v];
                fma_into<Level>(f, xv, vd(*reinterpret_cast<const vdu*>(bp + v * L)));
                const vi keep = (lane + std::int64_t(v * L)) >= from;
                U[v] = keep ? f : U[v];
            }
        }
        eta = std::fma(x, B[k * width + width - 1], eta);
    }
    for (int v = 0; v < NV; ++v) *reinterpret_cast<vdu*>(out + v * L) = U[v];
    return RowSums{eta, thin};
}

template <int Bytes, int Level, class T, class I, class C>
void scores_csr(const T* data, const I* indices, const I* indptr, index_t n, index_t d, const index_t* pos,
                const double* w, const C* t, const double* B, const double* c, double* misfit, double* leverage,
                double* totals, index_t nt = 0) {
    const index_t width = d + 2;
    std::vector<double> acc(static_cast<size_t>(d + 1 + kLanes), 0.0), head(static_cast<size_t>(d + 2), 0.0);
    for (index_t j = 0; j <= d; ++j) head[j + 1] = std::fma(c[j], c[j], head[j]);  // head[j]: c's squares before j
    // the thin rows of B over the outputs before nt: their Gram matrix G and their products with c
    std::vector<double> G(static_cast<size_t>(nt * nt)), bc(static_cast<size_t>(nt));
    for (index_t a = 0; a < nt; ++a) {
        const double* ba = B + a * width;
        double s = 0.0;
        for (index_t j = a; j < nt; ++j) s = std::fma(ba[j], c[j], s);
        bc[a] = s;
        for (index_t b = a; b < nt; ++b) {
            const double* bb = B + b * width;
            double g = 0.0;
            for (index_t j = b; j < nt; ++j) g = std::fma(ba[j], bb[j], g);
            G[a * nt + b] = G[b * nt + a] = g;
        }
    }
    std::vector<index_t> thin_k(static_cast<size_t>(d + 1));
    std::vector<double> thin_x(thin_k.size());
    double* u = acc.data();
    BlockFinish<Bytes, Level> fin(w, misfit, leverage);
    // the row's quadratic form from its outputs tail[0..len) (those from place `first` on) and its m thin entries
    const auto row_form = [&](const double* tail, index_t first, index_t m) {
        const index_t len = d + 1 - first, full = len - len % kLanes;
        double s[kLanes] = {0.0};
        for (index_t j = 0; j < full; j += kLanes)
            for (index_t l = 0; l < kLanes; ++l) s[l] = std::fma(tail[j + l], tail[j + l], s[l]);
        double q = head[first];
        if (nt) {  // the outputs before nt: c's squares there, then the thin entries' terms
            double h = head[nt];
            for (index_t a = 0; a < m; ++a) {
                const double* ga = G.data() + thin_k[a] * nt;
                double r = 2 * bc[thin_k[a]] + thin_x[a] * ga[thin_k[a]];
                for (index_t b = a + 1; b < m; ++b) r = std::fma(2 * thin_x[b], ga[thin_k[b]], r);
                h = std::fma(thin_x[a], r, h);
            }
            q = h > 0 ? h : 0.0;
        }
        for (index_t j = full; j < len; ++j) q = std::fma(tail[j], tail[j], q);
        for (index_t l = 0; l < kLanes; ++l) q += s[l];
        return q;
    };
    if constexpr (Level >= kCpuAvx2) {
        // with thin places, few outputs from nt on (the numbers and the constant) are summed in registers, where a
        // fused multiply-add is one instruction (see row_outputs; the baseline's is a call a value, and its loop
        // over memory makes only the triangle's)
        constexpr index_t L = Bytes / 8, kMostInRegisters = 16;
        const index_t nv = nt > 0 && d + 1 - nt <= kMostInRegisters ? (d + 1 - nt + L - 1) / L : 0;
        if (nv) {
            const index_t W = nv * L;
            std::vector<double> Bp(static_cast<size_t>(d * W), 0.0), cp(static_cast<size_t>(W), 0.0);
            for (index_t k = 0; k < d; ++k)
                for (index_t j = k > nt ? k : nt; j <= d; ++j) Bp[k * W + j - nt] = B[k * width + j];
            for (index_t j = nt; j <= d; ++j) cp[j - nt] = c[j];
            alignas(64) double outs[kMostInRegisters];
            for (index_t i = 0; i < n; ++i) {
                const index_t e0 = index_t(indptr[i]), e1 = index_t(indptr[i + 1]);
                const auto in_registers = [&](auto vectors) {
                    return row_outputs<decltype(vectors)::value, Bytes, Level>(
                        data, indices, e0, e1, pos, nt, Bp.data(), cp.data(), B, width, c[d + 1], thin_k.data(),
                        thin_x.data(), outs);
                };
                RowSums sums{0.0, 0};
                switch (nv) {
                    case 1: sums = in_registers(std::integral_constant<int, 1>()); break;
                    case 2: sums = in_registers(std::integral_constant<int, 2>()); break;
                    case 3: sums = in_registers(std::integral_constant<int, 3>()); break;
                    default: sums = in_registers(std::integral_constant<int, 4>()); break;
                }
                fin.add(i, row_form(outs, nt, sums.thin), sums.eta, t);
            }
            fin.finish(totals);
            return;
        }
    }
    for (index_t i = 0; i < n; ++i) {
        const index_t e0 = index_t(indptr[i]), e1 = index_t(indptr[i + 1]);
        index_t first = d;
        for (index_t e = e0; e < e1; ++e) {
            const index_t k = pos ? pos[indices[e]] : index_t(indices[e]);
            first = k < first ? k : first;
        }
        if (nt) first = nt;  // the outputs from nt on are formed whatever the row's first place
        for (index_t j = first; j <= d; ++j) u[j] = c[j];
        double eta = c[d + 1];
        index_t m = 0;  // the row's thin entries
        for (index_t e = e0; e < e1; ++e) {
            const index_t k = pos ? pos[indices[e]] : index_t(indices[e]);
            const double x = double(data[e]);
            const double* b = B + k * width;
            if (k < nt) {
                thin_k[m] = k;
                thin_x[m++] = x;
            }
            for (index_t j = k < first ? first : k; j <= d; ++j) u[j] = std::fma(x, b[j], u[j]);
            eta = std::fma(x, b[d + 1], eta);
        }
        fin.add(i, row_form(u + first, first, m), eta, t);
    }
    fin.finish(totals);
}

#ifdef VELTRANE_PILOT_DISPATCH
template <class T, class I, class C>
__attribute__((target("avx2,fma"), flatten)) void scores_csr_avx2(
    const T* data, const I* indices, const I* indptr, index_t n, index_t d, const index_t* pos, const double* w,
    const C* t, const double* B, const double* c, double* misfit, double* leverage, double* totals, index_t nt) {
    scores_csr<32, kCpuAvx2>(data, indices, indptr, n, d, pos, w, t, B, c, misfit, leverage, totals, nt);
}
#endif

}  // namespace pilot_detail

// pilot_scores of n rows given in compressed sparse row form (data, indices, indptr; d features): the same
// outputs as of the rows' dense form, to rounding. B and c as for pilot_scores, but for the features in the order
// pos gives (row pos[k] of B for feature k; null: the features' own order); nt: the places of thin columns, first
// (see scores_csr; 0: none).
template <class T, class I, class C>
void pilot_scores_csr(const T* data, const I* indices, const I* indptr, index_t n, index_t d, const index_t* pos,
                      const double* w, const C* t, const double* B, const double* c, double* misfit,
                      double* leverage, double* totals, index_t nt = 0) {
#ifdef VELTRANE_PILOT_DISPATCH
    if (cpu_level() >= kCpuAvx2)
        return pilot_detail::scores_csr_avx2(data, indices, indptr, n, d, pos, w, t, B, c, misfit, leverage,
                                             totals, nt);
#endif
    pilot_detail::scores_csr<16, kCpuScalar>(data, indices, indptr, n, d, pos, w, t, B, c, misfit, leverage, totals,
                                             nt);
}

}  // namespace veltrane
