"""The HDF5 data manager's low-level writes: the room a write needs on the disk, a new working data file, and
node arrays made with h5py as PyTables makes them, or rewritten in place a stretch at a time.
"""

import errno
import os
import shutil
import time

import h5py
import numpy as np


# Room a write leaves free beyond its own bytes: HDF5 writes metadata (object headers, B-trees, free-space records)
# besides a node's arrays, and a write HDF5 cannot complete leaves the open file damaged (later opens of the file
# fail, and with persistent free-space tracking its close can bring the process down). A write is refused, before
# the file is touched, unless this much more than its arrays is free.
_DISK_ROOM = 1 << 20


def _disk_free(path):
    """Bytes free on the disk holding ``path`` (None when it cannot be told)."""
    try:
        return shutil.disk_usage(os.path.dirname(os.path.abspath(path))).free
    except OSError:
        return None


def _disk_full_error(path, needed, free, refused=True):
    """The error of a full disk; ``refused``: the write was refused before it started, the file is as it was."""
    then = "nothing was written to it: make room and call again" if refused else "HDF5 could not write it"
    return OSError(errno.ENOSPC, f"No space left on device: the disk holding the data file {path} is full ({free} "
                                 f"bytes free, {needed} bytes to write and {_DISK_ROOM} kept free for HDF5); {then}")


def _check_room(path, needed=0):
    """Refuse a write of ``needed`` bytes to the data file ``path`` before it starts when the disk lacks room for it
    (see ``_DISK_ROOM``): the file stays as it was, and the same call succeeds once space returns."""
    free = _disk_free(path)
    if free is not None and free < needed + _DISK_ROOM:
        raise _disk_full_error(path, needed, free)


def _raise_if_disk_full(path, needed, error):
    """Raise ``OSError(ENOSPC)`` from ``error`` (a failed HDF5 write of ``needed`` bytes) when the disk holding
    ``path`` has no room left for it; HDF5 itself only says that it could not create the array."""
    free = _disk_free(path)
    if free is not None and free < needed + _DISK_ROOM:
        raise _disk_full_error(path, needed, free, refused=False) from error


def _new_data_file(path):
    """A new, empty working data file at ``path``, open for writing with h5py: it keeps track of the space that
    rewritten and deleted nodes leave, across openings, and writes new ones there (see
    `DataManagerHDF5._make_data_file`)."""
    return h5py.File(path, "w", fs_strategy="fsm", fs_persist=True, fs_threshold=1)


# How long an opening of the data file waits for another process to let go of its lock on the file (a reader of the
# file, as h5py and PyTables lock a file they open) before it fails.
LOCK_WAIT = 120.0
_LOCK_TEXT = "unable to lock file"


def _locked_out(error):
    """Whether ``error`` is that of an opening refused because another process holds a lock on the file."""
    while error is not None:
        if _LOCK_TEXT in str(error):
            return True
        error = error.__cause__ or error.__context__
    return False


def _open_waiting(open_file, path, wait=None):
    """``open_file()``, opened again while another process holds a lock on the data file ``path`` (HDF5 refuses the
    opening at once then), for at most ``wait`` seconds (``LOCK_WAIT``): a reader that opened the file for a while
    delays a call instead of failing it part-way. Past that, an ``OSError(EAGAIN)`` naming the file is raised before
    the opening changed anything."""
    wait = LOCK_WAIT if wait is None else wait
    deadline = pause = None
    while True:
        try:
            return open_file()
        except Exception as e:
            if not _locked_out(e):
                raise
            now = time.monotonic()
            if deadline is None:
                deadline, pause = now + wait, 0.005
            if now >= deadline:
                raise OSError(errno.EAGAIN, "The data file %s is locked by another process, which has it open (a reader "
                                            "of it, as h5py and PyTables lock a file they open), for more than %g s: "
                                            "close it there and call again" % (path, wait)) from e
            time.sleep(min(pause, deadline - now))
            pause = min(2 * pause, 0.1)


def _plain_numbers(values):
    """Whether h5py writes ``values`` as PyTables would: a non-empty array of integers, float32 or float64, in native
    order (other types keep PyTables' own way of storing them)."""
    kind = values.dtype
    return ((kind.kind in "iu" or kind in (np.float32, np.float64)) and kind.isnative and values.size > 0
            and values.ndim > 0)


_PYTABLES_ARRAY_ATTRS = ((b"CLASS", b"ARRAY"), (b"VERSION", b"2.4"), (b"TITLE", b""), (b"FLAVOR", b"numpy"))


def _create_pytables_array(group, name, values):
    """Write ``values`` (see `_plain_numbers`) as dataset ``name`` of the h5py ``group``, as PyTables' `create_array`
    would: one contiguous dataset with PyTables' attributes of an array.

    Made through h5py's low-level calls, with the property lists h5py's `create_dataset` would use (no times kept,
    UTF-8 link names): h5py lets other threads run in each call into HDF5 and needs the interpreter lock back after
    it, and its high-level road makes more such calls (property lists and object handles made and closed) for the
    same dataset, each a wait for the lock while a build's workers hold it."""
    values = np.ascontiguousarray(values)
    dataset = h5py.h5d.create(group.id, name.encode("utf-8"), h5py.h5t.py_create(values.dtype),
                              h5py.h5s.create_simple(values.shape), dcpl=_property_list("dataset"),
                              lcpl=_property_list("link"))
    dataset.write(h5py.h5s.ALL, h5py.h5s.ALL, values)
    for key, text in _PYTABLES_ARRAY_ATTRS:
        kind = h5py.h5t.C_S1.copy()
        kind.set_size(max(len(text), 1))
        kind.set_strpad(h5py.h5t.STR_NULLTERM)
        kind.set_cset(h5py.h5t.CSET_UTF8)
        space = h5py.h5s.create(h5py.h5s.SCALAR if text else h5py.h5s.NULL)
        attr = h5py.h5a.create(dataset, key, kind, space)
        if text:
            attr.write(np.array(text, dtype="S%d" % len(text)), mtype=kind)


_PROPERTY_LISTS = {}


def _property_list(kind):
    """The dataset ("dataset") or link ("link") creation property list h5py's `create_dataset` uses, made once."""
    plist = _PROPERTY_LISTS.get(kind)
    if plist is None:
        if kind == "dataset":
            plist = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            plist.set_obj_track_times(False)
        else:
            plist = h5py.h5p.create(h5py.h5p.LINK_CREATE)
            plist.set_create_intermediate_group(True)
            plist.set_char_encoding(h5py.h5t.CSET_UTF8)
        plist = _PROPERTY_LISTS.setdefault(kind, plist)
    return plist


def _write_rows(array, positions, values):
    """Overwrite rows ``positions`` (sorted, unique) of a PyTables array, one read-modify-write of the
    stretch between the first and the last of them."""
    if len(positions) == 0:
        return
    lo, hi = int(positions[0]), int(positions[-1]) + 1
    block = array[lo:hi]
    block[positions - lo] = values
    array[lo:hi] = block
