"""Where a save or a load meets its limits: forged files that would make a load copy, follow or allocate more than
the save holds, settings a constructor refuses, a disk without room, a process killed half-way, clocks that
disagree, and a load pointed at the folder a save returned."""

import errno
import importlib.util
import io
import json
import os
import pathlib
import re
import shutil
import sqlite3
import zipfile

import h5py
import numpy as np
import pytest

from veltrane._files import LOAD_ROOM_MESSAGE
from veltrane._saves import commit as saves
from veltrane._saves import form as save_form
from veltrane.data.storage.store_router import StorageManager
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

_spec = importlib.util.spec_from_file_location("_save_bounds", pathlib.Path(__file__).with_name("test_save_bounds.py"))
_bounds = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_bounds)

pristine = _bounds.pristine  # {manager: a save "m" of a fitted tree service}
forged = _bounds.forged  # forge(manager, change): a copy of it changed and recorded in its manifest
load_in_child = _bounds.load_in_child
_in_h5, _sql, _frame, _description = _bounds._in_h5, _bounds._sql, _bounds._frame, _bounds._description


def _linked_many_times(count):
    def change(f, outside):
        first = []
        f.visititems(lambda name, obj: first.append(name) if isinstance(obj, h5py.Dataset) and not first else None)
        for i in range(count):
            f["again%d" % i] = f[first[0]]

    return _in_h5(change)


def _frame_linked_many_times(f, outside):
    group, _ = _frame(f)
    for i in range(300):
        f["frame%d" % i] = group


def _one_value_referred_to(count, values):
    """A dataset of ``count`` variable-length values that all refer to the one stored value of ``values``
    integers."""

    def forge(save, data, outside):
        with h5py.File(data, "a") as f:
            cells = np.empty(count, dtype=object)
            cells[:] = [np.arange(values, dtype=np.int32)] + [np.zeros(0, np.int32)] * (count - 1)
            offset = f.create_dataset(
                "cells", shape=(count,), data=cells, dtype=h5py.vlen_dtype(np.int32)
            ).id.get_offset()
        with open(data, "r+b") as raw:
            raw.seek(offset)
            reference = raw.read(16)
            raw.seek(offset)
            raw.write(reference * count)

    return forge


