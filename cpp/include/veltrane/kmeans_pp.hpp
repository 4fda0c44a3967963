// Weighted k-means++ seeding with greedy local trials, and nearest-centre assignment.
//
// Rows are dense (strided) or CSR.  Candidates of one step are evaluated together in one pass over the rows
// (per group of 16, rows in blocks): each row is read once, its squared distances to the candidates are
// accumulated in double and kept in an n x trials scratch (never n x clusters), and the weighted potential of
// every candidate is summed on the way.  The chosen candidate then updates the running minima and the
// cumulative mass from which the next candidates are drawn; that mass is kept at the end of every stretch of
// rows only, and a draw rebuilds it inside the one stretch it lands in.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "veltrane/cpu_level.hpp"
#include "veltrane/strided.hpp"

namespace veltrane {

namespace kmpp_detail {

#ifndef VELTRANE_INLINE
#if defined(__GNUC__)
#define VELTRANE_INLINE inline __attribute__((always_inline))
#else
#define VELTRANE_INLINE inline
#endif
#endif
// The candidate pass and the nearest-centre search are compiled for x86-64-v3 (AVX2, FMA, VELTRANE_NARROW) and
// x86-64-v4 (AVX-512, VELTRANE_WIDE: eight candidates per register) besides the baseline, and chosen by the
// processor's level (cpu_level.hpp).  Every build gives the same bits: each lane is summed on its own, in the same
// order, with the same fused multiply-adds (fma_into; std::fma a lane in the baseline).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VELTRANE_NARROW __attribute__((target("arch=x86-64-v3")))
#define VELTRANE_WIDE __attribute__((target("arch=x86-64-v4")))
#endif

// Four or eight doubles (and floats); the compiler maps them onto whatever vector width the target has.
typedef double vd4 __attribute__((vector_size(32)));
typedef double vd8 __attribute__((vector_size(64)));
typedef float vf4 __attribute__((vector_size(16)));
typedef float vf8 __attribute__((vector_size(32)));

// The registers of a group of B candidates (B a multiple of 4): V vectors of L lanes, eight lanes in the wide
// build when B is a multiple of 8, else four.  Every lane is computed on its own, as a scalar loop over the
// candidates would: the width changes no result.
template <int B, int Level>
struct Lanes {
    static constexpr int level = Level;
    static constexpr int L = Level == kCpuAvx512 && B % 8 == 0 ? 8 : 4;
    static constexpr int V = B / L;
    typedef typename std::conditional<L == 8, vd8, vd4>::type vd;
    typedef typename std::conditional<L == 8, vf8, vf4>::type vf;
};

// Squared distances of R dense rows (xs[r]) to B candidates stored transposed (cand[j * B + t]); out[r][v]
// holds candidates Lv .. Lv + L - 1 of row r (add: continue the sums already in out, for a further run of
// columns).  Each row keeps its own accumulators, so the sum of every distance runs over the columns in
// order whatever R is; R independent rows keep the vector units busy.
template <class T, int B, int R, int Level>
VELTRANE_INLINE void dense_block_dists(const T* const* xs, index_t d, index_t s1, const double* cand,
                                       typename Lanes<B, Level>::vd (&out)[R][Lanes<B, Level>::V],
                                       bool add = false) {
    typedef typename Lanes<B, Level>::vd vd;
    constexpr int V = Lanes<B, Level>::V, L = Lanes<B, Level>::L;
    vd a[R][V];
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v) a[r][v] = add ? out[r][v] : vd{};
    for (index_t j = 0; j < d; ++j) {
        const double* c = cand + j * B;
        vd cv[V];
        for (int v = 0; v < V; ++v) __builtin_memcpy(&cv[v], c + L * v, sizeof(vd));
        for (int r = 0; r < R; ++r) {
            const double x = static_cast<double>(xs[r][j * s1]);
            for (int v = 0; v < V; ++v) {
                const vd e = x - cv[v];
                fma_into<Level>(a[r][v], e, e);
            }
        }
    }
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v) out[r][v] = a[r][v];
}

