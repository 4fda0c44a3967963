"""Saved-service directories that become visible only when whole, on every storage the router serves.

A save is a directory of files under a target directory. Object stores have no rename, so a save is committed by
the last file written into it: the manifest "save_manifest.json", which names the save, records when it was made
(UTC, to the nanosecond, with a random save id breaking ties), the class that made it, and every other file of the
save with its size and SHA-256. A directory without a readable manifest is no save: readers pass it by.

Writing (`commit_save`). The caller's ``fill(folder)`` writes the save's files into a local folder; then

- local target: the folder is a hidden sibling of the save directory ("." name ".saving." host "." pid "." id); its
  files, the manifest and the folder are flushed to disk before the rename that commits them. Such folders of
  processes of this host that died are removed by the next save of that name. A new save takes the name
  ``<name>_<%Y%m%d_%H%M%S>`` (a second save of that name in the same second: ``_<8 hex digits>`` more); an
  override takes ``<name>``: the new save is swapped in with one ``renameat2(RENAME_EXCHANGE)`` where the system
  has it, else the old save is first renamed to ".<name>.old.<id>", which readers still take as a committed save
  of that name until the new one is in place. The replaced save is deleted after the commit.
- cloud target: the files are uploaded into ``<name>_<%Y%m%d_%H%M%S>_<8 hex digits>`` (a directory of its own, as
  there is no rename to claim a name) and the manifest is uploaded last. With override, earlier override saves of
  that name are deleted once the new save is committed, each first withdrawn by emptying its manifest.

A failed or killed save therefore never hides, damages or deletes a committed one; two saves of one name at once
each end whole (an override that loses the race is replaced whole, never mixed with the winner).

Reading (`find_save`). The candidates are the directories directly inside the target directory named by the save
name exactly, by the name with a time stamp (and id), or (local) ".<name>.old.<id>"; of those whose manifest names
the save, the newest by recorded time wins. A local save written before manifests existed (holding
"service_params.json" and no manifest) counts by the time its directory was last changed. `CommittedSave` serves
the files: each is checked against the manifest (size and SHA-256) and must be a regular file inside the save (a
symbolic link is refused); any mismatch raises ``ValueError`` naming the save and the damaged file.

``save_step_hook``: when set to a callable, it is called with the name of each write step before that step runs
(tests use it to fail or kill a save at every step).
"""

import ctypes
import datetime
import errno
import hashlib
import json
import os
import re
import shutil
import socket
import stat
import tempfile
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
# A description larger than this is refused before it is parsed (trees of millions of nodes stay well below).
MAX_PARAMS_BYTES = 512 << 20
PARAMS_FILE = "service_params.json"

save_step_hook = None

_NAME = re.compile(r"[A-Za-z0-9._-]+")
_STAMP = "%Y%m%d_%H%M%S"


def save_step(name):
    """Call ``save_step_hook`` (when set) with the name of the write step about to run."""
    hook = save_step_hook
    if hook is not None:
        hook(name)


def check_save_name(name):
    """``name`` when every storage keeps it as given: letters, digits, ".", "_" and "-", not "." or ".."; else
    ``ValueError`` (nothing has been written yet)."""
    if not isinstance(name, str) or not _NAME.fullmatch(name) or name in (".", ".."):
        raise ValueError(
            f"Save name {name!r} must be a single directory or file name made of letters, digits, '.', '_' and '-'"
        )
    return name


def damaged_save(save_dir, file_name, reason):
    """The one error of a damaged save: which save, which file, what is wrong."""
    return ValueError(f"The save {save_dir} is damaged: {file_name} {reason}")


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
    """The manifest in ``data``, or None when it is no valid manifest."""
    if not data or len(data) > MAX_MANIFEST_BYTES:
        return None
    try:
        doc = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None
    if not isinstance(doc, dict) or doc.get("format") != MANIFEST_FORMAT or not isinstance(doc.get("name"), str) \
            or type(doc.get("saved_at_ns")) is not int or not isinstance(doc.get("save_id"), str) \
            or not isinstance(doc.get("files"), dict):
        return None
    for fname, entry in doc["files"].items():
        if not fname or any(c in fname for c in "/\\\0") or fname in (".", "..", MANIFEST_FILE) \
                or not isinstance(entry, dict) \
                or type(entry.get("size")) is not int or not isinstance(entry.get("sha256"), str):
            return None
    if PARAMS_FILE not in doc["files"]:
        return None
    return doc


