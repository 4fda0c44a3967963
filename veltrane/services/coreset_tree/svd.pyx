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

    __doc__ += parameters_doc(CoresetTreeService.__init__, "``WSVD``", skip=("n_classes",))

    _coreset_cls = CoresetSVD
    _coreset_params_cls = CoresetParamsSVD
    model_cls = WSVD
    _data_tuning_params_cls = DataTuningParams
