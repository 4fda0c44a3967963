"""The data-manager base: public operations mapped onto the hooks that each storage back end implements.

A data manager keeps every row the coreset tree has seen. Its subclasses (HDF5, SQL, SQLite) implement the
underscore hooks (`_save_selected_samples`, `_get_by_nodes`, `_get_by_index`, ...); this base offers the
public operations that callers use, and undoes a change that fails part-way. Turning user data into `Dataset`
records (identifiers, column names, mixed-type targets) and records back into data frames is the part it takes
from `veltrane.data._frames`.

One re-entrant lock serialises every call of a hook, so the leaf layer's worker threads, the tree and the
service may share one manager. The hooks themselves may assume they run one at a time; the one exception is
`_prepare_samples`, the part of a save that changes nothing, which runs before the lock is taken so that workers
prepare their nodes side by side.
"""

import abc
import collections
import copy
import os
import pathlib
import pickle
from typing import TypeVar

import numpy as np
import pandas as pd

from veltrane._params import CategoricalEncoding
from veltrane.data import utils as data_utils
from veltrane.data._feature_types import _is_categorical_dtype
from veltrane.data._frames import FrameHandling, as_stored_type, sql_name_key  # noqa: F401 (the back ends' import)
from veltrane.data._interrupts import _ManagerLock, interrupts_held  # noqa: F401 (the tree's undo imports it here)
from veltrane.data._node_ids import _id_facts, _named, _not_named, _stored_since
from veltrane.data.common import (
    DataParams,
    DataParamsInternal,
    Dataset,
    DMSchema,
    SeqIndexField,
    TableSchema,
    _record_from,
)
from veltrane.data.helpers import FrameRows
from veltrane.data.prep_engine import OHE_AUTO_MAX_CATEGORIES, OHE_WIDE_MAX_CATEGORIES, DataAutoProcessor

__all__ = ["DataManagerBase", "DataManagerT"]


def _schema_record(name, record_cls=None):
    """A property of the manager's schema record ``name``; with ``record_cls``, one that can be set too, to a record
    or a mapping of its fields."""

    def get(self):
        return getattr(self.schema, name)

    def set_(self, value):
        setattr(self.schema, name, _record_from(record_cls, value))

    return property(
        get,
        None if record_cls is None else set_,
        doc="The schema's ``%s`` (%s)." % (name, (record_cls or TableSchema).__name__),
    )


