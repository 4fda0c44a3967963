"""Linear models whose score of a row does not depend on the rows scored with it.

scikit-learn's linear models score a batch with one matrix product. BLAS picks its kernel (matrix-vector,
matrix-matrix, blocking, vector width) from the shape of the batch, so the same row scored alone and inside a batch
of 25 can differ in the last bits: predictions of a row change with the rows a user happens to send with it.

`RowwiseDecisionMixin` scores dense rows as the sum over each row of ``x * coef``: numpy reduces the last,
contiguous axis of every row with the same pairwise summation whatever the number of rows, so a row gets the same
value alone, in any batch and in any order. Sparse rows keep the sparse product, which already sums each row on
its own. Rows are scored in blocks, so the temporary stays small.
"""

import numpy as np
import scipy.sparse as sp
from sklearn.linear_model import LinearRegression
from sklearn.utils.validation import check_is_fitted, validate_data

__all__ = ["RowwiseDecisionMixin", "RowwiseLinearRegression"]

_BLOCK_BYTES = 1 << 24  # size of the product temporary of one block of rows


def rowwise_scores(X, coef, intercept):
    """``X @ coef.T + intercept`` with each row summed on its own, in one fixed order.

    ``coef`` has shape (n_features,) or (n_outputs, n_features); the result has shape (n_rows,) or
    (n_rows, n_outputs) accordingly.
    """
    coef = np.asarray(coef)
    if sp.issparse(X):
        scores = X @ (coef.T if coef.ndim == 2 else coef)
        return np.asarray(scores) + intercept
    c = np.atleast_2d(coef)
    dtype = np.result_type(X.dtype, c.dtype, np.float32)
    out = np.empty((X.shape[0], c.shape[0]), dtype=dtype)
    step = max(1, _BLOCK_BYTES // max(1, c.size * np.dtype(dtype).itemsize))
    for start in range(0, X.shape[0], step):
        rows = np.ascontiguousarray(X[start:start + step], dtype=dtype)
        np.sum(rows[:, None, :] * c[None, :, :], axis=2, out=out[start:start + step])
    out += intercept
    return out[:, 0] if coef.ndim == 1 else out


class RowwiseDecisionMixin:
    """Decision values of a fitted linear model (``coef_``, ``intercept_``) that score every row on its own."""

    def _rowwise(self, X, accept_sparse):
        check_is_fitted(self)
        X = validate_data(self, X, accept_sparse=accept_sparse, reset=False)
        return rowwise_scores(X, self.coef_, self.intercept_)

    def _decision_function(self, X):  # regressors: predict
        return self._rowwise(X, ["csr", "csc", "coo"])

    def decision_function(self, X):  # classifiers: predict, predict_proba
        scores = self._rowwise(X, "csr")
        return scores.reshape(-1) if scores.ndim > 1 and scores.shape[1] == 1 else scores


class RowwiseLinearRegression(RowwiseDecisionMixin, LinearRegression):
    """scikit-learn's `LinearRegression` whose prediction of a row is the same alone and in any batch."""
