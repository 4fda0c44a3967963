"""Estimator of lightweight k-means sensitivities for rows outside the build they come from."""

from copy import deepcopy
import warnings

import numpy as np

from veltrane._argcheck import check_type
from veltrane.core._cells import _to_python_obj
from veltrane.core.coreset.sens_kmeans import estimate_lightweight
from veltrane.core.estimator._base import (
    EstimatorSettings,
    SensitivityEstimatorBase,
    _check_dict_result,
    takes_settings,
)

__all__ = ["SensitivityEstimatorLightweight"]


class SensitivityEstimatorLightweight(SensitivityEstimatorBase):
    """Scores unseen rows against the weighted mean, weight total and distance total of a lightweight build."""

    _expected_sensitivities = ["lightweight", "lightweight_per_feature"]
    _requires_classes = False

    @takes_settings(EstimatorSettings.CONSTRUCTOR)
    def __init__(self, mu, di_sum, w_sum, settings):
        settings.check_state()
        self.mu = mu
        self.di_sum = di_sum
        self.w_sum = w_sum
        super().__init__(**settings.keywords(EstimatorSettings.CONSTRUCTOR))
        self.sampling_ratios = settings.sampling_ratios

    @property
    def per_feature(self):
        """True when ``di_sum`` holds one total per feature."""
        return isinstance(self.di_sum, (np.ndarray, list))

    @classmethod
    @takes_settings(EstimatorSettings.FROM_BUILD)
    def from_sensitivities(cls, mu, di_sum, w_sum, sensitivities, y=None, settings=None):
        """New estimator from the three summary values and a build's sensitivities (``y`` is not used)."""
        settings.check_build()
        return cls._from_build(settings, {cls._DEFAULT_CLASS: sensitivities}, mu=mu, di_sum=di_sum, w_sum=w_sum)

    @classmethod
    @takes_settings(EstimatorSettings.FROM_BUILD)
    def from_coreset(cls, coreset, sensitivities=None, y=None, settings=None):
        """New estimator from a coreset computed with a lightweight algorithm and estimation enabled."""
        settings.check_build()
        if y is not None:
            warnings.warn("y will be ignored in lightweight estimator. Provide it as class 0 in other functions")
        coreset, sensitivities, y = cls._check_before_tables(coreset=coreset, sensitivities=sensitivities, y=y)
        params = deepcopy(coreset.estimation_params_)
        return cls.from_sensitivities(
            mu=params["mu"],
            di_sum=params["di_sum"],
            w_sum=params["w_sum"],
            sensitivities=sensitivities,
            y=y,
            **settings.keywords(EstimatorSettings.FROM_BUILD),
        )

    @classmethod
    def _key_to_class(cls, data):
        """No class-keyed state of its own: lets the base restore its entries in place."""
        check_type("data", data, dict, allow_none=False)
        super()._key_to_class(data=data)
        return data

    @classmethod
    def from_dict(cls, data, as_arrays=True):
        """New estimator from its dictionary form."""
        data = cls._from_dict_checked(data, as_arrays)
        if as_arrays:
            data["mu"] = np.asarray(data["mu"])
            if isinstance(data["di_sum"], list):
                data["di_sum"] = np.asarray(data["di_sum"])
            if isinstance(data["w_sum"], list):
                data["w_sum"] = np.asarray(data["w_sum"])
        return cls(**data)

    def to_dict(self, as_lists=True, include_adjust_history=False):
        """Dictionary form: the base's entries plus "mu", "di_sum" and "w_sum" (plain values when ``as_lists``)."""
        res = super().to_dict(as_lists=as_lists, include_adjust_history=include_adjust_history)
        if as_lists:
            res["mu"] = _to_python_obj(self.mu)
            res["di_sum"] = _to_python_obj(self.di_sum)
            res["w_sum"] = _to_python_obj(self.w_sum)
        return _check_dict_result(res)

    def estimate(self, X, y=None, w=None):
        """Estimated sensitivities of the rows of ``X`` with weights ``w`` (None: ones); ``y`` is not used."""
        return estimate_lightweight(
            X, w=w, mu=self.mu, w_sum=self.w_sum, di_sum=self.di_sum, per_feature=self.per_feature
        )

    def estimate_one(self, X, y=None, w=None):
        """Estimated sensitivity of the one row ``X`` with weight ``w`` (None: 1.0)."""
        if w is None:
            w = 1.0
        return estimate_lightweight(
            X, w=w, mu=self.mu, w_sum=self.w_sum, di_sum=self.di_sum, per_feature=self.per_feature
        )[0]
