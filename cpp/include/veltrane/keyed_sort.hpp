// Pairs of an int64 key and a double value put in ascending order of their keys, pairs of equal keys in the order
// given: the order numpy's stable argsort of the keys gives, applied to both.
#pragma once
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "veltrane/array_ops.hpp"

namespace veltrane {

// Writes the n pairs (keys[i], values[i]) into keys_out and values_out, by ascending key, stably. Keys that ascend
// already (a sample drawn as one part) are copied as they stand.
inline void sort_by_key(const std::int64_t* keys, const double* values, index_t n, std::int64_t* keys_out,
                        double* values_out) {
    index_t i = 1;
    while (i < n && keys[i - 1] <= keys[i]) ++i;
    if (i >= n) {
        std::copy(keys, keys + n, keys_out);
        std::copy(values, values + n, values_out);
        return;
    }
    std::vector<index_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), index_t(0));
    std::stable_sort(order.begin(), order.end(), [keys](index_t a, index_t b) { return keys[a] < keys[b]; });
    for (index_t j = 0; j < n; ++j) {
        keys_out[j] = keys[order[j]];
        values_out[j] = values[order[j]];
    }
}

}  // namespace veltrane
