"""Many hands on one service: one change at a time, and a forked child that owns nothing of its parent.

Threads. Every call that changes a service (a build or partial build, an update, a removal) and every call that
reads its stored rows or its tree (a coreset, a fit, a save, cleaning samples) holds the service's own lock for its
whole length. A change made while another thread changes the service waits its turn; a read made during a change
waits for it, and so sees the service after the change, never half of it. Calls on one thread nest (the lock is
re-entrant); calls on two services never wait for each other. Predictions use only the fitted model and take no
lock.

Processes. A forked child gets a copy of the service object, not what it stands for: the database file, the writer
thread and the locks are the parent's. In the child a change is refused with a `RuntimeError` before anything is
touched; a read is served while none of the parent's rows are still being written or waiting in a tree's buffer to
be stored, and no other thread of the parent's was in a call on the service at the fork (its copy may be half of a
change), and refused the same way otherwise. A read (a save among them) goes through readers of the child's own:
the child's copy of the data manager never commits, closes or folds the parent's writer and its connections, and
lets them go unclosed. So the child never writes into, removes, or waits on the parent's data. A service made in
the child is the child's own and works as anywhere else.
"""

import functools
import os
import threading
import weakref
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # a decorated method keeps its signature for type checkers
    from typing import Callable, ParamSpec, TypeVar

    _P = ParamSpec("_P")
    _R = TypeVar("_R")

__all__ = ["changes_service", "mark_kept", "note_kept", "note_undone", "reads_service"]

_registry_lock = threading.Lock()
_locks = weakref.WeakKeyDictionary()  # service -> its re-entrant lock (kept off the service: a failed change
# puts the service's attributes back as they were, and a lock must outlive that)
_kept = weakref.WeakKeyDictionary()  # service -> changes of it kept so far (see `mark_kept`)
_forked_from = ()  # in a forked child: the locks of the parent (and of its parents) as they were at the fork


def _lock_of(service):
    with _registry_lock:
        lock = _locks.get(service)
        if lock is None:
            lock = _locks[service] = threading.RLock()
        return lock


def _owner(service):
    """The id of the process that made the service (None: not known)."""
    return getattr(service.__dict__.get("_resources"), "pid", None)


def _call_name(name, kwargs):
    """The call as the user made it: a public method's name, the builds' common entry point as a (partial) build."""
    if not name.startswith("_"):
        return name
    return "a partial build" if kwargs.get("partial") else "a build"


def _refuse_in_child(service, call, why):
    raise RuntimeError(
        "%s: %s cannot run in process %d: the service belongs to process %d, of which this process is a forked "
        "child, and %s. Save the service in the parent and load the save here, or make a service of this "
        "process's own" % (type(service).__name__, call, os.getpid(), _owner(service), why)
    )


def _parent_busy(service):
    """Whether rows of the parent's are still being written, or wait in a tree's buffer to be stored: a read in a
    child would have to wait for the parent's writer, or store them."""
    dm = service.data_manager
    for question in ("has_deferred", "writes_pending"):
        ask = getattr(dm, question, None)
        if ask is not None and ask():
            return True
    return any(getattr(tree, "_buffer_pending", False) for tree in service.__dict__.get("trees") or ())


def _held_at_fork(service):
    """Whether another thread of a parent process was in a call on ``service`` when this process was forked: the
    lock it held is held here for good, and what the service holds may be half of a change."""
    for locks in _forked_from:
        lock = locks.get(service)
        if lock is not None:
            if not lock.acquire(blocking=False):
                return True
            lock.release()
    return False


def _guarded(method, change):
    name = method.__name__

    @functools.wraps(method)
    def guarded(self, *args, **kwargs):
        owner = _owner(self)
        if owner is not None and owner != os.getpid():
            call = _call_name(name, kwargs)
            if change:
                _refuse_in_child(
                    self,
                    call,
                    "a child cannot change its parent's service (its rows, files and writer are the parent's)",
                )
            if _held_at_fork(self):
                _refuse_in_child(
                    self,
                    call,
                    "another thread of the parent's was in a call on it at the fork, so "
                    "what this copy holds may be half of a change",
                )
            if _parent_busy(self):
                _refuse_in_child(
                    self, call, "rows of the parent's are still being written or stored, which a child cannot wait for"
                )
            return method(self, *args, **kwargs)
        lock, done = _lock_of(self), False
        kept = _kept.get(self, 0)
        try:
            with lock:
                result = method(self, *args, **kwargs)
                done = True
            return result
        except KeyboardInterrupt as e:
            # as the outermost call let go of the lock (a call within another is kept or undone with it); an
            # interrupt that ends a change with no word of its own came before it wrote anything (its arguments
            # being checked, or the rows of earlier calls being stored), or once its change was kept
            if change and not lock._is_owned() and not getattr(e, "__notes__", None):
                (note_kept if done or _kept.get(self, 0) != kept else note_undone)(e)
            raise

    return guarded


def mark_kept(service):
    """Record that a change of ``service`` was kept: an interrupt that ends its call from here on says so."""
    with _registry_lock:
        _kept[service] = _kept.get(service, 0) + 1


def note_kept(exc):
    """Say on the interrupt ``exc`` that it came once the call was done: its change is kept."""
    exc.add_note("The call was done before the interrupt took effect: its change is kept.")


def note_undone(exc):
    """Say on the interrupt ``exc`` that the call it ended changed nothing, or was undone."""
    exc.add_note("The interrupted call was undone: the service is as before it; call it again.")


def changes_service(method: "Callable[_P, _R]") -> "Callable[_P, _R]":
    """Decorate a method that changes the service's rows or tree: one such call at a time per service (others wait
    their turn), refused in a forked child."""
    return _guarded(method, change=True)


def reads_service(method: "Callable[_P, _R]") -> "Callable[_P, _R]":
    """Decorate a method that reads the service's rows or tree: it waits for a change under way to end; in a
    forked child it runs while nothing of the parent's is being written."""
    return _guarded(method, change=False)


def _after_fork_in_child():
    # locks held by the parent's threads at the fork would never be let go here: the child takes fresh ones, and
    # keeps the parent's to tell which services were in a call at the fork
    global _registry_lock, _locks, _forked_from
    _registry_lock, _locks, _forked_from = threading.Lock(), weakref.WeakKeyDictionary(), _forked_from + (_locks,)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
