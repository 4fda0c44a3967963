import json
import warnings

import numpy as np
import pytest
from scipy.spatial.distance import cdist

from veltrane.core.coreset import _kmeans_kernels, sens_kmeans
from veltrane.core.coreset._base import CoresetBase
from veltrane.core.coreset.sens_kmeans import (
    CoresetKMeans,
    _lightweight_inner_sens,
    adjust_centers_ind,
    estimate_lightweight,
    sensitivity_lightweight,
    sensitivity_offline,
    sensitivity_practical,
)


def ref_lightweight(X, w, per_feature):
    """The lightweight sensitivity written plainly in float64."""
    X = np.asarray(X, dtype=np.float64)
    w = np.ones(len(X)) if w is None else np.asarray(w, dtype=np.float64)
    mu = np.average(X, weights=w, axis=0)
    if per_feature:
        D = np.square((X - mu) * w[:, None])
        return 0.5 * w / w.sum() + (0.5 * D / (D.sum(axis=0) + 1e-20)).sum(axis=1)
    d = w * np.square(X - mu).sum(axis=1)
    return 0.5 * w / w.sum() + 0.5 * d / (d.sum() + 1e-20)


def layouts(X):
    """The same values in several memory layouts."""
    wide = np.zeros((X.shape[0], 2 * X.shape[1]), dtype=X.dtype)
    wide[:, ::2] = X
    return {
        "C": X,
        "F": np.asfortranarray(X),
        "column step": wide[:, ::2],
        "reversed rows": X[::-1].copy()[::-1],
    }


# ----------------------------------------------------------------------------------------------------------------
# Lightweight sensitivity
# ----------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("shape", [(20, 1), (57, 3), (300, 17), (1000, 40)])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64])
@pytest.mark.parametrize("weights", ["none", "uniform", "with zeros"])
@pytest.mark.parametrize("per_feature", [False, True])
def test_lightweight_equals_reference(rng, shape, dtype, weights, per_feature):
    X = (rng.normal(size=shape) * 10 + 3).astype(dtype)
    w = {
        "none": None,
        "uniform": rng.uniform(0.1, 3.0, shape[0]),
        "with zeros": np.where(rng.random(shape[0]) < 0.3, 0.0, rng.uniform(0.5, 2.0, shape[0])),
    }[weights]
    expected = ref_lightweight(
        X, None if w is None else w.astype(X.dtype if dtype == np.float32 else float), per_feature
    )
    rtol = 2e-5 if dtype == np.float32 else 1e-10
    for name, Xl in layouts(X).items():
        s = sensitivity_lightweight(Xl, w, per_feature=per_feature)
        assert s.shape == (shape[0],)
        np.testing.assert_allclose(s, expected, rtol=rtol, atol=1e-12, err_msg=name)


@pytest.mark.parametrize("per_feature", [False, True])
def test_lightweight_is_stable_far_from_the_origin(rng, per_feature):
    # A small spread around a huge mean: totals computed from raw moments would cancel to noise.
    X = rng.normal(size=(5000, 4)) + 1e8
    w = rng.uniform(0.5, 2.0, 5000)
    np.testing.assert_allclose(
        sensitivity_lightweight(X, w, per_feature=per_feature), ref_lightweight(X, w, per_feature), rtol=1e-6
    )


def test_small_input_threshold(rng):
    X = rng.normal(size=(20, 3))
    np.testing.assert_array_equal(sensitivity_lightweight(X[:19]), np.full(19, 1 / 19))
    w = rng.uniform(1, 2, 19)
    np.testing.assert_allclose(sensitivity_lightweight(X[:19], w), w / w.sum())
    # 20 rows already use the formula
    s20 = sensitivity_lightweight(X)
    np.testing.assert_allclose(s20, ref_lightweight(X, None, False))
    assert not np.allclose(s20, 1 / 20)
    assert sensitivity_lightweight(np.empty((0, 3))).shape == (0,)


@pytest.mark.parametrize("n", [0, 5, 19, 20, 100])
@pytest.mark.parametrize("per_feature", [False, True])
def test_return_info_always_returns_the_pair(rng, n, per_feature):
    X = rng.normal(size=(n, 3))
    w = rng.uniform(0.5, 2.0, n) if n else None
    out = sensitivity_lightweight(X, w, per_feature=per_feature, return_info=True)
    assert isinstance(out, tuple) and len(out) == 2
    s, info = out
    np.testing.assert_array_equal(s, sensitivity_lightweight(X, w, per_feature=per_feature))
    assert list(info) == ["mu", "w_sum", "di_sum"]
    if n == 0:
        return
    np.testing.assert_allclose(info["mu"], np.average(X, weights=w, axis=0))
    assert info["w_sum"] == pytest.approx(w.sum())
    if per_feature:
        np.testing.assert_allclose(info["di_sum"], np.square((X - info["mu"]) * w[:, None]).sum(axis=0))
    else:
        assert np.ndim(info["di_sum"]) == 0
        assert info["di_sum"] == pytest.approx(np.dot(w, np.square(X - info["mu"]).sum(axis=1)))


def test_return_info_false_returns_the_array(rng):
    assert isinstance(sensitivity_lightweight(rng.normal(size=(30, 2))), np.ndarray)


def test_plain_and_per_feature_sums(rng):
    X = rng.normal(size=(200, 3))
    X[:, 1] = 7.0  # constant feature
    w = rng.uniform(0.5, 2.0, 200)
    assert sensitivity_lightweight(X, w).sum() == pytest.approx(1.0)
    s, info = sensitivity_lightweight(X, w, per_feature=True, return_info=True)
    assert s.sum() == pytest.approx(0.5 + 0.5 * 2)
    assert info["di_sum"][1] == 0.0
    assert info["mu"][1] == 7.0
    # all rows equal: only the weight half is left
    same = np.ones((25, 3))
    assert sensitivity_lightweight(same, w[:25]).sum() == pytest.approx(0.5)
    np.testing.assert_allclose(sensitivity_lightweight(same, w[:25]), 0.5 * w[:25] / w[:25].sum())


