import os
import sys
import threading
import time
import types

import numpy as np
import pytest

from veltrane.common import ThreadPoolManager


@pytest.fixture
def pool():
    p = ThreadPoolManager()
    before = p.max_workers
    p.wait()
    yield p
    try:
        p.wait(timeout=10)
    finally:
        p.set_max_workers(before)


def test_one_process_wide_pool():
    assert ThreadPoolManager() is ThreadPoolManager()


def test_add_to_queue_returns_at_once_and_wait_joins(pool):
    pool.set_max_workers(4)
    release = threading.Event()
    done = []

    def task(i):
        release.wait(60)
        done.append(i)

    for i in range(8):
        pool.add_to_queue(task, None, 0, i)
    assert not done  # queued behind tasks that wait for the release: none of them ran to its end
    assert pool.has_pending_tasks()
    release.set()
    assert pool.wait(timeout=10)
    assert sorted(done) == list(range(8))
    assert not pool.has_running_tasks()


def test_task_error_reaches_wait_and_is_cleared(pool):
    pool.set_max_workers(2)
    ran = []

    def bad(i):
        raise RuntimeError("task %d failed" % i)

    pool.add_to_queue(bad, None, 0, 1)
    pool.add_to_queue(ran.append, None, 0, 2)
    with pytest.raises(RuntimeError, match="task 1 failed"):
        pool.wait(timeout=10)
    assert ran == [2]  # other tasks still run
    assert pool.wait(timeout=10) is True  # the error was raised once


def test_check_holds_task_until_running_one_finishes(pool):
    """A held task is asked again when a running task ends; the check sees the task's arguments."""
    pool.set_max_workers(4)
    release = threading.Event()
    order = []
    seen = []

    def blocker(name):
        release.wait(60)
        order.append(name)

    def gated(name):
        order.append(name)

    def check(name):
        seen.append(name)
        return not ThreadPoolManager().has_running_tasks()

    pool.add_to_queue(blocker, None, 0, "blocker")
    deadline = time.time() + 5
    while not pool.has_running_tasks() and time.time() < deadline:
        time.sleep(0.005)
    pool.add_to_queue(gated, check, 0, "gated")
    deadline = time.time() + 60
    while not seen and time.time() < deadline:
        time.sleep(0.005)
    time.sleep(0.1)  # a task run in spite of its check would run now
    assert order == []  # held while the blocker runs, though workers are free
    assert seen and set(seen) == {"gated"}
    release.set()
    pool.wait(timeout=10)
    assert order == ["blocker", "gated"]


def test_idle_workers_are_woken_one_at_a_time(pool):
    """A held task is asked again by one idle worker for each `notify`, not by every idle worker: woken all at once,
    idle workers took the interpreter lock in turn only to find nothing to run. Eight workers are started first, so
    six stay idle beside the two tasks."""
    pool.set_max_workers(8)
    gate = threading.Barrier(8)
    for _ in range(8):
        pool.add_to_queue(gate.wait, None, 0, 5)
    pool.wait(timeout=10)
    asked = []
    done = threading.Event()

    def notifier():
        for _ in range(20):
            ThreadPoolManager().notify()
            time.sleep(0.005)
        done.set()

    pool.add_to_queue(notifier)
    pool.add_to_queue(lambda: None, lambda: asked.append(1) or done.is_set(), 0)
    pool.wait(timeout=10)
    assert len(asked) <= 2 * 20 + 4  # about one a notify (and the queuing, the notifier's start and end)


def test_check_that_allows_starts_immediately(pool):
    pool.set_max_workers(2)
    out = []
    pool.add_to_queue(out.append, lambda x: True, 0, 5)
    pool.wait(timeout=10)
    assert out == [5]


def test_failing_check_fails_its_task(pool):
    def check(_):
        raise ValueError("check broke")

    out = []
    pool.add_to_queue(out.append, check, 0, 1)
    with pytest.raises(ValueError, match="check broke"):
        pool.wait(timeout=10)
    assert out == []


def test_priority_then_queue_order_with_one_worker(pool):
    pool.set_max_workers(1)
    release = threading.Event()
    out = []
    pool.add_to_queue(lambda: release.wait(60), None, 0)
    deadline = time.time() + 60
    while not pool.has_running_tasks() and time.time() < deadline:  # the only worker is taken
        time.sleep(0.005)
    pool.add_to_queue(out.append, None, 1, "low-a")
    pool.add_to_queue(out.append, None, 0, "high-a")
    pool.add_to_queue(out.append, None, 1, "low-b")
    pool.add_to_queue(out.append, None, 0, "high-b")
    release.set()
    pool.wait(timeout=10)
    assert out == ["high-a", "high-b", "low-a", "low-b"]


def test_workers_run_in_parallel(pool):
    pool.set_max_workers(4)
    barrier = threading.Barrier(4, timeout=5)
    out = []

    def task(i):
        barrier.wait()  # only passes when four tasks run at once
        out.append(i)

    for i in range(4):
        pool.add_to_queue(task, None, 0, i)
    pool.wait(timeout=10)
    assert sorted(out) == [0, 1, 2, 3]


@pytest.mark.parametrize("bad", [0, -1])
def test_max_workers_must_be_positive(pool, bad):
    with pytest.raises(ValueError):
        pool.set_max_workers(bad)


@pytest.mark.parametrize("bad, name", [(True, "bool"), (2.0, "float"), (None, "NoneType")])
def test_max_workers_type(pool, bad, name):
    with pytest.raises(TypeError, match=rf"Argument 'max_workers' has incorrect type \(expected int, got {name}\)"):
        pool.set_max_workers(bad)


def test_max_workers_takes_a_numpy_integer(pool):
    pool.set_max_workers(np.int64(3))
    assert pool.max_workers == 3 and type(pool.max_workers) is int


