// Kernels of the data auto-processor: missing-cell scan, weighted column statistics, distinct-value counts.
//
// Values are keyed by their bits in a small open-addressing hash table: a floating value is first made
// canonical (every NaN one key, -0.0 the key of 0.0), an integral value is widened to 64 bits. Tables grow with
// the number of distinct values only, never with the rows.
//
// Contracts:
//   scan_missing        : mask[i*d + j] = 1 when cell (i, j) is NaN or +-inf (C order, n x d bytes; may be null:
//                         the counts alone, a column at a time),
//                         col_missing[j] = such cells of column j, col_inf[j] = the infinite ones among them.
//   inf_to_nan          : writes NaN over every +-inf cell, in place; returns the number of cells changed.
//   fill_masked         : x[i, j] = value[j] (cast to the matrix's type) wherever mask[i, j] and fill[j] are set.
//   weighted_mode_row   : row of the first occurrence of the value with the largest summed weight among
//                         non-NaN cells, ties to the smallest value; -1 when no value has a positive weight
//                         (scikit-learn's weighted_mode then answers 0.0).
//   weighted_nanmean    : sums of w and w*x over the non-NaN cells (the mean is sum_wx / sum_w).
//   weighted_nanmean_columns: the same sums for k columns of a matrix in one pass over it, each column's sums
//                         added in row order exactly as weighted_nanmean adds them (the same bits).
//   count_distinct_capped: number of distinct values (all NaN one value), counting stops at `cap`.
//   TextCodes           : codes of text cells kept as Arrow keeps them (offsets into one buffer of UTF-8 bytes,
//                         a validity bitmap), pieces added in row order: each distinct text's code is its rank of
//                         first appearance, a missing cell's -1. The table holds each distinct text once, as a
//                         pointer into the caller's buffers (alive while the codes are taken).
// Test hook: tests/data/test_prep_engine_kernels.py compares each one with a numpy reference over dtypes and
// strides.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "veltrane/strided.hpp"

namespace veltrane {

namespace prep_detail {

inline std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The key of a value: canonical bits, equal exactly when the values count as one.
template <class T>
inline std::uint64_t key_of(T v) {
    if constexpr (std::is_floating_point<T>::value) {
        double x = static_cast<double>(v);
        if (x != x) return 0x7ff8000000000000ULL;  // every NaN
        if (x == 0.0) x = 0.0;                     // -0.0 counts as 0.0
        std::uint64_t k;
        std::memcpy(&k, &x, sizeof k);
        return k;
    } else {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    }
}

template <class T>
inline bool is_nan(T v) {
    if constexpr (std::is_floating_point<T>::value) return v != v;
    return false;
}

// Open-addressing table from key to a slot number; slots hold caller data in parallel vectors.
class KeyTable {
  public:
    explicit KeyTable(std::size_t expected = 16) { rehash(capacity_for(expected)); }

    // Slot of `key`, inserting it as slot `size()` when absent; `inserted` tells which.
    std::size_t find_or_insert(std::uint64_t key, bool& inserted) {
        if ((count_ + 1) * 2 > keys_.size()) rehash(keys_.size() * 2);
        std::size_t i = mix64(key) & mask_;
        while (used_[i]) {
            if (keys_[i] == key) {
                inserted = false;
                return slot_[i];
            }
            i = (i + 1) & mask_;
        }
        used_[i] = 1;
        keys_[i] = key;
        slot_[i] = count_;
        inserted = true;
        return count_++;
    }
    std::size_t size() const { return count_; }

