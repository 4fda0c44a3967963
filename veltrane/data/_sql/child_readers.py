"""Forked children that may still read a data manager's stored rows.

A child forked from a process reads its copy of a service as it was at the fork, from its parent's files. Rows
the parent lets go of after the fork would be missing from the child's reads, so the parent keeps them while a
child of its may read them and deletes them once none lives.

Each `ChildReaders` holds an unnamed scratch file, made at the first fork. At every fork, a new opening of it is
locked shared before the fork and handed to the child, which holds it (and so the lock) until it ends or execs; the
parent asks for the lock alone, which it gets only when no child holds it.
"""

import fcntl
import os
import tempfile
import threading
import weakref

import numpy as np

_watching = weakref.WeakSet()  # the live `ChildReaders` of this process
_handed = []  # the openings locked for the child about to be forked


class ChildReaders:
    """Whether a forked child may still read this process's rows, and the deletions held back meanwhile."""

    def __init__(self):
        self._fd = None  # the scratch file, made at the first fork (a process that never forks needs none)
        self._pid = os.getpid()
        self._held = []  # identifiers whose deletion waits for the children
        self._lock = threading.Lock()
        _watching.add(self)

    def __reduce__(self):  # a copy of the manager watches its own children
        return ChildReaders, ()

    def reading(self):
        """Whether a child forked from this process (or from one of its children) may still read its rows."""
        if os.getpid() != self._pid or self._fd is None:
            return False
        try:
            fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return True
        fcntl.flock(self._fd, fcntl.LOCK_UN)
        return False

    def deletable(self, ids):
        """The identifiers to delete now: none while a child may read (``ids`` are held back), else ``ids`` with
        those held back before."""
        with self._lock:
            if self.reading():
                self._held.append(np.asarray(ids))
                return None
            if self._held:
                ids = np.concatenate(self._held + [np.asarray(ids)])
                self._held = []
            return ids

    def released(self):
        """The identifiers held back, once no child may read them any more (None: none, or a child may)."""
        with self._lock:
            if not self._held or self.reading():
                return None
            ids, self._held = np.concatenate(self._held), []
            return ids

    def _opening(self):
        if self._fd is None:
            made, path = tempfile.mkstemp(prefix=".veltrane-readers-")
            os.unlink(path)  # nothing is left behind, whatever ends the process
            self._fd = made
            weakref.finalize(self, os.close, made)
        fd = os.open("/proc/self/fd/%d" % self._fd, os.O_RDONLY)  # a lock of its own
        try:
            fcntl.flock(fd, fcntl.LOCK_SH)
        except OSError:
            os.close(fd)
            raise
        return fd


def _before_fork():
    for readers in list(_watching):
        try:
            _handed.append(readers._opening())
        except OSError:
            pass  # no /proc or no temporary space: deletions are not held back


def _after_fork_in_parent():
    while _handed:
        os.close(_handed.pop())  # the child's copy keeps the lock


def _after_fork_in_child():
    _handed.clear()  # held until the child ends (closed if it execs)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent, after_in_child=_after_fork_in_child)
