// Rows of column blocks inserted into SQLite through its C interface, with no interpreter involved.
//
// The SQLite library is never linked against: its functions are looked up in the library that the
// interpreter's `sqlite3` module already loaded (`resolve_sqlite` takes the path of that module and asks
// the dynamic loader for the module it has loaded, never loading a file itself). Two copies of SQLite in
// one process would each keep their own table of the POSIX locks they hold on a database file, and each
// would drop the other's locks when it closes the file; with a single copy every connection of the
// process shares one table. When the functions cannot be found, or two copies are visible, `resolve_sqlite`
// answers false and the caller keeps to its own road.
//
// `insert_blocks` writes several blocks (one table each) in one transaction: BEGIN IMMEDIATE, a check that
// every block's table exists, the rows in INSERT statements of a few hundred rows each, COMMIT; the first
// failure (or a missing table) rolls every block back. A statement opens its cursor on the table once for all
// its rows: a row costs a third less than in statements of one row each. A column is read in place from a
// strided numeric array, or from an array of cells (null, integer, real, text) that the caller prepared for
// columns of Python objects. Values are bound exactly as the `sqlite3` module binds
// the Python objects of the same values: every float (float32 widened) with sqlite3_bind_double, every
// integer or boolean with sqlite3_bind_int64, text as UTF-8 with sqlite3_bind_text. SQLite itself stores a
// bound NaN as NULL, on either road.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>

#if defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#define VELTRANE_HAVE_DLFCN 1
#endif

#include "veltrane/strided.hpp"

namespace veltrane {

namespace sqlite_detail {

struct sqlite3;       // opaque handles of the library
struct sqlite3_stmt;

// Result codes and flags of the library's C interface (fixed by its documentation): result codes, the flags of
// sqlite3_open_v2.
constexpr int OK = 0, ERROR = 1, BUSY = 5, LOCKED = 6, NOMEM = 7, CONSTRAINT = 19, RANGE = 25, ROW = 100, DONE = 101;
constexpr int OPEN_READWRITE = 0x00000002, OPEN_CREATE = 0x00000004, OPEN_NOMUTEX = 0x00008000;

// The functions used, looked up once per process.
struct Api {
    int (*open_v2)(const char*, sqlite3**, int, const char*);
    int (*close_v2)(sqlite3*);
    int (*exec)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**);
    int (*prepare_v2)(sqlite3*, const char*, int, sqlite3_stmt**, const char**);
    int (*bind_double)(sqlite3_stmt*, int, double);
    int (*bind_int64)(sqlite3_stmt*, int, long long);
    int (*bind_text)(sqlite3_stmt*, int, const char*, int, void (*)(void*));
    int (*bind_null)(sqlite3_stmt*, int);
    int (*step)(sqlite3_stmt*);
    long long (*column_int64)(sqlite3_stmt*, int);
    double (*column_double)(sqlite3_stmt*, int);
    int (*column_type)(sqlite3_stmt*, int);
    int (*column_count)(sqlite3_stmt*);
    int (*reset)(sqlite3_stmt*);
    int (*finalize)(sqlite3_stmt*);
    int (*changes)(sqlite3*);
    int (*extended_errcode)(sqlite3*);
    const char* (*errmsg)(sqlite3*);
    int (*busy_timeout)(sqlite3*, int);
    int (*threadsafe)();
    void (*free)(void*);
    int (*libversion_number)();
};

inline Api& api() {
    static Api a{};
    return a;
}

#ifdef VELTRANE_HAVE_DLFCN
// ``name`` in the module ``handle`` (and the libraries it depends on); null when it is absent, or when the
// process's global scope holds another definition (a second copy, which the module may have bound to).
inline void* lookup(void* handle, const char* name) {
    void* local = dlsym(handle, name);
    if (local == nullptr) return nullptr;
    void* global = dlsym(RTLD_DEFAULT, name);
    return (global == nullptr || global == local) ? local : nullptr;
}
#endif

}  // namespace sqlite_detail

