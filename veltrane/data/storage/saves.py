"""Saved-service directories that become visible only when whole, on every storage the router serves.

A save is a directory of files under a target directory. Object stores have no rename, so a save is committed by
the last file written into it: the manifest "save_manifest.json", which names the save, records when it was made
(UTC, to the nanosecond, with a random save id breaking ties), the class that made it, and every other file of the
save with its size and SHA-256. A directory without its manifest is no committed save (see Reading).

Writing (`commit_save`). The caller's ``fill(folder)`` writes the save's files into a local folder; then

- local target: the folder is a hidden sibling of the save directory ("." name ".saving." host "." pid "." id); its
  files, the manifest and the folder are flushed to disk before the rename that commits them. A new save takes
  the name ``<name>_<%Y%m%d_%H%M%S>`` of its recorded time (a second save of that name in the same second:
  ``_<first 8 hex digits of its id>`` more); an override takes ``<name>``, and replaces only a save of that name:
  the new save is swapped in with one ``renameat2(RENAME_EXCHANGE)`` where the system has it, else the old save is
  first renamed to ".<name>.old.<id>", which readers still take as a committed save of that name until the new one
  is in place. The replaced save is deleted after the commit.
- cloud target: the files are uploaded into ``<name>_<%Y%m%d_%H%M%S>_<8 hex digits>`` (a directory of its own, as
  there is no rename to claim a name) and the manifest is uploaded last. With override, earlier override saves of
  that name are deleted once the new save is committed, each first withdrawn by emptying its manifest.

A failed or killed save therefore never hides, damages or deletes a committed one; two saves of one name at once
each end whole (an override that loses the race is replaced whole, never mixed with the winner). A writer keeps a
lease while it writes (`_Lease`: its folder's time locally, the object ``LEASE_FILE`` in the cloud). The next save
of a name removes what writers of it that are gone left behind (`_remove_leftovers`): writers' folders whose lease
is older than ``LEASE_SECONDS`` by the store's own clock (locally also those of processes of this host that
ended), replaced saves set aside once a newer one is in place at ``<name>`` (local), and replaced saves whose
removal began (cloud).

Reading (`find_save`, `open_save`). The candidates are the entries directly inside the target directory named by
the save name exactly, by the name with a time stamp (and id), or (local) ".<name>.old.<id>"; of those whose
manifest names the save, the newest by recorded time wins. A manifest names its save, and the time and id in it
give the folder the save is kept in (`_in_own_folder`). Since a manifest is written aside and renamed (local) or
uploaded last (cloud), a manifest that is there but cannot be used (cut short, of another format, too large,
listing a name that is no plain file name of the save, a symbolic link, emptied with no newer save that replaced
it) or that describes another folder (copied, or its name or time changed) is damage, and the load is refused with
``ValueError`` naming the save rather than served an older one: the damaged save's time is not known. The same
holds for a save that lacks its manifest while its "service_params.json" carries ``SAVE_MARK_KEY`` (every save of
this version does), a local folder of the name that is empty, and a symbolic link or a file in place of a folder.
Passed over are only unfinished saves (a cloud writer's folder ``<name>_<stamp>_<id>`` without a manifest, a local
replaced save being removed) and what is no save of the name (a save of another name in its own folder). A save of the format before manifests ("service_params.json" without the mark, the database file its
schema names and "model.pickle", nothing else) is taken with a warning, and counts by the time its directory was
last changed (local) below every save with a manifest. `CommittedSave` serves the files: each is checked against
the manifest (size and SHA-256) and must be a regular file inside the save (a symbolic link is refused); any
mismatch raises ``ValueError`` naming the save and the damaged file. A local save is opened whole (its folder once,
every file through it), so an override that replaces it meanwhile cannot make a load mix or miss files:
`open_save` then looks for the newest save again. A size limit is applied before a file is read
or downloaded, from the size the store reports.

``save_step_hook``: when set to a callable, it is called with the name of each write step before that step runs
(tests use it to fail or kill a save at every step).
"""

import calendar
import ctypes
import datetime
import errno
import hashlib
import json
import os
import re
import shutil
import socket
import sqlite3
import stat
import tempfile
import threading
import time
import uuid

from veltrane.data.storage.storage import fsync_dir, fsync_file, write_aside

__all__ = [
    "MANIFEST_FILE",
    "MAX_PARAMS_BYTES",
    "CommittedSave",
    "check_save_name",
    "commit_save",
    "find_save",
    "damaged_save",
    "save_step",
]

MANIFEST_FILE = "save_manifest.json"
MANIFEST_FORMAT = 1
MAX_MANIFEST_BYTES = 1 << 20
# A description larger than this is refused before it is read, on every store. Descriptions grow by some 100 KB per
# leaf of a tree (the coresets of its nodes), and parse into about 3 times their size.
MAX_PARAMS_BYTES = 128 << 20
# A description whose parsing may take more memory than this (`json_parse_estimate`) is refused unparsed: JSON made
# of small containers parses into some 30 times its size ("[{},{},...]"), numbers into up to 12 times.
MAX_PARSE_BYTES = 512 << 20
PARAMS_FILE = "service_params.json"
# The key of "service_params.json" by which a save of this version says it has a manifest: such a save found
# without one is damaged, not a save of the format before manifests.
SAVE_MARK_KEY = "save_manifest"
# The model file that a save of the format before manifests may hold beside its description and database.
LEGACY_MODEL_FILE = "model.pickle"
# A writer keeps a lease while it writes: it stamps it anew every ``LEASE_REFRESH_SECONDS`` (locally its hidden
# folder's time, in the cloud the object ``LEASE_FILE`` of its folder). A writer's folder whose lease is older
# than ``LEASE_SECONDS`` by the store's own clock (the time the store gives the next writer's own lease) is left by
# a writer that is gone, whatever the clocks of the machines that wrote it say.
LEASE_FILE = ".save_lease"
LEASE_SECONDS = 600
LEASE_REFRESH_SECONDS = 30
# A cloud writer's folder that holds no file at all (not even its lease) is left by a writer that died once this
# long has passed since the time stamp of its name.
STALE_UPLOAD_SECONDS = 24 * 3600

