// Kernels behind the array and index primitives of veltrane.core.array_ops.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>

#include "veltrane/rowhash.hpp"
#include "veltrane/strided.hpp"

namespace veltrane {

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

}  // namespace veltrane
