# cython: boundscheck=True, wraparound=True
"""The leaf layer of the coreset tree: a stream of datasets becomes leaf nodes.

Rows gather in a buffer (`ChunkLayer`); every full chunk is cut off its front and becomes a `ChunkNode`, which
pre-processes its rows with `DataAutoProcessor` and computes the sensitivities of every configured coreset. Nodes
are built on the calling thread, or on the shared worker pool when the data manager asks for more than one job
(they then reach the tree through its callback): ``n_jobs`` chunks at most are built at a time and ``CHUNKS_AHEAD``
more wait cut and ready, so ``n_jobs`` workers build leaves whatever the size of the pool, and the chunks held in
memory stay few. A chunk's place among the chunks in flight is given back once the tree has recorded its leaf and
handed its rows to storage (`ChunkNode.release_slot`), so the next chunk is cut while the tree merges parents on that
worker; its worker is given back when its task ends, parents merged. Sampling, recording and merging take the
interpreter lock for many short steps, so more threads building than ``n_jobs`` would only make them all wait for it
(see bench/NOTES.md). After the last dataset the rows left over become the buffer node.
"""

import itertools
import sys
import threading
import time
import weakref
from dataclasses import dataclass
from typing import Any, Iterator  # no-cython-lint (Iterator: a text annotation)
from uuid import uuid4

import numpy as np
import pandas as pd
from scipy import sparse

from veltrane.utils import colored
from veltrane._params import CategoricalEncoding
from veltrane.core.tree.utils import evaluate_max_batch_size
from veltrane.core.helpers import align_arrays_by_key
from veltrane.core._cells import filter_missing_and_inf
from veltrane.data.common import SPARSE_THRESHOLD, Dataset, length_mismatch
from veltrane.data.helpers import FrameRows
from veltrane.core.tree import utils
from veltrane.core.tree._rows import _concat, _mapped_empty, _n_rows
from veltrane.data.prep_engine import (DataAutoProcessor, OHE_AUTO_MAX_CATEGORIES, OHE_WIDE_MAX_CATEGORIES,
                                       _is_categorical_dtype)
from veltrane.common import ThreadPoolManager
from veltrane._argcheck import check_type

__all__ = [
    "BUFFER_NODE_ID",
    "ChunkSensitivitiesParams",
    "ChunkSensitivities",
    "exclude_removed",
    "ChunkNode",
    "ChunkLayer",
]

BUFFER_NODE_ID = "buffer"

# How long a reading of the memory available serves the check that holds large chunks back (see
# ``ChunkLayer._rows_that_fit``).
MEMORY_READING_SECONDS = 0.5
# Chunks cut and queued beyond the ``n_jobs`` the workers build: a worker that hands a leaf on takes the next chunk at
# once, instead of waiting for the feeding thread to wake, cut it and queue it.
CHUNKS_AHEAD = 1


@dataclass
class ChunkSensitivitiesParams:
    """One coreset that every leaf computes: its class, constructor keywords and size."""

    coreset_params: dict = None
    coreset_cls: Any = None
    coreset_size: int = 10
    chunk_id: Any = None


@dataclass
class ChunkSensitivities:
    """The result of one `ChunkSensitivitiesParams` on one leaf: the coreset's state (arrays, not lists; a leaf's own
    build keeps its "sensitivities" there, shared with the object) and the coreset object itself, which the tree
    samples as it is."""

    coreset: dict = None
    params: ChunkSensitivitiesParams = None
    removed_rows: np.ndarray = None
    n_features: int = None
    instance: Any = None


def exclude_removed(removed, indices, dataset=None):
    """Drop the rows whose identifier is in ``removed``.

    Returns the narrowed ``indices`` alone, or the pair (``indices``, dataset) when a dataset (whose fields hold
    one row per entry of ``indices``) is given; with nothing removed the dataset object comes back unchanged.
    """
    mask = None
    if removed is not None and len(removed) > 0:
        mask = ~np.isin(indices, removed)
        indices = np.asarray(indices)[mask]
    if dataset is None:
        return indices
    if mask is None:
        return indices, dataset
    return indices, Dataset(*[None if f is None else f[mask] for f in dataset])


# The share of stored entries below which the encoded rows of a leaf are handed to its coresets sparse.
LEAF_SPARSE_THRESHOLD = SPARSE_THRESHOLD


def _density(X):
    """The share of stored entries of the sparse matrix ``X``."""
    size = X.shape[0] * X.shape[1]
    return X.nnz / size if size else 1.0


def _len(a):
    return a.shape[0] if hasattr(a, "shape") else len(a)


# The data managers whose chunks are scanned for missing or infinite cells before they are scored (see
# ``ChunkNode.build``).
_SCANNED_FIRST = weakref.WeakKeyDictionary()


def _scanned_first(dm, mark=False):
    """Whether the chunks of ``dm`` are scanned before they are scored; with ``mark``, make it so from now on."""
    try:
        if mark:
            _SCANNED_FIRST[dm] = True
        return _SCANNED_FIRST.get(dm, False)
    except TypeError:  # a manager that takes no weak reference: every chunk is tried unscanned
        return False