// Squared distances of one CSR row to B candidates: sum over stored entries of (x - c)^2 plus the squared
// norm of each candidate outside them.  Identical rows give exactly 0 when indices are sorted.
template <class T, class I, int B>
VELTRANE_INLINE void sparse_row_dists(const T* data, const I* ind, index_t start, index_t stop,
                                      const double* cand, const double* cnorm, double* out) {
    double a[B], c2[B];
    for (int t = 0; t < B; ++t) { a[t] = 0.0; c2[t] = 0.0; }
    for (index_t p = start; p < stop; ++p) {
        const double x = static_cast<double>(data[p]);
        const double* c = cand + static_cast<index_t>(ind[p]) * B;
        for (int t = 0; t < B; ++t) {
            const double e = x - c[t];
            a[t] = std::fma(e, e, a[t]);
            c2[t] = std::fma(c[t], c[t], c2[t]);
        }
    }
    for (int t = 0; t < B; ++t) out[t] = std::max(0.0, a[t] + (cnorm[t] - c2[t]));
}

// Sampling mass of a row: weight times squared distance (k-means) or distance (k-median).
VELTRANE_INLINE double mass(double w, double dist2, bool squared) { return w * (squared ? dist2 : std::sqrt(dist2)); }

// Row sources: copy_row writes one row as a candidate column; block<B, R, Level>(i, ...) gives the squared
// distances of rows i .. i + R - 1 to B candidates (rows past the end repeat the last row).  R is the
// number of rows a source takes at once for groups of B candidates: enough independent sums per column to
// keep the multiply-add units busy (eight), few enough to stay in registers.
template <class T>
struct DenseRows {
    Matrix<T> X;
    template <int B, int Level>
    static constexpr int rows_per_block() {
        return Level == kCpuAvx512 ? (B <= 8 ? 8 : 4) : (B <= 4 ? 8 : B <= 8 ? 4 : 2);
    }
    index_t n() const { return X.n; }
    index_t d() const { return X.d; }
    void copy_row(index_t i, double* dst, index_t stride) const {
        for (index_t j = 0; j < X.d; ++j) dst[j * stride] = static_cast<double>(X(i, j));
    }
    template <int B, int R, int Level>
    VELTRANE_INLINE void block(index_t i, const double* cand, const double*,
                               typename Lanes<B, Level>::vd (&out)[R][Lanes<B, Level>::V]) const {
        const T* xs[R];
        for (int r = 0; r < R; ++r) xs[r] = X.row(i + r < X.n ? i + r : X.n - 1);
        if (X.s1 == 1) {  // ask early for the rows a few blocks ahead: the pass is bound by reading X
            constexpr index_t ahead = 4 * R;
            if (i + ahead + R <= X.n) {
                for (int r = 0; r < R; ++r) {
                    const char* p = reinterpret_cast<const char*>(X.row(i + ahead + r));
                    for (index_t b = 0; b < X.d * static_cast<index_t>(sizeof(T)); b += 64) __builtin_prefetch(p + b);
                }
            }
        }
        if (std::is_same<T, double>::value && X.s1 == 1) {
            dense_block_dists<T, B, R, Level>(xs, X.d, 1, cand, out);
            return;
        }
        // Other rows are first widened to double, a chunk of columns at a time, so that the inner loop
        // broadcasts its operands straight from memory.
        constexpr index_t J = 64;
        alignas(32) double buf[R][J];
        const double* bs[R];
        for (int r = 0; r < R; ++r) bs[r] = buf[r];
        typename Lanes<B, Level>::vd part[R][Lanes<B, Level>::V] = {};  // zeroed: no path reads it unset
        for (index_t j0 = 0; j0 < X.d; j0 += J) {
            const index_t m = std::min(J, X.d - j0);
            if (X.s1 == 1) {
                for (int r = 0; r < R; ++r)
                    for (index_t j = 0; j < m; ++j) buf[r][j] = static_cast<double>(xs[r][j0 + j]);
            } else {
                for (int r = 0; r < R; ++r)
                    for (index_t j = 0; j < m; ++j) buf[r][j] = static_cast<double>(xs[r][(j0 + j) * X.s1]);
            }
            dense_block_dists<double, B, R, Level>(bs, m, 1, cand + j0 * B, part, j0 > 0);
        }
        for (int r = 0; r < R; ++r)
            for (int v = 0; v < Lanes<B, Level>::V; ++v) out[r][v] = part[r][v];
    }
};

