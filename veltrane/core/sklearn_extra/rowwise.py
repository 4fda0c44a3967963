"""Linear models whose score of a row does not depend on the rows scored with it.

scikit-learn's linear models score a batch with one matrix product. BLAS picks its kernel (matrix-vector,
matrix-matrix, blocking, vector width) from the shape of the batch, so the same row scored alone and inside a batch
of 25 can differ in the last bits: predictions of a row change with the rows a user happens to send with it.

`RowwiseDecisionMixin` scores dense rows with one compiled pass (`veltrane/rowwise.hpp`, interpreter lock
released) that sums the products ``x * coef`` of each row on their own, in one fixed (pairwise) order: a row gets
the same value alone, in any batch and in any order, at the cost of a matrix-vector product. Sparse rows keep the
sparse product, which already sums each row on its own.
"""

import inspect

import numpy as np
import scipy.sparse as sp
from sklearn.linear_model import LinearRegression
from sklearn.utils.validation import check_is_fitted, validate_data

from veltrane.core.sklearn_extra._rowwise import dense_scores

__all__ = ["RowwiseDecisionMixin", "RowwiseLinearRegression"]


def rowwise_scores(X, coef, intercept):
    """``X @ coef.T + intercept`` with each row summed on its own, in one fixed order.

    ``coef`` has shape (n_features,) or (n_outputs, n_features); the result has shape (n_rows,) or
    (n_rows, n_outputs) accordingly.
    """
    coef = coef.toarray() if sp.issparse(coef) else np.asarray(coef)  # a sparsified model's coefficients
    if sp.issparse(X):
        scores = X @ (coef.T if coef.ndim == 2 else coef)
        return np.asarray(scores) + intercept
    out = dense_scores(np.asarray(X), np.atleast_2d(coef))
    out += intercept
    return out[:, 0] if coef.ndim == 1 else out


def with_parameters_of(estimator_cls):
    """Class decorator: the docstring of a subclass that takes the constructor of scikit-learn's ``estimator_cls``
    as it is, followed by the Parameters section of ``estimator_cls``'s docstring, so that ``help()`` and numpydoc
    find every parameter of the signature described (the section of the scikit-learn installed)."""
    theirs = inspect.cleandoc(estimator_cls.__doc__ or "").split("\n")
    start = theirs.index("Parameters") if "Parameters" in theirs else len(theirs)
    end = next(
        (
            i
            for i in range(start + 2, len(theirs) - 1)  # the next section's title, underlined by dashes
            if theirs[i] and not theirs[i][0].isspace() and set(theirs[i + 1]) == {"-"}
        ),
        len(theirs),
    )
    section = "\n".join(theirs[start:end]).strip()

    def decorate(cls):
        if cls.__doc__ and section:
            cls.__doc__ = inspect.cleandoc(cls.__doc__) + "\n\n" + section + "\n"
        return cls

    return decorate


class RowwiseDecisionMixin:
    """Decision values of a fitted linear model (``coef_``, ``intercept_``) that score every row on its own."""

    def _rowwise(self, X, accept_sparse):
        check_is_fitted(self)
        X = validate_data(self, X, accept_sparse=accept_sparse, reset=False)
        return rowwise_scores(X, self.coef_, self.intercept_)

    def _decision_function(self, X):  # what scikit-learn's LinearModel.predict returns (regressors)
        return self._rowwise(X, ["csr", "csc", "coo"])

    def decision_function(self, X):  # classifiers: predict, predict_proba
        """Score each row with the fitted coefficients, each row summed on its own.

        Parameters
        ----------
        X : array-like or sparse matrix of shape (n_samples, n_features)
            The rows.

        Returns
        -------
        ndarray of shape (n_samples,) or (n_samples, n_classes)
            The decision values; one column per class for more than two classes.
        """
        scores = self._rowwise(X, "csr")
        return scores.reshape(-1) if scores.ndim > 1 and scores.shape[1] == 1 else scores


@with_parameters_of(LinearRegression)
class RowwiseLinearRegression(RowwiseDecisionMixin, LinearRegression):
    """`LinearRegression` of scikit-learn whose prediction of a row is the same alone and in any batch."""
