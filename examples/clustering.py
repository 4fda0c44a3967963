"""Clustering: k-means fitted on a coreset tree against k-means on a uniform sample of as many rows and on every
row.

Run ``python examples/clustering.py [rows]`` (or set VELTRANE_EXAMPLE_ROWS).
"""

import time

import numpy as np
from _data import distinct_rows, report, rows_to_use, uniform_sample
from sklearn.cluster import KMeans

from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans

ROWS = rows_to_use(500_000)
K = 8


def main():
    rng = np.random.default_rng(3)
    centres = rng.uniform(-20, 20, size=(K, 10))
    sizes = rng.dirichlet(np.full(K, 0.7))
    X = centres[rng.choice(K, size=ROWS, p=sizes)] + rng.normal(size=(ROWS, 10))

    t0 = time.process_time()
    service = CoresetTreeServiceKMeans(optimized_for="training", n_instances=ROWS)
    service.random_state = 0  # seeds the coreset sampling: every run builds the same tree
    service.build(X)
    model = service.fit(n_clusters=K, random_state=0)  # best of 10 runs from weighted k-means++ seeds
    t_tree = time.process_time() - t0

    m = distinct_rows(service)
    uniform = []
    for seed in range(5):
        pos, w = uniform_sample(ROWS, m, seed)
        uniform.append(-KMeans(K, n_init=10, random_state=0).fit(X[pos], sample_weight=w).score(X))
    t0 = time.process_time()
    full = KMeans(K, n_init=10, random_state=0).fit(X)
    t_full = time.process_time() - t0

    report(
        "cost on every row",
        [
            ("coreset tree", m, t_tree, [-model.score(X)]),
            ("uniform sample (5 draws)", m, None, uniform),
            ("every row", ROWS, t_full, [-full.score(X)]),
        ],
    )
    labels = service.predict(X[:10])
    print(f"clusters of the first ten rows: {labels.tolist()}")


if __name__ == "__main__":
    main()
