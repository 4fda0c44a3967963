// Kernels of the partition-tree sensitivity: grouping rows by leaf and the per-leaf
// bicriteria term (reciprocal prefix / suffix weight sums along every feature order).
#pragma once
#include <cstdint>
#include <cstring>
#include <cmath>
#include <algorithm>
#include <type_traits>
#include <vector>

#include "veltrane/strided.hpp"

namespace veltrane {

// Counting sort of positions by code: `order` lists 0..n-1 grouped by ascending code, ascending
// position inside a group; group g occupies order[offsets[g] : offsets[g + 1]].
// Codes must lie in [0, n_groups).
inline void group_by_codes(const int64_t* codes, index_t n, index_t n_groups, int64_t* order,
                           int64_t* offsets) {
    std::fill(offsets, offsets + n_groups + 1, int64_t(0));
    for (index_t i = 0; i < n; ++i) ++offsets[codes[i] + 1];
    for (index_t g = 0; g < n_groups; ++g) offsets[g + 1] += offsets[g];
    std::vector<int64_t> next(offsets, offsets + n_groups);
    for (index_t i = 0; i < n; ++i) order[next[codes[i]]++] = i;
}

namespace detail {

// Unsigned keys whose order is the numeric order of the value: -0.0 sorts with +0.0 and every
// NaN sorts last, as numpy's sort places them.
inline uint32_t sort_key(float v) {
    if (std::isnan(v)) return 0xFFFFFFFFu;
    if (v == 0.0f) v = 0.0f;
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

inline uint64_t sort_key(double v) {
    if (std::isnan(v)) return 0xFFFFFFFFFFFFFFFFull;
    if (v == 0.0) v = 0.0;
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u & 0x8000000000000000ull) ? ~u : (u | 0x8000000000000000ull);
}

// Key of the value rounded to float: rounding is monotone, so ordering by it and then by the full
// key inside each run of equal short keys gives the full order.
inline uint32_t short_key(double v) { return sort_key(static_cast<float>(v)); }
inline uint32_t short_key(float v) { return sort_key(v); }

struct KeyedRow {
    uint32_t key;
    uint32_t row;
};

// Stable LSD radix sort of `a` by key (8-bit digits); `tmp` is scratch of the same length.
// Digits on which every key agrees are skipped.  The result ends in `a`.
inline void radix_sort(KeyedRow* a, KeyedRow* tmp, index_t m) {
    index_t hist[4][256];
    std::memset(hist, 0, sizeof hist);
    for (index_t i = 0; i < m; ++i) {
        const uint32_t k = a[i].key;
        ++hist[0][k & 0xFF];
        ++hist[1][(k >> 8) & 0xFF];
        ++hist[2][(k >> 16) & 0xFF];
        ++hist[3][k >> 24];
    }
    KeyedRow* src = a;
    KeyedRow* dst = tmp;
    for (int d = 0; d < 4; ++d) {
        index_t* h = hist[d];
        const int shift = 8 * d;
        if (h[(src[0].key >> shift) & 0xFF] == m) continue;
        index_t sum = 0;
        for (int b = 0; b < 256; ++b) {
            const index_t c = h[b];
            h[b] = sum;
            sum += c;
        }
        for (index_t i = 0; i < m; ++i) dst[h[(src[i].key >> shift) & 0xFF]++] = src[i];
        std::swap(src, dst);
    }
    if (src != a) std::memcpy(a, src, sizeof(KeyedRow) * m);
}

// Orders a[0:m] by (full[row], row), a being ordered by short key and by row inside equal short keys.
template <class K>
void refine_runs(KeyedRow* a, index_t m, const K* full) {
    auto less = [full](const KeyedRow& x, const KeyedRow& y) {
        return full[x.row] < full[y.row] || (full[x.row] == full[y.row] && x.row < y.row);
    };
    index_t i = 0;
    while (i < m) {
        index_t j = i + 1;
        while (j < m && a[j].key == a[i].key) ++j;
        if (j - i > 1) {
            bool sorted = true;
            for (index_t k = i + 1; k < j && sorted; ++k) sorted = !less(a[k], a[k - 1]);
            if (!sorted) std::sort(a + i, a + j, less);
        }
        i = j;
    }
}

}  // namespace detail

// Bicriteria term of the partition sensitivity.
//
// For every leaf segment order[offsets[g] : offsets[g + 1]] (positions ascending) and every feature
// j, the rows of the leaf with a non-zero weight are ordered by (X[row, j], row); a row's prefix
// (suffix) sum is the weight of the rows at or before (at or after) it in that order.  out[row]
// becomes the largest of its value, 1 / prefix and 1 / suffix over all features.  Rows of zero
// weight take part in no order and keep their value of `out`.
template <class T>
void partition_bicriteria(const T* x, index_t n, index_t d, index_t s0, index_t s1, const double* w,
                          const int64_t* order, const int64_t* offsets, index_t n_groups,
                          double* out) {
    using K = typename std::conditional<sizeof(T) == 4, uint32_t, uint64_t>::type;
    using Row = detail::KeyedRow;
    const Matrix<T> X{x, n, d, s0, s1};
    index_t max_m = 0;
    for (index_t g = 0; g < n_groups; ++g) max_m = std::max<index_t>(max_m, offsets[g + 1] - offsets[g]);
    if (max_m == 0) return;
    // The leaf's keys are copied column by column into `xl` (a block of features at a time, so the
    // copy stays small): each row of X is read once per block instead of once per feature.
    const index_t block = std::max<index_t>(1, std::min<index_t>(X.d, (index_t(1) << 20) / max_m));
    std::vector<int64_t> rows(max_m);
    std::vector<double> wl(max_m), bl(max_m);
    constexpr bool wide = sizeof(K) == 8;  // double keys: sort by the float key, then refine ties
    std::vector<uint32_t> xs(static_cast<size_t>(max_m) * block);
    std::vector<K> xl(wide ? static_cast<size_t>(max_m) * block : 0);
    std::vector<Row> a(max_m), tmp(max_m);
    for (index_t g = 0; g < n_groups; ++g) {
        index_t m = 0;
        for (int64_t k = offsets[g]; k < offsets[g + 1]; ++k) {
            const int64_t r = order[k];
            if (w[r] != 0.0) {
                wl[m] = w[r];
                bl[m] = out[r];
                rows[m++] = r;
            }
        }
        if (m == 0) continue;
        for (index_t j0 = 0; j0 < X.d; j0 += block) {
            const index_t nb = std::min(block, X.d - j0);
            for (index_t i = 0; i < m; ++i) {
                if (i + 16 < m) {  // the leaf's rows are scattered over X: fetch ahead
                    const T* ahead = X.row(rows[i + 16]) + j0 * X.s1;
                    if (X.s1 == 1) {
                        const char* bytes = reinterpret_cast<const char*>(ahead);
                        for (size_t b = 0; b < sizeof(T) * nb; b += 64) __builtin_prefetch(bytes + b);
                    } else {
                        for (index_t jj = 0; jj < nb; ++jj) __builtin_prefetch(ahead + jj * X.s1);
                    }
                }
                const T* row = X.row(rows[i]);
                for (index_t jj = 0; jj < nb; ++jj) {
                    const T v = row[(j0 + jj) * X.s1];
                    xs[jj * m + i] = detail::short_key(v);
                    if (wide) xl[jj * m + i] = static_cast<K>(detail::sort_key(v));
                }
            }
            for (index_t jj = 0; jj < nb; ++jj) {
                const uint32_t* keys = xs.data() + jj * m;
                for (index_t i = 0; i < m; ++i) {
                    a[i].key = keys[i];
                    a[i].row = static_cast<uint32_t>(i);
                }
                detail::radix_sort(a.data(), tmp.data(), m);
                if (wide) detail::refine_runs(a.data(), m, xl.data() + jj * m);
                double cum = 0.0;
                for (index_t i = 0; i < m; ++i) {
                    const uint32_t r = a[i].row;
                    cum += wl[r];
                    const double v = 1.0 / cum;
                    if (v > bl[r]) bl[r] = v;
                }
                cum = 0.0;
                for (index_t i = m - 1; i >= 0; --i) {
                    const uint32_t r = a[i].row;
                    cum += wl[r];
                    const double v = 1.0 / cum;
                    if (v > bl[r]) bl[r] = v;
                }
            }
        }
        for (index_t i = 0; i < m; ++i) out[rows[i]] = bl[i];
    }
}

}  // namespace veltrane