def _order(manifest):
    return manifest["saved_at_ns"], manifest["save_id"]


# ---------------------------------------------------------------------------------------------------------------------
# Writing


def commit_save(router, target, name, override, fill, service_class=None):
    """Write a save of ``name`` under the directory ``target`` and commit it; returns the save directory (text).

    ``fill(folder)`` writes the save's files into a local folder. ``target`` must exist. See the module
    documentation for what holds at every step.
    """
    check_save_name(name)
    if router.is_local(target):
        return _commit_local(target, name, override, fill, service_class)
    return _commit_cloud(router, target, name, override, fill, service_class)


def _write_manifest(folder, name, override, service_class):
    manifest = _new_manifest(name, override, service_class, _file_entries(folder))
    data = json.dumps(manifest, indent=1).encode("utf-8")

    def fill(path):
        with open(path, "wb") as f:
            f.write(data)

    save_step("write " + MANIFEST_FILE)
    write_aside(os.path.join(folder, MANIFEST_FILE), fill)
    return manifest, data


def _check_replaceable(router, save_dir):
    """Refuse to override a directory that is not a save. A concurrent override may set the save aside for a
    moment (the directory is then briefly missing or replaced): the test is made again before refusing."""
    for attempt in range(3):
        if not router.exists(save_dir) or router.exists(router.joinpath(save_dir, PARAMS_FILE)) \
                or router.exists(router.joinpath(save_dir, MANIFEST_FILE)):
            return
        time.sleep(0.05 * (attempt + 1))
    raise FileExistsError(f"{save_dir} exists and is not a saved service; it is not replaced")


def _commit_local(target, name, override, fill, service_class):
    final = os.path.join(target, name)
    if override:
        _check_replaceable(_LOCAL, final)
    save_id = uuid.uuid4().hex
    _remove_dead_stages(target, name)
    stage = os.path.join(target, ".%s.saving.%s.%d.%s" % (name, _host(), os.getpid(), save_id[:16]))
    os.mkdir(stage)
    replaced = []
    try:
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
        for path, other in _committed_saves(_LOCAL, target, name):
            if os.path.basename(path).startswith(".") and _order(other) < _order(manifest):
                shutil.rmtree(path, ignore_errors=True)
    return final


def _host():
    return re.sub(r"[^A-Za-z0-9-]", "-", socket.gethostname()) or "host"


def _remove_dead_stages(target, name):
    """Remove the unfinished saves of ``name`` in ``target`` that processes of this host, now gone, left behind."""
    pattern = re.compile(r"\." + re.escape(name) + r"\.saving\." + re.escape(_host()) + r"\.(\d+)\.[0-9a-f]{16}")
    try:
        entries = os.listdir(target)
    except OSError:
        return
    for entry in entries:
        match = pattern.fullmatch(entry)
        if match is None or int(match.group(1)) == os.getpid():
            continue
        try:
            os.kill(int(match.group(1)), 0)
            continue  # its process is alive: a save in progress
        except ProcessLookupError:
            pass
        except (PermissionError, OverflowError):
            continue
        shutil.rmtree(os.path.join(target, entry), ignore_errors=True)