template <class T, class I>
struct CsrRows {
    const T* data;
    const I* indices;
    const I* indptr;
    index_t rows, cols;
    template <int B, int Level>
    static constexpr int rows_per_block() { return 2; }
    index_t n() const { return rows; }
    index_t d() const { return cols; }
    void copy_row(index_t i, double* dst, index_t stride) const {
        for (index_t j = 0; j < cols; ++j) dst[j * stride] = 0.0;
        for (index_t p = indptr[i]; p < indptr[i + 1]; ++p) dst[static_cast<index_t>(indices[p]) * stride] += data[p];
    }
    template <int B, int R, int Level>
    VELTRANE_INLINE void block(index_t i, const double* cand, const double* cnorm,
                               typename Lanes<B, Level>::vd (&out)[R][Lanes<B, Level>::V]) const {
        for (int r = 0; r < R; ++r) {
            double o[B];
            if (i + r < rows) {
                sparse_row_dists<T, I, B>(data, indices, indptr[i + r], indptr[i + r + 1], cand, cnorm, o);
            } else {
                for (int t = 0; t < B; ++t) o[t] = 0.0;
            }
            __builtin_memcpy(&out[r][0], o, sizeof(o));
        }
    }
};

// Rows per stretch of the running mass: the cumulative mass from which candidates are drawn is kept only at
// the end of every stretch and rebuilt inside the one stretch a draw lands in.
constexpr index_t kStretch = 256;
// Per-centre state (scratch, closest distances, weights) beyond this size goes untouched between passes.
constexpr double kTrackBytes = 8.0 * 1024 * 1024;

// Keeps a value out of reach of multiply-add contraction, so that a product and the sum it joins round
// separately, as in the scalar running sums the draws rebuild.
template <class V>
VELTRANE_INLINE void unfused(V& x) { __asm__("" : "+m"(x)); }

// Stores one row's distances (in single precision) and adds its weighted mass to the potentials:
// acc[v] += w * min(closest, dist) (or its square root), lane by lane as a scalar loop over the candidates would.
// With Track, run[v] gets the same mass from the single-precision distances, product and sum rounded apart:
// the running mass the row would have if the candidate joined the centres.
template <class G, bool Squared, bool Track>
VELTRANE_INLINE void take_row(const typename G::vd (&dist)[G::V], double closest, double weight, float* sr,
                              typename G::vd (&acc)[G::V], typename G::vd (&run)[G::V]) {
    typedef typename G::vd vd;
    typedef typename G::vf vf;
    const vd cr = vd{} + closest;
    const vd wr = vd{} + weight;
    for (int v = 0; v < G::V; ++v) {
        const vf f = __builtin_convertvector(dist[v], vf);
        __builtin_memcpy(sr + G::L * v, &f, sizeof(vf));
        vd m = dist[v] < cr ? dist[v] : cr;
        const vd df = __builtin_convertvector(f, vd);
        vd mf = df < cr ? df : cr;
        if (!Squared) {
            for (int l = 0; l < G::L; ++l) m[l] = std::sqrt(m[l]);
            if (Track)
                for (int l = 0; l < G::L; ++l) mf[l] = std::sqrt(mf[l]);
        }
        fma_into<G::level>(acc[v], wr, m);
        if (Track) {
            vd pf = wr * mf;
            unfused(pf);
            run[v] = run[v] + pf;
        }
    }
}

