# cython: boundscheck=True, wraparound=True
"""Decision-tree regression coreset.

A regression target has no classes, so the coreset first labels the target (by the minima of its
weighted density, or by weighted k-means clusters of the target), scores the rows as decision-tree
classification rows for those labels and samples class by class.  The partition algorithm instead
scores the rows inside the leaves of one regression tree and samples as plain regression.
"""

import traceback
from typing import Optional, Tuple  # no-cython-lint (names of text annotations)

import numpy as np
import pandas as pd
from sklearn.cluster import KMeans
from sklearn.metrics import calinski_harabasz_score, davies_bouldin_score, silhouette_score
from sklearn.tree import DecisionTreeRegressor
from sklearn.tree._classes import BaseDecisionTree
from sklearn.utils import check_random_state
from KDEpy import FFTKDE
from scipy.signal import argrelextrema

from veltrane._argcheck import typed
from veltrane._docfill import fill_with
from veltrane.core.common import default_coreset_size
from veltrane.core.coreset import CoresetDTC, CoresetKMeans
from veltrane.core.coreset._base import CoresetBase
from veltrane.core.coreset._docblocks import BLOCKS, fill_doc
from veltrane.core.coreset._dtr_kernels import _bicriteria, _group_rows
from veltrane.core._factorize import group_rows
from veltrane.core.sklearn_extra import kmeans_plusplus_w
from veltrane.utils import user_warning

from veltrane import _libraries  # whether XGBoost and LightGBM can be imported


# ----------------------------------------------------------------------------------------------
# Coreset class
# ----------------------------------------------------------------------------------------------