def test_per_feature_weighs_the_distance_term_by_the_squared_weight():
    X = np.zeros((20, 1))
    X[0, 0] = X[1, 0] = 1.0
    w = np.ones(20)
    w[1] = 2.0
    s = sensitivity_lightweight(X, w, per_feature=True)
    mu = 3.0 / 21
    d0, d1 = (1 - mu) ** 2, (2 * (1 - mu)) ** 2
    assert (s[1] - 0.5 * 2 / 21) / (s[0] - 0.5 / 21) == pytest.approx(d1 / d0)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("per_feature", [False, True])
@pytest.mark.parametrize("n", [20, 333])
def test_estimate_on_the_build_rows_reproduces_their_sensitivities(rng, dtype, per_feature, n):
    X = rng.normal(size=(n, 5)).astype(dtype)
    X[:, 3] = 1.5
    w = rng.uniform(0.5, 2.0, n)
    s, info = sensitivity_lightweight(X, w, per_feature=per_feature, return_info=True)
    est = estimate_lightweight(
        X, w=w, mu=info["mu"], w_sum=info["w_sum"], di_sum=info["di_sum"], per_feature=per_feature
    )
    np.testing.assert_allclose(est, s, rtol=1e-6)
    # through plain lists, as a saved coreset holds them
    restored = json.loads(json.dumps({k: np.asarray(v).tolist() for k, v in info.items()}))
    est = estimate_lightweight(
        X, w, np.array(restored["mu"]), restored["w_sum"], np.array(restored["di_sum"]), per_feature
    )
    np.testing.assert_allclose(est, s, rtol=1e-5)


def test_estimate_scores_new_rows_against_the_stored_totals(rng):
    X = rng.normal(size=(100, 3))
    _, info = sensitivity_lightweight(X, return_info=True)
    new = rng.normal(size=(4, 3)) * 3
    w_new = np.array([1.0, 2.0, 0.5, 1.0])
    est = estimate_lightweight(new, w_new, **info)
    expected = 0.5 * w_new / info["w_sum"] + 0.5 * w_new * np.square(new - info["mu"]).sum(axis=1) / (
        info["di_sum"] + 1e-20
    )
    np.testing.assert_allclose(est, expected)
    # a single row as a vector, weight 1 when w is None
    one = estimate_lightweight(new[1], None, **info)
    assert one.shape == (1,)
    np.testing.assert_allclose(one, estimate_lightweight(new[1:2], np.ones(1), **info))


def test_estimate_errors(rng):
    X = rng.normal(size=(30, 3))
    _, info = sensitivity_lightweight(X, return_info=True)
    with pytest.raises(ValueError, match="^mu and X must have the same number of features$"):
        estimate_lightweight(X[:, :2], None, **info)
    with pytest.raises(TypeError):
        estimate_lightweight(X, None, info["mu"], None, info["di_sum"])
    with pytest.raises(TypeError):
        estimate_lightweight(X, None, info["mu"], "many", info["di_sum"])
    with pytest.raises(ValueError, match="^mu and X must have the same number of features$"):
        _lightweight_inner_sens(X=X, w=np.ones(30), mu=np.zeros(4), w_sum=30.0)


def test_lightweight_argument_errors(rng):
    X = rng.normal(size=(30, 3))
    with pytest.raises(TypeError, match=r"^Argument 'dtype' has incorrect type \(expected str, got int\)$"):
        sensitivity_lightweight(X, dtype=5)
    with pytest.raises(TypeError, match="'per_feature'"):
        sensitivity_lightweight(X, per_feature=1)
    with pytest.raises(ValueError):
        sensitivity_lightweight(X[0])
    with pytest.raises(ValueError):
        sensitivity_lightweight(X, np.ones(29))
    np.testing.assert_array_equal(sensitivity_lightweight(X, dtype="float64"), sensitivity_lightweight(X))


def test_lightweight_accepts_sparse_and_read_only_input(rng):
    import scipy.sparse as sp

    X = rng.normal(size=(40, 4))
    X[X < 0.5] = 0
    expected = sensitivity_lightweight(X)
    np.testing.assert_allclose(sensitivity_lightweight(sp.csr_matrix(X)), expected)
    X.setflags(write=False)
    np.testing.assert_array_equal(sensitivity_lightweight(X), expected)


# ----------------------------------------------------------------------------------------------------------------
# Practical and offline sensitivities
# ----------------------------------------------------------------------------------------------------------------


def ref_seeded(X, w, centers, k, offline):
    """Practical / offline sensitivities from given seeds, with the whole distance matrix."""
    X = np.asarray(X, dtype=np.float64)
    n = len(X)
    all_dists = cdist(X, np.asarray(centers, dtype=np.float64))
    c = np.argmin(all_dists, axis=1)
    d = all_dists[np.arange(n), c]
    W = np.array([w[c == j].sum() for j in range(len(centers))])
    phi = np.array([(d[c == j] ** 2 * w[c == j]).sum() for j in range(len(centers))])
    total, eps = phi.sum(), np.finfo(np.float64).eps
    if offline:
        s = w * d**2 / (2 * total + eps) + w / (2 * k * W[c])
    else:
        alpha = 16 * (np.log(k) + 2)
        mean_cost = total / w.sum()
        s = w * (alpha * d**2 / mean_cost + 2 * alpha * phi[c] / (W[c] * mean_cost) + 4 * w.sum() / W[c])
    return s, W, c


SEEDED = {"practical": sensitivity_practical, "offline": sensitivity_offline}


