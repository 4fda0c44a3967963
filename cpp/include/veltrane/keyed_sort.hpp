// Pairs of an int64 key and a double value put in ascending order of their keys, pairs of equal keys in the order
// given: the order numpy's stable argsort of the keys gives, applied to both. And the runs of consecutive values of
// ids that ascend.
#pragma once
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "veltrane/array_ops.hpp"

namespace veltrane {

// Writes the n pairs (keys[i], values[i]) into keys_out and values_out, by ascending key, stably. The pairs are
// taken as the runs in which their keys ascend, and neighbouring runs are merged until one is left (each merge
// stable: of equal keys the earlier run's first): keys that ascend already (a sample drawn as one part) are copied
// as they stand, a sample drawn in a few parts, each ascending (the classes of a leaf), takes a merge pass a part.
inline void sort_by_key(const std::int64_t* keys, const double* values, index_t n, std::int64_t* keys_out,
                        double* values_out) {
    std::vector<index_t> bounds{0};
    for (index_t i = 1; i < n; ++i)
        if (keys[i] < keys[i - 1]) bounds.push_back(i);
    bounds.push_back(n);
    if (bounds.size() <= 2) {
        std::copy(keys, keys + n, keys_out);
        std::copy(values, values + n, values_out);
        return;
    }
    if (bounds.size() == 3) {  // two runs: merged straight into the outputs
        index_t i = 0, j = bounds[1], o = 0;
        const index_t mid = bounds[1];
        while (i < mid && j < n) {
            const index_t at = keys[j] < keys[i] ? j++ : i++;
            keys_out[o] = keys[at];
            values_out[o++] = values[at];
        }
        for (; i < mid; ++i, ++o) {
            keys_out[o] = keys[i];
            values_out[o] = values[i];
        }
        for (; j < n; ++j, ++o) {
            keys_out[o] = keys[j];
            values_out[o] = values[j];
        }
        return;
    }
    using Pair = std::pair<std::int64_t, double>;
    std::vector<Pair> a(static_cast<std::size_t>(n)), b(a.size());
    for (index_t i = 0; i < n; ++i) a[i] = Pair(keys[i], values[i]);
    const auto by_key = [](const Pair& x, const Pair& y) { return x.first < y.first; };
    while (bounds.size() > 2) {
        std::vector<index_t> merged{0};
        std::size_t r = 0;
        for (; r + 2 < bounds.size(); r += 2) {
            std::merge(a.begin() + bounds[r], a.begin() + bounds[r + 1], a.begin() + bounds[r + 1],
                       a.begin() + bounds[r + 2], b.begin() + bounds[r], by_key);
            merged.push_back(bounds[r + 2]);
        }
        if (r + 1 < bounds.size()) {  // an odd run left over: carried as it is
            std::copy(a.begin() + bounds[r], a.begin() + bounds[r + 1], b.begin() + bounds[r]);
            merged.push_back(bounds[r + 1]);
        }
        a.swap(b);
        bounds.swap(merged);
    }
    for (index_t i = 0; i < n; ++i) {
        keys_out[i] = a[i].first;
        values_out[i] = a[i].second;
    }
}

// The number of runs of consecutive values (each one above the one before) of the n ids v when they ascend
// strictly, else -1. Blocks of 64 are tested without a branch a value, the first that does not ascend stops the pass.
inline index_t consecutive_runs(const std::int64_t* v, index_t n) {
    if (n == 0) return 0;
    constexpr index_t kBlock = 64;
    index_t runs = 1, i = 1;
    while (i < n) {
        const index_t end = n - i > kBlock ? i + kBlock : n;
        bool ascending = true;
        index_t breaks = 0;
        for (; i < end; ++i) {
            ascending &= v[i] > v[i - 1];
            // unsigned: the id after the largest int64 wraps instead of overflowing (it fails the test above anyway)
            breaks += static_cast<std::uint64_t>(v[i]) != static_cast<std::uint64_t>(v[i - 1]) + 1U;
        }
        if (!ascending) return -1;
        runs += breaks;
    }
    return runs;
}

// The first id and the number of ids of each run that consecutive_runs counted, into starts and lengths (room for
// the runs each). The run under way is held in locals and written when it ends.
inline void write_consecutive_runs(const std::int64_t* v, index_t n, std::int64_t* starts, std::int64_t* lengths) {
    if (n == 0) return;
    index_t k = 0, first = 0;
    for (index_t i = 1; i < n; ++i) {
        if (static_cast<std::uint64_t>(v[i]) != static_cast<std::uint64_t>(v[i - 1]) + 1U) {
            starts[k] = v[first];
            lengths[k++] = i - first;
            first = i;
        }
    }
    starts[k] = v[first];
    lengths[k] = n - first;
}

}  // namespace veltrane
