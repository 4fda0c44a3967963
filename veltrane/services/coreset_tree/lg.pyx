"""The coreset tree service for logistic regression."""

from veltrane.core.coreset import CoresetLG
from veltrane.core.sklearn_extra.wlogistic import ScaledLogisticRegression
from veltrane.core.tree import TreeOptimizedFor
from veltrane.services.common import CoresetParamsLG, DataTuningParamsClassification
from veltrane.services.coreset_tree._base import CoresetTreeService
from veltrane.services.coreset_tree._family_rules import construct_with_estimation, family_constructor, keep_model_cls
from veltrane.services.coreset_tree._family_rules import CLASSIFICATION_TUNING_DOC, ESTIMATION_ENCODING_DOC
from veltrane.services.coreset_tree._family_rules import parameters_doc
from veltrane.services.coreset_tree._mixin import EstimationMixin
from veltrane.utils import telemetry

__all__ = ["CoresetTreeServiceLG"]


class CoresetTreeServiceLG(EstimationMixin, CoresetTreeService):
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

    _is_supervised = True
    _is_classification = True
    _coreset_cls = CoresetLG
    _coreset_params_cls = CoresetParamsLG
    _data_tuning_params_cls = DataTuningParamsClassification
    model_cls = ScaledLogisticRegression
    _estimator_types = ["unified", "lightweight", "lightweight_per_feature"]

    @telemetry
    @family_constructor(optimized_for=TreeOptimizedFor.training,
                        annotations={"data_tuning_params": "Union[DataTuningParamsClassification, dict]",
                                     "chunk_size": "Union[dict, int]"})
    def __init__(self, *, build_w_estimation: bool = False, **keywords):
        construct_with_estimation(self, super().__init__, build_w_estimation, keywords)
        keep_model_cls(self, keywords["model_cls"])

    __doc__ += parameters_doc(
        __init__,
        "``ScaledLogisticRegression``: scikit-learn's ``LogisticRegression`` solved on features standardised with "
        "the weighted mean and spread of the coreset, learned at fit and folded into the coefficients",
        data_tuning_params=CLASSIFICATION_TUNING_DOC,
        coreset_params=("CoresetParams or dict, optional", "Coreset algorithm parameters. " + ESTIMATION_ENCODING_DOC),
    )


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
