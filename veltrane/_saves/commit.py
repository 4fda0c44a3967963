"""Saved-service directories that become visible only when whole, on every storage the router serves.

A save is a directory of files under a target directory. Object stores have no rename, so a save is committed by
the last file written into it: the manifest "save_manifest.json", which names the save, records when it was made
(UTC, to the nanosecond, with a random save id breaking ties), the class that made it, and every other file of the
save with its size and SHA-256. A directory without its manifest is no committed save (see Reading). Saves of a name
are ordered by their recorded times, and a new save records a time later than that of every save of the name
committed when its manifest is written (its writer's clock, or just past the newest save when that clock is behind):
a save that returned is the one a load takes until a newer one commits, whatever the clocks of the writers.

Writing (`commit_save`). The caller's ``fill(folder)`` writes the save's files into a local folder; then

- local target: the folder is a hidden sibling of the save directory ("." name ".saving." host "." pid "." id, the
  host with a digest of its boot and PID namespace, see `_host`); its files, the manifest and the folder are flushed
  to disk before the rename that commits them, and after it the save is checked to be whole where it landed. A new
  save takes the name ``<name>_<%Y%m%d_%H%M%S>`` of its recorded time (a second save of that name in the same second:
  ``_<first 8 hex digits of its id>`` more); an override takes ``<name>``, and replaces only a save of that name:
  the new save is swapped in with one ``renameat2(RENAME_EXCHANGE)`` where the system has it, else the old save is
  first renamed to ".<name>.old.<id>", which readers still take as a committed save of that name until the new one
  is in place. The replaced save is deleted after the commit.
- cloud target: the files are uploaded into ``<name>_<%Y%m%d_%H%M%S>_<8 hex digits>`` (a directory of its own, as
  there is no rename to claim a name) and the manifest is uploaded last. With override, earlier override saves of
  that name are deleted once the new save is committed, each first withdrawn by emptying its manifest.

A failed or killed save therefore never hides, damages or deletes a committed one; two saves of one name at once each
end whole (an override that loses the race is replaced whole, never mixed with the winner). A writer keeps a lease
while it writes (`_Lease`: its folder's time locally, the object ``LEASE_FILE`` in the cloud). The next save of a name
removes what writers of it that are gone left behind (`_remove_leftovers`): writers' folders whose lease is older than
``LEASE_SECONDS`` by the store's own clock (locally also those of processes of this host that ended: same host, boot
and PID namespace), replaced saves set aside once a newer one is in place at ``<name>`` (local), and replaced saves
whose removal began (cloud). A local folder is removed by renaming it to ".<name>.gone.<id>" first (`_remove_folder`):
a folder that moved meanwhile (a writer committed it, an override set it aside) is never followed, and a writer whose
folder went says so. Only folders proven to be of these kinds go: a writer's folder by its whole name
(`_stage_pattern`) and only while it holds no committed save of its own, a replaced save by its whole name
(`_old_pattern`) and its manifest; a save name of either form is refused (`check_save_name`). A cloud writer that
stalled past its lease may find its folder removed so when it resumes: before its manifest and again after it, it
confirms that its lease was never lost and that its uploaded files are all there (`_CloudLease`), else it withdraws
what it wrote and fails naming the save.

Reading (`find_save`, `open_save`, `CommittedSave`, in ``reading``): the newest committed save of a name is
taken, every file it serves is checked against its manifest, and a damaged save is refused, never passed over for
an older one. What a save is made of (names, limits, manifest) is in ``form``; every name of the three
modules that callers use is importable from here.

``save_step_hook``: when set to a callable, it is called with the name of each write step before that step runs
(tests use it to fail or kill a save at every step).
"""

import calendar
import ctypes
import errno
import json
import os
import shutil
import sqlite3
import stat
import threading
import time
import uuid

from veltrane._files import fsync_dir, write_aside
from veltrane._saves.form import (
    _STAMP,
    LEASE_FILE,
    LEASE_REFRESH_SECONDS,
    LEASE_SECONDS,
    MANIFEST_FILE,
    MAX_MANIFEST_BYTES,
    MAX_NAME_CHARS,
    MAX_PARAMS_BYTES,
    MAX_PARSE_BYTES,
    SAVE_MARK_KEY,
    STALE_UPLOAD_SECONDS,
    _file_entries,
    _gone_pattern,
    _host,
    _in_own_folder,
    _new_manifest,
    _old_pattern,
    _order,
    _parse_manifest,
    _process_gone,
    _stage_pattern,
    _stamp_pattern,
    _stamped,
    check_save_name,
    damaged_save,
    default_save_name,
    load_json,
    scratch_folder,
)
from veltrane._saves.reading import (
    _LOCAL,
    _OPEN_IN_FOLDER,
    DAMAGED,
    LEGACY,
    OTHER,
    SAVE,
    UNFINISHED,
    WITHDRAWN,
    CommittedSave,
    _classify,
    _committed_saves,
    _manifest_bytes,
    _survey,
    _unexplained_withdrawals,
    find_save,
    open_save,
    saved_name,
)
from veltrane.utils import user_warning

