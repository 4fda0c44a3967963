"""The data-manager base: public operations mapped onto the hooks that each storage back end implements.

A data manager keeps every row the coreset tree has seen. Its subclasses (HDF5, SQL, SQLite) implement the
underscore hooks (`_save_selected_samples`, `_get_by_nodes`, `_get_by_index`, ...); this base offers the
public operations that callers use. Undoing a change that fails part-way is the part it takes from
`veltrane.data._changes`; turning user data into `Dataset` records (identifiers, column names, mixed-type targets)
and records back into data frames the part it takes from `veltrane.data._frames`.

One re-entrant lock serialises every call of a hook, so the leaf layer's worker threads, the tree and the
service may share one manager. The hooks themselves may assume they run one at a time; the one exception is
`_prepare_samples`, the part of a save that changes nothing, which runs before the lock is taken so that workers
prepare their nodes side by side.
"""

import abc
import collections
import os
import pathlib
from typing import TypeVar

import numpy as np
import pandas as pd

from veltrane._docfill import fill_with
from veltrane._params import CategoricalEncoding
from veltrane.data import utils as data_utils
from veltrane.data._changes import ChangeRecording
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


# The parameters of the two saves of rows, written once and filled into their docstrings (see `veltrane._docfill`).
_SAVE_PARAMETERS = """\
Parameters
----------
dataset : Dataset or tuple
    The rows (a `Dataset`, or the tuple of its fields).
indices : array-like, optional
    Identifiers of the rows of ``dataset`` to store; None stores every row.
node_id : str
    The node the rows are stored as.
is_buffer : bool, default=False
    Whether the node is a buffer (rows waiting for a leaf).
kept_ids : array-like, optional
    The identifiers of ``dataset`` (every row of it stored) as the caller keeps them, in any form numpy reads as
    that array (a compact one): the map of the node's rows then holds that very object, not an array of its own.
fixed_rows : bool, default=False
    Whether nothing writes the memory of ``dataset``'s arrays again (rows the caller made for this store and never
    changes, as a tree's leaf rows): a write still queued then reads them where they lie, with no copy of its own.
    Arrays the caller may change later need the default."""


# The parameters and the result of the two reads of stored rows.
_READ_PARAMETERS = """\
as_df : bool, default=False
    Whether to give a data frame instead of a `Dataset`.
with_props : bool, default=False
    Whether to add the rows' properties.
with_removed : bool, default=False
    Whether to include rows marked removed."""
_ROWS_READ = """\
Returns
-------
Dataset or DataFrame
    The rows, as one `Dataset` (a data frame with ``as_df``)."""


def _fill_doc(func):
    return fill_with(
        {"save_parameters": _SAVE_PARAMETERS, "read_parameters": _READ_PARAMETERS, "rows_read": _ROWS_READ}, func
    )