def _text_width_of_half_the_file(save, data, outside):
    _bounds._text_width(os.path.getsize(data) // 2)(save, data, outside)


def _npz_shape(shape):
    """The first entry of "tree_arrays.npz" with its header's shape changed to ``shape`` (the same header length)."""

    def forge(save, data, outside):
        path = save / "tree_arrays.npz"
        with zipfile.ZipFile(path) as z:
            entries = [(info.filename, z.read(info)) for info in z.infolist()]
        name, content = entries[0]
        header_end = content.index(b"\n") + 1
        header = content[:header_end]
        new = re.sub(rb"'shape': \(\d+,\)", b"'shape': %s" % shape.encode(), header)
        new = new[:-1].ljust(len(header) - 1) + b"\n" if len(new) <= len(header) else None
        entries[0] = (name, new + content[header_end:])
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
            for entry, body in entries:
                z.writestr(entry, body)
        path.write_bytes(out.getvalue())
        return "tree_arrays.npz"

    return forge


def _manifest_entry(save, data, outside):
    """The data file renamed to a name of 300 characters, everywhere the save names it."""
    long_name = "d" * 297 + ".db"
    manifest = json.loads((save / "save_manifest.json").read_text())
    manifest["files"][long_name] = manifest["files"].pop(data.name)
    (save / "save_manifest.json").write_text(json.dumps(manifest))
    return "service_params.json"


FORGERIES = {
    # HDF5: each object copied once, no link followed twice, variable-length values bounded by the file
    "a dataset linked 1,000 times": ("hdf5", _linked_many_times(1000), "is linked 1001 times"),
    "the root group linked into itself": (
        "hdf5",
        _in_h5(lambda f, outside: f.__setitem__("loop", f["/"])),
        "the root group is linked 2 times",
    ),
    "a frame group linked 300 times": ("hdf5", _in_h5(_frame_linked_many_times), "is linked 301 times"),
    "3,000 references to one value of 1 MB": ("hdf5", _one_value_referred_to(3000, 1 << 18), "more than the file of"),
    "two references to one small value": (
        "hdf5",
        _one_value_referred_to(2, 10),
        "refers to one stored value more than once",
    ),
    "text columns as wide as half the file": ("hdf5", _text_width_of_half_the_file, "is more than its texts"),
    # SQLite: only the plain indexes a data manager writes
    "a unique index": (
        "sqlite",
        _sql('CREATE UNIQUE INDEX "u" ON "dataset" ("{column}")', first_real=True),
        "the index 'u' declares 'UNIQUE'",
    ),
    "a partial index": (
        "sqlite",
        _sql('CREATE INDEX "p" ON "dataset" ("{column}") WHERE "{column}" > 0', first_real=True),
        "the index 'p' declares 'WHERE'",
    ),
    # the arrays of the trees: each entry exactly as long as its header says
    "an array entry of a negative length": ("hdf5", _npz_shape("(-1,)"), "tree_arrays.npz cannot be read"),
    "an array entry shorter than its bytes": ("hdf5", _npz_shape("(1,)"), "tree_arrays.npz cannot be read"),
}


@pytest.mark.parametrize("forgery", list(FORGERIES))
def test_a_forged_file_is_refused_as_damaged_within_bounds(forged, forgery):
    manager, change, phrase = FORGERIES[forgery]
    target, fname = forged(manager, change)
    error, _ = load_in_child(target)
    assert error is not None and error.startswith("ValueError: The save "), error
    assert f"is damaged: {fname} " in error and phrase in error, error


# Saved settings a constructor or a build refuses, and descriptions of another shape: each names the save and its file.
SETTINGS = {
    "chunk_size -5": (lambda doc: doc["class_params"].__setitem__("chunk_size", -5), "`chunk_size` must be"),
    "chunk_sample_ratio 1e308": (
        lambda doc: doc["class_params"].__setitem__("chunk_sample_ratio", 1e308),
        "`chunk_sample_ratio` must be between 0 and 1",
    ),
    "optimized_for nothing": (
        lambda doc: doc["class_params"].__setitem__("optimized_for", "nothing"),
        "`optimized_for` must be",
    ),
    "random_state -3": (lambda doc: doc.__setitem__("random_state", -3), "random_state -3"),
    "random_state a text": (lambda doc: doc.__setitem__("random_state", "0"), "random_state '0'"),
    "db_file null": (lambda doc: doc["data_manager_schema"].__setitem__("db_file", None), "names no database file"),
    "node_index_columns a number": (
        lambda doc: doc["data_manager_schema"].__setitem__("node_index_columns", {"json": [5]}),
        "names a map of nodes",
    ),
    "node_index_columns of numbers": (
        lambda doc: doc["data_manager_schema"].__setitem__("node_index_columns", {"json": [{"1": 7}]}),
        "names a map of nodes",
    ),
}


@pytest.mark.parametrize("manager", ["hdf5", "sqlite"])
@pytest.mark.parametrize("setting", list(SETTINGS))
def test_a_refused_setting_names_the_save_and_its_file(
    pristine, tmp_path, monkeypatch, forge_description, manager, setting
):
    change, phrase = SETTINGS[setting]
    save = tmp_path / "saves" / pristine[manager].name
    shutil.copytree(pristine[manager], save)
    forge_description(save, change)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as refused:
        CoresetTreeServiceLG.load(save.parent, name="m")
    assert str(refused.value).startswith(f"The save {save} is damaged: service_params.json "), str(refused.value)
    assert phrase in str(refused.value)
    assert not list((tmp_path / ".veltrane_cache").glob("*/*"))  # nothing of the refused load is kept


def test_a_manifest_entry_longer_than_a_file_name_is_refused_naming_the_save(forged):
    target, _ = forged("sqlite", _manifest_entry)
    error, _ = load_in_child(target)
    save = next(target.iterdir())
    shown = save_form._shown("d" * 297 + ".db")  # cut short in the message
    assert (
        error == f"ValueError: The save {save} is damaged: save_manifest.json lists {shown}, a name longer than "
        f"file systems keep (255 bytes)"
    ), error


# --------------------------------------------------------------------------------------------------------------------
# the folder a save returned, and a folder that is not there


def test_a_load_of_the_folder_a_save_returned_says_what_to_pass(pristine, tmp_path, monkeypatch):
    save = pristine["hdf5"]
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as refused:
        CoresetTreeServiceLG.load(save)
    message = str(refused.value)
    assert message.startswith(f"{save} is the folder of a save ({save.name}), not a folder that holds saves")
    assert f"load({str(save.parent)!r}, name='m')" in message
    # what it says to pass loads that save
    assert CoresetTreeServiceLG.load(save.parent, name="m").model is not None


def test_a_load_from_a_folder_that_is_not_there_says_so(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    missing = tmp_path / "no" / "such"
    with pytest.raises(FileNotFoundError, match=re.escape(f"There is no folder {missing} to load a save from")):
        CoresetTreeServiceLG.load(missing, name="m")
    with pytest.raises(FileNotFoundError, match=re.escape(f"There is no save named 'm' in {tmp_path}")):
        CoresetTreeServiceLG.load(tmp_path, name="m")


# --------------------------------------------------------------------------------------------------------------------
# a disk without room for the load's copy


def _no_room_in(error):
    def fail(*args, **kwargs):
        raise error

    return fail


@pytest.mark.parametrize(
    "manager, where, error, free",
    [
        ("sqlite", "engine", sqlite3.OperationalError("database or disk is full"), None),
        ("sqlite", "engine", sqlite3.OperationalError("disk I/O error"), 4096),
        ("sqlite", "copy", OSError(errno.ENOSPC, "No space left on device"), None),
        ("hdf5", None, None, 4096),
    ],
)
def test_a_load_without_room_says_so_and_leaves_the_save_whole(
    pristine, tmp_path, monkeypatch, manager, where, error, free
):
    from veltrane.data.sql import DataManagerSqlite

    save = tmp_path / "saves" / pristine[manager].name
    shutil.copytree(pristine[manager], save)
    before = {p.name: p.read_bytes() for p in save.iterdir()}
    monkeypatch.chdir(tmp_path)
    with monkeypatch.context() as full:
        if where == "engine":
            full.setattr(DataManagerSqlite, "_load", classmethod(_no_room_in(error)))
        elif where == "copy":
            full.setattr(saves.CommittedSave, "local_folder", _no_room_in(error))
        if free is not None:
            usage = shutil.disk_usage
            full.setattr(shutil, "disk_usage", lambda path: usage(path)._replace(free=free))
        with pytest.raises(ValueError) as refused:
            CoresetTreeServiceLG.load(save.parent, name="m")
    message = str(refused.value)
    assert message.startswith(LOAD_ROOM_MESSAGE + " The disk holding " + str(tmp_path / ".veltrane_cache")), message
    assert f"The save {save} is whole" in message and "damaged" not in message
    if free is not None:
        assert f"the load needs more than the {free} bytes free" in message
    assert {p.name: p.read_bytes() for p in save.iterdir()} == before
    assert CoresetTreeServiceLG.load(save.parent, name="m").model is not None  # with room again, it loads


# --------------------------------------------------------------------------------------------------------------------
# saves of live services: kills, clocks


@pytest.fixture(params=["local", "s3"])
def target(request, tmp_path):
    if request.param == "s3":
        request.getfixturevalue("s3_env")
        return "s3://%s/saves" % request.getfixturevalue("s3_bucket")
    return str(tmp_path / "saves")


class _Clock:
    """The clock a save reads its time from, ``ahead`` nanoseconds ahead of the machine's."""

    def __init__(self, ahead):
        import time

        self.time, self.ahead = time, ahead

    def __getattr__(self, name):
        return getattr(self.time, name)

    def time_ns(self):
        return self.time.time_ns() + self.ahead


@pytest.mark.parametrize("override", [True, False])
def test_the_save_that_returned_is_loaded_whatever_the_clocks(services, target, monkeypatch, override):
    first, second, X = services
    with monkeypatch.context() as skewed:
        skewed.setattr(save_form, "time", _Clock(3600 * 10**9))  # a writer whose clock runs an hour ahead
        first.save(target, name="m", override=override)
    returned = second.save(target, name="m", override=override)
    np.testing.assert_array_equal(CoresetTreeServiceLG.load(target, name="m").predict(X), second.predict(X))
    committed = [path for path, _ in saves._committed_saves(StorageManager(), target, "m")]
    assert returned in committed
    if override:  # the save it replaced is gone
        assert committed == [returned]


def _in_child(action):
    """Run ``action`` in a forked child that ends itself with code 0 where ``action`` plans it; its exit code."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        code = 3
        try:
            StorageManager()  # clients of its own
            action()
            code = 1  # no kill happened
        finally:
            os._exit(code)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


@pytest.mark.skipif(not hasattr(os, "fork"), reason="the kills run in forked children")
def test_killed_cloud_saves_and_loads_leave_nothing_the_next_one_keeps(
    services, s3_env, s3_bucket, tmp_path, monkeypatch
):
    import tempfile

    first, second, X = services
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    target = "s3://%s/saves" % s3_bucket
    first.save(target, name="m")

    def killed_save():
        saves.save_step_hook = lambda step: os._exit(0) if step.startswith("upload") else None
        second.save(target, name="m")

    def killed_load():
        copy = StorageManager.storage_to_local
        calls = []

        def copy_then_die(self, *args, **kwargs):
            if calls:
                os._exit(0)
            calls.append(copy(self, *args, **kwargs))

        StorageManager.storage_to_local = copy_then_die
        CoresetTreeServiceLG.load(target, name="m")

    def left():
        """The kinds of folders in the temporary folder, each holding the local copies a killed process made."""
        assert all(any(p.iterdir()) for p in scratch.iterdir())
        return [p.name.split(".")[1] for p in scratch.iterdir()]

    assert _in_child(killed_save) == 0
    assert left() == ["veltrane_save"]
    assert _in_child(killed_load) == 0
    assert left() == ["veltrane_load"]  # the next load removed what the killed save left
    second.save(target, name="m")
    assert list(scratch.iterdir()) == []
    _in_child(killed_load)
    np.testing.assert_array_equal(CoresetTreeServiceLG.load(target, name="m").predict(X), second.predict(X))
    assert list(scratch.iterdir()) == []


@pytest.mark.parametrize(
    "error, free, full",
    [
        (OSError(errno.ENOSPC, "No space left on device"), None, True),
        (OSError(errno.EDQUOT, "Disk quota exceeded"), None, True),
        (sqlite3.OperationalError("database or disk is full"), None, True),
        (sqlite3.OperationalError("disk I/O error"), 4096, True),
        # an I/O error on a disk with room is no full disk, nor is an error of another kind
        (sqlite3.OperationalError("disk I/O error"), 10 << 30, False),
        (OSError(errno.EACCES, "Permission denied"), 4096, False),
        (sqlite3.OperationalError("database is locked"), 4096, False),
    ],
)
def test_a_full_disk_is_told_from_other_write_errors(tmp_path, monkeypatch, error, free, full):
    from veltrane._files import full_disk_error

    if free is not None:
        usage = shutil.disk_usage
        monkeypatch.setattr(shutil, "disk_usage", lambda path: usage(path)._replace(free=free))
    try:  # as raised from the error of a lower layer
        try:
            raise error
        except Exception as e:
            raise RuntimeError("the write failed") from e
    except RuntimeError as e:
        raised = e
    named = full_disk_error(raised, str(tmp_path / "data.db"))
    assert (named is not None) == full
    if full:
        assert named.errno == errno.ENOSPC and named.__cause__ is raised
        assert str(named).startswith(
            f"[Errno 28] No space left on device: the disk holding the data file {tmp_path / 'data.db'} is full ("
        )


def test_a_sqlite_build_on_a_full_disk_names_the_data_file(isolated_config, tmp_path, monkeypatch):
    from veltrane.data.sql import DataManagerSqlite

    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", "sqlite")
    X = np.random.default_rng(1).normal(size=(120, 3))
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=60, working_directory=str(tmp_path))
    usage = shutil.disk_usage
    monkeypatch.setattr(shutil, "disk_usage", lambda path: usage(path)._replace(free=4096))
    monkeypatch.setattr(DataManagerSqlite, "_run_queued", _no_room_in(sqlite3.OperationalError("disk I/O error")))
    with pytest.raises(OSError) as refused:
        svc.build(X, (X[:, 0] > 0).astype(np.int64))
    assert f"No space left on device: the disk holding the data file {tmp_path / '.veltrane_cache'}" in str(
        refused.value
    ), refused.value
    assert "4096 bytes free" in str(refused.value)
