// k-means sensitivity kernels: lightweight moments and scores, nearest-seed assignment.
// Raw pointers and element strides in, double accumulation, nothing of size n x k allocated.  Products and sums
// round apart (no fused multiply-add), so that every build (see run) gives the same bits.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "veltrane/cpu_level.hpp"
#include "veltrane/kmeans_pp.hpp"
#include "veltrane/strided.hpp"

namespace veltrane {

namespace kmeans_detail {

// Rows per block of the per-feature moments: small enough to stay in cache for its second look.
constexpr index_t kBlockRows = 256;

// Lanes of the per-row reductions: independent partial sums the compiler can keep in vector registers.
constexpr index_t kLanes = 8;  // the fold in row_sqdist is written for 8

// sum_j (r_j - mu_j)^2 * scale_j (scale omitted when null) for one row of d features, stride s1.
template <class T, bool Contig, bool Scaled>
inline double row_sqdist(const T* r, index_t d, index_t s1, const double* mu, const double* scale) {
    double acc[kLanes] = {0.0};
    index_t j = 0;
    for (; j + kLanes <= d; j += kLanes) {
        for (index_t l = 0; l < kLanes; ++l) {
            const double e = double(r[Contig ? j + l : (j + l) * s1]) - mu[j + l];
            acc[l] += Scaled ? e * e * scale[j + l] : e * e;
        }
    }
    double total = 0.0;  // the tail, then the lanes (a separate sum keeps acc in registers)
    for (; j < d; ++j) {
        const double e = double(r[Contig ? j : j * s1]) - mu[j];
        total += Scaled ? e * e * scale[j] : e * e;
    }
    // Lanes folded as a tree: short dependency chains.
    return total + (((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7])));
}

// Weighted column means, total weight and (per_feature) the column totals sum_i (w_i (x_ij - mu_j))^2.
// Values are taken relative to the first row, so a constant column gets exactly its value as mean and
// exactly 0 as total, and far-off data loses no precision. The per-feature totals are kept as a stable
// mean and second moment weighted by a_i = w_i^2, merged block by block (Chan et al.) and shifted to mu
// at the end.
template <class T, bool Contig>
void moments(const Matrix<T>& X, const Vector<T>& w, bool per_feature, double* mu, double* w_total,
             double* col_d) {
    const index_t n = X.n, d = X.d, s1 = X.s1;
    std::vector<double> x0(d, 0.0), sw(d, 0.0);  // shift; sum of w_i (x_ij - x0_j)
    if (n > 0)
        for (index_t j = 0; j < d; ++j) x0[j] = double(X(0, j));
    const double* z = x0.data();
    double W = 0.0;
    std::vector<double> ma, m2, bs, bm, bm2;
    double A = 0.0;
    if (per_feature) {
        ma.assign(d, 0.0);
        m2.assign(d, 0.0);
        bs.assign(d, 0.0);
        bm.assign(d, 0.0);
        bm2.assign(d, 0.0);
    }
    for (index_t b0 = 0; b0 < n; b0 += kBlockRows) {
        const index_t b1 = b0 + kBlockRows < n ? b0 + kBlockRows : n;
        double ba = 0.0;
        if (per_feature) std::fill(bs.begin(), bs.end(), 0.0);
        index_t i = b0;
        // Four rows at a time: one update of the running sums per four rows.
        for (; i + 4 <= b1; i += 4) {
            const T *r0 = X.row(i), *r1 = X.row(i + 1), *r2 = X.row(i + 2), *r3 = X.row(i + 3);
            const double w0 = double(w[i]), w1 = double(w[i + 1]), w2 = double(w[i + 2]), w3 = double(w[i + 3]);
            W += (w0 + w1) + (w2 + w3);
            for (index_t j = 0; j < d; ++j) {
                const index_t o = Contig ? j : j * s1;
                sw[j] += (w0 * (double(r0[o]) - z[j]) + w1 * (double(r1[o]) - z[j])) +
                         (w2 * (double(r2[o]) - z[j]) + w3 * (double(r3[o]) - z[j]));
            }
            if (per_feature) {
                const double a0 = w0 * w0, a1 = w1 * w1, a2 = w2 * w2, a3 = w3 * w3;
                ba += (a0 + a1) + (a2 + a3);
                for (index_t j = 0; j < d; ++j) {
                    const index_t o = Contig ? j : j * s1;
                    bs[j] += (a0 * (double(r0[o]) - z[j]) + a1 * (double(r1[o]) - z[j])) +
                             (a2 * (double(r2[o]) - z[j]) + a3 * (double(r3[o]) - z[j]));
                }
            }
        }
        for (; i < b1; ++i) {
            const T* r = X.row(i);
            const double wi = double(w[i]);
            W += wi;
            for (index_t j = 0; j < d; ++j) sw[j] += wi * (double(r[Contig ? j : j * s1]) - z[j]);
            if (per_feature) {
                const double ai = wi * wi;
                ba += ai;
                for (index_t j = 0; j < d; ++j) bs[j] += ai * (double(r[Contig ? j : j * s1]) - z[j]);
            }
        }
        if (!per_feature || ba <= 0.0) continue;
        // Second look at the block, still in cache: its own a-weighted mean and second moment.
        for (index_t j = 0; j < d; ++j) {
            bm[j] = bs[j] / ba;
            bm2[j] = 0.0;
        }
        for (index_t i2 = b0; i2 < b1; ++i2) {
            const T* r = X.row(i2);
            const double wi = double(w[i2]);
            const double ai = wi * wi;
            for (index_t j = 0; j < d; ++j) {
                const double e = (double(r[Contig ? j : j * s1]) - z[j]) - bm[j];
                bm2[j] += ai * e * e;
            }
        }
        const double tot = A + ba;
        const double f = ba / tot, g = A * ba / tot;
        for (index_t j = 0; j < d; ++j) {
            const double delta = bm[j] - ma[j];
            ma[j] += delta * f;
            m2[j] += bm2[j] + delta * delta * g;
        }
        A = tot;
    }
    for (index_t j = 0; j < d; ++j) {
        const double m = sw[j] / W;  // mean relative to the shift
        mu[j] = z[j] + m;
        if (per_feature) {
            const double shift = ma[j] - m;
            col_d[j] = m2[j] + A * shift * shift;
        }
    }
    *w_total = W;
}

template <class T, bool Contig>
double plain_dists(const Matrix<T>& X, const Vector<T>& w, const double* mu, double* out) {
    double total = 0.0;
    for (index_t i = 0; i < X.n; ++i) {
        const double di = double(w[i]) * row_sqdist<T, Contig, false>(X.row(i), X.d, X.s1, mu, nullptr);
        out[i] = di;
        total += di;
    }
    return total;
}

template <class T, bool Contig>
void per_feature_scores(const Matrix<T>& X, const Vector<T>& w, const double* mu, double w_sum,
                        const double* col_d, double* out) {
    std::vector<double> inv(X.d);
    for (index_t j = 0; j < X.d; ++j) inv[j] = 0.5 / (col_d[j] + 1e-20);
    const double half_w = 0.5 / w_sum;
    for (index_t i = 0; i < X.n; ++i) {
        const double wi = double(w[i]);
        out[i] = half_w * wi + wi * wi * row_sqdist<T, Contig, true>(X.row(i), X.d, X.s1, mu, inv.data());
    }
}

// Column totals col_d[j] = sum_i (w_i (x_ij - mu_j))^2 for a given mu.
template <class T, bool Contig>
void per_feature_totals(const Matrix<T>& X, const Vector<T>& w, const double* mu, double* col_d) {
    const index_t d = X.d, s1 = X.s1;
    for (index_t j = 0; j < d; ++j) col_d[j] = 0.0;
    for (index_t i = 0; i < X.n; ++i) {
        const T* r = X.row(i);
        const double wi = double(w[i]);
        const double a = wi * wi;
        for (index_t j = 0; j < d; ++j) {
            const double e = double(r[Contig ? j : j * s1]) - mu[j];
            col_d[j] += a * e * e;
        }
    }
}

// The nearest centre of each row comes from the blocked search of the seeding (rows in groups against blocks
// of 8 centres, each distance summed over the columns in order, ties to the lowest index); its squared
// distances land in sq_dist, and the per-seed sums run over them in row order, in the same pass.  Null w: every
// row weighs 1.
template <class T, bool Contig>
void nearest_seed(const Matrix<T>& X, const double* w, const double* centers_t, index_t k, std::int64_t* labels,
                  double* sq_dist, std::int64_t* counts, double* w_sum, double* cost, double* largest) {
    const std::vector<double> ct =
        kmpp_detail::centre_blocks(k, X.d, [&](index_t c, index_t j) { return centers_t[j * k + c]; });
    for (index_t c = 0; c < k; ++c) {
        counts[c] = 0;
        w_sum[c] = 0.0;
        cost[c] = 0.0;
    }
    kmpp_detail::CentreSums sums;
    sums.w = w;
    sums.counts = counts;
    sums.w_sum = w_sum;
    sums.cost = cost;
    kmpp_detail::nearest_blocks(X, ct.data(), k, labels, sq_dist, largest, sums);
}

// Entry points: the contiguous-row instantiation when rows are contiguous, the strided one otherwise.
#define VELTRANE_KMEANS_ENTRY(Name, fn)                                                           \
    struct Name {                                                                                 \
        template <class T, class... A>                                                            \
        auto operator()(Matrix<T> X, A... a) const -> decltype(fn<T, true>(X, a...)) {            \
            return X.rows_contiguous() ? fn<T, true>(X, a...) : fn<T, false>(X, a...);             \
        }                                                                                         \
    };
VELTRANE_KMEANS_ENTRY(Moments, moments)
VELTRANE_KMEANS_ENTRY(PlainDists, plain_dists)
VELTRANE_KMEANS_ENTRY(PerFeatureScores, per_feature_scores)
VELTRANE_KMEANS_ENTRY(PerFeatureTotals, per_feature_totals)
VELTRANE_KMEANS_ENTRY(NearestSeed, nearest_seed)
#undef VELTRANE_KMEANS_ENTRY

// The same code compiled a second time for AVX2 and chosen at run time when the processor has it (see
// cpu_level.hpp): the same operations in the same order, none fused, the same bits.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
template <class Fn, class... A>
__attribute__((target("avx2"), flatten)) auto run_avx2(A... a) -> decltype(Fn{}(a...)) {
    return Fn{}(a...);
}

template <class Fn, class... A>
auto run(A... a) -> decltype(Fn{}(a...)) {
    if (cpu_level() >= kCpuAvx2) return run_avx2<Fn>(a...);
    return Fn{}(a...);
}
#else
template <class Fn, class... A>
auto run(A... a) -> decltype(Fn{}(a...)) {
    return Fn{}(a...);
}
#endif

}  // namespace kmeans_detail

