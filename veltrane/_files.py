"""Durable file writes: a file is written whole or not at all, and flushed to disk.

- ``write_aside``: fills a temporary file beside the target (a symbolic link's target) and renames it into place,
  so an interrupted write, copy or download never leaves a partial file under the target's name; the one helper
  of local storage, local copies, saved services and the configuration writer. Copies and downloads, which may be
  large, have their pages written to disk while they arrive (``writing_back``), so the flush before the rename
  finds little left to write.
- ``copy_file``: ``write_aside`` with the content of another file.
- ``fsync_file``, ``fsync_dir``: flush a file's content or a folder's entries to disk.
- ``out_of_room``: whether an error of a write or copy is a full disk; ``no_room_to_load`` the one error of a load
  that found no room for its copy of the saved data (never taken for a damaged save), ``full_disk_error`` that of a
  write to a data file.
"""

import contextlib
import ctypes
import errno
import functools
import os
import shutil
import stat
import threading
import uuid

__all__ = [
    "write_aside",
    "writing_back",
    "copy_file",
    "fsync_file",
    "fsync_dir",
    "disk_free",
    "out_of_room",
    "no_room_to_load",
    "full_disk_error",
    "LOAD_ROOM_MESSAGE",
]


def fsync_dir(folder):
    """Flush a directory's entries (files created, renamed or removed in it) to disk; a no-op where directories
    cannot be opened (Windows)."""
    try:
        fd = os.open(os.fspath(folder) or ".", os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def fsync_file(path):
    """Flush the content of the file at ``path`` to disk."""
    fd = os.open(os.fspath(path), os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


_SYNC_FILE_RANGE_WRITE = 2  # start writing the range's dirty pages; wait for none
WRITEBACK_EVERY = 0.05  # seconds between two nudges of a file being filled


@functools.lru_cache(maxsize=None)
def _sync_file_range():
    """Linux's ``sync_file_range``, or None where the C library has none."""
    try:
        fn = ctypes.CDLL(None, use_errno=True).sync_file_range
    except (OSError, AttributeError, TypeError):
        return None
    fn.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]
    fn.restype = ctypes.c_int
    return fn


@contextlib.contextmanager
def writing_back(path):
    """While the block fills the file at ``path``, the kernel is asked every ``WRITEBACK_EVERY`` seconds to start
    writing the file's dirty pages to disk.

    A file written at network or copy speed otherwise stays in memory until ``fsync``, which then waits for the disk
    to write all of it after the last byte; nudged, the disk writes while the content arrives and the closing
    flush waits for the last pages only. The nudges come from a helper thread (the call releases the interpreter
    lock and does not wait for the writes to end) that has stopped when the block ends, on success or failure.
    Where the C library has no ``sync_file_range`` nothing is done: the closing flush alone makes the file
    durable, as it always does.
    """
    fn = _sync_file_range()
    try:
        fd = None if fn is None else os.open(os.fspath(path), os.O_RDONLY)
    except OSError:  # a file its owner may not read: it is only written
        fd = None
    if fd is None:
        yield
        return
    stop = threading.Event()

    def nudge():
        while not stop.wait(WRITEBACK_EVERY):
            fn(fd, 0, 0, _SYNC_FILE_RANGE_WRITE)  # a refusal (a file system without it) only loses the head start

    thread = threading.Thread(target=nudge, name="veltrane-writeback", daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()
        os.close(fd)


def _in_place(st):
    """Whether a file of this ``os.stat`` result is written in place rather than replaced."""
    return st is not None and (not stat.S_ISREG(st.st_mode) or st.st_nlink > 1)


def write_aside(target, fill, new_mode=0o666, mode=None, large=False, cut_links=False):
    """Write the file ``target`` whole or not at all: ``fill(path)`` writes the content to the path it is given.

    A symbolic link is followed: its final target is written and the link stays. A regular file (or a path where
    nothing is yet) is written through a temporary file in the same folder, flushed to disk, given the mode of the
    file it replaces (or ``new_mode``, subject to the umask, for a new file unless ``fill`` set one) and renamed over
    it; the folder is flushed too. On any failure the temporary file is removed and the old content is left whole.

    What cannot be replaced without cutting a link to it is written in place, as a plain ``open`` would: a regular
    file with more than one hard link (every name keeps seeing the new content) and anything that is not a regular
    file (a FIFO, a device). ``mode``, when given, is the mode of the file written whatever it had before (a
    regular file written in place is changed too). ``large``: ``fill`` may write much (a copy, a download), so the
    temporary file's pages are sent to disk while it runs (``writing_back``). ``cut_links``: a regular file with more
    than one hard link is replaced all the same (its other names keep the old content), so that no moment shows
    the new content with the old file's mode. Returns ``target`` as given.
    """
    given = target
    target = os.path.realpath(os.fspath(target))
    try:
        st = os.stat(target)
    except FileNotFoundError:
        st = None
    if _in_place(st) and not (cut_links and stat.S_ISREG(st.st_mode)):
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError("Is a directory: " + os.fspath(given))
        fill(target)
        if mode is not None and stat.S_ISREG(st.st_mode):
            os.chmod(target, mode)
        return given
    folder, base = os.path.split(target)
    tmp = os.path.join(folder, ".%s.%s.part" % (base, uuid.uuid4().hex[:16]))
    os.close(os.open(tmp, os.O_CREAT | os.O_EXCL | os.O_WRONLY, new_mode))
    try:
        if large:
            with writing_back(tmp):
                fill(tmp)
        else:
            fill(tmp)
        fsync_file(tmp)
        if mode is not None or st is not None:
            os.chmod(tmp, mode if mode is not None else stat.S_IMODE(st.st_mode))
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    fsync_dir(folder)
    return given


def copy_file(source, dest):
    """``write_aside(dest, ...)`` with the content of the file ``source``; a new ``dest`` takes its mode."""

    def fill(path):
        if _in_place(os.stat(path)):
            with open(source, "rb") as src, open(path, "wb") as out:
                shutil.copyfileobj(src, out, 1 << 20)
        else:
            shutil.copy(source, path)

    return write_aside(dest, fill, large=True)


# The first sentence of every refusal of a load that lacks room for its copy of the saved data.
LOAD_ROOM_MESSAGE = (
    "Loading of a saved coreset requires existance of sufficient free disk space for copying the saved "
    "content in the `working_directory` folder."
)
_SQLITE_FULL = 13
_SQLITE_IOERR = 10
# Free bytes below which a disk whose write failed with an unspecific I/O error counts as full: SQLite reports a
# write that found no room at some steps as "disk I/O error".
_NEARLY_FULL = 4 << 20


def disk_free(path):
    """Bytes free on the disk holding ``path`` (a file or folder, which need not exist yet: its nearest existing
    folder is asked); None when it cannot be told."""
    folder = os.path.abspath(os.fspath(path))
    while not os.path.isdir(folder) and os.path.dirname(folder) != folder:
        folder = os.path.dirname(folder)
    try:
        return shutil.disk_usage(folder).free
    except OSError:
        return None


def out_of_room(error, path):
    """Whether ``error`` (or one it was raised from) reports a full disk for a write into ``path``: ``ENOSPC`` or
    ``EDQUOT``, SQLite's "database or disk is full", or an I/O error that names no cause (of the file system, HDF5
    or SQLite) while the disk holding ``path`` has (nearly) no room left."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        code = getattr(error, "sqlite_errorcode", None)
        if isinstance(error, OSError) and error.errno in (errno.ENOSPC, errno.EDQUOT):
            return True
        if (
            (code is not None and code & 0xFF == _SQLITE_FULL)
            or "database or disk is full" in str(error)
            or str(error).startswith(LOAD_ROOM_MESSAGE)
        ):
            return True
        if (
            (isinstance(error, OSError) and error.errno in (None, errno.EIO))
            or (code is not None and code & 0xFF == _SQLITE_IOERR)
            or str(error) == "disk I/O error"
        ):
            free = disk_free(path)
            if free is not None and free < _NEARLY_FULL:
                return True
        error = error.__cause__ or error.__context__
    return False


def no_room_to_load(folder, needed, save_dir):
    """The error of a load that found no room in ``folder`` for its copy of the saved data of the save ``save_dir``
    (which is whole and unchanged): ``needed``, the size of the saved data file (None when not known), is the least
    the copy takes; a data manager may need more to rebuild its working file from it."""
    free = disk_free(folder)
    parts = ([] if needed is None else [f"the saved data file alone is {needed} bytes"]) + (
        [] if free is None else [f"the load needs more than the {free} bytes free"]
    )
    detail = " (" + "; ".join(parts) + ")" if parts else ""
    return ValueError(
        f"{LOAD_ROOM_MESSAGE} The disk holding {folder} is full{detail}. The save {save_dir} "
        f"is whole and was not changed: make room there, or load into another working_directory, "
        f"and load again."
    )


def full_disk_error(error, path):
    """When ``error`` (of a write to the data file ``path``) reports a full disk (see `out_of_room`): the
    ``OSError(ENOSPC)`` that names the file and the room left on its disk, with ``error`` as its cause; else None.
    A database engine's own words for it ("disk I/O error") name neither."""
    if path is None or not out_of_room(error, path):
        return None
    free = disk_free(path)
    shown = "" if free is None else f" ({free} bytes free)"
    full = OSError(errno.ENOSPC, f"No space left on device: the disk holding the data file {path} is full{shown}")
    full.__cause__ = error
    return full
