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
    if (n_groups == 2) {
        // Two groups (a binary label): the rows of code 1 counted by a sum, and every row placed through two
        // cursors held in registers. Counters in memory make each row wait on the last row's store of the same
        // code (see bench/NOTES.md, Figures behind comments).
        int64_t ones = 0;
        for (index_t i = 0; i < n; ++i) ones += codes[i];
        int64_t low = 0, high = n - ones;
        offsets[1] = high;
        offsets[2] = n;
        for (index_t i = 0; i < n; ++i) {
            const int64_t c = codes[i], pick = -c;  // all ones for code 1: no branch to mispredict
            order[(high & pick) | (low & ~pick)] = i;
            high += c;
            low += 1 - c;
        }
        return;
    }
    for (index_t i = 0; i < n; ++i) ++offsets[codes[i] + 1];
    for (index_t g = 0; g < n_groups; ++g) offsets[g + 1] += offsets[g];
    std::vector<int64_t> next(offsets, offsets + n_groups);
    for (index_t i = 0; i < n; ++i) order[next[codes[i]]++] = i;
}

namespace detail {

// Unsigned keys whose order is the numeric order of the value: -0.0 sorts with +0.0 and every
// NaN sorts last, as numpy's sort places them.
// The key of a float is 32 bits wide, that of a double 64.
template <typename T>
inline std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t> sort_key(T v) {
    static_assert(std::is_floating_point_v<T> && (sizeof(T) == 4 || sizeof(T) == 8), "float or double");
    using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    constexpr U sign = U(1) << (8 * sizeof(U) - 1);
    if (std::isnan(v)) return ~U(0);
    if (v == T(0)) v = T(0);
    U u;
    std::memcpy(&u, &v, sizeof u);
    return (u & sign) ? ~u : (u | sign);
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

// Orders a[0:m] by (value, row), a being ordered by short key and by row inside equal short keys;
// the value of row i is values[i * stride].
template <class T>
void refine_runs(KeyedRow* a, index_t m, const T* values, index_t stride) {
    auto full = [values, stride](uint32_t row) { return sort_key(values[row * stride]); };
    auto less = [&full](const KeyedRow& x, const KeyedRow& y) {
        const auto fx = full(x.row), fy = full(y.row);
        return fx < fy || (fx == fy && x.row < y.row);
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
    using Row = detail::KeyedRow;
    const Matrix<T> X{x, n, d, s0, s1};
    if (n == 0 || d == 0) return;

    // Rows of non-zero weight, grouped as in `order`; slot[r] is the place of row r in that list.
    std::vector<int64_t> rows, seg(n_groups + 1, 0), slot(n, -1);
    rows.reserve(n);
    index_t max_m = 0;
    for (index_t g = 0; g < n_groups; ++g) {
        for (int64_t k = offsets[g]; k < offsets[g + 1]; ++k) {
            const int64_t r = order[k];
            if (w[r] != 0.0) {
                slot[r] = static_cast<int64_t>(rows.size());
                rows.push_back(r);
            }
        }
        seg[g + 1] = static_cast<int64_t>(rows.size());
        max_m = std::max<index_t>(max_m, seg[g + 1] - seg[g]);
    }
    const index_t n_kept = static_cast<index_t>(rows.size());
    if (n_kept == 0) return;

    // A block of features of X, copied row by row into the grouped row order by one pass over X in
    // row order (the rows of a leaf are scattered over X; each leaf's copy is then contiguous).
    const index_t block = std::max<index_t>(1, std::min<index_t>(X.d, (index_t(1) << 21) / n_kept));
    std::vector<T> xg(static_cast<size_t>(n_kept) * block);
    std::vector<uint32_t> xs(max_m);
    std::vector<double> wl(max_m), bl(max_m);
    std::vector<Row> a(max_m), tmp(max_m);
    std::vector<double> best(n_kept, 0.0);  // the bicriteria term, in the grouped row order
    for (index_t i = 0; i < n_kept; ++i) best[i] = out[rows[i]];

    for (index_t j0 = 0; j0 < X.d; j0 += block) {
        const index_t nb = std::min(block, X.d - j0);
        for (index_t r = 0; r < X.n; ++r) {
            const int64_t p = slot[r];
            if (p < 0) continue;
            const T* row = X.row(r) + j0 * X.s1;
            T* dst = xg.data() + p * nb;
            for (index_t jj = 0; jj < nb; ++jj) dst[jj] = row[jj * X.s1];
        }
        for (index_t g = 0; g < n_groups; ++g) {
            const index_t lo = seg[g], m = seg[g + 1] - seg[g];
            if (m == 0) continue;
            const T* leaf = xg.data() + lo * nb;
            for (index_t i = 0; i < m; ++i) {
                wl[i] = w[rows[lo + i]];
                bl[i] = best[lo + i];
            }
            for (index_t jj = 0; jj < nb; ++jj) {
                for (index_t i = 0; i < m; ++i) {
                    a[i].key = detail::short_key(leaf[i * nb + jj]);
                    a[i].row = static_cast<uint32_t>(i);
                }
                detail::radix_sort(a.data(), tmp.data(), m);
                if (sizeof(T) == 8) detail::refine_runs(a.data(), m, leaf + jj, nb);
                double cum = 0.0;
                for (index_t i = 0; i < m; ++i) {
                    const uint32_t r = a[i].row;
                    cum += wl[r];
                    const double v = 1.0 / cum;
                    bl[r] = v > bl[r] ? v : bl[r];
                }
                cum = 0.0;
                for (index_t i = m - 1; i >= 0; --i) {
                    const uint32_t r = a[i].row;
                    cum += wl[r];
                    const double v = 1.0 / cum;
                    bl[r] = v > bl[r] ? v : bl[r];
                }
            }
            for (index_t i = 0; i < m; ++i) best[lo + i] = bl[i];
        }
    }
    for (index_t i = 0; i < n_kept; ++i) out[rows[i]] = best[i];
}

}  // namespace veltrane
