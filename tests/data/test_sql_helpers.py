"""The bounded single-writer executor and the transaction decorator of the data layer."""

import contextlib
import threading
import time

import pytest

from veltrane.data.helpers import DMThreadPoolExecutor, transaction


def _wait_until(predicate, timeout=5.0):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("condition not reached in time")
        time.sleep(0.005)


def test_calls_run_once_in_order_and_callbacks_finish_before_shutdown_returns():
    ex = DMThreadPoolExecutor(max_workers=1, queue_maxsize=3)
    ran, called = [], []
    for i in range(20):
        f = ex.submit(ran.append, i)
        f.add_done_callback(lambda fut, i=i: (time.sleep(0.001), called.append(i)))
    ex.shutdown()
    assert ran == list(range(20))
    assert called == list(range(20))
    with pytest.raises(RuntimeError, match="after shutdown"):
        ex.submit(ran.append, 99)


def test_submit_blocks_while_the_queue_is_full():
    ex = DMThreadPoolExecutor(max_workers=1, queue_maxsize=2)
    gate = threading.Event()
    ex.submit(gate.wait)  # taken by the worker
    _wait_until(lambda: ex._queue.qsize() == 0)
    ex.submit(int)
    ex.submit(int)  # the queue now holds its bound
    submitted = threading.Event()
    t = threading.Thread(target=lambda: (ex.submit(int), submitted.set()))
    t.start()
    assert not submitted.wait(0.2)
    gate.set()
    assert submitted.wait(5)
    t.join()
    ex.shutdown()


def test_errors_land_in_the_future_and_join_waits_for_accepted_calls():
    ex = DMThreadPoolExecutor(max_workers=1)
    seen = []

    def slow(i):
        time.sleep(0.01)
        seen.append(i)

    def boom():
        raise KeyError("x")

    futures = [ex.submit(slow, i) for i in range(3)] + [ex.submit(boom)]
    ex.join()
    assert seen == [0, 1, 2]
    assert isinstance(futures[-1].exception(), KeyError)
    ex.submit(slow, 3).result()  # still accepts calls after join
    ex.shutdown()


def test_idle_worker_ends_and_a_new_submit_starts_one():
    ex = DMThreadPoolExecutor(max_workers=1)
    ex._IDLE_SECONDS = 0.05
    ex.submit(int).result()
    _wait_until(lambda: not ex._workers)
    assert ex.submit(lambda: 7).result() == 7
    ex.shutdown()
    assert not ex._workers


def test_cancel_futures_drops_calls_not_started():
    ex = DMThreadPoolExecutor(max_workers=1)
    gate = threading.Event()
    first = ex.submit(gate.wait)
    _wait_until(lambda: first.running())
    later = [ex.submit(int) for _ in range(3)]
    threading.Timer(0.05, gate.set).start()
    ex.shutdown(cancel_futures=True)
    assert first.done() and all(f.cancelled() for f in later)


@pytest.mark.parametrize("kwargs", [dict(max_workers=0), dict(max_workers=True), dict(queue_maxsize=-1)])
def test_bad_sizes_are_refused(kwargs):
    with pytest.raises(ValueError):
        DMThreadPoolExecutor(**kwargs)


class _Recorder:
    def __init__(self, with_scope):
        self.events = []
        if with_scope:
            self._transaction = self._scope

    @contextlib.contextmanager
    def _scope(self):
        self.events.append("begin")
        try:
            yield
        except BaseException:
            self.events.append("rollback")
            raise
        self.events.append("commit")

    @transaction
    def work(self, a, b=2, *, fail=False):
        self.events.append(("work", a, b))
        if fail:
            raise ValueError("no")
        return a + b


@pytest.mark.parametrize("with_scope", [True, False])
def test_transaction_passes_arguments_and_result_through_the_scope(with_scope):
    r = _Recorder(with_scope)
    assert r.work(1, b=5) == 6
    with pytest.raises(ValueError):
        r.work(1, fail=True)
    expected = [("work", 1, 5), ("work", 1, 2)]
    if with_scope:
        expected = ["begin", ("work", 1, 5), "commit", "begin", ("work", 1, 2), "rollback"]
    assert r.events == expected
