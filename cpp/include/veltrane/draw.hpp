// Sensitivity sampling of distinct rows as one pass without the interpreter lock, on numpy's random stream.
//
// The sampler draws m distinct rows among n: every row gets a score (its sensitivity over their sum, mixed with a
// uniform share of the row weights), the scores become inclusion probabilities pi = min(1, c * score) adding up to
// m (inclusion_probabilities), the rows whose pi reaches 1 are taken whole and the others are drawn by ordered
// pivotal sampling (pivotal_picks): each row in with its pi exactly, in time linear in the rows, one uniform per
// row met in position order, no permutation of the leaf. A drawn row weighs w / pi; the drawn rows' weights may be
// rescaled, or calibrated, to the weight of the rows they stand for (sensitivity_draw). Several groups of rows (the
// classes of a leaf) are drawn in one call, each on its own, from one stream.
//
// Sums of the scores and weights are taken in numpy's pairwise order (eight running lanes over blocks of 8, folded
// as a tree, the tail in turn, halves of a multiple of 8 summed apart above 128 terms: what np.sum gives for a
// contiguous float64 vector), so the inclusion probabilities are those numpy's road gives, value for value. The
// uniforms are those Generator.random() returns from the caller's numpy bit generator, in turn. The caller holds
// the bit generator's own lock while the kernel draws from it, as numpy does.
//
// systematic_draw keeps the systematic sampling over a random order of the rows (the permutation
// Generator.permutation(k) gives: a Fisher-Yates shuffle from the last position down, each swap partner a masked
// rejection draw) for the callers that draw among a few rows by it.
//
// choice_without_replacement draws the k distinct positions among pop that Generator.choice(pop, k, replace=False)
// returns, from the caller's bit generator as numpy draws them (its swap partners by Lemire's bounded draw, not the
// masked one of the permutation): the pilot of a chunk draws its rows by it (pilot.hpp).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Whether each of the n values is finite and not negative: at least 0 and at most the largest double (NaN is
// neither). With SSE2, blocks of 16 values are tested two at a time by ordered comparisons whose masks are combined
// and read once a block; the first block with a value out stops the pass.
inline bool finite_nonnegative(const double* v, index_t n) {
    constexpr double largest = std::numeric_limits<double>::max();
    index_t i = 0;
#if defined(__SSE2__)
    const __m128d zero = _mm_setzero_pd(), top = _mm_set1_pd(largest);
    for (; i + 16 <= n; i += 16) {
        __m128d ok = _mm_cmpeq_pd(zero, zero);
        for (index_t j = 0; j < 16; j += 2) {
            const __m128d x = _mm_loadu_pd(v + i + j);
            ok = _mm_and_pd(ok, _mm_and_pd(_mm_cmpge_pd(x, zero), _mm_cmple_pd(x, top)));
        }
        if (_mm_movemask_pd(ok) != 3) return false;
    }
#endif
    bool ok = true;
    for (; i < n; ++i) ok &= (v[i] >= 0.0) & (v[i] <= largest);
    return ok;
}

// Whether the positions of every group (pos[bounds[g]], ..., pos[bounds[g + 1] - 1], g < n_groups) ascend strictly
// and lie in [0, n): a group's first at least 0 and its last below n, each above the one before (tested in blocks
// of 64 without a branch a value).
inline bool groups_ascend_within(const std::int64_t* pos, const std::int64_t* bounds, index_t n_groups, index_t n) {
    constexpr index_t kBlock = 64;
    for (index_t g = 0; g < n_groups; ++g) {
        const index_t lo = static_cast<index_t>(bounds[g]), hi = static_cast<index_t>(bounds[g + 1]);
        if (lo == hi) continue;
        if (pos[lo] < 0 || pos[hi - 1] >= n) return false;
        for (index_t i = lo + 1; i < hi;) {
            const index_t end = hi - i > kBlock ? i + kBlock : hi;
            bool ascending = true;
            for (; i < end; ++i) ascending &= pos[i] > pos[i - 1];
            if (!ascending) return false;
        }
    }
    return true;
}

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

    Pcg64() : state(0), inc(0), has_uint32(0), uinteger(0) {}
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