  private:
    static std::size_t capacity_for(std::size_t n) {
        std::size_t c = 16;
        while (c < 2 * n) c *= 2;
        return c;
    }
    void rehash(std::size_t cap) {
        std::vector<std::uint64_t> keys(cap);
        std::vector<std::size_t> slot(cap);
        std::vector<unsigned char> used(cap, 0);
        const std::size_t mask = cap - 1;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (!used_[i]) continue;
            std::size_t j = mix64(keys_[i]) & mask;
            while (used[j]) j = (j + 1) & mask;
            used[j] = 1;
            keys[j] = keys_[i];
            slot[j] = slot_[i];
        }
        keys_.swap(keys);
        slot_.swap(slot);
        used_.swap(used);
        mask_ = mask;
    }
    std::vector<std::uint64_t> keys_;
    std::vector<std::size_t> slot_;
    std::vector<unsigned char> used_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

}  // namespace prep_detail

// One pass over an n x d matrix: the missing mask (NaN or +-inf), missing and infinite cells per column.
template <class T>
void scan_missing(const T* x, index_t n, index_t d, index_t s0, index_t s1, unsigned char* mask,
                  std::int64_t* col_missing, std::int64_t* col_inf) {
    for (index_t j = 0; j < d; ++j) col_missing[j] = col_inf[j] = 0;
    if (!mask) {  // the counts alone: a column at a time, its counts held in registers
        for (index_t j = 0; j < d; ++j) {
            const T* c = x + j * s1;
            std::int64_t missing = 0, inf = 0;
            for (index_t i = 0; i < n; ++i) {
                const T v = c[i * s0];
                const bool is_nan = v != v;
                const bool is_inf = !is_nan && (v - v) != (v - v);
                missing += is_nan | is_inf;
                inf += is_inf;
            }
            col_missing[j] = missing;
            col_inf[j] = inf;
        }
        return;
    }
    for (index_t i = 0; i < n; ++i) {
        const T* r = x + i * s0;
        unsigned char* m = mask ? mask + i * d : nullptr;
        for (index_t j = 0; j < d; ++j) {
            const T v = r[j * s1];
            const bool nan = v != v;
            const bool inf = !nan && (v - v) != (v - v);  // inf - inf is NaN; finite - finite is 0
            col_missing[j] += nan | inf;
            col_inf[j] += inf;
            if (m) m[j] = static_cast<unsigned char>(nan | inf);
        }
    }
}

// NaN over every +-inf cell of a writable n x d matrix; returns how many cells changed.
template <class T>
std::int64_t inf_to_nan(T* x, index_t n, index_t d, index_t s0, index_t s1) {
    std::int64_t changed = 0;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    for (index_t i = 0; i < n; ++i) {
        T* r = x + i * s0;
        for (index_t j = 0; j < d; ++j) {
            T& v = r[j * s1];
            if (v == v && (v - v) != (v - v)) {
                v = nan;
                ++changed;
            }
        }
    }
    return changed;
}

// Fill the marked cells of a writable n x d matrix: x[i, j] = value[j] (cast to T) where mask[i, j] (an n x d
// byte matrix, strides m0, m1) and fill[j] are set. One pass over the rows in memory order, for every filled
// column at once.
template <class T>
void fill_masked(T* x, index_t n, index_t d, index_t s0, index_t s1, const unsigned char* mask, index_t m0,
                 index_t m1, const unsigned char* fill, const double* value) {
    std::vector<index_t> cols;
    std::vector<T> cast;
    for (index_t j = 0; j < d; ++j)
        if (fill[j]) {
            cols.push_back(j);
            cast.push_back(static_cast<T>(value[j]));
        }
    const std::size_t k = cols.size();
    for (index_t i = 0; i < n; ++i) {
        T* r = x + i * s0;
        const unsigned char* m = mask + i * m0;
        for (std::size_t c = 0; c < k; ++c)
            if (m[cols[c] * m1]) r[cols[c] * s1] = cast[c];
    }
}

// Row of the weighted mode of a strided column (see the contract at the top), or -1.
template <class T, class W>
index_t weighted_mode_row(const T* x, index_t n, index_t s, const W* w, index_t ws) {
    prep_detail::KeyTable table(64);
    std::vector<double> total;
    std::vector<index_t> first;
    for (index_t i = 0; i < n; ++i) {
        const T v = x[i * s];
        if (prep_detail::is_nan(v)) continue;
        bool inserted;
        const std::size_t slot = table.find_or_insert(prep_detail::key_of(v), inserted);
        if (inserted) {
            total.push_back(0.0);
            first.push_back(i);
        }
        total[slot] += static_cast<double>(w[i * ws]);
    }
    index_t best = -1;
    double best_w = 0.0;
    for (std::size_t k = 0; k < total.size(); ++k) {
        if (total[k] > best_w) {
            best_w = total[k];
            best = first[k];
        } else if (best >= 0 && total[k] == best_w && x[first[k] * s] < x[best * s]) {
            best = first[k];
        }
    }
    return best;
}

// Sums of w and w * x over the non-NaN cells of a strided column.
template <class T, class W>
void weighted_nanmean(const T* x, index_t n, index_t s, const W* w, index_t ws, double* sum_w, double* sum_wx) {
    double a = 0.0, b = 0.0;
    for (index_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(x[i * s]);
        if (v != v) continue;
        const double wi = static_cast<double>(w[i * ws]);
        a += wi;
        b += wi * v;
    }
    *sum_w = a;
    *sum_wx = b;
}

// weighted_nanmean of the columns cols[0..k) of an n x d matrix (strides s0, s1), sum_w[c] and sum_wx[c] for
// column cols[c]. The matrix is read in its memory order: row by row when its rows are contiguous (one pass
// over the matrix instead of k passes that each touch every row's cache line), column by column otherwise.
template <class T, class W>
void weighted_nanmean_columns(const T* x, index_t n, index_t s0, index_t s1, const index_t* cols, index_t k,
                              const W* w, index_t ws, double* sum_w, double* sum_wx) {
    const bool by_rows = (s1 < 0 ? -s1 : s1) <= (s0 < 0 ? -s0 : s0);
    if (!by_rows) {
        for (index_t c = 0; c < k; ++c) weighted_nanmean(x + cols[c] * s1, n, s0, w, ws, sum_w + c, sum_wx + c);
        return;
    }
    for (index_t c = 0; c < k; ++c) sum_w[c] = sum_wx[c] = 0.0;
    for (index_t i = 0; i < n; ++i) {
        const T* r = x + i * s0;
        const double wi = static_cast<double>(w[i * ws]);
        for (index_t c = 0; c < k; ++c) {
            const double v = static_cast<double>(r[cols[c] * s1]);
            if (v != v) continue;
            sum_w[c] += wi;
            sum_wx[c] += wi * v;
        }
    }
}

// Distinct values of a strided column, counting no further than `cap` (cap <= 0 counts nothing).
template <class T>
std::int64_t count_distinct_capped(const T* x, index_t n, index_t s, std::int64_t cap) {
    if (cap <= 0) return 0;
    prep_detail::KeyTable table(static_cast<std::size_t>(cap < 1024 ? cap : 1024));
    for (index_t i = 0; i < n; ++i) {
        bool inserted;
        table.find_or_insert(prep_detail::key_of(x[i * s]), inserted);
        if (inserted && static_cast<std::int64_t>(table.size()) >= cap) return cap;
    }
    return static_cast<std::int64_t>(table.size());
}

class TextCodes {
public:
    TextCodes() : slots_(64), mask_(63) {}

