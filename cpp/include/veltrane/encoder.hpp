// Multi-hot encoding of array-valued columns: label lookup and indicator-matrix assembly. One-hot rows of coded
// columns joined with columns of numbers, written once into the final CSR structure or dense matrix.
//
// A column arrives flattened: labels[offsets[r] .. offsets[r + 1]) are the labels of row r.
// Its class list arrives as keys sorted ascending plus, for each sorted key, its position in the
// class list (perm), so class lists kept in any order are served by one binary search.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "veltrane/strided.hpp"

namespace veltrane {

// First key not less than `x` in the sorted keys[0 .. n), as std::lower_bound, but branch-free:
// class lists are small and hot, so the comparisons compile to conditional moves.
template <class K>
inline const K* encoder_lower_bound(const K* keys, index_t n, K x) {
    if (n == 0) return keys;
    const K* base = keys;
    while (n > 1) {
        const index_t half = n / 2;
        base = (base[half - 1] < x) ? base + half : base;
        n -= half;
    }
    return base + (*base < x);
}

// The distinct class positions of every cell, ascending, from a lookup `find(label)` that gives a
// label's class position (below `n_classes`) or -1. A class already taken by the row is skipped by
// a stamp per class, so a long cell costs its length plus a sort of its matches, never their square.
template <class K, class Find>
void encoder_match_with(const K* labels, const int64_t* offsets, index_t n_rows, int64_t n_classes, Find find,
                        int64_t* pos, int64_t* cnt) {
    std::vector<index_t> taken_by(static_cast<size_t>(n_classes), index_t(-1));
    for (index_t r = 0; r < n_rows; ++r) {
        const int64_t begin = offsets[r], end = offsets[r + 1];
        int64_t* out = pos + begin;
        int64_t m = 0;
        for (int64_t i = begin; i < end; ++i) {
            const int64_t p = find(labels[i]);
            if (p < 0 || taken_by[p] == r) continue;
            taken_by[p] = r;
            out[m++] = p;
        }
        std::sort(out, out + m);
        cnt[r] = m;
    }
}

// For every row, the distinct class positions of its labels, ascending, written to
// pos[offsets[r] .. offsets[r] + cnt[r]); labels without a class are dropped.
// Labels are found by binary search in the sorted keys; a key that compares unequal to itself (NaN)
// never matches. Integer keys spanning a short range are looked up in a direct table instead.
template <class K>
void encoder_match_cells(const K* labels, const int64_t* offsets, index_t n_rows, const K* keys,
                         const int64_t* perm, index_t n_keys, int64_t* pos, int64_t* cnt) {
    if (n_keys == 0) {
        std::fill(cnt, cnt + n_rows, int64_t(0));
        return;
    }
    const int64_t n_classes = *std::max_element(perm, perm + n_keys) + 1;
    if constexpr (std::is_integral_v<K>) {
        const K lo = keys[0], hi = keys[n_keys - 1];
        const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
        if (span < static_cast<uint64_t>(4 * n_keys + 4096)) {
            std::vector<int64_t> table(span + 1, -1);
            for (index_t k = 0; k < n_keys; ++k) table[static_cast<uint64_t>(keys[k]) - static_cast<uint64_t>(lo)] = perm[k];
            const int64_t* t = table.data();
            encoder_match_with(labels, offsets, n_rows, n_classes, [t, lo, span](K label) -> int64_t {
                const uint64_t off = static_cast<uint64_t>(label) - static_cast<uint64_t>(lo);
                return off <= span ? t[off] : -1;
            }, pos, cnt);
            return;
        }
    }
    encoder_match_with(labels, offsets, n_rows, n_classes, [keys, perm, n_keys](K label) -> int64_t {
        const K* it = encoder_lower_bound(keys, n_keys, label);
        return (it != keys + n_keys && *it == label) ? perm[it - keys] : -1;
    }, pos, cnt);
}

// Append one column block to a CSR structure: row r's matches, shifted by block_start, go to
// indices[cursor[r] ...] and cursor[r] advances. Blocks are appended in column order, so every
// row's indices stay ascending.
template <class I>
void encoder_scatter_csr(const int64_t* pos, const int64_t* offsets, const int64_t* cnt, index_t n_rows,
                         int64_t block_start, I* cursor, I* indices) {
    for (index_t r = 0; r < n_rows; ++r) {
        const int64_t* src = pos + offsets[r];
        I c = cursor[r];
        for (int64_t j = 0; j < cnt[r]; ++j) indices[c++] = static_cast<I>(src[j] + block_start);
        cursor[r] = c;
    }
}

// Set the ones of one column block in a dense row-major matrix with row stride `stride`.
inline void encoder_scatter_dense(const int64_t* pos, const int64_t* offsets, const int64_t* cnt, index_t n_rows,
                                  int64_t block_start, index_t stride, int64_t* out) {
    for (index_t r = 0; r < n_rows; ++r) {
        const int64_t* src = pos + offsets[r];
        int64_t* row = out + r * stride + block_start;
        for (int64_t j = 0; j < cnt[r]; ++j) row[src[j]] = 1;
    }
}

// One-hot columns of coded columns beside columns of numbers. Column j of the c coded ones holds each row's code
// (codes[j][r], -1 for a value outside its categories) and maps a code to its output column among the block's
// own (maps[j][code], the slot maps[j][n_map[j] - 1] for -1; an output of -1 stands for no entry); its block
// starts at offsets[j]. The m number columns (each read at its own stride) follow from column number_start on: a
// non-finite value of column k
// takes fills[k] where has_fill[k] is set, and a zero is no entry of a CSR row.
struct OneHotRows {
    const int64_t* const* codes;
    const int64_t* const* maps;
    const int64_t* n_map;
    const int64_t* offsets;
    index_t c;
    const double* const* numbers;
    const int64_t* number_strides;  // in elements: number column k's row r is numbers[k][r * number_strides[k]]
    const uint8_t* has_fill;
    const double* fills;
    index_t m;
    int64_t number_start;
    index_t n;