// Look the library's functions up in the loaded module at ``module_path`` (the interpreter's `_sqlite3`;
// null for a module built into the interpreter).
// True when every function was found in one copy of the library and that copy is built thread-safe.
// Call it once, before any other function of this header (it fills a process-wide table).
inline bool resolve_sqlite(const char* module_path) {
#ifdef VELTRANE_HAVE_DLFCN
    using namespace sqlite_detail;
    void* handle = dlopen(module_path, RTLD_NOW | RTLD_NOLOAD);  // only a module loaded already
    if (handle == nullptr) return false;
    Api a{};
    bool found = true;
    auto get = [&](auto& fn, const char* name) {
        void* p = lookup(handle, name);
        found = found && p != nullptr;
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    get(a.open_v2, "sqlite3_open_v2");
    get(a.close_v2, "sqlite3_close_v2");
    get(a.exec, "sqlite3_exec");
    get(a.prepare_v2, "sqlite3_prepare_v2");
    get(a.bind_double, "sqlite3_bind_double");
    get(a.bind_int64, "sqlite3_bind_int64");
    get(a.bind_text, "sqlite3_bind_text");
    get(a.bind_null, "sqlite3_bind_null");
    get(a.step, "sqlite3_step");
    get(a.column_int64, "sqlite3_column_int64");
    get(a.column_double, "sqlite3_column_double");
    get(a.column_type, "sqlite3_column_type");
    get(a.column_count, "sqlite3_column_count");
    get(a.reset, "sqlite3_reset");
    get(a.finalize, "sqlite3_finalize");
    get(a.changes, "sqlite3_changes");
    get(a.extended_errcode, "sqlite3_extended_errcode");
    get(a.errmsg, "sqlite3_errmsg");
    get(a.busy_timeout, "sqlite3_busy_timeout");
    get(a.threadsafe, "sqlite3_threadsafe");
    get(a.free, "sqlite3_free");
    auto optional = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(lookup(handle, name));
    };
    optional(a.libversion_number, "sqlite3_libversion_number");
    dlclose(handle);  // drops the reference dlopen added; the module stays loaded
    if (!found || a.threadsafe() == 0) return false;
    api() = a;
    return true;
#else
    (void)module_path;
    return false;
#endif
}

// How a column's values are stored.
enum ColumnKind : int {
    COL_F64 = 0, COL_F32, COL_I64, COL_I32, COL_I16, COL_I8, COL_U32, COL_U16, COL_U8, COL_CELLS
};

// One value of a column of Python objects, prepared by the caller.
enum CellType : int { CELL_NULL = 0, CELL_INTEGER, CELL_REAL, CELL_TEXT };

struct Cell {
    int type;
    int length;  // bytes of a text value
    union {
        long long integer;
        double real;
        const char* text;  // UTF-8, owned by the caller for the whole call
    };
};

// One column of a block: value i of a numeric column lives at data + i * stride (bytes); a column of
// cells reads cells[i].
struct Column {
    int kind;
    const char* data;
    index_t stride;
    const Cell* cells;
};

// The rows of one table: ``head`` is "INSERT ... INTO <table> (<columns>) VALUES " (the placeholders of
// ``rows_per_statement`` rows follow); ``table`` is the table's name as stored in sqlite_master.
struct Block {
    const char* head;
    const char* table;
    const Column* columns;
    int n_columns;
    index_t n_rows;
    index_t rows_per_statement;
    long long inserted;  // set by insert_blocks: rows the statements stored (not ignored)
};

