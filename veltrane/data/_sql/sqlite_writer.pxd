from libcpp.string cimport string
from libcpp.vector cimport vector


cdef extern from "veltrane/sqlite_rows.hpp" namespace "veltrane" nogil:
    enum:
        COL_F64, COL_F32, COL_I64, COL_I32, COL_I16, COL_I8, COL_U32, COL_U16, COL_U8, COL_CELLS
        CELL_NULL, CELL_INTEGER, CELL_REAL, CELL_TEXT
        MISSING_TABLE

    const long long WAL_SIZE_LIMIT

    cdef struct Cell:
        int type
        int length
        long long integer
        double real
        const char* text

    cdef struct Column:
        int kind
        const char* data
        Py_ssize_t stride
        const Cell* cells

    cdef struct Block:
        const char* head
        const char* table
        const Column* columns
        int n_columns
        Py_ssize_t n_rows
        Py_ssize_t rows_per_statement
        long long inserted

    bint resolve_sqlite(const char* module_path)
    int open_database(const char* path, int timeout_ms, int page_size, void** db, string& message)
    int close_database(void* db)
    int checkpoint_passive(void* db)
    int insert_blocks(void* db, Block* blocks, int n_blocks, string& message)


cdef extern from "veltrane/sqlite_read.hpp" namespace "veltrane" nogil:
    const int READ_DECLINED

    int read_reals(void* handle, const char* sql, const long long* ids, Py_ssize_t n_chunks, int n_params,
                   int n_columns, const long long* keep, Py_ssize_t n_keep, vector[double]& out, string& message)