class ChunkNode:
    """A leaf of the coreset tree: a chunk of rows (or the buffer node) and the coresets computed on it.

    ``merged``: the rows are the joined coreset rows of other nodes, weighted by their coreset weights. Their
    weighted category counts are estimates, so where a text column has more categories than the automatic one-hot
    cap keeps, the categories near the cut would fall into the infrequent column of one merge and not of the next,
    at random; a category that falls there loses the leverage of its own column, and with it most of its rows (down
    to one row of a category of 350 in 80,000, whose coefficient that one row then decides). Such a node widens the
    cap by the categories whose weighted count may be above the cut (see ``_merged_ohe_cap``). A cap or a minimum
    frequency that the user set applies as it is.
    """

    def __init__(self, dset, params, node_id=None, tree_build_params=None, data_manager=None, merged=False):
        check_type("tree_build_params", tree_build_params, dict)
        self.merged = bool(merged)
        self.params = list(params)
        self.dset = dset
        self.node_id = node_id if node_id else uuid4().hex
        self.tree_build_params = tree_build_params
        self.indices = np.array([], dtype=int)
        self.sensitivities = []
        self.coresets = []
        self.data_manager = data_manager
        # set on a leaf built on the worker pool: the receiver calls it once the chunk's rows are recorded and handed
        # to storage, so the layer may start the next chunk while the receiver goes on (merging parents)
        self.release_slot = None
        # the layer's ``check_rows`` while the chunk's features are still to be checked (see `_check_range`)
        self.check_rows = None

    def is_empty(self):
        return len(self.dset.X) == 0

    def is_buffer(self):
        return self.node_id == BUFFER_NODE_ID

    def build(self):
        """Pre-process the rows and compute the coreset of every parameter record, in order; returns self."""
        # The rows are read in the order they come: a frame's matrix comes column by column (a chunk cut from it is
        # a view of the frame's own columns), the kernels read any strides, and the tree selects the rows it keeps
        # from it directly; a copy into row order cost a fresh chunk of memory a leaf.
        X = self.dset.X
        try:
            self._build_all(X)
        except Exception:
            self._check_range(X)  # a value too large is refused by its own message, whatever else failed
            raise
        return self

    def _build_all(self, X):
        for p in self.params:
            kwargs = dict(p.coreset_params) if p.coreset_params else {}
            coreset = p.coreset_cls(**kwargs)
            if self.check_rows is not None:  # the scoring may find the size of the cells as it reads them
                coreset._range_rows = X
            # A coreset that reads every cell for NaN or infinity as it scores the rows takes them unscanned; only
            # when it finds such a cell (or another road) are the rows processed again and scanned first.
            # Once a chunk of the data manager's rows has gone back to the usual road (a missing cell, say), so do
            # the others from the start: data with missing cells in every chunk pays for one such try, not for one
            # a chunk.
            if self._plain_matrix() and getattr(coreset, "takes_unread_rows", None) is not None \
                    and coreset.takes_unread_rows() and not _scanned_first(self.data_manager):
                built = self._build_one(p, coreset, True)
                if built is None:
                    _scanned_first(self.data_manager, mark=True)
                    built = self._build_one(p, p.coreset_cls(**kwargs))
            else:
                built = self._build_one(p, coreset)
            self.coresets.append(built)
            self._check_range(X, coreset)

    def _check_range(self, X, coreset=None):
        """Refuse the chunk's features ``X`` by the layer's ``check_rows`` once (nothing once done, or without
        one): with the largest size of a cell that ``coreset``'s scoring found as it read every cell of that very
        ``X``, where it did, so the check needs no pass of its own when they are within bounds."""
        check, self.check_rows = self.check_rows, None
        if check is None:
            return
        found = None
        if coreset is not None:
            found = vars(coreset).pop("_largest_cell", None)
            vars(coreset).pop("_range_rows", None)
        check(X, None if found is None or np.isnan(found[0]) else float(found[0]))

    def _plain_matrix(self):
        """Whether the chunk is a real matrix that pre-processing leaves as it is when no cell is missing (no column
        to encode): the rows a coreset may score before they are scanned."""
        X = self.dset.X
        internal = self.data_manager.data_params_internal
        return (isinstance(X, np.ndarray) and X.ndim == 2 and X.dtype.kind == "f" and X.dtype.itemsize in (4, 8)
                and not internal.categorical_features_ and not internal.array_features_)

    def _build_one(self, p, coreset, unread=False):
        """The chunk's sensitivities for the parameter record ``p`` by ``coreset``. With ``unread`` the processor does
        not scan a real matrix for missing or infinite cells: None when the coreset has not shown its rows free of
        them (or the processor changed the rows), and nothing of the node changed."""
        dm = self.data_manager
        if self.is_buffer():
            coreset.safe_mode = True
        cat_encoding_config = dm.cat_encoding_config_clear()
        class_weights = p.coreset_params.get("class_weight") if p.coreset_params else None
        dset = self.dset
        processor_args = dict(
            X=dset.X,
            y=dset.y,
            weight=dset.sample_weight,
            ind=dset.ind,
            props=dset.props,
            categorical_features=dm.data_params_internal.categorical_features_,
            array_features=dm.data_params_internal.array_features_,
            feature_names=[f.name for f in dm.data_params.features],
            cat_encoding_config=cat_encoding_config,
            array_encoding_config=dm.array_encoding_config(),
            missing_replacement=dm.data_params_internal.aggregated_missing_replacements,
            drop_rows_below=dm.data_params.drop_rows_below,
            drop_cols_above=dm.data_params.drop_cols_above,
            class_weights=class_weights,
        )
        processor = DataAutoProcessor(**processor_args)
        processor.finite_unread = unread
        self._cap_merged_node(processor, OHE_AUTO_MAX_CATEGORIES)
        if not self._score_rows(coreset, processor, unread):
            return None
        # a coreset that takes dense rows only would hold the wide rows dense: it keeps the capped scores alone
        if not unread and _auto_ohe_cap(cat_encoding_config) and _merges_categories(processor) \
                and not coreset._takes_dense_only():
            self._mix_wide_scores(p, coreset, processor_args, processor)
        self.dset = dset._replace(
            X=dset.X if isinstance(dset.X, FrameRows) and processor.frame_unread() is not None else processor.X,
            y=processor.y,
            sample_weight=processor.weight,
            ind=processor.ind,
            props=processor.props,
        )
        # the tree samples the coreset object itself and reads only the sensitivities of the state: the state shares
        # them, where a deep copy of the object's state copied every per-row array of the chunk
        return ChunkSensitivities(
            coreset={"sensitivities": coreset.sensitivities},
            params=p,
            removed_rows=processor.removed_rows,
            n_features=len(processor.feature_names),
            instance=coreset,
        )

    def _cap_merged_node(self, processor, cap):
        """Give ``processor`` the automatic one-hot cap of this node's merged coreset rows (see `_merged_ohe_cap`),
        at ``cap`` categories a column; nothing on a leaf of the data's own rows."""
        if not self.merged:
            return
        dm = self.data_manager
        cats = dm.data_params_internal.categorical_features_
        if cats is None:
            cats = [i for i, t in enumerate(processor.feature_types) if _is_categorical_dtype(t)]
        if cats:  # the processor's matrix of a frame is made when read: only where there is text to count
            frame = processor.frame_unread()
            processor.cat_encoding_config = _merged_ohe_cap(processor.cat_encoding_config,
                                                            processor.X if frame is None else frame,
                                                            processor.weight, cats, cap)

    def _score_rows(self, coreset, processor, unread=False):
        """Encode the rows by ``processor`` and compute ``coreset``'s sensitivities of them; False (with unread rows
        only) when the usual road must run instead (see `_build_one`)."""
        # a coreset that scores sparse rows as their dense form gets the encoded rows sparse whatever their share of
        # entries, marked where they would have come dense: the one-hot block is never made dense
        as_dense = getattr(coreset, "takes_sparse_rows_as_dense", None) is not None \
            and coreset.takes_sparse_rows_as_dense()
        X_processed = processor.handle_missing_and_feature_encoding(
            sparse_threshold=1.0 if as_dense else LEAF_SPARSE_THRESHOLD)
        if unread and X_processed is not self.dset.X:  # rows or columns changed: the usual road
            return False
        if as_dense and sparse.issparse(X_processed) and _density(X_processed) >= LEAF_SPARSE_THRESHOLD:
            coreset._sparse_as_dense = X_processed
        y_processed, w_processed, _ = processor.get_processed_arrays()
        extra = {}
        if getattr(coreset, "merges_identical_rows", False):  # a filled cell must not equal a real value
            missing = np.asarray(pd.isna(processor.X))
            if processor.removed_rows is not None and len(processor.removed_rows):
                missing = np.delete(missing, processor.removed_rows, axis=0)
            extra["missing"] = missing
        X_processed = coreset.accepted_form(X_processed)
        if X_processed is self.dset.X:  # pre-processing changed nothing: it found every cell present and finite
            coreset._finite_rows = X_processed
            if unread:  # or the coreset's own reading shows them so
                coreset._unread_rows = X_processed
        elif unread:
            return False
        try:
            if unread:  # a floating-point warning (of a missing cell, say) is the usual road's to give; an
                # underflow, common on finite rows, is left to the caller's setting
                with np.errstate(divide="raise", over="raise", invalid="raise"):
                    coreset.compute_sensitivities(X=X_processed, y=y_processed, w=w_processed, **extra)
            else:
                coreset.compute_sensitivities(X=X_processed, y=y_processed, w=w_processed, **extra)
        except Exception:
            if not unread:
                raise
            coreset.sensitivities = None  # a real error comes again on the usual road
        finally:
            vars(coreset).pop("_finite_rows", None)
            vars(coreset).pop("_unread_rows", None)
            vars(coreset).pop("_sparse_as_dense", None)
        return not (unread and coreset.sensitivities is None)

    def _mix_wide_scores(self, p, coreset, processor_args, processor):
        """Mix into ``coreset``'s sensitivities, scored on rows whose one-hot encoding merged categories, those of
        the same rows encoded wide (``OHE_WIDE_MAX_CATEGORIES`` a column), each share normalised to sum one: a model
        of either encoding then draws at least ``WIDE_SCORE_SHARE`` of its sample by its own importance. The
        coreset's other state stays that of the first encoding; the wide encoding reads the columns ``processor``
        (the first encoding's) read."""
        wide = DataAutoProcessor(**processor_args)
        wide.share_reads(processor)
        wide.ohe_auto_max_categories = OHE_WIDE_MAX_CATEGORIES
        self._cap_merged_node(wide, OHE_WIDE_MAX_CATEGORIES)
        scorer = p.coreset_cls(**(dict(p.coreset_params) if p.coreset_params else {}))
        scorer.safe_mode = getattr(coreset, "safe_mode", False)
        if hasattr(scorer, "pilot_options"):
            scorer.pilot_options = WIDE_PILOT
        self._score_rows(scorer, wide)
        coreset.sensitivities = _mixed_scores(coreset.sensitivities, scorer.sensitivities)

    def save(self, data_manager, save_all=False):
        data_manager.save_selected_samples_async(
            self.dset,
            None if save_all else self.indices,
            self.node_id,
            is_buffer=self.node_id == BUFFER_NODE_ID,
        )

    def add_indices(self, indices):
        if self.indices is None:
            self.indices = indices
        else:
            self.indices = np.concatenate([self.indices, indices])


