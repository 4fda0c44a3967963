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
    fill_settings_doc,
    takes_settings,
)

__all__ = ["SensitivityEstimatorLightweight"]


class SensitivityEstimatorLightweight(SensitivityEstimatorBase):
    """Estimator of lightweight k-means sensitivities for rows outside the build.

    Scores unseen rows against the weighted mean, weight total and distance total of a lightweight build. It
    does not work per class: its table holds one group, and ``y`` is never needed.

    Parameters
    ----------
    mu : ndarray of shape (n_features,)
        The weighted mean of the build's rows.
    di_sum : float or ndarray of shape (n_features,)
        The total weighted squared distance to ``mu``; one total per feature for the per-feature algorithm.
    w_sum : float
        The total weight of the build's rows.
    {settings}

    Attributes
    ----------
    mu : ndarray of shape (n_features,)
        The weighted mean of the build's rows.
    di_sum : float or ndarray of shape (n_features,)
        The total weighted squared distance to ``mu``.
    w_sum : float
        The total weight of the build's rows.
    """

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
        """Whether ``di_sum`` holds one total per feature (the per-feature algorithm)."""
        return isinstance(self.di_sum, (np.ndarray, list))

    @classmethod
    @takes_settings(EstimatorSettings.FROM_BUILD)
    def from_sensitivities(cls, mu, di_sum, w_sum, sensitivities, y=None, settings=None):
        """Make an estimator from the three summary values and a build's sensitivities.

        Parameters
        ----------
        mu : ndarray of shape (n_features,)
            The weighted mean of the build's rows.
        di_sum : float or ndarray of shape (n_features,)
            The total weighted squared distance to ``mu``.
        w_sum : float
            The total weight of the build's rows.
        sensitivities : array-like of shape (n_samples,)
            The build's sensitivities, finite.
        y : array-like, optional
            Not used.
        {settings}

        Returns
        -------
        SensitivityEstimatorLightweight
            The new estimator, with an empty history.

        Raises
        ------
        ValueError
            When a sensitivity is not finite or ``percent`` lies outside (0, 100].
        """
        settings.check_build()
        return cls._from_build(settings, {cls._DEFAULT_CLASS: sensitivities}, mu=mu, di_sum=di_sum, w_sum=w_sum)

    @classmethod
    @takes_settings(EstimatorSettings.FROM_BUILD)
    def from_coreset(cls, coreset, sensitivities=None, y=None, settings=None):
        """Make an estimator from a coreset computed with a lightweight algorithm and estimation enabled.

        Parameters
        ----------
        coreset : object
            The coreset, computed with ``enable_estimation``; its ``estimation_params_`` give the summary values.
        sensitivities : array-like of shape (n_samples,), optional
            The sensitivities; None takes the coreset's.
        y : array-like, optional
            Not used (a warning says so when given).
        {settings}

        Returns
        -------
        SensitivityEstimatorLightweight
            The new estimator, with an empty history.

        Raises
        ------
        ValueError
            When the coreset is missing, was computed with another algorithm or without estimation.
        """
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
        """Make an estimator from its dictionary form.

        Parameters
        ----------
        data : dict
            The form `to_dict` gives, possibly through JSON.
        as_arrays : bool, default True
            Turn the lists of the summary values back into arrays.

        Returns
        -------
        SensitivityEstimatorLightweight
            The restored estimator.
        """
        data = cls._from_dict_checked(data, as_arrays)
        if as_arrays:
            data["mu"] = np.asarray(data["mu"])
            if isinstance(data["di_sum"], list):
                data["di_sum"] = np.asarray(data["di_sum"])
            if isinstance(data["w_sum"], list):
                data["w_sum"] = np.asarray(data["w_sum"])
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
            The base's entries plus "mu", "di_sum" and "w_sum"; `from_dict` restores the estimator from it.
        """
        res = super().to_dict(as_lists=as_lists, include_adjust_history=include_adjust_history)
        if as_lists:
            res["mu"] = _to_python_obj(self.mu)
            res["di_sum"] = _to_python_obj(self.di_sum)
            res["w_sum"] = _to_python_obj(self.w_sum)
        return _check_dict_result(res)

    def estimate(self, X, y=None, w=None):
        """Estimate the sensitivities of rows without recording them.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows.
        y : array-like, optional
            Not used.
        w : array-like of shape (n_samples,), optional
            Their weights; None weighs every row 1.

        Returns
        -------
        ndarray of shape (n_samples,)
            The estimated sensitivities.
        """
        return estimate_lightweight(
            X, w=w, mu=self.mu, w_sum=self.w_sum, di_sum=self.di_sum, per_feature=self.per_feature
        )

    def estimate_one(self, X, y=None, w=None):
        """Estimate the sensitivity of one row without recording it.

        Parameters
        ----------
        X : array-like of shape (n_features,)
            The row.
        y : object, optional
            Not used.
        w : float, optional
            Its weight; None weighs it 1.

        Returns
        -------
        float
            The estimated sensitivity.
        """
        if w is None:
            w = 1.0
        return estimate_lightweight(
            X, w=w, mu=self.mu, w_sum=self.w_sum, di_sum=self.di_sum, per_feature=self.per_feature
        )[0]


SensitivityEstimatorLightweight.__doc__ = fill_settings_doc(
    SensitivityEstimatorLightweight.__doc__, EstimatorSettings.CONSTRUCTOR
)
