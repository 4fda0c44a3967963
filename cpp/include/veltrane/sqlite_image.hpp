// Staged rows written straight into the pages of a database image, with no SQL statement run.
//
// `stage_blocks` (sqlite_rows.hpp) has SQLite bind every value, build each row's record and insert it into a private
// in-memory database: about a microsecond and a quarter a row of twenty-odd numbers, as much as the leaf that made
// the rows. `image_blocks` writes the same database image itself, in one pass over the rows: each row's record
// (SQLite's record format: a header of serial types, then the values, big-endian), its cell (payload size, row key,
// record), packed into table leaf pages in key order, interior pages above them up to one root per table, and page
// 1 holding the database header and the schema table with each table's CREATE statement. The writer then copies the
// tables as usual (`insert_staged`); SQLite reads the image as any database.
//
// A record holds what SQLite stores for the values `stage_blocks` binds, so that the copied rows are the same bytes
// either way:
// - a column's affinity decides the stored form. In a REAL, INTEGER or NUMERIC column a float that is a whole
//   number strictly between the smallest and largest 64-bit integers is stored as that integer (SQLite reads it
//   back as a float in a REAL column); a REAL column stores an integer that needs eight bytes as the float of its
//   value. A column without affinity (BLOB, or no declared type) stores floats as floats.
// - a NaN is stored as NULL; an integer takes the fewest bytes of serial types 1-6, 0 and 1 are types 8 and 9.
// - the table's integer primary key is the row's key and stored as NULL in the record.
// Anything else is declined (IMAGE_DECLINED) and the caller lets SQLite stage the rows: text bound for a column of
// numeric affinity or a number for a TEXT column (SQLite converts those), a key that is missing, not an integer or
// not strictly ascending (SQLite would skip the later of two equal keys), a row too long for one page (SQLite would
// spill it onto overflow pages), or schema text that does not fit on page 1.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "veltrane/sqlite_rows.hpp"

