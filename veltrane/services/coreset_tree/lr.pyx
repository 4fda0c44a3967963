"""The coreset tree service for linear regression."""

import os
from typing import Any, Callable, Tuple, Union

import numpy as np
from veltrane._argcheck import check_type
from veltrane.core.coreset import CoresetReg
from veltrane.core.sklearn_extra.rowwise import RowwiseLinearRegression
from veltrane.data import DataParams
from veltrane.services.common import CoresetParamsLR, DataTuningParams
from veltrane.services.coreset_tree._base import CoresetTreeService, DataManagerT
from veltrane.services.coreset_tree._family_rules import keep_model_cls, parameters_doc
from veltrane.services.coreset_tree._mixin import CoresetTreeServiceSupervisedMixin
from veltrane.utils import telemetry

__all__ = ["CoresetTreeServiceLR"]


class CoresetTreeServiceLR(CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    """Subclass of CoresetTreeService for Linear Regression.

    A service for creating a coreset tree for linear regression and working with it. ``optimized_for`` is
    required and names the main usage of the service: "training", "cleaning" or both as a list.

    The service decides from ``n_instances``, ``max_memory_gb`` and the number of features (deduced from the data)
    whether to build a real tree or a single coreset over the whole dataset, and deduces the chunk size and the
    coreset size from the same values; a ``chunk_size`` or coreset size given by the user overrides them.
    """

    __doc__ += parameters_doc(
        ["data_manager", "data_params", "data_tuning_params", "n_instances", "max_memory_gb", "optimized_for",
         "chunk_size", "chunk_by", "coreset_params", "working_directory", "cache_dir", "node_train_function",
         "node_train_function_params", "node_metadata_func", "chunk_sample_ratio", "model_cls"],
        "scikit-learn's ``LinearRegression``",
    )

    _coreset_cls = CoresetReg
    _coreset_params_cls = CoresetParamsLR
    model_cls = RowwiseLinearRegression
    _data_tuning_params_cls = DataTuningParams

    @telemetry
    def __init__(
        self,
        *,
        data_manager: "DataManagerT" = None,
        data_params: "Union[DataParams, dict]" = None,
        data_tuning_params: "Union[DataTuningParams, dict]" = None,
        n_instances: "int" = None,
        max_memory_gb: "int" = None,
        optimized_for: "Union[list, str]",
        chunk_size: "Union[dict, int]" = None,
        chunk_by: "Union[Callable, str, list]" = None,
        coreset_params: "Union[CoresetParamsLR, dict]" = None,
        working_directory: "Union[str, os.PathLike]" = None,
        cache_dir: "Union[str, os.PathLike]" = None,
        node_train_function: "Callable[[np.ndarray, np.ndarray, np.ndarray], Any]" = None,
        node_train_function_params: "dict" = None,
        node_metadata_func: "Callable[[Tuple[np.ndarray], np.ndarray, Union[list, None]], Union[list, dict, None]]" = None,
        chunk_sample_ratio: "float" = None,
        model_cls: "Any" = None,
    ):
        check_type("n_instances", n_instances, int)
        check_type("max_memory_gb", max_memory_gb, int)
        check_type("node_train_function_params", node_train_function_params, dict)
        check_type("chunk_sample_ratio", chunk_sample_ratio, float)
        super().__init__(
            data_manager=data_manager,
            data_params=data_params,
            n_instances=n_instances,
            max_memory_gb=max_memory_gb,
            optimized_for=optimized_for,
            chunk_size=chunk_size,
            chunk_by=chunk_by,
            data_tuning_params=data_tuning_params,
            coreset_params=coreset_params,
            working_directory=working_directory,
            cache_dir=cache_dir,
            node_train_function=node_train_function,
            node_train_function_params=node_train_function_params,
            node_metadata_func=node_metadata_func,
            chunk_sample_ratio=chunk_sample_ratio,
            model_cls=model_cls,
        )
        keep_model_cls(self, model_cls)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