class CoresetDTR(CoresetBase):
    """Coreset for decision-tree regression.

    "dtr_method_1" and "dtr_method_2" label the target by the minima of its weighted density (ISJ,
    resp. Silverman bandwidth), "dtr_method_4" by weighted k-means clusters of the target; the rows
    are then scored as decision-tree classification rows for those labels and sampled class by
    class.  Every other constructor keyword goes to the sensitivity function on each call.

    Parameters
    ----------
    algorithm : str
        One of ``_possible_sensitivities``.
    random_state : None, int or numpy Generator
        Drives the labelling, the scoring and the sampling.
    **sensitivity_kwargs
        Passed to the sensitivity function on every call.
    """

    _coreset_type = "regression"
    _possible_sensitivities = ["dtr_method_1", "dtr_method_2", "dtr_method_4"]
    _other_sensitivities = ("dtr_method_3",)
    _dense_only = True
    _sensitivity_functions = {
        "dtr_method_3": "sensitivity_partition",
        "dtr_method_4": "sensitivity_dtc_y_clust_d_b",
        "dtr_method_2": "sensitivity_dtc_y_clust_kde_silverman",
        "dtr_method_1": "sensitivity_dtc_y_clust_kde_isj",
    }

    # The label algorithms draw the size split among the target's bands in proportion to their weights and the rows
    # of a band by their weight alone: a stratified draw. A boosted tree gives rows far out in the target leaves of
    # their own and predicts their mean whatever their weight, so a band drawn beyond its share (the square root of
    # its weight, as the classification coreset of trees splits it) misleads it; the unified sensitivity of the
    # bands measures a row in the linear metric, which a tree does not see (bench/NOTES.md).
    _class_share_power = 1.0
    _labels_uniform_share = 1.0
    # The rows on either edge of the residuals of a linear fit (``_pilot_residuals``) whose weights together come to
    # fewer than this many draws are left out of a draw of rows that stand for themselves (see ``_edge_weights``). A
    # draw takes such rows, noise far out of what the columns predict, now and then, each for a whole draw's weight;
    # a boosted tree gives it a leaf of its own and predicts its value for its neighbours too. The residual spares the
    # far targets that the columns predict (bench/NOTES.md).
    _edge_draws = 1.0
    _own_arrays = ("residuals_",)  # kept in the dictionary form: a draw after a load leaves out the same edges

    @property
    def _uniform_share(self):
        """Share of a class's draws that goes by weight: all of it for the label algorithms, the base's share for the
        partition algorithm, which samples all rows together by its scores."""
        if self.algorithm == "dtr_method_3":
            return CoresetBase._uniform_share
        return self._labels_uniform_share

    @typed(not_none=("algorithm",))
    def __init__(self, *, algorithm: str = "dtr_method_1", random_state=None, **sensitivity_kwargs):
        super().__init__(random_state=random_state)
        self.is_classification = False
        self.residuals_ = None  # of the rows scored last by a label algorithm (``_pilot_residuals``)
        self._set_algorithm(algorithm, sensitivity_kwargs)

    @property
    def y(self):
        """The class labels derived from the target by the latest ``sensitivity`` call."""
        if self.algorithm == "dtr_method_3":
            raise ValueError("y labels are not used with this sensitivity")
        if self.y_encoded is None:
            raise ValueError("Call `.build()` or `.sensitivity()` before")
        return self.y_encoded

    @fill_doc
    def sensitivity(self, X, y=None, w=None):
        """One sensitivity per row of ``X`` for the regression target ``y``; keeps the derived labels.

        Parameters
        ----------
        {target_rows}

        {sensitivities}
        """
        func = self._sensitivity_function()
        sensitivities, labels = func(X, y, w, self.random_state, **self.sensitivity_kwargs)
        self.y_encoded = labels
        # only rows that stand for themselves have their edges left out of a draw (``_edge_weights``)
        self.residuals_ = None if labels is None or not _unweighted(w) else _pilot_residuals(X, y, w)
        return sensitivities

    @fill_doc
    def compute_sensitivities(self, X, y=None, w=None):
        """Compute the sensitivities of the rows of ``X`` into ``sensitivities`` (empty for no rows).

        A chunk without rows has no labels either: the label algorithms then hold an empty label array (not the labels
        of an earlier chunk), so that sampling returns an empty coreset.

        Parameters
        ----------
        {target_rows}

        Returns
        -------
        CoresetDTR
            The coreset.
        """
        result = super().compute_sensitivities(X, y=y, w=w)
        if X.shape[0] == 0 and self.algorithm != "dtr_method_3":
            self.y_encoded = np.empty(0, dtype=int)
            self.residuals_ = np.empty(0)
        return result

    def _edge_weights(self, size, idxs_removed=None):
        """(row weights, rows left out) of a draw of ``size`` rows by band among rows that stand for themselves (no
        weights, or all one), where the rows out on either edge of ``residuals_`` are left out: on each side, the rows
        before the first one at which the rows from that edge inward come to ``_edge_draws`` draws of ``size``. Their
        weight goes to the rows of that first row's residual, which are kept, so the total weight stays that of every
        row. None when no row is left out, without the residuals of the labelled rows, or for weighted rows: rows
        drawn before (the merges of a tree) keep the rows their draws kept, where a second cut would cut again."""
        res, labels = self.residuals_, self.y_encoded
        if res is None or labels is None or res.shape[0] != np.shape(labels)[0] or not size:
            return None
        if not _unweighted(self.w):
            return None
        pos = np.arange(res.shape[0])
        if idxs_removed is not None:
            pos = np.delete(pos, np.asarray(idxs_removed, dtype=np.intp))
        if not np.all(np.isfinite(res[pos])):
            return None
        pos = pos[np.argsort(res[pos], kind="stable")]
        reach = self._edge_draws * pos.size / size  # the rows of that many draws
        w = np.ones(res.shape[0])
        out = []
        for side in (pos, pos[::-1]):
            first = int(np.ceil(reach)) - 1  # the rows before it come to fewer than ``reach``
            if first <= 0 or first >= side.size // 2:  # none out, or too few rows for their edges to mean anything
                continue
            edge = res[side] == res[side[first]]  # the rows of the first residual kept, which stays whole
            beyond = side[:first][~edge[:first]]
            if not beyond.size:
                continue
            at = side[edge]
            w[at] += beyond.size / at.size
            out.append(beyond)
        if not out:
            return None
        return w, np.sort(np.concatenate(out))

    @typed(not_none=("order", "det_weights_behaviour"))
    def sample(self, *, coreset_size=None, deterministic_size: float = None, sample_all=None, class_size: dict = None,
               minimum_size=None, fair="training", order: str = "sort", keep_duplicates=False,
               sum_to_previous=False, as_classification=False, det_weights_behaviour: str = "keep",
               random_state=None, **sample_kwargs) -> tuple:
        """Sample the coreset: ``(positions, weights)`` of the selected rows.

        The label algorithms always sample class by class on the derived labels, whatever
        ``as_classification`` says, and from rows that stand for themselves leave out the rows on either edge of
        the residuals of a linear fit of the target that would get less than one draw, their weight going to the
        nearest row kept; the partition algorithm has no labels and samples all rows together.
        ``sample_all``, ``class_size`` and ``minimum_size`` are accepted for a common signature: the derived
        labels are not the user's classes, so they have no effect.  Further keywords (``idxs_removed`` of a
        rebuild) go to the base's sampling.

        Parameters
        ----------
        coreset_size : int, optional
            The number of distinct rows; by default the size of the last sample.
        deterministic_size : float, optional
            The share of the size taken as the highest-sensitivity rows, each with its own weight; the rest is
            drawn.
        sample_all : list, optional
            Accepted for a common signature; no effect.
        class_size : dict, optional
            Accepted for a common signature; no effect.
        minimum_size : int, optional
            Accepted for a common signature; no effect.
        fair : str, default="training"
            Passed to the base's sampling for the label algorithms.
        order : str, default="sort"
            "sort" gives the positions ascending; None keeps the deterministic rows first, then the draws.
        keep_duplicates : bool, default=False
            Whether to draw with replacement and keep repeated draws as separate entries.
        sum_to_previous : bool, default=False
            Whether to rescale the drawn weights so that they sum to the rows' total weight.
        as_classification : bool, default=False
            Accepted for a common signature: the label algorithms always sample class by class.
        det_weights_behaviour : {"keep", "auto"}, default="keep"
            How the rows taken by ``deterministic_size`` are weighed.
        random_state : int or numpy.random.Generator, optional
            The random source of this sample instead of the coreset's generator.
        **sample_kwargs
            Passed to the base's sampling.

        Returns
        -------
        idxs : numpy.ndarray
            The positions of the sampled rows.
        weights : numpy.ndarray
            Their weights.
        """
        labelled = self.algorithm != "dtr_method_3"
        sampling = dict(
            coreset_size=coreset_size, deterministic_size=deterministic_size, order=order,
            keep_duplicates=keep_duplicates, sum_to_previous=sum_to_previous, as_classification=labelled,
            random_state=random_state, det_weights_behaviour=det_weights_behaviour,
        )
        if not labelled:
            return super().sample(**sampling, **sample_kwargs)
        sampling["fair"] = fair
        size = self.sample_kwargs.get("coreset_size") if coreset_size is None else coreset_size
        edges = None
        if isinstance(size, (int, np.integer)) and self.sensitivities is not None and size < len(self.sensitivities):
            edges = self._edge_weights(int(size), sample_kwargs.get("idxs_removed"))
        if edges is None:
            return super().sample(**sampling, **sample_kwargs)
        # the draw reads the moved weights and leaves the edges out; the rows keep their own weights after it
        weights, left_out = edges
        removed = sample_kwargs.pop("idxs_removed", None)
        if removed is not None:
            left_out = np.union1d(left_out, np.asarray(removed, dtype=np.intp))
        own = self.w
        self.w = weights
        try:
            return super().sample(**sampling, idxs_removed=left_out, **sample_kwargs)
        finally:
            self.w = own