save_step_hook = None

_NAME = re.compile(r"[A-Za-z0-9._-]+")
# The longest save name: its longest folder name, ".<name>.saving.<host, 32 at most>.<pid>.<16 hex digits>", then
# stays within the 255 bytes file systems allow.
MAX_NAME_CHARS = 150
_STAMP = "%Y%m%d_%H%M%S"


_step = threading.local()  # the write step of this thread's save that runs now (see `_write_failure`)


def save_step(name):
    """Call ``save_step_hook`` (when set) with the name of the write step about to run."""
    _step.name = name
    hook = save_step_hook
    if hook is not None:
        hook(name)


def check_save_name(name):
    """``name`` when every storage keeps it as given: letters, digits, ".", "_" and "-", not "." or "..", at most
    ``MAX_NAME_CHARS`` long; else ``ValueError`` (nothing has been written yet)."""
    if not isinstance(name, str) or not _NAME.fullmatch(name) or name in (".", ".."):
        raise ValueError(
            f"Save name {name!r} must be a single directory or file name made of letters, digits, '.', '_' and '-'"
        )
    if len(name) > MAX_NAME_CHARS:
        raise ValueError(f"Save name {name!r} has {len(name)} characters; at most {MAX_NAME_CHARS} can be used, as "
                         f"the save's folder names add up to 66 more and file systems allow 255")
    return name


def damaged_save(save_dir, file_name, reason):
    """The one error of a damaged save: which save, which file, what is wrong."""
    return ValueError(f"The save {save_dir} is damaged: {file_name} {reason}")


def json_parse_estimate(data):
    """An upper estimate of the memory (bytes) that parsing the JSON text ``data`` takes: every "{" or "[" a
    container of 150 bytes, every "," an element of 48, every ":" a key of 64, and the text at up to 4 bytes a
    character. Counted in C over the bytes (inside strings too, which only raises the estimate)."""
    return 150 * (data.count(b"{") + data.count(b"[")) + 48 * data.count(b",") + 64 * data.count(b":") \
        + 4 * len(data)


def _parse_cost_problem(data):
    if json_parse_estimate(data) > MAX_PARSE_BYTES:
        return f"would take more than {MAX_PARSE_BYTES / 2 ** 20:g} MB of memory to parse; it is not parsed"
    return None


def load_json(save_dir, fname, data):
    """The JSON document in ``data`` (the file ``fname`` of a save); text that would take more than
    ``MAX_PARSE_BYTES`` of memory to parse is refused unparsed, as is text that is no JSON."""
    problem = _parse_cost_problem(data)
    if problem is not None:
        raise damaged_save(save_dir, fname, problem)
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        raise damaged_save(save_dir, fname, f"is not valid JSON ({type(e).__name__})") from e


def _sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _is_plain_file(path):
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


# ---------------------------------------------------------------------------------------------------------------------
# renameat2


_AT_FDCWD = -100
_RENAME_NOREPLACE = 1
_RENAME_EXCHANGE = 2
_renameat2 = None


def _load_renameat2():
    global _renameat2
    if _renameat2 is None:
        try:
            fn = ctypes.CDLL(None, use_errno=True).renameat2
            fn.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
            fn.restype = ctypes.c_int
            _renameat2 = fn
        except (AttributeError, OSError, TypeError):
            _renameat2 = False
    return _renameat2


def _rename2(src, dst, flags):
    """``renameat2(src, dst, flags)``; False when the system or the file system does not offer it."""
    fn = _load_renameat2()
    if not fn:
        return False
    if fn(_AT_FDCWD, os.fsencode(src), _AT_FDCWD, os.fsencode(dst), flags) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP):
        return False
    raise OSError(err, os.strerror(err), src, None, dst)


def _rename_fresh(src, dst):
    """Rename the directory ``src`` to ``dst``, which must not be taken; ``FileExistsError`` when it is."""
    try:
        if _rename2(src, dst, _RENAME_NOREPLACE):
            return
        if os.path.lexists(dst):
            raise FileExistsError(errno.EEXIST, "exists", dst)
        os.rename(src, dst)  # an empty directory made meanwhile is replaced; a save never is (ENOTEMPTY)
    except OSError as e:
        if e.errno in (errno.EEXIST, errno.ENOTEMPTY):
            raise FileExistsError(errno.EEXIST, "exists", dst) from None
        raise


# ---------------------------------------------------------------------------------------------------------------------
# Manifests


