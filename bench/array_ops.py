"""Benchmarks of the array primitives: distinct rows and distinct values with first positions and counts.

Prints sizes, our time, each reference's time and the ratio reference / ours (above 1: we are faster).
"""

import time

import numpy as np

from veltrane.core.array_ops import unique, unique_2d_hash
from _timing import best_of


def python_row_hash(X):
    """Hash each row's bytes in Python (the per-row loop alone, no grouping)."""
    return np.asarray([hash(row.tobytes()) for row in X])


def python_row_hash_grouped(X):
    """The per-row Python hash, then the distinct hashes with first positions and counts."""
    return unique(python_row_hash(X), return_index=True, return_counts=True)


def report(name, size, ours, ref_name, ref):
    print(f"{name:<40} {size:<14} ours {ours * 1e3:9.1f} ms   {ref_name:<28} {ref * 1e3:9.1f} ms   "
          f"ratio {ref / ours:6.1f}x")


def bench_rows():
    rng = np.random.default_rng(0)
    n, d = 1_000_000, 8
    cases = {
        "unique_2d_hash, 6561 distinct rows": rng.integers(0, 3, size=(n, d)).astype(np.float64),
        "unique_2d_hash, 65536 distinct rows": rng.integers(0, 4, size=(n, d)).astype(np.float64),
        "unique_2d_hash, all rows distinct": rng.standard_normal((n, d)),
    }
    for name, X in cases.items():
        ours = best_of(lambda: unique_2d_hash(X, return_index=True, return_counts=True), repeat=5)
        copy = best_of(lambda: X.copy(), repeat=5)
        ref_py = best_of(lambda: python_row_hash(X), repeat=2)
        ref_pyg = best_of(lambda: python_row_hash_grouped(X), repeat=2)
        ref_np = best_of(lambda: np.unique(X, axis=0, return_index=True, return_counts=True), repeat=1)
        size = f"{n}x{d} f64"
        report(name, size, ours, "Python row.tobytes() hash", ref_py)
        report(name, size, ours, "  same, + unique of hashes", ref_pyg)
        report(name, size, ours, "np.unique(axis=0)", ref_np)
        report(name, size, ours, "X.copy() (memory floor)", copy)


def bench_values():
    rng = np.random.default_rng(1)
    n = 10_000_000
    for n_distinct in (1_000, 1_000_000):
        x = rng.integers(0, n_distinct, size=n).astype(np.int64)
        ours = best_of(lambda: unique(x, return_index=True, return_counts=True))
        ref = best_of(lambda: np.unique(x, return_index=True, return_counts=True), repeat=2)
        report(f"unique(return_index, return_counts)", f"{n} i64/{n_distinct}", ours, "np.unique", ref)


if __name__ == "__main__":
    bench_rows()
    bench_values()
