"""k-means sensitivities (lightweight, practical, offline) and the k-means coreset."""

import warnings
from typing import Tuple, Union

import numpy as np
import scipy.sparse as sp
from veltrane.core.sklearn_extra.validation import check_sample_weight

from veltrane._argcheck import typed
from veltrane.core.coreset._base import CoresetBase
from veltrane._docfill import fill_with
from veltrane.core.coreset._docblocks import BLOCKS, fill_doc
from veltrane.core.coreset.common import is_int
from veltrane.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w
from veltrane.core.coreset._kmeans_kernels import (
    _as_float_rows,
    _moments,
    _nearest_seed,
    _per_feature_scores,
    _plain_scores,
    _seed_scores,
    _weights_like,
)

__all__ = [
    "CoresetKMeans",
    "sensitivity_lightweight",
    "estimate_lightweight",
    "sensitivity_practical",
    "sensitivity_offline",
    "adjust_centers_ind",
]

# Fewer rows than this get their weight shares alone.
SMALL_INPUT_ROWS = 20
# The practical and offline sensitivities place their k seeds by k-means++ on this many rows drawn at random (all of
# them when there are fewer), then score every row against them in one pass. The sensitivity bound holds for any
# seeds: a part of the data that no seed reaches has large squared distances and gets the draws for them. Seeding on
# every row of a large leaf costs many times the lightweight sensitivity; on a sample of this size the practical
# sensitivity stays near the lightweight one's cost (see bench/NOTES.md, Figures behind kernel, memory and I/O
# choices, and Figures behind comments).
SEEDING_ROWS = 4096

def _check_weights(w, X):
    """The row weights validated against ``X`` in its dtype (ones when None)."""
    return check_sample_weight(w, X, dtype=X.dtype)


# ---------------------------------------------------------------------------------------------------------------
# Lightweight sensitivity
# ---------------------------------------------------------------------------------------------------------------

def _lightweight_inner_sens(X, w, mu, w_sum=None, di_sum=None, per_feature: bool = False):
    """Lightweight sensitivities of the rows of ``X`` against ``mu``, ``w_sum`` and ``di_sum``.

    Returns ``(sensitivities, w_sum, di_sum)``; ``di_sum`` is computed from these rows when it is None
    (a number, or one total per feature with ``per_feature``). A missing ``w_sum`` is the total of ``w``.
    The sensitivities take the floating type of the weights.
    """
    mu = np.asarray(mu)
    if mu.shape[0] != X.shape[1]:
        raise ValueError("mu and X must have the same number of features")
    Xf = _as_float_rows(X)
    wf = _weights_like(w, Xf)
    if w_sum is None:
        w_sum = np.sum(w)
    mu64 = np.ascontiguousarray(mu, dtype=np.float64)
    if per_feature:
        s, di_sum = _per_feature_scores(Xf, wf, mu64, float(w_sum), di_sum)
    else:
        s, di_sum = _plain_scores(Xf, wf, mu64, float(w_sum), di_sum)
    out_type = np.result_type(np.asarray(w).dtype, np.float32)
    return s.astype(out_type, copy=False), w_sum, di_sum


