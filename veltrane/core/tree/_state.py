"""The state of a coreset tree: a snapshot that a failed call restores, and the plain (JSON-ready) form a save
keeps, from which a loaded tree is set up again.

A save keeps the node records (and the levels that place them) as columns: one array a field, one entry a node,
in the save's binary file of arrays, so that its JSON description stays the same size however many leaves the
tree has (see `node_columns`). A description of records, one JSON object a node, loads as well.

Costs: a snapshot names the node records, and a record changed since keeps a copy of its fields of then (not its
arrays, nor the rows); a loaded tree reads back the rows of its head nodes and its buffer only, the rest when a
coreset is asked for.
"""

import json
import numbers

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


# ------------------------------------------------------------ columns
# How a column of a save keeps one value a node (each a JSON object of one key, the kind):
#   {"const": v}              the same number, text, flag or null for every node (at the top only, where a load
#                             checks the count against the node ids' array: inside a list, a forged end could make
#                             it repeat without bound);
#   {"bool"|"int"|"float": a} an array of one entry a node;
#   {"str": [bytes, ends]}    UTF-8 texts: their bytes one after the other and where each ends;
#   {"array": [values, ends]} a numeric array a node: their values one after the other and where each ends;
#   {"list": [ends, column]}  a list a node: a column of all their items and where each node's items end;
#   {"dict": [ends, keys, values]}  a mapping a node (keys as JSON writes them): columns of keys and of values;
#   {"some": [present, column]}     null where ``present`` is false, else the next value of ``column``;
#   {"json": [v, ...]}        anything else, as JSON values.
# The arrays are what ``keep`` returns for them (a reference into the save's binary file). Ends are the positions
# where each node's items stop: a node's items are [ends[i - 1], ends[i]), the first's from 0.
_SCALARS = (type(None), bool, int, float, str)


def _as_is(a):
    return a


def _json_key(key):
    """The text a JSON object's key ``key`` is written as (what a description of records read back)."""
    if isinstance(key, str):
        return key
    if key is None or isinstance(key, (bool, np.bool_)):
        return {None: "null", True: "true", False: "false"}[None if key is None else bool(key)]
    if isinstance(key, numbers.Integral):
        return str(int(key))
    if isinstance(key, numbers.Real):
        return json.dumps(float(key))  # NaN and Infinity as JSON writes them
    raise TypeError(f"a key of type {type(key).__name__}")


def _ends(lengths):
    return np.cumsum(np.asarray(lengths, dtype=np.int64), dtype=np.int64)


def value_column(values, keep, top=False):
    """The column that keeps ``values`` (one a node) by ``keep`` (see above)."""
    first = values[0] if values else None
    if top and isinstance(first, _SCALARS) and all(type(v) is type(first) and v == first for v in values):
        return {"const": first}
    present = [v is not None for v in values]
    if not all(present):
        if not any(present) and top:
            return {"const": None}
        return {
            "some": [keep(np.asarray(present, dtype=bool)), value_column([v for v in values if v is not None], keep)]
        }
    if all(isinstance(v, (bool, np.bool_)) for v in values):
        return {"bool": keep(np.asarray(values, dtype=bool))}
    if all(isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_)) for v in values):
        if all(-(2**63) <= int(v) < 2**63 for v in values):
            return {"int": keep(np.asarray(values, dtype=np.int64))}
    elif all(isinstance(v, (float, np.floating)) for v in values):
        return {"float": keep(np.asarray(values, dtype=np.float64))}
    elif all(isinstance(v, str) for v in values):
        data = [v.encode("utf-8") for v in values]
        return {"str": [keep(np.frombuffer(b"".join(data), dtype=np.uint8)), keep(_ends([len(b) for b in data]))]}
    elif all(isinstance(v, np.ndarray) and v.ndim == 1 for v in values):
        kinds = {v.dtype.kind for v in values}
        if len(kinds) == 1 and kinds <= set("biuf") and values:
            return {"array": [keep(np.concatenate(values)), keep(_ends([len(v) for v in values]))]}
        return value_column([v.tolist() for v in values], keep)
    elif all(isinstance(v, (list, tuple)) for v in values):
        return {"list": [keep(_ends([len(v) for v in values])), value_column([x for v in values for x in v], keep)]}
    elif all(isinstance(v, dict) for v in values):
        try:
            keys = [_json_key(k) for v in values for k in v]
        except TypeError:
            keys = None
        if keys is not None:
            return {
                "dict": [
                    keep(_ends([len(v) for v in values])),
                    value_column(keys, keep),
                    value_column([x for v in values for x in v.values()], keep),
                ]
            }
    return {"json": _plain(list(values))}


