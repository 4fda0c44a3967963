"""Reading saves: which folder holds the newest committed save of a name, and its files, each checked.

The candidates are the entries directly inside the target directory named by the save name exactly, by the name with
a time stamp (and id), or (local) ".<name>.old.<id>"; of those whose manifest names the save, the newest by recorded
time wins. A manifest names its save, and the time and id in it give the folder the save is kept in
(`_in_own_folder`). Since a manifest is written aside and renamed (local) or uploaded last (cloud), a manifest that
is there but cannot be used (cut short, of another format, too large, listing a name that is no plain file name of
the save, a symbolic link, emptied with no newer save that replaced it) or that describes another folder (copied, or
its name or time changed) is damage, and the load is refused with ``ValueError`` naming the save rather than served
an older one: the damaged save's time is not known. The same holds for a save that lacks its manifest while its
"service_params.json" carries ``SAVE_MARK_KEY`` (every save of this version does), a local folder of the name that is
empty, and a symbolic link or a file in place of a folder. Passed over are only unfinished saves (a cloud writer's
folder ``<name>_<stamp>_<id>`` without a manifest, a local replaced save being removed) and what is no save of the
name (a save of another name in its own folder). A save of the format before manifests ("service_params.json" without
the mark, the database file its schema names and "model.pickle", nothing else) is taken with a warning, and counts by
the time its directory was last changed (local) below every save with a manifest. `CommittedSave` serves the files:
each is checked against the manifest (size and SHA-256) and must be a regular file inside the save (a symbolic link
is refused); any mismatch raises ``ValueError`` naming the save and the damaged file. A local save is opened whole
(its folder once, every file through it), so an override that replaces it meanwhile cannot make a load mix or miss
files: `open_save` then looks for the newest save again. A cloud save is opened whole by downloading every file it
lists (`CommittedSave.fetch_whole`); a file missing or changed because an override withdrew and removed the save
meanwhile makes `open_save` look again too, and a folder listed but gone when looked at is left out (the directory
is listed again), never taken for damage. A size limit is applied before a file is read or downloaded, from the size
the store reports.
"""

import errno
import hashlib
import json
import os
import stat
import time

from veltrane._saves.form import (
    LEGACY_MODEL_FILE,
    MANIFEST_FILE,
    MAX_MANIFEST_BYTES,
    MAX_PARAMS_BYTES,
    PARAMS_FILE,
    SAVE_MARK_KEY,
    _in_own_folder,
    _is_plain_file,
    _old_pattern,
    _order,
    _parse_cost_problem,
    _parse_manifest,
    _sha256_file,
    _shown,
    _stamp_pattern,
    check_save_name,
    damaged_save,
    scratch_folder,
)
from veltrane.utils import user_warning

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


def _entries(router, dir_path, local):
    """(entry name, path, what the entry is) of the entries directly in ``dir_path``: "folder", "symbolic link"
    or "file"; an entry gone by the time it is looked at is left out, and the folder listed again."""
    if local:
        try:
            with os.scandir(dir_path) as it:
                return [
                    (
                        e.name,
                        os.path.join(dir_path, e.name),
                        "folder" if e.is_dir(follow_symlinks=False) else "symbolic link" if e.is_symlink() else "file",
                    )
                    for e in it
                ]
        except (FileNotFoundError, NotADirectoryError):
            return []
    for _attempt in range(3):
        try:
            listed = router.iterdir(dir_path, include_dirs=True) if router.exists(dir_path) else []
        except FileNotFoundError:
            return []
        out = []
        for p in listed:
            # a folder removed after the listing (a replaced save an override deletes) is gone, not a file
            what = "folder" if router.is_dir(p) else "file" if router.exists(p) else None
            if what is not None:
                out.append((router.name(p), p, what))
        if len(out) == len(listed):
            break
        # the override that removed it committed its own save first: listed again, the folder holds it
    return out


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
    return {router.name(c) for c in children if not router.is_dir(c)}, {
        router.name(c) for c in children if router.is_dir(c)
    }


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
                return (
                    (OTHER, manifest)
                    if own
                    else (
                        DAMAGED,
                        (
                            MANIFEST_FILE,
                            "names the save %s, not %r; it was copied or changed" % (_shown(manifest["name"]), name),
                        ),
                    )
                )
            if not own:
                made = _shown(manifest.get("saved_at"))
                return DAMAGED, (
                    MANIFEST_FILE,
                    "is that of a save made at %s, which is not kept in the folder "
                    "%s; it was copied or changed" % (made, entry),
                )
            return SAVE, manifest
        if _old_pattern(name).fullmatch(entry) if local else _stamp_pattern(name, True).fullmatch(entry):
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
    return [
        (path, detail if kind == SAVE else None)
        for path, kind, detail in _survey(router, dir_path, name)
        if kind == SAVE or (legacy and kind == LEGACY)
    ]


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
        user_warning(
            f"The save {best[0]} was written before saves had a {MANIFEST_FILE}: its files are not "
            f"checked against recorded checksums. Save it again to have them checked."
        )
    return best