__all__ = [
    "MANIFEST_FILE",
    "MAX_PARAMS_BYTES",
    "CommittedSave",
    "check_save_name",
    "default_save_name",
    "commit_save",
    "find_save",
    "damaged_save",
    "save_step",
    # kept by the format and the reading, and used through this module
    "MAX_MANIFEST_BYTES",
    "MAX_NAME_CHARS",
    "MAX_PARSE_BYTES",
    "SAVE_MARK_KEY",
    "load_json",
    "open_save",
    "saved_name",
]

save_step_hook = None


_step = threading.local()  # the write step of this thread's save that runs now (see `_write_failure`)


def save_step(name):
    """Call ``save_step_hook`` (when set) with the name of the write step about to run."""
    _step.name = name
    hook = save_step_hook
    if hook is not None:
        hook(name)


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
    message = (
        f"The save {name} in {target} could not be written: {what} failed ({reason}); earlier saves are "
        f"kept as they were"
    )
    return OSError(error.errno, message) if isinstance(error, OSError) and error.errno else OSError(message)


def _write_manifest(folder, name, override, service_class, router, target):
    """Write the manifest of the save filled into ``folder``; its time follows that of every committed save of
    ``name`` in ``target`` (see `_newest_time`)."""
    manifest = _new_manifest(name, override, service_class, _file_entries(folder), _newest_time(router, target, name))
    data = json.dumps(manifest, indent=1).encode("utf-8")

    def fill(path):
        with open(path, "wb") as f:
            f.write(data)

    save_step("write " + MANIFEST_FILE)
    write_aside(os.path.join(folder, MANIFEST_FILE), fill)
    return manifest, data


def _newest_time(router, target, name):
    """The recorded time of the newest committed save of ``name`` in ``target`` (None when there is none). A new
    save records a later time than it, whatever the writers' clocks say, so that a save that returned is the one a
    load takes until a newer save is made (a writer whose clock runs ahead does not hide the saves after it)."""
    try:
        return max((manifest["saved_at_ns"] for _, manifest in _committed_saves(router, target, name)), default=None)
    except OSError:
        return None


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
        raise FileExistsError(
            f"{save_dir} holds a save of {detail['name']!r}, not of {name!r}: override=True "
            f"replaces only a save of the same name; it is not replaced"
        )
    why = f" (its {detail[0]} {detail[1]})" if kind == DAMAGED else ""
    raise FileExistsError(
        f"{save_dir} is not a saved service of the name {name!r}{why}: override=True replaces "
        f"only a save of the same name; it is not replaced"
    )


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
            manifest, _ = _write_manifest(stage, name, override, service_class, _LOCAL, target)
            fsync_dir(stage)
            save_step("commit")
            folder_fd = _open_folder(stage)
            try:
                if override:
                    replaced = _swap_in(stage, final, target, name)
                else:
                    final = _claim_new_name(stage, target, name, manifest)
                _check_landed(folder_fd, final, manifest, replaced, target, name)
            finally:
                if folder_fd is not None:
                    os.close(folder_fd)
        fsync_dir(target)
    except BaseException:
        if os.path.isdir(stage) and stage not in replaced:
            _remove_folder(stage, target, name)
        raise
    save_step("remove replaced")
    for old in replaced:
        _remove_folder(old, target, name)
    if override:
        _remove_leftovers(_LOCAL, target, name, True)
    return final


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


def _remove_dead_stages(target, name, own):
    """Remove the unfinished saves of ``name`` in ``target`` whose writers are gone: processes of this host (boot
    and PID namespace) that ended, and writers of any host whose lease (the folder's time) is older than
    ``LEASE_SECONDS`` by the time this file system gave the writer's own folder ``own`` (None: only the first)."""
    pattern = _stage_pattern(name)
    now = os.stat(own).st_mtime if own is not None else None
    try:
        entries = os.listdir(target)
    except OSError:
        return
    host = _host()
    for entry in entries:
        path = os.path.join(target, entry)
        match = pattern.fullmatch(entry)
        if match is None or path == own:
            continue
        pid, here = int(match.group(2)), match.group(1) == host
        if here and pid == os.getpid():
            continue  # another save of this process, in another thread
        try:
            stale = now is not None and now - os.lstat(path).st_mtime > LEASE_SECONDS
        except OSError:
            continue
        if (stale or (here and _process_gone(pid))) and not _is_committed_save(path, entry):
            _remove_folder(path, target, name)


