"""The coreset tree service for logistic regression."""

import os
from typing import Any, Callable, Tuple, Union

import numpy as np

from veltrane._argcheck import check_type
from veltrane.core.coreset import CoresetLG
from veltrane.core.sklearn_extra.wlogistic import ScaledLogisticRegression
from veltrane.core.tree import TreeOptimizedFor
from veltrane.data import DataParams
from veltrane.services.common import CoresetParams, CoresetParamsLG, DataTuningParamsClassification
from veltrane.services.coreset_tree._base import CoresetTreeService, DataManagerT
from veltrane.services.coreset_tree._family_rules import (
    check_build_w_estimation,
    enable_training_estimation,
    estimation_requested,
    keep_model_cls,
    ohe_data_params,
    parameters_doc,
)
from veltrane.services.coreset_tree._mixin import (
    CoresetTreeServiceClassifierMixin,
    CoresetTreeServiceSupervisedMixin,
    EstimationMixin,
)
from veltrane.utils import telemetry

__all__ = ["CoresetTreeServiceLG"]


class CoresetTreeServiceLG(
    EstimationMixin, CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin, CoresetTreeService
):
    """Subclass of CoresetTreeService for Logistic Regression.

    A service for creating a coreset tree for logistic regression and working with it. ``optimized_for`` names
    the main usage of the service: "training", "cleaning" or both as a list.

    The service decides from ``n_instances``, ``n_classes``, ``max_memory_gb`` and the number of features (taken
    from the data) whether to build a real tree or a single coreset over the whole dataset, and deduces the chunk
    size and the coreset size from the same values. Give ``chunk_size`` and ``data_tuning_params={"coreset_size":
    [...]}`` to fix them yourself.

    A class weighting is best given in the coreset parameters, for example
    ``coreset_params={"class_weight": {"a": 0.5, "b": 0.5}}``, so that the coreset is built with it.
    ``get_coreset(inverse_class_weight=True)`` (the default) then suits a classifier that still receives the
    class weighting; ``inverse_class_weight=False`` suits one that no longer does.
    """

    __doc__ += parameters_doc(
        ["data_manager", "data_params", "data_tuning_params", "n_instances", "max_memory_gb", "n_classes",
         "optimized_for", "chunk_size", "chunk_by", "coreset_params", "working_directory", "cache_dir",
         "node_train_function", "node_train_function_params", "node_metadata_func", "chunk_sample_ratio", "model_cls",
         "build_w_estimation"],
        "``ScaledLogisticRegression``: scikit-learn's ``LogisticRegression`` solved on features standardised with "
        "the weighted mean and spread of the coreset, learned at fit and folded into the coefficients",
        data_tuning_params=("DataTuningParamsClassification or dict, optional", "Data tuning information."),
        coreset_params=("CoresetParams or dict, optional", "Coreset algorithm parameters. Asking for sensitivity "
                        "estimation (``enable_estimation``) makes the categorical encoding one-hot."),
        build_w_estimation=("bool", "Build the training coresets with sensitivity estimation (the service must be "
                            "optimized for training)."),
    )

    _coreset_cls = CoresetLG
    _coreset_params_cls = CoresetParamsLG
    _data_tuning_params_cls = DataTuningParamsClassification
    model_cls = ScaledLogisticRegression
    _estimator_types = ["unified", "lightweight", "lightweight_per_feature"]

    @telemetry
    def __init__(
        self,
        *,
        data_manager: "DataManagerT" = None,
        data_params: "Union[DataParams, dict]" = None,
        data_tuning_params: "Union[DataTuningParamsClassification, dict]" = None,
        n_instances: "int" = None,
        max_memory_gb: "int" = None,
        n_classes: "int" = None,
        optimized_for: "Union[list, str]" = TreeOptimizedFor.training,
        chunk_size: "Union[dict, int]" = None,
        chunk_by: "Union[Callable, str, list]" = None,
        coreset_params: "Union[CoresetParams, dict]" = None,
        working_directory: "Union[str, os.PathLike]" = None,
        cache_dir: "Union[str, os.PathLike]" = None,
        node_train_function: "Callable[[np.ndarray, np.ndarray, np.ndarray], Any]" = None,
        node_train_function_params: "dict" = None,
        node_metadata_func: "Callable[[Tuple[np.ndarray], np.ndarray, Union[list, None]], Union[list, dict, None]]" = None,
        chunk_sample_ratio: "float" = None,
        model_cls: "Any" = None,
        build_w_estimation: "bool" = False,
    ):
        check_type("n_instances", n_instances, int)
        check_type("max_memory_gb", max_memory_gb, int)
        check_type("n_classes", n_classes, int)
        check_type("node_train_function_params", node_train_function_params, dict)
        check_type("chunk_sample_ratio", chunk_sample_ratio, float)
        check_build_w_estimation(build_w_estimation, optimized_for)
        self.build_w_estimation = build_w_estimation
        if estimation_requested(coreset_params):
            data_params = ohe_data_params(data_params)
        super().__init__(
            data_manager=data_manager,
            data_params=data_params,
            n_instances=n_instances,
            max_memory_gb=max_memory_gb,
            n_classes=n_classes,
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
        if self.build_w_estimation:
            enable_training_estimation(self)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