namespace veltrane {

// Returned by image_blocks when SQLite must stage the rows itself.
constexpr int IMAGE_DECLINED = -2;

// Column affinities, named by SQLite's letters for them.
enum Affinity : char { AFF_BLOB = 'A', AFF_TEXT = 'B', AFF_NUMERIC = 'C', AFF_INTEGER = 'D', AFF_REAL = 'E' };

// Whether the library offers what images written here need (staging, and its allocator).
inline bool images_available() { return staging_available() && sqlite_detail::api().realloc64 != nullptr; }

namespace image_detail {

constexpr std::int64_t SMALLEST = INT64_MIN;
constexpr std::int64_t LARGEST = INT64_MAX;

inline int varint_len(std::uint64_t v) {
    int n = 1;
    if (v & (std::uint64_t(0xff000000) << 32)) return 9;
    while (v >>= 7) ++n;
    return n;
}

// SQLite's variable-length integer: seven bits a byte, most significant first; a ninth byte holds eight.
inline int put_varint(unsigned char* p, std::uint64_t v) {
    if (v & (std::uint64_t(0xff000000) << 32)) {
        p[8] = static_cast<unsigned char>(v);
        v >>= 8;
        for (int i = 7; i >= 0; --i) {
            p[i] = static_cast<unsigned char>((v & 0x7f) | 0x80);
            v >>= 7;
        }
        return 9;
    }
    unsigned char buf[10];
    int n = 0;
    do {
        buf[n++] = static_cast<unsigned char>((v & 0x7f) | 0x80);
        v >>= 7;
    } while (v != 0);
    buf[0] &= 0x7f;
    for (int i = 0, j = n - 1; j >= 0; --j, ++i) p[i] = buf[j];
    return n;
}

inline void put_be(unsigned char* p, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

// One stored value: its serial type, the bytes of a number (big-endian, ``size`` of them) or a text.
struct Stored {
    std::uint64_t serial;
    std::uint64_t bits;
    int size;
    const char* text;
};

inline Stored null_value() { return {0, 0, 0, nullptr}; }

inline Stored real_value(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return {7, bits, 8, nullptr};
}

// An integer in the fewest bytes; ``as_real``: eight bytes become the float of the value (a REAL column).
inline Stored int_value(std::int64_t i, bool as_real) {
    const std::uint64_t u = i < 0 ? ~static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    const std::uint64_t bits = static_cast<std::uint64_t>(i);
    if (u <= 127) {
        if (i == 0 || i == 1) return {static_cast<std::uint64_t>(8 + i), 0, 0, nullptr};
        return {1, bits, 1, nullptr};
    }
    if (u <= 32767) return {2, bits, 2, nullptr};
    if (u <= 8388607) return {3, bits, 3, nullptr};
    if (u <= 2147483647) return {4, bits, 4, nullptr};
    if (u <= 140737488355327LL) return {5, bits, 6, nullptr};
    if (as_real) return real_value(static_cast<double>(i));
    return {6, bits, 8, nullptr};
}

// A float in a column of ``affinity``: NaN is NULL; a whole number becomes an integer in a numeric column.
inline bool float_value(double d, char affinity, Stored& out) {
    if (d != d) {
        out = null_value();
        return true;
    }
    if (affinity == AFF_TEXT) return false;
    if (affinity == AFF_BLOB) {
        out = real_value(d);
        return true;
    }
    std::int64_t ix;
    if (d <= static_cast<double>(SMALLEST)) ix = SMALLEST;
    else if (d >= static_cast<double>(LARGEST)) ix = LARGEST;
    else ix = static_cast<std::int64_t>(d);
    if (d == static_cast<double>(ix) && ix > SMALLEST && ix < LARGEST) out = int_value(ix, affinity == AFF_REAL);
    else out = real_value(d);
    return true;
}

inline bool integer_value(std::int64_t i, char affinity, Stored& out) {
    if (affinity == AFF_TEXT) return false;
    out = int_value(i, affinity == AFF_REAL);
    return true;
}

// The integer at row i of an integer column; false for any other column or cell.
inline bool column_integer(const Column& c, index_t i, std::int64_t& v) {
    using sqlite_detail::load;
    switch (c.kind) {
        case COL_I64: v = load<std::int64_t>(c, i); return true;
        case COL_I32: v = load<std::int32_t>(c, i); return true;
        case COL_I16: v = load<std::int16_t>(c, i); return true;
        case COL_I8: v = load<std::int8_t>(c, i); return true;
        case COL_U32: v = load<std::uint32_t>(c, i); return true;
        case COL_U16: v = load<std::uint16_t>(c, i); return true;
        case COL_U8: v = load<std::uint8_t>(c, i); return true;
        case COL_CELLS:
            if (c.cells[i].type != CELL_INTEGER) return false;
            v = c.cells[i].integer;
            return true;
        default: return false;
    }
}

// What a column of ``affinity`` stores for row i of ``c``; false when SQLite would convert the value.
inline bool stored_value(const Column& c, index_t i, char affinity, Stored& out) {
    using sqlite_detail::load;
    std::int64_t v;
    switch (c.kind) {
        case COL_F64: return float_value(load<double>(c, i), affinity, out);
        case COL_F32: return float_value(static_cast<double>(load<float>(c, i)), affinity, out);
        case COL_CELLS: {
            const Cell& cell = c.cells[i];
            switch (cell.type) {
                case CELL_NULL: out = null_value(); return true;
                case CELL_INTEGER: return integer_value(cell.integer, affinity, out);
                case CELL_REAL: return float_value(cell.real, affinity, out);
                case CELL_TEXT:
                    if (affinity != AFF_TEXT && affinity != AFF_BLOB) return false;
                    out = {13 + 2 * static_cast<std::uint64_t>(cell.length), 0, cell.length, cell.text};
                    return true;
                default: return false;
            }
        }
        default:
            if (!column_integer(c, i, v)) return false;
            return integer_value(v, affinity, out);
    }
}

// The sizes of the record of ``values``: its header (its own size, then each serial type) and its values.
struct RecordSize {
    std::size_t header, body;
};

inline RecordSize record_size(const Stored* values, int n) {
    std::size_t types = 0, body = 0;
    for (int j = 0; j < n; ++j) {
        types += static_cast<std::size_t>(varint_len(values[j].serial));
        body += static_cast<std::size_t>(values[j].size);
    }
    std::size_t header = types + 1;
    if (types > 126) {  // the size of the header counts its own bytes
        const int k = varint_len(types);
        header = types + static_cast<std::size_t>(k);
        if (k < varint_len(header)) ++header;
    }
    return {header, body};
}

// Bytes of a table leaf cell: payload size, key, record.
inline std::size_t cell_bytes(RecordSize r, std::int64_t key) {
    const std::size_t payload = r.header + r.body;
    return static_cast<std::size_t>(varint_len(payload) + varint_len(static_cast<std::uint64_t>(key))) + payload;
}

// The cell of ``values`` (sizes ``r``) under ``key``, written at ``p``.
inline void write_cell(unsigned char* p, const Stored* values, int n, RecordSize r, std::int64_t key) {
    p += put_varint(p, r.header + r.body);
    p += put_varint(p, static_cast<std::uint64_t>(key));
    p += put_varint(p, r.header);
    for (int j = 0; j < n; ++j) {
        if (values[j].serial < 0x80) *p++ = static_cast<unsigned char>(values[j].serial);
        else p += put_varint(p, values[j].serial);
    }
    for (int j = 0; j < n; ++j) {
        const Stored& s = values[j];
        if (s.text != nullptr) {
            std::memcpy(p, s.text, static_cast<std::size_t>(s.size));
        } else if (s.size == 8) {  // one byte swap and store, as compilers read it
            for (int k = 0; k < 8; ++k) p[k] = static_cast<unsigned char>(s.bits >> (56 - 8 * k));
        } else {
            put_be(p, s.bits, s.size);
        }
        p += s.size;
    }
}

// Pages of one image under construction, in memory of the library (handed on as the image, without a copy): page
// k (from 1) at bytes (k - 1) * size. ``ok`` turns false when memory runs out (``add`` then answers page 0).
struct Pages {
    unsigned char* data = nullptr;
    std::size_t used = 0, capacity = 0;
    int size;
    bool ok = true;

    Pages(int page_size, std::size_t expected_pages) : size(page_size) { reserve(expected_pages); }
    ~Pages() { sqlite_detail::api().free(data); }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    void reserve(std::size_t n_pages) {
        const std::size_t bytes = n_pages * static_cast<std::size_t>(size);
        if (bytes <= capacity) return;
        void* grown = sqlite_detail::api().realloc64(data, bytes);
        if (grown == nullptr) {
            ok = false;
            return;
        }
        data = static_cast<unsigned char*>(grown);
        capacity = bytes;
    }
    std::uint32_t add() {
        const std::size_t page = static_cast<std::size_t>(size);
        if (used + page > capacity) reserve(2 * (capacity / page) + 1);
        if (!ok) return 0;
        std::memset(data + used, 0, page);
        used += page;
        return static_cast<std::uint32_t>(used / page);
    }
    unsigned char* at(std::uint32_t page) { return data + static_cast<std::size_t>(page - 1) * size; }
    unsigned char* release() {
        unsigned char* out = data;
        data = nullptr;
        return out;
    }
};

// A page being filled with cells: header at ``hdr`` (100 on page 1), pointers after it, cells from the end down.
struct PageWriter {
    unsigned char* page;
    int hdr, header_size, size, cells = 0, content;

    PageWriter(unsigned char* p, int hdr_at, int flag, int page_size)
        : page(p), hdr(hdr_at), header_size(flag == 0x0D ? 8 : 12), size(page_size), content(page_size) {
        page[hdr] = static_cast<unsigned char>(flag);
    }
    bool fits(std::size_t cell) const {
        const std::size_t need = cell < 4 ? 4 : cell;  // SQLite never keeps a cell of fewer than four bytes
        return static_cast<std::size_t>(hdr + header_size + 2 * (cells + 1)) + need <= static_cast<std::size_t>(content);
    }
    // Room for a cell of ``n`` bytes (which must fit), its pointer set.
    unsigned char* room(std::size_t n) {
        content -= static_cast<int>(n < 4 ? 4 : n);
        put_be(page + hdr + header_size + 2 * cells, static_cast<std::uint64_t>(content), 2);
        ++cells;
        return page + content;
    }
    void put(const unsigned char* cell, std::size_t n) { std::memcpy(room(n), cell, n); }
    void close(std::uint32_t right_child = 0) {
        put_be(page + hdr + 3, static_cast<std::uint64_t>(cells), 2);
        put_be(page + hdr + 5, static_cast<std::uint64_t>(content == 65536 ? 0 : content), 2);
        if (header_size == 12) put_be(page + hdr + 8, right_child, 4);
    }
};

struct Child {
    std::uint32_t page;
    std::int64_t last_key;
};

// Interior pages over ``level`` until one page is left: the root's page number. A level's children are shared
// evenly among its pages, so none holds fewer than two (SQLite takes a page below the root without a cell for a
// damaged file); a cell takes at most 13 bytes and its pointer 2.
inline std::uint32_t build_interior(Pages& pages, std::vector<Child> level) {
    const std::size_t per_page = static_cast<std::size_t>(pages.size - 12) / 15 + 1;
    unsigned char cell[13];
    while (level.size() > 1) {
        const std::size_t n = level.size(), n_pages = (n + per_page - 1) / per_page;
        std::vector<Child> up;
        for (std::size_t p = 0, k = 0; p < n_pages; ++p) {
            const std::size_t end = n * (p + 1) / n_pages;  // children k .. end - 1; the last is the right child
            const std::uint32_t page = pages.add();
            if (!pages.ok) return 0;
            PageWriter w(pages.at(page), 0, 0x05, pages.size);
            for (; k + 1 < end; ++k) {
                put_be(cell, level[k].page, 4);
                const int m = 4 + put_varint(cell + 4, static_cast<std::uint64_t>(level[k].last_key));
                w.put(cell, static_cast<std::size_t>(m));
            }
            w.close(level[k].page);
            up.push_back({page, level[k].last_key});
            ++k;
        }
        level.swap(up);
    }
    return level[0].page;
}

}  // namespace image_detail

// Write the rows of ``blocks`` into a new database image of ``page_size``-byte pages, one table per block:
// block b's table is named ``names[b]``, made by the statement ``create[b]``, its columns in the order of
// ``blocks[b].columns`` with the affinities ``affinities[b]`` (one letter a column), ``keys[b]`` the position of
// its integer primary key (the row key). The image is memory of the SQLite library (``*image`` / ``*size``), as
// `stage_blocks` hands it on. Returns OK; IMAGE_DECLINED when a value, a key or a row needs SQLite's own staging
// (nothing is handed on); NOMEM.
inline int image_blocks(const Block* blocks, int n_blocks, const char* const* create, const char* const* names,
                        const int* keys, const char* const* affinities, int page_size, unsigned char** image,
                        long long* size) {
    using namespace image_detail;
    const sqlite_detail::Api& a = sqlite_detail::api();
    *image = nullptr;
    *size = 0;
    if (!images_available() || page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)))
        return IMAGE_DECLINED;
    const std::size_t max_local = static_cast<std::size_t>(page_size) - 35;  // the longest cell kept on its page
    // about ten bytes a number and its serial type, the text, a few bytes of keys and sizes: pages for them all
    std::size_t expected = 0;
    for (int b = 0; b < n_blocks; ++b) {
        std::size_t text = 0;
        for (int j = 0; j < blocks[b].n_columns; ++j) {
            const Column& c = blocks[b].columns[j];
            if (c.kind == COL_CELLS)
                for (index_t i = 0; i < blocks[b].n_rows; ++i) text += static_cast<std::size_t>(c.cells[i].length) + 8;
        }
        expected += (static_cast<std::size_t>(blocks[b].n_rows) * (12 + 10 * blocks[b].n_columns) + text) * 17 / 16;
    }
    Pages pages(page_size, 2 + static_cast<std::size_t>(n_blocks) + expected / static_cast<std::size_t>(page_size));
    pages.add();  // page 1: the header and the schema table, written last
    std::vector<std::uint32_t> roots(static_cast<std::size_t>(n_blocks));
    std::vector<Stored> values;
    for (int b = 0; b < n_blocks; ++b) {
        const Block& blk = blocks[b];
        const int key = keys[b];
        const char* affinity = affinities[b];
        if (key < 0 || key >= blk.n_columns) return IMAGE_DECLINED;
        values.resize(static_cast<std::size_t>(blk.n_columns));
        std::vector<Child> leaves;
        std::uint32_t page = pages.add();
        if (!pages.ok) return sqlite_detail::NOMEM;
        PageWriter w(pages.at(page), 0, 0x0D, page_size);
        std::int64_t last = 0;
        for (index_t i = 0; i < blk.n_rows; ++i) {
            std::int64_t row_key;
            if (!column_integer(blk.columns[key], i, row_key) || (i > 0 && row_key <= last)) return IMAGE_DECLINED;
            for (int j = 0; j < blk.n_columns; ++j) {
                if (j == key) values[static_cast<std::size_t>(j)] = null_value();
                else if (!stored_value(blk.columns[j], i, affinity[j], values[static_cast<std::size_t>(j)]))
                    return IMAGE_DECLINED;
            }
            const RecordSize r = record_size(values.data(), blk.n_columns);
            if (r.header + r.body > max_local) return IMAGE_DECLINED;
            const std::size_t n = cell_bytes(r, row_key);
            if (!w.fits(n)) {
                w.close();
                leaves.push_back({page, last});
                page = pages.add();
                if (!pages.ok) return sqlite_detail::NOMEM;
                w = PageWriter(pages.at(page), 0, 0x0D, page_size);
            }
            write_cell(w.room(n), values.data(), blk.n_columns, r, row_key);
            last = row_key;
        }
        w.close();
        leaves.push_back({page, last});
        roots[static_cast<std::size_t>(b)] = build_interior(pages, std::move(leaves));
        if (!pages.ok) return sqlite_detail::NOMEM;
    }
    // page 1: the schema table (type, name, table name, root page, statement), one row per table
    {
        PageWriter w(pages.at(1), 100, 0x0D, page_size);
        for (int b = 0; b < n_blocks; ++b) {
            const int name_len = static_cast<int>(std::strlen(names[b]));
            const int sql_len = static_cast<int>(std::strlen(create[b]));
            values.assign({{13 + 2 * 5, 0, 5, "table"},
                           {13 + 2 * static_cast<std::uint64_t>(name_len), 0, name_len, names[b]},
                           {13 + 2 * static_cast<std::uint64_t>(name_len), 0, name_len, names[b]},
                           int_value(roots[static_cast<std::size_t>(b)], false),
                           {13 + 2 * static_cast<std::uint64_t>(sql_len), 0, sql_len, create[b]}});
            const RecordSize r = record_size(values.data(), 5);
            const std::size_t n = cell_bytes(r, b + 1);
            if (r.header + r.body > max_local || !w.fits(n)) return IMAGE_DECLINED;
            write_cell(w.room(n), values.data(), 5, r, b + 1);
        }
        w.close();
        unsigned char* h = pages.at(1);
        std::memcpy(h, "SQLite format 3", 16);
        put_be(h + 16, page_size == 65536 ? 1 : static_cast<std::uint64_t>(page_size), 2);
        h[18] = 1;  // rollback journal (the copy attaches it in memory)
        h[19] = 1;
        h[21] = 64;  // the fixed payload fractions
        h[22] = 32;
        h[23] = 32;
        put_be(h + 24, 1, 4);  // change counter
        put_be(h + 28, pages.used / static_cast<std::size_t>(page_size), 4);
        put_be(h + 40, 1, 4);  // schema cookie
        put_be(h + 44, 4, 4);  // schema format 4 (that of every new database)
        put_be(h + 56, 1, 4);  // UTF-8
        put_be(h + 92, 1, 4);  // the page count is valid for change 1
        put_be(h + 96, a.libversion_number ? static_cast<std::uint64_t>(a.libversion_number()) : 0, 4);
    }
    *size = static_cast<long long>(pages.used);
    *image = pages.release();
    return sqlite_detail::OK;
}

}  // namespace veltrane