def _unweighted(w):
    """Whether rows of weights ``w`` stand for themselves: no weights, or every one 1."""
    return w is None or bool(np.all(np.asarray(w) == 1))


def _pilot_residuals(X, y, w=None):
    """The target less its weighted least-squares fit on the rows' columns and an intercept: how far a row lies
    from what the columns predict of it. Empty for no rows."""
    y = np.asarray(y, dtype=np.float64).reshape(-1)
    if y.shape[0] < 2 or not np.all(np.isfinite(y)) or (w is not None and not np.sum(w) > 0):
        return y - np.median(y) if y.shape[0] else y.copy()
    A = np.column_stack([np.asarray(X, dtype=np.float64), np.ones(y.shape[0])])
    # by the normal equations: one product of the rows (a decomposition of the rows costs ten times as much on a
    # leaf); the least-squares solve of the small system takes the columns that are sums of others (one-hot)
    Aw = A if w is None else A * np.asarray(w, dtype=np.float64)[:, None]
    coef = np.linalg.lstsq(Aw.T @ A, Aw.T @ y, rcond=None)[0]
    return y - A @ coef


# ----------------------------------------------------------------------------------------------
# Random-state bridge
# ----------------------------------------------------------------------------------------------


# The bridge is one shared helper of ``veltrane.core._arguments``; the coreset classes import it from this module.
from veltrane.core._arguments import legacy_random_state_to_rng, rng_to_legacy_random_state


# ----------------------------------------------------------------------------------------------
# Partition-tree sensitivity
# ----------------------------------------------------------------------------------------------


def _leaf_ids(tree_model, X):
    """The leaf of every row of ``X`` in ``tree_model`` (the last tree of a boosted model)."""
    leaf_ids = None
    model_name = type(tree_model).__name__
    if _libraries.is_xgb_installed() and model_name == "XGBRegressor":
        leaf_ids = tree_model.apply(X)
        if leaf_ids.ndim == 2:
            leaf_ids = leaf_ids[:, -1]
    if _libraries.is_lgb_installed():
        from lightgbm import Booster

        if model_name == "LGBMRegressor" or isinstance(tree_model, Booster):
            if model_name == "LGBMRegressor":
                n_trees = tree_model.n_estimators_
            else:
                n_trees = tree_model.num_trees()
            leaf_ids = tree_model.predict(X, start_iteration=n_trees - 1, num_iteration=1, pred_leaf=True)
    if isinstance(tree_model, BaseDecisionTree):
        leaf_ids = tree_model.apply(X)
    if leaf_ids is None:
        raise ValueError("Model type not supported. Found " + str(type(tree_model)))
    return leaf_ids


def dt_sample_idxs_by_leaves(tree_model, X):
    """Group the row positions of ``X`` by the leaf ``tree_model`` assigns them.

    Serves scikit-learn trees, XGBoost regressors and LightGBM models (their last tree).

    Parameters
    ----------
    tree_model : object
        The fitted tree model.
    X : array-like of shape (n_samples, n_features)
        The rows.

    Returns
    -------
    list of list of int
        One list per leaf, leaves in ascending id, positions ascending inside each list.
    """
    _, n_groups, order, offsets = _group_rows(_leaf_ids(tree_model, X))
    bounds = offsets.tolist()
    return [order[bounds[g]:bounds[g + 1]].tolist() for g in range(n_groups) if bounds[g + 1] > bounds[g]]