    inline int64_t target(index_t j, index_t r) const {
        const int64_t code = codes[j][r];
        const int64_t t = maps[j][code < 0 ? n_map[j] - 1 : code];
        return t < 0 ? -1 : t + offsets[j];
    }
    inline double number(index_t k, index_t r) const {
        const double v = numbers[k][r * number_strides[k]];
        return (has_fill[k] && !std::isfinite(v)) ? fills[k] : v;
    }
};

// The CSR rows of `rows`, written in one pass: indptr[0 .. n], and each row's entries (its one-hot columns in block
// order, then its numbers) from indptr[r] on; `data` and `indices` hold room for c + m entries a row, and the index
// type I holds the count of that room. Returns the entries written. `nonfinite` (where given) is set when a number
// written is not finite (NaN or infinite).
template <class I>
int64_t one_hot_rows_csr(const OneHotRows& rows, I* indptr, double* data, I* indices, bool* nonfinite = nullptr) {
    int64_t e = 0;
    bool finite = true;
    indptr[0] = 0;
    for (index_t r = 0; r < rows.n; ++r) {
        for (index_t j = 0; j < rows.c; ++j) {
            const int64_t t = rows.target(j, r);
            if (t < 0) continue;
            data[e] = 1.0;
            indices[e++] = static_cast<I>(t);
        }
        for (index_t k = 0; k < rows.m; ++k) {
            const double v = rows.number(k, r);
            finite &= std::isfinite(v);
            if (v == 0.0) continue;
            data[e] = v;
            indices[e++] = static_cast<I>(rows.number_start + k);
        }
        indptr[r + 1] = static_cast<I>(e);
    }
    if (nonfinite) *nonfinite = !finite;
    return e;
}

// The indices alone of the CSR rows of `rows` where every row holds all its c + m entries (no number is zero), as
// `one_hot_rows_csr` writes them: row r's from r * (c + m) on. False, with the indices partly written, at the first
// one-hot column a row has no entry in.
template <class I>
bool one_hot_rows_full_indices(const OneHotRows& rows, I* indices) {
    int64_t e = 0;
    for (index_t r = 0; r < rows.n; ++r) {
        for (index_t j = 0; j < rows.c; ++j) {
            const int64_t t = rows.target(j, r);
            if (t < 0) return false;
            indices[e++] = static_cast<I>(t);
        }
        for (index_t k = 0; k < rows.m; ++k) indices[e++] = static_cast<I>(rows.number_start + k);
    }
    return true;
}

// Every row of `rows` into a dense row-major matrix of `width` columns (the one-hot blocks then the numbers);
// `nonfinite` as for `one_hot_rows_csr`.
inline void one_hot_rows_dense(const OneHotRows& rows, index_t width, double* out, bool* nonfinite = nullptr) {
    bool finite = true;
    for (index_t r = 0; r < rows.n; ++r) {
        double* row = out + r * width;
        std::fill(row, row + rows.number_start, 0.0);
        for (index_t j = 0; j < rows.c; ++j) {
            const int64_t t = rows.target(j, r);
            if (t >= 0) row[t] = 1.0;
        }
        for (index_t k = 0; k < rows.m; ++k) {
            const double v = rows.number(k, r);
            finite &= std::isfinite(v);
            row[rows.number_start + k] = v;
        }
    }
    if (nonfinite) *nonfinite = !finite;
}

}  // namespace veltrane