// One pass over all rows for B (padded) candidates: scratch[i * stride + t] = squared distance (kept in
// single precision, half the memory), pot[t] = the weighted potential if candidate t joined the centres,
// summed over the rows in order from the double distances.  With Track, also runs[b * stride + t] = the
// running mass (from the single-precision distances) at the end of stretch b.  When prev is given, each
// row's closest distance first takes in the distance to the centre chosen last (column prev of the scratch,
// read before it is overwritten).  Rows go in blocks so that each candidate load serves several.
template <int B, bool Squared, bool Track, int Level, class Rows>
VELTRANE_INLINE void evaluate_rows(const Rows& rows, const double* cand, const double* cnorm, const double* w,
                                   double* closest, const float* prev, float* scratch, index_t stride,
                                   double* pot, double* runs) {
    typedef Lanes<B, Level> G;
    typedef typename G::vd vd;
    constexpr int V = G::V, L = G::L;
    constexpr int R = Rows::template rows_per_block<B, Level>();
    static_assert(kStretch % R == 0, "blocks must not straddle stretches");
    vd acc[V], run[V];
    for (int v = 0; v < V; ++v) { acc[v] = vd{}; run[v] = acc[v]; }
    const index_t n = rows.n();
    auto close = [&](index_t r) {
        double c = closest[r];
        if (prev) {
            c = std::min(c, static_cast<double>(prev[r * stride]));
            closest[r] = c;
        }
        return c;
    };
    index_t i = 0;
    for (; i + R <= n; i += R) {
        vd dist[R][V];
        rows.template block<B, R, Level>(i, cand, cnorm, dist);
        for (int r = 0; r < R; ++r)
            take_row<G, Squared, Track>(dist[r], close(i + r), w[i + r], scratch + (i + r) * stride, acc, run);
        if (Track && (i + R) % kStretch == 0) {
            double* end = runs + ((i + R) / kStretch - 1) * stride;
            for (int v = 0; v < V; ++v) __builtin_memcpy(end + L * v, &run[v], sizeof(vd));
        }
    }
    if (i < n) {
        vd tail[R][V];
        rows.template block<B, R, Level>(i, cand, cnorm, tail);
        for (index_t r = 0; r < n - i; ++r)
            take_row<G, Squared, Track>(tail[r], close(i + r), w[i + r], scratch + (i + r) * stride, acc, run);
    }
    if (Track && n % kStretch)
        for (int v = 0; v < V; ++v) __builtin_memcpy(runs + (n / kStretch) * stride + L * v, &run[v], sizeof(vd));
    for (int v = 0; v < V; ++v) __builtin_memcpy(pot + L * v, &acc[v], sizeof(vd));
}

#ifdef VELTRANE_WIDE
template <int B, bool Squared, bool Track, class Rows>
VELTRANE_NARROW void evaluate_narrow(const Rows& rows, const double* cand, const double* cnorm, const double* w,
                                     double* closest, const float* prev, float* scratch, index_t stride,
                                     double* pot, double* runs) {
    evaluate_rows<B, Squared, Track, kCpuAvx2>(rows, cand, cnorm, w, closest, prev, scratch, stride, pot, runs);
}

template <int B, bool Squared, bool Track, class Rows>
VELTRANE_WIDE void evaluate_wide(const Rows& rows, const double* cand, const double* cnorm, const double* w,
                                 double* closest, const float* prev, float* scratch, index_t stride, double* pot,
                                 double* runs) {
    evaluate_rows<B, Squared, Track, kCpuAvx512>(rows, cand, cnorm, w, closest, prev, scratch, stride, pot, runs);
}
#endif

template <int B, bool Squared, bool Track, class Rows>
void evaluate(const Rows& rows, const double* cand, const double* cnorm, const double* w, double* closest,
              const float* prev, float* scratch, index_t stride, double* pot, double* runs) {
#ifdef VELTRANE_WIDE
    const int level = cpu_level();
    if (level == kCpuAvx512) {
        evaluate_wide<B, Squared, Track>(rows, cand, cnorm, w, closest, prev, scratch, stride, pot, runs);
        return;
    }
    if (level == kCpuAvx2) {
        evaluate_narrow<B, Squared, Track>(rows, cand, cnorm, w, closest, prev, scratch, stride, pot, runs);
        return;
    }
#endif
    evaluate_rows<B, Squared, Track, kCpuScalar>(rows, cand, cnorm, w, closest, prev, scratch, stride, pot, runs);
}

