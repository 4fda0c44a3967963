"""Type stub of the compiled module ``veltrane.services._service_root``: its public names and signatures."""

import os
from abc import ABC
from typing import Any
from typing import Callable
from typing import Optional
from typing import TypeVar
from typing import Union
from veltrane.data.common import DataParams
from veltrane.data.manager import DataManagerT as DataManagerT
from veltrane.services._build.road import BuildRoadMixin
from veltrane.services._fit_road import FitRoadMixin
from veltrane.services._save_road import SaveRoadMixin
from veltrane.services.common import CoresetParams
from veltrane.services.common import DataTuningParams

class CoresetServiceBase(BuildRoadMixin, FitRoadMixin, SaveRoadMixin, ABC):
    chunk_by: Any
    coreset_params: Any
    create_cache_dir: bool
    data_manager_cls: Any
    model: Any
    model_cls: Any
    params: Any
    service_params: Any
    store_router: Any
    def __init__(self, *, data_manager: Optional[DataManagerT] = None, data_params: Union[DataParams, dict, None] = None, data_tuning_params: Union[DataTuningParams, dict], coreset_params: Union[CoresetParams, dict, None] = None, working_directory: Union[str, os.PathLike, None] = None, cache_dir: Union[str, os.PathLike, None] = None, chunk_by: Union[Callable, str, list, None] = None) -> None: ...
    @property
    def coreset_cls(self) -> Any: ...
    @property
    def coreset_params_cls(self) -> Any: ...
    @property
    def data_manager(self) -> Any: ...
    @data_manager.setter
    def data_manager(self, value: Any) -> None: ...
    @property
    def is_classification(self) -> Any: ...
    @property
    def is_supervised(self) -> Any: ...
    @property
    def sample_all(self) -> Any: ...
    def validate_cleaning_samples_arguments(self, is_classification: bool, size: Optional[int] = None, class_size: Optional[dict] = None) -> tuple: ...
    @property
    def working_directory(self) -> Any: ...

CoresetServiceBaseT = TypeVar('CoresetServiceBaseT')

DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE: Any

DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE: Any

MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE: Any
