"""Estimator of unified sensitivities for rows outside the build they come from."""

from copy import deepcopy

import numpy as np
from numpy.random import Generator

from veltrane._argcheck import check_type
from veltrane.core.array_ops import _to_python_obj, group_by_label
from veltrane.core.coreset._base import CoresetBase
from veltrane.core.coreset.sens_lg import estimate_unified, estimate_unified_one
from veltrane.core.estimator._base import SensitivityEstimatorBase

__all__ = ["SensitivityEstimatorUnified"]


def _check_dict_result(res):
    if res is not None and type(res) is not dict:
        raise TypeError("Expected %s, got %.200s" % ("dict", type(res).__name__))
    return res


class SensitivityEstimatorUnified(SensitivityEstimatorBase):
    """Scores unseen rows from the per-class inverse bases ("D_inv") and weight totals of a unified build."""

    _expected_sensitivities = ["unified"]
    _requires_classes = True

    def __init__(
        self,
        d,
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
        check_type("d", d, dict, allow_none=False)
        self._check_state_args(sampling_ratios, history, sliding_window_size, adjust_threshold, adjust_history)
        self.d = d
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

    @classmethod
    def from_sensitivities(
        cls,
        d,
        sensitivities,
        y,
        percent=1,
        percent_step=0.1,
        percent_n_steps=5,
        sliding_window_size=None,
        adjust_threshold=1000000,
        auto_adjust=True,
        adjustment_strength=0.1,
        random_state=None,
    ):
        """New estimator from the per-class state ``d`` and a build's sensitivities with their labels."""
        percent_step = float(percent_step)
        adjustment_strength = float(adjustment_strength)
        check_type("d", d, dict, allow_none=False)
        cls._check_build_args(percent_n_steps, sliding_window_size, adjust_threshold)
        grouped = group_by_label(sensitivities, labels=y)
        table = cls._tables_from_sensitivities(
            sensitivities_dict=grouped,
            percent=percent,
            percent_step=percent_step,
            percent_n_steps=percent_n_steps,
            random_state=random_state,
            requires_classes=cls._requires_classes,
        )
        return cls(
            d=d,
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
        """New estimator from a coreset computed with the unified algorithm and estimation enabled."""
        percent_step = float(percent_step)
        adjustment_strength = float(adjustment_strength)
        cls._check_build_args(percent_n_steps, sliding_window_size, adjust_threshold)
        coreset, sensitivities, y = cls._check_before_tables(coreset=coreset, sensitivities=sensitivities, y=y)
        d = deepcopy(coreset.estimation_params_)
        for class_state in d.values():
            del class_state["D"]
        return cls.from_sensitivities(
            d=d,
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
        """Give the keys of "d" back the label types listed under the table's "classes" (in place)."""
        check_type("data", data, dict, allow_none=False)
        super()._key_to_class(data=data)
        d = data["d"]
        for key in list(d.keys()):
            classes = data["sampling_ratios"]["classes"]
            label = cls._restore_label(key, classes)
            if label is not key:
                d[label] = d.pop(key)
        return data

    @classmethod
    def from_dict(cls, data, as_arrays=True):
        """New estimator from its dictionary form (as :meth:`to_dict` gives it, possibly through JSON)."""
        check_type("data", data, dict, allow_none=False)
        if as_arrays:
            data = _check_dict_result(cls._to_arrays_dict(data=data))
            for label in data["sampling_ratios"]["classes"]:
                data["d"][label]["D_inv"] = np.array(data["d"][label]["D_inv"])
        return cls(**data)

    def to_dict(self, as_lists=True, include_adjust_history=False):
        """Dictionary form: the base's entries plus "d" (nested lists when ``as_lists``)."""
        res = _check_dict_result(
            super().to_dict(as_lists=as_lists, include_adjust_history=include_adjust_history)
        )
        if as_lists:
            res["d"] = _to_python_obj(deepcopy(self.d))
        return res

    def estimate(self, X, y, w=None):
        """Estimated sensitivities of the rows of ``X`` with labels ``y`` and weights ``w`` (None: ones)."""
        return estimate_unified(X, y, d_dict=self.d, w=w)

    def estimate_one(self, X, y, w=None):
        """Estimated sensitivity of one row ``X`` with label ``y`` and weight ``w`` (None: 1)."""
        return estimate_unified_one(X, y, d_dict=self.d, w=1 if w is None else w)
