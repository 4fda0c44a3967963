"""HDF5 data manager: every row the coreset tree stores for one dataset, kept in one HDF5 file.

Three libraries share the data file, each for what it does best:

- PyTables holds the node arrays: per node table N, its row identifiers ``/T/idx/N``, its feature matrix
  ``/T/X/N`` (without the array-valued columns) and its targets ``/T/y/N``, each one whole array;
- pandas' HDFStore holds the tables that locate rows: the index table ``/T/indices`` (identifier,
  ``table_idx``, position), the buffer index table ``/T/indices_buffer``, the table mapping
  ``/T/table_mapping`` (node table name to ``table_idx``), the removed identifiers ``/T/removed``, the row
  properties ``/props/N`` and the original rows ``/<orig>/N``;
- h5py holds the array-valued feature columns, ``/T/Array/<column>/N``, as variable-length int32 rows.

A read by identifier of rows spread over many nodes picks them through one map of the file, at byte offsets taken
from where each node's arrays lie (`veltrane.data._hdf5.rows`). The index tables live in
`veltrane.data._hdf5.index`, the node writes in `veltrane.data._hdf5.nodes`, the original rows in
`veltrane.data._hdf5.orig`: bases of the manager class, each for its concern.

T is the dataset's table name. The manager keeps no file open between calls: each operation opens the data
file for itself and closes it before it returns. The one exception are the node writes of a build, handed to a
writer thread so that the leaves go on meanwhile; every other operation waits for them before it opens the file.
HDF5 locks a file while it is open (shared for reading, alone for writing) and refuses at once an opening the lock
of another process stops: such an opening is made again until that process lets go, for at most ``LOCK_WAIT``
seconds (`veltrane.data._hdf5.writes`), so that a reader of the file (a user's, or a forked child reading or saving
its copy of the service) delays a call instead of failing it half-way, and the child's reads wait for a write of
the parent's under way, never reading half of it.
Identifiers are integers, floats or text; text identifiers are kept UTF-8 encoded in the node arrays and given
back as ``str``.

Invariants a reader relies on (the tests check them after every operation):

1. every row of the index tables names a node table of the mapping and a position within its arrays whose
   identifier is that row's identifier; a node table's index rows are written once (a rewrite replaces them);
2. ``table_idx`` numbers are never handed out twice: the last one given is kept on the group /T;
3. deleting a node rewrites the index tables first, then the mapping, and deletes the node's arrays last,
   so an interrupted deletion leaves arrays nobody points at, never an index row pointing at nothing.

A save holds the data file in a form without pickles, from which a load rebuilds the working file (see
`veltrane.data._hdf5.saved_form`); data files of older saves are the working file itself, checked by `check_pickles`.
"""

from contextlib import ExitStack, nullcontext, suppress
import os
import pathlib
import uuid
from typing import Iterable, Optional, Union

import h5py
import numpy as np
import pandas as pd
import tables as pt
from tables.exceptions import NoSuchNodeError

from veltrane.data._save_checks import check_hdf5_file
from veltrane.data._feature_types import TEXT
from veltrane.data.storage.store_router import StorageManager
from veltrane.data.common import DMSchemaHDF5, SeqIndexField, Dataset, concat_arrays
from veltrane.data.manager import DataManagerBase, as_stored_type
from veltrane.data import helpers
from veltrane.data import utils as data_utils
from veltrane._argcheck import typed
from veltrane.data._hdf5.pickles import check_pickles
from veltrane.data._hdf5 import rows as _hdf5_rows
from veltrane.data._hdf5.index import _NAME_WIDTH, IndexTables
from veltrane.data._hdf5.nodes import NodeWrites
from veltrane.data._hdf5.orig import OriginalRows
from veltrane.data._hdf5.saved_form import (
    _rebuild_saved_form, is_saved_form, read_saved_form, write_saved_form,
)
from veltrane.data._hdf5.values import (
    _fill_absent_fields, _float_features, _from_storable, _ids_for_table, _int32_column, _mask_dataset, _storable,
    _text_dtype,
)
from veltrane.data._hdf5.writes import (
    _DISK_ROOM, _check_room, _disk_free, _new_data_file, _open_waiting, _write_rows,
)

# The module's public names (the pickle check and the saved form live in modules of their own).
__all__ = ["DataManagerHDF5", "check_pickles", "is_saved_form", "read_saved_form", "write_saved_form"]

SLICE_SIZE = 150
SLICE_THRESHOLD = 0.2

# The groups under the table root that hold a node's feature and target arrays.
_ARRAY_GROUPS = ("X", "y")
# The layout numbers of `DataManagerHDF5._place_columns` for a node not looked up yet, and one not read by offset.
_PLACE_UNKNOWN = -1
_PLACE_NONE = -2



_LOAD_DISK_ERROR = (
    "Loading of a saved coreset requires existance of sufficient free disk space for copying the saved "
    "content in the `working_directory` folder."
)


