"""The rows a coreset tree reads, joins and stores: taking rows of a dataset's fields, joining the fields of several
datasets, and the block in which siblings write their selected rows side by side so their parent reads them without a
copy (`_JoinBlock`).

Costs: a join copies every row once unless the children's rows already lie side by side in one block; arrays from
``HUGE_PAGE_ARRAY_BYTES`` on go into a memory mapping of their own, which takes ordinary pages (see `_mapped_empty`);
a tree's join blocks write again the mappings of blocks nothing reads any more (`_BlockMemory`).
Finding rows by id is a binary search or one merge pass where the ids ascend, as a chunk's mostly do.
"""

import mmap
import sys
import threading

import numpy as np
import pandas as pd
from scipy import sparse

from veltrane._dataset import Dataset, FrameRows
from veltrane.common import thread_pools
from veltrane.core._index_sets import ascending_positions, ascending_unique, strictly_ascending

_DATASET_FIELDS = ("ind", "X", "y", "sample_weight", "props", "orig", "orig_target")
_ORIG_FIELDS = ("orig", "orig_target")


def _one_blas_thread():
    """Nodes are tall, skinny matrices: their factorisations run faster on one BLAS thread (as in a build)."""
    return thread_pools().limit(limits=1, user_api="blas")


def _take(value, pos):
    """Rows ``pos`` of an array-like field (None stays None)."""
    if value is None:
        return None
    if isinstance(value, FrameRows):  # rows of a frame stay so while the build merges them (see `_matrix_rows`)
        return value[pos]
    if hasattr(value, "iloc"):
        return value.iloc[pos]
    if type(value) is np.ndarray and value.ndim and value.flags.c_contiguous and _int_positions(pos):
        return np.take(value, pos, axis=0)  # a row at a time, where indexing gathers value by value
    return np.asarray(value)[pos] if not hasattr(value, "tocsr") else value.tocsr()[pos]


def _int_positions(pos):
    return isinstance(pos, np.ndarray) and pos.dtype.kind in "iu"


def _concat(parts, name="ind", mapped=False, memory=None):
    """Join one field (named ``name``) of several datasets (None when every part is None). A field that some parts
    hold and others do not cannot be lined up with the joined rows: that is refused rather than joined out of step.
    ``mapped``: a joined array goes into memory of its own (see ``_mapped_empty``), for rows that only a merge
    reads; with ``memory`` (a tree's `_BlockMemory`), into a free mapping of its join blocks where one holds it."""
    given = [p for p in parts if p is not None]
    if not given:
        return None
    if len(given) != len(parts):
        if name in _ORIG_FIELDS:
            # the original rows are the data manager's to give: rows read back from it come without them
            return None
        raise RuntimeError(f"the rows of the joined nodes disagree on {name}: some of them hold it, others do not")
    parts = given
    if any(isinstance(p, FrameRows) for p in parts):
        return FrameRows.join(parts)
    if any(hasattr(p, "tocsr") for p in parts):  # sparse and dense parts join as sparse rows
        return sparse.vstack(parts, format="csr")
    if hasattr(parts[0], "iloc"):
        return pd.concat(parts)
    parts = [np.asarray(p) for p in parts]
    if mapped and len({(p.dtype, p.shape[1:]) for p in parts}) == 1 and parts[0].ndim:
        shape = (sum(p.shape[0] for p in parts),) + parts[0].shape[1:]
        out = _mapped_empty(shape, parts[0].dtype) if memory is None else memory.empty(shape, parts[0].dtype, True)
        return np.concatenate(parts, axis=0, out=out)
    return np.concatenate(parts, axis=0)


def _matrix_rows(rows):
    """``rows`` with features of a frame (`FrameRows`, which the leaves and merges of a build read column by column)
    as the object matrix they stand for: what the tree keeps past a build, hands to callbacks or gives out."""
    X = getattr(rows, "X", None)
    return rows._replace(X=np.asarray(X)) if isinstance(X, FrameRows) else rows


