"""What a data manager records to undo a change that fails part-way, and the undo: its schema records and node map
as they were, the nodes saved since and the steps that undo its replacements and removals; a change may be deferred
while its queued writes are still being stored, and is let go once they are."""

import copy
import pickle

import numpy as np

from veltrane.data._node_ids import _not_named


class ChangeRecording:
    """The changes of a data manager, all or nothing: `begin_change`, `end_change`, `undo_change` and the deferred
    changes (`defer_change`, `settle_deferred`). The manager holds ``_lock``, ``_change`` and ``_deferred``."""

    def begin_change(self):
        """Start recording what the writes from here on change.

        `undo_change` can then put the manager back as it is now: its schema (columns, identifiers handed out, classes),
        its node map and its stored rows.

        Returns
        -------
        bool
            True, or False when a change is under way already (the writes then belong to it).
        """
        with self._lock:
            if self._change is not None:
                return False
            self._change = _Change(self)
            return True

    def end_change(self):
        """Keep the writes of the change under way."""
        with self._lock:
            change, self._change = self._change, None
            if change is not None:
                self._delete_released([change])

    def undo_change(self):
        """Put the manager back as it was at `begin_change`.

        Rows written since then are deleted, rows replaced or marked removed get their old state back.

        Returns
        -------
        set
            The node ids written since then (a node the caller kept must be written again, from its own rows, when its
            id is among them).
        """
        with self._lock:
            change, self._change = self._change, None
            return set() if change is None else self._undo(change)

    def _undo(self, change):
        self._settle_writes()
        written = [node for node, _ in change.saved]
        if written:
            self._undo_saves(written, change)
            # the deletions waited for: one that fails (a full disk) leaves rows no node names, which nothing reads
            self._settle_writes()
        self._drop_failed_writes(change.first_write)  # the writes of the change undone are not written again
        for undo in reversed(change.undo):
            undo()
        change.restore(self)
        return set(written)

    def changing(self):
        """Tell whether a change is under way (see `begin_change`).

        Returns
        -------
        bool
            Whether one is.
        """
        return self._change is not None

    def _writes_numbered(self):
        """The number of writes queued so far, for a manager that can end a change before its writes are stored
        (`defers_writes`); they are numbered from 1 in the order they are queued (and stored)."""
        return 0

    def _retry_failed_writes(self, after):
        """Write again, in order, the queued writes numbered above ``after`` that failed (a manager that
        `defers_writes` keeps them, with their rows); returns those that failed again, as (number, error, rows)."""
        return []

    def _drop_failed_writes(self, after):
        """Forget the failed writes numbered above ``after`` (their change is being undone)."""
        return None

    def defer_change(self, state=None):
        """End the change under way while its queued writes may still be being stored.

        Its undo record is kept (with the caller's ``state``) until `settle_deferred` finds them stored.

        Parameters
        ----------
        state : object, optional
            The caller's, kept with the change.

        Returns
        -------
        int
            How many changes wait so.
        """
        with self._lock:
            if self._change is not None:
                self._change.state = state
                self._deferred.append(self._change)
                self._change = None
            return len(self._deferred)

    def has_deferred(self):
        """Tell whether changes wait for their writes (see `defer_change`).

        Returns
        -------
        bool
            Whether some do.
        """
        return bool(self._deferred)

    def settle_deferred(self, open_change=False):
        """Wait for the queued writes of the deferred changes and let those changes go once their rows are stored.

        A write of theirs that failed is written again (its rows were kept); when it fails again, nothing is undone:
        the changes stay deferred, their rows kept to be written at the next call, and the error raised names the
        calls and rows not stored yet. The error of a write queued before them is raised as `settle` raises it, the
        changes let go.

        Parameters
        ----------
        open_change : bool, default=False
            Whether the latest deferred change is the caller's own, which has not returned yet: when a write of its own
            fails again, it alone becomes the change under way again, for the caller to undo (`undo_change`), and its
            error is raised.
        """
        with self._lock:
            if not self._deferred:
                return
            earlier = None
            try:
                self._settle()
            except Exception as e:  # theirs, or a write's queued before them
                earlier = e
            deferred = self._deferred
            failing = self._retry_failed_writes(deferred[0].first_write)
            if open_change and failing and failing[-1][0] > deferred[-1].first_write:
                own = deferred[-1]
                self._drop_failed_writes(own.first_write)
                self._deferred, self._change = deferred[:-1], own
                raise next(e for n, e, _ in failing if n > own.first_write)
            if failing:
                raise self._not_stored_error(failing)
            self._deferred = []
            self._delete_released(deferred)
            if earlier is not None and getattr(earlier, "_veltrane_write", 0) <= deferred[0].first_write:
                raise earlier

    def _not_stored_error(self, failing):
        """The error of writes that failed again: it names the calls whose rows they hold, which returned before
        their rows were stored, and keeps the type of the first write's error."""
        calls = sorted({[c for c in self._deferred if c.first_write < n][-1].number for n, _, _ in failing})
        rows = sum(r for _, _, r in failing)
        error = failing[0][1]
        where = getattr(self.schema, "db_file", None)
        text = (
            "the rows of calls that returned before their rows were stored (calls %s of this service, %d rows) "
            "could not be written%s: %s. Nothing was undone: the rows are kept in memory and written again at "
            "the next call; make room (or remove the cause) and call again"
            % (", ".join(map(str, calls)), rows, " to %s" % where if where else "", error)
        )
        try:
            raised = (
                type(error)(getattr(error, "errno", None), text) if isinstance(error, OSError) else type(error)(text)
            )
        except Exception:
            raised = RuntimeError(text)
        raised.__cause__ = error
        return raised

    def _settle_writes(self):
        """Wait for the queued writes; the error of a failed one belongs to the change being undone and is dropped."""
        try:
            self._commit()
        except Exception:
            pass

    def _undo_saves(self, node_ids, change):
        """Delete what the saves of nodes ``node_ids`` wrote during ``change``: here the rows whose identifier no
        node held before it (a row saved again, the buffer's, was there already and stays)."""
        written = [np.asarray(ids) for _, ids in change.saved if ids is not None and len(ids)]
        if not written:
            return
        written = _not_named(np.concatenate(written), list(change.node_index), change.node_index, change.node_spans)
        if len(written):
            self._delete_rows(written)


