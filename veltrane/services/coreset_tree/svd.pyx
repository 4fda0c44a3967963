"""The coreset tree service for SVD."""

import numpy as np

from veltrane.core.coreset import CoresetSVD
from veltrane.core.sklearn_extra import WSVD
from veltrane.services.common import CoresetParamsSVD, DataTuningParams
from veltrane.services.coreset_tree._base import CoresetTreeService
from veltrane.services.coreset_tree._family_rules import parameters_doc
from veltrane.services.coreset_tree._mixin import CoresetTreeServiceUnsupervisedMixin

__all__ = ["CoresetTreeServiceSVD"]


def _as_numbers(X, names):
    """The encoded rows ``X`` (an object matrix) as numbers: flags as 0 and 1. A column holding anything else is
    refused, by its name in ``names`` (its position where they are not known)."""
    try:
        return X.astype(np.float64)
    except (TypeError, ValueError):
        pass
    for j in range(X.shape[1]):
        try:
            X[:, j].astype(np.float64)
        except (TypeError, ValueError):
            name = names[j] if names is not None and j < len(names) else j
            value = next((v for v in X[:, j] if not isinstance(v, (int, float, bool, np.number, np.bool_))), None)
            raise ValueError(f"SVD fits numbers: the column {name!r} holds {value!r}, which is no number (give it "
                             f"as numbers, or leave it out of the features)") from None
    return X.astype(np.float64)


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
        CoresetTreeService.__init__,
        "``WSVD``",
        n_classes=("int, optional", "Not used: an SVD has no classes (the keyword is shared by every tree service)."),
    )

    _coreset_cls = CoresetSVD
    _coreset_params_cls = CoresetParamsSVD
    model_cls = WSVD
    _data_tuning_params_cls = DataTuningParams

    def _fit_internal(self, X, y, weights, model=None, params=None, preprocessing_info=None, **kwargs):
        # a column of flags among missing cells is no column of flags for the pre-processing: its rows come as an
        # object matrix of flags and the numbers that replaced the missing ones
        if not hasattr(X, "tocsr") and getattr(X, "dtype", None) == object:
            info = preprocessing_info or {}
            names = info.get("feature_names_out")
            if names is None:
                names = [f.name for f in (self.data_manager.data_params.features or [])]
            X = _as_numbers(X, list(names))
        return super()._fit_internal(X, y, weights, model=model, params=params,
                                     preprocessing_info=preprocessing_info, **kwargs)