def _n_rows(dataset):
    x = dataset.X
    return 0 if x is None else x.shape[0]


# From this size on, numpy asks the kernel for huge pages for an array (see ``_mapped_empty``).
HUGE_PAGE_ARRAY_BYTES = 1 << 22


def _mapped_empty(shape, dtype, min_bytes=None):
    """An uninitialised array; from ``min_bytes`` on, in an anonymous memory mapping of its own.

    ``min_bytes`` is ``HUGE_PAGE_ARRAY_BYTES`` by default, from which size on numpy marks an array for huge pages.
    Where the machine's free memory is fragmented, the first write into each 2 MB of such an array waits for the
    kernel to compact memory, which can make joining two nodes cost a hundred times its copy (bench/NOTES.md). A
    mapping of its own takes ordinary pages, whose faults cost the same whatever the state of memory; a page takes
    memory only once a row on it is written, so rows left unwritten cost nothing, and the mapping goes back to the
    system whole when the last view of it goes. The leaf layer's buffer blocks are mapped at every size (``min_bytes``
    of 1): sized for a whole chunk, they take memory only for the rows a chunk brings. An empty array is never
    mapped."""
    dtype = np.dtype(dtype)
    nbytes = _nbytes(shape, dtype)
    if nbytes < max(HUGE_PAGE_ARRAY_BYTES if min_bytes is None else min_bytes, 1) or dtype.hasobject:
        return np.empty(shape, dtype)
    return _mapping(nbytes).view(dtype).reshape(shape)


def _nbytes(shape, dtype):
    return int(np.prod(shape, dtype=np.int64)) * dtype.itemsize


def _mapping(nbytes):
    """``nbytes`` bytes in an anonymous memory mapping of their own: the array every view of them refers to."""
    # private: a process forked meanwhile gets its own copy of the pages it writes, as with any other memory
    private = {"flags": mmap.MAP_PRIVATE} if hasattr(mmap, "MAP_PRIVATE") else {}
    return np.frombuffer(mmap.mmap(-1, nbytes, **private), dtype=np.uint8)


# The advice that backs a range of a mapping with written pages in one call (Linux 5.14 on), named by number: the
# mmap module names it only in later Pythons.
_POPULATE_WRITE = getattr(mmap, "MADV_POPULATE_WRITE", 23 if sys.platform.startswith("linux") else None)
_PAGE = mmap.PAGESIZE


def _address(arr):
    return arr.__array_interface__["data"][0]


def _populate(root, start, stop):
    """Back bytes ``start:stop`` of the mapping ``root`` (an array of `_mapping`) with pages before rows are written
    there: one call in place of a fault at each page's first write. Only a hint: where the system has no such
    advice, or refuses it, the pages come at their first write as before."""
    if _POPULATE_WRITE is None or stop <= start:
        return
    start -= start % _PAGE
    try:
        root.base.obj.madvise(_POPULATE_WRITE, start, stop - start)
    except (AttributeError, OSError, ValueError):
        pass


# Mappings of join blocks a tree keeps for its next blocks: those of the blocks a build writes at the same time
# (one a level, and the rows in the writer's queue) are written again instead of mapped anew.
KEPT_BLOCK_MAPPINGS = 8


