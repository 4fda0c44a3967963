"""Timing shared by the benchmarks (run as scripts: ``python bench/<area>.py``)."""

import time


def best_of(fn, repeat=3):
    """Best wall time of ``repeat`` calls of ``fn``, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best