def _partition_scores(X, y, weights, leaf_ids):
    """Partition sensitivities of the rows for given leaves; rows of zero weight score 0."""
    w = np.ascontiguousarray(weights, dtype=np.float64).reshape(-1)
    codes, n_groups, order, offsets = _group_rows(leaf_ids)
    bicriteria = _bicriteria(X, w, order, offsets, n_groups)

    present = w != 0
    y64 = np.asarray(y, dtype=np.float64).reshape(-1)
    counts = np.bincount(codes[present], minlength=n_groups)
    sums = np.bincount(codes[present], weights=y64[present], minlength=n_groups)
    with np.errstate(invalid="ignore", divide="ignore"):
        means = sums / counts
    dist = np.where(present, (y64 - means[codes]) ** 2, 0.0)
    dists_sum = dist.sum()
    if dists_sum > 0:
        dist /= dists_sum

    with np.errstate(invalid="ignore", divide="ignore"):
        share = w / w.sum()
        sensitivities = w * np.maximum(np.maximum(4 * bicriteria, dist), share)
    sensitivities[~present] = 0.0
    return sensitivities


@typed(not_none=("partition_tree_max_leaf_nodes",))
def sensitivity_partition(X, y, weights=None, random_state=None,
                          partition_tree_max_leaf_nodes: int = 64) -> "Tuple[np.ndarray, Optional[np.ndarray]]":
    """Compute sensitivities from the leaves of one regression tree fitted on the chunk.

    A row scores its weight times the largest of four times its bicriteria term (the reciprocal
    of the weight gathered from either end of its leaf's order along a feature, largest over the
    features), its squared deviation from the leaf's mean target (normalised over the chunk) and
    its share of the total weight.  Rows of zero weight score 0 and take part in no sum.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        The rows.
    y : array-like of shape (n_samples,)
        The regression target.
    weights : array-like of shape (n_samples,), optional
        The row weights (ones by default).
    random_state : int or numpy ``Generator``, optional
        The random source of the tree's fit.
    partition_tree_max_leaf_nodes : int, default=64
        The most leaves of the tree.

    Returns
    -------
    sensitivities : ndarray of shape (n_samples,)
        One sensitivity per row.
    labels : None
        This algorithm derives no labels.
    """
    legacy_random_state = rng_to_legacy_random_state(random_state)
    if weights is None:
        weights = np.ones_like(y)
    tree = DecisionTreeRegressor(max_leaf_nodes=partition_tree_max_leaf_nodes, random_state=legacy_random_state)
    tree.fit(X, y, sample_weight=weights)
    return _partition_scores(X, y, weights, _leaf_ids(tree, X)), None


# ----------------------------------------------------------------------------------------------
# Label-based sensitivities
# ----------------------------------------------------------------------------------------------


@typed(not_none=("scoring_type",))
def sensitivity_dtc_y_clust_d_b(X, y, weights=None, random_state=None, scoring_type: str = "davies_bouldin",
                                preset_k=None) -> "Tuple[np.ndarray, Optional[np.ndarray]]":
    """Compute decision-tree classification sensitivities on k-means clusters of the target.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        The rows.
    y : ndarray of shape (n_samples,)
        The regression target, whose clusters are the labels.
    weights : array-like of shape (n_samples,), optional
        The row weights (ones by default).
    random_state : numpy ``Generator``, optional
        The random source of the labelling and the scoring.
    scoring_type : str, default="davies_bouldin"
        The cluster score by which the number of clusters is searched.
    preset_k : int, optional
        The number of clusters, which spares the search.

    Returns
    -------
    sensitivities : ndarray of shape (n_samples,)
        One sensitivity per row.
    labels : ndarray of int and shape (n_samples,)
        The cluster of every row.
    """
    coreset_size = default_coreset_size(n_classes=2, n_features=X.shape[1], n_instances=X.shape[0]).get("coreset_size")
    legacy_random_state = rng_to_legacy_random_state(random_state)
    heuristic = ClusterClassLabelingHeuristic(
        X=y.reshape(-1, 1),
        w=weights,
        cluster_scorer=ClusterScorer(scoring_type),
        coreset_size=coreset_size,
        random_state=legacy_random_state,
    )
    heuristic.prepare_km_coreset()
    if preset_k is None:
        heuristic.approximate_optimal_k()
        k = heuristic.optimal_k
    else:
        k = preset_k
    heuristic.produce_k_cluster_labels(k=k)
    labels = np.array(heuristic.cluster_labels, dtype=int)
    sensitivities = CoresetDTC(random_state=random_state).sensitivity(X=X, y=labels, w=weights)
    return sensitivities, labels


@typed(not_none=("bw", "dtype"))
def _sensitivity_dtc_y_clust_kde(bw: str, X, y, weights=None, random_state=None,
                                 dtype: str = "float32") -> "Tuple[np.ndarray, Optional[np.ndarray]]":
    """Decision-tree classification sensitivities on the density-minimum labels of the target."""
    if bw != "silverman" and bw != "ISJ":
        raise ValueError("Unexpected value bw=" + repr(bw))
    labels = produce_kde_based_labels(bw=bw, y=y, w=weights)
    sensitivities = CoresetDTC(random_state=random_state, dtype=dtype).sensitivity(X=X, y=labels, w=weights)
    return sensitivities, labels