@typed
def sensitivity_lightweight(
    X, w=None, per_feature: bool = False, return_info: bool = False, dtype: str = None
) -> Union[np.ndarray, Tuple[np.ndarray, dict]]:
    """Lightweight k-means sensitivity of every row.

    The lightweight coreset construction for k-means (Algorithm 1 of the lightweight-coreset paper for
    scalable k-means), with row weights: half of a row's sensitivity is its share of the total weight, half its
    share of the total weighted squared distance to the weighted mean. Costs O(nd) and gives an error bound of
    O(dk log k / eps^2); the better choice when k is unbounded. With fewer than 20 rows the sensitivities are
    the weight shares alone.

    Parameters
    ----------
    X : array of shape (n_samples, n_features)
        The rows (dense or sparse).
    w : array of shape (n_samples,), optional
        Row weights (ones when None).
    per_feature : bool
        Take the distance term per feature: row i adds 0.5 * (w_i (x_ij - mu_j))^2 / di_sum_j per feature j.
    return_info : bool
        Also return the dictionary {"mu", "w_sum", "di_sum"} of the rows' weighted mean, total weight and
        total weighted squared distance (one per feature with ``per_feature``); it is returned for any number
        of rows.
    dtype : str or None
        Accepted for symmetry with the other sensitivity functions; nothing is cast.

    Returns
    -------
    sensitivities : numpy.ndarray of shape (n_samples,)
        The sensitivities, in the floating type of the weights.
    info : dict
        With ``return_info`` only: the pair (sensitivities, info) is returned.
    """
    n, _ = X.shape
    w = _check_weights(w, X)
    weightless = not np.sum(w) > 0  # rows that weigh nothing carry no sensitivity (not 0 / 0)
    if n < SMALL_INPUT_ROWS:
        s = np.zeros(n) if weightless else np.ones(n) / np.sum(w) * w
        if not return_info:
            return s
    Xf = _as_float_rows(X)
    mu, total, col_d = _moments(Xf, _weights_like(w, Xf), per_feature)
    s_rows, w_sum, di_sum = _lightweight_inner_sens(
        X=Xf, w=w, mu=mu, w_sum=w.dtype.type(total), di_sum=col_d, per_feature=per_feature
    )
    if n >= SMALL_INPUT_ROWS:
        s = np.zeros(n, dtype=s_rows.dtype) if weightless else s_rows
    if return_info:
        return s, {"mu": mu, "w_sum": w_sum, "di_sum": di_sum}
    return s


@typed
def estimate_lightweight(
    X, w, mu, w_sum: Union[float, np.floating], di_sum: Union[float, np.ndarray], per_feature: bool = False
) -> np.ndarray:
    """Lightweight sensitivities of new rows against stored totals.

    ``mu``, ``w_sum`` and ``di_sum`` are the weighted mean, total weight and distance total of the rows a
    coreset was built on; the new rows' own weights and distances enter only the numerators. Scoring the
    build's rows (20 or more) with their weights reproduces their sensitivities.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features) or (n_features,)
        The new rows; a single row may be given as a one-dimensional vector.
    w : array-like of shape (n_samples,) or None
        Their weights; None weighs every row 1.
    mu : array-like of shape (n_features,)
        The weighted mean of the build's rows.
    w_sum : float
        The total weight of the build's rows.
    di_sum : float or numpy.ndarray of shape (n_features,)
        Their total weighted squared distance to ``mu`` (one per feature with ``per_feature``).
    per_feature : bool, default=False
        Take the distance term per feature, as :func:`sensitivity_lightweight` does.

    Returns
    -------
    numpy.ndarray of shape (n_samples,)
        The sensitivities of the new rows.

    Raises
    ------
    TypeError
        When ``w_sum`` is not a real number.
    ValueError
        When ``mu`` and ``X`` differ in their number of features.
    """
    try:
        w_sum = float(w_sum)
    except (TypeError, ValueError):
        raise TypeError("w_sum must be a real number, got %.200s" % type(w_sum).__name__) from None
    X = np.atleast_2d(X)
    w = _check_weights(w, X)
    s, _, _ = _lightweight_inner_sens(X=X, w=w, mu=mu, w_sum=w_sum, di_sum=di_sum, per_feature=per_feature)
    return s


# ---------------------------------------------------------------------------------------------------------------
# Practical and offline sensitivities
# ---------------------------------------------------------------------------------------------------------------

