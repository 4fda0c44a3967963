# cython: boundscheck=True, wraparound=True
"""The leaf layer of the coreset tree: a stream of datasets becomes leaf nodes.

Rows gather in a buffer (`ChunkLayer`, its rows kept by `LeafBuffer`); every full chunk is cut off its front
(`LeafFeed`, on the calling thread or on the worker pool) and becomes a `ChunkNode`, which pre-processes its rows with
its manager's processor and computes the sensitivities of every configured coreset. After the last dataset the rows
left over become the buffer node.
"""

import itertools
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
from veltrane.core._cells import filter_missing_and_inf
from veltrane.core._factorize import arrow_text_codes, small_range_present
from veltrane.core.sklearn_extra.preprocessing import factorize_objects
from veltrane._dataset import SPARSE_THRESHOLD, Dataset, FrameRows, length_mismatch
from veltrane.core.tree.leaf_buffer import LeafBuffer, exclude_removed
from veltrane.core.tree.leaf_feed import CHUNKS_AHEAD, LeafFeed  # no-cython-lint (CHUNKS_AHEAD: named here too)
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


@dataclass
class ChunkSensitivitiesParams:
    """One coreset that every leaf computes: its class, constructor keywords and size.

    Parameters
    ----------
    coreset_params : dict, optional
        The keywords of the coreset's constructor.
    coreset_cls : type, optional
        The coreset class.
    coreset_size : int, default=10
        The rows the coreset samples.
    chunk_id : object, optional
        The purpose the coreset serves (such as "training"), by which the tree finds it among a leaf's coresets.
    """

    coreset_params: dict = None
    coreset_cls: Any = None
    coreset_size: int = 10
    chunk_id: Any = None


