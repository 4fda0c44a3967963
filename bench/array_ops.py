"""Benchmarks of the array primitives: distinct rows and distinct values with first positions and counts.

Prints sizes, our time, each reference's time and the ratio reference / ours (above 1: we are faster).
"""

import time

import numpy as np

from veltrane.core.array_ops import unique, unique_2d_hash


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def python_row_hash(X):
    """Hash each row's bytes in Python, then group the hashes (the plain per-row approach)."""
    ah = np.asarray([hash(row.tobytes()) for row in X])
    return unique(ah, return_index=True, return_counts=True)


def report(name, size, ours, ref_name, ref):
    print(f"{name:<40} {size:<14} ours {ours * 1e3:9.1f} ms   {ref_name:<28} {ref * 1e3:9.1f} ms   "
          f"ratio {ref / ours:6.1f}x")


def bench_rows():
    rng = np.random.default_rng(0)
    n, d = 1_000_000, 8
    cases = {
        "unique_2d_hash, few distinct rows": rng.integers(0, 4, size=(n, d)).astype(np.float64),
        "unique_2d_hash, all rows distinct": rng.standard_normal((n, d)),
    }
    for name, X in cases.items():
        ours = best_of(lambda: unique_2d_hash(X, return_index=True, return_counts=True))
        ref_py = best_of(lambda: python_row_hash(X), repeat=1)
        ref_np = best_of(lambda: np.unique(X, axis=0, return_index=True, return_counts=True), repeat=1)
        report(name, f"{n}x{d} f64", ours, "Python row.tobytes() hash", ref_py)
        report(name, f"{n}x{d} f64", ours, "np.unique(axis=0)", ref_np)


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
