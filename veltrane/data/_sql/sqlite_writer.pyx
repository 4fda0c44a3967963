"""The native SQLite writer: a node's rows bound through SQLite's C interface (veltrane/sqlite_rows.hpp) with the
interpreter lock released, from the frames' column arrays, so leaf workers keep running meanwhile.

The C interface is the one of the library the `sqlite3` module loaded (`_NATIVE`). Rows are inserted by the writer's
own connection (`_NativeWriter`, `_native_insert`) with prepared INSERT statements: SQLite writes every page of the
file. A thread beside the writer folds the write-ahead log into the file (`_Folder`).
"""

import os
import sqlite3
import threading

import numpy as np
import pandas as pd
from cpython.float cimport PyFloat_AS_DOUBLE, PyFloat_Check
from cpython.long cimport PyLong_AsLongLongAndOverflow, PyLong_Check
from cpython.unicode cimport PyUnicode_AsUTF8AndSize, PyUnicode_Check
from libc.limits cimport INT_MAX
from libc.stdint cimport int64_t
from libc.string cimport memcpy
from libcpp.string cimport string
from libcpp.vector cimport vector

from veltrane.data._sql.dbapi import _quote_identifier, _rows_per_statement


def _resolve_native():
    """Whether SQLite's C interface was found in the library the `sqlite3` module loaded (never another copy)."""
    import _sqlite3

    path = getattr(_sqlite3, "__file__", None)  # none when the module is built into the interpreter
    if path is None:
        return bool(resolve_sqlite(NULL))
    encoded = os.fsencode(path)
    return bool(resolve_sqlite(encoded))


_NATIVE = _resolve_native()

# numpy types read in place, by their kind of column in sqlite_rows.hpp (native byte order only)
_NATIVE_KINDS = {
    np.dtype(np.float64): COL_F64, np.dtype(np.float32): COL_F32, np.dtype(np.int64): COL_I64,
    np.dtype(np.int32): COL_I32, np.dtype(np.int16): COL_I16, np.dtype(np.int8): COL_I8,
    np.dtype(np.uint32): COL_U32, np.dtype(np.uint16): COL_U16, np.dtype(np.uint8): COL_U8,
    np.dtype(np.bool_): COL_U8,
}

# sqlite3's exception class of each primary result code (the same table the module applies itself)
_ERROR_CLASSES = dict(
    [(c, sqlite3.InternalError) for c in (2, 12)]
    + [(c, sqlite3.OperationalError) for c in (1, 3, 4, 5, 6, 8, 9, 10, 13, 14, 15, 16, 17)]
    + [(18, sqlite3.DataError), (19, sqlite3.IntegrityError), (20, sqlite3.IntegrityError),
       (21, sqlite3.InterfaceError), (25, sqlite3.InterfaceError)])


def _sqlite_error(int code, string message):
    """The exception `sqlite3` raises for the result code ``code``, with SQLite's ``message``."""
    text = message.decode("utf-8", "replace")
    if code & 0xFF == 7:
        return MemoryError(text)
    error = _ERROR_CLASSES.get(code & 0xFF, sqlite3.DatabaseError)(text)
    error.sqlite_errorcode = code
    return error


def _bindable_columns(frame):
    """The columns of ``frame`` as the arrays the native road binds, or None when one must take pandas' road.

    Numeric columns of the types in `_NATIVE_KINDS` are read in place. Any other column becomes an array of
    Python objects with None for every missing value, as pandas hands them to `sqlite3`; dates and durations
    (which pandas converts first) take pandas' road.
    """
    arrays = []
    column_array = getattr(frame, "_get_column_array", None)  # a column's numbers without a series (pandas >= 1.3)
    for j, dtype in enumerate(frame.dtypes):
        if isinstance(dtype, np.dtype) and dtype in _NATIVE_KINDS:
            values = column_array(j) if column_array is not None else None
            arrays.append(values if isinstance(values, np.ndarray) and values.dtype == dtype
                          else frame.iloc[:, j].to_numpy())
            continue
        if dtype.kind in "Mm":
            return None
        values = column_array(j) if column_array is not None else None
        if not (isinstance(values, np.ndarray) and values.dtype == object and values.ndim == 1):
            values = frame.iloc[:, j].to_numpy(dtype=object)
        missing = pd.isna(values)
        if missing.any():
            values = values.copy()
            values[missing] = None
        arrays.append(values)
    return arrays