    // Codes of the n cells of one piece: cell i holds data[offsets[i] .. offsets[i + 1]) and is present when bit
    // (bit_offset + i) of `validity` is set (no bitmap: every cell present).
    template <class O>
    void add(const O* offsets, const uint8_t* data, const uint8_t* validity, int64_t bit_offset, index_t n,
             int64_t* codes) {
        if (!validity) {  // every cell present: each cell's end is the next one's start
            int64_t begin = static_cast<int64_t>(offsets[0]);
            for (index_t i = 0; i < n; ++i) {
                const int64_t end = static_cast<int64_t>(offsets[i + 1]);
                codes[i] = code_of(data + begin, end - begin);
                begin = end;
            }
            return;
        }
        for (index_t i = 0; i < n; ++i) {
            const int64_t bit = bit_offset + i;
            if (!((validity[bit >> 3] >> (bit & 7)) & 1)) {
                codes[i] = -1;
                continue;
            }
            const int64_t begin = static_cast<int64_t>(offsets[i]);
            codes[i] = code_of(data + begin, static_cast<int64_t>(offsets[i + 1]) - begin);
        }
    }

    index_t size() const { return static_cast<index_t>(texts_.size()); }
    const uint8_t* value(index_t k) const { return texts_[k].start; }
    int64_t length(index_t k) const { return texts_[k].length; }

private:
    // A slot holds the hash of its text beside the text's code (-1: empty), so a probe reads one slot; the text
    // itself is read only where the hashes agree.
    struct Slot {
        uint64_t hash = 0;
        int64_t code = -1;
    };
    // A distinct text: where it lies, its length, and its first and last words (`Words`), which decide whether a
    // text of up to 16 bytes equals it without reading its bytes again.
    struct Text {
        const uint8_t* start;
        int64_t length;
        uint64_t head, tail;
    };
    static constexpr size_t kSparseSlots = size_t(1) << 16;
    std::vector<Slot> slots_;
    uint64_t mask_;
    std::vector<Text> texts_;