def saved_name(router, path):
    """The name of the save kept in the folder ``path`` itself (the folder a save returned): its manifest's, True
    for a save of the format before manifests (whose name it does not keep), None when ``path`` holds no save."""
    local = router.is_local(path)
    try:
        data, problem = _manifest_bytes(router, path, local)
        if data is None and problem is None:
            return True if router.exists(router.joinpath(path, PARAMS_FILE)) else None
    except OSError:
        return None
    manifest = _parse_manifest(data)[0] if data and problem is None else None
    return manifest["name"] if manifest is not None else True


def _unexplained_withdrawals(router, survey):
    """The paths of the cloud saves in ``survey`` withdrawn (their manifest emptied) that no committed override
    save as new or newer replaces: only such a save's writer withdraws older saves, so these were emptied by
    something else."""
    newest = max(
        (router.name(p).rsplit("_", 1)[0] for p, k, d in survey if k == SAVE and d.get("override")), default=None
    )
    return [p for p, k, _ in survey if k == WITHDRAWN and (newest is None or router.name(p).rsplit("_", 1)[0] > newest)]


_OPEN_FLAGS = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
# Whether files can be opened through a folder's descriptor here (not on Windows, which reads by path).
_OPEN_IN_FOLDER = os.open in os.supports_dir_fd and hasattr(os, "pread")


class _Replaced(Exception):
    """The folder of the save being opened was replaced or removed meanwhile (a concurrent override): the newest
    save of the name is looked up again."""


def open_save(router, dir_path, name):
    """The `CommittedSave` of the newest committed save of ``name`` in ``dir_path`` (see `find_save`); None when
    there is none. A save is opened whole (a local one through its folder, see `CommittedSave`; a cloud one by
    downloading its files, see `CommittedSave.fetch_whole`): when an override replaces or removes it while it is
    opened, the newest save is looked up again, so a load gets the old save or the new one, whole."""
    for _ in range(64):
        save_dir, manifest = find_save(router, dir_path, name)
        if save_dir is None:
            return None
        try:
            save = CommittedSave(router, save_dir, manifest)
            if not save.local and manifest is not None and _OPEN_IN_FOLDER:
                save.fetch_whole()
            return save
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
                raise damaged_save(
                    self.save_dir, os.path.basename(self.save_dir), "is not a folder (a symbolic link or a file)"
                ) from None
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

    def fetch_whole(self):
        """Download every file of a cloud save now, each checked against the manifest (the description refused
        unread past ``MAX_PARAMS_BYTES``), and serve later reads from the copies. ``_Replaced`` when a file is
        missing or changed because the save is no longer committed (an override withdrew and removed it after it
        was found): the load looks for the newest save again instead of calling this one damaged."""
        with scratch_folder("load") as staging:
            try:
                for fname in sorted(self.manifest["files"], key=lambda f: f != PARAMS_FILE):
                    path = self.router.joinpath(self.save_dir, fname)
                    local = os.path.join(staging, fname)
                    try:
                        self._too_large(
                            fname, self.router.stored_size(path), MAX_PARAMS_BYTES if fname == PARAMS_FILE else None
                        )
                        self.router.storage_to_local(path, local)
                        entry = self.manifest["files"][fname]
                        self._check(fname, entry, os.lstat(local).st_size, _sha256_file(local))
                    except (FileNotFoundError, ValueError) as e:
                        if not self._still_committed():
                            raise _Replaced() from None
                        if isinstance(e, FileNotFoundError):
                            raise damaged_save(self.save_dir, fname, "is missing") from None
                        raise
                    self._fds[fname] = os.open(local, _OPEN_FLAGS)
            except BaseException:
                self.close()
                raise

    def _still_committed(self):
        """Whether the cloud save's manifest is still the one it was found with."""
        try:
            data, problem = _manifest_bytes(self.router, self.save_dir, False)
        except OSError:
            return False
        manifest = _parse_manifest(data)[0] if data and problem is None else None
        return manifest is not None and _order(manifest) == _order(self.manifest)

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

    def size_of(self, fname):
        """The size the manifest records for the file ``fname`` of the save (None without a manifest)."""
        entry = (self.manifest or {}).get("files", {}).get(fname)
        return entry["size"] if entry is not None else None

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


def no_save_error(router, dir_path, name):
    """The error of a load that finds no save of ``name`` in ``dir_path``: the folder is missing, is itself the folder
    of a save (the path a save returned; the load takes the folder that holds saves and the save name), or holds no
    save of that name."""
    dir_path = str(dir_path)
    if not router.exists(dir_path):
        return FileNotFoundError(f"There is no folder {dir_path} to load a save from")
    own = saved_name(router, dir_path)
    if own is not None:
        parent, folder = router.parent(dir_path), router.name(dir_path)
        shown = "" if own is True else f", name={own!r}"
        return FileNotFoundError(
            f"{dir_path} is the folder of a save ({folder}), not a folder that holds saves: load takes the folder "
            f"that holds the saves and the save name, e.g. load({parent!r}{shown}), and loads the newest save of "
            f"that name"
        )
    return FileNotFoundError(f"There is no save named {name!r} in {dir_path}")
