"""Connections, transactions and files of the SQLite data manager.

A connection whose commit waits for the manager's transaction (`_SqliteConnection`) and the state of one such
transaction (`_Transaction`); WAL journal mode asked for until another connection has finished changing it
(`_set_wal_mode`); files written aside and renamed into place (`_write_aside`, `_backup_to`, `_copy_file_to`), so a
failure leaves the old file whole; the base name a saved schema may give (`_bare_db_name`); a read-only connection
(`_open_read_only`); errors chained so that none is lost (`_chain_error`); node rows kept as blocks of columns in
a scratch file until the table takes them (`_RowBlocks`).
"""

import mmap
import os
import pathlib
import shutil
import sqlite3
import tempfile
import threading
import time
import uuid

import numpy as np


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


def _backup_to(source, dest, fill=None):
    """Copy the database of the open connection ``source`` into the file ``dest`` with SQLite's online
    backup (one consistent snapshot), written aside and renamed into place. The copy is a single file in
    rollback-journal mode, so it can be opened read-only wherever it lies. ``fill(con)``, when given, writes more
    into the copy (through its connection ``con``) before it is renamed into place."""

    def write(tmp):
        bk = sqlite3.connect(str(tmp), isolation_level=None)
        try:
            source.backup(bk)
            bk.execute("PRAGMA journal_mode=DELETE;")
            if fill is not None:
                bk.execute("BEGIN;")
                fill(bk)
                bk.execute("COMMIT;")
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


def _open_read_only(path):
    uri = pathlib.Path(path).absolute().as_uri() + "?mode=ro"
    return sqlite3.connect(uri, uri=True)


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


class _Block:
    """One node's rows in a `_RowBlocks` file: ``n`` rows, each column's values one after another from its offset;
    the identifiers (column ``key``) span ``lo`` to ``hi``; ``reals`` marks the columns read as floats (the others as
    integers); ``dropped`` marks rows deleted since (None: none)."""

    __slots__ = ("file", "n", "lo", "hi", "names", "dtypes", "offsets", "strides", "key", "reals", "dropped")

    def __init__(self, file, n, lo, hi, names, dtypes, offsets, strides, key, reals):
        self.file = file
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
        self.entries = []

    def __len__(self):
        return len(self.entries)

    def outgrown(self, most):
        """Whether more than ``most`` blocks are held, or the rows deleted from them outnumber those kept: the table
        should take them (the file and the reads then stay the size of what is kept)."""
        with self._lock:
            if len(self.entries) > most:
                return True
            rows = sum(b.n for b in self.entries)
            dropped = sum(int(b.dropped.sum()) for b in self.entries if b.dropped is not None)
        return 2 * dropped > rows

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
            self._end = at
            self.entries.append(_Block(self._file, n, lo, hi, list(names), [np.dtype(a.dtype) for a in arrays],
                                       offsets, strides, key, list(reals)))

    @staticmethod
    def _columns(block):
        """Read-only views of the block's columns, on a mapping of its file."""
        if block.n == 0:
            return [np.empty(0, d) for d in block.dtypes]
        end = max(o + (block.n - 1) * s + d.itemsize for o, s, d in zip(block.offsets, block.strides, block.dtypes))
        mapped = mmap.mmap(block.file.fileno(), end, access=mmap.ACCESS_READ)
        return [np.ndarray((block.n,), d, mapped, o, (s,))
                for d, o, s in zip(block.dtypes, block.offsets, block.strides)]

    def _kept(self, block, columns, wanted=None):
        """Positions of the block's rows not dropped (and, with ``wanted``, whose identifier is in it)."""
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
                a, b = np.searchsorted(wanted, [block.lo, block.hi + 1])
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
        columns = [np.concatenate([f[1][j] for f in found]) for j in range(len(block.names))]
        _, first = np.unique(columns[block.key], return_index=True)  # sorted, the first block's row of each
        return block.key, block.names, [c[first] for c in columns]

    def drop(self, ids):
        """Mark the rows with these identifiers deleted; a block left without rows is let go."""
        ids = np.unique(np.asarray(ids, dtype=np.int64))
        if not len(ids):
            return
        with self._lock:
            kept = []
            for block in self.entries:
                a, b = np.searchsorted(ids, [block.lo, block.hi + 1])
                if a < b:
                    hit = np.isin(self._columns(block)[block.key], ids[a:b])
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
        if not self.entries and self._file is not None:
            file, self._file = self._file, None
            if self._pid == os.getpid():
                file.close()
