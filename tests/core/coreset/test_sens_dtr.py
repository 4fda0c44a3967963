import re
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.tree import DecisionTreeRegressor

from veltrane.core.coreset import sens_dtr
from veltrane.core.coreset.sens_dtr import (
    ClusterClassLabelingHeuristic,
    ClusterScorer,
    dt_sample_idxs_by_leaves,
    fast_1dim_unique,
    fast_ndim_unique,
    legacy_random_state_to_rng,
    produce_kde_based_labels,
    rng_to_legacy_random_state,
    sensitivity_partition,
)

ARG_TYPE = r"Argument '{}' has incorrect type \(expected {}, got {}\)"


# ------------------------------------------------------------------------------------------
# Random-state bridge
# ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("func", [rng_to_legacy_random_state, legacy_random_state_to_rng])
def test_bridge_none_gives_none(func):
    assert func(None) is None


def test_legacy_view_shares_the_generator_stream():
    g = np.random.default_rng(7)
    legacy = rng_to_legacy_random_state(g)
    legacy.random_sample(5)
    moved = g.random()
    assert moved != np.random.default_rng(7).random()

    # One stream: the same interleaving of draws replays exactly.
    g2 = np.random.default_rng(7)
    rng_to_legacy_random_state(g2).random_sample(5)
    assert g2.random() == moved


def test_two_conversions_are_two_objects_over_one_stream():
    g = np.random.default_rng(3)
    a, b = rng_to_legacy_random_state(g), rng_to_legacy_random_state(g)
    assert a is not b
    ref = np.random.default_rng(3)
    ref_legacy = rng_to_legacy_random_state(ref)
    ref_values = [ref_legacy.randint(1 << 30) for _ in range(3)]
    assert [a.randint(1 << 30), b.randint(1 << 30), a.randint(1 << 30)] == ref_values


def test_round_trip_is_a_new_generator_on_the_same_stream():
    g = np.random.default_rng(11)
    back = legacy_random_state_to_rng(rng_to_legacy_random_state(g))
    assert back is not g
    first = back.random()
    assert g.random() == np.random.default_rng(11).random(2)[1]
    assert first == np.random.default_rng(11).random()


def test_bridge_refuses_an_integer_seed_and_extra_arguments():
    with pytest.raises(AttributeError):
        rng_to_legacy_random_state(5)
    with pytest.raises(TypeError, match=re.escape("takes exactly 1 positional argument (2 given)")):
        rng_to_legacy_random_state(None, None)
    assert rng_to_legacy_random_state(rng=None) is None
    assert legacy_random_state_to_rng(legacy_random_state=None) is None


# ------------------------------------------------------------------------------------------
# Partition sensitivity
# ------------------------------------------------------------------------------------------


def reference_partition_scores(X, y, w, leaf_ids):
    """The formula with Python loops over leaves and features."""
    n = len(y)
    b = np.zeros(n)
    dist = np.zeros(n)
    groups = pd.Series(np.arange(n)).groupby(np.asarray(leaf_ids), sort=True).apply(list).tolist()
    for rows in groups:
        rows = np.asarray(rows)
        XL = X[rows]
        for j in range(XL.shape[-1]):
            o = np.argsort(XL[:, j], kind="stable")
            ws = w[rows][o].astype(np.float64)
            pre, suf = np.cumsum(ws), np.cumsum(ws[::-1])[::-1]
            b[rows[o]] = np.maximum(b[rows[o]], np.maximum(1 / pre, 1 / suf))
        dist[rows] = (y[rows] - y[rows].mean()) ** 2
    if dist.sum() > 0:
        dist = dist / dist.sum()
    return w * np.maximum(np.maximum(4 * b, dist), w / w.sum())


class FixedLeaves(DecisionTreeRegressor):
    """A tree whose leaves are given: isolates grouping and scoring from the fit."""

    def __init__(self, leaf_ids=None):
        self.leaf_ids = leaf_ids

    def apply(self, X):
        return np.asarray(self.leaf_ids)


def partition_scores(X, y, w, leaf_ids):
    return sens_dtr._partition_scores(X, y, w, leaf_ids)


@pytest.mark.parametrize(
    "layout",
    ["float64", "float32", "int64", "fortran", "strided", "ties_nan_zero"],
)
def test_partition_scores_match_the_reference(rng, layout):
    n = 400
    X = rng.normal(size=(n, 6))
    if layout == "float32":
        X = X.astype(np.float32)
    elif layout == "int64":
        X = rng.integers(-3, 4, size=(n, 6))
    elif layout == "fortran":
        X = np.asfortranarray(X)
    elif layout == "strided":
        X = rng.normal(size=(n, 12))[:, ::2]
    elif layout == "ties_nan_zero":
        X = np.round(X)
        X[::7, 1] = np.nan
        X[::5, 2] = -0.0
        X[::3, 2] = 0.0
    y = rng.normal(size=n)
    w = rng.uniform(0.2, 3.0, size=n)
    leaf_ids = rng.integers(0, 9, size=n) * 4 + 1
    np.testing.assert_allclose(
        partition_scores(X, y, w, leaf_ids), reference_partition_scores(X, y, w, leaf_ids), rtol=1e-12
    )


def test_partition_pattern_of_one_feature():
    # Unit weights, five distinct values: 1, 1/2, 1/3, 1/2, 1 from the smallest to the largest.
    X = np.array([[3.0], [1.0], [5.0], [2.0], [4.0]])
    _, n_groups, order, offsets = sens_dtr._group_rows(np.zeros(5, dtype=np.int64))
    out = sens_dtr._bicriteria(X, np.ones(5), order, offsets, n_groups)
    np.testing.assert_allclose(out, [1 / 3, 1, 1, 1 / 2, 1 / 2])


def test_partition_ties_keep_row_order():
    # Equal values: the lower position comes first along the order.
    X = np.array([[1.0], [1.0], [1.0]])
    w = np.array([1.0, 2.0, 4.0])
    _, n_groups, order, offsets = sens_dtr._group_rows(np.zeros(3, dtype=np.int64))
    out = sens_dtr._bicriteria(X, w, order, offsets, n_groups)
    # prefix 1, 3, 7 and suffix 7, 6, 4
    np.testing.assert_allclose(out, [1.0, 1 / 3, 1 / 4])


