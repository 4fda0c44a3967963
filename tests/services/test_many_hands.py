"""One service, many hands: changes from two threads, reads beside a change, a forked child, and two services
whose leaves share the worker pool."""

import contextlib
import gc
import glob
import hashlib
import importlib.util
import multiprocessing
import os
import pathlib
import threading
import time
import traceback

import numpy as np
import pytest

from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

# the forked child helper beside this file (the tests folder is not a package)
_helper = importlib.util.spec_from_file_location("forked_child", pathlib.Path(__file__).with_name("forked_child.py"))
forked_child = importlib.util.module_from_spec(_helper)
_helper.loader.exec_module(forked_child)
in_forked_child = forked_child.in_forked_child

MANAGERS = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5}
BUILT = 600  # rows of the first build (ids 0 ..)
BATCH = 300  # rows of each later partial build
CHILD_TIMEOUT = 60  # seconds a forked child may take before it counts as hung
REFUSAL_TIMEOUT = 15  # seconds a forked child may take to be refused


def _rows(first_id, n, seed=None):
    rng = np.random.default_rng(first_id if seed is None else seed)
    X = rng.normal(size=(n, 3))
    return X, (X[:, 0] + 0.3 * rng.normal(size=n) > 0).astype(int), np.arange(first_id, first_id + n)


def _service(manager, rows=BUILT, **kwargs):
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=100, data_manager=MANAGERS[manager](), **kwargs)
    X, y, ids = _rows(0, rows)
    svc.build(X, y, indices=ids)
    return svc


def _held(svc):
    """The rows the service's coreset stands for."""
    counts = svc.get_coreset()["n_represents"]
    return int(sum(counts.values()) if isinstance(counts, dict) else counts)


