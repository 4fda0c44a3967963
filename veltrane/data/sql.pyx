"""SQL data managers: every row a coreset tree stores, kept in SQL tables and served back by row identifier.

`DataManagerSql` implements the row hooks of `DataManagerBase` on top of a DB-API connection (question-mark
parameters). `DataManagerSqlite` completes it for SQLite through the standard `sqlite3` module: one database
file (or a private in-memory database) in WAL journal mode, written by one background writer thread.

Two tables hold the rows of one manager: the dataset table (processed rows, keyed by the identifier column)
and, when the schema's ``save_orig`` is true, the original-data table (the user's original columns and the
identifier).

Safety rules kept throughout:

- every table and column name reaches SQL through `_quote_identifier`; every value is a bound parameter;
- a ``condition`` given to `_read_data` is SQL text from the caller and is trusted as such;
- each frame, and each node's rows with its original rows, is written in one transaction: a failed write
  leaves none of its rows behind;
- a saved database is written aside and renamed into place; a loaded one is only read from its source.
"""

import abc
import contextlib
import errno
import functools
import itertools
import os
import pathlib
import shutil
import sqlite3
import threading
import time
import uuid
from typing import Iterable, Optional, Union

import numpy as np
import pandas as pd
from cpython.float cimport PyFloat_AS_DOUBLE, PyFloat_Check
from cpython.list cimport PyList_New, PyList_SET_ITEM
from cpython.long cimport PyLong_AsLongLongAndOverflow, PyLong_Check
from cpython.ref cimport Py_INCREF
from cpython.unicode cimport PyUnicode_AsUTF8AndSize, PyUnicode_Check
from libc.limits cimport INT_MAX
from libcpp.string cimport string
from libcpp.vector cimport vector
from packaging.version import Version
from pandas.io.sql import SQLiteTable, pandasSQL_builder

from veltrane._argcheck import typed
from veltrane.data._save_checks import check_sqlite_file
from veltrane.core.helpers import align_arrays_by_key
from veltrane.data.common import DMSchemaSql, DMSchemaSqlite, Dataset
from veltrane.data.helpers import DMThreadPoolExecutor, transaction
from veltrane.data.manager import DataManagerBase, sql_name_key
from veltrane.data.utils import same_file as _same_file
from veltrane.utils import user_warning

__all__ = ["DataManagerSql", "DataManagerSqlite", "sqlite_version"]

# The most parameters SQLite binds per statement when the library cannot be asked (its compiled-in default).
_DEFAULT_VARIABLE_LIMIT_FROM_3_32 = 32766
# Rows one INSERT statement carries (SQLite versions before 3.8.8 refuse more than 500 rows of VALUES).
_ROWS_PER_INSERT = 500


def _quote_identifier(name):
    """``name`` as one SQL identifier: its text in double quotes, inner double quotes doubled.

    The same rule pandas applies to the tables and columns it creates, so names round-trip between the two.
    """
    text = str(name)
    if not text:
        raise ValueError("Empty table or column name specified")
    if "\x00" in text:
        raise ValueError("SQL identifiers cannot contain NUL characters: %r" % (text,))
    return '"' + text.replace('"', '""') + '"'


def sqlite_version():
    """The version text of the SQLite library that `sqlite3` uses (for example "3.45.1")."""
    con = sqlite3.connect(":memory:")
    try:
        return con.execute("select sqlite_version();").fetchone()[0]
    finally:
        con.close()


def _library_variable_limit():
    """The most parameters one statement may bind in this SQLite library, or None when it cannot be asked."""
    con = sqlite3.connect(":memory:")
    try:
        getlimit = getattr(con, "getlimit", None)  # Python 3.11+
        if getlimit is None:
            return None
        return int(getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER))
    finally:
        con.close()


def _query_variables_limit(version, library_limit=None):
    """Identifiers bound per query: 999 before SQLite 3.32.0, else 100000; never above the library's limit.

    When the library's limit is unknown, libraries from 3.32.0 on are held to their compiled-in default.
    """
    if Version(version) < Version("3.32.0"):
        limit = 999
    else:
        limit = 100000 if library_limit else _DEFAULT_VARIABLE_LIMIT_FROM_3_32
    if library_limit:
        limit = min(limit, library_limit)
    return limit


def _create_table_statement(table_name, table, keys):
    """CREATE TABLE for pandas' SQLite description ``table`` of a frame, ``keys`` as its primary key.

    The column types are pandas' own; the statement is built here so every name, the key's included, is
    quoted (pandas leaves the key constraint's name unquoted).
    """
    columns = [
        _quote_identifier(name) + " " + sql_type
        for name, sql_type, _ in table._get_column_names_and_types(table._sql_type_name)
    ]
    if keys is not None:
        keys = list(keys) if pd.api.types.is_list_like(keys) else [keys]
        if keys:
            columns.append("PRIMARY KEY (" + ", ".join(_quote_identifier(k) for k in keys) + ")")
    return "CREATE TABLE " + _quote_identifier(table_name) + " (" + ", ".join(columns) + ")"


def _selected(dataset, indices):
    """The rows of ``dataset`` whose identifier is in ``indices`` (all of them when None)."""
    dataset = Dataset(*dataset)
    if indices is None:
        return dataset
    mask = np.isin(dataset.ind, indices)
    return Dataset(*(None if f is None else f[mask] for f in dataset))


def _insert_rows(con, table_name, columns, values, limit):
    """INSERT OR IGNORE the rows of ``values`` (a list of row tuples, a two-dimensional array of one row per
    row, or `_Columns`) into ``table_name``, a few hundred rows per statement (never more than ``limit`` bound
    parameters); returns the rows inserted."""
    n, c = len(values), len(columns)
    if n == 0:
        return 0
    per = min(_rows_per_statement(c, limit), n)
    head = "INSERT OR IGNORE INTO %s (%s) VALUES " % (
        _quote_identifier(table_name), ",".join(_quote_identifier(k) for k in columns))
    row = "(" + _placeholders(c) + ")"
    full = n - n % per
    inserted = 0
    if full:
        inserted += con.executemany(head + ",".join([row] * per), _row_blocks(values, full, per)).rowcount
    if full < n:
        inserted += con.execute(head + ",".join([row] * (n - full)), _flat_rows(values, full, n)).rowcount
    return inserted


