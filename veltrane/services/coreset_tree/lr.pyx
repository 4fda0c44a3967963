"""The coreset tree service for linear regression."""

from veltrane.core.coreset import CoresetReg
from veltrane.core.sklearn_extra.rowwise import RowwiseLinearRegression
from veltrane.services.common import CoresetParamsLR, DataTuningParams
from veltrane.services.coreset_tree._base import CoresetTreeService
from veltrane.services.coreset_tree._family_rules import family_constructor, keep_model_cls, parameters_doc
from veltrane.utils import telemetry

__all__ = ["CoresetTreeServiceLR"]


class CoresetTreeServiceLR(CoresetTreeService):
    """Subclass of CoresetTreeService for Linear Regression.

    A service for creating a coreset tree for linear regression and working with it. ``optimized_for`` is
    required and names the main usage of the service: "training", "cleaning" or both as a list.

    The service decides from ``n_instances``, ``max_memory_gb`` and the number of features (deduced from the data)
    whether to build a real tree or a single coreset over the whole dataset, and deduces the chunk size and the
    coreset size from the same values; a ``chunk_size`` or coreset size given by the user overrides them.
    """

    _is_supervised = True
    _coreset_cls = CoresetReg
    _coreset_params_cls = CoresetParamsLR
    model_cls = RowwiseLinearRegression
    _data_tuning_params_cls = DataTuningParams

    @telemetry
    @family_constructor(without=("n_classes",), annotations={"chunk_size": "Union[dict, int]",
                                                             "coreset_params": "Union[CoresetParamsLR, dict]"})
    def __init__(self, **keywords):
        super().__init__(**keywords)
        keep_model_cls(self, keywords["model_cls"])

    __doc__ += parameters_doc(__init__, "scikit-learn's ``LinearRegression``")


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