def _array(a, kinds, n=None):
    """``a`` when it is a one-dimensional array of one of the dtype ``kinds`` (of ``n`` entries), else ValueError."""
    if not isinstance(a, np.ndarray) or a.ndim != 1 or a.dtype.kind not in kinds or (n is not None and len(a) != n):
        raise ValueError("a column's array is no array of %s%s" % (kinds, "" if n is None else f" of {n} entries"))
    return a


def _split(ends, n, total):
    """The [start, stop) of each of ``n`` nodes by their ``ends``, checked: ascending, the last at ``total``."""
    ends = _array(ends, "iu", n)
    bounds = np.concatenate([[0], ends.astype(np.int64)])
    if n and (np.any(np.diff(bounds) < 0) or bounds[-1] != total):
        raise ValueError("a column's ends do not ascend to the items it holds")
    return bounds.tolist()


def column_values(column, n, top=False):
    """The ``n`` values that ``column`` (of `value_column`, its arrays read back) keeps; ValueError where it does not
    hold them, before any is made."""
    if not isinstance(column, dict) or len(column) != 1:
        raise ValueError("a column is no JSON object of one kind")
    ((kind, spec),) = column.items()
    parts = spec if isinstance(spec, list) else [spec]
    if kind == "const" and top and isinstance(spec, _SCALARS):
        return [spec] * n
    if kind in ("bool", "int", "float"):
        return _array(spec, {"bool": "b", "int": "iu", "float": "f"}[kind], n).tolist()
    if kind == "json" and isinstance(spec, list) and len(spec) == n:
        return spec
    if kind == "str" and len(parts) == 2 and _array(parts[0], "u").dtype.itemsize == 1:
        data = parts[0].tobytes()
        bounds = _split(parts[1], n, len(data))
        return [data[a:b].decode("utf-8") for a, b in zip(bounds, bounds[1:])]
    if kind == "array" and len(parts) == 2:
        values = _array(parts[0], "biuf")
        bounds = _split(parts[1], n, len(values))
        return [values[a:b].copy() for a, b in zip(bounds, bounds[1:])]
    if kind == "list" and len(parts) == 2 and isinstance(parts[0], np.ndarray) and len(parts[0]) == n:
        total = int(parts[0][-1]) if n else 0
        bounds = _split(parts[0], n, total)
        items = column_values(parts[1], total)
        return [items[a:b] for a, b in zip(bounds, bounds[1:])]
    if kind == "dict" and len(parts) == 3 and isinstance(parts[0], np.ndarray) and len(parts[0]) == n:
        total = int(parts[0][-1]) if n else 0
        bounds = _split(parts[0], n, total)
        keys, values = column_values(parts[1], total), column_values(parts[2], total)
        if not all(isinstance(k, str) for k in keys):
            raise ValueError("a column of mappings has keys that are no texts")
        return [dict(zip(keys[a:b], values[a:b])) for a, b in zip(bounds, bounds[1:])]
    if kind == "some" and len(parts) == 2:
        present = _array(parts[0], "b", n)
        it = iter(column_values(parts[1], int(present.sum())))
        return [next(it) if p else None for p in present.tolist()]
    raise ValueError(f"a column of kind {_plain(kind)!r} that holds no {n} values")


