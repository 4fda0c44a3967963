"""Benchmarks of the array primitives: distinct rows and distinct values with first positions and counts.

Every line is ours / reference through the shared report line; these figures carry no target (information:
the Python row hash, np.unique and the X.copy() memory floor place our kernel).
"""

import numpy as np
from _timing import best_of, pinned_blas, report

from veltrane.core.array_ops import unique, unique_2d_hash


def python_row_hash(X):
    """Hash each row's bytes in Python (the per-row loop alone, no grouping)."""
    return np.asarray([hash(row.tobytes()) for row in X])


def python_row_hash_grouped(X):
    """The per-row Python hash, then the distinct hashes with first positions and counts."""
    return unique(python_row_hash(X), return_index=True, return_counts=True)


def bench_rows():
    rng = np.random.default_rng(0)
    n, d = 1_000_000, 8
    cases = {
        "6561 distinct rows": rng.integers(0, 3, size=(n, d)).astype(np.float64),
        "65536 distinct rows": rng.integers(0, 4, size=(n, d)).astype(np.float64),
        "all rows distinct": rng.standard_normal((n, d)),
    }
    for name, X in cases.items():
        ours = best_of(lambda X=X: unique_2d_hash(X, return_index=True, return_counts=True), repeat=5)
        size = f"{n}x{d} f64, {name}"
        report(
            "unique_2d_hash / Python row.tobytes() hash", size, ours, best_of(lambda X=X: python_row_hash(X), repeat=2)
        )
        report(
            "unique_2d_hash / same + unique of hashes",
            size,
            ours,
            best_of(lambda X=X: python_row_hash_grouped(X), repeat=2),
        )
        report(
            "unique_2d_hash / np.unique(axis=0)",
            size,
            ours,
            best_of(lambda X=X: np.unique(X, axis=0, return_index=True, return_counts=True), repeat=1),
        )
        report("unique_2d_hash / X.copy() (memory floor)", size, ours, best_of(lambda X=X: X.copy(), repeat=5))


def bench_values():
    rng = np.random.default_rng(1)
    n = 10_000_000
    for n_distinct in (1_000, 1_000_000):
        x = rng.integers(0, n_distinct, size=n).astype(np.int64)
        ours = best_of(lambda x=x: unique(x, return_index=True, return_counts=True))
        ref = best_of(lambda x=x: np.unique(x, return_index=True, return_counts=True), repeat=2)
        report("unique(index, counts) / np.unique", f"{n} i64, {n_distinct} distinct", ours, ref)


if __name__ == "__main__":
    with pinned_blas():
        bench_rows()
        bench_values()
