"""Decision-tree classification coreset."""

import numpy as np
from veltrane.core.coreset.sens_lg import (
    CoresetLG,
    _expit,
    _unified_norm_lg_sq,
    pilot_model,
)


def sensitivity_tree_pilot(X, y, w=None, *, pilot_size=None, ridge=1.0, class_weight: dict = None, seed=0):
    """Sampling scores ``w_i |t_i - p_i|`` of two-class rows against a pilot logistic model, or None where they
    do not apply.

    A boosted model of trees is fitted on the gradients of its loss, ``p_i - t_i`` for the log-loss (``t_i``
    the 0/1 class of the row): the rows it has fitted well add little to any split's gain, the rows it still
    gets wrong decide the splits. Drawing rows in proportion to their gradient against a pilot's
    probabilities keeps the rows that decide the splits, and weighting each by the inverse of its probability
    of being drawn keeps the weighted gradient sums of every split unbiased. Unlike the pilot scores of the
    logistic coreset, the misfit is not multiplied by the row's norm in the pilot's metric: a tree sees a
    feature only through the order of its values, so a row far out along a column counts no more than its
    neighbours.

    The pilot is the logistic coreset's: a case-control sample of ``pilot_size`` rows (by default
    max(2000, 20 (d + 1)), both classes equally, each weighted to stand for its class), standardised and fitted
    by a few penalised Newton steps; one product with its coefficients gives every row's probability. Sparse
    rows are read as they are (the pilot's sample is made dense).

    Returns
    -------
    ndarray of float64, shape (n,), adding up to the rows' total weight (after ``class_weight``), or None when
    the rows of positive weight do not hold exactly two classes or the pilot gives no finite misfit.
    """
    fit = pilot_model(X, y, w, pilot_size=pilot_size, ridge=ridge, class_weight=class_weight, seed=seed)
    if fit is None:
        return None
    codes, w, beta, _, mu, sd = fit
    d = X.shape[1]
    coef = beta[:d] / sd
    # the rows in their own type: a float32 matrix is not copied for a product that only ranks the rows
    dtype = X.dtype if X.dtype in (np.float32, np.float64) else np.float64
    eta = np.asarray(X @ coef.astype(dtype), dtype=np.float64).ravel()
    eta += beta[d] - mu @ coef
    misfit = np.abs(codes - _expit(eta))
    misfit *= w
    total = misfit.sum()
    if not (np.isfinite(total) and total > 0):
        return None
    misfit *= w.sum() / total
    return misfit