def _remove_folder(path, target, name):
    """Remove the local folder ``path`` (in ``target``, of the save name ``name``): it is first renamed to
    ".<name>.gone.<16 hex digits>", then removed there. A folder that moved before the rename (a writer put it in
    place as its save, an override set it aside) is left as it is: the removal never follows it, and a reader
    that opened it finds it gone, not damaged. False when it was no longer at ``path``."""
    gone = os.path.join(target, ".%s.gone.%s" % (name, uuid.uuid4().hex[:16]))
    try:
        os.rename(path, gone)
    except OSError:  # gone meanwhile, or not to be moved: left as it is
        return False
    shutil.rmtree(gone, ignore_errors=True)
    return True


def _is_committed_save(path, entry):
    """Whether the local folder ``path`` (named ``entry``) holds a committed save kept in it: a manifest that
    describes that folder. A writer's folder never does (its manifest describes the folder it is renamed to)."""
    try:
        data, problem = _manifest_bytes(_LOCAL, path, True)
    except OSError:
        return False
    manifest = _parse_manifest(data)[0] if data and problem is None else None
    return manifest is not None and _in_own_folder(manifest, entry, True)


def _claim_new_name(stage, target, name, manifest):
    base = _stamped(manifest)
    for candidate in (base, base + "_" + manifest["save_id"][:8]):  # the folders `_in_own_folder` accepts
        final = os.path.join(target, candidate)
        try:
            _rename_fresh(stage, final)
            return final
        except FileExistsError:
            continue
        except FileNotFoundError:
            if not os.path.lexists(stage):
                raise _folder_removed(stage) from None
            raise
    raise FileExistsError(f"No free directory name for the save {name} in {target}")


def _folder_removed(stage):
    return OSError(
        errno.ENOENT,
        f"the folder {stage} it was written in was removed meanwhile (another save of the "
        f"name took its writer for gone); it is not committed",
    )


def _swap_in(stage, final, target, name):
    """Put the finished save ``stage`` at ``final``; returns the directories now holding replaced saves."""
    replaced = []
    for _attempt in range(64):
        if not os.path.lexists(stage):
            raise _folder_removed(stage)
        if not os.path.lexists(final):
            try:
                _rename_fresh(stage, final)
                return replaced
            except (FileExistsError, FileNotFoundError):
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
        except FileNotFoundError:
            if os.path.lexists(stage):
                raise
            _put_back(old, final, replaced)
            raise _folder_removed(stage) from None
    raise RuntimeError(f"Could not put the save {name} into place in {target}: too many concurrent saves")


def _put_back(old, final, replaced):
    """Put the save ``old`` that was set aside for a save that is not committed back at ``final`` (unless another
    save took the place meanwhile); it is then no longer among ``replaced``."""
    try:
        _rename_fresh(old, final)
        replaced.remove(old)
    except OSError:
        pass  # it stays set aside, where readers still take it until a newer save is in place


