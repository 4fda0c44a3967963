"""The process's unnamed temporary file in which tree records keep their larger arrays (a node's weights, the gaps of
its ids, a leaf's packed labels), so that the memory a tree keeps follows its shape, not its rows.

Every node of a tree stays for the tree's life, and the nodes grow with the rows (a leaf a chunk): arrays of
``SPILL_FROM_BYTES`` or more are written to the file (:func:`spilled`) and a record keeps only where they lie
(:class:`OnDisk`: offset, length, type). Reading one is a ``preadv`` into a fresh array (a few microseconds for a
coreset's weights); the file's pages are the system's cache, which it writes out and drops under memory pressure.

Space. The file hands out space in blocks of ``_BLOCK`` bytes; an array's space is let go when the last object that
names it goes, and is written again by a later array of the same number of blocks (arrays of a tree have about one
size, a coreset's), so the file grows with what the trees hold at once, not with what they ever held; once nothing
is named in it any more, it is emptied (its disk space goes back). It is closed at the interpreter's exit.

Forks. A process forked meanwhile reads what its records name from the same file: the parent never writes again
where its arrays lay at the fork, and the child writes its own arrays to a file of its own.

Where the file cannot be made or written (no temporary directory, a full disk, a system without positioned reads and
writes) arrays stay in memory: they read the same either way.
"""

import atexit
import os
import tempfile
import threading

import numpy as np

__all__ = ["OnDisk", "spilled", "in_memory", "SPILL_FROM_BYTES"]

# Arrays of fewer bytes than this stay in memory: their handle and a read's system call cost more than they save
# (see bench/NOTES.md, Figures behind comments). A coreset of a thousand rows keeps its weights and the gaps of its
# ids in the file, so the memory a node keeps is its record's objects alone, whatever its coreset's size.
SPILL_FROM_BYTES = 1024
# Space in the file is handed out in blocks, so arrays of about the same size (a coreset's) reuse each other's space;
# blocks of one array's least size, so that small arrays take little more than their bytes.
_BLOCK = SPILL_FROM_BYTES


class _SampleFile:
    """The process's file of record arrays (see the module docstring): space handed out at its end or, where an
    array of the same number of blocks was let go, in that array's place."""

    def __init__(self):
        self._file = tempfile.TemporaryFile(prefix="veltrane-nodes-")
        self._fd = self._file.fileno()
        self._lock = threading.Lock()
        self._end = 0  # bytes in use or handed out
        self._free = {}  # blocks -> offsets of space let go
        self._live = 0  # arrays in the file that something names
        self._kept_from = 0  # space below it may be read by a forked process: never written again
        self.pid = os.getpid()

    def put(self, arr):
        """``arr`` written to the file, as its :class:`OnDisk`."""
        arr = np.ascontiguousarray(arr)
        blocks = -(-arr.nbytes // _BLOCK)
        with self._lock:
            spare = self._free.get(blocks)
            if spare:
                offset = spare.pop()
            else:
                offset, self._end = self._end, self._end + blocks * _BLOCK
            self._live += 1
        try:
            view, done = memoryview(arr).cast("B"), 0
            while done < arr.nbytes:
                done += os.pwrite(self._fd, view[done:], offset + done)
        except BaseException:
            self.let_go(offset, blocks)
            raise
        return OnDisk(self, offset, arr.shape[0], arr.dtype, blocks)

    def read(self, place):
        out = np.empty(place.n, place.dtype)
        view, done = memoryview(out).cast("B"), 0
        while done < out.nbytes:
            got = os.preadv(self._fd, [view[done:]], place.offset + done)
            if got <= 0:
                raise OSError("the temporary file of the tree's node arrays ended early")
            done += got
        return out

    def let_go(self, offset, blocks):
        with self._lock:
            if self.pid != os.getpid():  # a forked process: the parent's file, which the parent still writes
                return
            self._live -= 1
            if offset >= self._kept_from:
                self._free.setdefault(blocks, []).append(offset)
            if not self._live and not self._kept_from:  # nothing named any more: the disk space goes back
                self._free.clear()
                self._end = 0
                os.ftruncate(self._fd, 0)

    def close(self):
        self._file.close()

    def forked(self):
        """In the parent after a fork: space of arrays named at the fork is never written again."""
        with self._lock:
            self._free.clear()
            self._kept_from = self._end


_FILE = None
_FILE_LOCK = threading.Lock()
_SPILLS = hasattr(os, "pwrite") and hasattr(os, "preadv")


def _sample_file():
    """The process's file of record arrays, made on first use (a forked process makes its own)."""
    global _FILE, _SPILLS
    with _FILE_LOCK:
        if _FILE is None or _FILE.pid != os.getpid():
            try:
                _FILE = _SampleFile()
            except OSError:  # no temporary directory to write in: arrays stay in memory
                _SPILLS = False
                return None
        return _FILE


def _after_fork_in_parent():
    if _FILE is not None:
        _FILE.forked()


def _after_fork_in_child():
    """Fresh locks: a thread of the parent that held one at the fork does not live on to let it go."""
    global _FILE_LOCK
    _FILE_LOCK = threading.Lock()
    if _FILE is not None:
        _FILE._lock = threading.Lock()


def _close_at_exit():
    if _FILE is not None:
        _FILE.close()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_parent=_after_fork_in_parent, after_in_child=_after_fork_in_child)
atexit.register(_close_at_exit)


class OnDisk:
    """A 1-d array that lies in the :class:`_SampleFile`: read as an array (``np.asarray``) anew each time."""

    __slots__ = ("file", "offset", "n", "dtype", "blocks")

    def __init__(self, file, offset, n, dtype, blocks):
        self.file, self.offset, self.n, self.dtype, self.blocks = file, offset, n, np.dtype(dtype), blocks

    def array(self):
        return self.file.read(self)

    def __len__(self):
        return self.n

    @property
    def nbytes(self):
        return self.n * self.dtype.itemsize

    @property
    def shape(self):
        return (self.n,)

    def __array__(self, dtype=None, copy=None):
        out = self.array()
        return out if dtype is None else out.astype(dtype, copy=False)

    def __reduce__(self):  # a copy or a pickle holds the array itself
        return (np.asarray, (self.array(),))

    def __del__(self):
        try:
            self.file.let_go(self.offset, self.blocks)
        except Exception:  # at the interpreter's exit: nothing to hand back
            pass


def spilled(arr):
    """``arr`` as a record keeps it: in the temporary file (an :class:`OnDisk`) when it is a 1-d numeric array of
    ``SPILL_FROM_BYTES`` or more, else as it is (also where the file cannot be made or written)."""
    if (
        not _SPILLS
        or not isinstance(arr, np.ndarray)
        or arr.ndim != 1
        or arr.dtype.kind not in "iuf"
        or not arr.nbytes
        or arr.nbytes < SPILL_FROM_BYTES
    ):
        return arr
    file = _sample_file()
    if file is None:
        return arr
    try:
        return file.put(arr)
    except OSError:  # a full disk: kept in memory
        return arr


def in_memory(value):
    """A kept array as an array (read from the file where it lies there)."""
    return value.array() if isinstance(value, OnDisk) else value
