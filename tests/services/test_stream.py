"""A stream of partial builds, as a job that runs for hours makes it: what a call costs on a large tree against a small
one (rows compared, a ratio), what the data files hold against one build of the same rows, and writes that fail
after a call returned."""

import json
import os
import threading
import time

import numpy as np
import pytest

from veltrane.data.sql import _LOG_LIMIT
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

D = 4


def rows(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, D))
    return X, (X[:, 0] - X[:, 1] > 0).astype(np.int64)


@pytest.fixture(params=["sqlite", "hdf5"])
def manager(request, monkeypatch):
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", request.param)
    return request.param


def service(folder, chunk_size=100, **kw):
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=chunk_size,
        working_directory=str(folder),
        data_tuning_params={"coreset_size": [40]},
        **kw,
    )
    svc.random_state = 0
    return svc


class _Compared:
    """Counts the values every `np.isin` of the library is given (both its arguments)."""

    def __init__(self, monkeypatch):
        self.values = 0
        isin = np.isin

        def counting(element, test_elements, *args, **kwargs):
            self.values += np.size(element) + np.size(test_elements)
            return isin(element, test_elements, *args, **kwargs)

        monkeypatch.setattr(np, "isin", counting)

    def __call__(self, fn):
        before = self.values
        fn()
        return self.values - before


@pytest.mark.parametrize("call", ["partial_build", "update_targets", "remove_samples"])
def test_a_call_compares_its_own_rows_with_what_the_tree_holds_not_every_row(tmp_path, manager, monkeypatch, call):
    """The same calls on a tree of 40 leaves and on one of 2: the big tree's calls compare about as many values."""
    X, y = rows(4_300)
    counted = _Compared(monkeypatch)
    compared = {}
    for leaves in (40, 2):
        svc = service(tmp_path / str(leaves))
        svc.partial_build(X[: leaves * 100 + 30], y[: leaves * 100 + 30])
        svc.get_coreset()
        extra = X[4_100:], y[4_100:]
        ids = np.array([5, 17, 33])  # rows of the first leaf

        def run(svc=svc, extra=extra, ids=ids):
            if call == "partial_build":  # leaves are cut from rows that waited in the buffer
                for start in range(0, 200, 70):
                    svc.partial_build(extra[0][start : start + 70], extra[1][start : start + 70])
            elif call == "update_targets":
                svc.update_targets(ids, 1 - y[ids])
            else:
                svc.remove_samples(ids)
            svc.get_coreset()

        compared[leaves] = counted(run)
    assert compared[40] <= 1.5 * compared[2] + 300, compared


def data_file_bytes(svc):
    path = str(svc.data_manager.db_file)
    folder, name = os.path.split(path)
    return sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder) if f.startswith(name))


