import numpy as np
import pytest
from scipy import sparse
from sklearn.cluster import kmeans_plusplus

from veltrane.core.sklearn_extra import _kmeans_pp, kmeans_plusplus_w
from veltrane.core.sklearn_extra._kmeans_pp import assign_nearest


def potential(X, w, centers):
    d2 = ((X[:, None, :].astype(np.float64) - centers[None, :, :]) ** 2).sum(axis=2)
    return float(w @ d2.min(axis=1))


@pytest.fixture
def blobs(rng):
    means = rng.standard_normal((12, 4)) * 8
    X = means[rng.integers(0, 12, 600)] + rng.standard_normal((600, 4))
    w = rng.gamma(2.0, 1.0, 600)
    return X, w


@pytest.mark.parametrize("as_sparse", [False, True])
@pytest.mark.parametrize("squared", [True, False])
def test_zero_weight_rows_are_never_chosen(rng, as_sparse, squared):
    X = rng.standard_normal((60, 3))
    w = np.where(np.arange(60) % 3 == 0, 1.0, 0.0)  # 20 rows carry weight
    data = sparse.csr_matrix(X) if as_sparse else X
    for seed in range(30):
        _, ind = kmeans_plusplus_w(data, 20, w=w, random_state=seed, squared=squared)
        assert (ind >= 0).all()
        assert (w[ind] > 0).all()
        assert len(set(ind.tolist())) == 20


def test_too_few_distinct_points_fill_the_leading_entries():
    # 3 distinct points, k = 5: three distinct seeds, then placeholders
    X = np.repeat(np.array([[0.0, 1.0], [2.0, 0.0], [5.0, 5.0]]), 7, axis=0)
    centers, ind = kmeans_plusplus_w(X, 5, random_state=0)
    assert centers.shape == (5, 2)
    assert (ind[3:] == -1).all()
    placed = ind[:3]
    assert len({tuple(X[i]) for i in placed}) == 3
    np.testing.assert_array_equal(centers[:3], X[placed])
    np.testing.assert_array_equal(centers[3:], np.repeat(centers[:1], 2, axis=0))
    # the nearest seed of every row is one of the placed seeds (ties go to the first index)
    labels, _ = assign_nearest(X, centers)
    assert set(labels.tolist()) == {0, 1, 2}


def test_weights_all_zero_place_one_seed(rng):
    X = rng.standard_normal((10, 2))
    centers, ind = kmeans_plusplus_w(X, 3, w=np.zeros(10), random_state=1)
    assert ind[0] >= 0 and (ind[1:] == -1).all()
    np.testing.assert_array_equal(centers, np.repeat(X[ind[:1]], 3, axis=0))


@pytest.mark.parametrize(
    "squared, expected",
    [(True, [0.0, 0.1, 0.9]), (False, [0.0, 0.25, 0.75])],
)
def test_second_seed_follows_weighted_distance(squared, expected):
    # Row 0 is (almost always) the first seed; the second is drawn by w * D**2 (or w * D) with one trial.
    X = np.array([[0.0], [1.0], [3.0]])
    w = np.array([1e6, 1.0, 1.0])
    gen = np.random.default_rng(7)
    counts = np.zeros(3)
    draws = 4000
    for _ in range(draws):
        _, ind = kmeans_plusplus_w(X, 2, w=w, random_state=gen, n_local_trials=1, squared=squared)
        counts[ind[1]] += 1
    np.testing.assert_allclose(counts / draws, expected, atol=0.03)


def test_first_seed_follows_the_weights():
    X = np.arange(3.0)[:, None]
    gen = np.random.default_rng(3)
    firsts = [kmeans_plusplus_w(X, 1, w=[0.0, 1.0, 3.0], random_state=gen)[1][0] for _ in range(4000)]
    np.testing.assert_allclose(np.bincount(firsts, minlength=3) / 4000, [0.0, 0.25, 0.75], atol=0.03)


def test_same_seed_same_result_and_random_state_forms(blobs):
    X, w = blobs
    a = kmeans_plusplus_w(X, 6, w=w, random_state=11)
    b = kmeans_plusplus_w(X, 6, w=w, random_state=11)
    c = kmeans_plusplus_w(X, 6, w=w, random_state=np.random.default_rng(11))
    np.testing.assert_array_equal(a[1], b[1])
    np.testing.assert_array_equal(a[1], c[1])
    # a legacy RandomState is drawn from and advances like scikit-learn's seeding expects
    rs = np.random.RandomState(5)
    first = kmeans_plusplus_w(X, 6, w=w, random_state=rs)[1]
    second = kmeans_plusplus_w(X, 6, w=w, random_state=rs)[1]
    np.testing.assert_array_equal(first, kmeans_plusplus_w(X, 6, w=w, random_state=np.random.RandomState(5))[1])
    assert not np.array_equal(first, second)