def _check_room_to_load(saved, destination):
    """Refuse a load, before anything is written, when the disk of the working directory lacks room for the copy of
    the saved data file and the working file rebuilt from it (about as large), with the room HDF5 needs beside them:
    HDF5 may leave a file it could not write whole without an error."""
    try:
        size = os.path.getsize(saved)
    except OSError:  # a save in cloud storage: its copy is checked by the copy itself
        return
    folder = os.path.dirname(os.path.abspath(destination))
    while not os.path.isdir(folder) and os.path.dirname(folder) != folder:  # (made by the copy)
        folder = os.path.dirname(folder)
    free = _disk_free(os.path.join(folder, os.path.basename(destination)))
    if free is not None and free < 2 * size + _DISK_ROOM:
        raise ValueError(_LOAD_DISK_ERROR)


def _get_table_name_by_node_id(node_id):
    """The node table name of a tree node id: "table_" + the id as text; a falsy id is returned as is."""
    if node_id:
        return "table_" + format(node_id, "")
    return node_id


def _check_name(name, what):
    """Refuse a name that cannot be one HDF5 path component (it would address another node)."""
    if type(name) is not str:
        raise TypeError("%s must be a str, got %s" % (what, type(name).__name__))
    if not name or "/" in name or name in (".", ".."):
        raise ValueError("%s %r cannot name an object of the data file: it must be a non-empty text "
                         "without '/'" % (what, name))


def _check_table_name(name):
    _check_name(name, "Node table name")
    if len(name) > _NAME_WIDTH:
        raise ValueError("Node table name %r is longer than %d characters" % (name, _NAME_WIDTH))


def _numbers_of(h5, path):
    """The array of numbers at ``path`` of the h5py file ``h5``, read whole; None where the node holds anything else
    (PyTables reads those). A node table's numbers read through h5py: opening a node costs PyTables several times as
    much, and a coreset's rows lie in a node table per leaf."""
    ds = h5.get(path)
    if isinstance(ds, h5py.Dataset) and ds.dtype.kind in "iuf" and ds.dtype.names is None:
        return ds[()]
    return None


def _pick(source, positions, n_rows):
    """Rows ``positions`` of ``source`` (a numpy array or an h5py dataset), in the given order.

    More positions than ``SLICE_THRESHOLD`` of the rows: one selection of the whole array. Otherwise the
    rows are read in sorted slices of at most ``SLICE_SIZE`` positions (h5py reads increasing positions only)
    and put back in the asked order.
    """
    if len(positions) > SLICE_THRESHOLD * n_rows:
        return np.asarray(source[:])[positions] if isinstance(source, h5py.Dataset) else source[positions]
    uniq, inverse = np.unique(positions, return_inverse=True)
    pieces = [source[np.asarray(chunk)] for chunk in helpers.arr_to_chunks(uniq, SLICE_SIZE)]
    return np.concatenate(pieces, axis=0)[inverse.reshape(-1)]


def _below_table_root(name):
    """A read-only property: the path of the node ``name`` in the table's root group."""
    return property(lambda self: self.table_root_path + "/" + name)