@dataclass
class ChunkSensitivities:
    """The result of one `ChunkSensitivitiesParams` on one leaf.

    Parameters
    ----------
    coreset : dict, optional
        The coreset's state (arrays, not lists; a leaf's own build keeps its "sensitivities" there, shared with the
        object).
    params : ChunkSensitivitiesParams, optional
        The record the coreset was computed for.
    removed_rows : ndarray, optional
        The identifiers of the rows removed from the leaf.
    n_features : int, optional
        The features of the rows the coreset was computed on.
    instance : CoresetBase, optional
        The coreset object itself, which the tree samples as it is.
    """

    coreset: dict = None
    params: ChunkSensitivitiesParams = None
    removed_rows: np.ndarray = None
    n_features: int = None
    instance: Any = None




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

    Parameters
    ----------
    dset : Dataset
        The rows of the chunk.
    params : list of ChunkSensitivitiesParams
        The coresets to compute, in order.
    node_id : str, optional
        The node's identifier (a new random one when None).
    tree_build_params : dict, optional
        The build parameters of the tree.
    data_manager : DataManagerBase, optional
        Where the node's rows are stored.
    merged : bool, default=False
        Whether the rows are the joined coreset rows of other nodes, weighted by their coreset weights.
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
        # (rows, weights, text columns, `_category_sums`) of the merged rows' last one-hot cap (see `_cap_merged_node`)
        self._value_sums = None

    def is_empty(self):
        """Tell whether the node holds no rows.

        Returns
        -------
        bool
            True for a chunk without rows.
        """
        return len(self.dset.X) == 0

    def is_buffer(self):
        """Tell whether the node is the buffer node.

        Returns
        -------
        bool
            True for the node of the rows not cut off as a chunk yet.
        """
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
        finally:
            self._value_sums = None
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
        processor = dm.leaf_processor(**processor_args)
        processor.finite_unread = unread
        self._cap_merged_node(processor, dm.ohe_auto_max_categories)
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
            cats = [i for i, t in enumerate(processor.feature_types) if dm.is_categorical_type(t)]
        if cats and _auto_ohe_cap(processor.cat_encoding_config):  # a cap of the user's is taken as it is
            # the processor's matrix of a frame is made when read: only where there is text to count
            frame = processor.frame_unread()
            X = processor.X if frame is None else frame
            # the wide encoding's processor reads the same rows: their sums per value are found once a build
            found = self._value_sums
            if found is None or found[0] is not X or found[1] is not processor.weight or found[2] != cats:
                found = self._value_sums = (X, processor.weight, list(cats),
                                            _category_sums(X, processor.weight, cats, processor.text_codes))
            processor.cat_encoding_config = _merged_ohe_cap(processor.cat_encoding_config, X, processor.weight,
                                                            cats, cap, dm.ohe_wide_max_categories, sums=found[3])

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
        if hasattr(type(coreset), "_category_codes"):  # it pools rare categories: it gets every row's, uncapped
            coreset._category_codes = _category_codes(processor)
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
            vars(coreset).pop("_category_codes", None)
        return not (unread and coreset.sensitivities is None)

    def _mix_wide_scores(self, p, coreset, processor_args, processor):
        """Mix into ``coreset``'s sensitivities, scored on rows whose one-hot encoding merged categories, those of
        the same rows encoded wide (``ohe_wide_max_categories`` a column), each share normalised to sum one: a model
        of either encoding then draws at least ``WIDE_SCORE_SHARE`` of its sample by its own importance. The
        coreset's other state stays that of the first encoding; the wide encoding reads the columns ``processor``
        (the first encoding's) read.

        A coreset that scored the rows by a pilot fit's misfit and leverage gets its wide scores from the same
        scores (see `_wide_leverage_factors`): the wide encoding changes the leverage of the rows of merged values,
        and these factors spare a second encoding and a pilot fit of every value's column, which cost more than the
        capped scoring (the costs and the quality of the text tables: bench/NOTES.md, "the automatic cap's wide
        scores from the capped pilot")."""
        dm = self.data_manager
        if _scores_by_pilot(coreset):
            factors = _wide_leverage_factors(processor, dm.ohe_wide_max_categories)
            if factors is not None and len(factors) == len(coreset.sensitivities):
                coreset.sensitivities = _mixed_scores(coreset.sensitivities, coreset.sensitivities * factors)
                return
        wide = dm.leaf_processor(**processor_args)
        wide.share_reads(processor)
        wide.ohe_auto_max_categories = dm.ohe_wide_max_categories
        self._cap_merged_node(wide, dm.ohe_wide_max_categories)
        scorer = p.coreset_cls(**(dict(p.coreset_params) if p.coreset_params else {}))
        scorer.safe_mode = getattr(coreset, "safe_mode", False)
        self._score_rows(scorer, wide)
        coreset.sensitivities = _mixed_scores(coreset.sensitivities, scorer.sensitivities)

    def save(self, data_manager, save_all=False):
        """Store the node's rows, the write possibly still queued when this returns.

        Parameters
        ----------
        data_manager : DataManagerBase
            Where the rows are stored.
        save_all : bool, default=False
            Whether to store every row of the chunk rather than the selected ones (``indices``).
        """
        data_manager.save_selected_samples_async(
            self.dset,
            None if save_all else self.indices,
            self.node_id,
            is_buffer=self.node_id == BUFFER_NODE_ID,
        )

    def add_indices(self, indices):
        """Add rows to the node's selected ones.

        Parameters
        ----------
        indices : ndarray
            The rows to add, after those selected already.
        """
        if self.indices is None:
            self.indices = indices
        else:
            self.indices = np.concatenate([self.indices, indices])


# The widest one-hot encoding of a text column in a node of merged coreset rows, in automatic caps (see
# ``_merged_ohe_cap``).
MERGED_OHE_WIDEST = 3


# The share of a leaf's sensitivities scored on the wide one-hot encoding where the automatic cap merged categories
# (see ``ohe_wide_max_categories``): half, so that a model of either encoding draws at least half of its sample by
# its own importance, which bounds its variance at twice that of its own importance sampling.
WIDE_SCORE_SHARE = 0.5


