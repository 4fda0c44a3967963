// Kernels behind the array and index primitives of veltrane.core.array_ops.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "veltrane/rowhash.hpp"
#include "veltrane/strided.hpp"

namespace veltrane {

// Ask the system to back the whole pages inside [p, p + bytes) with small pages.  A large block
// that is written once, front to back, gains little from huge pages, while each huge-page fault
// may first have to compact memory: on a machine whose memory is fragmented that stalls the first
// write for seconds.  Returns whether the advice was taken (never where the system has no such
// advice).
inline bool advise_small_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_NOHUGEPAGE)
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return false;
    const std::uintptr_t lo = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t start = (lo + page - 1) / page * page;
    const std::uintptr_t stop = (lo + bytes) / page * page;
    if (stop <= start) return false;
    return madvise(reinterpret_cast<void*>(start), stop - start, MADV_NOHUGEPAGE) == 0;
#else
    (void)p;
    (void)bytes;
    return false;
#endif
}

// From factorisation codes in [0, k): the first position and the count of every code, in one
// forward pass.  `first` and `counts` have k entries.  Returns the position of the first code
// outside [0, k), or -1 when every code is valid (then all k firsts are written when every
// code occurs).
inline index_t first_and_counts(const std::int64_t* codes, index_t n, index_t k, std::int64_t* first,
                                std::int64_t* counts) {
    for (index_t g = 0; g < k; ++g) {
        first[g] = -1;
        counts[g] = 0;
    }
    for (index_t i = 0; i < n; ++i) {
        const std::int64_t c = codes[i];
        if (c < 0 || c >= k) return i;
        if (counts[c]++ == 0) first[c] = i;
    }
    return -1;
}

// Multinomial sampling by one merge. m independent draws among n rows, row i drawn with probability q_i / Q, where
// q_i = s[pos[i]] (a zero becomes the double epsilon, so that every row can be drawn) and Q = sum_i q_i:
//
//   pass 1:  Q = sum of q_i (and W = sum of w[pos[i]] when w is given), in row order;
//   pass 2:  u_1 <= ... <= u_m are sorted uniforms on [0, 1); draw k falls in row i when
//            c_{i-1} <= u_k Q < c_i, where c_i = q_1 + ... + q_i is summed in the same order as Q.
//
// Counting the sorted u_k that fall in each interval gives the counts of m independent draws (the order of the draws
// is all that sorting forgets), in O(n + m) time and with the rows read in order: no cumulative array, no binary
// search, no sort of the draws. A u_k Q that rounding puts at c_n falls in the last row.
// The caller gives sorted uniforms, e.g. normalised partial sums of m + 1 standard exponential variables (the order
// statistics of m uniforms). Writes the drawn rows' positions in [0, n) (ascending, each once), their counts and
// the q_i / Q of each drawn row; returns how many rows were drawn.
inline index_t multinomial_merge(const double* s, const std::int64_t* pos, index_t n, const double* w,
                                 const double* u, index_t m, std::int64_t* rows, std::int64_t* counts,
                                 double* probs, double* total_w) {
    const double eps = std::numeric_limits<double>::epsilon();
    double q_sum = 0.0, w_sum = 0.0;
    for (index_t i = 0; i < n; ++i) {
        const index_t r = pos ? pos[i] : i;
        q_sum += s[r] > 0.0 ? s[r] : eps;
        if (w) w_sum += w[r];
    }
    if (total_w) *total_w = w_sum;
    index_t k = 0, drawn = 0;
    double c = 0.0;
    for (index_t i = 0; i < n && k < m; ++i) {
        const index_t r = pos ? pos[i] : i;
        const double q = s[r] > 0.0 ? s[r] : eps;
        c += q;
        index_t hits = 0;
        if (i == n - 1) {
            hits = m - k;  // rounding cannot leave a draw behind
        } else {
            while (k + hits < m && u[k + hits] * q_sum < c) ++hits;
        }
        if (hits) {
            rows[drawn] = i;
            counts[drawn] = hits;
            probs[drawn] = q / q_sum;
            ++drawn;
            k += hits;
        }
    }
    return drawn;
}