# The parameters and results of the sensitivities on density-minimum labels.
_fill_density = fill_with(BLOCKS, blocks={"density_labels": """\
Parameters
----------
X : array-like of shape (n_samples, n_features)
    The rows.
y : array-like of shape (n_samples,)
    The regression target, labelled by the minima of its weighted kernel density.
weights : array-like of shape (n_samples,), optional
    The row weights (ones by default).
random_state : int or numpy ``Generator``, optional
    The random source of the classification sensitivity.
dtype : str, default="float32"
    The type of the computation.

Returns
-------
sensitivities : ndarray of shape (n_samples,)
    One sensitivity per row.
labels : ndarray of int and shape (n_samples,)
    The label of every row."""})


@typed(not_none=("dtype",))
@_fill_density
def sensitivity_dtc_y_clust_kde_silverman(X, y, weights=None, random_state=None,
                                          dtype: str = "float32") -> "Tuple[np.ndarray, Optional[np.ndarray]]":
    """Compute decision-tree classification sensitivities on density-minimum labels, Silverman bandwidth.

    {density_labels}
    """
    return _sensitivity_dtc_y_clust_kde(bw="silverman", X=X, y=y, weights=weights, random_state=random_state,
                                        dtype=dtype)


@typed(not_none=("dtype",))
@_fill_density
def sensitivity_dtc_y_clust_kde_isj(X, y, weights=None, random_state=None,
                                    dtype: str = "float32") -> "Tuple[np.ndarray, Optional[np.ndarray]]":
    """Compute decision-tree classification sensitivities on density-minimum labels, ISJ bandwidth.

    {density_labels}
    """
    return _sensitivity_dtc_y_clust_kde(bw="ISJ", X=X, y=y, weights=weights, random_state=random_state,
                                        dtype=dtype)


# ----------------------------------------------------------------------------------------------
# Distinct values and rows
# ----------------------------------------------------------------------------------------------


def fast_1dim_unique(X):
    """Find the distinct values of a one-dimensional array in order of first appearance (hashing, no sort).

    Parameters
    ----------
    X : array-like of shape (n,)
        The values.

    Returns
    -------
    ndarray
        The distinct values.
    """
    return pd.unique(X)


def fast_ndim_unique(X):
    """Find the distinct rows in order of first appearance.

    Parameters
    ----------
    X : array-like of shape (n, d)
        The rows.

    Returns
    -------
    list of tuple
        The distinct rows, each as a tuple.
    """
    return list(dict.fromkeys(tuple(row) for row in X))


def _count_distinct_rows(X):
    """Number of distinct rows of a two-dimensional array, equal rows compared by value."""
    X = np.asarray(X)
    if X.dtype.kind in "fc":
        X = X + X.dtype.type(0)  # -0.0 and 0.0 are one value
    return len(group_rows(X)[0])


# ----------------------------------------------------------------------------------------------
# Cluster scoring and labelling
# ----------------------------------------------------------------------------------------------


class ClusterScorer:
    """A cluster-validity index oriented so that a higher score is better.

    Parameters
    ----------
    scorer_type : str
        One of ``POSSIBLE_SCORERS``; the Davies-Bouldin index is negated.
    """

    POSSIBLE_SCORERS = ["silhouette", "davies_bouldin", "calinski_harabasz"]

    @typed(not_none=("scorer_type",))
    def __init__(self, scorer_type: str):
        if scorer_type not in self.POSSIBLE_SCORERS:
            raise ValueError(f"Unexpected scorer_type={scorer_type!r}, must be in {self.POSSIBLE_SCORERS}")
        self.scoring_func = {
            "silhouette": silhouette_score,
            "davies_bouldin": davies_bouldin_score,
            "calinski_harabasz": calinski_harabasz_score,
        }.get(scorer_type)

    @typed(not_none=("full_training_size",))
    def scoring_sample_size(self, full_training_size: int) -> int:
        """The number of rows a clustering is scored on: a share of ``full_training_size`` with a floor, at most all rows.

        Parameters
        ----------
        full_training_size : int
            The number of rows clustered.

        Returns
        -------
        int
            The number of rows to score on.
        """
        if self.scoring_func is silhouette_score:
            share, floor = 0.01, 10000
        else:
            share, floor = 0.1, 100000
        raw = int(np.round(full_training_size * share))
        return min(full_training_size, max(floor, raw))

    def score(self, X_sample, cluster_labels) -> "float":
        """Score of the clustering ``cluster_labels`` of ``X_sample``; higher is better.

        Parameters
        ----------
        X_sample : array-like of shape (n_samples, n_features)
            The rows scored.
        cluster_labels : array-like of shape (n_samples,)
            Their clusters.

        Returns
        -------
        float
            The score.
        """
        if self.scoring_func is davies_bouldin_score:
            return -self.scoring_func(X=X_sample, labels=cluster_labels)
        return self.scoring_func(X=X_sample, labels=cluster_labels)