@pytest.mark.parametrize("n", [1, 6, 51])
@pytest.mark.parametrize("k", [1, 8, 9, 20])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_nearest_seed_matches_reference_with_ties(rng, n, k, dtype):
    # Small integer rows: many exact ties between rows and centres; every centre appears twice.
    X = rng.integers(-2, 3, (n, 5)).astype(dtype)
    C = rng.integers(-2, 3, ((k + 1) // 2, 5)).astype(np.float64)
    C = np.vstack([C, C])[:k]
    w = rng.uniform(0.5, 2.0, n)
    d2 = ((X[:, None, :].astype(np.float64) - C[None]) ** 2).sum(axis=2)
    c = d2.argmin(axis=1)
    for layout, Xl in layouts(X).items():
        labels, sq_dist, counts, wsum, cost = _kmeans_kernels._nearest_seed(Xl, w, np.ascontiguousarray(C.T))
        np.testing.assert_array_equal(labels, c, err_msg=layout)
        np.testing.assert_array_equal(sq_dist, d2.min(axis=1), err_msg=layout)
        np.testing.assert_array_equal(counts, np.bincount(c, minlength=k), err_msg=layout)
        np.testing.assert_allclose(wsum, np.bincount(c, w, minlength=k), rtol=1e-12, err_msg=layout)
        np.testing.assert_allclose(cost, np.bincount(c, w * d2.min(axis=1), minlength=k), rtol=1e-12, err_msg=layout)


@pytest.mark.parametrize("d", [1, 3, 4, 6, 21])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("cells", ["plain", "nan", "inf", "only nan"])
def test_nearest_seed_largest_cell(rng, d, dtype, cells):
    # The largest size of a cell read in the pass, NaN passed over, in any column and any row (the last of a short
    # group included); 0 when no cell has a size.
    n = 23
    X = rng.normal(size=(n, d)).astype(dtype)
    X[n - 1, d - 1] = -50.0  # the largest cell in the last row and column, negative
    if cells == "nan":
        X[3, 0] = np.nan
    elif cells == "inf":
        X[5, d // 2] = -np.inf
    elif cells == "only nan":
        X[:] = np.nan
    expected = 0.0 if cells == "only nan" else float(np.nanmax(np.abs(X.astype(np.float64))))
    centers_t = np.zeros((d, 3))
    for layout, Xl in layouts(X).items():
        largest = np.full(1, -1.0)
        _kmeans_kernels._nearest_seed(Xl, None, centers_t, largest)
        assert largest[0] == expected, layout


@pytest.mark.parametrize("shape", [(50, 2), (300, 7), (600, 33)])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64])
@pytest.mark.parametrize("weights", ["none", "uniform", "with zeros"])
@pytest.mark.parametrize("k", [1, 3, 8])
@pytest.mark.parametrize("name", ["practical", "offline"])
def test_seeded_sensitivity_equals_reference(rng, shape, dtype, weights, k, name):
    X = (rng.normal(size=shape) * 20).astype(dtype)
    w = {
        "none": None,
        "uniform": rng.uniform(0.1, 3.0, shape[0]),
        "with zeros": np.where(rng.random(shape[0]) < 0.3, 0.0, rng.uniform(0.5, 2.0, shape[0])),
    }[weights]
    w_type = np.float32 if dtype == np.float32 else np.float64
    w_valid = np.ones(shape[0], dtype=w_type) if w is None else w.astype(w_type)
    for layout, Xl in layouts(X).items():
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # every seed collects rows here
            s, centers_ind, W, labels = SEEDED[name](Xl, w, k=k, random_state=7)
        assert len(centers_ind) == k and len(W) == k
        s_ref, W_ref, c_ref = ref_seeded(X, w_valid.astype(np.float64), X[centers_ind], k, name == "offline")
        assert s.dtype == np.float64 and W.dtype == w_valid.dtype and labels.shape == (shape[0],)
        np.testing.assert_array_equal(labels, c_ref, err_msg=layout)
        np.testing.assert_allclose(s, s_ref, rtol=1e-9, err_msg=layout)
        np.testing.assert_allclose(W, W_ref, rtol=1e-6, err_msg=layout)
        assert W.sum() == pytest.approx(w_valid.sum(), rel=1e-6)


@pytest.mark.parametrize("name", ["practical", "offline"])
@pytest.mark.parametrize("random_state", [5, np.random.default_rng(5), np.random.RandomState(5)])
def test_seeds_placed_on_a_random_part_of_many_rows_score_every_row(monkeypatch, name, random_state):
    """Past ``SEEDING_ROWS`` rows the seeds are placed on that many rows drawn at random: they are rows of the data,
    every row is scored against them by the same formula, and five far rows that hold most of the cost get most
    of the draws whether a seed lands among them or not."""
    monkeypatch.setattr(sens_kmeans, "SEEDING_ROWS", 100)
    rng = np.random.default_rng(2)
    X = np.vstack([rng.normal(size=(2000, 3)), rng.normal(size=(5, 3)) + 80.0])
    w = rng.uniform(0.5, 2.0, len(X))
    s, centers_ind, W, labels = SEEDED[name](X, w, k=4, random_state=random_state)
    assert len(set(centers_ind.tolist())) == len(centers_ind) == 4
    s_ref, W_ref, c_ref = ref_seeded(X, w, X[centers_ind], 4, name == "offline")
    np.testing.assert_array_equal(labels, c_ref)
    np.testing.assert_allclose(s, s_ref, rtol=1e-9)
    np.testing.assert_allclose(W, W_ref)
    coreset = CoresetKMeans(algorithm=name, k=4, random_state=0).compute_sensitivities(X, w=w)
    idxs, weights = coreset.sample(coreset_size=40, random_state=1)
    far = idxs >= 2000
    assert far.any() and weights[far].sum() == pytest.approx(w[2000:].sum(), rel=0.5)


@pytest.mark.parametrize("name", ["practical", "offline"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64])
def test_rows_without_weights_score_as_rows_of_weight_one(monkeypatch, rng, name, dtype):
    """Past ``SEEDING_ROWS`` rows, rows given no weights are scored without an array of ones: the same bits, the
    same seeds and the same cluster weights, in the type the weights of ones would have."""
    monkeypatch.setattr(sens_kmeans, "SEEDING_ROWS", 100)
    X = (rng.normal(size=(1500, 4)) * 10).astype(dtype)
    ones = np.ones(len(X), dtype=np.float32 if dtype == np.float32 else np.float64)
    unit, given = SEEDED[name](X, None, k=5, random_state=3), SEEDED[name](X, ones, k=5, random_state=3)
    for a, b in zip(unit, given):
        assert a.dtype == b.dtype
        np.testing.assert_array_equal(a, b)
    labels, sq_dist, counts, wsum, cost = _kmeans_kernels._nearest_seed(
        X.astype(np.float64), None, np.ascontiguousarray(X[:5].T, dtype=np.float64)
    )
    assert counts.sum() == len(X) and wsum.sum() == len(X)
    np.testing.assert_array_equal(cost, np.bincount(labels, sq_dist, minlength=5))


def test_seeded_sensitivity_is_reproducible_with_a_seed(rng):
    X = rng.normal(size=(400, 3))
    for f in SEEDED.values():
        a, b = f(X, k=5, random_state=11), f(X, k=5, random_state=11)
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)
        assert not np.array_equal(a[1], f(X, k=5, random_state=12)[1])