def test_partition_one_row_leaf_and_flat_targets():
    X = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0], [5.0, 5.0]])
    y = np.array([1.0, 1.0, 1.0, 9.0])
    w = np.array([1.0, 1.0, 1.0, 0.5])
    out = partition_scores(X, y, w, np.array([0, 0, 0, 1]))
    # Every leaf's targets equal their mean: no distance term.
    b = np.array([1.0, 1.0, 1.0, 1 / 0.5])
    np.testing.assert_allclose(out, w * np.maximum(4 * b, w / w.sum()))


def test_partition_zero_weight_rows_score_zero_and_change_nothing(rng):
    n = 60
    X = rng.normal(size=(n, 3))
    y = rng.normal(size=n)
    w = rng.uniform(0.5, 2.0, size=n)
    leaf_ids = rng.integers(0, 4, size=n)
    base = partition_scores(X, y, w, leaf_ids)

    extra = 15
    X2 = np.vstack([X, rng.normal(size=(extra, 3)) * 10])
    y2 = np.r_[y, rng.normal(size=extra) * 100]
    w2 = np.r_[w, np.zeros(extra)]
    out = partition_scores(X2, y2, w2, np.r_[leaf_ids, rng.integers(0, 4, size=extra)])
    assert np.all(np.isfinite(out))
    np.testing.assert_array_equal(out[n:], 0.0)
    np.testing.assert_allclose(out[:n], base, rtol=1e-12)


def test_partition_scores_refuse_mismatched_lengths():
    with pytest.raises(ValueError, match="one entry per row, found 5, 4 and 5"):
        partition_scores(np.zeros((5, 2)), np.zeros(5), np.ones(4), np.zeros(5, dtype=np.int64))


def test_sensitivity_partition_end_to_end(rng):
    n = 500
    X = rng.normal(size=(n, 4))
    y = 3 * X[:, 0] + np.sin(X[:, 1]) + rng.normal(size=n) * 0.1
    s, labels = sensitivity_partition(X, y, None, np.random.default_rng(5), partition_tree_max_leaf_nodes=8)
    assert labels is None
    assert s.dtype == np.float64 and s.shape == (n,)
    assert np.all(s >= 1 / n - 1e-15)

    tree = DecisionTreeRegressor(max_leaf_nodes=8, random_state=rng_to_legacy_random_state(np.random.default_rng(5)))
    tree.fit(X, y, sample_weight=np.ones(n))
    np.testing.assert_allclose(s, reference_partition_scores(X, y, np.ones(n), tree.apply(X)), rtol=1e-12)
    assert len(dt_sample_idxs_by_leaves(tree, X)) <= 8

    # A seeded generator gives the same result; the tree draws from (and moves) the caller's stream.
    g = np.random.default_rng(5)
    np.testing.assert_array_equal(sensitivity_partition(X, y, None, g, 8)[0], s)
    assert g.random() != np.random.default_rng(5).random()


def test_sensitivity_partition_integer_target_without_weights():
    X = np.arange(20, dtype=np.float64).reshape(-1, 1)
    y = np.r_[np.zeros(10, dtype=np.int64), np.ones(10, dtype=np.int64)]
    s, _ = sensitivity_partition(X, y)
    assert s.dtype == np.float64
    assert np.all(np.isfinite(s))


@pytest.mark.parametrize("value", [None])
def test_sensitivity_partition_refuses_non_int_leaf_count(value):
    with pytest.raises(TypeError, match=ARG_TYPE.format("partition_tree_max_leaf_nodes", "int", type(value).__name__)):
        sensitivity_partition(np.zeros((4, 1)), np.zeros(4), partition_tree_max_leaf_nodes=value)


def test_sensitivity_partition_refuses_an_integer_seed():
    with pytest.raises(AttributeError):
        sensitivity_partition(np.zeros((4, 1)), np.zeros(4), None, 3)


def test_leaf_grouping_of_given_ids():
    ids = [1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1]
    groups = dt_sample_idxs_by_leaves(FixedLeaves(ids), np.zeros((18, 1)))
    assert groups == [[0, 1, 2, 3, 15, 16, 17], [4, 5, 6, 7], [8, 9, 10, 11, 12, 13, 14]]
    assert all(type(i) is int for g in groups for i in g)


@pytest.mark.parametrize(
    "ids",
    [
        np.array([7.0, -2.0, 7.0, 1e9]),  # floats and ids too far apart for counting
        np.array([10**12, 3, 10**12, 3], dtype=np.int64),
    ],
)
def test_leaf_grouping_of_sparse_or_float_ids(ids):
    expected = pd.Series(np.arange(len(ids))).groupby(ids, sort=True).apply(list).tolist()
    assert dt_sample_idxs_by_leaves(FixedLeaves(ids), np.zeros((len(ids), 1))) == expected


def test_leaf_grouping_refuses_other_models():
    with pytest.raises(ValueError, match=re.escape("Model type not supported. Found " + str(LinearRegression))):
        dt_sample_idxs_by_leaves(LinearRegression(), np.zeros((3, 1)))


def _groups_of(leaf_ids):
    return pd.Series(np.arange(len(leaf_ids))).groupby(np.asarray(leaf_ids), sort=True).apply(list).tolist()


@pytest.mark.parametrize("n_estimators", [1, 3])
def test_leaf_grouping_of_xgboost(rng, n_estimators):
    xgboost = pytest.importorskip("xgboost")
    X = rng.normal(size=(300, 3))
    y = X[:, 0] + X[:, 1] ** 2
    model = xgboost.XGBRegressor(n_estimators=n_estimators, max_depth=3, n_jobs=1).fit(X, y)
    leaves = model.apply(X)
    last = leaves[:, -1] if leaves.ndim == 2 else leaves
    groups = dt_sample_idxs_by_leaves(model, X)
    assert groups == _groups_of(last)
    assert len(groups) > 1 and sorted(i for g in groups for i in g) == list(range(300))


