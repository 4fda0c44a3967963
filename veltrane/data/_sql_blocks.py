"""Node rows of the SQLite data manager kept as blocks of columns in a scratch file until the table takes them.

`_RowBlocks` holds the blocks (one write of a node's bytes, no b-tree insert, no write-ahead log); `_BlockRows` is
the manager's side of them: which node goes to a block, reads by identifier beside the table, the table taking the
blocks (in the order they came) before any operation that needs it whole, deletions in place, and a forked child's
whole reads and saves, which take its parent's blocks without changing its parent's files.
"""

import contextlib
import functools
import mmap
import os
import sqlite3
import tempfile
import threading

import numpy as np
import pandas as pd

from veltrane.core._index_sets import ascending_unique, in_sorted
from veltrane.data._sql_dbapi import DataManagerSql, _Columns, _insert_rows, _quote_identifier
from veltrane.data._sql_files import _parent_uri
from veltrane.data._sqlite_writer import _NodeArrays


def _keeps_blocks(manager, write):
    """Whether a queued write may run while node rows wait in blocks: a node's rows (the next block, or after the
    blocks), a deletion (applied to the blocks too) and the fold itself; any other write finds the table whole."""
    if isinstance(write, functools.partial):
        return write.func in (manager._write_node, manager._delete_rows_now)
    return write == manager._fold_now


def _rows_of_columns(arrays, j):
    """The matrix whose columns, in order, are ``arrays[j:]`` from ``j`` on (views of one matrix of rows, as a node's
    features are), or None where ``arrays[j]`` is not its first column."""
    base = getattr(arrays[j], "base", None)
    if not (isinstance(base, np.ndarray) and base.ndim == 2 and base.flags.c_contiguous and base.shape[1] > 1
            and j + base.shape[1] <= len(arrays)):
        return None
    start = base.__array_interface__["data"][0]
    for i in range(base.shape[1]):
        a = arrays[j + i]
        if (a.base is not base or a.dtype != base.dtype or a.shape != (base.shape[0],)
                or a.strides != (base.strides[0],) or a.__array_interface__["data"][0] != start + i * base.itemsize):
            return None
    return base


def _span_of(ids, block):
    """The positions [a, b) of the sorted identifiers ``ids`` within ``block``'s span of identifiers (its largest
    may be the largest int64)."""
    return (int(np.searchsorted(ids, block.lo, side="left")), int(np.searchsorted(ids, block.hi, side="right")))


class _Block:
    """One node's rows in a `_RowBlocks` file: ``n`` rows, each column's values one after another from its offset;
    the identifiers (column ``key``) span ``lo`` to ``hi``, in increasing order where ``ordered``; ``reals`` marks the
    columns read as floats (the others as integers); ``dropped`` marks rows deleted since (None: none)."""

    __slots__ = ("file", "n", "lo", "hi", "ordered", "names", "dtypes", "offsets", "strides", "key", "reals",
                 "dropped")

    def __init__(self, file, n, lo, hi, ordered, names, dtypes, offsets, strides, key, reals):
        self.file = file
        self.ordered = ordered
        self.strides = strides
        self.reals = reals
        self.n = n
        self.lo = lo
        self.hi = hi
        self.names = names
        self.dtypes = dtypes
        self.offsets = offsets
        self.key = key
        self.dropped = None