def test_offline_weight_terms_sum_to_one_half(rng):
    X = rng.normal(size=(200, 4))
    w = rng.uniform(0.5, 2.0, 200)
    s, centers_ind, W, labels = sensitivity_offline(X, w, k=6, random_state=1)
    assert (w / (2 * 6 * W[labels])).sum() == pytest.approx(0.5)
    # a seed row lies at distance 0: only its weight term is left
    np.testing.assert_allclose(s[centers_ind], w[centers_ind] / (12 * W))


@pytest.mark.parametrize("name", ["practical", "offline"])
@pytest.mark.parametrize("weights", [None, 3.0])
def test_a_far_row_holding_most_of_the_cost_gets_a_share_of_the_draws_to_match(monkeypatch, name, weights):
    """Two clusters of 500 rows and one row far from both that holds 90 % of the cost: the sensitivities give it
    a large share of the draws, whatever the number of rows (scaled by its number of rows, the cluster-size term
    would leave it a fraction of a percent), and every coreset holds it."""
    rng = np.random.default_rng(5)
    X = np.concatenate([rng.normal(size=(500, 2)), rng.normal(size=(500, 2)) + [40.0, 0.0]])
    rest = ((X[:500] - X[0]) ** 2).sum() + ((X[500:] - X[500]) ** 2).sum()
    X = np.vstack([X, X[0] + [0.0, np.sqrt(9 * rest)]])
    w = None if weights is None else np.full(len(X), weights)
    monkeypatch.setattr(sens_kmeans, "kmeans_plusplus_w", fake_seeding([0, 500]))
    s, _, _, _ = SEEDED[name](X, w, k=2)
    share = s[-1] / s.sum()
    assert share > {"practical": 0.25, "offline": 0.44}[name]
    coreset = CoresetKMeans(algorithm=name, k=2).compute_sensitivities(X, w=w)
    for seed in range(10):
        idxs, _ = coreset.sample(coreset_size=12, random_state=seed)
        assert len(X) - 1 in idxs


@pytest.mark.parametrize("name", ["practical", "offline"])
@pytest.mark.parametrize("keep_total", [False, True])
@pytest.mark.parametrize("size", [15, 60])
def test_seeded_coreset_weighs_what_its_rows_do_cluster_by_cluster(rng, name, keep_total, size):
    """The drawn rows and the centres that top their clusters up add up to each cluster's weight, never to
    more: a cluster the draws carry past its weight is scaled down to it."""
    X = np.concatenate([rng.normal(size=(300, 3)) * 5, rng.normal(size=(80, 3)) + 30, rng.standard_t(2, (120, 3))])
    w = rng.uniform(0.5, 2.0, len(X))
    coreset = CoresetKMeans(algorithm=name, k=6, random_state=0).compute_sensitivities(X, w=w)
    for seed in range(20):
        idxs, weights = coreset.sample(coreset_size=size, sum_to_previous=keep_total, random_state=seed)
        assert (weights > 0).all()
        np.testing.assert_allclose(cluster_totals(coreset, idxs, weights), coreset.cluster_sizes_, rtol=1e-9)
        assert weights.sum() == pytest.approx(w.sum(), rel=1e-9)


def test_identical_rows_and_k_one(rng):
    X = np.ones((30, 2))
    with pytest.warns(UserWarning):
        s, centers_ind, W, labels = sensitivity_practical(X, k=4, random_state=0)
    np.testing.assert_allclose(s, 4 * 30 / 30.0)
    assert len(centers_ind) == len(W) == 1
    X = rng.normal(size=(100, 2))
    s, centers_ind, W, labels = sensitivity_practical(X, k=1, random_state=0)
    d = np.linalg.norm(X - X[centers_ind[0]], axis=1)
    phi = (d**2).sum()
    np.testing.assert_allclose(s, 32 * d**2 / (phi / 100) + 64 + 4)


def test_too_few_distinct_points_warns_and_keeps_the_seeds_that_collect_rows(rng):
    X = np.repeat(rng.normal(size=(3, 2)), [10, 5, 7], axis=0)
    w = rng.uniform(0.5, 2.0, len(X))
    with pytest.warns(UserWarning) as record:
        s, centers_ind, W, labels = sensitivity_practical(X, w, k=8, random_state=0)
    assert [str(r.message) for r in record] == [
        "Number of actual distinct clusters found (3) smaller than planned (8), possibly due to duplicate "
        "points in X. Center indices array will be adjusted."
    ]
    assert len(centers_ind) == len(W) == 3 and set(labels) == {0, 1, 2}
    np.testing.assert_allclose(W, [w[labels == j].sum() for j in range(3)])
    np.testing.assert_array_equal(X[centers_ind][labels], X)
    assert np.isfinite(s).all()


def fake_seeding(rows):
    def seeding(X, k, w=None, random_state=None, **kwargs):
        return np.asarray(X)[rows].astype(np.float64), np.asarray(rows)

    return seeding


