"""Change and undo: a call that changes a tree service (a build, a partial build, an update, a removal) is undone
whole when it fails part-way (`_restored_on_failure`), and the rows of partial builds that returned before they
were written are waited for before the next call (`_settle_deferred`).
"""

import copy

from veltrane.core.tree._tree import CoresetTree
from veltrane.data.manager import interrupts_held


class _restored_on_failure:
    """Put back what a call changed when it fails: a caller's model to its parameters; with ``service``, the service
    itself (trees, counts, coreset, model), its data manager and the rows it stores, as they were before the call.
    Within a change under way already, the outer change undoes the whole.

    An interrupted call (Ctrl-C) is undone as a failed one, and its interrupt's note says so. The interrupt is held
    back while the change begins and while it is kept or undone, so neither is cut half-way.

    A ``partial`` build whose rows are still being written when it ends returns without waiting for them (at most
    ``DEFERRED_CALLS`` calls in a row): the next call, or any read or save, waits for them first. A call that returned
    is never undone: a write of its rows that failed is written again then, and if it fails again, that call raises
    an error naming the calls whose rows are not stored yet, which the data manager keeps for the call after (see
    `_settle_deferred`). A call waiting for its own rows whose write fails is undone alone.

    Waiting for every partial build's rows instead cost a stream of partial builds of 10,000 rows an eighth more
    time, of 2,000 rows a third more.
    """

    DEFERRED_CALLS = 8

    def __init__(self, model=None, service=None, partial=False):
        self.model = model
        self.saved = None
        self.service = service
        self.partial = partial
        self.state = None
        if model is not None and hasattr(model, "get_params"):
            try:
                self.saved = copy.copy(model.get_params(deep=False))
            except Exception:
                self.saved = None

    def __enter__(self):
        service = self.service
        if service is None or service.data_manager.changing():
            return self
        dm = service.data_manager
        if dm.has_deferred() and not (self.partial and dm.writes_pending()):
            _settle_deferred(service)  # their writes are stored (or fail now, before this call changes anything)
        with interrupts_held():  # a change begun is a change recorded
            if dm.begin_change():
                self.state = (dict(service.__dict__), dict(service.params),
                              [(t, t.snapshot()) for t in service.trees])
        return self

    def __exit__(self, exc_type, exc, tb):
        if self.state is None:
            return self._exit(exc_type, exc)
        try:
            with interrupts_held():  # kept or undone whole: an interrupt meanwhile reaches the caller after
                return self._exit(exc_type, exc)
        except KeyboardInterrupt as e:
            if exc_type is None:
                _note(e, "The call was done before the interrupt took effect: its change is kept.")
            raise

    def _exit(self, exc_type, exc):
        if exc_type is not None and self.saved is not None:
            try:
                self.model.set_params(**self.saved)
            except Exception:
                pass
        if self.state is None:
            return False
        dm = self.service.data_manager
        if exc_type is not None and not issubclass(exc_type, Exception):  # an interrupt (Ctrl-C)
            _restore_service(self.service, self.state, undo=dm.undo_change)
            _note(exc, "The interrupted call was undone: the service is as before it; call it again.")
            return False
        if exc_type is None or not issubclass(exc_type, Exception):
            if not dm.defers_writes:
                dm.end_change()
                return False
            waiting = dm.defer_change(self.state)
            if exc_type is None and not (self.partial and dm.writes_pending() and waiting <= self.DEFERRED_CALLS):
                try:
                    dm.settle_deferred(open_change=True)
                except Exception:
                    if dm.changing():  # the write of this call's own rows failed: it alone is undone
                        _restore_service(self.service, self.state, undo=dm.undo_change)
                    raise
            return False
        _restore_service(self.service, self.state, undo=dm.undo_change)
        if dm.has_deferred():  # the rows of earlier calls: stored, or an error naming them
            _settle_deferred(self.service)
        return False


def _note(exc, text):
    if exc is not None and hasattr(exc, "add_note"):
        exc.add_note(text)


def _settle_deferred(service):
    """Wait for the rows of the partial builds that returned before they were written; a failed write is written
    again, and if it fails again, its error names the calls whose rows are not stored yet (nothing is undone)."""
    service.data_manager.settle_deferred()


def _restore_service(service, state, undo):
    """Put ``service`` back to ``state`` (of `_restored_on_failure`) once ``undo()`` has undone the data manager's
    changes (it returns the node ids they wrote)."""
    attributes, params, trees = state
    try:
        CoresetTree._wait_pool()  # leaves of the change still on the workers land before anything is undone
    except Exception:
        pass  # an error of the change itself, which is being raised
    written = undo()
    service.__dict__.clear()
    service.__dict__.update(attributes)
    service.params.clear()
    service.params.update(params)
    for tree, tree_state in trees:
        tree.restore(tree_state)
    for tree in service.trees:
        if tree.buffer_key() in written:
            tree.save_buffer()
