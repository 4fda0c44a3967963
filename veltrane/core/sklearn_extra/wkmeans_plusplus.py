"""Weighted k-means++ seeding with greedy local trials."""

import numbers

import numpy as np
from scipy import sparse
from sklearn.utils import check_array

from veltrane.core._arguments import check_random_state
from veltrane.core.sklearn_extra import _kmeans_pp
from veltrane.core.sklearn_extra.validation import check_sample_weight

__all__ = ["WeightedSeeding", "kmeans_plusplus_w"]


def _uniforms(random_state, size):
    """``size`` uniforms in [0, 1) from a legacy ``RandomState``, or from a ``Generator`` / int seed / None."""
    if isinstance(random_state, np.random.RandomState):
        return random_state.random_sample(size)
    return check_random_state(random_state).random(size)


# The kernel keeps squared distances in single precision: rows whose values lie outside this range are brought
# back into it first, or their squared distances would underflow to 0 or overflow to infinity there.
_SAFE_EXPONENT = 32


def _largest_magnitude(values):
    """Largest absolute value of a non-empty array (NaN when it holds one): the larger of its maximum and its negated
    minimum, two reductions that allocate nothing of the array's size."""
    return abs(max(float(values.max()), -float(values.min())))


def _unit_scale(X):
    """``X`` itself, or, when its largest magnitude is beyond 2**32 or below 2**-32, a copy of it scaled by a
    power of two to magnitudes below 1 (the seeding does not depend on the scale of the rows)."""
    values = X.data if sparse.issparse(X) else X
    if values.size == 0:
        return X
    top = _largest_magnitude(values)
    if top == 0.0:
        return X
    exponent = int(np.frexp(top)[1])
    if -_SAFE_EXPONENT <= exponent <= _SAFE_EXPONENT:
        return X
    if sparse.issparse(X):
        X = X.copy()
        X.data = np.ldexp(X.data, -exponent)
        return X
    return np.ldexp(X, -exponent)


def _checked_already(X):
    """True for rows that the input check would return as they are: a non-empty, C-contiguous two-dimensional float
    array of finite values (the seeding of each tree node's rows then skips the check's fixed cost)."""
    return (
        type(X) is np.ndarray
        and X.ndim == 2
        and X.dtype in (np.float64, np.float32)
        and X.size > 0
        and X.flags.c_contiguous
        and bool(np.isfinite(X).all())
    )