# The widest one-hot encoding of a text column in a node of merged coreset rows, in automatic caps (see
# ``_merged_ohe_cap``).
MERGED_OHE_WIDEST = 3


# The share of a leaf's sensitivities scored on the wide one-hot encoding where the automatic cap merged categories
# (see ``OHE_WIDE_MAX_CATEGORIES``): half, so that a model of either encoding draws at least half of its sample by
# its own importance, which bounds its variance at twice that of its own importance sampling.
WIDE_SCORE_SHARE = 0.5

# The pilot fit of the wide scoring, where the coreset scores by one (see ``CoresetLG.pilot_options``): at most five
# Newton steps, where the default takes up to 25. Each step factors the pilot's Hessian, whose cost grows with the
# cube of the encoded width, so the early stop about halves a wide leaf's scoring; the pilot stays nearer its start
# and samples no worse (bench/quality.py, the flights lines; the figures are in bench/NOTES.md).
WIDE_PILOT = {"max_steps": 5}


def _auto_ohe_cap(config):
    """Whether the one-hot encoding of ``config`` is limited by the automatic cap (the user set no limit of theirs)."""
    ohe = config.get(CategoricalEncoding.OHE) or {}
    return ohe.get("max_categories") is None and ohe.get("min_frequency") is None


def _merges_categories(processor):
    """Whether ``processor``'s fitted one-hot encoding put some categories of a text column in one infrequent
    column."""
    ohe = processor._transformer_ohe()
    return ohe is not None and any(c is not None for c in getattr(ohe, "infrequent_categories_", None) or ())


