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
much) and a level spends its rows where the data's sensitivity mass is, across nodes as within a leaf. (Parents
that sampled the joined rows by the scores kept from their leaves, each child's scaled by the rows it stands
for, were measured against this: their models lost more to a uniform sample, most on unequal clusters.) Like a
binary counter, a stream of n leaves keeps at most ``leaf_factor - 1`` unmerged nodes per height, so memory is
O(log n) nodes of ``coreset_size`` rows. Leaves built on worker threads arrive in any order; each node's random draw is
seeded by (seed, height, position), so the tree does not depend on arrival order.

Rows live in the data manager: every node's selected rows (plus its cleaning candidates and its
validation sample) are stored under the node's id and read back by node when a coreset is asked for.
Rows of nodes that still wait for their siblings are also kept in memory, because the next merge needs
them: during a build each node writes its selected rows into a block that its parent will read, next to its
siblings' rows (see ``_JoinBlock``), so a merge reads its children's rows where they are instead of copying them
together.

Changes: every leaf keeps the ids of all the rows it stands for (``members``, as runs of consecutive ids, which a
chunk's rows mostly are) and, in a classification tree, their labels (packed at as few bits a row as its distinct
labels need), so its counts follow a removal or a new label even of a row its coreset does not hold. A leaf
whose stored rows change is built again from them (its coreset rows can only be re-weighted, unless every row
is stored); its ancestors are merged again. A leaf whose stored rows stay as they were only recounts, and so
do its ancestors.

Levels are counted from the top: level 0 is the head (the unmerged nodes, plus the buffer node that
holds the rows which have not filled a chunk yet); level 1 replaces every head node by its children,
and so on; a head node that is a leaf stays itself. The coreset of level 0 joins the head nodes and, when
there is more than one, samples them once more to ``coreset_size`` rows (the "sum build") in the same way as a
parent: a head that stands for most of the data gets most of the rows, the buffer of a few rows only its share.

