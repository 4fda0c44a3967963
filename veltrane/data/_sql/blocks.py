"""Node rows of the SQLite data manager kept as blocks of columns in a scratch file until the table takes them.

The manager keeps a node's rows one way while the service works: as a block of columns (`_RowBlocks`: one write of
the node's bytes, no b-tree insert, no write-ahead log), read by identifier beside the dataset table. One fallback
serves where a block cannot: the rows go into the tables through SQLite's INSERT statements. It is chosen by what the
rows are, never by a setting: a node with a column that is neither a number of the table's type nor texts of a TEXT
column (objects, dates, a float for an INTEGER column, a number among texts), a table whose shape a block cannot stand
for (`_TableShape.read`), or a private in-memory database (no folder for a scratch file). A column of texts is held as
codes into the texts its blocks met, each text kept once in memory. The original rows kept beside a node (text, as
the user gave them) always go into their table, in the same write as the node's block: a failure lets the block go
again.

`_BlockRows` is the manager's side of the blocks: which node goes to a block, reads by identifier beside the table,
the table taking the blocks (in the order they came) before any operation that needs it whole, deletions in place,
a forked child's whole reads and saves, which take its parent's blocks without changing its parent's files, and a
manager whose files are removed next letting its blocks go unwritten (`discard`).
"""

import bisect
import contextlib
import functools
import mmap
import os
import sqlite3
import tempfile
import threading
import weakref

import numpy as np
import pandas as pd

from veltrane.core._index_sets import ascending_unique, in_sorted
from veltrane.core.sklearn_extra.preprocessing import factorize_objects
from veltrane.data._sql.dbapi import DataManagerSql, _Columns, _insert_rows, _quote_identifier
from veltrane.data._sql.files import _parent_uri
from veltrane.data._sql.sqlite_writer import _NodeArrays
from veltrane.data.manager import sql_name_key


def _keeps_blocks(manager, write):
    """Whether a queued write may run while node rows wait in blocks: a node's rows (the next block, or after the
    blocks), a deletion (applied to the blocks too) and the fold itself; any other write finds the table whole."""
    if isinstance(write, functools.partial):
        return write.func in (manager._write_node, manager._delete_rows_now)
    return write == manager._fold_now


def _rows_of_columns(arrays, j):
    """The matrix of rows whose columns, in order, are ``arrays[j:]`` from ``j`` on (views of one matrix of rows, as a
    node's features are), as a view of its memory; None where ``arrays[j]`` is not its first column. Found by where
    the columns lie, not by the array they are views of: a matrix that is itself a view of other memory (a slice of
    a larger block) gives columns whose base is that memory."""
    first = arrays[j]
    if not isinstance(first, np.ndarray) or first.ndim != 1 or first.dtype.hasobject or not len(first):
        return None
    itemsize, step = first.itemsize, first.strides[0]
    if step <= itemsize or step % itemsize:
        return None
    width = step // itemsize
    if j + width > len(arrays):
        return None
    start = first.__array_interface__["data"][0]
    for i in range(1, width):
        a = arrays[j + i]
        if (
            not isinstance(a, np.ndarray)
            or a.dtype != first.dtype
            or a.shape != first.shape
            or a.strides != first.strides
            or a.__array_interface__["data"][0] != start + i * itemsize
        ):
            return None
    return np.lib.stride_tricks.as_strided(first, shape=(len(first), width), strides=(step, itemsize), writeable=False)


def _affinity(declared):
    """SQLite's affinity of a column of the declared type ``declared``, by a letter: "D" INTEGER, "E" REAL, "B" TEXT,
    "A" BLOB (none), "C" NUMERIC."""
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
    """What keeping a table's rows in blocks needs to know of it: its columns' names in order, their affinities (one
    letter each, `_affinity`) and the position of its integer primary key, the row key."""

    __slots__ = ("names", "keys", "affinities", "key", "_orders")

    def __init__(self, names, affinities, key):
        self.names = list(names)
        self.keys = [sql_name_key(n) for n in names]
        self.affinities = affinities.encode("ascii")
        self.key = key
        self._orders = {}  # the column names of frames seen -> `order` of them

    @classmethod
    def read(cls, con, table):
        """The shape of ``table`` on the connection ``con``, or None when its rows go into the table as they come: no
        integer primary key that is the row key (an index of its own, or none), a column that refuses NULL, has a
        check or is generated (the rows of a block are inserted later, and must then be taken as they were)."""
        quoted = _quote_identifier(table)
        # cid, name, type, notnull, dflt, pk, hidden
        columns = con.execute("PRAGMA table_xinfo(%s);" % quoted).fetchall()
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
        """The positions of ``frame``'s columns in the table's order, or None when they are not the table's (kept
        for each list of names: a build's nodes all name the same columns)."""
        names = tuple(frame.columns)
        try:
            return self._orders[names]
        except (KeyError, TypeError):  # (TypeError: a name that is not hashable)
            pass
        order = self._order_of(frame)
        if len(self._orders) < 16:
            with contextlib.suppress(TypeError):
                self._orders[names] = order
        return order

    def _order_of(self, frame):
        at = {}
        for j, name in enumerate(frame.columns):
            at.setdefault(sql_name_key(name), j)
        if len(at) != len(self.keys) or frame.shape[1] != len(self.keys):
            return None
        order = [at.get(k) for k in self.keys]
        return None if None in order else order


