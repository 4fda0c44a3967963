"""Benchmarks of the decision-tree regression coreset.

Prints sizes, our time, the reference's time and the ratio ours / reference (below 1: we are faster), then the
time of every algorithm on 1e5 rows beside a ``DecisionTreeRegressor`` fit on the same rows. No figure here has a
target: all are for information.
"""

import numpy as np
import pandas as pd
from _timing import best_of, pinned_blas, report
from sklearn.tree import DecisionTreeRegressor

from veltrane.core.coreset import sens_dtr
from veltrane.core.coreset.sens_dtr import CoresetDTR, fast_ndim_unique, rng_to_legacy_random_state


def regression_data(n, d, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d))
    y = 2 * X[:, 0] + np.sin(3 * X[:, 1]) + np.where(X[:, 2] > 0.5, 4.0, 0.0) + 0.1 * rng.standard_normal(n)
    return X, y


def reference_scores(X, y, w, tree):
    """The partition sensitivity with Python loops over leaves and features (numpy inside)."""
    b, dist = np.zeros(len(y)), np.zeros(len(y))
    for rows in pd.Series(np.arange(len(y))).groupby(tree.apply(X), sort=True).indices.values():
        for column in X[rows].T:
            r = rows[np.argsort(column, kind="stable")]  # the leaf's rows in the order of the feature
            pre, suf = np.cumsum(w[r]), np.cumsum(w[r][::-1])[::-1]
            b[r] = np.maximum(b[r], np.maximum(1 / pre, 1 / suf))
        dist[rows] = (y[rows] - y[rows].mean()) ** 2
    if dist.sum() > 0:
        dist /= dist.sum()
    return w * np.maximum(np.maximum(4 * b, dist), w / w.sum())


def fitted_tree(X, y, w, seed):
    tree = DecisionTreeRegressor(
        max_leaf_nodes=64, random_state=rng_to_legacy_random_state(np.random.default_rng(seed))
    )
    return tree.fit(X, y, sample_weight=w)


def bench_partition():
    n, d = 200_000, 20
    X, y = regression_data(n, d)
    w = np.ones(n)
    tree = fitted_tree(X, y, w, 1)
    leaf_ids = tree.apply(X)
    ours = best_of(lambda: sens_dtr._partition_scores(X, y, w, leaf_ids))
    ref = best_of(lambda: reference_scores(X, y, w, tree), repeat=2)
    np.testing.assert_allclose(
        sens_dtr._partition_scores(X, y, w, leaf_ids), reference_scores(X, y, w, tree), rtol=1e-12
    )
    report("partition scores / Python loops", f"{n}x{d}", ours, ref)

    ours_all = best_of(lambda: sens_dtr.sensitivity_partition(X, y, w, np.random.default_rng(1)), repeat=1)
    ref_all = best_of(lambda: reference_scores(X, y, w, fitted_tree(X, y, w, 1)), repeat=1)
    report("sensitivity_partition / tree fit + Python loops", f"{n}x{d}", ours_all, ref_all)

    ours_g = best_of(lambda: sens_dtr.dt_sample_idxs_by_leaves(tree, X))
    ref_g = best_of(lambda: pd.Series(np.arange(n)).groupby(tree.apply(X), sort=True).apply(list).tolist())
    report("dt_sample_idxs_by_leaves / pandas groupby", f"{n}x{d}", ours_g, ref_g)


def bench_distinct_rows():
    rng = np.random.default_rng(2)
    n = 1_000_000
    col = np.round(rng.standard_normal((n, 1)), 3)
    ours = best_of(lambda: sens_dtr._count_distinct_rows(col))
    ref = best_of(lambda: len(fast_ndim_unique(col)), repeat=1)
    report("distinct target values / one tuple per row", f"{n}x1", ours, ref)


def bench_algorithms():
    n, d = 100_000, 20
    X, y = regression_data(n, d, seed=3)
    fit = best_of(lambda: DecisionTreeRegressor(random_state=0).fit(X, y), repeat=1)
    for algorithm in ("dtr_method_1", "dtr_method_2", "dtr_method_3", "dtr_method_4"):

        def run(algorithm=algorithm):
            coreset = CoresetDTR(random_state=0)
            coreset._algorithm = algorithm  # the partition algorithm is reached this way only
            coreset.build(X, y, coreset_size=n // 100)

        report(f"CoresetDTR {algorithm} build / tree fit", f"{n}x{d}, 1%", best_of(run, repeat=1), fit)


if __name__ == "__main__":
    with pinned_blas():
        bench_partition()
        bench_distinct_rows()
        bench_algorithms()