@pytest.mark.parametrize("name", ["practical", "offline"])
def test_an_empty_seed_in_the_middle_keeps_items_aligned(monkeypatch, name):
    # seed 1 duplicates seed 0's point, so its cluster is empty while seed 2's is not
    X = np.array([[0.0, 0], [0, 0], [0.1, 0], [5, 5], [5.2, 5], [5, 5.1]])
    w = np.array([1.0, 2, 3, 4, 5, 6])
    monkeypatch.setattr(sens_kmeans, "kmeans_plusplus_w", fake_seeding([0, 1, 3]))
    with pytest.warns(UserWarning, match=r"\(2\) smaller than planned \(3\)"):
        s, centers_ind, W, labels = SEEDED[name](X, w, k=3)
    np.testing.assert_array_equal(centers_ind, [0, 3])
    np.testing.assert_array_equal(labels, [0, 0, 0, 1, 1, 1])
    np.testing.assert_allclose(W, [6.0, 15.0])
    s_ref, _, _ = ref_seeded(X, w, X[[0, 3]], 3, name == "offline")
    np.testing.assert_allclose(s, s_ref)


@pytest.mark.parametrize("name", ["practical", "offline"])
def test_a_cluster_of_zero_weight_gets_zero_instead_of_nan(monkeypatch, name):
    X = np.array([[0.0, 0], [0.2, 0], [0.1, 0.1], [9, 9], [9.1, 9]])
    w = np.array([1.0, 2, 3, 0, 0])
    monkeypatch.setattr(sens_kmeans, "kmeans_plusplus_w", fake_seeding([0, 3]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s, centers_ind, W, labels = SEEDED[name](X, w, k=2)
    np.testing.assert_array_equal(W, [6.0, 0.0])
    np.testing.assert_array_equal(s[3:], 0.0)
    assert np.isfinite(s).all() and (s[:3] > 0).all()


def test_adjust_centers_ind():
    a = np.array([4, 9, 1, -1, -1])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert adjust_centers_ind(a, 5, 5) is a
    with pytest.warns(UserWarning, match=r"^Number of actual distinct clusters found \(3\) smaller than planned \(5\)"):
        np.testing.assert_array_equal(adjust_centers_ind(a, 3, 5), [4, 9, 1])


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"k": None}, "k"),
        ({"dtype": np.float32}, "dtype"),
    ],
)
def test_seeded_argument_types(rng, kwargs, name):
    for f in SEEDED.values():
        with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
            f(rng.normal(size=(20, 2)), **kwargs)


def test_seeded_dtype(rng):
    X = rng.normal(size=(100, 3))
    s, centers_ind, W, labels = sensitivity_practical(X, k=3, dtype="float32", random_state=0)
    assert s.dtype == np.float64 and W.dtype == np.float64
    s_ref, _, _ = ref_seeded(X.astype(np.float32), np.ones(100), X.astype(np.float32)[centers_ind], 3, False)
    np.testing.assert_allclose(s, s_ref, rtol=1e-9)
    with pytest.raises(ValueError):
        sensitivity_practical(X, np.ones(99))


# ----------------------------------------------------------------------------------------------------------------
# CoresetKMeans
# ----------------------------------------------------------------------------------------------------------------

ALGORITHMS = ["lightweight", "lightweight_per_feature", "practical", "offline"]


@pytest.fixture
def blobs(rng):
    centres = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]])
    X = np.concatenate([c + rng.normal(size=(40, 2)) for c in centres])
    return X, rng.uniform(0.5, 2.0, len(X))


def test_construction_errors():
    with pytest.raises(ValueError) as e:
        CoresetKMeans(algorithm="kmeans")
    assert str(e.value) == (
        "`Algorithm` must be one of ['lightweight', 'lightweight_per_feature', 'practical', 'offline'], found kmeans"
    )
    with pytest.raises(ValueError) as e:
        CoresetKMeans(algorithm="practical", enable_estimation=True)
    assert str(e.value) == (
        "For estimation, `algorithm` must be one of ['lightweight', 'lightweight_per_feature'], found practical"
    )
    with pytest.raises(TypeError, match="^Argument 'algorithm' has incorrect type"):
        CoresetKMeans(algorithm=None)
    with pytest.raises(TypeError):
        CoresetKMeans("lightweight")


@pytest.mark.parametrize(
    "algorithm, estimation",
    [(a, False) for a in ALGORITHMS] + [("lightweight", True), ("lightweight_per_feature", True)],
)
@pytest.mark.parametrize("safe_mode", [False, True])
def test_algorithms(blobs, algorithm, estimation, safe_mode):
    X, w = blobs
    c = CoresetKMeans(algorithm=algorithm, enable_estimation=estimation, random_state=5, k=3)
    c.safe_mode = safe_mode
    assert c.compute_sensitivities(X, w=w) is c
    s = c.sensitivities
    assert s.shape == (len(X),) and np.isfinite(s).all() and (s > 0).all()
    assert c.algorithm == algorithm
    if algorithm in ("lightweight", "lightweight_per_feature"):
        np.testing.assert_allclose(s, sensitivity_lightweight(X, w, per_feature=algorithm.endswith("feature")))
        assert "k" not in c.sensitivity_kwargs and c.center_idxs_ is None
        if estimation:
            assert c._estimation_algorithm_used == algorithm
            np.testing.assert_allclose(c.sensitivity(X, w=w, estimate=True), s)
        else:
            with pytest.raises(ValueError):
                c.sensitivity(X, w=w, estimate=True)
    else:
        # k reaches the seeding, which draws from the coreset's generator
        assert len(c.center_idxs_) == len(c.cluster_sizes_) == 3
        assert c.cluster_sizes_.sum() == pytest.approx(w.sum())
        np.testing.assert_array_equal(np.unique(c.pred_idxs_), [0, 1, 2])
        twin = CoresetKMeans(algorithm=algorithm, random_state=5, k=3)
        twin.safe_mode = safe_mode
        np.testing.assert_array_equal(twin.compute_sensitivities(X, w=w).sensitivities, s)
        np.testing.assert_array_equal(twin.center_idxs_, c.center_idxs_)


