"""Cache directories and database files that services own: who owns them, their release, and the removal of those
left by processes that are gone.

A service's own cache directory holds a locked ".owner.lock" file while the service lives; a service's own database
file in a cache directory shared by several services has a hidden "." + file name + ".owner.lock" beside it. Each
lock is taken on an open file before the file gets its name, and the kernel lets go of it when the process ends,
however it ends: a lock file another process can lock has no owner left, and what it guards is removed by the next
service made there. Without advisory locks (Windows) only a service removes its own files.
"""

import os
import pathlib
import re
import shutil
import threading
import uuid
from contextlib import suppress

from veltrane.utils import user_warning

try:
    import fcntl
except ImportError:  # no advisory locks (Windows): cache directories are only removed by their own service
    fcntl = None

CACHE_ROOT = ".veltrane_cache"
CACHE_LOCK_FILE = ".owner.lock"
_cache_locks = {}  # cache directory text -> open, locked file descriptor of its lock file


class _Resources:
    """What a service owns and frees: its data manager and, when it made them, its cache directory or its
    database file in a cache directory it shares with other services.

    Held by the service and by its finaliser (never the service itself), so clean-up runs once, at collection or
    at interpreter exit, whether or not `_cleanup` was called. Clean-up runs only in the process that made the
    resources (``pid``): a forked child inherits the service and its finaliser, but the files are the parent's.
    """

    __slots__ = ("data_manager", "cache_dir", "owns_cache", "db_file", "pid", "__weakref__")

    def __init__(self):
        self.data_manager = None
        self.cache_dir = None
        self.owns_cache = False
        self.db_file = None
        self.pid = os.getpid()


# What a database engine writes beside its file (SQLite's write-ahead log, shared memory and rollback journal).
_DB_SIDE_FILES = ("", "-wal", "-shm", "-journal")


def _release(res, remove_cache=True):
    """Close the data manager of ``res`` and, with ``remove_cache``, remove the files it owns (else keep them for
    good); the locks it holds are let go."""
    if os.getpid() != res.pid:
        return  # a forked child: the connections, the lock and the files belong to the parent
    manager = res.data_manager
    on_writer = getattr(manager, "on_writer_thread", None)
    if on_writer is not None and on_writer():
        # a garbage collection ran the finaliser on the manager's own writer thread, in the middle of a write:
        # closing waits for that write, so the clean-up goes on another thread once the write is done
        threading.Thread(target=_release, args=(res, remove_cache), name="veltrane-release").start()
        return
    try:
        if res.data_manager:
            if remove_cache and _removed_with(res, manager):
                discard = getattr(manager, "_discard", None)
                if discard is not None:  # the manager writes nothing into files removed right after
                    discard()
            res.data_manager.close()
    except BaseException:  # closing is best effort; clean-up goes on
        pass
    if res.db_file:
        db_file = res.db_file
        if remove_cache:
            res.db_file = None
            _remove_files(db_file)
        _let_go(_db_lock_file(db_file), db_file, remove=True)
    if not res.owns_cache or not res.cache_dir:
        return
    if not remove_cache:
        _unlock_cache_dir(res.cache_dir, keep=True)
        return
    cache_dir = res.cache_dir
    res.owns_cache = False
    try:
        if os.path.exists(cache_dir):
            shutil.rmtree(cache_dir)
    except Exception as e:
        user_warning("Failed to remove cache " + str(cache_dir) + " (" + str(e) + ")")
    _unlock_cache_dir(cache_dir)
    _remove_empty_cache_root(cache_dir)


def _removed_with(res, manager):
    """Whether the database file of ``manager`` is among the files the release of ``res`` removes."""
    db_file = getattr(manager, "db_file", None)
    if not db_file:
        return False
    path = os.path.abspath(str(db_file))
    if res.db_file and path == os.path.abspath(str(res.db_file)):
        return True
    if not (res.owns_cache and res.cache_dir):
        return False
    return os.path.dirname(path) == os.path.abspath(str(res.cache_dir))


def _remove_empty_cache_root(cache_dir):
    """Remove the ``CACHE_ROOT`` folder above a service's cache directory once nothing is left in it, so a
    working folder is left as the service found it."""
    root = os.path.dirname(os.path.abspath(cache_dir))
    if os.path.basename(root) != CACHE_ROOT:
        return
    try:
        os.rmdir(root)
    except OSError:  # another service's directory, or anything else, is still in it
        pass


# ---------------------------------------------------------------------------------------------------------------------
# Locks, and the files of processes that are gone


