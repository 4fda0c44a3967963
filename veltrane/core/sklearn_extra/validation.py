"""Input validation shims over scikit-learn that behave the same on every supported scikit-learn."""

import inspect
import numbers

import numpy as np
from scipy import sparse
from sklearn.utils import validation as _skv

from veltrane.core.matrices import all_finite

__all__ = ["validate_data", "check_sample_weight", "fit_weights"]

_SK_VALIDATE_DATA = getattr(_skv, "validate_data", None)
_ALLOWS_ZERO_WEIGHTS = "allow_all_zero_weights" in inspect.signature(_skv._check_sample_weight).parameters


def validate_data(estimator, X="no_validation", y="no_validation", reset=True, **check_params):
    """Validate ``X`` and ``y`` for ``estimator`` and record its input features.

    ``n_features_in_`` (and ``feature_names_in_`` for frames) are set when ``reset`` is true and checked
    otherwise.

    Parameters
    ----------
    estimator : sklearn.base.BaseEstimator
        The estimator the data is for.
    X : array-like, sparse matrix or "no_validation", default="no_validation"
        The rows; "no_validation" leaves them out.
    y : array-like or "no_validation", default="no_validation"
        The target; "no_validation" leaves it out.
    reset : bool, default=True
        Whether to record the input features rather than check them.
    **check_params
        Passed to scikit-learn's ``check_array`` / ``check_X_y``.

    Returns
    -------
    object
        The validated pair ``(X, y)`` with both given; with one of them, that one alone.
    """
    if _SK_VALIDATE_DATA is not None:
        return _SK_VALIDATE_DATA(estimator, X=X, y=y, reset=reset, **check_params)
    return estimator._validate_data(X=X, y=y, reset=reset, **check_params)  # scikit-learn < 1.6


def _empty_weights(sample_weight, dtype):
    """The weights of a matrix without rows, typed as scikit-learn types them for matrices with rows."""
    if dtype is not None and np.dtype(dtype) not in (np.float32, np.float64):
        dtype = np.float64
    if sample_weight is None:
        return np.ones(0, dtype=dtype)
    if isinstance(sample_weight, numbers.Number):
        return np.full(0, sample_weight, dtype=dtype)
    arr = np.asarray(sample_weight)
    if dtype is None:
        dtype = arr.dtype if arr.dtype in (np.float32, np.float64) else np.float64
    arr = np.ascontiguousarray(arr, dtype=dtype)
    if arr.ndim != 1:
        raise ValueError(
            f"Sample weights must be 1D array or scalar, got {arr.ndim}D array. "
            "Expected either a scalar value or a 1D array of length 0."
        )
    if arr.shape != (0,):
        raise ValueError(f"sample_weight.shape == {arr.shape}, expected (0,)!")
    return arr


def _plain_weights(sample_weight, X, dtype, ensure_non_negative):
    """The weights of the common case without scikit-learn's checks (which look up array namespaces on every
    call, a cost paid holding the interpreter lock by every worker that samples): ``X`` a numpy array or a sparse
    matrix with rows, and the weights None or a C-contiguous float vector of one finite (and, when asked,
    non-negative) weight per row that already has the type asked for. The result is what scikit-learn returns
    for them: ones, or the vector itself. None for every other case, which goes through scikit-learn (and its
    error messages)."""
    if not (isinstance(X, np.ndarray) or sparse.issparse(X)) or X.ndim != 2 or X.shape[0] == 0:
        return None
    if dtype is not None:
        dtype = np.dtype(dtype)
        if dtype not in (np.float32, np.float64):
            dtype = np.dtype(np.float64)
    if sample_weight is None:
        return np.ones(X.shape[0], dtype=dtype)
    if (
        type(sample_weight) is not np.ndarray
        or sample_weight.shape != (X.shape[0],)
        or sample_weight.dtype not in (np.float32, np.float64)
        or (dtype is not None and sample_weight.dtype != dtype)
        or not sample_weight.flags.c_contiguous
        or not all_finite(sample_weight)
        or (ensure_non_negative and sample_weight.min() < 0)
    ):
        return None
    return sample_weight


def check_sample_weight(sample_weight, X, dtype=None, *, ensure_non_negative=False):
    """Give one weight per row of ``X`` as a C-contiguous float vector, as scikit-learn's own check does.

    None gives ones and a number gives that weight on every row (typed as scikit-learn types it).  Unlike recent
    scikit-learn, weights that are all zero are accepted, and so is ``X`` without rows (the result is then empty).

    Parameters
    ----------
    sample_weight : float or array-like of shape (n_samples,), optional
        The weights: None for ones, a number for that weight on every row.
    X : array-like or sparse matrix with n_samples rows
        The rows the weights are for.
    dtype : numpy.dtype, optional
        The type of the result; float32 and float64 are kept, other types give float64.  None keeps a float
        array's own type.
    ensure_non_negative : bool, default=False
        Whether to refuse negative weights.

    Returns
    -------
    ndarray of shape (n_samples,)
        The weights.

    Raises
    ------
    ValueError
        A weight is negative with ``ensure_non_negative``, or the weights do not match the rows.
    """
    fast = _plain_weights(sample_weight, X, dtype, ensure_non_negative)
    if fast is not None:
        return fast
    if _skv._num_samples(X) == 0:
        return _empty_weights(sample_weight, dtype)
    kwargs = {"allow_all_zero_weights": True} if _ALLOWS_ZERO_WEIGHTS else {}
    return _skv._check_sample_weight(sample_weight, X, dtype=dtype, ensure_non_negative=ensure_non_negative, **kwargs)


def fit_weights(sample_weight, n_rows, *, require_positive=True):
    """Give the weights of a weighted fit of ``n_rows`` rows as float64, one per row.

    Parameters
    ----------
    sample_weight : float or array-like of shape (n_rows,), optional
        The weights: None for every row 1, a number for that weight on every row.
    n_rows : int
        The number of rows of the fit.
    require_positive : bool, default=True
        Whether to refuse weights that are all zero, from which nothing is learned.

    Returns
    -------
    ndarray of float64 and shape (n_rows,)
        The weights.

    Raises
    ------
    ValueError
        Naming the problem: another number of weights than of rows, a weight that is negative or not finite, and
        (``require_positive``) weights that are all zero.
    """
    if sample_weight is None:
        return np.ones(n_rows)
    w = np.asarray(sample_weight, dtype=np.float64)
    w = np.full(n_rows, float(w)) if w.ndim == 0 else w.reshape(-1)
    if w.shape[0] != n_rows:
        raise ValueError(f"sample_weight has {w.shape[0]} entries for {n_rows} rows")
    if not np.all(np.isfinite(w)) or np.any(w < 0):
        raise ValueError("sample_weight must be finite and non-negative")
    if require_positive and n_rows and not w.sum() > 0:
        raise ValueError("The sample weights are all zero: a fit needs at least one row of positive weight")
    return w