class _Block:
    """One node's rows in a `_RowBlocks` file: ``n`` rows, each column's values one after another from its offset,
    the block's bytes ``start`` to ``end`` of the file; rows ``serial`` to ``serial + n`` in the order of every row
    stored (`_IdIndex`); the identifiers (column ``key``) span ``lo`` to ``hi``; ``reals`` marks the columns read as
    floats (the others as integers); ``texts`` (None: none) the columns of texts, held as codes into the blocks' values
    of the column (`_RowBlocks.append`); ``dropped`` marks rows deleted since (None: none), ``n_dropped`` counts
    them."""

    __slots__ = (
        "file",
        "n",
        "lo",
        "hi",
        "names",
        "dtypes",
        "offsets",
        "strides",
        "key",
        "reals",
        "texts",
        "dropped",
        "n_dropped",
        "serial",
        "start",
        "end",
    )

    def __init__(self, file, n, lo, hi, names, dtypes, offsets, strides, key, reals, serial, start, end, texts=None):
        self.file = file
        self.strides = strides
        self.reals = reals
        self.texts = texts
        self.n = n
        self.lo = lo
        self.hi = hi
        self.names = names
        self.dtypes = dtypes
        self.offsets = offsets
        self.key = key
        self.dropped = None
        self.n_dropped = 0
        self.serial = serial
        self.start = start
        self.end = end


def _write_all(fd, data, at):
    """Write the bytes of the array ``data`` into the file ``fd`` from offset ``at``."""
    view = memoryview(data).cast("B")
    while len(view):
        written = os.pwrite(fd, view, at)
        view, at = view[written:], at + written


class _GrowingRun:
    """A run of an `_IdIndex` that grows at its end: its entries in memory while short, else identifiers and serials
    each in a scratch file of their own (removed from ``folder`` as it is made), written at its end and mapped anew as
    it grows (a mapping of a few pages costs less than the file's length set ahead of it)."""

    def __init__(self, folder, in_memory):
        self.folder, self.in_memory = folder, in_memory
        self.ids = self.serials = np.empty(0, np.int64)
        self.files = None
        self.n = 0
        self.pid = os.getpid()

    def extend(self, ids, serials):
        """The run with ``ids`` (each after its last identifier) and their ``serials`` at its end: (ids, serials)."""
        ids = np.ascontiguousarray(ids, dtype=np.int64)
        serials = np.ascontiguousarray(serials, dtype=np.int64)
        n = self.n + len(ids)
        if self.files is None and n < self.in_memory:
            self.ids, self.serials = np.concatenate([self.ids, ids]), np.concatenate([self.serials, serials])
            self.n = n
            return self.ids, self.serials
        if self.files is None:
            ids, serials = np.concatenate([self.ids, ids]), np.concatenate([self.serials, serials])
            self.ids = self.serials = None
            self.n = 0
            self.files = [tempfile.TemporaryFile(dir=self.folder, prefix=".veltrane-index-") for _ in range(2)]
        for file, values in zip(self.files, (ids, serials)):
            _write_all(file.fileno(), values, 8 * self.n)
        self.n = n
        return tuple(
            np.ndarray((n,), np.int64, mmap.mmap(file.fileno(), 8 * n, access=mmap.ACCESS_READ)) for file in self.files
        )