class DataManagerBase(FrameHandling, metaclass=abc.ABCMeta):
    """Base of the data managers.

    Parameters
    ----------
    schema : DMSchema or mapping, optional
        The manager's schema record (a mapping is passed to ``schema_cls``); a new default one when None.
    working_directory : str or path, optional
        Folder of the manager's files; see `set_working_directory`.
    n_jobs : int, optional
        Above 1, the leaf layer builds leaves on the shared worker pool.
    verbose : int
        Above 0, leaf builds print progress lines.
    n_instances : int, optional
        The number of rows expected, for progress lines.
    """

    schema_cls = DMSchema
    default_index_column_cls = SeqIndexField
    default_db_file_name = "data.db"
    # Rows are kept once, by identifier, whichever nodes name them (a row stored again is not stored twice): a
    # buffer node writes only its new rows, and rows no node names any more are deleted (`release_rows`).
    stores_rows_by_id = False
    # Whether a change can end while its queued writes are still being stored (`defer_change`): the manager numbers
    # its queued writes and keeps those that failed, with their rows, to write them again (`_retry_failed_writes`):
    # a change that ended is never undone
    defers_writes = False
    # The service's random_state: seeds the draws the data parameters leave unseeded (the target encoder's folds)
    seed = None

    def __init__(self, schema=None, working_directory=None, n_jobs=None, verbose=0, n_instances=None):
        if schema is None:
            schema = self.schema_cls()
        elif isinstance(schema, dict):
            schema = self.schema_cls(**schema)
        self.schema = schema
        self._lock = _ManagerLock()
        self._pid = os.getpid()  # the process that made the manager: a forked child's copy only reads its files
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.n_instances = n_instances
        self.working_directory = None
        self._store_router = None
        # node id -> identifiers stored for it; serves `get_by_nodes` for managers that keep no node tables
        self._node_index = {}
        # what `release_rows` needs to compare the rows it is asked about with the nodes that may name them only:
        # the nodes in the order they were last stored, with the number of that store; per buffer node, the numbers
        # of its last two stores; each node's span of identifiers; and whether every node is to be compared (after
        # a load or an undo, which leave the order unknown)
        self._stores = collections.OrderedDict()
        self._n_stores = 0
        self._buffer_stores = {}
        # node id -> (smallest, largest) integer identifier it names, whether its identifiers ascend strictly
        self._node_spans = {}
        self._compare_all = False
        self._change = None  # the undo record of the change under way (see `begin_change`)
        self._deferred = []  # changes ended while their queued writes were not stored yet (see `defer_change`)
        self._changes_begun = 0
        # (the dataset `init_and_preprocess` handed out last, its rows' sequence values), until it is asked for
        self._row_sequence = None
        if working_directory is not None:
            self.set_working_directory(working_directory)

    # ------------------------------------------------------------------------------------------------
    # Attributes

    data_params = _schema_record("data_params", DataParams)
    data_params_internal = _schema_record("data_params_internal", DataParamsInternal)
    dataset_schema = _schema_record("dataset_schema")
    data_schema = _schema_record("data_schema")

    @property
    def index_col(self):
        """Name of the row-identifier column."""
        index = self.data_params.index
        if index is not None and index.name is not None:
            return index.name
        return self.dataset_schema.index_col or self.default_index_column_cls().name

    @property
    def features_cols(self):
        """Feature column names, in the column order of X (empty until the features are known)."""
        features = self.data_params.features
        return [] if features is None else [f.name for f in features]

    @property
    def target_col(self):
        target = self.data_params.target
        if target is not None and target.name is not None:
            return target.name
        return "target"

    @property
    def props_cols(self):
        props = self.data_params.properties
        return None if props is None else [p.name for p in props]

    @property
    def store_router(self):
        """The process-wide storage router."""
        if self._store_router is None:
            from veltrane.data.storage.store_router import StorageManager

            self._store_router = StorageManager()
        return self._store_router

    @store_router.setter
    def store_router(self, value):
        self._store_router = value

    def set_working_directory(self, path):
        """Use ``path`` as the folder of the manager's files.

        A schema without a database file, or with a relative one, gets its file inside this folder; an
        absolute path in the schema is kept.
        """
        self.working_directory = pathlib.Path(path)
        if getattr(self.schema, "in_memory", False) or not hasattr(self.schema, "db_file"):
            return
        db_file = self.schema.db_file
        if not db_file:
            name = getattr(type(self.schema), "default_db_file_name", self.default_db_file_name)
            self.schema.db_file = str(self.working_directory / name)
        elif not os.path.isabs(str(db_file)):
            self.schema.db_file = str(self.working_directory / pathlib.Path(str(db_file)).name)

    # ------------------------------------------------------------------------------------------------
    # Hooks (storage back ends override them)

    def _save_selected_samples(self, dataset, indices, async_mode=False, node_id=None, is_buffer=False):
        raise NotImplementedError

    def _prepare_samples(self, dataset, indices, async_mode=False):
        """The part of a save that needs no lock, run on the caller's thread before the manager's lock is taken, so
        the leaf layer's workers prepare their nodes side by side: what `_save_prepared_samples` then stores, or
        None to store through `_save_selected_samples`. It may read the manager's settings, and changes nothing."""
        return None

    def _save_prepared_samples(self, prepared, async_mode=False, node_id=None, is_buffer=False):
        raise NotImplementedError

    def _get_removed(self):
        return np.array([])

    def _removed_among(self, indices):
        """Those of the identifiers ``indices`` marked removed."""
        ids = np.asarray(indices)
        removed = self._get_removed()
        return ids[np.isin(ids, removed)] if removed is not None and len(removed) else ids[:0]

    def _get_by_nodes(self, nodes, as_df=False, with_props=False, with_removed=False):
        """Rows of the nodes, read by the identifiers this manager stored for each of them."""
        ids = [np.asarray(self._node_index[n]) for n in nodes if n in self._node_index]
        ids = np.concatenate(ids) if ids else np.array([], dtype=np.int64)
        return self._get_by_index(ids, as_df=as_df, with_props=with_props, with_removed=with_removed)

    def _get_by_index(self, indices, as_df=False, with_props=False, with_removed=False):
        raise NotImplementedError

    def _get_orig_by_index(self, indices, with_index=False, with_removed=False):
        raise NotImplementedError

    def _put_orig(self, frame):
        """Write the original rows of ``frame`` (the identifier column last) over those stored with the same
        identifiers; a back end that keeps no original rows leaves them."""
        return None

    def _read_data(self, chunk_size, condition=None):
        raise NotImplementedError

    def _replace(self, indices, X, y=None):
        raise NotImplementedError

    def _remove(self, indices):
        raise NotImplementedError

    def _remove_nodes(self, node_ids):
        raise NotImplementedError

    def _clear_buffer(self):
        raise NotImplementedError

    def _prepare_schema(self):
        return None

    def _get_connection(self):
        raise NotImplementedError

    def _close(self):
        return None

    def _writer_executor(self):
        """The executor of the thread that writes queued rows (a `DMThreadPoolExecutor`), or None."""
        return None

    def _commit(self):
        return None

    def _settle(self):
        return self._commit()

    def _save(self, save_dir):
        return None

    @classmethod
    def _load(cls, schema, working_directory, load_dir):
        return cls(schema, working_directory=working_directory)

    def _get_params(self, results):
        return None

    # ------------------------------------------------------------------------------------------------
    # Public operations

    def save_selected_samples_async(self, dataset, indices, node_id, is_buffer=False, kept_ids=None):
        """Store the rows of ``dataset`` whose identifier is in ``indices`` (all rows when None) as node
        ``node_id``; the write may still be queued when this returns (`commit` waits for it). ``kept_ids``: the
        identifiers of ``dataset`` (every row of it stored) as the caller keeps them, in any form numpy reads as
        that array (a compact one): the map of the node's rows then holds that very object, not an array of its
        own."""
        self._save_samples(dataset, indices, node_id, is_buffer, async_mode=True, kept_ids=kept_ids)

    def save_selected_samples(self, dataset, indices, node_id, is_buffer=False, kept_ids=None):
        """As `save_selected_samples_async`, written before this returns."""
        self._save_samples(dataset, indices, node_id, is_buffer, async_mode=False, kept_ids=kept_ids)

    def _save_samples(self, dataset, indices, node_id, is_buffer, async_mode, kept_ids=None):
        dataset = Dataset(*dataset)
        if isinstance(dataset.X, FrameRows):  # the rows to store, and only they, become the object matrix
            if indices is not None and dataset.ind is not None:
                mask = np.isin(np.asarray(dataset.ind), indices)
                dataset = Dataset(*[None if f is None else f[mask] for f in dataset])
            dataset = dataset._replace(X=np.asarray(dataset.X))
        ind = None  # the node's identifiers, picked before the lock is taken: workers pick theirs side by side
        if node_id is not None and dataset.ind is not None:
            ind = np.asarray(dataset.ind)
            if indices is not None:
                ind = ind[np.isin(ind, indices)]
        named = ind if kept_ids is None or indices is not None else kept_ids  # what the map holds
        if indices is None and ind is not None:
            dataset = self._unstored_rows(dataset, node_id, ind, is_buffer)
        if dataset is None:  # every row is stored already
            with self._lock:
                self._name_rows(node_id, named, is_buffer, ind)
                if self._change is not None and not is_buffer:
                    self._change.saved.append((node_id, named))
            return
        prepared = self._prepare_samples(dataset, indices, async_mode=async_mode)
        with self._lock:
            if prepared is None:
                self._save_selected_samples(
                    dataset, indices, async_mode=async_mode, node_id=node_id, is_buffer=is_buffer
                )
            else:
                self._save_prepared_samples(prepared, async_mode=async_mode, node_id=node_id, is_buffer=is_buffer)
            if ind is not None:
                self._name_rows(node_id, named, is_buffer, ind)
            if self._change is not None:
                self._change.saved.append((node_id, named))

    def _unstored_rows(self, dataset, node_id, ind, is_buffer):
        """The rows of a node to write: where rows are stored by identifier, only those no buffer node named when it
        was stored last (None when there are none). A buffer grows by the rows of each partial build, and a leaf is
        cut from the buffer's rows: writing the rows it held again would cost each build the whole buffer, and each
        leaf its rows twice."""
        if not self.stores_rows_by_id or ind is None or not len(ind):
            return dataset
        buffers = [n for n in list(self._buffer_stores) if n != node_id]
        if is_buffer:
            buffers.append(node_id)
        buffers = [n for n in buffers if n in self._node_index]
        if not buffers:
            return dataset
        new = ~_named(ind, buffers, self._node_index, self._node_spans)
        if new.all():
            return dataset
        if not new.any():
            return None
        return Dataset(
            *[None if f is None else (f[new] if hasattr(f, "tocsr") else np.asarray(f)[new]) for f in dataset]
        )

    def _name_rows(self, node_id, named, is_buffer, ind):
        """Node ``node_id`` names the rows of identifiers ``ind`` (an array), which the map holds as ``named`` (the
        array, or the caller's own form of it)."""
        self._node_index[node_id] = named
        self._node_spans[node_id] = _id_facts(ind)
        self._n_stores += 1
        self._stores[node_id] = self._n_stores
        self._stores.move_to_end(node_id)
        if is_buffer:
            self._buffer_stores[node_id] = (self._buffer_stores.get(node_id, (0, self._n_stores))[1], self._n_stores)

    def release_rows(self, ids, node_id=None):
        """Let go of stored rows a node held: ``node_id`` (when given) names no rows any more, and the rows of
        ``ids`` that no node names are deleted (after the writes queued before), where rows are stored by
        identifier. The rows a buffer held and the leaf cut from it did not keep go so.

        A call costs the rows it is asked about, not the rows stored: ``ids`` are rows a buffer node held as it
        was stored before its last store (or at its last, when ``node_id`` is that buffer), which (a row being the
        row of one leaf at most) only the nodes stored since can name; of those only the nodes whose identifiers
        span some of ``ids`` are compared."""
        with self._lock:
            since = min([s for s, _ in self._buffer_stores.values()] or [self._n_stores])
            if node_id is not None:
                since = min(since, self._buffer_stores.get(node_id, (since, since))[1])
                self._forget_node(node_id)
            compare_all, self._compare_all = self._compare_all, False
            if not self.stores_rows_by_id or ids is None or not len(ids):
                return
            ids = self._unnamed(
                np.asarray(ids), list(self._node_index) if compare_all else _stored_since(self._stores, since)
            )
            if len(ids) and self._change is not None:
                self._change.released.append(ids)  # deleted once the change is kept: an undo names them again
            elif len(ids):
                self._delete_rows(ids)

    def _unnamed(self, ids, nodes):
        """The distinct identifiers of ``ids`` that none of ``nodes`` names, ascending where they are integers."""
        return _not_named(ids, nodes, self._node_index, self._node_spans)

    def _delete_released(self, changes):
        """Delete the rows the kept ``changes`` let go of, those no node names now (a later store of theirs may have
        named some again)."""
        released = [ids for change in changes for ids in change.released]
        if released:
            ids = self._unnamed(np.concatenate(released), list(self._node_index))
            if len(ids):
                self._delete_rows(ids)

    def get_removed(self):
        """Identifiers of the rows marked removed (None or an array)."""
        with self._lock:
            return self._get_removed()

    def get_by_nodes(self, node_ids, as_df=False, with_props=False, with_removed=False):
        """The stored rows of the nodes, as one `Dataset` (a data frame with ``as_df``)."""
        with self._lock:
            rows = self._get_by_nodes(list(node_ids), as_df=as_df, with_props=with_props, with_removed=with_removed)
            return rows if as_df else self._rows_as_built(rows)

    def get_by_index(self, indices, as_df=False, with_props=False, with_removed=False, with_orig=False):
        """The stored rows with these identifiers, as one `Dataset` (a data frame with ``as_df``); ``with_orig``:
        with their original rows (``orig``, ``orig_target``) where the manager keeps them, as a build hands them
        over (rows read back to be built on again, the buffered rows of a loaded service)."""
        with self._lock:
            rows = self._get_by_index(indices, as_df=as_df, with_props=with_props, with_removed=with_removed)
            if as_df:
                return rows
            rows = self._rows_as_built(rows)
            if with_orig and self.schema.save_orig:
                rows = self._with_originals(rows)
            return rows

    def _rows_as_built(self, rows):
        """Rows read back (a `Dataset`) with their flags as flags, as the build handed them over: a node read from
        the store is the node the build kept in memory, and sampling it again draws what it drew then."""
        if rows is None or getattr(rows, "X", None) is None:
            return rows
        if rows.ind is not None and not len(rows.ind):
            return self._typed_empty(rows)
        X = self._with_flags(rows.X, self.features_cols)
        return rows if X is rows.X else rows._replace(X=X)

    def get_orig_by_index(self, indices, with_index=False, with_removed=False):
        """The original (user) rows with these identifiers, as a data frame: one row for each identifier stored,
        in the order of ``indices`` (every stored row when None); rows marked removed only ``with_removed``."""
        with self._lock:
            frame = self._get_orig_by_index(indices, with_index=True, with_removed=with_removed)
        if frame is None:
            return None
        id_col = self.data_schema.index_col
        if indices is not None:
            frame = frame.drop_duplicates(subset=id_col)
            at = pd.Index(frame[id_col]).get_indexer(pd.Index(np.asarray(indices)))
            frame = frame.iloc[at[at >= 0]]
        return (frame if with_index else frame.drop(columns=id_col)).reset_index(drop=True)

    def read_data(self, chunk_size, condition=None):
        """Every stored row, in chunks of at most ``chunk_size`` rows; each chunk is read under the lock."""
        with self._lock:
            it = iter(self._read_data(chunk_size, condition))
        while True:
            with self._lock:
                try:
                    chunk = next(it)
                except StopIteration:
                    return
            yield chunk

    def replace(self, indices, X=None, y=None):
        """Overwrite the stored features and/or targets of the rows with these identifiers; where the manager keeps
        the original rows, their cells too: the rows as given are the rows as last given."""
        with self._lock:
            orig = None
            if self.schema.save_orig and (X is not None or y is not None):
                orig = self._get_orig_by_index(indices, with_index=True, with_removed=True)
            if self._change is not None:  # the values they had, to write back if the change is undone
                old = self._get_by_index(indices, with_removed=True)
                self._change.undo.append(
                    lambda: self._replace(old.ind, None if X is None else old.X, None if y is None else old.y)
                )
                if orig is not None and len(orig):
                    self._change.undo.append(lambda: self._put_orig(orig))
            self._replace(indices, X, y)
            if orig is not None and len(orig):
                self._put_orig(self._orig_with_new_values(orig, indices, X, y))

    def remove(self, indices):
        """Mark the rows with these identifiers removed."""
        with self._lock:
            if self._change is not None:  # an undo takes back only the marks this call adds
                ids = np.asarray(indices, dtype=np.int64)
                ids = np.setdiff1d(ids, self._removed_among(ids))
                self._change.undo.append(lambda: self._unremove(ids))
            return self._remove(indices)

    # ------------------------------------------------------------------------------------------------
    # Changes: all or nothing

    def forked_copy(self):
        """Whether this manager is a forked child's copy of its parent's: its files are the parent's, which the child
        reads and never changes."""
        return os.getpid() != self.__dict__.get("_pid", os.getpid())

    def begin_change(self):
        """Start recording what the writes from here on change, so that `undo_change` can put the manager back as it
        is now: its schema (columns, identifiers handed out, classes), its node map and its stored rows. Returns True,
        or False when a change is under way already (the writes then belong to it)."""
        with self._lock:
            if self._change is not None:
                return False
            self._change = _Change(self)
            return True

    def end_change(self):
        """Keep the writes of the change under way."""
        with self._lock:
            change, self._change = self._change, None
            if change is not None:
                self._delete_released([change])

    def undo_change(self):
        """Put the manager back as it was at `begin_change`: rows written since then are deleted, rows replaced or
        marked removed get their old state back. Returns the node ids written since then (a node the caller kept
        must be written again, from its own rows, when its id is among them)."""
        with self._lock:
            change, self._change = self._change, None
            return set() if change is None else self._undo(change)

    def _undo(self, change):
        self._settle_writes()
        written = [node for node, _ in change.saved]
        if written:
            self._undo_saves(written, change)
            # the deletions waited for: one that fails (a full disk) leaves rows no node names, which nothing reads
            self._settle_writes()
        self._drop_failed_writes(change.first_write)  # the writes of the change undone are not written again
        for undo in reversed(change.undo):
            undo()
        change.restore(self)
        return set(written)

    def writes_pending(self):
        """Whether writes queued so far are still being stored (never for a manager that writes at once)."""
        executor = self._writer_executor()
        return executor is not None and executor.unfinished() > 0

    def changing(self):
        """Whether a change is under way (see `begin_change`)."""
        return self._change is not None

    def _writes_numbered(self):
        """The number of writes queued so far, for a manager that can end a change before its writes are stored
        (`defers_writes`); they are numbered from 1 in the order they are queued (and stored)."""
        return 0

    def _retry_failed_writes(self, after):
        """Write again, in order, the queued writes numbered above ``after`` that failed (a manager that
        `defers_writes` keeps them, with their rows); returns those that failed again, as (number, error, rows)."""
        return []

    def _drop_failed_writes(self, after):
        """Forget the failed writes numbered above ``after`` (their change is being undone)."""
        return None

    def defer_change(self, state=None):
        """End the change under way while its queued writes may still be being stored, keeping its undo record
        (and the caller's ``state``) until `settle_deferred` finds them stored. Returns how many changes wait so."""
        with self._lock:
            if self._change is not None:
                self._change.state = state
                self._deferred.append(self._change)
                self._change = None
            return len(self._deferred)

    def has_deferred(self):
        return bool(self._deferred)

    def settle_deferred(self, open_change=False):
        """Wait for the queued writes of the deferred changes and let those changes go once their rows are stored.

        A write of theirs that failed is written again (its rows were kept); when it fails again, nothing is undone:
        the changes stay deferred, their rows kept to be written at the next call, and the error raised names the
        calls and rows not stored yet. With ``open_change``, the latest deferred change is the caller's own, which
        has not returned yet: when a write of its own fails again, it alone becomes the change under way again, for
        the caller to undo (`undo_change`), and its error is raised. The error of a write queued before them is
        raised as `settle` raises it, the changes let go."""
        with self._lock:
            if not self._deferred:
                return
            earlier = None
            try:
                self._settle()
            except Exception as e:  # theirs, or a write's queued before them
                earlier = e
            deferred = self._deferred
            failing = self._retry_failed_writes(deferred[0].first_write)
            if open_change and failing and failing[-1][0] > deferred[-1].first_write:
                own = deferred[-1]
                self._drop_failed_writes(own.first_write)
                self._deferred, self._change = deferred[:-1], own
                raise next(e for n, e, _ in failing if n > own.first_write)
            if failing:
                raise self._not_stored_error(failing)
            self._deferred = []
            self._delete_released(deferred)
            if earlier is not None and getattr(earlier, "_veltrane_write", 0) <= deferred[0].first_write:
                raise earlier

    def _not_stored_error(self, failing):
        """The error of writes that failed again: it names the calls whose rows they hold, which returned before
        their rows were stored, and keeps the type of the first write's error."""
        calls = sorted({[c for c in self._deferred if c.first_write < n][-1].number for n, _, _ in failing})
        rows = sum(r for _, _, r in failing)
        error = failing[0][1]
        where = getattr(self.schema, "db_file", None)
        text = (
            "the rows of calls that returned before their rows were stored (calls %s of this service, %d rows) "
            "could not be written%s: %s. Nothing was undone: the rows are kept in memory and written again at "
            "the next call; make room (or remove the cause) and call again"
            % (", ".join(map(str, calls)), rows, " to %s" % where if where else "", error)
        )
        try:
            raised = (
                type(error)(getattr(error, "errno", None), text) if isinstance(error, OSError) else type(error)(text)
            )
        except Exception:
            raised = RuntimeError(text)
        raised.__cause__ = error
        return raised

    def _settle_writes(self):
        """Wait for the queued writes; the error of a failed one belongs to the change being undone and is dropped."""
        try:
            self._commit()
        except Exception:
            pass

    def _undo_saves(self, node_ids, change):
        """Delete what the saves of nodes ``node_ids`` wrote during ``change``: here the rows whose identifier no
        node held before it (a row saved again, the buffer's, was there already and stays)."""
        written = [np.asarray(ids) for _, ids in change.saved if ids is not None and len(ids)]
        if not written:
            return
        written = _not_named(np.concatenate(written), list(change.node_index), change.node_index, change.node_spans)
        if len(written):
            self._delete_rows(written)

    def _delete_rows(self, indices):
        """Delete the stored rows with these identifiers (see `release_rows` and `_undo_saves`); a back end that
        cannot leaves them: no node names them."""
        return None

    def _unremove(self, indices):
        """Take back the removal of the rows with these identifiers."""
        return None

    def remove_nodes(self, node_ids):
        """Delete the stored rows of these nodes."""
        with self._lock:
            self._remove_nodes(node_ids)
            for n in node_ids:
                self._forget_node(n)

    def _forget_node(self, node_id):
        self._node_index.pop(node_id, None)
        self._node_spans.pop(node_id, None)
        self._stores.pop(node_id, None)
        self._buffer_stores.pop(node_id, None)

    def clear_buffer(self):
        with self._lock:
            return self._clear_buffer()

    def commit(self):
        """Wait until every queued write is stored; raises the error of a failed queued write."""
        if self.forked_copy():
            return None  # the writer, its connections and the log they fold are the parent's
        with self._lock:
            try:
                return self._commit()
            finally:
                if not self._deferred:  # told here: no deferred change keeps it to be written again
                    self._drop_failed_writes(0)

    def settle(self):
        """As `commit`, where a manager can end a call more cheaply without its work of a build's end (the SQLite
        manager keeps its writer's connections and leaves the log to be folded as it grows): a partial build
        ends so."""
        if self.forked_copy():
            return None
        with self._lock:
            return self._settle()

    def close(self):
        if self.forked_copy():
            return None
        with self._lock:
            return self._close()

    def on_writer_thread(self):
        """True on the thread that writes this manager's queued rows: a clean-up there (a finaliser that a garbage
        collection runs on it) must not wait for the writes, the one running there among them."""
        executor = self._writer_executor()
        return executor is not None and executor.runs_here()

    def save(self, save_dir):
        """Copy the manager's data into ``save_dir``; returns the schema mapping that `load` takes."""
        with self._lock:
            if not self.forked_copy():  # a forked child copies what the parent stored, through a reader of its own
                self._commit()
            self._save(save_dir)
            results = self.schema.to_dict()
            results["node_index"] = self._saved_node_index()
            self._serialize_seq_granularity(results)
            self._get_params(results)
            return results

    def _serialize_seq_granularity(self, results):
        """A granularity function of the sequence column is saved in its serialized form (every manager)."""
        seq_column = self.data_params.seq_column
        if seq_column and callable(seq_column.get("granularity")):
            serialized = self.data_params_internal.seq_granularity_serialized_
            if not serialized:
                serialized = data_utils.serialize_function(func=seq_column["granularity"])
            results["data_params"]["seq_column"]["granularity"] = serialized
            results["data_params_internal"]["seq_granularity_"] = serialized
            results["data_params_internal"]["seq_granularity_serialized_"] = serialized

    @classmethod
    def load(cls, schema, working_directory=None, load_dir=None):
        """A manager of this class on a copy of the data saved in ``load_dir``."""
        if isinstance(schema, dict):
            schema = cls.schema_cls(**schema)
        manager = cls._load(schema, working_directory, load_dir)
        if schema.node_index:
            manager._node_index = {n: np.asarray(ids) for n, ids in schema.node_index.items()}
            manager._compare_all = True  # the next release compares every node once
        return manager

    def share_node_ids(self, node_id, kept_ids):
        """Hold ``kept_ids`` (identifiers in the caller's own form, which numpy reads as an array) for node
        ``node_id`` where the map holds the same identifiers, of the same type: one copy for the caller and the map
        (after a load, which reads the map as plain arrays)."""
        with self._lock:
            held = self._node_index.get(node_id)
            if held is None or held is kept_ids:
                return
            held, kept = np.asarray(held), np.asarray(kept_ids)
            if held.dtype == kept.dtype and np.array_equal(held, kept):
                self._node_index[node_id] = kept_ids

    def _keeps_own_nodes(self):
        return type(self)._get_by_nodes is not DataManagerBase._get_by_nodes

    def _saved_node_index(self):
        """The node-to-identifiers map in plain form (for managers without node tables), or None."""
        if self._keeps_own_nodes() or not self._node_index:
            return None
        return {str(n): np.asarray(ids).tolist() for n, ids in self._node_index.items()}

    # ------------------------------------------------------------------------------------------------
    # Encoding configurations for a leaf build (read concurrently by worker threads; build new dicts only)

    def cat_encoding_config_clear(self):
        """The categorical-encoding configuration of a new leaf: the method and unfitted encoder settings."""
        dp = self.data_params
        ohe = {}
        if dp.ohe_min_frequency is not None:
            ohe["min_frequency"] = dp.ohe_min_frequency
        if dp.ohe_max_categories is not None:
            ohe["max_categories"] = dp.ohe_max_categories
        method = dp.cat_encoding_method if dp.cat_encoding_method is not None else CategoricalEncoding.OHE
        return {
            CategoricalEncoding.ENCODING_METHOD_KEY: method,
            CategoricalEncoding.OHE: ohe,
            CategoricalEncoding.TE: {
                "cv": dp.te_cv,
                "random_state": dp.te_random_state if dp.te_random_state is not None else self.seed,
            },
            CategoricalEncoding.MIXED: {
                "favor_ohe_num_cats_thresh": dp.favor_ohe_num_cats_thresh,
                "favor_ohe_vol_pct_thresh": dp.favor_ohe_vol_pct_thresh,
            },
        }

    def array_encoding_config(self):
        """Keyword arguments of the array-feature encoder of a leaf build."""
        dp = self.data_params
        return {"min_frequency": dp.array_min_frequency, "max_categories": dp.array_max_categories}

    # The pre-processing of a leaf's rows, which the leaf layer takes from the manager it holds: the automatic one-hot
    # cap every leaf encodes text by, and the wide one whose scores a leaf mixes in where that cap merged categories
    # (see `veltrane.data.prep_engine`).
    ohe_auto_max_categories = OHE_AUTO_MAX_CATEGORIES
    ohe_wide_max_categories = OHE_WIDE_MAX_CATEGORIES

    def leaf_processor(self, **rows):
        """The pre-processor of a leaf's rows: a `DataAutoProcessor` made with the keywords ``rows`` (the rows, their
        columns' kinds and the encoding settings)."""
        return DataAutoProcessor(**rows)

    @staticmethod
    def is_categorical_type(feature_type):
        """Whether ``feature_type`` (an entry of a processor's ``feature_types``) marks a categorical column."""
        return _is_categorical_dtype(feature_type)


