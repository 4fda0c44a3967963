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
// Rows are taken kRows at a time and turned into doubles, feature-major, in a buffer that stays in cache;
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
#include "veltrane/draw.hpp"
#include "veltrane/leverage.hpp"
#include "veltrane/strided.hpp"

namespace veltrane {

namespace pilot_detail {

constexpr index_t kRows = 128;  // rows per block: d doubles of each and a few running sums stay in cache

// Eight rows of contiguous doubles (their features k0..k0 + kk - 1, kk <= 8) into buf (feature-major, rows r0..r0 + 7
// of the block) by a transposition in 512-bit registers: each row read as one vector, three rounds of two-source
// shuffles, each feature written as one vector. `past`: reading eight values of every row from k0 on stays within
// the array even where a row has fewer (rows follow); else the values are copied one by one. For the AVX-512 build
// (a shuffle there is one instruction), where it loads rows fresh from memory faster than one value at a time.
// (With a compiler that has __builtin_shufflevector: GCC 12 on, clang.)
#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector)
#define VELTRANE_PILOT_TRANSPOSE 1
#endif
#endif

#ifdef VELTRANE_PILOT_TRANSPOSE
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
        if (f < kk) std::memcpy(buf + (k0 + f) * kRows + r0, &a, sizeof(vd));
        if (f + 4 < kk) std::memcpy(buf + (k0 + f + 4) * kRows + r0, &b, sizeof(vd));
    }
}
#endif

// Rows start..start + m of X into buf, feature-major (buf[k * kRows + r]), as doubles.  The loops follow the smaller
// stride so that rows of either memory order are read in sequence.  Rows whose values are contiguous also ask for the
// next block's rows while they are copied, so that a chunk fresh from memory arrives while this block is scored rather
// than when it is read; rows already in cache pay a little for the requests (a chunk is scored once, after it is made).
// With `Transpose` (the AVX-512 build), whole groups of eight rows of contiguous doubles go through transpose_rows8.
template <class T, bool Transpose = false>
inline void load_block(const Matrix<T>& X, index_t start, index_t m, double* buf) {
    const index_t d = X.d;
    if (X.s1 == 1) {
        const index_t ahead = X.n - start - m < kRows ? X.n - start - m : kRows;  // rows of the next block
        const index_t bytes = d * index_t(sizeof(T));
#ifdef VELTRANE_PILOT_TRANSPOSE
        if constexpr (Transpose && std::is_same<T, double>::value) {
            if (m % 8 == 0 && X.s0 > 0) {
                const index_t end = (X.n - 1) * X.s0 + d;  // one past the array's last value
                for (index_t r0 = 0; r0 < m; r0 += 8) {
                    const double* rows[8];
                    for (index_t r = 0; r < 8; ++r) {
                        rows[r] = X.row(start + r0 + r);
                        if (r0 + r < ahead) {
                            const char* next = reinterpret_cast<const char*>(X.row(start + m + r0 + r));
                            for (index_t b = 0; b < bytes; b += 64) __builtin_prefetch(next + b);
                        }
                    }
                    const index_t last = (start + r0 + 7) * X.s0;  // where the group's last row starts
                    for (index_t k0 = 0; k0 < d; k0 += 8)
                        transpose_rows8(rows, k0, d - k0 < 8 ? d - k0 : 8, last + k0 + 8 <= end, buf, r0);
                }
                return;
            }
        }
#endif
        for (index_t r = 0; r < m; ++r) {
            const T* row = X.row(start + r);
            if (r < ahead) {
                const char* next = reinterpret_cast<const char*>(X.row(start + m + r));
                for (index_t b = 0; b < bytes; b += 64) __builtin_prefetch(next + b);
            }
            for (index_t k = 0; k < d; ++k) buf[k * kRows + r] = double(row[k]);
        }
    } else if (X.s1 <= X.s0 && X.s0 != 1) {
        for (index_t r = 0; r < m; ++r) {
            const T* row = X.row(start + r);
            for (index_t k = 0; k < d; ++k) buf[k * kRows + r] = double(row[k * X.s1]);
        }
    } else {
        for (index_t k = 0; k < d; ++k) {
            const T* col = X.p + start * X.s0 + k * X.s1;
            double* b = buf + k * kRows;
            for (index_t r = 0; r < m; ++r) b[r] = double(col[r * X.s0]);
        }
    }
}

// Row i's scores from its quadratic form q and predictor eta, added to the running totals.
template <class C>
inline void row_scores(index_t i, double q, double eta, const double* w, const C* t, double* misfit,
                       double* leverage, double& total_misfit, double& total_leverage) {
    // |t - p| is the probability of the other class, 1 / (1 + e^z) with z = eta (t = 1) or -eta (t = 0):
    // one exponential, and no difference of two numbers close to 1 for the rows predicted well
    const double z = t[i] != C(0) ? eta : -eta;
    const double wi = w ? w[i] : 1.0;
    const double lev = wi * q;
    const double mis = wi * (1.0 / (1.0 + std::exp(z))) * std::sqrt(q);
    leverage[i] = lev;
    misfit[i] = mis;
    total_leverage += lev;
    total_misfit += mis;
}

