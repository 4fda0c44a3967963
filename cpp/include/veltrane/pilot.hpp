// The whole pilot of a chunk: its rows drawn, fitted (pilot_fit.hpp), and every row of the chunk scored
// (pilot_pass.hpp), each in one call that takes no Python object, so that leaves scored on several workers fit their
// pilots side by side and never wait for one another.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "veltrane/draw.hpp"
#include "veltrane/pilot_fit.hpp"
#include "veltrane/pilot_lone.hpp"
#include "veltrane/pilot_pass.hpp"
#include "veltrane/strided.hpp"

namespace veltrane {

// The pilot's case-control sample once its rows are drawn: rows[0..k0) of class 0 and rows[k0..m) of class 1
// (each part ascending) weighted so that the rows of a class stand for its weight total, and the
// weights of both scaled to mean 1; t gets every row's 0/1 class. The arithmetic is numpy's, value for value:
// w[pick] * (total / w[pick].sum()) for each class, then weights * (m / weights.sum()), sums in numpy's pairwise
// order.
inline void pilot_sample(std::int64_t* rows, index_t k0, index_t m, const double* w, const index_t* codes,
                         double total0, double total1, double* pw, double* t) {
    using draw_detail::numpy_sum;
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

// The k distinct values v[0..k) of 0..pop - 1 put in ascending order: through a bitmap of the values where it is
// small beside them (a bit set a value, then the words read in order), else by sorting.
inline void ascending_ranks(std::int64_t* v, index_t k, index_t pop) {
    if (pop / 64 > 16 * k) {
        std::sort(v, v + k);
        return;
    }
    std::vector<std::uint64_t> bits(static_cast<size_t>(pop / 64 + 1), 0);
    for (index_t j = 0; j < k; ++j) bits[static_cast<size_t>(v[j] >> 6)] |= std::uint64_t(1) << (v[j] & 63);
    index_t j = 0;
    for (size_t word = 0; word < bits.size(); ++word)
        for (std::uint64_t b = bits[word]; b; b &= b - 1)
            v[j++] = static_cast<std::int64_t>(word * 64 + static_cast<size_t>(__builtin_ctzll(b)));
}

constexpr index_t kDrawBlock = 16;

// The counts of pilot_rows' pass: each block's rows of class 0 and of class 1 (of positive weight) into b0 and b1,
// the classes' rows into pop and their weights, added in row order, into total (the counts where w is null). A
// function of its own, so that the running sums stay in registers.
__attribute__((noinline)) inline void count_blocks(const index_t* codes, const double* w, index_t n,
                                                   std::uint8_t* __restrict b0, std::uint8_t* __restrict b1,
                                                   index_t* pop, double* total) {
    constexpr index_t kBlock = kDrawBlock;
    const index_t blocks = (n + kBlock - 1) / kBlock;
    index_t n0 = 0, n1 = 0;
    double s0 = 0.0, s1 = 0.0;
    for (index_t b = 0; b < blocks; ++b) {
        const index_t lo = b * kBlock, hi = n - lo < kBlock ? n : lo + kBlock;
        index_t c0 = 0, c1 = 0;
        if (w) {
            // no branch on the rows (their classes come in no order to predict): each sum adds the row's weight or
            // 0.0, picked by a mask of its bits
            for (index_t i = lo; i < hi; ++i) {
                const double wi = w[i];
                const bool pos = wi > 0, one = codes[i] != 0;
                const bool in0 = pos && !one, in1 = pos && one;
                c0 += in0;
                c1 += in1;
                std::uint64_t bits;
                std::memcpy(&bits, &wi, sizeof bits);
                const std::uint64_t a0 = bits & (std::uint64_t(0) - std::uint64_t(in0));
                const std::uint64_t a1 = bits & (std::uint64_t(0) - std::uint64_t(in1));
                double v0, v1;
                std::memcpy(&v0, &a0, sizeof v0);
                std::memcpy(&v1, &a1, sizeof v1);
                s0 += v0;
                s1 += v1;
            }
        } else if (hi - lo == kBlock) {  // a whole block: a loop of a fixed count, which the compiler vectorises
            const index_t* __restrict cb = codes + lo;
            for (index_t i = 0; i < kBlock; ++i) c1 += cb[i] != 0;
            c0 = kBlock - c1;
        } else {
            for (index_t i = lo; i < hi; ++i) c1 += codes[i] != 0;
            c0 = (hi - lo) - c1;
        }
        b0[b] = static_cast<std::uint8_t>(c0);
        b1[b] = static_cast<std::uint8_t>(c1);
        n0 += c0;
        n1 += c1;
    }
    pop[0] = n0;
    pop[1] = n1;
    total[0] = w ? s0 : static_cast<double>(n0);  // unit weights: the totals are the counts
    total[1] = w ? s1 : static_cast<double>(n1);
}

// One pass over the rows counts each block's rows of either class (of positive weight) and adds up the classes'
// weights in row order; a class's drawn ranks, ascending, then walk these counts to their blocks, and each is found
// among its block's rows by a short scan. Blocks of 16 rows: a block's counts fit a byte each.
inline bool pilot_rows(const index_t* codes, const double* w, index_t n, index_t size, BitGen* g, PilotRows& out) {
    constexpr index_t kBlock = kDrawBlock;
    const index_t blocks = (n + kBlock - 1) / kBlock;
    std::vector<std::uint8_t> in_block[2];
    in_block[0].resize(static_cast<size_t>(blocks > 0 ? blocks : 1));
    in_block[1].resize(in_block[0].size());
    index_t pop[2];
    double total[2];
    count_blocks(codes, w, n, in_block[0].data(), in_block[1].data(), pop, total);
    if (pop[0] == 0 || pop[1] == 0) return false;
    // the ranks drawn among each class's rows (choice picks ranks of the class's ascending rows), ascending, each
    // turned into its row
    index_t k[2];
    for (int c = 0; c < 2; ++c) {
        const index_t other = pop[1 - c], want = size / 2 > size - other ? size / 2 : size - other;
        k[c] = pop[c] < want ? pop[c] : want;
    }
    out.rows.resize(static_cast<size_t>(k[0] + k[1] > 0 ? k[0] + k[1] : 1));
    std::vector<std::int64_t> ranks;
    index_t m = 0;
    for (int c = 0; c < 2; ++c) {
        ranks.resize(static_cast<size_t>(k[c]));
        if (k[c] == pop[c]) {
            for (index_t r = 0; r < k[c]; ++r) ranks[r] = r;
        } else {
            choice_without_replacement(g, pop[c], k[c], ranks.data());
            ascending_ranks(ranks.data(), k[c], pop[c]);
        }
        const std::uint8_t* counts = in_block[c].data();
        const bool one = c == 1;
        index_t b = 0, seen = 0;  // the class's rows in the blocks before block b
        for (index_t j = 0; j < k[c]; ++j) {
            const std::int64_t r = ranks[j];
            while (seen + counts[b] <= r) seen += counts[b++];
            // the block's rows of the class as the bits of a mask (no branch a row), of which the rank's is the
            // (r - seen)-th set bit
            const index_t lo = b * kBlock, len = n - lo < kBlock ? n - lo : kBlock;
            std::uint32_t mask = 0;
            if (w) {
                for (index_t t = 0; t < len; ++t)
                    mask |= std::uint32_t((w[lo + t] > 0) & ((codes[lo + t] != 0) == one)) << t;
            } else {
                for (index_t t = 0; t < len; ++t) mask |= std::uint32_t((codes[lo + t] != 0) == one) << t;
            }
            for (index_t skip = static_cast<index_t>(r - seen); skip > 0; --skip) mask &= mask - 1;
            out.rows[m++] = lo + static_cast<index_t>(__builtin_ctz(mask));
        }
    }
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
// (order: the feature at every place, empty for the features' own order) and `pass(B, c, place, nt, w, misfit,
// leverage, totals)` scores every row (nt: the design's thin places, first); where the fit eliminated lone places,
// `lone_pass(z, blocks, beta, mu, sd, order, place, w, misfit, leverage, totals)` scores them instead, off the
// blocks of H^-1 (pilot_lone.hpp). Writes beta, H (p x p) and mu, sd in the features' order when given, and the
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

struct NoLonePass {
    template <class... Args>
    void operator()(Args&&...) const {}
};

// The buffers of the pilots one thread runs, kept from one call to the next: the design of the drawn rows and the
// pass's leverage vector are written whole by every call before they are read, so that a call whose rows fit the
// buffers of an earlier one neither faults fresh pages in nor zeroes them. One a thread (leaves are scored on
// several threads side by side); buffers past kKeep values are given back when the call ends.
struct PilotWork {
    static constexpr size_t kKeep = size_t(1) << 21;
    Design z;
    std::unique_ptr<double[]> leverage;
    size_t held = 0;
    // room for n values of the leverage, not zeroed
    double* leverage_of(index_t n) {
        const size_t want = static_cast<size_t>(n > 0 ? n : 1);
        if (want > held) {
            leverage.reset();
            held = 0;
            leverage.reset(new double[want]);
            held = want;
        }
        return leverage.get();
    }
    void trim() {
        if (held > kKeep) {
            leverage.reset();
            held = 0;
        }
        if (z.zd.capacity() > kKeep || z.val.capacity() > kKeep || z.ptr.capacity() > kKeep) z = Design();
    }
};

inline PilotWork& pilot_work() {
    thread_local PilotWork work;
    return work;
}

// pilot_work's buffers trimmed when a call ends, however it ends.
struct PilotWorkTrim {
    PilotWork& work;
    ~PilotWorkTrim() { work.trim(); }
};

// The Newton steps of pilot_fit.hpp (`newton`), in the AVX2 build where the processor has it: the same source, whose
// sums run in the order it writes them (the compiler reorders and fuses none: -ffp-contract=off, no fast math) and
// whose libm calls are the same, so every build gives the same bits; the wider registers take the loops over the
// pilot's rows (the predictor, the gradient, the loss's logarithms) two values further a step.
#ifdef VELTRANE_PILOT_DISPATCH
__attribute__((target("avx2,fma"), flatten)) inline int newton_avx2(const Design& z, const double* t, const double* pw,
                                                                    double ridge, int max_steps, const Lapack& lapack,
                                                                    double* beta, double* H, double* U, Schur* kept,
                                                                    bool want_H) {
    return newton(z, t, pw, ridge, max_steps, lapack, beta, H, U, kept, want_H);
}
#endif

inline int fit_newton(const Design& z, const double* t, const double* pw, double ridge, int max_steps,
                      const Lapack& lapack, double* beta, double* H, double* U, Schur* kept = nullptr,
                      bool want_H = true) {
#ifdef VELTRANE_PILOT_DISPATCH
    if (cpu_level() >= kCpuAvx2) return newton_avx2(z, t, pw, ridge, max_steps, lapack, beta, H, U, kept, want_H);
#endif
    return newton(z, t, pw, ridge, max_steps, lapack, beta, H, U, kept, want_H);
}

template <class Design_, class Pass, class LonePass = NoLonePass>
int run_pilot(const PilotArgs& a, const Design_& design, const Pass& pass, double* mu, double* sd, double* beta_out,
              double* H_out, double* out, const LonePass& lone_pass = LonePass()) {
    const index_t n = a.n, d = a.d, p = d + 1;
    std::vector<double> weighted;  // the weights times the class factors (null: every weight 1)
    if (a.factors) weighted = class_weights(a.codes, a.w, n, a.factors);
    const double* w = a.factors ? weighted.data() : a.w;
    PilotRows sample;
    if (!pilot_rows(a.codes, w, n, a.size, a.bits, sample)) return 1;
    PilotWork& work = pilot_work();
    const PilotWorkTrim trim{work};
    Design& z = work.z;
    z.mean.clear();  // the dense design writes no thin part: none is left of an earlier call's
    z.col.clear();
    z.val.clear();
    std::vector<index_t> order, place;
    std::vector<double> mu_v(static_cast<size_t>(d > 0 ? d : 1)), sd_v(mu_v.size());
    design(sample.rows.data(), static_cast<index_t>(sample.rows.size()), sample.pw.data(), mu_v.data(), sd_v.data(),
           z, order, place);
    std::vector<double> beta(static_cast<size_t>(p));
    // written by the fit where it is read (not at all where it eliminates and no fit is asked for): not zeroed first
    const size_t pp = static_cast<size_t>(p * p);
    const std::unique_ptr<double[]> H(new double[pp]), U(new double[pp]);
    constexpr bool has_lone_pass = !std::is_same<LonePass, NoLonePass>::value;
    Schur kept(0, std::vector<index_t>());
    const int steps = fit_newton(z, sample.t.data(), sample.pw.data(), a.ridge, a.max_steps, a.lapack, beta.data(),
                             H.get(), U.get(), has_lone_pass ? &kept : nullptr, beta_out != nullptr);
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
    double* leverage = work.leverage_of(n);  // written by the pass before it is read
    if (kept.p) {  // the fit eliminated lone places: the pass reads the blocks of H^-1
        const LoneBlocks blocks(kept, z.nt, z.nd, a.lapack);
        double totals[2] = {0.0, 0.0};
        lone_pass(z, blocks, beta.data(), mu_v.data(), sd_v.data(), order, place, w, out, leverage, totals);
        return pilot_finish(n, w, totals, a.share, a.scale, leverage, out) ? 0 : 3;
    }
    upper_inverse(U.get(), p, a.lapack);
    std::vector<double> B(static_cast<size_t>(d * (d + 2)) + 1), c(static_cast<size_t>(d + 2));
    pilot_map(U.get(), beta.data(), mu_v.data(), sd_v.data(), ord, d, B.data(), c.data());
    double totals[2] = {0.0, 0.0};
    pass(B.data(), c.data(), place.empty() ? nullptr : place.data(), z.nt, w, out, leverage, totals);
    return pilot_finish(n, w, totals, a.share, a.scale, leverage, out) ? 0 : 3;
}

template <class T>
int pilot_dense_impl(const PilotArgs& a, const Matrix<T>& X, double* mu, double* sd, double* beta, double* H,
                     double* out) {
    const auto design = [&](const std::int64_t* rows, index_t m, const double* pw, double* mu_, double* sd_,
                            Design& z, std::vector<index_t>&, std::vector<index_t>&) {
        design_dense(X, rows, m, pw, mu_, sd_, z);
    };
    const auto pass = [&](const double* B, const double* c, const index_t*, index_t, const double* w, double* misfit,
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
    const auto pass = [&](const double* B, const double* c, const index_t* place, index_t nt, const double* w,
                          double* misfit, double* leverage, double* totals) {
        if (a.n)
            pilot_scores_csr(data, indices, indptr, a.n, a.d, place, w, a.codes, B, c, misfit, leverage, totals, nt);
    };
    const auto lone_pass = [&](const Design& z, const LoneBlocks& blocks, const double* b, const double* mu_,
                               const double* sd_, const std::vector<index_t>& order, const std::vector<index_t>& place,
                               const double* w, double* misfit, double* leverage, double* totals) {
        if (a.n)
            scores_csr_lone(data, indices, indptr, a.n, place.data(), mu_, sd_, order, z.mean.data(), blocks, b, w,
                            a.codes, misfit, leverage, totals);
    };
    return run_pilot(a, design, pass, mu, sd, beta, H, out, lone_pass);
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
    return pilot_detail::fit_newton(design, t, pw, ridge, max_steps, lapack, beta, H, U.data());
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
