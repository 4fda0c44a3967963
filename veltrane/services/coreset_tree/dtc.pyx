"""The coreset tree service for decision-tree classification (gradient-boosted trees and the like)."""

from sklearn.ensemble import GradientBoostingClassifier

from veltrane.core.coreset import CoresetDTC
from veltrane.core.tree import TreeOptimizedFor
from veltrane.services.common import CoresetParamsDTC, DataTuningParamsClassification
from veltrane.services.coreset_tree._base import CoresetTreeService
from veltrane.services.coreset_tree._family_rules import boosting_default_doc, choose_model_cls, parameters_doc
from veltrane.services.coreset_tree._family_rules import CLASSIFICATION_TUNING_DOC, ESTIMATION_ENCODING_DOC
from veltrane.services.coreset_tree._family_rules import construct_with_estimation, family_constructor, keep_model_cls
from veltrane.services.coreset_tree._mixin import EstimationMixin
from veltrane.services.coreset_tree._tree_model_ops import DTMixin
from veltrane.utils import telemetry

__all__ = ["CoresetTreeServiceDTC"]


class CoresetTreeServiceDTC(
    DTMixin,
    EstimationMixin,
    CoresetTreeService,
):
    """Subclass of CoresetTreeService for decision-tree classification.

    A service for creating a coreset tree for classification with decision-tree models (gradient-boosted trees
    and the like) and working with it: build, fit, grid search, validation, cleaning, save and load.
    ``optimized_for`` names the main usage of the service: "training", "cleaning" or both as a list.

    The service decides from ``n_instances``, ``n_classes``, ``max_memory_gb`` and the number of features (taken
    from the data) whether to build a real tree or a single coreset over the whole dataset, and derives the chunk
    size from them; an explicit ``chunk_size`` overrides that choice.

    The default model class is chosen when the service is constructed: XGBoost's ``XGBClassifier`` when XGBoost
    is installed, else LightGBM's ``LGBMClassifier``, else CatBoost's ``CatBoostClassifier``, else scikit-learn's
    ``GradientBoostingClassifier``.
    """

    _is_supervised = True
    _is_classification = True
    _coreset_cls = CoresetDTC
    _coreset_params_cls = CoresetParamsDTC
    _estimator_types = ["unified", "lightweight", "lightweight_per_feature"]
    _data_tuning_params_cls = DataTuningParamsClassification

    @telemetry
    @family_constructor(optimized_for=TreeOptimizedFor.training,
                        annotations={"data_tuning_params": "Union[DataTuningParamsClassification, dict]"})
    def __init__(self, *, build_w_estimation: bool = False, **keywords):
        model_cls = choose_model_cls(self, keywords, "Classifier", GradientBoostingClassifier)
        construct_with_estimation(self, super().__init__, build_w_estimation, keywords)
        keep_model_cls(self, model_cls)

    __doc__ += parameters_doc(
        __init__,
        boosting_default_doc("Classifier", GradientBoostingClassifier),
        data_tuning_params=CLASSIFICATION_TUNING_DOC,
        coreset_params=("CoresetParams or dict, optional", "Coreset algorithm parameters, for example class "
                        "weights. " + ESTIMATION_ENCODING_DOC),
    )

    def _print_model_warning(self, model, model_type="Classifier"):
        return super()._print_model_warning(model, model_type)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
