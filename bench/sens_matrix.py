"""Matrix sensitivities: count sketch and leverage scores against their references.

Prints sizes, our time, the reference's time and the ratio ours/reference (best of a few runs).
Targets: count sketch on 1e6 x 64 float64 at least 20x faster than the per-row loop and 2x faster than
np.add.at; sensitivity_svd on 1e6 x 64 float32 within 1.3x of a bare np.linalg.qr of the same matrix.
"""

import time

import numpy as np

from veltrane.core.coreset.sens_svd import count_sketch, sensitivity_svd
from _timing import best_of


def row_loop(X, buckets, signs, m):
    out = np.zeros((m, X.shape[1]))
    for i in range(X.shape[0]):
        out[buckets[i]] += signs[i] * X[i]
    return out


def add_at(X, buckets, signs, m):
    out = np.zeros((m, X.shape[1]))
    np.add.at(out, buckets, signs[:, None] * X)
    return out


def report(label, ours, ref_label, ref):
    print(f"  {label:<34s} ours {ours * 1e3:9.1f} ms   {ref_label:<22s} {ref * 1e3:9.1f} ms   ratio {ours / ref:6.3f}")


def main():
    rng = np.random.default_rng(0)
    n, d = 1_000_000, 64
    m = round(np.log(n) / 0.25)

    X = rng.standard_normal((n, d))
    buckets = rng.integers(0, m, n)
    signs = rng.choice([-1.0, 1.0], n)
    print(f"count sketch: X {n} x {d} float64, {m} buckets")
    ours = best_of(lambda: count_sketch(X, buckets, signs, m))
    assert np.array_equal(count_sketch(X, buckets, signs, m), row_loop(X, buckets, signs, m))
    report("count_sketch", ours, "per-row loop", best_of(lambda: row_loop(X, buckets, signs, m), repeat=1))
    report("count_sketch", ours, "np.add.at", best_of(lambda: add_at(X, buckets, signs, m), repeat=2))

    X32 = X.astype(np.float32)
    del X
    print(f"sensitivity_svd: X {n} x {d} float32")
    ours = best_of(lambda: sensitivity_svd(X32))
    report("sensitivity_svd", ours, "np.linalg.qr", best_of(lambda: np.linalg.qr(X32)))


if __name__ == "__main__":
    main()