// numpy's bounded draw in [0, max] by Lemire's multiply and shift, as Generator draws without a mask
// (random_bounded_uint64 with use_masked false): 32-bit draws while max fits in them.
inline std::uint64_t bounded(BitGen* g, std::uint64_t max) {
    if (max == 0) return 0;
    if (max <= 0xffffffffULL) {
        if (max == 0xffffffffULL) return g->next_uint32(g->state);
        const std::uint32_t excl = static_cast<std::uint32_t>(max) + 1U;
        std::uint64_t prod = std::uint64_t(g->next_uint32(g->state)) * excl;
        std::uint32_t left = static_cast<std::uint32_t>(prod);
        if (left < excl) {
            const std::uint32_t threshold = (0xffffffffU - static_cast<std::uint32_t>(max)) % excl;
            while (left < threshold) {
                prod = std::uint64_t(g->next_uint32(g->state)) * excl;
                left = static_cast<std::uint32_t>(prod);
            }
        }
        return prod >> 32;
    }
    if (max == ~std::uint64_t(0)) return g->next_uint64(g->state);
#if defined(__SIZEOF_INT128__)
    const std::uint64_t excl = max + 1;
    unsigned __int128 prod = static_cast<unsigned __int128>(g->next_uint64(g->state)) * excl;
    std::uint64_t left = static_cast<std::uint64_t>(prod);
    if (left < excl) {
        const std::uint64_t threshold = (~std::uint64_t(0) - max) % excl;
        while (left < threshold) {
            prod = static_cast<unsigned __int128>(g->next_uint64(g->state)) * excl;
            left = static_cast<std::uint64_t>(prod);
        }
    }
    return static_cast<std::uint64_t>(prod >> 64);
#else
    return random_interval(g, max);  // a population beyond 2^32 rows: not one held in memory
#endif
}