def test_wait_times_out(pool):
    release = threading.Event()
    pool.add_to_queue(lambda: release.wait(60), None, 0)
    assert pool.wait(timeout=0.05) is False
    release.set()
    assert pool.wait(timeout=10) is True


def test_blas_threads_limited_while_tasks_run_and_restored(pool):
    threadpoolctl = pytest.importorskip("threadpoolctl")
    if not [i for i in threadpoolctl.threadpool_info() if i["user_api"] == "blas"] or (os.cpu_count() or 1) < 2:
        pytest.skip("needs a BLAS and two CPUs")
    pool.set_max_workers(os.cpu_count())  # one BLAS thread per worker
    seen = []

    def task():
        seen.append([i["num_threads"] for i in threadpoolctl.threadpool_info() if i["user_api"] == "blas"][0])

    with threadpoolctl.threadpool_limits(limits=2, user_api="blas"):  # the suite runs BLAS on one thread
        pool.add_to_queue(task, None, 0)
        pool.wait(timeout=10)
        after = [i["num_threads"] for i in threadpoolctl.threadpool_info() if i["user_api"] == "blas"][0]
    assert seen == [1] and after == 2, (seen, after)


def test_wait_from_a_task_is_refused_and_room_never_blocks_a_task(pool):
    out = []

    def task():
        out.append(pool.wait_for_room(max_pending=0, timeout=5))
        try:
            pool.wait()
        except RuntimeError as e:
            out.append(str(e))

    pool.add_to_queue(task, None, 0)
    pool.wait(timeout=10)
    assert out[0] is True and "wait for itself" in out[1]


def test_wait_for_room_bounds_the_queue(pool):
    pool.set_max_workers(1)
    release = threading.Event()
    pool.add_to_queue(lambda: release.wait(60), None, 0)
    pool.add_to_queue(lambda: None, None, 0)
    deadline = time.time() + 5
    while not pool.has_running_tasks() and time.time() < deadline:
        time.sleep(0.005)
    assert pool.wait_for_room(timeout=0.05) is False  # one queued task waits for the only worker
    release.set()
    assert pool.wait_for_room(timeout=5) is True


def test_thread_pools_controller_is_kept_until_a_module_is_imported(monkeypatch):
    """The controller of the process's thread pools is made once (a scan of every loaded library) and kept; a
    newly imported module, which may have brought a thread pool along, makes it look again."""
    pytest.importorskip("threadpoolctl")
    from veltrane import common

    first = common.thread_pools()
    assert common.thread_pools() is first
    monkeypatch.setitem(sys.modules, "veltrane_test_new_module", types.ModuleType("veltrane_test_new_module"))
    fresh = common.thread_pools()
    assert fresh is not first and common.thread_pools() is fresh
    assert [p["filepath"] for p in fresh.info()] == [p["filepath"] for p in first.info()]


def _in_thread(target):
    """Run ``target()`` on a thread of its own; returns (thread, outcome), outcome filled with its result or
    error once the thread ends."""
    outcome = {}

    def run():
        try:
            outcome["result"] = target()
        except BaseException as e:  # handed to the test
            outcome["error"] = e

    t = threading.Thread(target=run)
    t.start()
    return t, outcome


def test_each_thread_waits_for_its_own_tasks_and_gets_only_their_errors(pool):
    """Two producers share the pool: one's failed task is raised by that one's wait alone, and neither waits for
    the other's tasks."""
    pool.set_max_workers(2)
    queued, go, release = threading.Event(), threading.Event(), threading.Event()

    def bad():
        raise ValueError("the other producer's task failed")

    def other_producer():
        pool.add_to_queue(bad, None, 0)
        pool.add_to_queue(lambda: release.wait(10), None, 0)  # still running while this thread's wait is asked
        queued.set()
        go.wait(10)
        return pool.wait(timeout=10)

    t, outcome = _in_thread(other_producer)
    assert queued.wait(10)
    ran = []
    pool.add_to_queue(ran.append, None, 0, 1)
    assert pool.wait(timeout=5) is True  # not the other's error, not the other's blocked task
    assert ran == [1]
    release.set()
    go.set()
    t.join(10)
    assert isinstance(outcome.get("error"), ValueError), outcome


def test_work_a_task_queues_belongs_to_the_task_s_producer(pool):
    pool.set_max_workers(2)

    def fails():
        raise KeyError("queued by a task")

    pool.add_to_queue(lambda: pool.add_to_queue(fails, None, 0), None, 0)
    with pytest.raises(KeyError, match="queued by a task"):
        pool.wait(timeout=10)


def _pool_in_fork_child(conn):
    ran = []
    pool = ThreadPoolManager()
    pool.add_to_queue(ran.append, None, 0, 7)
    conn.send((pool.wait(timeout=10), ran))


def test_a_forked_child_gets_a_pool_of_its_own(pool):
    """A child forked while the parent's workers run neither waits for them nor counts their tasks."""
    import multiprocessing

    if "fork" not in multiprocessing.get_all_start_methods():
        pytest.skip("no fork on this system")
    pool.set_max_workers(2)
    release = threading.Event()
    pool.add_to_queue(lambda: release.wait(30), None, 0)
    deadline = time.time() + 5
    while not pool.has_running_tasks() and time.time() < deadline:
        time.sleep(0.005)
    ctx = multiprocessing.get_context("fork")
    mine, theirs = ctx.Pipe()
    child = ctx.Process(target=_pool_in_fork_child, args=(theirs,))
    child.start()
    try:
        child.join(30)
        hung = child.is_alive()
        if hung:
            child.kill()
            child.join(5)
    finally:
        release.set()
    assert not hung, "the child's pool waited for the parent's workers"
    assert mine.recv() == (True, [7])