// Index drawn with probability proportional to the row masses mass(i), whose running sum (cum) stands at
// ends[b * stride] after stretch b (its total > 0): the first row whose cum exceeds u * total, never a row of
// zero mass.  cum is rebuilt inside one stretch with the very sums that gave ends.
template <class Mass>
index_t draw(const double* ends, index_t stride, index_t n, const Mass& mass_of, double u) {
    const index_t nb = (n + kStretch - 1) / kStretch;
    const double total = ends[(nb - 1) * stride];
    const double r = u * total;
    index_t lo = 0, hi = nb;  // first stretch whose end exceeds r
    while (lo < hi) {
        const index_t mid = lo + (hi - lo) / 2;
        if (r < ends[mid * stride]) hi = mid; else lo = mid + 1;
    }
    if (lo < nb) {
        double s = lo > 0 ? ends[(lo - 1) * stride] : 0.0;
        const index_t stop = std::min(n, (lo + 1) * kStretch);
        for (index_t i = lo * kStretch; i < stop; ++i) {
            s += mass_of(i);
            if (r < s) return i;
        }
        return stop - 1;  // not reached: the stretch ends above r
    }
    // r rounded up to the total: take the last row whose cum rises above the row before it
    for (index_t b = nb - 1; b >= 0; --b) {
        double s = b > 0 ? ends[(b - 1) * stride] : 0.0;
        index_t last = -1;
        for (index_t i = b * kStretch; i < std::min(n, (b + 1) * kStretch); ++i) {
            const double before = s;
            s += mass_of(i);
            if (i > 0 && s > before) last = i;
        }
        if (last >= 0) return last;
    }
    return 0;
}

