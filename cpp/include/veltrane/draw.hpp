// Sensitivity sampling of distinct rows as one pass without the interpreter lock, on numpy's random stream.
//
// The sampler draws m distinct rows among n: every row gets a score (its sensitivity over their sum, mixed with a
// uniform share of the row weights), the scores become inclusion probabilities pi = min(1, c * score) adding up to
// m (inclusion_probabilities), the rows whose pi reaches 1 are taken whole and the others are drawn by systematic
// sampling over a random order of them (systematic_picks); a drawn row weighs w / pi, and with `sum_to_previous`
// the drawn rows' weights are rescaled to the weight of the rows they stand for.
//
// Every step is the arithmetic the numpy road of the sampler takes, value for value: sums are taken in numpy's
// pairwise order (eight running lanes over blocks of 8, folded as a tree, the tail in turn, halves of a multiple
// of 8 summed apart above 128 terms: what np.sum gives for a contiguous float64 vector), products and quotients
// are separate operations in the same order, and the random order and start come from the caller's numpy bit
// generator exactly as Generator.permutation(k) and Generator.random() take them (a Fisher-Yates shuffle from
// the last position down, each swap partner a masked rejection draw). So a seed selects the same rows with the
// same weights as before, while the whole draw runs in a worker without holding the interpreter lock. The caller
// holds the bit generator's own lock while the kernel draws from it, as numpy does.
#pragma once
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "veltrane/array_ops.hpp"
#include "veltrane/strided.hpp"

