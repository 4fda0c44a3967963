// Distinct rows of a strided matrix, compared by their raw bytes.
//
// One pass over the rows: each row is hashed a few rows ahead of its turn (so the hash-table slot it
// needs is already on its way into cache), then looked up in an open-addressing table that maps it
// to the group of the first row with the same bytes.  Rows whose hashes collide are told apart by a
// byte comparison, so two rows fall into one group exactly when their bytes are equal.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>

#include "veltrane/strided.hpp"

namespace veltrane {

namespace rowhash_detail {

constexpr std::uint64_t K0 = 0xa0761d6478bd642fULL;
constexpr std::uint64_t K1 = 0xe7037ed1a0b428dbULL;
constexpr std::uint64_t K2 = 0x8ebc6af09c88c6e3ULL;

// 64x64 -> 128 bit product, folded to 64 bits.
inline std::uint64_t mum(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Up to 8 bytes, zero-extended.
inline std::uint64_t load_tail(const char* p, std::size_t nbytes) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, nbytes);
    return w;
}

// Hash of a contiguous byte span: 16 bytes per multiply.
inline std::uint64_t hash_span(const char* p, std::size_t len) {
    std::uint64_t h = K0 ^ len;
    std::size_t i = 0;
    for (; i + 16 <= len; i += 16) h = mum(load8(p + i) ^ K1, load8(p + i + 8) ^ h);
    if (i + 8 <= len) {
        h = mum(load8(p + i) ^ K1, h ^ K2);
        i += 8;
    }
    if (i < len) h = mum(load_tail(p + i, len - i) ^ K2, h ^ K1);
    return mum(h ^ K0, h ^ K2);
}

// Byte view of a matrix: row i, element j starts at p + i * s0 + j * s1 and spans `item` bytes.
struct ByteRows {
    const char* p;
    index_t n, d, s0, s1, item;

    inline const char* row(index_t i) const { return p + i * s0; }
    inline bool contiguous() const { return s1 == item || d == 1; }

    std::uint64_t hash(index_t i) const {
        const char* r = row(i);
        if (contiguous()) return hash_span(r, static_cast<std::size_t>(d * item));
        std::uint64_t h = K0 ^ static_cast<std::uint64_t>(d * item);
        for (index_t j = 0; j < d; ++j) {
            const char* e = r + j * s1;
            for (index_t b = 0; b < item; b += 8) {
                const std::size_t nb = static_cast<std::size_t>(item - b < 8 ? item - b : 8);
                h = mum((nb == 8 ? load8(e + b) : load_tail(e + b, nb)) ^ K1, h ^ K2);
            }
        }
        return mum(h ^ K0, h ^ K2);
    }

    bool equal(index_t i, index_t k) const {
        const char* a = row(i);
        const char* b = row(k);
        if (contiguous()) return std::memcmp(a, b, static_cast<std::size_t>(d * item)) == 0;
        for (index_t j = 0; j < d; ++j)
            if (std::memcmp(a + j * s1, b + j * s1, static_cast<std::size_t>(item)) != 0) return false;
        return true;
    }
};

// Table slots: a group number plus one (0: empty) and the high bits of the row hash.  A slot's
// home position is given by the top bits of the hash, which the stored bits include, so the table
// can grow without the groups' hashes kept elsewhere.  Up to 2^30 rows the slot is 8 bytes.
struct Slot32 {
    std::uint32_t tag;
    std::uint32_t group1;
    static inline std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }
    inline std::uint64_t high_bits() const { return static_cast<std::uint64_t>(tag) << 32; }
};
struct Slot64 {
    std::uint64_t tag;
    std::uint64_t group1;
    static inline std::uint64_t tag_of(std::uint64_t h) { return h; }
    inline std::uint64_t high_bits() const { return tag; }
};

// Open-addressing table from row hash to group with linear probing, kept at most half full; it
// starts small and doubles.  Positions are the top bits of the hash, so slots stay ordered by hash
// and a doubling moves them in one forward sweep.
template <class Slot>
class Grouper {
  public:
    Grouper(const ByteRows& rows, std::int64_t* first, std::int64_t* counts)
        : rows_(rows), first_(first), counts_(counts) {
        allocate(10);
    }