class _IdIndex:
    """Where the identifiers held in blocks lie: sorted runs of (identifier, serial of its row), a run's entries of
    one identifier in the order they were stored. A block adds a run; a run is merged with the one before while that
    one is no longer, so a few runs (their count the logarithm of the rows) hold every row, and a row costs a few
    merges over the life of the index, however many blocks came before it. A run of `IN_MEMORY` entries or more lies
    in a scratch file of its own in ``folder`` (removed from it as it is made) and is read through a mapping: the
    index takes the disk beside the blocks, not the process's memory. The run a block adds last grows instead
    (`_GrowingRun`) while the next blocks' identifiers all come after its own, as a stream's new rows do: their entries
    are written once, with no merge. A block of `IN_MEMORY` rows or more whose identifiers follow each other, one by
    one, and whose range no such block took before (a leaf's rows, most of them) is kept as its range alone (a span:
    first identifier, count, first serial), with no entry written. A block of `IN_MEMORY` rows or more whose
    identifiers increase, whose range no such block took before, and whose identifier column lies in its file as one
    array of int64 (``own``, given by the blocks' owner) is searched in that column: its rows' serials follow from
    their positions, and no entry is written either (the owner takes it out, `forget`, before the block's bytes
    go). Rows let go of stay in the runs and spans until they make half of them: the blocks' owner then builds the
    index again from what is held."""

    IN_MEMORY = 4096

    def __init__(self, folder):
        self.folder = folder
        self.runs = []
        self.size = 0
        self._growing = None  # the last run, while it may grow (`_GrowingRun`)
        # the spans, by first identifier; their ranges apart
        self._span_lo = self._span_n = self._span_serial = np.empty(0, np.int64)
        # the blocks searched in their own identifier column, by first identifier; their ranges apart
        self._own_lo = self._own_hi = self._own_serial = np.empty(0, np.int64)
        self._own_ids = []  # the column of each, in that order

    def _add_span(self, ids, serials):
        """Keep ``ids`` (ascending) and their ``serials`` as a span where they may be one; returns whether they
        were."""
        n = len(ids)
        lo = int(ids[0])
        if (
            n < self.IN_MEMORY
            or int(ids[-1]) - lo != n - 1
            or int(serials[-1]) - int(serials[0]) != n - 1
            or not _ascending(ids)
            or not _ascending(serials)
        ):
            return False
        k = int(np.searchsorted(self._span_lo, lo))
        if (k and self._span_lo[k - 1] + self._span_n[k - 1] > lo) or (
            k < len(self._span_lo) and self._span_lo[k] <= int(ids[-1])
        ):
            return False  # a range a span holds: its entries go into the runs
        self._span_lo = np.insert(self._span_lo, k, lo)
        self._span_n = np.insert(self._span_n, k, n)
        self._span_serial = np.insert(self._span_serial, k, int(serials[0]))
        return True

    def _add_own(self, ids, serials, own):
        """Search ``ids`` (increasing: ``own`` is None otherwise) in ``own``, the block's column of them, where they may
        be (their serials ``serials`` one after the other); returns whether they are."""
        n = len(ids)
        if (
            own is None
            or n < self.IN_MEMORY
            or own.dtype != np.int64
            or own.shape != (n,)
            or own.strides != (8,)
            or int(serials[-1]) - int(serials[0]) != n - 1
        ):
            return False
        lo, hi = int(ids[0]), int(ids[-1])
        k = int(np.searchsorted(self._own_lo, lo))
        if (k and self._own_hi[k - 1] >= lo) or (k < len(self._own_lo) and self._own_lo[k] <= hi):
            return False  # a range such a block holds: its entries go into the runs
        self._own_lo = np.insert(self._own_lo, k, lo)
        self._own_hi = np.insert(self._own_hi, k, hi)
        self._own_serial = np.insert(self._own_serial, k, int(serials[0]))
        self._own_ids.insert(k, own)
        return True

    def forget(self, serial):
        """Stop searching the column of the block whose first row has the serial ``serial`` (its bytes go)."""
        at = np.flatnonzero(self._own_serial == serial)
        if len(at):
            k = int(at[0])
            self._own_lo = np.delete(self._own_lo, k)
            self._own_hi = np.delete(self._own_hi, k)
            self._own_serial = np.delete(self._own_serial, k)
            del self._own_ids[k]

    def _run(self, ids, serials):
        """(ids, serials) as a run: in memory when short, else in a file of their own, mapped."""
        n = len(ids)
        if n < self.IN_MEMORY:
            return ids, serials
        with tempfile.TemporaryFile(dir=self.folder, prefix=".veltrane-index-") as file:
            _write_all(file.fileno(), np.ascontiguousarray(ids, dtype=np.int64), 0)
            _write_all(file.fileno(), np.ascontiguousarray(serials, dtype=np.int64), 8 * n)
            mapped = mmap.mmap(file.fileno(), 16 * n, access=mmap.ACCESS_READ)  # the mapping keeps the file
        return np.ndarray((n,), np.int64, mapped, 0), np.ndarray((n,), np.int64, mapped, 8 * n)

    def add(self, ids, serials, own=None):
        """Index the rows of identifiers ``ids`` and serials ``serials``; ``own``, when given, is the identifiers'
        column as the block holds it (see the class)."""
        if not len(ids):
            return
        if not _ascending(ids):
            order = np.argsort(ids, kind="stable")
            ids, serials, own = ids[order], serials[order], None
        self.size += len(ids)
        if self._add_span(ids, serials) or self._add_own(ids, serials, own):
            return
        growing = self._growing
        # after every entry of the last run, in the process that made it (a forked child's run grows in its own)
        if growing is not None and growing.pid == os.getpid() and ids[0] > self.runs[-1][0][-1]:
            self.runs[-1] = self._growing.extend(ids, serials)
            return
        self._growing = _GrowingRun(self.folder, self.IN_MEMORY)
        self.runs.append(self._growing.extend(ids, serials))
        while len(self.runs) > 1 and len(self.runs[-2][0]) <= len(self.runs[-1][0]):
            self._growing = None
            (a, sa), (b, sb) = self.runs[-2], self.runs[-1]
            ids, serials = np.concatenate([a, b]), np.concatenate([sa, sb])
            if a[-1] >= b[0]:  # ranges that overlap (else the two in turn are in order already)
                order = np.argsort(ids, kind="stable")  # the earlier run's entries of an identifier first
                ids, serials = ids[order], serials[order]
            self.runs[-2:] = [self._run(ids, serials)]

    def find(self, wanted):
        """(position in ``wanted``, serial) of every entry whose identifier is in ``wanted`` (sorted)."""
        at, found = [], []
        for ids, serials in self.runs:
            # the identifiers within the run's range only: a stream's runs hold ranges of identifiers mostly apart
            a, b = np.searchsorted(wanted, ids[0], "left"), np.searchsorted(wanted, ids[-1], "right")
            if a == b:
                continue
            lo = np.searchsorted(ids, wanted[a:b], "left")
            hit = a + np.flatnonzero(ids[np.minimum(lo, len(ids) - 1)] == wanted[a:b])
            if not len(hit):
                continue
            lo = lo[hit - a]
            after = np.minimum(lo + 1, len(ids) - 1)
            if not (ids[after] == wanted[hit])[after > lo].any():  # each found once in this run
                at.append(hit)
                found.append(serials[lo])
                continue
            count = np.searchsorted(ids, wanted[hit], "right") - lo
            ends = np.cumsum(count)
            step = np.arange(int(ends[-1])) - np.repeat(ends - count, count)
            at.append(np.repeat(hit, count))
            found.append(serials[np.repeat(lo, count) + step])
        if len(self._span_lo):  # the identifiers within the spans' range only
            a = np.searchsorted(wanted, self._span_lo[0], "left")
            b = np.searchsorted(wanted, self._span_lo[-1] + self._span_n[-1], "left")
            k = np.searchsorted(self._span_lo, wanted[a:b], "right") - 1
            offset = wanted[a:b] - self._span_lo[k]  # (k >= 0: every identifier from the first span's on)
            hit = np.flatnonzero(offset < self._span_n[k])
            at.append(a + hit)
            found.append(self._span_serial[k[hit]] + offset[hit])
        if len(self._own_lo):  # the identifiers within the blocks' ranges only, each block's searched in its column
            a = np.searchsorted(wanted, self._own_lo[0], "left")
            b = np.searchsorted(wanted, self._own_hi[-1], "right")
            k = np.searchsorted(self._own_lo, wanted[a:b], "right") - 1
            inside = np.flatnonzero(wanted[a:b] <= self._own_hi[k])  # (k >= 0, as for the spans)
            k = k[inside]
            starts = np.flatnonzero(np.r_[True, k[1:] != k[:-1]]) if len(k) else k
            for start, end in zip(starts.tolist(), np.r_[starts[1:], len(k)].tolist()):
                block, part = int(k[start]), inside[start:end]
                column, asked = self._own_ids[block], wanted[a + part]
                pos = np.searchsorted(column, asked)
                hit = np.flatnonzero(column[np.minimum(pos, len(column) - 1)] == asked)
                at.append(a + part[hit])
                found.append(self._own_serial[block] + pos[hit])
        if not at:
            return np.empty(0, np.intp), np.empty(0, np.int64)
        return np.concatenate(at), np.concatenate(found)


