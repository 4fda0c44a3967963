"""The data-manager base: public operations mapped onto the hooks that each storage back end implements.

A data manager keeps every row the coreset tree has seen. Its subclasses (HDF5, SQL, SQLite) implement the
underscore hooks (`_save_selected_samples`, `_get_by_nodes`, `_get_by_index`, ...); this base offers the
public operations that callers use, turns user data into `Dataset` records (identifiers, column names,
mixed-type targets) and converts between records and data frames.

One re-entrant lock serialises every call of a hook, so the leaf layer's worker threads, the tree and the
service may share one manager. The hooks themselves may assume they run one at a time; the one exception is
`_prepare_samples`, the part of a save that changes nothing, which runs before the lock is taken so that workers
prepare their nodes side by side.
"""

import abc
import os
import pathlib
import threading
from typing import TypeVar

import numpy as np
import pandas as pd

from veltrane.data.common import (
    DataParams,
    DataParamsInternal,
    Dataset,
    DMSchema,
    FeatureField,
    SeqIndexField,
    TableSchema,
    ColumnSchema,
    TargetField,
    _record_from,
)
from veltrane.data import utils as data_utils
from veltrane.data.helpers import column_values, feature_matrix, missing_as_nan

__all__ = ["DataManagerBase", "DataManagerT"]

_CLOUD_PREFIXES = ("s3://", "gs://", "http://", "https://")


def _is_missing(v):
    if v is None:
        return True
    try:
        return bool(v != v)  # NaN and NaT
    except (TypeError, ValueError):
        return False


