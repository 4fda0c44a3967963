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

This module holds `DataManagerSqlite` and its write queue; `DataManagerSql` and the statements both managers build
live in `_sql.dbapi`, the connections, transactions and file copies in `_sql.files`, the node rows kept in blocks
beside the table in `_sql.blocks`, the writer's road through SQLite's C interface in `_sql.sqlite_writer`.
"""

import contextlib
import errno
import functools
import os
import pathlib
import sqlite3
import threading
import uuid

import numpy as np
import pandas as pd

from veltrane._files import full_disk_error
from veltrane.data._frames import OrigRows
from veltrane.data.helpers import FrameRows
from veltrane.data._sql.blocks import _BlockRows, _keeps_blocks
from veltrane.data._sql.child_readers import ChildReaders
from veltrane.data._sql.dbapi import (
    DataManagerSql, _Columns, _as_id_array, _create_table_statement, _insert_rows, _library_variable_limit,
    fill_table_doc, _placeholders, _query_variables_limit, _quote_identifier, _read_spans, _selected, _sorted_ids, _within_keys,
    sqlite_version,
)
from veltrane.data._sql.files import (
    _SqliteConnection, _Transaction, _backup_to, _bare_db_name, _chain_error, _copy_file_to, _open_read_only,
    _parent_uri, _set_wal_mode,
)
from veltrane.data._sql.sqlite_writer import (
    _LOG_LIMIT, _NATIVE, _Folder, _NativeWriter, _NodeArrays, _native_read_reals,
)
from veltrane.data.common import DMSchemaSqlite, Dataset
from veltrane.data.helpers import DMThreadPoolExecutor, transaction
from veltrane.data.utils import same_file as _same_file

__all__ = ["DataManagerSql", "DataManagerSqlite", "sqlite_version"]


# The rowid column of the pages of an in-memory read (dropped before a frame is handed on).
_PAGE_KEY = "_veltrane_page_rowid_"


def _rows_of(manager, write):
    """The rows a queued write stores (0 for other writes)."""
    if isinstance(write, functools.partial) and write.func in (manager._write_node, manager._add):
        return len(write.args[0] if write.func == manager._write_node else write.args[1])
    return 0


class DataManagerSqlite(_BlockRows, DataManagerSql):
    """The SQL data manager on the interpreter's built-in `sqlite3` library.

    Rows live in one database file (``schema.db_file``, by default "data.db" in the working directory) or,
    with ``schema.in_memory``, in a private in-memory database that lives as long as the manager. Writes
    (`add`) go through one background writer thread while `async_save` is true; the error of a failed
    queued write is raised on the caller's thread by the next `commit`, `close` or non-asynchronous `add`,
    and no new write is accepted while it is pending. Each frame is written in one transaction. Reads,
    replacements and saves first wait for the writes queued before them. The writer keeps its connection to the
    database file for the writes queued until the next `commit` (or `close`), which closes it once they are
    done: SQLite then folds the write-ahead log into the file. A thread beside the writer folds the log into the file
    as it grows (`_Folder`). A database file the manager makes has pages of `page_size` bytes.

    A node's rows are kept one way, chosen by what they are (the module `_sql.blocks` says more): rows whose every
    column is a number of the dataset table's type (integers for an INTEGER column, numbers for a REAL one) are kept
    by the writer as one block of columns in a scratch file (`_RowBlocks`): one write of their bytes, no b-tree insert
    and no log. Any other node (a column of text or objects, an in-memory database), and the original rows kept
    beside a node, go into the tables, inserted by SQLite from prepared statements, bound through SQLite's C
    interface (in the library `sqlite3` loaded) with the interpreter lock released where the values allow it, else
    through `sqlite3`. Reads by identifier read the blocks beside the table (the table's row first); a
    replacement puts the new rows into the table and lets the blocks' old copies go (`update_data`); an operation
    that needs the table whole (a read of every row, a save, any write other than a node's or a deletion) first has
    the writer insert the blocks' rows into it, in the order they came (`_fold_blocks`). A manager whose files are
    removed next (`discard`) lets its blocks go unwritten.

    Parameters
    ----------
    schema : DMSchemaSqlite, optional
        Where and how the rows are stored (database file, in-memory database, page size); a default
        `DMSchemaSqlite` when not given.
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
    stores_frame_rows = True  # numbers bound from their arrays, text from its objects (`_dataset_column_arrays`)
    most_blocks = 256  # blocks held at most: beyond, the smallest are written anew as one (`_RowBlocks.compact`)
    fold_bytes = 4 << 20  # node rows written between two folds of the log into the file (`_fold_as_it_grows`)
    connection_timeout = 1800
    # bytes a page of a database file this manager makes (a file made before keeps its own, and SQLite reads any):
    # large pages make fewer, cheaper b-tree steps for inserts and folds of the log; a file takes a page a table
    page_size = 65536

    def __init__(self, schema=None, **kwargs):
        super().__init__(schema, **kwargs)
        self._db_file_bk = None
        self._async_executor = None
        self._writer_con = None  # the writer thread's connection to a database file, kept between queued writes
        self._native_con = None  # its connection through SQLite's C interface, for node rows (`_native_writer`)
        self._shape = None  # the dataset table's `_TableShape` once read (`_dataset_shape`)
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
        self._blocks = None  # node rows not in the table yet (`_row_blocks`)
        self._discarding = False  # the files are removed once closed (`_discard`)
        self._children = ChildReaders()  # forked children that may read rows let go of since (`_delete_rows`)
        self._undoing = False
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
        elif schema.db_file and self.forked_copy():  # the parent's file, read only
            return sqlite3.connect(_parent_uri(schema.db_file), uri=True, **options)
        elif schema.db_file:
            pathlib.Path(schema.db_file).parent.mkdir(parents=True, exist_ok=True)
            con = sqlite3.connect(schema.db_file, **options)
            con.execute("PRAGMA page_size=%d;" % self.page_size)  # a new file only, before the log writes its header
        else:
            raise RuntimeError("Cannot connect to database. Either in_memory or db_file are required")
        _set_wal_mode(con, self.connection_timeout)
        # The working file is flushed to disk by no commit nor fold of the log (see `WORKING_FILE_SYNC` in
        # sqlite_rows.hpp): a save flushes every file it writes before its manifest names them.
        con.execute("PRAGMA synchronous=OFF;")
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
            self._fold_blocks()
            if self._holds_blocks():  # a forked child's: the rows its parent holds in blocks are read beside the table
                yield from self._stream_with_blocks(condition, chunk_size)
            else:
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
    @fill_table_doc
    def create_table_from_df(self, table_name, df, keys=None):
        """Create ``table_name`` with the columns and types of ``df``, dropping a table of that name.

        {create_table_parameters}
        """
        self._wait_for_writes(raise_errors=True)
        self._create_table(table_name, df, keys)

    def _prepare_schema(self):
        """Make the dataset table. For a database file written by the writer thread the table is made there, as
        the first queued write: the build goes on meanwhile (opening the new file and committing the table take
        tens of milliseconds, which the first leaves are built beside), every node queued later finds the table,
        and a failure is raised as that of any queued write (by the next `commit`, or refusing the next node).
        Until the table is made, no node's rows go to a block (`_dataset_shape`)."""
        if not self._queues_writes_to_file():
            DataManagerSql._prepare_schema(self)
            return
        self._check_distinct_column_names()
        make = functools.partial(self._create_queued_table, self.table_name, self._empty_dataset_frame(),
                                 self.index_col)
        with self._definitions_lock:
            self._shape = None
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
            self._shape = None

    def _create_table(self, table_name, df, keys):
        """The body of `create_table_from_df`, inside a transaction of the calling thread."""
        with self._definitions_lock:
            self._shape = None
        con = self._get_connection()
        con.execute("DROP TABLE IF EXISTS %s;" % _quote_identifier(table_name))
        # the original rows keep each cell of a column of objects as it was given (see `_create_table_statement`)
        orig = self.schema.save_orig and table_name == self.schema.data_schema.table_name
        untyped = (df.attrs.get("object_columns") or [c for c in df.columns if df[c].dtype == object]) if orig else ()
        con.execute(_create_table_statement(con, table_name, df, keys, untyped))
        if table_name == self.table_name:  # a dataset table made afresh has no row marked removed, nor in blocks
            con.execute("DROP TABLE IF EXISTS %s;" % _quote_identifier(self._removed_table))
            if self._blocks is not None:
                self._blocks.clear()

    @transaction
    def _ensure_table(self, table_name, df, keys):
        self._wait_for_writes(raise_errors=True)
        if not self.exists(table_name):
            self.create_table_from_df(table_name, df, keys=keys)

    def exists(self, table_name) -> bool:
        """Tell whether a table exists.

        Parameters
        ----------
        table_name : str
            The table's name.

        Returns
        -------
        bool
            Whether the database holds a table of that name.
        """
        self._wait_for_writes()
        with self._connection() as con:
            row = con.execute(
                "SELECT name FROM sqlite_master WHERE type='table' AND name=?;", (str(table_name),)
            ).fetchone()
        return row is not None

    @transaction
    @fill_table_doc
    def add(self, table_name, data, index=True, *, async_mode=False):
        """Append the rows of ``data`` to ``table_name`` in one transaction, skipping rows stored already.

        Rows whose key is stored already are counted in ``n_skipped_rows``. With `async_save` the write is queued
        on the writer thread; unless ``async_mode`` is true, ``add`` then waits for it and every write queued
        before it. The frame is copied when queued.

        {add_parameters}
        """
        if self.async_save:
            data = data.copy(deep=True)
        self._queue(functools.partial(self._add, table_name, data, index), async_mode)
        return None

    def _save_selected_samples(self, dataset, indices, async_mode=False, node_id=None, is_buffer=False):
        """Queue the node's rows (and original rows) as one write: one transaction."""
        self._save_prepared_samples(self._prepare_samples(dataset, indices, async_mode), async_mode)

    def _prepare_samples(self, dataset, indices, async_mode=False, fixed_rows=False):
        """The write of a node's rows: their frames, made on the caller's thread (the leaf layer's workers, side by
        side) so the writer thread only stores them.

        Numeric rows stay the arrays they are (`_NodeArrays`): kept in a block or bound from them in place, their
        frame is made only for the `sqlite3` connection. A queued write reads the caller's arrays as they are when
        it runs: they are copied here, unless they are fresh (rows picked by ``indices``) or ``fixed_rows`` says
        nothing writes them again."""
        dataset = _selected(dataset, indices)
        if indices is None and self.async_save and not fixed_rows:
            dataset = Dataset(*(None if f is None else f.copy() if isinstance(f, (OrigRows, FrameRows))
                                else np.array(f, copy=True)
                                for f in dataset))
        orig = self._orig_frame(dataset) if self.schema.save_orig else None
        fields = (dataset.ind, dataset.X, dataset.y, dataset.props)
        frame = _NodeArrays.of(self._dataset_column_arrays(*fields), functools.partial(self._dataset_to_df, *fields))
        if frame is None:
            frame = self._dataset_to_df(*fields)
        return functools.partial(self._write_node, frame, orig)

    def _save_prepared_samples(self, prepared, async_mode=False, node_id=None, is_buffer=False):
        self._queue(prepared, async_mode)

    def _node_blocks(self, frame, orig):
        blocks = [] if frame is None else [(self.table_name, frame)]
        if orig is not None:
            blocks.append((self.schema.data_schema.table_name, orig))
        return blocks

    def _write_node(self, frame, orig):
        """Store a node's rows (``frame``, the identifier a column) and original rows: in a block where they may be
        (`_kept_in_block`), else in the tables (`_write_node_table`), after the rows held in blocks."""
        if self._kept_in_block(frame, orig):
            return
        self._fold_now()
        self._write_node_table(frame, orig)

    def _write_node_table(self, frame, orig):
        """Store a node's rows (``frame``, the identifier a column; None: none) and original rows in the tables, in
        one transaction.

        The writer thread binds them through SQLite's C interface where it can (`_native_writer`); otherwise, and for
        a node holding values only `sqlite3` binds or bound for a table still to be made, they take the `sqlite3`
        connection.
        """
        native = self._native_writer()
        if native is not None:
            blocks = self._node_blocks(frame, orig)
            inserted = native.write(blocks)
            if inserted is not None:
                skipped = sum(len(f) for _, f in blocks) - sum(inserted)
                if skipped:
                    self.n_skipped_rows += skipped
                self._fold_as_it_grows(blocks)
                return
        self._write_node_sqlite3(None if frame is None else _NodeArrays.frame_of(frame).set_index(self.index_col),
                                 orig)

    def _fold_as_it_grows(self, blocks=()):
        """Once about `fold_bytes` of node rows were written since the last fold, or the write-ahead log holds more
        than a quarter of the database file (and over `_LOG_LIMIT`), ask the folding thread to fold the log into
        the file, beside the writer: `commit` then has little left to fold (a build's whole log folded and flushed at
        its end would sit on the writer's path), and the log of a stream of small writes (a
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
        if frame is not None:
            self._add(self.table_name, frame)
        if orig is not None:
            data_schema = self.schema.data_schema
            self._ensure_table(data_schema.table_name, orig, data_schema.index_col)
            self._add(data_schema.table_name, orig, False)

    @transaction
    def _put_orig(self, frame):
        """Write the original rows of ``frame`` over those stored with the same identifiers, in one transaction."""
        self._wait_for_writes(raise_errors=True)
        data_schema = self.schema.data_schema
        con = self._get_connection()
        head = "DELETE FROM %s WHERE %s IN (" % (_quote_identifier(data_schema.table_name),
                                                _quote_identifier(data_schema.index_col))
        for chunk in self._query_params_to_chunks(frame[data_schema.index_col].to_numpy()):
            con.execute(head + _placeholders(len(chunk)) + ");", chunk.tolist())
        self._add(data_schema.table_name, frame, False)

    def _delete_rows(self, ids):
        """Queue the deletion of the rows (and original rows) with these identifiers, in one transaction. Rows of
        the tables let go of wait while a forked child may read them (its copy of the service may name them); rows of
        a change being undone were written after any child's fork and go at once. Rows held in blocks go at once: what
        marks them deleted is this process's own, and the bytes a child reads are never written again."""
        ids = _as_id_array(ids)
        from_tables = ids if self._undoing else self._children.deletable(ids)
        if from_tables is None:  # held back for the children
            from_tables = ids[:0]
        self._queue(functools.partial(self._delete_rows_now, ids, from_tables), async_mode=True)

    def _undo_saves(self, node_ids, change):
        self._undoing = True
        try:
            return super()._undo_saves(node_ids, change)
        finally:
            self._undoing = False

    def _delete_rows_now(self, ids, from_tables=None):
        """Delete the rows with identifiers ``from_tables`` (default ``ids``) from the tables, then those with
        identifiers ``ids`` from the blocks (which the table takes once most of their rows are gone)."""
        from_tables = ids if from_tables is None else from_tables
        if len(from_tables):
            self._delete_table_rows(from_tables)
        if len(ids):
            self._drop_from_blocks(ids)

    @transaction
    def _delete_table_rows(self, ids):
        con = self._get_connection()
        tables = [(self.table_name, self.index_col)]
        if self.schema.save_orig:
            tables.append((self.schema.data_schema.table_name, self.schema.data_schema.index_col))
        for table, key in tables:
            if not con.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?;", (str(table),)).fetchone():
                continue
            held = _within_keys(con, table, key, ids)
            head = "DELETE FROM " + _quote_identifier(table) + " WHERE " + _quote_identifier(key) + " IN ("
            for chunk in self._query_params_to_chunks(held) if len(held) else ():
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
    @fill_table_doc
    def update_data(self, table_name, data):
        """Replace the stored rows of ``table_name`` that share a key with a row of ``data``; add the others.

        One transaction; the key is the identifier column, and columns are matched by name. Rows of the dataset table held in blocks stay there: the new rows go into the table, whose row every read
        takes before a block's, and once the transaction is committed the blocks let their old copies go (a rollback
        leaves them as they were). Another table is replaced once the table has taken the blocks.

        {update_parameters}
        """
        self._wait_for_writes(raise_errors=True)
        if table_name != self.table_name:
            self._fold_blocks()
        elif self._holds_blocks():
            ids = data[self.index_col].to_numpy()
            self._open_transaction().committed.append(lambda: self._blocks.drop(ids))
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

    def _numeric_rows(self, table_name, id_col, indices, n_columns):
        """Read through SQLite's C interface on a connection of its own (`_native_read_reals`), where that sees what
        this thread's reads see: a database file of this process, outside a transaction of this thread (whose writes
        only its own connection sees). Identifiers that lie close together (a node's rows: most of a chunk's
        consecutive ids) are read as ranges of the table's key, a walk along its pages instead of a search from its
        root for each one, and the rows not asked for left out. None where a value is text, for the caller to read
        it as it is."""
        if not (_NATIVE and self.db_file and not self.in_memory and not self.forked_copy()
                and self._open_transaction() is None):
            return None
        ids = _sorted_ids(indices)
        if ids.dtype.kind not in "iu" or (len(ids) and int(ids[-1]) >= 2 ** 63):  # bound as they are, not as int64
            return None
        select = "SELECT * FROM %s WHERE %s " % (_quote_identifier(table_name), _quote_identifier(id_col))
        spans = _read_spans(self._connection, table_name, id_col, ids)
        if spans is not None:
            return _native_read_reals(self.db_file, self.connection_timeout,
                                      select + "BETWEEN ? AND ? ORDER BY %s;" % _quote_identifier(id_col), spans,
                                      n_columns, ids)
        blocks = []
        for chunk in self._query_params_to_chunks(ids):
            block = _native_read_reals(self.db_file, self.connection_timeout,
                                       select + "IN (" + _placeholders(len(chunk)) + ");", chunk.reshape(1, -1),
                                       n_columns)
            if block is None:
                return None
            blocks.append(block)
        return blocks[0] if len(blocks) == 1 else np.concatenate(blocks)

    def _get_by_index(self, indices, as_df=False, with_props=False, with_removed=False):
        """Rows by identifier (every row when ``indices`` is None), from the table and the blocks alike (`_RowBlocks`):
        the table's row where it holds one, else the first block's; in identifier order."""
        if indices is None:
            self._fold_blocks()
        else:
            self._wait_for_writes()
        if not self._holds_blocks():
            return DataManagerSql._get_by_index(self, indices, as_df, with_props, with_removed)
        frame = self._read_with_blocks(None if indices is None else _sorted_ids(indices))
        if not with_removed:
            frame = self._without_removed(frame, frame.index)
        return frame if as_df else self.df_to_dataset(frame)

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
        if not ids or not self._has_removed_table():
            return
        self._wait_for_writes(raise_errors=True)
        con = self._get_connection()
        con.executemany("DELETE FROM %s WHERE %s = ?;" % (_quote_identifier(self._removed_table),
                                                          _quote_identifier(self.index_col)), ids)

    def _has_removed_table(self):
        if not self.in_memory and not (self.db_file and os.path.isfile(self.db_file)):
            return False
        with self._connection() as con:
            return con.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?;",
                               (self._removed_table,)).fetchone() is not None

    def _removed_among(self, indices):
        """Those of the identifiers ``indices`` marked removed: each looked up in the table of marks, so a change
        costs its own identifiers, not every row removed before it."""
        ids = _as_id_array(indices)
        if not len(ids) or ids.dtype.kind not in "iu" or not self._has_removed_table():
            return np.empty(0, np.int64)
        head = "SELECT %s FROM %s WHERE %s IN (" % (_quote_identifier(self.index_col),
                                                    _quote_identifier(self._removed_table),
                                                    _quote_identifier(self.index_col))
        found = []
        with self._connection() as con:
            for chunk in self._query_params_to_chunks(ids):
                found.extend(r[0] for r in con.execute(head + _placeholders(len(chunk)) + ");", chunk.tolist()))
        return np.unique(np.array(found, dtype=np.int64))

    def _get_removed(self):
        """The identifiers marked removed, as the database holds them now (read each time: no copy to keep in step
        with transactions, a read of a few identifiers costs little beside the reads of rows)."""
        if not self._has_removed_table():
            return np.empty(0, np.int64)
        with self._connection() as con:
            rows = con.execute("SELECT %s FROM %s;" % (_quote_identifier(self.index_col),
                                                       _quote_identifier(self._removed_table))).fetchall()
        return np.array([r[0] for r in rows], dtype=np.int64)

    # ------------------------------------------------------------------------------------------------
    # The write queue

    def _commit(self):
        self._init_async_executor()

    def _close(self):
        if not self._discarding:
            self._fold_blocks()  # the file holds every row once closed
        self._commit()
        if self._discarding and self._blocks is not None:
            self._blocks.clear()

    def _discard(self):
        """Say that the manager's files are removed once it is closed (a dropped service, the end of the
        interpreter): `close` then writes nothing more into them, and the rows held in blocks are let go unwritten."""
        self._discarding = True

    def _writer_executor(self):
        return self._async_executor

    def _settle(self):
        held = self._children.released()  # rows of the tables let go of while a child could read them
        if held is not None:
            self._queue(functools.partial(self._delete_rows_now, held[:0], held), async_mode=True)
        self._wait_for_writes(raise_errors=True)

    def _run_queued(self, write):
        """Run one queued ``write`` on the writer thread, whose transactions use the writer's connection."""
        self._local.writer = True
        if self._holds_blocks() and not _keeps_blocks(self, write):
            self._fold_now()
        write()

    def _writer_connection(self):
        if self._writer_con is None:
            self._writer_con = self._connect()
        return self._writer_con

    def _native_writer(self):
        """The writer thread's connection through SQLite's C interface, opened on first use; None where nodes
        take the `sqlite3` road: an in-memory database, a write off the writer thread or inside an open
        transaction, or no C interface found."""
        if not (_NATIVE and not self.in_memory and self.db_file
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
            error = full_disk_error(error, self.db_file or self.working_directory) or error  # says which disk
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
        """Copy the database into ``save_dir``: the rows held in blocks are written into the copy alone (the working
        file is not changed by a save), and into the working file only where the save is that file itself."""
        self._wait_for_writes(raise_errors=True)
        db_file = self.db_file
        name = pathlib.Path(db_file).name if db_file else self.schema_cls.default_db_file_name
        dest_file = pathlib.Path(save_dir, name)
        if self.in_memory:
            with self._connection() as con:
                _backup_to(con, dest_file)
        elif _same_file(dest_file, db_file):
            self._fold_blocks()
        else:
            with self._queue_lock, self._connection() as con:  # no write queued meanwhile
                self._wait_for_writes(raise_errors=True)
                if self._holds_blocks():
                    _backup_to(con, dest_file, fill=self._insert_blocks_into)
                elif self.copy_using_sqlite_backup:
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
        from veltrane.data._save_checks import check_sqlite_file  # with h5py: loaded when a save is read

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