class _RowBlocks:
    """Node rows kept as they were handed over, one block of columns per node, in a scratch file of their own (made
    beside the database file and removed from the folder as it is made, so nothing is left behind whatever ends the
    process): storing a node costs one write of its bytes, without the table's b-tree or the write-ahead log.

    Blocks are read by identifier (`take`), in the order they were stored (the first block holding an identifier
    gives its row, as INSERT OR IGNORE into the table would), and handed to the table in that order when an operation
    needs the table whole (`pop`). A forked child keeps its parent's blocks to read (the file is shared, and the
    parent only appends to it or starts another); a block the child stores goes to a file of its own.
    """

    def __init__(self, folder):
        self._folder = folder
        self._file = None  # the file new blocks go to
        self._pid = None  # the process that made it
        self._end = 0  # where the next block starts in it
        self._lock = threading.Lock()
        self._maps = {}  # file -> a read-only mapping of it, made again once a block ends beyond it
        self._maps_lock = threading.Lock()
        self.entries = []

    def __len__(self):
        return len(self.entries)

    def outgrown(self, most):
        """Whether more than ``most`` blocks are held, or the rows deleted from them outnumber those kept: the table
        should take them (the file and the reads then stay the size of what is kept)."""
        return self.outgrown_first(most) > 0

    def outgrown_first(self, most):
        """How many of the first blocks the table should take for the others not to be outgrown (see `outgrown`): 0
        when they are not. The rows a stream's buffer let go of lie in its first blocks, and the buffer's rows still
        held in the last ones, which the table need not take (most of them are let go of later too)."""
        with self._lock:
            rows = np.array([b.n for b in self.entries] + [0], dtype=np.int64)
            dropped = np.array([0 if b.dropped is None else int(b.dropped.sum()) for b in self.entries] + [0],
                               dtype=np.int64)
        rows, dropped = np.cumsum(rows[::-1])[::-1], np.cumsum(dropped[::-1])[::-1]  # of the blocks from k on
        left = len(rows) - 1 - np.arange(len(rows))
        return int(np.argmax((2 * dropped <= rows) & (left <= most)))

    def append(self, key, names, arrays, reals):
        """Store one node: ``arrays`` (one per column, named ``names``, the identifiers at position ``key``; those
        where ``reals`` is true are read back as floats, the others as integers)."""
        with self._lock:
            if self._file is None or self._pid != os.getpid():
                self._file = tempfile.TemporaryFile(dir=self._folder, prefix=".veltrane-rows-")
                self._pid, self._end = os.getpid(), 0
            fd, at = self._file.fileno(), self._end
            offsets, strides = [], []
            j = 0
            while j < len(arrays):
                rows = _rows_of_columns(arrays, j)
                if rows is None:  # a column of its own
                    piece = np.ascontiguousarray(arrays[j])
                    offsets.append(at)
                    strides.append(piece.itemsize)
                    j += 1
                else:  # the columns of a matrix in row order, written as they lie
                    piece = rows
                    offsets.extend(at + i * rows.itemsize for i in range(rows.shape[1]))
                    strides.extend([rows.strides[0]] * rows.shape[1])
                    j += rows.shape[1]
                view = memoryview(piece).cast("B")
                while len(view):
                    written = os.pwrite(fd, view, at)
                    view, at = view[written:], at + written
                at += -at % 8  # each piece starts on a multiple of eight bytes
            ids = arrays[key]
            n = len(ids)
            lo, hi = (int(ids.min()), int(ids.max())) if n else (0, -1)
            ordered = n < 2 or bool((ids[1:] > ids[:-1]).all())
            self._end = at
            self.entries.append(_Block(self._file, n, lo, hi, ordered, list(names),
                                       [np.dtype(a.dtype) for a in arrays], offsets, strides, key, list(reals)))

    def _columns(self, block):
        """Read-only views of the block's columns, on a mapping of its file (one for the blocks of a file, made
        again when a block ends beyond it: a read of many blocks maps their file once)."""
        if block.n == 0:
            return [np.empty(0, d) for d in block.dtypes]
        end = max(o + (block.n - 1) * s + d.itemsize for o, s, d in zip(block.offsets, block.strides, block.dtypes))
        with self._maps_lock:
            mapped = self._maps.get(block.file)
            if mapped is None or len(mapped) < end:
                mapped = self._maps[block.file] = mmap.mmap(block.file.fileno(), 0, access=mmap.ACCESS_READ)
        return [np.ndarray((block.n,), d, mapped, o, (s,))
                for d, o, s in zip(block.dtypes, block.offsets, block.strides)]

    def _kept(self, block, columns, wanted=None):
        """Positions of the block's rows not dropped (and, with ``wanted``, sorted unique identifiers, whose identifier
        is in it), in increasing order: in an ordered block, those of ``wanted`` found by a binary search each."""
        if wanted is not None and block.ordered:
            ids = columns[block.key]
            at = np.searchsorted(ids, wanted)
            inside = at < block.n
            at = at[inside]
            at = at[ids[at] == wanted[inside]]
            return at if block.dropped is None else at[~block.dropped[at]]
        keep = np.ones(block.n, bool) if wanted is None else np.isin(columns[block.key], wanted)
        if block.dropped is not None:
            keep &= ~block.dropped
        return np.flatnonzero(keep)

    def take(self, wanted=None):
        """The stored rows whose identifier is in ``wanted`` (sorted unique identifiers; None: every row), as (key,
        names, columns) in identifier order, one row per identifier, each column float64 or int64 as the block reads
        it; None when no block holds one of them."""
        with self._lock:
            entries = list(self.entries)
        found = []
        for block in entries:
            part = None
            if wanted is not None:
                a, b = _span_of(wanted, block)
                if a == b:
                    continue
                part = wanted[a:b]
            columns = self._columns(block)
            at = self._kept(block, columns, part)
            if len(at):
                found.append((block, [c[at].astype(np.float64 if real else np.int64, copy=False)
                                      for c, real in zip(columns, block.reals)]))
        if not found:
            return None
        block = found[0][0]
        apart = sorted(found, key=lambda f: f[0].lo)
        if all(f[0].ordered for f in found) and all(x[0].hi < y[0].lo for x, y in zip(apart, apart[1:])):
            # blocks of increasing identifiers that share none: in the order of their first, the rows are sorted
            return block.key, block.names, [np.concatenate([f[1][j] for f in apart]) for j in range(len(block.names))]
        columns = [np.concatenate([f[1][j] for f in found]) for j in range(len(block.names))]
        _, first = np.unique(columns[block.key], return_index=True)  # sorted, the first block's row of each
        return block.key, block.names, [c[first] for c in columns]

    def drop(self, ids):
        """Mark the rows with these identifiers deleted; a block left without rows is let go."""
        ids = ascending_unique(np.asarray(ids, dtype=np.int64))  # as a release hands them over: no sort
        if not len(ids):
            return
        with self._lock:
            kept = []
            for block in self.entries:
                a, b = _span_of(ids, block)
                if a < b:
                    hit = in_sorted(self._columns(block)[block.key], ids[a:b])
                    if hit.any():
                        block.dropped = hit if block.dropped is None else (block.dropped | hit)
                        if block.dropped.all():
                            continue
                kept.append(block)
            self.entries = kept
            self._restart_if_empty()

    def rows(self, at):
        """The rows not dropped of block ``at`` (0: the first stored): (names, columns), the columns read-only views of
        the file where no row was dropped (no copy in memory), else copies of the rows kept."""
        block = self.entries[at]
        columns = self._columns(block)
        if block.dropped is None:
            return block.names, columns
        at = self._kept(block, columns)
        return block.names, [c[at] for c in columns]

    def pop(self):
        """Let the first block go (the table holds its rows now)."""
        with self._lock:
            self.entries.pop(0)
            self._restart_if_empty()

    def clear(self):
        """Let every block go (the table they belong to was made afresh)."""
        with self._lock:
            self.entries = []
            self._restart_if_empty()

    def _restart_if_empty(self):
        """Without blocks, the next one starts a new file: the process's hold on this one ends (a forked child may
        still read the blocks it was given from it)."""
        if not self.entries:
            with self._maps_lock:
                self._maps = {}  # the views handed out keep their mapping
        if not self.entries and self._file is not None:
            file, self._file = self._file, None
            if self._pid == os.getpid():
                file.close()