@pytest.mark.parametrize(
    "trials, squared, expected",
    [
        (None, True, [62, 148, 300, 334, 578, 182, 212, 483, 70, 565]),
        (7, True, [62, 148, 244, 584, 22, 422, 455, 509, 428, 135]),  # candidates padded to a group of 8
        (18, True, [62, 436, 48, 520, 584, 525, 262, 509, 392, 113]),  # a group of 16, then one of 2
        (None, False, [62, 148, 101, 260, 373, 432, 586, 461, 428, 188]),
    ],
)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("as_sparse", [False, True])
def test_fixed_seed_gives_pinned_seeds(blobs, trials, squared, expected, dtype, as_sparse):
    # the exact rows chosen for a fixed seed: any change to the draws, their order or the scoring shows here
    X, w = blobs
    X = X.astype(dtype)
    data = sparse.csr_matrix(X) if as_sparse else X
    _, ind = kmeans_plusplus_w(data, 10, w=w, random_state=3, n_local_trials=trials, squared=squared)
    np.testing.assert_array_equal(ind, expected)


@pytest.mark.parametrize(
    "squared, expected",
    [
        (True, [25634, 240549, 143912, 220391, 129162, 176341]),
        (False, [25634, 240483, 28357, 220409, 155127, 176092]),
    ],
)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("as_sparse", [False, True])
def test_fixed_seed_gives_pinned_seeds_on_many_rows(squared, expected, dtype, as_sparse):
    # enough rows that the per-seed state no longer fits in cache, where the seeding keeps its running masses
    # inside the candidate pass: the same seeds must come out
    rng = np.random.default_rng(12345)
    X = rng.standard_normal((300_000, 2)).astype(dtype)
    w = rng.gamma(2.0, 1.0, 300_000)
    data = sparse.csr_matrix(X) if as_sparse else X
    np.testing.assert_array_equal(kmeans_plusplus_w(data, 6, w=w, random_state=3, squared=squared)[1], expected)


@pytest.mark.parametrize("n", [7, 700])
@pytest.mark.parametrize("squared", [True, False])
def test_draws_at_the_top_of_the_range_take_the_last_row_with_mass(rng, n, squared):
    # u just below 1 lands at (or, rounded, beyond) the total mass: the row drawn is the last one carrying mass,
    # never one of the weightless rows after it
    X = rng.standard_normal((n, 3))
    w = rng.gamma(2.0, 1.0, n)
    last = n - n // 3 - 1
    w[last + 1 :] = 0
    u = np.full(1 + 2 * 3, np.nextafter(1.0, 0.0))
    ind, placed = _kmeans_pp.seed_dense(X, w, 3, 3, u, squared)
    assert placed == 3
    assert ind[0] == last
    assert (w[ind] > 0).all() and len(set(ind.tolist())) == 3


def test_potential_comparable_to_scikit_learn(blobs):
    X, w = blobs
    ours = np.mean([potential(X, w, kmeans_plusplus_w(X, 12, w=w, random_state=s)[0]) for s in range(80)])
    ref = np.mean([potential(X, w, kmeans_plusplus(X, 12, sample_weight=w, random_state=s)[0]) for s in range(80)])
    assert ours <= 1.1 * ref


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64])
def test_layouts_and_dtypes_agree(rng, dtype):
    X = (rng.standard_normal((80, 5)) * 10).astype(dtype)
    centers, ind = kmeans_plusplus_w(X, 4, random_state=2)
    assert centers.dtype == (np.float32 if dtype == np.float32 else np.float64)
    assert centers.flags.c_contiguous
    np.testing.assert_array_equal(centers, X[ind])
    for other in (np.asfortranarray(X), np.repeat(X, 2, axis=1)[:, ::2], X[::-1][::-1]):
        np.testing.assert_array_equal(kmeans_plusplus_w(other, 4, random_state=2)[1], ind)
    np.testing.assert_array_equal(kmeans_plusplus_w(sparse.csr_matrix(X), 4, random_state=2)[1], ind)


@pytest.mark.parametrize("scale", [2.0**-90, 2.0**-40, 2.0**40, 2.0**70])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("as_sparse", [False, True])
def test_seeding_does_not_depend_on_the_scale_of_the_rows(blobs, scale, dtype, as_sparse):
    # squared distances of such rows leave the single-precision range: tiny ones must not read as 0
    # (too few seeds), huge ones not as infinity (seeds in row order)
    X, w = blobs
    X = X.astype(dtype)
    want = kmeans_plusplus_w(X, 6, w=w, random_state=5)[1]
    scaled = X * dtype(scale)
    centers, ind = kmeans_plusplus_w(sparse.csr_matrix(scaled) if as_sparse else scaled, 6, w=w, random_state=5)
    np.testing.assert_array_equal(ind, want)
    assert centers.dtype == dtype
    np.testing.assert_array_equal(centers, scaled[want])


