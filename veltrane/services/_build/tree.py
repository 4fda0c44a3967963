"""The build of a tree service: its public build entries, which hand their source to the roads of the service base
(``road``: one per kind of source, each running `run_build`), the tree's road (`TreeBuildRoad`: the undo of a failed
build, the rows cut at the leaves' bounds, the read-ahead that sizes the default chunk, the check of new row
identifiers), the trees a build makes, the chunk size, chunk-by splitting and the build step that feeds the trees. A
call that fails part-way is undone by ``undo``.
"""

import contextlib
import os
import sys

import numpy as np
import pandas as pd

from veltrane._params import record_dict
from veltrane.common import thread_pools
from veltrane.core.tree._tree import CoresetTree
from veltrane.core.tree.leaf_layer import CHUNKS_AHEAD
from veltrane.core.tree.utils import is_simple_chunk_size, release_free_memory
from veltrane.data.common import Dataset
from veltrane.services._build.checks import TARGET_LIMIT, _check_feature_range, _refuse_repeated_ids
from veltrane.services._build.datasets import check_processed_dataset
from veltrane.services._build.road import BuildRoad, _drawn_ahead
from veltrane.services._build.undo import _NEXT_ID, _READING, _restored_on_failure
from veltrane.services._docblocks import fill_doc
from veltrane.utils import is_interactive, user_warning

# Rows of a leaf where the user sets no chunk size: about CELLS_PER_LEAF cells (rows x input columns), within
# DEFAULT_CHUNK_SIZE and MAX_DEFAULT_CHUNK_SIZE rows. A leaf pays a fixed cost (sampling, hand-offs between the
# workers and the tree) besides its rows' work, so larger leaves build and fit in less time, up to the size past
# which larger ones gained nothing more, on one worker as on four (see bench/NOTES.md, Figures behind comments).
# A cell of an object matrix (the rows of a frame with text columns) counts OBJECT_CELL_COST cells: a reference and a
# boxed value, where a number column holds eight bytes, so that the leaves of a frame with text columns are cut
# smaller and a build keeps no more memory for them than for numbers (see bench/NOTES.md, Figures behind comments).
DEFAULT_CHUNK_SIZE = 100_000
MAX_DEFAULT_CHUNK_SIZE = 200_000
CELLS_PER_LEAF = 4_000_000
OBJECT_CELL_COST = 4
# The memory a build's leaves may hold: MEMORY_SHARE of ``max_memory_gb`` (of the machine's memory without it). The
# leaves in flight are those the workers build (one each), those cut ready for the next free worker (CHUNKS_AHEAD)
# and the one the build gathers; a leaf holds its rows
# about LEAF_COPIES times while it is built (its rows, their encoded copy, the scores and draws), CELL_BYTES each.
MEMORY_SHARE = 0.8
LEAF_COPIES = 3
CELL_BYTES = 8


def machine_memory_bytes():
    """The machine's physical memory in bytes; None where the system does not tell it."""
    try:
        return int(os.sysconf("SC_PHYS_PAGES")) * int(os.sysconf("SC_PAGE_SIZE"))
    except (AttributeError, ValueError, OSError):
        return None