def _mixed_scores(capped, wide):
    """Sensitivities mixing ``capped`` and ``wide`` (the same rows' scores on two encodings), each normalised to sum
    one, ``WIDE_SCORE_SHARE`` of the wide ones, scaled to ``capped``'s sum; ``capped`` itself when ``wide`` does
    not score the same rows or has no positive, finite sum."""
    capped_sum = float(np.sum(capped))
    wide_sum = float(np.sum(wide)) if wide is not None else 0.0
    if np.shape(wide) != np.shape(capped) or not (np.isfinite(wide_sum) and wide_sum > 0) \
            or not (np.isfinite(capped_sum) and capped_sum > 0):
        return capped
    return (np.asarray(capped, dtype=np.float64) * (1.0 - WIDE_SCORE_SHARE)
            + np.asarray(wide, dtype=np.float64) * (WIDE_SCORE_SHARE * capped_sum / wide_sum))


def _merged_ohe_cap(config, X, w, cat_idxs, cap=OHE_AUTO_MAX_CATEGORIES):
    """``config`` with the automatic one-hot cap (``cap`` categories a column) of a node of merged coreset rows ``X``
    weighted by ``w`` (a new dict;
    the data manager's is not changed); ``config`` itself when the user set a cap or a minimum frequency, or when no
    text column has more categories than the cap keeps.

    The cap keeps the heaviest categories of a column by their summed weights. Over merged coreset rows those sums
    are estimates, each with a standard error of about sqrt(sum of its rows' squared weights); a column then keeps
    every category whose sum lies within one standard error of the lightest one the cap keeps, so the categories
    that the rows' children kept stay columns, without widening the encoding where the sums are sure. The width
    stays bounded: at most ``MERGED_OHE_WIDEST`` times the categories of the automatic cap (a column of many equally
    common values would otherwise keep them all)."""
    ohe = config.get(CategoricalEncoding.OHE) or {}
    if ohe.get("max_categories") is not None or ohe.get("min_frequency") is not None or not cat_idxs:
        return config
    w = np.ones(X.shape[0]) if w is None else np.asarray(w, dtype=np.float64)
    widest = cap
    for j in cat_idxs:
        col = X.iloc[:, j] if isinstance(X, pd.DataFrame) else np.asarray(X)[:, j]
        codes, uniques = pd.factorize(np.asarray(col, dtype=object))
        if len(uniques) <= cap:
            continue
        seen = codes >= 0
        total = np.bincount(codes[seen], weights=w[seen], minlength=len(uniques))
        spread = np.sqrt(np.bincount(codes[seen], weights=w[seen] ** 2, minlength=len(uniques)))
        cut = np.sort(total)[::-1][cap - 2]  # the lightest category that keeps a column (one is the infrequent one)
        widest = max(widest, int(np.count_nonzero(total + spread >= cut)) + 1)
    widest = min(widest, MERGED_OHE_WIDEST * cap, max(cap, OHE_WIDE_MAX_CATEGORIES))
    if widest == cap:
        return config
    return dict(config, **{CategoricalEncoding.OHE: dict(ohe, max_categories=widest)})


