"""The package's one worker pool.

`ThreadPoolManager()` returns the process-wide pool. Tasks are queued with a gate: before a task starts, its
``check`` is called with the task's arguments, and the task waits while the check answers false. Held tasks
are asked again whenever a running task finishes (and, while nothing runs, a few times a second).

Idle workers are woken one at a time: by a task queued, by `notify` while tasks are held, and by a worker that
took a task while others wait, which wakes the next. A worker whose task ends asks the held tasks again itself.
Idle workers woken all at once for every task that starts or ends would take the interpreter lock in turn only to
find nothing to run, while the workers building leaves wait for it.

Tasks belong to the submission group of the thread that queued them (a task queuing more work queues it in its
own group): one thread's tasks are one group, unless the thread opens a group of its own with `group`. `wait`
waits for the calling thread's group alone and raises only the errors of its tasks, so two services building in
two threads each see their own failures, never the other's, and neither waits for the other's leaves.

A forked child starts with a pool of its own: the parent's workers, queue and locks are not carried over (the
child has none of the parent's threads). `forked_child()` tells whether this process was forked from one that
had loaded the package.

From the first queued task until `wait` finds the pool idle, BLAS thread pools are limited to
``cores // workers`` threads (each worker's OpenMP threads likewise), so n workers do not start n x cores BLAS
threads. The limit is set and restored on the queuing/waiting thread: OpenBLAS takes a thread-count increase
made from a worker thread only unreliably.
"""

import itertools
import os
import sys
import threading

from veltrane._argcheck import check_type

__all__ = ["ThreadPoolManager", "forked_child", "thread_pools"]

_IDLE_RECHECK_SECONDS = 0.05

_pools = None  # (controller, number of modules imported when it was made)
_pools_lock = threading.Lock()
_LOADED_IN = os.getpid()  # the process that loaded the package; a forked child inherits the number


def forked_child():
    """Tell whether this process is a forked child of the process that loaded the package.

    In such a child the threads, thread pools (BLAS, polars...) and locks of the parent are not running,
    although their objects were copied.

    Returns
    -------
    bool
        True in a forked child.
    """
    return os.getpid() != _LOADED_IN


def thread_pools():
    """Give threadpoolctl's controller of the BLAS and OpenMP thread pools the process has loaded.

    Making one scans every loaded library, on the path of every build and fit that limits its threads: the
    controller is kept, and made again once a module was imported since (a new library may have come with it).

    Returns
    -------
    threadpoolctl.ThreadpoolController
        The controller.
    """
    global _pools
    from threadpoolctl import ThreadpoolController

    with _pools_lock:
        n_modules = len(sys.modules)
        if _pools is None or _pools[1] != n_modules:
            _pools = (ThreadpoolController(), n_modules)
        return _pools[0]


class _Group:
    """The tasks of one submission group (see the module docstring): how many are queued or running, and the
    errors of those that failed, until `ThreadPoolManager.wait` raises them."""

    __slots__ = ("unfinished", "errors")

    def __init__(self):
        self.unfinished = 0
        self.errors = []


