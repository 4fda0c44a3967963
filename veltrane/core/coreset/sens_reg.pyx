"""Linear-regression sensitivities and the regression coreset.

- ``sensitivity_dm``: half of a row's leverage share plus half of its share of the squared fitted values;
- ``sensitivity_lrsvd``: SVD-family sensitivity of the features extended by a constant column and the target.
"""

import numpy as np
from veltrane.core.sklearn_extra.validation import check_sample_weight

from veltrane._argcheck import typed
from veltrane.core.coreset._base import CoresetBase
from veltrane.core.coreset.common import w_dot_X
from veltrane.core.coreset.sens_svd import (
    leverage_two_pass, sensitivity_svd, svd_function_by_name, two_pass_applies,
)

__all__ = ["CoresetReg", "sensitivity_dm", "sensitivity_lrsvd"]


def _with_ones(X, dtype):
    """``X`` cast to ``dtype`` (copied only when its type changes) and a column of ones of that type."""
    X = X.astype(dtype, copy=X.dtype.name != dtype)
    return X, np.ones((X.shape[0], 1), dtype=dtype)


@typed(not_none=("dtype",))
def sensitivity_dm(X, y=None, w=None, dtype: str = "float32"):
    """Regression sensitivity: leverage share plus fit share, half each.

    A is ``X`` in ``dtype`` with a column of ones appended, and b the target; with weights both are row-weighted.
    s_i = l_i / (2 sum l) + f_i^2 / (2 sum f^2), where l_i is the leverage of row i in A and f = A theta the
    least-squares fitted values of b. When every fitted value is zero the fit share carries no information and the
    leverage share alone is returned. The values are non-negative and sum to 1.

    Parameters
    ----------
    X : ndarray, shape (n, d)
    y : array-like, shape (n,)
        Target (required).
    w : array-like of shape (n,), float or None
    dtype : str

    Returns
    -------
    ndarray, shape (n,)
    """
    X, ones = _with_ones(X, dtype)
    n = X.shape[0]
    A = np.hstack([X, ones])
    if y is not None:
        y = np.asarray(y).reshape(n)
    if w is not None:
        w = check_sample_weight(w, A, dtype=A.dtype)
        A, y = w_dot_X(A, y=y, w=w)
    # The thin SVD's left factor and the reduced QR's Q span the same column space with orthonormal columns
    # (min(n, d + 1) of them), so their squared row norms, the leverage scores, coincide; QR is the cheaper one.
    Q = np.linalg.qr(A)[0]
    leverage = np.einsum("ij,ij->i", Q, Q)
    leverage_share = leverage / leverage.sum()
    theta = np.linalg.lstsq(A, y, rcond=None)[0]
    fitted = A @ theta
    fitted_sq = fitted ** 2
    total = fitted_sq.sum()
    if total == 0:  # a non-finite fit (a NaN target) is not zero: it stays visible in the result
        return leverage_share
    return leverage_share / 2 + fitted_sq / total / 2


@typed(not_none=("dtype",))
def sensitivity_lrsvd(X, y, w=None, *, svd_function="svd", n_components: int = None,
                      dtype: str = "float32") -> "np.ndarray":
    """Regression sensitivity through an SVD-family function.

    Z = [X | 1 | y] (``X`` in ``dtype``; a two-dimensional ``y`` adds all its columns) is scored by the function
    named ``svd_function`` ("svd", "super", "group" or "woodruff") with ``w`` and a component count of
    ``n_components`` (default min(n, d)) + 2, capped at d + 2. The called function keeps its own working type.

    Returns
    -------
    ndarray, shape (n,)
    """
    func = svd_function_by_name(svd_function, "Unknown sensitivity_svd")
    n, d = X.shape
    k = n_components if n_components is not None else min(n, d)
    y = np.asarray(y)
    width = d + 1 + (1 if y.ndim == 1 else y.shape[1])
    if func is sensitivity_svd and y.dtype.kind in "fiub" and two_pass_applies(X, width, n, min(k + 2, d + 2)):
        # [X | 1 | y] read in place: the scores of the SVD function without forming Z
        w2 = None if w is None else check_sample_weight(w, X, dtype=np.float64)
        scores = leverage_two_pass(X, w2, ones=True, tail=y, n_components=min(k + 2, d + 2), dtype="float32")
        if scores is not None:
            return scores.astype(np.float32)
    X, ones = _with_ones(X, dtype)
    Z = np.hstack([X, ones, y[:, None] if y.ndim == 1 else y])
    k = min(k + 2, d + 2)
    return func(Z, w=w, n_components=k)


class CoresetReg(CoresetBase):
    """Coreset for linear regression.

    ``algorithm`` "svd" (default) scores rows by ``sensitivity_lrsvd``, "dm" by ``sensitivity_dm``; every other
    keyword is passed to that function on each call.
    """

    _coreset_type = "regression"
    _possible_sensitivities = ["dm", "svd"]
    _sensitivity_functions = {"dm": "sensitivity_dm", "svd": "sensitivity_lrsvd"}
    _dense_only = True

    @typed(not_none=("algorithm",))
    def __init__(self, *, algorithm: str = "svd", random_state=None, **sensitivity_kwargs):
        super().__init__(random_state=random_state)
        self._check_algorithm(algorithm)
        self._algorithm = algorithm
        self.sensitivity_kwargs = sensitivity_kwargs

    def sensitivity(self, X, y, w=None) -> "np.ndarray":
        """One sensitivity per row of ``X`` against the target ``y``."""
        func = self._sensitivity_function()
        return func(X, y, w, **self.sensitivity_kwargs)
