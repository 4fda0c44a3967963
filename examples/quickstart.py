"""Quickstart: what veltrane does, on generated data.

Each section is a small function called from ``main()`` and prints a short report.
"""

import time

import numpy as np

from veltrane.core.array_ops import check_random_state, unique_2d_hash


def distinct_rows(n_rows=1_000_000, n_features=8, random_state=0):
    """Distinct rows of a generated matrix, with how often each occurs and where it first occurs."""
    rng = check_random_state(random_state)
    X = rng.integers(0, 3, size=(n_rows, n_features)).astype(np.float64)
    t0 = time.perf_counter()
    rows, first, counts = unique_2d_hash(X, return_index=True, return_counts=True)
    elapsed = time.perf_counter() - t0
    print(f"== Distinct rows of a {n_rows:,} x {n_features} matrix")
    print(f"{len(rows):,} distinct rows found in {elapsed * 1e3:.1f} ms")
    print("most frequent rows (row, count, first position):")
    for g in np.argsort(-counts, kind="stable")[:3]:
        print(f"  {rows[g]}  x{counts[g]}  first at {first[g]}")
    print()


def kmeans_coreset(n_rows=1_000_000, n_features=10, n_clusters=8, share=0.01, random_state=0):
    """k-means on a 1% coreset against k-means on the whole data: time and cost on the whole data."""
    from sklearn.cluster import KMeans

    from veltrane.core.coreset import CoresetKMeans

    rng = check_random_state(random_state)
    centres = rng.uniform(-20, 20, size=(n_clusters, n_features))
    mix = rng.dirichlet(np.full(n_clusters, 2.0))
    component = rng.choice(n_clusters, size=n_rows, p=mix)
    X = centres[component] + rng.normal(size=(n_rows, n_features)) * rng.uniform(0.5, 3.0, n_clusters)[component, None]

    t0 = time.perf_counter()
    coreset = CoresetKMeans(random_state=random_state).compute_sensitivities(X)
    idxs, weights = coreset.sample(coreset_size=int(share * n_rows))
    t_coreset = time.perf_counter() - t0
    t0 = time.perf_counter()
    on_coreset = KMeans(n_clusters, n_init=1, random_state=random_state).fit(X[idxs], sample_weight=weights)
    t_fit_coreset = time.perf_counter() - t0
    t0 = time.perf_counter()
    on_all = KMeans(n_clusters, n_init=1, random_state=random_state).fit(X)
    t_fit_all = time.perf_counter() - t0

    cost_coreset, cost_all = -on_coreset.score(X), -on_all.score(X)
    print(f"== k-means on a {share:.0%} coreset of {n_rows:,} rows ({n_features} features, {n_clusters} clusters)")
    print(f"coreset of {len(idxs):,} rows built in {t_coreset:.2f} s, fitted in {t_fit_coreset:.2f} s")
    print(f"whole data fitted in {t_fit_all:.2f} s")
    print(f"cost on the whole data: coreset model {cost_coreset:,.0f}, whole-data model {cost_all:,.0f} "
          f"(ratio {cost_coreset / cost_all:.3f})")
    print()


def logistic_regression_coreset(n_rows=1_000_000, n_features=50, share=0.01, random_state=0):
    """Logistic regression trained on a 1% coreset against training on every row."""
    import warnings

    from sklearn.datasets import make_classification
    from sklearn.linear_model import LogisticRegression

    from veltrane.core.coreset import CoresetLG

    n_test = n_rows // 10
    X, y = make_classification(n_samples=n_rows + n_test, n_features=n_features, n_informative=20,
                               n_classes=4, n_clusters_per_class=2, flip_y=0.02, random_state=random_state)
    X_train, y_train, X_test, y_test = X[:n_rows], y[:n_rows], X[n_rows:], y[n_rows:]
    print(f"== Logistic regression on {n_rows:,} x {n_features} rows, {len(np.unique(y))} classes")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # lbfgs may stop at its iteration limit on either side
        t0 = time.perf_counter()
        coreset = CoresetLG(random_state=random_state).compute_sensitivities(X=X_train, y=y_train)
        idx, weights = coreset.sample(coreset_size=int(share * n_rows))
        small = LogisticRegression().fit(X_train[idx], y_train[idx], sample_weight=weights)
        t_coreset = time.perf_counter() - t0

        t0 = time.perf_counter()
        full = LogisticRegression().fit(X_train, y_train)
        t_full = time.perf_counter() - t0

    print(f"coreset of {len(idx):,} rows ({share:.0%}): built and fitted in {t_coreset:.2f} s, "
          f"held-out accuracy {small.score(X_test, y_test):.4f}")
    print(f"all {n_rows:,} rows: fitted in {t_full:.2f} s, held-out accuracy {full.score(X_test, y_test):.4f}")
    print()


def main():
    print("veltrane quickstart\n")
    distinct_rows()
    kmeans_coreset()
    logistic_regression_coreset()


if __name__ == "__main__":
    main()
