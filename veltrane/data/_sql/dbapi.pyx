"""The SQL data manager on a DB-API connection, and the statements every SQL manager of the package builds.

`DataManagerSql` implements the row hooks of `DataManagerBase` on top of a DB-API connection (question-mark
parameters); `veltrane.data.sql` is its public home. Beside it: identifiers quoted for SQL (`_quote_identifier`),
the most parameters one statement binds (`_query_variables_limit`), CREATE TABLE for a frame
(`_create_table_statement`) and INSERT OR IGNORE of many rows per statement (`_insert_rows`, bound column by column
from `_Columns`).
"""

import abc
import contextlib
import itertools
import sqlite3
from typing import Iterable, Union

import numpy as np
import pandas as pd
from cpython.list cimport PyList_New, PyList_SET_ITEM
from cpython.ref cimport Py_INCREF
from packaging.version import Version
from pandas.io.sql import SQLiteTable, pandasSQL_builder

from veltrane._argcheck import typed
from veltrane._docfill import fill_with
from veltrane.core._index_sets import ascending_unique
from veltrane.core.helpers import align_arrays_by_key
from veltrane.data.common import DMSchemaSql, Dataset
from veltrane.data._frames import OrigRows
from veltrane.data.manager import DataManagerBase, sql_name_key
from veltrane.utils import user_warning

# The most parameters SQLite binds per statement when the library cannot be asked (its compiled-in default).
_DEFAULT_VARIABLE_LIMIT_FROM_3_32 = 32766
# Rows one INSERT statement carries (SQLite versions before 3.8.8 refuse more than 500 rows of VALUES).
_ROWS_PER_INSERT = 500
# Integers of a smaller magnitude pass through a float64 and back unchanged (its 53-bit significand).
_FLOAT_EXACT_INTS = 2 ** 53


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


# the SQL type pandas declares for a column of numpy numbers, by the kind of its type
_NUMBER_TYPES = {"b": "INTEGER", "i": "INTEGER", "u": "INTEGER", "f": "REAL"}
# The names of numpy's number types, which pandas reads as those very types.
_NUMPY_NUMBER_NAMES = frozenset(
    ["bool"] + ["%s%d" % (kind, bits) for kind in ("int", "uint") for bits in (8, 16, 32, 64)]
    + ["float32", "float64"])


def _column_types(df, con):
    """(name, SQL type) of each column of ``df`` as pandas declares them for SQLite (on the connection ``con``), read
    off the numpy types where every column holds numpy numbers (no pass over the values, no table object), else
    through pandas' own description of the frame."""
    if all(isinstance(t, np.dtype) and t.kind in _NUMBER_TYPES for t in df.dtypes):
        return [(str(name), _NUMBER_TYPES[t.kind]) for name, t in zip(df.columns, df.dtypes)]
    table = SQLiteTable(name="_", frame=df, pandas_sql_engine=pandasSQL_builder(con), index=False)
    return [(name, sql_type) for name, sql_type, _ in table._get_column_names_and_types(table._sql_type_name)]


