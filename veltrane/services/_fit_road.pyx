"""The fit road and prediction: a coreset of the service (`_get_coreset_internal`), encoded as the model is trained
on it (`_prepare_encoded_data`), trains the model (`_fit_internal`, on threads chosen by the coreset's size), which
the service keeps (`_fit_after`); predictions go through the fitted model.

`FitRoadMixin` is one of the concerns `CoresetServiceBase` (``_service_root``) is made of.
"""

import numpy as np
import pandas as pd

from veltrane._argcheck import typed
from veltrane.services._build.checks import _text_in_number_column, require_rows
from veltrane.services.common import CoresetParams, PreprocessingParams
from veltrane.services.helpers import fit_thread_count, fit_threads, weights_for_fit

__all__ = ["FitRoadMixin"]


class FitRoadMixin:
    """The fit road of the service base."""

    @typed(not_none=("tree_idx",))
    def _fit(self, tree_idx: int, model=None, model_params=None, coreset_params=None, sparse_threshold=None,
             model_fit_params=None, **params):
        if not coreset_params:
            coreset_params = self.coreset_params
        if isinstance(coreset_params, CoresetParams):
            coreset_params = coreset_params.to_dict()
        if self.is_classification:
            flag = params.get("inverse_class_weight", "empty")
            if isinstance(flag, str) and flag == "empty":
                if model is not None and getattr(model, "class_weight", None) is not None:
                    params["inverse_class_weight"] = True
                elif model_params is not None and model_params.get("class_weight", None) is not None:
                    params["inverse_class_weight"] = True
                elif coreset_params.get("class_weight", None) is not None:
                    params["inverse_class_weight"] = False
            elif flag is None:
                del params["inverse_class_weight"]
        coreset = self._get_coreset_internal(purpose="fit", tree_idx=tree_idx, **params)
        X, y, w = coreset["X"], coreset.get("y", None), coreset["w"]
        flag = False
        if hasattr(self, "fit_params"):
            refine = self.fit_params.get("refine", False)
            flag = refine if refine else self.fit_params.get("resample", False)
        encoded = self._prepare_encoded_data(X, y, w, params, model=model, calc_replacements=flag,
                                             model_params=model_params, sparse_threshold=sparse_threshold)
        model_params = encoded["model_params"]
        _, X, y, w = encoded["data"]
        preprocessing_info = encoded["preprocessing_info"]
        trained = self._fit_on_coreset(X, y, w, model=model, params=params, preprocessing_info=preprocessing_info,
                                       sparse_threshold=sparse_threshold, model_fit_params=model_fit_params,
                                       **model_params)
        self._fit_after(trained, params, preprocessing_info=preprocessing_info)
        return self.model

    def _fit_on_coreset(self, X, y, weights, model=None, **kwargs):
        """`_fit_internal` on coreset rows with the threads chosen for them (`fit_threads`): a few threads by the
        coreset's size (`fit_thread_count`), whatever the workers of the build were."""
        keywords = ("params", "preprocessing_info", "sparse_threshold", "model_fit_params")
        fit_kwargs = {k: kwargs.pop(k) for k in keywords if k in kwargs}
        threads = fit_thread_count(X.shape[0])
        with fit_threads(getattr(self, "model_cls", None), model, kwargs, threads) as model_params:
            return self._fit_internal(X, y, weights, model=model, **fit_kwargs, **model_params)

    @typed(not_none=("params",))
    def _fit_after(self, model, params: dict, preprocessing_info: dict = None):
        self.model = model
        self.preprocessing_info = preprocessing_info

    def _prepare_encoded_data(self, X, y, weights, params, model=None, calc_replacements=False, model_params=None,
                              sparse_threshold=None, **kwargs):
        """The coreset rows as the model is trained on them: here as they are (see the build and fit hooks in the
        class docstring)."""
        return {
            "data": (np.arange(len(X) if not hasattr(X, "tocsr") else X.shape[0]), X, y, weights),
            "preprocessing_info": dict(PreprocessingParams().to_dict()),
            "model_params": dict(model_params or {}),
        }

    @typed
    def _fit_internal(self, X, y, weights, model=None, params=None, preprocessing_info: dict = None,
                      sparse_threshold: float = None, model_fit_params: dict = None, **model_params):
        require_rows(X)
        if (getattr(self, "is_classification", False) and y is not None and len(y)
                and len(pd.unique(np.asarray(y).ravel())) < 2):
            label = np.asarray(y).ravel()[0]
            classes = (preprocessing_info or self.preprocessing_info or {}).get("label_classes")
            if classes is not None and isinstance(label, (int, np.integer)) and 0 <= label < len(classes):
                label = classes[label]  # the labels reach the model as their codes
            raise ValueError("The coreset holds rows of one class only (%r): a classifier needs rows of at least "
                             "two classes. Build the service with rows of two classes or more (is the target "
                             "column the right one?)" % (label.item() if isinstance(label, np.generic) else label,))
        model_params = model_params or {}
        if model is None:
            model = self.model_cls(**model_params)
        else:
            model.set_params(**model_params)
        model_fit_params = model_fit_params or {}
        model.fit(X, y, sample_weight=weights_for_fit(model, weights), **model_fit_params)
        return model

    def _require_model(self, method=None):
        """Refuse a call that needs a fitted model (``ValueError``) or a ``method`` its model lacks (``TypeError``
        naming the service, the model and what to use instead)."""
        if self.model is None:
            raise ValueError("No model: call fit first")
        if method is None or callable(getattr(self.model, method, None)):
            return
        model = type(self.model).__name__
        if method == "predict_proba":
            hint = "only classification services predict class probabilities; use predict"
        elif callable(getattr(self.model, "transform", None)):
            hint = "it transforms rows: use service.model.transform(X)"
        else:
            hint = "use the model itself (service.model)"
        raise TypeError(f"{type(self).__name__} cannot {method}: its model {model} has no {method} ({hint})")

    def _model_output(self, method, X):
        """What the model's ``method`` ("predict" or "predict_proba") gives for the encoded rows ``X``, through
        `_predict` / `_predict_proba`. No rows give an empty result of the shape and type the model gives for rows
        (a column per class, per component): the model answers for one row of zeros, and that answer is cut to
        none (most models refuse to be called on no rows, or guess the number of columns wrong)."""
        call = self._predict if method == "predict" else self._predict_proba
        if getattr(X, "ndim", 0) == 2 and X.shape[0] == 0 and (isinstance(X, np.ndarray) or hasattr(X, "tocsr")):
            if hasattr(X, "tocsr"):
                one = type(X)((1, X.shape[1]), dtype=X.dtype)
            else:
                one = np.zeros((1, X.shape[1]), dtype=X.dtype if X.dtype != object else np.float64)
            return call(one)[:0]
        try:
            return call(X)
        except ValueError as e:
            refusal = _text_in_number_column(X, (self.preprocessing_info or {}).get("feature_names_out"))
            if refusal is None:
                raise
            raise refusal from e

    def _predict(self, X):
        return self.model.predict(X)

    def _predict_proba(self, X):
        return self.model.predict_proba(X)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