class ChunkLayer:
    """The bottom layer of the coreset tree: the buffer of incoming rows and the leaves cut from it."""

    _building = 0  # leaves being built on the pool (a layer whose state was put back from an older record has none)

    def __init__(self, data_manager, chunk_coreset_params=None, chunk_size=None, parent=None, chunk_index=None):
        check_type("chunk_size", chunk_size, int)
        check_type("chunk_index", chunk_index, int)
        self.build_params = None
        self.chunk_coreset_params = chunk_coreset_params
        self._block = None  # the block the buffer's last rows are in (see `_Block`)
        # the last blocks cut off as chunks, whose memory a new block takes once nothing holds their rows (the
        # latest may still be held by the leaf made of it, or by the undo record of a call not settled yet)
        self._spares = []
        self.buffer = None
        self.chunk_size = chunk_size
        self.data_manager = data_manager
        self.parent = parent
        self.chunk_index = chunk_index if chunk_index is not None else 0
        # chunks given to the worker pool and not yet built: at most ``n_jobs + CHUNKS_AHEAD`` at a time; the tasks
        # building them (until their leaf is received and its parents merged) at most ``n_jobs`` (``_building``)
        self._in_flight = 0
        self._building = 0
        self._in_flight_lock = threading.Lock()
        self._memory_reading = None  # ((features, dtype), time, rows that fit) of `_rows_that_fit`
        # set by a service for the length of a build: ``check_rows(X, largest)`` refuses a chunk's features (raising)
        # as its leaf is built, on the thread that builds it, so the thread feeding the workers need not read them;
        # ``largest`` is the largest size of a cell that the leaf's scoring found as it read them all (None: not
        # known). A leaf that fails is not kept, whatever failed first (see `ChunkNode._check_range`)
        self.check_rows = None

    # -- buffer ----------------------------------------------------------------------------------------------
    # The buffer is ``_buffer`` followed by the datasets in ``_pieces``. Rows that will not be cut off at once are
    # copied, once, into a block of a chunk's rows (`_Block`), behind the rows already there: a stream of datasets
    # smaller than a chunk fills the block, and the full block is the chunk, with no join. The buffer's datasets
    # are views of the first rows of a block, which are never written again: a snapshot or a node holding them keeps
    # its values while the block fills behind them. Rows a block cannot take (sparse, or of another type than the
    # block's) are kept aside as a copy of their own and joined when the buffer is read.

    @property
    def buffer(self):
        """The buffered rows (a `Dataset`), or None."""
        if self._pieces:
            self._buffer = Dataset(*[None if fields[0] is None else _concat(fields, name)
                                     for name, fields in zip(Dataset._fields, zip(*self._buffer_parts()))])
            self._pieces = []
        return self._buffer

    def _buffer_parts(self):
        """The datasets the buffer is made of, in order."""
        return ([self._buffer] if self._buffer is not None else []) + self._pieces

    @buffer.setter
    def buffer(self, value):
        self._buffer = value
        self._pieces = []

    def _newest_rows(self):
        """The dataset that entered the buffer last (None without one)."""
        return self._pieces[-1] if self._pieces else self._buffer

    def buffer_ids(self):
        """The identifiers of the buffered rows, in order (None without rows); the rows are not joined for them."""
        if not self.has_buffer():
            return None
        if not self._pieces:
            return self._buffer.ind
        return _concat([p.ind for p in self._buffer_parts()])

    def has_buffer(self):
        return self.get_buffer_size() > 0

    def get_buffer(self):
        """The buffered rows without those the data manager reports removed (None without rows)."""
        if not self.has_buffer():
            return None
        removed = self.data_manager.get_removed()
        return exclude_removed(removed, self.buffer.ind, self.buffer)[1]

    def set_buffer(self, buffer=None):
        self.buffer = None if buffer is None else Dataset(*buffer)

    def _make_consistent_sample_weight(self, dataset):
        """Give ones as weights to whichever side (buffer or dataset) has none while the other has them."""
        buf = self._newest_rows()
        if (dataset.sample_weight is None) == (buf.sample_weight is None):
            return dataset
        buf = self.buffer
        if dataset.sample_weight is not None and buf.sample_weight is None:
            ones = np.ones(_n_rows(buf), dtype=np.asarray(dataset.sample_weight).dtype)
            self.buffer = buf._replace(sample_weight=ones)
            return dataset
        if dataset.sample_weight is None and buf.sample_weight is not None:
            return dataset._replace(sample_weight=np.ones(_n_rows(dataset), dtype=buf.sample_weight.dtype))
        return dataset

    def _check_dataset(self, dataset):
        """Refuse a dataset whose fields would not line up with its rows or with the buffer's fields."""
        if dataset.X is None or len(dataset.X.shape) != 2:
            raise ValueError("A dataset needs a two-dimensional X")
        n = dataset.X.shape[0]
        for name, value in zip(Dataset._fields, dataset):
            if value is not None and _len(value) != n:
                raise length_mismatch(name, _len(value), n)
        if not self.has_buffer():
            return
        for name, old, new in zip(Dataset._fields, self._newest_rows(), dataset):
            if name == "sample_weight":
                continue
            if (old is None) != (new is None):
                raise ValueError(
                    "Dataset field '%s' is %s while the buffered rows %s it; every dataset of a build must "
                    "carry the same fields" % (name, "missing" if new is None else "given",
                                                "have" if new is None else "lack")
                )

    def _add_to_buffer(self, dataset):
        """Append the dataset's rows to the buffer, then notify the parent tree."""
        self._check_dataset(dataset)
        if self.has_buffer():
            dataset = self._make_consistent_sample_weight(dataset)
        self._keep_rows(dataset)
        self.parent.update_build_params()

    def _block_size(self):
        """The rows of a block: a chunk's, when the layer cuts chunks of a row count (0 otherwise: no blocks)."""
        return self.chunk_size if utils.is_simple_chunk_size(self.chunk_size) else 0

    def _keep_rows(self, dataset):
        """Append ``dataset``'s rows to the buffer. The rows are the caller's, who may change them after the call:
        rows that stay in the buffer are copied; a chunk's rows or more are kept as they are, being cut off into
        leaves before the call returns (the rows left over are copied then, see `_own_rest`)."""
        size, n = self._block_size(), _n_rows(dataset)
        held = self.get_buffer_size()
        if not size or not n or not _Block.fits(dataset):
            if held:  # a new list: a snapshot of the layer shares the old one
                self._pieces = self._pieces + [_copied(dataset)]
            else:
                self.buffer = _copied(dataset) if 0 < n < size else Dataset(*dataset)
            return
        head = self._fill_block(dataset, 0, n) if held else 0
        if n - head >= size:
            self._append_part(Dataset(*[None if f is None else f[head:] for f in dataset]) if head else dataset)
        elif head < n:
            block = self._new_block(dataset)
            block.write(dataset, head, n)
            self._append_part(block.view)

    def _new_block(self, dataset):
        """An empty block for rows like ``dataset``'s: a spare one that nothing holds the rows of any more (its
        pages are in memory already, where a new block's are faulted in row by row as the batches come), else a
        new one."""
        for spare in self._spares:
            if spare.size == self._block_size() and spare.takes(dataset) and spare.free():
                self._spares = [s for s in self._spares if s is not spare]
                spare.filled = 0
                self._block = spare
                return spare
        self._block = _Block(dataset, self._block_size())
        return self._block

    def _append_part(self, part):
        if self.get_buffer_size():
            self._pieces = self._pieces + [part]
        else:
            self.buffer = part

    def _fill_block(self, dataset, start, stop):
        """Copy rows ``start:stop`` of ``dataset`` behind the rows of the block the buffer ends with, as many as it
        has room for; returns how many (none when the buffer does not end with the block's rows, or when the rows
        are not of the block's types)."""
        block = self._block
        if block is None or self._newest_rows() is not block.view or not block.takes(dataset):
            return 0
        taken = block.write(dataset, start, stop)
        if taken:
            if self._pieces:
                self._pieces = self._pieces[:-1] + [block.view]
            else:
                self._buffer = block.view
        return taken

    def _cut(self, size):
        """The buffer's first ``size`` rows and the datasets of the rows after them; the buffer's datasets are
        joined only when the first holds fewer rows (a full block is a chunk as it is)."""
        parts = self._buffer_parts()
        if _n_rows(parts[0]) < size:
            parts = [self.buffer]
        first = parts[0]
        chunk = Dataset(*[None if f is None else f[:size] for f in first])
        rest = [Dataset(*[None if f is None else f[size:] for f in first])] + parts[1:]
        if len(rest) > 1 and not _n_rows(rest[0]):
            rest = rest[1:]
        return chunk, rest

    def _own_rest(self):
        """Make the rows left in the buffer after its chunks are cut off rows of the layer's own, in a block: kept
        as they are, a slice of the caller's dataset could change with it, and would keep the whole dataset (for a
        data frame, its whole matrix of features) alive for as long as the tree lives."""
        parts = self._buffer_parts()
        block = self._block
        if block is not None and not any(p is block.view for p in parts):
            # a full block cut off as a chunk: the leaf holds it while it needs it, then the next block takes it
            block.view = None
            self._spares, self._block = [block] + self._spares[:_SPARE_BLOCKS - 1], None
            block = None
        if not self.has_buffer():
            if self._buffer is not None:  # empty slices still hold their arrays
                self._buffer, self._pieces = _own_rows(self._buffer), []
            return
        if len(parts) == 1 and block is not None and parts[0] is block.view:
            return
        rows = self.buffer  # joined (parts of different types), or the one dataset left
        if _Block.fits(rows) and self._block_size():
            block = self._new_block(rows)
            block.write(rows, 0, _n_rows(rows))
            self._buffer = block.view
        else:
            self._buffer = _own_rows(rows)

    def remove_from_buffer(self, indices):
        if self.has_buffer():
            self.set_buffer(exclude_removed(indices, self.buffer.ind, self.buffer)[1])

    def get_buffer_size(self):
        n = _n_rows(self._buffer) if self._buffer is not None else 0
        return n + sum(_n_rows(p) for p in self._pieces)

    def update_buffer(self, indices, X=None, y=None):
        """Give the buffered rows with these identifiers new features and/or targets.

        Everything is checked before anything is written, so a refused call changes nothing. The buffer may
        hold the caller's own arrays (a build keeps them as given, and pandas hands out read-only ones): the
        changed fields become new arrays of the layer's own, the caller's arrays are never written.
        """
        if not self.has_buffer():
            return
        buf = self.buffer
        n_ids = len(indices)
        for name, values in (("X", X), ("y", y)):
            if values is not None and len(values) != n_ids:
                raise ValueError("%s holds %d rows for %d identifiers" % (name, len(values), n_ids))
        _, (indices, X, y) = align_arrays_by_key((buf.ind,), (indices, X, y))
        mask = np.isin(buf.ind, indices)
        n = int(mask.sum())
        for name, values, target in (("y", y, buf.y), ("X", X, buf.X)):
            if values is None:
                continue
            if target is None:
                raise ValueError("The buffered rows have no %s to update" % name)
            values = np.asarray(values)
            if values.shape[0] != n or values.shape[1:] != target.shape[1:]:
                raise ValueError(
                    "%s for %d buffered rows has shape %s; expected %s"
                    % (name, n, values.shape, (n,) + tuple(target.shape[1:]))
                )
        changed = {}
        for name, values in (("y", y), ("X", X)):
            if values is not None:
                field = getattr(buf, name)
                field = field.copy() if hasattr(field, "tocsr") else np.array(field)
                if field.dtype.kind in "US":  # texts of a fixed width: a longer one widens them, never is cut
                    try:
                        wider = np.result_type(field, np.asarray(values))
                    except TypeError:
                        wider = np.dtype(object)
                    field = field.astype(wider, copy=False)
                field[mask] = values
                changed[name] = field
        self.buffer = buf._replace(**changed)

    # -- nodes -----------------------------------------------------------------------------------------------

    def _rebuild_node(self, dset, node_id, check_rows=None):
        node = ChunkNode(dset=dset, params=self.chunk_coreset_params, node_id=node_id, data_manager=self.data_manager)
        node.check_rows = check_rows
        return node.build()

    def _create_node(self, dset, node_id=None, leaf_node_index=None) -> "ChunkNode":
        start = time.time()
        node = self._rebuild_node(dset, node_id, self.check_rows)
        build_time = time.time() - start
        if self.data_manager.verbose > 0 and leaf_node_index is not None:
            self._print_progress(build_time, leaf_node_index)
        return node

    def _print_progress(self, chunk_build_time, leaf_node_index):
        count = ""
        n_instances = self.data_manager.n_instances
        chunk_size = (self.build_params or {}).get("chunk_size", 0) or 0
        if n_instances is not None and chunk_size > 0:
            n_chunks = n_instances // chunk_size
            if leaf_node_index + 1 <= n_chunks:
                count = " out of " + str(n_chunks) + " chunks"
        stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime())
        timing = colored("(chunk was built in " + format(chunk_build_time, ".3f") + " seconds)", "yellow")
        print(stamp + " Completed chunk #" + str(leaf_node_index + 1) + count + ", " + timing)

    def create_buffer_node(self, after_create_leaf_node=None):
        if not self.has_buffer():
            return None
        node = self._create_node(Dataset(*self.buffer), BUFFER_NODE_ID)
        if after_create_leaf_node:
            after_create_leaf_node(node, None)
        return node

    def _uses_pool(self, after_create_leaf_node):
        n_jobs = self.data_manager.n_jobs
        if n_jobs is not None and n_jobs > 1:
            if after_create_leaf_node is None:
                raise ValueError(
                    "Building leaves on %d workers needs a callback (after_create_leaf_node) to receive "
                    "them" % n_jobs
                )
            return True
        return False

    def _memory_dtype(self):
        try:
            return self.chunk_coreset_params[0].coreset_params.get("dtype", "float32")
        except Exception:
            return "float32"

    def _pool_task(self, after_create_leaf_node, dtype):
        """The task that builds a leaf on a worker, and the memory check that gates it.

        Made here, not inside the generator `_get_from_buffer`: closures there would share the generator's
        frame, forming a reference cycle that keeps its last chunk alive until the cyclic garbage collector
        runs."""

        def _create_leaf_node(held, leaf_node_index):
            # the chunk comes in a list that this takes it out of: the pool holds the task's arguments until it
            # ends, and the receiver goes on after the leaf (merging parents) beside the next chunks
            release = _Once(self._leaf_done)
            try:
                node = self._create_node(held.pop(), leaf_node_index=leaf_node_index)
                node.release_slot = release
                if after_create_leaf_node is not None:
                    after_create_leaf_node(node, leaf_node_index)
            finally:
                release()
                self._worker_done()  # the leaf and the parents merged after it: the next chunk may start

        def _check_memory_available(held, leaf_node_index):
            try:
                with self._in_flight_lock:
                    if self._building >= (self.data_manager.n_jobs or 1):
                        return False
                if ThreadPoolManager().has_running_tasks():  # while nothing runs, a chunk may always start
                    X = held[0].X
                    if self._rows_that_fit(X.shape[1], dtype) < X.shape[0]:
                        return False
                with self._in_flight_lock:  # the pool starts the task once this answers true (under its lock)
                    self._building += 1
                return True
            except BaseException:
                self._leaf_done()  # the pool fails the task without running it
                raise

        return _create_leaf_node, _check_memory_available

    def _rows_that_fit(self, n_features, dtype):
        """Rows of ``n_features`` values of ``dtype`` that fit in the memory available, from a reading at most
        ``MEMORY_READING_SECONDS`` old. The pool asks before every chunk it starts, holding its lock, and reading
        the system's figure takes a few milliseconds on some systems: a fresh reading for every chunk made it a
        serial step of every leaf."""
        now = time.monotonic()
        key = (n_features, str(dtype))
        reading = self._memory_reading
        if reading is None or reading[0] != key or now - reading[1] > MEMORY_READING_SECONDS:
            reading = self._memory_reading = (key, now, evaluate_max_batch_size(n_features=n_features, available=True,
                                                                                dtype=dtype))
        return reading[2]

    def _worker_done(self):
        """A chunk's task on the pool ended (its leaf built and received, or failed): the next chunk may start (see
        `_take_leaf_slot`)."""
        with self._in_flight_lock:
            self._building -= 1
        ThreadPoolManager().notify()  # held tasks are asked again

    def _leaf_done(self):
        """A chunk given to the pool is done with: its leaf's rows are handed to storage, or it failed."""
        with self._in_flight_lock:
            self._in_flight -= 1
        ThreadPoolManager().notify()  # the producer waits in the pool for a free slot

    def _take_leaf_slot(self, pool, n_jobs):
        """Wait until fewer than ``n_jobs + CHUNKS_AHEAD`` chunks of this layer are queued or being built, then
        count one more: ``n_jobs`` tasks build chunks at a time (the pool's check holds the others; a task holds its
        worker until it ends, see `_worker_done`), the next chunks wait ready for them, and they stay few. A chunk
        counts until its leaf's rows are handed to storage."""
        pool.wait_until(lambda: self._in_flight < n_jobs + CHUNKS_AHEAD)
        with self._in_flight_lock:
            self._in_flight += 1

    def _get_from_buffer(self, after_create_leaf_node=None):
        """Cut every full chunk off the buffer; yield its node (or None for a chunk given to the pool)."""
        chunk_size = self.chunk_size
        if not (utils.is_simple_chunk_size(chunk_size) or chunk_size == 0):
            return
        whole = chunk_size == 0
        use_pool = self._uses_pool(after_create_leaf_node)
        if use_pool:
            task, check = self._pool_task(after_create_leaf_node, self._memory_dtype())

        while self.has_buffer() and (whole or self.get_buffer_size() >= chunk_size):
            if whole:
                chunk, rest = self.buffer, [None]
            else:
                chunk, rest = self._cut(chunk_size)
            if use_pool:
                pool = ThreadPoolManager()
                self._take_leaf_slot(pool, self.data_manager.n_jobs)
                self._buffer, self._pieces = rest[0], rest[1:]
                pool.add_to_queue(task, check, 0, [chunk], self.chunk_index)
                chunk = rest = None  # held by its task alone
                self.chunk_index += 1
                yield None
            else:
                # the rows leave the buffer only once their leaf is built
                node = self._create_node(chunk, leaf_node_index=self.chunk_index)
                self._buffer, self._pieces = rest[0], rest[1:]
                if after_create_leaf_node is not None:
                    after_create_leaf_node(node, None)
                self.chunk_index += 1
                yield node
        if not whole:  # rows left, or none: an empty slice still holds its array
            self._own_rest()

    def process(self, dsets: "Iterator" = None, create_buffer=True, is_classification=False,
                after_create_leaf_node=None):
        """Turn a stream of datasets into leaf nodes (see the module docstring); a generator."""
        self._uses_pool(after_create_leaf_node)
        size_bytes = 0
        n_features_orig = 0
        n_samples = 0
        targets = np.array([])
        for item in dsets:
            ds = Dataset(*item)
            for f in ds:
                if f is not None:
                    size_bytes += f.size * f.itemsize
            n_features = ds.X.shape[1]
            if ds.orig is not None:
                n_features_orig = ds.orig.shape[1]
            n_samples += len(ds.ind)
            self._add_to_buffer(ds)
            self.build_params = {
                "number_of_features": n_features,
                "number_of_features_orig": n_features_orig,
                "number_of_samples": n_samples,
                "chunk_size": self.chunk_size,
                "targets_unique_count": len(targets) if is_classification else 0,
                "size_bytes": size_bytes,
                "size_MB": str(size_bytes / 1048576),
            }
            yield from self._get_from_buffer(after_create_leaf_node)
            if ds.y is not None and is_classification:
                # counted once the dataset's chunks are handed out (on the pool, workers build them meanwhile): the
                # distinct labels of the dataset first (a hash pass), then only those are filtered and sorted
                targets = _with_labels(targets, ds.y)
                self.build_params["targets_unique_count"] = len(targets)
        if create_buffer and self.has_buffer():
            yield self.create_buffer_node(after_create_leaf_node)

    # -- rebuild and filtering -------------------------------------------------------------------------------

    def rebuild(self, chunk_ids):
        """Build the nodes with these ids again from their stored rows (the buffer node from the buffer)."""
        check_type("chunk_ids", chunk_ids, list, allow_none=False)

        def _nodes():
            for node_id in chunk_ids:
                if node_id == BUFFER_NODE_ID:
                    dset = self.get_buffer()
                else:
                    dset = self.data_manager.get_by_nodes([node_id])
                yield self._rebuild_node(dset, node_id)

        return _nodes()

    def filter_out_samples(self, filter_function, node_ids, with_buffer=True):
        """Identifiers that ``filter_function(ind, X, y, props)`` selects in the given nodes and, with
        ``with_buffer``, in the buffer (visited last); rows marked removed are not offered to the filter."""
        buffer = self.get_buffer() if with_buffer and self.has_buffer() else None
        datasets = (self.data_manager.get_by_nodes([n], with_props=True) for n in node_ids)
        if buffer is not None:
            datasets = itertools.chain(datasets, [buffer])
        found = []
        dtype = None
        for ds in datasets:
            if dtype is None and ds.ind is not None:
                dtype = np.asarray(ds.ind).dtype
            selected = filter_function(ds.ind, ds.X, ds.y, ds.props)
            if len(selected) > 0:
                found.append(np.asarray(selected))
        if found:
            return np.concatenate(found)
        return np.array([], dtype=dtype if dtype is not None else np.int64)