template <class Rows>
index_t seed(const Rows& rows, const double* w, index_t k, index_t trials, const double* u, bool squared,
             int64_t* out_idx) {
    const index_t n = rows.n();
    const index_t d = rows.d();
    for (index_t c = 0; c < k; ++c) out_idx[c] = -1;

    // First centre: probability proportional to the weight (uniform when every weight is 0).
    const index_t nb = (n + kStretch - 1) / kStretch;
    index_t first;
    {
        std::vector<double> ends(nb);
        double wsum = 0.0;
        for (index_t i = 0; i < n; ++i) {
            wsum += w[i];
            if ((i + 1) % kStretch == 0 || i + 1 == n) ends[i / kStretch] = wsum;
        }
        first = wsum > 0.0 ? draw(ends.data(), 1, n, [&](index_t i) { return w[i]; }, u[0])
                           : std::min<index_t>(static_cast<index_t>(u[0] * n), n - 1);
    }
    out_idx[0] = first;
    if (k == 1) return 1;

    // Candidates are evaluated in groups of at most 16 (one pass over the rows per group), each group padded
    // to a multiple of 4 with copies of its first candidate.
    const index_t width = ((std::max<index_t>(trials, 1) + 3) / 4) * 4;
    std::vector<double> closest(n, std::numeric_limits<double>::infinity());
    std::vector<float> scratch(static_cast<size_t>(n) * width);
    std::vector<double> cand(static_cast<size_t>(d) * 16);
    std::vector<double> cnorm(16);
    std::vector<double> pot(width);
    std::vector<index_t> ids(width);
    ids[0] = first;

    // Large inputs keep the running masses of every candidate in the pass itself and take the chosen centre
    // into closest during the next pass: no separate pass over the rows per centre.  Smaller ones, whose
    // per-centre state stays in cache, do that pass instead (cheaper than the extra work per candidate).
    const bool track = static_cast<double>(n) * (width * sizeof(float) + 3 * sizeof(double)) > kTrackBytes;
    std::vector<double> runs(static_cast<size_t>(nb) * (track ? width : 1));

    // prev: the column of the centre chosen last, not yet taken into closest (-1: none).
    auto run = [&](index_t nb_cand, index_t prev) {
        for (index_t g0 = 0; g0 < nb_cand; g0 += 16) {
            const index_t g = std::min<index_t>(16, nb_cand - g0);
            const index_t B = ((g + 3) / 4) * 4;
            for (index_t t = 0; t < B; ++t) {
                rows.copy_row(ids[g0 + (t < g ? t : 0)], cand.data() + t, B);
                double s = 0.0;
                for (index_t j = 0; j < d; ++j) { const double c = cand[j * B + t]; s += c * c; }
                cnorm[t] = s;
            }
            // only the first group takes in the last centre: later groups find it in closest already
            const float* pv = g0 == 0 && prev >= 0 ? scratch.data() + prev : nullptr;
            float* sc = scratch.data() + g0;
            double* pt = pot.data() + g0;
            double* rn = runs.data() + g0;
            double* cl = closest.data();
            const double* cd = cand.data();
            const double* cn = cnorm.data();
#define VELTRANE_KMPP_EVALUATE(SQ, TR)                                                              \
    switch (B) {                                                                                    \
        case 4: evaluate<4, SQ, TR>(rows, cd, cn, w, cl, pv, sc, width, pt, rn); break;             \
        case 8: evaluate<8, SQ, TR>(rows, cd, cn, w, cl, pv, sc, width, pt, rn); break;             \
        case 12: evaluate<12, SQ, TR>(rows, cd, cn, w, cl, pv, sc, width, pt, rn); break;           \
        default: evaluate<16, SQ, TR>(rows, cd, cn, w, cl, pv, sc, width, pt, rn); break;           \
    }
            if (track) {
                if (squared) { VELTRANE_KMPP_EVALUATE(true, true) } else { VELTRANE_KMPP_EVALUATE(false, true) }
            } else {
                if (squared) { VELTRANE_KMPP_EVALUATE(true, false) } else { VELTRANE_KMPP_EVALUATE(false, false) }
            }
#undef VELTRANE_KMPP_EVALUATE
        }
    };
    // Without tracking: take the chosen centre into closest and note the running mass at each stretch end.
    auto accept = [&](index_t best) {
        double s = 0.0;
        for (index_t i = 0; i < n; ++i) {
            const double v = std::min(closest[i], static_cast<double>(scratch[i * width + best]));
            closest[i] = v;
            s += mass(w[i], v, squared);
            if ((i + 1) % kStretch == 0 || i + 1 == n) runs[i / kStretch] = s;
        }
    };

    run(1, -1);
    index_t best = 0, placed = 1;
    if (!track) accept(0);
    for (index_t c = 1; c < k; ++c) {
        const double* ends = track ? runs.data() + best : runs.data();
        const index_t stride = track ? width : 1;
        // every row sits on a centre or weighs nothing
        if (!(ends[(nb - 1) * stride] > 0.0)) break;
        const double* uc = u + 1 + (c - 1) * trials;
        if (track) {
            // the mass of a row once the last centre joins (closest still lacks it)
            auto mass_of = [&](index_t i) {
                const double v = std::min(closest[i], static_cast<double>(scratch[i * width + best]));
                return mass(w[i], v, squared);
            };
            for (index_t t = 0; t < trials; ++t) ids[t] = draw(ends, stride, n, mass_of, uc[t]);
        } else {
            auto mass_of = [&](index_t i) { return mass(w[i], closest[i], squared); };
            for (index_t t = 0; t < trials; ++t) ids[t] = draw(ends, stride, n, mass_of, uc[t]);
        }
        run(trials, track ? best : -1);
        best = 0;
        for (index_t t = 1; t < trials; ++t)
            if (pot[t] < pot[best]) best = t;
        out_idx[c] = ids[best];
        placed = c + 1;
        if (!track && placed < k) accept(best);  // the last seed needs no new masses
    }
    return placed;
}

}  // namespace kmpp_detail

// Weighted k-means++ seeding of n dense rows (element (i, j) at X[i * s0 + j * s1]).  w: n weights (>= 0).
// u: 1 + (k - 1) * trials uniforms in [0, 1).  squared: sample by w * D^2 (else w * D).  Writes the chosen
// row indexes to out_idx[0 .. placed) and -1 beyond; returns placed (< k only when no row carries mass).
template <class T>
index_t kmeanspp_dense(const T* X, index_t n, index_t d, index_t s0, index_t s1, const double* w, index_t k,
                       index_t trials, const double* u, bool squared, int64_t* out_idx) {
    kmpp_detail::DenseRows<T> rows{Matrix<T>{X, n, d, s0, s1}};
    return kmpp_detail::seed(rows, w, k, trials, u, squared, out_idx);
}