class DataManagerBase(FrameHandling, ChangeRecording, metaclass=abc.ABCMeta):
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
    # whether a node's picked rows of a frame (`FrameRows`) are stored as they are, column by column, rather than
    # as their object matrix
    stores_frame_rows = False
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

        Parameters
        ----------
        path : str or path
            The folder.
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

    def _prepare_samples(self, dataset, indices, async_mode=False, fixed_rows=False):
        """The part of a save that needs no lock, run on the caller's thread before the manager's lock is taken, so
        the leaf layer's workers prepare their nodes side by side: what `_save_prepared_samples` then stores, or
        None to store through `_save_selected_samples`. It may read the manager's settings, and changes nothing.
        ``fixed_rows``: nothing writes the arrays of ``dataset`` again (see the saves' parameters)."""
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

    @_fill_doc
    def save_selected_samples_async(self, dataset, indices, node_id, is_buffer=False, kept_ids=None, fixed_rows=False):
        """Store rows of ``dataset`` as node ``node_id``, the write possibly still queued when this returns.

        `commit` waits for a queued write.

        {save_parameters}
        """
        self._save_samples(
            dataset, indices, node_id, is_buffer, async_mode=True, kept_ids=kept_ids, fixed_rows=fixed_rows
        )

    @_fill_doc
    def save_selected_samples(self, dataset, indices, node_id, is_buffer=False, kept_ids=None, fixed_rows=False):
        """Store rows of ``dataset`` as node ``node_id``, written before this returns.

        {save_parameters}
        """
        self._save_samples(
            dataset, indices, node_id, is_buffer, async_mode=False, kept_ids=kept_ids, fixed_rows=fixed_rows
        )

    def _save_samples(self, dataset, indices, node_id, is_buffer, async_mode, kept_ids=None, fixed_rows=False):
        dataset = Dataset(*dataset)
        if isinstance(dataset.X, FrameRows):  # the rows to store, and only they, become the object matrix
            if indices is not None and dataset.ind is not None:
                mask = np.isin(np.asarray(dataset.ind), indices)
                dataset = Dataset(*[None if f is None else f[mask] for f in dataset])
            if not (self.stores_frame_rows and dataset.ind is not None):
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
        prepared = self._prepare_samples(dataset, indices, async_mode=async_mode, fixed_rows=fixed_rows)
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
        picked = [
            f[new] if hasattr(f, "tocsr") or isinstance(f, FrameRows) else np.asarray(f)[new] if f is not None else None
            for f in dataset
        ]
        return Dataset(*picked)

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
        """Let go of the stored rows a node held.

        ``node_id`` (when given) names no rows any more, and the rows of ``ids`` that no node names are deleted (after
        the writes queued before), where rows are stored by identifier. The rows a buffer held and the leaf cut from it
        did not keep go so.

        A call costs the rows it is asked about, not the rows stored: ``ids`` are rows a buffer node held as it
        was stored before its last store (or at its last, when ``node_id`` is that buffer), which (a row being the
        row of one leaf at most) only the nodes stored since can name; of those only the nodes whose identifiers
        span some of ``ids`` are compared.

        Parameters
        ----------
        ids : array-like
            Identifiers of the rows that may be let go.
        node_id : str, optional
            The node that names no rows any more.
        """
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
        """Give the identifiers of the rows marked removed.

        Returns
        -------
        numpy.ndarray or None
            The identifiers; None when no row is marked.
        """
        with self._lock:
            return self._get_removed()

    @_fill_doc
    def get_by_nodes(self, node_ids, as_df=False, with_props=False, with_removed=False):
        """Read the stored rows of the nodes.

        Parameters
        ----------
        node_ids : iterable of str
            The nodes.
        {read_parameters}

        {rows_read}
        """
        with self._lock:
            rows = self._get_by_nodes(list(node_ids), as_df=as_df, with_props=with_props, with_removed=with_removed)
            return rows if as_df else self._rows_as_built(rows)

    @_fill_doc
    def get_by_index(self, indices, as_df=False, with_props=False, with_removed=False, with_orig=False):
        """Read the stored rows with these identifiers.

        Parameters
        ----------
        indices : array-like
            The identifiers.
        {read_parameters}
        with_orig : bool, default=False
            Whether to add the original rows (``orig``, ``orig_target``) where the manager keeps them, as a build hands
            them over (rows read back to be built on again, the buffered rows of a loaded service).

        {rows_read}
        """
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
        """Read the original (user) rows with these identifiers.

        Parameters
        ----------
        indices : array-like, optional
            The identifiers; None reads every stored row.
        with_index : bool, default=False
            Whether to keep the identifier column.
        with_removed : bool, default=False
            Whether to include rows marked removed.

        Returns
        -------
        DataFrame or None
            One row for each identifier stored, in the order of ``indices``; None where no original rows are kept.
        """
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
        """Read every stored row, chunk by chunk; each chunk is read under the lock.

        Parameters
        ----------
        chunk_size : int
            The largest number of rows of a chunk.
        condition : str, optional
            A condition the rows read meet, as the back end takes it.

        Yields
        ------
        Dataset
            A chunk of rows.
        """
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
        """Overwrite the stored features and/or targets of the rows with these identifiers.

        Where the manager keeps the original rows, their cells are overwritten too: the rows as given are the rows as
        last given.

        Parameters
        ----------
        indices : array-like
            The identifiers.
        X : array-like, optional
            The new features, a row for each identifier; None keeps them.
        y : array-like, optional
            The new targets; None keeps them.
        """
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
        """Mark the rows with these identifiers removed.

        Parameters
        ----------
        indices : array-like
            The identifiers.

        Returns
        -------
        object
            What the back end's removal returns.
        """
        with self._lock:
            if self._change is not None:  # an undo takes back only the marks this call adds
                ids = np.asarray(indices, dtype=np.int64)
                ids = np.setdiff1d(ids, self._removed_among(ids))
                self._change.undo.append(lambda: self._unremove(ids))
            return self._remove(indices)

    # ------------------------------------------------------------------------------------------------
    # Changes: all or nothing

    def forked_copy(self):
        """Tell whether this manager is a forked child's copy of its parent's.

        Its files are then the parent's, which the child reads and never changes.

        Returns
        -------
        bool
            Whether it is such a copy.
        """
        return os.getpid() != self.__dict__.get("_pid", os.getpid())

    def writes_pending(self):
        """Tell whether writes queued so far are still being stored.

        Returns
        -------
        bool
            Whether some are (never for a manager that writes at once).
        """
        executor = self._writer_executor()
        return executor is not None and executor.unfinished() > 0

    def _delete_rows(self, indices):
        """Delete the stored rows with these identifiers (see `release_rows` and `_undo_saves`); a back end that
        cannot leaves them: no node names them."""
        return None

    def _unremove(self, indices):
        """Take back the removal of the rows with these identifiers."""
        return None

    def remove_nodes(self, node_ids):
        """Delete the stored rows of these nodes.

        Parameters
        ----------
        node_ids : iterable of str
            The nodes.
        """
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
        """Delete the stored rows of the buffer nodes.

        Returns
        -------
        object
            What the back end's clearing returns.
        """
        with self._lock:
            return self._clear_buffer()

    def commit(self):
        """Wait until every queued write is stored.

        Returns
        -------
        object
            What the back end's commit returns (None in a forked child).

        Raises
        ------
        Exception
            The error of a failed queued write.
        """
        if self.forked_copy():
            return None  # the writer, its connections and the log they fold are the parent's
        with self._lock:
            try:
                return self._commit()
            finally:
                if not self._deferred:  # told here: no deferred change keeps it to be written again
                    self._drop_failed_writes(0)

    def settle(self):
        """Wait for the queued writes as `commit` does, without the work of a build's end.

        A manager may end a call more cheaply so (the SQLite manager keeps its writer's connections and leaves the log
        to be folded as it grows): a partial build ends so.

        Returns
        -------
        object
            What the back end's settling returns (None in a forked child).
        """
        if self.forked_copy():
            return None
        with self._lock:
            return self._settle()

    def close(self):
        """Close the manager's files and connections (a forked child leaves its parent's alone).

        Returns
        -------
        object
            What the back end's closing returns.
        """
        if self.forked_copy():
            return None
        with self._lock:
            return self._close()

    def on_writer_thread(self):
        """Tell whether this thread is the one that writes this manager's queued rows.

        A clean-up there (a finaliser that a garbage collection runs on it) must not wait for the writes, the one
        running there among them.

        Returns
        -------
        bool
            Whether it is.
        """
        executor = self._writer_executor()
        return executor is not None and executor.runs_here()

    def save(self, save_dir):
        """Copy the manager's data into ``save_dir``.

        Parameters
        ----------
        save_dir : str or path
            The folder.

        Returns
        -------
        dict
            The schema mapping that `load` takes.
        """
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
        """Open a manager of this class on a copy of the data saved in ``load_dir``.

        Parameters
        ----------
        schema : dict or schema record
            The schema mapping `save` returned, or the record made of it.
        working_directory : str or path, optional
            The folder of the new manager's files.
        load_dir : str or path, optional
            The folder the data was saved in.

        Returns
        -------
        DataManagerBase
            The manager.
        """
        if isinstance(schema, dict):
            schema = cls.schema_cls(**schema)
        manager = cls._load(schema, working_directory, load_dir)
        if schema.node_index:
            manager._node_index = {n: np.asarray(ids) for n, ids in schema.node_index.items()}
            manager._compare_all = True  # the next release compares every node once
        return manager

    def share_node_ids(self, node_id, kept_ids):
        """Hold the caller's identifiers of node ``node_id`` where the map holds the same ones.

        One copy then serves the caller and the map (after a load, which reads the map as plain arrays).

        Parameters
        ----------
        node_id : str
            The node.
        kept_ids : array-like
            The identifiers in the caller's own form, which numpy reads as an array; held only where they have the
            values and the type the map holds.
        """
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
        """Give the categorical-encoding configuration of a new leaf.

        Returns
        -------
        dict
            The method and the unfitted encoder settings.
        """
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
        """Give the keyword arguments of the array-feature encoder of a leaf build.

        Returns
        -------
        dict
            The keywords.
        """
        dp = self.data_params
        return {"min_frequency": dp.array_min_frequency, "max_categories": dp.array_max_categories}

    # The pre-processing of a leaf's rows, which the leaf layer takes from the manager it holds: the automatic one-hot
    # cap every leaf encodes text by, and the wide one whose scores a leaf mixes in where that cap merged categories
    # (see `veltrane.data.prep_engine`).
    ohe_auto_max_categories = OHE_AUTO_MAX_CATEGORIES
    ohe_wide_max_categories = OHE_WIDE_MAX_CATEGORIES

    def leaf_processor(self, **rows):
        """Make the pre-processor of a leaf's rows.

        Parameters
        ----------
        **rows
            The keywords of `DataAutoProcessor`: the rows, their columns' kinds and the encoding settings.

        Returns
        -------
        DataAutoProcessor
            The pre-processor.
        """
        return DataAutoProcessor(**rows)

    @staticmethod
    def is_categorical_type(feature_type):
        """Tell whether ``feature_type`` marks a categorical column.

        Parameters
        ----------
        feature_type : object
            An entry of a processor's ``feature_types``.

        Returns
        -------
        bool
            Whether it does.
        """
        return _is_categorical_dtype(feature_type)


DataManagerT = TypeVar("DataManagerT", bound=DataManagerBase)