def _new_manifest(name, override, service_class, files):
    now = time.time_ns()
    stamp = datetime.datetime.fromtimestamp(now // 10 ** 9, datetime.timezone.utc)
    return {
        "format": MANIFEST_FORMAT,
        "name": name,
        "saved_at": stamp.strftime("%Y-%m-%dT%H:%M:%S") + ".%09dZ" % (now % 10 ** 9),
        "saved_at_ns": now,
        "save_id": uuid.uuid4().hex,
        "override": bool(override),
        "service_class": service_class,
        "files": files,
    }


def _file_entries(folder):
    """{file name: {"size", "sha256"}} of the regular files directly in ``folder`` (flushed to disk)."""
    files = {}
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        if entry == MANIFEST_FILE or not _is_plain_file(path):
            continue
        fsync_file(path)
        files[entry] = {"size": os.lstat(path).st_size, "sha256": _sha256_file(path)}
    return files


def _parse_manifest(data):
    """(manifest, None) for the valid manifest in ``data``, else (None, what makes it unusable)."""
    if len(data) > MAX_MANIFEST_BYTES:
        return None, f"is larger than {MAX_MANIFEST_BYTES} bytes"
    try:
        doc = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None, "is not valid JSON"
    if not isinstance(doc, dict):
        return None, "holds no JSON object"
    if doc.get("format") != MANIFEST_FORMAT:
        return None, f"has the format {doc.get('format')!r}; this version reads format {MANIFEST_FORMAT}"
    if not isinstance(doc.get("name"), str) or type(doc.get("saved_at_ns")) is not int \
            or not isinstance(doc.get("save_id"), str) or not isinstance(doc.get("files"), dict):
        return None, "misses fields of a manifest"
    for fname, entry in doc["files"].items():
        if not fname or any(c in fname for c in "/\\\0") or fname in (".", "..", MANIFEST_FILE):
            return None, f"lists {fname!r}, which is no file of the save"
        if not isinstance(entry, dict) or type(entry.get("size")) is not int \
                or not isinstance(entry.get("sha256"), str):
            return None, f"has no valid size and checksum for {fname!r}"
    if PARAMS_FILE not in doc["files"]:
        return None, f"does not list {PARAMS_FILE}"
    return doc, None


def _order(manifest):
    return manifest["saved_at_ns"], manifest["save_id"]


def _stamped(manifest):
    """``<name>_<%Y%m%d_%H%M%S>`` of the manifest's name and save time (None for a time that has no date)."""
    try:
        return "%s_%s" % (manifest["name"], time.strftime(_STAMP, time.gmtime(manifest["saved_at_ns"] // 10 ** 9)))
    except (OverflowError, OSError, ValueError):
        return None


def _in_own_folder(manifest, entry, local):
    """Whether ``entry`` is a folder name the save of ``manifest`` may have: a save is written into a folder named
    by its name and its recorded time (and id), an override's locally into ``<name>`` (or, set aside, into
    ".<name>.old.<id>"). A manifest in another folder was copied or moved there: it does not describe that folder."""
    base = _stamped(manifest)
    if base is None:
        return False
    tagged = base + "_" + manifest["save_id"][:8]
    if not local:
        return entry == tagged
    if manifest.get("override"):
        return entry == manifest["name"] or bool(_old_pattern(manifest["name"]).fullmatch(entry))
    return entry in (base, tagged)


# ---------------------------------------------------------------------------------------------------------------------
# Writing


def commit_save(router, target, name, override, fill, service_class=None):
    """Write a save of ``name`` under the directory ``target`` and commit it; returns the save directory (text).

    ``fill(folder)`` writes the save's files into a local folder. ``target`` must exist. See the module
    documentation for what holds at every step.
    """
    check_save_name(name)
    _step.name = None
    try:
        if router.is_local(target):
            return _commit_local(target, name, override, fill, service_class)
        return _commit_cloud(router, target, name, override, fill, service_class)
    except (OSError, sqlite3.Error) as e:
        if _step.name is None:  # refused before anything was written; the refusal says why
            raise
        raise _write_failure(e, target, name, _step.name) from e


def _write_failure(error, target, name, step):
    """The error of a save that failed at the write step ``step`` (a full disk, a file system error): it names the
    save and the file being written; the system's own error is its cause."""
    verb, _, fname = step.partition(" ")
    if verb in ("write", "upload"):
        what = verb[:-1] + "ing " + ("its data file" if fname == "data" else fname)
    else:
        what = f"the step {step!r}"
    reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
    message = f"The save {name} in {target} could not be written: {what} failed ({reason}); earlier saves are " \
              f"kept as they were"
    return OSError(error.errno, message) if isinstance(error, OSError) and error.errno else OSError(message)


def _write_manifest(folder, name, override, service_class):
    manifest = _new_manifest(name, override, service_class, _file_entries(folder))
    data = json.dumps(manifest, indent=1).encode("utf-8")

    def fill(path):
        with open(path, "wb") as f:
            f.write(data)

    save_step("write " + MANIFEST_FILE)
    write_aside(os.path.join(folder, MANIFEST_FILE), fill)
    return manifest, data


def _check_replaceable(save_dir, name):
    """Refuse to override anything at the local ``save_dir`` but a save of ``name`` (with a manifest, or of the
    format before manifests). A concurrent override may set the save aside for a moment (the directory is then
    briefly missing or replaced): the test is made again before refusing."""
    for attempt in range(3):
        try:
            if stat.S_ISLNK(os.lstat(save_dir).st_mode):
                raise FileExistsError(f"{save_dir} is a symbolic link, not a save of {name!r}; it is not replaced")
        except FileNotFoundError:
            return
        kind, detail = _classify(_LOCAL, save_dir, name, name, True)
        if kind in (SAVE, LEGACY):
            return
        time.sleep(0.05 * (attempt + 1))
    if kind == OTHER and detail is not None:
        raise FileExistsError(f"{save_dir} holds a save of {detail['name']!r}, not of {name!r}: override=True "
                              f"replaces only a save of the same name; it is not replaced")
    why = f" (its {detail[0]} {detail[1]})" if kind == DAMAGED else ""
    raise FileExistsError(f"{save_dir} is not a saved service of the name {name!r}{why}: override=True replaces "
                          f"only a save of the same name; it is not replaced")


def _commit_local(target, name, override, fill, service_class):
    final = os.path.join(target, name)
    if override:
        _check_replaceable(final, name)
    save_id = uuid.uuid4().hex
    stage = os.path.join(target, ".%s.saving.%s.%d.%s" % (name, _host(), os.getpid(), save_id[:16]))
    os.mkdir(stage)
    replaced = []
    try:
        _remove_leftovers(_LOCAL, target, name, True, own=stage)
        with _Lease(lambda: os.utime(stage)):
            fill(stage)
            manifest, _ = _write_manifest(stage, name, override, service_class)
            fsync_dir(stage)
            save_step("commit")
            if override:
                replaced = _swap_in(stage, final, target, name)
            else:
                final = _claim_new_name(stage, target, name, manifest)
        fsync_dir(target)
    except BaseException:
        if os.path.isdir(stage) and stage not in replaced:
            shutil.rmtree(stage, ignore_errors=True)
        raise
    save_step("remove replaced")
    for old in replaced:
        shutil.rmtree(old, ignore_errors=True)
    if override:
        _remove_leftovers(_LOCAL, target, name, True)
    return final


def _host():
    return re.sub(r"[^A-Za-z0-9-]", "-", socket.gethostname())[:32] or "host"


class _Lease:
    """While in use, ``refresh()`` (which stamps a writer's lease anew) runs every ``LEASE_REFRESH_SECONDS`` in a
    thread of its own; it has run once on entry."""

    def __init__(self, refresh):
        self.refresh, self.stop = refresh, threading.Event()
        self.thread = threading.Thread(target=self._run, name="save lease", daemon=True)

    def _run(self):
        while not self.stop.wait(LEASE_REFRESH_SECONDS):
            try:
                self.refresh()
            except Exception:  # the store is not reachable now: the next refresh tries again
                pass

    def __enter__(self):
        self.refresh()
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def _process_gone(pid):
    """Whether no process of this host has the id ``pid``."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except (PermissionError, OverflowError):
        pass
    return False


def _remove_dead_stages(target, name, own):
    """Remove the unfinished saves of ``name`` in ``target`` whose writers are gone: processes of this host that
    ended, and writers of any host whose lease (the folder's time) is older than ``LEASE_SECONDS`` by the time this
    file system gave the writer's own folder ``own`` (None: only the first)."""
    pattern = re.compile(r"\." + re.escape(name) + r"\.saving\.([A-Za-z0-9-]+)\.(\d+)\.[0-9a-f]{16}")
    now = os.stat(own).st_mtime if own is not None else None
    try:
        entries = os.listdir(target)
    except OSError:
        return
    for entry in entries:
        path = os.path.join(target, entry)
        match = pattern.fullmatch(entry)
        if match is None or path == own:
            continue
        pid, here = int(match.group(2)), match.group(1) == _host()
        if here and pid == os.getpid():
            continue  # another save of this process, in another thread
        try:
            stale = now is not None and now - os.lstat(path).st_mtime > LEASE_SECONDS
        except OSError:
            continue
        if stale or (here and _process_gone(pid)):
            shutil.rmtree(path, ignore_errors=True)


def _claim_new_name(stage, target, name, manifest):
    base = _stamped(manifest)
    for candidate in (base, base + "_" + manifest["save_id"][:8]):  # the folders `_in_own_folder` accepts
        final = os.path.join(target, candidate)
        try:
            _rename_fresh(stage, final)
            return final
        except FileExistsError:
            continue
    raise FileExistsError(f"No free directory name for the save {name} in {target}")


def _swap_in(stage, final, target, name):
    """Put the finished save ``stage`` at ``final``; returns the directories now holding replaced saves."""
    replaced = []
    for attempt in range(64):
        if not os.path.lexists(final):
            try:
                _rename_fresh(stage, final)
                return replaced
            except FileExistsError:
                continue
        try:
            if _rename2(stage, final, _RENAME_EXCHANGE):
                return replaced + [stage]
        except FileNotFoundError:
            continue
        old = os.path.join(target, ".%s.old.%s" % (name, uuid.uuid4().hex[:16]))
        try:
            os.rename(final, old)
        except FileNotFoundError:
            continue
        replaced.append(old)
        save_step("rename new into place")
        try:
            _rename_fresh(stage, final)
            return replaced
        except FileExistsError:
            continue  # another save took the name meanwhile: it is set aside in the next round
    raise RuntimeError(f"Could not put the save {name} into place in {target}: too many concurrent saves")


def _commit_cloud(router, target, name, override, fill, service_class):
    with tempfile.TemporaryDirectory() as stage:
        fill(stage)
        manifest, data = _write_manifest(stage, name, override, service_class)
        stamp = time.strftime(_STAMP, time.gmtime(manifest["saved_at_ns"] // 10 ** 9))
        final = router.joinpath(target, "%s_%s_%s" % (name, stamp, manifest["save_id"][:8]))
        lease = router.joinpath(final, LEASE_FILE)
        try:
            router.mkdir(final, parents=True, exist_ok=True)
            with _Lease(lambda: router.dump_bytes(b"", lease)):
                _remove_leftovers(router, target, name, False, own=final)
                for fname in manifest["files"]:
                    save_step("upload " + fname)
                    router.local_to_storage(os.path.join(stage, fname), router.joinpath(final, fname))
                save_step("commit")
                router.dump_bytes(data, router.joinpath(final, MANIFEST_FILE))
        except BaseException:
            try:
                if router.exists(final):
                    router.remove_dir(final)
            except Exception:
                pass
            raise
    if override:
        for path, other in _committed_saves(router, target, name, legacy=True):
            if (other is None and router.name(path) == name) or \
                    (other is not None and other.get("override") and _order(other) < _order(manifest)):
                save_step("remove replaced")
                _remove_cloud_save(router, path)
    return final


def _remove_cloud_save(router, path):
    """Withdraw a committed cloud save (its manifest emptied: no reader takes it any more), then delete it.

    The new save is committed already, so a save that cannot be removed (another process removing it too, a
    refused request) is left with a warning: it is older and never loaded in place of the new one.
    """
    try:
        manifest = router.joinpath(path, MANIFEST_FILE)
        if router.exists(manifest):
            router.dump_bytes(b"", manifest)
        if router.is_dir(path):
            router.remove_dir(path)
    except Exception as e:
        if router.exists(path):
            from veltrane.utils import user_warning

            user_warning(f"The replaced save {path} could not be removed ({type(e).__name__}: {e})")


# ---------------------------------------------------------------------------------------------------------------------
# Reading


class _LocalRouter:
    """The few router operations the local save road needs, on the local file system directly."""

    @staticmethod
    def exists(path):
        return os.path.lexists(path)

    @staticmethod
    def joinpath(a, b):
        return os.path.join(a, b)

    @staticmethod
    def is_local(path):
        return True


_LOCAL = _LocalRouter()

# What a directory of a save name is, for readers and for the next save of the name.
SAVE = "save"  # committed: its manifest is valid and names the save
LEGACY = "legacy"  # a save of the format before manifests
DAMAGED = "damaged"  # a save that cannot be used: refused, never passed over
UNFINISHED = "unfinished"  # a writer's own folder (cloud) or a replaced save being removed (local ".old")
WITHDRAWN = "withdrawn"  # a replaced cloud save whose removal began (its manifest emptied)
OTHER = "other"  # no save of this name (another name's save, an ordinary directory, a directory gone)


def _stamp_pattern(name, writer_id):
    """The names that ``name`` gives its saves: bare, with a time stamp, and with an id after it (``writer_id``:
    only with the id, the folder of a cloud writer)."""
    stamped = re.escape(name) + r"_(\d{8}_\d{6})"
    if writer_id:
        return re.compile(stamped + r"_[0-9a-f]{8}")
    return re.compile(re.escape(name) + r"(?:_\d{8}_\d{6}(?:_[0-9a-f]{8})?)?")


def _old_pattern(name):
    return re.compile(r"\." + re.escape(name) + r"\.old\.[0-9a-f]{16}")


def _entries(router, dir_path, local):
    """(entry name, path, what the entry is) of the entries directly in ``dir_path``: "folder", "symbolic link"
    or "file"."""
    if local:
        try:
            with os.scandir(dir_path) as it:
                return [(e.name, os.path.join(dir_path, e.name),
                         "folder" if e.is_dir(follow_symlinks=False) else
                         "symbolic link" if e.is_symlink() else "file") for e in it]
        except (FileNotFoundError, NotADirectoryError):
            return []
    if not router.exists(dir_path):
        return []
    return [(router.name(p), p, "folder" if router.is_dir(p) else "file")
            for p in router.iterdir(dir_path, include_dirs=True)]


def _manifest_bytes(router, path, local):
    """(content, None) of the manifest of the directory ``path``; (None, None) when it has none; (None, what is
    wrong) for a manifest that cannot be read as one."""
    manifest_path = router.joinpath(path, MANIFEST_FILE)
    try:
        if local:
            st = os.lstat(manifest_path)
            if not stat.S_ISREG(st.st_mode):
                return None, "is not a regular file"
            size = st.st_size
        else:
            size = router.stored_size(manifest_path)
        if size > MAX_MANIFEST_BYTES:
            return None, f"is larger than {MAX_MANIFEST_BYTES} bytes"
        if local:
            fd = os.open(manifest_path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0))
            with os.fdopen(fd, "rb") as f:
                return f.read(MAX_MANIFEST_BYTES + 1), None
        return router.read_bytes(manifest_path).read(), None
    except (FileNotFoundError, NotADirectoryError):
        return None, None


def _files_of(router, path, local):
    """({regular file name}, {other entry name}) directly in the directory ``path``."""
    if local:
        files, others = set(), set()
        with os.scandir(path) as it:
            for e in it:
                (files if e.is_file(follow_symlinks=False) else others).add(e.name)
        return files, others
    children = router.iterdir(path, include_dirs=True)
    return {router.name(c) for c in children if not router.is_dir(c)}, \
        {router.name(c) for c in children if router.is_dir(c)}


def _legacy_problem(router, path, local):
    """None when the directory ``path``, which has no manifest, is a save of the format before manifests: a
    "service_params.json" without the mark this version puts in it, the database file its schema names,
    "model.pickle" when a model was trained, and nothing else. Else (file name, what is wrong)."""
    files, others = _files_of(router, path, local)
    if PARAMS_FILE not in files:
        if files or others:
            return MANIFEST_FILE, "is missing"
        return (MANIFEST_FILE, "is missing: the folder is empty") if local else None
    params_path = router.joinpath(path, PARAMS_FILE)
    if (os.lstat(params_path).st_size if local else router.stored_size(params_path)) > MAX_PARAMS_BYTES:
        return PARAMS_FILE, f"is larger than {MAX_PARAMS_BYTES} bytes; it is not read"
    if local:
        with open(params_path, "rb") as f:
            data = f.read()
    else:
        data = router.read_bytes(params_path).read()
    problem = _parse_cost_problem(data)
    if problem is not None:
        return PARAMS_FILE, problem
    try:
        doc = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        doc = None
    if not isinstance(doc, dict) or SAVE_MARK_KEY in doc:
        return MANIFEST_FILE, "is missing"  # this version wrote the save, with a manifest
    schema = doc.get("data_manager_schema")
    db_file = schema.get("db_file") if isinstance(schema, dict) else None
    expected = {PARAMS_FILE} | ({db_file} if isinstance(db_file, str) else set())
    for fname in sorted(others | (files - expected - {LEGACY_MODEL_FILE})):
        return fname, f"is no file of a save, and the save has no {MANIFEST_FILE}"
    for fname in sorted(expected - files):
        return fname, "is missing"
    return None


def _classify(router, path, entry, name, local):
    """(kind, detail) of the directory ``path`` (named ``entry``) among the saves of ``name``; the detail is the
    manifest of a SAVE (and of an OTHER save of another name), (file name, reason) of a DAMAGED save, else None."""
    try:
        data, problem = _manifest_bytes(router, path, local)
        if problem is not None:
            return DAMAGED, (MANIFEST_FILE, problem)
        if data is not None:
            if not data and not local:
                return WITHDRAWN, None
            manifest, problem = _parse_manifest(data) if data else (None, "is empty")
            if problem is not None:
                return DAMAGED, (MANIFEST_FILE, problem)
            own = _in_own_folder(manifest, entry, local)
            if manifest["name"] != name:
                # a save of another name whose folder name looks like one of ``name``'s
                return (OTHER, manifest) if own else (DAMAGED, (MANIFEST_FILE, "names the save %r, not %r; it was "
                                                            "copied or changed" % (manifest["name"], name)))
            if not own:
                return DAMAGED, (MANIFEST_FILE, "is that of a save made at %s, which is not kept in the folder "
                                                "%s; it was copied or changed" % (manifest.get("saved_at"), entry))
            return SAVE, manifest
        if entry.startswith(".") or (not local and _stamp_pattern(name, True).fullmatch(entry)):
            return UNFINISHED, None
        problem = _legacy_problem(router, path, local)
    except (FileNotFoundError, NotADirectoryError):
        return OTHER, None  # gone meanwhile: replaced or removed by a writer
    if problem is None:
        has_params = router.exists(router.joinpath(path, PARAMS_FILE))
        return (LEGACY, None) if has_params else (OTHER, None)
    return DAMAGED, problem


def _survey(router, dir_path, name):
    """(path, kind, detail) of every directory directly in ``dir_path`` that a save of ``name`` may be: the
    bare name, the name with a time stamp (and id), and (local) the ".<name>.old.<id>" of an override."""
    local = isinstance(router, _LocalRouter) or router.is_local(dir_path)
    names = _stamp_pattern(name, False)
    old = _old_pattern(name) if local else None
    out = []
    for entry, path, what in _entries(router, dir_path, local):
        if names.fullmatch(entry) or (old is not None and old.fullmatch(entry)):
            if what != "folder":
                out.append((path, DAMAGED, (entry, "is a %s, not the folder of a save" % what)))
                continue
            kind, detail = _classify(router, path, entry, name, local)
            out.append((path, kind, detail))
    return out


def _committed_saves(router, dir_path, name, legacy=False):
    """(path, manifest) of every committed save of ``name`` directly in ``dir_path``; with ``legacy``, also
    (path, None) of the saves of the format before manifests."""
    return [(path, detail if kind == SAVE else None) for path, kind, detail in _survey(router, dir_path, name)
            if kind == SAVE or (legacy and kind == LEGACY)]


def find_save(router, dir_path, name):
    """(save directory, manifest) of the newest committed save of ``name`` in ``dir_path``; the manifest is None
    for a save of the format before manifests (taken with a warning, and only when no save has a manifest).
    (None, None) when there is none. A damaged save of the name (a manifest that exists but cannot be used, or a
    save of this version without its manifest) raises the ``ValueError`` of `damaged_save`, as its time is not
    known: it may be the newest."""
    check_save_name(name)
    local = router.is_local(dir_path)
    for attempt in range(3):
        survey = _survey(router, dir_path, name)
        if not _unexplained_withdrawals(router, survey):
            break
        time.sleep(0.05 * (attempt + 1))  # a save committed and removing others after the directory was listed
    best, best_key, damaged = (None, None), None, []
    for path in _unexplained_withdrawals(router, survey):
        damaged.append((path, (MANIFEST_FILE, "is empty")))
    for path, kind, detail in survey:
        if kind == SAVE:
            key = (1,) + _order(detail)
        elif kind == LEGACY:
            key = (0, os.stat(path).st_mtime_ns if local else 0, path)
        else:
            if kind == DAMAGED:
                damaged.append((path, detail))
            continue
        if best_key is None or key > best_key:
            best, best_key = (path, detail if kind == SAVE else None), key
    if damaged:
        path, (fname, reason) = min(damaged)
        raise damaged_save(path, fname, reason)
    if best[0] is not None and best[1] is None:
        from veltrane.utils import user_warning

        user_warning(f"The save {best[0]} was written before saves had a {MANIFEST_FILE}: its files are not "
                     f"checked against recorded checksums. Save it again to have them checked.")
    return best


def _unexplained_withdrawals(router, survey):
    """The paths of the cloud saves in ``survey`` withdrawn (their manifest emptied) that no committed override
    save as new or newer replaces: only such a save's writer withdraws older saves, so these were emptied by
    something else."""
    newest = max((router.name(p).rsplit("_", 1)[0] for p, k, d in survey if k == SAVE and d.get("override")),
                 default=None)
    return [p for p, k, _ in survey
            if k == WITHDRAWN and (newest is None or router.name(p).rsplit("_", 1)[0] > newest)]


def _remove_leftovers(router, target, name, local, own=None):
    """Remove what writers of ``name`` that are gone left in ``target``; what cannot be removed is left. ``own``:
    the folder of the writer that calls, whose lease was just stamped (see `_remove_dead_stages`, `_writer_gone`).

    Local: the unfinished saves of writers that are gone, and the replaced saves set aside (".<name>.old.")
    once a newer committed save is in place at ``<name>``. Cloud: the folders of writers that are gone before they
    wrote their manifest, and replaced saves whose removal had begun.
    """
    try:
        if local:
            _remove_dead_stages(target, name, own)
        survey = _survey(router, target, name)
        if local:
            final = os.path.join(target, name)
            current = next((d for p, k, d in survey if p == final and k == SAVE), None)
            for path, kind, detail in survey:
                if current is not None and os.path.basename(path).startswith(".") and \
                        (kind == UNFINISHED or (kind == SAVE and _order(detail) < _order(current))):
                    shutil.rmtree(path, ignore_errors=True)
            return
        now = router.stored_mtime(router.joinpath(own, LEASE_FILE))
        unexplained = set(_unexplained_withdrawals(router, survey))
        for path, kind, _ in survey:
            if path == own:
                continue
            if (kind == UNFINISHED and _writer_gone(router, path, name, now)) or \
                    (kind == WITHDRAWN and path not in unexplained):
                router.remove_dir(path)
    except Exception:  # leftovers wait for the next save; this one goes on
        pass


def _writer_gone(router, path, name, now):
    """Whether the writer of the cloud folder ``path`` (without a manifest) is gone, by the store's time ``now``:
    its lease, or when it has none (a writer of an earlier version) the newest of its files, is older than
    ``LEASE_SECONDS``; a folder without any file, ``STALE_UPLOAD_SECONDS`` after the time stamp of its name."""
    try:
        last = router.stored_mtime(router.joinpath(path, LEASE_FILE))
    except FileNotFoundError:
        files = [p for p in router.iterdir(path) if not router.is_dir(p)]
        if not files:
            stamp = _stamp_pattern(name, True).fullmatch(router.name(path)).group(1)
            return now - calendar.timegm(time.strptime(stamp, _STAMP)) > STALE_UPLOAD_SECONDS
        last = max(router.stored_mtime(p) for p in files)
    return now - last > LEASE_SECONDS


_OPEN_FLAGS = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
# Whether files can be opened through a folder's descriptor here (not on Windows, which reads by path).
_OPEN_IN_FOLDER = os.open in os.supports_dir_fd and hasattr(os, "pread")


class _Replaced(Exception):
    """The folder of the save being opened was replaced or removed meanwhile (a concurrent override): the newest
    save of the name is looked up again."""


def open_save(router, dir_path, name):
    """The `CommittedSave` of the newest committed save of ``name`` in ``dir_path`` (see `find_save`); None when
    there is none. A local save is opened whole (see `CommittedSave`): when an override replaces it while it is
    opened, the newest save is looked up again, so a load gets the old save or the new one, whole."""
    for _ in range(64):
        save_dir, manifest = find_save(router, dir_path, name)
        if save_dir is None:
            return None
        try:
            return CommittedSave(router, save_dir, manifest)
        except _Replaced:
            continue
    raise RuntimeError(f"The save {name} in {dir_path} was replaced too often while it was opened; try again")


class CommittedSave:
    """The files of one committed save, each served only after it was checked.

    ``save_dir`` is router path text; ``manifest`` the save's manifest, or None for a local save written before
    manifests (its files are then only required to be regular files inside the save). A local save with a manifest
    is opened whole when this is made: its folder, then its manifest (which must be the one given) and every file it
    lists, through the folder's descriptor. Reads go to the files so opened, so a save swapped out or removed
    afterwards (an override) is still read whole; ``_Replaced`` when it went before all was opened.
    """

    def __init__(self, router, save_dir, manifest):
        self.router, self.save_dir, self.manifest = router, save_dir, manifest
        self.local = router.is_local(save_dir)
        self._fds = {}
        if self.local and manifest is not None and _OPEN_IN_FOLDER:
            self._open_whole()

    def _open_whole(self):
        try:
            dir_fd = os.open(self.save_dir, _OPEN_FLAGS | getattr(os, "O_DIRECTORY", 0))
        except FileNotFoundError:
            raise _Replaced() from None
        except OSError as e:
            if e.errno in (errno.ELOOP, errno.ENOTDIR):
                raise damaged_save(self.save_dir, os.path.basename(self.save_dir),
                                   "is not a folder (a symbolic link or a file)") from None
            raise
        try:
            try:
                fd = self._open_in(dir_fd, MANIFEST_FILE)
                try:
                    manifest, problem = _parse_manifest(self._read_fd(fd, MAX_MANIFEST_BYTES))
                finally:
                    os.close(fd)
                if problem is not None:
                    raise damaged_save(self.save_dir, MANIFEST_FILE, problem)
                if _order(manifest) != _order(self.manifest):
                    raise _Replaced()  # another save was put in place after the folder was surveyed
                for fname in sorted(self.manifest["files"]):
                    self._fds[fname] = self._open_in(dir_fd, fname)
            except ValueError:
                if self._moved(dir_fd):
                    raise _Replaced() from None
                raise
        except BaseException:
            self.close()
            raise
        finally:
            os.close(dir_fd)

    def _moved(self, dir_fd):
        """Whether the folder ``dir_fd`` is no longer at ``save_dir`` (replaced or removed)."""
        try:
            st, now = os.fstat(dir_fd), os.lstat(self.save_dir)
        except OSError:
            return True
        return (st.st_dev, st.st_ino) != (now.st_dev, now.st_ino) or st.st_nlink == 0

    def _open_in(self, dir_fd, fname):
        """A descriptor of the regular file ``fname`` of the folder ``dir_fd``, refused (as damage) when it is
        missing, a symbolic link or not a regular file."""
        try:
            fd = os.open(fname, _OPEN_FLAGS | getattr(os, "O_NONBLOCK", 0), dir_fd=dir_fd)
        except FileNotFoundError:
            raise damaged_save(self.save_dir, fname, "is missing") from None
        except OSError as e:
            if e.errno == errno.ELOOP:
                raise damaged_save(self.save_dir, fname, "is a symbolic link, not a file of the save") from None
            raise
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            os.close(fd)
            raise damaged_save(self.save_dir, fname, "is not a regular file")
        return fd

    @staticmethod
    def _read_fd(fd, limit=None):
        """The whole content of the open file ``fd`` (read from its start; at most ``limit`` + 1 bytes)."""
        size = os.fstat(fd).st_size
        want = size if limit is None else min(size, limit + 1)
        parts, offset = [], 0
        while offset < want:
            part = os.pread(fd, min(want - offset, 1 << 24), offset)
            if not part:
                break
            parts.append(part)
            offset += len(part)
        return b"".join(parts)

    def close(self):
        """Close the files opened with the save."""
        fds, self._fds = self._fds, {}
        for fd in fds.values():
            try:
                os.close(fd)
            except OSError:
                pass

    def __del__(self):
        self.close()

    @property
    def service_class(self):
        return (self.manifest or {}).get("service_class")

    def has(self, fname):
        if self.manifest is not None:
            return fname in self.manifest["files"]
        if self.local:
            return _is_plain_file(os.path.join(self.save_dir, fname))
        return self.router.is_file(self.router.joinpath(self.save_dir, fname))

    def _expect(self, fname):
        if self.manifest is None:
            return None
        entry = self.manifest["files"].get(fname)
        if entry is None:
            raise damaged_save(self.save_dir, fname, "is not part of the save")
        return entry

    def _too_large(self, fname, size, limit):
        if limit is not None and size > limit:
            raise damaged_save(self.save_dir, fname, f"is larger than {limit} bytes; it is not read")

    def read_bytes(self, fname, limit=None):
        """The whole checked content of the file ``fname`` of the save; ``limit``: refuse larger files unread."""
        entry = self._expect(fname)
        if entry is not None:
            self._too_large(fname, entry["size"], limit)
        if fname in self._fds:
            fd = self._fds[fname]
            self._too_large(fname, os.fstat(fd).st_size, limit)
            data = self._read_fd(fd)
        elif self.local:
            path = os.path.join(self.save_dir, fname)
            if not _is_plain_file(path):
                raise damaged_save(self.save_dir, fname, "is missing or not a regular file")
            self._too_large(fname, os.lstat(path).st_size, limit)
            with open(path, "rb") as f:
                data = f.read()
        else:
            path = self.router.joinpath(self.save_dir, fname)
            try:
                self._too_large(fname, self.router.stored_size(path), limit)
                data = self.router.read_bytes(path).read()
            except FileNotFoundError:
                raise damaged_save(self.save_dir, fname, "is missing") from None
        self._check(fname, entry, len(data), hashlib.sha256(data).hexdigest() if entry is not None else None)
        return data

    def _check(self, fname, entry, size, digest):
        if entry is None:
            return
        if size != entry["size"]:
            raise damaged_save(self.save_dir, fname, f"has {size} bytes, the save recorded {entry['size']}")
        if digest != entry["sha256"]:
            raise damaged_save(self.save_dir, fname, "does not match the checksum the save recorded")

    def local_folder(self, staging, names):
        """A local folder holding the files ``names`` of the save, each checked: ``staging``, into which they are
        copied (from the files opened with a local save) or downloaded; a local save written before manifests is
        served in place."""
        for fname in names:
            entry = self._expect(fname)
            path = os.path.join(staging, fname)
            if fname in self._fds:
                digest, size = hashlib.sha256(), 0
                with open(path, "wb") as out:
                    while True:
                        block = os.pread(self._fds[fname], 1 << 20, size)
                        if not block:
                            break
                        digest.update(block)
                        out.write(block)
                        size += len(block)
                self._check(fname, entry, size, digest.hexdigest())
                continue
            if self.local:
                path = os.path.join(self.save_dir, fname)
                if not _is_plain_file(path):
                    raise damaged_save(self.save_dir, fname, "is missing or not a regular file inside the save")
            else:
                try:
                    self.router.storage_to_local(self.router.joinpath(self.save_dir, fname), path)
                except FileNotFoundError:
                    raise damaged_save(self.save_dir, fname, "is missing") from None
            if entry is not None:
                self._check(fname, entry, os.lstat(path).st_size, _sha256_file(path))
        return self.save_dir if self.local and self.manifest is None else staging
