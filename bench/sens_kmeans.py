"""Benchmark of the k-means sensitivity kernels against straightforward numpy/SciPy versions of the same formulas.

Targets (ratio ours / reference): lightweight on 1e6 x 32 float32 at least 2x faster than numpy (<= 0.5, plain
and per feature); practical with k=8 from given seeds at least 3x faster than a cdist-based reference (<= 0.333);
the lightweight kernel's effective bandwidth within 2x of ``X.sum()`` per byte read (it reads X twice, so the
reference is two passes of ``X.sum()``; ratio <= 2). The whole practical/offline functions, including the weighted
k-means++ seeding (ours on 4,096 rows drawn at random, the reference's on every row), are given for information.
"""

import numpy as np
from _timing import best_of as _best_of
from _timing import pinned_blas, report
from scipy.spatial.distance import cdist

from veltrane.core.coreset._kmeans_kernels import _as_float_rows, _nearest_seed, _seed_scores
from veltrane.core.coreset.sens_kmeans import (
    sensitivity_lightweight,
    sensitivity_offline,
    sensitivity_practical,
)
from veltrane.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w

N, D, K = 1_000_000, 32, 8
REPEAT = 5


def best_of(fn, repeat=REPEAT):
    return _best_of(fn, repeat)


def numpy_lightweight(X, w, per_feature=False):
    w_sum = np.sum(w)
    mu = np.average(X, weights=w, axis=0)
    diff = X - mu
    if per_feature:
        dd = np.square(diff * w[:, None])
        di_sum = dd.sum(axis=0)
        return 0.5 * w / w_sum + (0.5 * dd / (di_sum + 1e-20)).sum(axis=1)
    di = np.linalg.norm(diff, axis=1) ** 2 * w
    return 0.5 * w / w_sum + 0.5 * di / (di.sum() + 1e-20)


def cdist_seeded(X, w, centers, k, offline=False):
    """The practical (or offline) sensitivity from given seeds, with the whole n x k distance matrix."""
    n = X.shape[0]
    all_dists = cdist(X, centers)
    c = np.argmin(all_dists, axis=1)
    d = all_dists[np.arange(n), c]
    clusters, inv = np.unique(c, return_inverse=True)
    W = np.array([w[c == j].sum() for j in clusters])
    phi = np.array([(d[c == j] ** 2 * w[c == j]).sum() for j in clusters])
    total = phi.sum()
    eps = np.finfo(total.dtype).eps
    if offline:
        return w * d**2 / (2 * total + eps) + w / (2 * k * W[inv])
    alpha = 16 * (np.log(k) + 2)
    mean_cost = total / W.sum()
    return w * (alpha * d**2 / mean_cost + 2 * alpha * phi[inv] / (W[inv] * mean_cost) + 4 * W.sum() / W[inv])


def reference_seeded(X, w, k, offline, random_state):
    """Weighted k-means++ seeding on every row, then the distance-matrix formula."""
    centers, _ = kmeans_plusplus_w(X, k, w=w, random_state=random_state)
    return cdist_seeded(X, w.astype(np.float64), centers, k, offline)


def ours_practical_from_seeds(X, w, centers, k):
    """Our kernel path for the same seeds (assignment, sums and scores), without the seeding."""
    alpha = 16 * (np.log(k) + 2)
    w64 = np.ascontiguousarray(w, dtype=np.float64)
    labels, sq_dist, counts, wsum, cost = _nearest_seed(
        _as_float_rows(X), w64, np.ascontiguousarray(centers.astype(np.float64).T)
    )
    per_cost = wsum.sum() / cost.sum()
    term = 2 * alpha * cost * per_cost / wsum + 4 * wsum.sum() / wsum
    return _seed_scores(w64, sq_dist, labels, term, alpha * per_cost, True)


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, D)).astype(np.float32)
    w = rng.uniform(0.5, 2.0, size=N).astype(np.float32)
    sizes = f"{N}x{D} f32"

    for per_feature in (False, True):
        name = "lightweight per-feature" if per_feature else "lightweight"
        ours = best_of(lambda per_feature=per_feature: sensitivity_lightweight(X, w, per_feature=per_feature))
        ref = best_of(lambda per_feature=per_feature: numpy_lightweight(X, w, per_feature))
        a = sensitivity_lightweight(X, w, per_feature=per_feature)
        b = numpy_lightweight(X.astype(np.float64), w.astype(np.float64), per_feature)
        assert np.allclose(a, b, rtol=1e-5, atol=0)
        report(f"{name} / numpy", sizes, ours, ref, target=0.5)
        if not per_feature:
            t_sum = best_of(lambda: X.sum())
            report("lightweight / 2 x X.sum() (bandwidth)", sizes, ours, 2 * t_sum, target=2.0)

    centers = X[rng.choice(N, K, replace=False)]
    ours = best_of(lambda: ours_practical_from_seeds(X, w, centers, K), 3)
    ref = best_of(lambda: cdist_seeded(X, w, centers, K), 3)
    a = ours_practical_from_seeds(X, w, centers, K)
    b = cdist_seeded(X, w, centers, K)
    assert np.allclose(a, b, rtol=1e-6)
    report("practical k=8, seeds given / cdist", sizes, ours, ref, target=1 / 3)

    for name, f, offline in (("practical", sensitivity_practical, False), ("offline", sensitivity_offline, True)):
        ours = best_of(lambda f=f: f(X, w, k=K, random_state=0), 3)
        ref = best_of(lambda offline=offline: reference_seeded(X, w, K, offline, 0), 3)
        s, seeds, _, _ = f(X, w, k=K, random_state=0)  # the same formula from our seeds
        assert np.allclose(s, cdist_seeded(X, w.astype(np.float64), X[seeds], K, offline), rtol=1e-6)
        report(f"{name} k=8 with seeding / cdist", sizes, ours, ref)


if __name__ == "__main__":
    with pinned_blas():
        main()
