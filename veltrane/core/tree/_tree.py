"""The coreset tree: a stream of leaves merged and re-sampled level by level (merge-reduce).

How it works
------------
The tree owns one :class:`~veltrane.core.tree.leaf_layer.ChunkLayer`. Datasets go into the layer, which
cuts chunks and turns each into a leaf (pre-processed rows and the per-row sensitivities of every
coreset parameter set, one set per purpose, e.g. "training" and "cleaning"). For every leaf the tree
samples ``coreset_size`` distinct rows by their sensitivities s (importance sampling without replacement: a
row is in with probability pi = min(1, c s), c such that the pi add up to the size, and weighs w / pi, where s
has the coreset class's uniform share mixed in, so no row's pi falls far below a uniform draw's; a row
whose pi reaches 1 is kept whole with its own weight) and keeps a small node record: the selected row ids
and weights, the number of rows the node represents, its sequence range and, for cleaning, the rows of
highest sensitivity.

Merge-reduce: nodes are numbered by height (0 = leaves) and position. As soon as ``leaf_factor``
siblings of one height exist, their selected rows (with their coreset weights as sample weights) are
joined, scored again by the coreset class with their coreset weights as row weights, and sampled to
``coreset_size`` rows: the parent. The weighted rows stand for the rows below, so the new scores see the data
of every child together (a cluster split over leaves, a child that stands for twice the rows weighs twice as
much) and a level spends its rows where the data's sensitivity mass is, across nodes as within a leaf. (Sampling
the joined rows by the scores kept from their leaves, each child's scaled by the rows it stands for, would cost
more of a model's quality against a uniform sample, most on unequal clusters.) Like a
binary counter, a stream of n leaves keeps at most ``leaf_factor - 1`` unmerged nodes per height, so memory is
O(log n) nodes of ``coreset_size`` rows. Leaves built on worker threads arrive in any order; each node's random draw is
seeded by (seed, height, position), so the tree does not depend on arrival order.

Rows live in the data manager: every node's selected rows (plus its cleaning candidates and its
validation sample) are stored under the node's id and read back by node when a coreset is asked for.
Rows of nodes that still wait for their siblings are also kept in memory, because the next merge needs
them: during a build each node writes its selected rows into a block that its parent will read, next to its
siblings' rows (see ``_JoinBlock``), so a merge reads its children's rows where they are instead of copying them
together.

The buffer node is made when the tree is first read, not at the end of every build: a stream of partial builds
smaller than a chunk scores the buffer once, not once a call, and stores in the data manager only the rows its
leaves keep, as one build of the same rows does, instead of writing every buffered row and deleting most of them
again when their leaf is cut. Every reader of the tree's records (``nodes``, ``buffer_id``, the methods that read
them, `make_buffer_node`) finds the node made and its rows stored; once they are, the rows that later builds add to
the buffer are stored as they come. Rows of finite numbers only cannot keep a buffer from being scored; a build that
leaves other rows in the buffer (missing or infinite cells, text) scores its node at its end, so that what cannot be
scored fails that build, not a later read.
"""

import functools
import threading
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

from veltrane._dataset import Dataset
from veltrane.common import ThreadPoolManager
from veltrane.core._index_sets import ascending_runs, ascending_unique, strictly_ascending
from veltrane.core.common import default_coreset_size
from veltrane.core.coreset._base import CoresetBase, _plain
from veltrane.core.tree import leaf_layer
from veltrane.core.tree._changes import TreeChanges
from veltrane.core.tree._members import IdRuns, PackedLabels
from veltrane.core.tree._node import TreeNode, _add_represents, _scalar, _SeqRange, sampled_weights
from veltrane.core.tree._reads import TreeReads
from veltrane.core.tree._rows import (  # noqa: F401 (_all_finite, _mapped_empty: read here by callers)
    _DATASET_FIELDS,
    _all_finite,
    _BlockMemory,
    _concat,
    _finite_numbers,
    _JoinBlock,
    _mapped_empty,
    _matrix_rows,
    _n_rows,
    _one_blas_thread,
    _positions,
    _rows_with_ids,
    _starts_with,
    _stored_positions,
    _take,
    _top,
)
from veltrane.core.tree._state import TreeState
from veltrane.core.tree.common import BUFFER_NODE_ID
from veltrane.core.tree.utils import is_simple_chunk_size, release_free_memory

__all__ = ["CoresetTree", "TreeNode", "BUFFER_NODE_ID"]


# Leaves from which every new leaf hands the memory its chunk freed back to the system. The C allocator keeps freed
# blocks for reuse, but the records that stay between them leave holes the next chunk's arrays do not fit, so the
# free memory a build holds grows with the chunks it has read (bench/NOTES.md). Handing it back costs time a leaf,
# and the next chunk's pages are faulted in afresh: a short build, which holds little of it, does not pay that. From
# there, every TRIM_EVERY-th leaf hands it back: a trim takes every heap's lock while the other workers allocate, so
# trimming after every small leaf would cost a noticeable share of the build.
TRIM_FROM_LEAVES = 16
TRIM_EVERY = 4
# The key of a tree's build parameters (saved with it) under which a tree whose every input is a leaf keeps the rows
# of its first leaf.
_INPUT_LEAF_ROWS = "input_leaf_rows"


def _seed_words(*values):
    """The non-negative ints ``values`` as the entropy a seed sequence makes of their list, given as its words: each
    value's 32-bit words from the lowest (one word 0 for 0), in turn. A generator seeded by them draws what one
    seeded by the list draws, without the sequence converting every value on its own."""
    words = []
    for v in values:
        v = int(v)
        if v < 0:
            raise ValueError(f"seed values must be non-negative, found {v}")
        words.append(v & 0xFFFFFFFF)
        v >>= 32
        while v:
            words.append(v & 0xFFFFFFFF)
            v >>= 32
    return np.array(words, dtype=np.uint32)