class ClusterClassLabelingHeuristic:
    """Labels the rows of ``X`` by weighted k-means clusters, every fit made on a k-means coreset.

    Use: ``prepare_km_coreset()``; ``approximate_optimal_k()`` (or take k from outside);
    ``produce_k_cluster_labels(k=k)``; read ``cluster_labels``.

    Parameters
    ----------
    X : ndarray of shape (n, d)
        The rows to label.
    w : ndarray of shape (n,) or None
        Row weights.
    cluster_scorer : ClusterScorer
        Judges the candidate numbers of clusters.
    coreset_size : int
        Rows asked of the k-means coreset.
    random_state : None, int or RandomState
        Every k-means fit, the coreset and the scoring samples draw from this one stream.
    """

    @typed(not_none=("coreset_size",))
    def __init__(self, X, w, cluster_scorer, coreset_size: int, random_state=None):
        self._X = X
        self._w = w
        self._cluster_scorer = cluster_scorer
        self._coreset_size = coreset_size
        self._X_coreset = None
        self._w_coreset = None
        self._optimal_k = None
        self._cluster_labels = None
        self._random_state = check_random_state(random_state)
        self._rng = legacy_random_state_to_rng(self._random_state)

    @staticmethod
    def _properly_weighted_fit_kmeans(X, sample_weight, n_clusters, random_state=None):
        """One k-means run from weighted k-means++ centres; seeding and fit share ``random_state``."""
        centers, _ = kmeans_plusplus_w(X=X, n_clusters=n_clusters, w=sample_weight, random_state=random_state)
        model = KMeans(n_clusters=n_clusters, n_init=1, random_state=random_state)
        model.set_params(init=centers)
        model.fit(X, sample_weight=sample_weight)
        return model

    def prepare_km_coreset(self, verbose=False):
        """Build the lightweight k-means coreset every later fit works on.

        Parameters
        ----------
        verbose : bool, default=False
            Accepted for the callers' signature; nothing is printed.

        Raises
        ------
        ValueError
            When the coreset was prepared already.
        """
        if self._X_coreset is not None or self._w_coreset is not None:
            raise ValueError("k-Means coreset already prepared.")
        idxs, weights = CoresetKMeans(algorithm="lightweight", random_state=self._rng).build(
            X=self._X, w=self._w, coreset_size=self._coreset_size
        )
        self._X_coreset = self._X[idxs]
        self._w_coreset = weights

    def approximate_optimal_k(self, verbose=False):
        """Search the number of clusters; the choice is kept in ``optimal_k``.

        Parameters
        ----------
        verbose : bool, default=False
            Whether to print the scores of the candidates.

        Raises
        ------
        ValueError
            When the coreset was not prepared, or the number was searched already.
        """
        if self._X_coreset is None or self._w_coreset is None:
            raise ValueError("k-Means coreset not prepared.")
        if self._optimal_k is not None:
            raise ValueError("Optimal k already approximated.")
        self._optimal_k_approximation(verbose=verbose)

    def produce_k_cluster_labels(self, k, verbose=False):
        """Fit k-means with ``k`` clusters on the coreset and label every row of ``X``.

        The labels are kept in ``cluster_labels``.

        Parameters
        ----------
        k : int
            The number of clusters.
        verbose : bool, default=False
            Whether to print the clusters' sizes.

        Raises
        ------
        ValueError
            When the coreset was not prepared.
        """
        if self._X_coreset is None or self._w_coreset is None:
            raise ValueError("k-Means coreset not prepared.")
        self._k_cluster_labels_generation(n_clusters=k, verbose=verbose)

    @property
    def optimal_k(self):
        """The number of clusters ``approximate_optimal_k`` chose."""
        if self._optimal_k is None:
            raise ValueError("Optimal k not approximated.")
        return self._optimal_k

    @property
    def cluster_labels(self):
        """The cluster of every row of ``X``, from ``produce_k_cluster_labels``."""
        if self._cluster_labels is None:
            raise ValueError("Cluster labels not predicted.")
        return self._cluster_labels

    def _k_cluster_labels_generation(self, n_clusters, verbose=False):
        model = self._properly_weighted_fit_kmeans(
            X=self._X_coreset, sample_weight=self._w_coreset, n_clusters=n_clusters, random_state=self._random_state
        )
        self._cluster_labels = model.predict(self._X)
        if verbose:
            n = self._X.shape[0]
            clusters, counts = np.unique(self._cluster_labels, return_counts=True)
            print(f"---Cluster stats: clusters={clusters!r} cluster_counts={counts!r} %={counts / n * 100}")

    def _score_clustering_model(self, model, verbose=False):
        """Score of ``model``'s clustering of a random sample of ``X`` holding at least two clusters."""
        n = self._X.shape[0]
        s = self._cluster_scorer.scoring_sample_size(n)
        remaining_attempts = 10000
        while remaining_attempts > 0:
            sample_idxs = self._random_state.choice(n, s, replace=False)
            X_sample = self._X[sample_idxs]
            cluster_labels = model.predict(X_sample)
            num_labels = len(fast_1dim_unique(cluster_labels))
            if num_labels > 1:
                return self._cluster_scorer.score(X_sample=X_sample, cluster_labels=cluster_labels)
            if verbose:
                print(f"WARNING: num_labels={num_labels}, retrying to find new sample")
            if s >= n:
                break  # every sample is the whole set: drawing again cannot show another cluster
            remaining_attempts -= 1
        raise ValueError("Exhausted maximum number of attempts for clustering model scoring sample generation")

    def _score_k_candidate(self, k_cand, verbose=False):
        """Score of a freshly fitted k-means model with ``k_cand`` clusters."""
        km_model = self._properly_weighted_fit_kmeans(
            X=self._X_coreset, sample_weight=self._w_coreset, n_clusters=k_cand, random_state=self._random_state
        )
        return self._score_clustering_model(model=km_model, verbose=verbose)

    def _optimal_k_approximation(self, verbose=False):
        """Choose the number of clusters: geometric candidates, then a halving search around the best."""
        full_training_size = self._X.shape[0]
        k_min = 2
        sqrt_X = int(np.ceil(np.sqrt(full_training_size)))
        num_unique_X_coreset = _count_distinct_rows(self._X_coreset)
        num_unique_X = _count_distinct_rows(self._X)
        k_max = min(sqrt_X, num_unique_X_coreset, num_unique_X)
        if k_max < k_min or full_training_size <= k_min:
            # A single distinct value (or row): one cluster, every row labelled 0.  So with two rows:
            # two clusters of one row each cannot be scored.
            if verbose:
                print(f"---Single cluster: k_max={k_max!r}")
            self._optimal_k = 1
            return
        k_cands_num = int(np.ceil(np.log2(k_max)))
        space_method = np.geomspace
        k_cands = list(dict.fromkeys(int(k) for k in space_method(k_min, k_max, k_cands_num)))

        if verbose:
            s = self._cluster_scorer.scoring_sample_size(full_training_size)
            print(
                f"---Phase 1 start: full_training_size={full_training_size!r}"
                f" (planned)self._coreset_size={self._coreset_size!r}"
                f" (eventual)len(self._X_coreset)={len(self._X_coreset)!r}"
                f" scoring_sample_size={s!r} k_min={k_min!r} k_max={k_max!r}"
                f" (=min(sqrt_X={sqrt_X!r}, num_unique_X_coreset={num_unique_X_coreset!r},"
                f" num_unique_X={num_unique_X!r})) k_cands={k_cands!r}"
            )

        best_k_cand_idx, best_k_cand_score = -1, -np.inf
        for k_cand_idx, k_cand in enumerate(k_cands):
            cluster_score = self._score_k_candidate(k_cand, verbose)
            if verbose:
                print(f"k_cand_idx={k_cand_idx!r} k_cand={k_cand!r} cluster_score={cluster_score!r}")
            if cluster_score > best_k_cand_score:
                best_k_cand_idx, best_k_cand_score = k_cand_idx, cluster_score
        if verbose:
            print(
                f"---Phase 1 end: best_k_cand_idx={best_k_cand_idx!r} best_k={k_cands[best_k_cand_idx]}"
                f" best_k_cand_score={best_k_cand_score!r}"
            )

        best_k_cand_zoom_idx, best_k_cand_zoom_score = -1, -np.inf
        k_zoom_min = k_cands[best_k_cand_idx - 1] if best_k_cand_idx > 0 else k_min
        k_zoom_max = k_cands[best_k_cand_idx + 1] if best_k_cand_idx < len(k_cands) - 1 else k_cands[-1]
        k_zoom_cands = list(np.arange(k_zoom_min, k_zoom_max, 1)) + [k_zoom_max]
        for idx, k_cand in enumerate(k_zoom_cands):
            if k_cand == k_cands[best_k_cand_idx]:
                best_k_cand_zoom_idx, best_k_cand_zoom_score = idx, best_k_cand_score
        if best_k_cand_zoom_idx < 0:
            raise ValueError("best_k_cand_zoom_idx not found")
        if verbose:
            print(
                f"---Phase 2 start: k_zoom_min={k_zoom_min!r} k_zoom_max={k_zoom_max!r}"
                f" best_k_cand_zoom_idx={best_k_cand_zoom_idx!r}"
                f" k_zoom_cands[best_k_cand_zoom_idx]={k_zoom_cands[best_k_cand_zoom_idx]!r}"
                f" k_zoom_cands={k_zoom_cands!r}"
            )

        idx_low, idx_high, idx_pivot = 0, len(k_zoom_cands) - 1, best_k_cand_zoom_idx
        while idx_low <= idx_high:
            idx_pivot_low = (idx_low + idx_pivot) // 2
            k_cand_low = k_zoom_cands[idx_pivot_low]
            k_cand_low_cluster_score = self._score_k_candidate(k_cand_low, verbose)
            idx_pivot_high = (idx_pivot + idx_high) // 2
            k_cand_high = k_zoom_cands[idx_pivot_high]
            k_cand_high_cluster_score = self._score_k_candidate(k_cand_high, verbose)
            if verbose:
                print(
                    f"[{idx_low}_{idx_pivot_low}_({idx_pivot})_{idx_pivot_high}_{idx_high}]"
                    f" [{k_zoom_cands[idx_low]}_{k_cand_low}_({k_zoom_cands[idx_pivot]})_{k_cand_high}"
                    f"_{k_zoom_cands[idx_high]}]"
                    f" idx_low={idx_low!r} idx_pivot_low={idx_pivot_low!r} k_cand_low={k_cand_low!r}"
                    f" k_cand_low_cluster_score={k_cand_low_cluster_score!r}"
                    f"   |   idx_pivot={idx_pivot!r}"
                    f"   |   best_k_cand_zoom_score={best_k_cand_zoom_score!r}"
                    f"   |   idx_high={idx_high!r} idx_pivot_high={idx_pivot_high!r} k_cand_high={k_cand_high!r}"
                    f" k_cand_high_cluster_score={k_cand_high_cluster_score!r}"
                )
            if k_cand_low_cluster_score >= k_cand_high_cluster_score:
                if k_cand_low_cluster_score > best_k_cand_zoom_score:
                    best_k_cand_zoom_idx, best_k_cand_zoom_score = idx_pivot_low, k_cand_low_cluster_score
                idx_high = idx_pivot - 1
                idx_pivot = idx_pivot_low
            else:
                if k_cand_high_cluster_score > best_k_cand_zoom_score:
                    best_k_cand_zoom_idx, best_k_cand_zoom_score = idx_pivot_high, k_cand_high_cluster_score
                idx_low = idx_pivot + 1
                idx_pivot = idx_pivot_high

        best_k = k_zoom_cands[best_k_cand_zoom_idx]
        if verbose:
            print(
                f"---Phase 2 end: best_k_cand_zoom_idx={best_k_cand_zoom_idx!r} best_k={best_k!r}"
                f" best_k_cand_zoom_score={best_k_cand_zoom_score!r}"
            )
        self._optimal_k = best_k