def _take_lock(lock_file, key):
    """Hold a lock on ``lock_file`` (recorded under ``key``) for as long as this process keeps what it guards.
    The kernel lets go of it when the process ends, however it ends, and the file is locked before it takes its
    name, so a lock file that can be locked by another process has no owner left (a reused process id changes
    nothing). A forked child shares its parent's lock."""
    if fcntl is None:
        return
    tmp = lock_file + "." + uuid.uuid4().hex[:8]
    fd = os.open(tmp, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.write(fd, str(os.getpid()).encode())
        os.rename(tmp, lock_file)
    except BaseException:
        os.close(fd)
        with suppress(OSError):
            os.unlink(tmp)
        raise
    _cache_locks[key] = fd


def _let_go(lock_file, key, remove):
    """Let go of the lock taken under ``key``; with ``remove``, its lock file goes first (what it guards then
    stays for good, or is gone already, and no later service takes it for a leftover)."""
    fd = _cache_locks.pop(key, None)
    if fd is None:
        return
    if remove:
        with suppress(OSError):
            os.unlink(lock_file)
    os.close(fd)


def _lock_free(lock_file):
    """An open descriptor of ``lock_file``, locked, when no process holds its lock (its owner is gone); else None.
    A symbolic link is never followed."""
    try:
        fd = os.open(lock_file, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None  # its owner is alive
    return fd


def _lock_cache_dir(path):
    _take_lock(os.path.join(path, CACHE_LOCK_FILE), str(path))


def _unlock_cache_dir(path, keep=False):
    """Let go of the lock of a cache directory; with ``keep``, the directory stays for good."""
    _let_go(os.path.join(path, CACHE_LOCK_FILE), str(path), keep)


def _remove_stale_cache_dirs(cache_root):
    """Remove the cache directories under ``cache_root`` whose owner process is gone (their lock is free)."""
    if fcntl is None:
        return
    try:
        entries = list(os.scandir(cache_root))
    except OSError:
        return
    for entry in entries:
        if not entry.is_dir(follow_symlinks=False) or str(entry.path) in _cache_locks:
            continue
        # no lock file: not a directory this package made, or one kept on purpose
        fd = _lock_free(os.path.join(entry.path, CACHE_LOCK_FILE))
        if fd is None:
            continue
        try:
            shutil.rmtree(entry.path, ignore_errors=True)
        finally:
            os.close(fd)


# A service's own database file in a shared cache directory, "<stem>_<save name>_<8 hex digits><suffix>", has a
# hidden lock file beside it, held while the service lives: "." + the file's name + ".owner.lock".
_OWN_DB_LOCK = re.compile(r"\.(?P<db>[^/\\]+_[0-9a-f]{8}(\.[A-Za-z0-9]+)?)\.owner\.lock")


def _db_lock_file(db_file):
    return os.path.join(os.path.dirname(db_file), "." + os.path.basename(db_file) + ".owner.lock")


def _remove_files(db_file):
    """Remove a database file and what its engine writes beside it; a failure is a warning."""
    for side in _DB_SIDE_FILES:
        try:
            os.unlink(db_file + side)
        except FileNotFoundError:
            pass
        except OSError as e:
            user_warning("Failed to remove cache " + db_file + side + " (" + str(e) + ")")


def _remove_stale_db_files(folder):
    """Remove the database files that services made in the shared cache directory ``folder`` and whose owner
    process is gone (the lock beside the file is free); files of live services, and every file not named and
    locked so, stay."""
    if fcntl is None:
        return
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    for entry in entries:
        match = _OWN_DB_LOCK.fullmatch(entry.name)
        if match is None or not entry.is_file(follow_symlinks=False):
            continue
        db_file = os.path.join(folder, match.group("db"))
        if db_file in _cache_locks:
            continue
        fd = _lock_free(entry.path)
        if fd is None:
            continue
        try:
            _remove_files(db_file)
            with suppress(OSError):
                os.unlink(entry.path)
        finally:
            os.close(fd)


def new_cache_dir(root, save_name, create=True):
    """The path of a new cache directory of a service saved as ``save_name``: ``<root>/.veltrane_cache/<save
    name>_<8 hex digits>``. With ``create`` it is made and locked, once the directories of dead processes beside it
    are removed."""
    path = pathlib.Path(root, CACHE_ROOT, "%s_%s" % (save_name, str(uuid.uuid4())[:8]))
    if create:
        _remove_stale_cache_dirs(path.parent)
        for attempt in range(3):  # the cache root may be removed by a leaving service between two mkdirs
            try:
                path.mkdir(parents=True, exist_ok=True)
                break
            except FileNotFoundError:
                if attempt == 2:
                    raise
        _lock_cache_dir(path)
    return path


def own_db_file(cache_dir, manager, save_name):
    """Give ``manager`` a database file of its service's own in ``cache_dir``, which other services may share (a
    ``cache_dir`` argument or setting): the default file name with the service's ``save_name`` and a random id, as
    in "data_<save name>_<8 hex digits>.db". Returns its path; the service removes it when it is collected. Beside
    it, a hidden lock file held while this process lives marks it as taken: files there whose owner died without
    cleaning up (a killed process) are removed first."""
    default = getattr(type(manager.schema), "default_db_file_name", manager.default_db_file_name)
    stem, suffix = os.path.splitext(default)
    path = cache_dir / ("%s_%s_%s%s" % (stem, save_name, uuid.uuid4().hex[:8], suffix))
    _remove_stale_db_files(str(cache_dir))
    if cache_dir.is_dir():
        _take_lock(_db_lock_file(str(path)), str(path))
    manager.schema.db_file = str(path)
    return str(path)