class _BlockMemory:
    """The memory of a tree's join blocks, written again once nothing reads it.

    A freshly mapped block takes a page fault for each 4 KB page its rows are first written to, which costs several
    times the writing of the rows into pages already in place (bench/NOTES.md). A block's arrays are views of one
    mapping (`_mapping`); every view of a mapping refers to that one array, so when only this object refers to it,
    no rows of a node (in a parent's union, in the writer's queue, in a caller's hands) lie there any more and the
    next block of the same size takes it. Rows are written only where nothing reads, as with fresh memory. The bytes
    of a mapping that no rows were written to yet are backed with pages in one call before their first rows are
    written (`before_write`), in place of a fault at each page.

    It keeps the ``kept`` mappings it handed out last, in use or not; the tree lets it go, and with it the mappings
    nothing uses, once its build has merged (`release_kept_rows`). The rest of the memory is `_mapped_empty`'s."""

    def __init__(self, kept=None):
        self.kept = KEPT_BLOCK_MAPPINGS if kept is None else kept
        self._roots = []  # mappings handed out, the latest last
        self._written = {}  # id of a mapping -> (its address, first and end of the bytes written so far or None)
        self._lock = threading.Lock()

    def _unused(self, i):
        return sys.getrefcount(self._roots[i]) == 2  # held by the list alone (and the call's argument)

    def empty(self, shape, dtype, within=False):
        """An uninitialised array, as `_mapped_empty` gives, in a mapping nothing reads where one is free.
        ``within``: the array may take the front of a larger free mapping (the smallest that holds it), for rows
        that live no longer than the merge that reads them: its pages are then mostly in place already."""
        dtype = np.dtype(dtype)
        nbytes = _nbytes(shape, dtype)
        if nbytes < HUGE_PAGE_ARRAY_BYTES or dtype.hasobject:
            return np.empty(shape, dtype)
        with self._lock:
            roots = self._roots
            fits = [i for i in range(len(roots)) if roots[i].nbytes == nbytes or (within and roots[i].nbytes > nbytes)]
            free = min((i for i in fits if self._unused(i)), key=lambda i: roots[i].nbytes, default=None)
            if free is not None:
                found = roots.pop(free)
            else:
                found = _mapping(nbytes)
                self._written[id(found)] = (_address(found), None, None)
                unused = [i for i in range(len(roots)) if self._unused(i)]
                for i in reversed(unused[: max(0, len(roots) + 1 - self.kept)]):
                    self._written.pop(id(roots[i]), None)
                    del roots[i]  # the oldest unused go back to the system
            roots.append(found)
            return found[:nbytes].view(dtype).reshape(shape)

    def before_write(self, out):
        """Back with pages, in one call, the bytes of ``out`` (a view of one of these mappings, rows about to be
        written) that nothing was written to before: a block's rows mostly land where the rows of the block before
        it were, and only the rest are fresh pages. An array of other memory is left as it is."""
        at = _address(out)
        end = at + out.nbytes
        with self._lock:
            for root in reversed(self._roots):  # the latest handed out first
                base, first, last = self._written[id(root)]
                if base <= at and end <= base + root.nbytes:
                    break
            else:
                return
            start, stop = at - base, end - base
            if first is None:
                first = last = start
            if first <= start and stop <= last:
                return
            if stop < first or last < start:  # apart from the bytes written: the larger span is remembered
                fresh = [(start, stop)]
                first, last = (start, stop) if stop - start > last - first else (first, last)
            else:
                fresh = [(start, min(stop, first)), (max(start, last), stop)]
                first, last = min(first, start), max(last, stop)
            self._written[id(root)] = (base, first, last)
        for lo, hi in fresh:
            _populate(root, lo, hi)