// The same for CSR rows (indices and indptr of one integer type).
template <class T, class I>
index_t kmeanspp_csr(const T* data, const I* indices, const I* indptr, index_t n, index_t d, const double* w,
                     index_t k, index_t trials, const double* u, bool squared, int64_t* out_idx) {
    kmpp_detail::CsrRows<T, I> rows{data, indices, indptr, n, d};
    return kmpp_detail::seed(rows, w, k, trials, u, squared, out_idx);
}

namespace kmpp_detail {

// k centres (centre c, column j given by at(c, j)) transposed into blocks of 8 lanes for nearest_blocks:
// ct[b * d * 8 + j * 8 + t].  The lanes past k repeat their block's first centre, which they can only tie
// with, so they are never chosen.
template <class At>
std::vector<double> centre_blocks(index_t k, index_t d, const At& at) {
    const index_t nblocks = (k + 7) / 8;
    std::vector<double> ct(static_cast<size_t>(nblocks) * d * 8);
    for (index_t c = 0; c < nblocks * 8; ++c) {
        const index_t src = c < k ? c : (c / 8) * 8;
        double* dst = ct.data() + (c / 8) * d * 8 + (c % 8);
        for (index_t j = 0; j < d; ++j) dst[j * 8] = at(src, j);
    }
    return ct;
}

// What the nearest-centre pass adds up on the way, per centre, in row order: rows, weight (null weights: every
// row weighs 1) and weighted squared distance.  Null counts: nothing.
struct CentreSums {
    const double* w = nullptr;
    int64_t* counts = nullptr;
    double* w_sum = nullptr;
    double* cost = nullptr;
    VELTRANE_INLINE void add(index_t i, int64_t c, double d2) const {
        if (!counts) return;
        const double wi = w ? w[i] : 1.0;
        counts[c] += 1;
        w_sum[c] += wi;
        cost[c] += wi * d2;
    }
};

// Nearest centre over blocks of 8 transposed centres (ct[b * d * 8 + j * 8 + t]), rows in groups of 4, of 8 in
// the wide build (eight independent sums per column keep the multiply-add units busy).  Rows that are not contiguous
// doubles are first widened to double once per group, so that the inner loop broadcasts its operands straight from
// memory for every block of centres.  A short last group repeats its last row.  With `largest`, the largest size
// of a cell (NaN passed over) is read off each group as it is searched, into *largest: a running maximum per column,
// four columns a vector, folded once at the end (folded a row at a time, the chain of selects through one maximum
// cost a third of the pass); `sums` adds each row into its centre's sums as its centre is found (no second pass over
// the labels).
// top[j] = the larger of top[j] and |xs[r][j]| over the R rows, NaN passed over (a comparison with NaN is false); four
// columns a vector, each column's maximum on its own.  (A repeated row changes no maximum.)
template <int R>
VELTRANE_INLINE void column_tops(const double* const* xs, index_t d, double* top) {
    typedef std::uint64_t vu4 __attribute__((vector_size(32)));
    constexpr std::uint64_t bare = ~std::uint64_t(0) >> 1;  // every bit but the sign
    const vu4 magnitude = {bare, bare, bare, bare};
    index_t j = 0;
    for (; j + 4 <= d; j += 4) {
        vd4 m;
        __builtin_memcpy(&m, top + j, sizeof(m));
        for (int r = 0; r < R; ++r) {
            vu4 bits;
            __builtin_memcpy(&bits, xs[r] + j, sizeof(bits));
            bits &= magnitude;
            vd4 a;
            __builtin_memcpy(&a, &bits, sizeof(a));
            m = a > m ? a : m;
        }
        __builtin_memcpy(top + j, &m, sizeof(m));
    }
    for (; j < d; ++j)
        for (int r = 0; r < R; ++r) {
            const double a = std::fabs(xs[r][j]);
            top[j] = a > top[j] ? a : top[j];
        }
}

template <class T, int Level>
VELTRANE_INLINE void nearest_rows(const Matrix<T>& X, const double* ct, index_t k, int64_t* labels,
                                  double* dist2, double* largest, const CentreSums& sums) {
    constexpr int R = Level == kCpuAvx512 ? 8 : 4;
    const index_t n = X.n, d = X.d, nblocks = (k + 7) / 8;
    const bool direct = std::is_same<T, double>::value && X.s1 == 1;
    std::vector<double> wide(direct ? 0 : static_cast<size_t>(R) * d);
    std::vector<double> top(largest ? d : 0, 0.0);  // the largest size so far of each column
    for (index_t i = 0; i < n; i += R) {
        const double* xs[R];
        for (int r = 0; r < R; ++r) {
            const T* row = X.row(i + r < n ? i + r : n - 1);
            if (direct) {
                xs[r] = reinterpret_cast<const double*>(row);
            } else {
                double* dst = wide.data() + r * d;
                if (X.s1 == 1) {
                    for (index_t j = 0; j < d; ++j) dst[j] = static_cast<double>(row[j]);
                } else {
                    for (index_t j = 0; j < d; ++j) dst[j] = static_cast<double>(row[j * X.s1]);
                }
                xs[r] = dst;
            }
        }
        if (largest) column_tops<R>(xs, d, top.data());
        double best[R];
        int64_t arg[R];
        for (int r = 0; r < R; ++r) { best[r] = std::numeric_limits<double>::infinity(); arg[r] = 0; }
        for (index_t blk = 0; blk < nblocks; ++blk) {
            typename Lanes<8, Level>::vd dd[R][Lanes<8, Level>::V];
            dense_block_dists<double, 8, R, Level>(xs, d, 1, ct + blk * d * 8, dd);
            for (int r = 0; r < R; ++r) {
                double dr[8];
                __builtin_memcpy(dr, &dd[r][0], sizeof(dr));
                for (int t = 0; t < 8; ++t) {  // select, not branch: the nearest centre is hard to predict
                    const bool lt = dr[t] < best[r];
                    best[r] = lt ? dr[t] : best[r];
                    arg[r] = lt ? blk * 8 + t : arg[r];
                }
            }
        }
        for (int r = 0; r < R && i + r < n; ++r) {
            labels[i + r] = arg[r];
            dist2[i + r] = best[r];
            sums.add(i + r, arg[r], best[r]);
        }
    }
    if (largest) {
        double big = 0.0;
        for (index_t j = 0; j < d; ++j) big = top[j] > big ? top[j] : big;
        *largest = big;
    }
}

#ifdef VELTRANE_WIDE
template <class T>
VELTRANE_NARROW void nearest_narrow(const Matrix<T>& X, const double* ct, index_t k, int64_t* labels, double* dist2,
                                    double* largest, const CentreSums& sums) {
    nearest_rows<T, kCpuAvx2>(X, ct, k, labels, dist2, largest, sums);
}

template <class T>
VELTRANE_WIDE void nearest_wide(const Matrix<T>& X, const double* ct, index_t k, int64_t* labels, double* dist2,
                                double* largest, const CentreSums& sums) {
    nearest_rows<T, kCpuAvx512>(X, ct, k, labels, dist2, largest, sums);
}
#endif

template <class T>
void nearest_blocks(const Matrix<T>& X, const double* ct, index_t k, int64_t* labels, double* dist2,
                    double* largest = nullptr, const CentreSums& sums = CentreSums()) {
#ifdef VELTRANE_WIDE
    const int level = cpu_level();
    if (level == kCpuAvx512) {
        nearest_wide(X, ct, k, labels, dist2, largest, sums);
        return;
    }
    if (level == kCpuAvx2) {
        nearest_narrow(X, ct, k, labels, dist2, largest, sums);
        return;
    }
#endif
    nearest_rows<T, kCpuScalar>(X, ct, k, labels, dist2, largest, sums);
}

}  // namespace kmpp_detail

// Nearest centre of every dense row (ties to the lowest centre index) and its squared distance.
// Centres are k x d, C-contiguous, in the rows' type.
template <class T>
void nearest_centres(const T* X, index_t n, index_t d, index_t s0, index_t s1, const T* C, index_t k,
                     int64_t* labels, double* dist2) {
    const std::vector<double> ct =
        kmpp_detail::centre_blocks(k, d, [&](index_t c, index_t j) { return static_cast<double>(C[c * d + j]); });
    kmpp_detail::nearest_blocks(Matrix<T>{X, n, d, s0, s1}, ct.data(), k, labels, dist2);
}

}  // namespace veltrane
