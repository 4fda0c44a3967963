"""The state of a coreset tree: a snapshot that a failed call restores, and the plain (JSON-ready) form a save
keeps, from which a loaded tree is set up again.

Costs: a snapshot names the node records, and a record changed since keeps a copy of its fields of then (not its
arrays, nor the rows); a loaded tree reads back the rows of its head nodes and its buffer only, the rest when a
coreset is asked for.
"""

import numpy as np

from veltrane._dataset import Dataset
from veltrane.core._sampling import _release_draw_buffers
from veltrane.core.coreset._base import _plain
from veltrane.core.tree._node import TreeNode, _SeqRange, open_journal
from veltrane.core.tree._rows import _DATASET_FIELDS, _BlockMemory, _positions, _take
from veltrane.core.tree.common import BUFFER_NODE_ID


def _record(cls, values):
    """A record of class ``cls`` with the fields ``values`` (a shallow copy of the record they were taken from)."""
    rec = object.__new__(cls)
    rec.__dict__.update(values)
    return rec


class TreeState:
    """The snapshot and persistence methods of `CoresetTree` (see the module docstring)."""

    # ------------------------------------------------------------ state
    def snapshot(self):
        """The tree's in-memory state as it is now, for `restore`: its records are copied (a change replaces their
        fields, never writes into their arrays), the rows and the buffer it keeps are shared."""
        state = {k: v for k, v in self.__dict__.items() if k not in ("_lock", "_blocks", "_block_memory")}
        # the records as they are: a record changed since keeps its fields of now in the journal (a snapshot is
        # taken at every call of a stream of partial builds, where a copy of every record grew with the tree)
        state["_nodes"] = dict(self._nodes)
        state["_journal"] = open_journal()
        state["levels"] = [dict(level) for level in self.levels]
        state["_rows"] = dict(self._rows)
        state["_claimed"] = set(self._claimed)
        state["_seq_marks"] = list(self._seq_marks)
        if self._layer is not None:
            state["_layer_state"] = {k: v for k, v in self._layer.__dict__.items()
                                     if k in ("_buffer", "_pieces", "chunk_index", "build_params", "chunk_size")}
        return state

    def restore(self, state):
        """Put the tree back as it was at `snapshot` (the data manager's rows are the caller's to restore)."""
        state = dict(state)
        journal = state.pop("_journal")
        state["_nodes"] = {nid: _record(rec.__class__, journal.fields(rec)) for nid, rec in state["_nodes"].items()}
        layer_state = state.pop("_layer_state", None)
        with self._lock:
            self.__dict__.update(state)
            # join blocks may hold rows of nodes now gone: parents made from here on join their children by copying
            self._blocks = {}
            if self._layer is not None and layer_state is not None:
                self._layer.__dict__.update(layer_state)
                self._layer._in_flight = 0

    def release_kept_rows(self):
        """Let go of the rows that nodes waiting for their siblings keep in memory (and of the join blocks they
        wrote them into): the next merge reads them back from the data manager, as after a load. A full build
        lets them go at its end, so a service that lives on keeps the tree's records, not coreset rows per head
        node; partial builds keep them for the next call's merges. The buffer node's rows are kept (the next
        leaf's). The draws' buffers of every thread go too (a later draw grows them again)."""
        with self._lock:
            self._rows = {nid: rows for nid, rows in self._rows.items() if nid in (BUFFER_NODE_ID, self._buffer_id)}
            self._blocks = {}
            self._block_memory = _BlockMemory()  # the mappings nothing reads go back to the system
        _release_draw_buffers()

    def rows_stored(self):
        """Whether the data manager holds every row the tree's records and its buffer name (a save of a tree that
        names a row not stored does not load). Reads the identifiers of every node: for an interrupted build."""
        parts = [np.asarray(rec.ind) for rec in self.nodes.values() if rec.ind is not None]
        if self._layer is not None and self._layer.has_buffer():
            parts.append(np.asarray(self._layer.buffer.ind))
        parts = [p.astype(np.int64) for p in parts if len(p)]
        if not parts:
            return True
        want = np.unique(np.concatenate(parts))
        stored = self.data_manager.get_by_index(want, with_removed=True)
        return len(np.intersect1d(np.asarray(stored.ind, dtype=np.int64), want)) == len(want)

    def buffer_key(self):
        """The data manager's node id of the buffer node."""
        return self._node_key(BUFFER_NODE_ID)

    def save_buffer(self):
        """Store the buffered rows as the buffer node again (after a change that wrote it was undone)."""
        if self._layer is not None and self._layer.has_buffer():
            self.data_manager.save_selected_samples(self._layer.buffer, None, self.buffer_key(), is_buffer=True)

    def to_dict(self, arrays=None):
        """Plain (JSON-ready) form of the tree's structure and node records.

        ``arrays``: a function that takes each array of row ids, weights and labels and returns what stands for it
        (a save keeps them in a binary file and a reference in the JSON); by default they become lists."""
        keep = arrays if arrays is not None else (lambda a: a)
        # the layer's buffer once there is a layer (the rows read back at a load may have been removed since)
        if self._layer is not None:
            buffer_ind = self._layer.buffer.ind if self._layer.has_buffer() else None
        else:
            buffer_ind = self._buffer_ind
        return _plain({
            "nodes": [rec.to_dict(arrays) for rec in self.nodes.values()],
            "levels": [{str(k): v for k, v in lv.items()} for lv in self.levels],
            "buffer_id": self.buffer_id,
            "chunk_index": self.layer.chunk_index if self._layer is not None else self._chunk_index,
            "buffer_ind": keep(buffer_ind) if isinstance(buffer_ind, np.ndarray) else buffer_ind,
            "random_state": self.random_state,
            "seen": keep(self.seen),
            "n_features": self.n_features,
            "chunk_size": self.chunk_size,
            "build_params": self.build_params,
            "key": self.key,
            "emptied": self.emptied,
        })

    def set_state(self, state):
        """Restore :meth:`to_dict`; rows are read back from the data manager when needed."""
        self._buffer_pending = False
        self.nodes = {}
        for item in state.get("nodes", []):
            rec = TreeNode.from_dict(item)
            self.nodes[rec.node_id] = rec
            if not rec.children:  # the manager's map of the leaf's rows holds the record's compact ids
                self.data_manager.share_node_ids(self._node_key(rec.node_id), rec.stored_ids(compact=True))
        self.levels = [{int(k): v for k, v in lv.items()} for lv in state.get("levels", [])]
        self._restore_count_keys()
        self.buffer_id = state.get("buffer_id")
        self._chunk_index = int(state.get("chunk_index") or 0)
        self.random_state = int(state.get("random_state", self.random_state))
        seen = state.get("seen")
        self.seen = np.asarray(seen if seen is not None else [], dtype=np.int64)
        self.n_features = state.get("n_features")
        if "chunk_size" in state:  # the rows per leaf it was built with (where the service chose them)
            self.chunk_size = state["chunk_size"]
        self.build_params = state.get("build_params")
        self.key = state.get("key", self.key)
        self.emptied = bool(state.get("emptied", False))
        self._rows = {}
        self._blocks = {}
        self._layer = None
        self._buffer_ind = state.get("buffer_ind")
        self._stored_buffer = None if self.buffer_id is None or self._buffer_ind is None else np.asarray(
            self._buffer_ind)
        buffer = self.nodes.get(self.buffer_id) if self.buffer_id is not None else None
        # the leaf cut next holds the buffered rows: it starts from their sequence range
        self._leaf_seq = {} if buffer is None or buffer.seq_from is None else \
            {self._chunk_index: _SeqRange((buffer.seq_from, buffer.seq_to))}
        try:
            # unmerged nodes need their rows for the next merge: read them back now
            for rec in self.heads():
                self._rows[rec.node_id] = self.node_rows(rec.node_id)
            if self._buffer_ind is not None and len(self._buffer_ind):
                # the rows that had not filled a chunk go back into the layer, in their order
                want = np.asarray(self._buffer_ind)
                stored = self.data_manager.get_by_index(want, with_props=True, with_removed=True, with_orig=True)
                pos = _positions(np.asarray(stored.ind), want)
                self.layer.set_buffer(Dataset(*[_take(getattr(stored, f, None), pos) for f in _DATASET_FIELDS]))
            if self.buffer_id is not None:
                self._rows[self.buffer_id] = self.node_rows(self.buffer_id)
        except KeyError as e:  # the data and the tree's records do not belong together
            raise RuntimeError("the stored data lacks rows that the tree names: " + str(e.args[0])) from e
        self._changed()
        return self