namespace veltrane {

// The interface numpy's bit generators expose through their "BitGenerator" capsule (numpy's bitgen_t).
struct BitGen {
    void* state;
    std::uint64_t (*next_uint64)(void* st);
    std::uint32_t (*next_uint32)(void* st);
    double (*next_double)(void* st);
    std::uint64_t (*next_raw)(void* st);
};

namespace draw_detail {

// The smallest all-ones mask covering max.
inline std::uint64_t covering_mask(std::uint64_t max) {
    max |= max >> 1;
    max |= max >> 2;
    max |= max >> 4;
    max |= max >> 8;
    max |= max >> 16;
    max |= max >> 32;
    return max;
}

// A draw in [0, max]: a draw under the covering mask, drawn again while above max; 32-bit draws while max fits in
// them (numpy's random_interval).
inline std::uint64_t random_interval(BitGen* g, std::uint64_t max) {
    if (max == 0) return 0;
    const std::uint64_t mask = covering_mask(max);
    std::uint64_t value;
    if (max <= 0xffffffffULL) {
        while ((value = (g->next_uint32(g->state) & mask)) > max) {
        }
    } else {
        while ((value = (g->next_uint64(g->state) & mask)) > max) {
        }
    }
    return value;
}

constexpr index_t kLanes = 8;
constexpr index_t kPairwise = 128;

// Sum of a[0], ..., a[n - 1] in numpy's pairwise order (see the file comment).
inline double pairwise_sum(const double* a, index_t n) {
    if (n < kLanes) {
        double res = 0.0;
        for (index_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= kPairwise) {
        double r[kLanes];
        for (index_t l = 0; l < kLanes; ++l) r[l] = a[l];
        const index_t full = n - n % kLanes;
        for (index_t i = kLanes; i < full; i += kLanes)
            for (index_t l = 0; l < kLanes; ++l) r[l] += a[i + l];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (index_t i = full; i < n; ++i) res += a[i];
        return res;
    }
    index_t half = n / 2;
    half -= half % kLanes;
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// np.sum of a vector: the identity 0 plus the pairwise sum.
inline double numpy_sum(const double* a, index_t n) { return 0.0 + pairwise_sum(a, n); }

}  // namespace draw_detail

// A numpy Generator's stream as compiled code reads it: its bit generator, and whether that is numpy's PCG64.
struct NumpyStream {
    BitGen* bits;
    bool pcg64;  // the caller found type(bit_generator) is numpy.random.PCG64
};

namespace draw_detail {

#if defined(__SIZEOF_INT128__)
// numpy's PCG64 (XSL-RR 128/64) as its state struct holds it: the 128-bit state and increment, and the upper half
// of the last 64-bit output kept for the next 32-bit draw.
struct Pcg64Words {
    unsigned __int128 state, inc;
};
struct Pcg64State {
    Pcg64Words* words;
    int has_uint32;
    std::uint32_t uinteger;
};

struct Pcg64 {
    unsigned __int128 state, inc;
    int has_uint32;
    std::uint32_t uinteger;

    static constexpr unsigned __int128 kMultiplier =
        (static_cast<unsigned __int128>(2549297995355413924ULL) << 64) | 4865540595714422341ULL;

    explicit Pcg64(const Pcg64State* st)
        : state(st->words->state), inc(st->words->inc), has_uint32(st->has_uint32), uinteger(st->uinteger) {}

    std::uint64_t next64() {
        state = state * kMultiplier + inc;
        const auto hi = static_cast<std::uint64_t>(state >> 64), lo = static_cast<std::uint64_t>(state);
        const unsigned rot = static_cast<unsigned>(state >> 122);
        const std::uint64_t x = hi ^ lo;
        return rot ? (x >> rot) | (x << (64 - rot)) : x;
    }
    std::uint32_t next32() {
        if (has_uint32) {
            has_uint32 = 0;
            return uinteger;
        }
        const std::uint64_t next = next64();
        has_uint32 = 1;
        uinteger = static_cast<std::uint32_t>(next >> 32);
        return static_cast<std::uint32_t>(next & 0xffffffffULL);
    }
    bool same_as(const Pcg64State* st) const {
        return st->words->state == state && st->words->inc == inc && st->has_uint32 == has_uint32 &&
               (!has_uint32 || st->uinteger == uinteger);
    }
    void store(Pcg64State* st) const {
        st->words->state = state;
        st->has_uint32 = has_uint32;
        st->uinteger = uinteger;
    }
};
#endif

// The Fisher-Yates steps of numpy's shuffle, i = from, ..., 1 (each swap partner a draw in [0, i]).
template <class Next32>
inline void shuffle_steps(std::int64_t* out, index_t from, Next32&& next32) {
    for (index_t i = from; i >= 1; --i) {
        const auto max = static_cast<std::uint32_t>(i);
        const auto mask = static_cast<std::uint32_t>(covering_mask(max));
        std::uint32_t value;
        while ((value = (next32() & mask)) > max) {
        }
        std::swap(out[i], out[value]);
    }
}

}  // namespace draw_detail

// The permutation of [0, n) that Generator.permutation(n) returns for the generator behind the stream, drawn from
// it: numpy's Fisher-Yates shuffle from the last position down, each swap partner a masked rejection draw
// (random_interval). With numpy's PCG64 the draws are taken inline instead of through the bit generator's
// function: the first two draws are taken both ways and compared, state included, and only when they agree does
// the rest go inline (the state is written back at the end); anything else keeps numpy's function throughout.
inline void random_permutation(const NumpyStream& stream, std::int64_t* out, index_t n) {
    std::iota(out, out + n, std::int64_t(0));
    BitGen* g = stream.bits;
    index_t i = n - 1;
    if (i > 0xffffffffLL) {  // numpy's 64-bit draws: not met by a sample of rows held in memory
        for (; i >= 1; --i)
            std::swap(out[i], out[draw_detail::random_interval(g, static_cast<std::uint64_t>(i))]);
        return;
    }
    const auto by_function = [g]() { return g->next_uint32(g->state); };
#if defined(__SIZEOF_INT128__)
    if (stream.pcg64 && i >= 2) {  // two steps take at least two draws
        auto* st = static_cast<draw_detail::Pcg64State*>(g->state);
        draw_detail::Pcg64 bits(st);
        std::uint32_t first[2];
        bool agree = true;
        for (std::uint32_t& value : first) {
            const std::uint32_t expect = bits.next32();
            value = by_function();
            agree = agree && value == expect && bits.same_as(st);
        }
        int used = 0;
        if (agree) {
            draw_detail::shuffle_steps(out, i, [&]() { return used < 2 ? first[used++] : bits.next32(); });
            bits.store(st);
        } else {
            draw_detail::shuffle_steps(out, i, [&]() { return used < 2 ? first[used++] : by_function(); });
        }
        return;
    }
#endif
    draw_detail::shuffle_steps(out, i, by_function);
}

// Systematic sampling with the inclusion probabilities pi (n values adding up to m): the rows whose pi reaches 1,
// and m - (their number) rows among the others drawn by systematic_picks over a random order of them, the order
// and the start drawn from g (a permutation of the rows below 1, then one uniform; no draw is taken when nothing
// is left to draw). Returns the rows in ascending position in rows and their pi (the drawn rows' scaled, see
// systematic_picks) in out.
inline void systematic_draw(const double* pi, index_t n, index_t m, const NumpyStream& stream,
                            std::vector<std::int64_t>& rows, std::vector<double>& out) {
    index_t below = 0;
    for (index_t i = 0; i < n; ++i) below += pi[i] < 1.0;
    const index_t k = m - (n - below);
    const bool whole_only = k <= 0 || below == 0;
    rows.resize(static_cast<std::size_t>(n - below + (whole_only ? 0 : k)));
    out.resize(rows.size());
    if (whole_only) {
        index_t w = 0;
        for (index_t i = 0; i < n; ++i)
            if (pi[i] >= 1.0) {
                rows[w] = i;
                out[w++] = pi[i];
            }
        rows.resize(static_cast<std::size_t>(w));
        out.resize(rows.size());
        return;
    }
    std::vector<std::int64_t> perm(static_cast<std::size_t>(below));
    random_permutation(stream, perm.data(), below);
    const double u = stream.bits->next_double(stream.bits->state);
    const index_t w = systematic_picks(pi, n, perm.data(), below, k, u, rows.data(), out.data());
    rows.resize(static_cast<std::size_t>(w));
    out.resize(rows.size());
}

// How sensitivity_draw leaves the weights of the drawn rows (those whose pi is below 1).
enum DrawWeights : int {
    kDrawAsIs = 0,      // w / pi
    kDrawRescaled = 1,  // w / pi, scaled to add up to the weight of the rows they stand for
    kDrawCalibration = 2,  // w / pi, with what a calibration of them needs beside (see sensitivity_draw)
};

// Sensitivity sampling of m distinct rows (0 < m < n) among the n rows at positions pos (ascending; null: rows 0,
// ..., n - 1) of the sensitivities s and the weights w (null: unit weights).
//
// The score of a row is its sensitivity when share <= 0, else (1 - share) * s / sum(s) + share * w / sum(w) over
// these rows (w / sum(w) read as 1 / n with unit weights or with weights adding up to nothing; the share term
// alone when the sensitivities add up to nothing). The scores, a non-positive one counting as the double epsilon,
// give the inclusion probabilities pi, and systematic_draw selects the rows. Writes the selected positions
// (ascending) into rows, their weights w / pi (a row taken whole keeps its w) into weights and their pi into
// pi_out.
//
// With kDrawRescaled the drawn rows' weights are scaled so that, with the rows taken whole, they add up to the
// weight of the n rows (when they add up to anything). With kDrawCalibration they are left as they are, a_out
// gets every written row's score per unit of weight (0 for a row of weight 0), totals[0] the weight of the n rows
// less that of the rows taken whole and totals[1] the scores' total over the rows below 1 of positive weight (in
// the order np.sum(scores, where=mask) adds them: run by run of the mask, each run pairwise).
inline void sensitivity_draw(const double* s, const double* w, const std::int64_t* pos, index_t n, index_t m,
                             double share, int weighing, const NumpyStream& stream, std::vector<std::int64_t>& rows,
                             std::vector<double>& weights, std::vector<double>& pi_out, std::vector<double>& a_out,
                             double* totals) {
    using draw_detail::numpy_sum;
    using draw_detail::pairwise_sum;
    const auto at = [pos](index_t i) { return pos ? static_cast<index_t>(pos[i]) : i; };
    std::vector<double> w_buf;
    const double* wp = w;  // the weights of the n rows, in order (null: unit)
    if (w && pos) {
        w_buf.resize(static_cast<std::size_t>(n));
        for (index_t i = 0; i < n; ++i) w_buf[i] = w[pos[i]];
        wp = w_buf.data();
    }
    std::vector<double> scores(static_cast<std::size_t>(n));
    for (index_t i = 0; i < n; ++i) scores[i] = s[at(i)];
    if (share > 0.0) {
        const double ss = numpy_sum(scores.data(), n);
        const double sw = wp ? numpy_sum(wp, n) : 0.0;
        const bool by_weight = wp && sw > 0.0;
        const double even = 1.0 / static_cast<double>(n > 1 ? n : 1);
        const double keep = 1.0 - share;
        for (index_t i = 0; i < n; ++i) {
            const double u = by_weight ? wp[i] / sw : even;
            double o = ss > 0.0 ? scores[i] / ss : u;
            o *= keep;
            o += u * share;
            scores[i] = o;
        }
    }
    // positive scores: the scores themselves unless one is not positive
    std::vector<double> positive;
    const double* q = scores.data();
    bool all_positive = true;
    for (index_t i = 0; i < n; ++i) all_positive &= scores[i] > 0.0;
    if (!all_positive) {
        positive.resize(static_cast<std::size_t>(n));
        for (index_t i = 0; i < n; ++i)
            positive[i] = scores[i] > 0.0 ? scores[i] : std::numeric_limits<double>::epsilon();
        q = positive.data();
    }
    std::vector<double> pi(static_cast<std::size_t>(n));
    inclusion_probabilities(q, n, m, numpy_sum(q, n), pi.data());
    positive = std::vector<double>();
    std::vector<std::int64_t> picked;
    systematic_draw(pi.data(), n, m, stream, picked, pi_out);
    const auto got = static_cast<index_t>(picked.size());
    rows.resize(picked.size());
    weights.resize(picked.size());
    for (index_t r = 0; r < got; ++r) {
        const index_t row = at(picked[r]);
        rows[r] = row;
        weights[r] = (w ? w[row] : 1.0) / pi_out[r];
    }
    if (weighing == kDrawAsIs) return;
    // the weights of the drawn rows, then those of the rows taken whole, each in ascending position
    std::vector<double> part(static_cast<std::size_t>(got));
    index_t n_part = 0;
    for (index_t r = 0; r < got; ++r)
        if (!(pi_out[r] < 1.0)) part[n_part++] = w ? w[rows[r]] : 1.0;
    const double total = (wp ? numpy_sum(wp, n) : static_cast<double>(n)) - numpy_sum(part.data(), n_part);
    if (weighing == kDrawCalibration) {
        a_out.resize(picked.size());
        for (index_t r = 0; r < got; ++r) {
            const double wr = w ? w[rows[r]] : 1.0;
            a_out[r] = wr > 0.0 ? scores[picked[r]] / wr : 0.0;
        }
        double masked = 0.0;  // run by run of the mask
        for (index_t i = 0; i < n;) {
            const auto in = [&](index_t j) { return pi[j] < 1.0 && (wp ? wp[j] : 1.0) > 0.0; };
            if (!in(i)) {
                ++i;
                continue;
            }
            index_t end = i;
            while (end < n && in(end)) ++end;
            masked += pairwise_sum(scores.data() + i, end - i);
            i = end;
        }
        totals[0] = total;
        totals[1] = masked;
        return;
    }
    n_part = 0;
    for (index_t r = 0; r < got; ++r)
        if (pi_out[r] < 1.0) part[n_part++] = weights[r];
    const double drawn_total = numpy_sum(part.data(), n_part);
    if (drawn_total > 0.0) {
        const double factor = total / drawn_total;
        for (index_t r = 0; r < got; ++r)
            if (pi_out[r] < 1.0) weights[r] *= factor;
    }
}

}  // namespace veltrane
