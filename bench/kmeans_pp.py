"""Weighted k-means++ seeding: ours against scikit-learn's kmeans_plusplus(sample_weight=).

Prints, per number of clusters, the best time of each over a few seeds, the ratio (ours / scikit-learn) and the
mean weighted potential that each seeding leaves (ratio of ours to scikit-learn's).  Targets: time ratio <= 1.2,
potential ratio <= 1.05.  Also times the nearest-centre assignment against pairwise_distances_argmin_min
(information, no target).
"""

import time

import numpy as np
from _timing import best_of, pinned_blas, report
from sklearn.cluster import kmeans_plusplus
from sklearn.metrics import pairwise_distances_argmin_min

from veltrane.core.sklearn_extra._kmeans_pp import assign_nearest
from veltrane.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w

N, D = 200_000, 32
SEEDS = range(5)


def potential(X, w, centers):
    X64 = X.astype(np.float64)
    c = centers.astype(np.float64)
    best = np.full(X.shape[0], np.inf)
    for row in c:
        best = np.minimum(best, ((X64 - row) ** 2).sum(axis=1))
    return float(w @ best)


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    rng = np.random.default_rng(0)
    blobs = rng.standard_normal((50, D)) * 6.0
    X = (blobs[rng.integers(0, 50, N)] + rng.standard_normal((N, D))).astype(np.float32)
    w = rng.gamma(2.0, 1.0, N).astype(np.float32)
    print(f"rows={N} features={D} dtype=float32")
    for k in (8, 64):
        ours_t, ref_t, ours_p, ref_p = [], [], [], []
        for seed in SEEDS:
            t, (c, _) = timed(lambda k=k, seed=seed: kmeans_plusplus_w(X, k, w=w, random_state=seed))
            ours_t.append(t)
            ours_p.append(potential(X, w, c))
            t, (c, _) = timed(lambda k=k, seed=seed: kmeans_plusplus(X, k, sample_weight=w, random_state=seed))
            ref_t.append(t)
            ref_p.append(potential(X, w, c))
        ot, rt = min(ours_t), min(ref_t)
        op, rp = float(np.mean(ours_p)), float(np.mean(ref_p))
        sizes = f"{N}x{D} f32, k={k}"
        report("weighted k-means++ / kmeans_plusplus", sizes, ot, rt, target=1.2)
        report("k-means++ potential / kmeans_plusplus", sizes, op, rp, target=1.05, unit="")
        C = np.ascontiguousarray(X[rng.choice(N, k, replace=False)])
        report(
            "assign_nearest / pairwise_distances_argmin_min",
            sizes,
            best_of(lambda C=C: assign_nearest(X, C)),
            best_of(lambda C=C: pairwise_distances_argmin_min(X, C)),
        )


if __name__ == "__main__":
    with pinned_blas():
        main()
