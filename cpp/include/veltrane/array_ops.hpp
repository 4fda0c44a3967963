// Kernels behind the array and index primitives of veltrane.core.array_ops.
#pragma once
#include <cstdint>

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

}  // namespace veltrane
