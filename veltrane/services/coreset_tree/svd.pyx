"""The coreset tree service for SVD."""

from veltrane.core.coreset import CoresetSVD
from veltrane.core.sklearn_extra import WSVD
from veltrane.services.common import CoresetParamsSVD, DataTuningParams
from veltrane.services.coreset_tree._base import CoresetTreeService
from veltrane.services.coreset_tree._family_rules import parameters_doc
from veltrane.services.coreset_tree._mixin import CoresetTreeServiceUnsupervisedMixin

__all__ = ["CoresetTreeServiceSVD"]


class CoresetTreeServiceSVD(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    """Subclass of CoresetTreeService for SVD.

    A service for creating a coreset tree for SVD (a subspace of few dimensions fitted to the rows of a matrix)
    and working with it. ``optimized_for`` is required and names the main usage of the service: "training",
    "cleaning" or both as a list.

    The service decides from ``n_instances``, ``n_classes``, ``max_memory_gb`` and the number of features
    (deduced from the data) whether to build a real tree or a single coreset over the whole dataset, and deduces
    the chunk size and the coreset size from the same values; a ``chunk_size`` or coreset size given by the user
    overrides them.

    The coreset's rows carry weights, so the model must accept sample weights. scikit-learn's SVD does not; fit
    through the service with ``WSVD`` (the default model class), which does.
    """

    __doc__ += parameters_doc(
        ["data_manager", "data_params", "data_tuning_params", "n_instances", "max_memory_gb", "optimized_for",
         "chunk_size", "chunk_by", "coreset_params", "working_directory", "cache_dir", "node_train_function",
         "node_train_function_params", "node_metadata_func", "chunk_sample_ratio", "model_cls"],
        "``WSVD``",
    )

    _coreset_cls = CoresetSVD
    _coreset_params_cls = CoresetParamsSVD
    model_cls = WSVD
    _data_tuning_params_cls = DataTuningParams