def adjust_centers_ind(centers_ind, n_clusters_actual, n_clusters_planned):
    """Cut the seed row indexes to the seeds that collect rows.

    When fewer clusters than planned collect rows (duplicate rows, say), a warning says so and only the
    ``n_clusters_actual`` leading indexes are kept.

    Parameters
    ----------
    centers_ind : numpy.ndarray
        The row index of every seed, in the order of the clusters.
    n_clusters_actual : int
        The number of clusters that collect rows.
    n_clusters_planned : int
        The number of seeds asked for.

    Returns
    -------
    numpy.ndarray
        The leading ``n_clusters_actual`` indexes, or ``centers_ind`` itself when no cluster is missing.
    """
    if n_clusters_actual < n_clusters_planned:
        warnings.warn(
            f"Number of actual distinct clusters found ({n_clusters_actual}) smaller than planned "
            f"({n_clusters_planned}), possibly due to duplicate points in X. Center indices array will be "
            "adjusted.",
            UserWarning,
            stacklevel=3,
        )
        return centers_ind[:n_clusters_actual]
    return centers_ind


def _seeded_sensitivity(X, w, k, dtype, random_state, bint offline, largest=None):
    """The practical (offline: the offline) sensitivity; ``largest``: a one-value array where the pass that finds
    every row's nearest seed writes the largest size of a cell of ``X``, when it reads ``X`` itself."""
    given = X
    n, _ = X.shape
    # unit weights (none given on a large input) are left out of the passes over the rows: no array of ones
    unit = w is None and n > SEEDING_ROWS
    w_dtype = _check_weights(None, X[:1]).dtype if unit else None
    w = None if unit else _check_weights(w, X)
    if dtype is not None:
        X = X.astype(dtype, copy=X.dtype.name != dtype)
    # fewer rows than k (a small leaf, or one that lost rows): every row is a seed of its own
    seeds = min(k, n) if n else k
    rng, pick = random_state, None
    if n > SEEDING_ROWS:
        if not hasattr(rng, "choice"):  # a Generator or RandomState draws on; anything else seeds one
            rng = np.random.default_rng(rng)
        pick = np.sort(rng.choice(n, SEEDING_ROWS, replace=False))
        w_pick = np.ones(len(pick), dtype=w_dtype) if unit else np.take(w, pick)
        if not unit and not w_pick.sum() > 0:  # the drawn rows weigh nothing: seed on every row
            pick = None
    if pick is None:
        centers, centers_ind = kmeans_plusplus_w(X, seeds, w=w, random_state=rng)
        centers_ind = np.asarray(centers_ind)
    else:
        # (take copies whole rows, where fancy indexing copies cell by cell: a third of the time on rows from memory)
        picked = X[pick] if sp.issparse(X) else np.take(X, pick, axis=0)
        centers, centers_ind = kmeans_plusplus_w(picked, seeds, w=w_pick, random_state=rng)
        centers_ind = np.asarray(centers_ind)
        centers_ind = np.where(centers_ind >= 0, pick[centers_ind], -1)  # -1: a seed not placed
    centers_t = np.ascontiguousarray(np.asarray(centers, dtype=np.float64).T)
    w64 = None if unit else np.ascontiguousarray(w, dtype=np.float64)
    rows = _as_float_rows(X)
    labels, sq_dist, counts, wsum, cost = _nearest_seed(rows, w64, centers_t, largest if rows is given else None)

    # Keep the seeds that collect rows, so that labels, seed rows and cluster weights share one index.
    nonempty = counts > 0
    m = int(np.count_nonzero(nonempty))
    if m < len(counts):
        labels = (np.cumsum(nonempty) - 1)[labels]
        wsum, cost, centers_ind = wsum[nonempty], cost[nonempty], centers_ind[: len(counts)][nonempty]
    centers_ind_adj = adjust_centers_ind(centers_ind, m, seeds)

    inertia = cost.sum()
    eps = np.finfo(inertia.dtype).eps
    # A cluster whose rows all weigh 0 stands for nothing: its per-cluster terms are 0.
    has_weight = wsum > 0
    safe_wsum = np.where(has_weight, wsum, 1.0)
    if offline:
        term = np.where(has_weight, 1.0 / (2 * k * safe_wsum), 0.0)
        s = _seed_scores(w64, sq_dist, labels, term, 1.0 / (2 * inertia + eps), True)
    else:
        # Squared distances over the mean cost per unit of weight (cost / W), not over the cost: over the cost,
        # the 4 W / W_j term outweighs them W times over and every cluster gets the same draws whatever its cost.
        alpha = 16 * (np.log(k) + 2)
        total = wsum.sum()
        per_cost = total / inertia if inertia > 0 else 0.0  # no cost: every row sits on its seed
        term = np.where(has_weight, 2 * alpha * cost * per_cost / safe_wsum + 4 * total / safe_wsum, 0.0)
        s = _seed_scores(w64, sq_dist, labels, term, alpha * per_cost, True)
    return s, centers_ind_adj, wsum.astype(w_dtype if unit else w.dtype, copy=False), labels