def _create_table_statement(con, table_name, df, keys, untyped=()):
    """CREATE TABLE on the connection ``con`` for the columns of the frame ``df`` (of the types pandas declares for
    them, `_column_types`), ``keys`` as its primary key.

    The columns named in ``untyped`` are declared without a type: SQLite then keeps each value as it is bound (an
    integer beside texts stays an integer, a text of digits a text). The statement is built here so every name, the
    key's included, is quoted (pandas leaves the key constraint's name unquoted).
    """
    untyped = {str(name) for name in untyped}
    columns = [
        _quote_identifier(name) + ("" if name in untyped else " " + sql_type) for name, sql_type in _column_types(df, con)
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
    per = _rows_per_statement(c, limit)
    head = "INSERT OR IGNORE INTO %s (%s) VALUES " % (
        _quote_identifier(table_name), ",".join(_quote_identifier(k) for k in columns))
    row = "(" + _placeholders(c) + ")"
    full = n - n % per
    inserted = 0
    if full:
        inserted += con.executemany(head + ",".join([row] * per), _row_blocks(values, full, per)).rowcount
    # the rows left over in statements of a power of two rows each, largest first: the connection caches a statement
    # per text, and these are a few whatever the counts written
    size = 1 << (per.bit_length() - 1)
    while full < n:
        if n - full >= size:
            inserted += con.execute(head + ",".join([row] * size), _flat_rows(values, full, full + size)).rowcount
            full += size
        size >>= 1
    return inserted


def _padded_ids(chunk, limit):
    """``chunk`` with its last identifier repeated up to the next power of two (at least 16, at most ``limit``)."""
    n = len(chunk)
    if n == 0:
        return chunk
    size = max(16, 1 << (n - 1).bit_length())
    if limit:
        size = min(size, limit)
    return chunk if size <= n else np.concatenate([chunk, np.repeat(chunk[-1:], size - n)])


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


def _sorted_ids(indices):
    """Row identifiers sorted, each once: those handed in that way already as they are (a sort of a hundred thousand
    identifiers costs more than the check)."""
    return ascending_unique(_as_id_array(indices))


def _id_spans(ids, gap=16, most=3):
    """Ranges (first, last) of the sorted unique identifiers ``ids``, a new one wherever two follow more than ``gap``
    apart, as an array of two columns; None where the ranges span more than ``most`` times as many identifiers as
    asked for, or an identifier a float does not hold exactly (the rows are then read by identifier)."""
    if not len(ids) or max(-int(ids[0]), int(ids[-1])) >= 2 ** 53:
        return None
    breaks = np.flatnonzero(np.diff(ids) > gap)
    firsts, lasts = ids[np.r_[0, breaks + 1]], ids[np.r_[breaks, len(ids) - 1]]
    if int((lasts - firsts).sum()) + len(firsts) > most * len(ids):
        return None
    return np.column_stack([firsts, lasts])


def _within_keys(con, table, key, ids):
    """The integer identifiers of ``ids`` between the smallest and largest key of ``table`` (two steps down its
    index): rows a stream's buffer let go of were mostly never moved from the blocks into the table, whose keys all
    lie below theirs; other identifiers as they are."""
    if ids.dtype.kind not in "iu" or not len(ids):
        return ids
    lo, hi = con.execute("SELECT MIN({0}), MAX({0}) FROM {1};".format(_quote_identifier(key),
                                                                   _quote_identifier(table))).fetchone()
    if lo is None:
        return ids[:0]
    if type(lo) is not int or type(hi) is not int:
        return ids
    return ids[(ids >= lo) & (ids <= hi)] if lo >= 0 or ids.dtype.kind == "i" else ids


# Ids read by identifier from which a read counts the table's rows between the first and last (`_read_spans`).
_WALK_FROM = 1024


def _read_spans(connection, table, key, ids):
    """The ranges of the sorted ``ids`` to read as ranges of ``table``'s key ``key``: those of `_id_spans`, else, for
    at least `_WALK_FROM` ids, the one range from the first to the last where the table holds at most three rows for
    each of them there (a walk along its pages, passing over the others, costs less than a search from its root for
    each id): ids far apart in number may be close in the table, whose rows between them were deleted (those a
    stream's buffer let go of); else None. ``connection``: a context manager that gives a connection to the table's
    database."""
    spans = _id_spans(ids)
    if spans is not None or len(ids) < _WALK_FROM or max(-int(ids[0]), int(ids[-1])) >= 2 ** 53:
        return spans
    most = 3 * len(ids)
    with connection() as con:  # counted up to one row more than that: a count of a large table would walk it whole
        held = con.execute("SELECT count(*) FROM (SELECT 1 FROM %s WHERE %s BETWEEN ? AND ? LIMIT ?);" % (
            _quote_identifier(table), _quote_identifier(key)), (int(ids[0]), int(ids[-1]), most + 1)).fetchone()[0]
    return np.array([[ids[0], ids[-1]]], dtype=np.int64) if held <= most else None


# The parameters of the table methods, shared by this class and the SQLite manager's own versions of them.
TABLE_DOC_BLOCKS = {
    "create_table_parameters": """\
Parameters
----------
table_name : str
    The table to create.
df : DataFrame
    A frame whose columns and types the table takes; its rows are not inserted.
keys : str or list of str, optional
    The column or columns of the primary key.""",
    "add_parameters": """\
Parameters
----------
table_name : str
    The table the rows go to.
data : DataFrame
    The rows, keyed by their index when ``index`` is true.
index : bool, default True
    Store the frame's index as a column (the key), as ``DataFrame.to_sql`` does.
async_mode : bool, default False
    Return once the write is queued, without waiting for it.""",
    "update_parameters": """\
Parameters
----------
table_name : str
    The table whose rows are replaced.
data : DataFrame
    The new rows, each with its key in the identifier column.""",
}


def fill_table_doc(func):
    """Fill the ``{name}`` lines of a table method's docstring with `TABLE_DOC_BLOCKS`."""
    return fill_with(TABLE_DOC_BLOCKS, func)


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

    @fill_table_doc
    @abc.abstractmethod
    def create_table_from_df(self, table_name, df, keys=None):
        """Create ``table_name`` with the columns and types of ``df``, ``keys`` (a name or a list) as its key.

        {create_table_parameters}
        """

    @fill_table_doc
    def add(self, table_name, data, index=True, *, async_mode=False):
        """Append the rows of ``data`` to ``table_name``, skipping rows whose key is stored already.

        {add_parameters}
        """
        raise NotImplementedError

    @fill_table_doc
    def update_data(self, table_name, data):
        """Replace the stored rows of ``table_name`` that share a key with a row of ``data`` (an upsert).

        {update_parameters}
        """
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
        casting an untyped frame): a column of numpy's numbers as an empty array of its type, others as an empty
        series of theirs."""
        return pd.DataFrame({c.name: np.empty(0, c.dtype) if c.dtype in _NUMPY_NUMBER_NAMES
                             else pd.Series([], dtype=c.dtype) for c in self.dataset_schema.columns})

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
        return self._stream_query(self._table_query(condition), chunk_size)

    def _table_query(self, condition):
        """The query of the dataset table's rows (those meeting ``condition``)."""
        text = "SELECT * FROM " + _quote_identifier(self.table_name)
        return text + " WHERE " + condition if condition else text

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
        orig = self._orig_frame_of_columns(dataset.orig, dataset.orig_target) if isinstance(
            dataset.orig, OrigRows) else None
        if orig is not None:
            # every column of the matrix of such rows was one of objects: the table declares them so when it is made
            orig.attrs["object_columns"] = list(orig.columns)
            orig[data_schema.index_col] = dataset.ind
            return orig
        orig = pd.DataFrame(
            self._np_column_stack(dataset.orig, dataset.orig_target),
            columns=None if columns is None else [c.name for c in columns],
        )
        orig[data_schema.index_col] = dataset.ind
        return orig

    def _query_params_to_chunks(self, indices):
        """Identifiers in chunks of nearly equal length, none longer than `MAX_QUERY_VARIABLES_NUMBER`, each
        padded with its last identifier to a power of two (at least 16, at most the limit): a list after ``IN``
        reads the same with repeats, and the statements a connection caches stay a few whatever the counts asked
        (one text per count would fill its cache with statements of up to the limit's parameters)."""
        array = _as_id_array(indices)
        limit = self.MAX_QUERY_VARIABLES_NUMBER
        chunks = np.array_split(array, len(array) // limit + 1) if limit and len(array) > limit else [array]
        return [_padded_ids(chunk, limit) for chunk in chunks]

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

    def _read_cells_by_ids(self, table_name, id_col, indices):
        """The rows `_read_by_ids` reads, each column a column of objects holding the cells as stored (an integer
        stays one beside texts and missing cells, where pandas' reading makes it a float or leaves a text of it);
        the identifier column as pandas infers it. None when the table is not made."""
        self._wait_for_writes()
        base = "SELECT * FROM " + _quote_identifier(table_name)
        rows = []
        with self._connection() as con:
            if not pandasSQL_builder(con).has_table(table_name):
                return None
            cursor = con.cursor()
            try:
                if indices is None:
                    cursor.execute(base)
                    rows = cursor.fetchall()
                else:
                    head = base + " WHERE " + _quote_identifier(id_col) + " IN ("
                    for chunk in self._query_params_to_chunks(indices):
                        cursor.execute(head + _placeholders(len(chunk)) + ")", chunk.tolist())
                        rows += cursor.fetchall()
                names = [d[0] for d in cursor.description]
            finally:
                cursor.close()
        cells = np.empty((len(rows), len(names)), dtype=object)
        if rows:
            cells[:] = rows
        frame = pd.DataFrame({name: pd.Series(cells[:, j], dtype=object) for j, name in enumerate(names)})
        frame[id_col] = frame[id_col].infer_objects()
        return frame

    def _read_real_by_ids(self, table_name, id_col, indices):
        """The frame `_read_by_ids` gives (indexed by ``id_col``) for a SQLite table of an integer ``id_col`` and
        INTEGER or REAL columns, made from one float block of the fetched rows instead of converting them cell by
        cell; None where that frame could differ, for `_read_by_ids` to read the rows: another connection, another
        column type, a value that is not a number, a column without a value in the rows read (a frame gives it as
        objects), or an integer beyond those a float holds exactly.

        A frame's column is int64 where every value read is an integer, float64 (missing values NaN) otherwise;
        an INTEGER column keeps a value as a real only when it has a fraction or no exact integer form."""
        if indices is None:
            return None
        self._wait_for_writes()
        with self._connection() as con:
            if not isinstance(con, sqlite3.Connection):
                return None
            declared = con.execute("PRAGMA table_info(" + _quote_identifier(table_name) + ")").fetchall()
            names = [c[1] for c in declared]
            kinds = [c[2].upper() for c in declared]
            if (not names or names[0] != id_col or kinds[0] != "INTEGER"
                    or any(k not in ("INTEGER", "REAL") for k in kinds)):
                return None
            head = "SELECT * FROM " + _quote_identifier(table_name) + " WHERE " + _quote_identifier(id_col) + " IN ("
            block = self._numeric_rows(table_name, id_col, indices, len(names))
            if block is None:
                rows = []
                for chunk in self._query_params_to_chunks(indices):
                    rows += con.execute(head + _placeholders(len(chunk)) + ")", chunk.tolist()).fetchall()
                if not rows:
                    return None
                try:
                    block = np.array(rows, dtype=np.float64)  # None (SQL NULL) becomes NaN, as in a float column
                except (TypeError, ValueError):
                    return None
        if not len(block) or block.ndim != 2 or block.shape[1] != len(names):
            return None
        missing = np.isnan(block)
        if missing.all(axis=0).any():
            return None
        columns = {}
        for j, (name, kind) in enumerate(zip(names, kinds)):
            values = block[:, j]
            if kind == "INTEGER" and not missing[:, j].any() and np.array_equal(values, np.trunc(values)):
                if np.abs(values).max() >= _FLOAT_EXACT_INTS:
                    return None
                values = values.astype(np.int64)
            columns[name] = values
        ids = pd.Index(columns.pop(id_col), name=id_col)
        if ids.dtype != np.int64:
            return None
        return pd.DataFrame(columns, index=ids)

    def _numeric_rows(self, table_name, id_col, indices, n_columns):
        """The rows of ``table_name`` (``n_columns`` columns, ``id_col`` the first) whose identifier is in
        ``indices``, in identifier order, as one float64 matrix (SQL NULL as NaN) read without a Python object a
        value; None where this manager has no such road (the caller fetches the rows)."""
        return None

    def _get_by_index(
        self, indices: Iterable, as_df=False, with_props=False, with_removed=False
    ) -> Union[pd.DataFrame, tuple]:
        index_col = self.index_col
        table_name = self.schema.dataset_schema.table_name
        frame = self._read_real_by_ids(table_name, index_col, indices)
        if frame is None:
            frame = self._read_by_ids(table_name, index_col, indices, index_col,
                                      empty=lambda: self._empty_dataset_frame().set_index(index_col))
        if not with_removed:
            frame = self._without_removed(frame, frame.index)
        return frame if as_df else self.df_to_dataset(frame)

    def _get_orig_by_index(self, indices: Iterable, with_index=False, with_removed=False):
        data_schema = self.schema.data_schema
        frame = self._read_cells_by_ids(data_schema.table_name, data_schema.index_col, indices)
        if frame is None:
            return None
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


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())

# The manager's public home is `veltrane.data.sql`: help() and pickles name it there, as they did before it moved.
DataManagerSql.__module__ = "veltrane.data.sql"
