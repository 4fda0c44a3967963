"""Benchmark of the k-means sensitivity kernels against straightforward numpy/SciPy versions of the same formulas.

Targets: lightweight on 1e6 x 32 float32 at least 2x faster than numpy; practical with k=8 at least 3x faster
than a cdist-based reference; the lightweight kernel's effective bandwidth within 2x of ``X.sum()``.

The lightweight kernel reads X twice (the weighted mean, then the distances), so its bandwidth is printed both
per byte of X and per byte actually read. The practical/offline lines time the assignment and the scores from
given seeds, and then the whole function including the weighted k-means++ seeding, which both sides share.
"""

import time

import numpy as np
from scipy.spatial.distance import cdist

from veltrane.core.coreset.sens_kmeans import (
    _as_float_rows,
    _nearest_seed,
    _seed_scores,
    sensitivity_lightweight,
    sensitivity_offline,
    sensitivity_practical,
)
from veltrane.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w
from _timing import best_of as _best_of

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
        return w * d / (2 * total + eps) + w / (2 * k * W[inv])
    alpha = 16 * (np.log(k) + 2)
    return alpha * w * d / (total + eps) + 2 * alpha * phi[inv] / (W[inv] * (total + eps)) + 4 * n / W[inv]


def reference_seeded(X, w, k, offline, random_state):
    """The same seeding, then the distance-matrix formula."""
    centers, _ = kmeans_plusplus_w(X, k, w=w, random_state=random_state)
    return cdist_seeded(X, w.astype(np.float64), centers, k, offline)


def ours_practical_from_seeds(X, w, centers, k):
    """Our kernel path for the same seeds (assignment, sums and scores), without the seeding."""
    n = X.shape[0]
    alpha = 16 * (np.log(k) + 2)
    w64 = np.ascontiguousarray(w, dtype=np.float64)
    labels, dist, counts, wsum, cost = _nearest_seed(
        _as_float_rows(X), w64, np.ascontiguousarray(centers.astype(np.float64).T)
    )
    total = cost.sum()
    eps = np.finfo(total.dtype).eps
    term = 2 * alpha * cost / (wsum * (total + eps)) + 4 * n / wsum
    return _seed_scores(w64, dist, labels, term, alpha / (total + eps), False)


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, D)).astype(np.float32)
    w = rng.uniform(0.5, 2.0, size=N).astype(np.float32)
    print(f"sizes: n={N} d={D} dtype={X.dtype} X={X.nbytes / 1e6:.0f} MB")

    for per_feature in (False, True):
        name = "lightweight per-feature" if per_feature else "lightweight"
        ours = best_of(lambda: sensitivity_lightweight(X, w, per_feature=per_feature))
        ref = best_of(lambda: numpy_lightweight(X, w, per_feature))
        a = sensitivity_lightweight(X, w, per_feature=per_feature)
        b = numpy_lightweight(X.astype(np.float64), w.astype(np.float64), per_feature)
        assert np.allclose(a, b, rtol=1e-5, atol=0)
        print(f"{name:26s} ours {ours * 1e3:8.1f} ms  numpy {ref * 1e3:8.1f} ms  "
              f"ratio ours/ref {ours / ref:5.2f}  speed-up {ref / ours:5.1f}x (target >= 2x)")
        if not per_feature:
            t_sum = best_of(lambda: X.sum())
            bw_ours = X.nbytes / ours / 1e9
            bw_sum = X.nbytes / t_sum / 1e9
            print(f"{'':26s} bandwidth ours {bw_ours:6.2f} GB/s per byte of X, {2 * bw_ours:6.2f} GB/s per byte "
                  f"read  X.sum() {bw_sum:6.2f} GB/s  ratio sum/ours {bw_sum / bw_ours:4.2f} per byte of X, "
                  f"{bw_sum / (2 * bw_ours):4.2f} per byte read (target <= 2)")

    centers = X[rng.choice(N, K, replace=False)]
    ours = best_of(lambda: ours_practical_from_seeds(X, w, centers, K), 3)
    ref = best_of(lambda: cdist_seeded(X, w, centers, K), 3)
    a = ours_practical_from_seeds(X, w, centers, K)
    b = cdist_seeded(X, w, centers, K)
    assert np.allclose(a, b, rtol=1e-6)
    print(f"{'practical k=8, seeds given':26s} ours {ours * 1e3:8.1f} ms  cdist {ref * 1e3:8.1f} ms  "
          f"ratio ours/ref {ours / ref:5.2f}  speed-up {ref / ours:5.1f}x (target >= 3x)")

    for name, f, offline in (("practical", sensitivity_practical, False), ("offline", sensitivity_offline, True)):
        ours = best_of(lambda: f(X, w, k=K, random_state=0), 3)
        ref = best_of(lambda: reference_seeded(X, w, K, offline, 0), 3)
        assert np.allclose(f(X, w, k=K, random_state=0)[0], reference_seeded(X, w, K, offline, 0), rtol=1e-6)
        print(f"{name + ' k=8, with seeding':26s} ours {ours * 1e3:8.1f} ms  cdist {ref * 1e3:8.1f} ms  "
              f"ratio ours/ref {ours / ref:5.2f}  speed-up {ref / ours:5.1f}x (target >= 3x)")


if __name__ == "__main__":
    main()