class _Change:
    """What a data manager needs to undo one change: its schema records and node map as they were, the nodes saved
    since (node id, identifiers) and the steps that undo its replacements and removals, in order."""

    _RECORDS = ("data_params", "data_params_internal", "dataset_schema", "data_schema")

    def __init__(self, manager):
        # the records as bytes, read back only by an undo: every call of a stream of small partial builds begins a
        # change, and a deep copy of the records cost several times their pickling
        records = {name: getattr(manager.schema, name) for name in self._RECORDS}
        try:
            self.schema = pickle.dumps(records, protocol=pickle.HIGHEST_PROTOCOL)
        except Exception:  # a record holding something that does not pickle (a user's callable)
            self.schema = copy.deepcopy(records)
        self.node_index = dict(manager._node_index)
        self.node_spans = dict(manager._node_spans)
        self.saved = []
        self.undo = []
        self.released = []  # identifiers of rows let go during the change, deleted once it is kept
        self.first_write = manager._writes_numbered()  # writes numbered above it are queued during the change
        manager._changes_begun += 1
        self.number = manager._changes_begun  # the service's change (call) it records, counted from 1
        self.state = None  # the caller's, kept with a deferred change

    def restore(self, manager):
        records = pickle.loads(self.schema) if isinstance(self.schema, bytes) else self.schema
        for name, value in records.items():
            current = getattr(manager.schema, name)
            if type(current) is type(value) and hasattr(value, "__dict__"):
                current.__dict__.clear()  # in place: whoever holds the record sees it restored
                current.__dict__.update(value.__dict__)
            else:
                setattr(manager.schema, name, value)
        manager._node_index = self.node_index
        manager._node_spans = self.node_spans
        manager._compare_all = True  # the next release compares every node once
