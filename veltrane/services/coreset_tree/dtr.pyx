"""The coreset tree service for decision-tree regression (gradient-boosted trees and the like)."""

from sklearn.ensemble import GradientBoostingRegressor

from veltrane.core.coreset import CoresetDTR
from veltrane.services.common import CoresetParamsDTR, DataTuningParams
from veltrane.services.coreset_tree._base import CoresetTreeService
from veltrane.services.coreset_tree._family_rules import (
    boosting_default_doc,
    choose_model_cls,
    family_constructor,
    keep_model_cls,
    parameters_doc,
)
from veltrane.services.coreset_tree._tree_model_ops import DTMixin
from veltrane.utils import telemetry

__all__ = ["CoresetTreeServiceDTR"]


class CoresetTreeServiceDTR(DTMixin, CoresetTreeService):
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

    _is_supervised = True
    _coreset_cls = CoresetDTR
    _coreset_params_cls = CoresetParamsDTR
    _data_tuning_params_cls = DataTuningParams

    @telemetry
    @family_constructor(annotations={"coreset_params": "Union[CoresetParamsDTR, dict]"})
    def __init__(self, **keywords):
        model_cls = choose_model_cls(self, keywords, "Regressor", GradientBoostingRegressor)
        super().__init__(**keywords)
        keep_model_cls(self, model_cls)

    __doc__ += parameters_doc(
        __init__,
        boosting_default_doc("Regressor", GradientBoostingRegressor),
        coreset_params=("CoresetParamsDTR or dict, optional", "Parameters of the coreset of each node."),
    )


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