@pytest.mark.parametrize("as_booster", [False, True])
def test_leaf_grouping_of_lightgbm(rng, as_booster):
    lightgbm = pytest.importorskip("lightgbm")
    X = rng.normal(size=(300, 3))
    y = X[:, 0] + X[:, 1] ** 2
    model = lightgbm.LGBMRegressor(n_estimators=4, num_leaves=6, verbose=-1, n_jobs=1).fit(X, y)
    last = model.booster_.predict(X, start_iteration=3, num_iteration=1, pred_leaf=True).ravel()
    groups = dt_sample_idxs_by_leaves(model.booster_ if as_booster else model, X)
    assert groups == _groups_of(last)
    assert len(groups) > 1


@pytest.mark.parametrize(
    "library, probe, make",
    [
        ("xgboost", "is_xgb_installed", lambda m: m.XGBRegressor(n_estimators=2, max_depth=2, n_jobs=1)),
        ("lightgbm", "is_lgb_installed", lambda m: m.LGBMRegressor(n_estimators=2, num_leaves=4, verbose=-1, n_jobs=1)),
    ],
)
def test_leaf_grouping_asks_the_services_whether_a_library_is_there(monkeypatch, rng, library, probe, make):
    module = pytest.importorskip(library)
    X = rng.normal(size=(100, 2))
    model = make(module).fit(X, X[:, 0])
    monkeypatch.setattr(sens_dtr._libraries, probe, lambda: False)
    with pytest.raises(ValueError, match="Model type not supported. Found "):
        dt_sample_idxs_by_leaves(model, X)


# ------------------------------------------------------------------------------------------
# Cluster scorer
# ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "scorer_type, n, size",
    [
        ("silhouette", 5000, 5000),
        ("silhouette", 10000, 10000),
        ("silhouette", 500000, 10000),
        ("silhouette", 2500000, 25000),
        ("silhouette", 1001250, 10012),  # 10012.5 goes to the even neighbour
        ("silhouette", 1001350, 10014),
        ("davies_bouldin", 50000, 50000),
        ("calinski_harabasz", 500000, 100000),
        ("davies_bouldin", 2500000, 250000),
        ("calinski_harabasz", 0, 0),
    ],
)
def test_scoring_sample_size(scorer_type, n, size):
    result = ClusterScorer(scorer_type).scoring_sample_size(n)
    assert result == size and type(result) is int


@pytest.mark.parametrize("value", [None])
def test_scoring_sample_size_refuses_non_int(value):
    with pytest.raises(TypeError, match=ARG_TYPE.format("full_training_size", "int", type(value).__name__)):
        ClusterScorer("silhouette").scoring_sample_size(value)


def test_scorer_type_checks():
    with pytest.raises(
        ValueError,
        match=re.escape(
            "Unexpected scorer_type='Silhouette', must be in ['silhouette', 'davies_bouldin', 'calinski_harabasz']"
        ),
    ):
        ClusterScorer("Silhouette")
    with pytest.raises(TypeError, match=ARG_TYPE.format("scorer_type", "str", "NoneType")):
        ClusterScorer(None)


def test_scores_are_higher_for_the_better_clustering(rng):
    X = np.r_[rng.normal(0, 0.1, size=50), rng.normal(5, 0.1, size=50)].reshape(-1, 1)
    good = np.r_[np.zeros(50, int), np.ones(50, int)]
    bad = rng.integers(0, 2, size=100)
    for name in ClusterScorer.POSSIBLE_SCORERS:
        scorer = ClusterScorer(name)
        assert scorer.score(X_sample=X, cluster_labels=good) > scorer.score(X_sample=X, cluster_labels=bad)
    assert ClusterScorer("davies_bouldin").score(X, good) <= 0


# ------------------------------------------------------------------------------------------
# Distinct values and the cluster-count search
# ------------------------------------------------------------------------------------------


def test_fast_unique_keep_first_appearance():
    np.testing.assert_array_equal(fast_1dim_unique(np.array([3, 1, 3, 2])), [3, 1, 2])
    assert fast_ndim_unique(np.array([[1, 2], [1, 2], [3, 4]])) == [(1, 2), (3, 4)]
    with pytest.raises(TypeError):
        fast_ndim_unique(np.array([1.0, 2.0]))


class ScriptedSearch(ClusterClassLabelingHeuristic):
    """The search with scores read from a table; records the candidates in the order scored."""

    def __init__(self, n_rows, n_coreset_distinct, scores):
        super().__init__(
            X=np.arange(n_rows, dtype=np.float64).reshape(-1, 1),
            w=None,
            cluster_scorer=ClusterScorer("davies_bouldin"),
            coreset_size=10,
            random_state=0,
        )
        self._X_coreset = np.arange(n_coreset_distinct, dtype=np.float64).reshape(-1, 1)
        self._w_coreset = np.ones(n_coreset_distinct)
        self.scores = scores
        self.probed = []

    def _score_k_candidate(self, k_cand, verbose=False):
        self.probed.append(int(k_cand))
        return self.scores(int(k_cand))


