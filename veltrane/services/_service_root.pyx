"""The road shared by every coreset service: inputs to datasets, the build hand-off, the fit road, save and load.

`CoresetServiceBase` sits below the public service bases (`CoresetTreeService`, `CoresetService`). It

- constructs a service: working and cache directories, the data manager, the storage router;
- turns every kind of input (arrays, data frames, files, Databricks queries, tensors) into lazy, single-pass streams
  of datasets and hands them to `_build_internal`, the build step of the tree service;
- trains the model class on a coreset (`_fit`), saves a service into a directory and loads it back;
- frees its data manager and its own cache directory when it is collected.

Beside it: ``_input_checks`` (the refusals of inputs the build road makes), ``_cache_dirs`` (the locks, release and
stale removal of cache directories and database files), ``_save_files`` (the description, model and arrays of a
save, and their checks on reading) and ``_trusted`` (what a load imports by the names a save gives).

Saved service directory
    ``<dir_path>/<name>_<UTC %Y%m%d_%H%M%S>`` (or ``<dir_path>/<name>`` when overriding a local save) holding
    "service_params.json", "model.pickle" when a model was trained, the data manager's database file,
    "tree_arrays.npz" (the long arrays the description refers to: row ids, weights, labels) and the manifest that
    commits the save (``veltrane.data.storage.saves``: every file with its size and SHA-256, the save
    time and the saving class). A save becomes visible only when whole, and a failed or killed save never hides or
    damages an earlier one. A load takes the newest committed save of the exact name and checks every file it reads
    against the manifest; it trusts the save no further than it must:

    - the model class named in the save is taken only from scikit-learn, XGBoost, LightGBM, CatBoost or veltrane
      (and must be an estimator class), unless the loading call passes the class itself;
    - a saved function (a sequence granularity) is imported only from a module the loading call allows, and only
      when it is a function defined at the top level of that module;
    - only the files the manifest lists are read (the database file the description names included);
    - the loaded service works in the caller's working directory (or the one the load names), never the saved one;
    - "service_params.json" larger than ``MAX_PARAMS_BYTES`` is refused unread (before it is downloaded), and one
      whose parsing would take more than ``MAX_PARSE_BYTES`` of memory unparsed; a save refuses to write such a
      description (nothing is committed), so no save it writes is refused by its own load.

    Unpickling "model.pickle" runs code, and the checksum only detects damage, not a forged save: load only saves
    you trust.

Cache directory
    ``<working directory>/.veltrane_cache/<save name>_<8 hex digits>``, made by the service and removed when it is
    collected. While the service lives it holds a locked ".owner.lock" file; a folder whose lock is free (its owner
    process died without cleaning up) is removed by the next service that makes its cache directory there. A cache
    directory given as ``cache_dir`` or by the "cache_dir" setting may be shared by many services: there each
    service's data manager gets a database file of its own ("data_<save name>_<8 hex digits>.db" or ".h5"), which
    the service removes when it is collected; beside it a hidden "." + file name + ".owner.lock" file, locked
    while the service's process lives, lets the next service made there remove the files of a process that died
    without cleaning up. Clean-up runs only in the process that made the resources: a forked child that inherits
    a service leaves its files alone. The ``.veltrane_cache`` folder itself goes with the last directory in it.
"""


import abc
import difflib
import importlib
import importlib.util
import inspect
import itertools
import os
import pathlib
import sys
import tempfile
import uuid
import weakref
from typing import Callable, Iterable, Iterator, List, TypeVar, Union

import numpy as np
import pandas as pd

from veltrane._argcheck import typed
from veltrane.configuration import VeltraneConfiguration
from veltrane.data import DefaultDataManager
from veltrane.data import helpers as data_helpers
from veltrane.data.common import DataParams, Dataset, TargetField, length_mismatch
from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.manager import DataManagerT
from veltrane.data.sql import DataManagerSqlite
from veltrane.data.storage import saves
from veltrane.data.storage._save_format import _shown, plain_file_name_problem
from veltrane.data.storage.store_router import StorageManager
from veltrane.data.utils import get_working_directory, resolve_manager_cls
from veltrane.services._cache_dirs import (
    CACHE_ROOT,
    _db_lock_file,
    _lock_cache_dir,
    _release,
    _remove_stale_cache_dirs,
    _remove_stale_db_files,
    _Resources,
    _take_lock,
)
from veltrane.services._guard import changes_service, reads_service
from veltrane.services._input_checks import (
    DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE,
    DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE,
    MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE,
    _check_build_params,
    _check_feature_range,
    _check_labels_order,
    _check_target_range,
    _converted,
    _float_columns,
    _no_features_message,
    _pair_frames,
    _text_in_number_column,
    array_input,
    cleaning_sample_sizes,
    refuse_text_among_numbers,
    require_rows,
)
from veltrane.services._params_format import FORMAT_VERSION, FORMAT_VERSION_KEY, current_form
from veltrane.services._save_files import (
    _DATA_READ_ERRORS,
    _SHAPE_ERRORS,
    MODEL_CHECKSUM_KEY,
    MODEL_FILE,
    SAVED_ARRAYS_FILE,
    SERVICE_PARAMS_FILE,
    SavedArrays,
    _description_problem,
    _read_model,
    _sha256,
    _why,
    checked_description,
    node_index_apart,
    restored_arrays,
)
from veltrane.services._trusted import _class_path, _saved_function, _saved_model_cls
from veltrane.services._sources import DatabricksSource, FileSource, TensorflowSource, TensorSource
from veltrane.services.common import CoresetParams, DataTuningParams, PreprocessingParams
from veltrane.services.helpers import JSONEncoderExtra, fit_thread_count, fit_threads, weights_for_fit
from veltrane.utils import user_warning

__all__ = [
    "DataManagerT",
    "CoresetServiceBaseT",
    "MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE",
    "DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE",
    "DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE",
    "CoresetServiceBase",
]

CoresetServiceBaseT = TypeVar("CoresetServiceBaseT", bound="CoresetServiceBase")





# ---------------------------------------------------------------------------------------------------------------------
# Small helpers


def _in_memory(manager):
    return bool(getattr(manager.schema, "in_memory", False))


def _names_a_service_class(path):
    """Whether the class path ``path`` ("module:qualname") a save gives may name a service class: one of this
    library's services (its module imported to see), or of a module the program imported; a module that is not
    imported counts when its top package can be found (it is not imported)."""
    module, sep, qualname = path.partition(":")
    if not sep or not all(p.isidentifier() for p in module.split(".") + qualname.split(".")):
        return False
    if module.startswith("veltrane."):
        if not module.startswith("veltrane.services."):
            return False
        try:
            obj = importlib.import_module(module)
        except ImportError:
            return False
    elif module in sys.modules:
        obj = sys.modules[module]
    else:
        try:
            return importlib.util.find_spec(module.split(".")[0]) is not None
        except (ImportError, ValueError):
            return False
    for part in qualname.split("."):
        obj = vars(obj).get(part) if hasattr(obj, "__dict__") else None
    return isinstance(obj, type) and issubclass(obj, CoresetServiceBase)