// Vectors of Bytes bytes of doubles and of their bits.
template <int Bytes>
struct Lanes;
template <>
struct Lanes<16> {
    typedef double vd __attribute__((vector_size(16)));
    typedef double vdu __attribute__((vector_size(16), aligned(8), may_alias));  // read and written anywhere
    typedef std::uint64_t vu __attribute__((vector_size(16)));
};
template <>
struct Lanes<32> {
    typedef double vd __attribute__((vector_size(32)));
    typedef double vdu __attribute__((vector_size(32), aligned(8), may_alias));  // read and written anywhere
    typedef std::uint64_t vu __attribute__((vector_size(32)));
};
template <>
struct Lanes<64> {
    typedef double vd __attribute__((vector_size(64)));
    typedef double vdu __attribute__((vector_size(64), aligned(8), may_alias));  // read and written anywhere
    typedef std::uint64_t vu __attribute__((vector_size(64)));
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

// The largest of big and |v[i]| over n contiguous doubles, NaN passed over, in four running maxima of Bytes-byte
// vectors (the width of the build that inlines it: registers there): a block of the pass at once, which in the
// AVX-512 build runs several times faster than largest_magnitude a feature at a time.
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

// The pass over dense rows (see the file comment), Outs x Rows tiles, vectors of Bytes bytes. A tile's sums and the
// rows' running sums of squares stay in registers over the outputs; a block's exponentials, square roots and
// quotients are taken in loops over its rows (in vector registers), and its totals added in row order.
template <index_t Outs, index_t Rows, int Bytes, int Level, class T, class C>
void scores(const Matrix<T>& X, const double* w, const C* t, const double* B, const double* c, double* misfit,
            double* leverage, double* totals, double* largest) {
    static_assert(kRows % Rows == 0, "a block holds whole tiles of rows");
    typedef typename Lanes<Bytes>::vd vd;
    typedef typename Lanes<Bytes>::vdu vdu;
    constexpr index_t L = Bytes / 8, V = Rows / L;
    static_assert(Rows % L == 0, "a tile holds whole vectors of rows");
    const index_t n = X.n, d = X.d;
    // outputs 0..d the coordinates, d + 1 the predictor, padded to whole tiles with zero columns
    const index_t width = (d + 2 + Outs - 1) / Outs * Outs;
    std::vector<double> P(static_cast<size_t>(d) * width, 0.0), cp(width, 0.0);
    for (index_t k = 0; k < d; ++k) {
        for (index_t j = k; j <= d; ++j) P[k * width + j] = B[k * (d + 2) + j];
        P[k * width + d + 1] = B[k * (d + 2) + d + 1];
    }
    for (index_t j = 0; j < d + 2; ++j) cp[j] = c[j];
    std::vector<double> buf(static_cast<size_t>(d > 0 ? d : 1) * kRows, 0.0);
    double q[kRows] = {}, eta[kRows] = {};
    double total_misfit = 0.0, total_leverage = 0.0, big = 0.0;
    for (index_t start = 0; start < n; start += kRows) {
        const index_t m = n - start < kRows ? n - start : kRows;
        load_block<T, Bytes == 64>(X, start, m, buf.data());
        if (largest) {
            if (m == kRows) {
                big = largest_in_block<Bytes>(buf.data(), d * kRows, big);
            } else {
                for (index_t k = 0; k < d; ++k) big = largest_in_block<Bytes>(buf.data() + k * kRows, m, big);
            }
        }
        for (index_t r0 = 0; r0 < m; r0 += Rows) {
            vd sq[V];
            for (index_t v = 0; v < V; ++v) sq[v] = splat<Bytes>(0.0);
            for (index_t j0 = 0; j0 < width; j0 += Outs) {
                // outputs j0..j0 + Outs - 1 of the tile's rows: c, then the features in ascending order; a tile of
                // coordinates takes the features up to the end of its group of four outputs (the zeros of B below
                // the triangle: the same terms on every build, whatever its tile, so that an infinite value makes
                // the same NaNs), the predictor takes all
                const index_t last = j0 + Outs - 1;
                const index_t kmax = last < d ? std::min<index_t>((last / 4 + 1) * 4, d) : d;
                vd a[Outs][V];
                for (index_t o = 0; o < Outs; ++o)
                    for (index_t v = 0; v < V; ++v) a[o][v] = splat<Bytes>(cp[j0 + o]);
                for (index_t k = 0; k < kmax; ++k) {
                    const double* x = buf.data() + k * kRows + r0;
                    const double* p = P.data() + k * width + j0;
                    vd xv[V];
                    for (index_t v = 0; v < V; ++v) xv[v] = *reinterpret_cast<const vdu*>(x + v * L);
                    for (index_t o = 0; o < Outs; ++o) {
                        const vd f = splat<Bytes>(p[o]);
                        for (index_t v = 0; v < V; ++v) fma_into<Level>(a[o][v], xv[v], f);
                    }
                }
                for (index_t o = 0; o < Outs; ++o) {
                    const index_t j = j0 + o;
                    if (j <= d) {
                        for (index_t v = 0; v < V; ++v) fma_into<Level>(sq[v], a[o][v], a[o][v]);
                    } else if (j == d + 1) {
                        for (index_t v = 0; v < V; ++v) *reinterpret_cast<vdu*>(eta + r0 + v * L) = a[o][v];
                    }
                }
            }
            for (index_t v = 0; v < V; ++v) *reinterpret_cast<vdu*>(q + r0 + v * L) = sq[v];
        }
        // |t - p| is the probability of the other class, 1 / (1 + e^z) with z = eta (t = 1) or -eta (t = 0): one
        // exponential, and no difference of two numbers close to 1 for the rows predicted well
        const C* tb = t + start;
        for (index_t r = 0; r < m; ++r) eta[r] = tb[r] != C(0) ? eta[r] : -eta[r];
        exp_values<Bytes, Level>(eta, m);
        double* mis = misfit + start;
        double* lev = leverage + start;
        if (w) {
            const double* wb = w + start;
            for (index_t r = 0; r < m; ++r) {
                lev[r] = wb[r] * q[r];
                mis[r] = wb[r] * (1.0 / (1.0 + eta[r])) * std::sqrt(q[r]);
            }
        } else {
            for (index_t r = 0; r < m; ++r) {
                lev[r] = q[r];
                mis[r] = (1.0 / (1.0 + eta[r])) * std::sqrt(q[r]);
            }
        }
        for (index_t r = 0; r < m; ++r) {
            total_leverage += lev[r];
            total_misfit += mis[r];
        }
    }
    totals[0] = total_misfit;
    totals[1] = total_leverage;
    if (largest) *largest = big;
}

// The builds of the pass, each summing every row in the same order with the same fused multiply-adds, so that they
// give the same bits: tiles of 2 outputs by 16 rows in 128-bit vectors (the baseline, std::fma a call) or, with
// AVX2, 256-bit ones; with AVX-512, 4 outputs by 32 rows in 512-bit vectors (its 32 registers hold them).  A row's
// values never depend on the other rows.
template <class T, class C>
void scores_base(const Matrix<T>& X, const double* w, const C* t, const double* B, const double* c, double* misfit,
                 double* leverage, double* totals, double* largest) {
    scores<2, 16, 16, kCpuScalar>(X, w, t, B, c, misfit, leverage, totals, largest);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VELTRANE_PILOT_DISPATCH 1
template <class T, class C>
__attribute__((target("avx2,fma"), flatten)) void scores_avx2(const Matrix<T>& X, const double* w, const C* t,
                                                              const double* B, const double* c, double* misfit,
                                                              double* leverage, double* totals,
                                                              double* largest) {
    scores<2, 16, 32, kCpuAvx2>(X, w, t, B, c, misfit, leverage, totals, largest);
}

template <class T, class C>
__attribute__((target("avx512f,prefer-vector-width=512"), flatten)) void scores_avx512(
    const Matrix<T>& X, const double* w, const C* t, const double* B, const double* c, double* misfit,
    double* leverage, double* totals, double* largest) {
    scores<4, 32, 64, kCpuAvx512>(X, w, t, B, c, misfit, leverage, totals, largest);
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
constexpr index_t kLanes = 8;

template <class T, class I, class C>
void scores_csr(const T* data, const I* indices, const I* indptr, index_t n, index_t d, const index_t* pos,
                const double* w, const C* t, const double* B, const double* c, double* misfit, double* leverage,
                double* totals) {
    const index_t width = d + 2;
    std::vector<double> acc(static_cast<size_t>(d + 1 + kLanes), 0.0), head(static_cast<size_t>(d + 2), 0.0);
    for (index_t j = 0; j <= d; ++j) head[j + 1] = std::fma(c[j], c[j], head[j]);  // head[j]: c's squares before j
    double* u = acc.data();
    double total_misfit = 0.0, total_leverage = 0.0;
    for (index_t i = 0; i < n; ++i) {
        const index_t e0 = index_t(indptr[i]), e1 = index_t(indptr[i + 1]);
        index_t first = d;
        for (index_t e = e0; e < e1; ++e) {
            const index_t k = pos ? pos[indices[e]] : index_t(indices[e]);
            first = k < first ? k : first;
        }
        for (index_t j = first; j <= d; ++j) u[j] = c[j];
        double eta = c[d + 1];
        for (index_t e = e0; e < e1; ++e) {
            const index_t k = pos ? pos[indices[e]] : index_t(indices[e]);
            const double x = double(data[e]);
            const double* b = B + k * width;
            for (index_t j = k; j <= d; ++j) u[j] = std::fma(x, b[j], u[j]);
            eta = std::fma(x, b[d + 1], eta);
        }
        const index_t len = d + 1 - first, full = len - len % kLanes;
        const double* tail = u + first;
        double s[kLanes] = {0.0};
        for (index_t j = 0; j < full; j += kLanes)
            for (index_t l = 0; l < kLanes; ++l) s[l] = std::fma(tail[j + l], tail[j + l], s[l]);
        double q = head[first];
        for (index_t j = full; j < len; ++j) q = std::fma(tail[j], tail[j], q);
        for (index_t l = 0; l < kLanes; ++l) q += s[l];
        row_scores(i, q, eta, w, t, misfit, leverage, total_misfit, total_leverage);
    }
    totals[0] = total_misfit;
    totals[1] = total_leverage;
}

#ifdef VELTRANE_PILOT_DISPATCH
template <class T, class I, class C>
__attribute__((target("avx2,fma"), flatten)) void scores_csr_avx2(
    const T* data, const I* indices, const I* indptr, index_t n, index_t d, const index_t* pos, const double* w,
    const C* t, const double* B, const double* c, double* misfit, double* leverage, double* totals) {
    scores_csr(data, indices, indptr, n, d, pos, w, t, B, c, misfit, leverage, totals);
}
#endif

}  // namespace pilot_detail

// pilot_scores of n rows given in compressed sparse row form (data, indices, indptr; d features): the same
// outputs as of the rows' dense form, to rounding. B and c as for pilot_scores, but for the features in the order
// pos gives (row pos[k] of B for feature k; null: the features' own order).
template <class T, class I, class C>
void pilot_scores_csr(const T* data, const I* indices, const I* indptr, index_t n, index_t d, const index_t* pos,
                      const double* w, const C* t, const double* B, const double* c, double* misfit,
                      double* leverage, double* totals) {
#ifdef VELTRANE_PILOT_DISPATCH
    if (cpu_level() >= kCpuAvx2)
        return pilot_detail::scores_csr_avx2(data, indices, indptr, n, d, pos, w, t, B, c, misfit, leverage,
                                             totals);
#endif
    pilot_detail::scores_csr(data, indices, indptr, n, d, pos, w, t, B, c, misfit, leverage, totals);
}

// ---------------------------------------------------------------------------------------------------------------
// The pilot's fit: a penalised logistic model of a few thousand weighted rows by Newton steps, and the whole pilot
// of a chunk (its rows drawn, fitted, and every row of the chunk scored), each in one call that takes no Python
// object, so that leaves scored on several workers fit their pilots side by side and never wait for one another.
//
// The pilot's rows z (m of them, the features standardised, the constant last) with 0/1 targets t and weights pw
// are fitted by Newton steps on the penalised loss
//     L(b) = sum_i pw_i (log(1 + e^eta_i) - t_i eta_i) + 1/2 sum_j R_j b_j^2,    eta = z b,
// R_j = ridge for every coefficient but the constant's (0), from the fit of the constant alone. Every step solves
// H s = g by the Cholesky factor of the penalised Hessian H; the fit stops where the step's predicted gain g's/2
// (the Newton decrement) is at most 1e-10 (1 + L), so that the last factor is the one at the coefficients returned
// and serves the scores with no factorisation more; a step is halved until the loss does not rise (30 halvings at
// most: the fit stops where none helps).
//
// Rows of many one-hot columns (compressed sparse rows) keep their columns of few entries ("thin": stored in at
// most half the pilot's rows) as entries, centred in the algebra (sum v (x - m)(x - m)' = sum v x x' - a m' - m a'
// + W m m', a = sum v x, W = sum v), which loses nothing where the means are at most a deviation from zero, as they
// are for a column that is zero in half the rows; the other columns are made dense and centred. The coefficients
// stand in the order thin columns (those fewest rows hold first), dense columns, constant: the Cholesky factor's
// inverse then reaches, from a thin column, only the columns after it, and a row's scores cost its entries times
// the columns from its first one on (the frequent categories and the numbers come last).

// LAPACK's Cholesky factor and triangular inverse (Fortran convention): the wide systems of rows of many one-hot
// columns are factored by the library; null: the loops below.
struct Lapack {
    void (*dpotrf)(char* uplo, int* n, double* a, int* lda, int* info) = nullptr;
    void (*dtrtri)(char* uplo, char* diag, int* n, double* a, int* lda, int* info) = nullptr;
};

namespace pilot_detail {

// Systems of fewer coefficients are factored by the loops: the library's call costs more than it saves there.
constexpr index_t kLapackFrom = 48;

// The upper triangle of A (p x p, row-major, symmetric) becomes U with A = U'U (the lower triangle is not read and
// is left as it was); false where A is not positive definite. The library's lower factor of the column-major A is
// the row-major U.
inline bool cholesky_upper(double* A, index_t p, const Lapack& lapack) {
    if (lapack.dpotrf && p >= kLapackFrom && p <= 0x7fffffff) {
        char lower = 'L';
        int n = static_cast<int>(p), info = 0;
        lapack.dpotrf(&lower, &n, A, &n, &info);
        return info == 0;
    }
    for (index_t k = 0; k < p; ++k) {
        double* rk = A + k * p;
        if (!(rk[k] > 0.0) || !std::isfinite(rk[k])) return false;
        const double ukk = std::sqrt(rk[k]);
        rk[k] = ukk;
        for (index_t j = k + 1; j < p; ++j) rk[j] /= ukk;
        for (index_t i = k + 1; i < p; ++i) {  // the trailing rows, each less a multiple of row k
            const double f = rk[i];
            double* __restrict ri = A + i * p;
            const double* __restrict src = rk;
            for (index_t j = i; j < p; ++j) ri[j] -= f * src[j];
        }
    }
    return true;
}

// U (the upper triangle of a p x p row-major array) becomes U^-1, and the lower triangle zeros.
inline void upper_inverse(double* U, index_t p, const Lapack& lapack) {
    if (lapack.dtrtri && p >= kLapackFrom && p <= 0x7fffffff) {
        char lower = 'L', non_unit = 'N';
        int n = static_cast<int>(p), info = 0;
        lapack.dtrtri(&lower, &non_unit, &n, U, &n, &info);  // U has a positive diagonal: no failure
    } else {
        std::vector<double> row(static_cast<size_t>(p), 0.0);
        for (index_t i = p - 1; i >= 0; --i) {  // row i of the inverse from the rows below it, already inverted
            double* ri = U + i * p;
            for (index_t j = i + 1; j < p; ++j) row[j] = 0.0;
            for (index_t k = i + 1; k < p; ++k) {
                const double f = ri[k];
                const double* __restrict xk = U + k * p;
                double* __restrict out = row.data();
                for (index_t j = k; j < p; ++j) out[j] += f * xk[j];
            }
            const double inv = 1.0 / ri[i];
            for (index_t j = i + 1; j < p; ++j) ri[j] = -row[j] * inv;
            ri[i] = inv;
        }
    }
    for (index_t i = 1; i < p; ++i) std::fill(U + i * p, U + i * p + i, 0.0);
}

// Solves U'U s = g in place of g (U the upper factor, p x p row-major).
inline void factor_solve(const double* U, index_t p, double* g) {
    for (index_t k = 0; k < p; ++k) {
        const double* rk = U + k * p;
        const double yk = g[k] / rk[k];
        g[k] = yk;
        for (index_t j = k + 1; j < p; ++j) g[j] -= rk[j] * yk;
    }
    for (index_t i = p - 1; i >= 0; --i) {
        const double* ri = U + i * p;
        double s = g[i];
        for (index_t j = i + 1; j < p; ++j) s -= ri[j] * g[j];
        g[i] = s / ri[i];
    }
}

// The pilot's standardised rows in the coefficients' order: nt thin columns (entries of row i at [ptr[i],
// ptr[i + 1]): their place col in [0, nt) and value x / sd; mean: mu / sd of every thin column), nd dense columns
// (zd, m x nd row-major, and zt, the same column by column), then the constant.
struct Design {
    index_t m = 0, nt = 0, nd = 0;
    std::vector<index_t> ptr, col;
    std::vector<double> val, mean, zd, zt;
    index_t width() const { return nt + nd + 1; }
};

// eta = z b for every row: the dense columns added column by column into every row's sum (the loop runs across
// rows in vector registers), then the thin entries.
inline void predict(const Design& z, const double* b, double* eta) {
    const index_t m = z.m, nt = z.nt, nd = z.nd;
    double shift = b[nt + nd];
    for (index_t k = 0; k < nt; ++k) shift -= z.mean[k] * b[k];
    for (index_t i = 0; i < m; ++i) eta[i] = shift;
    for (index_t j = 0; j < nd; ++j) {
        const double* __restrict colj = z.zt.data() + j * m;
        const double f = b[nt + j];
        for (index_t i = 0; i < m; ++i) eta[i] += colj[i] * f;
    }
    if (nt)
        for (index_t i = 0; i < m; ++i)
            for (index_t e = z.ptr[i]; e < z.ptr[i + 1]; ++e) eta[i] += z.val[e] * b[z.col[e]];
}

// The penalised loss at b, leaving every row's eta and e^-|eta| in eta and e for the Hessian at the same b.
inline double penalised_loss(const Design& z, const double* t, const double* pw, const double* R, const double* b,
                             double* eta, double* e) {
    predict(z, b, eta);
    double total = 0.0;
    for (index_t i = 0; i < z.m; ++i) {
        const double a = std::exp(-std::fabs(eta[i]));
        e[i] = a;
        // log(1 + e^eta) without overflow
        total += pw[i] * ((eta[i] > 0 ? eta[i] : 0.0) + std::log1p(a) - t[i] * eta[i]);
    }
    double pen = 0.0;
    for (index_t j = 0; j < z.width(); ++j) pen += R[j] * (b[j] * b[j]);
    return total + 0.5 * pen;
}

// The upper triangle of H = z' diag(pw p (1 - p)) z + diag(R) (when H is given) and the penalised gradient
// g = z'(pw (t - p)) - R b at the b whose eta and e^-|eta| the last penalised_loss left; v and r take every row's
// two factors.
inline void hessian(const Design& z, const double* t, const double* pw, const double* R, const double* b,
                    const double* eta, const double* e, double* H, double* g, double* v, double* r) {
    const index_t m = z.m, nt = z.nt, nd = z.nd, p = z.width(), c = p - 1;
    std::fill(g, g + p, 0.0);
    double W = 0.0, rs = 0.0;
    for (index_t i = 0; i < m; ++i) {
        const double q = 1.0 / (1.0 + e[i]);  // the probability of the likelier class
        const double prob = eta[i] >= 0 ? q : e[i] * q;
        v[i] = pw[i] * (q * (e[i] * q));  // p (1 - p)
        r[i] = pw[i] * (t[i] - prob);
        W += v[i];
        rs += r[i];
    }
    const double* Z = z.zd.data();
    if (H) {
        // the dense columns and the constant: the Gram matrix of the rows [z, 1] weighted by v (leverage_gram's
        // first pass)
        std::fill(H, H + p * p, 0.0);
        std::vector<double> G(static_cast<size_t>((nd + 1) * (nd + 1)));
        leverage_gram<double>(Z, m, nd, nd, 1, nullptr, v, true, nullptr, 0, nullptr, G.data());
        for (index_t a = 0; a <= nd; ++a)
            std::copy(G.begin() + a * (nd + 1) + a, G.begin() + (a + 1) * (nd + 1), H + (nt + a) * p + nt + a);
    }
    for (index_t i = 0; i < m; ++i) {
        const double* __restrict zi = Z + i * nd;
        double* __restrict gd = g + nt;
        for (index_t a = 0; a < nd; ++a) gd[a] += r[i] * zi[a];
    }
    if (nt) {
        for (index_t row = 0; row < m; ++row) {
            const index_t e0 = z.ptr[row], e1 = z.ptr[row + 1];
            for (index_t x = e0; x < e1; ++x) g[z.col[x]] += r[row] * z.val[x];
        }
        const double* mt = z.mean.data();
        for (index_t k = 0; k < nt; ++k) g[k] -= mt[k] * rs;
    }
    if (H && nt) {
        for (index_t row = 0; row < m; ++row) {
            const double* zr = Z + row * nd;
            const index_t e0 = z.ptr[row], e1 = z.ptr[row + 1];
            for (index_t x = e0; x < e1; ++x) {
                const index_t k = z.col[x];
                const double vx = v[row] * z.val[x];
                for (index_t y = x; y < e1; ++y) {
                    const index_t l = z.col[y];
                    const double add = vx * z.val[y];
                    if (l == k)
                        H[k * p + k] += y == x ? add : 2 * add;
                    else
                        H[(k < l ? k : l) * p + (k < l ? l : k)] += add;
                }
                double* __restrict h = H + k * p + nt;
                for (index_t j = 0; j < nd; ++j) h[j] += vx * zr[j];
                H[k * p + c] += vx;
            }
        }
        // centred in the algebra: a = sum v x of every thin column sits in its constant column
        const double* mt = z.mean.data();
        std::vector<double> a(static_cast<size_t>(nt)), u(static_cast<size_t>(nt));
        for (index_t k = 0; k < nt; ++k) {
            a[k] = H[k * p + c];
            u[k] = a[k] - 0.5 * W * mt[k];  // sum v x x' - u m' - m u' is the centred sum
        }
        for (index_t k = 0; k < nt; ++k) {
            double* h = H + k * p;
            for (index_t l = k; l < nt; ++l) h[l] -= u[k] * mt[l] + mt[k] * u[l];
            for (index_t j = 0; j < nd; ++j) h[nt + j] -= mt[k] * H[(nt + j) * p + c];
            h[c] = a[k] - W * mt[k];
        }
    }
    g[c] = rs;
    for (index_t j = 0; j < p; ++j) {
        if (H) H[j * p + j] += R[j];
        g[j] -= R[j] * b[j];
    }
}

// The Newton steps (see above): beta (p), H (p x p, both triangles) and its upper Cholesky factor U (p x p) at beta;
// the number of steps taken, or -1 where the last H has no factor.
inline int newton(const Design& z, const double* t, const double* pw, double ridge, int max_steps,
                  const Lapack& lapack, double* beta, double* H, double* U) {
    const index_t m = z.m, p = z.width(), c = p - 1;
    const size_t rows = static_cast<size_t>(m > 0 ? m : 1);
    std::vector<double> R(static_cast<size_t>(p), ridge), g(p), s(p), trial(p), eta(rows), e(rows), v(rows), r(rows);
    R[c] = 0.0;
    double pos = 0.0, all = 0.0;
    for (index_t i = 0; i < m; ++i) {
        all += pw[i];
        pos += t[i] == 1.0 ? pw[i] : 0.0;
    }
    const double share = pos / all;
    std::fill(beta, beta + p, 0.0);
    beta[c] = std::log(share / (1.0 - share));  // the fit of the constant alone
    double current = penalised_loss(z, t, pw, R.data(), beta, eta.data(), e.data());
    int steps = 0;
    bool factored = false;
    for (int it = 0;; ++it) {
        hessian(z, t, pw, R.data(), beta, eta.data(), e.data(), H, g.data(), v.data(), r.data());
        std::copy(H, H + p * p, U);
        factored = cholesky_upper(U, p, lapack);
        if (!factored || it >= max_steps) break;
        std::copy(g.begin(), g.end(), s.begin());
        factor_solve(U, p, s.data());
        double gain = 0.0;  // twice the step's predicted gain
        for (index_t j = 0; j < p; ++j) gain += g[j] * s[j];
        if (!(gain > 2e-10 * (1.0 + std::fabs(current)))) break;
        bool lowered = false;
        double loss = 0.0;
        for (int h = 0; h < 30; ++h) {
            for (index_t j = 0; j < p; ++j) trial[j] = beta[j] + s[j];
            loss = penalised_loss(z, t, pw, R.data(), trial.data(), eta.data(), e.data());
            if (loss <= current) {
                lowered = true;
                break;
            }
            for (index_t j = 0; j < p; ++j) s[j] = s[j] / 2;
        }
        if (!lowered) break;  // H and U are those at beta
        std::copy(trial.begin(), trial.end(), beta);
        current = loss;
        ++steps;
    }
    for (index_t a = 0; a < p; ++a)
        for (index_t b = a + 1; b < p; ++b) H[b * p + a] = H[a * p + b];  // exactly symmetric
    return factored ? steps : -1;
}

// The design of dense rows z (m x d1, row-major, the constant last) taken as they are.
inline void design_of(const double* z, index_t m, index_t d1, Design& out) {
    out.m = m;
    out.nt = 0;
    out.nd = d1 - 1;
    out.ptr.assign(static_cast<size_t>(m + 1), 0);
    out.zd.resize(static_cast<size_t>(m * out.nd));
    out.zt.resize(out.zd.size());
    for (index_t i = 0; i < m; ++i)
        for (index_t j = 0; j < out.nd; ++j) {
            out.zd[i * out.nd + j] = z[i * d1 + j];
            out.zt[j * m + i] = z[i * d1 + j];
        }
}

// Standardised deviation of a column of weighted variance var and mean mu: 1 where it is below 1e-12 max(1, |mu|)
// (a column constant in the pilot keeps its own units).
inline double deviation(double var, double mu) {
    const double s = std::sqrt(var > 0 ? var : 0.0);
    const double a = std::fabs(mu);
    return s > 1e-12 * (a > 1 ? a : 1.0) ? s : 1.0;
}

// The pilot's rows rows[0..m) of the dense X (n x d), standardised by their weighted mean mu and deviation sd
// (weights pw), into the design (every column dense, in order).
template <class T>
void design_dense(const Matrix<T>& X, const std::int64_t* rows, index_t m, const double* pw, double* mu, double* sd,
                  Design& out) {
    const index_t d = X.d;
    out.m = m;
    out.nt = 0;
    out.nd = d;
    out.ptr.assign(static_cast<size_t>(m + 1), 0);
    out.zd.resize(static_cast<size_t>(m * d));
    out.zt.resize(out.zd.size());
    double total = 0.0;
    for (index_t i = 0; i < m; ++i) total += pw[i];
    for (index_t k = 0; k < d; ++k) mu[k] = 0.0, sd[k] = 0.0;
    for (index_t i = 0; i < m; ++i) {
        const T* row = X.row(rows[i]);
        double* zr = out.zd.data() + i * d;
        for (index_t k = 0; k < d; ++k) {
            zr[k] = double(row[k * X.s1]);
            mu[k] += pw[i] * zr[k];
        }
    }
    for (index_t k = 0; k < d; ++k) mu[k] /= total;
    for (index_t i = 0; i < m; ++i) {
        const double* zr = out.zd.data() + i * d;
        for (index_t k = 0; k < d; ++k) {
            const double e = zr[k] - mu[k];
            sd[k] += pw[i] * (e * e);
        }
    }
    for (index_t k = 0; k < d; ++k) sd[k] = deviation(sd[k] / total, mu[k]);
    for (index_t i = 0; i < m; ++i) {
        double* zr = out.zd.data() + i * d;
        for (index_t k = 0; k < d; ++k) {
            zr[k] = (zr[k] - mu[k]) / sd[k];
            out.zt[k * m + i] = zr[k];
        }
    }
}

// The pilot's rows rows[0..m) of the CSR matrix (d columns) into the design: every column's weighted mean mu and
// deviation sd (its unstored zeros at once), the columns of few entries thin and the others dense; order[q] is the
// column at place q of the coefficients (thin columns by ascending count of entries, then the dense ones, each in
// column order) and place[k] the place of column k.
template <class T, class I>
void design_csr(const T* data, const I* indices, const I* indptr, index_t d, const std::int64_t* rows, index_t m,
                const double* pw, double* mu, double* sd, std::vector<index_t>& order, std::vector<index_t>& place,
                Design& out) {
    double total = 0.0;
    for (index_t i = 0; i < m; ++i) total += pw[i];
    std::vector<index_t> count(static_cast<size_t>(d), 0);
    std::vector<double> stored(static_cast<size_t>(d), 0.0), var(static_cast<size_t>(d), 0.0);
    for (index_t k = 0; k < d; ++k) mu[k] = 0.0;
    for (index_t i = 0; i < m; ++i)
        for (index_t e = index_t(indptr[rows[i]]); e < index_t(indptr[rows[i] + 1]); ++e) {
            const index_t k = index_t(indices[e]);
            ++count[k];
            stored[k] += pw[i];
            mu[k] += pw[i] * double(data[e]);
        }
    for (index_t k = 0; k < d; ++k) mu[k] /= total;
    for (index_t i = 0; i < m; ++i)
        for (index_t e = index_t(indptr[rows[i]]); e < index_t(indptr[rows[i] + 1]); ++e) {
            const index_t k = index_t(indices[e]);
            const double dev = double(data[e]) - mu[k];
            var[k] += pw[i] * (dev * dev);
        }
    for (index_t k = 0; k < d; ++k) sd[k] = deviation((var[k] + mu[k] * mu[k] * (total - stored[k])) / total, mu[k]);
    order.clear();
    for (index_t k = 0; k < d; ++k)
        if (count[k] * 2 <= m) order.push_back(k);
    const index_t nt = static_cast<index_t>(order.size());
    std::stable_sort(order.begin(), order.end(), [&](index_t a, index_t b) { return count[a] < count[b]; });
    for (index_t k = 0; k < d; ++k)
        if (count[k] * 2 > m) order.push_back(k);
    place.assign(static_cast<size_t>(d), 0);
    for (index_t q = 0; q < d; ++q) place[order[q]] = q;
    out.m = m;
    out.nt = nt;
    out.nd = d - nt;
    const index_t nd = out.nd;
    out.mean.resize(static_cast<size_t>(nt));
    for (index_t q = 0; q < nt; ++q) out.mean[q] = mu[order[q]] / sd[order[q]];
    out.zd.resize(static_cast<size_t>(m * nd));
    out.zt.resize(out.zd.size());
    out.ptr.assign(1, 0);
    out.col.clear();
    out.val.clear();
    for (index_t i = 0; i < m; ++i) {
        double* zr = out.zd.data() + i * nd;
        for (index_t j = 0; j < nd; ++j) zr[j] = (0.0 - mu[order[nt + j]]) / sd[order[nt + j]];
        for (index_t e = index_t(indptr[rows[i]]); e < index_t(indptr[rows[i] + 1]); ++e) {
            const index_t k = index_t(indices[e]), q = place[k];
            if (q >= nt) {
                zr[q - nt] = (double(data[e]) - mu[k]) / sd[k];
            } else {
                out.col.push_back(q);
                out.val.push_back(double(data[e]) / sd[k]);
            }
        }
        out.ptr.push_back(static_cast<index_t>(out.col.size()));
        for (index_t j = 0; j < nd; ++j) out.zt[j * m + i] = zr[j];
    }
}

}  // namespace pilot_detail

// The pilot's case-control sample once its rows are drawn: rows[0..k0) of class 0 and rows[k0..m) of class 1
// (each part sorted ascending here) weighted so that the rows of a class stand for its weight total, and the
// weights of both scaled to mean 1; t gets every row's 0/1 class. The arithmetic is numpy's, value for value:
// w[pick] * (total / w[pick].sum()) for each class, then weights * (m / weights.sum()), sums in numpy's pairwise
// order.
inline void pilot_sample(std::int64_t* rows, index_t k0, index_t m, const double* w, const index_t* codes,
                         double total0, double total1, double* pw, double* t) {
    using draw_detail::numpy_sum;
    std::sort(rows, rows + k0);
    std::sort(rows + k0, rows + m);
    for (index_t i = 0; i < m; ++i) pw[i] = w ? w[rows[i]] : 1.0;
    const double f0 = total0 / numpy_sum(pw, k0), f1 = total1 / numpy_sum(pw + k0, m - k0);
    for (index_t i = 0; i < k0; ++i) pw[i] = pw[i] * f0;
    for (index_t i = k0; i < m; ++i) pw[i] = pw[i] * f1;
    const double f = static_cast<double>(m) / numpy_sum(pw, m);
    for (index_t i = 0; i < m; ++i) {
        pw[i] = pw[i] * f;
        t[i] = static_cast<double>(codes[rows[i]]);
    }
}

namespace pilot_detail {

// The pilot's rows of a chunk of n rows (codes: 0 or 1, a code other than 0 counting as 1; w: every row's weight):
// of each class's rows of positive weight, in ascending order, up to size / 2 (more when the other class has fewer)
// drawn by choice_without_replacement (draw.hpp), class 0 first, weighted and coded by pilot_sample. False where a
// class has no row of positive weight.
struct PilotRows {
    std::vector<std::int64_t> rows;
    std::vector<double> pw, t;
};

inline bool pilot_rows(const index_t* codes, const double* w, index_t n, index_t size, BitGen* g, PilotRows& out) {
    index_t n0 = 0, n1 = 0;
    double s0 = 0.0, s1 = 0.0;
    if (w) {
        for (index_t i = 0; i < n; ++i) {  // no branch on the rows: their classes come in no order to predict
            const double wi = w[i];
            const bool pos = wi > 0, one = codes[i] != 0;
            n0 += pos && !one;
            n1 += pos && one;
            s0 += (pos && !one) ? wi : 0.0;
            s1 += (pos && one) ? wi : 0.0;
        }
    } else {  // unit weights: the totals are the counts
        for (index_t i = 0; i < n; ++i) n1 += codes[i] != 0;
        n0 = n - n1;
        s0 = static_cast<double>(n0);
        s1 = static_cast<double>(n1);
    }
    const index_t pop[2] = {n0, n1};
    const double total[2] = {s0, s1};
    if (pop[0] == 0 || pop[1] == 0) return false;
    // the ranks drawn among each class's rows (choice picks ranks of the class's ascending rows), ascending
    index_t k[2];
    std::vector<std::int64_t> ranks[2];
    for (int c = 0; c < 2; ++c) {
        const index_t other = pop[1 - c], want = size / 2 > size - other ? size / 2 : size - other;
        k[c] = pop[c] < want ? pop[c] : want;
        ranks[c].resize(static_cast<size_t>(k[c]));
        if (k[c] == pop[c]) {
            for (index_t r = 0; r < k[c]; ++r) ranks[c][r] = r;
        } else {
            choice_without_replacement(g, pop[c], k[c], ranks[c].data());
            std::sort(ranks[c].begin(), ranks[c].end());
        }
    }
    // one pass turns the ranks into rows, without a branch on the rows: each class's next row goes to its next free
    // slot whatever the row, and the slot moves on only where the row is that class's next rank (a class done
    // waits at a rank no row has, writing into a spare slot)
    const index_t m = k[0] + k[1];
    std::vector<std::int64_t> picked[2];
    for (int c = 0; c < 2; ++c) {
        ranks[c].push_back(-1);
        picked[c].resize(static_cast<size_t>(k[c] + 1));
    }
    const std::int64_t* __restrict r0 = ranks[0].data();
    const std::int64_t* __restrict r1 = ranks[1].data();
    std::int64_t* __restrict p0 = picked[0].data();
    std::int64_t* __restrict p1 = picked[1].data();
    std::int64_t seen0 = 0, seen1 = 0, next0 = 0, next1 = 0, want0 = r0[0], want1 = r1[0];
    for (index_t i = 0; i < n; ++i) {
        const double wi = w ? w[i] : 1.0;
        const bool pos = wi > 0, one = codes[i] != 0;
        const std::int64_t in0 = pos && !one, in1 = pos && one;
        p0[next0] = i;
        p1[next1] = i;
        const std::int64_t hit0 = in0 & (want0 == seen0), hit1 = in1 & (want1 == seen1);
        next0 += hit0;
        next1 += hit1;
        want0 = hit0 ? r0[next0] : want0;
        want1 = hit1 ? r1[next1] : want1;
        seen0 += in0;
        seen1 += in1;
    }
    out.rows.resize(static_cast<size_t>(m > 0 ? m : 1));
    std::copy(picked[0].begin(), picked[0].begin() + k[0], out.rows.begin());
    std::copy(picked[1].begin(), picked[1].begin() + k[1], out.rows.begin() + k[0]);
    out.pw.resize(out.rows.size());
    out.t.resize(out.rows.size());
    pilot_sample(out.rows.data(), k[0], m, w, codes, total[0], total[1], out.pw.data(), out.t.data());
    out.rows.resize(static_cast<size_t>(m));
    return true;
}

// The map of the pass (B, d x (d + 2), and c, d + 2; see pilot_scores) from the inverse Cholesky factor M (upper,
// (d + 1) x (d + 1)) and the coefficients beta, both in the places of the coefficients, and the features' mu and sd:
// the standardisation folded in, so that the rows are read as they are. order[q]: the feature at place q (null: q);
// row q of B belongs to place q.
inline void pilot_map(const double* M, const double* beta, const double* mu, const double* sd, const index_t* order,
                      index_t d, double* B, double* c) {
    const index_t p = d + 1, width = d + 2;
    for (index_t j = 0; j <= d; ++j) c[j] = M[d * p + j];
    c[d + 1] = beta[d];
    for (index_t q = 0; q < d; ++q) {
        const index_t f = order ? order[q] : q;
        const double ms = mu[f] / sd[f];
        double* bq = B + q * width;
        for (index_t j = 0; j < q; ++j) bq[j] = 0.0;
        for (index_t j = q; j <= d; ++j) {
            bq[j] = M[q * p + j] / sd[f];
            c[j] -= ms * M[q * p + j];
        }
        bq[d + 1] = beta[q] / sd[f];
        c[d + 1] -= ms * beta[q];
    }
}

// The scores from the pass's misfit and leverage (misfit in out) and their totals: (1 - share) of the rows' weight
// total by the misfit and share by the leverage (the leverage alone where no row is misfit), times scale. False
// where the totals are not finite or no row has leverage.
inline bool pilot_finish(index_t n, const double* w, const double* totals, double share, double scale,
                         const double* leverage, double* out) {
    if (!(std::isfinite(totals[0]) && std::isfinite(totals[1]) && totals[1] > 0)) return false;
    const double total = w ? draw_detail::numpy_sum(w, n) : static_cast<double>(n);
    if (!(totals[0] > 0)) {  // every row predicted exactly: the leverage alone
        const double f = total / totals[1];
        for (index_t i = 0; i < n; ++i) out[i] = leverage[i] * f * scale;
        return true;
    }
    const double a = (1 - share) * total / totals[0], b = share * total / totals[1];
    for (index_t i = 0; i < n; ++i) out[i] = (a * out[i] + b * leverage[i]) * scale;
    return true;
}

// Every row's weight (1 where w is null) times its class's factor.
inline std::vector<double> class_weights(const index_t* codes, const double* w, index_t n, const double* factors) {
    std::vector<double> out(static_cast<size_t>(n > 0 ? n : 1));
    for (index_t i = 0; i < n; ++i) out[i] = (w ? w[i] : 1.0) * factors[codes[i] != 0 ? 1 : 0];
    return out;
}

// The whole pilot of dense or CSR rows: `design(rows, pw, mu, sd, z, order)` makes the design of the drawn rows
// (order: the feature at every place, empty for the features' own order) and `pass(B, c, place, w, misfit,
// leverage, totals)` scores every row. Writes beta, H (p x p) and mu, sd in the features' order when given, and the
// scores into out when given. 0: done; 1: a class has no row of positive weight; 2: the pilot's Hessian has no
// Cholesky factor; 3: the scores' totals are not finite or no row has leverage.
struct PilotArgs {
    const index_t* codes;
    const double* w;
    const double* factors;  // two class factors, or null: the weights as they are
    index_t n, d;
    BitGen* bits;
    index_t size;
    double ridge;
    int max_steps;
    double share, scale;
    Lapack lapack;
    double* largest;  // the largest size of a cell, found by the pass over every row (see pilot_scores), or null
};

template <class Design_, class Pass>
int run_pilot(const PilotArgs& a, const Design_& design, const Pass& pass, double* mu, double* sd, double* beta_out,
              double* H_out, double* out) {
    const index_t n = a.n, d = a.d, p = d + 1;
    std::vector<double> weighted;  // the weights times the class factors (null: every weight 1)
    if (a.factors) weighted = class_weights(a.codes, a.w, n, a.factors);
    const double* w = a.factors ? weighted.data() : a.w;
    PilotRows sample;
    if (!pilot_rows(a.codes, w, n, a.size, a.bits, sample)) return 1;
    Design z;
    std::vector<index_t> order, place;
    std::vector<double> mu_v(static_cast<size_t>(d > 0 ? d : 1)), sd_v(mu_v.size());
    design(sample.rows.data(), static_cast<index_t>(sample.rows.size()), sample.pw.data(), mu_v.data(), sd_v.data(),
           z, order, place);
    std::vector<double> beta(static_cast<size_t>(p)), H(static_cast<size_t>(p * p)), U(H.size());
    const int steps = newton(z, sample.t.data(), sample.pw.data(), a.ridge, a.max_steps, a.lapack, beta.data(),
                             H.data(), U.data());
    const index_t* ord = order.empty() ? nullptr : order.data();
    if (mu) std::copy(mu_v.begin(), mu_v.begin() + d, mu);
    if (sd) std::copy(sd_v.begin(), sd_v.begin() + d, sd);
    if (beta_out) {  // in the features' order, the constant last
        for (index_t q = 0; q < p; ++q) beta_out[q < d && ord ? ord[q] : q] = beta[q];
        for (index_t q = 0; q < p; ++q)
            for (index_t r = 0; r < p; ++r)
                H_out[(q < d && ord ? ord[q] : q) * p + (r < d && ord ? ord[r] : r)] = H[q * p + r];
    }
    if (steps < 0) return 2;
    if (!out) return 0;
    upper_inverse(U.data(), p, a.lapack);
    std::vector<double> B(static_cast<size_t>(d * (d + 2)) + 1), c(static_cast<size_t>(d + 2)),
        leverage(static_cast<size_t>(n > 0 ? n : 1));
    pilot_map(U.data(), beta.data(), mu_v.data(), sd_v.data(), ord, d, B.data(), c.data());
    double totals[2] = {0.0, 0.0};
    pass(B.data(), c.data(), place.empty() ? nullptr : place.data(), w, out, leverage.data(), totals);
    return pilot_finish(n, w, totals, a.share, a.scale, leverage.data(), out) ? 0 : 3;
}

template <class T>
int pilot_dense_impl(const PilotArgs& a, const Matrix<T>& X, double* mu, double* sd, double* beta, double* H,
                     double* out) {
    const auto design = [&](const std::int64_t* rows, index_t m, const double* pw, double* mu_, double* sd_,
                            Design& z, std::vector<index_t>&, std::vector<index_t>&) {
        design_dense(X, rows, m, pw, mu_, sd_, z);
    };
    const auto pass = [&](const double* B, const double* c, const index_t*, const double* w, double* misfit,
                          double* leverage, double* totals) {
        if (a.n) pilot_scores(X.p, X.n, X.d, X.s0, X.s1, w, a.codes, B, c, misfit, leverage, totals, a.largest);
    };
    return run_pilot(a, design, pass, mu, sd, beta, H, out);
}

template <class T, class I>
int pilot_csr_impl(const PilotArgs& a, const T* data, const I* indices, const I* indptr, double* mu, double* sd,
                   double* beta, double* H, double* out) {
    const auto design = [&](const std::int64_t* rows, index_t m, const double* pw, double* mu_, double* sd_,
                            Design& z, std::vector<index_t>& order, std::vector<index_t>& place) {
        design_csr(data, indices, indptr, a.d, rows, m, pw, mu_, sd_, order, place, z);
    };
    const auto pass = [&](const double* B, const double* c, const index_t* place, const double* w, double* misfit,
                          double* leverage, double* totals) {
        if (a.n) pilot_scores_csr(data, indices, indptr, a.n, a.d, place, w, a.codes, B, c, misfit, leverage, totals);
    };
    return run_pilot(a, design, pass, mu, sd, beta, H, out);
}

}  // namespace pilot_detail

// The penalised fit of the dense rows z (m x d1, row-major, the constant last; see above): writes the coefficients
// into beta (d1) and the penalised Hessian at them into H (d1 x d1, row-major); returns the number of Newton steps
// taken, or -1 where that Hessian has no Cholesky factor.
inline int pilot_newton(const double* z, index_t m, index_t d1, const double* t, const double* pw, double ridge,
                        int max_steps, const Lapack& lapack, double* beta, double* H) {
    pilot_detail::Design design;
    pilot_detail::design_of(z, m, d1, design);
    std::vector<double> U(static_cast<size_t>(d1 * d1));
    return pilot_detail::newton(design, t, pw, ridge, max_steps, lapack, beta, H, U.data());
}

// The pilot's rows of n rows with 0/1 codes and weights w, drawn from the generator behind bits (see
// pilot_dense): their positions (class 0 first, each class ascending) into rows, their weights into pw and their
// classes into t (size values each at most); returns their number, or -1 where a class has no row of positive
// weight.
inline index_t pilot_draw(const index_t* codes, const double* w, index_t n, index_t size, BitGen* bits,
                          std::int64_t* rows, double* pw, double* t) {
    pilot_detail::PilotRows sample;
    if (!pilot_detail::pilot_rows(codes, w, n, size, bits, sample)) return -1;
    std::copy(sample.rows.begin(), sample.rows.end(), rows);
    std::copy(sample.pw.begin(), sample.pw.end(), pw);
    std::copy(sample.t.begin(), sample.t.end(), t);
    return static_cast<index_t>(sample.rows.size());
}

// The pilot of the n dense rows of x (d features, strides s0, s1) with 0/1 codes, weights w (null: ones) and, when
// factors is given, its two class factors on the weights: its rows drawn from the generator behind bits (size of
// them at most), fitted (see above), and, when out is given, every row's score (see sensitivity_pilot in the
// logistic coreset: (1 - share) by the misfit, share by the leverage, adding up to the weight total, times scale).
// Writes mu, sd (d), beta (d + 1) and H ((d + 1) x (d + 1)) of the fit when given. Returns 0, or 1 where a class has
// no row of positive weight, 2 where the fit's Hessian has no Cholesky factor, 3 where the scores are not finite.
// With `largest`, the pass that scores every row also writes the largest size of a cell of x there (see
// pilot_scores; left as it was where no row is scored).
template <class T>
int pilot_dense(const T* x, index_t n, index_t d, index_t s0, index_t s1, const index_t* codes, const double* w,
                const double* factors, BitGen* bits, index_t size, double ridge, int max_steps, double share,
                double scale, const Lapack& lapack, double* mu, double* sd, double* beta, double* H, double* out,
                double* largest = nullptr) {
    const pilot_detail::PilotArgs a{codes, w, factors, n, d, bits, size, ridge, max_steps, share, scale, lapack,
                                    largest};
    return pilot_detail::pilot_dense_impl(a, Matrix<T>{x, n, d, s0, s1}, mu, sd, beta, H, out);
}

// pilot_dense of n rows in compressed sparse row form (data, indices, indptr; d columns), read entry by entry.
template <class T, class I>
int pilot_csr(const T* data, const I* indices, const I* indptr, index_t n, index_t d, const index_t* codes,
              const double* w, const double* factors, BitGen* bits, index_t size, double ridge, int max_steps,
              double share, double scale, const Lapack& lapack, double* mu, double* sd, double* beta, double* H,
              double* out) {
    const pilot_detail::PilotArgs a{codes, w, factors, n, d, bits, size, ridge, max_steps, share, scale, lapack,
                                    nullptr};
    return pilot_detail::pilot_csr_impl(a, data, indices, indptr, mu, sd, beta, H, out);
}

}  // namespace veltrane