class _Change:
    """What a data manager needs to undo one change: its schema records and node map as they were, the nodes saved
    since (node id, identifiers) and the steps that undo its replacements and removals, in order."""

    _RECORDS = ("data_params", "data_params_internal", "dataset_schema", "data_schema")

    def __init__(self, manager):
        # the records as bytes, read back only by an undo: every call of a stream of small partial builds begins a
        # change, and a deep copy of the records cost several times their pickling
        records = {name: getattr(manager.schema, name) for name in self._RECORDS}
        try:
            self.schema = pickle.dumps(records, protocol=pickle.HIGHEST_PROTOCOL)
        except Exception:  # a record holding something that does not pickle (a user's callable)
            self.schema = copy.deepcopy(records)
        self.node_index = dict(manager._node_index)
        self.node_spans = dict(manager._node_spans)
        self.saved = []
        self.undo = []
        self.released = []  # identifiers of rows let go during the change, deleted once it is kept
        self.first_write = manager._writes_numbered()  # writes numbered above it are queued during the change
        manager._changes_begun += 1
        self.number = manager._changes_begun  # the service's change (call) it records, counted from 1
        self.state = None  # the caller's, kept with a deferred change

    def restore(self, manager):
        records = pickle.loads(self.schema) if isinstance(self.schema, bytes) else self.schema
        for name, value in records.items():
            current = getattr(manager.schema, name)
            if type(current) is type(value) and hasattr(value, "__dict__"):
                current.__dict__.clear()  # in place: whoever holds the record sees it restored
                current.__dict__.update(value.__dict__)
            else:
                setattr(manager.schema, name, value)
        manager._node_index = self.node_index
        manager._node_spans = self.node_spans
        manager._compare_all = True  # the next release compares every node once


DataManagerT = TypeVar("DataManagerT", bound=DataManagerBase)