// Inclusion probabilities of m rows among n (0 < m < n) by their scores s (every s_i > 0): pi_i = min(1, c s_i),
// with c such that the pi add up to m. With the k largest scores v_0 >= v_1 >= ... taken whole, c = (m - k) / rest_k,
// where rest_k is `total` (the sum of every score, given by the caller) less v_0 + ... + v_{k-1} added largest
// first; k is the smallest count for which (m - k) v_k < rest_k (m - 1 when no k < m qualifies).
//
// The scores are not sorted. c is at least m / total, and a row with c s_i >= 1 is taken whole; so passes that take
// the rows reaching 1 / c and compute c again from the others grow that set to its end, in a few passes. Only the
// set is sorted, to run the rule above on it exactly (the same sums in the same order as a full sort and a
// cumulative sum). Where rounding lets the passes stop short of the rule's k, the largest scores are selected and
// sorted block by block (nth_element, then a sort of the block) until the rule stops. Where the subtraction that
// gives rest_k loses half its digits or more (the rows left are nothing beside those taken whole: zeros, say),
// rest_k is summed directly from the rows not taken whole, so that the pi still add up to m. Writes pi (n values); returns the number of rows whose pi is below 1.
namespace sampling_detail {

// The number and the sum of the scores at or above `limit`, the sum in four parts (it only guides the next pass).
// Part q adds the scores at positions q, q + 4, q + 8, ... of the blocks of four, the tail's to part 0.
inline void reaching(const double* s, index_t n, double limit, index_t& count, double& sum) {
    index_t c = 0;
    double t[4] = {0.0, 0.0, 0.0, 0.0};
    const index_t blocks = n - n % 4;
#if defined(__SSE2__)
    {  // parts 0, 1 and 2, 3 in the two halves of two vector registers: the same sums, two rows an operation
        const __m128d lim = _mm_set1_pd(limit);
        __m128d t01 = _mm_setzero_pd(), t23 = _mm_setzero_pd();
        __m128i in01 = _mm_setzero_si128(), in23 = _mm_setzero_si128();
        for (index_t i = 0; i < blocks; i += 4) {
            const __m128d a = _mm_loadu_pd(s + i), b = _mm_loadu_pd(s + i + 2);
            const __m128d ma = _mm_cmpge_pd(a, lim), mb = _mm_cmpge_pd(b, lim);
            t01 = _mm_add_pd(t01, _mm_and_pd(ma, a));  // a row below the limit adds +0.0
            t23 = _mm_add_pd(t23, _mm_and_pd(mb, b));
            in01 = _mm_sub_epi64(in01, _mm_castpd_si128(ma));  // a mask of all ones is -1
            in23 = _mm_sub_epi64(in23, _mm_castpd_si128(mb));
        }
        _mm_storeu_pd(t, t01);
        _mm_storeu_pd(t + 2, t23);
        std::int64_t k[4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(k), in01);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(k + 2), in23);
        c = static_cast<index_t>(k[0] + k[1] + k[2] + k[3]);
    }
#else
    for (index_t i = 0; i < blocks; i += 4) {
        for (int q = 0; q < 4; ++q) {
            const bool in = s[i + q] >= limit;
            c += in;
            t[q] += in ? s[i + q] : 0.0;
        }
    }
#endif
    for (index_t i = blocks; i < n; ++i) {
        const bool in = s[i] >= limit;
        c += in;
        t[0] += in ? s[i] : 0.0;
    }
    count = c;
    sum = (t[0] + t[1]) + (t[2] + t[3]);
}

// rest_k below total times this (the square root of the double epsilon) has lost half its digits to the
// subtraction that gives it.
constexpr double kHalfDigits = 1.4901161193847656e-08;

// Whether row i is among the k largest (k > 0): above the k-th largest score, or one of its first `ties` equals.
struct Largest {
    double kth;
    index_t ties;
    bool operator()(double x) { return x > kth || (x == kth && ties-- > 0); }
};

}  // namespace sampling_detail