def default_chunk_rows(row_cells=None, memory_bytes=None, leaves=1):
    """Rows of a leaf whose rows count ``row_cells`` cells each where the user sets no chunk size (see
    ``CELLS_PER_LEAF``); ``MAX_DEFAULT_CHUNK_SIZE`` when they are not known. With ``memory_bytes``, ``leaves``
    leaves in flight hold no more than ``MEMORY_SHARE`` of it (see ``LEAF_COPIES``), however few rows that leaves
    a leaf."""
    if not row_cells:
        return MAX_DEFAULT_CHUNK_SIZE
    rows = int(min(MAX_DEFAULT_CHUNK_SIZE, max(DEFAULT_CHUNK_SIZE, CELLS_PER_LEAF // int(row_cells))))
    if memory_bytes:
        leaf_row_bytes = int(row_cells) * CELL_BYTES * LEAF_COPIES * max(1, int(leaves))
        rows = min(rows, max(1, int(MEMORY_SHARE * memory_bytes) // leaf_row_bytes))
    return rows


def _row_cells(n_columns, boxed):
    """The cells a row of ``n_columns`` features counts (``boxed``: the rows are an object matrix)."""
    return n_columns * (OBJECT_CELL_COST if boxed else 1)


def _cut_by_size(rule):
    """Whether the leaves of a build under the chunk-by ``rule`` (as given or as resolved) are cut by size alone:
    no rule, or a sequence value for each build ("every_build", whose rows fill leaves of the chunk size)."""
    return rule is None or rule is False or (isinstance(rule, str) and rule == "every_build")


def _dataset_cells(dataset):
    """The cells a row of a processed dataset counts (see `_row_cells`); None when its features are no matrix."""
    X = getattr(dataset, "X", None)
    return _row_cells(X.shape[1], X.dtype == object) if getattr(X, "ndim", 0) == 2 else None


def _plain_number_rows(dataset):
    """Whether ``dataset`` holds a matrix of numbers and, beside it, arrays of one row each (targets of numbers)."""
    if not isinstance(dataset, Dataset):
        return False
    X, y = dataset.X, dataset.y
    if type(X) is not np.ndarray or X.ndim != 2 or X.dtype.kind not in "biuf":
        return False
    if y is not None and (type(y) is not np.ndarray or y.dtype.kind not in "biuf"):
        return False
    return all(f is None or (type(f) is np.ndarray and f.ndim and len(f) == len(X)) for f in dataset)


def read_between_leaves(datasets, next_id=None):
    """The datasets of a build, one by one; an interrupt raised while the next one is read (not while leaves are
    made of the last) is marked so: the build keeps what it read (see ``undo._restored_on_failure``). ``next_id()``:
    the next identifier the service would hand out, noted before each read: the rows of a dataset read half-way when
    the interrupt came get no identifiers, so the rest goes on from the rows kept."""
    it = iter(datasets)
    while True:
        before = next_id() if next_id is not None else None
        try:
            dataset = next(it)
        except StopIteration:
            return
        except KeyboardInterrupt as e:
            setattr(e, _READING, True)
            setattr(e, _NEXT_ID, before)
            raise
        yield dataset


class TreeBuildRoad(BuildRoad):
    """The steps of one build of a tree service, and the state of that build: a build that fails is undone whole
    (``undo``), the rows are cut at the leaves' bounds where chunks are plain row counts (a file is read a chunk at a
    time), and row identifiers given twice are refused.

    Parameters
    ----------
    service : CoresetTreeService
        The service that builds.
    """

    # the state of the build, set on the road as it runs
    chunk_cells = None  # cells a row of the build's first chunk counts: they set the default chunk size
    leaf_rows = None  # the features of the last dataset that ends at a leaf's bound (see `leaf_bound`)
    fresh_from = None  # the first integer identifier no row of the service has (see `check_new_ids`)
    fresh_datasets = 0  # datasets whose identifiers no row can have (see `check_new_ids`)

    def preprocess(self, datasets, frames=False, **kwargs):
        # where chunks are plain row counts, chunks of arrays are cut into leaves' pieces once processed (see
        # `chunk_pieces`); a frame of more rows than a chunk is turned into arrays a chunk's rows at a time (see the
        # data manager's ``init_and_preprocess``): the build then holds a few chunks' arrays, not an encoded copy of
        # the whole frame. Their features of numbers and text then reach the leaves as the frame holds them
        # (`FrameRows`): a leaf reads them column by column, and only the rows a node keeps become an object
        # matrix. The default chunk follows the first frame's columns.
        svc = self.service
        dm = svc.data_manager
        if not frames:
            chunk_by = kwargs.get("chunk_by")
            return self.chunk_pieces(dm.init_and_preprocess(self.array_pieces(datasets, chunk_by), **kwargs), chunk_by)
        if datasets is not None and svc.chunk_size is None:
            datasets = self.read_ahead(datasets, self.frame_row_cells)
        chunk = svc._resolve_chunk_size()
        if _cut_by_size(kwargs.get("chunk_by")) and is_simple_chunk_size(chunk):
            kwargs["piece_rows"] = int(chunk)
            kwargs["rows_as_frames"] = True
        return dm.init_and_preprocess(datasets, **kwargs)

    def frame_row_cells(self, item):
        """The cells a row of the frame ``item`` (or of the features frame of a pair) counts (see ``_row_cells``):
        its feature columns (those the data parameters name, else every column but the target, weight, identifier
        and property columns), boxed where one of them is not of numbers; None when it is no frame."""
        frame = item[0] if isinstance(item, tuple) and item else item
        if getattr(frame, "ndim", 0) != 2:
            return None
        dp = self.service.data_manager.data_params
        other = set()
        for field in (dp.target, dp.sample_weight, dp.index, *(dp.properties or ())) if dp is not None else ():
            name = field.get("name") if isinstance(field, dict) else getattr(field, "name", field)
            if isinstance(name, str):
                other.add(name)
        columns = [c for c in frame.columns if not (isinstance(c, str) and c in other)] or list(frame.columns)
        boxed = any(
            not (pd.api.types.is_numeric_dtype(t) and not pd.api.types.is_bool_dtype(t)) for t in frame.dtypes[columns]
        )
        return _row_cells(len(dp.features) if dp is not None and dp.features else len(columns), boxed)

    def leaf_cuts(self, datasets, chunk_by):
        """``(dataset, bound)`` for each dataset of ``datasets``, cut into slices (views) at the leaves' bounds where
        chunks are plain row counts, ``bound`` telling whether the slice ends at a leaf's bound."""
        svc = self.service
        held = None  # rows in the tree's buffer before the next dataset
        for dataset in datasets:
            if self.chunk_cells is None:
                self.chunk_cells = _dataset_cells(dataset)
            chunk = svc._resolve_chunk_size()
            if not _cut_by_size(chunk_by) or not is_simple_chunk_size(chunk) or chunk <= 0:
                yield dataset, False
                continue
            if held is None:
                layer = svc.trees[0].layer if svc.trees else None
                held = layer.get_buffer_size() if layer is not None and layer.has_buffer() else 0
            n = dataset.X.shape[0]
            start, stop = 0, chunk - held % chunk
            while stop < n:
                yield Dataset(*[None if f is None else f[start:stop] for f in dataset]), True
                start, stop = stop, stop + chunk
            last = dataset if start == 0 else Dataset(*[None if f is None else f[start:] for f in dataset])
            held = (held + n) % chunk
            yield last, held == 0

    def array_pieces(self, datasets, chunk_by=None):
        """The datasets of arrays, cut at the leaves' bounds before they are processed while their rows are numbers
        (a processed dataset then holds one leaf's rows: the identifiers the data manager numbers them with are made
        a leaf at a time, not for every row at once). The data manager learns the same columns from a slice of such
        rows as from all of them. From the first dataset of other rows on, the datasets come whole."""
        datasets = iter(datasets)
        other = []

        def plain():
            for dataset in datasets:
                if not _plain_number_rows(dataset):
                    other.append(dataset)
                    return
                yield dataset

        for piece, _ in self.leaf_cuts(plain(), chunk_by):
            yield piece
        if other:
            yield other.pop()
            yield from datasets

    def chunk_pieces(self, processed, chunk_by=None):
        """The processed datasets, those of more rows than a chunk cut into slices (views) at the leaves' bounds
        where chunks are plain row counts: each slice is checked and handed to the leaves while the workers build
        the ones before, not the whole dataset checked before the first leaf starts."""
        for piece, bound in self.leaf_cuts(processed, chunk_by):
            yield self.leaf_bound(piece) if bound else piece

    def leaf_bound(self, dataset):
        """``dataset``, noted as rows that end at a leaf's bound: every row of it goes to a leaf built in this call
        (see `range_checked_by_leaves`)."""
        self.leaf_rows = dataset.X
        return dataset

    def range_checked_by_leaves(self, dataset):
        # a matrix of floats whose rows all go to leaves of this call: the leaf reads the size of its cells on the
        # thread that builds it (the service's `_check_leaf_rows`), not the thread that feeds the workers. Rows that
        # stay in the buffer are checked here: a partial build may end before their leaf is made.
        X = dataset.X
        return X is self.leaf_rows and isinstance(X, np.ndarray) and X.ndim == 2 and X.dtype.kind == "f"

    def read_ahead(self, datasets, row_cells):
        """The stream ``datasets`` whose first item was read ahead: where the cells of the build's rows are not
        known yet, ``row_cells(item)`` tells them from it (None: it does not), so the default chunk size is known
        before any tree is made and any file is read. The stream keeps no item it has handed on."""
        first, datasets = _drawn_ahead(datasets)
        if first is not None and self.chunk_cells is None:
            self.chunk_cells = row_cells(first)
        return datasets

    def file_batch_rows(self):
        """A file is read a chunk at a time where leaves are cut by size alone (a rule that makes a leaf of each
        key of a frame needs the file whole), in pieces of at most ``DEFAULT_CHUNK_SIZE`` rows: a piece's decoded
        columns and its frame are held beside the chunk the leaves gather (one 3M-row parquet file read in pieces
        of 200,000 rows peaked 1.7 times a folder of 40 files of the same rows, 1.4 times in pieces of 100,000)."""
        svc = self.service
        chunk = svc._resolve_chunk_size()
        if not chunk or chunk < 0:
            return None
        dp = svc.data_manager.data_params
        seq = getattr(dp, "seq_column", None) if dp is not None else None
        rules = (svc.chunk_by, seq.get("chunk_by") if isinstance(seq, dict) else getattr(seq, "chunk_by", None))
        if not all(_cut_by_size(rule) for rule in rules):
            return None
        return min(chunk, DEFAULT_CHUNK_SIZE)

    def check_processed_dataset(self, dataset):
        """`check_processed_dataset`, and row identifiers given twice refused (see `check_new_ids`)."""
        dataset = check_processed_dataset(self, dataset)
        self.check_new_ids(np.asarray(dataset.ind))
        return dataset

    def check_new_ids(self, ind):
        """Refuse row identifiers given twice: within the rows, or naming rows of the service (of this build or
        earlier ones, removed ones too). Integer identifiers that ascend beyond every one handed out so far (the
        service's own numbering) are new without a look."""
        svc = self.service
        fresh_from = self.fresh_from
        self.fresh_from = svc.data_manager.data_params_internal.last_index_
        numbers = ind.dtype.kind in "iu"
        ascending = numbers and bool((ind[1:] > ind[:-1]).all())
        if not len(ind) or (ascending and fresh_from is not None and ind[0] >= fresh_from):
            self.fresh_datasets += 1
            if len(ind):  # the next slice of the same dataset (see `chunk_pieces`) is new from its first row on
                self.fresh_from = min(self.fresh_from, int(ind[-1]) + 1)
            return
        if not ascending:
            distinct, times = np.unique(ind, return_counts=True)
            _refuse_repeated_ids(distinct[times > 1].tolist())
        if not numbers or not svc.trees:
            return
        # rows of the leaves made so far (a repeat of a chunk still on a worker is found once the build has all its
        # leaves, see `_refuse_repeated_ids`), rows removed or stored before
        held = svc.trees[0].known_ids(ind)
        dm = svc.data_manager
        removed = dm.get_removed()
        removed = ind[np.isin(ind, removed)] if removed is not None and len(removed) else ind[:0]
        taken = np.union1d(np.union1d(held, removed), np.asarray(dm.get_by_index(ind, with_removed=True).ind))
        if len(taken):
            raise ValueError(
                "The row identifiers (indices) %s%s name rows this service holds already (or held before "
                "they were removed): give new identifiers, or change those rows with update_features / "
                "update_targets" % (taken[:5].tolist(), " ..." if len(taken) > 5 else "")
            )

    @contextlib.contextmanager
    def scope(self, params):
        # a build that fails leaves the service as it was
        with _restored_on_failure(service=self.service, partial=bool(params.get("partial")), build=True):
            self.fresh_from = self.service.data_manager.data_params_internal.last_index_
            yield


class _BuildingMixin:
    """The build entry points of a tree service, the trees a build makes and the steps that feed them."""

    _road_cls = TreeBuildRoad

    def _check_leaf_rows(self, X, largest=None):
        """Refuse the features of a leaf's chunk too large in size for the coreset's computation (on the thread
        that builds the leaf). Rows of other kinds were checked as they came (see
        `TreeBuildRoad.range_checked_by_leaves`).
        ``largest``: the largest size of a cell, found by the leaf's scoring as it read them all (None: not known);
        within the limit, the cells are not read again."""
        if largest is not None and largest <= TARGET_LIMIT:
            return
        if isinstance(X, np.ndarray) and X.ndim == 2 and X.dtype.kind == "f":
            _check_feature_range(X, self.data_manager.features_cols)

    def _resolve_chunk_size(self):
        """Rows per leaf: the user's ``chunk_size``, else `_default_chunk_rows`. None: one coreset of the whole
        data (-1)."""
        cs = self.chunk_size
        if cs is None:
            cs = self._default_chunk_rows()
        return None if cs == -1 else cs

    def _default_chunk_rows(self):
        """Rows per leaf where the user sets none: about ``CELLS_PER_LEAF`` cells of the build's rows (known from
        its first chunk, else from the tree's or the named features), within ``DEFAULT_CHUNK_SIZE`` and
        ``MAX_DEFAULT_CHUNK_SIZE`` rows (the largest where the columns are not known yet), fewer where the leaves in
        flight (one per worker of every tree, those waiting ready for a worker and the one each tree gathers) would
        hold more than ``MEMORY_SHARE`` of ``max_memory_gb`` (of the machine's memory without it), or
        ``n_instances`` when smaller."""
        cells = getattr(self._road, "chunk_cells", None)
        if cells is None and self.trees:
            cells = self.trees[0].n_features
        if cells is None:
            dp = self.data_manager.data_params
            cells = len(dp.features) if dp is not None and dp.features else None
        memory = self.max_memory_gb * 1024**3 if self.max_memory_gb else machine_memory_bytes()
        workers = getattr(self.data_manager, "n_jobs", None) or 1
        n_trees = len(self.trees) or len(self._sample_params_list())
        ahead = CHUNKS_AHEAD if int(workers) > 1 else 0
        cs = default_chunk_rows(cells, memory, (max(1, int(workers)) + 1 + ahead) * max(1, n_trees))
        if self.n_instances:
            cs = min(cs, self.n_instances)
        return cs

    def _size_whole_data_trees(self):
        if self.chunk_size == -1:
            rows = self._default_chunk_rows()
            for tree in self.trees:
                tree.n_instances = rows  # the rows its coreset size is chosen for (its nodes have no chunk size)

    def _sample_params_list(self):
        """The sample records of the service's data-tuning combinations: one tree each."""
        dt = self.params["data_tuning_params"]
        if dt is None:
            dt = self._data_tuning_params_cls()
        if hasattr(dt, "create_sample_params"):
            return list(dt.create_sample_params())
        return [dt]

    def _node_coreset_params(self):
        """The coreset parameters of every node, by purpose, seeded from ``random_state``."""
        out = {}
        for purpose, rec in self.coreset_params.items():
            kw = record_dict(rec)
            if self.random_state is not None:
                kw.setdefault("random_state", int(self.random_state))
            out[purpose] = kw
        return out

    def _new_trees(self, sample_records=None):
        """Make the service's trees anew: one per sample record (``sample_records``, else those of its
        data-tuning combinations)."""
        self._sample_records = list(sample_records) if sample_records is not None else self._sample_params_list()
        self.trees = [
            CoresetTree(
                data_manager=self.data_manager,
                coreset_cls=self.coreset_cls,
                coreset_params=self._node_coreset_params(),
                sample_params=record_dict(sp),
                chunk_size=self._resolve_chunk_size(),
                leaf_factor=self.leaf_factor,
                is_classification=self.is_classification,
                save_all=self.save_all,
                chunk_sample_ratio=self.chunk_sample_ratio or None,
                node_train_function=self.node_train_function,
                node_train_function_params=self.node_train_function_params,
                node_metadata_func=self.node_metadata_func,
                random_state=None if self.random_state is None else int(self.random_state) + i,
                key="" if i == 0 else f"t{i}_",
                n_instances=self.n_instances,
                n_classes=self.n_classes,
            )
            for i, sp in enumerate(self._sample_records)
        ]
        self._size_whole_data_trees()

    def _seed_data_manager(self):
        """Seed the data manager's draws from ``random_state``."""
        dm = getattr(self, "data_manager", None)
        if dm is not None:
            dm.seed = None if self.random_state is None else int(self.random_state)

    def _build_internal(self, datasets, **build_params):
        """Feed the stream of processed datasets to every tree (a new tree unless the build is partial)."""
        self._seed_data_manager()
        road = self._road if self._road is not None else self._road_cls(self)
        # datasets whose identifiers no row can have (see `TreeBuildRoad.check_new_ids`), counted from the first one,
        # which is read (and checked) here
        road.fresh_datasets = 0
        datasets = road.read_ahead(datasets, _dataset_cells)
        try:
            self._build_datasets(road, datasets, **build_params)
        finally:
            road.chunk_cells = None

    def _build_datasets(self, road, datasets, **build_params):
        partial = bool(build_params.get("partial"))
        dm = self.data_manager
        if build_params.get("n_jobs") is not None:
            dm.n_jobs = build_params["n_jobs"]  # before the trees are made: the workers bound the chunk size
        if not partial or not self.trees:
            self._new_trees()
        if build_params.get("verbose") is not None:
            dm.verbose = build_params["verbose"]
        chunk_by = build_params.get("chunk_by")
        seq = None
        if chunk_by == "every_build":
            seq = dm.data_params_internal.seq_every_build
        names = [f.name for f in (dm.data_params.features or [])]
        for tree in self.trees:
            tree.feature_names = names
        if self.trees and self.trees[0].layer is not None:  # one tree's leaves check the rows every tree takes
            leaves_check = self._numeric_coreset and _cut_by_size(chunk_by)
            self.trees[0].layer.check_rows = self._check_leaf_rows if leaves_check else None
        progress = self._progress(dm)
        # leaves are tall, skinny matrices: their factorisations run faster on one BLAS thread per leaf (the
        # worker pool limits its threads the same way)
        blas = thread_pools().limit(limits=1, user_api="blas")
        n_rows = n_datasets = 0
        try:
            for dataset in read_between_leaves(datasets, lambda: dm.data_params_internal.last_index_):
                n_datasets += 1
                if n_rows == 0 and _cut_by_size(chunk_by) and not partial:
                    self._warn_small_leaves(dataset.X.shape[1])
                seq_rows = dm.pop_row_sequence(dataset) if hasattr(dm, "pop_row_sequence") else None
                if not _cut_by_size(chunk_by):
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
            for tree in self.trees:  # the first tree's head is merged below, from the rows as the build kept them
                tree.finish(create_buffer=True, merged_next=not partial and tree is self.trees[0])
            if road.fresh_datasets < n_datasets:  # a batch of new numbers only repeats none: no look at every leaf
                _refuse_repeated_ids(self.trees[0].repeated_ids() if self.trees else ())
        finally:
            blas.restore_original_limits()
            if progress is not None:
                progress.close()
            road.leaf_rows = None
            for tree in self.trees:
                if tree.layer is not None:
                    tree.layer.check_rows = None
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
        user_warning(
            f"chunk_size={chunk}: a leaf keeps a coreset of at most {kept} rows for {n_features} features, "
            f"too few to fit a model on (and the build makes a leaf for every {chunk} rows). Leave "
            f"chunk_size unset to let the service choose it, or give at least ten rows per feature "
            f"({10 * (n_features + 1)} here) to every leaf."
        )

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
        dm = self.data_manager
        seq = dm.data_params.seq_column
        seq_name = seq.get("name") if isinstance(seq, dict) else getattr(seq, "name", None)
        if chunk_by == "seq_column":
            chunk_by = seq_name
        if (
            seq_rows is not None
            and seq_name is not None
            and isinstance(chunk_by, (str, list))
            and (chunk_by == seq_name or chunk_by == [seq_name])
        ):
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
            yield (
                (key.item() if isinstance(key, np.generic) else key),
                part,
                None if seq_rows is None else seq_rows[pos],
            )

    @fill_doc
    def build(
        self,
        X,
        y=None,
        indices=None,
        props=None,
        sample_weight=None,
        *,
        copy=False,
        n_jobs=None,
        verbose=None,
        seq=None,
    ):
        """Build the tree from arrays.

        Every chunk is pre-processed, scored and sampled into a leaf, and leaves merge into the tree.

        {build_arrays}
        """
        return self._build(
            self._convert_build_params(X, y, indices, sample_weight, props),
            copy=copy,
            partial=False,
            n_jobs=n_jobs,
            verbose=verbose,
            sequence=seq,
        )

    @fill_doc
    def partial_build(
        self,
        X,
        y=None,
        indices=None,
        props=None,
        sample_weight=None,
        *,
        copy=False,
        n_jobs=None,
        verbose=None,
        seq=None,
    ):
        """Add rows from arrays to the tree built so far.

        Only the new leaves and their ancestors are built. Rows that do not fill a chunk wait in the buffer for the
        next call: a stream of batches smaller than a chunk makes the leaves, and leaves in the data manager the
        rows, that one build of its rows does. The buffered rows are stored and sampled when the service is next
        read (a coreset, a fit, a save...), so a call costs what its rows cost; a call that leaves rows with missing
        or infinite values or texts in the buffer samples them before it returns, and fails if they cannot be. With
        the SQLite data manager a call may return while the rows of its leaves are still being written (up to eight
        calls in a row): the next call, read or save waits for them. A call that returned is never undone: a write
        that failed is written again then, and if it fails again, that call raises an error naming the calls whose
        rows are not stored yet; their rows stay in memory and are written at the next call.

        {build_arrays}
        """
        return self._build(
            self._convert_build_params(X, y, indices, sample_weight, props),
            copy=copy,
            partial=True,
            n_jobs=n_jobs,
            verbose=verbose,
            sequence=seq,
        )

    @fill_doc
    def build_from_df(self, datasets, target_datasets=None, *, copy=False, n_jobs=None, verbose=None, seq=None):
        """Build the tree from data frames (one frame, or an iterable of frames read one at a time).

        {build_frames}
        """
        return self._build_from_df(
            datasets, target_datasets, copy=copy, partial=False, n_jobs=n_jobs, verbose=verbose, seq=seq
        )

    @fill_doc
    def partial_build_from_df(self, datasets, target_datasets=None, *, copy=False, n_jobs=None, verbose=None, seq=None):
        """Add rows from data frames to the tree built so far.

        {build_frames}
        """
        return self._build_from_df(
            datasets, target_datasets, copy=copy, partial=True, n_jobs=n_jobs, verbose=verbose, seq=seq
        )

    @fill_doc
    def build_from_file(
        self,
        file_path,
        target_file_path=None,
        *,
        reader_f=pd.read_csv,
        reader_kwargs=None,
        local_copy_dir=None,
        n_jobs=None,
        verbose=None,
        seq=None,
    ):
        """Build the tree from files read chunk by chunk (CSV, parquet or anything ``reader_f`` reads).

        {build_files}
        """
        return self._build_from_file(
            file_path,
            target_file_path,
            reader_f=reader_f,
            reader_kwargs=reader_kwargs,
            local_copy_dir=local_copy_dir,
            partial=False,
            n_jobs=n_jobs,
            verbose=verbose,
            seq=seq,
        )

    @fill_doc
    def partial_build_from_file(
        self,
        file_path,
        target_file_path=None,
        *,
        reader_f=pd.read_csv,
        reader_kwargs=None,
        local_copy_dir=None,
        n_jobs=None,
        verbose=None,
        seq=None,
    ):
        """Add rows from files to the tree built so far.

        {build_files}
        """
        return self._build_from_file(
            file_path,
            target_file_path,
            reader_f=reader_f,
            reader_kwargs=reader_kwargs,
            local_copy_dir=local_copy_dir,
            partial=True,
            n_jobs=n_jobs,
            verbose=verbose,
            seq=seq,
        )

    @fill_doc
    def build_from_databricks(
        self,
        query,
        target_query=None,
        *,
        catalog=None,
        schema=None,
        http_path=None,
        local_copy_dir=None,
        chunk_size=None,
        n_jobs=None,
        verbose=None,
        seq=None,
    ):
        """Build the tree from the results of Databricks SQL queries.

        {build_queries}
        """
        return self._build_from_databricks(
            query,
            target_query,
            catalog=catalog,
            schema=schema,
            http_path=http_path,
            local_copy_dir=local_copy_dir,
            chunk_size=chunk_size,
            partial=False,
            n_jobs=n_jobs,
            verbose=verbose,
            seq=seq,
        )

    @fill_doc
    def partial_build_from_databricks(
        self,
        query,
        target_query=None,
        *,
        catalog=None,
        schema=None,
        http_path=None,
        local_copy_dir=None,
        chunk_size=None,
        n_jobs=None,
        verbose=None,
        seq=None,
    ):
        """Add the results of Databricks SQL queries to the tree built so far.

        {build_queries}
        """
        return self._build_from_databricks(
            query,
            target_query,
            catalog=catalog,
            schema=schema,
            http_path=http_path,
            local_copy_dir=local_copy_dir,
            chunk_size=chunk_size,
            partial=True,
            n_jobs=n_jobs,
            verbose=verbose,
            seq=seq,
        )

    @fill_doc
    def build_from_tensor(self, dataset, *, n_jobs=None, verbose=None):
        """Build the tree from a torch tensor.

        {build_tensor}
        """
        return self._build_from_tensor(dataset, partial=False, n_jobs=n_jobs, verbose=verbose)

    @fill_doc
    def partial_build_from_tensor(self, dataset, *, n_jobs=None, verbose=None):
        """Add the rows of a torch tensor to the tree built so far.

        {build_tensor}
        """
        return self._partial_build_from_tensor(dataset, n_jobs=n_jobs, verbose=verbose)
