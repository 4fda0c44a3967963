"""Benchmark of the analytics export's row keys: the compiled kernel against the Python road (each cell
written with ``str`` and the row text hashed with ``hashlib.md5``), on distinct rows of real values.

Ratio ours / reference; the target is a kernel at least 10x faster (ratio <= 0.1).
"""

import hashlib

import numpy as np
from _timing import best_of, pinned_blas, report

from veltrane.services.coreset_tree.analytics import arrange_probs


def python_keys(X, separator="|"):
    keys = [
        hashlib.md5(separator.join([str(c) for c in row]).encode("utf-8"), usedforsecurity=False).hexdigest()
        for row in X
    ]
    return np.array(keys).reshape(-1, 1)


def main():
    rng = np.random.default_rng(0)
    n, d = 1_000_000, 10
    X = rng.standard_normal((n, d)) * 1000.0
    X[:, :3] = np.trunc(X[:, :3])  # integer-valued columns, as the estimator writes them
    with pinned_blas():
        ours = best_of(lambda: arrange_probs(X), repeat=3)
        reference = best_of(lambda: python_keys(X), repeat=1)
    np.testing.assert_array_equal(arrange_probs(X[:2000]), python_keys(X[:2000]))
    report("row keys (str + MD5) of distinct rows", f"{n:.0e} x {d} float64", ours, reference, target=0.1)


if __name__ == "__main__":
    main()