class DataManagerBase(metaclass=abc.ABCMeta):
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

    def __init__(self, schema=None, working_directory=None, n_jobs=None, verbose=0, n_instances=None):
        if schema is None:
            schema = self.schema_cls()
        elif isinstance(schema, dict):
            schema = self.schema_cls(**schema)
        self.schema = schema
        self._lock = threading.RLock()
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.n_instances = n_instances
        self.working_directory = None
        self._store_router = None
        # node id -> identifiers stored for it; serves `get_by_nodes` for managers that keep no node tables
        self._node_index = {}
        # (the dataset `init_and_preprocess` handed out last, its rows' sequence values), until it is asked for
        self._row_sequence = None
        if working_directory is not None:
            self.set_working_directory(working_directory)

    # ------------------------------------------------------------------------------------------------
    # Attributes

    @property
    def data_params(self) -> DataParams:
        return self.schema.data_params

    @data_params.setter
    def data_params(self, value):
        self.schema.data_params = _record_from(DataParams, value)

    @property
    def data_params_internal(self) -> DataParamsInternal:
        return self.schema.data_params_internal

    @data_params_internal.setter
    def data_params_internal(self, value):
        self.schema.data_params_internal = _record_from(DataParamsInternal, value)

    @property
    def dataset_schema(self) -> TableSchema:
        return self.schema.dataset_schema

    @property
    def data_schema(self) -> TableSchema:
        return self.schema.data_schema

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

    def _get_by_nodes(self, nodes, as_df=False, with_props=False, with_removed=False):
        """Rows of the nodes, read by the identifiers this manager stored for each of them."""
        ids = [self._node_index[n] for n in nodes if n in self._node_index]
        ids = np.concatenate(ids) if ids else np.array([], dtype=np.int64)
        return self._get_by_index(ids, as_df=as_df, with_props=with_props, with_removed=with_removed)

    def _get_by_index(self, indices, as_df=False, with_props=False, with_removed=False):
        raise NotImplementedError

    def _get_orig_by_index(self, indices, with_index=False):
        raise NotImplementedError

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

    def _commit(self):
        return None

    def _save(self, save_dir):
        return None

    @classmethod
    def _load(cls, schema, working_directory, load_dir):
        return cls(schema, working_directory=working_directory)

    def _get_params(self, results):
        return None

    # ------------------------------------------------------------------------------------------------
    # Public operations

    def save_selected_samples_async(self, dataset, indices, node_id, is_buffer=False):
        """Store the rows of ``dataset`` whose identifier is in ``indices`` (all rows when None) as node
        ``node_id``; the write may still be queued when this returns (`commit` waits for it)."""
        self._save_samples(dataset, indices, node_id, is_buffer, async_mode=True)

    def save_selected_samples(self, dataset, indices, node_id, is_buffer=False):
        """As `save_selected_samples_async`, written before this returns."""
        self._save_samples(dataset, indices, node_id, is_buffer, async_mode=False)

    def _save_samples(self, dataset, indices, node_id, is_buffer, async_mode):
        dataset = Dataset(*dataset)
        prepared = self._prepare_samples(dataset, indices, async_mode=async_mode)
        ind = None  # the node's identifiers, picked before the lock is taken: workers pick theirs side by side
        if node_id is not None and dataset.ind is not None:
            ind = np.asarray(dataset.ind)
            if indices is not None:
                ind = ind[np.isin(ind, indices)]
        with self._lock:
            if prepared is None:
                self._save_selected_samples(
                    dataset, indices, async_mode=async_mode, node_id=node_id, is_buffer=is_buffer
                )
            else:
                self._save_prepared_samples(prepared, async_mode=async_mode, node_id=node_id, is_buffer=is_buffer)
            if ind is not None:
                self._node_index[node_id] = ind

    def get_removed(self):
        """Identifiers of the rows marked removed (None or an array)."""
        with self._lock:
            return self._get_removed()

    def get_by_nodes(self, node_ids, as_df=False, with_props=False, with_removed=False):
        """The stored rows of the nodes, as one `Dataset` (a data frame with ``as_df``)."""
        with self._lock:
            return self._get_by_nodes(
                list(node_ids), as_df=as_df, with_props=with_props, with_removed=with_removed
            )

    def get_by_index(self, indices, as_df=False, with_props=False, with_removed=False):
        """The stored rows with these identifiers, as one `Dataset` (a data frame with ``as_df``)."""
        with self._lock:
            return self._get_by_index(indices, as_df=as_df, with_props=with_props, with_removed=with_removed)

    def get_orig_by_index(self, indices, with_index=False):
        """The original (user) rows with these identifiers, as a data frame."""
        with self._lock:
            return self._get_orig_by_index(indices, with_index=with_index)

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
        """Overwrite the stored features and/or targets of the rows with these identifiers."""
        with self._lock:
            return self._replace(indices, X, y)

    def remove(self, indices):
        """Mark the rows with these identifiers removed."""
        with self._lock:
            return self._remove(indices)

    def remove_nodes(self, node_ids):
        """Delete the stored rows of these nodes."""
        with self._lock:
            self._remove_nodes(node_ids)
            for n in node_ids:
                self._node_index.pop(n, None)

    def clear_buffer(self):
        with self._lock:
            return self._clear_buffer()

    def commit(self):
        """Wait until every queued write is stored; raises the error of a failed queued write."""
        with self._lock:
            return self._commit()

    def close(self):
        with self._lock:
            return self._close()

    def save(self, save_dir):
        """Copy the manager's data into ``save_dir``; returns the schema mapping that `load` takes."""
        with self._lock:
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
        return manager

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
        from veltrane.services.common import CategoricalEncoding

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
            CategoricalEncoding.TE: {"cv": dp.te_cv, "random_state": dp.te_random_state},
            CategoricalEncoding.MIXED: {
                "favor_ohe_num_cats_thresh": dp.favor_ohe_num_cats_thresh,
                "favor_ohe_vol_pct_thresh": dp.favor_ohe_vol_pct_thresh,
            },
        }

    def array_encoding_config(self):
        """Keyword arguments of the array-feature encoder of a leaf build."""
        dp = self.data_params
        return {"min_frequency": dp.array_min_frequency, "max_categories": dp.array_max_categories}

    # ------------------------------------------------------------------------------------------------
    # From user data to records

    def init_from_dataset(self, ind, X, y):
        """Learn the columns from the first rows of a build: feature and target names, the identifier
        column, categorical, array-valued and boolean features and mixed-type targets; on the first call,
        describe the stored table and let the back end prepare it."""
        with self._lock:
            dp, dpi = self.data_params, self.data_params_internal
            n_features = X.shape[1] if X is not None and len(X.shape) > 1 else 0
            if dp.features is None:
                dp.features = [FeatureField(name="f%d" % i) for i in range(n_features)]
            elif X is not None and len(dp.features) != n_features:
                raise ValueError(
                    "Data has %d features but the data parameters describe %d" % (n_features, len(dp.features))
                )
            if dp.index is None:
                dp.index = self.default_index_column_cls()
            if dp.target is None and y is not None:
                name = "target"
                while name in self.features_cols:
                    name = "_" + name
                dp.target = TargetField(name=name)
            names = self.features_cols
            cat = [i for i, f in enumerate(dp.features) if f.categorical]
            for c in dp.categorical_features or []:
                pos = c if isinstance(c, (int, np.integer)) and not isinstance(c, bool) else names.index(c)
                if pos not in cat:
                    cat.append(int(pos))
            dpi.categorical_features_ = sorted(cat) or dpi.categorical_features_
            arr = [i for i, f in enumerate(dp.features) if f.array]
            for c in dp.array_features or []:
                pos = c if isinstance(c, (int, np.integer)) and not isinstance(c, bool) else names.index(c)
                if pos not in arr:
                    arr.append(int(pos))
            if X is not None and not hasattr(X, "tocsr"):
                arr.extend(i for i in _array_valued_columns(np.asarray(X)) if i not in arr)
            dpi.array_features_ = sorted(arr) or dpi.array_features_
            if X is not None and not hasattr(X, "tocsr"):
                Xa = np.asarray(X)
                if Xa.dtype == bool:
                    dpi.bool_features_ = list(range(n_features))
                elif Xa.dtype == object and len(Xa):
                    dpi.bool_features_ = [
                        i for i in range(n_features) if all(isinstance(v, (bool, np.bool_)) for v in Xa[:, i])
                    ] or None
            if y is not None:
                y = np.asarray(y)
                if y.dtype == object and _has_mixed_types(y):
                    dpi.y_mixed_types = True
                if dp.target.dtype is None and y.dtype != object:
                    # numpy's name of a text dtype ("str96") is no dtype numpy or pandas reads back: text is kept
                    # as objects
                    dp.target.dtype = "object" if y.dtype.kind in "US" else y.dtype.name
            if self.dataset_schema.columns is None:
                self.dataset_schema.index_col = self.index_col
                self.dataset_schema.columns = self._dataset_columns(X)
                self.data_schema.index_col = self.index_col
                self._prepare_schema()

    def _dataset_columns(self, X):
        x_dtype = "object" if X is None or hasattr(X, "tocsr") else np.asarray(X).dtype.name
        col_dtypes = _object_column_dtypes(np.asarray(X)) if x_dtype == "object" and X is not None else {}
        cols = [ColumnSchema(self.index_col, self.default_index_column_cls().dtype)]
        for i, f in enumerate(self.data_params.features or []):
            cols.append(ColumnSchema(f.name, f.dtype if f.dtype is not None else col_dtypes.get(i, x_dtype)))
        if self.data_params.target is not None:
            t = self.data_params.target
            dtype = "object" if self.data_params_internal.y_mixed_types else (t.dtype or "float64")
            cols.append(ColumnSchema(t.name, dtype))
        for p in self.data_params.properties or []:
            cols.append(ColumnSchema(p.name, p.dtype or "object"))
        return cols

    def preprocess_dataset(self, dataset):
        """Check one block of rows and complete it: identifiers assigned to rows without them, arrays in
        numpy form, and the original rows kept when the schema saves them. Returns a `Dataset`."""
        ds = Dataset(*dataset)
        X = ds.X
        if X is None:
            raise ValueError("A dataset needs features (X)")
        if not hasattr(X, "tocsr"):
            X = missing_as_nan(np.asarray(X))
        if len(X.shape) != 2:
            raise ValueError("Please reshape the input data into 2-dimensional matrix.")
        n = X.shape[0]
        fixed = {"X": X}
        for name in ("ind", "y", "sample_weight", "props", "orig", "orig_target"):
            v = getattr(ds, name)
            if v is None:
                continue
            v = np.asarray(v)
            if name in ("y", "sample_weight", "ind", "orig_target") and v.ndim == 2 and v.shape[1] == 1:
                v = v.ravel()
            if len(v) != n:
                raise ValueError(
                    "Field '%s' has %d rows while X has %d" % (name, len(v), n)
                )
            fixed[name] = v
        with self._lock:
            dpi = self.data_params_internal
            if fixed.get("ind") is None:
                index_field = self.data_params.index or self.default_index_column_cls()
                if not isinstance(index_field, SeqIndexField):
                    index_field = self.default_index_column_cls()
                fixed["ind"] = index_field.next_ids(dpi.last_index_, n)
                dpi.last_index_ += n
            elif n and np.issubdtype(fixed["ind"].dtype, np.integer):
                dpi.last_index_ = max(dpi.last_index_, int(fixed["ind"].max()) + 1)
            if fixed.get("y") is not None and fixed["y"].dtype == object and _has_mixed_types(fixed["y"]):
                dpi.y_mixed_types = True
        if self.schema.save_orig and fixed.get("orig") is None:
            fixed["orig"] = X
            if fixed.get("y") is not None and fixed.get("orig_target") is None:
                fixed["orig_target"] = fixed["y"]
        return ds._replace(**fixed)

    def init_and_preprocess(self, datasets, **kwargs):
        """A lazy stream of processed `Dataset` records from a stream of data frames, of (features frame,
        target frame) pairs, or of datasets; the manager learns its columns from the first item."""
        first = True
        for item in _iter_items(datasets):
            if isinstance(item, Dataset) or (
                isinstance(item, tuple) and not all(isinstance(v, (pd.DataFrame, pd.Series)) or v is None for v in item)
            ):
                ds = Dataset(*item)
            elif isinstance(item, tuple):
                ds = self._frames_to_dataset(*item)
            else:
                ds = self._frames_to_dataset(item)
            if first:
                self.init_from_dataset(ds.ind, ds.X, ds.y)
                first = False
            out = self.preprocess_dataset(ds)
            seq = self.row_sequence(item[0] if isinstance(item, tuple) else item)
            self._row_sequence = None if seq is None else (out, seq)
            yield out

    def row_sequence(self, df):
        """The sequence column of a user frame (``data_params.seq_column["name"]``) as an array, dates parsed
        with its "datetime_format" when it has one; None without a named sequence column."""
        sc = self.data_params.seq_column
        name = sc.get("name") if isinstance(sc, dict) else None
        if name is None or not isinstance(df, pd.DataFrame):
            return None
        if name not in df.columns:
            raise ValueError(f"The sequence column {name!r} (data_params seq_column) is not a column of the data: "
                             f"its columns are {list(df.columns)[:20]}")
        col = df[name]
        fmt = sc.get("datetime_format")
        if fmt or pd.api.types.is_datetime64_any_dtype(col.dtype):
            try:
                col = pd.to_datetime(col, format=fmt or None)
            except (ValueError, TypeError) as e:
                raise ValueError(f"The sequence column {name!r} holds a value that is no date"
                                 f"{' of the format ' + repr(fmt) if fmt else ''}: {e}") from None
        return col.to_numpy()

    def pop_row_sequence(self, dataset):
        """The sequence values of the rows of ``dataset`` when it is the one this manager's `init_and_preprocess`
        handed out last (None otherwise); given once."""
        held = getattr(self, "_row_sequence", None)
        if held is None or held[0] is not dataset:
            return None
        self._row_sequence = None
        return held[1]

    def _frames_to_dataset(self, df, target_df=None):
        """One user frame (and optional target frame) as a `Dataset`, columns chosen by the data params."""
        if isinstance(df, pd.Series):
            df = df.to_frame()
        dp = self.data_params
        taken = set()

        def pick(name):
            if name is not None and name in df.columns:
                taken.add(name)
                return column_values(df[name])
            return None

        ind = pick(dp.index.name) if dp.index is not None else None
        y = pick(dp.target.name) if dp.target is not None else None
        if target_df is not None:
            y = column_values(target_df)
            if y.ndim == 2 and y.shape[1] == 1:
                y = y.ravel()
            if dp.target is None and isinstance(target_df, (pd.Series, pd.DataFrame)):
                name = target_df.name if isinstance(target_df, pd.Series) else target_df.columns[0]
                # a target named like a column of the features (y = df["x"] > 0) keeps a name of the library's own
                # (SQL compares column names without regard to ASCII case)
                taken_names = {sql_name_key(c) for c in df.columns}
                if name is not None and not isinstance(name, int) and sql_name_key(name) not in taken_names:
                    dp.target = TargetField(name=name)
        w_name = getattr(dp.sample_weight, "name", dp.sample_weight)
        w = pick(w_name) if isinstance(w_name, str) else None
        props = None
        if dp.properties:
            names = [p.name for p in dp.properties]
            props = df[names].to_numpy()
            taken.update(names)
        seq = dp.seq_column.get("name") if isinstance(dp.seq_column, dict) else None
        if dp.features is not None:
            feats = [f.name for f in dp.features]
        else:
            feats = [c for c in df.columns if c not in taken and c != seq]
            dp.features = [FeatureField(name=c) for c in feats]
        X = feature_matrix(df, feats)
        return Dataset(ind=ind, X=X, y=y, sample_weight=w, props=props)

    def read_file(self, path, reader_f=pd.read_csv, reader_kwargs=None, sort_by_name=True, local_copy_dir=None):
        """A lazy stream of data frames, one per file: ``path`` is a file, a folder (its files, sorted by
        name unless ``sort_by_name`` is false) or a list of them, local or in cloud storage."""
        reader_kwargs = dict(reader_kwargs or {})
        paths = [path] if isinstance(path, (str, os.PathLike)) else list(path)
        for p in paths:
            for f in self._expand_path(str(p) if isinstance(p, os.PathLike) else p, sort_by_name):
                if f.startswith(_CLOUD_PREFIXES):
                    yield reader_f(self.store_router.read_bytes(f, local_copy_dir=local_copy_dir), **reader_kwargs)
                else:
                    yield reader_f(f, **reader_kwargs)

    def _expand_path(self, p, sort_by_name):
        if p.startswith(_CLOUD_PREFIXES):
            router = self.store_router
            files = router.iterdir(p) if router.is_dir(p) else [p]
        elif os.path.isdir(p):
            files = [str(c) for c in pathlib.Path(p).iterdir() if c.is_file()]
        else:
            return [p]
        return sorted(files) if sort_by_name else list(files)

    # ------------------------------------------------------------------------------------------------
    # Records and frames (for the back ends)

    def dataset_to_df(self, ind, X, y=None, props=None):
        """A data frame of stored rows: the identifier column, the feature columns, the target column
        (when ``y`` is given) and the property columns (when ``props`` is given)."""
        return self._dataset_to_df(ind, X, y, props)

    def _dataset_to_df(self, ind, X, y=None, props=None):
        data = self._dataset_column_arrays(ind, X, y, props)
        n = len(next(iter(data.values())))
        return pd.DataFrame(data, index=pd.RangeIndex(n) if n else None)

    def _dataset_column_arrays(self, ind, X, y=None, props=None):
        """The columns of `dataset_to_df` by name, as arrays (those of ``X`` and ``props`` are views)."""
        if hasattr(X, "toarray"):
            X = X.toarray()
        X = np.asarray(X)
        n = len(X)
        names = self.features_cols or ["f%d" % i for i in range(X.shape[1] if X.ndim == 2 else 0)]
        data = {self.index_col: np.asarray(ind) if ind is not None else np.arange(n)}
        for i, name in enumerate(names):
            data[name] = X[:, i]
        if y is not None:
            data[self.target_col] = np.asarray(y)
        if props is not None:
            props = np.asarray(props)
            if props.ndim == 1:
                props = props[:, None]
            pnames = self.props_cols or ["prop_%d" % i for i in range(props.shape[1])]
            for i, name in enumerate(pnames):
                data[name] = props[:, i]
        return data

    def df_to_dataset(self, data):
        """The inverse of `dataset_to_df`: a `Dataset` with ``ind``, ``X``, ``y`` and ``props`` of a frame
        that holds the identifier as a column or as its index."""
        df = data
        # a table stores its column names as text: a frame read back names column 0 "0"
        labels = {}
        for c in df.columns:
            labels.setdefault(c, c)
            labels.setdefault(str(c), c)

        def column(name):
            return labels.get(name, labels.get(str(name)))

        index = column(self.index_col)
        ind = df[index].to_numpy() if index is not None else df.index.to_numpy()
        feats = [c for c in map(column, self.features_cols) if c is not None]
        X = df[feats].to_numpy() if feats else np.empty((len(df), 0))
        # a table without a target has no target column: a feature may then be called "target"
        target = column(self.target_col) if self.data_params.target is not None else None
        y = df[target].to_numpy() if target is not None else None
        pnames = [column(p) for p in self.props_cols or ()]
        props = df[pnames].to_numpy() if pnames and None not in pnames else None
        return Dataset(ind=ind, X=X, y=y, props=props)

    def orig_to_df(self, data):
        """A data frame of original rows (features then target), named by the original-table columns."""
        cols = self.data_schema.columns
        names = [c.name for c in cols] if cols is not None else None
        if names is not None and data is not None and np.ndim(data) == 2 and len(names) != np.shape(data)[1]:
            names = None
        return pd.DataFrame(data, columns=names)

    @staticmethod
    def _np_column_stack(*arrays):
        """The given arrays side by side as columns (None skipped, vectors as one column each)."""
        parts = []
        for a in arrays:
            if a is None:
                continue
            if hasattr(a, "toarray"):
                a = a.toarray()
            a = np.asarray(a)
            parts.append(a[:, None] if a.ndim == 1 else a)
        if not parts:
            return None
        if len({p.dtype for p in parts}) > 1:
            parts = [p.astype(object) for p in parts]
        return np.hstack(parts)

    def _encode_categorical_y(self, y):
        """Targets of mixed types as integer codes (their positions in ``y_classes_``, which grows as new
        values arrive); `decode_categorical_y` maps the codes back."""
        y = np.asarray(y)
        with self._lock:
            classes = self.data_params_internal.y_classes_
            if classes is None:
                classes = self.data_params_internal.y_classes_ = []
            lookup = {_class_key(c): i for i, c in enumerate(classes)}
            out = np.empty(len(y), dtype=np.int64)
            for i, v in enumerate(y):
                k = _class_key(v)
                code = lookup.get(k)
                if code is None:
                    code = lookup[k] = len(classes)
                    classes.append(v.item() if isinstance(v, np.generic) else v)
                out[i] = code
        return out

    def decode_categorical_y(self, y):
        """The targets of `_encode_categorical_y`'s codes (an object array)."""
        if y is None:
            return None
        classes = self.data_params_internal.y_classes_ or []
        table = np.empty(len(classes), dtype=object)
        table[:] = classes
        codes = np.asarray(y).astype(np.int64)
        return table[codes]

    def convert_encoded_data_to_user(self, X):
        """Stored feature rows in the user's form: a dense array whose columns take the declared dtypes."""
        if hasattr(X, "toarray"):
            X = X.toarray()
        X = np.asarray(X)
        features = self.data_params.features or []
        dtypes = [f.dtype for f in features]
        if X.ndim != 2 or len(dtypes) != X.shape[1] or all(d is None for d in dtypes):
            return X
        out = X.astype(object)
        for i, d in enumerate(dtypes):
            if d is not None:
                try:
                    out[:, i] = X[:, i].astype(d)
                except (TypeError, ValueError):
                    pass
        return out

    def preprocess(self, data):
        """Stored data frames (from `_read_data`) as a lazy stream of `Dataset` records."""
        if isinstance(data, pd.DataFrame):
            return self.df_to_dataset(data)
        return (self.df_to_dataset(df) for df in data)


