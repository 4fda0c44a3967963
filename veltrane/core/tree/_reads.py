"""Reading a coreset tree: its structure (the head nodes, the nodes of a level or of a sequence range) and the
coreset of a level, a range or the whole tree.

Levels are counted from the top: level 0 is the head (the unmerged nodes, plus the buffer node that
holds the rows which have not filled a chunk yet); level 1 replaces every head node by its children,
and so on; a head node that is a leaf stays itself. The coreset of level 0 joins the head nodes and, when
there is more than one, samples them once more to ``coreset_size`` rows (the "sum build") in the same way as a
parent: a head that stands for most of the data gets most of the rows, the buffer of a few rows only its share.

Costs: the level-0 coreset of several head nodes is one more merge, kept until the tree changes; a level or a
range joins the rows of its nodes (coreset size each).
"""

import numpy as np

from veltrane._dataset import Dataset
from veltrane.core.tree._node import _add_represents, _like, weights_summing_to
from veltrane.core.tree._rows import _matrix_rows, _one_blas_thread
from veltrane.utils import user_warning


class TreeReads:
    """The reading methods of `CoresetTree` (see the module docstring)."""

    # ------------------------------------------------------------ structure
    def _leaf_ids(self, with_buffer=True):
        ids = [self.levels[0][i] for i in sorted(self.levels[0])] if self.levels else []
        if with_buffer and self.buffer_id is not None:
            ids.append(self.buffer_id)
        return ids

    def _head_ids(self):
        """Ids of the unmerged nodes, tallest first, each height's by position, without the buffer.

        A parent is made once all its ``leaf_factor`` children are on their level, and no node leaves its level (a
        change replaces it), so a level holds ``leaf_factor`` children of each parent above it and its unmerged
        nodes are the rest: its last positions in a stream. Those positions alone are looked at where they are the
        unmerged ones, so the heads cost what they are, not every node of the tree; a level laid out otherwise is
        looked at whole."""
        nodes, lf, out = self._nodes, self.leaf_factor, []
        levels = self.levels
        for h in range(len(levels) - 1, -1, -1):
            level = levels[h]
            above = levels[h + 1] if h + 1 < len(levels) else {}
            n_heads, start = len(level) - lf * len(above), lf * len(above)
            if n_heads == 0 and h + 1 < len(levels):
                continue
            found = [level[i] for i in range(start, start + n_heads) if i in level]
            if len(found) != n_heads or any(nodes[nid].parent is not None for nid in found):
                found = [level[i] for i in sorted(level) if nodes[level[i]].parent is None]
            out.extend(found)
        return out

    def heads(self):
        """The unmerged nodes in leaf order (tallest first within a position), without the buffer."""
        nodes = self.nodes
        out = [nodes[nid] for nid in self._head_ids()]
        out.sort(key=lambda r: r.index * (self.leaf_factor**r.height))
        return out

    def get_tree_sum_build_indexes(self):
        """(height, position) of the nodes joined into the level-0 coreset; the buffer is (-1, 0)."""
        idx = [(r.height, r.index) for r in self.heads()]
        if self.buffer_id is not None:
            idx.append((-1, 0))
        return idx

    def _compose_coreset_size(self, coreset_size, indexes):
        """Rows of the coreset joined from the nodes at ``indexes``: one coreset size when several nodes
        are sampled together, else the rows of the single node."""
        indexes = list(indexes)
        if len(indexes) == 1:
            h, i = indexes[0]
            rec = self.nodes[self.buffer_id] if h < 0 else self.nodes[self.levels[h][i]]
            return int(min(coreset_size, len(rec.ind)))
        total = sum(
            len(self.nodes[self.buffer_id].ind) if h < 0 else len(self.nodes[self.levels[h][i]].ind) for h, i in indexes
        )
        return int(min(coreset_size, total))

    def _level_nodes(self, level):
        """Node ids of a level counted from the head (a level below the leaves gives the leaves)."""
        if not isinstance(level, (int, np.integer)) or isinstance(level, bool) or level < 0:
            raise ValueError(f"`level` must be a non-negative int, found {level!r}")
        out = []
        for rec in self.heads():
            frontier = [rec]
            for _ in range(int(level)):
                nxt = []
                for r in frontier:
                    nxt.extend(self.nodes[c] for c in r.children) if r.children else nxt.append(r)
                frontier = nxt
            out.extend(r.node_id for r in frontier)
        if self.buffer_id is not None:
            out.append(self.buffer_id)
        return out

    @property
    def is_empty(self):
        return not self._nodes and not self._buffer_pending

    @property
    def n_levels(self):
        return len(self.levels)

    def _seq_values(self):
        vals = []
        for rec in self.nodes.values():
            vals += [s for s in (rec.seq_from, rec.seq_to) if s is not None]
        return vals

    def _transform_seq_params(self, seq_from, seq_to):
        """Fill a None bound with the tree's first (last) sequence value; converts text bounds to the
        type of the tree's values when those are timestamps."""
        vals = self._seq_values()
        if vals and seq_from is not None:
            seq_from = _like(seq_from, vals[0])
        if vals and seq_to is not None:
            seq_to = _like(seq_to, vals[0])
        if seq_from is None:
            seq_from = min(vals) if vals else None
        if seq_to is None:
            seq_to = max(vals) if vals else None
        return seq_from, seq_to

    def _seq_nodes(self, seq_from, seq_to, level=0):
        """Nodes covering the sequence range: the highest nodes (at or below ``level``) whose whole range
        lies inside it; a leaf that only overlaps it is taken whole, a leaf without sequence values never."""
        a, b = self._transform_seq_params(seq_from, seq_to)
        out = []

        def inside(r):  # every leaf under the node has a range, and inside this one
            return (
                r.seq_from is not None
                and a <= r.seq_from
                and r.seq_to <= b
                and all(inside(self.nodes[c]) for c in r.children)
            )

        def overlaps(r):
            return r.seq_from is not None and not (r.seq_to < a or r.seq_from > b)

        def visit(r, depth):
            if not overlaps(r):
                return
            if depth >= level and inside(r):
                out.append(r.node_id)
            elif r.children:
                for c in r.children:
                    visit(self.nodes[c], depth + 1)
            else:
                out.append(r.node_id)

        for rec in self.heads():
            visit(rec, 0)
        if self.buffer_id is not None and overlaps(self.nodes[self.buffer_id]):
            out.append(self.buffer_id)
        across = [self.nodes[i] for i in out if not inside(self.nodes[i])]
        if across:
            user_warning(
                f"The sequence range {a} to {b} ends inside {len(across)} leaf(s), taken whole: their rows "
                f"run from {min(r.seq_from for r in across)} to {max(r.seq_to for r in across)}. Chunk by "
                f"the sequence column (chunk_by=<its name>) for leaves that a range takes exactly."
            )
        return out

    # ------------------------------------------------------------ coresets
    def _sum_build(self):
        """The level-0 coreset when the head holds several nodes: their rows sampled together."""
        head = [r.node_id for r in self.heads()] + ([self.buffer_id] if self.buffer_id else [])
        if len(head) <= 1:
            return None
        if self._sum_cache is not None and self._sum_cache[0] == self._version:
            return self._sum_cache[1]
        union = self._union_rows(head, merge=True)
        with _one_blas_thread():
            chunk_node = self._merged_node(union, "sum")
            rec, rows, _ = self._record(chunk_node, len(self.levels), 0, children=head)
        rows = _matrix_rows(rows)
        self._aggregate_children(rec, head)
        self._sum_cache = (self._version, (rec, rows))
        return rec, rows

    def merge_head(self):
        """Merge the head nodes into the level-0 coreset now; it is kept until the tree changes, so the first call
        that asks for it (a fit after a build) finds it made; its rows are the first caller's, later callers read
        them back from the data manager. A merge that fails here leaves nothing kept: the call that asks for the
        coreset meets the error. The rows the head nodes kept for their next merge are let go once merged here
        (`release_kept_rows`). The head's rows of a frame, as a build leaves them for this merge, are merged as
        they are (encoded column by column, as the build's own merges encode them); the buffer's rows, which stay,
        become a matrix then."""
        with self._lock:
            try:
                if self.nodes:
                    self._sum_build()
            except Exception:  # made again, and raised, where the coreset is asked for
                self._sum_cache = None
            finally:
                if self.nodes:
                    self.release_kept_rows()
                self._kept_rows_as_matrices()

    def get_coreset(self, level=0, seq_from=None, seq_to=None):
        """{"ind", "X", "y", "w", "n_represents", "props"} of a level, a sequence range or the whole tree."""
        with self._lock:
            if not self.nodes:
                raise ValueError("The coreset tree is empty: build it first")
            if seq_from is not None or seq_to is not None:
                ids = self._seq_nodes(seq_from, seq_to, level=level)
                rows, n_rep = self._join(ids)
            elif level == 0 and self._sum_build() is not None:
                rec, rows = self._sum_build()
                n_rep = rec.n_represents
                if rows is None:  # handed out before: read back from the data manager
                    rows = self._record_rows(rec)
                else:  # the record is kept, its rows are the caller's (see `merge_head`)
                    self._sum_cache = (self._version, (rec, None))
            else:
                rows, n_rep = self._join(self._level_nodes(level))
        rows = _matrix_rows(rows)
        return {
            "ind": np.asarray(rows.ind) if rows.ind is not None else None,
            "X": rows.X,
            "y": rows.y,
            "w": weights_summing_to(rows.sample_weight, rows.y, n_rep)
            if self._sample_kwargs()["sum_to_previous"]
            else np.asarray(rows.sample_weight, dtype=np.float64),
            "n_represents": n_rep,
            "props": rows.props,
        }

    def _join(self, ids):
        if not ids:
            empty = Dataset(np.empty(0, np.int64), np.empty((0, self.n_features or 0)), None, np.empty(0))
            return empty, 0
        rows = self._union_rows(ids)
        n_rep = 0
        for i in ids:
            n_rep = _add_represents(n_rep, self.nodes[i].n_represents)
        return rows, n_rep

    def n_represents(self):
        total = 0
        for r in self.heads():
            total = _add_represents(total, r.n_represents)
        if self.buffer_id:
            total = _add_represents(total, self.nodes[self.buffer_id].n_represents)
        return total

    def cleaning_candidates(self, ignore=None):
        """(ids, sensitivities, labels or None) of every leaf's cleaning candidates, highest first; rows
        marked seen and the ids in ``ignore`` are left out."""
        recs = [self.nodes[nid] for nid in self._leaf_ids() if self.nodes[nid].cl_ind is not None]
        if not recs:
            return np.empty(0, np.int64), np.empty(0), None
        ids = np.concatenate([r.cl_ind for r in recs])
        sens = np.concatenate([r.cl_sens for r in recs])
        labels = np.concatenate([r.cl_y for r in recs]) if all(r.cl_y is not None for r in recs) else None
        keep = np.ones(len(ids), bool)
        if ignore is not None and len(ignore):
            keep &= ~np.isin(ids, ignore)
        if len(self.seen):
            keep &= ~np.isin(ids, self.seen)
        order = np.flatnonzero(keep)[np.argsort(-sens[keep], kind="stable")]
        return ids[order], sens[order], None if labels is None else labels[order]