cdef bint _fill_cells(list values, Cell* cells) except -1:
    """The cells of a column of objects; False when a value is not None, an int of 64 bits, a float or a str
    (then `sqlite3`'s own road decides, and raises what it raises)."""
    cdef Py_ssize_t i, size
    cdef int overflow = 0
    cdef object v
    for i in range(len(values)):
        v = values[i]
        if v is None:
            cells[i].type = CELL_NULL
        elif PyFloat_Check(v):
            cells[i].type = CELL_REAL
            cells[i].real = PyFloat_AS_DOUBLE(v)
        elif PyLong_Check(v):  # booleans too, stored as 0 and 1
            cells[i].integer = PyLong_AsLongLongAndOverflow(v, &overflow)
            if overflow:
                return False
            cells[i].type = CELL_INTEGER
        elif PyUnicode_Check(v):
            try:
                cells[i].text = PyUnicode_AsUTF8AndSize(v, &size)  # kept by the str object: no copy
            except UnicodeEncodeError:
                return False
            if size > INT_MAX:
                return False
            cells[i].type = CELL_TEXT
            cells[i].length = <int>size
        else:
            return False
    return True


def _native_open(path, timeout_seconds, int page_size=0):
    """A connection to the database file ``path`` through SQLite's C interface, as an opaque handle; a file it makes
    gets pages of ``page_size`` bytes (0: SQLite's default)."""
    cdef bytes encoded = os.fsencode(path)
    cdef const char* c_path = encoded
    cdef int ms = <int>min(float(timeout_seconds) * 1000.0, float(INT_MAX))
    cdef void* db = NULL
    cdef string message
    cdef int rc
    with nogil:
        rc = open_database(c_path, ms, page_size, &db, message)
    if rc != 0:
        raise _sqlite_error(rc, message)
    return <size_t>db


def _native_close(size_t handle):
    cdef int rc
    with nogil:
        rc = close_database(<void*>handle)
    return rc


def _native_checkpoint(size_t handle):
    cdef int rc
    with nogil:
        rc = checkpoint_passive(<void*>handle)
    return rc