def _names_no_db_file(manager):
    """Whether ``manager`` keeps its rows in a database file it has not been given a name for yet."""
    return hasattr(manager.schema, "db_file") and not manager.schema.db_file and not _in_memory(manager)


class _Attribute(property):
    """A read-only property giving an attribute of the instance (its class's when it has none)."""

    def __init__(self, attr, doc):
        def get(self):
            return getattr(self, attr)

        get.__doc__ = doc
        super().__init__(get)
        self.__doc__ = doc  # a property subclass keeps its documentation in the instance

    def __set_name__(self, owner, name):
        # the getter is named as a method would be, for help() and the checks of documentation
        self.fget.__name__, self.fget.__qualname__ = name, f"{owner.__qualname__}.{name}"


class CoresetServiceBase(abc.ABC):
    """Abstract class for coreset Services

    Parameters
    ----------
    data_manager : DataManagerBase, optional
        A data manager to use instead of a new one; it is pointed at the service's cache directory.
    data_params : DataParams or dict, optional
        Preprocessing information.
    data_tuning_params : DataTuningParams or dict
        Data tuning information: the sampling settings of the service.
    coreset_params : CoresetParams or dict, optional
        Coreset algorithm parameters.
    working_directory : str or path, optional
        Local directory where intermediate data is stored.
    cache_dir : str or path, optional
        Folder where the service keeps its rows: a database file of its own in it, removed when the service is
        collected; several services may share the folder. Default: the "cache_dir" setting, else a folder of its
        own under ``working_directory``.
    chunk_by : callable, str or list, optional
        Split the data by the given key (a function of the data frame, a column label or a list of labels); the
        chunk size is then ignored.

    Notes
    -----
    A build and a fit run through four hooks that the services define. Each has one signature, the same
    wherever it is defined, and the base calls it one way:

    ``_build_internal(datasets, **build_params)``
        Abstract. The build step: takes the lazy stream of processed datasets of a build (every source reaches it
        through `_build_source` and the one road `_build_rows`) and the build keywords ("partial", "n_jobs",
        "verbose", "chunk_by" as resolved, the sequence value ...); its result is ignored.
        Defined by `CoresetTreeService` (feeds the trees) and `CoresetService` (samples one coreset).
    ``_get_coreset_internal(**params)``
        Abstract. Called with keywords only: "tree_idx" and "purpose" always, and what the caller of `_fit` adds
        ("level", "seq_from", "seq_to", "inverse_class_weight" for a tree). Returns the dict {"ind", "X", "y",
        "w", "n_represents", "props"} of the coreset to train on. Defined by `CoresetTreeService` (a tree level or
        sequence range) and `CoresetService`.
    ``_prepare_encoded_data(X, y, weights, params, model=None, calc_replacements=False, model_params=None,
    sparse_threshold=None, **kwargs)``
        The coreset rows as the model is trained on them. Returns {"data": (ind, X, y, weights),
        "preprocessing_info": dict, "model_params": dict}. The base gives the rows as they are; `CoresetService`
        codes the labels for the model's library, `CoresetTreeService` also encodes the rows (automatic
        pre-processing, learned here: "calc_replacements" asks for the missing-value replacements).
    ``_fit_internal(X, y, weights, model=None, params=None, preprocessing_info=None, sparse_threshold=None,
    model_fit_params=None, **model_params)``
        Trains ``model`` (else a new ``model_cls(**model_params)``) on the encoded rows, with the weights, and
        returns it. Redefined by the decision-tree services (refinement and resampling), the k-means services
        (weighted k-means runs, "n_clusters" among the model parameters) and `CoresetServiceKMeans`.

    The steps around them have a plain default here that a service may extend (calling the base's, except
    ``_preprocess``, ``_file_batch_rows``, ``_range_checked_by_leaves`` and ``_predict``, which it replaces):

    ``_build_source(source, **params)``
        Every build; `CoresetTreeService` undoes a build that fails part-way.
    ``_preprocess(datasets, frames=False, **kwargs)``
        The one pre-processing call of a build: the data manager's lazy stream of processed datasets from data
        frames (``frames``) or chunks of arrays. `CoresetTreeService` cuts it into chunks' pieces: frames as they
        are read, arrays once processed.
    ``_file_batch_rows()``
        Rows of each frame a parquet file is read in (None: whole); `CoresetTreeService` reads a chunk at a time.
    ``_check_processed_dataset(dataset)``
        Refuses a processed dataset the build cannot take (returns it); `CoresetTreeService` also refuses row
        identifiers given twice.
    ``_range_checked_by_leaves(dataset)``
        Whether the leaves check the size of ``dataset``'s features (False here); `CoresetTreeService` says so for
        the float rows its leaves read.
    ``_fit(tree_idx, model=None, model_params=None, **params)``
        The fit road; `CoresetTreeService` seeds the data manager and the model from ``random_state``.
    ``_predict(X)``
        The model's prediction; the k-means services give the rows the float type of the centres.
    ``_post_load(load_dir)``
        After a load (nothing here); `CoresetTreeService` restores its trees and the fit's pre-processing.
    """

    _is_classification: bool
    _is_supervised: bool

    data_manager_cls = DefaultDataManager
    # Whether the coreset computes on numbers, so a text value in a column of numbers is refused at the input.
    _numeric_coreset = True
    _coreset_params_cls = CoresetParams
    _data_tuning_params_cls = DataTuningParams
    _coreset_cls = None
    model_cls = None
    create_cache_dir = True
    _is_classification = False

    is_supervised = _Attribute("_is_supervised", "Whether the service's coresets and models use a target.")
    is_classification = _Attribute("_is_classification", "Whether the target holds class labels.")
    coreset_cls = _Attribute("_coreset_cls", "The coreset class the service samples with.")
    coreset_params_cls = _Attribute("_coreset_params_cls", "The record class of the service's ``coreset_params``.")

    # The data manager lives in the resource holder so the finaliser can close it without holding the service.
    @property
    def data_manager(self):
        """The data manager that stores the service's rows (SQLite or HDF5)."""
        res = self.__dict__.get("_resources")
        return None if res is None else res.data_manager

    @data_manager.setter
    def data_manager(self, value):
        self._owned().data_manager = value

    def _owned(self):
        res = self.__dict__.get("_resources")
        if res is None:
            res = self.__dict__["_resources"] = _Resources()
            self._finalizer = weakref.finalize(self, _release, res)
        return res

    def __init__(
        self,
        *,
        data_manager: DataManagerT = None,
        data_params: Union[DataParams, dict] = None,
        data_tuning_params: Union[DataTuningParams, dict],
        coreset_params: Union[CoresetParams, dict] = None,
        working_directory: Union[str, os.PathLike] = None,
        cache_dir: Union[str, os.PathLike] = None,
        chunk_by: Union[Callable, str, list] = None,
    ):
        if not working_directory:
            working_directory = get_working_directory()
        configured_cache_dir = VeltraneConfiguration().get_param_str("cache_dir")
        res = self._owned()
        shared = bool(cache_dir or configured_cache_dir)
        if cache_dir:
            self._cache_dir = pathlib.Path(cache_dir)
        elif configured_cache_dir:
            self._cache_dir = pathlib.Path(configured_cache_dir)
        else:
            self._cache_dir = self._make_cache_dir(working_directory, self.create_cache_dir)
            res.owns_cache = bool(self.create_cache_dir)
        res.cache_dir = self._cache_dir
        try:
            if data_manager:
                if shared and _names_no_db_file(data_manager):
                    res.db_file = self._own_db_file(data_manager)
                data_manager.set_working_directory(self._cache_dir)
            else:
                data_manager = self._get_default_manager()(working_directory=self._cache_dir)
                if shared and hasattr(data_manager.schema, "db_file") and not _in_memory(data_manager):
                    res.db_file = self._own_db_file(data_manager)
            if data_params:
                data_manager.data_params = DataParams(**data_params) if isinstance(data_params, dict) \
                    else data_params
            self.data_manager = data_manager
            data_manager.schema.save_orig = data_manager.data_params.save_orig
            if isinstance(coreset_params, dict):
                coreset_params = self.coreset_params_cls(**coreset_params)
            self.params = {
                "data_tuning_params": data_tuning_params,
                "coreset_params": coreset_params,
                "working_directory": str(working_directory),
            }
            self.coreset_params = coreset_params if coreset_params else self.coreset_params_cls()
            self.service_params = None
            self.model = None
            self.chunk_by = chunk_by
            self.store_router = StorageManager()
        except BaseException:
            # A service that failed to construct removes the cache directory it made at once.
            _release(res)
            raise

    @property
    def working_directory(self):
        """The folder under which the service keeps its cache (``.veltrane_cache/...``)."""
        return self.params["working_directory"]

    @property
    def sample_all(self):
        """Class labels whose rows are all kept in the coreset (plain classification services), or None."""
        return self.params.get("sample_all")

    def __del__(self):
        try:
            finalizer = self.__dict__.get("_finalizer")
            if finalizer is not None:
                finalizer()
        except BaseException:
            pass

    @classmethod
    def _get_default_manager(cls):
        name = VeltraneConfiguration().get_param_str("default_data_manager")
        if name == "sqlite":
            return DataManagerSqlite
        if name == "hdf5":
            return DataManagerHDF5
        return cls.data_manager_cls

    @abc.abstractmethod
    def _get_coreset_internal(self, **params):
        pass

    # -----------------------------------------------------------------------------------------------------------------
    # Dataset normalisation and checks

    def _norm_datasets(self, datasets):
        if isinstance(datasets, tuple):
            datasets = [datasets]
        return map(self._to_dset, datasets)

    def _to_dset(self, d):
        dset = Dataset(*[self._check_dataset(item) for item in d])
        if self.is_supervised and dset.y is None:
            raise ValueError("Missing target (y). Please provide target data.")
        if dset.y is not None and dset.y.ndim == 2:
            dset = dset._replace(y=data_helpers.y_to1d(dset.y))
        if dset.X is None or len(dset.X.shape) != 2:
            raise ValueError("Feature data must have shape of (`n_samples`,`n_features`).")
        if dset.y is not None and dset.X.shape[0] != dset.y.shape[0]:
            raise length_mismatch("y", dset.y.shape[0], dset.X.shape[0])
        if dset.sample_weight is not None and dset.X.shape[0] != dset.sample_weight.shape[0]:
            raise length_mismatch("sample_weight", dset.sample_weight.shape[0], dset.X.shape[0])
        return dset

    def _norm_dfs(self, datasets, target_df_must_be_valid=False):
        if data_helpers.is_dataset(datasets):
            datasets = [datasets]
        if datasets is not None:
            def _verify_df(d):
                if target_df_must_be_valid and d is None:
                    raise ValueError(MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE)
                return self._check_df(d)

            return map(_verify_df, datasets)
        if target_df_must_be_valid:
            raise ValueError(MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE)
        return None

    @staticmethod
    def _check_df(dataset):
        return _converted(dataset, data_helpers.is_pd_array, data_helpers.to_df, "pandas DataFrame or pandas Series")

    @staticmethod
    def _check_dataset(dataset):
        return _converted(array_input(dataset), data_helpers.is_ndarray, data_helpers.to_ndarray, "numpy arrays")

    # -----------------------------------------------------------------------------------------------------------------
    # Tensor sources

    def _build_from_tensorflow_dataset(self, dataset, **params):
        """Process tf.data.Dataset

        dataset: tuple (tf.data.Dataset, tfds.core.DatasetInfo)
        """
        return self._build_source(TensorflowSource(dataset), partial=False, **params)

    def _partial_build_from_tensorflow_dataset(self, dataset, **params):
        """Process new samples based on the tf.data.Dataset

        dataset: tuple (tf.data.Dataset, tfds.core.DatasetInfo)
        """
        return self._build_source(TensorflowSource(dataset), partial=True, **params)

    def _build_from_tensor(self, dataset, **params):
        """Process torch.Tensor dataset.

        dataset: torch.Tensor
        """
        return self._build_source(TensorSource(dataset), **params)

    def _partial_build_from_tensor(self, dataset, **params):
        """Process new samples based the torch.Tensor dataset.

        dataset: torch.Tensor
        """
        return self._build_source(TensorSource(dataset), partial=True, **params)

    # -----------------------------------------------------------------------------------------------------------------
    # Databricks source

    @typed
    def _build_from_databricks(
        self,
        query: Union[str, List[str]],
        target_query: Union[str, List[str]] = None,
        *,
        catalog: str = None,
        schema: str = None,
        http_path: str = None,
        local_copy_dir: pathlib.Path = None,
        **params,
    ):
        """Create a coreset tree from a Databricks SQL query.

        Parameters
        ----------
        query : str or list of str
            A SQL query or a list of SQL queries.
        target_query : str or list of str, optional
            A SQL query or a list of SQL queries for the target data.
        catalog : str, optional
            The catalog to use for the query.
        schema : str, optional
            The schema to use for the query.
        http_path : str, optional
            The connector url to use for the query. Can be either an sql warehouse or a spark cluster.
        local_copy_dir : path, optional
            The directory to save the local copy of the query. A later build naming the same directory and the same
            queries builds from the saved chunks without querying again.
        """
        return self._build_source(DatabricksSource(query, target_query, catalog=catalog, schema=schema,
                                                   http_path=http_path, local_copy_dir=local_copy_dir), **params)

    # -----------------------------------------------------------------------------------------------------------------
    # Saving

    @reads_service
    @typed
    def _save(self, dir_path=None, name: str = None, override=False, service_params=None, is_tree=False,
              arrays=None) -> str:
        if name is None:
            name = self._get_save_name()
        saves.check_save_name(name)
        target = dir_path or self.working_directory or VeltraneConfiguration().get_param_str("dir_path")
        if not target:
            raise ValueError("Cannot resolve `dir_path`. Neither `dir_path` nor `working_directory` are defined")
        target = os.fspath(target) if isinstance(target, os.PathLike) else str(target)
        router = self.store_router
        if router.exists(target) and not router.is_dir(target):
            raise NotADirectoryError("`dir_path` is not a directory (" + target + ")")
        router.mkdir(target, parents=True, exist_ok=True)
        return saves.commit_save(router, target, name, bool(override),
                                 lambda folder: self._write_save(folder, service_params, is_tree, arrays),
                                 _class_path(type(self)))

    def _write_save(self, folder, service_params, is_tree, arrays=None):
        """Write the save's files into the local folder ``folder``: the data manager's copy, then the arrays that
        ``service_params`` refers to (``arrays``, a `SavedArrays`), then "service_params.json", then "model.pickle"."""
        coreset_params = self.params.get("coreset_params")
        if not coreset_params:
            coreset_params = None
        elif is_tree:
            coreset_params = {k: v.to_json() for k, v in coreset_params.items()}
        else:
            coreset_params = coreset_params.to_json()
        class_params = dict(self.params)
        class_params["coreset_params"] = coreset_params

        description = self.service_params if self.service_params else {}
        saves.save_step("write data")
        schema = self.data_manager.save(folder)
        if isinstance(schema, dict) and isinstance(schema.get("db_file"), str):
            schema["db_file"] = os.path.basename(schema["db_file"])  # the copy lies inside the save directory
        arrays = arrays if arrays is not None else SavedArrays()
        node_index_apart(schema, arrays)
        description.update(
            {saves.SAVE_MARK_KEY: saves.MANIFEST_FILE, FORMAT_VERSION_KEY: FORMAT_VERSION},
            data_manager_schema=schema,
            data_manager_cls=type(self.data_manager).__name__,
            class_params=class_params,
            **(service_params or {}),
        )
        model_bytes = data_helpers.joblib_dumps(self.model) if self.model else None
        if model_bytes is not None:
            description[MODEL_CHECKSUM_KEY] = _sha256(model_bytes)
        else:
            description.pop(MODEL_CHECKSUM_KEY, None)
        files = [(SERVICE_PARAMS_FILE, checked_description(data_helpers.jsonobj_to_bytes(description, JSONEncoderExtra)))]
        array_bytes = arrays.to_bytes()
        if array_bytes is not None:
            files.insert(0, (SAVED_ARRAYS_FILE, array_bytes))
        if model_bytes is not None:
            files.append((MODEL_FILE, model_bytes))
        for fname, data in files:
            saves.save_step("write " + fname)
            self.store_router.dump_bytes(data, os.path.join(folder, fname))

    # -----------------------------------------------------------------------------------------------------------------
    # Loading

    @classmethod
    @typed
    def _load(cls, dir_path, name: str = None, *, data_manager=None, working_directory=None, model_cls=None,
              function_modules=None) -> CoresetServiceBaseT:
        params, save = cls._read_save(dir_path, name, data_manager=data_manager,
                                      working_directory=working_directory, model_cls=model_cls,
                                      function_modules=function_modules)
        load_dir = save.save_dir
        class_params = params.pop("class_params")
        cache_dir = class_params.get("cache_dir")
        store_router = StorageManager()
        try:
            service = cls(**class_params)
        except BaseException as e:
            cls._discard_load(cache_dir, None if data_manager else class_params.get("data_manager"))
            if isinstance(e, TypeError):
                raise cls._not_loadable(save, e) from e
            raise
        # The cache directory was made for this service: it is the service's to remove.
        res = service._owned()
        res.owns_cache = cache_dir is not None and pathlib.Path(cache_dir) == service._cache_dir
        if cache_dir is not None and not res.owns_cache:
            cls._discard_load(cache_dir, None)
        try:
            try:
                service.model = _read_model(save, params)
            finally:
                save.close()
            service.service_params = params
            try:
                service._post_load(pathlib.Path(load_dir) if store_router.is_local(load_dir) else load_dir)
            except (_DATA_READ_ERRORS + _SHAPE_ERRORS) if data_manager else () as e:
                # the saved database was not read: the rows the tree names are the given manager's to hold
                raise ValueError(f"The save {load_dir} cannot be loaded with the data manager given {_why(e)}: "
                                 f"its tree names rows that manager must hold; load without data_manager to use "
                                 f"the saved ones") from e
            except _DATA_READ_ERRORS as e:
                if isinstance(e, RecursionError):
                    raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE, "cannot be used " + _why(e)) from e
                raise saves.damaged_save(load_dir, "the data", "cannot be read " + _why(e)) from e
            except _SHAPE_ERRORS as e:
                raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE, "cannot be used " + _why(e)) from e
        except BaseException:
            service._cleanup()
            raise
        return service

    @classmethod
    def _not_loadable(cls, save, e):
        """The error of a service class that cannot be built from the saved parameters."""
        if not save.service_class:  # a save from before the saving class was recorded
            return TypeError(f"The save {save.save_dir} cannot be loaded by {cls.__name__}; was it made by "
                             f"another service class? {_why(e)}")
        return saves.damaged_save(save.save_dir, SERVICE_PARAMS_FILE,
                                  f"does not hold the parameters of a {cls.__name__} {_why(e)}")

    @staticmethod
    def _discard_load(cache_dir, data_manager):
        res = _Resources()
        res.data_manager, res.cache_dir, res.owns_cache = data_manager, cache_dir, cache_dir is not None
        _release(res)

    def _post_load(self, load_dir):
        pass

    @classmethod
    @typed
    def _load_params(cls, dir_path, name: str = None, *, data_manager=None, working_directory=None, model_cls=None,
                     function_modules=None):
        params, save = cls._read_save(dir_path, name, data_manager=data_manager,
                                      working_directory=working_directory, model_cls=model_cls,
                                      function_modules=function_modules)
        save.close()
        return params, save.save_dir

    @classmethod
    def _read_save(cls, dir_path, name=None, *, data_manager=None, working_directory=None, model_cls=None,
                   function_modules=None):
        """(parameters, `CommittedSave`) of the newest committed save of ``name``; see `_load_params`."""
        store_router = StorageManager()
        dir_path, name = cls._save_place(dir_path, name)
        save = saves.open_save(store_router, dir_path, name)
        if save is None:
            raise FileNotFoundError(f"There is no save named {name!r} in {dir_path}")
        load_dir, manifest = save.save_dir, save.manifest
        if save.service_class and save.service_class not in {_class_path(c) for c in cls.__mro__}:
            if not _names_a_service_class(save.service_class):
                raise saves.damaged_save(load_dir, saves.MANIFEST_FILE, "names the service class %s, which is no "
                                         "service class" % _shown(save.service_class))
            raise TypeError(
                f"The save {load_dir} was made by {save.service_class.split(':')[-1]} ({save.service_class}); "
                f"load it with that class, not {cls.__name__}"
            )
        data = save.read_bytes(SERVICE_PARAMS_FILE, limit=saves.MAX_PARAMS_BYTES)
        params = current_form(saves.load_json(load_dir, SERVICE_PARAMS_FILE, data), load_dir)
        problem = _description_problem(params, with_schema=not data_manager)
        if problem:
            raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE, problem)
        params = restored_arrays(save, params)
        dm_schema = params["data_manager_schema"]
        class_params = params["class_params"]
        # the loaded service works where the caller does, never where the save says
        working_directory = str(working_directory or get_working_directory())
        class_params["working_directory"] = working_directory
        keywords = inspect.signature(cls.__init__).parameters
        if "model_cls" in class_params or model_cls is not None:
            if "model_cls" in keywords:
                class_params["model_cls"] = _saved_model_cls(save, class_params.get("model_cls"), model_cls)
        cache_dir = cls._make_cache_dir(working_directory)
        try:
            if not data_manager:
                try:
                    dm_cls = resolve_manager_cls(params["data_manager_cls"]) or cls.data_manager_cls
                except ValueError as e:
                    raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE, "names no data manager of this "
                                                                            "version " + _why(e)) from e
                db_file = dm_schema.get("db_file")
                if db_file is not None:
                    problem = plain_file_name_problem(db_file)
                    if problem is not None:
                        raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE, "names the database file " + problem)
                    if manifest is not None and db_file not in manifest["files"]:
                        raise saves.damaged_save(load_dir, db_file, "is not part of the save; it is not opened")
                seq_column = dm_schema["data_params"]["seq_column"]
                if seq_column is not None and isinstance(seq_column.get("granularity"), dict):
                    func = _saved_function(save, seq_column["granularity"], function_modules)
                    seq_column["granularity"] = func
                    dm_schema.setdefault("data_params_internal", {})["seq_granularity_"] = func
                try:
                    schema = dm_cls.schema_cls(**dm_schema)
                except _SHAPE_ERRORS as e:
                    raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE,
                                             "holds no valid data manager schema " + _why(e)) from e
                data_files = [f for f in (manifest["files"] if manifest else [db_file] if db_file else [])
                              if f not in (SERVICE_PARAMS_FILE, MODEL_FILE, SAVED_ARRAYS_FILE)]
                with tempfile.TemporaryDirectory() as staging:
                    folder = save.local_folder(staging, data_files)
                    try:
                        data_manager = dm_cls.load(schema, working_directory=cache_dir, load_dir=folder)
                    except _DATA_READ_ERRORS as e:
                        raise saves.damaged_save(load_dir, db_file or "the data", "cannot be read " + _why(e)) \
                            from e
                loaded_manager = data_manager
            else:
                loaded_manager = None
            try:
                saved_tuning = class_params.pop("data_tuning_params")
                class_params.update(data_manager=data_manager, cache_dir=cache_dir)
                if "data_tuning_params" in keywords:  # the plain services take none
                    # a service built without tuning parameters saved null: it loads the same way
                    class_params["data_tuning_params"] = \
                        None if saved_tuning is None else cls._data_tuning_params_cls(**saved_tuning)
                sample_params_cls = cls._data_tuning_params_cls._sample_params_cls
                params["tree_params"] = [sample_params_cls(**item["sample_params"]) for item in params["tree_params"]]
            except _SHAPE_ERRORS as e:
                raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE, "holds invalid parameters " + _why(e)) from e
        except BaseException:
            cls._discard_load(cache_dir, locals().get("loaded_manager"))
            raise
        return params, save

    # -----------------------------------------------------------------------------------------------------------------
    # Fit road and prediction

    @typed(not_none=("tree_idx",))
    def _fit(self, tree_idx: int, model=None, model_params=None, coreset_params=None, sparse_threshold=None,
             model_fit_params=None, **params):
        if not coreset_params:
            coreset_params = self.coreset_params
        if isinstance(coreset_params, CoresetParams):
            coreset_params = coreset_params.to_dict()
        if self.is_classification:
            flag = params.get("inverse_class_weight", "empty")
            if isinstance(flag, str) and flag == "empty":
                if model is not None and getattr(model, "class_weight", None) is not None:
                    params["inverse_class_weight"] = True
                elif model_params is not None and model_params.get("class_weight", None) is not None:
                    params["inverse_class_weight"] = True
                elif coreset_params.get("class_weight", None) is not None:
                    params["inverse_class_weight"] = False
            elif flag is None:
                del params["inverse_class_weight"]
        coreset = self._get_coreset_internal(purpose="fit", tree_idx=tree_idx, **params)
        X, y, w = coreset["X"], coreset.get("y", None), coreset["w"]
        flag = False
        if hasattr(self, "fit_params"):
            refine = self.fit_params.get("refine", False)
            flag = refine if refine else self.fit_params.get("resample", False)
        encoded = self._prepare_encoded_data(X, y, w, params, model=model, calc_replacements=flag,
                                             model_params=model_params, sparse_threshold=sparse_threshold)
        model_params = encoded["model_params"]
        _, X, y, w = encoded["data"]
        preprocessing_info = encoded["preprocessing_info"]
        trained = self._fit_on_coreset(X, y, w, model=model, params=params, preprocessing_info=preprocessing_info,
                                       sparse_threshold=sparse_threshold, model_fit_params=model_fit_params,
                                       **model_params)
        self._fit_after(trained, params, preprocessing_info=preprocessing_info)
        return self.model

    def _fit_on_coreset(self, X, y, weights, model=None, **kwargs):
        """`_fit_internal` on coreset rows with the threads chosen for them (`fit_threads`): a few threads by the
        coreset's size (`fit_thread_count`), whatever the workers of the build were."""
        keywords = ("params", "preprocessing_info", "sparse_threshold", "model_fit_params")
        fit_kwargs = {k: kwargs.pop(k) for k in keywords if k in kwargs}
        threads = fit_thread_count(X.shape[0])
        with fit_threads(getattr(self, "model_cls", None), model, kwargs, threads) as model_params:
            return self._fit_internal(X, y, weights, model=model, **fit_kwargs, **model_params)

    @typed(not_none=("params",))
    def _fit_after(self, model, params: dict, preprocessing_info: dict = None):
        self.model = model
        self.preprocessing_info = preprocessing_info

    def _prepare_encoded_data(self, X, y, weights, params, model=None, calc_replacements=False, model_params=None,
                              sparse_threshold=None, **kwargs):
        """The coreset rows as the model is trained on them: here as they are (see the build and fit hooks in the
        class docstring)."""
        return {
            "data": (np.arange(len(X) if not hasattr(X, "tocsr") else X.shape[0]), X, y, weights),
            "preprocessing_info": dict(PreprocessingParams().to_dict()),
            "model_params": dict(model_params or {}),
        }

    @typed
    def _fit_internal(self, X, y, weights, model=None, params=None, preprocessing_info: dict = None,
                      sparse_threshold: float = None, model_fit_params: dict = None, **model_params):
        require_rows(X)
        if (getattr(self, "is_classification", False) and y is not None and len(y)
                and len(pd.unique(np.asarray(y).ravel())) < 2):
            label = np.asarray(y).ravel()[0]
            classes = (preprocessing_info or self.preprocessing_info or {}).get("label_classes")
            if classes is not None and isinstance(label, (int, np.integer)) and 0 <= label < len(classes):
                label = classes[label]  # the labels reach the model as their codes
            raise ValueError("The coreset holds rows of one class only (%r): a classifier needs rows of at least "
                             "two classes. Build the service with rows of two classes or more (is the target "
                             "column the right one?)" % (label.item() if isinstance(label, np.generic) else label,))
        model_params = model_params or {}
        if model is None:
            model = self.model_cls(**model_params)
        else:
            model.set_params(**model_params)
        model_fit_params = model_fit_params or {}
        model.fit(X, y, sample_weight=weights_for_fit(model, weights), **model_fit_params)
        return model

    def _require_model(self, method=None):
        """Refuse a call that needs a fitted model (``ValueError``) or a ``method`` its model lacks (``TypeError``
        naming the service, the model and what to use instead)."""
        if self.model is None:
            raise ValueError("No model: call fit first")
        if method is None or callable(getattr(self.model, method, None)):
            return
        model = type(self.model).__name__
        if method == "predict_proba":
            hint = "only classification services predict class probabilities; use predict"
        elif callable(getattr(self.model, "transform", None)):
            hint = "it transforms rows: use service.model.transform(X)"
        else:
            hint = "use the model itself (service.model)"
        raise TypeError(f"{type(self).__name__} cannot {method}: its model {model} has no {method} ({hint})")

    def _model_output(self, method, X):
        """What the model's ``method`` ("predict" or "predict_proba") gives for the encoded rows ``X``, through
        `_predict` / `_predict_proba`. No rows give an empty result of the shape and type the model gives for rows
        (a column per class, per component): the model answers for one row of zeros, and that answer is cut to
        none (most models refuse to be called on no rows, or guess the number of columns wrong)."""
        call = self._predict if method == "predict" else self._predict_proba
        if getattr(X, "ndim", 0) == 2 and X.shape[0] == 0 and (isinstance(X, np.ndarray) or hasattr(X, "tocsr")):
            if hasattr(X, "tocsr"):
                one = type(X)((1, X.shape[1]), dtype=X.dtype)
            else:
                one = np.zeros((1, X.shape[1]), dtype=X.dtype if X.dtype != object else np.float64)
            return call(one)[:0]
        try:
            return call(X)
        except ValueError as e:
            refusal = _text_in_number_column(X, (self.preprocessing_info or {}).get("feature_names_out"))
            if refusal is None:
                raise
            raise refusal from e

    def _predict(self, X):
        return self.model.predict(X)

    def _predict_proba(self, X):
        return self.model.predict_proba(X)

    # -----------------------------------------------------------------------------------------------------------------
    # Data-frame and file sources

    @typed
    def _build_from_file(self, file_path, target_file_path=None, *, reader_f=pd.read_csv,
                         reader_kwargs: dict = None, local_copy_dir: str = None, **params) -> CoresetServiceBaseT:
        return self._build_source(FileSource(file_path, target_file_path, reader_f=reader_f,
                                             reader_kwargs=reader_kwargs, local_copy_dir=local_copy_dir), **params)

    def _file_batch_rows(self):
        """Rows of each frame a parquet file is read in (see ``DataManagerBase.read_file``); None: a file is read
        whole."""
        return None

    def _prepare_datasets_from_df(self, datasets, target_datasets=None):
        datasets = self._norm_dfs(datasets)
        target_datasets = self._norm_dfs(target_datasets)
        if target_datasets is None:
            return datasets
        dp = self.data_manager.data_params
        if not dp.target:
            dp.target = TargetField("y")

        def joined():
            for frame, target in _pair_frames(datasets, target_datasets):
                values = target.iloc[:, 0] if isinstance(target, pd.DataFrame) and target.shape[1] == 1 else target
                frame[self.data_manager.data_params.target.name] = \
                    values.to_numpy() if hasattr(values, "to_numpy") else values
                yield frame

        return joined()

    def _preprocess(self, datasets, frames=False, **kwargs):
        """The lazy stream of processed datasets of a build (the data manager's ``init_and_preprocess``, which
        learns the columns from the first one) from ``datasets``: data frames or (frame, target) pairs when
        ``frames`` is true, else chunks of arrays. The one pre-processing call of the build road."""
        return self.data_manager.init_and_preprocess(datasets, **kwargs)

    def _preprocess_df(self, datasets, **kwargs):
        """`_preprocess` of data frames."""
        return self._preprocess(datasets, frames=True, **kwargs)

    def _preprocess_datasets(self, datasets, **kwargs):
        """`_preprocess` of chunks of arrays, the first one drawn at once (an empty stream is refused)."""
        return self._preprocess(_first_drawn(datasets), **kwargs)

    def _make_chunk_by_params(self, seq):
        def seq_column():
            return self.data_manager.data_params.seq_column

        sc = seq_column()
        if sc and sc.get("chunk_by") and self.chunk_by:
            raise ValueError("Both `chunk_by` and `seq_column.chunk_by` are defined. Please remove one of them.")
        sc = seq_column()
        every_build = (sc and sc.get("chunk_by") == "every_build") or \
            (isinstance(self.chunk_by, str) and self.chunk_by == "every_build")
        if every_build:
            sc = seq_column()
            fmt = sc.get("datetime_format") if sc is not None else None
            dpi = self.data_manager.data_params_internal
            current = dpi.seq_every_build
            if fmt:
                if not seq:
                    raise ValueError(
                        "When using 'every_build' chunking together with a 'datetime_format', a 'seq' must be "
                        "passed for every build call."
                    )
                if pd.to_datetime(seq, format=fmt, errors="coerce") is pd.NaT:
                    raise ValueError(
                        "Invalid 'seq' passed for 'every_build' chunking with 'granularity' defined. Expected "
                        "format: " + str(fmt) + ", value passed: " + str(seq)
                    )
                value = seq
            elif not seq and not current:
                value = 1
                user_warning("No 'sequence' defined for 'every_build' chunking. Defaulting to 'sequence' = 1.")
            elif not seq:
                try:
                    value = current + 1
                except TypeError:
                    raise TypeError("Invalid 'sequence' passed for 'every_build' chunking. Expected integer.") \
                        from None
            else:
                value = seq
            dpi.seq_every_build = value
            return "every_build"
        sc = seq_column()
        if sc and sc.get("chunk_by") is True:
            return "seq_column"
        return self.chunk_by

    def _build_from_df(self, datasets, target_datasets=None, copy=False, **params) -> CoresetServiceBaseT:
        """`_build_rows` of data frames, with their target frames when apart."""
        _check_build_params(params)
        return self._build_rows(datasets, target_datasets, frames=True, copy=copy, **params)

    def _frame_stream(self, datasets, target_datasets):
        """The stream of data frames ``datasets``, each checked as it is drawn, paired with its target frame when
        ``target_datasets`` are given (refused at once where a target is needed and none is given)."""
        if datasets is None:
            raise ValueError("There is no data to build from: `datasets` is None")
        datasets = self._norm_dfs(datasets)
        dp = self.data_manager.data_params
        target_required = bool(self.is_supervised and dp is not None and dp.target is None)
        target_datasets = self._norm_dfs(target_datasets, target_required)
        return datasets if target_datasets is None else _pair_frames(datasets, target_datasets)

    def _checked_stream(self, processed):
        """The processed datasets, each checked on its way to the tree. Rows whose target is missing or infinite
        are left out by the leaves; their number over the whole build is told in one warning at its end."""
        n = 0
        missing_targets = 0
        for dataset in processed:
            dataset = self._check_processed_dataset(dataset)
            if dataset.y is not None:
                missing_targets += len(data_helpers._get_inf_nan_indexes(dataset.y))
            yield dataset
            n += 1
        if n == 0:
            raise ValueError("There is no data to build from: the stream of data frames is empty")
        if missing_targets:
            user_warning(f"{missing_targets} rows have a missing or infinite target: they were left out of the "
                         f"build")

    def _check_processed_dataset(self, dataset):
        if self.is_supervised and dataset.y is None:
            target = self.data_manager.data_params.target
            columns = self.data_manager.features_cols
            if target is not None and target.name is not None and columns:
                # a target column named in data_params that the frame lacks: a misspelt name, most often
                near = difflib.get_close_matches(str(target.name), [str(c) for c in columns], n=1)
                raise ValueError("There is no column %r (the target column named in data_params); the frame has: "
                                 "%s.%s" % (target.name, ", ".join(map(repr, columns[:50])),
                                            " Did you mean %r?" % near[0] if near else ""))
            raise ValueError(MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE)
        if dataset.y is not None and dataset.X.shape[0] != dataset.y.shape[0]:
            raise length_mismatch("y", dataset.y.shape[0], dataset.X.shape[0])
        if dataset.sample_weight is not None and dataset.X.shape[0] != dataset.sample_weight.shape[0]:
            raise length_mismatch("sample_weight", dataset.sample_weight.shape[0], dataset.X.shape[0])
        if len(dataset.X.shape) == 2 and dataset.X.shape[0] and not dataset.X.shape[1]:
            raise ValueError(_no_features_message(self.data_manager.data_params))
        if self._numeric_coreset and isinstance(dataset.X, data_helpers.FrameRows):
            # numbers of numpy's types beside text: no dates, no text among numbers; the numbers' size is checked
            _check_feature_range(dataset.X, self.data_manager.features_cols)
        elif self._numeric_coreset and self._range_checked_by_leaves(dataset):
            pass  # plain numbers, read by the leaves they fill (see `_range_checked_by_leaves`)
        elif self._numeric_coreset:
            data_helpers.check_no_dates(dataset.X, self.data_manager.features_cols)
            floats = _float_columns(dataset.X)  # one pass over the boxed numbers serves both checks
            refuse_text_among_numbers(self.data_manager, dataset.X, floats=floats)
            _check_feature_range(dataset.X, self.data_manager.features_cols, floats=floats)
        if dataset.y is not None and self.is_supervised:
            if self.is_classification:
                if self.data_manager.data_params_internal.y_mixed_types:
                    _check_labels_order(dataset.y)
            else:
                _check_target_range(dataset.y)
        return dataset

    def _range_checked_by_leaves(self, dataset):
        """Whether the size of ``dataset``'s features is checked by the leaves its rows fill, as they are built,
        instead of here (a service whose leaves read the rows as they take them says so)."""
        return False

    # -----------------------------------------------------------------------------------------------------------------
    # Column types of processed data

    @typed
    def _set_df_dtypes(self, X: np.ndarray, cat_columns: list = None, features_out: list = None):
        dm = self.data_manager
        if features_out is None:
            features_out = [f.name for f in dm.data_params.features]
        df = pd.DataFrame(X, columns=features_out)
        bool_positions = dm.data_params_internal.bool_features_
        bool_names = [] if bool_positions is None else \
            [f.name for i, f in enumerate(dm.data_params.features) if i in bool_positions]
        # text cells make an object column, or under pandas 3 (and 2.x with string inference) a str column
        object_cols = [c for c in df.columns
                       if (df[c].dtype == object or isinstance(df[c].dtype, pd.StringDtype)) and c not in bool_names]
        for col in object_cols:
            ftype = self._get_feature_type(col)
            try:
                if ftype is None:
                    df[col] = df[col].astype(float)
                elif "int" in ftype:
                    df[col] = df[col].astype(int)
                elif "float" in ftype:
                    df[col] = df[col].astype(float)
            except (TypeError, ValueError):
                pass
        if cat_columns:
            for col in cat_columns:
                df[col] = df[col].astype("category")
        return df

    def _get_feature_type(self, feature_name):
        schema = self.data_manager.schema
        for table in (schema.data_schema, schema.dataset_schema):
            columns = table.columns if table is not None else None
            if columns is None:
                continue
            for col in columns:
                if col.name == feature_name:
                    return col.dtype if isinstance(col.dtype, str) else str(col.dtype)
        return None

    @staticmethod
    def _copy_datasets(datasets: Iterable[Iterable]) -> Iterator:
        for dataset in datasets:
            if isinstance(dataset, (list, tuple)):
                yield tuple(None if item is None else item.copy() for item in dataset)
            else:
                yield dataset.copy()

    @abc.abstractmethod
    def _build_internal(self, datasets, **build_params):
        pass

    def _build(self, datasets: Union[Iterator[tuple], tuple] = None, copy: bool = False, **params):
        """`_build_rows` of chunks of arrays."""
        _check_build_params(params)
        return self._build_rows(datasets, copy=copy, **params)

    def _build_rows(self, datasets, target_datasets=None, *, frames=False, copy=False, **params):
        """The road of every build, whatever its source (see `_build_source`): the rows normalised and checked as
        they are drawn (`_norm_datasets`, `_frame_stream`), copied when asked, pre-processed (`_preprocess`),
        checked once processed (`_checked_stream`) and handed to `_build_internal` with the build keywords,
        "chunk_by" set to the resolved rule (`_make_chunk_by_params`). A dataset is read, checked and processed
        when the build step draws it; of arrays, the first chunk is drawn before the build step starts.

        Parameters
        ----------
        datasets : iterable
            Chunks of arrays (tuples in the order of the fields of `Dataset`, or one such tuple), or data frames
            (or one frame) when ``frames`` is true.
        target_datasets : iterable of DataFrame or Series, optional
            The target of each data frame, when apart.
        frames : bool
            Whether ``datasets`` are data frames.
        copy : bool
            Copy every dataset before it is pre-processed.
        **params
            The build keywords.

        Returns
        -------
        CoresetServiceBase
            The service itself.
        """
        if not frames:
            datasets = self._norm_datasets(datasets)  # arrays that are no iterable are refused at once
        # the chunk-by rule (its sequence value stored) comes before any check of the rows
        params["chunk_by"] = self._make_chunk_by_params(params.get("seq"))
        if frames:
            datasets = self._frame_stream(datasets, target_datasets)
        if copy:
            datasets = self._copy_datasets(datasets)
        processed = self._preprocess(datasets if frames else _first_drawn(datasets), frames=frames, **params)
        self._build_internal(self._checked_stream(processed), **params)
        return self

    @changes_service
    def _build_source(self, source, **params):
        """Build from ``source`` (arrays, frames, files, Databricks queries or tensors: `veltrane.services._sources`)
        with the build keywords ``params``, checked before anything is read. Every build of a service comes here
        and takes the source's rows down one road, `_build_rows`.

        Parameters
        ----------
        source : Source
            What the rows are read from.
        **params
            The build keywords (``partial``, ``n_jobs``, ``verbose``, ``seq``, ``copy`` ...).

        Returns
        -------
        CoresetServiceBase
            The service itself.
        """
        _check_build_params(params)
        with source.opened(self, params) as (datasets, target_datasets):
            self._build_rows(datasets, target_datasets, frames=source.frames, **params)
        return self

    # -----------------------------------------------------------------------------------------------------------------
    # Names and directories

    @classmethod
    def _get_save_name(cls):
        return cls.__name__.lower()

    @classmethod
    @typed
    def _resolve_load_dir(cls, dir_path, name: str = None, store_router=StorageManager()):
        """The newest committed save of ``name`` (default: the class's save name) in ``dir_path``; the path that
        the bare name would have when there is none."""
        dir_path, name = cls._save_place(dir_path, name)
        found = saves.find_save(store_router, dir_path, name)[0]
        return found if found is not None else store_router.joinpath(dir_path, name)

    @classmethod
    def _save_place(cls, dir_path, name):
        if name is None:
            name = cls._get_save_name()
        saves.check_save_name(name)
        return (os.fspath(dir_path) if isinstance(dir_path, os.PathLike) else dir_path), name

    def _own_db_file(self, manager):
        """Give ``manager`` a database file of this service's own in the cache directory, which other services may
        share (a ``cache_dir`` argument or setting): the default file name with the service's save name and a
        random id, as in "data_<save name>_<8 hex digits>.db". Returns its path; the service removes it when it is
        collected. Beside it, a hidden lock file held while this process lives marks it as taken: files there whose
        owner died without cleaning up (a killed process) are removed first."""
        default = getattr(type(manager.schema), "default_db_file_name", manager.default_db_file_name)
        stem, suffix = os.path.splitext(default)
        path = self._cache_dir / ("%s_%s_%s%s" % (stem, self._get_save_name(), uuid.uuid4().hex[:8], suffix))
        _remove_stale_db_files(str(self._cache_dir))
        if self._cache_dir.is_dir():
            _take_lock(_db_lock_file(str(path)), str(path))
        manager.schema.db_file = str(path)
        return str(path)

    @classmethod
    def _make_cache_dir(cls, root, create=True):
        if not root:
            root = get_working_directory()
        name = "%s_%s" % (cls._get_save_name(), str(uuid.uuid4())[:8])
        path = pathlib.Path(root, CACHE_ROOT, name)
        if create:
            _remove_stale_cache_dirs(path.parent)
            for attempt in range(3):  # the cache root may be removed by a leaving service between two mkdirs
                try:
                    path.mkdir(parents=True, exist_ok=True)
                    break
                except FileNotFoundError:
                    if attempt == 2:
                        raise
            _lock_cache_dir(path)
        return path

    def _cleanup(self, remove_cache=True):
        res = self.__dict__.get("_resources")
        if res is None:
            return
        _release(res, remove_cache)
        if remove_cache:
            finalizer = self.__dict__.get("_finalizer")
            if finalizer is not None:
                finalizer.detach()

    @staticmethod
    def _convert_build_params(X, y, indices, sample_weight=None, props=None):
        """Convert parameters into a tuple([indices, X, y]) or iterator of tuple([indices, X, y]).

        Parameters
        ----------
        X : an array or an iterator of features
        y : an array or an iterator of targets
        indices : an array or an iterator of row identifiers
        sample_weight : an array or an iterator of weights
        props : an array or an iterator of row properties
        """
        X = array_input(X)  # a list of rows is one array; a list of arrays, chunks
        if data_helpers.is_dataset(X):
            return indices, X, y, sample_weight, props
        return itertools.zip_longest(
            [] if indices is None else indices,
            X,
            [] if y is None else y,
            [] if sample_weight is None else sample_weight,
            [] if props is None else props,
        )

    # -----------------------------------------------------------------------------------------------------------------
    # Cleaning samples

    @typed
    def validate_cleaning_samples_arguments(self, is_classification, size: int = None, class_size: dict = None):
        """Check and normalise the sizes asked of a cleaning-sample selection.

        Parameters
        ----------
        is_classification : bool
            Whether per-class sizes are allowed and a total size may be left out.
        size : int, optional
            Rows overall.
        class_size : dict, optional
            Rows per class label: a count, "any" or "all"; keys are converted to the target's type.

        Returns
        -------
        tuple
            (size, class_size of the counted classes, the classes marked "any" or None, the classes marked
            "all" or None).

        Raises
        ------
        ValueError
            A negative size, no size where one is needed, or class labels of another type than the target's.
        """
        return cleaning_sample_sizes(self.data_manager, is_classification, size, class_size)


def _first_drawn(datasets):
    """The stream ``datasets`` with its first item drawn now (so converted, checked and copied on the way), not
    when the build step starts; an empty stream is refused."""
    first, datasets = _drawn_ahead(datasets)
    if first is None:
        raise ValueError("There is no data to build from: the dataset stream is empty")
    return datasets


def _drawn_ahead(datasets):
    """``(first, stream)``: the first item of ``datasets``, drawn now (None when there is none), and the stream of
    the items, that one first. The stream keeps no item it has handed on (see `_popped`)."""
    datasets = iter(datasets)
    head = [next(datasets, None)]
    if head[0] is None:
        return None, datasets
    return head[0], _popped(head, datasets)


def _popped(head, rest):
    """The items of ``head`` (a list, emptied as it goes), then those of ``rest``. Items of ``head`` are popped off
    it, so the stream never keeps an item it has handed on (a chain over ``[first]`` would keep the first one until
    the whole stream is drawn)."""
    while head:
        yield head.pop(0)
    yield from rest


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
