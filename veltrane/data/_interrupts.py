"""The data manager's lock, and the hold of Ctrl-C it takes with it: a write of a back end is never cut half-way by an
interrupt, which reaches the caller when the write is done."""

import contextlib
import signal
import threading


class _InterruptHold:
    """Ctrl-C held back on the main thread from `begin` to `end`, where Python's own handler is in place (a handler
    of the caller's own, or the one of a hold already under way, is left alone: that one gets the interrupt)."""

    __slots__ = ("_handler", "_caught")

    def __init__(self):
        self._handler = None
        self._caught = None

    def begin(self):
        if (
            threading.current_thread() is threading.main_thread()
            and signal.getsignal(signal.SIGINT) is signal.default_int_handler
        ):
            self._caught = None
            self._handler = signal.signal(signal.SIGINT, self._hold)

    def _hold(self, signum, frame):
        self._caught = signum

    def end(self):
        """Put the handler back; whether an interrupt was held back meanwhile."""
        if self._handler is None:
            return False
        signal.signal(signal.SIGINT, self._handler)
        self._handler = None
        caught, self._caught = self._caught, None
        return caught is not None

    @staticmethod
    def deliver(exc_type):
        """Raise a held interrupt where the hold ends with ``exc_type`` (None: none) under way: at once when nothing
        is raised; sent again when an error is, which its caller may handle, to reach the caller as a Ctrl-C there
        would; dropped when an interrupt is being raised already."""
        if exc_type is None:
            raise KeyboardInterrupt
        if not issubclass(exc_type, KeyboardInterrupt):
            signal.raise_signal(signal.SIGINT)


@contextlib.contextmanager
def interrupts_held():
    """Hold Ctrl-C back for the length of the block (see `_InterruptHold`): a step that must not be cut half-way."""
    hold = _InterruptHold()
    hold.begin()
    try:
        yield
    except BaseException as e:
        if hold.end():
            hold.deliver(type(e))
        raise
    if hold.end():
        hold.deliver(None)


class _ManagerLock:
    """The manager's re-entrant lock, which also holds an interrupt back: Ctrl-C on the main thread while it holds
    the lock is raised when it lets the lock go, so a write is never cut half-way (an HDF5 index table half written
    leaves a data file that no longer reads); where an error leaves the lock, the interrupt is sent again as it
    leaves. A handler of the caller's own is left alone."""

    def __init__(self):
        self._lock = threading.RLock()
        self._depth = 0  # of the main thread's holds
        self._hold = _InterruptHold()

    def acquire(self, *args, **kwargs):
        return self._lock.acquire(*args, **kwargs)

    def release(self):
        self._lock.release()

    def __enter__(self):
        self._lock.acquire()
        if threading.current_thread() is threading.main_thread():
            self._depth += 1
            if self._depth == 1:
                self._hold.begin()
        return self

    def __exit__(self, exc_type, exc, tb):
        caught = False
        try:
            if threading.current_thread() is threading.main_thread():
                self._depth -= 1
                if self._depth == 0:
                    caught = self._hold.end()
        finally:
            self._lock.release()
        if caught:
            self._hold.deliver(exc_type)
        return False