@pytest.mark.parametrize("n, k, expected", [(5, None, 5), (5, 3, 3), (10, None, 8)])
@pytest.mark.parametrize("sparse", [False, True])
def test_safe_mode_lowers_k_for_that_chunk_only(rng, n, k, expected, sparse):
    import scipy.sparse as sp

    kwargs = {} if k is None else {"k": k}
    c = CoresetKMeans(algorithm="practical", random_state=0, **kwargs)
    c.safe_mode = True
    X = rng.normal(size=(n, 2))
    c.compute_sensitivities(sp.csr_matrix(X) if sparse else X)
    assert len(c.center_idxs_) == expected
    assert c.sensitivity_kwargs == kwargs  # the coreset's parameters are not changed by a call
    c.compute_sensitivities(rng.normal(size=(30, 2)))  # the next, larger chunk seeds the full k again
    assert len(c.center_idxs_) == (k or 8)


def test_no_rows(monkeypatch):
    c = CoresetKMeans(algorithm="practical")
    monkeypatch.setattr(c, "sensitivity", lambda *a, **k: pytest.fail("sensitivity called"))
    assert c.compute_sensitivities(np.empty((0, 3))) is c
    assert c.sensitivities.shape == (0,) and c.sensitivities.dtype == np.float64


@pytest.mark.parametrize("algorithm", ["practical", "offline"])
def test_seeded_coreset_of_no_rows_samples_nothing(algorithm):
    c = CoresetKMeans(algorithm=algorithm).compute_sensitivities(np.empty((0, 3)))
    restored = CoresetKMeans(algorithm=algorithm).set_state(c.to_dict())
    for coreset in (c, restored):
        idxs, weights = coreset.sample(coreset_size=5)
        assert idxs.shape == weights.shape == (0,)
    with pytest.raises(ValueError):  # nothing computed yet
        CoresetKMeans(algorithm=algorithm).sample(coreset_size=5)


def test_sample_size_rules(blobs):
    X, w = blobs
    c = CoresetKMeans(random_state=0).compute_sensitivities(X, w=w)
    with pytest.raises(AssertionError, match="sample_kwargs should contain `coreset_size` different than None"):
        c.sample()
    c.sample_kwargs = {"coreset_size": 10}
    idxs, weights = c.sample()
    assert len(idxs) <= 10 and c.sample_info_["size"] == 10
    with pytest.raises(TypeError) as e:
        c.sample(coreset_size=2.5)
    assert str(e.value) == (
        "`coreset_size` must be None or a positive int, found <class 'float'> "
        "(resampling is not yet supported for k-Means)"
    )
    for bad in [(5, 5), 0, True]:
        with pytest.raises(TypeError):
            c.sample(coreset_size=bad)
    with pytest.raises(TypeError, match="^Argument 'order' has incorrect type"):
        c.sample(coreset_size=5, order=1)
    with pytest.raises(TypeError, match="^Argument 'det_weights_behaviour' has incorrect type"):
        c.sample(coreset_size=5, det_weights_behaviour=None)
    # extra keywords are accepted and ignored
    assert len(c.sample(coreset_size=5, as_classification=False, whatever=1)) == 2


def test_union_is_not_offered():
    c = CoresetKMeans()
    with pytest.raises(NotImplementedError):
        c.union([])
    with pytest.raises(TypeError, match="^Argument 'coresets' has incorrect type"):
        c.union(None)


def test_sample_with_as_many_clusters_as_the_size_returns_the_centres(blobs):
    X, w = blobs
    c = CoresetKMeans(algorithm="practical", random_state=1).compute_sensitivities(X, w=w)
    idxs, weights = c.sample(coreset_size=8)
    order = np.argsort(c.center_idxs_)  # positions ascending
    np.testing.assert_array_equal(idxs, c.center_idxs_[order])
    np.testing.assert_array_equal(weights, c.cluster_sizes_[order])
    assert c.sample_info_ == {"size": 8}
    idxs, weights = c.sample(coreset_size=8, order=None)
    np.testing.assert_array_equal(idxs, c.center_idxs_)
    np.testing.assert_array_equal(weights, c.cluster_sizes_)
    idxs[:] = -1
    weights[:] = -1
    assert (c.center_idxs_ >= 0).all() and (c.cluster_sizes_ > 0).all()


@pytest.mark.parametrize("algorithm, k, seed", [("practical", 25, 0), ("practical", 25, 1), ("offline", 12, 3)])
def test_sample_holds_the_size_in_distinct_rows(algorithm, k, seed):
    # heavy-tailed rows, where the centres are rows the sensitivities favour: a centre the draw took as well must
    # not leave the sample short of a row
    rows = np.random.default_rng(seed).standard_t(1.5, size=(4000, 3))
    c = CoresetKMeans(algorithm=algorithm, k=k, random_state=seed).compute_sensitivities(rows)
    for size in (100, 400):
        idxs, weights = c.sample(coreset_size=size)
        assert np.unique(idxs).size == idxs.size == size
        np.testing.assert_allclose(weights.sum(), rows.shape[0])


def cluster_totals(c, idxs, weights):
    return np.bincount(c.pred_idxs_[idxs], weights=weights, minlength=len(c.center_idxs_))


@pytest.mark.parametrize("algorithm", ["practical", "offline"])
def test_sample_gives_each_cluster_its_weight(monkeypatch, blobs, algorithm):
    X, w = blobs
    c = CoresetKMeans(algorithm=algorithm, k=3, random_state=2).compute_sensitivities(X, w=w)
    drawn = []
    base_sample = CoresetBase.sample

    def recording(self, **kwargs):
        drawn.append(base_sample(self, **kwargs))
        return drawn[-1]

    monkeypatch.setattr(CoresetBase, "sample", recording)
    idxs, weights = c.sample(coreset_size=10, order=None)
    ((base, base_w),) = drawn
    assert c.sample_info_["size"] == 7  # the base drew the size minus the clusters
    carried = np.bincount(c.pred_idxs_[base], weights=base_w, minlength=3)
    assert (carried > 0).all() and not np.isin(c.center_idxs_, base).any()
    # every centre joins with its own weight; the drawn rows of its cluster share the rest of the cluster's weight
    np.testing.assert_array_equal(idxs, np.append(base, c.center_idxs_))
    own = w[c.center_idxs_]
    np.testing.assert_allclose(
        weights, np.append(base_w * ((c.cluster_sizes_ - own) / carried)[c.pred_idxs_[base]], own)
    )
    np.testing.assert_allclose(cluster_totals(c, idxs, weights), c.cluster_sizes_)
    # a later call without a size asks for the same full size again; by default the positions ascend
    sorted_idxs, sorted_weights = c.sample()
    assert c.sample_info_["size"] == 7
    assert (np.diff(sorted_idxs) > 0).all()
    np.testing.assert_allclose(cluster_totals(c, sorted_idxs, sorted_weights), c.cluster_sizes_)