namespace sqlite_detail {

template <class T>
inline T load(const Column& c, index_t i) {
    T v;
    std::memcpy(&v, c.data + i * c.stride, sizeof(T));
    return v;
}

inline int bind(sqlite3_stmt* st, int k, const Column& c, index_t i) {
    const Api& a = api();
    switch (c.kind) {
        case COL_F64: return a.bind_double(st, k, load<double>(c, i));
        case COL_F32: return a.bind_double(st, k, static_cast<double>(load<float>(c, i)));
        case COL_I64: return a.bind_int64(st, k, static_cast<long long>(load<std::int64_t>(c, i)));
        case COL_I32: return a.bind_int64(st, k, load<std::int32_t>(c, i));
        case COL_I16: return a.bind_int64(st, k, load<std::int16_t>(c, i));
        case COL_I8: return a.bind_int64(st, k, load<std::int8_t>(c, i));
        case COL_U32: return a.bind_int64(st, k, load<std::uint32_t>(c, i));
        case COL_U16: return a.bind_int64(st, k, load<std::uint16_t>(c, i));
        case COL_U8: return a.bind_int64(st, k, load<std::uint8_t>(c, i));
        case COL_CELLS: {
            const Cell& v = c.cells[i];
            switch (v.type) {
                case CELL_INTEGER: return a.bind_int64(st, k, v.integer);
                case CELL_REAL: return a.bind_double(st, k, v.real);
                case CELL_TEXT: return a.bind_text(st, k, v.text, v.length, nullptr);  // static: no copy
                default: return a.bind_null(st, k);
            }
        }
        default: return RANGE;
    }
}

// Whether the query ``sql``, with ``name`` bound to its one parameter, gives a row (``found``); returns a result
// code.
inline int has_row(sqlite3* db, const char* sql, const char* name, bool& found) {
    const Api& a = api();
    sqlite3_stmt* st = nullptr;
    int rc = a.prepare_v2(db, sql, -1, &st, nullptr);
    if (rc != OK) return rc;
    rc = a.bind_text(st, 1, name, -1, nullptr);
    if (rc == OK) rc = a.step(st);
    found = rc == ROW;
    if (rc == ROW || rc == DONE) rc = OK;
    a.finalize(st);
    return rc;
}

// Whether the table ``name`` exists (``exists``); returns a result code.
inline int table_exists(sqlite3* db, const char* name, bool& exists) {
    return has_row(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", name, exists);
}

// ``head`` followed by the placeholders of ``rows`` rows of ``n_columns`` values.
inline std::string values_statement(const char* head, int n_columns, index_t rows) {
    std::string row = "(";
    for (int j = 0; j < n_columns; ++j) row += j ? ",?" : "?";
    row += ")";
    std::string sql(head);
    sql.reserve(sql.size() + static_cast<std::size_t>(rows) * (row.size() + 1));
    for (index_t r = 0; r < rows; ++r) {
        if (r) sql += ",";
        sql += row;
    }
    return sql;
}

// The integer that the one-row statement ``sql`` answers (a pragma's value); returns a result code.
inline int int_pragma(sqlite3* db, const char* sql, long long& value) {
    const Api& a = api();
    sqlite3_stmt* st = nullptr;
    int rc = a.prepare_v2(db, sql, -1, &st, nullptr);
    if (rc != OK) return rc;
    rc = a.step(st);
    if (rc == ROW) {
        value = a.column_int64(st, 0);
        rc = OK;
    } else if (rc == DONE) {
        rc = OK;
    }
    a.finalize(st);
    return rc;
}

inline int insert_block(sqlite3* db, Block& b) {
    const Api& a = api();
    const index_t per = b.rows_per_statement < 1 ? 1 : b.rows_per_statement;
    sqlite3_stmt* st = nullptr;
    index_t prepared = 0;  // rows of the statement in ``st``
    int rc = OK;
    b.inserted = 0;
    for (index_t start = 0; start < b.n_rows && rc == OK; start += per) {
        const index_t rows = b.n_rows - start < per ? b.n_rows - start : per;
        if (rows != prepared) {  // the first statement, and the shorter last one
            a.finalize(st);
            st = nullptr;
            rc = a.prepare_v2(db, values_statement(b.head, b.n_columns, rows).c_str(), -1, &st, nullptr);
            if (rc != OK) break;
            prepared = rows;
        }
        int k = 1;
        for (index_t i = start; i < start + rows && rc == OK; ++i)
            for (int j = 0; j < b.n_columns && rc == OK; ++j) rc = bind(st, k++, b.columns[j], i);
        if (rc != OK) break;
        rc = a.step(st);
        if (rc == DONE) {
            b.inserted += a.changes(db);
            rc = a.reset(st);
        }
    }
    a.finalize(st);
    return rc;
}

}  // namespace sqlite_detail

// Bytes the write-ahead log is cut back to once it was folded whole and starts again from its head, so that the
// log of a long stream of writes holds what is not folded yet, not the most it ever held. Every connection of the
// data manager sets it, these and its `sqlite3` ones.
constexpr long long WAL_SIZE_LIMIT = 1LL << 20;

// How the working database file is flushed to disk: never by SQLite itself. The file is the service's scratch
// copy of its rows; a process that stops loses it with the tree it serves, whatever the disk holds, and a save
// flushes each file it writes before its manifest names them, so no commit needs a flush. With synchronous=NORMAL
// each fold of the log would flush the log and the file on the writer's path, which the workers of a parallel
// build wait on (bench/tree_services.py, "waiting for storage / build").
constexpr const char* WORKING_FILE_SYNC = "PRAGMA synchronous=OFF;";

// A connection of this module's own to the database file at ``path`` (UTF-8), in WAL journal mode with
// ``WORKING_FILE_SYNC``, waiting up to ``timeout_ms`` for locks. A file made by this connection gets pages of
// ``page_size`` bytes (0: the library's default); an existing file keeps its own. Returns a result code; ``*db``
// (an opaque handle) is set on success; on failure the connection is closed again, its message in ``message``.
// The connection takes no lock of its own on each call (it is opened "no mutex"): it serves one thread at a time,
// the manager's writer, so binding the twenty-odd values of a row takes and releases no lock per value.
//
// The connection folds the log into the database file once it holds 64 MiB rather than SQLite's 1000 pages: the
// log then holds the rows of many nodes, and each fold writes the log's pages again into the file, so folding at
// every commit would write each node's pages twice while the workers wait (see bench/NOTES.md, Figures behind
// kernel, memory and I/O choices). Closing the last connection folds
// whatever the log still holds and removes it.
inline int open_database(const char* path, int timeout_ms, int page_size, void** db, std::string& message) {
    using namespace sqlite_detail;
    const Api& a = api();
    *db = nullptr;
    sqlite3* con = nullptr;
    int rc = a.open_v2(path, &con, OPEN_READWRITE | OPEN_CREATE | OPEN_NOMUTEX, nullptr);
    if (rc == OK) rc = a.busy_timeout(con, timeout_ms);
    if (rc == OK && page_size > 0) {  // before the log is set up: that writes the file's first page
        const std::string size = "PRAGMA page_size=" + std::to_string(page_size) + ";";
        rc = a.exec(con, size.c_str(), nullptr, nullptr, nullptr);
    }
    if (rc == OK) {
        // Two connections that open a new file at once both ask for WAL mode, and SQLite answers the one that finds
        // the other changing it "locked" at once, without its busy timeout: the request is tried again until the
        // timeout has passed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        auto pause = std::chrono::microseconds(1000);
        for (;;) {
            rc = a.exec(con, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
            if (((rc & 0xff) != BUSY && (rc & 0xff) != LOCKED) || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(50000));
        }
    }
    if (rc == OK) rc = a.exec(con, WORKING_FILE_SYNC, nullptr, nullptr, nullptr);
    long long pages = 0;
    if (rc == OK) rc = int_pragma(con, "PRAGMA page_size;", pages);
    if (rc == OK) {
        const long long fold = (64LL << 20) / (pages > 0 ? pages : 4096);
        const std::string setup = "PRAGMA wal_autocheckpoint=" + std::to_string(fold) +
                                  "; PRAGMA journal_size_limit=" + std::to_string(WAL_SIZE_LIMIT) + ";";
        rc = a.exec(con, setup.c_str(), nullptr, nullptr, nullptr);
    }
    if (rc != OK) {
        if (con == nullptr) {
            message = "out of memory";
            return NOMEM;
        }
        rc = a.extended_errcode(con);
        message = a.errmsg(con);
        a.close_v2(con);
        return rc;
    }
    *db = static_cast<void*>(con);
    return OK;
}

inline int close_database(void* db) {
    return db ? sqlite_detail::api().close_v2(static_cast<sqlite_detail::sqlite3*>(db)) : 0;
}

// Fold what the write-ahead log holds into the database file as far as readers allow, without waiting for any
// lock (a passive checkpoint); the writer runs it while nothing is queued, so that closing its connection has
// little left to fold. Returns the library's result code (busy is harmless: the close folds the rest).
inline int checkpoint_passive(void* db) {
    return db ? sqlite_detail::api().exec(static_cast<sqlite_detail::sqlite3*>(db), "PRAGMA wal_checkpoint(PASSIVE);",
                                          nullptr, nullptr, nullptr)
              : 0;
}

// Returned by insert_blocks when a block's table does not exist (nothing is written).
constexpr int MISSING_TABLE = -1;

// Insert the rows of ``blocks`` in one transaction on the connection ``handle``. Returns OK when every block
// was committed; MISSING_TABLE when a block's table does not exist; else the library's (extended) result
// code of the first failure, its message in ``message``. Nothing is left written unless OK is returned.
inline int insert_blocks(void* handle, Block* blocks, int n_blocks, std::string& message) {
    using namespace sqlite_detail;
    const Api& a = api();
    sqlite3* db = static_cast<sqlite3*>(handle);
    int rc = a.exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    bool exists = true;
    for (int b = 0; b < n_blocks && rc == OK && exists; ++b) rc = table_exists(db, blocks[b].table, exists);
    for (int b = 0; b < n_blocks && rc == OK && exists; ++b) rc = insert_block(db, blocks[b]);
    if (rc == OK && exists) rc = a.exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    if (rc == OK && exists) return OK;
    if (rc != OK) {
        message = a.errmsg(db);
        const int code = a.extended_errcode(db);
        rc = code != OK ? code : rc;
    } else {
        rc = MISSING_TABLE;
    }
    a.exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);  // fails harmlessly when BEGIN did
    return rc;
}

}  // namespace veltrane
