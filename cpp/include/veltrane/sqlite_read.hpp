// Rows of a numeric SQLite table read by identifier into one block of doubles, through the C interface that
// sqlite_rows.hpp looks up (no Python object made for a value).
//
// `read_reals` runs one SELECT, whose parameters are identifiers, once for each chunk of identifiers, and appends
// each row it gives to a row-major block: an INTEGER value as the double nearest it, a REAL one as it is, NULL as NaN.
// A row holding text or a blob makes it answer DECLINED with nothing read: the caller takes the road that reads
// cells as they are.
#pragma once
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "veltrane/sqlite_rows.hpp"

namespace veltrane {

constexpr int READ_DECLINED = -1;

// ``sql`` has ``n_params`` parameters; ``ids`` holds ``n_chunks`` chunks of them, one after another. Rows are
// appended to ``out`` (``n_columns`` doubles each; a statement of another width is declined). With ``n_keep`` > 0,
// the rows come in increasing order of their first column (an integer key) and only those whose key is in ``keep``
// (sorted increasing) are kept: the others are passed over without a value of theirs decoded. Returns a result
// code of the library (0 on success, its message in ``message`` else) or READ_DECLINED.
inline int read_reals(void* handle, const char* sql, const long long* ids, index_t n_chunks, int n_params,
                      int n_columns, const long long* keep, index_t n_keep, std::vector<double>& out,
                      std::string& message) {
    using namespace sqlite_detail;
    const Api& a = api();
    sqlite3* db = static_cast<sqlite3*>(handle);
    constexpr int SQL_INTEGER = 1, SQL_FLOAT = 2, SQL_NULL = 5;
    sqlite3_stmt* st = nullptr;
    int rc = a.prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == OK && (a.column_count(st) != n_columns || (n_keep > 0 && n_columns < 1))) rc = READ_DECLINED;
    index_t next = 0;  // the first key of ``keep`` not passed yet
    // room for every row asked for (a key of ``keep``, else an identifier of the chunks), grown once, not doubled
    out.reserve(out.size() + static_cast<size_t>(n_keep > 0 ? n_keep : n_chunks * n_params) * n_columns);
    for (index_t c = 0; c < n_chunks && rc == OK; ++c) {
        for (int k = 0; k < n_params && rc == OK; ++k) rc = a.bind_int64(st, k + 1, ids[c * n_params + k]);
        while (rc == OK) {
            const int step = a.step(st);
            if (step == DONE) break;
            if (step != ROW) {
                rc = step;
                break;
            }
            if (n_keep > 0) {
                if (a.column_type(st, 0) != SQL_INTEGER) {
                    rc = READ_DECLINED;
                    break;
                }
                const long long key = a.column_int64(st, 0);
                while (next < n_keep && keep[next] < key) ++next;
                if (next == n_keep) break;  // no key asked for is left
                if (keep[next] != key) continue;
            }
            for (int j = 0; j < n_columns; ++j) {
                const int type = a.column_type(st, j);
                if (type == SQL_FLOAT) {
                    out.push_back(a.column_double(st, j));
                } else if (type == SQL_INTEGER) {
                    out.push_back(static_cast<double>(a.column_int64(st, j)));
                } else if (type == SQL_NULL) {
                    out.push_back(std::numeric_limits<double>::quiet_NaN());
                } else {
                    rc = READ_DECLINED;
                    break;
                }
            }
        }
        if (rc == OK) rc = a.reset(st);
    }
    if (rc != OK && rc != READ_DECLINED) {
        message = a.errmsg(db);
        rc = a.extended_errcode(db);
        if (rc == OK) rc = ERROR;
    }
    a.finalize(st);
    if (rc != OK) out.clear();
    return rc;
}

}  // namespace veltrane