// Weighted column means mu[d] and total weight of the rows; with per_feature, also the column
// totals col_d[j] = sum_i (w_i (x_ij - mu_j))^2. One pass over X.
template <class T>
void lw_moments(const T* x, index_t n, index_t d, index_t s0, index_t s1, const T* w, index_t ws,
                int per_feature, double* mu, double* w_total, double* col_d) {
    kmeans_detail::run<kmeans_detail::Moments>(Matrix<T>{x, n, d, s0, s1}, Vector<T>{w, n, ws}, per_feature != 0,
                                               mu, w_total, col_d);
}

// out[i] = w_i * ||x_i - mu||^2; returns their sum. One pass over X.
template <class T>
double lw_plain_dists(const T* x, index_t n, index_t d, index_t s0, index_t s1, const T* w, index_t ws,
                      const double* mu, double* out) {
    return kmeans_detail::run<kmeans_detail::PlainDists>(Matrix<T>{x, n, d, s0, s1}, Vector<T>{w, n, ws}, mu, out);
}

// Turns the distances of lw_plain_dists into sensitivities:
// out[i] = 0.5 * w_i / w_sum + 0.5 * out[i] / (di_sum + 1e-20).
template <class T>
void lw_plain_finish(index_t n, const T* w, index_t ws, double w_sum, double di_sum, double* out) {
    const double a = 0.5 / w_sum, b = 0.5 / (di_sum + 1e-20);
    for (index_t i = 0; i < n; ++i) out[i] = a * double(w[i * ws]) + b * out[i];
}