// The swaps of numpy's choice: positions n - 1 down to first, each with a bounded draw in [0, i].
inline void tail_shuffle(BitGen* g, std::int64_t* a, index_t n, index_t first) {
    for (index_t i = n - 1; i >= first; --i) std::swap(a[i], a[bounded(g, static_cast<std::uint64_t>(i))]);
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

// The positions out[0..k) that numpy's Generator.choice(pop, k, replace=False) returns for the generator behind g,
// drawn from it as numpy draws them (0 < k <= pop): a shuffle of the last k places of 0..pop - 1 for a large
// population of which k is a large share, else Floyd's algorithm over a hash set of the values drawn and a
// shuffle of the k values.
inline void choice_without_replacement(BitGen* g, index_t pop, index_t k, std::int64_t* out) {
    using namespace draw_detail;
    if (pop > 10000 && k > pop / 50) {
        // the swaps of a shuffle of 0..pop - 1 down to place pop - k, the places they moved kept in a hash table of
        // open addressing (every other place holds its own number): place i is final once swapped, as later swaps
        // stay below it. The table holds at most k places, in at least 2k slots.
        const std::uint64_t mask = covering_mask(static_cast<std::uint64_t>(2 * k));
        struct Moved {
            std::int64_t place, value;
        };
        std::vector<Moved> moved(static_cast<size_t>(mask + 1), Moved{-1, 0});
        const auto slot = [&](std::int64_t i) {  // the slot of place i, or the empty one where it would go
            std::uint64_t at = (static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ULL >> 32) & mask;
            while (moved[at].place != -1 && moved[at].place != i) at = (at + 1) & mask;
            return at;
        };
        const auto at = [&](std::int64_t i) {
            const Moved& m = moved[slot(i)];
            return m.place == -1 ? i : m.value;
        };
        const index_t last = pop - k > 1 ? pop - k : 1;
        for (index_t i = pop - 1; i >= last; --i) {
            const auto j = static_cast<std::int64_t>(bounded(g, static_cast<std::uint64_t>(i)));
            const std::int64_t vi = at(i);
            out[i - (pop - k)] = at(j);
            moved[slot(j)] = Moved{j, vi};
        }
        if (last > pop - k) out[0] = at(0);  // every place drawn: place 0 keeps what the swaps left there
        return;
    }
    const std::uint64_t mask = covering_mask(static_cast<std::uint64_t>(1.2 * double(k)));
    const std::uint64_t empty = ~std::uint64_t(0);
    std::vector<std::uint64_t> seen(static_cast<size_t>(mask + 1), empty);
    for (index_t j = pop - k; j < pop; ++j) {
        const std::uint64_t val = bounded(g, static_cast<std::uint64_t>(j));
        std::uint64_t loc = val & mask;
        while (seen[loc] != empty && seen[loc] != val) loc = (loc + 1) & mask;
        if (seen[loc] == empty) {
            seen[loc] = val;
            out[j - pop + k] = static_cast<std::int64_t>(val);
        } else {  // drawn before: j itself instead
            loc = static_cast<std::uint64_t>(j) & mask;
            while (seen[loc] != empty) loc = (loc + 1) & mask;
            seen[loc] = static_cast<std::uint64_t>(j);
            out[j - pop + k] = j;
        }
    }
    tail_shuffle(g, out, k, 1);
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

// Uniform doubles in [0, 1) from the generator behind the stream, each what Generator.random() would return
// (numpy's next_double). With numpy's PCG64 the draws are taken inline: the first draw is taken both ways and
// compared, state included, and only when they agree does the rest go inline; finish() writes the state back (call
// it once the draws are done). Anything else keeps numpy's function throughout.
class Uniforms {
  public:
    explicit Uniforms(const NumpyStream& stream) : g_(stream.bits), pcg64_(stream.pcg64) {}
    double next() {
        if (!started_) {
            started_ = true;
#if defined(__SIZEOF_INT128__)
            if (pcg64_) {  // the first draw both ways
                st_ = static_cast<draw_detail::Pcg64State*>(g_->state);
                bits_ = draw_detail::Pcg64(st_);
                const double expect = to_double(bits_.next64());
                const double first = g_->next_double(g_->state);
                inline_ = first == expect && bits_.same_as(st_);
                return first;
            }
#endif
        }
#if defined(__SIZEOF_INT128__)
        if (inline_) return to_double(bits_.next64());
#endif
        return g_->next_double(g_->state);
    }
    void finish() {
#if defined(__SIZEOF_INT128__)
        if (inline_) bits_.store(st_);
        inline_ = false;
#endif
    }

#if defined(__SIZEOF_INT128__)
    // The inline generator once the first draw went inline (null otherwise): a loop may draw from it directly,
    // without next()'s tests, each draw to_double(bits->next64()); finish() writes its state back.
    draw_detail::Pcg64* inline_bits() { return inline_ ? &bits_ : nullptr; }
#endif
    static double to_double(std::uint64_t x) { return static_cast<double>(x >> 11) * (1.0 / 9007199254740992.0); }

  private:
    BitGen* g_;
    bool pcg64_;
    bool started_ = false;
#if defined(__SIZEOF_INT128__)
    draw_detail::Pcg64State* st_ = nullptr;
    draw_detail::Pcg64 bits_;
    bool inline_ = false;
#endif
};

namespace draw_detail {

// Where ordered pivotal sampling stands: the row carrying, the amount it carries, and how many rows are in so far.
struct Pivot {
    index_t carrier;
    index_t drawn;
    double a;
};

// The steps of pivotal_picks over rows i0, ..., end - 1 of n (see there), each uniform from next(). Each step settles row
// i against the carrier by selections, not by branches on the uniform (whose outcome no predictor guesses): the
// row that is in, if either, is marked (without vector registers, hits[n] takes the mark of a step where neither
// is; a row taken whole is marked where met), and the carrier and its amount are selected from both outcomes. The
// comparisons are masks of all ones or none combined by bitwise operations (written as selections, they become
// branches).
template <class Next>
[[gnu::always_inline]] inline void pivotal_steps(const double* pi, index_t i0, index_t end, index_t n, double scale,
                                                 Next& next, unsigned char* hits, Pivot& at) {
    index_t carrier = at.carrier, drawn = at.drawn;
#if defined(__SSE2__)
    __m128d va = _mm_set_sd(at.a);  // the amount carried stays in a vector register: no move on the chain
    const __m128d one = _mm_set_sd(1.0), two = _mm_set_sd(2.0);
#else
    double a = at.a;
#endif
    for (index_t i = i0; i < end; ++i) {
        if (!(pi[i] < 1.0)) {
            hits[i] = pi[i] >= 1.0;  // taken whole
            continue;
        }
        double b = pi[i] * scale;
        b = b < 1.0 ? b : 1.0;
        const double u = next();
#if defined(__SSE2__)
        const __m128d sb = _mm_set_sd(b), su = _mm_set_sd(u);
        const __m128d sum = _mm_add_sd(va, sb);
        const __m128d m_under = _mm_cmplt_sd(sum, one);
        // sum >= 1: the carrier is in and row i carries on; sum < 1: row i carries the sum on
        const __m128d m_in = _mm_cmplt_sd(_mm_mul_sd(su, _mm_sub_sd(two, sum)), _mm_sub_sd(one, sb));
        const __m128d m_on = _mm_cmpnlt_sd(_mm_mul_sd(su, sum), va);
        const __m128d m_moves = _mm_or_pd(_mm_and_pd(m_under, m_on), _mm_andnot_pd(m_under, m_in));
        const std::int64_t under = _mm_cvtsi128_si64(_mm_castpd_si128(m_under));
        const std::int64_t carrier_in = _mm_cvtsi128_si64(_mm_castpd_si128(m_in));
        const std::int64_t moves = _mm_cvtsi128_si64(_mm_castpd_si128(m_moves));
        // the carrier's mark is not set while it carries, and row i's is set by no earlier step: both are written
        hits[carrier] = static_cast<unsigned char>(~under & carrier_in & 1);
        hits[i] = static_cast<unsigned char>(~under & ~carrier_in & 1);
        drawn += 1 + under;
        carrier ^= (carrier ^ i) & moves;
        va = _mm_or_pd(_mm_and_pd(m_under, sum), _mm_andnot_pd(m_under, _mm_sub_sd(sum, one)));
#else
        const double sum = a + b;
        const index_t under = sum < 1.0;
        const index_t carrier_in = u * (2.0 - sum) < 1.0 - b;  // sum >= 1: the carrier is in, row i carries on
        const index_t row_carries = !(u * sum < a);             // sum < 1: row i carries the sum on
        const index_t moves = under ? row_carries : carrier_in;
        hits[under ? n : (carrier_in ? carrier : i)] = 1;
        drawn += 1 - under;
        carrier = moves ? i : carrier;
        a = sum - static_cast<double>(1 - under);
#endif
    }
#if defined(__SSE2__)
    at = {carrier, drawn, _mm_cvtsd_f64(va)};
#else
    at = {carrier, drawn, a};
#endif
}

[[gnu::noinline]] inline void pivotal_steps_any(const double* pi, index_t i0, index_t end, index_t n,
                                                double scale, Uniforms& uniform, unsigned char* hits, Pivot& at) {
    // the stream's state in a local of this function for the loop (written back at its end): the bytes written into
    // hits may alias any memory the stream's state is in, which would then be read and written back on every row
    Uniforms local = uniform;
    auto next = [&local]() { return local.next(); };
    pivotal_steps(pi, i0, end, n, scale, next, hits, at);
    uniform = local;
}

#if defined(__SIZEOF_INT128__)
// The steps with numpy's PCG64 inline (its state in a local: see pivotal_steps_any).
[[gnu::noinline]] inline void pivotal_steps_pcg(const double* pi, index_t i0, index_t n, double scale,
                                                Pcg64& gen, unsigned char* hits, Pivot& at) {
    Pcg64 bits = gen;
    auto next = [&bits]() { return Uniforms::to_double(bits.next64()); };
    pivotal_steps(pi, i0, n, n, scale, next, hits, at);
    gen = bits;
}

#endif

}  // namespace draw_detail

// Ordered pivotal sampling of k rows among the rows whose pi (n values from inclusion_probabilities) is below 1,
// with the rows taken whole (pi >= 1) beside them. The rows below 1 are met in ascending position, their pi scaled
// by k / (their sum) so that they add up to k exactly; one row at a time carries the probability not yet settled,
// and each next row settles against it: when the two add up to less than 1, one of them (each in proportion to
// its own) carries the sum on and the other is out; else one of them is in (the carrier with probability
// (1 - b) / (2 - a - b), a and b the two amounts) and the other carries the excess on. The last carrier is in when
// what it carries rounds to 1. Every row is in with its scaled pi exactly, exactly k rows are drawn, and rows
// near each other in position are seldom drawn together (the draws spread along the rows as a stratified sample's
// do, without the period of a systematic one). One uniform per row below 1, in ascending position, and a pass that
// writes: O(n), no permutation. Writes the rows taken whole and the drawn rows in ascending position into rows,
// with their pi (the drawn rows' scaled) into out; returns how many were written (the rows taken whole plus k).
// `below` is the sum of the pi below 1, added in ascending position (the caller's pass over them takes it); `hits` is
// scratch of n + 1 bytes, and rows and out have room for n + 1 values.
[[gnu::noinline]] inline index_t pivotal_picks(const double* pi, index_t n, index_t k, double below,
                                               Uniforms& uniform, std::int64_t* rows, double* out,
                                               unsigned char* hits) {
    const double scale = below > 0.0 ? static_cast<double>(k) / below : 0.0;
    if (k <= 0) {  // nothing to draw: the rows taken whole
        index_t w = 0;
        for (index_t j = 0; j < n; ++j) {
            rows[w] = j;
            out[w] = pi[j];
            w += pi[j] >= 1.0;
        }
        return w;
    }
    std::fill(hits, hits + n + 1, static_cast<unsigned char>(0));
    draw_detail::Pivot at{-1, 0, 0.0};
    index_t i = 0;
    for (; i < n; ++i) {  // the first row below 1 carries first
        if (!(pi[i] < 1.0)) {
            hits[i] = pi[i] >= 1.0;  // taken whole
            continue;
        }
        const double b = pi[i] * scale;
        at.carrier = i++;
        at.a = b < 1.0 ? b : 1.0;
        break;
    }
    // the next row below 1 takes the first uniform through the stream's own road (which finds whether the draws
    // may go inline), the rest in a loop of one road
    index_t first = i;
    while (first < n && !(pi[first] < 1.0)) ++first;
    draw_detail::pivotal_steps_any(pi, i, first < n ? first + 1 : n, n, scale, uniform, hits, at);
    i = first < n ? first + 1 : n;
#if defined(__SIZEOF_INT128__)
    if (draw_detail::Pcg64* gen = uniform.inline_bits()) {
        draw_detail::pivotal_steps_pcg(pi, i, n, scale, *gen, hits, at);
        i = n;
    }
#endif
    draw_detail::pivotal_steps_any(pi, i, n, n, scale, uniform, hits, at);
    if (at.carrier >= 0 && at.drawn < k && (at.a >= 0.5 || at.drawn + 1 == k)) {
        hits[at.carrier] = 1;
        ++at.drawn;
    }
    // the rows marked (drawn or taken whole), in ascending position, eight marks a word: a word of no mark is passed
    // over whole, and only the marks found are written
    index_t w = 0;
    const index_t full = n - n % 8;
    const auto put = [&](index_t j) {
        rows[w] = j;
        out[w] = pi[j] < 1.0 ? pi[j] * scale : pi[j];
        ++w;
    };
    for (index_t j = 0; j < full; j += 8) {
        std::uint64_t word;
        std::memcpy(&word, hits + j, sizeof word);
        if (!word) continue;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        do {  // the lowest byte set first: the first in memory
            put(j + static_cast<index_t>(__builtin_ctzll(word) >> 3));
            word &= word - 1;
        } while (word);
#else
        for (index_t t = j; t < j + 8; ++t)
            if (hits[t]) put(t);
#endif
    }
    for (index_t j = full; j < n; ++j)
        if (hits[j]) put(j);
    return w;
}

// How sensitivity_draw leaves the weights of the drawn rows (those whose pi is below 1).
enum DrawWeights : int {
    kDrawAsIs = 0,         // w / pi
    kDrawRescaled = 1,     // w / pi, scaled to add up to the weight of the rows they stand for
    kDrawCalibration = 2,  // w / pi, calibrated to that weight and to the scores' total (see calibrate_drawn)
};

namespace draw_detail {

// The calibration of the weights dw = w / pi of the drawn rows (pi < 1) to the weight `total` of the rows they
// stand for and to the total `a_total` of a per-row value a over them: the least change in the chi-square
// distance with row factors q = (1 - pi) / pi, dw' = dw * (1 + q * (l0 + l1 * a)), where (l0, l1) solve the 2 x 2
// normal equations (the total alone when they are singular). Returns false, changing nothing, when a factor is not
// finite and positive or the new weights miss either total by more than 1e-8 of it.
inline bool calibrate_drawn(double* dw, const double* pi, const double* a, index_t k, double total,
                            double a_total) {
    double s0 = 0.0, s1 = 0.0, m00 = 0.0, m01 = 0.0, m11 = 0.0;
    for (index_t r = 0; r < k; ++r) {
        const double q = (1.0 - pi[r]) / pi[r], dq = dw[r] * q;
        s0 += dw[r];
        s1 += dw[r] * a[r];
        m00 += dq;
        m01 += dq * a[r];
        m11 += dq * a[r] * a[r];
    }
    const double g0 = total - s0, g1 = a_total - s1;
    const double det = m00 * m11 - m01 * m01;
    double l0, l1;
    if (det > 1e-12 * m00 * m11 && det > 0.0) {
        l0 = (g0 * m11 - g1 * m01) / det;
        l1 = (g1 * m00 - g0 * m01) / det;
    } else if (m00 > 0.0) {
        l0 = g0 / m00;
        l1 = 0.0;
    } else {
        return false;
    }
    double t0 = 0.0, t1 = 0.0;
    for (index_t r = 0; r < k; ++r) {
        const double f = 1.0 + (1.0 - pi[r]) / pi[r] * (l0 + l1 * a[r]);
        if (!(f > 0.0) || f - f != 0.0) return false;
        t0 += dw[r] * f;
        t1 += dw[r] * f * a[r];
    }
    const auto close = [](double got, double want) {
        return got == want || (std::abs(got - want) <= 1e-8 * std::abs(want) && std::isfinite(got - want));
    };
    if (!close(t0, total) || !close(t1, a_total)) return false;
    for (index_t r = 0; r < k; ++r) dw[r] *= 1.0 + (1.0 - pi[r]) / pi[r] * (l0 + l1 * a[r]);
    return true;
}

// Buffers a thread's draws reuse from group to group and from call to call: grown to the largest group drawn, never
// filled (every value read is written first), so a draw neither zeroes nor faults in fresh pages. Every thread's
// buffers are listed (scratch_registry), so that the end of a build hands them back (release_draw_scratch): about 33
// bytes per row of the largest group, which a service would otherwise keep on every thread that drew for as long as
// it lives. ``busy`` is held by the draw using them and by their release.
struct DrawScratch;

struct ScratchRegistry {
    std::mutex lock;
    std::vector<DrawScratch*> all;
};

// The calling thread's buffers once made (a plain pointer per thread: readable in a fork handler).
inline DrawScratch*& own_scratch() {
    static thread_local DrawScratch* mine = nullptr;
    return mine;
}

inline ScratchRegistry*& scratch_registry_at() {
    static ScratchRegistry* registry = nullptr;
    return registry;
}

// In a forked child only the forking thread lives on: the other threads' buffers are not the child's to release (the
// memory of their threads goes to the child's new threads), and a lock one of them held at the fork would never be
// let go. The child's list holds its own thread's buffers alone, under a fresh lock.
inline void scratch_registry_after_fork() {
    ScratchRegistry* r = scratch_registry_at();
    new (&r->lock) std::mutex();
    r->all.clear();
    if (own_scratch() != nullptr) r->all.push_back(own_scratch());
}

// Never destroyed: a worker thread that ends after the process began to exit still finds it.
inline ScratchRegistry& scratch_registry() {
    static ScratchRegistry* registry = [] {
        auto* r = new ScratchRegistry();
        scratch_registry_at() = r;
#if defined(__unix__) || defined(__APPLE__)
        pthread_atfork(nullptr, nullptr, scratch_registry_after_fork);
#endif
        return r;
    }();
    return *registry;
}

// n values left unwritten when made (a std::vector zeroes every value it grows by).
template <class T>
struct RawBuffer {
    std::unique_ptr<T[]> values;
    std::size_t length = 0;
    T* data() { return values.get(); }
    const T* data() const { return values.get(); }
    T& operator[](index_t i) { return values[static_cast<std::size_t>(i)]; }
    const T& operator[](index_t i) const { return values[static_cast<std::size_t>(i)]; }
    std::size_t size() const { return length; }
    void resize(std::size_t n) {
        values.reset(new T[n]);  // default-initialised: no value written
        length = n;
    }
    void release() {
        values.reset();
        length = 0;
    }
};

struct DrawScratch {
    std::mutex busy;
    RawBuffer<double> w, scores, pi, out;
    RawBuffer<std::int64_t> picked;
    RawBuffer<unsigned char> hits;
    DrawScratch() {
        auto& r = scratch_registry();
        std::lock_guard<std::mutex> hold(r.lock);
        r.all.push_back(this);
        own_scratch() = this;
    }
    ~DrawScratch() {
        auto& r = scratch_registry();
        std::lock_guard<std::mutex> hold(r.lock);
        r.all.erase(std::remove(r.all.begin(), r.all.end(), this), r.all.end());
        own_scratch() = nullptr;
    }
    DrawScratch(const DrawScratch&) = delete;
    DrawScratch& operator=(const DrawScratch&) = delete;
    void size(index_t n) {
        const auto z = static_cast<std::size_t>(n);
        if (scores.size() < z) {
            w.resize(z);
            scores.resize(z);
            pi.resize(z);
            out.resize(z + 1);
            picked.resize(z + 1);
            hits.resize(z + 1);
        }
    }
    // The buffers' memory handed back (the caller holds ``busy``).
    void release() {
        w.release();
        scores.release();
        pi.release();
        out.release();
        picked.release();
        hits.release();
    }
};

// One pass over the rows below 1 (pi < 1), in ascending position: the sum of their pi (for the draw) into below and
// of the scores of those of positive weight (wp null: unit weights; for the calibration) into a_total. A row left
// out adds -0.0, which leaves any sum as it is, so the sums are those of the rows taken alone, without a branch. Kept
// out of line: inlined into the draw, its running sums went to memory and back on every row.
[[gnu::noinline]] inline void below_one_sums(const double* pi, const double* scores, const double* wp, index_t n,
                                             double& below, double& a_total) {
    double p_sum = below, a_sum = a_total;
    for (index_t i = 0; i < n; ++i) {
        const bool under = pi[i] < 1.0;
        p_sum += under ? pi[i] : -0.0;
        a_sum += under && (wp ? wp[i] : 1.0) > 0.0 ? scores[i] : -0.0;
    }
    below = p_sum;
    a_total = a_sum;
}

// The sum of the pi below 1 alone, as below_one_sums adds it (for a draw that does not calibrate).
[[gnu::noinline]] inline double below_one_sum(const double* pi, index_t n) {
    double p_sum = 0.0;
    for (index_t i = 0; i < n; ++i) p_sum += pi[i] < 1.0 ? pi[i] : -0.0;
    return p_sum;
}

// The start of the inclusion probabilities: each score, or the double epsilon where it is not positive.
inline void positive_scores(const double* __restrict s, index_t n, double* __restrict pi) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    for (index_t i = 0; i < n; ++i) pi[i] = s[i] > 0.0 ? s[i] : eps;
}

// (1 - share) * s / ss + share * u of each of the n sensitivities s, with u = w / sw (wp null: u = even), and s / ss
// read as u where ss is not positive, into scores, and the positive scores into pi (see positive_scores): one loop
// for each case, so that none tests a case or reads a weight per row, and the compiler runs them in vector
// registers (the same operations on every value, so the same values).
template <bool ByWeight, bool BySum, bool Keep>
inline void mixed_scores_by(const double* __restrict s, const double* __restrict wp, index_t n, double ss, double sw,
                            double even, double keep, double share, double* __restrict scores,
                            double* __restrict pi) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    for (index_t i = 0; i < n; ++i) {
        const double u = ByWeight ? wp[i] / sw : even;
        double o = BySum ? s[i] / ss : u;
        o *= keep;
        o += u * share;
        if (Keep) scores[i] = o;
        pi[i] = o > 0.0 ? o : eps;
    }
}

template <bool Keep>
inline void mixed_scores_kept(const double* s, const double* wp, index_t n, double ss, double sw, double even,
                              double keep, double share, double* scores, double* pi) {
    const bool by_sum = ss > 0.0;
    if (wp && by_sum)
        mixed_scores_by<true, true, Keep>(s, wp, n, ss, sw, even, keep, share, scores, pi);
    else if (wp)
        mixed_scores_by<true, false, Keep>(s, wp, n, ss, sw, even, keep, share, scores, pi);
    else if (by_sum)
        mixed_scores_by<false, true, Keep>(s, wp, n, ss, sw, even, keep, share, scores, pi);
    else
        mixed_scores_by<false, false, Keep>(s, wp, n, ss, sw, even, keep, share, scores, pi);
}

// scores null: the scores are not kept (only pi is written).
inline void mixed_scores(const double* s, const double* wp, index_t n, double ss, double sw, double even,
                         double keep, double share, double* scores, double* pi) {
    if (scores)
        mixed_scores_kept<true>(s, wp, n, ss, sw, even, keep, share, scores, pi);
    else
        mixed_scores_kept<false>(s, wp, n, ss, sw, even, keep, share, scores, pi);
}

// One group's draw (see sensitivity_draw): its rows, weights and pi written at r_out, w_out and p_out (room for n
// values each); returns how many.
inline index_t draw_group(const double* s, const double* w, const std::int64_t* pos, index_t n, index_t m,
                          double share, int weighing, Uniforms& uniform, DrawScratch& b, std::int64_t* r_out,
                          double* w_out, double* p_out) {
    const auto at = [pos](index_t i) { return pos ? static_cast<index_t>(pos[i]) : i; };
    b.size(n);
    const double* wp = w ? (pos ? b.w.data() : w) : nullptr;  // the weights of the n rows, in order (null: unit)
    double sw = 0.0;
    if (w && pos)
        for (index_t i = 0; i < n; ++i) b.w[i] = w[pos[i]];
    // the group's sensitivities in order: read in place without positions, else gathered once (with a uniform
    // share, into the buffer the picks fill later: only the mixed scores are read after them)
    const double* src = s;
    if (pos) {
        double* into = share > 0.0 ? b.out.data() : b.scores.data();
        for (index_t i = 0; i < n; ++i) into[i] = s[pos[i]];
        src = into;
    }
    // the inclusion probabilities start from the positive scores (a score that is not positive counts as epsilon),
    // written in the pass that makes the scores; the scores themselves are kept for the calibration
    double* pi = b.pi.data();
    const double* scores = src;
    if (wp) sw = numpy_sum(wp, n);
    if (share > 0.0) {
        const double ss = numpy_sum(src, n);
        const bool by_weight = wp && sw > 0.0;
        const double even = 1.0 / static_cast<double>(n > 1 ? n : 1);
        // the mixed scores are read again by the calibration alone: else only their pi is written
        double* kept = weighing == kDrawCalibration ? b.scores.data() : nullptr;
        mixed_scores(src, by_weight ? wp : nullptr, n, ss, sw, even, 1.0 - share, share, kept, pi);
        scores = kept;
    } else {
        positive_scores(src, n, pi);
    }
    // (in place: inclusion_probabilities reads a row's score before it writes its pi, in its last pass)
    const index_t whole = n - inclusion_probabilities(pi, n, m, numpy_sum(pi, n), pi);
    double below = 0.0, a_total = 0.0;
    if (weighing == kDrawCalibration)
        below_one_sums(pi, scores, wp, n, below, a_total);
    else  // a_total is the calibration's
        below = below_one_sum(pi, n);
    double* picked_pi = b.out.data();
    const index_t k = m - whole > 0 ? m - whole : 0;
    const index_t got = pivotal_picks(pi, n, k, below, uniform, b.picked.data(), picked_pi, b.hits.data());
    double total = wp ? sw : static_cast<double>(n), whole_w = 0.0, drawn_sum = 0.0;
    index_t n_drawn = 0;
    for (index_t r = 0; r < got; ++r) {
        const index_t i = b.picked[r];
        const index_t row = at(i);
        const double wr = w ? w[row] : 1.0;
        r_out[r] = row;
        p_out[r] = picked_pi[r];
        w_out[r] = wr / picked_pi[r];
        if (picked_pi[r] < 1.0) {
            drawn_sum += w_out[r];
            ++n_drawn;
        } else {
            whole_w += wr;
        }
    }
    if (weighing == kDrawAsIs || n_drawn == 0) return got;
    total -= whole_w;
    if (weighing == kDrawCalibration && drawn_sum > 0.0) {
        // the score per unit of weight of the drawn rows (a_total: its total over the rows below 1 of positive
        // weight)
        std::vector<double> d_w(static_cast<std::size_t>(n_drawn)), d_pi(d_w.size()), d_a(d_w.size());
        index_t j = 0;
        for (index_t r = 0; r < got; ++r) {
            if (!(p_out[r] < 1.0)) continue;
            const double wr = w ? w[r_out[r]] : 1.0;
            d_w[j] = w_out[r];
            d_pi[j] = p_out[r];
            d_a[j] = wr > 0.0 ? scores[b.picked[r]] / wr : 0.0;
            ++j;
        }
        if (calibrate_drawn(d_w.data(), d_pi.data(), d_a.data(), n_drawn, total, a_total)) {
            j = 0;
            for (index_t r = 0; r < got; ++r)
                if (p_out[r] < 1.0) w_out[r] = d_w[j++];
            return got;
        }
    }
    if (drawn_sum > 0.0) {
        const double factor = total / drawn_sum;
        for (index_t r = 0; r < got; ++r)
            if (p_out[r] < 1.0) w_out[r] *= factor;
    }
    return got;
}

}  // namespace draw_detail