def _open_folder(stage):
    """A descriptor of the writer's folder ``stage`` (None where files cannot be looked at through one)."""
    if not _OPEN_IN_FOLDER:
        return None
    try:
        return os.open(stage, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except FileNotFoundError:
        raise _folder_removed(stage) from None


def _check_landed(folder_fd, final, manifest, replaced, target, name):
    """Make sure the save's folder (``folder_fd``, opened before it was put at ``final``) holds every file its
    manifest lists, whole. If not, and the folder is still at ``final`` (not replaced by a newer save meanwhile), take
    it away again, put back the save it replaced (the last of ``replaced``, which then no longer holds a replaced
    save) and raise ``OSError`` saying what was lost."""
    if folder_fd is None:
        return
    for fname, entry in sorted(manifest["files"].items()):
        try:
            st = os.stat(fname, dir_fd=folder_fd, follow_symlinks=False)
            whole = stat.S_ISREG(st.st_mode) and st.st_size == entry["size"]
        except OSError:
            whole = False
        if not whole:
            break
    else:
        return
    try:
        here, there = os.fstat(folder_fd), os.lstat(final)
    except OSError:
        return
    if (here.st_dev, here.st_ino) != (there.st_dev, there.st_ino):
        return  # a newer save replaced it meanwhile
    _remove_folder(final, target, name)
    if replaced:
        _put_back(replaced[-1], final, replaced)
    raise OSError(
        errno.EIO,
        f"its file {fname} was no longer whole once the save was in place (its folder was "
        f"changed meanwhile); it is not committed",
    )


def _commit_cloud(router, target, name, override, fill, service_class):
    with scratch_folder("save") as stage:
        fill(stage)
        manifest, data = _write_manifest(stage, name, override, service_class, router, target)
        stamp = time.strftime(_STAMP, time.gmtime(manifest["saved_at_ns"] // 10**9))
        final = router.joinpath(target, "%s_%s_%s" % (name, stamp, manifest["save_id"][:8]))
        lease = _CloudLease(router, router.joinpath(final, LEASE_FILE))
        landed = False
        try:
            router.mkdir(final, parents=True, exist_ok=True)
            with _Lease(lease.refresh):
                _remove_leftovers(router, target, name, False, own=final)
                for fname in manifest["files"]:
                    save_step("upload " + fname)
                    router.local_to_storage(os.path.join(stage, fname), router.joinpath(final, fname))
                save_step("commit")
                lease.confirm(final, manifest["files"])
                landed = True
                router.dump_bytes(data, router.joinpath(final, MANIFEST_FILE))
                # once committed, the save must still be whole: a writer taken for gone may have had its folder
                # removed between the check above and its manifest
                lease.confirm(final, manifest["files"])
        except BaseException:
            try:
                if landed:
                    _remove_cloud_save(router, final)  # withdrawn first: no reader takes it any more
                elif router.exists(final):
                    router.remove_dir(final)
            except Exception:
                pass
            raise
    if override:
        for path, other in _committed_saves(router, target, name, legacy=True):
            if (other is None and router.name(path) == name) or (
                other is not None and other.get("override") and _order(other) < _order(manifest)
            ):
                save_step("remove replaced")
                _remove_cloud_save(router, path)
    return final


class _CloudLease:
    """The lease of a cloud writer: the object ``path`` in its folder, stamped anew by `refresh`. A lease found
    removed (the next save of the name took the writer for gone and removed its folder) or older than
    ``LEASE_SECONDS`` when it is stamped again (the writer stalled: a stopped machine, a laptop asleep) is lost
    for good: it is never stamped again, and `confirm` refuses to commit the save."""

    def __init__(self, router, path):
        self.router, self.path = router, path
        self.lock, self.stamped, self.lost = threading.Lock(), False, None

    def refresh(self):
        with self.lock:
            if self.lost is not None:
                return
            before = None
            if self.stamped:
                try:
                    before = self.router.stored_mtime(self.path)
                except FileNotFoundError:
                    self.lost = "its lease was removed while it was written"
                    return
            self.router.dump_bytes(b"", self.path)
            self.stamped = True
            if before is not None and self.router.stored_mtime(self.path) - before > LEASE_SECONDS:
                self.lost = (
                    f"its lease ran out while it was written (the writer stalled for more than {LEASE_SECONDS} s)"
                )

    def confirm(self, folder, files):
        """Before the manifest commits the save in ``folder``: stamp the lease, and make sure it was never lost
        and that every uploaded file of ``files`` ({name: {"size"}}) is still there, whole. Else ``OSError``
        saying what was lost (the next save of the name may have removed the folder as a dead writer's)."""
        self.refresh()
        problem = self.lost
        for fname, entry in sorted(files.items()):
            if problem is not None:
                break
            try:
                size = self.router.stored_size(self.router.joinpath(folder, fname))
            except FileNotFoundError:
                size = None
            if size != entry["size"]:
                problem = f"its uploaded file {fname} is no longer there"
        if problem is not None:
            raise OSError(problem + "; it is not committed")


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
            user_warning(f"The replaced save {path} could not be removed ({type(e).__name__}: {e})")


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
            replaced = _old_pattern(name)
            for path, kind, detail in survey:
                if (
                    current is not None
                    and replaced.fullmatch(os.path.basename(path))
                    and (kind == UNFINISHED or (kind == SAVE and _order(detail) < _order(current)))
                ):
                    _remove_folder(path, target, name)
            gone = _gone_pattern(name)
            for entry in os.listdir(target):  # what removers that were stopped left
                if gone.fullmatch(entry):
                    shutil.rmtree(os.path.join(target, entry), ignore_errors=True)
            return
        now = router.stored_mtime(router.joinpath(own, LEASE_FILE))
        unexplained = set(_unexplained_withdrawals(router, survey))
        for path, kind, _ in survey:
            if path == own:
                continue
            if (kind == UNFINISHED and _writer_gone(router, path, name, now)) or (
                kind == WITHDRAWN and path not in unexplained
            ):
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