def _auto_ohe_cap(config):
    """Whether the one-hot encoding of ``config`` is limited by the automatic cap (the user set no limit of theirs)."""
    ohe = config.get(CategoricalEncoding.OHE) or {}
    return ohe.get("max_categories") is None and ohe.get("min_frequency") is None


def _merges_categories(processor):
    """Whether ``processor``'s fitted one-hot encoding put some categories of a text column in one infrequent
    column."""
    ohe = processor._transformer_ohe()
    return ohe is not None and any(c is not None for c in getattr(ohe, "infrequent_categories_", None) or ())


def _category_codes(processor):
    """The codes of the categories of the text columns ``processor`` one-hot encoded, one integer array a column
    with a code a row of its encoded rows (before any cap merged the rarer values); None when it encoded none."""
    codes = getattr(processor, "category_codes", None)  # the column road keeps those it encoded by
    if codes is not None:
        return codes
    columns = processor.cat_features_idxs_ohe
    if not columns or processor.preprocessor is None:
        return None
    X = processor.X_processed
    return [pd.factorize(np.asarray(X[:, j], dtype=object))[0] for j in columns]


def _scores_by_pilot(coreset):
    """Whether ``coreset`` scored its rows by a pilot fit's misfit and leverage (see ``CoresetLG.pilot_options``)."""
    return getattr(coreset, "pilot_options", None) is not None and coreset.takes_unread_rows() \
        and coreset.sensitivities is not None


def _cap_groups(W, cap):
    """The summed weight of the one-hot column each value of weights ``W`` falls in under a cap of ``cap`` columns:
    the heaviest ``cap`` - 1 values keep their own (ties: the smaller code), the others share one, as the encoder's
    ``WeightedOHE._infrequent_mask`` caps (whose ties follow the sorted categories, not these codes' order)."""
    if cap is None or len(W) <= cap:
        return W
    order = np.argsort(-W, kind="stable")
    out = W.copy()
    merged = order[max(int(cap) - 1, 0):]
    out[merged] = W[merged].sum()
    return out


def _wide_leverage_factors(processor, wide_cap):
    """Each encoded row's factor from its score on ``processor``'s capped one-hot rows to its score on the wide
    ones (``wide_cap`` columns a text column), for scores that are a pilot fit's misfit times the square root of
    the row's leverage; None where ``processor`` one-hot encoded no text column.

    A one-hot column's part of a row's leverage is about the inverse of the summed weight of the values that share
    the column: of the value alone where it keeps a column, of every merged value where the cap merged it. The
    factor is the square root of the ratio of those parts, summed over the text columns, in the wide encoding and
    in the capped one. The wide encoding changes only the columns of merged values: a row whose every value kept
    a column keeps its score (factor 1), and a row of a rare merged value gains the leverage the wide encoding
    gives it, without a second encoding and pilot fit of the same rows."""
    codes = _category_codes(processor)
    ohe = processor._transformer_ohe()
    if not codes or ohe is None:
        return None
    _, w, _ = processor.get_processed_arrays()
    n = len(codes[0])
    w = np.ones(n) if w is None else np.asarray(w, dtype=np.float64)
    if len(w) != n:
        return None
    capped = np.zeros(n)
    wide = np.zeros(n)
    for c in codes:
        c = np.asarray(c, dtype=np.intp)
        missing = c < 0
        if missing.any():  # a missing cell counts for no value
            c = np.where(missing, 0, c)
            W = np.bincount(c, weights=np.where(missing, 0.0, w), minlength=1)
        else:
            missing, W = None, np.bincount(c, weights=w, minlength=1)
        for cap, into in ((ohe.max_categories, capped), (wide_cap, wide)):
            groups = _cap_groups(W, cap)
            part = np.divide(1.0, groups, out=np.zeros_like(groups), where=groups > 0).take(c)
            if missing is not None:
                part[missing] = 0.0
            into += part
    unseen = capped <= 0  # no value of weight: the score stays
    capped[unseen] = 1.0
    wide[unseen] = 1.0
    return np.sqrt(wide / capped)