def node_columns(records, levels, keep):
    """The columns (see `value_column`) that keep the fields of ``records`` (the plain forms of node records, each a
    mapping of the same fields) and the ``levels`` (a mapping of position to node id a height), by ``keep``."""
    fields = list(records[0]) if records else []
    return {
        "count": len(records),
        # the node ids never as one constant: their array's length is what a load checks the count against
        "fields": {name: value_column([rec[name] for rec in records], keep, top=name != "node_id") for name in fields},
        "levels": value_column([{_json_key(k): v for k, v in lv.items()} for lv in levels], keep, top=True),
        "heights": len(levels),
    }


def records_from_columns(state, max_levels=None):
    """Turn the columns of a tree's saved ``state`` (a mapping, changed in place: `node_columns` under
    "node_columns", their arrays read back) into its "nodes" (a mapping of fields a node) and "levels"; a state
    without columns is left as it is. ValueError where the columns do not hold a value of every field for each
    node (arrays of other kinds or lengths, ends out of order), or more than ``max_levels`` levels (if given)."""
    columns = state.pop("node_columns", None)
    if columns is None:
        return state
    if not isinstance(columns, dict) or not isinstance(columns.get("fields"), dict):
        raise ValueError("the node columns are no JSON object of fields")
    fields, n, heights = columns["fields"], columns.get("count"), columns.get("heights")
    if (
        type(n) is not int
        or type(heights) is not int
        or n < 0
        or heights < 0
        or (max_levels is not None and heights > max_levels)
    ):
        raise ValueError(f"the node columns name no count of nodes or of levels (at most {max_levels})")
    if n and "str" not in (fields.get("node_id") or {}):
        raise ValueError("the node columns hold no node ids")
    # the node ids first: their array holds one end a node, so the count is checked against the file before any
    # other column is read back
    values = {name: column_values(fields[name], n, top=True) for name in sorted(fields, key="node_id".__ne__)}
    state["nodes"] = [{name: values[name][i] for name in fields} for i in range(n)]
    state["levels"] = column_values(columns.get("levels"), heights, top=True)
    return state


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
            state["_layer_state"] = {
                k: v
                for k, v in self._layer.__dict__.items()
                if k in ("_buffer", "_pieces", "chunk_index", "build_params", "chunk_size")
            }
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
        (a save keeps them in a binary file and a reference in the JSON); with it, the node records and levels are
        kept as columns of such arrays (`node_columns`), else as a JSON object a node, with lists for arrays."""
        keep = arrays if arrays is not None else _as_is
        # the layer's buffer once there is a layer (the rows read back at a load may have been removed since)
        if self._layer is not None:
            buffer_ind = self._layer.buffer.ind if self._layer.has_buffer() else None
        else:
            buffer_ind = self._buffer_ind
        if arrays is not None:
            records = [rec.to_dict(_as_is) for rec in self.nodes.values()]
            structure = {"node_columns": node_columns(records, self.levels, arrays)}
        else:
            structure = {
                "nodes": [rec.to_dict() for rec in self.nodes.values()],
                "levels": [{str(k): v for k, v in lv.items()} for lv in self.levels],
            }
        return _plain(
            {
                **structure,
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
            }
        )

    def set_state(self, state):
        """Restore :meth:`to_dict`; rows are read back from the data manager when needed."""
        records_from_columns(state)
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
        self._stored_buffer = (
            None if self.buffer_id is None or self._buffer_ind is None else np.asarray(self._buffer_ind)
        )
        buffer = self.nodes.get(self.buffer_id) if self.buffer_id is not None else None
        # the leaf cut next holds the buffered rows: it starts from their sequence range
        self._leaf_seq = (
            {}
            if buffer is None or buffer.seq_from is None
            else {self._chunk_index: _SeqRange((buffer.seq_from, buffer.seq_to))}
        )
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
