"""Estimator of unified sensitivities for rows outside the build they come from."""

from copy import deepcopy

import numpy as np

from veltrane._argcheck import check_type
from veltrane.core._cells import _to_python_obj
from veltrane.core._factorize import group_by_label
from veltrane.core.coreset.sens_lg import estimate_unified, estimate_unified_one
from veltrane.core.estimator._base import (
    EstimatorSettings,
    SensitivityEstimatorBase,
    _check_dict_result,
    takes_settings,
)

__all__ = ["SensitivityEstimatorUnified"]


class SensitivityEstimatorUnified(SensitivityEstimatorBase):
    """Scores unseen rows from the per-class inverse bases ("D_inv") and weight totals of a unified build."""

    _expected_sensitivities = ["unified"]
    _requires_classes = True

    @takes_settings(EstimatorSettings.CONSTRUCTOR)
    def __init__(self, d, settings):
        check_type("d", d, dict, allow_none=False)
        settings.check_state()
        self.d = d
        super().__init__(**settings.keywords(EstimatorSettings.CONSTRUCTOR))
        self.sampling_ratios = settings.sampling_ratios

    @classmethod
    @takes_settings(EstimatorSettings.FROM_BUILD)
    def from_sensitivities(cls, d, sensitivities, y, settings):
        """New estimator from the per-class state ``d`` and a build's sensitivities with their labels."""
        check_type("d", d, dict, allow_none=False)
        settings.check_build()
        return cls._from_build(settings, group_by_label(sensitivities, labels=y), d=d)

    @classmethod
    @takes_settings(EstimatorSettings.FROM_BUILD)
    def from_coreset(cls, coreset, sensitivities=None, y=None, settings=None):
        """New estimator from a coreset computed with the unified algorithm and estimation enabled."""
        settings.check_build()
        coreset, sensitivities, y = cls._check_before_tables(coreset=coreset, sensitivities=sensitivities, y=y)
        d = deepcopy(coreset.estimation_params_)
        for class_state in d.values():
            del class_state["D"]
        return cls.from_sensitivities(
            d=d, sensitivities=sensitivities, y=y, **settings.keywords(EstimatorSettings.FROM_BUILD)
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
        data = cls._from_dict_checked(data, as_arrays)
        if as_arrays:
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
