"""Classification coresets: unified sensitivity and the LG coreset against their references.

Prints sizes, our time, the reference's time and the ratio (ours / reference).
Targets: the unified sensitivity within 1.5x of the per-class basis computations alone (ratio <= 1.5); an LG
coreset of 1% (sensitivities and sampling) at least 5x faster than fitting LogisticRegression on all rows
(ratio <= 0.2).

Both sides are dominated by BLAS/LAPACK, so BLAS threads are pinned to the same count for both.
"""

import warnings

import numpy as np
from _timing import best_of, pinned_blas, report
from sklearn.datasets import make_classification
from sklearn.linear_model import LogisticRegression

from veltrane.core.coreset.common import orth
from veltrane.core.coreset.sens_lg import CoresetLG, sensitivity_unified


def data(n, d, n_classes, seed=0):
    X, y = make_classification(
        n_samples=n,
        n_features=d,
        n_informative=min(d, 20),
        n_classes=n_classes,
        n_clusters_per_class=1,
        random_state=seed,
    )
    return X.astype(np.float32), y


def bench_unified(n=500_000, d=50, n_classes=10):
    X, y = data(n, d, n_classes)
    w = np.random.default_rng(1).uniform(0.5, 2.0, size=n).astype(np.float32)
    for dtype in (None, "float32"):
        m_dtype = np.float64 if dtype is None else np.float32
        blocks = []
        for c in np.unique(y):
            rows = np.flatnonzero(y == c)
            A = np.hstack([X[rows], np.ones((len(rows), 1), dtype=np.float32)]).astype(m_dtype)
            blocks.append(A * np.sqrt(w[rows]).astype(m_dtype)[:, None])

        def reference(blocks=blocks):
            for A in blocks:
                orth(A)

        ours = best_of(lambda dtype=dtype: sensitivity_unified(X, y, w, dtype=dtype), repeat=2)
        ref = best_of(reference, repeat=2)
        report(
            f"unified sensitivity (dtype={dtype}) / orth per class",
            f"{n}x{d}, {n_classes} classes",
            ours,
            ref,
            target=1.5,
        )


def bench_lg_coreset(n=500_000, d=50, n_classes=10):
    X, y = data(n, d, n_classes)
    size = n // 100

    def ours():
        coreset = CoresetLG(random_state=0).compute_sensitivities(X=X, y=y)
        coreset.sample(coreset_size=size)

    def reference():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            LogisticRegression().fit(X, y)

    report(
        "LG coreset 1% / LogisticRegression fit",
        f"{n}x{d}, {n_classes} classes",
        best_of(ours, repeat=1),
        best_of(reference, repeat=1),
        target=0.2,
    )


if __name__ == "__main__":
    with pinned_blas():
        bench_unified()
        bench_lg_coreset()