inline index_t inclusion_probabilities(const double* s, index_t n, index_t m, double total, double* pi) {
    using namespace sampling_detail;
    std::vector<double> v;
    index_t k = -1;
    double taken = 0.0, rest = total;  // taken: v_0 + ... + v_{j-1}
    index_t whole = 0;
    for (double c = static_cast<double>(m) / total; c > 0.0;) {
        const double limit = 1.0 / c;
        index_t count;
        double sum;
        reaching(s, n, limit, count, sum);
        if (count >= m) break;
        if (count <= whole) {  // no further row reaches 1 / c: the rule on these rows and the largest after them
            v.resize(static_cast<std::size_t>(count));
            double* top = v.data();
            double next = 0.0;
            for (index_t i = 0, t = 0; i < n; ++i) {
                const double x = s[i];
                if (x >= limit) top[t++] = x;
                else next = x > next ? x : next;
            }
            std::sort(v.begin(), v.end(), std::greater<double>());
            for (index_t j = 0; j <= count; ++j) {
                const double vj = j < count ? v[j] : next;
                rest = total - taken;
                if (static_cast<double>(m - j) * vj < rest) {
                    k = j;
                    break;
                }
                taken += vj;
            }
            break;
        }
        whole = count;
        c = static_cast<double>(m - count) / (total - sum);
    }
    double kth = k > 0 ? v[k - 1] : 0.0;
    if (k < 0) {
        std::vector<double> all(s, s + n);
        taken = 0.0;
        const auto desc = [](double a, double b) { return a > b; };
        for (index_t sorted = 0, want = std::min<index_t>(m, 64); k < 0;
             sorted = want, want = std::min<index_t>(m, 4 * want)) {
            std::nth_element(all.begin() + sorted, all.begin() + (want - 1), all.end(), desc);
            std::sort(all.begin() + sorted, all.begin() + want, desc);
            for (index_t j = sorted; j < want && k < 0; ++j) {
                rest = total - taken;
                if (static_cast<double>(m - j) * all[j] < rest) k = j;
                taken += all[j];
            }
            if (k < 0 && want == m) k = m - 1;  // rest is that of k = m - 1
        }
        kth = k > 0 ? all[k - 1] : 0.0;
    }
    Largest largest{kth, k};
    if (k > 0)
        for (index_t i = 0; i < n; ++i) largest.ties -= s[i] > largest.kth;
    if (!(rest > total * kHalfDigits)) {  // the subtraction lost half the digits, or all: the sum itself
        Largest again = largest;
        rest = 0.0;
        for (index_t i = 0; i < n; ++i)
            if (!(k > 0 && again(s[i]))) rest += s[i];
    }
    const double c = static_cast<double>(m - k) / rest;
    index_t below = 0;
    if (k > 0) {
        for (index_t i = 0; i < n; ++i) {  // (a score below the k-th largest is not among them: no count spent)
            const double x = s[i];
            const double p = x >= largest.kth && largest(x) ? 1.0 : std::min(x * c, 1.0);
            pi[i] = p;
            below += p < 1.0;
        }
    } else {
        for (index_t i = 0; i < n; ++i) {
            const double p = std::min(s[i] * c, 1.0);
            pi[i] = p;
            below += p < 1.0;
        }
    }
    return below;
}

// Writes, in ascending position, the rows taken whole (pi >= 1) with their pi and `times(below, i)` copies of each
// row below 1 (`below` its rank among the rows below 1, i its position) with its pi times `scale` (a NaN pi is
// neither: never written). Returns how many were written.
template <class Times>
inline index_t write_drawn(const double* pi, index_t n, double scale, Times&& times, std::int64_t* rows,
                           double* out) {
    index_t w = 0, below = 0;
    for (index_t i = 0; i < n; ++i) {
        if (pi[i] < 1.0) {
            for (index_t h = times(below++, i); h > 0; --h) {
                rows[w] = i;
                out[w++] = pi[i] * scale;
            }
        } else if (pi[i] >= 1.0) {
            rows[w] = i;
            out[w++] = pi[i];
        }
    }
    return w;
}

// Systematic sampling of k rows among the rows whose pi (n values from inclusion_probabilities) is below 1, with
// the rows taken whole (pi = 1) beside them. The n_o rows below 1, in ascending position, are laid end to end in
// the order `perm` (a permutation of [0, n_o)), as cumulative sums c_1 <= ... <= c_{n_o} scaled by k / c_{n_o} so
// that they end at k; draw j (j = 0, ..., k - 1) takes the row whose scaled interval holds u + j, i.e. the first
// whose scaled c exceeds u + j (the last row when rounding leaves none). One merge of the k sorted targets with the
// sums. Writes the rows taken whole and the drawn rows in ascending position (a row drawn twice, which rounding
// alone could cause, twice) into rows, with their pi, the drawn rows' scaled by k / c_{n_o}, into out; returns how
// many were written (the rows taken whole plus k).
inline index_t systematic_picks(const double* pi, index_t n, const std::int64_t* perm, index_t n_o, index_t k,
                                double u, std::int64_t* rows, double* out) {
    // one buffer: the pi below 1 in ascending position, then their running sums in the order perm (the reads of the
    // first half are prefetched: the order is random); the first half then counts the draws of every row below 1
    std::vector<double> work(static_cast<std::size_t>(2 * n_o));
    double* lengths = work.data();
    double* cum = lengths + n_o;
    index_t o = 0;
    for (index_t i = 0; i < n; ++i)
        if (pi[i] < 1.0) lengths[o++] = pi[i];
    constexpr index_t ahead = 16;
    double c = 0.0;
    for (index_t i = 0; i < n_o; ++i) {
        if (i + ahead < n_o) __builtin_prefetch(lengths + perm[i + ahead]);
        c += lengths[perm[i]];
        cum[i] = c;
    }
    const double scale = static_cast<double>(k) / cum[n_o - 1];
    double* hits = lengths;  // whole numbers, exact in a double
    std::fill(hits, hits + n_o, 0.0);
    index_t at = 0;
    for (index_t j = 0; j < k; ++j) {
        const double target = u + static_cast<double>(j);
        while (at < n_o && cum[at] * scale <= target) ++at;
        hits[perm[std::min(at, n_o - 1)]] += 1.0;
    }
    return write_drawn(pi, n, scale, [hits](index_t below, index_t) { return static_cast<index_t>(hits[below]); },
                       rows, out);
}

}  // namespace veltrane