// out[i] = 0.5 * w_i / w_sum + sum_j 0.5 * (w_i (x_ij - mu_j))^2 / (col_d[j] + 1e-20). One pass over X.
template <class T>
void lw_per_feature_scores(const T* x, index_t n, index_t d, index_t s0, index_t s1, const T* w, index_t ws,
                           const double* mu, double w_sum, const double* col_d, double* out) {
    kmeans_detail::run<kmeans_detail::PerFeatureScores>(Matrix<T>{x, n, d, s0, s1}, Vector<T>{w, n, ws}, mu, w_sum,
                                                        col_d, out);
}

// Column totals col_d[j] = sum_i (w_i (x_ij - mu_j))^2 for a given mu. One pass over X.
template <class T>
void lw_per_feature_totals(const T* x, index_t n, index_t d, index_t s0, index_t s1, const T* w, index_t ws,
                           const double* mu, double* col_d) {
    kmeans_detail::run<kmeans_detail::PerFeatureTotals>(Matrix<T>{x, n, d, s0, s1}, Vector<T>{w, n, ws}, mu, col_d);
}

// Nearest of k seeds for every row (lowest seed index among equal distances).
// centers_t: the seeds transposed, d x k, C-contiguous doubles; w: contiguous weights.
// labels[i]: the nearest seed; sq_dist[i]: the squared Euclidean distance to it;
// counts[c], w_sum[c], cost[c]: rows, total weight and sum of w_i * sq_dist_i per seed (w null: unit weights). One
// pass over X, which with `largest` also writes there the largest size of a cell of X (NaN passed over; 0 with none).
template <class T>
void nearest_seed(const T* x, index_t n, index_t d, index_t s0, index_t s1, const double* w,
                  const double* centers_t, index_t k, std::int64_t* labels, double* sq_dist, std::int64_t* counts,
                  double* w_sum, double* cost, double* largest = nullptr) {
    kmeans_detail::run<kmeans_detail::NearestSeed>(Matrix<T>{x, n, d, s0, s1}, w, centers_t, k, labels, sq_dist,
                                                   counts, w_sum, cost, largest);
}

// out[i] = a * w_i * sq_dist[i] + (scale_by_w ? w_i : 1) * term[labels[i]]: a row's share of the cost (the
// squared distances the cost sums, so scores do not change with the data's units) plus its cluster's term.  w
// null: unit weights; out may be sq_dist itself.
inline void seed_scores(index_t n, const double* w, const double* sq_dist, const std::int64_t* labels,
                        const double* term, double a, int scale_by_w, double* out) {
    for (index_t i = 0; i < n; ++i) {
        const double wi = w ? w[i] : 1.0;
        const double t = term[labels[i]];
        out[i] = a * wi * sq_dist[i] + (scale_by_w ? wi * t : t);
    }
}

}  // namespace veltrane