class _JoinBlock:
    """The selected rows of one parent's children, written side by side in the order in which the parent joins
    them, so that the parent reads its children's rows as one block instead of copying them together.

    Each field that is a plain numeric array gets one array of ``n_slots * slot_rows`` rows, made by the first
    child that writes it. The first child (slot 0) writes its rows so that they end at row ``slot_rows``, the second
    from there on: two siblings (the usual leaf factor) always lie side by side, whichever of them is built first
    and whatever the number of rows each keeps (up to ``slot_rows``). A later child writes right after the one
    before it when that one has placed its rows, else from row ``slot * slot_rows`` on. Siblings built on different
    workers write disjoint rows. When every child wrote its rows side by side and kept them, those rows of each
    array are the joined field; else the parent joins the field by copying, as it would without a block. Rows are
    never written twice, so a view of them that outlives the merge (a stored node's rows in the writer's queue)
    stays valid."""

    def __init__(self, n_slots, slot_rows, memory=None):
        self.n_slots = n_slots
        self.memory = memory  # the tree's `_BlockMemory` (None: every array mapped anew)
        self.slot_rows = slot_rows
        self.arrays = {}
        self.rows = [None] * n_slots  # the rows each slot's child was given (checked at the join)
        self.starts = [None] * n_slots  # first row of each slot's rows in the block
        self.counts = [0] * n_slots
        self.written = [set() for _ in range(n_slots)]  # fields each child wrote into the block
        self._lock = threading.Lock()

    def _array(self, name, like):
        with self._lock:
            arr = self.arrays.get(name)
            if arr is None:
                shape = (self.n_slots * self.slot_rows,) + like.shape[1:]
                arr = _mapped_empty(shape, like.dtype) if self.memory is None else self.memory.empty(shape, like.dtype)
                self.arrays[name] = arr
        return arr if arr.dtype == like.dtype and arr.shape[1:] == like.shape[1:] else None

    def _place(self, slot, n):
        """The first row of ``n`` rows of child ``slot`` (None when they do not fit a slot)."""
        if n > self.slot_rows:
            return None
        with self._lock:
            if slot == 0:
                start = self.slot_rows - n
            elif slot > 1 and self.starts[slot - 1] is not None:
                start = self.starts[slot - 1] + self.counts[slot - 1]
            else:
                start = slot * self.slot_rows
            self.starts[slot], self.counts[slot] = start, n
        return start

    def rows_at(self, slot, dset, pos, w):
        """The rows ``pos`` of ``dset`` weighing ``w`` (as ``CoresetTree._rows_at``), written into ``slot``."""
        n = len(pos)
        start = self._place(slot, n)
        fields = []
        for name in _DATASET_FIELDS:
            value = np.asarray(w, dtype=np.float64) if name == "sample_weight" else getattr(dset, name, None)
            arr = None
            if start is not None and type(value) is np.ndarray and value.ndim >= 1 and not value.dtype.hasobject:
                arr = self._array(name, value)
            if arr is None:
                fields.append(value if name == "sample_weight" else _take(value, pos))
                continue
            out = arr[start : start + n]
            if self.memory is not None and arr.nbytes >= HUGE_PAGE_ARRAY_BYTES:  # a mapping's rows
                self.memory.before_write(out)
            if name == "sample_weight":
                out[...] = value
            else:
                if value.flags.c_contiguous:  # positions are valid; "raise" copies via a buffer
                    np.take(value, pos, axis=0, out=out, mode="clip")
                else:  # np.take would first copy the whole chunk (a frame's columns) into row order
                    out[...] = value[pos]
            self.written[slot].add(name)
            fields.append(out)
        rows = Dataset(*fields)
        self.rows[slot] = rows
        return rows

    def joined(self, parts):
        """The children's rows ``parts`` (in slot order) joined: block fields where they can be, copies elsewhere."""
        starts, counts = self.starts, self.counts
        whole = all(self.rows[s] is parts[s] and starts[s] is not None for s in range(self.n_slots)) and all(
            starts[s] == starts[s - 1] + counts[s - 1] for s in range(1, self.n_slots)
        )
        out = []
        for name in _DATASET_FIELDS:
            if whole and all(name in self.written[s] for s in range(self.n_slots)):
                out.append(self.arrays[name][starts[0] : starts[-1] + counts[-1]])
            else:
                out.append(_concat([getattr(p, name, None) for p in parts], name, mapped=True))
        return Dataset(*out)


def _finite_numbers(dataset, last):
    """Whether the ``last`` rows of ``dataset`` hold finite numbers only: features, targets (or texts) and weights."""
    if not last:
        return True
    X = dataset.X
    if not isinstance(X, np.ndarray) or X.dtype.kind not in "biuf" or not _all_finite(X[-last:]):
        return False
    for values in (dataset.y, getattr(dataset, "sample_weight", None)):
        if values is None:
            continue
        values = np.asarray(values)[-last:]
        if values.dtype.kind in "US":
            continue
        if values.dtype.kind not in "biuf" or not np.isfinite(values).all():
            return False
    return True


