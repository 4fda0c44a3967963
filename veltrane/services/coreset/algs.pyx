"""The plain (single-coreset) services, one per model family.

Each class binds the single-coreset service base to a coreset class, its parameter record and the model class
trained on the coreset. Three add behaviour: the classification services return coreset weights with the class
weights divided out, the decision-tree classification service picks its model class among the installed
gradient-boosting libraries, and the k-means service seeds ``KMeans`` by weighted k-means++ on the coreset.
"""

from typing import Iterable, Union

import numpy as np
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.cluster import KMeans

from veltrane._argcheck import check_type
from veltrane.services._service_root import DataManagerT
from veltrane.services._docblocks import fill_doc
from veltrane.core.coreset import CoresetDTC, CoresetKMeans, CoresetLG, CoresetPCA, CoresetReg, CoresetSVD
from veltrane.core.sklearn_extra import WPCA, WSVD, kmeans_plusplus_w
from veltrane.services.coreset._base import CoresetService
from veltrane.services.common import (
    CoresetParams,
    CoresetParamsDTC,
    CoresetParamsKMeans,
    CoresetParamsLG,
    CoresetParamsLR,
    CoresetParamsPCA,
    CoresetParamsSVD,
)
from veltrane.data import DataParams
from veltrane.utils import telemetry
from veltrane.services import helpers

__all__ = [
    "CoresetServiceSVD",
    "CoresetServiceClassification",
    "CoresetServiceLG",
    "CoresetServiceDTC",
    "CoresetServicePCA",
    "CoresetServiceKMeans",
    "CoresetServiceLR",
]


def _plain(value):
    return value.item() if isinstance(value, np.generic) else value


def _class_weight_by_label(class_weight, labels):
    """The class weights keyed by the labels as they stand in the data.

    A mapping that went through JSON has text keys ("1" for the label 1): such a key is matched to the label
    whose text it is, when no label equals the key itself.
    """
    known = {}
    for label in labels:
        label = _plain(label)
        known.setdefault(label, label)
    by_text = {}
    for label in known:
        by_text.setdefault(str(label), label)
    out = {}
    for key, value in class_weight.items():
        key = _plain(key)
        if key not in known and isinstance(key, str) and key in by_text:
            key = by_text[key]
        out[key] = value
    return out


@fill_doc
class CoresetServiceSVD(CoresetService):
    """Plain coreset service for SVD: one coreset of all the rows, and a ``WSVD`` fitted on it.

    {plain_service}
    """

    coreset_cls = CoresetSVD
    coreset_params_cls = CoresetParamsSVD
    model_cls = WSVD
    _is_supervised = False


@fill_doc
class CoresetServiceClassification(CoresetService):
    """Base of the plain classification services: their coreset weights can have the class weights divided out.

    {plain_service}
    """

    _is_supervised = True
    is_classification = True

    @fill_doc
    @telemetry
    def get_coreset(self, inverse_class_weight: bool = True):
        """The coreset as positions and weights.

        Parameters
        ----------
        inverse_class_weight : bool, default True
            Undo the coreset parameters' ``class_weight`` in the weights (for a classifier that still gets it).

        {plain_coreset_returns}
        """
        idxs, weights = super().get_coreset()
        params = self.coreset_params.to_dict()
        if inverse_class_weight and "class_weight" in params and params["class_weight"] is not None:
            coreset = self.coreset
            labels = coreset._decode_classes(np.asarray(coreset.y_encoded)[idxs])
            classes = coreset.classes_ if getattr(coreset, "classes_", None) is not None else labels
            class_weight = _class_weight_by_label(params["class_weight"], classes)
            factors = np.array([class_weight.get(_plain(label), 1.0) for label in labels], dtype=np.float64)
            weights = weights / factors
        return idxs, weights


@fill_doc
class CoresetServiceLG(CoresetServiceClassification):
    """Plain coreset service for logistic regression, fitting scikit-learn's ``LogisticRegression``.

    {plain_service}
    """

    coreset_cls = CoresetLG
    coreset_params_cls = CoresetParamsLG
    model_cls = LogisticRegression


@fill_doc(plain_coreset_size="""\
coreset_size : int, float or dict, default 0.05
    Rows of the coreset (an int), a share of the rows (a float in (0, 1]) or rows per class (a dict).""")
class CoresetServiceDTC(CoresetServiceClassification):
    """Plain coreset service for decision-tree classification.

    The model is the classifier of the first installed of XGBoost, LightGBM and CatBoost, else scikit-learn's
    ``GradientBoostingClassifier``.

    {plain_service}
    """

    coreset_cls = CoresetDTC
    coreset_params_cls = CoresetParamsDTC

    @telemetry
    def __init__(
            self,
            *,
            data_manager: DataManagerT = None,
            data_params: Union[DataParams, dict] = None,
            coreset_size: Union[int, dict, float] = 0.05,
            coreset_params: Union[CoresetParams, dict] = None,
            sample_all: Iterable = None,
            working_directory=None,
            cache_dir=None,
    ):
        self.model_cls = helpers.default_boosting_cls("Classifier", GradientBoostingClassifier)
        super().__init__(
            data_manager=data_manager,
            data_params=data_params,
            coreset_size=coreset_size,
            coreset_params=coreset_params,
            sample_all=sample_all,
            working_directory=working_directory,
            cache_dir=cache_dir,
        )


@fill_doc
class CoresetServicePCA(CoresetService):
    """Plain coreset service for PCA, fitting ``WPCA`` (a PCA that takes sample weights).

    {plain_service}
    """

    coreset_cls = CoresetPCA
    coreset_params_cls = CoresetParamsPCA
    model_cls = WPCA
    _is_supervised = False


@fill_doc
class CoresetServiceKMeans(CoresetService):
    """Plain coreset service for k-means, fitting scikit-learn's ``KMeans`` seeded by weighted k-means++.

    {plain_service}
    """

    coreset_cls = CoresetKMeans
    coreset_params_cls = CoresetParamsKMeans
    model_cls = KMeans
    _is_supervised = False

    def _fit_internal(self, X, y, weights, model=None, params=None, preprocessing_info: dict = None,
                      sparse_threshold: float = None, model_fit_params: dict = None, **model_params):
        check_type("preprocessing_info", preprocessing_info, dict)
        check_type("sparse_threshold", sparse_threshold, float)
        check_type("model_fit_params", model_fit_params, dict)
        n_clusters = model_params.pop("n_clusters", None)
        if n_clusters is None:
            # the given model's own number of clusters, else the one the coreset was built for
            if model is not None and getattr(model, "n_clusters", None) is not None:
                n_clusters = model.n_clusters
            else:
                n_clusters = getattr(self.coreset_params, "k", None) or CoresetParamsKMeans().k
        centers, _ = kmeans_plusplus_w(X=X, n_clusters=n_clusters, w=weights,
                                       random_state=model_params.get("random_state"))
        if model is None:
            model = self.model_cls(n_clusters=n_clusters, n_init=1, **model_params)
        model.set_params(init=centers)
        model.fit(X, y, sample_weight=weights, **(model_fit_params or {}))
        return model


@fill_doc
class CoresetServiceLR(CoresetService):
    """Plain coreset service for linear regression, fitting scikit-learn's ``LinearRegression``.

    {plain_service}
    """

    coreset_cls = CoresetReg
    coreset_params_cls = CoresetParamsLR
    model_cls = LinearRegression
    _is_supervised = True


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