def _run_threads(targets):
    """Run every callable on a thread of its own, all released at once; the errors they raised, in order."""
    barrier = threading.Barrier(len(targets))
    errors = [None] * len(targets)

    def run(i, target):
        barrier.wait(30)
        try:
            target()
        except Exception as e:  # handed to the test
            errors[i] = e

    threads = [threading.Thread(target=run, args=(i, t)) for i, t in enumerate(targets)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    return errors


@pytest.mark.parametrize("run", range(3))
@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_partial_builds_from_two_threads_keep_every_row_once(isolated_config, manager, run):
    svc = _service(manager)
    starts = [[10_000 * (t + 1) + BATCH * k for k in range(3)] for t in range(2)]

    def stream(firsts):
        def go():
            for first in firsts:
                X, y, ids = _rows(first, BATCH)
                svc.partial_build(X, y, indices=ids)

        return go

    errors = _run_threads([stream(s) for s in starts])
    assert errors == [None, None]
    every = np.concatenate([np.arange(BUILT)] + [np.arange(f, f + BATCH) for s in starts for f in s])
    assert _held(svc) == len(every)
    stored = np.sort(np.asarray(svc.data_manager.get_by_index(every).ind))
    np.testing.assert_array_equal(stored, every)
    assert svc.tree.unknown_ids(every).size == 0


@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_a_coreset_read_during_another_thread_s_build_names_each_row_once(isolated_config, manager):
    svc = _service(manager)
    done = threading.Event()
    repeated = []

    def change():
        try:
            for k in range(10):  # batches of 2.5 chunks: the tree's buffer fills and empties
                X, y, ids = _rows(10_000 + 250 * k, 250)
                svc.partial_build(X, y, indices=ids)
        finally:
            done.set()

    def read():
        while not done.is_set():
            ind = np.asarray(svc.get_coreset()["ind"])
            if len(np.unique(ind)) != len(ind):
                repeated.append(len(ind) - len(np.unique(ind)))

    errors = _run_threads([change, read])
    assert errors == [None, None]
    assert not repeated, "reads named rows more than once: %s" % repeated[:5]


# --- a forked child -------------------------------------------------------------------------------------------------


def _child_change(svc, change, conn):
    """In the forked child: make the change, then drop the service; report what came of it."""
    try:
        if change == "partial_build":
            X, y, ids = _rows(50_000, BATCH)
            svc.partial_build(X, y, indices=ids)
        elif change == "update_targets":
            svc.update_targets(np.arange(10), np.ones(10, int))
        elif change == "remove_samples":
            svc.remove_samples(np.arange(10))
        elif change == "get_coreset":
            conn.send(("read", np.sort(np.asarray(svc.get_coreset()["ind"])).tolist()))
            return
        elif change == "own service":  # the child's own service, on the child's own worker pool
            own = CoresetTreeServiceLG(optimized_for="training", chunk_size=100, data_manager=type(svc.data_manager)())
            X, y, ids = _rows(0, BUILT)
            own.build(X, y, indices=ids, n_jobs=2)
            own.update_targets(np.arange(10), 1 - y[:10])
            own.remove_samples(np.arange(10, 20))
            conn.send(("own", _held(own)))
            return
        conn.send(("changed", None))
    except RuntimeError as e:
        conn.send(("refused", str(e)))
    except BaseException as e:  # noqa: BLE001 - any other outcome is reported to the parent as it is
        conn.send(("failed", repr(e)))
    finally:
        del svc
        gc.collect()  # the child's copy is let go: the parent's files and writer must be left alone


def _in_fork_child(svc, change):
    if "fork" not in multiprocessing.get_all_start_methods():
        pytest.skip("no fork on this system")
    ctx = multiprocessing.get_context("fork")
    mine, theirs = ctx.Pipe()
    child = ctx.Process(target=_child_change, args=(svc, change, theirs))
    child.start()
    child.join(CHILD_TIMEOUT)
    if child.is_alive():
        child.kill()
        child.join(10)
        pytest.fail("the forked child hung in %s" % change)
    assert mine.poll(1), "the child ended without a word (exit code %s)" % child.exitcode
    return mine.recv()


def _state(svc):
    dm = svc.data_manager
    rows = dm.get_by_index(np.arange(BUILT), with_removed=True)
    order = np.argsort(np.asarray(rows.ind))
    coreset = svc.get_coreset()
    return {
        "ids": np.asarray(rows.ind)[order].tolist(),
        "y": np.asarray(rows.y)[order].tolist(),
        "removed": np.sort(np.asarray(dm.get_removed() if dm.get_removed() is not None else [])).tolist(),
        "coreset": np.sort(np.asarray(coreset["ind"])).tolist(),
        "counts": coreset["n_represents"],
        "child's rows": len(dm.get_by_index(np.arange(50_000, 50_000 + BATCH)).ind),
    }


@pytest.mark.parametrize("change", ["partial_build", "update_targets", "remove_samples"])
@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_a_forked_child_s_change_is_refused_and_leaves_the_parent_whole(isolated_config, manager, change):
    svc = _service(manager)
    svc.get_coreset()  # the parent has read rows before the fork (its thread pools are started)
    before = _state(svc)
    outcome, message = _in_fork_child(svc, change)
    assert outcome == "refused", message
    assert "forked child" in message and change.replace("_", " ") in message.replace("_", " ")
    assert _state(svc) == before
    X, y, ids = _rows(50_000, BATCH)
    svc.partial_build(X, y, indices=ids)  # the parent goes on as before
    assert _held(svc) == BUILT + BATCH


@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_a_forked_child_reads_the_parent_s_coreset(isolated_config, manager):
    svc = _service(manager)
    expected = np.sort(np.asarray(svc.get_coreset()["ind"])).tolist()
    assert _in_fork_child(svc, "get_coreset") == ("read", expected)


@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_a_service_made_in_a_forked_child_is_the_child_s_own(isolated_config, manager):
    """Built, updated and cleaned in the child, after the parent's leaves were built on workers and its rows were
    looked up by id (the thread pools of the parent's libraries are started: a child has none of their threads)."""
    svc = _service(manager)
    X, y, ids = _rows(10_000, BATCH)
    svc.partial_build(X, y, indices=ids, n_jobs=2)
    svc.update_targets(ids[:50], 1 - y[:50])
    assert _in_fork_child(svc, "own service") == ("own", BUILT - 10)


def _working_files(svc):
    """{name: contents} of the data manager's working files (a database's log beside it); a database's shared
    index (-shm), which readers write their marks into, by name only. Reading them in this process lets go of the
    locks its connections hold on them (POSIX locks end with any descriptor of the file closed), as any reader of
    the files in the process does."""
    found = {}
    for path in glob.glob(str(svc.data_manager.db_file) + "*"):
        with open(path, "rb") as f:
            found[os.path.basename(path)] = None if path.endswith("-shm") else f.read()
    return found


def _forked(child):
    """Run ``child()`` in a forked child (its return value the exit code, an error code 99 with its trace on
    stderr); the child's exit code."""
    pid = os.fork()
    if pid == 0:
        code = 99
        try:
            code = child()
        except BaseException:  # noqa: BLE001 - reported by the exit code
            traceback.print_exc()
        finally:
            gc.collect()  # the child's copy of the service is let go here
            os._exit(code)
    deadline = time.monotonic() + CHILD_TIMEOUT
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    pytest.fail("the forked child hung")


def _coreset_ids(svc):
    return np.sort(np.asarray(svc.get_coreset()["ind"])).tolist()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this system")
@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_a_forked_child_s_save_leaves_the_parent_s_files_as_they_were(isolated_config, tmp_path, manager):
    """The parent builds, streams, updates, removes and reads, then forks; the child saves and loads its save. The
    parent's files are as they were, and the parent goes on: it builds, saves, and its save loads."""
    svc = _service(manager)
    for k in range(3):
        X, y, ids = _rows(10_000 + BATCH * k, BATCH)
        svc.partial_build(X, y, indices=ids)
    svc.update_targets(np.arange(10), np.ones(10, int))
    svc.remove_samples(np.arange(10, 20))
    expected = _coreset_ids(svc)
    before = _working_files(svc)
    holder = [svc]
    del svc

    def child():
        holder.pop().save(str(tmp_path / "child"))
        back = CoresetTreeServiceLG.load(str(tmp_path / "child"), working_directory=str(tmp_path / "child_work"))
        return 0 if _coreset_ids(back) == expected else 2

    assert _forked(child) == 0
    svc = holder[0]
    assert _working_files(svc) == before
    X, y, ids = _rows(50_000, BATCH)
    svc.partial_build(X, y, indices=ids)
    svc.save(str(tmp_path / "parent"))
    back = CoresetTreeServiceLG.load(str(tmp_path / "parent"), working_directory=str(tmp_path / "back"))
    assert _coreset_ids(back) == _coreset_ids(svc)
    assert _held(back) == BUILT + 4 * BATCH - 10


# --- two services, one pool ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("run", range(5))
def test_two_services_in_two_threads_each_get_their_own_leaf_errors(isolated_config, run):
    """A leaf that fails on a worker is the error of its own service's build alone."""
    X, y, ids = _rows(0, 1_400, seed=run)
    X_bad = X.copy()
    X_bad[600:800] = np.nan  # one chunk holds no usable row
    failing = CoresetTreeServiceLG(optimized_for="training", chunk_size=200, data_manager=DataManagerSqlite())
    clean = CoresetTreeServiceLG(optimized_for="training", chunk_size=200, data_manager=DataManagerSqlite())
    errors = _run_threads(
        [lambda: failing.build(X_bad, y, indices=ids, n_jobs=2), lambda: clean.build(X, y, indices=ids, n_jobs=2)]
    )
    assert isinstance(errors[0], ValueError) and "missing values" in str(errors[0]), errors[0]
    assert errors[1] is None, errors[1]
    assert _held(clean) == len(ids)


# --- a forked child while the parent is busy ------------------------------------------------------------------------


def _parent_files(svc):
    """Each file of the parent's rows on disk (the HDF5 file; the SQLite database, its write-ahead log and its
    shared-memory index) with its size, time and content."""
    db = svc.data_manager.db_file
    found = {}
    for path in (db, db + "-wal", db + "-shm"):
        if os.path.exists(path):
            st = os.stat(path)
            with open(path, "rb") as f:
                found[path] = (st.st_size, st.st_mtime_ns, hashlib.sha256(f.read()).hexdigest())
    return found


def _settled(svc):
    """Wait until the parent's writer has stored every row it was handed."""
    dm = svc.data_manager
    dm.settle_deferred()
    executor = dm._writer_executor()
    if executor is not None:
        executor.join()
    assert not dm.writes_pending() and not dm.has_deferred()


@contextlib.contextmanager
def _rows_wait_in_the_buffer(svc):
    X, y, ids = _rows(10_000, 50)  # half a chunk: its rows wait in the tree's buffer, stored at the next read
    svc.partial_build(X, y, indices=ids)
    _settled(svc)
    assert svc.trees[0]._buffer_pending
    yield BUILT + 50


@contextlib.contextmanager
def _writer_busy(svc):
    _settled(svc)
    gate = threading.Event()
    svc.data_manager._writer_executor().submit(gate.wait, CHILD_TIMEOUT)  # the writer holds a write under way
    try:
        assert svc.data_manager.writes_pending()
        yield BUILT
    finally:
        gate.set()


BUSY = {"rows wait in the buffer": _rows_wait_in_the_buffer, "the writer stores rows": _writer_busy}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this system")
@pytest.mark.parametrize("busy", list(BUSY))
@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_a_forked_child_s_read_while_the_parent_is_busy_is_refused_and_writes_nothing(isolated_config, manager, busy):
    svc = _service(manager)
    with BUSY[busy](svc) as held:
        before = _parent_files(svc)
        outcome, message = in_forked_child(svc.get_coreset, REFUSAL_TIMEOUT)
        assert _parent_files(svc) == before
    assert outcome == "refused", message
    assert "forked child" in message and "still being written or stored" in message
    assert _held(svc) == held  # the parent reads on
