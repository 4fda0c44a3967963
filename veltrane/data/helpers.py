"""Helpers of the data layer."""

import io
import os

__all__ = ["localpath_to_bytestream", "bytes_to_bytestream"]


def localpath_to_bytestream(path):
    """The whole content of the local file ``path`` (text or path-like) as an ``io.BytesIO`` at position 0.

    The file is read in one call and the stream shares the bytes read (no second copy).
    """
    with open(os.fspath(path), "rb") as f:
        return io.BytesIO(f.read())


def bytes_to_bytestream(data):
    """``data`` (bytes) as an ``io.BytesIO`` at position 0."""
    return io.BytesIO(data)


# ---------------------------------------------------------------------------------------------------------
# Transactions and the single-writer executor of the SQL data managers

import concurrent.futures  # noqa: E402
import functools  # noqa: E402
import queue  # noqa: E402
import threading  # noqa: E402

__all__ += ["transaction", "DMThreadPoolExecutor"]


def transaction(func):
    """Run a data-manager method as one transaction of the manager's database.

    A manager that offers ``_transaction()`` (a context manager) runs the call inside it: the writes of the
    call are committed together when it returns and rolled back together when it raises, and calls nested
    inside one another join the outermost transaction. The wrapped method receives its arguments unchanged
    and its result is returned; on an object without ``_transaction`` the method is simply called.
    """

    @functools.wraps(func)
    def wrapper(self, *args, **kwargs):
        scope = getattr(self, "_transaction", None)
        if scope is None:
            return func(self, *args, **kwargs)
        with scope():
            return func(self, *args, **kwargs)

    return wrapper


class DMThreadPoolExecutor(concurrent.futures.Executor):
    """A thread-pool executor whose queue of waiting calls is bounded.

    ``submit`` blocks while ``queue_maxsize`` calls are waiting (0: no bound), so a fast producer cannot
    hold an unbounded amount of pending work in memory. With ``max_workers=1`` calls run one at a time in
    the order they were submitted. Each call runs exactly once; the future's done-callbacks run on the worker
    thread before the call counts as finished, so `join` and `shutdown` return only after them. A worker
    thread that finds nothing to do for a short while ends (a later ``submit`` starts a new one), so an
    executor that is never shut down keeps no thread alive and never holds up the interpreter's exit.

    Parameters
    ----------
    max_workers : int
        Number of worker threads (at least 1).
    queue_maxsize : int
        Most calls waiting to run; 0 for no bound.
    """

    _IDLE_SECONDS = 0.5

    def __init__(self, max_workers=1, queue_maxsize=0, thread_name_prefix="veltrane-dm"):
        if type(max_workers) is not int or max_workers < 1:
            raise ValueError("max_workers must be a positive int, got %r" % (max_workers,))
        if type(queue_maxsize) is not int or queue_maxsize < 0:
            raise ValueError("queue_maxsize must be a non-negative int, got %r" % (queue_maxsize,))
        self._max_workers = max_workers
        self._name = thread_name_prefix
        self._queue = queue.Queue(maxsize=queue_maxsize)
        self._submit_lock = threading.Lock()  # orders submissions and shutdown
        self._state = threading.Condition()  # guards the counters and the worker list
        self._accepted = 0
        self._finished = 0
        self._workers = []
        self._shutdown = False

    def submit(self, fn, /, *args, **kwargs):
        """Queue ``fn(*args, **kwargs)``; blocks while the queue is full. Returns a `concurrent.futures.Future`."""
        with self._submit_lock:
            if self._shutdown:
                raise RuntimeError("cannot schedule new futures after shutdown")
            future = concurrent.futures.Future()
            with self._state:
                self._accepted += 1
            self._queue.put((future, fn, args, kwargs))
            with self._state:
                if len(self._workers) < self._max_workers:
                    t = threading.Thread(
                        target=self._work, name="%s-%d" % (self._name, self._accepted), daemon=False
                    )
                    self._workers.append(t)
                    t.start()
            return future

    def _work(self):
        me = threading.current_thread()
        while True:
            try:
                item = self._queue.get(timeout=self._IDLE_SECONDS)
            except queue.Empty:
                with self._state:
                    if self._queue.empty():
                        self._workers.remove(me)
                        return
                continue
            if item is None:  # shutdown
                with self._state:
                    self._workers.remove(me)
                return
            future, fn, args, kwargs = item
            if future.set_running_or_notify_cancel():
                try:
                    result = fn(*args, **kwargs)
                except BaseException as exc:
                    future.set_exception(exc)
                else:
                    future.set_result(result)
            del item, future, fn, args, kwargs
            with self._state:
                self._finished += 1
                self._state.notify_all()

    def join(self):
        """Wait until every call accepted so far has run (and its callbacks have been called)."""
        with self._state:
            target = self._accepted
            self._state.wait_for(lambda: self._finished >= target)

    def shutdown(self, wait=True, *, cancel_futures=False):
        """Refuse new calls; with ``wait``, return once every accepted call has run.

        ``cancel_futures`` cancels the calls that have not started yet.
        """
        with self._submit_lock:
            self._shutdown = True
            if cancel_futures:
                while True:
                    try:
                        item = self._queue.get_nowait()
                    except queue.Empty:
                        break
                    if item is None:
                        continue
                    item[0].cancel()
                    with self._state:
                        self._finished += 1
                        self._state.notify_all()
            with self._state:
                workers = list(self._workers)
            for _ in workers:
                self._queue.put(None)
        if wait:
            self.join()
            for t in workers:
                if t is not threading.current_thread():
                    t.join()
