"""Writers of one save name that meet: a writer is taken for gone only when it is, a removal never follows a folder
that moved, and a commit is whole where it lands; loads meanwhile get the old save or the new one."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import threading

import pytest

from veltrane._saves import commit as saves
from veltrane._saves import reading as save_reading
from veltrane.data.storage.store_router import StorageManager

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="folder descriptors and PID namespaces")


def _fill(v):
    def fill(folder):
        doc = {saves.SAVE_MARK_KEY: saves.MANIFEST_FILE, "data_manager_schema": {"db_file": "data.db"}, "v": v}
        for fname, content in (("service_params.json", json.dumps(doc).encode()), ("data.db", b"rows" * 100)):
            with open(os.path.join(folder, fname), "wb") as f:
                f.write(content)

    return fill


def commit(target, v, override=True):
    router = StorageManager()
    router.mkdir(target, parents=True, exist_ok=True)
    return saves.commit_save(router, target, "m", override, _fill(v))


def whole_saves(target):
    """{save folder: "v" of its description} of the saves of "m" in ``target``; every file of each read whole, and
    nothing of the name damaged."""
    router = StorageManager()
    out = {}
    for path, kind, detail in saves._survey(router, target, "m"):
        assert kind != saves.DAMAGED, (path, detail)
        if kind == saves.SAVE:
            save = saves.CommittedSave(router, path, detail)
            for fname in detail["files"]:
                save.read_bytes(fname)
            out[path] = json.loads(save.read_bytes("service_params.json"))["v"]
    return out


class Writer(threading.Thread):
    """A save of "m" (v=1, override) in a thread of its own; ``error`` is what it raised."""

    def __init__(self, target):
        super().__init__(daemon=True)
        self.target, self.error, self.done = target, None, threading.Event()

    def run(self):
        try:
            commit(self.target, 1)
        except Exception as e:
            self.error = e
        finally:
            self.done.set()


def _pause_at(monkeypatch, step):
    """Make the next save's step ``step`` wait for the returned event ``go`` once it signalled ``there``."""
    there, go = threading.Event(), threading.Event()

    def hook(name):
        if name == step and not there.is_set():
            there.set()
            assert go.wait(30)

    monkeypatch.setattr(saves, "save_step_hook", hook)
    return there, go


def _first_rmtree(monkeypatch, action):
    """Run ``action(path)`` in place of the first ``shutil.rmtree`` of a writer's or a removed folder (the real
    removal follows it)."""
    real, seen = shutil.rmtree, []

    def rmtree(path, *args, **kwargs):
        name = os.path.basename(str(path))
        if not seen and any(part in name for part in (".saving.", ".old.", ".gone.")):
            seen.append(path)
            action(path)
        return real(path, ignore_errors=True)

    monkeypatch.setattr(shutil, "rmtree", rmtree)
    return seen


def test_a_removal_never_follows_a_folder_its_writer_put_in_place(tmp_path, monkeypatch):
    """The next writer removes a folder it takes for a gone writer's through a descriptor, while that writer puts
    it in place: the save committed before stays whole, and the writer that lost its folder says so."""
    target = str(tmp_path / "saves")
    first = commit(target, 0)
    there, go = _pause_at(monkeypatch, "commit")
    with monkeypatch.context() as elsewhere:
        elsewhere.setattr(saves, "_host", lambda: "another-host")  # a writer of another machine
        writer = Writer(target)
        writer.start()
        assert there.wait(30)
    monkeypatch.setattr(saves, "save_step_hook", None)

    def through_a_descriptor(path):
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            go.set()
            assert writer.done.wait(30)  # the writer renamed its folder into place meanwhile, or failed
            for entry in os.listdir(fd):
                os.unlink(entry, dir_fd=fd)
        finally:
            os.close(fd)

    _first_rmtree(monkeypatch, through_a_descriptor)
    monkeypatch.setattr(saves, "LEASE_SECONDS", -1)  # the next writer takes the paused one for gone
    commit(target, 2, override=False)
    writer.join(30)
    monkeypatch.undo()
    found = whole_saves(target)
    assert found[first] == (1 if writer.error is None else 0)
    if writer.error is not None:
        assert "was removed meanwhile" in str(writer.error) and "too many concurrent saves" not in str(writer.error)


def test_a_load_never_finds_a_replaced_save_damaged_while_it_is_removed(tmp_path, monkeypatch):
    """Without RENAME_EXCHANGE an override sets the old save aside, where a load may find it, and then removes it:
    the load gets the new save, never "damaged"."""
    monkeypatch.setattr(saves, "_renameat2", False)
    target = str(tmp_path / "saves")
    commit(target, 0)
    router = StorageManager()
    there, go = _pause_at(monkeypatch, "rename new into place")
    writer = Writer(target)
    writer.start()
    assert there.wait(30)
    stale = saves.find_save(router, target, "m")  # the save set aside, the newest while the new one is not in place
    assert ".m.old." in stale[0]
    partly, opened = threading.Event(), threading.Event()

    def partly_removed(path):
        os.unlink(os.path.join(path, "data.db"))
        partly.set()
        assert opened.wait(30)

    _first_rmtree(monkeypatch, partly_removed)
    go.set()
    assert partly.wait(30)
    real_find, calls = save_reading.find_save, []

    def find_save(*args):
        calls.append(args)
        return stale if len(calls) == 1 else real_find(*args)

    monkeypatch.setattr(save_reading, "find_save", find_save)
    try:
        save = saves.open_save(router, target, "m")
        assert json.loads(save.read_bytes("service_params.json"))["v"] == 1
    finally:
        opened.set()
        writer.join(30)
    assert writer.error is None