def test_search_probe_order_around_the_best_phase1_candidate(capsys):
    # k_max 100: candidates 2, 3, 7, 14, 27, 52, 100; 14 best; the range 7..27 is searched.
    peak = 11
    search = ScriptedSearch(10000, 500, lambda k: -abs(k - peak) if k != 14 else -2.5)
    search.approximate_optimal_k(verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines[9].startswith("---Phase 2 start: k_zoom_min=7 k_zoom_max=27 best_k_cand_zoom_idx=7 ")
    assert lines[10].startswith(
        "[0_3_(7)_13_20] [7_10_(14)_20_27] idx_low=0 idx_pivot_low=3 k_cand_low=np.int64(10) "
        "k_cand_low_cluster_score=-1   |   idx_pivot=7   |   best_k_cand_zoom_score=-2.5"
    )
    assert search.probed[:7] == [2, 3, 7, 14, 27, 52, 100]
    # First iteration: positions 3 and 13 (k 10 and 20); 10 wins, window 0..6 with pivot 3:
    # then positions 1 and 4 (k 8 and 11).
    assert search.probed[7:11] == [10, 20, 8, 11]
    assert search.optimal_k == peak


@pytest.mark.parametrize(
    "n_rows, n_distinct, score, constant_column, probed, optimal_k",
    [
        # sqrt(2000) bounds k at 45 below the 300 distinct coreset rows; equal Phase 1 scores keep the smaller k
        pytest.param(2000, 300, 0.0, False, [2, 3, 6, 12, 24, 45, 2, 2], 2, id="bounds-and-ties"),
        pytest.param(100, 2, 1.0, False, [2, 2, 2], 2, id="k-max-two-scores-two-three-times"),
        pytest.param(50, 1, 1.0, True, [], 1, id="constant-column-one-cluster"),
        # two clusters of one row each admit no cluster score
        pytest.param(2, 2, 1.0, False, [], 1, id="two-rows-one-cluster"),
    ],
)
def test_search_probes_and_k(n_rows, n_distinct, score, constant_column, probed, optimal_k):
    search = ScriptedSearch(n_rows, n_distinct, lambda k: score)
    if constant_column:
        search._X = np.full((n_rows, 1), 4.0)
    search.approximate_optimal_k()
    assert search.probed == probed
    assert search.optimal_k == optimal_k


def test_search_phase1_candidates_for_k_max_ten():
    search = ScriptedSearch(100, 10, lambda k: float(k == 5))
    search.approximate_optimal_k()
    assert search.probed[:4] == [2, 3, 5, 10]
    assert search.optimal_k == 5


class ConstantModel:
    def __init__(self):
        self.calls = 0

    def predict(self, X):
        self.calls += 1
        return np.zeros(len(X), dtype=np.int32)


def test_single_label_on_the_whole_set_stops_at_once(capsys):
    heuristic = ClusterClassLabelingHeuristic(
        np.arange(30.0).reshape(-1, 1), None, ClusterScorer("silhouette"), 10, random_state=1
    )
    model = ConstantModel()
    with pytest.raises(ValueError, match="Exhausted maximum number of attempts"):
        heuristic._score_clustering_model(model, verbose=True)
    assert model.calls == 1
    assert capsys.readouterr().out == "WARNING: num_labels=1, retrying to find new sample\n"


class SmallSampleScorer(ClusterScorer):
    def scoring_sample_size(self, full_training_size):
        return 3


class RareClusterModel:
    """Row 0 alone is in cluster 1: a sample shows two labels only when it holds row 0."""

    def __init__(self):
        self.calls = 0

    def predict(self, X):
        self.calls += 1
        return (X[:, 0] == 0).astype(np.int32)


def test_single_label_samples_are_redrawn_when_the_sample_is_smaller():
    heuristic = ClusterClassLabelingHeuristic(
        np.arange(40.0).reshape(-1, 1), None, SmallSampleScorer("silhouette"), 10, random_state=2
    )
    model = RareClusterModel()
    heuristic._score_clustering_model(model)
    assert model.calls > 1


@pytest.mark.parametrize("value", [None])
def test_heuristic_refuses_non_int_coreset_size(value):
    with pytest.raises(TypeError, match=ARG_TYPE.format("coreset_size", "int", type(value).__name__)):
        ClusterClassLabelingHeuristic(np.zeros((3, 1)), None, ClusterScorer("silhouette"), value)


def test_heuristic_random_state_and_preconditions():
    with pytest.raises(ValueError):
        ClusterClassLabelingHeuristic(
            np.zeros((3, 1)), None, ClusterScorer("silhouette"), 5, random_state=np.random.default_rng(0)
        )
    h = ClusterClassLabelingHeuristic(
        np.zeros((3, 1)), None, ClusterScorer("silhouette"), 5, random_state=np.random.RandomState(0)
    )
    # The generator view shares the legacy state's stream.
    assert h._rng.bit_generator is h._random_state._bit_generator
    for call, message in [
        (h.approximate_optimal_k, "k-Means coreset not prepared."),
        (lambda: h.produce_k_cluster_labels(3), "k-Means coreset not prepared."),
        (lambda: h.optimal_k, "Optimal k not approximated."),
        (lambda: h.cluster_labels, "Cluster labels not predicted."),
    ]:
        with pytest.raises(ValueError, match=re.escape(message)):
            call()


@pytest.fixture
def three_modes(rng):
    """A target with three well separated modes of 300, 200 and 100 values."""
    return np.r_[rng.normal(0, 1, 300), rng.normal(15, 1, 200), rng.normal(30, 0.5, 100)].reshape(-1, 1)


def labelling(column, seed=1, scorer="davies_bouldin", coreset_size=200):
    legacy = rng_to_legacy_random_state(np.random.default_rng(seed))
    heuristic = ClusterClassLabelingHeuristic(column, None, ClusterScorer(scorer), coreset_size, random_state=legacy)
    heuristic.prepare_km_coreset()
    return heuristic


@pytest.mark.parametrize("scorer", ["davies_bouldin", "silhouette"])
def test_heuristic_finds_the_modes_of_the_target(three_modes, scorer):
    heuristic = labelling(three_modes, scorer=scorer)
    assert heuristic._X_coreset.shape[1] == 1 and len(heuristic._X_coreset) == len(heuristic._w_coreset) <= 200
    heuristic.approximate_optimal_k()
    assert heuristic.optimal_k == 3
    heuristic.produce_k_cluster_labels(k=heuristic.optimal_k)
    labels = heuristic.cluster_labels
    assert labels.shape == (600,)
    # Each mode is one cluster.
    assert [len(np.unique(labels[a:b])) for a, b in [(0, 300), (300, 500), (500, 600)]] == [1, 1, 1]
    assert len(np.unique(labels)) == 3


def test_heuristic_is_reproducible_and_relabels(three_modes, capsys):
    first = labelling(three_modes, seed=4)
    first.produce_k_cluster_labels(k=2)
    second = labelling(three_modes, seed=4)
    second.produce_k_cluster_labels(k=2)
    np.testing.assert_array_equal(first.cluster_labels, second.cluster_labels)
    with pytest.raises(ValueError, match="Optimal k not approximated."):
        _ = first.optimal_k

    first.produce_k_cluster_labels(k=4, verbose=True)
    assert set(np.unique(first.cluster_labels)) <= {0, 1, 2, 3} and len(np.unique(first.cluster_labels)) == 4
    out = capsys.readouterr().out
    assert out.startswith("---Cluster stats: clusters=array([0, 1, 2, 3]")
    with pytest.raises(ValueError, match=re.escape("k-Means coreset already prepared.")):
        first.prepare_km_coreset()


def test_heuristic_constant_column_gives_one_label():
    heuristic = labelling(np.full((300, 1), 2.5))
    heuristic.approximate_optimal_k()
    assert heuristic.optimal_k == 1
    heuristic.produce_k_cluster_labels(k=1)
    np.testing.assert_array_equal(heuristic.cluster_labels, 0)
    with pytest.raises(ValueError, match=re.escape("Optimal k already approximated.")):
        heuristic.approximate_optimal_k()


def test_search_verbose_lines(three_modes, capsys):
    heuristic = labelling(three_modes)
    heuristic.approximate_optimal_k(verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("---Phase 1 start: full_training_size=600 (planned)self._coreset_size=200")
    assert "k_max=25 (=min(sqrt_X=25, num_unique_X_coreset=" in lines[0]
    assert lines[0].endswith("num_unique_X=600)) k_cands=[2, 3, 7, 13, 25]")
    assert any(line.startswith("---Phase 1 end: best_k_cand_idx=1 best_k=3 ") for line in lines)
    assert lines[-1].startswith("---Phase 2 end: best_k_cand_zoom_idx=")
    assert re.match(
        r"\[\d+_\d+_\(\d+\)_\d+_\d+\] \[\d+_\d+_\(\d+\)_\d+_\d+\] idx_low=",
        [line for line in lines if line.startswith("[")][0],
    )


# ------------------------------------------------------------------------------------------
# Density-minimum labels
# ------------------------------------------------------------------------------------------


def test_density_labels_split_a_bimodal_target(rng):
    y = np.r_[rng.normal(0, 1, size=300), rng.normal(12, 1, size=200)]
    labels = produce_kde_based_labels("silverman", y)
    assert labels.dtype == np.int32 and labels.shape == y.shape
    assert set(np.unique(labels)) == {0, 1}
    assert np.all(labels[:300] == 0) and np.all(labels[300:] == 1)
    np.testing.assert_array_equal(produce_kde_based_labels("silverman", y, w=np.ones(500)), labels)


class FakeDensity:
    """A density with chosen minima: the grid 0..9 and a density low at 3 and 6."""

    grids = []

    def __init__(self, kernel, bw):
        self.bw = bw

    def fit(self, data, weights=None):
        return self

    def evaluate(self, n_points):
        FakeDensity.grids.append(n_points)
        x = np.arange(10.0)
        e = np.array([5, 4, 3, 1, 3, 4, 2, 4, 5, 6], dtype=np.float64)
        return x, e


def test_density_label_counts_the_minima_at_or_below(monkeypatch, capsys):
    monkeypatch.setattr(sens_dtr, "FFTKDE", FakeDensity)
    y = np.array([0.0, 2.9, 3.0, 4.0, 6.0, 9.0, np.nan])
    labels = produce_kde_based_labels("silverman", y, verbose=True)
    np.testing.assert_array_equal(labels, [0, 0, 1, 1, 2, 2, 0])
    out = capsys.readouterr().out
    # 6.0 is counted under "1" and "2" (shared interval end).
    assert "KDE-based labels assignment stats: stats={'0': 2, '1': 3, '2': 2}" in out


def test_density_grid_sizes(monkeypatch, capsys):
    monkeypatch.setattr(sens_dtr, "FFTKDE", FakeDensity)
    FakeDensity.grids = []
    produce_kde_based_labels("silverman", np.zeros(100), sampling_pct=0.5)
    produce_kde_based_labels("silverman", np.zeros(5000))
    produce_kde_based_labels("ISJ", np.array([1.0, 2.0, 1.0]), verbose=True)
    assert FakeDensity.grids == [50, None, 3]
    assert "bw='silverman'" in capsys.readouterr().out  # two distinct values: no ISJ


def test_density_without_minima_searches_smaller_grids(monkeypatch):
    calls = []

    class Flat(FakeDensity):
        def evaluate(self, n_points):
            calls.append(n_points)
            return np.arange(4.0), np.arange(4.0)

    monkeypatch.setattr(sens_dtr, "FFTKDE", Flat)
    labels = produce_kde_based_labels("silverman", np.arange(10.0), sampling_pct=2.0)
    assert calls == [20, 10, 5, 2]
    np.testing.assert_array_equal(labels, np.zeros(10, dtype=np.int32))


def test_density_failure_warns_and_gives_one_class(capsys):
    y = np.r_[np.zeros(5), np.ones(5)]
    with pytest.warns(UserWarning, match="every row gets the label 0"):
        labels = produce_kde_based_labels("silverman", y, w=np.ones(3), verbose=True)
    np.testing.assert_array_equal(labels, np.zeros(10, dtype=np.int32))
    out = capsys.readouterr().out
    assert out.startswith("ERROR when fitting KDE: '") and "Traceback" in out


def test_density_unimodal_target_is_one_class_without_warning(rng):
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        labels = produce_kde_based_labels("silverman", rng.normal(size=400))
    assert np.all(labels == 0)


# ------------------------------------------------------------------------------------------
# The coreset class
# ------------------------------------------------------------------------------------------


@pytest.fixture
def regression(rng):
    n = 400
    X = rng.normal(size=(n, 4))
    y = np.where(X[:, 0] > 0, 10.0, 0.0) + X[:, 1] + 0.1 * rng.normal(size=n)
    return X, y


def test_coreset_construction():
    from veltrane.core.coreset import CoresetDTR

    coreset = CoresetDTR()
    assert coreset.algorithm == "dtr_method_1" and coreset.sensitivity_kwargs == {}
    assert coreset.is_classification is False and coreset._coreset_type == "regression"
    assert isinstance(coreset.random_state, np.random.Generator)
    with pytest.raises(
        ValueError, match=re.escape("Sensitivity must be in ['dtr_method_1', 'dtr_method_2', 'dtr_method_4']")
    ):
        CoresetDTR(algorithm="dtr_method_3")

    class Text(str):
        pass

    for value in (None, Text("dtr_method_1")):
        with pytest.raises(TypeError, match=ARG_TYPE.format("algorithm", "str", type(value).__name__)):
            CoresetDTR(algorithm=value)
    with pytest.raises(ValueError, match=re.escape("Call `.build()` or `.sensitivity()` before")):
        _ = CoresetDTR().y


@pytest.mark.parametrize(
    "algorithm, name",
    [
        ("dtr_method_1", "sensitivity_dtc_y_clust_kde_isj"),
        ("dtr_method_2", "sensitivity_dtc_y_clust_kde_silverman"),
        ("dtr_method_4", "sensitivity_dtc_y_clust_d_b"),
        ("dtr_method_3", "sensitivity_partition"),
    ],
)
def test_coreset_dispatches_by_algorithm(monkeypatch, algorithm, name):
    calls = []

    def fake(X, y, weights, random_state, **kwargs):
        calls.append((weights, random_state, kwargs))
        return np.full(len(X), 0.5), (np.arange(len(X)) % 2 if name != "sensitivity_partition" else None)

    monkeypatch.setattr(sens_dtr, name, fake)
    coreset = sens_dtr.CoresetDTR(random_state=5, preset_k=3)
    coreset._algorithm = algorithm
    w = np.ones(4)
    out = coreset.sensitivity(np.zeros((4, 2)), np.arange(4.0), w)
    np.testing.assert_array_equal(out, 0.5)
    ((weights, random_state, kwargs),) = calls
    assert weights is w and random_state is coreset.random_state and kwargs == {"preset_k": 3}
    if algorithm == "dtr_method_3":
        assert coreset.y_encoded is None
        with pytest.raises(ValueError, match="y labels are not used with this sensitivity"):
            _ = coreset.y
    else:
        np.testing.assert_array_equal(coreset.y, [0, 1, 0, 1])


def test_coreset_unknown_stored_algorithm_and_bad_result(monkeypatch):
    coreset = sens_dtr.CoresetDTR()
    coreset._algorithm = "other"
    with pytest.raises(ValueError, match=re.escape("Sensitivity must be in ['dtr_method_1'")):
        coreset.sensitivity(np.zeros((3, 1)), np.zeros(3))

    monkeypatch.setattr(sens_dtr, "sensitivity_dtc_y_clust_kde_isj", lambda *a, **k: (1, 2, 3))
    coreset = sens_dtr.CoresetDTR()
    with pytest.raises(ValueError):
        coreset.sensitivity(np.zeros((3, 1)), np.zeros(3))
    assert coreset.y_encoded is None


def partition_coreset(seed=0, **kwargs):
    coreset = sens_dtr.CoresetDTR(random_state=seed, **kwargs)
    coreset._algorithm = "dtr_method_3"  # reached only by setting it after construction
    return coreset


def test_partition_coreset_builds_and_samples_as_regression(regression):
    X, y = regression
    coreset = partition_coreset(seed=3, partition_tree_max_leaf_nodes=8)
    idxs, weights = coreset.build(X, y, coreset_size=40)
    assert len(idxs) <= 40 and np.all(np.diff(idxs) > 0) and np.all(weights > 0)
    again = partition_coreset(seed=3, partition_tree_max_leaf_nodes=8).build(X, y, coreset_size=40)
    np.testing.assert_array_equal(again[0], idxs)
    np.testing.assert_array_equal(again[1], weights)
    assert coreset.sample_kwargs["as_classification"] is False

    # no labels: always sampled as a whole, whatever the class settings say
    expected = coreset.sample(coreset_size=10, random_state=1)
    for settings in ({"as_classification": True}, {"class_size": {0: 5}}, {"sample_all": [1]}, {"minimum_size": 2}):
        got = coreset.sample(coreset_size=10, random_state=1, **settings)
        np.testing.assert_array_equal(got[0], expected[0])
        assert coreset.sample_kwargs["as_classification"] is False


@pytest.mark.parametrize(
    "settings, name, expected",
    [
        ({"order": None}, "order", "str"),
        ({"det_weights_behaviour": None}, "det_weights_behaviour", "str"),
    ],
)
def test_coreset_sample_argument_types(regression, settings, name, expected):
    X, y = regression
    coreset = partition_coreset()
    coreset.build(X, y, coreset_size=20)
    with pytest.raises(TypeError, match=ARG_TYPE.format(name, expected, type(next(iter(settings.values()))).__name__)):
        coreset.sample(coreset_size=10, **settings)
    result = coreset.sample(coreset_size=10, deterministic_size=0.5, class_size=None)
    assert type(result) is tuple and len(result) == 2


# ------------------------------------------------------------------------------------------
# Label-based sensitivities and every algorithm end to end
# ------------------------------------------------------------------------------------------


class RecordingDTC:
    """Stands in for the classification coreset: records how it is created and called."""

    created = []

    def __init__(self, **kwargs):
        RecordingDTC.created.append(kwargs)

    def sensitivity(self, X, y=None, w=None):
        RecordingDTC.created[-1].update(y=y, w=w)
        return np.ones(len(X))


@pytest.fixture
def recording_dtc(monkeypatch):
    RecordingDTC.created = []
    monkeypatch.setattr(sens_dtr, "CoresetDTC", RecordingDTC)
    return RecordingDTC.created


@pytest.mark.parametrize(
    "func, bw",
    [
        (sens_dtr.sensitivity_dtc_y_clust_kde_silverman, "silverman"),
        (sens_dtr.sensitivity_dtc_y_clust_kde_isj, "ISJ"),
    ],
)
def test_density_roads_hand_labels_weights_and_dtype_on(monkeypatch, recording_dtc, regression, func, bw):
    X, y = regression
    seen = []

    def labels_of(bw, y, w=None):
        seen.append((bw, w))
        return np.zeros(len(y), dtype=np.int32)

    monkeypatch.setattr(sens_dtr, "produce_kde_based_labels", labels_of)
    g = np.random.default_rng(0)
    s, labels = func(X, y, None, g, dtype="float64")
    assert seen == [(bw, None)]
    assert recording_dtc == [{"random_state": g, "dtype": "float64", "y": labels, "w": None}]
    with pytest.raises(TypeError, match=ARG_TYPE.format("dtype", "str", "NoneType")):
        func(X, y, dtype=None)


def test_density_road_refuses_other_bandwidths(regression):
    X, y = regression
    with pytest.raises(ValueError, match=re.escape("Unexpected value bw='isj'")):
        sens_dtr._sensitivity_dtc_y_clust_kde("isj", X, y)
    with pytest.raises(TypeError, match=ARG_TYPE.format("bw", "str", "NoneType")):
        sens_dtr._sensitivity_dtc_y_clust_kde(None, X, y)


def test_kmeans_road_with_preset_k(monkeypatch, recording_dtc, regression):
    X, y = regression

    def no_search(self, verbose=False):
        raise AssertionError("the number of clusters was searched")

    monkeypatch.setattr(ClusterClassLabelingHeuristic, "approximate_optimal_k", no_search)
    g = np.random.default_rng(2)
    s, labels = sens_dtr.sensitivity_dtc_y_clust_d_b(X, y, None, g, preset_k=3)
    assert labels.dtype == np.dtype(int) and labels.shape == y.shape
    assert set(np.unique(labels)) == {0, 1, 2}
    ((created,),) = [recording_dtc]
    assert created["random_state"] is g and "dtype" not in created and created["w"] is None


def test_kmeans_road_argument_errors(regression):
    X, y = regression
    with pytest.raises(TypeError, match=ARG_TYPE.format("scoring_type", "str", "NoneType")):
        sens_dtr.sensitivity_dtc_y_clust_d_b(X, y, scoring_type=None)
    with pytest.raises(ValueError, match="Unexpected scorer_type='dunn'"):
        sens_dtr.sensitivity_dtc_y_clust_d_b(X, y, scoring_type="dunn")
    with pytest.raises(AttributeError):
        sens_dtr.sensitivity_dtc_y_clust_d_b(X, y, None, 7)


@pytest.mark.parametrize("algorithm", ["dtr_method_1", "dtr_method_2", "dtr_method_3", "dtr_method_4"])
@pytest.mark.parametrize("seed", [11, "generator"])
def test_every_algorithm_end_to_end(regression, algorithm, seed):
    X, y = regression
    w = np.random.default_rng(9).uniform(0.5, 2.0, size=len(y))

    def run():
        state = np.random.default_rng(11) if seed == "generator" else seed
        coreset = sens_dtr.CoresetDTR(random_state=state)
        coreset._algorithm = algorithm
        return coreset, coreset.build(X, y, w, coreset_size=60)

    coreset, (idxs, weights) = run()
    again = run()[1]
    np.testing.assert_array_equal(idxs, again[0])
    np.testing.assert_allclose(weights, again[1])
    assert 0 < len(idxs) <= 60 and np.all(weights > 0)
    assert np.all(np.isfinite(coreset.sensitivities)) and np.all(coreset.sensitivities >= 0)
    if algorithm == "dtr_method_3":
        assert coreset.sample_kwargs["as_classification"] is False
    else:
        labels = coreset.y
        assert labels.shape == y.shape and np.issubdtype(labels.dtype, np.integer)
        if algorithm != "dtr_method_1":  # the narrow ISJ bandwidth also cuts inside the modes
            # The two target levels end up in different classes.
            assert not set(np.unique(labels[y > 5])) & set(np.unique(labels[y < 5]))
        assert coreset.sample_kwargs["as_classification"] is True
        assert set(coreset.sample_info_["class_size"]) == set(np.unique(labels).tolist())


def test_labelled_coreset_samples_per_class_and_round_trips(regression):
    import json

    X, y = regression
    coreset = sens_dtr.CoresetDTR(algorithm="dtr_method_2", random_state=4)
    coreset.build(X, y, coreset_size=40)
    labels = np.unique(coreset.y).tolist()
    # the derived labels are always sampled class by class; class settings name no user class and change nothing
    expected = coreset.sample(coreset_size=20, random_state=9)
    assert coreset.sample_kwargs["as_classification"] is True
    for settings in (
        {"as_classification": False},
        {"as_classification": True},
        {"sample_all": [labels[0]]},
        {"class_size": {labels[0]: 2, labels[1]: 7}},
        {"minimum_size": 2},
    ):
        got = coreset.sample(coreset_size=20, random_state=9, **settings)
        np.testing.assert_array_equal(got[0], expected[0])
        np.testing.assert_array_equal(got[1], expected[1])
        assert coreset.sample_kwargs["as_classification"] is True
    with pytest.raises(TypeError):
        coreset.sample(X, coreset_size=20)  # keyword-only

    state = json.loads(json.dumps(coreset.to_dict(to_list=True)))
    restored = sens_dtr.CoresetDTR(algorithm="dtr_method_2", random_state=4)
    restored.set_state(state)
    np.testing.assert_array_equal(restored.y, coreset.y)
    assert len(restored.sample(coreset_size=20)[0]) > 0


@pytest.fixture
def far_tail(rng):
    """600 rows whose target has a heavy band of 560 rows near 0 and a band of 40 far out, with row weights."""
    X = rng.normal(size=(600, 3))
    y = np.where(np.arange(600) < 40, 50.0, 0.0) + X[:, 0] + rng.normal(0, 0.3, 600)
    X[::7, 1] *= 40  # rows far out along a column, which a linear sensitivity favours and a tree does not see
    return X, y, rng.uniform(0.5, 2.0, 600)


def test_labelled_coreset_draws_bands_by_their_weight_and_rows_by_weight(far_tail):
    """Each band of the target gets rows in proportion to its weight (the far band no more than its share: a
    boosted tree gives the far rows leaves of their own and predicts their mean, whatever their weight) and inside a
    band every row is in by its weight alone: every drawn row of a band weighs the band's weight over its size."""
    X, y, w = far_tail
    coreset = sens_dtr.CoresetDTR(algorithm="dtr_method_4", preset_k=2, random_state=0)
    coreset.compute_sensitivities(X, y, w)
    labels = coreset.y
    far = labels[0]
    assert set(labels[:40]) == {far} and far not in labels[40:]
    idxs, weights = coreset.sample(coreset_size=60, random_state=1)
    sizes = coreset.sample_info_["class_size"]
    band_w = {k: w[labels == k].sum() for k in sizes}
    assert abs(sizes[far] - 60 * band_w[far] / sum(band_w.values())) < 1  # ~4 where the root of the weight gives 13
    for k in sizes:
        np.testing.assert_allclose(weights[labels[idxs] == k], band_w[k] / sizes[k])


def test_kmeans_algorithm_refuses_a_dtype(regression):
    X, y = regression
    coreset = sens_dtr.CoresetDTR(algorithm="dtr_method_4", dtype="float64")
    with pytest.raises(TypeError):
        coreset.sensitivity(X, y)


def test_constant_target_gives_one_class_on_every_algorithm(rng):
    X = rng.normal(size=(200, 3))
    y = np.full(200, 7.0)
    for algorithm in ("dtr_method_2", "dtr_method_4"):
        coreset = sens_dtr.CoresetDTR(algorithm=algorithm, random_state=0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the density of one value cannot be estimated
            idxs, weights = coreset.build(X, y, coreset_size=30)
        np.testing.assert_array_equal(coreset.y, 0)
        assert len(idxs) > 0


@pytest.mark.parametrize("w", [None, [0.0, 1.0]])
def test_kmeans_algorithm_on_two_rows_gives_one_class(w):
    X = np.array([[0.0, 1.0], [1.0, 0.0]])
    y = np.array([1.0, 5.0])
    coreset = sens_dtr.CoresetDTR(algorithm="dtr_method_4", random_state=0)
    idxs, weights = coreset.build(X, y, None if w is None else np.array(w), coreset_size=1)
    np.testing.assert_array_equal(coreset.y, [0, 0])
    assert len(idxs) == 1 and np.all(weights > 0)


@pytest.mark.parametrize("algorithm", ["dtr_method_1", "dtr_method_2", "dtr_method_3", "dtr_method_4"])
def test_an_empty_chunk_after_a_full_one_gives_an_empty_coreset(regression, algorithm):
    X, y = regression
    coreset = sens_dtr.CoresetDTR(random_state=0)
    coreset._algorithm = algorithm
    coreset.build(X[:60], y[:60], coreset_size=20)
    idxs, weights = coreset.build(X[:0], y[:0], coreset_size=5)
    assert idxs.shape == (0,) and weights.shape == (0,)
    if algorithm != "dtr_method_3":
        assert coreset.y.shape == (0,)  # not the labels of the earlier chunk


@pytest.fixture
def lone_far_rows(rng, monkeypatch):
    """1,062 rows: 1,000 near 0, a band of 60 near 30 that the first column predicts, and two lone rows far out of
    what the columns predict on either side (the last two), each its own band (labels given by the target's level,
    so that the test is about the draw)."""
    X = rng.normal(size=(1062, 3))
    y = np.concatenate([rng.normal(0, 1, 1000), 30 + rng.normal(0, 1, 60), [-80.0, 90.0]])
    X[1000:1060, 0] = y[1000:1060] / 3

    def bands(X, y, weights, random_state, **kwargs):
        return np.ones(len(y)), np.searchsorted([-50.0, 10.0, 60.0], y)

    monkeypatch.setattr(sens_dtr, "sensitivity_dtc_y_clust_d_b", bands)
    return X, y


def _edge_rows(residuals, size):
    """The rows from either edge of ``residuals`` that come to fewer than one draw of ``size``."""
    order = np.argsort(residuals)
    count = int(np.ceil(residuals.size / size)) - 1
    return np.concatenate([order[:count], order[::-1][:count]])


def test_edge_rows_of_the_residuals_of_fewer_than_one_draw_are_left_out(lone_far_rows):
    """From rows that stand for themselves, the rows out on either edge of the residuals of a linear fit that come to
    less than one draw are never drawn; their weight goes to the nearest row kept, so the drawn weights still add up
    to every row's. The band near 30, far out in the target but predicted by a column, is drawn at its share."""
    X, y = lone_far_rows
    coreset = sens_dtr.CoresetDTR(algorithm="dtr_method_4", random_state=0)
    coreset.compute_sensitivities(X, y)
    fit = LinearRegression().fit(X, y)
    np.testing.assert_allclose(coreset.residuals_, y - fit.predict(X), atol=1e-9)
    edges = _edge_rows(coreset.residuals_, 50)
    assert {1060, 1061} <= set(edges.tolist()) and not np.isin(np.arange(1000, 1060), edges).any()
    for seed in range(5):
        idxs, weights = coreset.sample(coreset_size=50, random_state=seed)
        assert not np.isin(idxs, edges).any()
        np.testing.assert_allclose(weights.sum(), y.size)
        assert abs(np.count_nonzero(idxs >= 1000) - 50 * 60 / y.size) < 1
    assert coreset.w is None  # the rows keep their own weights


def test_weighted_rows_keep_their_edges(lone_far_rows):
    """Rows that were drawn before (weights not all one, as the merges of a tree see them) are drawn as they are: a
    second cut would cut again the edge that the first one left."""
    X, y = lone_far_rows
    w = np.full(y.size, 2.0)
    coreset = sens_dtr.CoresetDTR(algorithm="dtr_method_4", random_state=0)
    coreset.compute_sensitivities(X, y, w)
    assert coreset._edge_weights(50) is None
    plain = sens_dtr.CoresetDTR(algorithm="dtr_method_4", random_state=0)
    plain.compute_sensitivities(X, y, w)
    plain.residuals_ = None  # no residuals: the draw by band alone
    for seed in range(3):
        got = coreset.sample(coreset_size=50, random_state=seed)
        expected = plain.sample(coreset_size=50, random_state=seed)
        np.testing.assert_array_equal(got[0], expected[0])
        np.testing.assert_array_equal(got[1], expected[1])


def test_left_out_edges_join_the_rows_removed_by_the_caller(lone_far_rows):
    X, y = lone_far_rows
    coreset = sens_dtr.CoresetDTR(algorithm="dtr_method_4", random_state=0)
    coreset.compute_sensitivities(X, y)
    removed = np.arange(1000, 1030)  # half the band near 30
    idxs, weights = coreset.sample(coreset_size=50, random_state=1, idxs_removed=removed)
    assert not np.isin(idxs, removed).any() and not np.isin([1060, 1061], idxs).any()
    np.testing.assert_allclose(weights.sum(), y.size - removed.size)
