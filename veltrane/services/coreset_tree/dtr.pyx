"""The coreset tree service for decision-tree regression (gradient-boosted trees and the like)."""

import os
from typing import Any, Callable, Tuple, Union

import numpy as np
from sklearn.ensemble import GradientBoostingRegressor

from veltrane._argcheck import check_type
from veltrane.core.coreset import CoresetDTR
from veltrane.data import DataParams
from veltrane.services.common import CoresetParams, CoresetParamsDTR, DataTuningParams
from veltrane.services.coreset_tree._base import CoresetTreeService, DataManagerT
from veltrane.services.coreset_tree._family_rules import choose_model_cls, keep_model_cls, parameters_doc
from veltrane.services.coreset_tree._mixin import CoresetTreeServiceSupervisedMixin
from veltrane.services.coreset_tree._tree_model_ops import DTMixin
from veltrane.utils import telemetry

__all__ = ["CoresetTreeServiceDTR"]


class CoresetTreeServiceDTR(DTMixin, CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    """Subclass of CoresetTreeService for decision-tree regression.

    A service for creating a coreset tree for regression with decision-tree models (gradient-boosted trees and
    the like) and working with it: build, fit, grid search, validation, cleaning, save and load.
    ``optimized_for`` is required and names the main usage of the service: "training", "cleaning" or both as a
    list.

    The service decides from ``n_instances``, ``n_classes``, ``max_memory_gb`` and the number of features (taken
    from the data) whether to build a real tree or a single coreset over the whole dataset, and derives the chunk
    size from them; an explicit ``chunk_size`` overrides that choice.

    The default model class is chosen when the service is constructed: XGBoost's ``XGBRegressor`` when XGBoost is
    installed, else LightGBM's ``LGBMRegressor``, else CatBoost's ``CatBoostRegressor``, else scikit-learn's
    ``GradientBoostingRegressor``.
    """

    __doc__ += parameters_doc(
        ["data_manager", "data_params", "data_tuning_params", "n_instances", "max_memory_gb", "n_classes",
         "optimized_for", "chunk_size", "chunk_by", "coreset_params", "working_directory", "cache_dir",
         "node_train_function", "node_train_function_params", "node_metadata_func", "chunk_sample_ratio",
         "model_cls"],
        "the first installed of ``XGBRegressor``, ``LGBMRegressor`` and ``CatBoostRegressor``, else "
        "``GradientBoostingRegressor``",
        coreset_params=("CoresetParamsDTR or dict, optional", "Parameters of the coreset of each node."),
    )

    _coreset_cls = CoresetDTR
    _coreset_params_cls = CoresetParamsDTR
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
        n_classes: "int" = None,
        optimized_for: "Union[list, str]",
        chunk_size: "int" = None,
        chunk_by: "Union[Callable, str, list]" = None,
        coreset_params: "Union[CoresetParamsDTR, dict]" = None,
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
        check_type("n_classes", n_classes, int)
        check_type("chunk_size", chunk_size, int)
        check_type("node_train_function_params", node_train_function_params, dict)
        check_type("chunk_sample_ratio", chunk_sample_ratio, float)
        choose_model_cls(self, model_cls, "Regressor", GradientBoostingRegressor)
        super().__init__(
            data_manager=data_manager,
            data_params=data_params,
            data_tuning_params=data_tuning_params,
            n_instances=n_instances,
            max_memory_gb=max_memory_gb,
            n_classes=n_classes,
            optimized_for=optimized_for,
            chunk_size=chunk_size,
            chunk_by=chunk_by,
            coreset_params=coreset_params,
            working_directory=working_directory,
            cache_dir=cache_dir,
            node_train_function=node_train_function,
            node_train_function_params=node_train_function_params,
            node_metadata_func=node_metadata_func,
            chunk_sample_ratio=chunk_sample_ratio,
            model_cls=None,  # the class chosen above stays the service's
        )
        keep_model_cls(self, model_cls)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