def _mixed_scores(capped, wide):
    """Sensitivities mixing ``capped`` and ``wide`` (the same rows' scores on two encodings), each normalised to sum
    one, ``WIDE_SCORE_SHARE`` of the wide ones, scaled to ``capped``'s sum; ``capped`` itself when ``wide`` does
    not score the same rows or has no positive, finite sum."""
    capped_sum = float(np.sum(capped))
    wide_sum = float(np.sum(wide)) if wide is not None else 0.0
    if np.shape(wide) != np.shape(capped) or not (np.isfinite(wide_sum) and wide_sum > 0) \
            or not (np.isfinite(capped_sum) and capped_sum > 0):
        return capped
    mixed = np.multiply(np.asarray(capped, dtype=np.float64), 1.0 - WIDE_SCORE_SHARE)
    mixed += np.asarray(wide, dtype=np.float64) * (WIDE_SCORE_SHARE * capped_sum / wide_sum)
    return mixed


def _merged_ohe_cap(config, X, w, cat_idxs, cap, wide_cap, sums=None):
    """``config`` with the automatic one-hot cap (``cap`` categories a column) of a node of merged coreset rows ``X``
    weighted by ``w`` (a new dict;
    the data manager's is not changed); ``config`` itself when the user set a cap or a minimum frequency, or when no
    text column has more categories than the cap keeps. ``wide_cap``: the wide encoding's cap, which the widened one
    stays within (unless ``cap`` is wider). ``sums``: `_category_sums` of the same rows, where the caller has them.

    The cap keeps the heaviest categories of a column by their summed weights. Over merged coreset rows those sums
    are estimates, each with a standard error of about sqrt(sum of its rows' squared weights); a column then keeps
    every category whose sum lies within one standard error of the lightest one the cap keeps, so the categories
    that the rows' children kept stay columns, without widening the encoding where the sums are sure. The width
    stays bounded: at most ``MERGED_OHE_WIDEST`` times the categories of the automatic cap (a column of many equally
    common values would otherwise keep them all)."""
    ohe = config.get(CategoricalEncoding.OHE) or {}
    if ohe.get("max_categories") is not None or ohe.get("min_frequency") is not None or not cat_idxs:
        return config
    widest = cap
    for total, spread in _category_sums(X, w, cat_idxs) if sums is None else sums:
        if len(total) <= cap:
            continue
        cut = np.sort(total)[::-1][cap - 2]  # the lightest category that keeps a column (one is the infrequent one)
        widest = max(widest, int(np.count_nonzero(total + spread >= cut)) + 1)
    widest = min(widest, MERGED_OHE_WIDEST * cap, max(cap, wide_cap))
    if widest == cap:
        return config
    return dict(config, **{CategoricalEncoding.OHE: dict(ohe, max_categories=widest)})


def _category_sums(X, w, cat_idxs, codes_of=None):
    """For each column ``cat_idxs`` of the rows ``X`` weighted by ``w`` (1 each when None), the summed weight of each
    of its values and the square root of the summed squared weights (missing cells count for no value).
    ``codes_of(j)``: (codes, distinct values) of column j of a frame ``X``, or None where it does not code it (a
    processor's `text_codes`, which keeps them for its own read of the frame)."""
    w = np.ones(X.shape[0]) if w is None else np.asarray(w, dtype=np.float64)
    out = []
    for j in cat_idxs:
        found = codes_of(j) if codes_of is not None and isinstance(X, pd.DataFrame) else None
        if found is not None:
            codes, n_values = np.asarray(found[0]), len(found[1])
        else:
            codes, n_values = _value_codes(X.iloc[:, j] if isinstance(X, pd.DataFrame) else np.asarray(X)[:, j])
        seen = codes >= 0
        codes, weights = codes[seen], w[seen]
        out.append((np.bincount(codes, weights=weights, minlength=n_values),
                    np.sqrt(np.bincount(codes, weights=weights * weights, minlength=n_values))))
    return out