def _read_after_buffer_node(name, doc):
    """A property of the tree's attribute ``name`` that makes the buffer node, when one is due, before it is read."""

    def get(self):
        if self._buffer_pending:
            self.make_buffer_node()
        return getattr(self, name)

    def set_(self, value):
        setattr(self, name, value)

    return property(get, set_, doc=doc)


class CoresetTree(TreeReads, TreeChanges, TreeState):
    """A streaming coreset tree over one data manager (see the module docstring).

    Parameters
    ----------
    data_manager : the data manager that keeps every row the tree has seen.
    coreset_cls : the coreset class of the nodes (e.g. ``CoresetLG``).
    coreset_params : dict purpose -> dict of constructor keywords of ``coreset_cls``; the purposes are
        "training" and/or "cleaning". Nodes are sampled with the "training" sensitivities (the first
        purpose when there is no "training"); cleaning candidates (the rows of highest "cleaning"
        sensitivity) are ranked and stored only when "cleaning" is one of the purposes.
    sample_params : dict of sampling settings: "coreset_size" (int rows, a float share of the chunk
        size, or None for the default), and optionally "deterministic_size", "det_weights_behaviour",
        "class_size", "minimum_size", "sample_all", "fair".
    chunk_size : rows per leaf; 0: every incoming dataset is one leaf; None: rows stay in the buffer.
    leaf_factor : siblings joined into one parent.
    is_classification : per-class counts and per-class sampling (every class present in every node).
    save_all : store every row of a leaf in the data manager (exact rebuilds), not only its coreset.
    chunk_sample_ratio : share of each leaf's rows kept for validation.
    node_train_function, node_train_function_params : a model trained on every node's coreset.
    node_metadata_func : called with (rows tuple, row ids, feature names) per node; its result is kept.
    random_state : int seed (None: unseeded); node draws use (seed, height, position).
    key : text prefixed to node ids in the data manager when several trees share one.
    """

    _leaves_untrimmed = 0  # leaves recorded since the memory they freed was last handed back (see TRIM_EVERY)
    _spans_cache = None  # (version, the leaves and their spans of ids) as `_leaf_spans` last found them

    def __init__(
        self,
        *,
        data_manager,
        coreset_cls,
        coreset_params: Dict[str, dict],
        sample_params: Optional[dict] = None,
        chunk_size=None,
        leaf_factor: int = 2,
        is_classification: bool = False,
        save_all: bool = False,
        chunk_sample_ratio: Optional[float] = None,
        node_train_function=None,
        node_train_function_params: Optional[dict] = None,
        node_metadata_func=None,
        random_state=None,
        key: str = "",
        n_instances=None,
        n_classes=None,
    ):
        if not isinstance(leaf_factor, int) or isinstance(leaf_factor, bool) or leaf_factor < 2:
            raise ValueError(f"`leaf_factor` must be an int of at least 2, found {leaf_factor!r}")
        if chunk_sample_ratio is not None and not 0.0 <= float(chunk_sample_ratio) <= 1.0:
            raise ValueError(f"`chunk_sample_ratio` must be in [0, 1], found {chunk_sample_ratio!r}")
        if not coreset_params:
            raise ValueError("`coreset_params` must name at least one purpose")
        self.data_manager = data_manager
        self.coreset_cls = coreset_cls
        self.coreset_params = {p: dict(v or {}) for p, v in coreset_params.items()}
        self.sample_params = dict(sample_params or {})
        self.chunk_size = chunk_size
        self.leaf_factor = leaf_factor
        self.is_classification = bool(is_classification)
        self.save_all = bool(save_all)
        self.chunk_sample_ratio = chunk_sample_ratio
        self.node_train_function = node_train_function
        self.node_train_function_params = dict(node_train_function_params or {})
        self.node_metadata_func = node_metadata_func
        if random_state is None:
            random_state = int(np.random.SeedSequence().entropy % (2**63))
        if isinstance(random_state, np.random.Generator):
            random_state = int(random_state.integers(2**63))
        self.random_state = int(random_state)
        self.key = key
        self.n_instances = n_instances
        self.n_classes = n_classes
        purposes = list(self.coreset_params)
        self.selection_purpose = "training" if "training" in purposes else purposes[0]
        self.cleaning_purpose = "cleaning" if "cleaning" in purposes else self.selection_purpose
        # a tree that does not serve cleaning neither ranks nor stores cleaning candidates
        self.keeps_cleaning_candidates = "cleaning" in purposes
        self._buffer_pending = False
        self._unplain_rows = False
        self.nodes: Dict[str, TreeNode] = {}
        self.levels: List[Dict[int, str]] = []
        self.buffer_id: Optional[str] = None
        self.build_params = None
        self.current_seq = None
        self.n_features = None
        self.feature_names = None
        self._rows: Dict[str, Any] = {}
        self._lock = threading.RLock()
        self._sum_cache = None
        self._version = 0
        self._chunk_index = 0
        self._layer = None
        self._buffer_ind = None
        self._stored_buffer = None  # identifiers of the rows last stored as this tree's buffer node
        self._claimed = set()
        self._blocks = {}  # (parent height, position) -> the _JoinBlock its children write their rows into
        self._block_memory = _BlockMemory()  # the blocks' memory, written again once nothing reads it
        self._seq_marks = []
        self._leaf_seq = {}  # leaf index -> (first, last) sequence value of its rows, while it is being cut
        self.seen = np.empty(0, np.int64)
        self.emptied = False  # built, then every row removed (no node is left): not a tree never built

    # ------------------------------------------------------------------ buffer node made when first read
    _buffer_pending = False  # the buffer holds rows whose node is not made yet (see `make_buffer_node`)
    _unplain_rows = False  # this build left rows in the buffer that are not finite numbers only (see `finish`)

    nodes = _read_after_buffer_node(
        "_nodes", "The node records by id (the buffer node among them once there are buffered rows)."
    )
    buffer_id = _read_after_buffer_node("_buffer_id", "The buffer node's id, None without buffered rows.")

    def make_buffer_node(self):
        """Store the buffered rows and score their node, which `finish` left to be made (the service calls it before
        it reads the tree or the data manager)."""
        if not self._buffer_pending:
            return
        with self._lock:
            if not self._buffer_pending:
                return
            self._buffer_pending = False
            try:
                self._store_buffer()
                with _one_blas_thread():  # as a build scores its leaves
                    for _ in self.layer.process(
                        [],
                        create_buffer=True,
                        is_classification=self.is_classification,
                        after_create_leaf_node=functools.partial(self._after_create_leaf_node, save_buffer=False),
                    ):
                        pass
            except BaseException:
                self._buffer_pending = True
                raise

    def _store_buffer(self):
        """Store the buffered rows as the buffer node (the rows it held stored already are not written again)."""
        if self._buffer_pending and not self.data_manager.stores_rows_by_id:
            # a manager that writes the buffer node whole, not only its new rows, stores it when the tree is next
            # read (`make_buffer_node`): a partial build after a read then costs its own rows, not the buffer's
            return
        buffer = self.layer.buffer
        if self._stored_buffer is not None and np.array_equal(self._stored_buffer, buffer.ind):
            return
        # every buffered row is stored, also one that pre-processing left out (a missing target): the saved
        # buffer names them all, and a later chunk takes them all
        self.data_manager.save_selected_samples_async(buffer, None, self._node_key(BUFFER_NODE_ID), is_buffer=True)
        self._stored_buffer = np.asarray(buffer.ind)

    def _drop_buffer_node(self):
        with self._lock:
            if self._buffer_id is not None:
                self._nodes.pop(self._buffer_id, None)
                self._rows.pop(self._buffer_id, None)
                self._buffer_id = None
                self._changed()

    # ------------------------------------------------------------------ set-up
    @property
    def chunk_params(self):
        """One ``ChunkSensitivitiesParams`` per purpose, in purpose order."""
        csp = leaf_layer.ChunkSensitivitiesParams
        return [
            csp(
                coreset_params=dict(params),
                coreset_cls=self.coreset_cls,
                coreset_size=self.coreset_size,
                chunk_id=purpose,
            )
            for purpose, params in self.coreset_params.items()
        ]

    @property
    def layer(self):
        """The tree's chunk layer, created on first use."""
        if self._layer is None:
            self._layer = leaf_layer.ChunkLayer(
                self.data_manager,
                chunk_coreset_params=self.chunk_params,
                chunk_size=self._layer_chunk_size(),
                parent=self,
                chunk_index=self._chunk_index,
            )
        return self._layer

    def _layer_chunk_size(self):
        cs = self.chunk_size
        if cs is None:
            return None
        return int(cs)

    @property
    def coreset_size(self):
        """Distinct rows per node coreset: the configured int, a share of the chunk size, or the default."""
        size = self.sample_params.get("coreset_size")
        if isinstance(size, (int, np.integer)) and not isinstance(size, bool):
            return int(size)
        chunk = self.chunk_size if self.chunk_size and self.chunk_size > 0 else self._input_leaf_rows()
        if isinstance(size, (float, np.floating)) and 0.0 < size <= 1.0:
            base = chunk or self._rows_per_leaf()
            if base:
                return max(1, int(round(size * base)))
        n = chunk or self._rows_per_leaf() or self.n_instances
        return max(
            1, default_coreset_size(n_classes=self.n_classes, n_features=self.n_features, n_instances=n)["coreset_size"]
        )

    def _rows_per_leaf(self):
        bp = self.build_params or {}
        return bp.get("number_of_samples") or None

    def _input_leaf_rows(self):
        """Rows of a leaf where every input is a leaf of its own (``chunk_size`` 0): those of the tree's first leaf,
        which set its coreset size as a chunk size does, the same for every leaf and every seed (None before it,
        and for other chunk sizes)."""
        return (self.build_params or {}).get(_INPUT_LEAF_ROWS) if self.chunk_size == 0 else None

    def update_build_params(self):
        """Called by the chunk layer after a dataset entered its buffer: note the data's shape (and, where every
        input is a leaf, the rows of the first)."""
        first = self._input_leaf_rows()
        bp = self.layer.build_params
        if bp:
            self.build_params = bp
        if self.chunk_size == 0:
            self.build_params = self.build_params if self.build_params is not None else {}
            self.build_params[_INPUT_LEAF_ROWS] = first or self.layer.get_buffer_size()
        buf = self.layer._newest_rows()
        if buf is not None and getattr(buf, "X", None) is not None and getattr(buf.X, "ndim", 0) == 2:
            self.n_features = buf.X.shape[1]

    # ------------------------------------------------------------------ build
    def add_dataset(self, dataset, seq=None, seq_rows=None):
        """Feed one dataset to the tree; full chunks become leaves at once (or on the worker pool).

        ``seq`` is one sequence value for every row; ``seq_rows`` one per row (the sequence column), from which
        every leaf takes the first and last value of its own rows."""
        self._buffer_pending = False  # the buffer changes: `finish` leaves its node to be made again
        self.current_seq = seq
        # leaves cut from here on carry this sequence value (a leaf built later on a worker finds its own)
        with self._lock:
            if not self._seq_marks or self._seq_marks[-1][1] != seq:
                self._seq_marks.append((self.layer.chunk_index, seq))
            if seq_rows is not None:
                self._note_row_sequence(seq_rows)
        if (getattr(self.data_manager, "n_jobs", None) or 1) > 1:
            # bounded work queue: a producer faster than the workers does not pile chunks up in memory
            wait_for_room = getattr(ThreadPoolManager(), "wait_for_room", None)
            if wait_for_room is not None:
                wait_for_room()
        if not self._unplain_rows and not _finite_numbers(dataset, self._rows_left_in_buffer(dataset)):
            self._unplain_rows = True
        # the chunks cut here are freed as soon as their leaves are recorded (nothing holds them in a reference
        # cycle), so no collector run is needed: one would cost what the tree holds, every call
        for _ in self.layer.process(
            [dataset],
            create_buffer=False,
            is_classification=self.is_classification,
            after_create_leaf_node=self._after_create_leaf_node,
        ):
            pass

    def _rows_left_in_buffer(self, dataset):
        """The last rows of ``dataset`` that stay in the buffer once the chunks it fills are cut off."""
        layer = self.layer
        n, size = dataset.X.shape[0], layer.chunk_size
        if size == 0:
            return 0
        if is_simple_chunk_size(size) and size > 0:
            return min(n, (layer.get_buffer_size() + n) % size)
        return n

    def _note_row_sequence(self, values):
        """Widen the sequence range of every leaf the rows of the next dataset go to: chunks are cut off the
        layer's buffer in order, every ``chunk_size`` rows (all rows at once when it is 0)."""
        layer = self.layer
        n = len(values)
        if not n:
            return
        first, cs = layer.chunk_index, layer.chunk_size or 0
        held = layer.get_buffer_size()
        if cs <= 0:
            cuts = [(first, 0, n)]
        else:
            cuts = [
                (first + j, max(0, j * cs - held), min(n, (j + 1) * cs - held)) for j in range((held + n - 1) // cs + 1)
            ]
        for leaf, start, stop in cuts:
            part = pd.Series(values[start:stop])
            lo, hi = part.min(), part.max()  # missing values (NaN, NaT) aside
            if pd.isna(lo):
                continue
            lo, hi = _scalar(lo), _scalar(hi)
            old = self._leaf_seq.get(leaf)
            self._leaf_seq[leaf] = _SeqRange((lo, hi) if old is None else (min(old[0], lo), max(old[1], hi)))

    def add_leaf_dataset(self, dataset, seq=None, seq_rows=None):
        """One dataset becomes exactly one leaf (chunking by a key), whatever the chunk size."""
        layer = self.layer
        saved = layer.chunk_size
        layer.chunk_size = 0
        try:
            if layer.has_buffer():  # rows of the running chunk stay together: cut them first
                pending = layer.buffer
                layer.set_buffer(None)
            else:
                pending = None
            self.add_dataset(dataset, seq=seq, seq_rows=seq_rows)
            if pending is not None:
                layer.set_buffer(pending)
        finally:
            layer.chunk_size = saved

    def finish(self, create_buffer=True, merged_next=False):
        """End a build: wait for leaves on the worker pool (re-raising their errors); the rows that did not fill a
        chunk become the buffer node when the tree is first read (see the module docstring). ``merged_next``: the
        caller merges the head next (`merge_head`), which reads the kept rows as they are and makes matrices of
        those it keeps (see `_matrix_rows`), and gives the memory the C allocator holds free back to the system
        after that merge (`release_free_memory`): the merge takes its arrays from it first.

        The rows the buffer node held stored before and the leaves cut since did not keep are let go in the data
        manager (`release_rows`): a stream of small partial builds stores the rows a single build of them stores."""
        self._wait_pool()
        layer = self.layer
        held = self._stored_buffer
        if create_buffer and layer.has_buffer():
            self._drop_buffer_node()
            self._buffer_pending = True
            if self._unplain_rows:  # a buffer that cannot be scored fails this build
                self.make_buffer_node()
            elif held is not None:  # the buffer was stored for a read: its rows are stored as they come
                self._store_buffer()
        elif not layer.has_buffer():
            self._drop_buffer_node()
        self._unplain_rows = False
        if held is not None and self._buffer_id is None and not self._buffer_pending:
            self._stored_buffer = None
            self.data_manager.release_rows(held, self._node_key(BUFFER_NODE_ID))
        elif held is not None and not _starts_with(self._stored_buffer, held):  # rows left for leaves
            self.data_manager.release_rows(held)
        cut = layer.chunk_index - self._chunk_index
        self._chunk_index = layer.chunk_index
        if cut:  # a build that only added rows to the buffer freed no chunk
            self._compact_kept_rows()  # passes over rows of a frame, whose boxed numbers are made next, side by side
        if not merged_next:
            self._kept_rows_as_matrices()
        if cut > 1:
            # the chunks are gone: what the C allocator kept of them (in the arenas of every worker thread as in the
            # main one) goes back to the system, not only what the next leaves would have reused. The memory of one
            # chunk is kept for the next: a stream of partial builds joins its batches into a chunk each time, and
            # pages handed back were faulted in again by the next join (see bench/NOTES.md, Figures behind comments)
            # With the head merged next, its merge takes its arrays from that memory first, and the caller hands it
            # back after the merge (a release here made the merge fault in fresh pages, and the caller's release
            # after it was a second one)
            if not merged_next:
                release_free_memory()

    def _kept_rows_as_matrices(self):
        """The rows kept in memory past the build (see `_matrix_rows`), in the join blocks too."""
        for node_id, rows in list(self._rows.items()):
            anew = _matrix_rows(rows)
            if anew is rows:
                continue
            self._rows[node_id] = anew
            for block in self._blocks.values():
                block.rows = [anew if r is rows else r for r in block.rows]
            self._sum_cache = None

    def _compact_kept_rows(self):
        """Make anew the boxed numbers of the rows kept in memory (of the nodes that wait for their siblings, and
        the buffer node).

        A chunk's object matrix boxes every number on its own; Python's allocator gives an arena of objects back
        to the system only when every object in it is gone, so a few thousand kept rows, scattered over the arenas
        of every chunk, held the memory of all the chunks' cells. Once the chunks are gone, each kept matrix's
        columns of floats are read out as machine numbers, the old cells let go, and the same values boxed again
        side by side (equal values of the same type; text and other cells are kept as they are). The join block
        that a kept node wrote its rows into refers to the new rows from then on: a reference left there to the old
        ones held every chunk's cells as before."""
        for node_id, rows in list(self._rows.items()):
            X = getattr(rows, "X", None)
            if not isinstance(X, np.ndarray) or X.dtype != object or X.ndim != 2:
                continue
            floats = {
                j: X[:, j].astype(np.float64)
                for j in range(X.shape[1])
                if X.shape[0] and all(type(v) is float for v in X[:, j])
            }
            if not floats:
                continue
            out = X.copy()
            for j in floats:
                out[:, j] = None
            self._rows[node_id] = anew = rows._replace(X=out)
            for block in self._blocks.values():  # a block a node wrote its rows into holds them too
                block.rows = [anew if r is rows else r for r in block.rows]
            del rows, X, anew  # the old cells go before the new ones are made
            self._sum_cache = None
            for j, values in floats.items():
                out[:, j] = values

    @staticmethod
    def _wait_pool():
        pool = ThreadPoolManager()
        wait = getattr(pool, "wait", None)
        if wait is not None:
            wait()

    def _after_create_leaf_node(self, node, leaf_index, save_buffer=True):
        """Callback of the chunk layer: a leaf (or the buffer node: ``save_buffer``, store its rows) is built."""
        try:
            if node.is_buffer():
                self._set_buffer(node, save=save_buffer)
                return
            if leaf_index is None:  # serial road: the layer advances its index after this call
                leaf_index = self.layer.chunk_index
            self._add_leaf(node, leaf_index)
        finally:
            # the tree keeps what it needs in its records: let the chunk go now, even when something
            # still refers to the node object
            node.dset = None
            node.coresets = []
            with self._lock:
                self._leaves_untrimmed += 1
                trim = (
                    self._leaves_untrimmed >= TRIM_EVERY
                    and bool(self.levels)
                    and len(self.levels[0]) >= TRIM_FROM_LEAVES
                )
                if trim:
                    self._leaves_untrimmed = 0
            if trim:
                release_free_memory()

    def _changed(self):
        self._version += 1
        self._sum_cache = None
        self._spans_cache = None

    # ------------------------------------------------------------ selection
    def _rng(self, height, index, salt=0):
        """The generator of node (``height``, ``index``): seeded by the tree's seed, the node and ``salt``."""
        return np.random.default_rng(_seed_words(self.random_state, height + 1, index, salt))

    def _sample_kwargs(self):
        sp = self.sample_params
        # each node keeps the total weight of the rows it stands for (per class when sampling per class)
        kw = {"sum_to_previous": sp.get("sum_to_previous", True)}
        for name in ("deterministic_size", "det_weights_behaviour", "class_size", "sample_all", "fair"):
            if sp.get(name) is not None:
                kw[name] = sp[name]
        if self.is_classification:
            kw["minimum_size"] = sp.get("minimum_size") or "auto"
        elif sp.get("minimum_size") is not None:
            kw["minimum_size"] = sp["minimum_size"]
        return kw

    def _coreset_of(self, chunk_node, purpose):
        for cs in chunk_node.coresets:
            if getattr(cs.params, "chunk_id", None) == purpose:
                return cs
        return chunk_node.coresets[0]

    def _select(self, chunk_node, height, index, keep_all=False, join=False):
        """Sample a built chunk node; returns the pieces of its record, its selected rows (with ``join``, written
        into its parent's join block), the ids of the rows it scored and the positions in the chunk of the selected
        rows."""
        cs = self._coreset_of(chunk_node, self.selection_purpose)
        coreset = getattr(cs, "instance", None)
        if coreset is None:  # a node that hands over the coreset's state only
            coreset = self.coreset_cls(**dict(self.coreset_params[self.selection_purpose]))
            coreset.set_state(cs.coreset)
        dset = chunk_node.dset
        n_all = len(dset.ind)
        # A distinct-rows coreset (analytics) holds the positions and weights of its distinct rows instead of
        # sensitivities: the node keeps every one of them (a cap, if any, is the service's to apply).
        distinct = coreset.sensitivities is None and getattr(coreset, "idxs", None) is not None
        kept = None  # positions in the chunk of the rows the coreset scored: every row
        removed = cs.removed_rows is not None and len(cs.removed_rows)
        if distinct:
            if removed:
                kept = np.delete(np.arange(n_all), np.asarray(cs.removed_rows, dtype=np.intp))
            n_sens = n_all if kept is None else len(kept)
        else:
            n_sens = 0 if coreset.sensitivities is None else len(coreset.sensitivities)
            if n_sens != n_all and removed:
                kept = np.delete(np.arange(n_all), np.asarray(cs.removed_rows, dtype=np.intp))
            n_kept = n_all if kept is None else len(kept)
            if n_kept != n_sens:
                raise RuntimeError(f"leaf has {n_kept} rows for {n_sens} sensitivities")
        ids = np.asarray(dset.ind)
        if kept is not None and len(kept) != n_all:
            ids = ids[kept]
        kept_w = None  # the weights in the form the record keeps them, where the sampling gave that form
        if distinct:
            pos = np.asarray(coreset.idxs, dtype=np.intp)
            w = np.asarray(coreset.weights, dtype=np.float64)
        elif keep_all or n_sens <= self.coreset_size:
            pos = np.arange(n_sens)
            w = np.ones(n_sens) if coreset.w is None else np.asarray(coreset.w, dtype=np.float64)
        else:
            pos, w = coreset.sample(
                coreset_size=self.coreset_size, random_state=self._rng(height, index), **self._sample_kwargs()
            )
            # kept in four bytes a weight (see `_node`): the record takes the float32 weights as they are
            kept_w = sampled_weights(w, narrow=True)
            w = np.asarray(kept_w, dtype=np.float64)
        sum_orig_weights = float(n_sens) if coreset.w is None else float(np.asarray(coreset.w, dtype=np.float64).sum())
        classes, codes = coreset.class_codes() if self.is_classification else (None, None)
        if classes is not None:
            cnt = coreset._class_counts()  # as counted when the labels were coded, where they were
            n_rep = {_plain(k): int(v) for k, v in zip(classes, cnt) if v}
        else:
            n_rep = int(n_sens)
        block = self._join_block(height, index) if join else None
        at = pos if kept is None else kept[pos]
        if block is None:
            rows = self._rows_at(dset, at, w)
        else:
            rows = block.rows_at(index % self.leaf_factor, dset, at, w)
        # cleaning candidates: the rows of highest sensitivity (by the cleaning purpose)
        sens = None
        if self.keeps_cleaning_candidates:
            ccs = self._coreset_of(chunk_node, self.cleaning_purpose)
            sens = ccs.coreset.get("sensitivities") if isinstance(ccs.coreset, dict) else None
        sens = None if sens is None else np.asarray(sens, dtype=np.float64)
        if sens is not None and sens.shape[0] == n_sens and n_sens:
            top = _top(sens, self.coreset_size)
            cl_ind, cl_sens = ids[top], sens[top]
            cl_y = None if classes is None else classes[codes[top]]
        else:
            cl_ind = cl_sens = cl_y = None
        return (
            dict(
                ind=ids[pos].astype(np.int64, copy=False),
                w=np.asarray(w, dtype=np.float64) if kept_w is None else kept_w,
                n_represents=n_rep,
                sum_orig_weights=sum_orig_weights,
                cl_ind=cl_ind,
                cl_sens=cl_sens,
                cl_y=cl_y,
            ),
            rows,
            ids,
            at,
        )

    def _join_block(self, height, index):
        """The join block of the parent of node (``height``, ``index``), made by its first child. A slot holds a
        quarter more rows than the coreset size (a per-class minimum may add a few; pages never written cost
        nothing); a node that keeps more writes its rows on their own."""
        key = (height + 1, index // self.leaf_factor)
        with self._lock:
            block = self._blocks.get(key)
            if block is None:
                size = self.coreset_size
                block = self._blocks[key] = _JoinBlock(self.leaf_factor, size + size // 4 + 1, self._block_memory)
        return block

    @staticmethod
    def _rows_at(dset, pos, w):
        fields = [_take(getattr(dset, f, None), pos) for f in _DATASET_FIELDS]
        fields[3] = np.asarray(w, dtype=np.float64)
        return Dataset(*fields)

    # ------------------------------------------------------------ node life
    def _node_key(self, node_id):
        return node_id if not self.key else f"{self.key}{node_id}"

    def _record(self, chunk_node, height, index, children=(), keep_all=False, seq=None, join=False):
        """The record of a sampled chunk node, its selected rows and the ids of the rows it scored."""
        return self._record_at(chunk_node, height, index, children, keep_all, seq, join)[:3]

    def _record_at(self, chunk_node, height, index, children=(), keep_all=False, seq=None, join=False):
        """As `_record`, with the positions in the chunk of the selected rows and their ids as an array (the record
        keeps them in a form of its own)."""
        pieces, rows, ids, at = self._select(chunk_node, height, index, keep_all=keep_all, join=join)
        selected = pieces["ind"]
        rec = TreeNode(node_id=chunk_node.node_id, height=height, index=index, children=list(children), **pieces)
        if isinstance(seq, _SeqRange):
            rec.seq_from, rec.seq_to = seq
        elif seq is not None:
            rec.seq_from = rec.seq_to = seq
        return rec, rows, ids, at, selected

    def _finish_record(self, rec, rows, chunk_node, all_ids, is_leaf, save=True, taken_at=None, selected=None):
        """Validation sample, node model and metadata; a new leaf stores its rows in the data manager
        (a parent's rows are rows of its leaves, so they are stored already). ``taken_at``: the positions in the
        chunk at which ``rows`` were taken, and ``selected`` the record's ids as an array, where the caller has
        them."""
        if is_leaf and self.chunk_sample_ratio:
            rng = self._rng(rec.height, rec.index, salt=1)
            k = int(round(float(self.chunk_sample_ratio) * len(all_ids)))
            rec.sample_ind = np.sort(rng.choice(all_ids, size=k, replace=False)) if k else np.empty(0, np.int64)
        if self.node_train_function is not None and _n_rows(rows):
            given = _matrix_rows(rows)
            rec.model = self.node_train_function(
                given.X, given.y, given.sample_weight, **self.node_train_function_params
            )
        if self.node_metadata_func is not None:
            rec.metadata = self.node_metadata_func(tuple(_matrix_rows(rows)), rec.ind, self.feature_names)
        if is_leaf and save:
            dset, kept = chunk_node.dset, None
            if not self.save_all:  # hand over the stored rows only: the chunk itself can go
                stored = rec.stored_ids(selected=selected)
                fields = [getattr(dset, f, None) for f in _DATASET_FIELDS]
                keep = _stored_positions(rec, dset.ind, taken_at)
                if keep is None:
                    keep = _rows_with_ids(dset.ind, stored)
                    taken = self._selected_rows_are(rows, fields[0], keep)  # then all but their weights are taken
                else:  # the rows were taken at ``keep``: they are the stored rows unless a node function saw them
                    taken = self._rows_unseen(rows)
                fields = [
                    getattr(rows, f) if taken and f != "sample_weight" else _take(value, keep)
                    for f, value in zip(_DATASET_FIELDS, fields)
                ]
                if getattr(fields[0], "dtype", None) == stored.dtype and np.array_equal(fields[0], stored):
                    fields[0] = stored
                    kept = rec.stored_ids(compact=True)  # the manager's map of the node's ids shares the record's
                dset = Dataset(*fields)
            # rows taken for the store or lying in a join block (never written twice) need no copy while queued
            self.data_manager.save_selected_samples_async(
                dset,
                None,
                self._node_key(rec.node_id),
                is_buffer=rec.is_buffer,
                kept_ids=kept,
                fixed_rows=not self.save_all,
            )

    def _selected_rows_are(self, rows, ind, keep):
        """Whether the selected ``rows`` of a leaf are its rows at ``keep`` (every row of their ids, ascending), in
        order: their distinct ids, ascending, are the ids at ``keep``. Not when a node function has seen (and
        might have changed) the selected rows."""
        if not self._rows_unseen(rows):
            return False
        got = np.asarray(rows.ind)
        return len(got) == len(keep) and bool((got[1:] > got[:-1]).all()) and np.array_equal(got, np.asarray(ind)[keep])

    def _rows_unseen(self, rows):
        """Whether the selected ``rows`` (with their ids) are as selected: no node function has seen them."""
        return self.node_train_function is None and self.node_metadata_func is None and rows.ind is not None

    def _set_members(self, rec, dset, ids, coded=None):
        """A leaf stands for the rows ``ids`` of ``dset``: keep their ids, with their labels (in the order of the
        ids) when classifying. Nothing kept refers to the chunk's own arrays, so the chunk can go. ``coded``: the
        labels of the rows ``ids`` as ``(classes, codes)`` where the leaf's coreset has coded them already."""
        ids = np.asarray(ids, dtype=np.int64)
        # a chunk's ids mostly ascend already: then the sort is the identity; an id given twice counts once
        runs = ascending_runs(ids)
        order = None if runs is not None else np.argsort(ids, kind="stable")
        if order is not None:
            order = order[np.concatenate([[True], np.diff(ids[order]) != 0])]
        rec.members = IdRuns(*runs) if runs is not None else IdRuns.from_ids(ids[order])
        rec.member_y = None
        if self.is_classification and coded is not None:
            classes, codes = coded
            rec.member_y = PackedLabels.from_codes(classes, codes if order is None else codes[order])
        elif self.is_classification and dset.y is not None:
            y, ind = np.asarray(dset.y), np.asarray(dset.ind)
            same = len(ind) == len(ids) and np.array_equal(ind, ids)  # no row left out: no look-up
            member_y = y if same else y[_positions(ind, ids)]
            rec.member_y = PackedLabels(member_y if order is None else member_y[order])

    def _seq_of_leaf(self, leaf_index, keep=False):
        """The leaf's (first, last) sequence value from its rows, else the build's one value."""
        with self._lock:
            rows = self._leaf_seq.get(leaf_index) if keep else self._leaf_seq.pop(leaf_index, None)
            if rows is not None:
                return rows
            for start, seq in reversed(self._seq_marks):
                if start <= leaf_index:
                    return seq
        return None

    def _leaf_label_codes(self, chunk_node, ids):
        """``(classes, codes)`` of the labels of a leaf's rows ``ids`` as its selection coreset coded them (the same
        labels: the coreset scored the chunk's labels of those rows), where they are integer or boolean labels of
        the chunk's own type, coded by the coreset base; None elsewhere (the labels are then coded from the
        chunk)."""
        y = getattr(chunk_node.dset, "y", None)
        coreset = getattr(self._coreset_of(chunk_node, self.selection_purpose), "instance", None)
        if (
            not self.is_classification
            or y is None
            or not isinstance(coreset, CoresetBase)
            or type(coreset).y is not CoresetBase.y
        ):
            return None
        classes, codes = coreset.class_codes()
        y_dtype = np.asarray(y).dtype
        if classes is None or len(codes) != len(ids) or classes.dtype != y_dtype or y_dtype.kind not in "iub":
            return None
        return classes, codes

    def _add_leaf(self, chunk_node, leaf_index):
        rec, rows, ids, at, selected = self._record_at(
            chunk_node, 0, leaf_index, seq=self._seq_of_leaf(leaf_index), join=True
        )
        self._set_members(rec, chunk_node.dset, ids, coded=self._leaf_label_codes(chunk_node, ids))
        self._finish_record(rec, rows, chunk_node, ids, is_leaf=True, taken_at=at, selected=selected)
        with self._lock:
            self._place(rec, rows)
            job = self._claim(0, leaf_index // self.leaf_factor)
        if getattr(chunk_node, "release_slot", None) is not None:  # recorded and stored: the next chunk may start
            chunk_node.release_slot()
            # the parents merged below read the records: the chunk goes now, not after them (the next chunk starts
            # beside them)
            chunk_node.dset = None
            chunk_node.coresets = []
        # parents are built outside the lock (leaves of other workers go on); a claimed set of siblings is
        # merged by exactly one thread
        while job is not None:
            height, index, child_ids = job
            made = self._make_parent(height, index, child_ids, join=True)
            with self._lock:
                self._install_parent(made)
                self._claimed.discard((height, index))
                job = self._claim(height, index // self.leaf_factor)

    def _place(self, rec, rows):
        while len(self.levels) <= rec.height:
            self.levels.append({})
        old = self.levels[rec.height].get(rec.index)
        if old is not None and old != rec.node_id:
            self.nodes.pop(old, None)
            self._rows.pop(old, None)
        self.levels[rec.height][rec.index] = rec.node_id
        self.nodes[rec.node_id] = rec
        self._rows[rec.node_id] = rows
        self._changed()

    def _siblings(self, height, parent_index):
        level = self.levels[height] if height < len(self.levels) else {}
        start = parent_index * self.leaf_factor
        ids = [level.get(i) for i in range(start, start + self.leaf_factor)]
        return None if any(i is None for i in ids) else ids

    def _claim(self, height, parent_index):
        """(parent height, position, child ids) when ``leaf_factor`` siblings are complete and their parent is
        neither built nor being built; the caller then builds it."""
        child_ids = self._siblings(height, parent_index)
        if child_ids is None:
            return None
        parent_level = self.levels[height + 1] if height + 1 < len(self.levels) else {}
        key = (height + 1, parent_index)
        if parent_index in parent_level or key in self._claimed:
            return None
        self._claimed.add(key)
        return height + 1, parent_index, child_ids

    def _merged_node(self, union, node_id):
        """The chunk node of joined coreset rows, scored again with their coreset weights (see the module
        docstring): the parent's or the level-0 coreset's rows to sample. Its one-hot encoding keeps the categories
        whose estimated weight may reach the cut as columns (``ChunkNode``'s ``merged``)."""
        return leaf_layer.ChunkNode(
            dset=union, params=self.chunk_params, node_id=node_id, data_manager=self.data_manager, merged=True
        ).build()

    def _make_parent(self, height, index, child_ids, node_id=None, join=False):
        """Join the children's coreset rows and sample them again: the parent's record and rows. With ``join`` (a
        build's merges), the children wrote their rows into this parent's join block, and the parent writes its
        own into its parent's."""
        with self._lock:
            block = self._blocks.pop((height, index), None)
        union = self._union_rows(child_ids, block, merge=True)
        del block  # the union's views keep what they need of it
        chunk_node = self._merged_node(union, node_id)
        del union
        rec, rows, ids = self._record(chunk_node, height, index, children=child_ids, join=join)
        self._aggregate_children(rec, child_ids)
        self._finish_record(rec, rows, chunk_node, ids, is_leaf=False, save=False)
        return rec, rows

    def _install_parent(self, made):
        rec, rows = made
        for cid in rec.children:
            self.nodes[cid].parent = rec.node_id
            self._rows.pop(cid, None)  # merged: read back from the data manager when needed
        # a parent's ids are its own array (a leaf's are shared with the data manager's map of its rows): kept
        # compactly, as every record stays in memory for the life of the tree
        rec.keep_ids_compact()
        self._place(rec, rows)
        return rec

    def _build_parent(self, height, index, child_ids, node_id=None):
        return self._install_parent(self._make_parent(height, index, child_ids, node_id=node_id))

    def _aggregate_children(self, rec, child_ids):
        """A parent represents the rows of its children (not those of its own union)."""
        n_rep, total, seqs = 0, 0.0, []
        for cid in child_ids:
            c = self.nodes[cid]
            n_rep = _add_represents(n_rep, c.n_represents)
            total += c.sum_orig_weights
            seqs += [s for s in (c.seq_from, c.seq_to) if s is not None]
        rec.n_represents, rec.sum_orig_weights = n_rep, total
        rec.seq_from, rec.seq_to = (min(seqs), max(seqs)) if seqs else (None, None)
        rec.cl_ind = rec.cl_sens = rec.cl_y = None

    def _set_buffer(self, chunk_node, save=True):
        """The buffer node: every buffered row, sampled like a leaf but rebuilt whenever they change (``save``: store
        them; a node made when first read finds them stored)."""
        # the buffer's rows are those of the leaf to be cut next
        seq = self._seq_of_leaf(self.layer.chunk_index, keep=True) if self._leaf_seq else self.current_seq
        rec, rows, ids = self._record(chunk_node, -1, 0, seq=seq)
        self._set_members(rec, chunk_node.dset, ids)
        rec.is_buffer = True
        rec.node_id = BUFFER_NODE_ID
        if save:
            self.data_manager.save_selected_samples_async(
                self.layer.buffer, None, self._node_key(BUFFER_NODE_ID), is_buffer=True
            )
            self._stored_buffer = np.asarray(self.layer.buffer.ind)
        with self._lock:
            self.nodes[BUFFER_NODE_ID] = rec
            self._rows[BUFFER_NODE_ID] = rows
            self.buffer_id = BUFFER_NODE_ID
            self._changed()

    def _read_rows(self, node_ids):
        """The selected rows of ``node_ids`` (node id -> rows, as `node_rows` gives them), read in one query."""
        want = ascending_unique(np.concatenate([np.asarray(self.nodes[i].ind, dtype=np.int64) for i in node_ids]))
        stored = self.data_manager.get_by_index(want, with_props=True, with_removed=True)
        ind = np.asarray(stored.ind)
        ascending = strictly_ascending(ind)  # as a manager reads rows by id: one check for every node
        return {
            i: self._rows_at(stored, _positions(ind, self.nodes[i].ind, ascending), self.nodes[i].w) for i in node_ids
        }

    def _union_rows(self, node_ids, block=None, merge=False):
        """The selected rows of ``node_ids`` joined in order: from the join ``block`` their rows were written into,
        where there is one; copied together else (``merge``: rows that only a merge reads, see ``_concat``)."""
        node_ids = list(node_ids)
        unread = [i for i in node_ids if self._rows.get(i) is None]
        read = self._read_rows(unread) if len(unread) > 1 else {}  # one query for every node not in memory
        parts = [read[i] if i in read else self.node_rows(i) for i in node_ids]
        if block is not None and len(parts) == block.n_slots:
            return block.joined(parts)
        memory = self._block_memory if merge else None
        return Dataset(
            *[_concat([getattr(p, f, None) for p in parts], f, mapped=merge, memory=memory) for f in _DATASET_FIELDS]
        )

    def node_rows(self, node_id):
        """The selected rows of a node with their coreset weights as ``sample_weight``."""
        rows = self._rows.get(node_id)
        if rows is not None:
            return rows
        return self._record_rows(self.nodes[node_id])

    def _record_rows(self, rec):
        """The selected rows of the record ``rec``, read back from the data manager, with its coreset weights."""
        stored = self.data_manager.get_by_index(np.asarray(rec.ind, dtype=np.int64), with_props=True, with_removed=True)
        ind = np.asarray(stored.ind)
        pos = _positions(ind, rec.ind)
        return self._rows_at(stored, pos, rec.w)
