"""Changes to a built coreset tree: rows removed, or given new features or labels, and the nodes rebuilt.

Every leaf keeps the ids of all the rows it stands for (``members``, as runs of consecutive ids, which a
chunk's rows mostly are) and, in a classification tree, their labels (packed at as few bits a row as its distinct
labels need), so its counts follow a removal or a new label even of a row its coreset does not hold. A leaf
whose stored rows change is built again from them (its coreset rows can only be re-weighted, unless every row
is stored). A leaf whose stored rows stay as they were only recounts. An ancestor is a node as a leaf's coreset is:
one that holds a changed row is merged again, one that holds none only recounts (its rows are rows of the data as
they are, drawn when the changed rows were among its children's, as a leaf's coreset was drawn when a row it does not
hold was among the leaf's).

Costs: a change reads the stored rows of the leaves it touches only and merges again the ancestors that hold a
changed row, about one or two a touched leaf (a parent holds about half the rows of its children), not every
ancestor up to the top; a leaf that only recounts costs a pass over its runs of ids. The leaves a change may touch
are found by their spans of ids, looked at once for the check of the change's ids and the change itself.
"""

import numpy as np
import pandas as pd

from veltrane._dataset import Dataset
from veltrane.core._index_sets import in_sorted as _hits  # whether each value is one of sorted ids
from veltrane.core.coreset._base import _plain
from veltrane.core.helpers import label_key_map
from veltrane.core.tree import leaf_layer
from veltrane.core.tree._members import IdRuns, PackedLabels
from veltrane.core.tree._node import _add_represents
from veltrane.core.tree._rows import _DATASET_FIELDS, _one_blas_thread, _take, _with_values

_ANY_ID = (np.iinfo(np.int64).min, np.iinfo(np.int64).max)


def _span(rec):
    """The smallest and largest id a leaf stands for (any id for the buffer node, or a leaf that does not know
    its rows); an empty leaf spans nothing."""
    members = rec.members
    if rec.is_buffer or members is None:
        return _ANY_ID
    if not len(members.starts):
        return _ANY_ID[1], _ANY_ID[0]
    return members.starts[0], members.starts[-1] + (int(members.lengths[-1]) - 1)


