"""SVD / PCA: the leading directions of a tall matrix from a coreset tree, against an SVD of a uniform sample of as
many rows and of every row.

The data has a few strong directions under noise (and mean zero); the example compares the share of the data's
squared norm that each set of directions leaves unexplained on every row.

Run ``python examples/svd_pca.py [rows]`` (or set VELTRANE_EXAMPLE_ROWS).
"""

import time

import numpy as np
from _data import distinct_rows, report, rows_to_use, uniform_sample

from veltrane.services.coreset_tree.svd import CoresetTreeServiceSVD

ROWS = rows_to_use(500_000)
COMPONENTS = 5


def unexplained(X, directions):
    """Share of the data's squared norm that the rows of ``directions`` (orthonormal) leave unexplained."""
    return 1.0 - np.square(X @ directions.T).sum() / np.square(X).sum()


def leading_directions(X, w=None):
    """The ``COMPONENTS`` leading right singular vectors of the rows of ``X`` weighted by ``w``."""
    scaled = X if w is None else X * np.sqrt(w)[:, None]
    return np.linalg.svd(scaled, full_matrices=False)[2][:COMPONENTS]


def main():
    rng = np.random.default_rng(4)
    basis = np.linalg.qr(rng.normal(size=(30, COMPONENTS)))[0].T
    X = (rng.normal(size=(ROWS, COMPONENTS)) * [10, 7, 5, 3, 2]) @ basis + rng.normal(size=(ROWS, 30))

    t0 = time.process_time()
    service = CoresetTreeServiceSVD(optimized_for="training", n_instances=ROWS)
    service.random_state = 0  # seeds the coreset sampling: every run builds the same tree
    service.build(X)
    model = service.fit(k=COMPONENTS)
    t_tree = time.process_time() - t0

    m = distinct_rows(service)
    uniform = [
        unexplained(X, leading_directions(X[pos], w)) for pos, w in (uniform_sample(ROWS, m, seed) for seed in range(5))
    ]
    t0 = time.process_time()
    vt = leading_directions(X)
    t_full = time.process_time() - t0

    report(
        "unexplained share",
        [
            ("coreset tree", m, t_tree, [unexplained(X, model.model)]),
            ("uniform sample (5 draws)", m, None, uniform),
            ("every row", ROWS, t_full, [unexplained(X, vt)]),
        ],
    )
    print(f"projection of the first row: {np.round(service.predict(X[:1])[0], 3).tolist()}")


if __name__ == "__main__":
    main()
