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


def main():
    print("veltrane quickstart\n")
    distinct_rows()


if __name__ == "__main__":
    main()
