"""Decision-tree classification coreset."""

import numpy as np
from veltrane.core.coreset._docblocks import fill_doc
from veltrane.core.coreset.sens_lg import (
    CoresetLG,
    _expit,
    _unified_norm_lg_sq,
    pilot_model,
)


def sensitivity_tree_pilot(X, y, w=None, *, pilot_size=None, ridge=1.0, class_weight: dict = None, seed=0):
    """Sampling scores ``w_i |t_i - p_i|`` of two-class rows against a pilot logistic model.

    None is returned where the scores do not apply.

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

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        The rows (dense or sparse).
    y : array-like of shape (n_samples,)
        Their classes.
    w : array-like of shape (n_samples,), optional
        Row weights (ones when None).
    pilot_size : int, optional
        The number of rows the pilot is fitted on; by default max(2000, 20 (d + 1)).
    ridge : float, default=1.0
        The ridge penalty on the pilot's standardised coefficients.
    class_weight : dict, optional
        A factor on the weight of the rows of each class.
    seed : int or numpy.random.Generator, default=0
        The random source of the pilot's sample.

    Returns
    -------
    numpy.ndarray of float64 of shape (n_samples,) or None
        The scores, adding up to the rows' total weight (after ``class_weight``); None when the rows of positive
        weight do not hold exactly two classes or the pilot gives no finite misfit.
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
    as a model of trees is served best: each class on its own, the size split evenly among the classes of
    positive weight (a rare class gets more rows than its share of the data, its rows weigh less). Inside a class, two classes scored without estimation are drawn 70 % by row weight and 30 % by
    the rows' misfit against a pilot logistic model (:func:`sensitivity_tree_pilot`), the gradient a boosted
    model is fitted on; these misfits are then the sensitivities and rank the rows for cleaning. Otherwise
    (more classes, estimation on, a pilot that does not apply) the rows of a class are drawn by weight alone, and
    the unified sensitivities rank the rows for cleaning and are kept, estimated and merged as
    :class:`CoresetLG` does.

    Why not by the unified sensitivity inside a class: a tree's fit sees a feature only through the order of its
    values, while the unified sensitivity measures a row in the linear metric of the class's rows (rows far out
    along a heavy-tailed column, rows of rare one-hot columns). On one-hot text columns with Zipf-distributed
    categories, sampling by it gave a boosted model a larger held-out log-loss excess than a uniform sample, its
    weights spread far apart (see bench/NOTES.md, Figures behind comments); by weight the weights stay even. The
    pilot's misfit has no such factor, and most of the draws still go by weight.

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
    # Per-class sizes in proportion to the classes' masses (``_class_mass``: one per class of positive weight): a
    # rare class gets more rows than its weight's share, each weighing less, which lowers a boosted model's held-out
    # log-loss on rare classes and skewed categories (the "DTC" lines of bench/quality.py; figures in bench/NOTES.md).
    _class_share_power = 1.0
    # the logistic coreset's pilot scores weigh a row by its norm in the linear metric, which a tree does not see
    _pilot = False
    # Share of a class's draws that goes by weight when the rows are scored by the pilot's misfit, the rest by the
    # misfit: less by weight sharpens the probabilities but costs accuracy, and a boosted pilot sampled no better for
    # a fit per chunk (the "flights DTC", "zipf DTC" and "1:99 DTC" lines of bench/quality.py; bench/NOTES.md).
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

    def _class_mass(self, s, w):
        """Each row's weight over its class's total weight: every class of positive weight has a mass of one (of
        the rows still available, a share of it), a class of no weight none, so the draws are split evenly among
        the classes that stand for rows."""
        classes, codes = self.class_codes()
        w = np.ones(codes.shape[0]) if w is None else np.maximum(np.asarray(w, dtype=np.float64), 0.0)
        total = np.bincount(codes, weights=w, minlength=len(classes)).astype(np.float64, copy=False)
        scale = np.divide(1.0, total, out=np.zeros_like(total), where=total > 0)
        return w * scale[codes]

    @fill_doc
    def compute_sensitivities(self, X, y=None, w=None, estimate=False):
        """Compute the sensitivities of the rows of ``X`` into ``sensitivities`` (empty for no rows).

        Two classes, computed without estimation, are scored by :func:`sensitivity_tree_pilot`.

        Parameters
        ----------
        {labelled_rows}
        {estimate}

        Returns
        -------
        CoresetDTC
            The coreset.
        """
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
