"""The public base of every coreset tree service: build, fit, predict, validate, clean, save and load.

A tree service keeps one :class:`~veltrane.core.tree._tree.CoresetTree` per combination of its data-tuning
parameters (``trees``; ``tree`` is the first). Builds stream the user's data through the service base
(normalising, chunk-by rule, data manager) into the trees; fits train the model class on the coreset of
a tree level, encoded by the automatic pre-processing when the preprocessing stage is "auto".
"""

import contextlib
import copy
import inspect
import sys
from typing import Any, Callable, Union

import numpy as np
import pandas as pd

from veltrane._argcheck import check_type
from veltrane.common import thread_pools
from veltrane.core.tree import TreeOptimizedFor
from veltrane.core.tree._tree import CoresetTree
from veltrane.core.tree.utils import is_simple_chunk_size, release_free_memory
from veltrane.data.common import Dataset
from veltrane.data.helpers import check_no_dates, missing_as_nan
from veltrane.services._service_root import CoresetServiceBase, DataManagerT, SavedArrays, _class_path
from veltrane.services.common import CoresetParams, DataTuningParams, coreset_params_record
from veltrane.services.helpers import code_labels_for, from_label_codes, object_array, to_label_codes
from veltrane.utils import is_interactive, user_warning

__all__ = ["CoresetTreeService", "DataManagerT"]

_PURPOSES = ("training", "cleaning")
# Rows of a leaf where the user sets no chunk size: about CELLS_PER_LEAF cells (rows x input columns), within
# DEFAULT_CHUNK_SIZE and MAX_DEFAULT_CHUNK_SIZE rows. A leaf pays a fixed cost (sampling, hand-offs between the
# workers and the tree) besides its rows' work: on 2M rows of 20 columns, leaves of 200,000 rows built and fitted in
# 0.6-0.8 times the time of leaves of 100,000 on one worker as on four, where larger ones gained nothing more.
# A cell of an object matrix (the rows of a frame with text columns) counts OBJECT_CELL_COST cells: a reference and a
# boxed value, where a number column holds eight bytes (one frame of 3M rows with two text columns kept three times
# the memory after its build with leaves of 180,000 rows as with leaves of 100,000).
DEFAULT_CHUNK_SIZE = 100_000
MAX_DEFAULT_CHUNK_SIZE = 200_000
CELLS_PER_LEAF = 4_000_000
OBJECT_CELL_COST = 4
_SAVED_TREES_KEY = "trees"
# Sampling settings given among the coreset parameters by mistake, and where a tree service takes them.
_SAMPLING_ELSEWHERE = {name: 'data_tuning_params={{"%s": [{value}]}} (a list of candidates, one tree each)' % name
                       for name in ("coreset_size", "deterministic_size", "class_size", "sample_all")}