// Sensitivity sampling of distinct rows, group by group, from the sensitivities s and the weights w (null: unit
// weights): group g is the rows at positions pos[bounds[g]], ..., pos[bounds[g + 1] - 1] (ascending within the
// group; pos null: the rows 0, ..., n - 1 with bounds {0, n}), of which sizes[g] rows are drawn (every row with its
// own weight when sizes[g] is negative or reaches the group's size; none at 0).
//
// The score of a row is its sensitivity when share <= 0, else (1 - share) * s / sum(s) + share * w / sum(w) over
// the group's rows (w / sum(w) read as 1 / n with unit weights or with weights adding up to nothing; the share term
// alone when the sensitivities add up to nothing). The scores, a non-positive one counting as the double epsilon,
// give the inclusion probabilities pi (inclusion_probabilities), the rows whose pi reaches 1 are taken whole and
// pivotal_picks draws the rest. Writes the selected positions (ascending within each group), their weights
// w / pi (a row taken whole keeps its w) and their pi into rows, weights and pi_out, which have room for the rows of
// every group of a size other than 0 (the most a draw selects), and returns how many it wrote.
//
// With kDrawRescaled the drawn rows' weights are scaled so that, with the rows taken whole, they add up to the
// weight of the group's rows (when they add up to anything). With kDrawCalibration they are calibrated instead
// (calibrate_drawn) to that weight and to the total, over the rows below 1 of positive weight, of the score per
// unit of weight (0 at weight 0), falling back to the rescaling when no calibration meets both. Uniforms come from
// the stream in the groups' order; the caller holds the bit generator's lock.
inline index_t sensitivity_draw(const double* s, const double* w, const std::int64_t* pos,
                                const std::int64_t* bounds, const std::int64_t* sizes, index_t n_groups,
                                double share, int weighing, const NumpyStream& stream, std::int64_t* rows,
                                double* weights, double* pi_out) {
    Uniforms uniform(stream);
    static thread_local draw_detail::DrawScratch scratch;
    std::lock_guard<std::mutex> using_scratch(scratch.busy);
    index_t count = 0;
    for (index_t g = 0; g < n_groups; ++g) {
        const std::int64_t* gp = pos ? pos + bounds[g] : nullptr;
        const index_t n = static_cast<index_t>(bounds[g + 1] - bounds[g]);
        const index_t m = static_cast<index_t>(sizes[g]);
        if (m == 0 || n == 0) continue;
        if (m < 0 || m >= n) {
            for (index_t i = 0; i < n; ++i, ++count) {
                const index_t row = gp ? static_cast<index_t>(gp[i]) : bounds[g] + i;
                rows[count] = row;
                weights[count] = w ? w[row] : 1.0;
                pi_out[count] = 1.0;
            }
            continue;
        }
        count += draw_detail::draw_group(s, w, gp, n, m, share, weighing, uniform, scratch, rows + count,
                                         weights + count, pi_out + count);
    }
    uniform.finish();
    return count;
}

// Hands back the draw buffers of every thread (see DrawScratch): for the end of a build; a draw under way on another
// thread keeps its buffers until it ends, a later draw grows them anew.
inline void release_draw_scratch() {
    auto& r = draw_detail::scratch_registry();
    std::lock_guard<std::mutex> hold(r.lock);
    for (auto* scratch : r.all) {
        std::lock_guard<std::mutex> using_scratch(scratch->busy);
        scratch->release();
    }
}

}  // namespace veltrane