class TreeChanges:
    """The changing methods of `CoresetTree` (see the module docstring)."""

    # ------------------------------------------------------------ changes
    def affected_nodes(self, ids, near=None):
        """Leaves whose stored rows include any of ``ids``, and the buffer node when it holds any of them (of
        ``near``, the leaves `_leaves_about` gives for them, where the caller has them)."""
        ids = np.unique(np.asarray(ids))
        buffered = self._layer.buffer.ind if self._layer is not None and self._layer.has_buffer() else ()
        return [
            nid
            for nid in (self._leaves_about(ids) if near is None else near)
            if _hits(buffered if self.nodes[nid].is_buffer else self.nodes[nid].stored_ids(), ids).any()
        ]

    def _leaves_about(self, ids, with_buffer=True):
        """The leaves (and the buffer node) that may hold any of ``ids``: a leaf that knows its rows only when the
        span of its runs of ids takes in one of them. A change then reads the rows of the leaves it touches, not of
        every leaf."""
        leaves, spans, _ = self._leaf_spans()
        ids = np.asarray(ids)
        buffer_id = self.buffer_id if with_buffer else None
        if not len(ids):
            return []
        if ids.dtype.kind not in "iu":
            return leaves + ([buffer_id] if buffer_id is not None else [])
        ids = np.sort(ids)
        near = np.searchsorted(ids, spans[:, 0], side="left") < np.searchsorted(ids, spans[:, 1], side="right")
        return [leaves[i] for i in np.flatnonzero(near)] + ([buffer_id] if buffer_id is not None else [])

    def _leaf_spans(self):
        """The leaves without the buffer node (by position), the span of ids of each (`_span`, an (n, 2) array) and
        whether one of them does not know its rows. Kept until the tree next changes: the check of a change's ids
        and the change itself look at the same leaves, of which there are thousands in a long stream."""
        nodes = self.nodes  # the buffer node made first, where it is due (which changes the tree)
        version, cached = self._spans_cache or (None, None)
        if version == self._version and cached is not None:
            return cached
        version = self._version
        leaves = [nid for nid in self._leaf_ids(with_buffer=False) if not nodes[nid].is_buffer]
        records = [nodes[nid] for nid in leaves]
        spans = np.array([_span(rec) for rec in records], dtype=np.int64).reshape(-1, 2)
        cached = (leaves, spans, any(rec.members is None for rec in records))
        self._spans_cache = (version, cached)
        return cached

    def unknown_ids(self, ids):
        """The ids of ``ids`` that are rows of no leaf and not buffered (removed ones included); none can be
        named when a leaf does not know its rows (a tree saved before leaves kept them)."""
        ids = np.asarray(ids)
        if self._leaf_spans()[2]:  # a leaf does not know its rows
            return ids[:0]
        known = np.zeros(len(ids), bool)
        for nid in self._leaves_about(ids, with_buffer=False):  # the leaves whose runs of ids span some of them
            known |= self.nodes[nid].members.holds(ids)
        if self._layer is not None and self._layer.has_buffer():
            known |= np.isin(ids, self._layer.buffer_ids())
        return ids[~known]

    def known_ids(self, ids):
        """The ids of ``ids`` that are rows of a leaf or buffered (none when a leaf does not know its rows)."""
        ids = np.asarray(ids)
        if self._leaf_spans()[2]:
            return ids[:0]
        return np.setdiff1d(ids, self.unknown_ids(ids))

    def repeated_ids(self):
        """Ids that more than one leaf, or a leaf and the buffer, stand for (found by the leaves' runs of ids: runs
        sorted by their first id overlap where an id repeats)."""
        # the buffered rows are read from the buffer: a check after every build does not make the buffer node
        runs = [
            self._nodes[nid].members
            for nid in self._leaf_ids(with_buffer=False)
            if not self._nodes[nid].is_buffer and self._nodes[nid].members is not None
        ]
        if self._layer is not None and self._layer.has_buffer():
            runs.append(IdRuns.from_ids(self._layer.buffer_ids()))
        if len(runs) < 2:
            return []
        starts = np.concatenate([r.starts for r in runs])
        lasts = np.concatenate([r._lasts() for r in runs])
        order = np.argsort(starts, kind="stable")
        starts, lasts = starts[order], lasts[order]
        return starts[1:][starts[1:] <= np.maximum.accumulate(lasts)[:-1]].tolist()

    def rows_held(self):
        """How many rows the tree stands for (its coreset's count), without making the buffer node: its unmerged
        nodes' rows and the buffered ones."""
        nodes = self._nodes
        counts = [nodes[nid].n_represents for nid in self._head_ids()]
        layer = self._layer
        if self._buffer_pending or self._buffer_id is None:
            counts.append(layer.get_buffer_size() if layer is not None else 0)
        else:
            counts.append(nodes[self._buffer_id].n_represents)
        return int(sum(sum(n.values()) if isinstance(n, dict) else (n or 0) for n in counts))

    def remove_rows(self, ids):
        """Rows ``ids`` leave the tree: the buffer and the leaves that hold them change, then their ancestors."""
        near = self._leaves_about(np.asarray(ids))  # the leaves' spans of ids, looked at once
        affected = self.affected_nodes(ids, near)  # by the leaves' rows before they leave them
        self._change_members(ids, near=near)
        self.rebuild_nodes(affected, drop_ids=ids, changed_ids=ids)

    def update_rows(self, ids, X=None, y=None):
        """Rows ``ids`` (already replaced in the data manager) take the features ``X`` and/or targets ``y``: the
        buffer's copy of them changes, leaf counts follow new labels, the nodes that hold them are rebuilt."""
        self.make_buffer_node()  # from the rows before the change, which then rebuilds it
        layer = self.layer
        if layer.has_buffer():
            layer.update_buffer(ids, X, y)
        near = self._leaves_about(np.asarray(ids))  # new labels leave every leaf's span of ids as it is
        if y is not None:
            self._change_members(ids, y, near)
        self.rebuild_nodes(self.affected_nodes(ids, near), changed_ids=ids)

    def _restore_count_keys(self):
        """Saved counts per class are keyed by text (a JSON object's keys): give them back the labels the leaves
        keep, so that counts read back and counts made later add up."""
        labels = [r.member_y.classes for r in self.nodes.values() if r.member_y is not None and len(r.member_y)]
        if not labels:
            return
        keys = label_key_map(pd.unique(np.concatenate(labels)))
        for rec in self.nodes.values():
            if isinstance(rec.n_represents, dict):
                rec.n_represents = {keys.get(k, k): v for k, v in rec.n_represents.items()}

    def _member_counts(self, rec):
        if rec.member_y is None:
            return len(rec.members)
        labels, counts = rec.member_y.counts()
        return {_plain(k): int(v) for k, v in zip(labels, counts)}

    def _change_members(self, ids, y=None, near=None):
        """Rows ``ids`` leave the leaves that stand for them (``y`` None) or take the labels ``y``; the counts of
        those leaves and of their ancestors follow (the buffer node is rebuilt from the buffer instead). ``near``:
        the leaves `_leaves_about` gives for ``ids``, where the caller has them."""
        ids = np.asarray(ids, dtype=np.int64)
        y = None if y is None else np.asarray(y)
        parents = set()
        with self._lock:
            for nid in self._leaves_about(ids, with_buffer=False) if near is None else near:
                rec = self.nodes[nid]
                if rec.is_buffer or rec.members is None:
                    continue
                hit = rec.members.holds(ids)
                if not hit.any():
                    continue
                if y is None:
                    if rec.member_y is not None:
                        keep = np.ones(len(rec.member_y), bool)
                        keep[rec.members.positions(ids[hit])] = False
                        rec.member_y = rec.member_y.kept(keep)
                    rec.members = rec.members.without(ids[hit])
                elif rec.member_y is not None:
                    rec.member_y = PackedLabels(
                        _with_values(rec.member_y.values(), rec.members.positions(ids[hit]), y[hit])
                    )
                else:
                    continue
                rec.n_represents = self._member_counts(rec)
                if rec.parent is not None:
                    parents.add(rec.parent)
            while parents:  # ancestors count their children again, one height at a time
                nxt = set()
                for pid in parents:
                    rec = self.nodes[pid]
                    total = 0
                    for c in rec.children:
                        total = _add_represents(total, self.nodes[c].n_represents)
                    rec.n_represents = total  # set once: each change of a record is noted for an undo
                    if rec.parent is not None:
                        nxt.add(rec.parent)
                parents = nxt
            self._changed()

    def rebuild_nodes(self, node_ids, drop_ids=None, changed_ids=None):
        """Rebuild leaves (from the rows the data manager keeps for them, without ``drop_ids``) and their
        ancestors; nodes elsewhere in the tree are untouched. ``changed_ids``: the rows whose values the change gave
        or took away; an ancestor that holds none of them then only recounts (without them every ancestor of which a
        child's selected rows changed is merged again)."""
        drop = None if drop_ids is None else np.unique(np.asarray(drop_ids))
        changed_ids = None if changed_ids is None else np.unique(np.asarray(changed_ids))
        parents, changed = set(), set()
        with self._lock, _one_blas_thread():
            leaves = [nid for nid in node_ids if not self.nodes[nid].is_buffer]
            merged = self._holding_ancestors(leaves, changed_ids)
            if not self.save_all:  # the leaves' rows, and those of the children their ancestors merge, in one query
                for nid in leaves:
                    self._rows.pop(nid, None)
                others = self._children_to_read(leaves, merged)
                read = self._read_rows(leaves + others) if len(leaves) + len(others) > 1 else {}
                self._rows.update((nid, read.pop(nid)) for nid in others)
            for nid in node_ids:
                rec = self.nodes[nid]
                if rec.is_buffer:
                    layer = self.layer
                    if drop is not None:
                        layer.remove_from_buffer(drop)
                    if layer.has_buffer():
                        for _ in layer.process(
                            [],
                            create_buffer=True,
                            is_classification=self.is_classification,
                            after_create_leaf_node=self._after_create_leaf_node,
                        ):
                            pass
                    else:
                        self.nodes.pop(self.buffer_id, None)
                        self._rows.pop(self.buffer_id, None)
                        self.buffer_id = None
                        self.emptied = self.emptied or not self.nodes
                        self._changed()
                    continue
                if self.save_all:
                    dset = self.data_manager.get_by_nodes([self._node_key(nid)], with_props=True)
                    keep_all = False
                else:
                    dset = read[nid] if nid in read else self.node_rows(nid)
                    keep_all = True  # a leaf's coreset rows can only be re-weighted, not re-sampled
                ind = np.asarray(dset.ind)
                keep = np.ones(len(ind), bool) if drop is None else ~_hits(ind, drop)
                if rec.members is not None:  # rows removed before are stored still (a manager may only mark them)
                    keep &= rec.members.holds(ind)
                if not keep.all():
                    dset = Dataset(*[_take(getattr(dset, f, None), np.flatnonzero(keep)) for f in _DATASET_FIELDS])
                new = self._rebuild_leaf(rec, dset, keep_all)
                if new.parent is not None:
                    parents.add(new.parent)
                    if changed_ids is None or _rows_changed(rec, new, changed_ids):
                        changed.add(nid)
            self._rebuild_ancestors(parents, changed, changed_ids, merged)

    def _holding_ancestors(self, leaves, changed_ids):
        """The ancestors of ``leaves`` that hold one of ``changed_ids``: those a change merges again
        (`_rebuild_ancestors`), known before the leaves are rebuilt. None without ``changed_ids`` (which ancestors
        merge then follows from what the rebuilt children hold)."""
        if changed_ids is None:
            return None
        return {pid for pid in self._ancestors(leaves) if bool(_hits(self.nodes[pid].ind, changed_ids).any())}

    def _children_to_read(self, leaves, merged):
        """The children of the ancestors ``merged`` (`_holding_ancestors`) that are neither among ``leaves`` nor
        merged themselves, and not in memory: the rows those merges read (none where ``merged`` is None)."""
        if merged is None:
            return []
        rebuilt = set(leaves) | merged
        return [c for pid in merged for c in self.nodes[pid].children if c not in rebuilt and self._rows.get(c) is None]

    def _ancestors(self, node_ids):
        """Every ancestor of ``node_ids``."""
        todo = set()
        frontier = {self.nodes[n].parent for n in node_ids if self.nodes[n].parent is not None}
        while frontier:
            todo |= frontier
            frontier = {self.nodes[p].parent for p in frontier if self.nodes[p].parent is not None} - todo
        return todo

    def _rebuild_leaf(self, rec, dset, keep_all):
        chunk_node = leaf_layer.ChunkNode(
            dset=dset, params=self.chunk_params, node_id=rec.node_id, data_manager=self.data_manager
        ).build()
        new, rows, ids = self._record(chunk_node, rec.height, rec.index, keep_all=keep_all)
        if not keep_all:  # every row of the leaf is stored: it stands for those left
            self._set_members(new, chunk_node.dset, ids)
        else:  # the weights were coreset weights: keep the node's share of the data
            new.members, new.member_y = rec.members, rec.member_y
            new.n_represents = rec.n_represents if rec.members is None else self._member_counts(rec)
            new.sum_orig_weights = rec.sum_orig_weights
        new.seq_from, new.seq_to, new.parent = rec.seq_from, rec.seq_to, rec.parent
        new.sample_ind = None if rec.sample_ind is None else rec.sample_ind[np.isin(rec.sample_ind, ids)]
        if rec.cl_ind is not None and new.cl_ind is None:
            keep = np.isin(rec.cl_ind, ids)
            new.cl_ind, new.cl_sens = rec.cl_ind[keep], rec.cl_sens[keep]
            new.cl_y = None if rec.cl_y is None else rec.cl_y[keep]
        self._finish_record(new, rows, chunk_node, ids, is_leaf=True, save=False)
        self._place(new, rows)
        # its rows stay in memory for its parent's merge, which lets them go (`_rebuild_ancestors`)
        return new

    def _rebuild_ancestors(self, parent_ids, changed, changed_ids=None, merged=()):
        """Merge again the ancestors (``parent_ids`` and theirs, lowest first) of which a child is in ``changed``
        (nodes whose selected rows are not what they were) or, with ``changed_ids``, that hold one of those rows
        (see the module docstring), even where no child holds it any more (an earlier change merged that child
        again, and it dropped the row); the others only add up their children's counts. A merge is a function of the
        children's selected rows alone, so an ancestor whose children all kept theirs would be merged into what it
        is. A merged ancestor whose own rows came out as they were (same ids, weights, and none of ``changed_ids``)
        stops the change there. ``merged``: with ``changed_ids``, the ancestors that hold one of them
        (`_holding_ancestors`). The rows of the children not in memory are read in one query a height; a parent
        merged again keeps its rows until its own parent is."""
        by_height = {}
        for pid in set(parent_ids) | self._ancestors(parent_ids):
            by_height.setdefault(self.nodes[pid].height, []).append(pid)
        for height in sorted(by_height):
            if changed_ids is None:
                merge = [p for p in by_height[height] if any(c in changed for c in self.nodes[p].children)]
            else:  # whatever its children hold now: one of its own rows may be one a child dropped before
                merge = [p for p in by_height[height] if p in merged]
            ready = [c for p in merge for c in self.nodes[p].children if self._rows.get(c) is None]
            if len(ready) > 1:
                self._rows.update(self._read_rows(ready))
            for pid in by_height[height]:
                old = self.nodes[pid]
                children = list(old.children)
                if pid in merge:
                    new = self._build_parent(old.height, old.index, children, node_id=old.node_id)
                    new.parent = old.parent
                    if changed_ids is None or _rows_changed(old, new, changed_ids):
                        changed.add(pid)
                else:  # its rows stay: only the counts below it changed
                    self._aggregate_children(old, children)
                    self._changed()
                for c in children:
                    self._rows.pop(c, None)


def _rows_changed(old, new, changed_ids):
    """Whether ``new``'s selected rows differ from ``old``'s: other ids or weights, or rows of ``changed_ids``."""
    ind = new.ind  # read once: a record's ids are decoded from their gaps at each read
    return not np.array_equal(old.ind, ind) or not np.array_equal(old.w, new.w) or bool(_hits(ind, changed_ids).any())
