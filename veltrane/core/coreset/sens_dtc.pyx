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

    Behaves as :class:`CoresetLG` without the "qda" algorithm; it is always a classification coreset. It samples
    as a model of trees is served best: each class on its own, the size split among the classes in proportion
    to the square root of their weights (a rare class gets more rows than its share of the data, its rows
    weigh less), and inside a class by row weight alone. The sensitivities still rank the rows for cleaning and
    are kept, estimated and merged as :class:`CoresetLG` does.

    Why not by sensitivity inside a class: a tree's fit sees a feature only through the order of its values,
    while the unified sensitivity measures a row in the linear metric of the class's rows (rows far out along
    a heavy-tailed column, rows of rare one-hot columns). On one-hot text columns with Zipf-distributed
    categories, sampling by it gave XGBoost 1.4-1.5 times the held-out log-loss excess of a uniform sample
    (effective sample size 550 of 1,000 rows); by weight alone the weights stay even.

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
    # Measured with XGBoost trained on the tree service's coreset against a uniform sample of as many distinct
    # rows (80,000 rows, 20 seeds, m = 1,000 / 5,000): rare classes (1:99) held-out log-loss excess 0.17 / 0.014
    # times uniform's with these two against 1.04 / 1.02 with the base's (0.1 and 1); Zipf text categories
    # 0.87 / 0.91 against 1.39 / 1.54. On 10 seeds, splitting the size evenly among the classes did as well on
    # 1:99 and worse on Zipf (0.89 against 0.82 uniform's at 1,000 rows); drawing half or a tenth of the rows by
    # sensitivity (uniform share 0.5, 0.9) was worse on Zipf than none (0.99 and 0.89 against 0.82).
    _uniform_share = 1.0
    _class_share_power = 0.5

    def __init__(self, *, algorithm="unified", enable_estimation=False, random_state=None, **sensitivity_kwargs):
        super().__init__(algorithm=algorithm, enable_estimation=enable_estimation, random_state=random_state,
                         **sensitivity_kwargs)
        self.is_classification = True