class DataManagerHDF5(NodeWrites, IndexTables, OriginalRows, DataManagerBase):
    """Data manager keeping a dataset's rows in one HDF5 file.

    PyTables stores each node table's identifiers, features and targets as whole arrays, pandas' HDFStore
    the index tables, the table mapping, the removed identifiers, row properties and original rows, and h5py
    the array-valued feature columns (variable-length int32 rows). File structure, with T the dataset's
    table name and N a node table name ("table_<node id>")::

        /T/table_mapping      node table name -> table_idx          (pandas table)
        /T/indices            identifier, table_idx, idx            (pandas table)
        /T/indices_buffer     the same, for the buffer node         (pandas, replaced whole)
        /T/removed            identifiers of removed rows           (pandas, replaced whole)
        /T/idx/N, /T/X/N, /T/y/N                                    (PyTables arrays)
        /T/Array/<column>/N                                         (h5py, vlen int32)
        /props/N                                                    (pandas)
        /<original table name>/N                                    (pandas, when original rows are saved)

    Parameters
    ----------
    schema : DMSchemaHDF5, optional
        The manager's schema; its ``db_file`` is the data file.
    **kwargs
        Passed to `DataManagerBase` (``working_directory`` for one).
    """

    schema_cls = DMSchemaHDF5
    default_index_column_cls = SeqIndexField
    TABLE_BUFFER = "table_buffer"

    def __init__(self, schema: DMSchemaHDF5 = None, **kwargs):
        super().__init__(schema, **kwargs)
        self.index_cache = None
        self.mapping_cache = None
        self.removed_cache = None
        self._db_file_bk = None
        self._polars_index = None  # (index cache, the same rows as a polars frame)
        self._id_lookup = None  # (index cache, its identifiers as a hashed pandas Index)
        self._names_by_number = None  # (table mapping, table_idx -> node table name)
        self._node_places = {}  # (table root, node table name) -> where its arrays lie (see `_mapped_rows`)
        self._layouts = {}  # the layouts of the places, each kept once
        self._numbered_layouts = []  # the layouts of `_layouts` by their number in `_place_columns`
        self._places_by_number = None  # the places by table_idx, as arrays (see `_place_columns`)
        self._places_file = None  # (device, inode) of the data file the places were taken from
        # node table name -> (identifiers, is_buffer) of nodes whose arrays are written and whose index rows
        # wait for the next flush (see `_save_selected_samples`)
        self._pending_index = {}
        # node writes handed to the writer thread: (node table name, future), in order (see `_queue_node_write`)
        self._writer = None
        self._queued_writes = []

    def init_from_dataset(self, ind, X, y):
        """Learn the columns from the first block of a build and check its features as a node write stores them.

        Text features are so refused before any sensitivity is computed, not when the buffer node is saved at
        the end of the build.

        Parameters
        ----------
        ind : array-like
            The block's row identifiers.
        X : array-like or DataFrame
            The block's features.
        y : array-like or None
            The block's target; None without one.

        Raises
        ------
        ValueError
            A text feature, named by its column.
        """
        super().init_from_dataset(ind, X, y)
        if X is not None and not hasattr(X, "tocsr") and np.asarray(X).dtype == object:
            self._numeric_features(X)

    def _numeric_features(self, X):
        """The feature matrix a node stores: the columns that are not array-valued, as float64 when they come
        as objects or array columns were cut out; text features are refused, naming their column."""
        skip = {c for c, _ in self._array_columns()}
        values = np.asarray(X)
        if not skip and values.dtype != object:
            return X
        keep = [c for c in range(values.shape[1]) if c not in skip]
        names = self.features_cols
        kinds = self.dataset_schema.kinds([names[c] if c < len(names) else c for c in keep])
        return _float_features(values[:, keep], [names[c] if c < len(names) else c for c in keep],
                               text=[j for j, kind in enumerate(kinds) if kind == TEXT])

    def _clear_cache(self):
        self.index_cache = None
        self.mapping_cache = None
        self.removed_cache = None
        self._polars_index = None
        self._id_lookup = None

    # ------------------------------------------------------------------------------------------------
    # Names and paths

    @property
    def table_name(self):
        """Name of the dataset table: its group in the file is ``table_root_path``."""
        return self.dataset_schema.table_name

    @property
    def db_file(self):
        """Path of the HDF5 file; a value set is kept as text, an empty one as None."""
        return self.schema.db_file

    @db_file.setter
    def db_file(self, value):
        self.schema.db_file = str(value) if value else None
        self._node_places = {}

    @property
    def table_root_path(self):
        return "/" + format(self.table_name, "")

    indices_table_path = _below_table_root("indices")
    table_mapping_path = _below_table_root("table_mapping")
    removed_path = _below_table_root("removed")
    indices_buffer_table_path = _below_table_root("indices_buffer")

    @property
    def orig_table_root_path(self):
        return "/" + format(self.schema.data_schema.table_name, "")

    def _has_array_features(self):
        positions = self.data_params_internal.array_features_
        return positions is not None and len(positions) > 0

    def _array_columns(self):
        """(position, name) of the array-valued feature columns, in column order; empty when there are none."""
        if not self._has_array_features():
            return []
        positions = self.data_params_internal.array_features_
        return [(c, name) for c, name in enumerate(self.features_cols) if c in positions]

    def _target_dtype(self):
        target = self.data_params.target
        return None if target is None else target.dtype

    def _cast_y(self, y):
        """Targets in the declared target dtype when it is a number or flag type; other targets (text labels)
        stay as they are, and are stored as UTF-8 text. Whole numbers or flags among missing targets (a buffered
        row without a target) are stored as floats with NaN, and read back as those values and None."""
        y = np.asarray(y)
        dtype = self._target_dtype()
        if dtype is None or _text_dtype(dtype):
            return y
        if np.dtype(dtype).kind in "biu":
            if y.dtype == object:
                missing = pd.isna(y)
                if missing.any():
                    out = np.full(len(y), np.nan)
                    out[~missing] = y[~missing].astype(np.float64)
                    return out
            elif y.dtype.kind == "f":
                return as_stored_type(y, dtype)
        return y.astype(dtype, copy=False)

    # ------------------------------------------------------------------------------------------------
    # Writing nodes

    def _save_selected_samples(self, dataset: Dataset, indices: Optional[np.ndarray], async_mode=False,
                               node_id=None, is_buffer: bool = False):
        """Store the rows of ``dataset`` whose identifier is in ``indices`` (every row when None) as a node.

        The node's arrays are written before the call returns. With ``async_mode`` its index rows are kept in
        memory and written by the next `commit`, or before anything reads or changes the index tables: the
        nodes of a build are indexed in one append, not one per node.
        """
        dataset = Dataset(*dataset)
        if indices is not None:
            dataset = _mask_dataset(dataset, np.isin(dataset.ind, indices))
        if self.data_params_internal.y_mixed_types:
            dataset = dataset._replace(y=self._encode_categorical_y(dataset.y))
        if len(dataset.ind) == 0:
            return None
        table_name = _get_table_name_by_node_id(node_id) or "table_" + uuid.uuid4().hex
        staged = None
        if self.schema.save_orig:
            # the original rows are written aside first and put in place once the node is written: a failure
            # leaves the node's rows and its original rows as they were
            staged = self._add_orig((dataset.orig, dataset.orig_target), dataset.ind, table_name)
        try:
            self._add(dataset.ind, dataset.X, dataset.y, dataset.props, table_name=table_name, node_id=node_id,
                      is_buffer=is_buffer, defer_index=async_mode)
        except BaseException:
            if staged is not None:
                self._drop_keys([staged])
            raise
        if staged is not None:
            self._publish_orig(table_name, staged)
        return None

    def _add(self, indices, X, y, props=None, table_name=None, node_id=None, is_buffer: bool = False,
             defer_index=False):
        """Store data. Each node is stored in a different table
        indices related to buffer are maintained in a different table; with ``defer_index`` the index rows wait
        for the next flush (`_flush_index`)."""
        name = _get_table_name_by_node_id(node_id)
        if not name:
            name = table_name if table_name else "table_" + uuid.uuid4().hex
        _check_table_name(name)
        array_columns = self._array_columns()
        for _, col in array_columns:
            _check_name(str(col), "Array feature column name")
        indices = np.asarray(indices)
        if indices.ndim != 1:
            raise ValueError("Row identifiers must be one-dimensional")
        n = len(indices)
        for what, value in (("X", X), ("y", y), ("props", props)):
            if value is not None and len(value) != n:
                raise ValueError("%s holds %d rows for %d row identifiers" % (what, len(value), n))
        # everything that may be refused is prepared before the first write
        stored_ids = _storable(indices, "Row identifiers")
        if array_columns:
            X = np.asarray(X)
        stored_X = self._numeric_features(X)
        stored_y = None if y is None else _storable(self._cast_y(y), "Targets")
        array_cells = [(c, col, _int32_column(X[:, c], col)) for c, col in array_columns]
        ids = _ids_for_table(indices)
        self._check_id_kind(ids)
        defer_index = defer_index and not is_buffer  # the buffer node is rewritten in place: indexed at once
        needed = sum(np.asarray(a).nbytes for a in (stored_ids, stored_X, stored_y) if a is not None)
        _check_room(self.db_file, needed)  # before the first write (and again when a queued write starts)

        if defer_index:
            self._pending_index.pop(name, None)  # a node written again waits with its latest rows only
            self._clear_cache()
        else:
            self._update_indices_mapping(name, ids, is_buffer)

        if props is not None:
            with self._get_connection_pd("a") as con:
                labels = self.schema.data_params.properties
                columns = None if labels is None else [p.name for p in labels]
                pd.DataFrame(props, columns=columns).to_hdf(con, key="props/" + name, append=False)

        write = (name, stored_ids, stored_X, stored_y, props is None, needed, array_cells)
        if defer_index:
            self._queue_node_write(write)
            self._pending_index[name] = (ids, is_buffer)
        else:
            self._write_node(*write)
        return name

    def add(self, table_name, data: pd.DataFrame):
        """Add rows to a table of the data file.

        Parameters
        ----------
        table_name : str
            The table the rows go to.
        data : DataFrame
            The rows: their identifiers, features and target (and properties), as `df_to_dataset` reads them.
        """
        ds = self.df_to_dataset(data)
        self._add(indices=ds.ind, X=ds.X, y=ds.y, props=ds.props, table_name=table_name)

    # ------------------------------------------------------------------------------------------------
    # Opening the data file

    def _get_connection(self, mode="r") -> pt.File:
        self._wait_for_writes()
        self._make_data_file(mode, parents=False)
        path = self.db_file
        return _open_waiting(lambda: pt.File(path, mode=mode), path)

    def _get_connection_pd(self, mode="r") -> pd.HDFStore:
        self._wait_for_writes()
        self._make_data_file(mode)
        path = self.db_file
        return _open_waiting(lambda: pd.HDFStore(path, mode=mode), path)

    def _get_connection_h5(self, mode="r") -> h5py.File:
        self._wait_for_writes()
        self._make_data_file(mode)
        path = self.db_file
        return _open_waiting(lambda: h5py.File(path, mode=mode), path)

    def _make_data_file(self, mode, parents=True):
        """Make the data file, for a writing ``mode``, when there is none yet: one that keeps track of the space that
        rewritten and deleted nodes leave, across openings, and writes new ones there (HDF5 otherwise forgets it
        when the file is closed, and every partial build that writes the buffer node again made the file grow by
        the buffer: 150 calls of 10,000 rows left a file 17 times that of one build of the same rows)."""
        path = pathlib.Path(self.db_file)
        path.parent.mkdir(parents=parents, exist_ok=True)
        if mode != "r" and not path.exists():
            with _new_data_file(path):
                pass

    def _array_connection(self):
        """An h5py handle for reading array-valued columns, or none when the manager has none."""
        if not self._has_array_features():
            return nullcontext()
        return self._get_connection_h5()

    def _data_file_exists(self):
        self._wait_for_writes()  # the first queued write makes the file
        return self.db_file is not None and pathlib.Path(self.db_file).is_file()

    def _prepare_schema(self):
        """A dataset made afresh starts empty: the rows, index and removal marks a former dataset of the same
        name left in the data file go, so none of them is read as a row of this one."""
        self._clear_cache()
        self._forget_places()
        if self._data_file_exists():
            with self._get_connection_pd("a") as con:
                for path in (self.table_root_path, self.orig_table_root_path):
                    if path in con:
                        con.remove(path)

    # ------------------------------------------------------------------------------------------------
    # Rows changed in place

    def _replace(self, indices: np.array, X, y=None):
        """Overwrite in place the stored features and/or targets of the rows with these identifiers."""
        indices = np.asarray(indices)
        groups = self._resolve_idx(indices)
        if not groups:
            return None  # none of them is stored
        if X is not None:  # missing cells of pandas' own kinds (pd.NA) as NaN, as a build stores them
            X = helpers.missing_as_nan(np.asarray(X))
        df_indices = pd.DataFrame({"ind": indices, "idx": np.arange(len(indices))})

        def matched(idx, ind):
            """(positions in the request, positions in the node), sorted by the latter; a repeated identifier: its
            last row wins."""
            merged = pd.merge(df_indices, pd.DataFrame({"ind": ind, "idx": idx}), on="ind", suffixes=("_in", "_table"))
            merged = merged.drop_duplicates(subset="idx_table", keep="last").sort_values("idx_table")
            return merged["idx_in"].to_numpy(), merged["idx_table"].to_numpy()

        with self._get_connection("a") as con:
            group = con.get_node(self.table_root_path)
            for table_name, idx, ind in groups:
                idx_in, idx_table = matched(idx, ind)
                if X is not None:
                    _write_rows(group["X"][table_name], idx_table, np.asarray(X)[idx_in])
                if y is not None:
                    values = _storable(self._cast_y(np.asarray(y)[idx_in]), "Targets")
                    stored = group["y"][table_name]
                    if not np.can_cast(values.dtype, stored.dtype, "safe"):
                        # a text longer than the stored ones, a missing label (NaN) among whole numbers: the table's
                        # labels are written again, of a type that holds both
                        wider = stored[:].astype(np.result_type(stored.dtype, values.dtype))
                        wider[idx_table] = values
                        stored._f_remove()
                        con.create_array(group["y"], table_name, obj=wider)
                        self._forget_places([table_name])
                    else:
                        _write_rows(stored, idx_table, values)

    # ------------------------------------------------------------------------------------------------
    # Removed rows

    def _exclude_removed(self, indices, dataset=None):
        """Drop the removed identifiers from ``indices`` (and the matching rows from ``dataset``)."""
        removed = self._read_removed_cache()
        mask = None
        indices = np.array(indices)
        if removed is not None and len(removed) > 0:
            mask = ~np.isin(indices, removed)
            indices = indices[mask]
        if dataset is None:
            return indices
        if mask is not None:
            dataset = _mask_dataset(dataset, mask)
        return indices, dataset

    def _remove(self, indices):
        """Mark the rows with these identifiers removed (recorded in the data file before returning)."""
        self._add_removed_to_cache(np.array(indices))

    def _read_removed_cache(self, force_reload=False):
        if force_reload or self.removed_cache is None or len(self.removed_cache) > 0:
            if not self._data_file_exists():
                self.removed_cache = np.array([])
                return self.removed_cache
            with self._get_connection_pd() as con:
                if self.removed_path in con:
                    self.removed_cache = con[self.removed_path].values.flatten()
                else:
                    self.removed_cache = np.array([])
        return self.removed_cache

    def _get_removed(self):
        return self._read_removed_cache()

    def _unremove(self, indices):
        """Take back the removal of these identifiers (recorded in the data file before returning)."""
        removed = self._read_removed_cache()
        if removed is None or not len(removed):
            return
        self._write_removed(removed[~np.isin(removed, np.asarray(indices))])

    def _undo_saves(self, node_ids, change):
        """Delete the node tables written during ``change`` (a node table is a node's rows, whole)."""
        self._remove_nodes(list(dict.fromkeys(n for n in node_ids if n is not None)))

    def _add_removed_to_cache(self, indices, flush=True):
        self._read_removed_cache()
        if self.removed_cache is None or len(self.removed_cache) == 0:
            removed = indices
        else:
            removed = np.concatenate([self.removed_cache, indices])
        if flush:
            self._write_removed(removed)
        else:
            self.removed_cache = removed

    def _write_removed(self, removed):
        """Record ``removed`` as the identifiers of the removed rows: written aside and put in place, so a write the
        disk has no room for is refused before it starts and one that fails leaves the marks as they were."""
        self._move_into_place(self._stage_frame(self.removed_path, pd.DataFrame(removed)), self.removed_path)
        self.removed_cache = removed

    # ------------------------------------------------------------------------------------------------
    # Deleting nodes

    @typed(not_none=("node_ids",))
    def _remove_nodes(self, node_ids: list):
        """Delete the node tables of these tree nodes: index rows and mapping rows, then their arrays."""
        names = [_get_table_name_by_node_id(node_id) for node_id in node_ids]
        for node_id, name in zip(node_ids, names):
            if not name:
                raise ValueError("Node id %r names no node table" % (node_id,))
            _check_name(name, "Node table name")
        array_columns = self._array_columns()
        if names:
            self._drop_index_rows(names)
        root = self.table_root_path
        with self._get_connection("a") as con:
            for name in names:
                for path in (root + "/idx/" + name, root + "/X/" + name, root + "/y/" + name, "/props/" + name):
                    try:
                        con.remove_node(path, recursive=True)
                    except NoSuchNodeError:
                        pass
        self._forget_places(names)
        if names and self.schema.save_orig:
            self._drop_keys([self._orig_key(name) for name in names])
        if names and array_columns:
            # h5py wrote the array-feature datasets and deletes them (PyTables cannot read vlen datasets)
            with self._get_connection_h5(mode="a") as con:
                for name in names:
                    for _, col in array_columns:
                        group = con.get(root + "/Array/" + str(col))
                        if group is not None and name in group:
                            del group[name]

    def _clear_buffer(self):
        """Drop the buffer node's rows: its index table and its feature and target arrays."""
        table_name = self.TABLE_BUFFER
        self._forget_places([table_name])
        if not self._data_file_exists():
            return None
        self._flush_index()
        with self._get_connection_pd("a") as con:
            if self.indices_buffer_table_path in con:
                con.remove(self.indices_buffer_table_path)
                self.index_cache = None
                self._polars_index = None
                self._id_lookup = None
        with self._get_connection("a") as con:
            if self.table_root_path not in con:
                return None
            group = con.get_node(self.table_root_path)
            for t in _ARRAY_GROUPS:
                if t in group and table_name in group[t]:
                    group[t][table_name].remove()
        return None

    # ------------------------------------------------------------------------------------------------
    # Reading

    def _gather_data(self, data, as_df):
        """Join per-node-table records into one `Dataset` (a data frame indexed by identifier with
        ``as_df``)."""
        data = list(data)
        if not data:
            # no rows: the fields a read of rows has (no target or properties where the manager keeps none)
            data_shape = (0, len(self.features_cols))
            props = self.props_cols
            result = Dataset(ind=np.array([], dtype=np.int32), X=np.ones(data_shape),
                             y=None if self.data_params.target is None else np.array([]),
                             props=None if not props else np.empty((0, len(props)), dtype=object))
        elif len(data) == 1:
            result = data[0]
        else:
            result = Dataset(*concat_arrays(_fill_absent_fields(data)))
        if as_df:
            return self._to_df(result)
        return result

    def _to_df(self, dataset):
        return self.dataset_to_df(dataset.ind, dataset.X, dataset.y, dataset.props).set_index(self.index_col)

    def _get_by_nodes(self, nodes: Iterable, as_df: bool = False, with_props: bool = False,
                      with_removed: bool = False) -> Union[pd.DataFrame, Dataset]:
        """Every stored row of the nodes, node by node in the given order, rows in stored order."""
        with self._get_connection() as con, self._array_connection() as con_arr:
            def _get(node_id):
                name = _get_table_name_by_node_id(node_id)
                group = con.get_node(self.table_root_path)
                if not name or "X" not in group or name not in group["X"]:
                    raise NoSuchNodeError("No node table %r in %s (node id %r)" % (name, self.db_file, node_id))
                has_y = "y" in group and name in group["y"]
                props_df = None
                if with_props:
                    with self._get_connection_pd() as con_pd:
                        node = "props/" + format(name, "")
                        props_df = con_pd[node] if node in con_pd else None
                X = group["X"][name][:]
                X = self._insert_array_columns(X, con_arr, name, None)
                y = np.array(self._cast_y(_from_storable(group["y"][name][:]))) if has_y else None
                return Dataset(ind=np.array(_from_storable(group["idx"][name][:])), X=X, y=y,
                               props=np.array(props_df) if props_df is not None else None)

            dataset = self._gather_data(map(_get, nodes), False)
            if not with_removed:
                _, dataset = self._exclude_removed(dataset.ind, dataset)
        if as_df:
            return self._to_df(dataset)
        return dataset

    def _mapped_rows(self, numbers, rows):
        """The stored features and targets (None without) of the rows ``rows`` (see `_resolve_rows`) asks, in their
        order, picked by byte offset in the data file; None unless every node's arrays can be read so and are of one
        type and width (see `veltrane.data._hdf5.rows`). ``numbers``: a callable giving the data file open in h5py,
        asked only for the places of nodes not known yet."""
        self._forget_places_of_another_file()
        root, names, known = self.table_root_path, self._table_names(), self._node_places
        table_idx, positions, _ = rows
        firsts = np.flatnonzero(np.concatenate([[True], table_idx[1:] != table_idx[:-1]]))
        counts = np.diff(np.append(firsts, len(table_idx)))
        tables = table_idx[firsts]
        columns = self._place_columns(root, names, int(tables.max()) + 1)
        x_at, y_at, kind = columns[3:]
        for number in tables[kind[tables] == _PLACE_UNKNOWN].tolist():
            name = names[number]
            place = known.get((root, name))
            if place is None:  # (False: known not to be readable by offset)
                place = known[(root, name)] = self._offset_place(numbers(), root, name)
            if place:
                x_at[number], y_at[number] = place[0], -1 if place[1] is None else place[1]
                kind[number] = self._layout_number(place[2])
            else:
                kind[number] = _PLACE_NONE
        kinds = kind[tables]
        if kinds[0] < 0 or (kinds != kinds[0]).any():
            return None
        layout = self._numbered_layouts[kinds[0]]
        asked = [(np.repeat(x_at[tables], counts) + positions * _hdf5_rows.row_bytes(*layout[0]), *layout[0])]
        if layout[1] is not None:
            asked.append((np.repeat(y_at[tables], counts) + positions * _hdf5_rows.row_bytes(*layout[1]), *layout[1]))
        picked = _hdf5_rows.pick_each(self.db_file, asked)
        return picked[0], picked[1] if layout[1] is not None else None

    def _layout_number(self, layout):
        """The number of ``layout`` (one of `_layouts`) in `_place_columns`."""
        for k, known in enumerate(self._numbered_layouts):
            if known is layout:
                return k
        self._numbered_layouts.append(layout)
        return len(self._numbered_layouts) - 1

    def _place_columns(self, root, names, size):
        """The node places of `_node_places` by ``table_idx``, as arrays of at least ``size`` entries: (places,
        names, root, features offsets, targets offsets, layout number), the layout number `_PLACE_UNKNOWN` where the
        place is not looked up yet and `_PLACE_NONE` where the node cannot be read by offset. Made again when the
        places kept, the table mapping or the root change (`_forget_places` lets them go)."""
        columns = self._places_by_number
        if columns is None or columns[0] is not self._node_places or columns[1] is not names or columns[2] != root:
            columns = (self._node_places, names, root, np.zeros(0, np.int64), np.zeros(0, np.int64),
                       np.zeros(0, np.int64))
        if len(columns[5]) < size:
            grown = max(size, 2 * len(columns[5]))
            columns = columns[:3] + tuple(np.concatenate([a, np.full(grown - len(a), fill, np.int64)])
                                          for a, fill in zip(columns[3:], (0, -1, _PLACE_UNKNOWN)))
        self._places_by_number = columns
        return columns

    def _offset_place(self, numbers, root, name):
        """(features offset, targets offset or None, layout) of a node table (see `_hdf5.rows.node_place`), or
        False; the layout, ((features dtype, row shape), (targets dtype, row shape) or None), is one object for
        every node laid out alike."""
        place = _hdf5_rows.node_place(numbers, root, name)
        if not place:
            return False
        X, y = place
        layout = (X[1:], None if y is None else y[1:])
        layout = self._layouts.setdefault(layout, layout)
        return X[0], None if y is None else y[0], layout

    def _forget_places_of_another_file(self):
        """Forget the node places kept (see `_mapped_rows`) when the data file is another file than they were
        taken from (replaced by a copy, say)."""
        try:
            stat = os.stat(self.db_file)
            identity = (stat.st_dev, stat.st_ino)
        except OSError:
            identity = None
        if identity != self._places_file:
            self._node_places.clear()
            self._places_by_number = None
            self._places_file = identity

    def _forget_places(self, names=None):
        """Forget the places of node tables ``names`` (of every node table when None): their arrays are written
        again or deleted."""
        self._places_by_number = None
        if names is None:
            self._node_places.clear()
        for name in names or ():
            for key in [k for k in self._node_places if k[1] == name]:
                del self._node_places[key]

    def _record(self, ids, X, y, first, idx=None, opener=None, table_name=None, has_props=False):
        """One `Dataset` of rows read: identifiers ``ids`` (a list of arrays), features ``X`` and their stored
        targets, ``y[first:first + len(X)]``, and the properties of node table ``table_name`` at positions ``idx``
        when it ``has_props``."""
        props = None
        if has_props:
            props = np.array(opener("pd", self._get_connection_pd)["props/" + format(table_name, "")].iloc[idx])
        if y is not None:
            y = np.array(self._cast_y(_from_storable(y[first:first + len(X)])))
        return Dataset(ind=ids[0] if len(ids) == 1 else np.concatenate(ids), X=X, y=y, props=props)

    def _insert_array_columns(self, X, con_arr, name, positions):
        """Put the array-valued columns back into ``X`` (all rows, or rows ``positions``)."""
        if not self._has_array_features():
            return X
        X = X.astype(object)
        for array_index, array_name in self._array_columns():
            ds = con_arr.get(self.table_root_path + "/Array/" + str(array_name)).get(name)
            if positions is None:
                values = np.array(ds[:])
            else:
                values = _pick(ds, positions, ds.shape[0])
            X = np.insert(X, array_index, values, axis=1)
        return X

    def _get_by_index(self, indices: Iterable, as_df: bool = False, with_props: bool = False,
                      with_removed: bool = False) -> Union[pd.DataFrame, Dataset]:
        """Fetch dataset for given indices."""
        if not with_removed:
            indices = self._exclude_removed(indices)
        rows = self._resolve_rows(indices)
        if rows is None:
            return self._gather_data([], as_df)

        root = self.table_root_path
        with ExitStack() as files:
            numbers = files.enter_context(self._get_connection_h5())
            con_arr = files.enter_context(self._array_connection())
            opened = {}

            def opener(key, connect):
                # PyTables and pandas open the file only when a node needs them (each opening costs milliseconds)
                if key not in opened:
                    opened[key] = files.enter_context(connect())
                return opened[key]

            props_group = numbers.get("/props") if with_props else None
            with_own_props = set(props_group) if isinstance(props_group, h5py.Group) else set()
            if not with_own_props and not self._has_array_features():
                mapped = self._mapped_rows(lambda: numbers, rows)
                if mapped is not None:  # every node's arrays laid out alike: one record
                    return self._gathered([self._record([rows[2]], *mapped, 0)], as_df)
            indices_groups = self._grouped_rows(rows)
            data = []
            for table_name, idx, ind in indices_groups:
                X_table = _numbers_of(numbers, root + "/X/" + table_name)
                if X_table is None:
                    X_table = opener("pt", self._get_connection).get_node(root)["X"][table_name][:]
                X = self._insert_array_columns(_pick(X_table, idx, X_table.shape[0]), con_arr, table_name, idx)
                y = _numbers_of(numbers, root + "/y/" + table_name)
                if y is None and root + "/y/" + table_name in numbers:
                    y = opener("pt", self._get_connection).get_node(root)["y"][table_name][:]
                data.append(self._record([ind], X, None if y is None else y[idx], 0, idx, opener, table_name,
                                         table_name in with_own_props))
        return self._gathered(data, as_df)

    def _gathered(self, data, as_df):
        """`_gather_data`, with the targets of mixed types decoded."""
        result = self._gather_data(data, as_df)
        if self.data_params_internal.y_mixed_types:
            y_decoded = self.decode_categorical_y(result[self.target_col].to_numpy() if as_df else result.y)
            if as_df:
                result[self.target_col] = y_decoded
            else:
                result = result._replace(y=y_decoded)
        return result

    @typed(not_none=("chunk_size",))
    def _read_data(self, chunk_size: int, condition: str = None) -> Iterable:
        """Every row the index table records, ``chunk_size`` rows at a time, as `_get_by_index` gives them.

        ``condition`` is accepted and has no effect: every row is read.
        """
        if chunk_size < 1:
            raise ValueError("chunk_size must be at least 1, got %d" % chunk_size)
        return self._read_chunks(chunk_size)

    def _read_chunks(self, chunk_size):
        self._flush_index()
        with self._get_connection_pd() as con:
            if self.indices_table_path not in con:
                return
            n_rows = con.get_storer(self.indices_table_path).nrows
        start = 0
        while start < n_rows:
            end = start + chunk_size
            with self._get_connection_pd() as con:
                ids = con.select(self.indices_table_path, columns=[self.index_col], start=start, stop=end)
                ids = ids[self.index_col].to_numpy()
            yield self._get_by_index(ids)
            start = end

    def _commit(self):
        self._flush_index()

    def _close(self):
        self._flush_index()

    def _writer_executor(self):
        return self._writer

    # ------------------------------------------------------------------------------------------------
    # Saving and loading

    def _get_params(self, results):
        if self._db_file_bk:
            results["db_file"] = self._db_file_bk

    def _save(self, save_dir):
        """Write the data file into ``save_dir`` under its own name, in the form a save holds: the same objects
        without a pickle (see `write_saved_form`). Saved into the folder of the data file itself, the file stays
        as it is."""
        self._wait_for_writes()
        db_file = pathlib.Path(self.db_file)
        if not db_file.exists():
            with self._get_connection_h5(mode="a"):
                pass  # nothing stored yet: save an empty data file, which loads as an empty manager
        destination = self.store_router.joinpath(save_dir, db_file.name)
        if not data_utils.same_file(destination, db_file):
            aside = db_file.with_name("." + db_file.name + "." + uuid.uuid4().hex + ".saving")
            try:
                _open_waiting(lambda: write_saved_form(db_file, aside), db_file)  # (written whole again)
                self.store_router.local_to_storage(str(aside), destination)
            finally:
                with suppress(OSError):
                    os.remove(aside)
        self._db_file_bk = self.store_router.name(destination)

    @classmethod
    def _load(cls, schema: DMSchemaHDF5, working_directory, load_dir):
        """A manager on a copy, in ``working_directory``, of the data file saved in ``load_dir``.

        The saved ``db_file`` is read as a bare file name inside ``load_dir``, whatever directory it names.
        """
        router = StorageManager()
        name = router.name(str(schema.db_file))
        if not name or name in (".", ".."):
            raise ValueError("The saved schema names no data file: %r" % (schema.db_file,))
        saved = router.joinpath(str(load_dir), name)
        destination = router.joinpath(str(working_directory), name)
        if not router.exists(saved):
            raise FileNotFoundError("Saved data file " + saved + " could not be found")
        _check_room_to_load(saved, destination)
        if not data_utils.same_file(destination, saved):
            # copied aside and renamed over whatever file of that name the working directory holds
            aside = destination + "." + uuid.uuid4().hex + ".tmp"
            try:
                router.storage_to_local(saved, aside)
                os.replace(aside, destination)
            except OSError:
                with suppress(OSError):
                    os.remove(aside)
                raise ValueError(_LOAD_DISK_ERROR)
        check_hdf5_file(destination)
        check_pickles(destination)
        _rebuild_saved_form(destination)
        schema.db_file = str(destination)
        return cls(schema, working_directory=working_directory)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