    static uint64_t load8(const uint8_t* p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    static uint64_t load4(const uint8_t* p) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    }

    // The first and last words of a text, read without a byte outside it: of 8 bytes or more, its first 8 and its
    // last 8 (overlapping where it is shorter than 16); of 4 to 7, its first 4 and last 4; shorter, its bytes. Two
    // texts of one length up to 16 are equal exactly when their words are.
    struct Words {
        uint64_t head, tail;
    };
    static Words words_of(const uint8_t* p, int64_t len) {
        if (len >= 8) return {load8(p), load8(p + len - 8)};
        if (len >= 4) return {load4(p), load4(p + len - 4)};
        uint64_t head = 0;
        for (int64_t i = 0; i < len; ++i) head |= static_cast<uint64_t>(p[i]) << (8 * i);
        return {head, 0};
    }

    // The hash of a text of `len` bytes whose words are `w`: the words between its first and last mixed in one at a
    // time, then both end words and the length, and a last mix that spreads every bit over the whole hash (the
    // table's slot is its low bits, where a text's last characters would otherwise never reach).
    static uint64_t hash_of(const uint8_t* p, int64_t len, const Words& w) {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(len);
        for (int64_t i = 8; i + 8 < len; i += 8) {
            h = (h ^ load8(p + i)) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 31;
        }
        h = (h ^ w.head) * 0xBF58476D1CE4E5B9ull;
        return prep_detail::mix64(h ^ (h >> 31) ^ w.tail);
    }

    int64_t code_of(const uint8_t* p, int64_t len) {
        const Words w = words_of(p, len);
        const uint64_t h = hash_of(p, len, w);
        uint64_t slot = h & mask_;
        for (;;) {
            const Slot& s = slots_[slot];
            if (s.code < 0) break;
            if (s.hash == h) {
                const Text& t = texts_[s.code];
                if (t.length == len && t.head == w.head && t.tail == w.tail
                    && (len <= 16 || std::memcmp(t.start + 8, p + 8, len - 16) == 0))
                    return s.code;
            }
            slot = (slot + 1) & mask_;
        }
        const int64_t k = static_cast<int64_t>(texts_.size());
        texts_.push_back(Text{p, len, w.head, w.tail});
        slots_[slot] = Slot{h, k};
        // a quarter full at most while the table is small (fewer slots probed twice, each probe a branch that a
        // text's hash decides), half full beyond
        if ((slots_.size() <= kSparseSlots ? 4 : 2) * texts_.size() > slots_.size()) grow();
        return k;
    }

    void grow() {
        std::vector<Slot> old(2 * slots_.size());
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.code < 0) continue;
            uint64_t slot = s.hash & mask_;
            while (slots_[slot].code >= 0) slot = (slot + 1) & mask_;
            slots_[slot] = s;
        }
    }
};

}  // namespace veltrane