def _claim_new_name(stage, target, name, manifest):
    base = name + "_" + time.strftime(_STAMP, time.gmtime(manifest["saved_at_ns"] // 10 ** 9))
    candidates = [base, base + "_" + manifest["save_id"][:8]] + \
        [base + "_" + uuid.uuid4().hex[:8] for _ in range(8)]
    for candidate in candidates:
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
        try:
            router.mkdir(final, parents=True, exist_ok=True)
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


_LOCAL = _LocalRouter()


def _candidate_pattern(name, local):
    pattern = re.escape(name) + r"(_\d{8}_\d{6}(_[0-9a-f]{8})?)?"
    if local:
        pattern = "(?:" + pattern + r"|\." + re.escape(name) + r"\.old\.[0-9a-f]{16})"
    return re.compile(pattern)


def _read_manifest(router, path):
    manifest_path = router.joinpath(path, MANIFEST_FILE)
    try:
        if isinstance(router, _LocalRouter) or router.is_local(path):
            if not _is_plain_file(manifest_path) or os.lstat(manifest_path).st_size > MAX_MANIFEST_BYTES:
                return None
            with open(manifest_path, "rb") as f:
                data = f.read(MAX_MANIFEST_BYTES + 1)
        else:
            data = router.read_bytes(manifest_path).read()
    except (FileNotFoundError, NotADirectoryError):
        return None
    return _parse_manifest(data)


def _entries(router, dir_path):
    if isinstance(router, _LocalRouter) or router.is_local(dir_path):
        try:
            with os.scandir(dir_path) as it:
                return [(e.name, os.path.join(dir_path, e.name)) for e in it if e.is_dir(follow_symlinks=False)]
        except (FileNotFoundError, NotADirectoryError):
            return []
    if not router.exists(dir_path):
        return []
    return [(router.name(p), p) for p in router.iterdir(dir_path, include_dirs=True) if router.is_dir(p)]


def _committed_saves(router, dir_path, name, legacy=False):
    """(path, manifest) of every committed save of ``name`` directly in ``dir_path``; with ``legacy``, also
    (path, None) of saves written before manifests (a directory holding "service_params.json" only)."""
    local = isinstance(router, _LocalRouter) or router.is_local(dir_path)
    pattern = _candidate_pattern(name, local)
    # saves from before manifests: the bare name or the name and a time stamp (an id after the stamp marks an
    # unfinished save of this version)
    legacy_pattern = re.compile(re.escape(name) + r"(_\d{8}_\d{6})?")
    out = []
    for entry, path in _entries(router, dir_path):
        if not pattern.fullmatch(entry):
            continue
        manifest = _read_manifest(router, path)
        if manifest is not None:
            if manifest["name"] == name:
                out.append((path, manifest))
        elif legacy and legacy_pattern.fullmatch(entry) and router.exists(router.joinpath(path, PARAMS_FILE)) \
                and not router.exists(router.joinpath(path, MANIFEST_FILE)):
            out.append((path, None))
    return out


def find_save(router, dir_path, name):
    """(save directory, manifest) of the newest committed save of ``name`` in ``dir_path``; the manifest is None
    for a local save written before manifests. (None, None) when there is none."""
    check_save_name(name)
    local = router.is_local(dir_path)
    best, best_key = (None, None), None
    for path, manifest in _committed_saves(router, dir_path, name, legacy=True):
        if manifest is not None:
            key = (1,) + _order(manifest)
        else:  # saves with a manifest are newer than any without
            key = (0, os.stat(path).st_mtime_ns if local else 0, path)
        if best_key is None or key > best_key:
            best, best_key = (path, manifest), key
    return best


class CommittedSave:
    """The files of one committed save, each served only after it was checked.

    ``save_dir`` is router path text; ``manifest`` the save's manifest, or None for a local save written before
    manifests (its files are then only required to be regular files inside the save).
    """

    def __init__(self, router, save_dir, manifest):
        self.router, self.save_dir, self.manifest = router, save_dir, manifest
        self.local = router.is_local(save_dir)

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

    def read_bytes(self, fname, limit=None):
        """The whole checked content of the file ``fname`` of the save; ``limit``: refuse larger files unread."""
        entry = self._expect(fname)
        if entry is not None and limit is not None and entry["size"] > limit:
            raise damaged_save(self.save_dir, fname, f"is larger than {limit} bytes; it is not read")
        if self.local:
            path = os.path.join(self.save_dir, fname)
            if not _is_plain_file(path):
                raise damaged_save(self.save_dir, fname, "is missing or not a regular file")
            if limit is not None and os.lstat(path).st_size > limit:
                raise damaged_save(self.save_dir, fname, f"is larger than {limit} bytes; it is not read")
            with open(path, "rb") as f:
                data = f.read()
        else:
            try:
                data = self.router.read_bytes(self.router.joinpath(self.save_dir, fname)).read()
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
        """A local folder holding the files ``names`` of the save, each checked: the save itself when it is local,
        else ``staging``, into which they are downloaded."""
        for fname in names:
            entry = self._expect(fname)
            if self.local:
                path = os.path.join(self.save_dir, fname)
                if not _is_plain_file(path):
                    raise damaged_save(self.save_dir, fname, "is missing or not a regular file inside the save")
            else:
                path = os.path.join(staging, fname)
                try:
                    self.router.storage_to_local(self.router.joinpath(self.save_dir, fname), path)
                except FileNotFoundError:
                    raise damaged_save(self.save_dir, fname, "is missing") from None
            if entry is not None:
                self._check(fname, entry, os.lstat(path).st_size, _sha256_file(path))
        return self.save_dir if self.local else staging