def _native_read_reals(path, timeout_seconds, sql, chunks, int n_columns, keep=None):
    """The rows the query ``sql`` gives for each of the equally long ``chunks`` of identifiers (its parameters), read
    on a connection of their own to the database file ``path`` into a float64 matrix of ``n_columns`` columns
    (INTEGER values as the nearest float, NULL as NaN); None where a value is text or a blob, or the query's rows
    are of another width. With ``keep`` (sorted increasing integers), the query gives its rows in increasing order of
    their first column, an integer key, and only the rows whose key is in ``keep`` are read."""
    cdef bytes text = sql.encode("utf-8")
    cdef const char* c_sql = text
    cdef const int64_t[:, ::1] ids = np.ascontiguousarray(chunks, dtype=np.int64)
    cdef Py_ssize_t n_chunks = ids.shape[0]
    cdef int n_params = ids.shape[1], rc
    cdef const int64_t[::1] kept = np.ascontiguousarray(np.empty(0) if keep is None else keep, dtype=np.int64)
    cdef Py_ssize_t n_keep = kept.shape[0]
    cdef const long long* c_keep = <const long long*>&kept[0] if n_keep else NULL
    cdef vector[double] out
    cdef string message
    handle = _native_open(path, timeout_seconds)
    cdef void* db = <void*><size_t>handle
    try:
        if n_chunks and n_params:
            with nogil:
                rc = read_reals(db, c_sql, <const long long*>&ids[0, 0], n_chunks, n_params, n_columns, c_keep,
                                n_keep, out, message)
        else:
            rc = 0
    finally:
        _native_close(handle)
    if rc == READ_DECLINED:
        return None
    if rc != 0:
        raise _sqlite_error(rc, message)
    block = np.empty((out.size() // n_columns if n_columns else 0, n_columns), dtype=np.float64)
    cdef double[:, ::1] view = block
    if out.size():
        memcpy(&view[0, 0], out.data(), out.size() * sizeof(double))
    return block


cdef bint _bind_blocks(list blocks, Py_ssize_t limit, vector[Block]& c_blocks, vector[Column]& c_columns,
                       vector[Cell]& cells, list keep) except -1:
    """Describe ``blocks`` (table name, frame) to the C road: statements of at most ``limit`` parameters, each
    column read in place or from cells, in the frame's order. Everything the C road reads is appended to ``keep``, which must stay alive until it is done. False
    when a frame holds a value that only `sqlite3`'s own road binds."""
    cdef Py_ssize_t nb = len(blocks), b, n, n_cells = 0, at = 0, col = 0
    columns, names = [], []
    for _, frame in blocks:
        arrays = _bindable_columns(frame)
        if not arrays:
            return False
        columns.append(arrays)
        names.append(list(frame.columns))
        n_cells += sum(len(a) for a in arrays if a.dtype == object)
    keep.append(columns)
    c_blocks.resize(nb)
    c_columns.resize(sum(len(arrays) for arrays in columns))
    cells.resize(n_cells)
    for b in range(nb):
        table, frame = blocks[b]
        arrays = columns[b]
        n = len(frame)
        head = "INSERT OR IGNORE INTO %s (%s) VALUES " % (
            _quote_identifier(table), ",".join(_quote_identifier(c) for c in names[b]))
        head, name = head.encode("utf-8"), str(table).encode("utf-8")
        keep.append((head, name))
        c_blocks[b].head = head
        c_blocks[b].table = name
        c_blocks[b].columns = c_columns.data() + col
        c_blocks[b].n_columns = len(arrays)
        c_blocks[b].n_rows = n
        c_blocks[b].rows_per_statement = _rows_per_statement(len(arrays), limit)
        for a in arrays:
            kind = _NATIVE_KINDS.get(a.dtype, COL_CELLS)
            c_columns[col].kind = kind
            if kind == COL_CELLS:
                c_columns[col].cells = cells.data() + at
                if n and not _fill_cells(a.tolist(), cells.data() + at):
                    return False
                at += n
            else:
                c_columns[col].data = <const char*><size_t>a.__array_interface__["data"][0]
                c_columns[col].stride = a.strides[0]
            col += 1
    return True


def _native_insert(size_t handle, list blocks, Py_ssize_t limit):
    """Insert ``blocks`` (table name, frame) in one transaction through the connection ``handle``, never more than
    ``limit`` parameters bound per statement.

    Returns the rows each block stored (INSERT OR IGNORE: a row whose key is stored already is not), or None
    when a frame holds a value that only `sqlite3`'s own road binds or a table does not exist; nothing is
    written then. Raises `sqlite3`'s exception for a failed write, after rolling it back.
    """
    cdef vector[Block] c_blocks
    cdef vector[Column] c_columns
    cdef vector[Cell] cells
    cdef string message
    cdef int rc
    keep = []
    if not _bind_blocks(blocks, limit, c_blocks, c_columns, cells, keep):
        return None
    with nogil:
        rc = insert_blocks(<void*>handle, c_blocks.data(), <int>c_blocks.size(), message)
    if rc == MISSING_TABLE:
        return None
    if rc != 0:
        raise _sqlite_error(rc, message)
    return [c_blocks[b].inserted for b in range(c_blocks.size())]


class _NodeArrays:
    """A node's columns as the arrays they are (the features' columns as views of the rows), standing for its frame
    where the rows are kept in a block or bound through the C interface: `_bind_blocks`, `_TableShape.order` and the
    writer's counts read them as they read a frame's, without the copy a frame makes. ``frame()`` makes the frame,
    for the `sqlite3` connection."""

    __slots__ = ("columns", "dtypes", "shape", "_arrays", "frame")

    def __init__(self, data, frame):
        self.columns = list(data)
        self._arrays = list(data.values())
        self.dtypes = [a.dtype for a in self._arrays]
        self.shape = (len(self._arrays[0]), len(self._arrays))
        self.frame = frame

    @classmethod
    def of(cls, data, frame):
        """The columns ``data`` (name: array) of a frame ``frame()`` would make, or None when one of them is not a
        one-dimensional array of a type bound in place (`_NATIVE_KINDS`) or of objects, or they are not all as
        long."""
        arrays = list(data.values())
        if not arrays or any(not isinstance(a, np.ndarray) or a.ndim != 1
                             or not (a.dtype in _NATIVE_KINDS or a.dtype == object)
                             for a in arrays) or len({len(a) for a in arrays}) != 1:
            return None
        return cls(data, frame)

    @staticmethod
    def frame_of(node):
        return node.frame() if isinstance(node, _NodeArrays) else node

    def __len__(self):
        return self.shape[0]

    def _get_column_array(self, j):
        return self._arrays[j]


def _close_in_owner(handle, pid):
    """Close the native connection ``handle`` opened by process ``pid``. A forked child lets its copy go unclosed:
    closing it there would fold the parent's log into its file and remove the log under the parent's connections."""
    if handle and pid == os.getpid():
        _native_close(handle)


class _NativeWriter:
    """The writer thread's own connection to the database file, through SQLite's C interface.

    It writes nodes only: every other write (tables, frames given to `add`, updates) keeps to the `sqlite3`
    connections. Both reach one copy of the library, whose locks order them as any two connections.
    """

    def __init__(self, path, timeout_seconds, limit, page_size=0):
        self._handle = _native_open(path, timeout_seconds, page_size)
        self._pid = os.getpid()
        self._limit = limit

    def write(self, blocks):
        """Insert ``blocks``, a list of (table name, frame), in one transaction; see `_native_insert`."""
        return _native_insert(self._handle, blocks, self._limit)

    def checkpoint(self):
        """Fold the write-ahead log into the database file as far as readers allow, waiting for no lock."""
        return _native_checkpoint(self._handle)

    def close(self):
        handle, self._handle = self._handle, 0
        _close_in_owner(handle, self._pid)

    def __del__(self):
        try:
            self.close()
        except Exception:  # at interpreter exit the module may be gone; the process then closes the file
            pass


class _Folder:
    """A thread beside the writer that folds the write-ahead log into the database file on request, through a
    connection of its own (SQLite's C interface): a passive fold waits for no lock, and runs while the writer goes
    on writing. Requests made while a fold runs are met by one more fold. The thread ends after a short idle while
    (a later request starts another), so a manager dropped without a commit leaves no thread behind."""

    _IDLE_SECONDS = 0.5

    def __init__(self, path, timeout_seconds):
        self._handle = _native_open(path, timeout_seconds)
        self._pid = os.getpid()
        self._state = threading.Condition()
        self._requested = False
        self._running = False
        self._stopped = False
        self._thread = None

    def request(self):
        with self._state:
            if self._stopped:
                return
            self._requested = True
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, name="veltrane-dm-fold", daemon=True)
                self._thread.start()
            self._state.notify_all()

    def settle(self):
        """Wait until every fold requested so far is done."""
        with self._state:
            self._state.wait_for(lambda: not (self._requested or self._running))

    def _run(self):
        while True:
            with self._state:
                if not self._state.wait_for(lambda: self._requested or self._stopped, self._IDLE_SECONDS) \
                        or self._stopped:
                    self._thread = None
                    self._state.notify_all()
                    return
                self._requested, self._running = False, True
            try:
                _native_checkpoint(self._handle)  # busy or failed: the writer's close folds what is left
            finally:
                with self._state:
                    self._running = False
                    self._state.notify_all()

    def close(self):
        """Stop the thread (after the fold it runs, if any) and close the connection."""
        with self._state:
            self._stopped = True
            self._requested = False
            self._state.notify_all()
            self._state.wait_for(lambda: self._thread is None)
        handle, self._handle = self._handle, 0
        _close_in_owner(handle, self._pid)

    def __del__(self):
        try:
            handle, self._handle = getattr(self, "_handle", 0), 0
            _close_in_owner(handle, getattr(self, "_pid", None))
        except Exception:  # at interpreter exit the module may be gone; the process then closes the file
            pass


# Bytes the write-ahead log is cut back to once it was folded whole and starts again from its head: the limit the
# writer's own connections set (sqlite_rows.hpp), which the manager's `sqlite3` connections are given too.
_LOG_LIMIT = WAL_SIZE_LIMIT