class ThreadPoolManager:
    """The process-wide pool of worker threads.

    A singleton: every construction returns the same pool. Tasks are queued with an optional gate and run by
    up to ``max_workers`` threads; each thread waits only for the tasks it queued and sees only their errors
    (see the module documentation).

    Parameters
    ----------
    max_workers : int, optional
        Sets the number of worker threads (default: the number of CPUs). The same as `set_max_workers`.
    """

    _instance = None
    _instance_lock = threading.Lock()

    def __new__(cls, max_workers=None):
        with cls._instance_lock:
            inst = cls._instance
            if inst is None:
                inst = super().__new__(cls)
                inst._setup()
                cls._instance = inst
        if max_workers is not None:
            inst.set_max_workers(max_workers)
        return inst

    def __init__(self, max_workers=None):
        pass

    def _setup(self):
        lock = threading.RLock()
        self._cond = threading.Condition(lock)  # waiters for the queue's state: `wait`, `wait_until`, `wait_for_room`
        # idle workers wait on a condition of their own, woken one at a time (see `_worker`)
        self._work = threading.Condition(lock)
        self._pending = []  # (priority, seq, task, check, args, group)
        self._seq = itertools.count()
        self._running = 0
        self._threads = []
        self._local = threading.local()  # .group: the thread's submission group (a worker: its task's)
        self._max_workers = os.cpu_count() or 1
        self._blas_limiter = None

    # -- settings ----------------------------------------------------------------------------------------

    @property
    def max_workers(self):
        """The most worker threads the pool runs at once."""
        return self._max_workers

    def set_max_workers(self, n):
        """Use at most ``n`` worker threads; extra idle threads stop.

        Parameters
        ----------
        n : int
            The number of worker threads, at least 1.

        Raises
        ------
        ValueError
            When ``n`` is below 1.
        """
        n = check_type("max_workers", n, int, allow_none=False)
        if n < 1:
            raise ValueError("max_workers must be at least 1, got %d" % n)
        with self._cond:
            self._max_workers = n
            self._cond.notify_all()
            self._work.notify_all()

    # -- queue ---------------------------------------------------------------------------------------------

    def add_to_queue(self, task, check=None, priority=0, *args):
        """Queue ``task(*args)``; return at once.

        The task belongs to the calling thread's submission group: that thread's `wait` waits for it and raises
        its error.

        Parameters
        ----------
        task : callable
            The work, called with ``args``.
        check : callable, optional
            Called with ``args`` before the task starts; while it answers false the task is held and asked again
            later. An error it raises fails the task.
        priority : int, default 0
            Among tasks that may start, lower first, then queue order.
        *args
            The arguments of ``task`` and ``check``.

        Raises
        ------
        TypeError
            When ``task``, or a ``check`` that is not None, is not callable.
        """
        if not callable(task):
            raise TypeError("task must be callable")
        if check is not None and not callable(check):
            raise TypeError("check must be callable or None")
        with self._cond:
            # set on the queuing thread: OpenBLAS takes thread-count changes reliably only from the
            # thread that uses it outside the pool
            self._start_blas_limit()
            group = self._group()
            group.unfinished += 1
            self._pending.append((priority, next(self._seq), task, check, args, group))
            self._pending.sort(key=lambda e: (e[0], e[1]))
            self._ensure_workers()
            self._cond.notify_all()
            self._work.notify()

    def has_running_tasks(self):
        """Tell whether a task is running now.

        Returns
        -------
        bool
            True while a task runs.
        """
        with self._cond:
            return self._running > 0

    def has_pending_tasks(self):
        """Tell whether tasks are queued or running.

        Returns
        -------
        bool
            True while a task is queued, held or running.
        """
        with self._cond:
            return bool(self._pending) or self._running > 0

    def wait_for_room(self, max_pending=None, timeout=None):
        """Block while too many tasks are queued and not yet started.

        Producers call it before queuing, so queued work, and the memory it holds, stays bounded.

        Parameters
        ----------
        max_pending : int, optional
            The number of tasks not yet started at which to block; None takes the number of workers.
        timeout : float, optional
            The most seconds to wait; None waits as long as it takes.

        Returns
        -------
        bool
            False when ``timeout`` seconds passed first, else True.
        """
        limit = self._max_workers if max_pending is None else max_pending
        return self.wait_until(lambda: len(self._pending) < limit, timeout)

    def wait_until(self, predicate, timeout=None):
        """Block until a condition holds.

        Producers use it to bound their own work in the pool (e.g. "fewer than n of my tasks unfinished"). On a
        worker thread it returns at once: a task queuing more work never blocks the pool it runs on.

        Parameters
        ----------
        predicate : callable
            Called without arguments, under the pool's lock, whenever a task starts or finishes and on `notify`.
        timeout : float, optional
            The most seconds to wait; None waits as long as it takes.

        Returns
        -------
        bool
            False when ``timeout`` seconds passed first, else True.
        """
        if self._on_worker():
            return True
        with self._cond:
            return self._cond.wait_for(predicate, timeout)

    def notify(self):
        """Have the threads blocked in `wait_until` ask their predicates again.

        For a producer whose own state changed in the middle of a task, e.g. a task that gave back a slot of
        its producer's before ending. Held tasks are asked again too.
        """
        with self._cond:
            self._cond.notify_all()
            if self._pending:
                self._work.notify()

    def wait(self, timeout=None):
        """Block until every task the calling thread queued has finished, then raise the first error.

        Tasks of other threads are neither waited for nor reported here. Errors are cleared once raised.

        Parameters
        ----------
        timeout : float, optional
            The most seconds to wait; None waits as long as it takes.

        Returns
        -------
        bool
            False when ``timeout`` seconds passed first, else True.

        Raises
        ------
        Exception
            The first error one of the calling thread's tasks raised (another is chained to it as its
            ``__context__``).
        RuntimeError
            When called from one of the pool's own tasks, which would wait for itself.
        """
        if self._on_worker():
            raise RuntimeError("ThreadPoolManager.wait() called from one of its own tasks would wait for itself")
        group = self._group()
        with self._cond:
            done = self._cond.wait_for(lambda: group.unfinished == 0, timeout)
            if not done:
                return False
            if not self._pending and self._running == 0:
                self._stop_blas_limit()
            errors, group.errors = group.errors, []
        if errors:
            first = errors[0]
            for later in errors[1:]:
                if first.__context__ is None and later is not first:
                    first.__context__ = later
                    break
            raise first
        return True

    # -- workers -------------------------------------------------------------------------------------------

    def _on_worker(self):
        return threading.current_thread() in self._threads

    def _group(self):
        """The calling thread's submission group (a worker's: that of the task it runs)."""
        group = getattr(self._local, "group", None)
        if group is None:
            group = self._local.group = _Group()
        return group

    def _finished(self, group, error=None):
        """One task of ``group`` ended, with ``error`` or without (called with the lock held)."""
        if error is not None:
            group.errors.append(error)
        group.unfinished -= 1
        self._cond.notify_all()

    def _ensure_workers(self):
        self._threads = [t for t in self._threads if t.is_alive()]
        wanted = min(self._max_workers, len(self._pending) + self._running)
        while len(self._threads) < wanted:
            t = threading.Thread(target=self._worker, name="veltrane-worker", daemon=True)
            self._threads.append(t)
            t.start()

    def _next_runnable(self):
        """Pop the first pending task whose check allows it (called with the lock held)."""
        for i, entry in enumerate(self._pending):
            check, args = entry[3], entry[4]
            if check is None:
                return self._pending.pop(i)
            try:
                ok = check(*args)
            except BaseException as exc:  # a failing check fails its task
                self._pending.pop(i)
                self._finished(entry[5], exc)
                return None
            if ok:
                return self._pending.pop(i)
        return None

    def _worker(self):
        me = threading.current_thread()
        self._limit_openmp_in_thread()
        while True:
            with self._cond:
                while True:
                    if len([t for t in self._threads if t.is_alive()]) > self._max_workers and me in self._threads:
                        self._threads.remove(me)
                        self._work.notify()  # a wake-up meant for a worker goes on to one that stays
                        return
                    entry = self._next_runnable() if self._pending else None
                    if entry is not None:
                        break
                    if not self._pending:
                        # nothing to do: park until new work arrives
                        self._work.wait()
                    else:
                        # held tasks are asked again when a task finishes, or after a short while
                        self._work.wait(None if self._running else _IDLE_RECHECK_SECONDS)
                self._running += 1
                self._cond.notify_all()  # a queue slot is free
                if self._pending:  # the next idle worker asks the tasks left
                    self._work.notify()
            task, args, group = entry[2], entry[4], entry[5]
            self._local.group = group  # work the task queues is its group's
            error = None
            try:
                task(*args)
            except BaseException as exc:
                error = exc
            finally:
                entry = task = args = None  # let the task's data go before waiting for the next one
                self._local.group = None
                with self._cond:
                    self._running -= 1
                    self._finished(group, error)
                error = group = None

    def _threads_per_worker(self):
        return max(1, (os.cpu_count() or 1) // max(1, self._max_workers))

    def _limit_openmp_in_thread(self):
        # OpenMP thread counts are per calling thread: set this worker's own.
        try:
            thread_pools().limit(limits=self._threads_per_worker(), user_api="openmp")
        except Exception:  # pragma: no cover - threadpoolctl missing or no OpenMP runtime
            pass

    def _start_blas_limit(self):
        # BLAS thread counts are process-wide: limit them while any task runs.
        if self._blas_limiter is not None or self._max_workers <= 1:
            return
        try:
            pools = thread_pools()
            # never raise a limit the caller has set
            current = [i["num_threads"] for i in pools.info() if i.get("user_api") == "blas"]
            limit = min([self._threads_per_worker()] + current)
            self._blas_limiter = pools.limit(limits=limit, user_api="blas")
        except Exception:  # pragma: no cover
            self._blas_limiter = None

    def _stop_blas_limit(self):
        limiter, self._blas_limiter = self._blas_limiter, None
        if limiter is not None:
            try:
                limiter.restore_original_limits()
            except Exception:  # pragma: no cover
                pass


def _after_fork_in_child():
    # the parent's workers do not exist here, and its locks may have been held by them at the fork: the child
    # starts with a pool of its own (made on first use) and fresh locks
    global _pools, _pools_lock
    ThreadPoolManager._instance = None
    ThreadPoolManager._instance_lock = threading.Lock()
    _pools, _pools_lock = None, threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
