"""SVD / PCA: the leading directions of a tall matrix from a coreset tree, against an SVD of every row.

The data has a few strong directions under noise (and mean zero); the example compares the share of the data's
squared norm that each set of directions explains on every row.

Run ``python examples/svd_pca.py [rows]`` (or set VELTRANE_EXAMPLE_ROWS).
"""

import time

import numpy as np

from veltrane.services.coreset_tree.svd import CoresetTreeServiceSVD

from _data import rows_to_use

ROWS = rows_to_use(500_000)
COMPONENTS = 5


def explained(X, directions):
    """Share of the data's squared norm that the rows of ``directions`` (orthonormal) explain."""
    return np.square(X @ directions.T).sum() / np.square(X).sum()


def main():
    rng = np.random.default_rng(4)
    basis = np.linalg.qr(rng.normal(size=(30, COMPONENTS)))[0].T
    X = (rng.normal(size=(ROWS, COMPONENTS)) * [10, 7, 5, 3, 2]) @ basis + rng.normal(size=(ROWS, 30))

    t0 = time.perf_counter()
    service = CoresetTreeServiceSVD(optimized_for="training", n_instances=ROWS)
    service.build(X)
    model = service.fit(k=COMPONENTS)
    t_tree = time.perf_counter() - t0

    t0 = time.perf_counter()
    vt = np.linalg.svd(X, full_matrices=False)[2][:COMPONENTS]
    t_full = time.perf_counter() - t0

    print(f"coreset tree: {len(service.get_coreset()['ind']):>7,} rows, {t_tree:6.2f} s, explained share "
          f"{explained(X, model.model):.4f}")
    print(f"every row   : {ROWS:>7,} rows, {t_full:6.2f} s, explained share {explained(X, vt):.4f}")
    print(f"projection of the first row: {np.round(service.predict(X[:1])[0], 3).tolist()}")


if __name__ == "__main__":
    main()