def _class_key(v):
    if isinstance(v, np.generic):
        v = v.item()
    if _is_missing(v):
        return ("missing",)
    return (type(v).__name__, v)


def _has_mixed_types(y):
    kinds = set()
    for v in y:
        if _is_missing(v):
            continue
        if isinstance(v, (bool, np.bool_)):
            kinds.add("bool")
        elif isinstance(v, (int, float, np.number)):
            kinds.add("number")
        else:
            kinds.add(type(v).__name__)
        if len(kinds) > 1:
            return True
    return False


_NUMERIC_KINDS = {"floating": "float64", "mixed-integer-float": "float64", "integer": "int64"}


def _object_column_dtypes(X):
    """{position: dtype} of the columns of an object array whose present cells are all numbers (bools and
    text excluded): stored as numbers they come back exactly, not as text."""
    if X.dtype != object or X.ndim != 2 or not len(X):
        return {}
    out = {}
    for j in range(X.shape[1]):
        kind = _NUMERIC_KINDS.get(pd.api.types.infer_dtype(X[:, j], skipna=True))
        if kind is not None:
            out[j] = kind
    return out


def _array_valued_columns(X):
    """Positions of object columns whose first present cell is a list or an array."""
    if X.dtype != object or X.ndim != 2 or not len(X):
        return []
    out = []
    for j in range(X.shape[1]):
        for v in X[:, j]:
            if isinstance(v, (list, np.ndarray)):
                out.append(j)
                break
            if not _is_missing(v):
                break
    return out



def _iter_items(datasets):
    if isinstance(datasets, (pd.DataFrame, Dataset)):
        return iter([datasets])
    if isinstance(datasets, tuple) and datasets and all(
        isinstance(v, (pd.DataFrame, pd.Series)) or v is None for v in datasets
    ):
        return iter([datasets])
    return iter(datasets)


DataManagerT = TypeVar("DataManagerT", bound=DataManagerBase)


def sql_name_key(name):
    """A column name as SQL compares it: ASCII letters without case."""
    return "".join(c.lower() if c.isascii() else c for c in str(name))