@pytest.mark.parametrize("middle", ["read", "save and load"])
def test_the_data_file_of_many_partial_builds_holds_what_one_build_holds(tmp_path, manager, middle):
    """Unaligned partial builds (the first of half a batch), one read in the middle (or the service saved and
    loaded there, going on in the working file the load makes): the data file ends about the size of the file of one
    build of the same rows; the buffer stored again at every call leaves no trail."""
    calls, batch = 40, 1_000
    X, y = rows(batch // 2 + (calls - 1) * batch, seed=1)
    parts = service(tmp_path / "parts", chunk_size=5_000)
    start = 0
    for k in range(calls):
        size = batch // 2 if k == 0 else batch
        parts.partial_build(X[start : start + size], y[start : start + size])
        start += size
        if k == calls // 2 and middle == "read":
            parts.get_coreset()
        elif k == calls // 2:
            parts.save(str(tmp_path / "saved"))
            parts = CoresetTreeServiceLG.load(str(tmp_path / "saved"), working_directory=str(tmp_path / "loaded"))
    parts.get_coreset()
    one = service(tmp_path / "one", chunk_size=5_000)
    one.build(X, y)
    one.get_coreset()
    # the SQLite log keeps up to a fixed size, cut back to it once folded: a small file's allowance
    allowance = 2 * _LOG_LIMIT if manager == "sqlite" else 0
    assert data_file_bytes(parts) <= 1.5 * data_file_bytes(one) + allowance


class _FailingWrites:
    """The writes queued on ``dm``'s writer fail ("disk full") from now on until `stop`; the first one waits for
    `release` (the call that queued it returns first)."""

    def __init__(self, dm):
        self.gate = threading.Event()
        self.failing = True
        run = dm._run_queued

        def run_queued(write):
            if self.failing:
                self.gate.wait(10)
                raise OSError(28, "disk full")
            return run(write)

        dm._run_queued = run_queued

    def release(self):
        self.gate.set()

    def stop(self):
        self.failing = False


_CALLS = [(0, 100), (100, 230), (230, 330)]


def _three_calls(tmp_path, seed):
    """Rows for three partial builds (`_CALLS`), a service built of all three, and one built of the first only."""
    X, y = rows(330, seed=seed)
    reference = service(tmp_path / "ref")
    for a, b in _CALLS:
        reference.partial_build(X[a:b], y[a:b], indices=np.arange(a, b))
    svc = service(tmp_path / "svc")
    svc.partial_build(X[:100], y[:100], indices=np.arange(100))
    return X, y, reference, svc


@pytest.mark.parametrize("then", ["partial build", "read", "save"])
@pytest.mark.parametrize("still_full", [False, True])
def test_a_call_that_returned_keeps_its_rows_when_their_write_fails(tmp_path, then, still_full, monkeypatch):
    """A partial build returns while the rows of its leaf are written; the write fails. The next call writes them
    again: once space is back, nothing is lost and the service is the one built with no failure. While it still
    fails, that call raises an error naming the call whose rows are not stored, and nothing is undone."""
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", "sqlite")
    X, y, reference, svc = _three_calls(tmp_path, seed=2)
    disk = _FailingWrites(svc.data_manager)
    svc.partial_build(X[100:230], y[100:230], indices=np.arange(100, 230))  # returns before its rows are stored
    disk.release()
    svc.data_manager._async_executor.join()
    last = lambda: svc.partial_build(X[230:], y[230:], indices=np.arange(230, 330))  # noqa: E731
    step = {"partial build": last, "read": svc.get_coreset, "save": lambda: svc.save(str(tmp_path / "saved"))}[then]
    if still_full:  # written again, it fails again: told, named, nothing undone
        with pytest.raises(OSError, match=r"calls 2 of this service.*disk full") as info:
            step()
        assert info.value.errno == 28
    disk.stop()
    step()  # written again, stored
    if then != "partial build":
        last()
    svc.get_coreset(), reference.get_coreset()
    for key in ("ind", "w"):
        np.testing.assert_array_equal(svc.get_coreset()[key], reference.get_coreset()[key])
    stored = np.sort(np.concatenate([np.asarray(d.ind) for d in svc.data_manager.read_data(10_000)]))
    expected = np.sort(np.concatenate([np.asarray(d.ind) for d in reference.data_manager.read_data(10_000)]))
    np.testing.assert_array_equal(stored, expected)


def test_a_call_whose_own_rows_fail_to_be_written_is_undone_alone(tmp_path, monkeypatch):
    """A call that waits for its rows and whose write fails (again, when written once more) raises and is undone;
    the calls before it stay, and the service goes on from there."""
    from veltrane.services.coreset_tree._undo import _restored_on_failure

    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", "sqlite")
    monkeypatch.setattr(_restored_on_failure, "DEFERRED_CALLS", 0)  # every call waits for its rows
    X, y = rows(330, seed=3)
    reference = service(tmp_path / "ref")
    svc = service(tmp_path / "svc")
    for s in (reference, svc):
        s.partial_build(X[:230], y[:230], indices=np.arange(230))
    disk = _FailingWrites(svc.data_manager)
    disk.release()
    with pytest.raises(OSError, match="disk full"):
        svc.partial_build(X[230:], y[230:], indices=np.arange(230, 330))
    disk.stop()
    np.testing.assert_array_equal(svc.get_coreset()["ind"], reference.get_coreset()["ind"])
    for s in (reference, svc):
        s.partial_build(X[230:], y[230:], indices=np.arange(230, 330))
    np.testing.assert_array_equal(svc.get_coreset()["ind"], reference.get_coreset()["ind"])


class _FullDisk:
    """The disk under ``folder`` reports no free space until `space_back` (the others report what they hold)."""

    def __init__(self, monkeypatch, folder):
        import shutil

        self.full, usage, folder = True, shutil.disk_usage, os.path.abspath(folder)

        def disk_usage(path):
            got = usage(path)
            if self.full and os.path.abspath(path).startswith(folder):
                return got._replace(free=0)
            return got

        monkeypatch.setattr(shutil, "disk_usage", disk_usage)

    def space_back(self):
        self.full = False


@pytest.mark.parametrize("then", ["partial build", "save"])
def test_a_full_disk_refuses_an_hdf5_write_before_it_starts_and_the_service_goes_on_once_space_returns(
    tmp_path, monkeypatch, then
):
    """With no room on the disk of the HDF5 data file, a partial build that would write there raises an error naming
    the file and what ran out, before the file is touched; the calls before it keep their rows, and once space
    returns the service builds, saves and loads what a build that never met a full disk makes."""
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", "hdf5")
    X, y, reference, svc = _three_calls(tmp_path, seed=5)
    data_file = str(svc.data_manager.db_file)
    with open(data_file, "rb") as f:
        before = f.read()
    disk = _FullDisk(monkeypatch, tmp_path / "svc")
    with pytest.raises(
        OSError, match=r"the data file .*%s is full.*nothing was written" % os.path.basename(data_file)
    ) as info:
        svc.partial_build(X[100:230], y[100:230], indices=np.arange(100, 230))
    assert info.value.errno == 28
    with open(data_file, "rb") as f:
        assert f.read() == before
    if then == "save":  # a save elsewhere, while the data file's disk is still full
        svc.save(str(tmp_path / "while_full"))
        back = CoresetTreeServiceLG.load(str(tmp_path / "while_full"), working_directory=str(tmp_path / "back"))
        assert len(back.get_coreset()["ind"])
    disk.space_back()
    for a, b in _CALLS[1:]:
        svc.partial_build(X[a:b], y[a:b], indices=np.arange(a, b))
    svc.save(str(tmp_path / "saved"))
    back = CoresetTreeServiceLG.load(str(tmp_path / "saved"), working_directory=str(tmp_path / "back2"))
    for key in ("ind", "w"):
        np.testing.assert_array_equal(back.get_coreset()[key], reference.get_coreset()[key])
        np.testing.assert_array_equal(svc.get_coreset()[key], reference.get_coreset()[key])


def _longest_list_of_numbers(value):
    """The length of the longest list of numbers in a parsed JSON document."""
    if isinstance(value, dict):
        return max([_longest_list_of_numbers(v) for v in value.values()] + [0])
    if isinstance(value, list):
        own = len(value) if value and all(isinstance(v, (int, float)) for v in value) else 0
        return max([own] + [_longest_list_of_numbers(v) for v in value])
    return 0


def _stream(svc, X, y, first=0, batch=250):
    for a in range(0, len(X), batch):
        svc.partial_build(X[a : a + batch], y[a : a + batch], indices=first + np.arange(a, min(a + batch, len(X))))


def test_a_stream_s_save_keeps_the_row_ids_of_its_leaves_out_of_the_description(tmp_path, manager):
    """A save's description holds no list of row ids (they go to its file of arrays), so it grows by a few hundred
    bytes a leaf however many rows each keeps; the save loads whole."""
    X, y = rows(6_000, seed=6)
    svc = service(tmp_path / "svc")
    _stream(svc, X, y)
    svc.save(str(tmp_path / "saves"))
    description = next((tmp_path / "saves").glob("**/service_params.json"))
    assert _longest_list_of_numbers(json.loads(description.read_text())) < 10
    back = CoresetTreeServiceLG.load(str(tmp_path / "saves"), working_directory=str(tmp_path / "back"))
    for key in ("ind", "w"):
        np.testing.assert_array_equal(back.get_coreset()[key], svc.get_coreset()[key])
    back.partial_build(X[:100], y[:100], indices=np.arange(10_000, 10_100))
    assert sum(back.get_coreset()["n_represents"].values()) == 6_100


def test_a_save_that_its_load_would_refuse_is_not_written(tmp_path, monkeypatch):
    """A description larger than a load reads: the save is refused before it is committed, and the last save
    stays the one that loads."""
    from veltrane._saves import commit as saves
    from veltrane._saves import form as save_form
    from veltrane._saves import reading as save_reading

    X, y = rows(2_000, seed=7)
    svc = service(tmp_path / "svc")
    _stream(svc, X[:1_000], y[:1_000])
    svc.save(str(tmp_path / "saves"), name="m")
    size = next((tmp_path / "saves").glob("**/service_params.json")).stat().st_size
    _stream(svc, X[1_000:], y[1_000:], first=1_000)
    with monkeypatch.context() as limited:
        for module in (save_form, save_reading, saves):
            limited.setattr(module, "MAX_PARAMS_BYTES", size // 2)  # the next description beyond what a load reads
        with pytest.raises(ValueError, match="cannot be saved.*larger than a load reads"):
            svc.save(str(tmp_path / "saves"), name="m")
    back = CoresetTreeServiceLG.load(str(tmp_path / "saves"), name="m", working_directory=str(tmp_path / "back"))
    assert sum(back.get_coreset()["n_represents"].values()) == 1_000


def _interrupt_at(monkeypatch, owner, name, at, signal=False):
    """Ctrl-C at the ``at``-th call of ``owner.name`` (counted from 1), before it runs: a KeyboardInterrupt raised
    there, or with ``signal`` a real one (SIGINT to this process). The calls made, counted."""
    import signal as signals

    original = getattr(owner, name)
    calls = [0]

    def interrupted(*args, **kwargs):
        calls[0] += 1
        if calls[0] == at and signal:
            os.kill(os.getpid(), signals.SIGINT)
        elif calls[0] == at:
            raise KeyboardInterrupt
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, name, interrupted)
    return calls


@pytest.mark.parametrize("moment", ["a leaf made", "rows stored", "the build's end", "leftover rows let go"])
def test_a_build_interrupted_anywhere_saves_a_service_that_loads(tmp_path, manager, monkeypatch, moment):
    """Ctrl-C during a build, then save: the save loads and is the service that was saved, which goes on with a
    partial build."""
    from veltrane.core.tree._tree import CoresetTree
    from veltrane.data.manager import DataManagerBase

    owner, name, at = {
        "a leaf made": (CoresetTree, "_after_create_leaf_node", 3),
        "rows stored": (DataManagerBase, "save_selected_samples_async", 2),
        "the build's end": (CoresetTree, "finish", 1),
        "leftover rows let go": (DataManagerBase, "release_rows", 1),
    }[moment]
    if moment == "leftover rows let go" and manager == "hdf5":
        pytest.skip("HDF5 writes the buffer node whole at the next read: a build after a read lets go of no rows")
    X, y = rows(650, seed=4)
    svc = service(tmp_path / "svc")
    svc.partial_build(X[:130], y[:130])
    svc.get_coreset()  # the buffer stored: the next build lets go of the rows its leaves do not keep
    _interrupt_at(monkeypatch, owner, name, at)
    with pytest.raises(KeyboardInterrupt):
        svc.partial_build(X[130:560], y[130:560])
    monkeypatch.undo()
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", manager)
    svc.save(str(tmp_path / "saves"))
    back = CoresetTreeServiceLG.load(str(tmp_path / "saves"))
    np.testing.assert_array_equal(back.get_coreset()["ind"], svc.get_coreset()["ind"])
    back.partial_build(X[560:], y[560:], indices=np.arange(10_000, 10_090))
    assert len(back.get_coreset()["ind"])


def test_ctrl_c_while_rows_are_written_leaves_a_service_that_saves_whole(tmp_path, manager, monkeypatch, ctrl_c):
    """A real Ctrl-C (SIGINT) while a node's rows are being written: the write ends whole, the interrupt reaches the
    caller, and the service saves a save that loads."""
    import signal

    X, y = rows(650, seed=5)
    svc = service(tmp_path / "svc")
    svc.partial_build(X[:130], y[:130])
    cls = type(svc.data_manager)
    write = cls._write_node
    sent = []

    def interrupted(self, *args, **kwargs):
        if not sent:
            sent.append(1)
            os.kill(os.getpid(), signal.SIGINT)
        return write(self, *args, **kwargs)

    monkeypatch.setattr(cls, "_write_node", interrupted)
    with pytest.raises(KeyboardInterrupt):
        svc.partial_build(X[130:560], y[130:560])
        svc.get_coreset()
        # the write may run on the writer thread after both calls returned (a busy machine): its signal comes later
        deadline = time.monotonic() + 60
        while not sent and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(10)
    monkeypatch.setattr(cls, "_write_node", write)
    svc.save(str(tmp_path / "saves"))
    back = CoresetTreeServiceLG.load(str(tmp_path / "saves"))
    np.testing.assert_array_equal(back.get_coreset()["ind"], svc.get_coreset()["ind"])


def _stored(svc, ids):
    """(ids, labels) of the rows ``ids`` the data manager holds and has not removed, by id."""
    got = svc.data_manager.get_by_index(ids)
    order = np.argsort(np.asarray(got.ind))
    return np.asarray(got.ind)[order].tolist(), np.asarray(got.y)[order].tolist()


def _counts(svc):
    counts = svc.get_coreset()["n_represents"]
    return {int(k): int(v) for k, v in counts.items()}


# the call, where it is interrupted: (class, method, its call counted from 1)
_INTERRUPTED = {
    "partial_build, reading its rows": ("partial_build", "road", "check_processed_dataset", 3),
    "partial_build, first leaf": ("partial_build", "tree", "_record", 1),
    "partial_build, a later leaf": ("partial_build", "tree", "_record", 3),
    "partial_build, rows stored": ("partial_build", "manager", "save_selected_samples_async", 2),
    "update_targets, before the tree": ("update_targets", "tree", "_change_members", 1),
    "update_targets, leaves rebuilt": ("update_targets", "tree", "_select", 2),
    "remove_samples, before the tree": ("remove_samples", "tree", "_change_members", 1),
    "remove_samples, leaves rebuilt": ("remove_samples", "tree", "_select", 2),
}


@pytest.mark.parametrize("call, owner, name, at", _INTERRUPTED.values(), ids=_INTERRUPTED.keys())
def test_a_change_interrupted_by_ctrl_c_is_whole_or_undone(
    tmp_path, manager, monkeypatch, ctrl_c, call, owner, name, at
):
    """Ctrl-C during a partial build, an update or a removal: the call is undone, and its note says so. The tree's
    counts and the rows stored and removed are as before it (the rows a partial build held in its buffer among
    them); the same call then succeeds, and the service saves and loads. A build interrupted while it reads its
    rows keeps those it read: as many as its note says, every row held before still held, and a partial build of
    the rest goes on from there."""
    from veltrane.core.tree._tree import CoresetTree
    from veltrane.data.manager import DataManagerBase
    from veltrane.services.coreset_tree._building import TreeBuildRoad

    X, y = rows(1_600, seed=8)
    svc = service(tmp_path / "svc")
    _stream(svc, X[:1_085], y[:1_085], batch=217)  # 85 rows wait in the buffer for the next leaf
    held = np.arange(1_085)
    changed = np.random.default_rng(0).choice(held, 200, replace=False)
    make = {
        "partial_build": lambda: svc.partial_build(X[1_085:], y[1_085:], indices=np.arange(1_085, 1_600)),
        "update_targets": lambda: svc.update_targets(changed, 1 - y[changed]),
        "remove_samples": lambda: svc.remove_samples(changed),
    }[call]
    counts, stored = _counts(svc), _stored(svc, np.arange(1_600))
    calls = _interrupt_at(
        monkeypatch,
        {"tree": CoresetTree, "manager": DataManagerBase, "road": TreeBuildRoad}[owner],
        name,
        at,
        signal=True,
    )
    with pytest.raises(KeyboardInterrupt) as info:
        make()
        time.sleep(5)  # a signal sent from a worker thread reaches the main thread here
    monkeypatch.undo()
    assert calls[0] >= at
    note = " ".join(getattr(info.value, "__notes__", []))
    assert not len(svc.trees[0].unknown_ids(held))
    if owner != "road":
        assert "was undone" in note
    if "was undone" in note:
        assert _counts(svc) == counts and _stored(svc, np.arange(1_600)) == stored
        make()  # the same call again, whole
    else:
        assert call == "partial_build" and "are kept" in note
        kept = int(note.split(" rows of this call")[0].split()[-1])
        assert sum(_counts(svc).values()) == sum(counts.values()) + kept
        rest = svc.trees[0].unknown_ids(np.arange(1_085, 1_600))
        assert 0 < kept and len(rest) == 515 - kept
        svc.partial_build(X[rest], y[rest], indices=rest)
    expected = dict(counts)
    if call == "partial_build":
        for label in y[1_085:]:
            expected[int(label)] = expected.get(int(label), 0) + 1
    elif call == "update_targets":
        for label in y[changed]:
            expected[int(label)] -= 1
            expected[1 - int(label)] += 1
    else:
        for label in y[changed]:
            expected[int(label)] -= 1
    assert _counts(svc) == expected
    every = np.arange(1_600 if call == "partial_build" else 1_085)
    every = every if call != "remove_samples" else np.setdiff1d(every, changed)
    assert not len(svc.trees[0].unknown_ids(every))
    if call == "remove_samples":
        assert len(svc.trees[0].unknown_ids(changed)) == len(changed)
        assert not set(_stored(svc, changed)[0])
    svc.save(str(tmp_path / "saves"))
    back = CoresetTreeServiceLG.load(str(tmp_path / "saves"), working_directory=str(tmp_path / "back"))
    assert _counts(back) == expected
