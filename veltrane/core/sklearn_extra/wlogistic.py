"""Logistic regression solved on weighted-standardised features and kept as a model of the features as given.

A table as users have it mixes units (a count, an amount in the thousands, a ratio below one): on such columns
the lbfgs solver of `LogisticRegression` crawls along the badly conditioned directions and stops at ``max_iter``
with a `ConvergenceWarning`, however high ``max_iter`` is set. Standardising every column first (mean 0, spread 1)
makes the problem well conditioned, and the solver converges in a few dozen iterations.

`ScaledLogisticRegression.fit` learns each column's mean and standard deviation under the sample weights of the
fit (the coreset weights, so they estimate the statistics of the whole data), solves on the standardised columns,
and then folds the transform into the coefficients. For a row x, coefficients b and intercept c of the
standardised problem:

    b . ((x - mean) / scale) + c  =  (b / scale) . x + (c - b . (mean / scale))

so ``coef_ = b / scale`` and ``intercept_ = c - b . (mean / scale)`` give the same decision function on the rows
as they come. The fitted model is a plain logistic regression of the original columns: predict, predict_proba,
decision_function and a pickled copy apply the transform learned at fit without holding or re-learning anything,
and ``coef_`` reads in the user's units. ``mean_`` and ``scale_`` keep the learned statistics.

The penalty (``C``) applies to the coefficients of the standardised problem, so every column is penalised in
units of its own spread rather than of its scale. Sparse input is scaled but not centred (its mean is taken as 0),
so it stays sparse; so is every input of a model without intercept, which must stay a model through the origin.
A column that does not vary keeps scale 1 and, centred, coefficient 0.
"""

import numpy as np
import pandas as pd
import scipy.sparse as sp
from sklearn.linear_model import LogisticRegression
from sklearn.utils import check_array
from sklearn.utils.sparsefuncs import mean_variance_axis

from veltrane.core.sklearn_extra.rowwise import RowwiseDecisionMixin, with_parameters_of
from veltrane.core.sklearn_extra.validation import fit_weights

__all__ = ["ScaledLogisticRegression"]


def weighted_mean_scale(X, sample_weight=None, centre=True):
    """(mean, scale) per column of ``X`` under ``sample_weight``. Without ``centre``, and always for sparse ``X``,
    the mean is 0 and the scale is the spread around 0. A scale that is 0 or lost in rounding against the mean
    becomes 1, and a column that holds one value on every row of positive weight has that value as its mean
    and scale 1: its standardised column is exactly 0, so its coefficient stays 0 (a weighted mean carries
    rounding, and a spread taken around it would be that rounding, blown up into a huge coefficient)."""
    w = None if sample_weight is None else np.asarray(sample_weight, dtype=np.float64)
    if sp.issparse(X):
        centre = False
        mean, var = mean_variance_axis(X, axis=0, weights=w)
        spread = np.sqrt(var)
    else:
        mean = np.average(X, axis=0, weights=w)
        spread = np.sqrt(np.average((X - mean) ** 2, axis=0, weights=w))
        rows = X if w is None else X[w > 0]
        if rows.shape[0]:
            constant = rows.min(axis=0) == rows.max(axis=0)
            mean = np.where(constant, rows[0], mean)
            spread = np.where(constant, 0.0, spread)
    if not centre:
        spread = np.sqrt(spread**2 + mean**2)
        mean = np.zeros(X.shape[1])
    scale = np.where(spread > 10 * np.finfo(np.float64).eps * np.maximum(1.0, np.abs(mean)), spread, 1.0)
    return mean, scale


@with_parameters_of(LogisticRegression)
class ScaledLogisticRegression(RowwiseDecisionMixin, LogisticRegression):
    """`LogisticRegression` solved on weighted-standardised features, fitted as a model of the features as given.

    Takes the parameters of scikit-learn's `LogisticRegression`. After ``fit``, ``coef_`` and ``intercept_`` apply
    to the rows as they come; ``mean_`` and ``scale_`` are the weighted column statistics the fit standardised with.
    A row gets the same scores alone as in any batch.
    """

    def fit(self, X, y, sample_weight=None):
        """Fit on the features standardised by their weighted mean and scale.

        Parameters
        ----------
        X : array-like, sparse matrix or DataFrame of shape (n_samples, n_features)
            The features; sparse input is scaled without centring.
        y : array-like of shape (n_samples,)
            The class labels.
        sample_weight : array-like of shape (n_samples,), optional
            Row weights of the statistics and of the fit; None weighs every row alike.

        Returns
        -------
        ScaledLogisticRegression
            The fitted model; ``coef_`` and ``intercept_`` apply to the features as given.
        """
        names = X.columns if isinstance(X, pd.DataFrame) else None
        values = check_array(X, accept_sparse="csr", dtype=[np.float64, np.float32])
        if sample_weight is not None:
            sample_weight = fit_weights(sample_weight, values.shape[0])
        mean, scale = weighted_mean_scale(values, sample_weight, centre=self.fit_intercept)
        if sp.issparse(values):
            scaled = values @ sp.diags(1.0 / scale)
        else:
            scaled = (values - mean) / scale
        if names is not None:
            scaled = pd.DataFrame(scaled, columns=names)
        coef = getattr(self, "coef_", None)
        if self.warm_start and coef is not None and coef.shape[1] == len(scale):
            # the earlier fit, written for the new standardisation, is where the solver starts
            self.intercept_ = self.intercept_ + coef @ mean
            self.coef_ = coef * scale
        super().fit(scaled, y, sample_weight=sample_weight)
        self.intercept_ = self.intercept_ - self.coef_ @ (mean / scale)
        self.coef_ = self.coef_ / scale
        self.mean_, self.scale_ = mean, scale
        return self
