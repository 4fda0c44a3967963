"""Estimator of lightweight k-means sensitivities for rows outside the build they come from."""

from copy import deepcopy
import warnings

import numpy as np
from numpy.random import Generator

from veltrane._argcheck import check_type
from veltrane.core.array_ops import _to_python_obj
from veltrane.core.coreset._base import CoresetBase
from veltrane.core.coreset.sens_kmeans import estimate_lightweight
from veltrane.core.estimator._base import SensitivityEstimatorBase
from veltrane.core.estimator.unified import _check_dict_result

__all__ = ["SensitivityEstimatorLightweight"]


class SensitivityEstimatorLightweight(SensitivityEstimatorBase):
    """Scores unseen rows against the weighted mean, weight total and distance total of a lightweight build."""

    _expected_sensitivities = ["lightweight", "lightweight_per_feature"]
    _requires_classes = False

    def __init__(
        self,
        mu,
        di_sum,
        w_sum,
        sampling_ratios,
        history=None,
        sliding_window_size=None,
        adjust_threshold=1000000,
        auto_adjust=True,
        adjustment_strength=0.1,
        adjust_history=None,
        random_state=None,
    ):
        adjustment_strength = float(adjustment_strength)
        self._check_state_args(sampling_ratios, history, sliding_window_size, adjust_threshold, adjust_history)
        self.mu = mu
        self.di_sum = di_sum
        self.w_sum = w_sum
        super().__init__(
            sampling_ratios=sampling_ratios,
            history=history,
            sliding_window_size=sliding_window_size,
            adjust_threshold=adjust_threshold,
            auto_adjust=auto_adjust,
            adjustment_strength=adjustment_strength,
            adjust_history=adjust_history,
            random_state=random_state,
        )
        self.sampling_ratios = sampling_ratios

    @property
    def per_feature(self):
        """True when ``di_sum`` holds one total per feature."""
        return isinstance(self.di_sum, (np.ndarray, list))

    @classmethod
    def from_sensitivities(
        cls,
        mu,
        di_sum,
        w_sum,
        sensitivities,
        y=None,
        percent=1,
        percent_step=0.1,
        percent_n_steps=5,
        sliding_window_size=None,
        adjust_threshold=1000000,
        auto_adjust=True,
        adjustment_strength=0.1,
        random_state=None,
    ):
        """New estimator from the three summary values and a build's sensitivities (``y`` is not used)."""
        percent_step = float(percent_step)
        adjustment_strength = float(adjustment_strength)
        cls._check_build_args(percent_n_steps, sliding_window_size, adjust_threshold)
        table = cls._tables_from_sensitivities(
            sensitivities_dict={cls._DEFAULT_CLASS: sensitivities},
            percent=percent,
            percent_step=percent_step,
            percent_n_steps=percent_n_steps,
            random_state=random_state,
            requires_classes=cls._requires_classes,
        )
        return cls(
            mu=mu,
            di_sum=di_sum,
            w_sum=w_sum,
            sampling_ratios=table,
            auto_adjust=auto_adjust,
            adjust_threshold=adjust_threshold,
            adjustment_strength=adjustment_strength,
            sliding_window_size=sliding_window_size,
            random_state=random_state,
        )

    @classmethod
    def from_coreset(
        cls,
        coreset,
        sensitivities=None,
        y=None,
        percent=1,
        percent_step=0.1,
        percent_n_steps=5,
        sliding_window_size=None,
        adjust_threshold=1000000,
        auto_adjust=True,
        adjustment_strength=0.1,
        random_state=None,
    ):
        """New estimator from a coreset computed with a lightweight algorithm and estimation enabled."""
        percent_step = float(percent_step)
        adjustment_strength = float(adjustment_strength)
        cls._check_build_args(percent_n_steps, sliding_window_size, adjust_threshold)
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
            percent=percent,
            percent_step=percent_step,
            percent_n_steps=percent_n_steps,
            sliding_window_size=sliding_window_size,
            adjust_threshold=adjust_threshold,
            auto_adjust=auto_adjust,
            adjustment_strength=adjustment_strength,
            random_state=random_state,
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
        check_type("data", data, dict, allow_none=False)
        if as_arrays:
            data = _check_dict_result(cls._to_arrays_dict(data=data))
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