def _free_pid():
    """A process id no process of this PID namespace has (the pid a writer of another namespace has)."""
    return next(p for p in range(300, 3, -1) if not os.path.exists("/proc/%d" % p))


WRITER_IN_NAMESPACE = textwrap.dedent("""
    import json, os, sys, time
    from veltrane._saves import commit as saves
    from veltrane.data.storage.store_router import StorageManager

    target, gate, pid = sys.argv[1], sys.argv[2], int(sys.argv[3])
    assert os.getpid() == pid, (os.getpid(), pid)

    def hook(step):
        if step == "commit":
            open(gate + ".ready", "w").close()
            while not os.path.exists(gate + ".go"):
                time.sleep(0.02)

    def fill(folder):
        with open(os.path.join(folder, "service_params.json"), "w") as f:
            json.dump({saves.SAVE_MARK_KEY: saves.MANIFEST_FILE, "v": "other namespace"}, f)

    saves.save_step_hook = hook
    print(saves.commit_save(StorageManager(), target, "m", False, fill))
""")


def _unshare():
    probe = ["unshare", "--user", "--map-root-user", "--pid", "--fork", "true"]
    try:
        return shutil.which("unshare") and subprocess.run(probe, capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


@pytest.mark.skipif(not _unshare(), reason="no unprivileged PID namespaces here")
def test_a_writer_of_another_pid_namespace_on_this_host_is_not_taken_for_gone(tmp_path):
    """Two containers that share a host name and a volume: the writer of the other namespace has a pid that no
    process here has, and its save must not be removed under it."""
    target = tmp_path / "saves"
    target.mkdir()
    gate, pid = str(tmp_path / "gate"), _free_pid()
    # in the new namespace the shell is 1, each /bin/true the next pid, and the writer the one after them
    script = 'i=2; while [ "$i" -lt %d ]; do /bin/true; i=$((i+1)); done; "$0" -c "$1" "$2" "$3" "$4"; exit $?' % pid
    child = subprocess.Popen(
        [
            "unshare",
            "--user",
            "--map-root-user",
            "--pid",
            "--fork",
            "sh",
            "-c",
            script,
            sys.executable,
            WRITER_IN_NAMESPACE,
            str(target),
            gate,
            str(pid),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        for _ in range(1500):
            if os.path.exists(gate + ".ready") or child.poll() is not None:
                break
            threading.Event().wait(0.02)
        assert os.path.exists(gate + ".ready"), child.communicate(timeout=30)
        mine = commit(str(target), "this namespace", override=False)
        open(gate + ".go", "w").close()
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err[-3000:]
    theirs = out.split()[-1]
    assert whole_saves(str(target)) == {mine: "this namespace", theirs: "other namespace"}


def test_a_cloud_writer_whose_folder_went_before_its_manifest_commits_nothing(s3_env, s3_bucket, monkeypatch):
    """A cloud writer stopped after it confirmed its lease and before its manifest, whose folder the next writer
    removed: it commits no empty save and removes no earlier one."""
    target = f"s3://{s3_bucket}/saves"
    router = StorageManager()
    first = commit(target, 0)
    there, go = threading.Event(), threading.Event()
    real_confirm = saves._CloudLease.confirm

    def confirm(self, folder, files):
        real_confirm(self, folder, files)
        if not there.is_set():
            there.set()
            assert go.wait(30)

    monkeypatch.setattr(saves._CloudLease, "confirm", confirm)
    writer = Writer(target)
    writer.start()
    assert there.wait(30)
    folder = next(
        p
        for p in router.iterdir(target, include_dirs=True)
        if router.is_dir(p) and router.name(p) != router.name(first)
    )
    router.remove_dir(folder)  # the next writer took it for a gone writer's
    go.set()
    writer.join(60)
    assert writer.error is not None and "it is not committed" in str(writer.error)
    assert whole_saves(target) == {first: 0}


@pytest.mark.parametrize("exchange", [True, False])
def test_a_save_emptied_as_it_lands_is_taken_back_and_the_replaced_one_put_back(tmp_path, monkeypatch, exchange):
    """A remover of another version empties the writer's folder in place right after it was renamed into place: the
    commit finds it not whole, and the save it replaced is at the name again."""
    if not exchange:
        monkeypatch.setattr(saves, "_renameat2", False)
    target = str(tmp_path / "saves")
    first = commit(target, 0)
    real = saves._swap_in

    def swap_in(stage, final, *args):
        out = real(stage, final, *args)
        os.unlink(os.path.join(final, "data.db"))
        return out

    monkeypatch.setattr(saves, "_swap_in", swap_in)
    with pytest.raises(OSError, match="its file data.db was no longer whole once the save was in place"):
        commit(target, 1)
    assert whole_saves(target) == {first: 0}