The buffer node is made when the tree is first read, not at the end of every build: a stream of partial builds
smaller than a chunk scores the buffer once, not once a call, and stores in the data manager only the rows its
leaves keep, as one build of the same rows does, instead of writing every buffered row and deleting most of them
again when their leaf is cut. Every reader of the tree's records (``nodes``, ``buffer_id``, the methods that read
them, `make_buffer_node`) finds the node made and its rows stored; once they are, the rows that later builds add to
the buffer are stored as they come. Rows of finite numbers only cannot keep a buffer from being scored; a build that
leaves other rows in the buffer (missing or infinite cells, text) scores its node at its end, so that what cannot be
scored fails that build, not a later read.
"""

import copy
import functools
import gc
import mmap
import threading
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

import numpy as np

from veltrane.common import thread_pools
from veltrane.core.array_ops import ascending_positions, ascending_runs
from veltrane.core.tree._members import IdRuns, PackedLabels, narrowest_int
from veltrane.core.tree.utils import is_simple_chunk_size, release_free_memory
from veltrane.data.helpers import FrameRows

BUFFER_NODE_ID = "buffer"
_DATASET_FIELDS = ("ind", "X", "y", "sample_weight", "props", "orig", "orig_target")
_ORIG_FIELDS = ("orig", "orig_target")

__all__ = ["CoresetTree", "TreeNode", "BUFFER_NODE_ID"]


# Leaves from which every new leaf hands the memory its chunk freed back to the system. The C allocator keeps freed
# blocks for reuse, but the records that stay between them leave holes the next chunk's arrays do not fit, so the
# free memory a build holds grows with the chunks it has read (10M rows in 250k-row chunks: peak growth 153 MB, 135
# from here on, against 118 MB at 1M rows). Handing it back costs a few milliseconds a leaf, and the next chunk's
# pages are faulted in afresh: a short build, which holds little of it, does not pay that. From there, every
# TRIM_EVERY-th leaf hands it back: a trim takes every heap's lock while the other workers allocate, and at chunks of
# 50,000 rows one a leaf cost a tenth of the build's time on one worker as on four.
TRIM_FROM_LEAVES = 16
TRIM_EVERY = 4


def _one_blas_thread():
    """Nodes are tall, skinny matrices: their factorisations run faster on one BLAS thread (as in a build)."""
    return thread_pools().limit(limits=1, user_api="blas")


def _leaf_layer():
    from veltrane.core.tree import leaf_layer

    return leaf_layer


def _dataset_cls():
    from veltrane.data.common import Dataset

    return Dataset


def _take(value, pos):
    """Rows ``pos`` of an array-like field (None stays None)."""
    if value is None:
        return None
    if isinstance(value, FrameRows):  # rows of a frame stay so while the build merges them (see `_matrix_rows`)
        return value[pos]
    if hasattr(value, "iloc"):
        return value.iloc[pos]
    return np.asarray(value)[pos] if not hasattr(value, "tocsr") else value.tocsr()[pos]


def _concat(parts, name, mapped=False):
    """Join one field of several datasets (None when every part is None). A field that some parts hold and others
    do not cannot be lined up with the joined rows: that is refused rather than joined out of step. ``mapped``: a
    joined array goes into memory of its own (see ``_mapped_empty``), for rows that only a merge reads."""
    given = [p for p in parts if p is not None]
    if not given:
        return None
    if len(given) != len(parts):
        if name in _ORIG_FIELDS:
            # the original rows are the data manager's to give: rows read back from it come without them
            return None
        raise RuntimeError(f"the rows of the joined nodes disagree on {name}: some of them hold it, others do not")
    parts = given
    if any(isinstance(p, FrameRows) for p in parts):
        return FrameRows.join(parts)
    if hasattr(parts[0], "tocsr"):
        import scipy.sparse as sp

        return sp.vstack(parts).tocsr()
    if hasattr(parts[0], "iloc"):
        import pandas as pd

        return pd.concat(parts)
    parts = [np.asarray(p) for p in parts]
    if mapped and len({(p.dtype, p.shape[1:]) for p in parts}) == 1 and parts[0].ndim:
        out = _mapped_empty((sum(p.shape[0] for p in parts),) + parts[0].shape[1:], parts[0].dtype)
        return np.concatenate(parts, axis=0, out=out)
    return np.concatenate(parts, axis=0)


def _matrix_rows(rows):
    """``rows`` with features of a frame (`FrameRows`, which the leaves and merges of a build read column by column)
    as the object matrix they stand for: what the tree keeps past a build, hands to callbacks or gives out."""
    X = getattr(rows, "X", None)
    return rows._replace(X=np.asarray(X)) if isinstance(X, FrameRows) else rows


def _n_rows(dataset):
    x = dataset.X
    return 0 if x is None else x.shape[0]


# From this size on, numpy asks the kernel for huge pages for an array (see ``_mapped_empty``).
HUGE_PAGE_ARRAY_BYTES = 1 << 22


def _mapped_empty(shape, dtype):
    """An uninitialised array; from ``HUGE_PAGE_ARRAY_BYTES`` on, in an anonymous memory mapping of its own.

    numpy marks an array of that size for huge pages. Where the machine's free memory is fragmented, the first
    write into each 2 MB of such an array waits for the kernel to compact memory: joining two 20,000-row nodes
    (6.4 MB) took 150-470 ms instead of 1 ms in some builds. A mapping of its own takes ordinary pages (about 2 ms
    of page faults for the same rows, whatever the state of memory), a page takes memory only once a row on it is
    written, so rows left unwritten cost nothing, and the mapping goes back to the system whole when the last view
    of it goes."""
    dtype = np.dtype(dtype)
    nbytes = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
    if nbytes < HUGE_PAGE_ARRAY_BYTES or dtype.hasobject:
        return np.empty(shape, dtype)
    # private: a process forked meanwhile gets its own copy of the pages it writes, as with any other memory
    private = {"flags": mmap.MAP_PRIVATE} if hasattr(mmap, "MAP_PRIVATE") else {}
    return np.frombuffer(mmap.mmap(-1, nbytes, **private), dtype=dtype).reshape(shape)


class _JoinBlock:
    """The selected rows of one parent's children, written side by side in the order in which the parent joins
    them, so that the parent reads its children's rows as one block instead of copying them together.

    Each field that is a plain numeric array gets one array of ``n_slots * slot_rows`` rows, made by the first
    child that writes it. The first child (slot 0) writes its rows so that they end at row ``slot_rows``, the second
    from there on: two siblings (the usual leaf factor) always lie side by side, whichever of them is built first
    and whatever the number of rows each keeps (up to ``slot_rows``). A later child writes right after the one
    before it when that one has placed its rows, else from row ``slot * slot_rows`` on. Siblings built on different
    workers write disjoint rows. When every child wrote its rows side by side and kept them, those rows of each
    array are the joined field; else the parent joins the field by copying, as it would without a block. Rows are
    never written twice, so a view of them that outlives the merge (a stored node's rows in the writer's queue)
    stays valid."""

    def __init__(self, n_slots, slot_rows):
        self.n_slots = n_slots
        self.slot_rows = slot_rows
        self.arrays = {}
        self.rows = [None] * n_slots  # the rows each slot's child was given (checked at the join)
        self.starts = [None] * n_slots  # first row of each slot's rows in the block
        self.counts = [0] * n_slots
        self.written = [set() for _ in range(n_slots)]  # fields each child wrote into the block
        self._lock = threading.Lock()

    def _array(self, name, like):
        with self._lock:
            arr = self.arrays.get(name)
            if arr is None:
                arr = _mapped_empty((self.n_slots * self.slot_rows,) + like.shape[1:], like.dtype)
                self.arrays[name] = arr
        return arr if arr.dtype == like.dtype and arr.shape[1:] == like.shape[1:] else None

    def _place(self, slot, n):
        """The first row of ``n`` rows of child ``slot`` (None when they do not fit a slot)."""
        if n > self.slot_rows:
            return None
        with self._lock:
            if slot == 0:
                start = self.slot_rows - n
            elif slot > 1 and self.starts[slot - 1] is not None:
                start = self.starts[slot - 1] + self.counts[slot - 1]
            else:
                start = slot * self.slot_rows
            self.starts[slot], self.counts[slot] = start, n
        return start

    def rows_at(self, slot, dset, pos, w):
        """The rows ``pos`` of ``dset`` weighing ``w`` (as ``CoresetTree._rows_at``), written into ``slot``."""
        n = len(pos)
        start = self._place(slot, n)
        fields = []
        for name in _DATASET_FIELDS:
            value = np.asarray(w, dtype=np.float64) if name == "sample_weight" else getattr(dset, name, None)
            arr = None
            if start is not None and type(value) is np.ndarray and value.ndim >= 1 and not value.dtype.hasobject:
                arr = self._array(name, value)
            if arr is None:
                fields.append(value if name == "sample_weight" else _take(value, pos))
                continue
            out = arr[start:start + n]
            if name == "sample_weight":
                out[...] = value
            else:
                if value.flags.c_contiguous:  # positions are valid; "raise" copies via a buffer
                    np.take(value, pos, axis=0, out=out, mode="clip")
                else:  # np.take would first copy the whole chunk (a frame's columns) into row order
                    out[...] = value[pos]
            self.written[slot].add(name)
            fields.append(out)
        rows = _dataset_cls()(*fields)
        self.rows[slot] = rows
        return rows

    def joined(self, parts):
        """The children's rows ``parts`` (in slot order) joined: block fields where they can be, copies elsewhere."""
        starts, counts = self.starts, self.counts
        whole = all(self.rows[s] is parts[s] and starts[s] is not None for s in range(self.n_slots)) and all(
            starts[s] == starts[s - 1] + counts[s - 1] for s in range(1, self.n_slots))
        out = []
        for name in _DATASET_FIELDS:
            if whole and all(name in self.written[s] for s in range(self.n_slots)):
                out.append(self.arrays[name][starts[0]:starts[-1] + counts[-1]])
            else:
                out.append(_concat([getattr(p, name, None) for p in parts], name, mapped=True))
        return _dataset_cls()(*out)


