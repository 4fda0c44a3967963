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
// in a fixed order.  |t - p| is taken as the other class's probability 1 / (1 + e^(+-eta)): one exponential
// and no difference of two numbers close to 1.  The totals are added in row order.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "veltrane/draw.hpp"
#include "veltrane/strided.hpp"

namespace veltrane {

namespace pilot_detail {

constexpr index_t kRows = 128;  // rows per block: d doubles of each and a few running sums stay in cache

// Rows start..start + m of X into buf, feature-major (buf[k * kRows + r]), as doubles.  The loops follow the
// smaller stride so that rows of either memory order are read in sequence.  Rows whose values are contiguous
// also ask for the next block's rows while they are copied, so that a chunk fresh from memory arrives while this
// block is scored rather than when it is read: 200,000 rows of 20 features not in cache 7.4 -> 6.5 ms, rows
// already in cache 5.4 -> 5.7 ms (a chunk is scored once, after it was made).
template <class T>
inline void load_block(const Matrix<T>& X, index_t start, index_t m, double* buf) {
    const index_t d = X.d;
    if (X.s1 == 1) {
        const index_t ahead = X.n - start - m < kRows ? X.n - start - m : kRows;  // rows of the next block
        const index_t bytes = d * index_t(sizeof(T));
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

// Outputs j0..j0 + Outs - 1 of rows r0..r0 + Rows - 1 of the block: acc[o][l] = c[j0 + o] +
// sum_{k < kmax} buf[k, r0 + l] * P[k, j0 + o], features in ascending order, Outs x Rows sums at once in vector
// registers (each feature of a row is loaded once for Outs outputs).  P is packed ``width`` wide (zeros where an
// output takes no feature: adding a zero product leaves a sum as it was).
template <index_t Outs, index_t Rows>
inline void tile(const double* buf, index_t r0, index_t kmax, const double* P, index_t width, const double* c,
                 index_t j0, double (*acc)[Rows]) {
    double a[Outs][Rows];  // a local tile: the sums stay in registers over the features
    for (index_t o = 0; o < Outs; ++o)
        for (index_t l = 0; l < Rows; ++l) a[o][l] = c[j0 + o];
    for (index_t k = 0; k < kmax; ++k) {
        const double* x = buf + k * kRows + r0;
        const double* p = P + k * width + j0;
        for (index_t o = 0; o < Outs; ++o) {
            const double f = p[o];
            for (index_t l = 0; l < Rows; ++l) a[o][l] += x[l] * f;
        }
    }
    for (index_t o = 0; o < Outs; ++o)
        for (index_t l = 0; l < Rows; ++l) acc[o][l] = a[o][l];
}

// Row i's scores from its quadratic form q and predictor eta, added to the running totals.
template <class C>
inline void row_scores(index_t i, double q, double eta, const double* w, const C* t, double* misfit,
                       double* leverage, double& total_misfit, double& total_leverage) {
    // |t - p| is the probability of the other class, 1 / (1 + e^z) with z = eta (t = 1) or -eta (t = 0):
    // one exponential, and no difference of two numbers close to 1 for the rows predicted well
    const double z = t[i] != C(0) ? eta : -eta;
    const double lev = w[i] * q;
    const double mis = w[i] * (1.0 / (1.0 + std::exp(z))) * std::sqrt(q);
    leverage[i] = lev;
    misfit[i] = mis;
    total_leverage += lev;
    total_misfit += mis;
}

template <index_t Outs, index_t Rows, class T, class C>
void scores(const Matrix<T>& X, const double* w, const C* t, const double* B, const double* c, double* misfit,
            double* leverage, double* totals) {
    static_assert(kRows % Rows == 0, "a block holds whole tiles of rows");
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
    double q[kRows], eta[kRows];
    double acc[Outs][Rows];
    double total_misfit = 0.0, total_leverage = 0.0;
    for (index_t start = 0; start < n; start += kRows) {
        const index_t m = n - start < kRows ? n - start : kRows;
        load_block(X, start, m, buf.data());
        for (index_t r0 = 0; r0 < m; r0 += Rows) {
            for (index_t l = 0; l < Rows; ++l) q[r0 + l] = 0.0;
            for (index_t j0 = 0; j0 < width; j0 += Outs) {
                // a tile of coordinates only takes the features up to its last output; the predictor takes all
                const index_t last = j0 + Outs - 1;
                const index_t kmax = last < d ? last + 1 : d;
                tile<Outs, Rows>(buf.data(), r0, kmax, P.data(), width, cp.data(), j0, acc);
                for (index_t o = 0; o < Outs; ++o) {
                    const index_t j = j0 + o;
                    if (j <= d) {
                        for (index_t l = 0; l < Rows; ++l) q[r0 + l] += acc[o][l] * acc[o][l];
                    } else if (j == d + 1) {
                        for (index_t l = 0; l < Rows; ++l) eta[r0 + l] = acc[o][l];
                    }
                }
            }
        }
        for (index_t r = 0; r < m; ++r)
            row_scores(start + r, q[r], eta[r], w, t, misfit, leverage, total_misfit, total_leverage);
    }
    totals[0] = total_misfit;
    totals[1] = total_leverage;
}

// The builds of the pass, each summing every row in the same order: tiles of 2 outputs by 16 rows in 128-bit
// vectors (the baseline) or, with AVX2, 256-bit ones; with AVX-512, 4 outputs by 32 rows in 512-bit vectors
// (its 32 registers hold them).  On 200,000 rows of 20 features: 30-40 ms, 17-22 ms and 13-14 ms on a busy
// machine.  The AVX-512 build fuses multiply-adds, so its last bits may differ from the others'; a row's
// values never depend on the other rows.
template <class T, class C>
void scores_base(const Matrix<T>& X, const double* w, const C* t, const double* B, const double* c, double* misfit,
                 double* leverage, double* totals) {
    scores<2, 16>(X, w, t, B, c, misfit, leverage, totals);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VELTRANE_PILOT_DISPATCH 1
template <class T, class C>
__attribute__((target("avx2"), flatten)) void scores_avx2(const Matrix<T>& X, const double* w, const C* t,
                                                              const double* B, const double* c, double* misfit,
                                                              double* leverage, double* totals) {
    scores<2, 16>(X, w, t, B, c, misfit, leverage, totals);
}

template <class T, class C>
__attribute__((target("avx512f,prefer-vector-width=512"), flatten)) void scores_avx512(
    const Matrix<T>& X, const double* w, const C* t, const double* B, const double* c, double* misfit,
    double* leverage, double* totals) {
    scores<4, 32>(X, w, t, B, c, misfit, leverage, totals);
}

// 2: AVX-512, 1: AVX2, 0: neither
inline int vector_level() {
    static const int level = __builtin_cpu_supports("avx512f") ? 2 : __builtin_cpu_supports("avx2") ? 1 : 0;
    return level;
}
#endif

}  // namespace pilot_detail

// Writes leverage[i] and misfit[i] of the n rows of x (see the file comment) and their totals into
// totals[0] (misfit) and totals[1] (leverage).  B is d by d + 2, row-major, c has d + 2 values; B[k, j] for
// k > j <= d (below the coordinates' triangle) is not read.  w and t hold one value per row, t[i] being 0 or 1.
template <class T, class C>
void pilot_scores(const T* x, index_t n, index_t d, index_t s0, index_t s1, const double* w, const C* t,
                  const double* B, const double* c, double* misfit, double* leverage, double* totals) {
    const Matrix<T> X{x, n, d, s0, s1};
#ifdef VELTRANE_PILOT_DISPATCH
    const int level = pilot_detail::vector_level();
    if (level == 2) return pilot_detail::scores_avx512(X, w, t, B, c, misfit, leverage, totals);
    if (level == 1) return pilot_detail::scores_avx2(X, w, t, B, c, misfit, leverage, totals);
#endif
    pilot_detail::scores_base(X, w, t, B, c, misfit, leverage, totals);
}

namespace pilot_detail {

// The pass over rows in compressed sparse row form: each row's outputs start at c and take, entry by entry, the
// entry's value times its feature's row of B (from the feature's own output on: the coordinates' triangle); the
// squared coordinates are summed in kLanes running sums, so that the sum runs in vector registers.  A row costs its
// entries times the outputs they reach, not d times d: a row of one-hot columns has a few entries among many
// columns.  The values equal the dense pass's on the rows' dense form to rounding.
constexpr index_t kLanes = 8;

template <class T, class I, class C>
void scores_csr(const T* data, const I* indices, const I* indptr, index_t n, index_t d, const double* w, const C* t,
                const double* B, const double* c, double* misfit, double* leverage, double* totals) {
    const index_t width = d + 2;
    const index_t padded = (d + 1 + kLanes - 1) / kLanes * kLanes;  // coordinates, padded to whole lanes
    std::vector<double> acc(static_cast<size_t>(padded + 1), 0.0);
    double* u = acc.data();
    double total_misfit = 0.0, total_leverage = 0.0;
    for (index_t i = 0; i < n; ++i) {
        for (index_t j = 0; j <= d; ++j) u[j] = c[j];
        double eta = c[d + 1];
        for (index_t e = index_t(indptr[i]); e < index_t(indptr[i + 1]); ++e) {
            const index_t k = index_t(indices[e]);
            const double x = double(data[e]);
            const double* b = B + k * width;
            for (index_t j = k; j <= d; ++j) u[j] += x * b[j];
            eta += x * b[d + 1];
        }
        double s[kLanes] = {0.0};
        for (index_t j = 0; j < padded; j += kLanes)
            for (index_t l = 0; l < kLanes; ++l) s[l] += u[j + l] * u[j + l];
        double q = 0.0;
        for (index_t l = 0; l < kLanes; ++l) q += s[l];
        row_scores(i, q, eta, w, t, misfit, leverage, total_misfit, total_leverage);
    }
    totals[0] = total_misfit;
    totals[1] = total_leverage;
}

#ifdef VELTRANE_PILOT_DISPATCH
template <class T, class I, class C>
__attribute__((target("avx2,fma"), flatten)) void scores_csr_avx2(
    const T* data, const I* indices, const I* indptr, index_t n, index_t d, const double* w, const C* t,
    const double* B, const double* c, double* misfit, double* leverage, double* totals) {
    scores_csr(data, indices, indptr, n, d, w, t, B, c, misfit, leverage, totals);
}
#endif

}  // namespace pilot_detail

// pilot_scores of n rows given in compressed sparse row form (data, indices, indptr; d features): the same
// outputs as of the rows' dense form, to rounding.  B and c as for pilot_scores.
template <class T, class I, class C>
void pilot_scores_csr(const T* data, const I* indices, const I* indptr, index_t n, index_t d, const double* w,
                      const C* t, const double* B, const double* c, double* misfit, double* leverage,
                      double* totals) {
#ifdef VELTRANE_PILOT_DISPATCH
    if (pilot_detail::vector_level() >= 1)
        return pilot_detail::scores_csr_avx2(data, indices, indptr, n, d, w, t, B, c, misfit, leverage, totals);
#endif
    pilot_detail::scores_csr(data, indices, indptr, n, d, w, t, B, c, misfit, leverage, totals);
}

// out[i] = a * misfit[i] + b * leverage[i]: the two scores mixed by the caller's factors (out may be misfit).
inline void pilot_mix(index_t n, double a, const double* misfit, double b, const double* leverage, double* out) {
    for (index_t i = 0; i < n; ++i) out[i] = a * misfit[i] + b * leverage[i];
}

// ---------------------------------------------------------------------------------------------------------------
// The pilot's fit: a penalised logistic model of a few thousand weighted rows by Newton steps, in one call that
// takes no Python object, so that leaves scored on several workers fit their pilots side by side.
//
// The rows z (m by d1, row-major, last column the constant) with 0/1 targets t and weights pw are fitted by
// Newton steps on the penalised loss
//     L(b) = sum_i pw_i (log(1 + e^eta_i) - t_i eta_i) + 1/2 sum_j R_j b_j^2,    eta = z b,
// R_j = ridge for every coefficient but the constant's (0); each step is halved until the loss does not rise
// (30 halvings at most: the fit stops where none helps), and the fit stops once a step lowers the loss by no
// more than 1e-10 (1 + L). It starts from the fit of the constant alone. Sums run over the rows in order.

namespace pilot_detail {

// eta = z b for every row: z is read column by column (zt, d1 by m), each column added into every row's sum, so the
// loop runs across rows in vector registers; each row's sum takes the columns in order.
inline void predictor(const double* zt, index_t m, index_t d1, const double* b, double* eta) {
    for (index_t i = 0; i < m; ++i) eta[i] = 0.0;
    for (index_t j = 0; j < d1; ++j) {
        const double* col = zt + j * m;
        const double f = b[j];
        for (index_t i = 0; i < m; ++i) eta[i] += col[i] * f;
    }
}

// The loss of the rows at b (eta = z b), leaving e^-|eta_i| of every row in e for the Hessian at the same b.
inline double penalised_loss(const double* zt, index_t m, index_t d1, const double* t, const double* pw,
                             const double* R, const double* b, double* eta, double* e) {
    predictor(zt, m, d1, b, eta);
    double total = 0.0;
    for (index_t i = 0; i < m; ++i) {
        const double a = std::exp(-std::fabs(eta[i]));
        e[i] = a;
        // log(1 + e^eta) without overflow
        total += pw[i] * ((eta[i] > 0 ? eta[i] : 0.0) + std::log1p(a) - t[i] * eta[i]);
    }
    double pen = 0.0;
    for (index_t j = 0; j < d1; ++j) pen += R[j] * (b[j] * b[j]);
    return total + 0.5 * pen;
}

// H = z' diag(pw p (1 - p)) z + diag(R) at the b whose predictor and e^-|eta| the last penalised_loss left in eta
// and e, and, when g is given, the penalised gradient z'(pw (t - p)) - R b. Every row adds v z_i into row a of H
// scaled by z_ia (a whole row of H at a time, in vector registers).
inline void hessian(const double* z, index_t m, index_t d1, const double* t, const double* pw, const double* R,
                    const double* b, double* H, double* g, const double* eta, const double* e) {
    for (index_t j = 0; j < d1 * d1; ++j) H[j] = 0.0;
    if (g) for (index_t j = 0; j < d1; ++j) g[j] = 0.0;
    for (index_t i = 0; i < m; ++i) {
        const double* row = z + i * d1;
        const double q = 1.0 / (1.0 + e[i]);  // the probability of the likelier class
        const double p = eta[i] >= 0 ? q : e[i] * q;
        const double v = pw[i] * (q * (e[i] * q));  // p (1 - p)
        if (g) {
            const double r = pw[i] * (t[i] - p);
            for (index_t j = 0; j < d1; ++j) g[j] += row[j] * r;
        }
        for (index_t a = 0; a < d1; ++a) {
            const double va = v * row[a];
            double* __restrict h = H + a * d1;
            const double* __restrict r = row;
            for (index_t c = 0; c < d1; ++c) h[c] += va * r[c];
        }
    }
    for (index_t a = 0; a < d1; ++a) {
        H[a * d1 + a] += R[a];
        for (index_t c = a + 1; c < d1; ++c) H[c * d1 + a] = H[a * d1 + c];  // exactly symmetric
    }
    if (g) for (index_t j = 0; j < d1; ++j) g[j] -= R[j] * b[j];
}

// Solves A x = y (A n by n, row-major; both overwritten, x in y) by elimination with partial pivoting; false
// when A is singular.
inline bool solve(double* A, double* y, index_t n) {
    for (index_t k = 0; k < n; ++k) {
        index_t piv = k;
        for (index_t i = k + 1; i < n; ++i)
            if (std::fabs(A[i * n + k]) > std::fabs(A[piv * n + k])) piv = i;
        if (!(A[piv * n + k] != 0.0)) return false;
        if (piv != k) {
            for (index_t j = 0; j < n; ++j) std::swap(A[k * n + j], A[piv * n + j]);
            std::swap(y[k], y[piv]);
        }
        for (index_t i = k + 1; i < n; ++i) {
            const double f = A[i * n + k] / A[k * n + k];
            if (f == 0.0) continue;
            for (index_t j = k; j < n; ++j) A[i * n + j] -= f * A[k * n + j];
            y[i] -= f * y[k];
        }
    }
    for (index_t k = n - 1; k >= 0; --k) {
        double s = y[k];
        for (index_t j = k + 1; j < n; ++j) s -= A[k * n + j] * y[j];
        y[k] = s / A[k * n + k];
    }
    return true;
}

template <int Level>
int newton(const double* z, index_t m, index_t d1, const double* t, const double* pw, double ridge, int max_steps,
           double* beta, double* H) {
    std::vector<double> R(d1, ridge), g(d1), trial_b(d1), A(static_cast<size_t>(d1) * d1), eta(m > 0 ? m : 1),
        e(m > 0 ? m : 1);
    std::vector<double> zt(static_cast<size_t>(m) * d1);
    for (index_t i = 0; i < m; ++i)
        for (index_t j = 0; j < d1; ++j) zt[j * m + i] = z[i * d1 + j];
    R[d1 - 1] = 0.0;
    double pos = 0.0, all = 0.0;
    for (index_t i = 0; i < m; ++i) {
        all += pw[i];
        pos += t[i] == 1.0 ? pw[i] : 0.0;
    }
    const double share = pos / all;
    for (index_t j = 0; j < d1; ++j) beta[j] = 0.0;
    beta[d1 - 1] = std::log(share / (1.0 - share));  // the fit of the constant alone
    double current = penalised_loss(zt.data(), m, d1, t, pw, R.data(), beta, eta.data(), e.data());
    int steps = 0;
    for (int s = 0; s < max_steps; ++s) {
        hessian(z, m, d1, t, pw, R.data(), beta, A.data(), g.data(), eta.data(), e.data());
        if (!solve(A.data(), g.data(), d1)) {  // a singular system: no step
            for (index_t j = 0; j < d1; ++j) g[j] = std::nan("");
        }
        double trial = 0.0;
        bool lowered = false;
        for (int h = 0; h < 30; ++h) {
            for (index_t j = 0; j < d1; ++j) trial_b[j] = beta[j] + g[j];
            trial = penalised_loss(zt.data(), m, d1, t, pw, R.data(), trial_b.data(), eta.data(), e.data());
            if (trial <= current) {
                lowered = true;
                break;
            }
            for (index_t j = 0; j < d1; ++j) g[j] = g[j] / 2;
        }
        if (!lowered) {  // eta and e hold a rejected trial's: back to beta's for its Hessian
            current = penalised_loss(zt.data(), m, d1, t, pw, R.data(), beta, eta.data(), e.data());
            break;
        }
        for (index_t j = 0; j < d1; ++j) beta[j] = trial_b[j];
        ++steps;
        const bool done = current - trial <= 1e-10 * (1.0 + std::fabs(trial));
        current = trial;
        if (done) break;
    }
    hessian(z, m, d1, t, pw, R.data(), beta, H, nullptr, eta.data(), e.data());
    return steps;
}

#ifdef VELTRANE_PILOT_DISPATCH
__attribute__((target("avx2"), flatten)) inline int newton_avx2(const double* z, index_t m, index_t d1,
                                                                     const double* t, const double* pw, double ridge,
                                                                     int max_steps, double* beta, double* H) {
    return newton<1>(z, m, d1, t, pw, ridge, max_steps, beta, H);
}
#endif

}  // namespace pilot_detail

// The penalised fit of the rows z (m by d1, row-major; see above): writes the coefficients into beta (d1) and the
// penalised Hessian at them into H (d1 by d1, row-major); returns the number of Newton steps taken.
inline int pilot_newton(const double* z, index_t m, index_t d1, const double* t, const double* pw, double ridge,
                        int max_steps, double* beta, double* H) {
#ifdef VELTRANE_PILOT_DISPATCH
    if (pilot_detail::vector_level() >= 1) return pilot_detail::newton_avx2(z, m, d1, t, pw, ridge, max_steps, beta, H);
#endif
    return pilot_detail::newton<0>(z, m, d1, t, pw, ridge, max_steps, beta, H);
}

// The pilot's rows: rows[0..m) of X (n by d) as doubles, standardised by their weighted mean mu and standard
// deviation sd (weights pw; a column whose deviation is below 1e-12 max(1, |mu|) keeps its units, sd = 1), with
// the constant appended, fitted by pilot_newton on the targets t. Writes mu, sd (d each), beta (d + 1) and H
// ((d + 1) by (d + 1)).
template <class T>
int pilot_fit(const T* x, index_t n, index_t d, index_t s0, index_t s1, const index_t* rows, index_t m,
              const double* pw, const double* t, double ridge, int max_steps, double* mu, double* sd, double* beta,
              double* H) {
    (void)n;
    const index_t d1 = d + 1;
    std::vector<double> z(static_cast<size_t>(m) * d1);
    double total = 0.0;
    for (index_t i = 0; i < m; ++i) total += pw[i];
    for (index_t k = 0; k < d; ++k) mu[k] = 0.0, sd[k] = 0.0;
    for (index_t i = 0; i < m; ++i) {
        const T* row = x + rows[i] * s0;
        double* zr = z.data() + i * d1;
        for (index_t k = 0; k < d; ++k) {
            zr[k] = double(row[k * s1]);
            mu[k] += pw[i] * zr[k];
        }
        zr[d] = 1.0;
    }
    for (index_t k = 0; k < d; ++k) mu[k] /= total;
    for (index_t i = 0; i < m; ++i) {
        const double* zr = z.data() + i * d1;
        for (index_t k = 0; k < d; ++k) {
            const double e = zr[k] - mu[k];
            sd[k] += pw[i] * (e * e);
        }
    }
    for (index_t k = 0; k < d; ++k) {
        const double v = sd[k] / total;
        const double s = std::sqrt(v > 0 ? v : 0.0);
        const double a = std::fabs(mu[k]);
        sd[k] = s > 1e-12 * (a > 1 ? a : 1.0) ? s : 1.0;
    }
    for (index_t i = 0; i < m; ++i) {
        double* zr = z.data() + i * d1;
        for (index_t k = 0; k < d; ++k) zr[k] = (zr[k] - mu[k]) / sd[k];
    }
    return pilot_newton(z.data(), m, d1, t, pw, ridge, max_steps, beta, H);
}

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
    for (index_t i = 0; i < m; ++i) pw[i] = w[rows[i]];
    const double f0 = total0 / numpy_sum(pw, k0), f1 = total1 / numpy_sum(pw + k0, m - k0);
    for (index_t i = 0; i < k0; ++i) pw[i] = pw[i] * f0;
    for (index_t i = k0; i < m; ++i) pw[i] = pw[i] * f1;
    const double f = static_cast<double>(m) / numpy_sum(pw, m);
    for (index_t i = 0; i < m; ++i) {
        pw[i] = pw[i] * f;
        t[i] = static_cast<double>(codes[rows[i]]);
    }
}

}  // namespace veltrane