def default_chunk_rows(row_cells=None):
    """Rows of a leaf whose rows count ``row_cells`` cells each where the user sets no chunk size (see
    ``CELLS_PER_LEAF``); ``MAX_DEFAULT_CHUNK_SIZE`` when they are not known."""
    if not row_cells:
        return MAX_DEFAULT_CHUNK_SIZE
    return int(min(MAX_DEFAULT_CHUNK_SIZE, max(DEFAULT_CHUNK_SIZE, CELLS_PER_LEAF // int(row_cells))))


def _row_cells(n_columns, boxed):
    """The cells a row of ``n_columns`` features counts (``boxed``: the rows are an object matrix)."""
    return n_columns * (OBJECT_CELL_COST if boxed else 1)


def _popped(head, rest):
    """The items of ``head`` (a list, emptied as it goes: the stream keeps no dataset it has handed on), then
    those of ``rest``."""
    while head:
        yield head.pop(0)
    yield from rest


def _purposes(optimized_for):
    """The purposes of a tree service as a list, in a fixed order."""
    if isinstance(optimized_for, (str, TreeOptimizedFor)):
        items = [optimized_for]
    elif isinstance(optimized_for, (list, tuple)):
        items = list(optimized_for)
    else:
        raise TypeError(f"`optimized_for` must be 'training', 'cleaning' or a list of them, found {optimized_for!r}")
    out = []
    for item in items:
        value = item.value if isinstance(item, TreeOptimizedFor) else item
        if value not in _PURPOSES:
            raise ValueError(f"`optimized_for` must be 'training', 'cleaning' or both, found {item!r}")
        if value not in out:
            out.append(value)
    if not out:
        raise ValueError("`optimized_for` must name at least one of 'training' and 'cleaning'")
    return [p for p in _PURPOSES if p in out]


def _to_dict(record):
    if record is None:
        return {}
    if isinstance(record, dict):
        return dict(record)
    return record.to_dict()


def _weighted_score(model, X, y, w, scoring):
    """Score of a model on weighted rows: a scorer callable, a scikit-learn scoring name or the model's own."""
    if scoring is None:
        try:
            return float(model.score(X, y, sample_weight=w))
        except TypeError:
            return float(model.score(X, y))
    if isinstance(scoring, str):
        from sklearn.metrics import get_scorer

        scoring = get_scorer(scoring)
    try:
        return float(scoring(model, X, y, sample_weight=w))
    except TypeError:
        return float(scoring(model, X, y))


class CoresetTreeService(CoresetServiceBase):
    """Base of the coreset tree services (see the module docstring).

    Parameters (keyword-only)
    -------------------------
    data_manager : a data manager instead of the default one.
    data_params : ``DataParams`` or dict describing the data (features, target, encodings, sequence column).
    data_tuning_params : ``DataTuningParams`` or dict; one tree is built per combination of its values.
    n_instances : the number of rows that will be processed (may be an estimate).
    max_memory_gb : memory limit used when choosing the chunk size.
    n_classes : number of classes (classification); deduced from the data when not given.
    optimized_for : "training", "cleaning" or both as a list (required).
    chunk_size : rows per leaf; 0: every input chunk is a leaf; -1: one coreset of the whole data.
    chunk_by : a function of a dataset, a column label or a list of labels: one leaf per key.
    coreset_params : a record, a flat dict of its fields, or a dict purpose -> record/dict.
    working_directory, cache_dir : where intermediate data lives.
    node_train_function, node_train_function_params : a model trained on every node's coreset.
    node_metadata_func : user metadata computed for every node.
    chunk_sample_ratio : share of every leaf's rows kept for validation.
    model_cls : the model class trained by ``fit`` and the validations when no model is given.
    """

    _chunk_cells = None  # cells a row of the running build's first chunk counts: they set the default chunk size

    _coreset_params_cls = CoresetParams
    _data_tuning_params_cls = DataTuningParams
    leaf_factor = 2
    random_state = None
    save_all = False
    chunk_sample_ratio = None
    user_set_model = False

    def __init__(
        self,
        *,
        data_manager: DataManagerT = None,
        data_params=None,
        data_tuning_params=None,
        n_instances: int = None,
        max_memory_gb: int = None,
        n_classes: int = None,
        optimized_for: Union[list, str],
        chunk_size: int = None,
        chunk_by: Union[Callable, str, list] = None,
        coreset_params=None,
        working_directory=None,
        cache_dir=None,
        node_train_function: Callable = None,
        node_train_function_params: dict = None,
        node_metadata_func: Callable = None,
        chunk_sample_ratio: float = None,
        model_cls: Any = None,
    ):
        # integers of every kind are kept (and saved) as plain ints
        n_instances, max_memory_gb, n_classes, chunk_size, node_train_function_params, chunk_sample_ratio = (
            check_type(name, value, tp) for name, value, tp in (
                ("n_instances", n_instances, int), ("max_memory_gb", max_memory_gb, int),
                ("n_classes", n_classes, int), ("chunk_size", chunk_size, int),
                ("node_train_function_params", node_train_function_params, dict),
                ("chunk_sample_ratio", chunk_sample_ratio, float),
            ))
        if chunk_size is not None and chunk_size < -1:
            raise ValueError(f"`chunk_size` must be -1, 0 or a positive int, found {chunk_size}")
        if chunk_sample_ratio is not None and not 0.0 <= chunk_sample_ratio <= 1.0:
            raise ValueError(f"`chunk_sample_ratio` must be between 0 and 1, found {chunk_sample_ratio}")
        purposes = _purposes(optimized_for)
        if isinstance(data_params, dict):
            data_params = copy.deepcopy(data_params)  # the caller's mapping stays as given
        if model_cls is not None:
            self.model_cls = model_cls
            self.user_set_model = True
        if data_tuning_params is None:
            data_tuning_params = self._data_tuning_params_cls()
        elif isinstance(data_tuning_params, dict):
            data_tuning_params = self._data_tuning_params_cls(**data_tuning_params)
        super().__init__(
            data_manager=data_manager, data_params=data_params, data_tuning_params=data_tuning_params,
            coreset_params=None, working_directory=working_directory, cache_dir=cache_dir, chunk_by=chunk_by,
        )
        self.optimized_for = purposes
        self.coreset_params = self._coreset_params_by_purpose(coreset_params, purposes)
        self.params["coreset_params"] = self.coreset_params
        self.n_instances = n_instances
        self.max_memory_gb = max_memory_gb
        self.n_classes = n_classes
        self.chunk_size = chunk_size
        self.node_train_function = node_train_function
        self.node_train_function_params = node_train_function_params
        self.node_metadata_func = node_metadata_func
        if chunk_sample_ratio is not None:
            self.chunk_sample_ratio = chunk_sample_ratio
        self.trees = []
        self._sample_records = []
        self.preprocessing_info = None
        saved = {
            "n_instances": n_instances, "max_memory_gb": max_memory_gb, "n_classes": n_classes,
            "optimized_for": purposes, "chunk_size": chunk_size,
            "chunk_by": chunk_by if not callable(chunk_by) else None,
            "node_train_function_params": node_train_function_params, "chunk_sample_ratio": chunk_sample_ratio,
            "model_cls": _class_path(model_cls) if isinstance(model_cls, type) else None,
        }
        accepted = inspect.signature(type(self).__init__).parameters
        for key, value in saved.items():
            if key in accepted and value is not None:
                self.params[key] = value

    # ------------------------------------------------------------------ parameters
    def _coreset_params_by_purpose(self, coreset_params, purposes):
        """{purpose: record} from None, a record, a flat dict of fields or a per-purpose mapping."""
        cls = self.coreset_params_cls

        def record(value):
            if value is None:
                return cls()
            if isinstance(value, dict):
                return coreset_params_record(cls, value, _SAMPLING_ELSEWHERE)
            return copy.deepcopy(value)

        if isinstance(coreset_params, dict) and coreset_params and set(coreset_params) <= set(_PURPOSES):
            out = {p: record(coreset_params.get(p)) for p in purposes}
        else:
            out = {p: record(coreset_params) for p in purposes}
        return out

    @property
    def tree(self):
        """The first coreset tree (the one built for the first data-tuning combination)."""
        self._requires_tree()
        return self.trees[0]

    def _sample_params_list(self):
        dt = self.params["data_tuning_params"]
        if dt is None:
            dt = self._data_tuning_params_cls()
        if hasattr(dt, "create_sample_params"):
            return list(dt.create_sample_params())
        return [dt]

    def _node_coreset_params(self):
        out = {}
        for purpose, rec in self.coreset_params.items():
            kw = _to_dict(rec)
            if self.random_state is not None:
                kw.setdefault("random_state", int(self.random_state))
            out[purpose] = kw
        return out

    def _preprocess_df(self, datasets, **kwargs):
        # a frame of more rows than a chunk is turned into arrays a chunk's rows at a time (see the data manager's
        # ``init_and_preprocess``), where chunks are plain row counts: the build then holds a few chunks' arrays,
        # not an encoded copy of the whole frame. Their features of numbers and text then reach the leaves as the
        # frame holds them (`FrameRows`): a leaf reads them column by column, and only the rows a node keeps become
        # an object matrix. The default chunk follows the first frame's columns.
        if datasets is not None and self.chunk_size is None:
            datasets = iter(datasets)
            head = [next(datasets, None)]
            frame = head[0][0] if isinstance(head[0], tuple) and head[0] else head[0]
            if getattr(frame, "ndim", 0) == 2:
                self._chunk_cells = self._frame_row_cells(frame)
            del frame
            datasets = _popped(head, datasets) if head[0] is not None else datasets
        chunk = self._resolve_chunk_size()
        if kwargs.get("chunk_by") is None and is_simple_chunk_size(chunk):
            kwargs["piece_rows"] = int(chunk)
            kwargs["rows_as_frames"] = True
        return super()._preprocess_df(datasets, **kwargs)

    def _frame_row_cells(self, frame):
        """The cells a row of ``frame`` counts (see ``_row_cells``): its feature columns (those the data parameters
        name, else every column but the target, weight, identifier and property columns), boxed where one of them
        is not of numbers."""
        dp = self.data_manager.data_params
        other = set()
        for field in (dp.target, dp.sample_weight, dp.index, *(dp.properties or ())) if dp is not None else ():
            name = field.get("name") if isinstance(field, dict) else getattr(field, "name", field)
            if isinstance(name, str):
                other.add(name)
        columns = [c for c in frame.columns if not (isinstance(c, str) and c in other)] or list(frame.columns)
        boxed = any(not (pd.api.types.is_numeric_dtype(t) and not pd.api.types.is_bool_dtype(t))
                    for t in frame.dtypes[columns])
        return _row_cells(len(dp.features) if dp is not None and dp.features else len(columns), boxed)

    def _preprocess_datasets(self, datasets, **kwargs):
        return self._chunk_pieces(super()._preprocess_datasets(datasets, **kwargs), kwargs.get("chunk_by"))

    def _chunk_pieces(self, processed, chunk_by=None):
        """The processed datasets, those of more rows than a chunk cut into slices (views) at the leaves' bounds
        where chunks are plain row counts: each slice is checked and handed to the leaves while the workers build
        the ones before, not the whole dataset checked before the first leaf starts."""
        held = None  # rows in the tree's buffer before the next dataset
        for dataset in processed:
            X = dataset.X
            if self._chunk_cells is None and getattr(X, "ndim", 0) == 2:
                self._chunk_cells = _row_cells(X.shape[1], X.dtype == object)
            chunk = self._resolve_chunk_size()
            if chunk_by is not None or not is_simple_chunk_size(chunk) or chunk <= 0:
                yield dataset
                continue
            if held is None:
                layer = self.trees[0].layer if self.trees else None
                held = layer.get_buffer_size() if layer is not None and layer.has_buffer() else 0
            n = X.shape[0]
            start, stop = 0, chunk - held % chunk
            while stop < n:
                yield Dataset(*[None if f is None else f[start:stop] for f in dataset])
                start, stop = stop, stop + chunk
            yield dataset if start == 0 else Dataset(*[None if f is None else f[start:] for f in dataset])
            held = (held + n) % chunk

    def _resolve_chunk_size(self):
        """Rows per leaf: the user's ``chunk_size``; else about ``CELLS_PER_LEAF`` cells of the build's rows
        (known from its first chunk, else from the tree's or the named features), within ``DEFAULT_CHUNK_SIZE`` and
        ``MAX_DEFAULT_CHUNK_SIZE`` rows (the largest where the columns are not known yet), or ``n_instances`` when
        smaller. None: one coreset of the whole data (-1)."""
        cs = self.chunk_size
        if cs is None:
            cells = self._chunk_cells
            if cells is None and self.trees:
                cells = self.trees[0].n_features
            if cells is None:
                dp = self.data_manager.data_params
                cells = len(dp.features) if dp is not None and dp.features else None
            cs = default_chunk_rows(cells)
            if self.n_instances:
                cs = min(cs, self.n_instances)
        return None if cs == -1 else cs

    def _file_batch_rows(self):
        """A file is read a chunk at a time where leaves are cut by size alone (a rule that makes a leaf of each
        key of a frame needs the file whole), in pieces of at most ``DEFAULT_CHUNK_SIZE`` rows: a piece's decoded
        columns and its frame are held beside the chunk the leaves gather (one 3M-row parquet file read in pieces
        of 200,000 rows peaked 1.7 times a folder of 40 files of the same rows, 1.4 times in pieces of 100,000)."""
        chunk = self._resolve_chunk_size()
        if not chunk or chunk < 0:
            return None
        dp = self.data_manager.data_params
        seq = getattr(dp, "seq_column", None) if dp is not None else None
        rules = (self.chunk_by, seq.get("chunk_by") if isinstance(seq, dict) else getattr(seq, "chunk_by", None))
        if any(rule is not None and rule is not False and not (isinstance(rule, str) and rule == "every_build")
               for rule in rules):
            return None
        return min(chunk, DEFAULT_CHUNK_SIZE)

    def _new_trees(self, sample_records=None):
        self._sample_records = list(sample_records) if sample_records is not None else self._sample_params_list()
        self.trees = [
            CoresetTree(
                data_manager=self.data_manager, coreset_cls=self.coreset_cls,
                coreset_params=self._node_coreset_params(), sample_params=_to_dict(sp),
                chunk_size=self._resolve_chunk_size(), leaf_factor=self.leaf_factor,
                is_classification=self.is_classification, save_all=self.save_all,
                chunk_sample_ratio=self.chunk_sample_ratio or None,
                node_train_function=self.node_train_function,
                node_train_function_params=self.node_train_function_params,
                node_metadata_func=self.node_metadata_func,
                random_state=None if self.random_state is None else int(self.random_state) + i,
                key="" if i == 0 else f"t{i}_", n_instances=self.n_instances, n_classes=self.n_classes,
            )
            for i, sp in enumerate(self._sample_records)
        ]

    def _requires_tree(self, emptied_ok=False):
        """Refuse a call on a service never built. A service built whose rows were all removed is taken with
        ``emptied_ok`` (a save keeps it as it is), else refused, saying so."""
        if not self.trees or all(t.is_empty and not t.emptied for t in self.trees):
            raise ValueError("The coreset tree is empty: build the service first (build, build_from_df, ...)")
        if not emptied_ok and all(t.is_empty for t in self.trees):
            raise ValueError("The service holds no rows: every row was removed (remove_samples). Add rows with "
                             "partial_build")
        _settle_deferred(self)  # a read reports (and undoes) a partial build whose rows failed to be written
        for tree in self.trees:  # partial builds leave the buffered rows to be stored and scored when first read
            tree.make_buffer_node()

    # ------------------------------------------------------------------ building
    def _build_internal(self, datasets, **build_params):
        """Feed the stream of processed datasets to every tree (a new tree unless the build is partial)."""
        # datasets whose identifiers no row can have (see `_check_new_ids`), counted from the first one, which is
        # read (and checked) here
        self._fresh_datasets = 0
        datasets = iter(datasets)
        head = [next(datasets, None)]
        X = getattr(head[0], "X", None)
        if self._chunk_cells is None and getattr(X, "ndim", 0) == 2:
            self._chunk_cells = _row_cells(X.shape[1], X.dtype == object)
        del X
        datasets = _popped(head, datasets) if head[0] is not None else datasets
        try:
            self._build_datasets(datasets, **build_params)
        finally:
            self._chunk_cells = None

    def _build_datasets(self, datasets, **build_params):
        partial = bool(build_params.get("partial"))
        if not partial or not self.trees:
            self._new_trees()
        dm = self.data_manager
        if build_params.get("n_jobs") is not None:
            dm.n_jobs = build_params["n_jobs"]
        if build_params.get("verbose") is not None:
            dm.verbose = build_params["verbose"]
        chunk_by = build_params.get("chunk_by")
        seq = None
        if chunk_by == "every_build":
            seq = dm.data_params_internal.seq_every_build
        names = [f.name for f in (dm.data_params.features or [])]
        for tree in self.trees:
            tree.feature_names = names
        progress = self._progress(dm)
        # leaves are tall, skinny matrices: their factorisations run faster on one BLAS thread per leaf (the
        # worker pool limits its threads the same way)
        blas = thread_pools().limit(limits=1, user_api="blas")
        n_rows = n_datasets = 0
        try:
            for dataset in datasets:
                n_datasets += 1
                if n_rows == 0 and chunk_by is None and not partial:
                    self._warn_small_leaves(dataset.X.shape[1])
                seq_rows = dm.pop_row_sequence(dataset) if hasattr(dm, "pop_row_sequence") else None
                if chunk_by is not None and chunk_by != "every_build":
                    for key, part, part_seq in self._split_by(dataset, chunk_by, seq_rows):
                        for tree in self.trees:
                            tree.add_leaf_dataset(part, seq=key, seq_rows=part_seq)
                else:
                    for tree in self.trees:
                        tree.add_dataset(dataset, seq=seq, seq_rows=seq_rows)
                n_rows += len(dataset.ind) if dataset.ind is not None else dataset.X.shape[0]
                if progress is not None:
                    progress.update(len(dataset.ind) if dataset.ind is not None else dataset.X.shape[0])
            if progress is not None:
                progress.close()  # every row is read: the bar is drawn whole once, before the last leaves' lines
            dataset = part = None  # the last dataset's arrays go before the build's end hands free memory back
            for tree in self.trees:
                tree.finish(create_buffer=True)
            if self._fresh_datasets < n_datasets:  # a batch of new numbers only repeats none: no look at every leaf
                _refuse_repeated_ids(self.trees[0].repeated_ids() if self.trees else ())
        finally:
            blas.restore_original_limits()
            if progress is not None:
                progress.close()
        if n_rows == 0 and all(t.is_empty for t in self.trees):
            raise ValueError("There is no data to build from: every dataset given is empty")
        if not partial and self.trees:
            # the coreset a fit reads first, merged while the writer stores the last nodes (the commit waits for it)
            self.trees[0].merge_head()
        # a partial build settles its writes (stored, errors raised) without the work of a build's end: small
        # batches would pay it at every call. Within a change that can end before its writes are stored, it
        # does not wait for them (see `_restored_on_failure`)
        if partial and dm.defers_writes and dm.changing():
            return
        commit = getattr(dm, "settle" if partial else "commit", None) or getattr(dm, "commit", None)
        if commit is not None:
            commit()
        if not partial:
            # the head's merge and the writer's rows were the build's last big blocks: what the C allocator keeps
            # of them free goes back to the system (tens of megabytes after a build from a large frame)
            release_free_memory()

    def _warn_small_leaves(self, n_features):
        """Warn when a leaf of the chosen ``chunk_size`` cannot keep a coreset of more rows than there are
        features: every coreset of the tree is then too small to fit a model, and the build makes a leaf for
        every few rows. (Leaves made by a chunk-by rule follow its keys, not the chunk size.)"""
        chunk = self._resolve_chunk_size()
        if not chunk or chunk < 0:
            return
        kept = min(chunk, self.trees[0].coreset_size) if self.trees else chunk
        if kept > n_features:
            return
        user_warning(f"chunk_size={chunk}: a leaf keeps a coreset of at most {kept} rows for {n_features} features, "
                     f"too few to fit a model on (and the build makes a leaf for every {chunk} rows). Leave "
                     f"chunk_size unset to let the service choose it, or give at least ten rows per feature "
                     f"({10 * (n_features + 1)} here) to every leaf.")

    def _progress(self, dm):
        # a bar is redrawn in place: written to a file or a pipe, every redraw would be one more copy of it
        if not getattr(dm, "verbose", 0) or not is_interactive(sys.stderr):
            return None
        try:
            from tqdm.auto import tqdm
        except ImportError:
            return None
        return tqdm(total=self.n_instances, unit="rows", desc="Building coreset tree")

    def _split_by(self, dataset, chunk_by, seq_rows=None):
        """(key, rows, their sequence values) of every key of the chunk-by rule, in order of first appearance.
        The sequence column (by the rule "seq_column" or by its name) splits the rows by their sequence values."""
        from veltrane.data.common import Dataset

        dm = self.data_manager
        seq = dm.data_params.seq_column
        seq_name = seq.get("name") if isinstance(seq, dict) else getattr(seq, "name", None)
        if chunk_by == "seq_column":
            chunk_by = seq_name
        if seq_rows is not None and seq_name is not None and isinstance(chunk_by, (str, list)) \
                and (chunk_by == seq_name or chunk_by == [seq_name]):
            keys = seq_rows
        elif callable(chunk_by):
            keys = np.asarray(chunk_by(dataset))
        else:
            names = [f.name for f in (dm.data_params.features or [])]
            labels = chunk_by if isinstance(chunk_by, list) else [chunk_by]
            missing = [c for c in labels if c not in names]
            if missing:
                raise ValueError(f"`chunk_by` names columns that are not features: {missing}")
            cols = [names.index(c) for c in labels]
            X = np.asarray(dataset.X)
            keys = X[:, cols[0]] if len(cols) == 1 else np.array([tuple(r) for r in X[:, cols]], dtype=object)
        if len(keys) != dataset.X.shape[0]:
            raise ValueError("`chunk_by` must give one key per row")
        # rows without a key (a missing cell) make a leaf of their own (no sequence range takes it when the key is
        # the sequence column)
        codes, uniques = pd.factorize(pd.Series(list(keys)) if keys.dtype == object else keys, use_na_sentinel=False)
        for c, key in enumerate(uniques):
            pos = np.flatnonzero(codes == c)
            part = Dataset(*[None if v is None else (v.iloc[pos] if hasattr(v, "iloc") else v[pos]) for v in dataset])
            if not isinstance(key, tuple) and pd.isna(key):
                key = None
            elif isinstance(key, np.datetime64):
                key = pd.Timestamp(key)
            yield (key.item() if isinstance(key, np.generic) else key), part, None if seq_rows is None else seq_rows[pos]

    def _build(self, datasets=None, copy=False, **params):
        # a build that fails leaves the service as it was
        with _restored_on_failure(service=self, partial=bool(params.get("partial"))):
            self._fresh_from = self.data_manager.data_params_internal.last_index_
            return super()._build(datasets, copy=copy, **params)

    def _build_from_df(self, datasets, target_datasets=None, copy=False, **params):
        with _restored_on_failure(service=self, partial=bool(params.get("partial"))):
            self._fresh_from = self.data_manager.data_params_internal.last_index_
            return super()._build_from_df(datasets, target_datasets, copy=copy, **params)

    def _check_processed_dataset(self, dataset):
        dataset = super()._check_processed_dataset(dataset)
        self._check_new_ids(np.asarray(dataset.ind))
        return dataset

    def _check_new_ids(self, ind):
        """Refuse row identifiers given twice: within the rows, or naming rows of the service (of this build or
        earlier ones, removed ones too). Integer identifiers that ascend beyond every one handed out so far (the
        service's own numbering) are new without a look."""
        fresh_from = self.__dict__.get("_fresh_from")
        self._fresh_from = self.data_manager.data_params_internal.last_index_
        numbers = ind.dtype.kind in "iu"
        ascending = numbers and bool((ind[1:] > ind[:-1]).all())
        if not len(ind) or (ascending and fresh_from is not None and ind[0] >= fresh_from):
            self._fresh_datasets = self.__dict__.get("_fresh_datasets", 0) + 1
            if len(ind):  # the next slice of the same dataset (see `_chunk_pieces`) is new from its first row on
                self._fresh_from = min(self._fresh_from, int(ind[-1]) + 1)
            return
        if not ascending:
            distinct, times = np.unique(ind, return_counts=True)
            _refuse_repeated_ids(distinct[times > 1].tolist())
        if not numbers or not self.trees:
            return
        # rows of the leaves made so far (a repeat of a chunk still on a worker is found once the build has all its
        # leaves, see `_refuse_repeated_ids`), rows removed or stored before
        held = self.trees[0].known_ids(ind)
        dm = self.data_manager
        removed = dm.get_removed()
        removed = ind[np.isin(ind, removed)] if removed is not None and len(removed) else ind[:0]
        taken = np.union1d(np.union1d(held, removed), np.asarray(dm.get_by_index(ind, with_removed=True).ind))
        if len(taken):
            raise ValueError("The row identifiers (indices) %s%s name rows this service holds already (or held before "
                             "they were removed): give new identifiers, or change those rows with update_features / "
                             "update_targets" % (taken[:5].tolist(), " ..." if len(taken) > 5 else ""))

    def _build_call(self, partial, X, y, indices, props, sample_weight, copy, n_jobs, verbose, seq):
        datasets = self._convert_build_params(X, y, indices, sample_weight=sample_weight, props=props)
        kw = {"partial": partial, "n_jobs": n_jobs, "verbose": verbose}
        if seq is not None:
            kw["sequence"] = seq
        return self._build(datasets, copy=copy, **kw)

    def build(self, X, y=None, indices=None, props=None, sample_weight=None, *, copy=False, n_jobs=None,
              verbose=None, seq=None):
        """Build the tree from arrays: every chunk is pre-processed, scored and sampled into a leaf, and leaves
        merge into the tree.

        Parameters
        ----------
        X : array-like or iterable of array-likes
            The features: a numpy array or an iterable of them (one chunk each); sparse matrices are refused.
        y : array-like or iterable of array-likes, optional
            The target, in the same chunks (supervised services).
        indices : array-like, optional
            Row identifiers; default: the service numbers the rows.
        props : array-like, optional
            Properties stored with the rows but not used as features.
        sample_weight : array-like, optional
            A weight per row (default 1).
        copy : bool, default False
            Copy the arrays before processing (the service never writes into them either way).
        n_jobs : int, optional
            Worker threads that build leaves in parallel. They are not the threads of a later ``fit``: a model the
            service creates there gets threads by the coreset's size (one per 50,000 rows begun, at most the
            machine's cores) unless ``n_jobs`` is named among the model's parameters.
        verbose : int, optional
            Above 0: a progress bar (on a terminal or in a notebook) and a line per leaf.
        seq : optional
            The sequence value (e.g. a date) of every row of this build, for the sequence-range methods.

        Returns
        -------
        CoresetTreeService
            The service itself.

        Raises
        ------
        ValueError
            No rows at all, rows that do not fit the first build's columns, or a missing target.
        """
        return self._build_call(False, X, y, indices, props, sample_weight, copy, n_jobs, verbose, seq)

    def partial_build(self, X, y=None, indices=None, props=None, sample_weight=None, *, copy=False, n_jobs=None,
                      verbose=None, seq=None):
        """Add rows from arrays to the tree built so far; only the new leaves and their ancestors are
        built. Rows that do not fill a chunk wait in the buffer for the next call: a stream of batches smaller
        than a chunk makes the leaves, and leaves in the data manager the rows, that one build of its rows does.
        The buffered rows are stored and sampled when the service is next read (a coreset, a fit, a save...), so
        a call costs what its rows cost; a call that leaves rows with missing or infinite values or texts in the
        buffer samples them before it returns, and fails if they cannot be. With the SQLite data manager a
        call may return while the rows of its leaves are still being written (up to eight calls in a row): the
        next call, read or save waits for them, and if a write failed it raises that error and undoes the calls
        from the one whose rows failed on, as if they had failed themselves.

        Parameters
        ----------
        X, y, indices, props, sample_weight, copy, n_jobs, verbose, seq
            As for :meth:`build`.

        Returns
        -------
        CoresetTreeService
            The service itself.

        Raises
        ------
        ValueError
            No rows at all, rows that do not fit the first build's columns, or a missing target.
        """
        return self._build_call(True, X, y, indices, props, sample_weight, copy, n_jobs, verbose, seq)

    def build_from_df(self, datasets, target_datasets=None, *, copy=False, n_jobs=None, verbose=None, seq=None):
        """Build the tree from data frames (one frame, or an iterable of frames read one at a time).

        Parameters
        ----------
        datasets : DataFrame or iterable of DataFrames
            The rows, one chunk per frame; the target may be a column named by ``data_params``.
        target_datasets : DataFrame, Series or iterable of them, optional
            The target, frame by frame, when it is not a column of ``datasets``.
        copy : bool, default False
            Copy the frames before processing (the service never writes into them either way).
        n_jobs : int, optional
            Worker threads that build leaves in parallel.
        verbose : int, optional
            Above 0: a progress bar (on a terminal or in a notebook) and a line per leaf.
        seq : optional
            The sequence value (e.g. a date) of every row of this build, for the sequence-range methods.

        Returns
        -------
        CoresetTreeService
            The service itself.

        Raises
        ------
        ValueError
            No rows at all, rows that do not fit the first build's columns, or a missing target.
        """
        return self._build_from_df(datasets, target_datasets, copy=copy, partial=False, n_jobs=n_jobs,
                                   verbose=verbose, seq=seq)

    def partial_build_from_df(self, datasets, target_datasets=None, *, copy=False, n_jobs=None, verbose=None,
                              seq=None):
        """Add rows from data frames to the tree built so far.

        Parameters
        ----------
        datasets, target_datasets, copy, n_jobs, verbose, seq
            As for :meth:`build_from_df`.

        Returns
        -------
        CoresetTreeService
            The service itself.

        Raises
        ------
        ValueError
            No rows at all, rows that do not fit the first build's columns, or a missing target.
        """
        return self._build_from_df(datasets, target_datasets, copy=copy, partial=True, n_jobs=n_jobs,
                                   verbose=verbose, seq=seq)

    def build_from_file(self, file_path, target_file_path=None, *, reader_f=pd.read_csv, reader_kwargs=None,
                        local_copy_dir=None, n_jobs=None, verbose=None, seq=None):
        """Build the tree from files read chunk by chunk (CSV, parquet or anything ``reader_f`` reads).

        Parameters
        ----------
        file_path : str, path or list of them
            Files or folders (every file in it, in name order): local paths or ``s3://``, ``gs://`` and Azure URLs.
        target_file_path : str, path or list of them, optional
            Files holding the target, paired with ``file_path`` in name order.
        reader_f : callable, default ``pandas.read_csv``
            Reads one file into a data frame, or an iterator of frames (read frame by frame). A parquet file read
            by ``pandas.read_parquet`` (keywords ``columns`` and ``engine="pyarrow"`` at most) is decoded a chunk
            of rows at a time, unless a ``chunk_by`` rule needs it whole.
        reader_kwargs : dict, optional
            Keyword arguments of ``reader_f`` (``{"chunksize": 100_000}`` streams a large CSV).
        local_copy_dir : str or path, optional
            Where cloud files are copied before they are read (default: a temporary folder).
        n_jobs : int, optional
            Worker threads that build leaves in parallel.
        verbose : int, optional
            Above 0: a progress bar (on a terminal or in a notebook) and a line per leaf.
        seq : optional
            The sequence value (e.g. a date) of every row of this build, for the sequence-range methods.

        Returns
        -------
        CoresetTreeService
            The service itself.

        Raises
        ------
        ValueError
            No rows at all, rows that do not fit the first build's columns, or a missing target.
        """
        return self._build_from_file(file_path, target_file_path, reader_f=reader_f, reader_kwargs=reader_kwargs,
                                     local_copy_dir=local_copy_dir, partial=False, n_jobs=n_jobs, verbose=verbose,
                                     seq=seq)

    def partial_build_from_file(self, file_path, target_file_path=None, *, reader_f=pd.read_csv,
                                reader_kwargs=None, local_copy_dir=None, n_jobs=None, verbose=None, seq=None):
        """Add rows from files to the tree built so far.

        Parameters
        ----------
        file_path, target_file_path, reader_f, reader_kwargs, local_copy_dir, n_jobs, verbose, seq
            As for :meth:`build_from_file`.

        Returns
        -------
        CoresetTreeService
            The service itself.

        Raises
        ------
        ValueError
            No rows at all, rows that do not fit the first build's columns, or a missing target.
        """
        return self._build_from_file(file_path, target_file_path, reader_f=reader_f, reader_kwargs=reader_kwargs,
                                     local_copy_dir=local_copy_dir, partial=True, n_jobs=n_jobs, verbose=verbose,
                                     seq=seq)

    def build_from_databricks(self, query, target_query=None, *, catalog=None, schema=None, http_path=None,
                              local_copy_dir=None, chunk_size=None, n_jobs=None, verbose=None, seq=None):
        """Build the tree from the results of Databricks SQL queries.

        Parameters
        ----------
        query : str or list of str
            SQL queries whose result rows are the data.
        target_query : str or list of str, optional
            Queries returning the target, in the same row order.
        catalog, schema, http_path : str, optional
            Connection settings overriding the configuration's ``databricks`` section.
        local_copy_dir : str or path, optional
            Where the query results are kept as parquet files while they are read.
        chunk_size : int, optional
            Rows fetched per chunk.
        n_jobs : int, optional
            Worker threads that build leaves in parallel.
        verbose : int, optional
            Above 0: a progress bar (on a terminal or in a notebook) and a line per leaf.
        seq : optional
            The sequence value (e.g. a date) of every row of this build, for the sequence-range methods.

        Returns
        -------
        CoresetTreeService
            The service itself.

        Raises
        ------
        ValueError
            No rows at all, rows that do not fit the first build's columns, or a missing target.
        """
        return self._build_from_databricks(query, target_query, catalog=catalog, schema=schema, http_path=http_path,
                                           local_copy_dir=local_copy_dir, chunk_size=chunk_size, partial=False,
                                           n_jobs=n_jobs, verbose=verbose, seq=seq)

    def partial_build_from_databricks(self, query, target_query=None, *, catalog=None, schema=None,
                                      http_path=None, local_copy_dir=None, chunk_size=None, n_jobs=None,
                                      verbose=None, seq=None):
        """Add the results of Databricks SQL queries to the tree built so far.

        Parameters
        ----------
        query, target_query, catalog, schema, http_path, local_copy_dir, chunk_size, n_jobs, verbose, seq
            As for :meth:`build_from_databricks`.

        Returns
        -------
        CoresetTreeService
            The service itself.

        Raises
        ------
        ValueError
            No rows at all, rows that do not fit the first build's columns, or a missing target.
        """
        return self._build_from_databricks(query, target_query, catalog=catalog, schema=schema, http_path=http_path,
                                           local_copy_dir=local_copy_dir, chunk_size=chunk_size, partial=True,
                                           n_jobs=n_jobs, verbose=verbose, seq=seq)

    def build_from_tensor(self, dataset, *, n_jobs=None, verbose=None):
        """Build the tree from a torch tensor.

        Parameters
        ----------
        dataset : torch.Tensor
            The rows: a two-dimensional tensor, made a data frame whose columns are labelled 0, 1, ...; the
            target is the column that ``data_params`` names (``{"target": {"name": 2}}``).
        n_jobs, verbose : int, optional
            As for :meth:`build`.

        Returns
        -------
        CoresetTreeService
            The service itself.

        Raises
        ------
        ValueError
            No rows at all, rows that do not fit the first build's columns, or a missing target.
        """
        return self._build_from_tensor(dataset, partial=False, n_jobs=n_jobs, verbose=verbose)

    def partial_build_from_tensor(self, dataset, *, n_jobs=None, verbose=None):
        """Add the rows of a torch tensor to the tree built so far.

        Parameters
        ----------
        dataset, n_jobs, verbose
            As for :meth:`build_from_tensor`.

        Returns
        -------
        CoresetTreeService
            The service itself.

        Raises
        ------
        ValueError
            No rows at all, rows that do not fit the first build's columns, or a missing target.
        """
        return self._partial_build_from_tensor(dataset, n_jobs=n_jobs, verbose=verbose)

    # ------------------------------------------------------------------ coresets
    def _purpose_params(self, purpose):
        """The coreset parameter record of a purpose (the first one when the service lacks it)."""
        return self.coreset_params.get(purpose) or next(iter(self.coreset_params.values()))

    def _class_weight(self, purpose="training"):
        return _to_dict(self._purpose_params(purpose)).get("class_weight")

    def _tree_coreset(self, tree_idx, level=0, seq_from=None, seq_to=None):
        """The tree's coreset of a level or sequence range.

        Within ``_levels_read_once`` a level is read once: every level below the top is joined from the data
        store, and a training that both refines and resamples reads the same deeper level twice. Each caller then
        gets its own copies of the arrays, so what one caller changes the other does not see.
        """
        memo = self.__dict__.get("_levels_read")
        if memo is None or seq_from is not None or seq_to is not None:
            return self.trees[tree_idx].get_coreset(level=level, seq_from=seq_from, seq_to=seq_to)
        key = (tree_idx, level)
        if key not in memo:
            memo[key] = self.trees[tree_idx].get_coreset(level=level)
        return {name: value.copy() if hasattr(value, "copy") else value for name, value in memo[key].items()}

    @contextlib.contextmanager
    def _levels_read_once(self):
        """Within this block ``_tree_coreset`` reads each level of a tree once (an inner block shares the outer
        one's reads); the rows are let go when the outermost block ends."""
        outer = "_levels_read" in self.__dict__
        if not outer:
            self.__dict__["_levels_read"] = {}
        try:
            yield
        finally:
            if not outer:
                self.__dict__.pop("_levels_read", None)

    def _get_coreset_internal(self, tree_idx=0, level=0, seq_from=None, seq_to=None, purpose=None,
                              inverse_class_weight=True, **params):
        """{"ind", "X", "y", "w", "n_represents", "props"} of a tree level or sequence range."""
        self._requires_tree()
        if not isinstance(tree_idx, (int, np.integer)) or not 0 <= tree_idx < len(self.trees):
            raise IndexError(f"`tree_idx` {tree_idx!r} does not name one of the {len(self.trees)} trees")
        coreset = self._tree_coreset(tree_idx, level or 0, seq_from, seq_to)
        cw = self._class_weight()
        if inverse_class_weight and cw and coreset.get("y") is not None and len(coreset["w"]):
            factors = np.array([float(cw.get(_label(v), 1.0)) for v in coreset["y"]])
            coreset["w"] = coreset["w"] / factors
        return coreset

    def get_coreset(self, tree_idx: int = 0, level: int = 0, seq_from=None, seq_to=None,
                    inverse_class_weight: bool = True, as_orig: bool = False, with_index: bool = True):
        """The coreset of a tree level or sequence range, as weighted rows.

        Parameters
        ----------
        tree_idx : int, default 0
            The tree (one per combination of ``data_tuning_params``).
        level : int, default 0
            0: the top coreset of the tree; 1, 2 ...: the coresets of the nodes one, two ... levels lower, joined
            (more rows, closer to the data).
        seq_from, seq_to : optional
            Only the nodes whose sequence range lies between these values.
        inverse_class_weight : bool, default True
            Undo the coreset parameters' ``class_weight`` in the weights (for a classifier that still gets it).
        as_orig : bool, default False
            The rows as the user gave them (when the data manager keeps them) instead of processed.
        with_index : bool, default True
            Include the row identifiers.

        Returns
        -------
        dict
            "ind" (row identifiers), "X", "y", "w" (weights), "n_represents" (rows each class stands for) and
            "props".

        Raises
        ------
        ValueError
            The service was not built yet.
        IndexError
            ``tree_idx`` names no tree.
        """
        check_type("tree_idx", tree_idx, int, allow_none=False)
        check_type("level", level, int, allow_none=False)
        self._requires_tree()
        coreset = self._get_coreset_internal(tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
                                             purpose="get_coreset", inverse_class_weight=inverse_class_weight)
        if as_orig:
            # the rows the coreset holds, one for each of its identifiers and in its order, also those marked
            # removed while the tree was left as it is
            coreset["X"] = self.data_manager.get_orig_by_index(coreset["ind"], with_index=with_index,
                                                               with_removed=True)
        if not with_index:
            coreset.pop("ind")
        return coreset

    # ------------------------------------------------------------------ preprocessing
    def _get_default_preprocessing_stage(self, preprocessing_stage=None, model=None):
        """A given stage; else "user" for CatBoost models and "auto" for any other."""
        if preprocessing_stage is not None:
            if preprocessing_stage not in ("user", "auto"):
                raise ValueError(f"`preprocessing_stage` must be 'user' or 'auto', found {preprocessing_stage!r}")
            return preprocessing_stage
        m = model if model is not None else self.model_cls
        name = (m if isinstance(m, type) else type(m)).__name__ if m is not None else ""
        return "user" if name.startswith("CatBoost") else "auto"

    def _apply_auto_processing(self, ind=None, X=None, y=None, w=None, props=None, sparse_threshold=0.01,
                               calc_replacements=False, allow_drop_rows=True, preprocessing_info=None, **kwargs):
        """Encode rows with the automatic pre-processing.

        Without ``preprocessing_info`` the encoders, replacement values and column layout are learned from these
        rows, and the returned description holds what they learned. With the ``preprocessing_info`` of a fit they
        are only applied: the rows are encoded exactly as the fit encoded its coreset (same columns, same order,
        same matrix form; a category the fit never saw goes where the fitted encoder sends unknown values).
        Returns (data, preprocessing_info, feature names); ``data`` holds "X_processed", "y_processed",
        "w_processed", "ind_processed", "props_processed".
        """
        from veltrane.data.prep_engine import CAT_T, DataAutoProcessor
        from veltrane.services.common import CategoricalEncoding

        dm = self.data_manager
        dp, dpi = dm.data_params, dm.data_params_internal
        info = preprocessing_info or {}
        fitted = info.get("cat_encoding_config") is not None and "categorical_features" in info
        cat_config = copy.deepcopy(info["cat_encoding_config"]) if fitted else dm.cat_encoding_config_clear()
        array_config = copy.deepcopy(info.get("array_encoding_config")) if fitted else dm.array_encoding_config()
        X = X if hasattr(X, "tocsr") else missing_as_nan(np.asarray(X))
        check_no_dates(X, [f.name for f in (dp.features or [])])
        arrays = _list(dpi.array_features_) or []
        categorical = list(info["categorical_features"]) if fitted else (_list(dpi.categorical_features_) or [])
        if fitted and info.get("n_features_in") is not None and X.shape[1] != info["n_features_in"]:
            raise ValueError(f"X has {X.shape[1]} features, but the model was fitted on {info['n_features_in']}")
        X = _restore_numbers(X, skip=set(categorical) | set(arrays))
        n = X.shape[0]
        if fitted and n == 0 and info.get("feature_names_out") is not None:
            # no row to encode: the fit's columns, none of its rows
            empty = _in_form(np.empty((0, len(info["feature_names_out"])), dtype=np.float64), info.get("sparse_output"))
            data = {"X_processed": empty, "y_processed": None if y is None else np.asarray(y)[:0],
                    "w_processed": None if w is None else np.asarray(w)[:0], "ind_processed": np.arange(0),
                    "props_processed": None if props is None else np.asarray(props)[:0]}
            return data, dict(info), info["feature_names_out"]
        features = [f.name for f in (dp.features or [])]
        names = features if len(features) == X.shape[1] else list(range(X.shape[1]))
        # Applying a fit: the fit's categorical columns, and no column found categorical by these rows' own types.
        types = [CAT_T if i in categorical else float for i in range(X.shape[1])] if fitted else None
        proc = DataAutoProcessor(
            X=X, y=y, weight=None if fitted else w, ind=np.arange(n), props=props,
            feature_names=names, feature_types=types,
            categorical_features=categorical or None,
            array_features=arrays or None,
            cat_encoding_config=cat_config,
            array_encoding_config=array_config,
            missing_replacement=_list(getattr(dpi, "aggregated_missing_replacements", None)),
            drop_rows_below=float(dp.drop_rows_below or 0.0) if allow_drop_rows else 0.0,
            drop_cols_above=float(dp.drop_cols_above if dp.drop_cols_above is not None else 1.0),
            is_classification=bool(self.is_classification),
            missing_values_params=copy.deepcopy(info.get("missing_values_params")),
            calc_replacements=bool(calc_replacements or not info),
        )
        X_out = proc.handle_missing_and_feature_encoding(sparse_threshold=sparse_threshold)
        y_out, _, kept = proc.get_processed_arrays()  # positions of the rows left, in the rows given
        kept = np.asarray(kept, dtype=np.intp)
        if y_out is None and y is not None:
            y_out = np.asarray(y)[kept]
        take = (lambda a: None if a is None else np.asarray(a)[kept])
        w_out, props_out = take(w), take(props)
        ind_out = kept if ind is None else np.asarray(ind)[kept]
        if fitted:
            X_out = _in_form(X_out, info.get("sparse_output"))
            new_info = dict(info)
            names = info.get("feature_names_out")  # the fit's columns, in the fit's order
        else:
            cat_config, array_config, categorical = proc.get_fitted_encoding_configs()
            new_info = {
                "cat_encoding_config": cat_config,
                "array_encoding_config": array_config,
                "categorical_features": categorical,
                "missing_values_params": proc.missing_values_params,
                "encoding_method": cat_config.get(CategoricalEncoding.ENCODING_METHOD_KEY),
                "n_features_in": int(X.shape[1]),
                "sparse_output": bool(hasattr(X_out, "tocsr")),
            }
            names = list(proc.get_generated_feature_names(non_existing_encoded_value=np.inf,
                                                           used_categories_names=_categories_as_named(proc)))
        new_info.setdefault("feature_names_out", names)
        data = {"X_processed": X_out, "y_processed": y_out, "w_processed": w_out, "ind_processed": ind_out,
                "props_processed": props_out}
        return data, new_info, names

    def _prepare_encoded_data(self, X, y, weights, params, model=None, calc_replacements=False, model_params=None,
                              sparse_threshold=0.01, **kwargs):
        """Encode a coreset for training: automatic pre-processing under the "auto" stage, as is under "user";
        the labels become class codes 0..k-1 when the model's library takes nothing else."""
        params = params or {}
        stage = params.get("preprocessing_stage") or self._get_default_preprocessing_stage(None, model)
        model_params = dict(model_params or {})
        if stage == "auto":
            data, info, _ = self._apply_auto_processing(
                X=X, y=y, w=weights, sparse_threshold=0.01 if sparse_threshold is None else sparse_threshold,
                calc_replacements=True, allow_drop_rows=True,
            )
            info["preprocessing_stage"] = "auto"
            ind, X, y, weights = data["ind_processed"], data["X_processed"], data["y_processed"], data["w_processed"]
        else:
            ind, info = np.arange(X.shape[0]), {"preprocessing_stage": "user"}
        if self.is_classification:
            y = code_labels_for(model if model is not None else self.model_cls, y, info)
        return {"data": (ind, X, y, weights), "preprocessing_info": info, "model_params": model_params}

    def _encode_rows(self, rows, preprocessing_info, allow_drop_rows, sparse_threshold):
        """(X, y, w) of rows as the model fitted with ``preprocessing_info`` takes them: encoded with the fit's
        encoders under the "auto" stage, labels coded as the fit coded them."""
        info = preprocessing_info or {}
        X, y, w = rows["X"], rows.get("y"), rows.get("w")
        encoded = self._encoded_frame(X, info, sparse_threshold) if y is None and w is None else None
        if encoded is not None:
            return encoded, None, None
        if isinstance(X, (pd.DataFrame, pd.Series)):
            X = self.data_manager._frames_to_dataset(X).X
        if info.get("preprocessing_stage") == "auto":
            data, _, _ = self._apply_auto_processing(X=X, y=y, w=w, preprocessing_info=info,
                                                     allow_drop_rows=allow_drop_rows,
                                                     sparse_threshold=0.01 if sparse_threshold is None
                                                     else sparse_threshold)
            X, y, w = data["X_processed"], data["y_processed"], data["w_processed"]
        y, known = to_label_codes(y, info.get("label_classes"))
        if allow_drop_rows and known is not None and not known.all():
            # rows to train on whose label the fitted model does not know: such a model cannot learn them
            X, y, w = _at(X, known), y[known], _at(w, known)
        return X, y, w

    def _encoded_frame(self, X, info, sparse_threshold):
        """The rows of a data frame encoded with the state of the fit ``info`` column by column, without the matrix
        of every cell as an object (`encode_frame_with_fit`), in the form the fit gave its model; None when that
        road does not apply (then the rows take the processor's road)."""
        from veltrane.data.prep_engine import encode_frame_with_fit

        info = info or {}
        dp, dpi = self.data_manager.data_params, self.data_manager.data_params_internal
        if (not isinstance(X, pd.DataFrame) or info.get("preprocessing_stage") != "auto" or not dp.features
                or _list(dpi.array_features_) or "categorical_features" not in info
                or info.get("n_features_in") != len(dp.features)):
            return None
        encoded = encode_frame_with_fit(X, [f.name for f in dp.features], info.get("cat_encoding_config"),
                                        info["categorical_features"], info.get("missing_values_params"),
                                        _list(getattr(dpi, "aggregated_missing_replacements", None)),
                                        0.01 if sparse_threshold is None else sparse_threshold)
        return None if encoded is None else _in_form(encoded, info.get("sparse_output"))

    def _encode_for_model(self, X):
        """User rows (array or data frame) encoded the way the last fit encoded its coreset."""
        return self._encode_rows({"X": X}, self.preprocessing_info, allow_drop_rows=False, sparse_threshold=0.01)[0]

    def auto_preprocessing(self, X=None, sparse_threshold: float = 0.01):
        """Rows encoded the way the service encodes them for a model: missing values filled, categories one-hot or
        target encoded, with the encoders of the last fit when there was one.

        Parameters
        ----------
        X : array-like or DataFrame, optional
            Rows in the user's form; default: the top coreset of the first tree.
        sparse_threshold : float, default 0.01
            A result with a smaller share of non-zeros is returned as a sparse matrix.

        Returns
        -------
        ndarray or scipy.sparse matrix
            The encoded rows, one column per encoded feature.
        """
        if X is None:
            coreset = self._get_coreset_internal(tree_idx=0, level=0, purpose="auto_preprocessing")
            X = coreset["X"]
        info = self.preprocessing_info if (self.preprocessing_info or {}).get("preprocessing_stage") == "auto" else None
        encoded = self._encoded_frame(X, info, sparse_threshold)
        if encoded is not None:
            return encoded
        if isinstance(X, (pd.DataFrame, pd.Series)):
            X = self.data_manager._frames_to_dataset(X).X
        data, _, _ = self._apply_auto_processing(X=X, preprocessing_info=info, sparse_threshold=sparse_threshold,
                                                 allow_drop_rows=False)
        return data["X_processed"]

    # ------------------------------------------------------------------ training
    def _print_model_warning(self, model, model_type=None):
        """Warn when a model's ``fit`` cannot take the coreset weights."""
        m = model if model is not None else self.model_cls
        if m is None:
            return
        fit = getattr(m, "fit", None)
        try:
            accepts = fit is not None and ("sample_weight" in inspect.signature(fit).parameters
                                           or any(p.kind == p.VAR_KEYWORD for p in inspect.signature(fit).parameters.values()))
        except (TypeError, ValueError):
            accepts = True
        if not accepts:
            kind = f" {model_type}" if model_type else ""
            user_warning(f"The model{kind} {getattr(m, '__name__', type(m).__name__)} does not accept sample_weight "
                         "in fit: the coreset weights cannot be used and the result may be biased.")

    def fit(self, tree_idx: int = 0, level: int = 0, seq_from=None, seq_to=None, model=None,
            preprocessing_stage: str = None, sparse_threshold: float = 0.01, model_fit_params: dict = None,
            **model_params):
        """Train the model on the coreset of a tree level (or sequence range) and keep it on the service.

        Parameters
        ----------
        tree_idx : int, default 0
            The tree (one per combination of ``data_tuning_params``).
        level : int, default 0
            The coreset's level: 0 is the top coreset; deeper levels hold more rows.
        seq_from, seq_to : optional
            Train on the nodes of this sequence range only.
        model : estimator, optional
            A model to train in place of a new ``model_cls`` instance.
        preprocessing_stage : str, optional
            "auto" (the service's encoding) or "user" (the rows as stored); default per model.
        sparse_threshold : float, default 0.01
            Encoded rows with a smaller share of non-zeros are passed as a sparse matrix.
        model_fit_params : dict, optional
            Keyword arguments of the model's ``fit``.
        **model_params
            Keyword arguments of the model created from ``model_cls`` (e.g. ``random_state=0``). Without ``n_jobs``
            (or the library's own name for it) the fit runs on threads chosen by the coreset's size, one per 50,000
            rows begun and at most the machine's cores, whatever ``n_jobs`` the build was given; a given ``model``
            keeps its own.

        Returns
        -------
        estimator
            The trained model, also kept as ``service.model``.

        Raises
        ------
        ValueError
            The service was not built yet.
        """
        check_type("tree_idx", tree_idx, int, allow_none=False)
        check_type("level", level, int, allow_none=False)
        check_type("model_fit_params", model_fit_params, dict)
        self._requires_tree()
        if "training" not in self.optimized_for:
            user_warning("This service was not built for training: the coreset may fit models poorly.")
        preprocessing_stage = self._get_default_preprocessing_stage(preprocessing_stage, model)
        self._print_model_warning(model)
        with _restored_on_failure(model):
            return self._fit(tree_idx, model=model, model_params=dict(model_params),
                             coreset_params=_to_dict(self._purpose_params("training")) or None,
                             sparse_threshold=float(sparse_threshold), model_fit_params=model_fit_params,
                             level=level, seq_from=seq_from, seq_to=seq_to, preprocessing_stage=preprocessing_stage)

    def predict(self, X):
        """Predictions of the fitted model for rows in the user's form, encoded as at fit.

        Parameters
        ----------
        X : array-like or DataFrame
            Rows with the features of the build.

        Returns
        -------
        ndarray
            One prediction per row; classes as the user's labels (no rows: an empty result of the same kind).

        Raises
        ------
        ValueError
            No model was fitted yet.
        TypeError
            The model does not offer predict.
        """
        self._require_model("predict")
        return from_label_codes(self._model_output("predict", self._encode_for_model(X)),
                                (self.preprocessing_info or {}).get("label_classes"))

    def predict_proba(self, X):
        """Class probabilities of the fitted model for rows in the user's form, encoded as at fit.

        Parameters
        ----------
        X : array-like or DataFrame
            Rows with the features of the build.

        Returns
        -------
        ndarray of shape (rows, classes)
            Columns in the sorted order of the class labels (no rows: an empty matrix with a column per class).

        Raises
        ------
        ValueError
            No model was fitted yet.
        TypeError
            The model does not offer predict_proba.
        """
        self._require_model("predict_proba")
        return self._model_output("predict_proba", self._encode_for_model(X))

    def score(self, X, y, sample_weight=None, scoring=None):
        """Score of the fitted model on rows in the user's form, encoded as at fit.

        Parameters
        ----------
        X : array-like or DataFrame
            Rows with the features of the build.
        y : array-like
            Their targets.
        sample_weight : array-like, optional
            A weight per row.
        scoring : str or callable, optional
            A scikit-learn scoring name or scorer; default: the model's own ``score``.

        Returns
        -------
        float

        Raises
        ------
        ValueError
            No model was fitted yet.
        """
        self._require_model()
        X, y, _ = self._encode_rows({"X": X, "y": y}, self.preprocessing_info, allow_drop_rows=False,
                                    sparse_threshold=0.01)
        return _weighted_score(self.model, X, y, sample_weight, scoring)

    # ------------------------------------------------------------------ validation
    def _train_eval(self, train, valid, model, model_params, scoring, preprocessing_stage, sparse_threshold,
                    model_fit_params):
        """Train a copy of the model on ``train`` rows and score it on ``valid`` rows (both coreset dicts)."""
        from sklearn.base import clone

        stage = preprocessing_stage
        params = {"preprocessing_stage": stage}
        enc = self._prepare_encoded_data(train["X"], train.get("y"), train["w"], params, model=model,
                                         calc_replacements=False, model_params=model_params,
                                         sparse_threshold=sparse_threshold)
        _, X, y, w = enc["data"]
        m = clone(model) if model is not None else None
        trained = self._fit_on_coreset(X, y, w, model=m, params=params, preprocessing_info=enc["preprocessing_info"],
                                       sparse_threshold=sparse_threshold, model_fit_params=model_fit_params,
                                       **enc["model_params"])
        # the validation rows are encoded by the encoders fitted on the training rows, never fitted themselves
        Xv, yv, wv = self._encode_rows(valid, enc["preprocessing_info"], allow_drop_rows=False,
                                       sparse_threshold=sparse_threshold)
        score = _weighted_score(trained, Xv, yv, wv, scoring)
        if isinstance(score, (float, np.floating)) and not np.isfinite(score):
            targets = "" if yv is None else f", {len(pd.unique(np.asarray(yv, dtype=object)))} distinct target(s)"
            user_warning(f"The validation score is {float(score)!r}: {Xv.shape[0]} validation row(s){targets} are too "
                         f"few to score {'the model' if scoring is None else repr(scoring)} on. Validate on a level "
                         f"with more rows per node (a larger chunk_size or coreset size), or with fewer folds")
        return score, trained

    def _folds(self, tree_idx, level, n_folds):
        """Groups of nodes of a level (at least two): training and validation sets of a cross-validation."""
        tree = self.trees[tree_idx]
        depth = level
        if depth is None:  # the shallowest level that offers enough nodes
            depth = 0
            while len(tree._level_nodes(depth)) < n_folds and depth < tree.n_levels:
                depth += 1
        ids = tree._level_nodes(depth)
        if len(ids) < 2:
            raise ValueError("Validation needs a tree of at least two nodes: build with a smaller chunk_size")
        k = min(n_folds, len(ids))
        return tree, [list(g) for g in np.array_split(np.array(ids, dtype=object), k)]

    @staticmethod
    def _rows(tree, ids):
        rows, _ = tree._join(list(ids))
        return {"X": rows.X, "y": rows.y, "w": np.asarray(rows.sample_weight, dtype=np.float64)}

    def cross_validate(self, tree_idx: int = 0, level: int = None, model=None, scoring=None, return_model=False,
                       verbose: int = 0, preprocessing_stage: str = None, sparse_threshold: float = 0.01,
                       model_fit_params: dict = None, n_folds: int = 5, **model_params):
        """Scores of a k-fold validation over the nodes of a tree level: each fold holds out a group of nodes,
        trains on the coresets of the others and scores on its own.

        Parameters
        ----------
        tree_idx : int, default 0
            The tree (one per combination of ``data_tuning_params``).
        level : int, optional
            The tree level whose nodes form the folds; None: the shallowest level with enough nodes.
        model : estimator, optional
            A model to train (cloned for every fold); default: the service's ``model_cls``.
        scoring : str or callable, optional
            A scikit-learn scoring name or scorer; default: the model's own ``score``.
        return_model : bool, default False
            Also return the trained model(s).
        verbose : int, default 0
            Above 0: print the scores as they come.
        preprocessing_stage : str, optional
            "auto" (the service's encoding) or "user" (the rows as stored); default per model.
        sparse_threshold : float, default 0.01
            Encoded rows denser than this share of non-zeros are made dense.
        model_fit_params : dict, optional
            Keyword arguments of the model's ``fit``.
        **model_params
            Keyword arguments of the model created from ``model_cls``.
        n_folds : int, default 5
            Number of folds (at most the number of nodes).

        Returns
        -------
        list of float, or (list of float, list of estimators)
            One score per fold, and the trained models with ``return_model``.

        Raises
        ------
        ValueError
            The service was not built yet, or the level has fewer than two nodes.
        """
        self._requires_tree()
        stage = self._get_default_preprocessing_stage(preprocessing_stage, model)
        tree, groups = self._folds(tree_idx, level, n_folds)
        scores, models = [], []
        for i, group in enumerate(groups):
            train = self._rows(tree, [n for j, g in enumerate(groups) if j != i for n in g])
            valid = self._rows(tree, group)
            score, trained = self._train_eval(train, valid, model, model_params, scoring, stage,
                                              float(sparse_threshold), model_fit_params)
            if verbose >= 2:
                print(f"fold {i + 1}/{len(groups)}: score {score:.6g}")
            scores.append(score)
            models.append(trained)
        return (scores, models) if return_model else scores

    def holdout_validate(self, tree_idx: int = 0, level: int = None, validation_size: float = 0.2, model=None,
                         model_fit_params: dict = None, scoring=None, return_model=False, verbose: int = 0,
                         preprocessing_stage: str = None, sparse_threshold: float = 0.01, **model_params):
        """Score on the last ``validation_size`` share of the nodes of a level, trained on the nodes before them.

        Parameters
        ----------
        tree_idx : int, default 0
            The tree (one per combination of ``data_tuning_params``).
        level : int, optional
            The tree level whose nodes form the split; None: the shallowest level with enough nodes.
        model : estimator, optional
            A model to train; default: the service's ``model_cls``.
        scoring : str or callable, optional
            A scikit-learn scoring name or scorer; default: the model's own ``score``.
        return_model : bool, default False
            Also return the trained model(s).
        verbose : int, default 0
            Above 0: print the scores as they come.
        preprocessing_stage : str, optional
            "auto" (the service's encoding) or "user" (the rows as stored); default per model.
        sparse_threshold : float, default 0.01
            Encoded rows denser than this share of non-zeros are made dense.
        model_fit_params : dict, optional
            Keyword arguments of the model's ``fit``.
        **model_params
            Keyword arguments of the model created from ``model_cls``.
        validation_size : float, default 0.2
            Share of the nodes held out, in (0, 1).

        Returns
        -------
        float, or (float, estimator)
            The score, and the trained model with ``return_model``.

        Raises
        ------
        ValueError
            The service was not built yet, ``validation_size`` is outside (0, 1), or the level has one node.
        """
        self._requires_tree()
        if not 0.0 < float(validation_size) < 1.0:
            raise ValueError(f"`validation_size` must be between 0 and 1, found {validation_size}")
        stage = self._get_default_preprocessing_stage(preprocessing_stage, model)
        tree, groups = self._folds(tree_idx, level, 10**9)
        ids = [g[0] for g in groups]
        n_valid = min(len(ids) - 1, max(1, int(round(float(validation_size) * len(ids)))))
        train, valid = self._rows(tree, ids[:-n_valid]), self._rows(tree, ids[-n_valid:])
        score, trained = self._train_eval(train, valid, model, model_params, scoring, stage, float(sparse_threshold),
                                          model_fit_params)
        return (score, trained) if return_model else score

    def seq_dependent_validate(self, tree_idx: int = 0, level: int = None, seq_train_from=None, seq_train_to=None,
                               seq_validate_from=None, seq_validate_to=None, model=None, scoring=None,
                               return_model=False, verbose: int = 0, preprocessing_stage: str = None,
                               sparse_threshold: float = 0.01, model_fit_params: dict = None, **model_params):
        """Train on the coreset of one sequence range and score on the coreset of another.

        Parameters
        ----------
        tree_idx : int, default 0
            The tree (one per combination of ``data_tuning_params``).
        level : int, optional
            The tree level; None: 0.
        model : estimator, optional
            A model to train; default: the service's ``model_cls``.
        scoring : str or callable, optional
            A scikit-learn scoring name or scorer; default: the model's own ``score``.
        return_model : bool, default False
            Also return the trained model(s).
        verbose : int, default 0
            Above 0: print the scores as they come.
        preprocessing_stage : str, optional
            "auto" (the service's encoding) or "user" (the rows as stored); default per model.
        sparse_threshold : float, default 0.01
            Encoded rows denser than this share of non-zeros are made dense.
        model_fit_params : dict, optional
            Keyword arguments of the model's ``fit``.
        **model_params
            Keyword arguments of the model created from ``model_cls``.
        seq_train_from, seq_train_to : optional
            The sequence range trained on.
        seq_validate_from, seq_validate_to : optional
            The sequence range scored on.

        Returns
        -------
        float, or (float, estimator)
            The score, and the trained model with ``return_model``.

        Raises
        ------
        ValueError
            The service was not built yet.
        """
        self._requires_tree()
        stage = self._get_default_preprocessing_stage(preprocessing_stage, model)
        lv = level or 0
        train = self._get_coreset_internal(tree_idx=tree_idx, level=lv, seq_from=seq_train_from,
                                           seq_to=seq_train_to, purpose="validation")
        valid = self._get_coreset_internal(tree_idx=tree_idx, level=lv, seq_from=seq_validate_from,
                                           seq_to=seq_validate_to, purpose="validation")
        score, trained = self._train_eval(train, valid, model, model_params, scoring, stage, float(sparse_threshold),
                                          model_fit_params)
        if verbose:
            print(f"score {score:.6g}")
        return (score, trained) if return_model else score

    def grid_search(self, param_grid, tree_indices: list = None, level: int = None,
                    validation_method: str = "cross validation", model=None, model_fit_params: dict = None,
                    scoring=None, refit=True, verbose: int = 0, preprocessing_stage: str = None,
                    sparse_threshold: float = 0.01, error_score=np.nan, validation_size: float = 0.2,
                    seq_train_from=None, seq_train_to=None, seq_validate_from=None, seq_validate_to=None,
                    n_jobs: int = None):
        """Search model hyper-parameters: every combination of ``param_grid`` on every tree, scored by
        ``validation_method``; the best one (highest score) is refitted on the coreset.

        Parameters
        ----------
        param_grid : dict or list of dicts
            Candidate values per model keyword, as for scikit-learn's ``ParameterGrid``.
        tree_indices : list of int, optional
            The trees searched; default: all.
        level : int, optional
            The tree level validated on.
        validation_method : str, default "cross validation"
            "cross validation", "hold-out validation" or "seq-dependent validation".
        model, model_fit_params, scoring, verbose, preprocessing_stage, sparse_threshold
            As for :meth:`cross_validate`.
        refit : bool, default True
            Fit the best combination on its tree's coreset and keep it as ``service.model``.
        error_score : float or "raise", default nan
            The score of a combination whose fit fails ("raise": the error propagates).
        validation_size : float, default 0.2
            For "hold-out validation".
        seq_train_from, seq_train_to, seq_validate_from, seq_validate_to : optional
            For "seq-dependent validation".
        n_jobs : int, optional
            Accepted for compatibility; combinations are validated one after the other.

        Returns
        -------
        tuple
            (best parameters, a frame of every combination's tree, parameters and score), and the refitted model
            when ``refit``.

        Raises
        ------
        ValueError
            The service was not built yet, an unknown ``validation_method``, or every combination failed.
        """
        from sklearn.model_selection import ParameterGrid

        self._requires_tree()
        methods = {"cross validation", "hold-out validation", "seq-dependent validation"}
        if validation_method not in methods:
            raise ValueError(f"`validation_method` must be one of {sorted(methods)}, found {validation_method!r}")
        trees = list(range(len(self.trees))) if tree_indices is None else list(tree_indices)
        rows = []
        for t in trees:
            for combo in ParameterGrid(param_grid):
                kw = dict(tree_idx=t, level=level, model=model, scoring=scoring, preprocessing_stage=preprocessing_stage,
                          sparse_threshold=sparse_threshold, model_fit_params=model_fit_params, **combo)
                try:
                    if validation_method == "cross validation":
                        score = float(np.mean(self.cross_validate(**kw)))
                    elif validation_method == "hold-out validation":
                        score = self.holdout_validate(validation_size=validation_size, **kw)
                    else:
                        score = self.seq_dependent_validate(seq_train_from=seq_train_from, seq_train_to=seq_train_to,
                                                            seq_validate_from=seq_validate_from,
                                                            seq_validate_to=seq_validate_to, **kw)
                except Exception as e:
                    if isinstance(error_score, str) and error_score == "raise":
                        raise
                    from sklearn.exceptions import FitFailedWarning
                    import warnings

                    warnings.warn(f"Fit failed for {combo}: {e}", FitFailedWarning)
                    score = error_score
                if verbose >= 2:
                    print(f"tree {t} {combo}: {score:.6g}")
                rows.append({"tree_idx": t, "params": combo, "score": score})
        results = pd.DataFrame(rows)
        valid = results[results["score"].notna()]
        if valid.empty:
            raise ValueError("Every hyper-parameter combination failed")
        best = valid.loc[valid["score"].idxmax()]
        best_params = dict(best["params"])
        if refit:
            fitted = self.fit(tree_idx=int(best["tree_idx"]), level=level or 0, model=model,
                              preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
                              model_fit_params=model_fit_params, **best_params)
            return best_params, results, fitted
        return best_params, results

    def explain(self, X=None, model_scoring_function=None):
        """Not offered by the tree services.

        Parameters
        ----------
        X : array-like, optional
            Unused.
        model_scoring_function : callable, optional
            Unused.

        Raises
        ------
        NotImplementedError
            Always.
        """
        raise NotImplementedError(f"explain is not offered by {type(self).__name__}")

    def get_hyperparameter_tuning_data(self, tree_idx=0, level=0, seq_from=None, seq_to=None):
        """Not offered by the tree services: use :meth:`get_coreset`, or :meth:`grid_search` to tune on the tree.

        Parameters
        ----------
        tree_idx, level, seq_from, seq_to
            Unused.

        Raises
        ------
        NotImplementedError
            Always.
        """
        raise NotImplementedError(f"get_hyperparameter_tuning_data is not offered by {type(self).__name__}")

    # ------------------------------------------------------------------ cleaning
    def get_cleaning_samples(self, size: int = None, class_size: dict = None, ignore_indices=None,
                             select_from_indices=None, select_from_function=None, ignore_seen_samples=True):
        """The rows most worth inspecting by hand, highest importance (sensitivity) first.

        The service must be optimized for "cleaning". Rows marked seen (:meth:`set_seen_indication`) are skipped
        unless ``ignore_seen_samples`` is false.

        Parameters
        ----------
        size : int, optional
            Rows to return overall.
        class_size : dict, optional
            Classification: rows per class label; a count, "any" (the label may fill ``size``) or "all" (every row
            of the label).
        ignore_indices : array-like, optional
            Row identifiers never returned.
        select_from_indices : array-like, optional
            Only these row identifiers may be returned.
        select_from_function : callable, optional
            Called with (ids, X, y, props) of the candidates; returns the identifiers that may be returned.
        ignore_seen_samples : bool, default True
            Skip rows marked seen.

        Returns
        -------
        dict
            "idx" (row identifiers), "X", "y" and "importance", in the order of importance.

        Raises
        ------
        ValueError
            The service was not built yet, or neither ``size`` nor ``class_size`` (classification) is given.
        """
        self._requires_tree()
        size, class_size, classes, sample_all = self.validate_cleaning_samples_arguments(
            self.is_classification, size, class_size)
        tree = self.trees[0]
        seen_saved = tree.seen
        if not ignore_seen_samples:
            tree.seen = np.empty(0, np.int64)
        try:
            ids, sens, labels = tree.cleaning_candidates(ignore=ignore_indices)
        finally:
            tree.seen = seen_saved
        if "cleaning" not in self.optimized_for and not len(ids):
            user_warning("This service was not built for cleaning: it keeps no cleaning samples (build it with "
                         "optimized_for including \"cleaning\").")
        removed = self.data_manager.get_removed()
        keep = np.ones(len(ids), bool)
        if removed is not None and len(removed):
            keep &= ~np.isin(ids, removed)
        if select_from_indices is not None:
            keep &= np.isin(ids, np.asarray(select_from_indices))
        ids, sens = ids[keep], sens[keep]
        labels = None if labels is None else labels[keep]
        if select_from_function is not None and len(ids):
            rows = self.data_manager.get_by_index(ids, with_props=True)
            chosen = np.asarray(select_from_function(rows.ind, rows.X, rows.y, rows.props))
            mask = np.isin(ids, chosen)
            ids, sens = ids[mask], sens[mask]
            labels = None if labels is None else labels[mask]
        picked = self._pick_cleaning(ids, labels, size, class_size, classes, sample_all)
        ids, sens = ids[picked], sens[picked]
        rows = self.data_manager.get_by_index(ids, with_props=True) if len(ids) else None
        if rows is None:
            return {"idx": ids, "X": None, "y": None, "importance": sens}
        from veltrane.core.tree._tree import _positions

        pos = _positions(np.asarray(rows.ind), ids)
        return {"idx": ids, "X": _at(rows.X, pos), "y": _at(rows.y, pos), "importance": sens}

    @staticmethod
    def _pick_cleaning(ids, labels, size, class_size, classes, sample_all):
        """Positions (highest importance first) of the rows a cleaning request takes."""
        if labels is None or not (class_size or classes or sample_all):
            return np.arange(min(len(ids), size if size is not None else len(ids)))
        chosen = []
        in_all = np.isin(labels, list(sample_all or []))
        chosen.append(np.flatnonzero(in_all))
        for label, count in (class_size or {}).items():
            chosen.append(np.flatnonzero((labels == label) & ~in_all)[: int(count)])
        if size:
            pool = ~in_all & ~np.isin(labels, list(class_size or {}))
            if classes:
                pool &= np.isin(labels, list(classes))
            chosen.append(np.flatnonzero(pool)[:size])
        return np.sort(np.unique(np.concatenate(chosen))) if chosen else np.empty(0, np.intp)

    def get_important_samples(self, size: int = None, class_size: dict = None, ignore_indices=None,
                              select_from_indices=None, select_from_function=None, ignore_seen_samples=True):
        """Alias of :meth:`get_cleaning_samples`.

        Parameters
        ----------
        size, class_size, ignore_indices, select_from_indices, select_from_function, ignore_seen_samples
            As for :meth:`get_cleaning_samples`.

        Returns
        -------
        dict
            As for :meth:`get_cleaning_samples`.
        """
        return self.get_cleaning_samples(size=size, class_size=class_size, ignore_indices=ignore_indices,
                                         select_from_indices=select_from_indices,
                                         select_from_function=select_from_function,
                                         ignore_seen_samples=ignore_seen_samples)

    def set_seen_indication(self, seen_flag: bool = True, indices=None):
        """Mark rows as inspected, so cleaning skips them, or clear the mark.

        Parameters
        ----------
        seen_flag : bool, default True
            True marks the rows, False clears their mark.
        indices : array-like, optional
            Row identifiers; default: every current cleaning candidate (when marking) or every marked row (when
            clearing).

        Raises
        ------
        ValueError
            The service was not built yet.
        """
        self._requires_tree()
        for tree in self.trees:
            if indices is None:
                cand, _, _ = tree.cleaning_candidates()
                ids = cand if seen_flag else tree.seen
            else:
                ids = np.asarray(indices)
            if seen_flag:
                tree.seen = np.union1d(tree.seen, ids).astype(np.int64, copy=False)
            else:
                tree.seen = np.setdiff1d(tree.seen, ids).astype(np.int64, copy=False)

    # ------------------------------------------------------------------ changes
    def remove_samples(self, indices, force_resample_all=None, force_sensitivity_recalc=None, force_do_nothing=False):
        """Remove rows: the data manager marks them removed and only the nodes holding them, and their ancestors, are
        built again; the counts of the tree follow.

        Parameters
        ----------
        indices : array-like of int
            Row identifiers, each once, each a row of the service.
        force_resample_all, force_sensitivity_recalc : optional
            Accepted for compatibility; the affected nodes are always sampled again.
        force_do_nothing : bool, default False
            Only mark the rows removed; the tree stays as it is.

        Raises
        ------
        ValueError
            The service was not built yet, or an identifier names no row of it (nothing is changed then).
        TypeError
            The identifiers are not integers.
        """
        ids, _, _ = self._checked_change(indices)
        if not len(ids):
            return
        with _restored_on_failure(service=self):
            self.data_manager.remove(ids)
            if force_do_nothing:
                return
            for tree in self.trees:
                tree.remove_rows(ids)

    def _checked_change(self, indices, X=None, y=None):
        """The identifiers and new values of a change, every one checked before anything is written (a refused
        call changes nothing): integer identifiers, each once, each a row of the service; one value row per
        identifier; targets without missing values; feature rows as wide as the service's rows."""
        self._requires_tree()
        ids = np.asarray(indices)
        if ids.ndim == 0:
            ids = ids.reshape(1)
        if ids.size == 0:  # an empty list is of floats to numpy
            ids = np.empty(0, np.int64)
        if ids.ndim != 1 or ids.dtype.kind not in "iu":
            raise TypeError("indices must be a one-dimensional sequence of integer row identifiers, got %s of %s"
                            % (ids.dtype, ids.shape))
        distinct, times = np.unique(ids, return_counts=True)
        repeated = distinct[times > 1]
        if len(repeated):
            raise ValueError("indices name rows more than once: %s" % repeated[:5].tolist())
        if y is not None:
            y = np.asarray(y)
            if y.ndim == 2 and y.shape[1] == 1:
                y = y.ravel()
            if y.ndim != 1:
                raise ValueError("y must be one-dimensional (one target per identifier), got shape %s" % (y.shape,))
        if X is not None:
            X = _feature_rows(X)
            n_features = len(self.data_manager.features_cols) or self.trees[0].n_features
            if X.ndim != 2 or (n_features and X.shape[1] != n_features):
                raise ValueError("X must hold one row of %s features per identifier, got shape %s"
                                 % (n_features, X.shape))
        for name, values in (("X", X), ("y", y)):
            if values is not None and len(values) != len(ids):
                raise ValueError("%s holds %d rows for %d identifiers" % (name, len(values), len(ids)))
        missing = np.flatnonzero(pd.isna(y)) if y is not None else ()
        if len(missing):
            raise ValueError("y holds missing targets for rows %s; remove_samples takes rows out"
                             % ids[missing[:5]].tolist())
        if X is not None:
            self._check_feature_values(X)
        unknown = self.trees[0].unknown_ids(ids)
        if len(unknown):
            raise ValueError("indices name no row of this service: %s%s (never given, removed, or left out by "
                             "pre-processing)" % (unknown[:5].tolist(), " ..." if len(unknown) > 5 else ""))
        return ids, X, y

    def _check_feature_values(self, X):
        """Refuse new feature values that a build refuses, naming the column: dates, text in a column of numbers,
        and numbers beyond the float type the service keeps a column in."""
        dm = self.data_manager
        names = dm.features_cols
        columns = (dm.dataset_schema.columns or [])[1:1 + X.shape[1]]
        dtypes = [_numpy_dtype(c.dtype) for c in columns]
        if self._numeric_coreset:
            check_no_dates(X, names)
            numbers = {j for j, d in enumerate(dtypes) if d is not None and d.kind in "fiub"}
            self._check_number_columns(X, numbers=numbers)
        for j, dtype in enumerate(dtypes):
            if dtype is None or dtype.kind != "f" or dtype.itemsize >= 8:
                continue
            values = pd.to_numeric(pd.Series(X[:, j]), errors="coerce").to_numpy(dtype=np.float64)
            beyond = np.flatnonzero(np.isfinite(values) & (np.abs(values) > np.finfo(dtype).max))
            if len(beyond):
                value, largest = float(values[beyond[0]]), float(np.finfo(dtype).max)
                raise ValueError(f"Column {names[j]!r} is kept as {dtype.name}, which cannot hold {value!r} (its "
                                 f"largest value is {largest:.4g}): scale the column down, or build the service from "
                                 f"float64 data")

    def _update(self, indices, X=None, y=None):
        ids, X, y = self._checked_change(indices, X=X, y=y)
        if not len(ids):
            return
        with _restored_on_failure(service=self):
            self.data_manager.replace(ids, X=X, y=y)
            for tree in self.trees:
                tree.update_rows(ids, X, y)

    def update_targets(self, indices, y):
        """New targets for rows; the nodes holding them, and their ancestors, are built again and the counts of every
        leaf follow the new labels. The arrays given stay as they are.

        Parameters
        ----------
        indices : array-like of int
            Row identifiers, each once, each a row of the service.
        y : array-like
            One new target per identifier, none missing.

        Raises
        ------
        ValueError
            The service was not built yet, or an argument is refused (nothing is changed then).
        TypeError
            The identifiers are not integers, or a target is of another type than the service's labels.
        """
        ids, _, checked = self._checked_change(indices, y=y)
        self.data_manager.check_targets(checked)
        if self.is_classification and len(ids):
            self._check_new_classes(ids, checked)
        self._update(indices, y=y)

    def _check_new_classes(self, ids, y):
        """A class that no row has yet, taken by rows ``ids`` with labels ``y``: refused when the classes would then
        be more than a declared ``n_classes``, else taken with a warning that names it."""
        counts = self.trees[0].n_represents()
        if not isinstance(counts, dict):
            return
        counts = dict(counts)
        old = self.data_manager.get_by_index(ids).y
        for label in [] if old is None else np.asarray(old).tolist():
            if label in counts:
                counts[label] -= 1
        known = {k for k, v in counts.items() if v > 0}
        new = []
        for label in pd.unique(np.asarray(y, dtype=object)).tolist():
            label = label.item() if isinstance(label, np.generic) else label
            if label not in counts and label not in new:
                new.append(label)
        if not new:
            return
        n_after = len(known | set(np.asarray(y, dtype=object).tolist()))
        if self.n_classes is not None and n_after > self.n_classes:
            raise ValueError("y holds the new class%s %s: with it the service would have %d classes, more than "
                             "n_classes=%d. Give labels of the classes the service has (%s)"
                             % ("es" if len(new) > 1 else "", ", ".join(map(repr, new)), n_after, self.n_classes,
                                ", ".join(map(repr, sorted(known, key=str)))))
        user_warning("update_targets adds the new class%s %s to the service's classes (%s)"
                     % ("es" if len(new) > 1 else "", ", ".join(map(repr, new)),
                        ", ".join(map(repr, sorted(known, key=str)))))

    def update_features(self, indices, X):
        """New feature values for rows; the nodes holding them, and their ancestors, are built again. The arrays
        given stay as they are.

        Parameters
        ----------
        indices : array-like of int
            Row identifiers, each once, each a row of the service.
        X : array-like
            One new row of features per identifier.

        Raises
        ------
        ValueError
            The service was not built yet, or an argument is refused (nothing is changed then).
        TypeError
            The identifiers are not integers.
        """
        self._update(indices, X=X)

    # ------------------------------------------------------------------ save and load
    def save(self, dir_path=None, name: str = None, override: bool = False):
        """Save the service (data, trees, parameters and model) into a new directory of its own.

        Parameters
        ----------
        dir_path : str or path, optional
            The folder (local or cloud) to save into; default: the working directory.
        name : str, optional
            The save's name (letters, digits, ".", "_", "-"); default: the service's class name.
        override : bool, default False
            Replace the save of that name instead of adding a time-stamped one.

        Returns
        -------
        str
            The path of the save.

        Raises
        ------
        ValueError
            The service was not built yet, or ``name`` is not a valid save name.
        """
        self._requires_tree(emptied_ok=True)
        arrays = SavedArrays()  # the trees' row ids, weights and labels go to a binary file, not into the JSON
        service_params = {
            "tree_params": [{"sample_params": sp.to_json() if hasattr(sp, "to_json") else _json_ready(_to_dict(sp))}
                            for sp in self._sample_records],
            _SAVED_TREES_KEY: [t.to_dict(arrays) for t in self.trees],
            "preprocessing_info": _json_ready(self.preprocessing_info),
            "random_state": self.random_state,
        }
        return self._save(dir_path, name, override, service_params=service_params, is_tree=True, arrays=arrays)

    @classmethod
    def load(cls, dir_path, name: str = None, *, data_manager=None, working_directory=None, model_cls=None,
             function_modules=None):
        """A service saved by :meth:`save`: the newest committed save of exactly that name. Unpickling the saved model
        runs code: load only saves you trust.

        Parameters
        ----------
        dir_path : str or path
            The folder (local or cloud) that holds the save.
        name : str, optional
            The save's name; default: the service's class name.
        data_manager : DataManagerBase, optional
            A data manager to load the rows into.
        working_directory : str or path, optional
            Where the loaded service keeps its cache (default: the configured or current working directory; the saved
            one is never used).
        model_cls : class, optional
            The model class to use instead of the one the save names (a save may name only an estimator class of
            scikit-learn, XGBoost, LightGBM, CatBoost or veltrane).
        function_modules : list of str, optional
            The modules from which a saved function (a sequence granularity) may be imported.

        Returns
        -------
        CoresetTreeService
            The loaded service.

        Raises
        ------
        ValueError
            No save of that name, or a save whose files do not match its manifest.
        TypeError
            A save of another service class.
        """
        return cls._load(dir_path, name, data_manager=data_manager, working_directory=working_directory,
                         model_cls=model_cls, function_modules=function_modules)

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)

    def _post_load(self, load_dir):
        """Restore the trees and the fit's pre-processing from the saved parameters."""
        sp = self.service_params or {}
        if sp.get("random_state") is not None:
            self.random_state = sp["random_state"]
        if sp.get("preprocessing_info") is not None:
            self.preprocessing_info = _restored_preprocessing_info(sp["preprocessing_info"])
        states = sp.get(_SAVED_TREES_KEY) or []
        samples = sp.get("tree_params") or None
        self._new_trees(samples)
        for tree, state in zip(self.trees, states):
            if "chunk_size" not in state and self.chunk_size is None:  # saved when every default leaf was 100,000
                tree.chunk_size = min(DEFAULT_CHUNK_SIZE, self.n_instances) if self.n_instances else DEFAULT_CHUNK_SIZE
            tree.set_state(state)


def _int_keys(mapping):
    return {int(k) if isinstance(k, str) and k.isdigit() else k: v for k, v in mapping.items()}


def _restored_preprocessing_info(preprocessing_info):
    """The fit's pre-processing as saved, made whole again after JSON: the column positions that key the
    missing-value replacements and the array classes back to integers (else nothing is found after a load), and
    the fitted categories back to object arrays (a list of texts and numbers would turn every number into text)."""
    from veltrane.services.common import CategoricalEncoding

    info = preprocessing_info
    mv = info.get("missing_values_params")
    if isinstance(mv, dict) and isinstance(mv.get("features"), dict):
        mv["features"] = _int_keys(mv["features"])
    arrays = info.get("array_encoding_config")
    if isinstance(arrays, dict) and isinstance(arrays.get("feature_classes"), dict):
        arrays["feature_classes"] = _int_keys(arrays["feature_classes"])
    cats = info.get("cat_encoding_config")
    for key in (CategoricalEncoding.OHE, CategoricalEncoding.TE):
        sub = cats.get(key) if isinstance(cats, dict) else None
        if isinstance(sub, dict) and sub.get("categories") is not None:
            sub["categories"] = [object_array(c) for c in sub["categories"]]
    return info


def _in_form(X, sparse_output):
    """An encoded matrix in the form the fit gave its model (CSR or dense): boosted trees read an entry absent
    from a sparse matrix as missing and a dense zero as zero, so the form is part of the encoding."""
    if sparse_output is None or bool(sparse_output) == hasattr(X, "tocsr"):
        return X
    if sparse_output:
        from scipy import sparse

        return sparse.csr_matrix(np.asarray(X, dtype=np.float64))
    return X.toarray()


def _number_column(col):
    """The object column ``col`` as float64 when every value is a number or a number's text, else None."""
    head = col[:50]
    if any(isinstance(v, (np.ndarray, list, bool, np.bool_)) for v in head):
        return None
    if all(isinstance(v, (int, float, np.integer, np.floating)) for v in head):
        try:
            return col.astype(np.float64)  # boxed numbers, as a frame's numbers come in a mixed matrix: one C loop
        except (ValueError, TypeError, OverflowError):
            pass  # a missing value or a text further down: read as pandas reads numbers
    try:
        return pd.to_numeric(pd.Series(col), errors="raise").to_numpy(dtype=np.float64)
    except (ValueError, TypeError):
        return None


def _restore_numbers(X, skip=()):
    """Object columns whose every value is a number (or its text, as a text store returns it) become float
    columns; other columns, and the columns in ``skip``, stay as they are."""
    if not isinstance(X, np.ndarray) or X.dtype != object or X.ndim != 2:
        return X
    out = None
    for j in range(X.shape[1]):
        if j in skip:
            continue
        num = _number_column(X[:, j])
        if num is None:
            continue
        if out is None:
            out = X.copy()
        out[:, j] = num
    if out is None:
        return X
    try:
        return out.astype(np.float64)
    except (ValueError, TypeError):
        return out


def _refuse_repeated_ids(repeated):
    if len(repeated):
        raise ValueError("The row identifiers (indices) name rows more than once: %s%s; give every row an "
                         "identifier of its own" % (list(repeated[:5]), " ..." if len(repeated) > 5 else ""))


def _feature_rows(X):
    """New feature rows as an array: a sparse matrix made dense; rows given as lists keep each cell's own type (numpy
    would turn every number beside a text into text), and a matrix of texts is a matrix of objects."""
    if hasattr(X, "toarray"):
        return X.toarray()
    if isinstance(X, np.ndarray):
        return X.astype(object) if X.dtype.kind in "US" else X
    if isinstance(X, pd.DataFrame):
        return X.to_numpy()
    X = np.array(X, dtype=object)
    if X.ndim == 2 and X.size and pd.api.types.infer_dtype(X.ravel(), skipna=True) in (
            "floating", "integer", "mixed-integer-float"):
        return X.astype(np.float64)
    return X


def _numpy_dtype(name):
    """The numpy dtype of a stored column's dtype name (None for a name numpy does not know, as "category")."""
    try:
        return np.dtype(name)
    except (TypeError, ValueError):
        return None


def _label(v):
    return v.item() if isinstance(v, np.generic) else v


def _list(v):
    if v is None:
        return None
    return list(v)


def _at(a, pos):
    if a is None:
        return None
    return a[pos] if not hasattr(a, "iloc") else a.iloc[pos]


def _json_ready(value):
    """A JSON-ready copy of nested values (arrays to lists, numpy scalars to Python values)."""
    if isinstance(value, dict):
        return {(k.item() if isinstance(k, np.generic) else k): _json_ready(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_ready(v) for v in value]
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, type):
        return None
    return value


def _categories_as_named(proc):
    """The category mapping under which a processor's one-hot names keep the categories as the encoder wrote them.

    The services hand the encoders the user's own values, not codes: each one-hot name's category text maps to the
    number the processor reads from it (``int(float(text))``), so decoding gives back the same text.
    """
    from veltrane.data.prep_engine import _encoded_number

    encoder = proc._transformer_ohe()
    if encoder is None:
        return {}
    names = [str(f) for f in proc.feature_names]
    original = [str(f) for f in proc.feature_names_original]
    mapping = {}
    for out in encoder.get_feature_names_out([names[i] for i in proc.cat_features_idxs_ohe]):
        column, _, text = str(out).rpartition("_")
        code = _encoded_number(text)
        if code is not None and column in original:  # other categories are not decoded
            mapping.setdefault(str(original.index(column)), {}).setdefault(text, code)
    return mapping


class _restored_on_failure:
    """Put back what a call changed when it fails: a caller's model to its parameters; with ``service``, the service
    itself (trees, counts, coreset, model), its data manager and the rows it stores, as they were before the call.
    Within a change under way already, the outer change undoes the whole. An interrupt undoes nothing.

    A ``partial`` build whose rows are still being written when it ends returns without waiting for them (at most
    ``DEFERRED_CALLS`` calls in a row): the next call, or any read or save, waits for them first, and if a write
    failed, raises its error and undoes those calls as a failed call would (see `_settle_deferred`)."""

    DEFERRED_CALLS = 8

    def __init__(self, model=None, service=None, partial=False):
        self.model = model
        self.saved = None
        self.service = service
        self.partial = partial
        self.state = None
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
        if dm.begin_change():
            self.state = (dict(service.__dict__), dict(service.params), [(t, t.snapshot()) for t in service.trees])
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None and self.saved is not None:
            try:
                self.model.set_params(**self.saved)
            except Exception:
                pass
        if self.state is None:
            return False
        dm = self.service.data_manager
        # an interrupt (Ctrl-C) is no failure: what was built stays, and a partial build goes on from there
        if exc_type is None or not issubclass(exc_type, Exception):
            if not dm.defers_writes:
                dm.end_change()
                return False
            waiting = dm.defer_change(self.state)
            if exc_type is None and not (self.partial and dm.writes_pending() and waiting <= self.DEFERRED_CALLS):
                _settle_deferred(self.service)
            return False
        _restore_service(self.service, self.state, undo=dm.undo_change)
        if dm.has_deferred():  # a write of an earlier call that failed is this call's error too
            _settle_deferred(self.service)
        return False


def _settle_deferred(service):
    """Wait for the rows of the partial builds that returned before they were written; if a write failed, undo
    those calls (the service as before the first of them) and raise its error."""
    dm = service.data_manager
    if not dm.has_deferred():
        return
    try:
        dm.settle_deferred()
    except Exception:
        if dm.has_deferred():  # (not when the failed write was queued before them)
            _restore_service(service, dm.deferred_state(), undo=dm.undo_deferred)
        raise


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
