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
    fill_settings_doc,
    takes_settings,
)

__all__ = ["SensitivityEstimatorUnified"]


class SensitivityEstimatorUnified(SensitivityEstimatorBase):
    """Estimator of unified sensitivities for rows outside the build.

    Scores unseen rows from the per-class inverse bases and weight totals of a unified build; it works per
    class, so every row needs its label.

    Parameters
    ----------
    d : dict
        Class label to that class's state: "D_inv" (its inverse basis), "n_components" and "w_sum" (its weight
        sum).
    {settings}

    Attributes
    ----------
    d : dict
        Class label to that class's state.
    """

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
        """Make an estimator from the per-class state and a build's sensitivities with their labels.

        Parameters
        ----------
        d : dict
            Class label to that class's state: "D_inv" (its inverse basis), "n_components" and "w_sum" (its
            weight sum).
        sensitivities : array-like of shape (n_samples,)
            The build's sensitivities, finite.
        y : array-like of shape (n_samples,)
            Their class labels.
        {settings}

        Returns
        -------
        SensitivityEstimatorUnified
            The new estimator, with an empty history.

        Raises
        ------
        ValueError
            When a sensitivity is not finite or a class has no share in (0, 100].
        """
        check_type("d", d, dict, allow_none=False)
        settings.check_build()
        return cls._from_build(settings, group_by_label(sensitivities, labels=y), d=d)

    @classmethod
    @takes_settings(EstimatorSettings.FROM_BUILD)
    def from_coreset(cls, coreset, sensitivities=None, y=None, settings=None):
        """Make an estimator from a coreset computed with the unified algorithm and estimation enabled.

        Parameters
        ----------
        coreset : object
            The coreset, computed with ``enable_estimation``; its ``estimation_params_`` give the per-class state.
        sensitivities : array-like of shape (n_samples,), optional
            The sensitivities; None takes the coreset's.
        y : array-like of shape (n_samples,), optional
            Their class labels; None takes the coreset's.
        {settings}

        Returns
        -------
        SensitivityEstimatorUnified
            The new estimator, with an empty history.

        Raises
        ------
        ValueError
            When the coreset is missing, was computed with another algorithm or without estimation, or labels
            are missing or differ in length from the sensitivities.
        """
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
        """Make an estimator from its dictionary form.

        Parameters
        ----------
        data : dict
            The form `to_dict` gives, possibly through JSON (labels that JSON made text are restored).
        as_arrays : bool, default True
            Turn the nested lists of the inverse bases back into arrays.

        Returns
        -------
        SensitivityEstimatorUnified
            The restored estimator.
        """
        data = cls._from_dict_checked(data, as_arrays)
        if as_arrays:
            for label in data["sampling_ratios"]["classes"]:
                data["d"][label]["D_inv"] = np.array(data["d"][label]["D_inv"])
        return cls(**data)

    def to_dict(self, as_lists=True, include_adjust_history=False):
        """Give the estimator's state under constructor keyword names.

        Parameters
        ----------
        as_lists : bool, default True
            Give arrays and numpy values as plain lists and values, ready for JSON.
        include_adjust_history : bool, default False
            Include the tables adjustments replaced.

        Returns
        -------
        dict
            The base's entries plus "d"; `from_dict` restores the estimator from it.
        """
        res = _check_dict_result(
            super().to_dict(as_lists=as_lists, include_adjust_history=include_adjust_history)
        )
        if as_lists:
            res["d"] = _to_python_obj(deepcopy(self.d))
        return res

    def estimate(self, X, y, w=None):
        """Estimate the sensitivities of rows without recording them.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows.
        y : array-like of shape (n_samples,)
            Their class labels.
        w : array-like of shape (n_samples,), optional
            Their weights; None weighs every row 1.

        Returns
        -------
        ndarray of shape (n_samples,)
            The estimated sensitivities.
        """
        return estimate_unified(X, y, d_dict=self.d, w=w)

    def estimate_one(self, X, y, w=None):
        """Estimate the sensitivity of one row without recording it.

        Parameters
        ----------
        X : array-like of shape (n_features,)
            The row.
        y : object
            Its class label.
        w : float, optional
            Its weight; None weighs it 1.

        Returns
        -------
        float
            The estimated sensitivity.
        """
        return estimate_unified_one(X, y, d_dict=self.d, w=1 if w is None else w)


SensitivityEstimatorUnified.__doc__ = fill_settings_doc(
    SensitivityEstimatorUnified.__doc__, EstimatorSettings.CONSTRUCTOR
)
