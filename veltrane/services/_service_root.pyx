"""The base of every coreset service: its construction and the resources it owns, and the concerns it is made of.

`CoresetServiceBase` sits below the public service bases (`CoresetTreeService`, `CoresetService`). Here it
constructs a service (working and cache directories, the data manager, the storage router) and frees its data
manager and its own cache directory when it is collected. Each other concern is a module of its own:

- ``_build``: the build, one package: the build road (``_build.road``: every source down one road, `run_build`, to
  `_build_internal`, the build step of the service, and the chunk-by rule); ``_build.datasets`` holds its steps that
  normalise every kind of input into lazy, single-pass streams of checked datasets, ``_build.checks`` the refusals
  of inputs the build road makes, and the sizes of cleaning samples;
- ``_fit_road``: the model class trained on a coreset (`_fit`), and predictions;
- ``_save_road``: a service saved into a directory and loaded back;
- ``_cache_dirs``: the locks, release and stale removal of cache directories and database files;
- ``_column_types``: the column types of processed data.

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
import os
import pathlib
import weakref
from typing import Callable, TypeVar, Union

import numpy as np

from veltrane._argcheck import typed
from veltrane._saves.form import default_save_name
from veltrane.configuration import VeltraneConfiguration
from veltrane.data import DefaultDataManager
from veltrane.data.common import DataParams
from veltrane.data.manager import DataManagerT
from veltrane.data.sql import DataManagerSqlite
from veltrane.data.storage.store_router import StorageManager
from veltrane.data.utils import get_working_directory
from veltrane.services._build.road import BuildRoadMixin
from veltrane.services._cache_dirs import _release, _Resources, new_cache_dir, own_db_file
from veltrane.services._column_types import feature_type, typed_frame
from veltrane.services._fit_road import FitRoadMixin
from veltrane.services._build.checks import (
    DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE,
    DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE,
    MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE,
    cleaning_sample_sizes,
)
from veltrane.services._save_road import SaveRoadMixin
from veltrane.services.common import CoresetParams, DataTuningParams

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


class CoresetServiceBase(BuildRoadMixin, FitRoadMixin, SaveRoadMixin, abc.ABC):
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
        through the one road `run_build` of ``_build.road``) and the build keywords ("partial", "n_jobs",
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

    The public builds of the services call the roads of the base, one for each kind of source: `_build` (chunks
    of arrays), `_build_from_df`, `_build_from_file`, `_build_from_databricks` and the tensor roads. Each runs
    `run_build`, the one build road. The steps of a build a kind of service takes its own way (the context it runs
    in, the pre-processing, the pieces a file is read in, the check of a processed dataset) are those of the road
    object of its class ``_road_cls``: `BuildRoad` of ``_build.road`` here, `TreeBuildRoad` of
    ``_build.tree`` for `CoresetTreeService` (which undoes a build that fails part-way, cuts the rows
    into chunks' pieces and refuses row identifiers given twice). Each build makes one road, which holds that
    build's state.

    The steps around them have a plain default here that a service may extend (calling the base's, except
    ``_predict``, which it replaces):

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
                    res.db_file = own_db_file(self._cache_dir, data_manager, self._get_save_name())
                data_manager.set_working_directory(self._cache_dir)
            else:
                data_manager = self._get_default_manager()(working_directory=self._cache_dir)
                if shared and hasattr(data_manager.schema, "db_file") and not _in_memory(data_manager):
                    res.db_file = own_db_file(self._cache_dir, data_manager, self._get_save_name())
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
            from veltrane.data.hdf5 import DataManagerHDF5  # PyTables and h5py load when a service uses them

            return DataManagerHDF5
        return cls.data_manager_cls

    @abc.abstractmethod
    def _get_coreset_internal(self, **params):
        pass

    @abc.abstractmethod
    def _build_internal(self, datasets, **build_params):
        pass

    # -----------------------------------------------------------------------------------------------------------------
    # Column types of processed data (``_column_types``)

    @typed
    def _set_df_dtypes(self, X: np.ndarray, cat_columns: list = None, features_out: list = None):
        """The processed rows ``X`` as a data frame whose columns take the types the data manager recorded."""
        return typed_frame(self.data_manager, X, cat_columns, features_out)

    def _get_feature_type(self, feature_name):
        """The type the data manager recorded for the feature ``feature_name`` (as text), or None."""
        return feature_type(self.data_manager.schema, feature_name)

    # -----------------------------------------------------------------------------------------------------------------
    # Names and directories (``_cache_dirs``)

    @classmethod
    def _get_save_name(cls):
        return default_save_name(cls)

    @classmethod
    def _make_cache_dir(cls, root, create=True):
        """A new cache directory of the service under ``root`` (default: the working directory), made and locked
        with ``create``."""
        return new_cache_dir(root or get_working_directory(), cls._get_save_name(), create)

    def _cleanup(self, remove_cache=True):
        res = self.__dict__.get("_resources")
        if res is None:
            return
        _release(res, remove_cache)
        if remove_cache:
            finalizer = self.__dict__.get("_finalizer")
            if finalizer is not None:
                finalizer.detach()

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


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