def _positive_int(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, got {value}")
    return int(value)


def kmeans_plusplus_w(
    X, n_clusters, w=None, random_state=None, x_squared_norms=None, n_local_trials=None, squared=True
):
    """Choose ``n_clusters`` seed rows of ``X`` by weighted k-means++.

    The first seed is drawn with probability proportional to the row weight; every next seed is the best of
    ``n_local_trials`` candidates drawn with probability proportional to ``w * D**2`` (``w * D`` when
    ``squared`` is false), D being the distance to the nearest seed so far: the candidate that leaves the
    smallest weighted potential wins.  Rows of weight 0 are never chosen (unless every weight is 0: the one seed
    is then drawn uniformly), and neither is a row lying on a seed, so the seeds are distinct points.

    Parameters
    ----------
    X : array-like or sparse matrix of shape (n_samples, n_features)
        Rows to seed from; sparse input is read as CSR.
    n_clusters : int
        Number of seeds, at most n_samples.
    w : None, number or array-like of shape (n_samples,)
        Non-negative row weights; ones when None.
    random_state : None, int, numpy ``Generator`` or legacy ``RandomState``
        Source of the draws; a ``RandomState`` advances, a ``Generator`` is used directly.
    x_squared_norms : None or array-like of shape (n_samples,)
        Accepted for compatibility with scikit-learn's seeding; distances are computed directly, so only its
        length is checked.
    n_local_trials : None or int
        Candidates per seed; ``2 + int(ln(n_clusters))`` when None.
    squared : bool
        Sample and score by squared distances (k-means) or by plain distances (k-median).

    Returns
    -------
    centers : ndarray of shape (n_clusters, n_features)
        The seed rows, C-contiguous, in the dtype of ``X`` (float32 kept, other types as float64). When fewer than
        ``n_clusters`` rows carry weight away from the seeds (too few distinct points), the seeds placed fill the
        leading rows and the remaining rows repeat the first seed.
    indices : ndarray of int64, shape (n_clusters,)
        Row of ``X`` of each seed; -1 in the entries beyond the seeds placed.
    """
    seeding = WeightedSeeding(X, n_clusters, w=w, n_local_trials=n_local_trials, squared=squared)
    n_samples = np.shape(X)[0]
    if x_squared_norms is not None and np.shape(x_squared_norms) != (n_samples,):
        raise ValueError(f"x_squared_norms should be of shape ({n_samples},), got {np.shape(x_squared_norms)}")
    return seeding(seeding.uniforms(random_state))


class WeightedSeeding:
    """The seeding of `kmeans_plusplus_w` with its input checked once, for several seedings of one set of rows.

    ``uniforms(random_state)`` draws the ``draws`` uniforms of one seeding from a stream, as
    :func:`kmeans_plusplus_w` draws them; calling the object with them places the seeds and returns
    ``(centers, indices)`` as that function does, so the two give the same seeds from the same stream. A call
    reads the rows without the interpreter lock and changes nothing the object holds: several threads may call
    it at once.

    Parameters
    ----------
    X : array-like or sparse matrix of shape (n_samples, n_features)
        Rows to seed from; sparse input is read as CSR.
    n_clusters : int
        Number of seeds, at most n_samples.
    w : None, number or array-like of shape (n_samples,)
        Non-negative row weights; ones when None.
    n_local_trials : None or int
        Candidates per seed; ``2 + int(ln(n_clusters))`` when None.
    squared : bool
        Sample and score by squared distances (k-means) or by plain distances (k-median).

    Attributes
    ----------
    k : int
        Number of seeds.
    trials : int
        Candidates per seed.
    draws : int
        Number of uniforms one seeding takes.
    """

    def __init__(self, X, n_clusters, w=None, n_local_trials=None, squared=True):
        self._sparse = sparse.issparse(X)
        if not _checked_already(X):
            X = check_array(X, accept_sparse="csr", dtype=[np.float64, np.float32], order=None)
        n_samples = X.shape[0]
        self.k = _positive_int("n_clusters", n_clusters)
        if n_samples < self.k:
            raise ValueError(f"n_samples={n_samples} should be >= n_clusters={self.k}.")
        self.trials = (
            2 + int(np.log(self.k)) if n_local_trials is None else _positive_int("n_local_trials", n_local_trials)
        )
        self._weights = np.ascontiguousarray(
            check_sample_weight(w, X, dtype=X.dtype, ensure_non_negative=True), dtype=np.float64
        )
        self._rows_in = X
        self._squared = bool(squared)
        if self._sparse and not X.has_canonical_format:
            X = X.copy()
            X.sum_duplicates()
        self._rows = _unit_scale(X)
        self.draws = 1 + (self.k - 1) * self.trials

    def uniforms(self, random_state):
        """Draw the uniforms of one seeding, as `kmeans_plusplus_w` draws them.

        Parameters
        ----------
        random_state : None, int, numpy Generator or legacy RandomState
            Source of the draws; a ``RandomState`` advances, a ``Generator`` is used directly.

        Returns
        -------
        ndarray of shape (draws,)
            The uniforms, float64.
        """
        return np.ascontiguousarray(_uniforms(random_state, self.draws), dtype=np.float64)

    def __call__(self, u):
        X, k, trials = self._rows, self.k, self.trials
        if self._sparse:
            ind, placed = _kmeans_pp.seed_csr(
                X.data, X.indices, X.indptr, X.shape[1], self._weights, k, trials, u, self._squared
            )
        else:
            ind, placed = _kmeans_pp.seed_dense(X, self._weights, k, trials, u, self._squared)
        rows = ind.copy()
        rows[placed:] = ind[0]
        centers = self._rows_in[rows]
        return np.ascontiguousarray(centers.toarray() if self._sparse else centers), ind