class _BlockRows:
    """The SQLite manager's node rows held in blocks (`_RowBlocks`, in ``_blocks``) beside its dataset table: kept
    there while ``_rows_in_blocks``, at most ``most_blocks`` of them."""

    def _row_blocks(self):
        """The blocks of node rows (`_RowBlocks`), their file made beside the database file."""
        if self._blocks is None:
            self._blocks = _RowBlocks(os.path.dirname(os.path.abspath(self.db_file)))
        return self._blocks

    def _holds_blocks(self):
        return self._blocks is not None and len(self._blocks) > 0

    def _block_layout(self, frame):
        """(`_TableShape` of the dataset table, positions of ``frame``'s columns in its order) where the node's rows
        may be kept in a block: a database file written by the writer thread, the node's columns (`_NodeArrays`) those
        of the table, integers for each INTEGER column and numbers for each REAL one (read back as the table gives
        them: the REAL column's as floats); else None."""
        if not (self._rows_in_blocks and isinstance(frame, _NodeArrays) and self._queues_writes_to_file()):
            return None
        described = self._table_definitions([self.table_name])
        shape = None if described is None else described[0][1]
        order = None if shape is None else shape.order(frame)
        if order is None:
            return None
        for j, affinity in zip(order, shape.affinities.decode("ascii")):
            kind = frame.dtypes[j].kind
            if not ((affinity == "D" and kind in "biu") or (affinity == "E" and kind in "biuf")):
                return None
        return shape, order

    def _kept_in_block(self, frame, orig, staged):
        """Keep a node's rows (``frame``) in a block where they may be (`_block_layout`: no original rows, nothing
        staged, on the writer thread outside a transaction); returns whether they were."""
        if not (orig is None and staged is None and getattr(self._local, "writer", False)
                and self._open_transaction() is None):
            return False
        layout = self._block_layout(frame)
        if layout is None:
            return False
        shape, order = layout
        self._row_blocks().append(shape.key, shape.names, [frame._get_column_array(j) for j in order],
                                  [a == "E" for a in shape.affinities.decode("ascii")])
        if self._blocks.outgrown(self.most_blocks):
            self._fold_now()
        return True

    def _drop_from_blocks(self, ids):
        """Delete the rows with these identifiers from the blocks (the table takes them once most of their rows are
        gone)."""
        if self._holds_blocks():
            self._blocks.drop(ids)
            first = self._blocks.outgrown_first(self.most_blocks)
            if first:
                self._fold_now(first)

    def _fold_now(self, first=None):
        """Insert the rows held in blocks (the ``first`` blocks only, when given) into the dataset table, block after
        block (each one transaction), on this thread: the table takes them in the order they came."""
        left = first
        while self._holds_blocks() and (left is None or left > 0):
            names, columns = self._blocks.rows(0)
            if len(columns[0]):
                data = dict(zip(names, columns))
                self._write_node_table(_NodeArrays(data, functools.partial(pd.DataFrame, data)), None)
            self._blocks.pop()
            left = None if left is None else left - 1

    def _fold_blocks(self):
        """Have the table hold every row stored so far: the writer inserts the rows held in blocks (a transaction of
        this thread that holds its connection already inserts them itself). A forked child leaves them where they
        are: its parent's files are not its own."""
        tx = self._open_transaction()
        if tx is not None and tx.con is not None:
            self._fold_now()
            return
        self._wait_for_writes()
        if not self._holds_blocks() or self.forked_copy() or not self.async_save:
            return
        with self._queue_lock:
            self._async_executor.submit(self._run_queued, self._fold_now).result()

    def _read_with_blocks(self, wanted):
        """The rows of identifiers ``wanted`` (sorted, unique; None: every row) held in the table or in blocks, as
        the table's read gives them: indexed by the identifier, an INTEGER column as int64, a REAL one as float64 (a
        column without a value in the rows read as objects, None for each)."""
        stored = None
        if self._table_holds_rows():
            stored = DataManagerSql._get_by_index(self, wanted, as_df=True, with_removed=True)
            if wanted is not None and len(stored):
                found = stored.index.to_numpy()
                if not stored.index.is_monotonic_increasing:
                    found = np.sort(found)
                wanted = wanted[~in_sorted(wanted, found)]
        taken = self._blocks.take(wanted) if wanted is None or len(wanted) else None
        if taken is None:
            return stored if stored is not None else DataManagerSql._get_by_index(
                self, wanted, as_df=True, with_removed=True)
        key, names, columns = taken
        data = dict(zip(names, columns))
        ids = pd.Index(data.pop(names[key]), name=names[key])
        frame = pd.DataFrame(data, index=ids)
        if stored is not None and len(stored):
            frame = pd.concat([stored, frame[~ids.isin(stored.index)]]).sort_index()
        if len(frame):
            for name in frame.columns:
                column = frame[name]
                if column.dtype.kind == "f" and column.isna().all():
                    frame[name] = pd.Series([None] * len(frame), index=frame.index, dtype=object)
        return frame

    def _table_holds_rows(self):
        """Whether the dataset table holds a row (it may be empty while the rows are held in blocks)."""
        with self._connection() as con:
            try:
                return con.execute("SELECT 1 FROM %s LIMIT 1;" % _quote_identifier(self.table_name)).fetchone() \
                    is not None
            except sqlite3.OperationalError:  # no table yet
                return False

    def _insert_blocks_into(self, con):
        """Insert the rows held in blocks into the dataset table of the connection ``con`` (another database), in the
        order they were stored (INSERT OR IGNORE); returns the rows skipped."""
        limit = self.MAX_QUERY_VARIABLES_NUMBER or 999
        skipped = 0
        for at in range(len(self._blocks)):
            names, columns = self._blocks.rows(at)
            skipped += len(columns[0]) - _insert_rows(con, self.table_name, names, _Columns(columns), limit)
        return skipped

    def _stream_with_blocks(self, condition, chunk_size):
        """The rows of the table and of the blocks (those meeting ``condition``) as the table would give them once it
        took the blocks, in frames of at most ``chunk_size`` rows: read from a private copy (`_table_with_blocks`)."""
        with self._table_with_blocks() as con:
            yield from pd.read_sql(self._table_query(condition), con, chunksize=chunk_size)

    @contextlib.contextmanager
    def _table_with_blocks(self):
        """A connection to a private scratch database (SQLite's own temporary file, gone once it closes) whose dataset
        table, made as the database file's, holds that table's rows and then those of the blocks, as the table would
        once it took them. The database file is only read (a forked child reads its parent's that way)."""
        con = sqlite3.connect("", uri=True, isolation_level=None, check_same_thread=False)
        try:
            table = _quote_identifier(self.table_name)
            con.execute("ATTACH DATABASE ? AS stored;", (_parent_uri(self.db_file),))
            made = con.execute("SELECT sql FROM stored.sqlite_master WHERE type='table' AND name=?;",
                               (str(self.table_name),)).fetchone()
            con.execute("BEGIN;")
            con.execute(made[0])  # unqualified: made in the scratch database, where the blocks' rows go too
            con.execute("INSERT INTO main.%s SELECT * FROM stored.%s ORDER BY rowid;" % (table, table))
            self._insert_blocks_into(con)
            con.execute("COMMIT;")
            con.execute("DETACH DATABASE stored;")
            yield con
        finally:
            con.close()
