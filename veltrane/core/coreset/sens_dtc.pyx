"""Decision-tree classification coreset."""

from veltrane.core.coreset._base import CoresetBase
import numpy as np
from typing import Optional, Union, List
from numpy.random import Generator
from veltrane.core.coreset.sens_lg import (
    CoresetLG,
    sensitivity_unified,
    estimate_unified,
    union_unified,
    sensitivity_lg_lightweight,
    estimate_lightweight,
)


class CoresetDTC(CoresetLG):
    """Coreset of decision-tree classification.

    Behaves as :class:`CoresetLG` without the "qda" algorithm; it is always a classification coreset.

    Parameters
    ----------
    algorithm : {"unified", "lightweight", "lightweight_per_feature"}
        Sensitivity algorithm.
    enable_estimation : bool
        When true, every sensitivity computation also keeps what is needed to estimate the sensitivities of
        new rows (``estimation_params_``); when false, estimating raises.
    random_state : int or numpy Generator, optional
        Seed (a generator is created from it) or generator of the sampling.
    **sensitivity_kwargs
        Passed to the sensitivity function on every computation (for "unified" e.g. ``class_weight``,
        ``reg_lambda``, ``n_components``, ``solver``, ``dtype``).
    """

    _coreset_type = "classification"
    _possible_sensitivities = ["unified", "lightweight", "lightweight_per_feature"]
    _possible_estimators = ["unified", "lightweight", "lightweight_per_feature"]
    _possible_unions = ["unified"]
    # the pilot scores measure a logistic model's misfit, not a tree's
    _pilot = False

    def __init__(self, *, algorithm="unified", enable_estimation=False, random_state=None, **sensitivity_kwargs):
        super().__init__(algorithm=algorithm, enable_estimation=enable_estimation, random_state=random_state,
                         **sensitivity_kwargs)
        self.is_classification = True