# The parameters and results of the practical and offline sensitivities.
_fill_seeded = fill_with(BLOCKS, blocks={"seeded": """\
Parameters
----------
X : array-like of shape (n_samples, n_features)
    The rows.
w : array-like of shape (n_samples,), optional
    Row weights (ones when None).
k : int, default=8
    The number of seeds (every row is a seed of its own when there are fewer rows).
dtype : str, optional
    The floating type the rows are cast to first.
random_state : int or numpy.random.Generator, optional
    The random source of the seeding and of the rows it is placed on.

Returns
-------
sensitivities : numpy.ndarray of shape (n_samples,)
    The sensitivities.
centers_ind : numpy.ndarray
    The row index of every seed that collects rows (with a warning when fewer than ``k``).
sizes : numpy.ndarray
    The weighted size of every cluster.
labels : numpy.ndarray of shape (n_samples,)
    The cluster of every row, indexing ``centers_ind`` and ``sizes``."""})


@typed(not_none=("k",))
@_fill_seeded
def sensitivity_practical(X, w=None, *, k: int = 8, dtype: str = None, random_state=None):
    """Practical k-means sensitivity from a weighted k-means++ seeding with ``k`` seeds.

    Row i in the cluster of seed j gets w_i * (alpha * d_i^2 / c + 2 * alpha * cost_j / (W_j * c) + 4 * W / W_j),
    with alpha = 16 (ln k + 2), d_i the distance to the nearest seed, cost_j and W_j the cluster's weighted
    squared distances and weight, W the total weight and c = cost / W the mean cost per unit of weight (cost the
    total of the cost_j); with unit weights, W is the number of rows. Squared distances enter over the mean
    cost, so the sensitivities do not change with the data's units, and a row that holds most of the cost gets
    most of the draws.

    {seeded}
    """
    return _seeded_sensitivity(X, w, k, dtype, random_state, False)


@typed(not_none=("k",))
@_fill_seeded
def sensitivity_offline(X, w=None, *, k: int = 8, dtype: str = None, random_state=None):
    """Offline k-means sensitivity from a weighted k-means++ seeding with ``k`` seeds.

    Row i in the cluster of seed j gets w_i * d_i^2 / (2 * cost) + w_i / (2 * k * W_j): half its share of the
    cost, half its share of its cluster's weight spread over the k clusters.

    {seeded}
    """
    return _seeded_sensitivity(X, w, k, dtype, random_state, True)


def _drawn(idxs, centres, bint ascending, Py_ssize_t n):
    """Whether each of ``centres`` is among the row positions ``idxs`` (ascending when ``ascending``) of ``n`` rows."""
    if ascending:  # a binary search of each centre in the drawn positions: nothing of the rows' size
        at = np.minimum(np.searchsorted(idxs, centres), max(idxs.size - 1, 0))
        return (np.take(idxs, at) == centres) if idxs.size else np.zeros(centres.size, dtype=bool)
    # (a mark per row: one pass over the positions, cheaper than numpy's isin of the centres in them)
    taken = np.zeros(n, dtype=bool)
    taken[idxs] = True
    return taken[centres]