def _value_codes(col):
    """(codes, number of distinct values) of a column of cells, as pandas' ``factorize`` of its cells as objects
    codes them (-1 for a missing cell). A column of text kept by Arrow is coded in one pass over Arrow's buffers, one
    of objects by the objects it shares: no Python object is made a cell."""
    found = None
    if isinstance(col, pd.Series) and isinstance(col.dtype, pd.StringDtype) and col.dtype.storage == "pyarrow":
        found = arrow_text_codes(col.array.__arrow_array__())
    if found is None:
        found = factorize_objects(np.asarray(col, dtype=object))
    return np.asarray(found[0]), len(found[1])


class ChunkLayer(LeafBuffer, LeafFeed):
    """The bottom layer of the coreset tree: the buffer of incoming rows and the leaves cut from it.

    Parameters
    ----------
    data_manager : DataManagerBase
        Where the rows of the leaves are stored.
    chunk_coreset_params : list of ChunkSensitivitiesParams, optional
        The coresets every leaf computes.
    chunk_size : int, optional
        The rows of a chunk.
    parent : CoresetTree, optional
        The tree the layer belongs to, told of every dataset the buffer takes.
    chunk_index : int, optional
        The index of the next chunk (0 when None).
    """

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
        """Build the node of the buffered rows.

        Parameters
        ----------
        after_create_leaf_node : callable, optional
            Called as ``after_create_leaf_node(node, None)`` once the node is built.

        Returns
        -------
        ChunkNode or None
            The buffer node; None without buffered rows.
        """
        if not self.has_buffer():
            return None
        node = self._create_node(Dataset(*self.buffer), BUFFER_NODE_ID)
        if after_create_leaf_node:
            after_create_leaf_node(node, None)
        return node

    def process(self, dsets: "Iterator" = None, create_buffer=True, is_classification=False,
                after_create_leaf_node=None):
        """Turn a stream of datasets into leaf nodes (see the module docstring).

        Parameters
        ----------
        dsets : iterable
            The datasets, each the fields of a ``Dataset``.
        create_buffer : bool, default=True
            Whether to build the node of the rows left in the buffer at the end.
        is_classification : bool, default=False
            Whether the targets are class labels, whose distinct values are counted.
        after_create_leaf_node : callable, optional
            Called as ``after_create_leaf_node(node, None)`` for every node built; with it, the chunks may be built
            on the worker pool.

        Yields
        ------
        ChunkNode or None
            Every node built, in order; None for a chunk handed to the worker pool.
        """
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
        """Build the nodes with these ids again from their stored rows (the buffer node from the buffer).

        Parameters
        ----------
        chunk_ids : list of str
            The identifiers of the nodes.

        Returns
        -------
        iterator of ChunkNode
            The nodes, built one by one as they are asked for, in the order of ``chunk_ids``.
        """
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
        """Find the rows that ``filter_function`` selects in the given nodes and, optionally, in the buffer.

        Rows marked removed are not offered to the filter.

        Parameters
        ----------
        filter_function : callable
            Called as ``filter_function(ind, X, y, props)`` on the rows of every node; gives the identifiers it
            selects.
        node_ids : iterable of str
            The nodes to visit.
        with_buffer : bool, default=True
            Whether to visit the buffer too (last).

        Returns
        -------
        ndarray
            The identifiers selected, node by node.
        """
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
        if y.dtype == np.int64:  # the common labels: two compiled passes, no array of the labels' size
            present = small_range_present(y, 4 * y.size + 1024)
            if present is not None:
                return np.union1d(targets, present)
        else:
            lo, hi = int(y.min()), int(y.max())
            if hi - lo < 4 * y.size + 1024:
                present = np.flatnonzero(np.bincount((y - lo).astype(np.intp, copy=False))) + lo
                return np.union1d(targets, present)
    return np.unique(filter_missing_and_inf(np.concatenate([targets, pd.unique(y)])))

# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