    inline void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[home(h)]); }

    // The group of row i, whose hash is h; a new group when no earlier row has its bytes.
    inline std::int64_t add(index_t i, std::uint64_t h) {
        const auto tag = Slot::tag_of(h);
        std::size_t pos = home(h);
        for (;;) {
            Slot& s = slots_[pos];
            if (s.group1 == 0) break;
            if (s.tag == tag) {
                const std::int64_t g = static_cast<std::int64_t>(s.group1) - 1;
                if (rows_.equal(i, first_[g])) {
                    ++counts_[g];
                    return g;
                }
            }
            pos = (pos + 1) & mask_;
        }
        const std::int64_t g = size_++;
        slots_[pos].tag = tag;
        slots_[pos].group1 = static_cast<decltype(Slot::group1)>(g + 1);
        first_[g] = i;
        counts_[g] = 1;
        if (static_cast<std::size_t>(size_) * 2 > mask_ + 1) grow(i);
        return g;
    }

    inline index_t size() const { return size_; }

  private:
    const ByteRows& rows_;
    std::int64_t* first_;
    std::int64_t* counts_;
    std::unique_ptr<Slot[]> slots_;
    std::size_t mask_ = 0;
    int bits_ = 0;
    index_t size_ = 0;

    inline std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(h >> (64 - bits_)); }

    void allocate(int bits) {
        slots_.reset(new Slot[std::size_t(1) << bits]());  // zeroed: every slot empty
        bits_ = bits;
        mask_ = (std::size_t(1) << bits) - 1;
    }

    // Double the table, after row i.  Once the table is large and most rows so far opened a group
    // of their own, size it at once for every remaining row doing the same, sparing the doublings
    // in between (small tables keep doubling, so few distinct rows keep a compact table).
    void grow(index_t i) {
        int bits = bits_ + 1;
        if (size_ >= (index_t(1) << 16) && size_ * 2 > i + 1) {
            const std::size_t most = static_cast<std::size_t>(size_ + (rows_.n - 1 - i));
            while ((std::size_t(1) << bits) < 2 * most) ++bits;
        }
        std::unique_ptr<Slot[]> old = std::move(slots_);
        const std::size_t old_cap = mask_ + 1;
        allocate(bits);
        for (std::size_t k = 0; k < old_cap; ++k) {
            if (old[k].group1 == 0) continue;
            std::size_t pos = home(old[k].high_bits());
            while (slots_[pos].group1 != 0) pos = (pos + 1) & mask_;
            slots_[pos] = old[k];
        }
    }
};

template <class Slot>
index_t group_rows_with(const ByteRows& rows, std::uint64_t hash_mask, std::int64_t* codes,
                        std::int64_t* first, std::int64_t* counts) {
    const index_t n = rows.n;
    Grouper<Slot> table(rows, first, counts);
    // Each row is hashed `ahead` steps before its turn and its table slot prefetched.
    constexpr index_t ahead = 16;
    std::uint64_t ring[ahead];
    const index_t warm = n < ahead ? n : ahead;
    for (index_t i = 0; i < warm; ++i) {
        ring[i] = rows.hash(i) & hash_mask;
        table.prefetch(ring[i]);
    }
    for (index_t i = 0; i < n; ++i) {
        const std::uint64_t h = ring[i % ahead];
        if (i + ahead < n) {
            const std::uint64_t next = rows.hash(i + ahead) & hash_mask;
            ring[i % ahead] = next;
            table.prefetch(next);
        }
        codes[i] = table.add(i, h);
    }
    return table.size();
}

}  // namespace rowhash_detail

// Group the n rows of a strided matrix by their bytes.  Strides are in bytes; `item` is the size
// of one element.  Groups are numbered in order of first appearance.
//   codes[i]  : the group of row i                       (n entries)
//   first[g]  : the position of the first row of group g (n entries reserved, k written)
//   counts[g] : the number of rows in group g            (n entries reserved, k written)
// Only the bits of `hash_mask` of each row hash are used (all bits in normal use; fewer make rows
// collide, which the byte comparison resolves).  Returns k, the number of groups.
inline index_t group_rows(const char* p, index_t n, index_t d, index_t s0, index_t s1, index_t item,
                          std::uint64_t hash_mask, std::int64_t* codes, std::int64_t* first,
                          std::int64_t* counts) {
    using namespace rowhash_detail;
    if (n <= 0) return 0;
    if (d <= 0 || item <= 0) {  // rows without bytes are all alike
        for (index_t i = 0; i < n; ++i) codes[i] = 0;
        first[0] = 0;
        counts[0] = n;
        return 1;
    }
    const ByteRows rows{p, n, d, s0, s1, item};
    if (n < (index_t(1) << 30))
        return group_rows_with<Slot32>(rows, hash_mask, codes, first, counts);
    return group_rows_with<Slot64>(rows, hash_mask, codes, first, counts);
}

}  // namespace veltrane