def _rows_per_statement(n_columns, limit):
    """Rows one INSERT statement carries: a few hundred, never more than ``limit`` bound parameters."""
    return max(1, min(_ROWS_PER_INSERT, limit // max(1, n_columns)))


class _Columns:
    """Rows held as one array per column, all of one length.

    A block of rows becomes bound parameters column by column, each value turned into its Python object
    straight from the column: the frame is never copied whole into Python objects, and each block's objects
    are freed once it is bound.
    """

    __slots__ = ("arrays",)

    def __init__(self, arrays):
        self.arrays = arrays

    def __len__(self):
        return len(self.arrays[0]) if self.arrays else 0

    def flat(self, Py_ssize_t a, Py_ssize_t b):
        cdef Py_ssize_t c = len(self.arrays), n = b - a, i, j
        cdef list out = PyList_New(n * c)
        cdef const double[:] reals
        cdef list items
        cdef object v
        for j in range(c):
            column = self.arrays[j][a:b]
            if column.dtype == np.float64:  # the common case, without a list of the column's values
                reals = column
                items = None
            else:
                items = column.tolist()
            for i in range(n):
                v = reals[i] if items is None else items[i]
                Py_INCREF(v)
                PyList_SET_ITEM(out, i * c + j, v)
        return out


def _flat_rows(values, a, b):
    """The cells of rows ``a:b`` of ``values``, row after row, as one list of bound parameters."""
    if isinstance(values, _Columns):
        return values.flat(a, b)
    if isinstance(values, np.ndarray):
        return values[a:b].ravel().tolist()
    return list(itertools.chain.from_iterable(values[a:b]))


def _row_blocks(values, stop, per):
    # a plain generator, not a closure over ``values``: a closure scope that holds the function reading it is a
    # reference cycle, which would keep every inserted block alive until the next full garbage collection
    for a in range(0, stop, per):
        yield _flat_rows(values, a, a + per)


def _placeholders(n):
    return ",".join("?" * n)


def _as_id_array(indices):
    """Row identifiers as a one-dimensional numpy array."""
    if not isinstance(indices, np.ndarray):
        indices = list(indices)
    return np.asarray(indices).reshape(-1)


class DataManagerSql(DataManagerBase):
    """A data manager keeping the rows of one dataset in the tables of an SQL database.

    Parameters
    ----------
    schema : DMSchemaSql, optional
        The data-manager schema for integrating with an SQL database.
    connector : DB-API connection, optional
        A connection handle of an SQL server (question-mark parameter style).
    **kwargs
        Passed to `DataManagerBase` (for example ``working_directory``).
    """

    schema_cls = DMSchemaSql
    MAX_QUERY_VARIABLES_NUMBER = None

    def __init__(self, schema=None, connector=None, **kwargs):
        super().__init__(schema, **dict(kwargs))
        self._connector = connector

    @property
    def connector(self):
        """The connection handle given at construction."""
        return self._connector

    @property
    def table_name(self):
        """Name of the dataset table."""
        return self.dataset_schema.table_name

    @abc.abstractmethod
    def create_table_from_df(self, table_name, df, keys=None):
        """Create ``table_name`` with the columns and types of ``df``, ``keys`` (a name or a list) as its key."""

    def add(self, table_name, data, index=True, *, async_mode=False):
        """Append the rows of ``data`` to ``table_name``, skipping rows whose key is stored already."""
        raise NotImplementedError

    def update_data(self, table_name, data):
        """Replace the stored rows of ``table_name`` that share a key with a row of ``data`` (an upsert)."""
        raise NotImplementedError

    def _get_connection(self):
        return self.connector

    @contextlib.contextmanager
    def _connection(self):
        """The connection one read uses, held for the ``with`` block."""
        yield self._get_connection()

    def _wait_for_writes(self, raise_errors=False):
        """Wait for queued writes (none in this class)."""

    def _ensure_table(self, table_name, df, keys):
        """Make sure ``table_name`` exists before rows are appended (here: left to the first insert)."""

    def _prepare_schema(self):
        self._check_distinct_column_names()
        self.create_table_from_df(self.table_name, self._empty_dataset_frame(), keys=self.index_col)

    def _empty_dataset_frame(self):
        """An empty frame of the dataset table's columns and types, made column by column (half the time of
        casting an untyped frame)."""
        return pd.DataFrame({c.name: pd.Series([], dtype=c.dtype) for c in self.dataset_schema.columns})

    def _check_distinct_column_names(self):
        """Refuse, before the table is made, two columns of the dataset table under one name (SQL compares names
        without regard to ASCII case): a target series named like a feature column, for example."""
        target = self.data_params.target
        roles = [("the row identifier", [self.index_col]), ("a feature", self.features_cols),
                 ("the target", [] if target is None else [target.name]), ("a property", self.props_cols or [])]
        seen = {}
        for role, names in roles:
            for name in names:
                key = sql_name_key(name)
                if key in seen:
                    raise ValueError(
                        "Column name %r names both %s and %s: the SQL data manager stores every column under its "
                        "own name. Rename one of them; a target given apart from the features is named with the "
                        "service's data_params, for example data_params={\"target\": {\"name\": \"label\"}}"
                        % (name, seen[key], role))
                seen[key] = role

    # ------------------------------------------------------------------------------------------------
    # Row hooks

    @typed(not_none=("chunk_size",))
    def _read_data(self, chunk_size: int, condition: str = None) -> Iterable:
        """Every row of the dataset table (``condition``: trusted SQL text for a WHERE clause), as the base's
        `preprocess` of a stream of frames of at most ``chunk_size`` rows."""
        if chunk_size < 1:
            raise ValueError("chunk_size must be a positive int, got %d" % chunk_size)
        return self.preprocess(self._unremoved_frames(self._stream_table(condition, chunk_size)))

    def _unremoved_frames(self, frames):
        """``frames`` (rows with the identifier column) without the rows marked removed."""
        for frame in frames:
            yield self._without_removed(frame, frame[self.index_col])

    def _stream_table(self, condition, chunk_size):
        """The rows of the dataset table (those meeting ``condition``) as frames of at most ``chunk_size`` rows."""
        text = "SELECT * FROM " + _quote_identifier(self.table_name)
        if condition:
            text += " WHERE " + condition
        return self._stream_query(text, chunk_size)

    def _stream_query(self, text, chunk_size):
        """The rows of a query as frames of at most ``chunk_size`` rows, read as they are drawn."""
        self._wait_for_writes()
        with self._connection() as con:
            yield from pd.read_sql(text, con, chunksize=chunk_size)

    def _replace(self, indices, X=None, y=None):
        stored = Dataset(*self._get_by_index(indices, with_removed=True))
        stored_ind, stored_X, stored_y, stored_props = stored.ind, stored.X, stored.y, stored.props
        # Bring the caller's rows into the order the database returned; the stored props already are.
        _, (_, X_new, y_new) = align_arrays_by_key((stored_ind,), (_as_id_array(indices), X, y))
        frame = self.dataset_to_df(
            stored_ind,
            stored_X if X_new is None else X_new,
            stored_y if y_new is None else y_new,
            stored_props,
        )
        self.update_data(self.table_name, frame)

    def _remove(self, s):
        return None

    def _remove_nodes(self, node_ids):
        raise NotImplementedError

    def _get_removed(self):
        return np.array([])

    def _without_removed(self, frame, ids):
        """``frame`` without the rows whose identifier (``ids``, row for row) is marked removed."""
        removed = self._get_removed()
        if not len(removed):
            return frame
        return frame[~np.isin(np.asarray(ids), removed)]

    def _save_selected_samples(
        self, dataset, indices, async_mode=False, node_id=None, is_buffer=False
    ):
        dataset = _selected(dataset, indices)
        frame = self._dataset_to_df(dataset.ind, dataset.X, dataset.y, dataset.props)
        self.add(self.table_name, frame.set_index(self.index_col), async_mode=async_mode)
        if self.schema.save_orig:
            data_schema = self.schema.data_schema
            orig = self._orig_frame(dataset)
            # Keyed like the dataset table, so rows saved again (the buffer's) are not stored twice.
            self._ensure_table(data_schema.table_name, orig, data_schema.index_col)
            self.add(data_schema.table_name, orig, index=False)

    def _orig_frame(self, dataset):
        """The original rows of a node as a frame, the identifier column last."""
        data_schema = self.schema.data_schema
        columns = data_schema.columns
        orig = pd.DataFrame(
            self._np_column_stack(dataset.orig, dataset.orig_target),
            columns=None if columns is None else [c.name for c in columns],
        )
        orig[data_schema.index_col] = dataset.ind
        return orig

    def _query_params_to_chunks(self, indices):
        """Identifiers in chunks of nearly equal length, none longer than `MAX_QUERY_VARIABLES_NUMBER`."""
        array = _as_id_array(indices)
        limit = self.MAX_QUERY_VARIABLES_NUMBER
        if limit and len(array) > limit:
            return np.array_split(array, len(array) // limit + 1)
        return [array]

    def _read_by_ids(self, table_name, id_col, indices, index_col=None, empty=None):
        """Rows of ``table_name`` whose ``id_col`` is in ``indices`` (all rows when None), chunk after chunk;
        ``empty()`` when given and the table is not made yet (a build whose first nodes are still being made)."""
        self._wait_for_writes()
        base = "SELECT * FROM " + _quote_identifier(table_name)
        with self._connection() as con:
            if empty is not None and not pandasSQL_builder(con).has_table(table_name):
                return empty()
            if indices is None:
                return pd.read_sql(base, con, index_col=index_col)
            head = base + " WHERE " + _quote_identifier(id_col) + " IN ("
            frames = [
                pd.read_sql(
                    head + _placeholders(len(chunk)) + ")", con, index_col=index_col, params=chunk.tolist()
                )
                for chunk in self._query_params_to_chunks(indices)
            ]
        return frames[0] if len(frames) == 1 else pd.concat(frames)

    def _get_by_index(
        self, indices: Iterable, as_df=False, with_props=False, with_removed=False
    ) -> Union[pd.DataFrame, tuple]:
        index_col = self.index_col
        frame = self._read_by_ids(self.schema.dataset_schema.table_name, index_col, indices, index_col,
                                  empty=lambda: self._empty_dataset_frame().set_index(index_col))
        if not with_removed:
            frame = self._without_removed(frame, frame.index)
        return frame if as_df else self.df_to_dataset(frame)

    def _get_orig_by_index(self, indices: Iterable, with_index=False, with_removed=False):
        data_schema = self.schema.data_schema
        frame = self._read_by_ids(data_schema.table_name, data_schema.index_col, indices)
        if not with_removed:
            frame = self._without_removed(frame, frame[data_schema.index_col])
        if not with_index:
            del frame[data_schema.index_col]
        return frame

    def _close(self):
        if not self._connector:
            return None
        try:
            self._connector.close()
        except Exception as e:
            user_warning("Error closing sql connection: " + str(e))
        return None


# ---------------------------------------------------------------------------------------------------------
# SQLite


class _SqliteConnection(sqlite3.Connection):
    """A connection whose commit and rollback wait for the manager's transaction while one is open.

    pandas commits (or rolls back) after each statement group it runs; inside a manager transaction those
    calls are deferred to the transaction's own end, so a frame is committed whole or not at all.
    """

    held = False

    def commit(self):
        if not self.held:
            sqlite3.Connection.commit(self)

    def rollback(self):
        if not self.held:
            sqlite3.Connection.rollback(self)


class _Transaction:
    """The state of one manager transaction on one thread: its connection, opened on first use."""

    __slots__ = ("con", "lock", "close")

    def __init__(self):
        self.con = None
        self.lock = None
        self.close = False

    def end(self, commit):
        con = self.con
        if con is None:
            return
        try:
            con.held = False
            try:
                if commit:
                    sqlite3.Connection.commit(con)
                else:
                    sqlite3.Connection.rollback(con)
            except BaseException:
                if commit and con.in_transaction:
                    sqlite3.Connection.rollback(con)
                raise
        finally:
            if self.close:
                con.close()
            if self.lock is not None:
                self.lock.release()


def _chain_error(error, earlier):
    """Attach ``earlier`` at the end of ``error``'s chain of contexts (once), so neither is lost."""
    seen = set()
    e = error
    while e is not None and id(e) not in seen:
        if e is earlier:
            return
        seen.add(id(e))
        if e.__context__ is None:
            e.__context__ = earlier
            return
        e = e.__context__


def _remove_quietly(*paths):
    for p in paths:
        try:
            os.remove(p)
        except FileNotFoundError:
            pass


def _sidecars(path):
    path = str(path)
    return path + "-wal", path + "-shm", path + "-journal"


def _write_aside(dest, write):
    """Run ``write(tmp)`` on a temporary file beside ``dest`` and rename it into place.

    A failure leaves ``dest`` as it was and no temporary file behind.
    """
    dest = pathlib.Path(dest)
    tmp = dest.with_name(".%s.%s.tmp" % (dest.name, uuid.uuid4().hex[:12]))
    try:
        write(tmp)
        _remove_quietly(*_sidecars(dest))  # a stale journal must never be replayed onto the new file
        os.replace(tmp, dest)
    except BaseException:
        _remove_quietly(tmp, *_sidecars(tmp))
        raise


def _set_wal_mode(con, timeout_seconds):
    """Put the database of ``con`` in WAL journal mode. Two connections that open a new file at once both ask
    for the change, and SQLite answers the one that finds the other changing it "database is locked" at once,
    without its busy timeout: the request is tried again until the timeout has passed."""
    deadline = time.monotonic() + timeout_seconds
    pause = 0.001
    while True:
        try:
            con.execute("PRAGMA journal_mode=WAL;")
            return
        except sqlite3.OperationalError as e:
            if "locked" not in str(e) or time.monotonic() >= deadline:
                raise
        time.sleep(pause)
        pause = min(2 * pause, 0.05)


def _backup_to(source, dest):
    """Copy the database of the open connection ``source`` into the file ``dest`` with SQLite's online
    backup (one consistent snapshot), written aside and renamed into place. The copy is a single file in
    rollback-journal mode, so it can be opened read-only wherever it lies."""

    def write(tmp):
        bk = sqlite3.connect(str(tmp))
        try:
            source.backup(bk)
            bk.execute("PRAGMA journal_mode=DELETE;")
        finally:
            bk.close()

    _write_aside(dest, write)


def _copy_file_to(source_path, dest):
    _write_aside(dest, lambda tmp: shutil.copy(source_path, tmp))


def _bare_db_name(db_file):
    """The base name of a saved database file; a saved schema never reaches outside its directory."""
    if db_file is None:
        raise ValueError("The saved schema names no database file (db_file)")
    name = pathlib.PurePath(str(db_file).replace("\\", "/")).name
    if name in ("", ".", ".."):
        raise ValueError("Not a database file name: %r" % (db_file,))
    return name


# ---------------------------------------------------------------------------------------------------------
# Native writes: the writer binds a node's rows through SQLite's C interface (veltrane/sqlite_rows.hpp) with
# the interpreter lock released, from the frames' column arrays, so leaf workers keep running meanwhile.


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


cdef bint _bind_blocks(list blocks, Py_ssize_t limit, vector[Block]& c_blocks, vector[Column]& c_columns,
                       vector[Cell]& cells, list keep, list orders=None) except -1:
    """Describe ``blocks`` (table name, frame) to the C road: statements of at most ``limit`` parameters, each
    column read in place or from cells, a block's columns in the frame's order or in the order of its positions in
    ``orders``. Everything the C road reads is appended to ``keep``, which must stay alive until it is done. False
    when a frame holds a value that only `sqlite3`'s own road binds."""
    cdef Py_ssize_t nb = len(blocks), b, n, n_cells = 0, at = 0, col = 0
    columns, names = [], []
    for k, (table, frame) in enumerate(blocks):
        arrays = _bindable_columns(frame)
        if not arrays:
            return False
        order = range(len(arrays)) if orders is None else orders[k]
        columns.append([arrays[j] for j in order])
        names.append([frame.columns[j] for j in order])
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


_STAGING = _NATIVE and bool(staging_available())


def _free_staged(size_t image):
    free_staged(<unsigned char*>image)


class _StagedRows:
    """The image of a private in-memory database holding a node's rows, made by `_native_stage` on the thread that
    built the node (or on the writer); the writer copies its tables into the database file
    (`_NativeWriter.write_staged`)."""

    def __init__(self, image, size, tables):
        self._image = image
        self.size = size
        self.tables = tables

    def take(self):
        """(image, size) for the one call that takes the image over; the image is then no longer this object's."""
        image, self._image = self._image, 0
        if not image:
            raise RuntimeError("staged rows are written once")
        return image, self.size

    def __del__(self):
        image, self._image = getattr(self, "_image", 0), 0
        if image:
            try:
                _free_staged(image)
            except Exception:  # at interpreter exit the module may be gone; the process then frees its memory
                pass


def _native_stage(list blocks, list definitions, Py_ssize_t limit, list shapes=None, bint sqlite_too=True):
    """Stage ``blocks`` (table name, frame) in a private in-memory database whose tables the statements
    ``definitions`` make (one per block: the statement that made its destination table), without the interpreter
    lock. Where every block's `_TableShape` is given in ``shapes`` and the rows allow it, their pages are written
    straight into the image (`image_blocks`); otherwise SQLite binds them (`stage_blocks`), unless ``sqlite_too`` is
    false. Returns a `_StagedRows`, or None when the rows are not staged (a value only `sqlite3`'s road binds, a
    value the table refuses, no memory, or SQLite is not to stage them): the writer then binds the frames itself,
    and meets any error there."""
    cdef vector[Block] c_blocks
    cdef vector[Column] c_columns
    cdef vector[Cell] cells
    cdef vector[const char*] c_definitions, c_names, c_affinities
    cdef vector[int] c_keys
    cdef unsigned char* image = NULL
    cdef long long size = 0
    cdef string message
    cdef int rc = IMAGE_DECLINED, page_size = _IMAGE_PAGE_SIZE
    keep = []
    orders = None
    if shapes is not None and _IMAGES:
        orders = [None if shape is None else shape.order(frame) for (_, frame), shape in zip(blocks, shapes)]
        if any(order is None for order in orders):
            orders = None
    if not _bind_blocks(blocks, limit, c_blocks, c_columns, cells, keep, orders):
        return None
    encoded = [d.encode("utf-8") for d in definitions]
    for d in encoded:
        c_definitions.push_back(d)
    if orders is not None:
        names = [str(table).encode("utf-8") for table, _ in blocks]
        affinities = [shape.affinities for shape in shapes]
        for b in range(len(blocks)):
            c_names.push_back(names[b])
            c_affinities.push_back(affinities[b])
            c_keys.push_back(shapes[b].key)
        with nogil:
            rc = image_blocks(c_blocks.data(), <int>c_blocks.size(), c_definitions.data(), c_names.data(),
                              c_keys.data(), c_affinities.data(), page_size, &image, &size)
    if rc == IMAGE_DECLINED:
        if not sqlite_too:
            return None
        with nogil:
            rc = stage_blocks(c_blocks.data(), <int>c_blocks.size(), c_definitions.data(), &image, &size, message)
    if rc != 0:
        return None
    return _StagedRows(<size_t>image, size, [str(table) for table, _ in blocks])


# Images written page by page need the library's allocator; their pages are of this size (any reads the copy).
_IMAGES = _STAGING and bool(images_available())
_IMAGE_PAGE_SIZE = 65536


class _NodeArrays:
    """A node's columns as the arrays they are (the features' columns as views of the rows), standing for its frame
    where rows are staged: `_bind_blocks`, `_TableShape.order` and the writer's counts read them as they read a
    frame's, without the copy a frame makes. ``frame()`` makes the frame, for a writer that binds the rows itself."""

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
        one-dimensional array of a type bound in place (`_NATIVE_KINDS`), or they are not all as long."""
        arrays = list(data.values())
        if not arrays or any(not isinstance(a, np.ndarray) or a.ndim != 1 or a.dtype not in _NATIVE_KINDS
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


def _affinity(declared):
    """SQLite's affinity of a column of the declared type ``declared``, by its letter (sqlite_image.hpp)."""
    t = (declared or "").upper()
    if "INT" in t:
        return "D"
    if "CHAR" in t or "CLOB" in t or "TEXT" in t:
        return "B"
    if "BLOB" in t or not t:
        return "A"
    if "REAL" in t or "FLOA" in t or "DOUB" in t:
        return "E"
    return "C"


class _TableShape:
    """What writing a table's pages needs to know of it: its columns in order, their affinities (one letter each)
    and the position of its integer primary key, the row key."""

    __slots__ = ("keys", "affinities", "key")

    def __init__(self, names, affinities, key):
        self.keys = [sql_name_key(n) for n in names]
        self.affinities = affinities.encode("ascii")
        self.key = key

    @classmethod
    def read(cls, con, table):
        """The shape of ``table`` on the connection ``con``, or None when its rows need SQLite's own staging: no
        integer primary key that is the row key (an index of its own, or none), a column that refuses NULL, has a
        check or is generated."""
        quoted = _quote_identifier(table)
        columns = con.execute("PRAGMA table_xinfo(%s);" % quoted).fetchall()  # cid, name, type, notnull, dflt, pk, hidden
        if not columns or con.execute("PRAGMA index_list(%s);" % quoted).fetchall():
            return None
        sql = con.execute("SELECT sql FROM sqlite_master WHERE type='table' AND name=?;", (str(table),)).fetchone()
        if sql is None or "CHECK" in (sql[0] or "").upper():
            return None
        keys = [c[0] for c in columns if c[5]]
        if len(keys) != 1 or any(c[3] or c[6] for c in columns) or (columns[keys[0]][2] or "").upper() != "INTEGER":
            return None
        return cls([c[1] for c in columns], "".join(_affinity(c[2]) for c in columns), keys[0])

    def order(self, frame):
        """The positions of ``frame``'s columns in the table's order, or None when they are not the table's."""
        at = {}
        for j, name in enumerate(frame.columns):
            at.setdefault(sql_name_key(name), j)
        if len(at) != len(self.keys) or frame.shape[1] != len(self.keys):
            return None
        order = [at.get(k) for k in self.keys]
        return None if None in order else order


def _native_insert_staged(size_t handle, staged):
    """Copy the tables of ``staged`` (a `_StagedRows`, taken over) into the tables of the same names through the
    connection ``handle``, in one transaction. Returns the rows each table gained (a row whose key is stored already
    is skipped), or None when a table is missing or no longer has the definition the rows were staged with: nothing
    is written then. Raises `sqlite3`'s exception for a failed write, after rolling it back."""
    cdef vector[const char*] c_tables, c_quoted
    cdef vector[long long] inserted
    cdef unsigned char* image
    cdef long long size
    cdef string message
    cdef int rc
    tables = [t.encode("utf-8") for t in staged.tables]
    quoted = [_quote_identifier(t).encode("utf-8") for t in staged.tables]
    for t, q in zip(tables, quoted):
        c_tables.push_back(t)
        c_quoted.push_back(q)
    inserted.resize(len(tables))
    taken, size = staged.take()
    image = <unsigned char*><size_t>taken
    with nogil:
        rc = insert_staged(<void*>handle, image, size, c_tables.data(), c_quoted.data(), <int>c_tables.size(),
                           inserted.data(), message)
    if rc == MISSING_TABLE:
        return None
    if rc != 0:
        raise _sqlite_error(rc, message)
    return list(inserted)


class _NativeWriter:
    """The writer thread's own connection to the database file, through SQLite's C interface.

    It writes nodes only: every other write (tables, frames given to `add`, updates) keeps to the `sqlite3`
    connections. Both reach one copy of the library, whose locks order them as any two connections.
    """

    def __init__(self, path, timeout_seconds, limit, page_size=0):
        self._handle = _native_open(path, timeout_seconds, page_size)
        self._limit = limit

    def write(self, blocks):
        """Insert ``blocks``, a list of (table name, frame), in one transaction; see `_native_insert`."""
        return _native_insert(self._handle, blocks, self._limit)

    def write_staged(self, staged):
        """Copy staged rows into their tables in one transaction; see `_native_insert_staged`."""
        return _native_insert_staged(self._handle, staged)

    def checkpoint(self):
        """Fold the write-ahead log into the database file as far as readers allow, waiting for no lock."""
        return _native_checkpoint(self._handle)

    def close(self):
        handle, self._handle = self._handle, 0
        if handle:
            _native_close(handle)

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
        if handle:
            _native_close(handle)

    def __del__(self):
        try:
            handle, self._handle = getattr(self, "_handle", 0), 0
            if handle:
                _native_close(handle)
        except Exception:  # at interpreter exit the module may be gone; the process then closes the file
            pass


# The rowid column of the pages of an in-memory read (dropped before a frame is handed on).
_PAGE_KEY = "_veltrane_page_rowid_"


def _retryable(manager, write):
    """A failed queued ``write`` as it is written again: a node's rows bound anew (what was staged for it is
    spent)."""
    if isinstance(write, functools.partial) and write.func == manager._write_node:
        return functools.partial(manager._write_node, write.args[0], write.args[1], None)
    return write


def _rows_of(manager, write):
    """The rows a queued write stores (0 for other writes)."""
    if isinstance(write, functools.partial) and write.func in (manager._write_node, manager._add):
        return len(write.args[0] if write.func == manager._write_node else write.args[1])
    return 0


# Bytes the write-ahead log is cut back to once it was folded whole and starts again from its head (the writer's
# own connection sets the same limit, in sqlite_rows.hpp).
_LOG_LIMIT = 1 << 20


def _open_read_only(path):
    uri = pathlib.Path(path).absolute().as_uri() + "?mode=ro"
    return sqlite3.connect(uri, uri=True)


class DataManagerSqlite(DataManagerSql):
    """The SQL data manager on the interpreter's built-in `sqlite3` library.

    Rows live in one database file (``schema.db_file``, by default "data.db" in the working directory) or,
    with ``schema.in_memory``, in a private in-memory database that lives as long as the manager. Writes
    (`add`) go through one background writer thread while `async_save` is true; the error of a failed
    queued write is raised on the caller's thread by the next `commit`, `close` or non-asynchronous `add`,
    and no new write is accepted while it is pending. Each frame is written in one transaction. Reads,
    replacements and saves first wait for the writes queued before them. The writer keeps its connection to the
    database file for the writes queued until the next `commit` (or `close`), which closes it once they are
    done: SQLite then folds the write-ahead log into the file. A node's rows are bound through SQLite's C
    interface (in the library `sqlite3` loaded) with the interpreter lock released, so worker threads building
    leaves are not held up by the writer; the writer keeps a second connection of that kind. When leaves are built
    on several workers (``n_jobs`` > 1), each worker stages its node's rows in a private in-memory database, writing
    its pages itself where the values allow it (`_native_stage`), and the writer copies their stored records into
    the file (`_stage`): the one writer no longer sets the pace of the workers. A node nobody staged has its pages
    written by the writer, which then copies them (half the cost of binding them). A thread beside the writer folds
    the log into the file as it grows (`_Folder`). A database file the manager makes has pages of `page_size`
    bytes.

    Parameters
    ----------
    schema : DMSchemaSqlite, optional
    **kwargs
        Passed on to `DataManagerSql` (``working_directory``, ``connector``, ...).
    """

    defers_writes = True  # queued writes are numbered, failed ones kept to be written again (`_retry_failed_writes`)

    schema_cls = DMSchemaSqlite
    MAX_COLUMNS = 1000
    MAX_QUERY_VARIABLES_NUMBER = _query_variables_limit(sqlite_version(), _library_variable_limit())
    copy_using_sqlite_backup = True
    async_save = True
    async_save_queue_maxsize = 10
    stores_rows_by_id = True  # one table of rows keyed by their identifier (INSERT OR IGNORE)
    _native_writes = True  # the writer binds node rows through SQLite's C interface where it can
    _writes_pages = True  # staged rows are written straight into pages where they can (`_native_stage`)
    fold_bytes = 4 << 20  # node rows written between two folds of the log into the file (`_fold_as_it_grows`)
    connection_timeout = 1800
    # bytes a page of a database file this manager makes (a file made before keeps its own, and SQLite reads any):
    # against SQLite's 4 KiB pages, the writer copies ten staged nodes of 20,000 rows in 0.70 of the time and the
    # log is folded into the file in 0.66 (16 KiB pages: 0.86 and 0.82); a file takes at least a page a table
    page_size = 65536

    def __init__(self, schema=None, **kwargs):
        super().__init__(schema, **kwargs)
        self._db_file_bk = None
        self._async_executor = None
        self._writer_con = None  # the writer thread's connection to a database file, kept between queued writes
        self._native_con = None  # its connection through SQLite's C interface, for node rows (`_native_writer`)
        self._definitions = {}  # CREATE statements of the tables, for staged node rows (`_table_definitions`)
        self._unfolded = 0  # bytes of node rows written since the log was last folded (`_fold_as_it_grows`)
        self._folder = None  # the thread that folds it (`_Folder`), from the first fold on
        self._definitions_lock = threading.Lock()
        self._tables_pending = 0  # tables queued to be made and not made yet (`_prepare_schema`)
        self._local = threading.local()
        self._queue_lock = threading.RLock()  # orders submissions and drains of the writer
        self._error_lock = threading.Lock()
        self._async_error = None
        self._queued = 0  # writes queued so far (`_writes_numbered`)
        self._failures = []  # (number, error, write) of the queued writes that failed (`_retry_failed_writes`)
        self.tran_lock = threading.RLock()  # guards the shared connection of an in-memory database
        self.n_skipped_rows = 0
        self._init_async_executor()
        if self.in_memory:
            self._connector = self._connect()

    @staticmethod
    def sql_version():
        """The version text of the SQLite library."""
        return sqlite_version()

    @property
    def connector(self):
        return self._connector if self._connector else self._connect()

    @connector.setter
    def connector(self, v):
        self._connector = v

    @property
    def db_file(self):
        return self.schema.db_file

    @db_file.setter
    def db_file(self, value):
        if not value:
            self.schema.db_file = None
        else:
            self.schema.db_file = value if type(value) is str else str(value)

    @property
    def in_memory(self):
        return self.schema.in_memory

    # ------------------------------------------------------------------------------------------------
    # Connections and transactions

    def _connect(self):
        schema = self.schema
        options = dict(
            check_same_thread=False,
            timeout=self.connection_timeout,
            isolation_level=None,
            factory=_SqliteConnection,
        )
        if schema.in_memory:
            con = sqlite3.connect(":memory:", **options)
        elif schema.db_file:
            pathlib.Path(schema.db_file).parent.mkdir(parents=True, exist_ok=True)
            con = sqlite3.connect(schema.db_file, **options)
            con.execute("PRAGMA page_size=%d;" % self.page_size)  # a new file only, before the log writes its header
        else:
            raise RuntimeError("Cannot connect to database. Either in_memory or db_file are required")
        _set_wal_mode(con, self.connection_timeout)
        # In WAL mode a commit then needs no flush to disk; the database stays consistent on power loss.
        con.execute("PRAGMA synchronous=NORMAL;")
        con.execute("PRAGMA journal_size_limit=%d;" % _LOG_LIMIT)  # as the writer's own connection (`_NativeWriter`)
        return con

    def _open_transaction(self):
        return getattr(self._local, "tx", None)

    @contextlib.contextmanager
    def _transaction(self):
        """One write transaction of this thread; nested scopes join the outermost one.

        The connection is taken (and the transaction begun) only when the scope first asks for one, so a
        scope that only queues writes holds no lock while it waits for the writer.
        """
        if self._open_transaction() is not None:
            yield
            return
        tx = self._local.tx = _Transaction()
        try:
            yield
        except BaseException:
            self._local.tx = None
            tx.end(commit=False)
            raise
        else:
            self._local.tx = None
            tx.end(commit=True)

    def _get_connection(self):
        tx = self._open_transaction()
        if tx is None:
            return self._connector if self.in_memory else self._connect()
        if tx.con is None:
            if self.in_memory:
                self.tran_lock.acquire()
                tx.lock = self.tran_lock
                con = self._connector
            elif getattr(self._local, "writer", False):
                con = self._writer_connection()
            else:
                con = self._connect()
                tx.close = True
            tx.con = con
            con.execute("BEGIN IMMEDIATE;")
            con.held = True
        return tx.con

    @contextlib.contextmanager
    def _connection(self):
        if self._open_transaction() is not None:
            yield self._get_connection()
        elif self.in_memory:
            with self.tran_lock:
                yield self._connector
        else:
            con = self._connect()
            try:
                yield con
            finally:
                con.close()

    def _stream_table(self, condition, chunk_size):
        if not self.in_memory:
            yield from DataManagerSql._stream_table(self, condition, chunk_size)
            return
        # The in-memory database has one connection, which the consumer may write through between frames: the rows
        # there now (rowids up to the largest one) are read in pages of chunk_size rows in rowid order, each page
        # one short query, so no cursor stays open and only one frame is in memory at a time.
        self._wait_for_writes()
        table = _quote_identifier(self.table_name)
        with self._connection() as con:
            low, high = con.execute("SELECT min(rowid), max(rowid) FROM " + table).fetchone()
        page = 'SELECT rowid AS "%s", * FROM %s WHERE rowid >= ? AND rowid <= ?%s ORDER BY rowid LIMIT ?' % (
            _PAGE_KEY, table, " AND (" + condition + ")" if condition else "")
        low, high = (0, -1) if high is None else (low, high)
        read = False
        while True:
            with self._connection() as con:
                frame = pd.read_sql(page, con, params=(low, high, chunk_size))
            keys = frame.pop(_PAGE_KEY)
            if len(frame) or not read:  # an empty result is one empty frame, as the chunked read of a file gives
                yield frame
            read = True
            if len(frame) < chunk_size:
                return
            low = int(keys.iloc[-1]) + 1

    # ------------------------------------------------------------------------------------------------
    # Tables and rows

    @transaction
    def create_table_from_df(self, table_name, df, keys=None):
        """Create ``table_name`` (dropping a table of that name) with the columns and types of ``df`` and
        ``keys`` as its primary key; no row of ``df`` is inserted."""
        self._wait_for_writes(raise_errors=True)
        self._create_table(table_name, df, keys)

    def _prepare_schema(self):
        """Make the dataset table. For a database file written by the writer thread the table is made there, as
        the first queued write: the build goes on meanwhile (opening the new file and committing the table take
        tens of milliseconds, which the first leaves are built beside), every node queued later finds the table,
        and a failure is raised as that of any queued write (by the next `commit`, or refusing the next node).
        Until the table is made, the nodes' rows are not staged (`_table_definitions`): the writer binds them."""
        if not self._queues_writes_to_file():
            DataManagerSql._prepare_schema(self)
            return
        self._check_distinct_column_names()
        make = functools.partial(self._create_queued_table, self.table_name, self._empty_dataset_frame(),
                                 self.index_col)
        with self._definitions_lock:
            self._definitions = {}
            self._tables_pending += 1
        try:
            self._queue(make, async_mode=True)
        except BaseException:
            self._table_made()
            raise

    def _queues_writes_to_file(self):
        """Whether writes go to a database file through the writer thread (`async_save`)."""
        return bool(self.async_save and not self.in_memory and self.db_file)

    def _create_queued_table(self, table_name, df, keys):
        """`create_table_from_df` as a queued write (on the writer thread, whose queue it must not wait for)."""
        try:
            with self._transaction():
                self._create_table(table_name, df, keys)
        finally:
            self._table_made()

    def _table_made(self):
        with self._definitions_lock:
            self._tables_pending -= 1
            self._definitions = {}

    def _create_table(self, table_name, df, keys):
        """The body of `create_table_from_df`, inside a transaction of the calling thread."""
        with self._definitions_lock:
            self._definitions = {}
        con = self._get_connection()
        engine = pandasSQL_builder(con, schema=None)
        table = SQLiteTable(name=table_name, frame=df, pandas_sql_engine=engine, index=False, keys=keys)
        if table.exists():
            engine.drop_table(table_name)
        con.execute(_create_table_statement(table_name, table, keys))
        if table_name == self.table_name:  # a dataset table made afresh has no row marked removed
            con.execute("DROP TABLE IF EXISTS %s;" % _quote_identifier(self._removed_table))

    @transaction
    def _ensure_table(self, table_name, df, keys):
        self._wait_for_writes(raise_errors=True)
        if not self.exists(table_name):
            self.create_table_from_df(table_name, df, keys=keys)

    def exists(self, table_name) -> bool:
        """Whether a table named ``table_name`` exists."""
        self._wait_for_writes()
        with self._connection() as con:
            row = con.execute(
                "SELECT name FROM sqlite_master WHERE type='table' AND name=?;", (str(table_name),)
            ).fetchone()
        return row is not None

    @transaction
    def add(self, table_name, data, index=True, *, async_mode=False):
        """Append the rows of ``data`` to ``table_name`` in one transaction; rows whose key is stored already
        are skipped (counted in ``n_skipped_rows``).

        With `async_save` the write is queued on the writer thread; unless ``async_mode`` is true, ``add``
        then waits for it and every write queued before it. The frame is copied when queued.
        """
        if self.async_save:
            data = data.copy(deep=True)
        self._queue(functools.partial(self._add, table_name, data, index), async_mode)
        return None

    def _save_selected_samples(self, dataset, indices, async_mode=False, node_id=None, is_buffer=False):
        """Queue the node's rows (and original rows) as one write: one transaction."""
        self._save_prepared_samples(self._prepare_samples(dataset, indices, async_mode), async_mode)

    def _prepare_samples(self, dataset, indices, async_mode=False):
        """The write of a node's rows: their frames, made on the caller's thread (the leaf layer's workers, side by
        side) so the writer thread only runs the inserts, and, for a queued write, the rows staged (`_stage`).

        Numeric rows without original rows stay the arrays they are (`_NodeArrays`): staged from them in place,
        their frame is made only if the writer binds them itself after all."""
        dataset = _selected(dataset, indices)
        if indices is None and self.async_save:
            dataset = Dataset(*(None if f is None else np.array(f, copy=True) for f in dataset))
        orig = self._orig_frame(dataset) if self.schema.save_orig else None
        fields = (dataset.ind, dataset.X, dataset.y, dataset.props)
        frame = None
        if orig is None:
            frame = _NodeArrays.of(self._dataset_column_arrays(*fields),
                                   functools.partial(self._dataset_to_df, *fields))
        if frame is None:
            frame = self._dataset_to_df(*fields)
        staged = self._stage(self._node_blocks(frame, orig)) if async_mode else None
        return functools.partial(self._write_node, frame, orig, staged)

    def _save_prepared_samples(self, prepared, async_mode=False, node_id=None, is_buffer=False):
        self._queue(prepared, async_mode)

    def _node_blocks(self, frame, orig):
        blocks = [(self.table_name, frame)]
        if orig is not None:
            blocks.append((self.schema.data_schema.table_name, orig))
        return blocks

    def _stages_node_rows(self):
        """Whether a queued node may be staged by the thread that queues it: when leaves are built on several
        workers (``n_jobs`` > 1), into a database file whose writer binds through SQLite's C interface (`_stage`
        decides by the node's tables)."""
        return bool(_STAGING and self._native_writes and self._queues_writes_to_file() and (self.n_jobs or 1) > 1)

    def _writer_busy(self):
        """Whether a write is queued or running now."""
        executor = self._async_executor
        return executor is not None and executor.unfinished() > 0

    def _stage(self, blocks):
        """The rows of ``blocks`` staged on this thread (`_native_stage`), or None: staging is off (`_stages_node_rows`),
        a table is not made yet, SQLite would have to stage the rows while the writer is idle, or the rows cannot be
        staged. The writer binds the frames of an unstaged node itself.

        Per row of twenty-odd numbers, binding a node's values costs the writer about 1.5 us; staging them costs the
        worker about 0.35 us where it writes their pages (`_TableShape`), 1.2 us where SQLite binds them, and the
        writer's copy of staged rows 0.5 us. Rows whose pages can be written are staged always: the writer then only
        copies. Other rows are bound by an idle writer, beside the workers, and staged by SQLite once nodes come
        faster than the writer binds them (`_writer_busy`), so it no longer sets their pace. A build on one thread
        binds on the writer, beside the thread."""
        if not self._stages_node_rows():
            return None
        return self._staged_rows(blocks, self._writer_busy)

    def _staged_rows(self, blocks, sqlite_too):
        """``blocks`` staged on this thread with their pages written (`_native_stage`) where their tables and values
        allow it, else by SQLite when ``sqlite_too()`` says so; None when a table is not made yet, or neither is
        done."""
        described = self._table_definitions([table for table, _ in blocks])
        if described is None:
            return None
        definitions, shapes = [d for d, _ in described], [shape for _, shape in described]
        pages = bool(_IMAGES and self._writes_pages and None not in shapes)
        sqlite_too = sqlite_too()
        if not (pages or sqlite_too):
            return None
        return _native_stage(blocks, definitions, self.MAX_QUERY_VARIABLES_NUMBER or 999, shapes if pages else None,
                             sqlite_too)

    def _table_definitions(self, tables):
        """The CREATE statement and `_TableShape` (None: SQLite stages its rows) of each of ``tables`` as the
        database file holds them (kept until a table is made again), or None when one of them does not exist yet, a
        table is queued to be made, or the file cannot be read now (the writer may be making it)."""
        with self._definitions_lock:
            if self._tables_pending:
                return None
            missing = [t for t in tables if t not in self._definitions]
            if missing:
                try:
                    con = _open_read_only(self.db_file)
                except sqlite3.Error:  # no database file yet
                    return None
                try:
                    for t in missing:
                        row = con.execute("SELECT sql FROM sqlite_master WHERE type='table' AND name=?;",
                                          (str(t),)).fetchone()
                        if row is None or row[0] is None:
                            return None
                        self._definitions[t] = (row[0], _TableShape.read(con, t))
                except sqlite3.Error:
                    return None
                finally:
                    con.close()
            return [self._definitions[t] for t in tables]

    def _write_node(self, frame, orig, staged=None):
        """Store a node's rows (``frame``, the identifier a column) and original rows in one transaction.

        The writer thread copies them from ``staged`` rows (staged by the thread that queued the node, or by the
        writer itself where it can write their pages), or binds them through SQLite's C interface, when it can
        (`_native_writer`); otherwise, and for a node holding values only `sqlite3` binds or bound for a table still
        to be made, they take the `sqlite3` connection.
        """
        native = self._native_writer()
        if native is not None:
            blocks = self._node_blocks(frame, orig)
            if staged is None:  # writing the pages and copying them costs the writer half of binding the rows
                staged = self._staged_rows(blocks, lambda: False)
            inserted = native.write_staged(staged) if staged is not None else None
            if inserted is None:
                frame = _NodeArrays.frame_of(frame)
                blocks = self._node_blocks(frame, orig)
                inserted = native.write(blocks)
            if inserted is not None:
                skipped = sum(len(f) for _, f in blocks) - sum(inserted)
                if skipped:
                    self.n_skipped_rows += skipped
                self._fold_as_it_grows(blocks)
                return
        self._write_node_sqlite3(_NodeArrays.frame_of(frame).set_index(self.index_col), orig)

    def _fold_as_it_grows(self, blocks=()):
        """Once about `fold_bytes` of node rows were written since the last fold, or the write-ahead log holds more
        than a quarter of the database file (and over `_LOG_LIMIT`), ask the folding thread to fold the log into
        the file, beside the writer: `commit` then has little left to fold (a build's whole log took a tenth of a
        second to fold and flush at its end, on the writer's path), and the log of a stream of small writes (a
        partial build writes the buffer's new rows and deletes those it let go, each a few whole pages) stays a
        share of the file, cut back to `_LOG_LIMIT` each time it starts again."""
        self._unfolded += 9 * sum(f.shape[0] * f.shape[1] for _, f in blocks)  # about 9 bytes per stored value
        if self._log_outgrows_file():
            # folded here, between two writes: a fold beside a writer that goes on writing never ends with the log
            # folded whole, and the log never starts again
            native = self._native_writer()
            if native is not None:
                native.checkpoint()
                self._unfolded = 0
                return
        if self._unfolded < self.fold_bytes:
            return
        self._unfolded = 0
        if self._folder is None:
            self._folder = _Folder(self.db_file, self.connection_timeout)
        self._folder.request()

    def _log_outgrows_file(self):
        try:
            log = os.stat(self.db_file + "-wal").st_size
        except OSError:
            return False
        return log > _LOG_LIMIT and 4 * log > os.stat(self.db_file).st_size

    @transaction
    def _write_node_sqlite3(self, frame, orig):
        self._get_connection()  # the transaction begins: nested writes below join it and never wait for the queue
        self._add(self.table_name, frame)
        if orig is not None:
            data_schema = self.schema.data_schema
            self._ensure_table(data_schema.table_name, orig, data_schema.index_col)
            self._add(data_schema.table_name, orig, False)

    def _delete_rows(self, ids):
        """Queue the deletion of the rows (and original rows) with these identifiers, in one transaction."""
        self._queue(functools.partial(self._delete_rows_now, _as_id_array(ids)), async_mode=True)

    @transaction
    def _delete_rows_now(self, ids):
        con = self._get_connection()
        tables = [(self.table_name, self.index_col)]
        if self.schema.save_orig:
            tables.append((self.schema.data_schema.table_name, self.schema.data_schema.index_col))
        for table, key in tables:
            if not con.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?;", (str(table),)).fetchone():
                continue
            head = "DELETE FROM " + _quote_identifier(table) + " WHERE " + _quote_identifier(key) + " IN ("
            for chunk in self._query_params_to_chunks(ids):
                con.execute(head + _placeholders(len(chunk)) + ");", chunk.tolist())
        if self._queues_writes_to_file() and getattr(self._local, "writer", False):
            self._fold_as_it_grows()

    def _queue(self, write, async_mode):
        """Run ``write`` on the writer thread (inline without `async_save`); unless ``async_mode``, wait for it and
        every write queued before it."""
        if not self.async_save:
            write()
            return
        with self._queue_lock:
            if not async_mode:  # the earlier writes settle first, so a failed one refuses this frame every time
                self._wait_for_writes()
            self._refuse_after_failed_write()  # no new write while a failed one is unreported
            result = self._async_executor.submit(self._run_queued, write)
            self._queued += 1
            result.number = self._queued
            result.write = write
            result.add_done_callback(self._handle_async_error)
        if not async_mode:
            self.commit()

    def _add(self, table_name, data, index=True):
        """Insert the rows of ``data`` in one transaction (INSERT OR IGNORE); returns the rows skipped.

        Rows go in statements of many rows each: one call into SQLite (and one release of the interpreter lock)
        per few hundred rows, not per row, so the writer keeps up while worker threads compute. Numeric frames
        bound for an existing table are bound straight from their arrays; other frames (and new tables) take
        pandas' road, which creates the table and converts dates and the like.
        """
        limit = self.MAX_QUERY_VARIABLES_NUMBER or 999
        inserted = [0]

        def insert_method(table_obj, conn, keys, data_iter):
            inserted[0] = _insert_rows(conn, table_obj.name, keys, list(data_iter), limit)
            return inserted[0]

        with self._transaction():
            con = self._get_connection()
            frame = data.reset_index() if index else data
            # numpy's own number types only: pandas' nullable ones hold pd.NA, which pandas' road stores as NULL
            plain = (not index or all(n is not None for n in data.index.names)) and all(
                isinstance(t, np.dtype) and t.kind in "biuf" for t in frame.dtypes)
            if plain and con.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?;",
                                     (str(table_name),)).fetchone():
                columns = _Columns([frame.iloc[:, j].to_numpy() for j in range(frame.shape[1])])
                inserted[0] = _insert_rows(con, table_name, list(frame.columns), columns, limit)
            else:
                data.to_sql(table_name, con, if_exists="append", index=index, method=insert_method)
        skipped = len(data) - inserted[0]
        if skipped:
            self.n_skipped_rows += skipped
        return skipped

    @transaction
    def update_data(self, table_name, data):
        """Replace the stored rows of ``table_name`` whose key (the identifier column) is in ``data`` and add
        the others, in one transaction; columns are matched by name."""
        self._wait_for_writes(raise_errors=True)
        tmp_table_name = "table_" + uuid.uuid4().hex
        table = _quote_identifier(table_name)
        tmp = _quote_identifier(tmp_table_name)
        key = _quote_identifier(self.index_col)
        columns = ", ".join(_quote_identifier(c) for c in data.columns)
        self._add(tmp_table_name, data, False)
        con = self._get_connection()
        drop = "DROP TABLE IF EXISTS " + tmp + ";"
        try:
            con.execute("DELETE FROM %s WHERE %s IN (SELECT %s FROM %s);" % (table, key, key, tmp))
            con.execute("INSERT INTO %s (%s) SELECT %s FROM %s;" % (table, columns, columns, tmp))
        except BaseException:
            with contextlib.suppress(sqlite3.Error):
                con.execute(drop)
            raise
        con.execute(drop)

    # ------------------------------------------------------------------------------------------------
    # Rows marked removed: their identifiers are kept in a table beside the dataset table, so the mark goes with the
    # database into a save; a database without that table has no row marked removed.

    @property
    def _removed_table(self):
        return "%s_removed" % (self.table_name,)

    @transaction
    def _remove(self, indices):
        """Mark the rows with these identifiers removed, recorded in the database before this returns."""
        ids = [int(i) for i in _as_id_array(indices)]
        self._wait_for_writes(raise_errors=True)
        con = self._get_connection()
        table, key = _quote_identifier(self._removed_table), _quote_identifier(self.index_col)
        con.execute("CREATE TABLE IF NOT EXISTS %s (%s INTEGER PRIMARY KEY);" % (table, key))
        con.executemany("INSERT OR IGNORE INTO %s (%s) VALUES (?);" % (table, key), [(i,) for i in ids])

    @transaction
    def _unremove(self, indices):
        """Take back the marks of the rows with these identifiers."""
        ids = [(int(i),) for i in _as_id_array(indices)]
        if not ids or not len(self._get_removed()):
            return
        self._wait_for_writes(raise_errors=True)
        con = self._get_connection()
        con.executemany("DELETE FROM %s WHERE %s = ?;" % (_quote_identifier(self._removed_table),
                                                           _quote_identifier(self.index_col)), ids)

    def _get_removed(self):
        """The identifiers marked removed, as the database holds them now (read each time: no copy to keep in step
        with transactions, a read of a few identifiers costs little beside the reads of rows)."""
        if not self.in_memory and not (self.db_file and os.path.isfile(self.db_file)):
            return np.empty(0, np.int64)
        with self._connection() as con:
            if not con.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?;",
                               (self._removed_table,)).fetchone():
                return np.empty(0, np.int64)
            rows = con.execute("SELECT %s FROM %s;" % (_quote_identifier(self.index_col),
                                                       _quote_identifier(self._removed_table))).fetchall()
        return np.array([r[0] for r in rows], dtype=np.int64)

    # ------------------------------------------------------------------------------------------------
    # The write queue

    def _commit(self):
        self._init_async_executor()

    def _close(self):
        self._commit()

    def _writer_executor(self):
        return self._async_executor

    def _settle(self):
        self._wait_for_writes(raise_errors=True)

    def _run_queued(self, write):
        """Run one queued ``write`` on the writer thread, whose transactions use the writer's connection."""
        self._local.writer = True
        write()

    def _writer_connection(self):
        if self._writer_con is None:
            self._writer_con = self._connect()
        return self._writer_con

    def _native_writer(self):
        """The writer thread's connection through SQLite's C interface, opened on first use; None where nodes
        take the `sqlite3` road: an in-memory database, a write off the writer thread or inside an open
        transaction, or no C interface found."""
        if not (_NATIVE and self._native_writes and not self.in_memory and self.db_file
                and getattr(self._local, "writer", False) and self._open_transaction() is None):
            return None
        if self._native_con is None:
            self._native_con = _NativeWriter(self.db_file, self.connection_timeout,
                                             self.MAX_QUERY_VARIABLES_NUMBER or 999, self.page_size)
        return self._native_con

    def _close_writer_connection(self):
        """Stop the folding thread and close the writer's connections; the last connection to a database file
        folds the write-ahead log into it and removes the log."""
        folder, self._folder = self._folder, None
        self._unfolded = 0
        if folder is not None:
            folder.close()
        con, self._writer_con = self._writer_con, None
        native, self._native_con = self._native_con, None
        try:
            if con is not None:
                con.close()
        finally:
            if native is not None:
                native.close()

    def _init_async_executor(self):
        """Drain the writer (wait for every queued write), raise a held write error, start a fresh writer."""
        if not self.async_save:
            return
        with self._queue_lock:
            executor = self._async_executor
            try:
                if executor:
                    executor.shutdown()
                self._close_writer_connection()
            finally:
                self._async_executor = DMThreadPoolExecutor(
                    max_workers=1, queue_maxsize=self.async_save_queue_maxsize
                )
            self._check_transaction_errors()

    def _handle_async_error(self, r):
        if not r or r.cancelled():
            return
        error = r.exception()
        if error:
            number = getattr(r, "number", self._queued)
            error._veltrane_write = number  # whose error it is, for `settle_deferred`
            with self._error_lock:
                if self._async_error is not None:
                    _chain_error(error, self._async_error)
                self._async_error = error
                self._failures.append((number, error, getattr(r, "write", None)))

    def _writes_numbered(self):
        return self._queued  # read without the queue's lock: a change begins on the caller's thread, which queues

    def _retry_failed_writes(self, after):
        """Write again, in order and on the writer, the failed writes numbered above ``after`` (each one
        transaction, so a failed one left nothing); returns those that fail again, as (number, error, rows), kept
        for the next try."""
        with self._queue_lock:
            self._wait_for_writes()
            with self._error_lock:
                held = [f for f in self._failures if f[0] > after and f[2] is not None]
                if not held:
                    return []
                self._failures = [f for f in self._failures if not (f[0] > after and f[2] is not None)]
                self._async_error = None  # told now, with the retry's outcome
            failing = []
            for number, _, write in held:
                write = _retryable(self, write)
                try:
                    self._async_executor.submit(self._run_queued, write).result()
                except Exception as e:
                    e._veltrane_write = number
                    failing.append((number, e, write))
            with self._error_lock:
                self._failures = sorted(self._failures + failing, key=lambda f: f[0])
            return [(n, e, _rows_of(self, w)) for n, e, w in failing]

    def _drop_failed_writes(self, after):
        with self._error_lock:
            self._failures = [f for f in self._failures if f[0] <= after]

    def _refuse_after_failed_write(self):
        """Raise a held write error before a new frame is queued; the error says the new frame was not stored."""
        with self._error_lock:
            error, self._async_error = self._async_error, None
        if error is None:
            return
        try:
            refusal = type(error)("%s (raised by an earlier queued write; this frame was not stored)" % error)
        except Exception:  # an error type that takes other arguments: raised as it is
            refusal = None
        if refusal is None:
            raise error
        raise refusal from error

    def _check_transaction_errors(self):
        with self._error_lock:
            error, self._async_error = self._async_error, None
        if error:
            raise error

    def _wait_for_writes(self, raise_errors=False):
        """Wait for the writes queued so far; with ``raise_errors``, raise a held write error.

        Skipped inside a transaction that holds its connection already: the writer could not proceed.
        """
        tx = self._open_transaction()
        if tx is not None and tx.con is not None:
            return
        executor = self._async_executor
        if self.async_save and executor is not None:
            executor.join()
        if raise_errors:
            self._check_transaction_errors()

    # ------------------------------------------------------------------------------------------------
    # Save and load

    def _save(self, save_dir):
        self._wait_for_writes(raise_errors=True)
        db_file = self.db_file
        name = pathlib.Path(db_file).name if db_file else self.schema_cls.default_db_file_name
        dest_file = pathlib.Path(save_dir, name)
        if self.in_memory:
            with self._connection() as con:
                _backup_to(con, dest_file)
        elif not _same_file(dest_file, db_file):
            with self._connection() as con:
                if self.copy_using_sqlite_backup:
                    _backup_to(con, dest_file)
                else:
                    self._copy_checkpointed(con, db_file, dest_file)
        self._db_file_bk = str(dest_file.name)

    @staticmethod
    def _copy_checkpointed(con, db_file, dest_file):
        """Copy the database file after moving every committed row from the WAL into it; a read transaction
        held during the copy keeps other connections from changing the file meanwhile."""
        busy = con.execute("PRAGMA wal_checkpoint(TRUNCATE);").fetchone()[0]
        if busy:  # another connection is reading: take a consistent snapshot instead
            _backup_to(con, dest_file)
            return
        con.execute("BEGIN;")
        try:
            con.execute("SELECT count(*) FROM sqlite_master;").fetchone()
            _copy_file_to(db_file, dest_file)
        finally:
            sqlite3.Connection.rollback(con)

    def _get_params(self, results):
        if self._db_file_bk:
            results["db_file"] = self._db_file_bk
            results["in_memory"] = False

    @classmethod
    def _load(cls, schema, working_directory, load_dir):
        name = _bare_db_name(schema.db_file)
        db_file = pathlib.Path(load_dir, name)
        if not db_file.is_file():
            raise FileNotFoundError(errno.ENOENT, "Saved database file not found", str(db_file))
        dataset_table = schema.dataset_schema.table_name
        check_sqlite_file(db_file, {dataset_table, dataset_table + "_removed", schema.data_schema.table_name})
        dest_file = pathlib.Path(working_directory, name)
        if not _same_file(db_file, dest_file):
            dest_file.parent.mkdir(parents=True, exist_ok=True)
            if cls.copy_using_sqlite_backup:
                con = _open_read_only(db_file)
                try:
                    _backup_to(con, dest_file)
                finally:
                    con.close()
            else:
                _copy_file_to(db_file, dest_file)
        schema.db_file = str(dest_file)
        schema.in_memory = False
        return cls(schema, working_directory=working_directory)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