# ----------------------------------------------------------------------------------------------
# Density-minimum labels
# ----------------------------------------------------------------------------------------------


def _density_failure(labels, prefix, exc, verbose):
    if verbose:
        print(prefix + str(exc) + "'; returning a single label of 0.")
        print(traceback.format_exc())
    user_warning(
        "The density of the target could not be estimated (" + type(exc).__name__ + ": " + str(exc)
        + "); every row gets the label 0."
    )
    return labels


def produce_kde_based_labels(bw, y, w=None, sampling_pct=None, verbose=False):
    """Label the values of ``y`` by the minima of its weighted kernel density.

    A value's label is the number of density minima at or below it.  Without minima every value
    gets 0; when the density cannot be estimated every value gets 0 and a warning says so.

    Parameters
    ----------
    bw : {"silverman", "ISJ"} or float
        The bandwidth of the density (ISJ falls back to Silverman for two distinct values or fewer).
    y : array-like of shape (n,)
        The values.
    w : array-like of shape (n,), optional
        Their weights (ones by default).
    sampling_pct : float, optional
        The share of ``len(y)`` taken as the points of the density's grid.
    verbose : bool, default=False
        Whether to print the steps of the search for minima.

    Returns
    -------
    ndarray of int32 and shape (n,)
        The label of every value.
    """
    labels = np.zeros(len(y), dtype=np.int32)
    if isinstance(bw, str) and bw == "ISJ" and len(np.unique(y)) <= 2:
        bw = "silverman"
    kde = FFTKDE(kernel="gaussian", bw=bw)
    try:
        model = kde.fit(y, weights=w)
    except Exception as exc:
        return _density_failure(labels, "ERROR when fitting KDE: '", exc, verbose)

    if sampling_pct is not None:
        n_points = int(round(len(y) * sampling_pct))
    elif len(y) <= 1023:
        n_points = len(y)
    else:
        n_points = None
    if verbose:
        print(f"Seeking minima using n_points={n_points!r}, bw={bw!r}...")
    # a grid of ``n_points`` first; when its density shows no minimum, grids of len(y) points halved down to 2
    attempts = [n_points] + [len(y) >> k for k in range(len(y).bit_length() - 1)]
    for attempt, n in enumerate(attempts):
        if attempt and verbose:
            print(f"Attempting n_points={n!r}...")
        try:
            x, e = model.evaluate(n)
        except Exception as exc:
            when = "subsequent" if attempt else "initial"
            return _density_failure(labels, "ERROR in " + when + " KDE model evaluation: '", exc, verbose)
        mi = argrelextrema(e, np.less)[0]
        if len(mi):
            break
        if not attempt and verbose:
            print(
                f"'mi' is EMPTY! Applying n_points search mechanism... n_points={n_points!r}"
                f" len(y)={len(y)} len(x)={len(x)} len(e)={len(e)} \ny={y!r}\nx={x!r}\ne={e!r}"
            )
    else:
        if verbose:
            print("ERROR: 'mi' remained EMPTY after multiple n_points attempts; returning a single label of 0.")
        return labels

    minima = x[mi]
    y_values = np.asarray(y)
    # The number of minima at or below each value; a value that compares with none of them keeps 0.
    counted = np.searchsorted(minima, y_values, side="right")
    labels[:] = np.where(np.isnan(y_values.astype(np.float64)), 0, counted)
    if verbose:
        m_count = len(minima)
        stats = {"0": int(np.count_nonzero(y_values < minima[0]))}
        for i in range(m_count - 1):
            stats[str(i + 1)] = int(np.count_nonzero((minima[i] <= y_values) & (y_values <= minima[i + 1])))
        stats[str(m_count)] = int(np.count_nonzero(y_values >= minima[m_count - 1]))
        print(f"KDE-based labels assignment stats: stats={stats!r}")
    return labels



# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