def _all_finite(X):
    """Whether every value of the number array ``X`` is finite: a sum is (one pass, no temporary), unless a value
    is missing or infinite, or the sum overflows (then every value is looked at)."""
    if X.dtype.kind != "f":
        return True
    with np.errstate(over="ignore", invalid="ignore"):
        if np.isfinite(np.add.reduce(X, axis=None)):
            return True
    return bool(np.isfinite(X).all())


def _starts_with(ind, head):
    """Whether the identifiers ``ind`` begin with ``head`` (a buffer that only grew)."""
    return ind is head or (len(ind) >= len(head) and np.array_equal(ind[: len(head)], head))


def _top(values, k):
    """Positions of the ``k`` largest values, largest first (ties: earlier first)."""
    if k < len(values):
        part = np.argpartition(-values, k - 1)[:k]
        part.sort()
        return part[np.argsort(-values[part], kind="stable")]
    return np.argsort(-values, kind="stable")


def _with_values(values, at, new):
    """A copy of ``values`` with ``new`` at positions ``at`` (object dtype when the two kinds do not mix)."""
    try:
        dtype = np.result_type(values, new)
    except TypeError:
        dtype = object
    out = values.astype(dtype, copy=True)
    out[at] = new
    return out


def _rows_with_ids(ind, wanted):
    """Ascending positions of the rows of ``ind`` whose id is in ``wanted`` (``flatnonzero(isin(ind, wanted))``):
    by binary search when the ids are integers that ascend strictly, as a chunk's rows mostly do, else by ``isin``."""
    ind, wanted = np.asarray(ind), np.asarray(wanted)
    n = len(ind)
    if ind.ndim == 1 and ind.dtype == np.int64 and wanted.dtype == np.int64:
        at = ascending_positions(ind, wanted)  # both ascend (a leaf's ids and the ids it stores): one merge pass
        if at is not None:
            return at
    ascending = ind.ndim == 1 and n > 1 and ind.dtype.kind in "iu" and wanted.dtype == ind.dtype
    if not (ascending and strictly_ascending(ind)):
        return np.flatnonzero(np.isin(ind, wanted))
    at = np.searchsorted(ind, wanted)
    found = at < n
    at = at[found]
    at = at[ind[at] == wanted[found]]
    return ascending_unique(at)


def _stored_positions(rec, ind, taken_at):
    """Positions in a leaf's chunk ids ``ind`` of the rows the leaf ``rec`` stores, as `_rows_with_ids` finds them,
    without the search: the positions ``taken_at`` its selected rows were taken at, where it stores those rows alone
    (no cleaning candidates or validation sample beside them), in order, and the chunk holds each of their ids once
    (its ids ascend strictly). None where that is not known."""
    if taken_at is None or any(extra is not None and len(extra) for extra in (rec.cl_ind, rec.sample_ind)):
        return None
    at, ind = np.asarray(taken_at), np.asarray(ind)
    if at.ndim != 1 or ind.ndim != 1 or ind.dtype.kind not in "iu" or at.dtype.kind not in "iu":
        return None
    return at if strictly_ascending(at) and strictly_ascending(ind) else None


def _positions(ind, wanted, ascending=False):
    """Positions in ``ind`` of every id of ``wanted`` (all must be present); ``ascending``: ``ind`` ascends already
    (no sort of it, which a caller looking up many nodes in one read would repeat for each)."""
    ind = np.asarray(ind)
    wanted = np.asarray(wanted)
    order = None if ascending else np.argsort(ind, kind="stable")
    at = np.searchsorted(ind, wanted, sorter=order)
    at = np.clip(at, 0, max(len(ind) - 1, 0))
    pos = (at if order is None else order[at]) if len(ind) else np.empty(0, np.intp)
    if len(wanted) and (len(ind) == 0 or not np.array_equal(ind[pos], wanted)):
        missing = np.setdiff1d(wanted, ind)
        raise KeyError(
            "rows of a tree node are missing from the data manager (ids %s%s)"
            % (missing[:5].tolist(), " ..." if len(missing) > 5 else "")
        )
    return pos