def _with_labels(targets, y):
    """The distinct labels of ``targets`` and ``y``, sorted, missing and infinite ones aside. Integer labels of a
    small range are counted (the labels of a small dataset in a fraction of a hash pass); others are hashed, then
    only the distinct ones filtered and sorted."""
    y = np.asarray(y)
    if y.dtype.kind == "i" and y.ndim == 1 and y.size:
        lo, hi = int(y.min()), int(y.max())
        if hi - lo < 4 * y.size + 1024:
            present = np.flatnonzero(np.bincount((y - lo).astype(np.intp, copy=False))) + lo
            return np.union1d(targets, present)
    return np.unique(filter_missing_and_inf(np.concatenate([targets, pd.unique(y)])))


class _Once:
    """Calls ``fn`` on its first call only (a leaf's slot is given back by its receiver or, at the latest, when the
    task that built the leaf ends)."""

    def __init__(self, fn):
        self._fn = fn

    def __call__(self):
        fn, self._fn = self._fn, None
        if fn is not None:
            fn()


_SPARE_BLOCKS = 2  # blocks kept for their memory (see `ChunkLayer._new_block`)


class _Block:
    """Rows of a chunk's size, filled front to back: each row is written once, and `view` is the dataset of the rows
    written so far."""

    def __init__(self, dataset, size):
        self.fields = [None if f is None else _mapped_empty((size,) + f.shape[1:], f.dtype, min_bytes=1) for f in dataset]
        self.size = size
        self.filled = 0
        self.view = None
        self._alone = self._references()

    def _references(self):
        """The references to the array each field's memory belongs to (every view of a field refers to it)."""
        counts = []
        for f in self.fields:
            while isinstance(f, np.ndarray) and isinstance(f.base, np.ndarray):
                f = f.base
            counts.append(0 if f is None else sys.getrefcount(f))
        return counts

    def free(self):
        """Whether nothing but the block refers to its arrays (no view of them, a chunk's or a snapshot's, is
        left), so that its rows may be written anew."""
        return self.view is None and self._references() == self._alone

    @staticmethod
    def fits(dataset):
        """Whether a block can hold ``dataset``'s rows: numpy arrays of values only (no sparse matrix; no objects,
        whose block would be filled with None whole, in memory at once however few rows it holds)."""
        return all(f is None or (type(f) is np.ndarray and f.dtype.kind != "O") for f in dataset)

    def takes(self, dataset):
        """Whether ``dataset``'s rows are of this block's fields and types (copied into it, they stay as they are)."""
        return all((f is None and b is None) or (f is not None and b is not None and type(f) is np.ndarray
                                                  and f.dtype == b.dtype and f.shape[1:] == b.shape[1:])
                   for f, b in zip(dataset, self.fields))

    def write(self, dataset, start, stop):
        """Copy rows ``start:stop`` of ``dataset`` behind the rows written, as many as there is room for; returns
        how many."""
        taken = min(stop - start, self.size - self.filled)
        if taken <= 0:
            return 0
        end = self.filled + taken
        for f, b in zip(dataset, self.fields):
            if b is not None:
                b[self.filled:end] = f[start:start + taken]
        self.filled = end
        self.view = Dataset(*[None if b is None else b[:end] for b in self.fields])
        return taken


def _copied(dataset):
    return Dataset(*[None if f is None else f.copy() for f in dataset])


def _own_rows(dataset):
    """``dataset`` with every field that is a slice of a larger array copied out of it.

    The rows left in the buffer after its chunks are cut off are slices of the dataset they came in: kept as they
    are, they would keep that whole dataset (for a data frame, its whole matrix of features) alive for as long as the
    tree lives."""
    def own(field):
        if isinstance(field, FrameRows):  # rows kept past this build are kept as the matrix they stand for
            return np.asarray(field)
        if not isinstance(field, np.ndarray):
            return field
        root = field
        while isinstance(root.base, np.ndarray):
            root = root.base
        return field.copy() if root.nbytes > field.nbytes else field

    return Dataset(*[own(f) for f in dataset])


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
