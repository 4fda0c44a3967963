"""Change and undo: a call that changes a tree service (a build, a partial build, an update, a removal) is undone
whole when it fails part-way (`_restored_on_failure`), and the rows of partial builds that returned before they
were written are waited for before the next call (`_settle_deferred`).
"""

import copy

import numpy as np

from veltrane.core.tree._tree import CoresetTree
from veltrane.data.manager import interrupts_held
from veltrane.services._guard import mark_kept, note_kept, note_undone


class _restored_on_failure:
    """Put back what a call changed when it fails: a caller's model to its parameters; with ``service``, the service
    itself (trees, counts, coreset, model), its data manager and the rows it stores, as they were before the call.
    Within a change under way already, the outer change undoes the whole.

    An interrupted call (Ctrl-C) is undone as a failed one, and its interrupt's note says so. A ``build`` interrupted
    while it reads its next rows (``tree.read_between_leaves``) keeps the rows it read instead, so that a partial
    build of the rest goes on from there: once its leaves are built and stored, and only when every row the service
    held before the call is still held (else it is undone too); the note says how many rows of the call are kept. The
    interrupt is held back while the change begins and while it is kept or undone, so neither is cut half-way.

    A ``partial`` build whose rows are still being written when it ends returns without waiting for them (at most
    ``DEFERRED_CALLS`` calls in a row): the next call, or any read or save, waits for them first. A call that returned
    is never undone: a write of its rows that failed is written again then, and if it fails again, that call raises
    an error naming the calls whose rows are not stored yet, which the data manager keeps for the call after (see
    `_settle_deferred`). A call waiting for its own rows whose write fails is undone alone.

    Waiting for every partial build's rows instead cost a stream of partial builds of 10,000 rows an eighth more
    time, of 2,000 rows a third more.
    """

    DEFERRED_CALLS = 8

    def __init__(self, model=None, service=None, partial=False, build=False):
        self.model = model
        self.saved = None
        self.service = service
        self.partial = partial
        self.build = build
        self.state = None
        self.held = None  # per tree: (rows held, the buffered ids) before the call, of a build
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
        began = False
        try:
            with interrupts_held():  # a change begun is a change recorded
                began = dm.begin_change()
                if began:
                    self.state = (
                        dict(service.__dict__),
                        dict(service.params),
                        [(t, t.snapshot()) for t in service.trees],
                    )
                    if self.build:
                        self.held = [(t.rows_held(), _buffered_ids(t)) for t in service.trees]
        except BaseException as e:
            # an interrupt held back meanwhile, or a failed copy, ends the call before its body: the change it began
            # holds no write yet and is ended here, or it would stay open and swallow every later change's undo
            if began:
                self.state = self.held = None
                with interrupts_held():
                    dm.undo_change()
            if isinstance(e, KeyboardInterrupt):
                note_undone(e)
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        if self.state is None:
            return self._exit(exc_type, exc)
        try:
            with interrupts_held():  # kept or undone whole: an interrupt meanwhile reaches the caller after
                return self._exit(exc_type, exc)
        except KeyboardInterrupt as e:
            if exc_type is None:
                note_kept(e)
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
        interrupted = exc_type is not None and not issubclass(exc_type, Exception)  # Ctrl-C
        if interrupted and not (
            self.build and getattr(exc, _READING, False) and _settle_interrupted(self.service, self.held)
        ):
            _restore_service(self.service, self.state, undo=dm.undo_change)
            note_undone(exc)
            return False
        if interrupted:
            next_id = getattr(exc, _NEXT_ID, None)
            if next_id is not None:
                dm.data_params_internal.last_index_ = next_id
            now = _rows_held(self.service)
            _note(
                exc,
                "The rows read before the interrupt are kept: %d rows of this call, the service holds %d "
                "rows. Go on with partial_build of the rest." % (now - (self.held[0][0] if self.held else 0), now),
            )
        if exc_type is None or interrupted:
            if not dm.defers_writes:
                dm.end_change()
                mark_kept(self.service)
                return False
            waiting = dm.defer_change(self.state)
            if exc_type is None and not (self.partial and dm.writes_pending() and waiting <= self.DEFERRED_CALLS):
                try:
                    dm.settle_deferred(open_change=True)
                except Exception:
                    if dm.changing():  # the write of this call's own rows failed: it alone is undone
                        _restore_service(self.service, self.state, undo=dm.undo_change)
                    raise
            mark_kept(self.service)
            return False
        _restore_service(self.service, self.state, undo=dm.undo_change)
        if dm.has_deferred():  # the rows of earlier calls: stored, or an error naming them
            _settle_deferred(self.service)
        return False


_READING = "_veltrane_while_reading"  # the mark of an interrupt raised while a build read its next rows (see
# ``tree.read_between_leaves``)
_NEXT_ID = "_veltrane_next_id"  # with it: the next identifier of the service's own numbering before that read


def _settle_interrupted(service, held):
    """After an interrupt of a build: wait for the leaves still being built, end the build as a build ends (the rows
    left over become the buffer) and store its rows. Whether the trees and the rows stored then agree (a save loads)
    and each tree still holds every row it held before (``held``, per tree: the rows held and the buffered ids)."""
    try:
        CoresetTree._wait_pool()
        for tree in service.trees:
            tree.finish(create_buffer=True)
        service.data_manager.commit()
        held = list(held) + [(0, np.empty(0, np.int64))] * (len(service.trees) - len(held))  # trees made by the call
        return all(
            tree.rows_stored() and tree.rows_held() >= rows and not len(tree.unknown_ids(ids))
            for tree, (rows, ids) in zip(service.trees, held)
        )
    except Exception:
        return False


def _buffered_ids(tree):
    """The ids of the rows ``tree`` buffers (not yet in a leaf)."""
    layer = tree._layer
    ids = layer.buffer_ids() if layer is not None and layer.has_buffer() else None
    return np.empty(0, np.int64) if ids is None else np.array(ids, copy=True)


def _rows_held(service):
    """The rows the service's coreset stands for, as `get_coreset` counts them."""
    return service.trees[0].rows_held() if service.trees else 0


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