def test_sparse_with_duplicate_entries_matches_dense(rng):
    X = rng.standard_normal((40, 6))
    X[X < 0.3] = 0
    coo = sparse.coo_matrix(X)
    # every stored value split in two halves: a non-canonical CSR matrix
    split = sparse.csr_matrix(
        (np.r_[coo.data / 2, coo.data / 2], (np.r_[coo.row, coo.row], np.r_[coo.col, coo.col])), shape=X.shape
    )
    split.has_canonical_format = False
    dense = kmeans_plusplus_w(X, 5, random_state=4)
    got = kmeans_plusplus_w(split, 5, random_state=4)
    np.testing.assert_array_equal(got[1], dense[1])
    np.testing.assert_allclose(got[0], dense[0])


def test_default_local_trials_draws(blobs):
    # default trials = 2 + int(ln k): the seeding consumes 1 + (k - 1) * trials uniforms
    X, w = blobs
    gen = np.random.default_rng(9)
    kmeans_plusplus_w(X, 8, w=w, random_state=gen)
    ref = np.random.default_rng(9)
    ref.random(1 + 7 * (2 + int(np.log(8))))
    assert gen.random() == ref.random()


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"n_clusters": 11}, ValueError, "n_samples=10 should be >= n_clusters=11"),
        ({"n_clusters": 0}, ValueError, "n_clusters must be at least 1"),
        ({"n_clusters": 2.0}, TypeError, "n_clusters must be an integer"),
        ({"n_clusters": True}, TypeError, "n_clusters must be an integer"),
        ({"n_clusters": None}, TypeError, "n_clusters must be an integer"),
        ({"n_clusters": 2, "n_local_trials": 0}, ValueError, "n_local_trials must be at least 1"),
        ({"n_clusters": 2, "w": -np.ones(10)}, ValueError, "Negative values"),
        ({"n_clusters": 2, "w": np.ones(9)}, ValueError, "sample_weight.shape"),
        ({"n_clusters": 2, "x_squared_norms": np.ones(9)}, ValueError, "x_squared_norms"),
    ],
)
def test_invalid_arguments(kwargs, exc, match):
    with pytest.raises(exc, match=match):
        kmeans_plusplus_w(np.arange(20.0).reshape(10, 2), **kwargs)


def test_non_finite_rows_are_refused():
    X = np.ones((5, 2))
    X[2, 1] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        kmeans_plusplus_w(X, 2)


@pytest.mark.parametrize("k", [1, 5, 8, 13])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_assign_nearest_matches_reference_with_ties(rng, dtype, k):
    X = rng.integers(-2, 3, (51, 3)).astype(dtype)
    C = np.ascontiguousarray(np.vstack([X[: k - k // 2], X[: k // 2]]))  # the second half repeats the first
    d2 = ((X[:, None, :].astype(np.float64) - C[None].astype(np.float64)) ** 2).sum(axis=2)
    labels, dist = assign_nearest(np.asfortranarray(X), C)
    np.testing.assert_array_equal(labels, d2.argmin(axis=1))
    np.testing.assert_allclose(dist, d2.min(axis=1))
    assert labels.max() < k - k // 2  # a repeated centre never wins over its first copy


@pytest.mark.parametrize("as_sparse", [False, True])
def test_prepared_seeding_draws_what_the_function_draws(blobs, as_sparse):
    """Seedings prepared once and placed from one stream, also from several threads at once, are those that the
    function places from the same stream, call after call."""
    from concurrent.futures import ThreadPoolExecutor

    from veltrane.core.sklearn_extra.wkmeans_plusplus import WeightedSeeding

    X, w = blobs
    data = sparse.csr_matrix(X) if as_sparse else X
    stream = np.random.default_rng(5)
    expected = [kmeans_plusplus_w(data, 9, w=w, random_state=stream) for _ in range(6)]
    seeding = WeightedSeeding(data, 9, w=w)
    stream = np.random.default_rng(5)
    draws = [seeding.uniforms(stream) for _ in range(6)]
    with ThreadPoolExecutor(max_workers=3) as pool:
        placed = list(pool.map(seeding, draws))
    for (centers, ind), (want_centers, want_ind) in zip(placed, expected):
        np.testing.assert_array_equal(ind, want_ind)
        np.testing.assert_array_equal(centers, want_centers)