@pytest.mark.parametrize(
    "order, expected_idxs, expected_weights",
    [
        (None, [1, 10, 7, 2, 5, 0], [3.0, 10 / 3, 5 / 3, 1.0, 1.0, 3.0]),
        ("sort", [0, 1, 2, 5, 7, 10], [3.0, 3.0, 1.0, 1.0, 5 / 3, 10 / 3]),
    ],
)
def test_clusters_weigh_their_rows_around_a_given_base_sample(monkeypatch, order, expected_idxs, expected_weights):
    # three clusters whose centres (rows 2, 5, 0) join with their own weight 1: the base sample carries more than
    # the rest of cluster 0 (its row is scaled down), less than the rest of cluster 1 (its rows are scaled up) and
    # nothing of cluster 2, whose centre takes the cluster's whole weight
    state = {
        "sensitivities": [1.0] * 12,
        "n_samples": 12,
        "center_idxs_": [2, 5, 0],
        "cluster_sizes_": [4.0, 6.0, 3.0],
        "pred_idxs_": [2, 0, 0, 0, 0, 1, 1, 1, 1, 2, 1, 2],
    }
    calls = []

    def base_sample(self, **kwargs):
        calls.append(kwargs)
        return np.array([1, 10, 7]), np.array([5.0, 2.0, 1.0])

    monkeypatch.setattr(CoresetBase, "sample", base_sample)
    c = CoresetKMeans(algorithm="practical").set_state(state)
    if order == "sort":  # the base gives its positions ascending
        monkeypatch.setattr(CoresetBase, "sample", lambda self, **kw: (np.array([1, 7, 10]), np.array([5.0, 1.0, 2.0])))
    idxs, weights = c.sample(coreset_size=10, order=order)
    if order is None:  # the base draws among the rows other than the centres
        np.testing.assert_array_equal(calls[0].pop("idxs_removed"), [2, 5, 0])
        assert calls == [
            dict(
                coreset_size=7,
                deterministic_size=None,
                keep_duplicates=False,
                sum_to_previous=True,
                det_weights_behaviour="keep",
                order=None,
                random_state=None,
            )
        ]
    np.testing.assert_array_equal(idxs, expected_idxs)
    np.testing.assert_allclose(weights, expected_weights)


@pytest.mark.parametrize("idxs", [[], [3], [0, 2, 2, 9], [1, 5, 9, 11], [9, 0, 4]])
def test_centres_found_among_drawn_positions(idxs):
    # ascending positions (repeats included) are searched, others marked: both find the centres numpy's isin finds
    idxs = np.array(idxs, dtype=np.int64)
    centres = np.array([0, 4, 9, 5, 11])
    ascending = bool((np.diff(idxs) >= 0).all())
    np.testing.assert_array_equal(sens_kmeans._drawn(idxs, centres, ascending, 12), np.isin(centres, idxs))


def test_to_dict_and_set_state(blobs):
    X, w = blobs
    light = CoresetKMeans().compute_sensitivities(X, w=w)
    d = light.to_dict(to_list=False)
    assert all(d[k] is None for k in ("center_idxs_", "cluster_sizes_", "pred_idxs_"))
    back = CoresetKMeans().set_state(d)
    assert all(
        isinstance(getattr(back, k), np.ndarray) and getattr(back, k).size == 0
        for k in ("center_idxs_", "cluster_sizes_", "pred_idxs_")
    )
    assert "center_idxs_" in light.to_dict(sensi_only=True)

    c = CoresetKMeans(algorithm="practical", k=3, random_state=4).compute_sensitivities(X, w=w)
    d = json.loads(json.dumps(c.to_dict()))
    assert d["center_idxs_"] == c.center_idxs_.tolist()
    back = CoresetKMeans(algorithm="practical", k=3, random_state=4).set_state(d)
    for k in ("center_idxs_", "cluster_sizes_", "pred_idxs_", "sensitivities"):
        np.testing.assert_array_equal(getattr(back, k), getattr(c, k))
    idxs, weights = back.sample(coreset_size=12)
    np.testing.assert_allclose(cluster_totals(back, idxs, weights).sum(), w.sum(), rtol=0.5)


@pytest.mark.parametrize("algorithm", ["lightweight", "lightweight_per_feature"])
def test_estimation_after_a_json_round_trip(blobs, rng, algorithm):
    X, w = blobs
    c = CoresetKMeans(algorithm=algorithm, enable_estimation=True).compute_sensitivities(X, w=w)
    new = rng.normal(size=(7, 2)) * 5
    expected = c.sensitivity(new, estimate=True)
    back = CoresetKMeans(algorithm=algorithm, enable_estimation=True).set_state(json.loads(json.dumps(c.to_dict())))
    np.testing.assert_allclose(back.sensitivity(new, estimate=True), expected)
    np.testing.assert_allclose(back.sensitivity(X, w=w, estimate=True), c.sensitivities)


def test_estimation_on_a_small_chunk(rng):
    X = rng.normal(size=(10, 3))
    c = CoresetKMeans(enable_estimation=True).compute_sensitivities(X)
    np.testing.assert_allclose(c.sensitivities, np.full(10, 0.1))
    np.testing.assert_allclose(c.estimation_params_["mu"], X.mean(axis=0))
    assert np.isfinite(c.sensitivity(rng.normal(size=(3, 3)), estimate=True)).all()