class CoresetDTC(CoresetLG):
    """Coreset of decision-tree classification.

    Behaves as :class:`CoresetLG` without the "qda" algorithm; it is always a classification coreset. It samples
    as a model of trees is served best: each class on its own, the size split among the classes in proportion
    to the square root of their weights (a rare class gets more rows than its share of the data, its rows
    weigh less). Inside a class, two classes scored without estimation are drawn 70 % by row weight and 30 % by
    the rows' misfit against a pilot logistic model (:func:`sensitivity_tree_pilot`), the gradient a boosted
    model is fitted on; these misfits are then the sensitivities and rank the rows for cleaning. Otherwise
    (more classes, estimation on, a pilot that does not apply) the rows of a class are drawn by weight alone, and
    the unified sensitivities rank the rows for cleaning and are kept, estimated and merged as
    :class:`CoresetLG` does.

    Why not by the unified sensitivity inside a class: a tree's fit sees a feature only through the order of its
    values, while the unified sensitivity measures a row in the linear metric of the class's rows (rows far out
    along a heavy-tailed column, rows of rare one-hot columns). On one-hot text columns with Zipf-distributed
    categories, sampling by it gave XGBoost 1.4-1.5 times the held-out log-loss excess of a uniform sample
    (effective sample size 550 of 1,000 rows); by weight the weights stay even. The pilot's misfit has no such
    factor, and most of the draws still go by weight.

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
    _class_share_power = 0.5
    # the logistic coreset's pilot scores weigh a row by its norm in the linear metric, which a tree does not see
    _pilot = False
    # Share of a class's draws that goes by weight when the rows are scored by the pilot's misfit. Measured on the
    # quality bench (XGBoost, 60 seeds, m = 1,000 / 5,000, held-out log-loss excess / a uniform sample's) against
    # drawing by weight alone (0.148 / 0.010 on 1:99, 0.901 / 0.810 on Zipf text, 0.868 / 0.865 on the flights):
    # 0.7 gave 0.117 / 0.006, 0.862 / 0.848, 0.634 / 0.610; 0.5 gave 0.132 / -0.009, 0.894 / 0.840, 0.573 / 0.518;
    # 0.3 gave 0.140 / 0.006, 0.904 / 0.914, 0.541 / 0.510. On a two-class table of numbers and text (160,000
    # rows, default XGBoost and size, 12 seeds) against weight alone: held-out log-loss -0.0030 +- 0.0011 and
    # accuracy -0.0006 +- 0.0011 at 0.7, but -0.0050 +- 0.0007 and -0.0025 +- 0.0007 at 0.5: the misfit sharpens
    # the probabilities, and below 0.7 it costs accuracy.
    # A pilot of the model family itself did no better. Scores from a small histogram-boosted pilot (30 trees of
    # depth 3, learning rate 0.3, fitted on 4,000 case-control rows of the chunk), measured with the class on the
    # encoded rows (XGBoost, 10 seeds, m = 1,000 / 5,000, excess / a uniform sample's, +- one standard error about
    # 0.03-0.08), against this pilot (flights 0.589 / 0.556, Zipf text 0.789 / 0.778, 1:99 0.126 / 0.029) and
    # weight alone (0.832 / 0.870, 0.780 / 0.797, 0.129 / 0.021): its gradient |t - p| at 0.7 gave 0.588 / 0.617,
    # 0.834 / 0.700, 0.131 / -0.021; at 0.5 0.521 / 0.502, 0.826 / 0.791, 0.135 / -0.012; at 0.4 0.591 / 0.514,
    # 0.825 / 0.802, 0.127 / -0.003; its log-loss at 0.7 0.599 / 0.624, 0.801 / 0.768, 0.164 / -0.018;
    # sqrt(p (1 - p)) at 0.7 0.716 / 0.765, 0.834 / 0.719, 0.165 / 0.002; gradient plus sqrt(p (1 - p)) at 0.5
    # 0.634 / 0.628, 0.826 / 0.856, 0.130 / -0.049; the gradient of a larger pilot (60 trees of depth 4) at 0.5
    # 0.594 / 0.570, 0.874 / 0.836, 0.152 / 0.015, of a smaller one (20 trees, 2,000 rows) 0.557 / 0.597,
    # 0.795 / 0.847, 0.138 / -0.020; this pilot at 0.5 0.520 / 0.558, 0.830 / 0.786, 0.133 / 0.001. None is
    # ahead of this pilot at 0.7 by more than the seeds' spread on every table, and a boosted pilot costs a fit
    # per chunk, so this one stays.
    _pilot_uniform_share = 0.7
    # whether the current sensitivities are the pilot's misfits
    _pilot_scored = False

    def __init__(self, *, algorithm="unified", enable_estimation=False, random_state=None, **sensitivity_kwargs):
        super().__init__(algorithm=algorithm, enable_estimation=enable_estimation, random_state=random_state,
                         **sensitivity_kwargs)
        self.is_classification = True

    @property
    def _uniform_share(self):
        """Inside a class: mostly by weight, the rest by the pilot's misfit when the rows were scored by it, else by
        weight alone (the unified sensitivity ranks rows only for cleaning)."""
        return self._pilot_uniform_share if self._pilot_scored else 1.0

    def compute_sensitivities(self, X, y=None, w=None, estimate=False):
        """Compute (or estimate) the sensitivities of ``X`` into ``sensitivities``; returns the coreset. Two
        classes, computed without estimation, are scored by :func:`sensitivity_tree_pilot`."""
        self._pilot_scored = False
        if X.shape[0] > 0 and not estimate and not self.enable_estimation and self.algorithm == "unified":
            kwargs = self.sensitivity_kwargs
            s = sensitivity_tree_pilot(X, y, w, class_weight=kwargs.get("class_weight"))
            if s is not None:
                # on the scale of the unified sensitivity of full-rank classes, so that rows of chunks scored
                # either way rank together as cleaning candidates
                s *= _unified_norm_lg_sq(X.shape[1] + 1, 1.0, 1.0, kwargs.get("reg_lambda", 1.0))
                self.sensitivities = s
                self._pilot_scored = True
                return self
        # the logistic coreset's own computation, without its entry's checks a second time
        return CoresetLG.compute_sensitivities.__wrapped__(self, X, y, w, estimate=estimate)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