def _plain(value):
    """JSON-safe copy of nested values (numpy scalars and arrays become Python values)."""
    if isinstance(value, dict):
        return {_plain(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, (np.ndarray, np.generic)):
        return value.tolist()
    return value


def _add_represents(a, b):
    """Sum of two row counts: ints, or dicts of counts per class label."""
    if isinstance(a, dict) or isinstance(b, dict):
        out = dict(a or {}) if isinstance(a, dict) else {}
        for k, v in (b or {}).items() if isinstance(b, dict) else ():
            out[k] = out.get(k, 0) + v
        return out
    return (a or 0) + (b or 0)


@dataclass
class TreeNode:
    """In-memory record of one tree node (rows themselves live in the data manager).

    ``ind``/``w``: selected row ids (a parent's in int32 while they fit) and their coreset weights.
    ``n_represents``: rows below the node (a dict per class label for classification trees).
    ``cl_ind``/``cl_sens``/``cl_y``: the rows of highest sensitivity below a leaf, the candidates of cleaning.
    ``sample_ind``: a random share of a leaf's rows kept for validation. ``members``/``member_y`` (leaves only): the
    ids of every row the leaf stands for (an :class:`IdRuns`) and, in a classification tree, their labels in the
    order of the ids (a :class:`PackedLabels`); ``n_represents`` counts them.
    """

    node_id: str
    height: int
    index: int
    ind: np.ndarray
    w: np.ndarray
    n_represents: Any = 0
    sum_orig_weights: float = 0.0
    seq_from: Any = None
    seq_to: Any = None
    children: List[str] = field(default_factory=list)
    parent: Optional[str] = None
    is_buffer: bool = False
    cl_ind: Optional[np.ndarray] = None
    cl_sens: Optional[np.ndarray] = None
    cl_y: Optional[np.ndarray] = None
    sample_ind: Optional[np.ndarray] = None
    members: Optional[IdRuns] = None
    member_y: Optional[PackedLabels] = None
    metadata: Any = None
    model: Any = None

    def stored_ids(self):
        """Ids of the rows the data manager keeps for this node."""
        parts = [self.ind]
        for extra in (self.cl_ind, self.sample_ind):
            if extra is not None and len(extra):
                parts.append(extra)
        return np.unique(np.concatenate(parts)) if len(parts) > 1 else self.ind

    _ARRAYS = ("ind", "w", "cl_ind", "cl_sens", "cl_y", "sample_ind", "member_y")

    def to_dict(self, arrays=None):
        """The node's fields; with ``arrays`` (a function of one array), each array field is what it returns."""
        out = {}
        for name in self.__dataclass_fields__:
            if name == "model":
                continue
            out[name] = getattr(self, name)
        if self.members is not None:  # saved as [start, stop) pairs
            out["members"] = {"runs": self.members.pairs().tolist() if arrays is None
                              else arrays(self.members.pairs().reshape(-1))}
        if self.member_y is not None:  # saved as the labels themselves
            out["member_y"] = self.member_y.values()
        for name in ("seq_from", "seq_to"):  # a date as its ISO text, marked as such
            if hasattr(out[name], "isoformat") and not isinstance(out[name], str):
                out[name] = {"timestamp": out[name].isoformat()}
        if arrays is not None:
            for name in self._ARRAYS:
                if isinstance(out[name], np.ndarray):
                    out[name] = arrays(out[name])
        return out

    @classmethod
    def from_dict(cls, state):
        state = dict(state)
        for name in cls._ARRAYS:
            if state.get(name) is not None:
                state[name] = np.asarray(state[name])
        state["ind"] = np.asarray(state.get("ind", []), dtype=np.int64) if state.get("ind") is not None else np.empty(0, np.int64)
        if state.get("children"):  # a parent holds its ids as it did when built
            state["ind"] = narrowest_int(state["ind"], at_least=np.int32)
        state["w"] = np.asarray(state.get("w", []), dtype=np.float64) if state.get("w") is not None else np.empty(0)
        if state.get("members") is not None:
            state["members"] = IdRuns.from_pairs(state["members"]["runs"])
        if state.get("member_y") is not None:
            state["member_y"] = PackedLabels(state["member_y"])
        for name in ("seq_from", "seq_to"):
            if isinstance(state.get(name), dict) and "timestamp" in state[name]:
                import pandas as pd

                state[name] = pd.Timestamp(state[name]["timestamp"])
        return cls(**{k: v for k, v in state.items() if k in cls.__dataclass_fields__})


class CoresetTree:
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
        self._seq_marks = []
        self._leaf_seq = {}  # leaf index -> (first, last) sequence value of its rows, while it is being cut
        self.seen = np.empty(0, np.int64)
        self.emptied = False  # built, then every row removed (no node is left): not a tree never built

    # ------------------------------------------------------------------ buffer node made when first read
    _buffer_pending = False  # the buffer holds rows whose node is not made yet (see `make_buffer_node`)
    _unplain_rows = False  # this build left rows in the buffer that are not finite numbers only (see `finish`)

    @property
    def nodes(self) -> Dict[str, TreeNode]:
        """The node records by id (the buffer node among them once there are buffered rows)."""
        if self._buffer_pending:
            self.make_buffer_node()
        return self._nodes

    @nodes.setter
    def nodes(self, value):
        self._nodes = value

    @property
    def buffer_id(self) -> Optional[str]:
        """The buffer node's id, None without buffered rows."""
        if self._buffer_pending:
            self.make_buffer_node()
        return self._buffer_id

    @buffer_id.setter
    def buffer_id(self, value):
        self._buffer_id = value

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
                    for _ in self.layer.process([], create_buffer=True, is_classification=self.is_classification,
                                                after_create_leaf_node=functools.partial(self._after_create_leaf_node,
                                                                                         save_buffer=False)):
                        pass
            except BaseException:
                self._buffer_pending = True
                raise

    def _store_buffer(self):
        """Store the buffered rows as the buffer node (the rows it held stored already are not written again)."""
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
        csp = _leaf_layer().ChunkSensitivitiesParams
        return [
            csp(coreset_params=dict(params), coreset_cls=self.coreset_cls, coreset_size=self.coreset_size, chunk_id=purpose)
            for purpose, params in self.coreset_params.items()
        ]

    @property
    def layer(self):
        """The tree's chunk layer, created on first use."""
        if self._layer is None:
            self._layer = _leaf_layer().ChunkLayer(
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
        chunk = self.chunk_size if self.chunk_size and self.chunk_size > 0 else None
        if isinstance(size, (float, np.floating)) and 0.0 < size <= 1.0:
            base = chunk or self._rows_per_leaf()
            if base:
                return max(1, int(round(size * base)))
        from veltrane.core.common import default_coreset_size

        n = chunk or self._rows_per_leaf() or self.n_instances
        return max(1, default_coreset_size(n_classes=self.n_classes, n_features=self.n_features, n_instances=n)["coreset_size"])

    def _rows_per_leaf(self):
        bp = self.build_params or {}
        return bp.get("number_of_samples") or None

    def update_build_params(self):
        """Called by the chunk layer after a dataset entered its buffer: note the data's shape."""
        bp = self.layer.build_params
        if bp:
            self.build_params = bp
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
            from veltrane.common import ThreadPoolManager

            wait_for_room = getattr(ThreadPoolManager(), "wait_for_room", None)
            if wait_for_room is not None:
                wait_for_room()
        if not self._unplain_rows and not _finite_numbers(dataset, self._rows_left_in_buffer(dataset)):
            self._unplain_rows = True
        first = self.layer.chunk_index
        for _ in self.layer.process(
            [dataset], create_buffer=False, is_classification=self.is_classification,
            after_create_leaf_node=self._after_create_leaf_node,
        ):
            pass
        if self.layer.chunk_index != first:
            # chunks cut by the layer can stay in reference cycles (closures of the cutting generator) until the
            # cycle collector runs: collect the young generations so memory stays at a few chunks
            gc.collect(1)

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
            cuts = [(first + j, max(0, j * cs - held), min(n, (j + 1) * cs - held))
                    for j in range((held + n - 1) // cs + 1)]
        import pandas as pd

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

    def finish(self, create_buffer=True):
        """End a build: wait for leaves on the worker pool (re-raising their errors); the rows that did not fill a
        chunk become the buffer node when the tree is first read (see the module docstring).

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
        self._kept_rows_as_matrices()
        if cut > 1:
            # the chunks are gone: what the C allocator kept of them (in the arenas of every worker thread as in the
            # main one) goes back to the system, not only what the next leaves would have reused. The memory of one
            # chunk is kept for the next: a stream of partial builds joins its batches into a chunk each time, and
            # pages handed back were faulted in again by the next join (a tenth of such a build's time)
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
            floats = {j: X[:, j].astype(np.float64) for j in range(X.shape[1])
                      if X.shape[0] and all(type(v) is float for v in X[:, j])}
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
        from veltrane.common import ThreadPoolManager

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
                trim = (self._leaves_untrimmed >= TRIM_EVERY and bool(self.levels)
                        and len(self.levels[0]) >= TRIM_FROM_LEAVES)
                if trim:
                    self._leaves_untrimmed = 0
            if trim:
                release_free_memory()

    def _changed(self):
        self._version += 1
        self._sum_cache = None

    # ------------------------------------------------------------ selection
    def _rng(self, height, index, salt=0):
        return np.random.default_rng([self.random_state, height + 1, index, salt])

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
        """Sample a built chunk node; returns the pieces of its record and its selected rows (with ``join``,
        written into its parent's join block)."""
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
        if distinct:
            pos = np.asarray(coreset.idxs, dtype=np.intp)
            w = np.asarray(coreset.weights, dtype=np.float64)
        elif keep_all or n_sens <= self.coreset_size:
            pos = np.arange(n_sens)
            w = np.ones(n_sens) if coreset.w is None else np.asarray(coreset.w, dtype=np.float64)
        else:
            pos, w = coreset.sample(coreset_size=self.coreset_size, random_state=self._rng(height, index),
                                    **self._sample_kwargs())
        sum_orig_weights = float(n_sens) if coreset.w is None else float(np.asarray(coreset.w, dtype=np.float64).sum())
        classes, codes = coreset.class_codes() if self.is_classification else (None, None)
        if classes is not None:
            cnt = np.bincount(codes, minlength=len(classes))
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
        return dict(ind=ids[pos].astype(np.int64), w=np.asarray(w, dtype=np.float64), n_represents=n_rep,
                    sum_orig_weights=sum_orig_weights, cl_ind=cl_ind, cl_sens=cl_sens, cl_y=cl_y), rows, ids

    def _join_block(self, height, index):
        """The join block of the parent of node (``height``, ``index``), made by its first child. A slot holds a
        quarter more rows than the coreset size (a per-class minimum may add a few; pages never written cost
        nothing); a node that keeps more writes its rows on their own."""
        key = (height + 1, index // self.leaf_factor)
        with self._lock:
            block = self._blocks.get(key)
            if block is None:
                size = self.coreset_size
                block = self._blocks[key] = _JoinBlock(self.leaf_factor, size + size // 4 + 1)
        return block

    @staticmethod
    def _rows_at(dset, pos, w):
        fields = [_take(getattr(dset, f, None), pos) for f in _DATASET_FIELDS]
        fields[3] = np.asarray(w, dtype=np.float64)
        return _dataset_cls()(*fields)

    # ------------------------------------------------------------ node life
    def _node_key(self, node_id):
        return node_id if not self.key else f"{self.key}{node_id}"

    def _record(self, chunk_node, height, index, children=(), keep_all=False, seq=None, join=False):
        pieces, rows, ids = self._select(chunk_node, height, index, keep_all=keep_all, join=join)
        rec = TreeNode(node_id=chunk_node.node_id, height=height, index=index, children=list(children), **pieces)
        if isinstance(seq, _SeqRange):
            rec.seq_from, rec.seq_to = seq
        elif seq is not None:
            rec.seq_from = rec.seq_to = seq
        return rec, rows, ids

    def _finish_record(self, rec, rows, chunk_node, all_ids, is_leaf, save=True):
        """Validation sample, node model and metadata; a new leaf stores its rows in the data manager
        (a parent's rows are rows of its leaves, so they are stored already)."""
        if is_leaf and self.chunk_sample_ratio:
            rng = self._rng(rec.height, rec.index, salt=1)
            k = int(round(float(self.chunk_sample_ratio) * len(all_ids)))
            rec.sample_ind = np.sort(rng.choice(all_ids, size=k, replace=False)) if k else np.empty(0, np.int64)
        if self.node_train_function is not None and _n_rows(rows):
            given = _matrix_rows(rows)
            rec.model = self.node_train_function(given.X, given.y, given.sample_weight,
                                                 **self.node_train_function_params)
        if self.node_metadata_func is not None:
            rec.metadata = self.node_metadata_func(tuple(_matrix_rows(rows)), rec.ind, self.feature_names)
        if is_leaf and save:
            dset = chunk_node.dset
            if not self.save_all:  # hand over the stored rows only: the chunk itself can go
                stored = rec.stored_ids()
                keep = _rows_with_ids(dset.ind, stored)
                fields = [getattr(dset, f, None) for f in _DATASET_FIELDS]
                taken = self._selected_rows_are(rows, fields[0], keep)  # then all but their weights are taken
                fields = [getattr(rows, f) if taken and f != "sample_weight" else _take(value, keep)
                          for f, value in zip(_DATASET_FIELDS, fields)]
                if getattr(fields[0], "dtype", None) == stored.dtype and np.array_equal(fields[0], stored):
                    fields[0] = stored  # the manager's map of each node's ids then shares the record's array
                dset = _dataset_cls()(*fields)
            self.data_manager.save_selected_samples_async(dset, None, self._node_key(rec.node_id),
                                                          is_buffer=rec.is_buffer)

    def _selected_rows_are(self, rows, ind, keep):
        """Whether the selected ``rows`` of a leaf are its rows at ``keep`` (every row of their ids, ascending), in
        order: their distinct ids, ascending, are the ids at ``keep``. Not when a node function has seen (and
        might have changed) the selected rows."""
        if self.node_train_function is not None or self.node_metadata_func is not None or rows.ind is None:
            return False
        got = np.asarray(rows.ind)
        return (len(got) == len(keep) and bool((got[1:] > got[:-1]).all())
                and np.array_equal(got, np.asarray(ind)[keep]))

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
        from veltrane.core.coreset._base import CoresetBase

        y = getattr(chunk_node.dset, "y", None)
        coreset = getattr(self._coreset_of(chunk_node, self.selection_purpose), "instance", None)
        if not self.is_classification or y is None or not isinstance(coreset, CoresetBase) \
                or type(coreset).y is not CoresetBase.y:
            return None
        classes, codes = coreset.class_codes()
        y_dtype = np.asarray(y).dtype
        if classes is None or len(codes) != len(ids) or classes.dtype != y_dtype or y_dtype.kind not in "iub":
            return None
        return classes, codes

    def _add_leaf(self, chunk_node, leaf_index):
        rec, rows, ids = self._record(chunk_node, 0, leaf_index, seq=self._seq_of_leaf(leaf_index), join=True)
        self._set_members(rec, chunk_node.dset, ids, coded=self._leaf_label_codes(chunk_node, ids))
        self._finish_record(rec, rows, chunk_node, ids, is_leaf=True)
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
        return _leaf_layer().ChunkNode(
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
        # a parent's ids are its own array (a leaf's are shared with the data manager's map of its rows): kept in
        # four bytes an id while they fit, as every record stays in memory for the life of the tree
        rec.ind = narrowest_int(rec.ind, at_least=np.int32)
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
            self.data_manager.save_selected_samples_async(self.layer.buffer, None, self._node_key(BUFFER_NODE_ID),
                                                          is_buffer=True)
            self._stored_buffer = np.asarray(self.layer.buffer.ind)
        with self._lock:
            self.nodes[BUFFER_NODE_ID] = rec
            self._rows[BUFFER_NODE_ID] = rows
            self.buffer_id = BUFFER_NODE_ID
            self._changed()

    def _union_rows(self, node_ids, block=None, merge=False):
        """The selected rows of ``node_ids`` joined in order: from the join ``block`` their rows were written into,
        where there is one; copied together else (``merge``: rows that only a merge reads, see ``_concat``)."""
        node_ids = list(node_ids)
        unread = [i for i in node_ids if self._rows.get(i) is None]
        read = {}
        if len(unread) > 1:  # one query for the rows of every node not in memory
            want = np.unique(np.concatenate([np.asarray(self.nodes[i].ind, dtype=np.int64) for i in unread]))
            stored = self.data_manager.get_by_index(want, with_props=True, with_removed=True)
            ind = np.asarray(stored.ind)
            for i in unread:
                rec = self.nodes[i]
                read[i] = self._rows_at(stored, _positions(ind, rec.ind), rec.w)
        parts = [read[i] if i in read else self.node_rows(i) for i in node_ids]
        if block is not None and len(parts) == block.n_slots:
            return block.joined(parts)
        return _dataset_cls()(*[_concat([getattr(p, f, None) for p in parts], f, mapped=merge) for f in _DATASET_FIELDS])

    def node_rows(self, node_id):
        """The selected rows of a node with their coreset weights as ``sample_weight``."""
        rows = self._rows.get(node_id)
        if rows is not None:
            return rows
        rec = self.nodes[node_id]
        stored = self.data_manager.get_by_index(np.asarray(rec.ind, dtype=np.int64), with_props=True, with_removed=True)
        ind = np.asarray(stored.ind)
        pos = _positions(ind, rec.ind)
        return self._rows_at(stored, pos, rec.w)

    # ------------------------------------------------------------ structure
    def _leaf_ids(self, with_buffer=True):
        ids = [self.levels[0][i] for i in sorted(self.levels[0])] if self.levels else []
        if with_buffer and self.buffer_id is not None:
            ids.append(self.buffer_id)
        return ids

    def heads(self):
        """The unmerged nodes in leaf order (tallest first within a position), without the buffer."""
        out = []
        for h in range(len(self.levels) - 1, -1, -1):
            for i in sorted(self.levels[h]):
                rec = self.nodes[self.levels[h][i]]
                if rec.parent is None:
                    out.append(rec)
        out.sort(key=lambda r: r.index * (self.leaf_factor ** r.height))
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
        total = sum(len(self.nodes[self.buffer_id].ind) if h < 0 else len(self.nodes[self.levels[h][i]].ind)
                    for h, i in indexes)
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
            return r.seq_from is not None and a <= r.seq_from and r.seq_to <= b and \
                all(inside(self.nodes[c]) for c in r.children)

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
            from veltrane.utils import user_warning

            user_warning(f"The sequence range {a} to {b} ends inside {len(across)} leaf(s), taken whole: their rows "
                         f"run from {min(r.seq_from for r in across)} to {max(r.seq_to for r in across)}. Chunk by "
                         f"the sequence column (chunk_by=<its name>) for leaves that a range takes exactly.")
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
        that asks for it (a fit after a build) finds it made. A merge that fails here leaves nothing kept: the call
        that asks for the coreset meets the error."""
        with self._lock:
            if not self.nodes:
                return
            try:
                self._sum_build()
            except Exception:  # made again, and raised, where the coreset is asked for
                self._sum_cache = None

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
            else:
                rows, n_rep = self._join(self._level_nodes(level))
        rows = _matrix_rows(rows)
        return {
            "ind": np.asarray(rows.ind) if rows.ind is not None else None,
            "X": rows.X,
            "y": rows.y,
            "w": np.asarray(rows.sample_weight, dtype=np.float64),
            "n_represents": n_rep,
            "props": rows.props,
        }

    def _join(self, ids):
        if not ids:
            empty = _dataset_cls()(np.empty(0, np.int64), np.empty((0, self.n_features or 0)), None, np.empty(0))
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

    # ------------------------------------------------------------ changes
    def affected_nodes(self, ids):
        """Leaves whose stored rows include any of ``ids``, and the buffer node when it holds any of them."""
        ids = np.asarray(ids)
        buffered = self._layer.buffer.ind if self._layer is not None and self._layer.has_buffer() else ()
        return [nid for nid in self._leaf_ids()
                if np.isin(buffered if self.nodes[nid].is_buffer else self.nodes[nid].stored_ids(), ids).any()]

    def unknown_ids(self, ids):
        """The ids of ``ids`` that are rows of no leaf and not buffered (removed ones included); none can be
        named when a leaf does not know its rows (a tree saved before leaves kept them)."""
        ids = np.asarray(ids)
        leaves = [self.nodes[nid] for nid in self._leaf_ids() if not self.nodes[nid].is_buffer]
        if any(r.members is None for r in leaves):
            return ids[:0]
        known = np.zeros(len(ids), bool)
        for rec in leaves:
            known |= rec.members.holds(ids)
        if self._layer is not None and self._layer.has_buffer():
            known |= np.isin(ids, self._layer.buffer_ids())
        return ids[~known]

    def known_ids(self, ids):
        """The ids of ``ids`` that are rows of a leaf or buffered (none when a leaf does not know its rows)."""
        ids = np.asarray(ids)
        if any(self.nodes[nid].members is None for nid in self._leaf_ids() if not self.nodes[nid].is_buffer):
            return ids[:0]
        return np.setdiff1d(ids, self.unknown_ids(ids))

    def repeated_ids(self):
        """Ids that more than one leaf, or a leaf and the buffer, stand for (found by the leaves' runs of ids: runs
        sorted by their first id overlap where an id repeats)."""
        # the buffered rows are read from the buffer: a check after every build does not make the buffer node
        runs = [self._nodes[nid].members for nid in self._leaf_ids(with_buffer=False)
                if not self._nodes[nid].is_buffer and self._nodes[nid].members is not None]
        if self._layer is not None and self._layer.has_buffer():
            runs.append(IdRuns.from_ids(self._layer.buffer_ids()))
        if len(runs) < 2:
            return []
        starts = np.concatenate([r.starts for r in runs])
        lasts = np.concatenate([r._lasts() for r in runs])
        order = np.argsort(starts, kind="stable")
        starts, lasts = starts[order], lasts[order]
        return starts[1:][starts[1:] <= np.maximum.accumulate(lasts)[:-1]].tolist()

    def remove_rows(self, ids):
        """Rows ``ids`` leave the tree: the buffer and the leaves that hold them change, then their ancestors."""
        self._change_members(ids)
        self.rebuild_nodes(self.affected_nodes(ids), drop_ids=ids)

    def update_rows(self, ids, X=None, y=None):
        """Rows ``ids`` (already replaced in the data manager) take the features ``X`` and/or targets ``y``: the
        buffer's copy of them changes, leaf counts follow new labels, the nodes that hold them are rebuilt."""
        self.make_buffer_node()  # from the rows before the change, which then rebuilds it
        layer = self.layer
        if layer.has_buffer():
            layer.update_buffer(ids, X, y)
        if y is not None:
            self._change_members(ids, y)
        self.rebuild_nodes(self.affected_nodes(ids))

    def _restore_count_keys(self):
        """Saved counts per class are keyed by text (a JSON object's keys): give them back the labels the leaves
        keep, so that counts read back and counts made later add up."""
        labels = [r.member_y.classes for r in self.nodes.values() if r.member_y is not None and len(r.member_y)]
        if not labels:
            return
        import pandas as pd
        from veltrane.core.helpers import label_key_map

        keys = label_key_map(pd.unique(np.concatenate(labels)))
        for rec in self.nodes.values():
            if isinstance(rec.n_represents, dict):
                rec.n_represents = {keys.get(k, k): v for k, v in rec.n_represents.items()}

    def _member_counts(self, rec):
        if rec.member_y is None:
            return len(rec.members)
        labels, counts = rec.member_y.counts()
        return {_plain(k): int(v) for k, v in zip(labels, counts)}

    def _change_members(self, ids, y=None):
        """Rows ``ids`` leave the leaves that stand for them (``y`` None) or take the labels ``y``; the counts of
        those leaves and of their ancestors follow (the buffer node is rebuilt from the buffer instead)."""
        ids = np.asarray(ids, dtype=np.int64)
        y = None if y is None else np.asarray(y)
        parents = set()
        with self._lock:
            for nid in self._leaf_ids():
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
                        rec.member_y = PackedLabels(rec.member_y.values()[keep])
                    rec.members = rec.members.without(ids[hit])
                elif rec.member_y is not None:
                    rec.member_y = PackedLabels(_with_values(rec.member_y.values(), rec.members.positions(ids[hit]),
                                                             y[hit]))
                else:
                    continue
                rec.n_represents = self._member_counts(rec)
                if rec.parent is not None:
                    parents.add(rec.parent)
            while parents:  # ancestors count their children again, one height at a time
                nxt = set()
                for pid in parents:
                    rec = self.nodes[pid]
                    rec.n_represents = 0
                    for c in rec.children:
                        rec.n_represents = _add_represents(rec.n_represents, self.nodes[c].n_represents)
                    if rec.parent is not None:
                        nxt.add(rec.parent)
                parents = nxt
            self._changed()

    def rebuild_nodes(self, node_ids, drop_ids=None):
        """Rebuild leaves (from the rows the data manager keeps for them, without ``drop_ids``) and every
        ancestor of them; nodes elsewhere in the tree are untouched."""
        drop = None if drop_ids is None else np.asarray(drop_ids)
        parents = set()
        with self._lock, _one_blas_thread():
            for nid in node_ids:
                rec = self.nodes[nid]
                if rec.is_buffer:
                    layer = self.layer
                    if drop is not None:
                        layer.remove_from_buffer(drop)
                    if layer.has_buffer():
                        for _ in layer.process([], create_buffer=True, is_classification=self.is_classification,
                                               after_create_leaf_node=self._after_create_leaf_node):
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
                    self._rows.pop(nid, None)
                    dset = self.node_rows(nid)
                    keep_all = True  # a leaf's coreset rows can only be re-weighted, not re-sampled
                ind = np.asarray(dset.ind)
                keep = np.ones(len(ind), bool) if drop is None else ~np.isin(ind, drop)
                if rec.members is not None:  # rows removed before are stored still (a manager may only mark them)
                    keep &= rec.members.holds(ind)
                if not keep.all():
                    dset = _dataset_cls()(*[_take(getattr(dset, f, None), np.flatnonzero(keep)) for f in _DATASET_FIELDS])
                new = self._rebuild_leaf(rec, dset, keep_all)
                if new.parent is not None:
                    parents.add(new.parent)
            self._rebuild_ancestors(parents)

    def _rebuild_leaf(self, rec, dset, keep_all):
        chunk_node = _leaf_layer().ChunkNode(dset=dset, params=self.chunk_params, node_id=rec.node_id,
                                             data_manager=self.data_manager).build()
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
        self._rows.pop(new.node_id, None) if new.parent is not None else None
        return new

    def _rebuild_ancestors(self, parent_ids):
        while parent_ids:
            nxt = set()
            for pid in sorted(parent_ids, key=lambda p: self.nodes[p].height):
                old = self.nodes[pid]
                children = list(old.children)
                for c in children:
                    self._rows.pop(c, None)
                new = self._build_parent(old.height, old.index, children, node_id=old.node_id)
                new.parent = old.parent
                if old.parent is not None:
                    self._rows.pop(new.node_id, None)
                    nxt.add(old.parent)
            parent_ids = nxt

    # ------------------------------------------------------------ state
    def snapshot(self):
        """The tree's in-memory state as it is now, for `restore`: its records are copied (a change replaces their
        fields, never writes into their arrays), the rows and the buffer it keeps are shared."""
        state = {k: v for k, v in self.__dict__.items() if k not in ("_lock", "_blocks")}
        state["_nodes"] = {nid: copy.copy(rec) for nid, rec in self._nodes.items()}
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
        layer_state = state.pop("_layer_state", None)
        with self._lock:
            self.__dict__.update(state)
            # join blocks may hold rows of nodes now gone: parents made from here on join their children by copying
            self._blocks = {}
            if self._layer is not None and layer_state is not None:
                self._layer.__dict__.update(layer_state)
                self._layer._in_flight = 0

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
                stored = self.data_manager.get_by_index(want, with_props=True, with_removed=True)
                pos = _positions(np.asarray(stored.ind), want)
                self.layer.set_buffer(_dataset_cls()(*[_take(getattr(stored, f, None), pos) for f in _DATASET_FIELDS]))
            if self.buffer_id is not None:
                self._rows[self.buffer_id] = self.node_rows(self.buffer_id)
        except KeyError as e:  # the data and the tree's records do not belong together
            raise RuntimeError("the stored data lacks rows that the tree names: " + str(e.args[0])) from e
        self._changed()
        return self


def _finite_numbers(dataset, last):
    """Whether the ``last`` rows of ``dataset`` hold finite numbers only: features, targets (or texts) and weights."""
    if not last:
        return True
    X = dataset.X
    if not isinstance(X, np.ndarray) or X.dtype.kind not in "biuf" or not _all_finite(X[-last:]):
        return False
    for values in (dataset.y, getattr(dataset, "sample_weight", None)):
        if values is None:
            continue
        values = np.asarray(values)[-last:]
        if values.dtype.kind in "US":
            continue
        if values.dtype.kind not in "biuf" or not np.isfinite(values).all():
            return False
    return True


def _all_finite(X):
    """Whether every value of the number array ``X`` is finite: a sum is (one pass, no temporary), unless a value
    is missing or infinite, or the sum overflows (then every value is looked at)."""
    if X.dtype.kind != "f":
        return True
    with np.errstate(over="ignore", invalid="ignore"):
        if np.isfinite(np.add.reduce(X, axis=None)):
            return True
    return bool(np.isfinite(X).all())


def _starts_with(ind, head):
    """Whether the identifiers ``ind`` begin with ``head`` (a buffer that only grew)."""
    return ind is head or (len(ind) >= len(head) and np.array_equal(ind[:len(head)], head))


def _top(values, k):
    """Positions of the ``k`` largest values, largest first (ties: earlier first)."""
    if k < len(values):
        part = np.argpartition(-values, k - 1)[:k]
        part.sort()
        return part[np.argsort(-values[part], kind="stable")]
    return np.argsort(-values, kind="stable")


def _with_values(values, at, new):
    """A copy of ``values`` with ``new`` at positions ``at`` (object dtype when the two kinds do not mix)."""
    try:
        dtype = np.result_type(values, new)
    except TypeError:
        dtype = object
    out = values.astype(dtype, copy=True)
    out[at] = new
    return out


def _rows_with_ids(ind, wanted):
    """Ascending positions of the rows of ``ind`` whose id is in ``wanted`` (``flatnonzero(isin(ind, wanted))``):
    by binary search when the ids are integers that ascend strictly, as a chunk's rows mostly do, else by ``isin``."""
    ind, wanted = np.asarray(ind), np.asarray(wanted)
    n = len(ind)
    if ind.ndim == 1 and ind.dtype == np.int64 and wanted.dtype == np.int64:
        at = ascending_positions(ind, wanted)  # both ascend (a leaf's ids and the ids it stores): one merge pass
        if at is not None:
            return at
    ascending = ind.ndim == 1 and n > 1 and ind.dtype.kind in "iu" and wanted.dtype == ind.dtype
    if not (ascending and (ind[1:] > ind[:-1]).all()):
        return np.flatnonzero(np.isin(ind, wanted))
    at = np.searchsorted(ind, wanted)
    found = at < n
    at = at[found]
    at = at[ind[at] == wanted[found]]
    return at if (at[1:] > at[:-1]).all() else np.unique(at)


def _positions(ind, wanted):
    """Positions in ``ind`` of every id of ``wanted`` (all must be present)."""
    ind = np.asarray(ind)
    wanted = np.asarray(wanted)
    order = np.argsort(ind, kind="stable")
    at = np.searchsorted(ind, wanted, sorter=order)
    at = np.clip(at, 0, max(len(ind) - 1, 0))
    pos = order[at] if len(ind) else np.empty(0, np.intp)
    if len(wanted) and (len(ind) == 0 or not np.array_equal(ind[pos], wanted)):
        missing = np.setdiff1d(wanted, ind)
        raise KeyError("rows of a tree node are missing from the data manager (ids %s%s)"
                       % (missing[:5].tolist(), " ..." if len(missing) > 5 else ""))
    return pos


class _SeqRange(tuple):
    """The first and last sequence value of a leaf's rows (a plain tuple may be one chunk-by key)."""


def _scalar(value):
    """A numpy scalar as Python's own (a date as a pandas timestamp), so ranges compare and save plainly."""
    if isinstance(value, np.datetime64):
        import pandas as pd

        return pd.Timestamp(value)
    return value.item() if isinstance(value, np.generic) else value


def _like(value, example):
    """Convert a text bound to a timestamp when the tree's sequence values are timestamps."""
    try:
        import pandas as pd

        if isinstance(example, (pd.Timestamp, np.datetime64)) and not isinstance(value, pd.Timestamp):
            return pd.Timestamp(value)
    except (ValueError, TypeError):
        pass
    return value