@pytest.mark.parametrize("algorithm", ["lightweight", "lightweight_per_feature", "practical", "offline"])
def test_values_whose_squares_overflow_score_like_scaled_ones(rng, algorithm):
    """Rows of +-1e300 are finite: their sensitivities are those of the same rows scaled down."""
    X = rng.normal(size=(300, 3))
    huge = X * 2.0**996  # about +-1e300: squared distances overflow, scaled rows do not
    got = CoresetKMeans(algorithm=algorithm, random_state=3).compute_sensitivities(huge).sensitivities
    ref = CoresetKMeans(algorithm=algorithm, random_state=3).compute_sensitivities(X / 8).sensitivities
    assert np.isfinite(got).all()
    if algorithm.startswith("lightweight"):  # no random seeding: the very same scores
        np.testing.assert_allclose(got, ref, rtol=1e-9)
    idxs, weights = CoresetKMeans(algorithm=algorithm, random_state=3).build(huge, coreset_size=30)
    assert len(idxs) and np.isfinite(weights).all()


def test_values_too_large_with_estimation_name_their_column(rng):
    X = rng.normal(size=(300, 3))
    X[:, 2] *= 1e300
    with pytest.raises(ValueError, match="column 2 holds values too large"):
        CoresetKMeans(algorithm="lightweight", enable_estimation=True).compute_sensitivities(X)


@pytest.mark.parametrize("algorithm", ["lightweight", "lightweight_per_feature"])
def test_every_sample_keeps_the_total_weight_without_adding_to_the_cost_error(algorithm):
    """A k-means sample weighs what its rows do, with or without ``sum_to_previous``: its weights are calibrated to
    the total weight, and on heavy tails that estimates the cost better than the draw's own weights (whose total
    is off by the error of the row count) do."""
    rng = np.random.default_rng(0)
    X = rng.standard_t(2, size=(3000, 2))
    centres = X[rng.choice(len(X), 3, replace=False)]
    cost = cdist(X, centres, "sqeuclidean").min(axis=1)
    coreset = CoresetKMeans(algorithm=algorithm).compute_sensitivities(X)
    errors = {"kept": [], "drawn": []}
    for seed in range(100):
        idx, w = coreset.sample(coreset_size=150, sum_to_previous=bool(seed % 2), random_state=seed)
        assert w.sum() == pytest.approx(len(X), rel=1e-9)
        errors["kept"].append(w @ cost[idx] / cost.sum() - 1)
        idx, w = CoresetBase.sample(coreset, coreset_size=150, random_state=seed)
        errors["drawn"].append(w @ cost[idx] / cost.sum() - 1)
    rms = {k: np.sqrt(np.mean(np.square(v))) for k, v in errors.items()}
    assert rms["kept"] < 0.9 * rms["drawn"]


@pytest.mark.parametrize("chunk_size", [400, 1000])
@pytest.mark.parametrize("algorithm", [None, "lightweight", "offline"])
def test_a_tiny_far_cluster_keeps_its_weight_through_the_merges(chunk_size, algorithm):
    """Five rows far from the rest of 4,000 keep their weight through the leaf that holds them and every merge above
    it: the lightweight coreset keeps each of them whole; the seeded ones (the service's own choice among them) keep
    at least one of them, standing for the five."""
    import tempfile

    from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans

    rng = np.random.default_rng(3)
    X = rng.normal(size=(4000, 3))
    far = rng.choice(len(X), 5, replace=False)
    X[far] += 60.0
    params = {} if algorithm is None else {"coreset_params": {"algorithm": algorithm}}
    service = CoresetTreeServiceKMeans(
        optimized_for="training",
        working_directory=tempfile.gettempdir(),
        chunk_size=chunk_size,
        data_tuning_params={"coreset_size": [60]},
        **params,
    )
    service.random_state = 1
    service.build(X)
    coreset = service.get_coreset(level=0)
    ind, w = np.asarray(coreset["ind"]), np.asarray(coreset["w"])
    if algorithm == "lightweight":
        assert sorted(ind[np.isin(ind, far)]) == sorted(far)
        np.testing.assert_allclose(w[np.isin(ind, far)], 1.0)
    assert np.isin(ind, far).any() and w[np.isin(ind, far)].sum() == pytest.approx(len(far))
    assert w.sum() == pytest.approx(len(X))


@pytest.mark.parametrize("name", ["practical", "offline"])
@pytest.mark.parametrize("cell, size", [(None, 300), (np.nan, 300), (np.inf, 300), (-np.inf, 6000), (np.nan, 6000)])
def test_unread_rows_are_scored_only_when_every_sensitivity_is_finite(monkeypatch, name, cell, size):
    """Rows marked unread score as unmarked rows when finite; a NaN or infinite cell, in a seed row or elsewhere,
    gives no sensitivities (the caller then scans the rows and computes again), with weights of zero too."""
    monkeypatch.setattr(sens_kmeans, "SEEDING_ROWS", 1000)
    rng = np.random.default_rng(4)
    X = rng.normal(size=(size, 3)) + 5.0 * rng.integers(3, size=(size, 1))
    w = rng.uniform(0.5, 2.0, size)
    if cell is not None:
        X[[7, size - 2], 1] = cell
        w[size - 2] = 0.0
    marked = CoresetKMeans(algorithm=name, k=4, random_state=2)
    marked._unread_rows = marked._finite_rows = X  # as a tree's leaf hands them in: neither scanned
    assert marked.takes_unread_rows()
    marked.compute_sensitivities(X, w=w)
    if cell is None:
        plain = CoresetKMeans(algorithm=name, k=4, random_state=2).compute_sensitivities(X, w=w)
        np.testing.assert_array_equal(marked.sensitivities, plain.sensitivities)
    else:
        assert marked.sensitivities is None


@pytest.mark.parametrize(
    "algorithm, kwargs, takes",
    [
        ("practical", {"k": 3}, True),
        ("offline", {"dtype": "float32"}, True),
        ("lightweight", {}, False),
        ("lightweight_per_feature", {}, False),
    ],
)
def test_only_the_seeded_sensitivities_take_unread_rows(algorithm, kwargs, takes):
    assert CoresetKMeans(algorithm=algorithm, **kwargs).takes_unread_rows() is takes