def _finite_values(X):
    """True when every stored value of the dense or sparse ``X`` is finite."""
    data = X.data if sp.issparse(X) else np.asarray(X)
    return data.dtype.kind not in "fc" or bool(np.isfinite(data).all())


# ---------------------------------------------------------------------------------------------------------------
# The k-means coreset
# ---------------------------------------------------------------------------------------------------------------

_CENTRE_KEYS = ("center_idxs_", "cluster_sizes_", "pred_idxs_")


class CoresetKMeans(CoresetBase):
    """Coreset of k-means: per-row sensitivities by one of four algorithms, sampled through the base.

    "lightweight" and "lightweight_per_feature" need no clustering and can estimate new rows
    (``enable_estimation``); "practical" and "offline" seed ``k`` centres (keyword ``k``, default 8) by
    weighted k-means++ drawn from the coreset's ``random_state``; every centre joins the sample, and each
    cluster's centre and sampled rows share its weight. Every sample weighs what its rows do (see
    :meth:`sample`). Every other keyword goes to the sensitivity function.

    Parameters
    ----------
    algorithm : {"lightweight", "lightweight_per_feature", "practical", "offline"}, default="lightweight"
        The sensitivity algorithm.
    enable_estimation : bool, default=False
        Whether every sensitivity computation also keeps what is needed to estimate the sensitivities of new
        rows (a lightweight algorithm only).
    random_state : int or numpy.random.Generator, optional
        The random source of the seeding and of the sampling (an int seeds a new generator).
    **sensitivity_kwargs
        Passed to the sensitivity function on every computation (``k`` and ``dtype`` for "practical" and
        "offline").
    """

    _coreset_type = "unsupervised"
    _own_arrays = _CENTRE_KEYS  # the centres found, kept in the dictionary form
    _possible_sensitivities = ["lightweight", "lightweight_per_feature", "practical", "offline"]
    _possible_estimators = ["lightweight", "lightweight_per_feature"]
    # The sensitivities carry their own uniform part (half of the lightweight one is the row's weight share, so with
    # it no row's inclusion probability falls below m / (2n) for unit weights); a further share mixed in when sampling
    # adds excess cost on far outliers and unequal clusters (the "outliers" and "clusters" KM lines of
    # bench/quality.py; bench/NOTES.md), so none is mixed in.
    _uniform_share = 0.0
    # Every sample (``sum_to_previous`` or not) keeps the total weight by a calibration that also holds the total of
    # the scores (``calibrated_weights``): a lightweight score per unit of weight grows with the row's squared distance
    # to the mean, so the cost estimate no longer takes the relative error of the row count, as it does when every
    # drawn weight is rescaled by total / sum(w). Every node of a tree calibrates (the KM lines of bench/quality.py;
    # bench/NOTES.md has the cost errors).
    _calibrate_total = True

    @typed(not_none=("algorithm",))
    def __init__(
        self, *, algorithm: str = "lightweight", enable_estimation: bool = False, random_state=None,
        **sensitivity_kwargs
    ):
        super().__init__(random_state=random_state)
        self.enable_estimation = enable_estimation
        self.pred_idxs_ = None
        self.cluster_sizes_ = None
        self.center_idxs_ = None
        self.safe_mode = False
        if algorithm not in self._possible_sensitivities:
            raise ValueError(f"`Algorithm` must be one of {self._possible_sensitivities}, found {algorithm}")
        if enable_estimation and algorithm not in self._possible_estimators:
            raise ValueError(
                f"For estimation, `algorithm` must be one of {self._possible_estimators}, found {algorithm}"
            )
        self._algorithm = algorithm
        self.sensitivity_kwargs = sensitivity_kwargs
        if algorithm in self._possible_estimators:
            self.sensitivity_kwargs.pop("k", None)
        self.estimation_params_ = None

    # rows handed in by a caller that has not read them for NaN or infinity (see ``takes_unread_rows``)
    _unread_rows = None

    def takes_unread_rows(self):
        """Whether this coreset can score rows nobody has read for NaN or infinity yet.

        "practical" and "offline" read every cell as they score the rows: a NaN or infinite cell leaves its row's
        squared distance to every seed infinite or NaN, and so its sensitivity, so that finite sensitivities show every
        row finite (the seeding refuses such a cell among the rows it draws). A caller sets ``_unread_rows`` to the
        very matrix it then hands to ``compute_sensitivities``; the sensitivities stay None unless they all came out
        finite, and the caller then reads the rows itself and computes again.

        Returns
        -------
        bool
            Whether unread rows are taken.
        """
        return self.algorithm in ("practical", "offline") and set(self.sensitivity_kwargs) <= {"k", "dtype"}

    @typed
    @fill_doc
    def sensitivity(self, X, y=None, w=None, estimate: bool = False):
        """One sensitivity per row of ``X``.

        Parameters
        ----------
        {rows}
        estimate : bool, default=False
            Whether to score the rows against the estimation data of the last computation instead of computing
            their sensitivities.

        Returns
        -------
        numpy.ndarray of shape (n_samples,) or None
            The sensitivities; None for rows marked unread whose sensitivities did not all come out finite.
        """
        algorithm = self.algorithm
        unread = X is self._unread_rows and not estimate and self.takes_unread_rows()
        func = {
            "lightweight": sensitivity_lightweight,
            "lightweight_per_feature": sensitivity_lightweight,
            "practical": sensitivity_practical,
            "offline": sensitivity_offline,
        }.get(algorithm) if isinstance(algorithm, str) else None
        if func is None:
            raise ValueError(
                f"`self.algorithm` must be one of {self._possible_sensitivities}, found {algorithm}"
            )
        self.sensitivity_f = func
        # The keywords of this call are built here: nothing a call decides (the estimation flag, a k lowered
        # for a small chunk) is written back into the coreset's parameters.
        kwargs = dict(self.sensitivity_kwargs)
        if algorithm in self._possible_estimators:
            kwargs["return_info"] = self.enable_estimation

        if estimate:
            self._check_estimation_requirements()
            params = self.estimation_params_
            return estimate_lightweight(
                X=X, w=w, mu=params["mu"], w_sum=params["w_sum"], di_sum=params["di_sum"],
                per_feature=(algorithm == "lightweight_per_feature"),
            )

        with np.errstate(over="ignore", invalid="ignore"):  # overflow is looked for below
            try:
                s = self._sensitivity_of(X, w, kwargs)
            except ValueError:
                if not unread:
                    raise
                return None  # the seeding refused a NaN or infinite cell of the rows it drew: as below
        if np.isfinite(s).all():
            return s
        if unread:  # a cell may be NaN or infinite: the caller reads the rows and computes again
            return None
        if not _finite_values(X):
            return s
        # Finite rows whose squared distances leave the double range. Every term of the sensitivity is a ratio of
        # squared distances (or of weights), so rows scaled by a power of two score the same; the totals kept to
        # score new rows would be in the scaled units, so with estimation the caller has to scale.
        data = X.data if sp.issparse(X) else np.asarray(X)
        if self.enable_estimation:
            big = abs(X).max(axis=0)
            col = int(np.argmax(big.toarray().ravel() if sp.issparse(big) else np.asarray(big).ravel()))
            raise ValueError(
                f"column {col} holds values too large for the k-means sensitivity (largest magnitude "
                f"{float(np.abs(data).max()):.3g}): their squared distances overflow; scale that column"
            )
        exp = np.frexp(float(np.abs(data).max()))[1]
        return self._sensitivity_of(X * np.ldexp(1.0, -int(exp)), w, kwargs)

    def _sensitivity_of(self, X, w, kwargs):
        algorithm = self.algorithm
        kwargs = dict(kwargs)
        if algorithm in self._possible_estimators:
            if algorithm == "lightweight_per_feature":
                kwargs["per_feature"] = True
            if self.enable_estimation:
                s, self.estimation_params_ = self.sensitivity_f(X, w, **kwargs)
                self._estimation_algorithm_used = algorithm
            else:
                s = self.sensitivity_f(X, w, **kwargs)
            return s

        n_rows = X.shape[0]  # a sparse matrix has no len()
        if self.safe_mode and n_rows < kwargs.get("k", 8):
            kwargs["k"] = n_rows
        # The coreset's generator drives the seeding, so a seeded coreset is reproducible. A caller that asks for the
        # largest size of a cell gets it from the nearest-seed pass (see ``_largest_out``).
        offline = {sensitivity_practical: False, sensitivity_offline: True}.get(self.sensitivity_f)
        largest = self._largest_out(X) if offline is not None and set(kwargs) <= {"k", "dtype"} else None
        if largest is not None:
            found = _seeded_sensitivity(X, w, kwargs.get("k", 8), kwargs.get("dtype"), self.random_state, offline,
                                        largest)
        else:
            found = self.sensitivity_f(X, w, random_state=self.random_state, **kwargs)
        s, self.center_idxs_, self.cluster_sizes_, self.pred_idxs_ = found
        return s

    @typed
    @fill_doc
    def compute_sensitivities(self, X, y=None, w=None, estimate: bool = False):
        """Compute and keep ``sensitivities`` for the rows of ``X`` (empty for no rows).

        Parameters
        ----------
        {rows}
        {estimate}

        Returns
        -------
        CoresetKMeans
            The coreset.
        """
        if X.shape[0] > 0:
            result = self.sensitivity(X, y, w, estimate=estimate)
        else:
            result = np.empty(0, dtype=np.float64)
        self.sensitivities = result
        return self

    @typed(not_none=("coresets",))
    def union(self, coresets: list):
        """Not offered by the k-means coreset.

        Parameters
        ----------
        coresets : list
            Coresets to join.

        Raises
        ------
        NotImplementedError
            Always.
        """
        raise NotImplementedError()

    @typed(not_none=("det_weights_behaviour",))
    def sample(
        self, *, coreset_size=None, deterministic_size=None, keep_duplicates: bool = False,
        sum_to_previous: bool = False, order: str = "sort", det_weights_behaviour: str = "keep", random_state=None,
        **sample_kwargs
    ) -> tuple:
        """Draw the coreset: its row positions and weights.

        For "practical" and "offline" the base draws ``coreset_size`` minus the number of centres among the other rows,
        and every centre joins the sample with its own weight, so the sample holds ``coreset_size`` distinct rows; the
        drawn rows of each cluster share the rest of its weight in proportion to their drawn weights, and the centre of
        a cluster that no draw reached takes the cluster's whole weight, so every cluster weighs what its rows do. When
        there are at least as many centres as rows or as ``coreset_size``, the centres alone form the coreset with their
        cluster weights. ``order`` "sort" gives the positions ascending, centres included. ``random_state`` draws this
        sample instead of the coreset's generator. Further keywords are accepted and ignored.

        Every sample weighs what its rows do: the drawn weights are calibrated to the rows' total weight (see
        ``_calibrate_total``) whatever ``sum_to_previous`` says, so a coreset stands for as many rows as it was
        built on and its cost estimate does not take the error of a row count.

        Parameters
        ----------
        coreset_size : int, optional
            The number of distinct rows; by default the size of the last sample.
        deterministic_size : float or int, optional
            The share (float) or count (int) of the size taken as the highest-sensitivity rows, each with its own
            weight; the rest is drawn.
        keep_duplicates : bool, default=False
            Whether to draw with replacement and keep repeated draws as separate entries.
        sum_to_previous : bool, default=False
            Accepted for the common signature: the weights are always calibrated to the rows' total.
        order : str, default="sort"
            "sort" gives the positions ascending; None keeps the deterministic rows first, then the draws.
        det_weights_behaviour : {"keep", "auto"}, default="keep"
            How the rows taken by ``deterministic_size`` are weighed.
        random_state : int or numpy.random.Generator, optional
            The random source of this sample instead of the coreset's generator.
        **sample_kwargs
            Accepted and ignored.

        Returns
        -------
        idxs : numpy.ndarray
            The positions of the sampled rows.
        weights : numpy.ndarray
            Their weights.

        Raises
        ------
        TypeError
            When ``coreset_size`` is not a positive int.
        """
        if coreset_size is None:
            coreset_size = self.sample_kwargs["coreset_size"]
            if coreset_size is None:
                raise AssertionError("sample_kwargs should contain `coreset_size` different than None")
        elif not is_int(coreset_size, positive=True):
            raise TypeError(
                f"`coreset_size` must be None or a positive int, found {type(coreset_size)} "
                "(resampling is not yet supported for k-Means)"
            )
        base_kwargs = dict(
            deterministic_size=deterministic_size, keep_duplicates=keep_duplicates,
            sum_to_previous=True, det_weights_behaviour=det_weights_behaviour, order=order,
            random_state=random_state,
        )
        # No centres (sensitivities of no rows, or none computed yet): the base samples, or says why not.
        if self.algorithm in self._possible_estimators or self.center_idxs_ is None or not len(self.center_idxs_):
            return super().sample(coreset_size=coreset_size, **base_kwargs)

        centres = np.asarray(self.center_idxs_)
        sizes = np.asarray(self.cluster_sizes_, dtype=np.float64)
        n_clusters = len(centres)
        if n_clusters >= self.n_samples or n_clusters >= coreset_size:
            self.sample_info_ = {"size": coreset_size}
            # Copies: a caller that rescales the weights in place must not change the cluster sizes.
            o = np.argsort(centres, kind="stable") if order == "sort" else np.arange(n_clusters)
            return centres[o], sizes[o]

        # The centres join for certain: the draw takes the other rows, so the sample holds coreset_size distinct rows.
        idxs, weights = super().sample(coreset_size=coreset_size - n_clusters, idxs_removed=centres, **base_kwargs)
        # The base kept the size it drew; the next call without a size asks for the full one again.
        self.sample_kwargs["coreset_size"] = coreset_size
        weights = np.asarray(weights, dtype=np.float64)
        clusters = np.take(self.pred_idxs_, idxs)
        # Every cluster weighs what its rows do. A centre that was not drawn joins with its own weight, as a row
        # taken for certain; the drawn rows of its cluster share the rest of the cluster's weight in proportion to
        # their drawn weights (a ratio calibration per cluster); a cluster no draw reached is stood for by its centre.
        joins = ~_drawn(idxs, centres, order == "sort", self.n_samples)
        own = np.ones(n_clusters) if self.w is None else np.asarray(self.w, dtype=np.float64)[centres]
        carried = np.bincount(clusters, weights=weights, minlength=n_clusters)[:n_clusters]
        reached = carried > 0
        rest = np.maximum(sizes - np.where(joins, own, 0.0), 0.0)
        weights = weights * np.where(reached, rest / np.where(reached, carried, 1.0), 1.0)[clusters]
        added_idxs = centres[joins]
        added_weights = np.where(reached, np.minimum(own, sizes), sizes)[joins]
        if added_idxs.size:
            added_idxs = added_idxs.astype(idxs.dtype, copy=False)
            if order == "sort":  # the base's positions ascend: the centres go in at their places
                o = np.argsort(added_idxs, kind="stable")
                at = np.searchsorted(idxs, added_idxs[o])
                idxs, weights = np.insert(idxs, at, added_idxs[o]), np.insert(weights, at, added_weights[o])
            else:
                idxs, weights = np.append(idxs, added_idxs), np.append(weights, added_weights)
        return idxs, weights


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
