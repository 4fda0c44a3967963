"""The base of every storage back end, and the helpers the back ends share.

A back end serves one kind of path (local, ``s3://``, ``gs://``, Azure blob or file share) with the same seventeen
operations; the router ``StorageManager`` picks the back end from the form of the path and forwards to it.

Helpers shared by the back ends:

- ``add_docs_to_errors``: decorator of the cloud operations; arguments, results and errors pass through unchanged.
- ``storage_typed``: the exact-type check of an operation's ``str`` and ``bytes`` parameters, ``None`` refused
  unless the parameter's default is ``None``.
- ``write_aside``: fills a temporary file beside the target (a symbolic link's target) and renames it into place,
  so an interrupted write, copy or download never leaves a partial file under the target's name; the one helper
  of local storage, local copies, saved services and the configuration writer. Copies and downloads, which may be
  large, have their pages written to disk while they arrive (``writing_back``), so the flush before the rename
  finds little left to write.
- ``fsync_file``, ``fsync_dir``: flush a file's content or a folder's entries to disk.
- ``local_mirror_path``: the local copy of a remote object under a copy directory, refused when the object's name
  would lead outside that directory.
"""

import abc
import contextlib
import ctypes
import functools
import inspect
import os
import shutil
import stat
import threading
import uuid

from veltrane._argcheck import arg_type_error

__all__ = [
    "Storage", "add_docs_to_errors", "storage_typed", "write_aside", "writing_back", "copy_file", "fsync_file",
    "fsync_dir", "local_mirror_path",
]


class Storage(abc.ABC):
    """The storage operation set: one back end per kind of path.

    Paths are text. Results that are paths are text. ``iterdir`` lists the direct children of a directory (files
    always, sub-directories when ``include_dirs`` is true); a file gives a one-element list holding itself.
    ``read_bytes`` returns an in-memory binary stream of the whole file; with a ``local_copy_dir`` it keeps a local
    copy under that directory and serves later reads from it.
    """

    @abc.abstractmethod
    def read_bytes(self, storage_path, local_copy_dir=None):
        """The whole content of the file as an ``io.BytesIO``."""

    @abc.abstractmethod
    def dump_bytes(self, data, path):
        """Write ``data`` as the whole content of the file, replacing earlier content."""

    @abc.abstractmethod
    def storage_to_local(self, storage_path, local_path):
        """Copy the stored file to ``local_path`` unless a file is already there; return the local path."""

    @abc.abstractmethod
    def local_to_storage(self, local_path, storage_path):
        """Copy a local file to storage, replacing earlier content; return the stored path."""

    @abc.abstractmethod
    def stored_size(self, path):
        """The size in bytes of the stored file, asked without reading its content."""

    def stored_mtime(self, path):
        """When the stored file was last written, in seconds since the epoch by the store's own clock (the store
        stamps it, whatever this machine's clock says); ``FileNotFoundError`` when no file is there."""
        raise NotImplementedError(type(self).__name__ + " keeps no modification times")

    @abc.abstractmethod
    def iterdir(self, dir_path, include_dirs=False):
        """Full paths of the direct children of ``dir_path``."""

    @abc.abstractmethod
    def exists(self, path):
        """Whether a file or a directory exists at ``path``."""

    @abc.abstractmethod
    def is_dir(self, path):
        """Whether ``path`` is a directory."""

    @abc.abstractmethod
    def is_file(self, path):
        """Whether ``path`` is a file."""

    @abc.abstractmethod
    def is_absolute(self, path):
        """Whether ``path`` is absolute for this back end (no storage is contacted)."""

    @abc.abstractmethod
    def mkdir(self, dir_path, parents=False, exist_ok=False):
        """Create the directory."""

    @abc.abstractmethod
    def remove_dir(self, path):
        """Remove the directory with everything below it."""

    @abc.abstractmethod
    def joinpath(self, dir_path, path):
        """``path`` appended to ``dir_path`` with one separator."""

    @abc.abstractmethod
    def parents(self, path):
        """The ancestor directories of ``path``, nearest first."""

    @abc.abstractmethod
    def parent(self, path):
        """The nearest ancestor of ``path``."""

    @abc.abstractmethod
    def stem(self, path):
        """The last component of ``path`` without its last suffix."""

    @abc.abstractmethod
    def name(self, path):
        """The last component of ``path``."""


def add_docs_to_errors(func):
    """Wrap a back-end operation; arguments, results and raised errors pass through unchanged.

    The wrapper keeps the operation's name, documentation and signature.
    """

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper


_EXACT = {"str": str, str: str, "bytes": bytes, bytes: bytes}


def storage_typed(func):
    """Check the ``str`` and ``bytes`` parameters of a storage operation on every call.

    Such a parameter takes exactly that type (a subclass, a path object or a ``bytearray`` is refused) and
    ``None`` only where ``None`` is its default; anything else raises the argument ``TypeError`` before the
    operation runs. Results are not checked.
    """
    sig = inspect.signature(func)
    checks = []
    for pos, (name, p) in enumerate(sig.parameters.items()):
        expected = _EXACT.get(p.annotation) if p.annotation is not p.empty else None
        if expected is None or p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        idx = pos if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) else None
        checks.append((name, idx, expected, p.default is None))
    if not checks:
        return func

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        nargs = len(args)
        for name, idx, expected, none_ok in checks:
            if idx is not None and idx < nargs:
                value = args[idx]
            elif name in kwargs:
                value = kwargs[name]
            else:
                continue
            if type(value) is not expected and not (none_ok and value is None):
                raise arg_type_error(name, expected, value)
        return func(*args, **kwargs)

    wrapper.__signature__ = sig
    return wrapper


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

    A file written at network or copy speed otherwise stays in memory until ``fsync`` (200 MB: about 0.1 s of
    waiting for the disk after the last byte); nudged, the disk writes while the content arrives and the closing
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


def local_mirror_path(local_copy_dir, name, folder=None):
    """The local copy of the remote object ``name`` ("/"-separated) under ``local_copy_dir`` (and ``folder``).

    ``folder`` (an account, bucket, container or share name) is one plain folder name, so objects of two buckets
    never share a copy; with an empty ``name`` the result is that folder. Raises ``ValueError`` when ``name``
    holds an empty, "." or ".." component (two names would share one copy: "m/./k" and "m/k", "a//b" and
    "a/b"), or when the result, with symbolic links resolved, is not strictly inside ``local_copy_dir``/``folder``.
    """
    base = os.path.realpath(os.fspath(local_copy_dir))
    if folder is not None:
        if folder in ("", ".", "..") or "/" in folder or os.sep in folder:
            raise ValueError("Not a plain folder name for a local copy: " + repr(folder))
        base = os.path.join(base, folder)
    relative = name.lstrip("/")
    if not relative and folder is not None:
        return base
    parts = relative.rstrip("/").split("/")  # a trailing "/" marks a directory, which has no copy anyway
    if ".." in parts:
        raise ValueError("Object name " + name + " holds a '..' component: it leads outside the local copy "
                         "directory " + base)
    if "" in parts or "." in parts:
        raise ValueError("Object name " + name + " holds an empty or '.' component: its local copy would be the "
                         "copy of another name")
    target = os.path.realpath(os.path.join(base, relative))
    if target == base or os.path.commonpath([base, target]) != base:
        raise ValueError("Object name " + name + " leads outside the local copy directory " + base)
    return target