def _utf8(text):
    """Whether ``text`` encodes as UTF-8 (no lone surrogate)."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _ascending(ids):
    """Whether the identifiers ``ids`` increase strictly (a node's, mostly)."""
    return len(ids) < 2 or bool((ids[1:] > ids[:-1]).all())


def _gather(mapped, addresses, dtype):
    """The values of type ``dtype`` at the byte ``addresses`` (each a multiple of its size) of the mapping
    ``mapped``."""
    words = np.ndarray((len(mapped) // dtype.itemsize,), dtype, mapped)
    return words[addresses // dtype.itemsize]


_open_blocks = weakref.WeakSet()  # every `_RowBlocks` of this process, told of a fork (`_forked_in_parent`)


def _forked_in_parent():
    for blocks in list(_open_blocks):
        blocks.shared()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_parent=_forked_in_parent)


class _RowBlocks:
    """Node rows kept as they were handed over, one block of columns per node, in a scratch file of their own (made
    beside the database file and removed from the folder as it is made, so nothing is left behind whatever ends the
    process): storing a node costs one write of its bytes, without the table's b-tree or the write-ahead log.

    Blocks are read by identifier (`take`) through an index of every row they hold (`_IdIndex`): the first block
    holding an identifier gives its row, as INSERT OR IGNORE into the table would, and a read costs the rows it asks
    for, not the blocks held. Blocks are handed to the table in the order they were stored when an operation needs
    the table whole (`pop`). The bytes of a block let go of are given back: the next block of that size goes there,
    and the file is cut where its last blocks end. A forked child keeps its parent's blocks to read: their file is
    no longer changed by the parent from then on (its next block starts another), and a block the child stores goes
    to a file of its own.
    """

    def __init__(self, folder):
        self._folder = folder
        self._file = None  # the file new blocks go to
        self._pid = None  # the process that made it
        self._end = 0  # where its blocks end
        self._free = []  # (start, end) of the bytes of that file no block holds, in order
        self._lock = threading.Lock()
        self._maps = {}  # file -> a read-only mapping of it, made again once a block ends beyond it
        self._maps_lock = threading.Lock()
        self.entries = []
        self._serial = 0  # the serial of the next row stored
        self._index = _IdIndex(self._folder)
        self._dead = np.zeros(0, bool)  # rows let go of, by serial from `_dead_from`
        self._dead_from = 0
        self._layout = None  # the blocks' columns as arrays (`_layout_arrays`; None: made at the next read)
        self._dtype_at = {}  # every type of a block's column -> its index in the layout's list of types
        self._lets_go = 0  # counts the rows and blocks let go of: where a row lies holds while it stays
        self._recent = None  # (that count, identifiers, serials, blocks) of the rows the last read found
        self._values = {}  # name of a column of texts -> [its texts by code, code of each text, their characters]
        self._decoding = {}  # name of a column of texts -> its texts as objects, None last (`_texts`)
        _open_blocks.add(self)

    def __len__(self):
        return len(self.entries)

    def shared(self):
        """A child was forked: the file that holds the blocks now is left as it is (the child reads it)."""
        with self._lock:
            self._file, self._free = None, []

    def _to_compact(self, most):
        """Positions of the blocks to write anew as one: those whose deleted rows make a third of them or more (their
        bytes then hold what is kept), and, beyond ``most`` blocks, the smallest ones, so ``most / 2`` are left."""
        entries = self.entries
        live = np.array([b.n - b.n_dropped for b in entries], dtype=np.int64)
        dropped = np.array([b.n_dropped for b in entries], dtype=np.int64)
        chosen = 3 * dropped >= np.maximum(live + dropped, 1)
        chosen &= dropped > 0
        if len(entries) - int(chosen.sum()) > most:
            smallest = np.argsort(np.where(chosen, -1, live), kind="stable")
            chosen[smallest[: len(entries) - most // 2]] = True
        at = np.flatnonzero(chosen)
        return at if len(at) > 1 or (len(at) == 1 and dropped[at[0]]) else at[:0]

    def compact(self, most):
        """Write the blocks `_to_compact` names anew as one block of the rows they keep, then let them go: the file
        holds about the bytes of the rows kept, and a read or a change looks at a bounded count of blocks. Each
        identifier is held by one block at most (`append`), so their order does not matter."""
        with self._lock:
            at = self._to_compact(most)
            if not len(at):
                return
            first = self.entries[int(at[0])]
            parts = [self._kept_columns(self.entries[int(k)]) for k in at]
            columns = [np.concatenate([p[j] for p in parts]) for j in range(len(first.names))]
            self._store(first.key, first.names, columns, first.reals, first.texts, unique=True)
            for k in at[::-1]:
                self._let_go(int(k))

    def _kept_columns(self, block):
        columns = self._columns(block)
        if not block.n_dropped:
            return columns
        kept = self._kept(block)
        return [c[kept] for c in columns]

    def _place(self, size):
        """Where in the file a block of ``size`` bytes goes: the first free bytes it fits in, else the end."""
        for k, (start, end) in enumerate(self._free):
            if end - start >= size:
                if end - start - size >= 8:
                    self._free[k] = (start + size, end)
                else:
                    del self._free[k]
                return start
        at = self._end
        self._end += size
        return at

    def _give_back(self, file, start, end):
        """The bytes ``start`` to ``end`` of ``file``, which no block holds now, free for the next blocks (or cut
        from the file where they end it)."""
        if file is not self._file or self._pid != os.getpid():
            return
        free = self._free
        k = bisect.bisect_left(free, (start, end))
        if k < len(free) and free[k][0] == end:
            end = free.pop(k)[1]
        if k > 0 and free[k - 1][1] == start:
            start = free.pop(k - 1)[0]
            k -= 1
        if end >= self._end:
            self._end = start
            with contextlib.suppress(OSError):
                os.ftruncate(self._file.fileno(), start)
        else:
            free.insert(k, (start, end))

    def append(self, key, names, arrays, reals, texts=None):
        """Store one node: ``arrays`` (one per column, named ``names``, the identifiers at position ``key``; those
        where ``reals`` is true are read back as floats, those where ``texts`` is true, objects (texts and None), as
        they are, the others as integers). A row whose identifier a block holds already, or an earlier row of the
        node, is not kept (the first row stored holds, as INSERT OR IGNORE into a table keeps it); returns how many
        were not, or None, storing nothing, where a column of texts holds a cell that a TEXT column would not give
        back as it was given (`_text_codes`)."""
        with self._lock:
            if texts is not None and any(texts):
                arrays = self._text_codes(names, arrays, texts)
                if arrays is None:
                    return None
            return self._store(key, names, arrays, reals, texts)

    # The most distinct texts, and characters of them, a column's blocks keep in memory: a column of more (names,
    # identifiers) keeps to the table, on disk, as before.
    TEXTS_HELD = 1 << 16
    TEXT_CHARS_HELD = 1 << 24

    def _text_codes(self, names, arrays, texts):
        """``arrays`` with each column where ``texts`` is true (objects: texts and None) as codes (int32) into the
        blocks' values of its name, -1 for None; a value not seen before is added to them. None where a cell of such
        a column is something other than None or a ``str`` that a TEXT column keeps as it is (one UTF-8 encodes,
        without a NUL), or where the column's texts would outgrow `TEXTS_HELD` or `TEXT_CHARS_HELD`."""
        out = list(arrays)
        for j, text in enumerate(texts):
            if not text:
                continue
            codes, uniques = factorize_objects(np.asarray(arrays[j], dtype=object))
            held = self._values.setdefault(names[j], [[], {}, 0])  # texts by code, code of each text, characters
            values, at = held[0], held[1]
            mapped = np.empty(len(uniques) + 1, np.int32)
            mapped[-1] = -1  # a missing cell's code (-1) picks the last
            for k, value in enumerate(uniques):
                code = at.get(value) if type(value) is str else None
                if code is None:
                    if type(value) is not str or "\0" in value or not _utf8(value):
                        return None
                    if len(values) >= self.TEXTS_HELD or held[2] + len(value) > self.TEXT_CHARS_HELD:
                        return None
                    code = at[value] = len(values)
                    values.append(value)
                    held[2] += len(value)
                mapped[k] = code
            out[j] = mapped[codes]
        return out

    def _texts(self, name, codes):
        """The texts of the ``codes`` of column ``name`` (objects, None for -1)."""
        values = self._values[name][0]
        table = self._decoding.get(name)
        if table is None or len(table) != len(values) + 1:
            table = np.empty(len(values) + 1, dtype=object)
            table[:-1] = values
            table[-1] = None
            self._decoding[name] = table
        return table[codes]

    def _store(self, key, names, arrays, reals, texts=None, unique=False):
        pieces, offsets, strides = [], [], []
        size, j = 0, 0
        while j < len(arrays):
            rows = _rows_of_columns(arrays, j)
            if rows is None:  # a column of its own
                piece = np.ascontiguousarray(arrays[j])
                offsets.append(size)
                strides.append(piece.itemsize)
                j += 1
            else:  # the columns of a matrix in row order, written as they lie
                piece = rows
                offsets.extend(size + i * rows.itemsize for i in range(rows.shape[1]))
                strides.extend([rows.strides[0]] * rows.shape[1])
                j += rows.shape[1]
            pieces.append((size, piece))
            size += piece.nbytes
            size += -size % 8  # each piece starts on a multiple of eight bytes
        ids = np.asarray(arrays[key], dtype=np.int64)
        n = len(ids)
        if self._file is None or self._pid != os.getpid():
            self._file = tempfile.TemporaryFile(dir=self._folder, prefix=".veltrane-rows-")
            self._pid, self._end, self._free = os.getpid(), 0, []
        fd, base = self._file.fileno(), self._place(size)
        try:
            for at, piece in pieces:
                _write_all(fd, piece, base + at)
        except BaseException:
            self._give_back(self._file, base, base + size)
            raise
        lo, hi = (int(ids.min()), int(ids.max())) if n else (0, -1)
        block = _Block(
            self._file,
            n,
            lo,
            hi,
            list(names),
            [np.dtype(a.dtype) for a in arrays],
            [base + o for o in offsets],
            strides,
            key,
            list(reals),
            self._serial,
            base,
            base + size,
            None if texts is None or not any(texts) else list(texts),
        )
        repeated = None if unique else self._held_already(ids)
        self._serial += n
        self._index.add(ids, np.arange(block.serial, self._serial, dtype=np.int64), self._own_ids(block))
        self._grow_dead(n)
        self.entries.append(block)
        self._layout_stored(block)
        if repeated is None or not repeated.any():
            return 0
        self._dead[block.serial - self._dead_from : self._serial - self._dead_from] = repeated
        block.dropped = repeated
        block.n_dropped = int(repeated.sum())
        return block.n_dropped

    def _own_ids(self, block):
        """The block's identifiers as the file holds them, where they lie there as one array of int64 (the index may
        search them in place: `_IdIndex`), else None."""
        if block.n < _IdIndex.IN_MEMORY or block.dtypes[block.key] != np.int64 or block.strides[block.key] != 8:
            return None
        offset = block.offsets[block.key]
        return np.ndarray((block.n,), np.int64, self._mapping(block.file, offset + 8 * block.n), offset)

    def _held_already(self, ids):
        """Which of ``ids`` (a node's, about to be stored) a block holds already, or an earlier one of them names."""
        repeated = np.zeros(len(ids), bool)
        wanted, back = ids, None
        if not _ascending(ids):
            wanted, first, back = np.unique(ids, return_index=True, return_inverse=True)
            repeated[:] = True
            repeated[first] = False
        if self.entries:
            at, serials = self._index.find(wanted)
            if not len(at):  # a node of new identifiers (most are)
                return repeated
            at = at[self._alive(serials) >= 0]
            held = np.zeros(len(wanted), bool)
            held[at] = True
            repeated |= held if back is None else held[back.reshape(-1)]
        return repeated

    def _grow_dead(self, n):
        used = self._serial - self._dead_from
        if used > len(self._dead):
            grown = np.zeros(max(used, 2 * len(self._dead)), bool)
            grown[: len(self._dead)] = self._dead
            self._dead = grown

    def _mapping(self, file, end):
        """A read-only mapping of ``file`` that reaches byte ``end`` (one for the blocks of a file, made again when a
        block ends beyond it: a read of many blocks maps their file once)."""
        with self._maps_lock:
            mapped = self._maps.get(file)
            if mapped is None or len(mapped) < end:
                mapped = self._maps[file] = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
            return mapped

    def _columns(self, block):
        """Read-only views of the block's columns, on a mapping of its file."""
        if block.n == 0:
            return [np.empty(0, d) for d in block.dtypes]
        end = max(o + (block.n - 1) * s + d.itemsize for o, s, d in zip(block.offsets, block.strides, block.dtypes))
        mapped = self._mapping(block.file, end)
        return [
            np.ndarray((block.n,), d, mapped, o, (s,)) for d, o, s in zip(block.dtypes, block.offsets, block.strides)
        ]

    def _kept(self, block):
        """Positions of the block's rows not dropped, in increasing order."""
        if block.dropped is None:
            return np.arange(block.n)
        return np.flatnonzero(~block.dropped)

    def _layout_arrays(self):
        """The blocks held as arrays, for reads of many blocks at once: the serial of each block's first row and its
        rows, its columns' offsets and strides (a row of each per block), the type of each of its columns (an index
        of the list of types) and its file (an index of the list of files); and for each column, the type it has in
        every block where they are all of one type in one file, else -1. Kept in step with the blocks as one is
        stored or let go (a row added or taken out), so a read after a store does not go over every block."""
        if self._layout is None:
            entries = self.entries
            files = []
            in_files = np.array([self._file_index(files, b.file) for b in entries], dtype=np.intp)
            self._layout = self._layout_with(
                np.array([b.serial for b in entries], dtype=np.int64),
                np.array([b.n for b in entries], dtype=np.int64),
                np.array([b.offsets for b in entries], dtype=np.int64).reshape(len(entries), -1),
                np.array([b.strides for b in entries], dtype=np.int64).reshape(len(entries), -1),
                np.array([self._kinds_of(b) for b in entries], dtype=np.intp).reshape(len(entries), -1),
                in_files,
                files,
            )
        return self._layout

    def _kinds_of(self, block):
        """The index of each of the block's column types in the list of types every block's columns have."""
        return [self._dtype_at.setdefault(d, len(self._dtype_at)) for d in block.dtypes]

    @staticmethod
    def _file_index(files, file):
        for k, f in enumerate(files):
            if f is file:
                return k
        files.append(file)
        return len(files) - 1

    def _layout_with(self, first, counts, offsets, strides, kinds, in_files, files):
        uniform = np.full(kinds.shape[1], -1, np.intp)
        if len(first) and len(files) == 1:
            same = (kinds == kinds[0]).all(axis=0)
            uniform[same] = kinds[0][same]
        return first, counts, offsets, strides, kinds, list(self._dtype_at), in_files, files, uniform

    def _layout_stored(self, block):
        """The layout (where it is made) with the block just stored as its last row."""
        if self._layout is None:
            return
        first, counts, offsets, strides, kinds, _, in_files, files, _ = self._layout
        if len(first) and offsets.shape[1] != len(block.offsets):
            self._layout = None
            return
        files = list(files)
        at = self._file_index(files, block.file)
        self._layout = self._layout_with(
            np.append(first, block.serial),
            np.append(counts, block.n),
            np.vstack([offsets.reshape(-1, len(block.offsets)), [block.offsets]]),
            np.vstack([strides.reshape(-1, len(block.strides)), [block.strides]]),
            np.vstack([kinds.reshape(-1, len(block.dtypes)), [self._kinds_of(block)]]),
            np.append(in_files, at),
            files,
        )

    def _layout_let_go(self, at):
        """The layout (where it is made) without the block that was at position ``at``."""
        if self._layout is None:
            return
        first, counts, offsets, strides, kinds, _, in_files, files, _ = self._layout
        in_files = np.delete(in_files, at)
        if not np.bincount(in_files, minlength=len(files)).all():  # a file no block lies in any more
            self._layout = None
            return
        self._layout = self._layout_with(
            np.delete(first, at),
            np.delete(counts, at),
            np.delete(offsets, at, axis=0),
            np.delete(strides, at, axis=0),
            np.delete(kinds, at, axis=0),
            in_files,
            files,
        )

    def _alive(self, serials):
        """For rows by serial: the block holding each (its position in ``entries``; -1 where the row was let go)."""
        first, counts = self._layout_arrays()[:2]
        at = np.searchsorted(first, serials, "right") - 1
        inside = at >= 0
        inside[inside] = serials[inside] - first[at[inside]] < counts[at[inside]]
        inside[inside] = ~self._dead[serials[inside] - self._dead_from]
        return np.where(inside, at, -1)

    # Rows found by the last read kept for the next one, at most this many: a tree's reads of its head nodes find
    # most of their rows where the read before found them.
    RECENT = 1 << 16

    def _find_first(self, wanted):
        """(identifiers, serials, blocks) of the first row stored, not let go of, of each of ``wanted`` (sorted,
        unique) that the blocks hold, in identifier order."""
        at, serials = self._index.find(wanted)
        blocks = self._alive(serials)
        held = blocks >= 0
        at, serials, blocks = at[held], serials[held], blocks[held]
        order = np.lexsort((serials, at))  # by identifier, the first row stored of each first
        first = order[np.r_[True, at[order][1:] != at[order][:-1]]] if len(order) else order
        return wanted[at[first]], serials[first], blocks[first]

    def _located(self, wanted):
        """(serials, blocks) of the rows `_find_first` gives for ``wanted`` (sorted, unique). The rows the last read
        found are looked up where it found them, while no row or block was let go of since: a block stored since holds
        no other row of an identifier held already (the first row stored holds), so only the identifiers that read
        did not find are searched in the index."""
        recent = self._recent
        if recent is None or recent[0] != self._lets_go:
            ids, serials, blocks = self._find_first(wanted)
        else:
            _, known, known_serials, known_blocks = recent
            hit = in_sorted(wanted, known)
            at = np.searchsorted(known, wanted[hit])
            ids, serials, blocks = self._find_first(wanted[~hit])
            ids = np.concatenate([wanted[hit], ids])
            serials = np.concatenate([known_serials[at], serials])
            blocks = np.concatenate([known_blocks[at], blocks])
            order = np.argsort(ids, kind="stable")
            ids, serials, blocks = ids[order], serials[order], blocks[order]
        self._recent = (self._lets_go, ids, serials, blocks) if len(ids) <= self.RECENT else None
        return serials, blocks

    def take(self, wanted=None):
        """The stored rows whose identifier is in ``wanted`` (sorted unique identifiers; None: every row), as (key,
        names, columns) in identifier order, one row per identifier, each column float64 or int64 as the block reads
        it; None when no block holds one of them."""
        with self._lock:
            if not self.entries:
                return None
            if wanted is None:
                wanted = np.unique(np.concatenate([self._columns(b)[b.key][self._kept(b)] for b in self.entries]))
            serials, blocks = self._located(np.asarray(wanted, dtype=np.int64))
            if not len(serials):
                return None
            start, _, offsets, strides, kinds, dtypes, files, file_list, uniform = self._layout_arrays()
            rows = serials - start[blocks]
            block = self.entries[int(blocks[0])]
            columns = []
            for j, real in enumerate(block.reals):
                out = np.empty(len(rows), np.float64 if real else np.int64)
                addresses = offsets[blocks, j] + rows * strides[blocks, j]
                if uniform[j] >= 0:  # one type and one file for the column in every block
                    kind = uniform[j]
                    mapped = self._mapping(file_list[0], int(addresses.max()) + dtypes[kind].itemsize)
                    out[:] = _gather(mapped, addresses, dtypes[kind])
                else:
                    for kind in np.unique(kinds[blocks, j]):
                        for f in np.unique(files[blocks]):
                            part = (kinds[blocks, j] == kind) & (files[blocks] == f)
                            if not part.any():  # no block of this file has the column of this type
                                continue
                            mapped = self._mapping(file_list[f], int(addresses[part].max()) + dtypes[kind].itemsize)
                            out[part] = _gather(mapped, addresses[part], dtypes[kind])
                columns.append(out if block.texts is None or not block.texts[j] else self._texts(block.names[j], out))
            return block.key, block.names, columns

    def drop(self, ids):
        """Mark the rows with these identifiers deleted; a block left without rows is let go."""
        ids = ascending_unique(np.asarray(ids, dtype=np.int64))  # as a release hands them over: no sort
        if not len(ids):
            return
        with self._lock:
            if not self.entries:
                return
            _, serials = self._index.find(ids)
            blocks = self._alive(serials)
            held = blocks >= 0
            serials, blocks = serials[held], blocks[held]
            if not len(serials):
                return
            self._dead[serials - self._dead_from] = True
            self._lets_go += 1
            gone = []
            for b in np.unique(blocks):
                block = self.entries[b]
                block.dropped = self._dead[
                    block.serial - self._dead_from : block.serial - self._dead_from + block.n
                ].copy()
                block.n_dropped = int(block.dropped.sum())
                if block.n_dropped == block.n:
                    gone.append(b)
            for b in reversed(gone):
                self._let_go(b)

    def rows(self, at):
        """The rows not dropped of block ``at`` (0: the first stored): (names, columns), the columns read-only views of
        the file where no row was dropped (no copy in memory), else copies of the rows kept."""
        block = self.entries[at]
        columns = self._columns(block)
        if block.dropped is not None and block.n_dropped:
            at = self._kept(block)
            columns = [c[at] for c in columns]
        if block.texts is not None:
            with self._lock:
                columns = [
                    self._texts(name, c) if text else c for name, c, text in zip(block.names, columns, block.texts)
                ]
        return block.names, columns

    def let_go_last(self):
        """Let the last block stored go (the write it was part of failed)."""
        with self._lock:
            self._let_go(len(self.entries) - 1)

    def pop(self):
        """Let the first block go (the table holds its rows now)."""
        with self._lock:
            self._let_go(0)

    def clear(self):
        """Let every block go (the table they belong to was made afresh)."""
        with self._lock:
            self.entries = []
            self._layout = None
            self._lets_go += 1
            self._restart()

    def _let_go(self, at):
        """Let block ``at`` go: its bytes given back; once the index holds more rows let go of than held, it is made
        again; without blocks, the next one starts the file anew."""
        block = self.entries.pop(at)
        self._lets_go += 1
        self._layout_let_go(at)
        self._index.forget(block.serial)
        self._give_back(block.file, block.start, block.end)
        if not self.entries:
            self._restart()
            return
        held = sum(b.n for b in self.entries)
        if 2 * held < self._index.size:
            self._index = _IdIndex(self._folder)
            for b in self.entries:
                self._index.add(
                    np.asarray(self._columns(b)[b.key], dtype=np.int64),
                    np.arange(b.serial, b.serial + b.n, dtype=np.int64),
                    self._own_ids(b),
                )
            first = self.entries[0].serial
            self._dead = self._dead[first - self._dead_from :].copy()
            self._dead_from = first

    def _restart(self):
        """Without blocks, the next one starts a new file: the process's hold on this one ends (a forked child may
        still read the blocks it was given from it)."""
        self._index = _IdIndex(self._folder)
        self._dead, self._dead_from = np.zeros(0, bool), self._serial
        self._values, self._decoding = {}, {}
        with self._maps_lock:
            self._maps = {}  # the views handed out keep their mapping
        if self._file is not None:
            file, self._file = self._file, None
            self._free = []
            if self._pid == os.getpid():
                file.close()


class _BlockRows:
    """The SQLite manager's node rows held in blocks (`_RowBlocks`, in ``_blocks``) beside its dataset table: kept
    there; beyond ``most_blocks`` of them, the smallest are written anew as one (`_RowBlocks.compact`)."""

    def _row_blocks(self):
        """The blocks of node rows (`_RowBlocks`), their file made beside the database file."""
        if self._blocks is None:
            self._blocks = _RowBlocks(os.path.dirname(os.path.abspath(self.db_file)))
        return self._blocks

    def _holds_blocks(self):
        return self._blocks is not None and len(self._blocks) > 0

    def _dataset_shape(self):
        """The dataset table's `_TableShape` (kept until the table is made again), read on the writer thread through
        its connection, or None while the table is queued to be made or cannot be read, or where its rows cannot be
        kept in blocks."""
        with self._definitions_lock:
            if self._tables_pending:
                return None
            if self._shape is None:
                try:
                    self._shape = _TableShape.read(self._writer_connection(), self.table_name) or False
                except sqlite3.Error:  # no database file or table yet
                    return None
            return self._shape or None

    def _block_layout(self, frame):
        """(`_TableShape` of the dataset table, positions of ``frame``'s columns in its order) where the node's rows
        may be kept in a block: a database file written by the writer thread, the node's columns (`_NodeArrays`) those
        of the table, integers for each INTEGER column, numbers for each REAL one and objects for each TEXT one (read
        back as the table gives them: the REAL column's as floats, the TEXT column's texts as they are); else
        None."""
        if not (isinstance(frame, _NodeArrays) and self._queues_writes_to_file()):
            return None
        shape = self._dataset_shape()
        order = None if shape is None else shape.order(frame)
        if order is None:
            return None
        for j, affinity in zip(order, shape.affinities.decode("ascii")):
            kind = frame.dtypes[j].kind
            if not (
                (affinity == "D" and kind in "biu")
                or (affinity == "E" and kind in "biuf")
                or (affinity == "B" and kind == "O")
            ):
                return None
        return shape, order

    def _kept_in_block(self, frame, orig):
        """Keep a node's rows (``frame``) in a block where they may be (`_block_layout`, on the writer thread outside
        a transaction), and its original rows (``orig``, when given) in their table: should those fail, the block is
        let go again, and the node leaves nothing behind. Returns whether the rows were kept so."""
        if not (getattr(self._local, "writer", False) and self._open_transaction() is None):
            return False
        layout = self._block_layout(frame)
        if layout is None:
            return False
        shape, order = layout
        affinities = shape.affinities.decode("ascii")
        arrays = [frame._get_column_array(j) for j in order]
        texts = [a == "B" for a in affinities]
        skipped = self._row_blocks().append(shape.key, shape.names, arrays, [a == "E" for a in affinities], texts)
        if skipped is None:  # a cell the block would not give back as the table does: the table's road
            return False
        if orig is not None:
            try:
                self._write_node_table(None, orig)
            except BaseException:
                self._blocks.let_go_last()
                raise
        if skipped:
            self.n_skipped_rows += skipped
        self._blocks.compact(self.most_blocks)
        return True

    def _drop_from_blocks(self, ids):
        """Delete the rows with these identifiers from the blocks (written anew once a third of a block's rows are
        gone: `_RowBlocks.compact`)."""
        if self._holds_blocks():
            self._blocks.drop(ids)
            self._blocks.compact(self.most_blocks)

    def _fold_now(self):
        """Insert the rows held in blocks into the dataset table, block after block (each one transaction), on this
        thread, in the order they came."""
        while self._holds_blocks():
            names, columns = self._blocks.rows(0)
            if len(columns[0]):
                data = dict(zip(names, columns))
                self._write_node_table(_NodeArrays(data, functools.partial(pd.DataFrame, data)), None)
            self._blocks.pop()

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
            return (
                stored
                if stored is not None
                else DataManagerSql._get_by_index(self, wanted, as_df=True, with_removed=True)
            )
        key, names, columns = taken
        if stored is not None and len(stored):
            data = dict(zip(names, columns))
            ids = pd.Index(data.pop(names[key]), name=names[key])
            frame = pd.DataFrame(data, index=ids)
            frame = pd.concat([stored, frame[~ids.isin(stored.index)]]).sort_index()
            for name in frame.columns:
                column = frame[name]
                if column.dtype.kind == "f" and column.isna().all():
                    frame[name] = pd.Series([None] * len(frame), index=frame.index, dtype=object)
            return frame
        data = {
            name: (
                np.full(len(column), None, dtype=object)
                if column.dtype.kind == "f" and np.isnan(column).all()
                else column
            )
            for name, column in zip(names, columns)
        }
        ids = pd.Index(data.pop(names[key]), name=names[key])
        return pd.DataFrame(data, index=ids)

    def _table_holds_rows(self):
        """Whether the dataset table holds a row (it may be empty while the rows are held in blocks)."""
        with self._connection() as con:
            try:
                return (
                    con.execute("SELECT 1 FROM %s LIMIT 1;" % _quote_identifier(self.table_name)).fetchone() is not None
                )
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
            made = con.execute(
                "SELECT sql FROM stored.sqlite_master WHERE type='table' AND name=?;", (str(self.table_name),)
            ).fetchone()
            con.execute("BEGIN;")
            con.execute(made[0])  # unqualified: made in the scratch database, where the blocks' rows go too
            con.execute("INSERT INTO main.%s SELECT * FROM stored.%s ORDER BY rowid;" % (table, table))
            self._insert_blocks_into(con)
            con.execute("COMMIT;")
            con.execute("DETACH DATABASE stored;")
            yield con
        finally:
            con.close()
