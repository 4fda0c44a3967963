"""Matrix sensitivities: count sketch and leverage scores against their references.

Prints sizes, our time, the reference's time and the ratio ours/reference (best of a few runs).
Targets: count sketch on 1e6 x 64 float64 at least 20x faster than the per-row loop (ratio <= 0.05) and 2x
faster than np.add.at (<= 0.5); sensitivity_svd on 1e6 x 64 float32 within 1.3x of a bare np.linalg.qr of the
same matrix (<= 1.3). On one 200k x 20 float64 leaf of a coreset tree (two classes), against one bare X.T @ X:
the two-pass leverage scores with a ones column within 2.5x (two passes over the rows), the PCA sensitivity within
3x, and the unified sensitivity (every class's rows picked through their positions) within 3x.
"""

import numpy as np
from _timing import best_of, best_of_pair, pinned_blas, report

from veltrane.core.coreset.sens_lg import sensitivity_unified
from veltrane.core.coreset.sens_pca import sensitivity_pca
from veltrane.core.coreset.sens_svd import count_sketch, leverage_two_pass, sensitivity_svd


def row_loop(X, buckets, signs, m):
    out = np.zeros((m, X.shape[1]))
    for i in range(X.shape[0]):
        out[buckets[i]] += signs[i] * X[i]
    return out


def add_at(X, buckets, signs, m):
    out = np.zeros((m, X.shape[1]))
    np.add.at(out, buckets, signs[:, None] * X)
    return out


def main():
    rng = np.random.default_rng(0)
    n, d = 1_000_000, 64
    m = round(np.log(n) / 0.25)

    X = rng.standard_normal((n, d))
    buckets = rng.integers(0, m, n)
    signs = rng.choice([-1.0, 1.0], n)
    sizes = f"{n}x{d} f64, {m} buckets"
    ours = best_of(lambda: count_sketch(X, buckets, signs, m))
    assert np.array_equal(count_sketch(X, buckets, signs, m), row_loop(X, buckets, signs, m))
    report(
        "count_sketch / per-row loop",
        sizes,
        ours,
        best_of(lambda: row_loop(X, buckets, signs, m), repeat=1),
        target=0.05,
    )
    report("count_sketch / np.add.at", sizes, ours, best_of(lambda: add_at(X, buckets, signs, m), repeat=2), target=0.5)

    X32 = X.astype(np.float32)
    del X
    ours = best_of(lambda: sensitivity_svd(X32))
    report("sensitivity_svd / np.linalg.qr", f"{n}x{d} f32", ours, best_of(lambda: np.linalg.qr(X32)), target=1.3)
    X32 = None  # frees the copy (a timed lambda above names it)

    n, d = 200_000, 20
    X = rng.standard_normal((n, d))
    y = (rng.random(n) < 0.5).astype(np.int64)
    sizes = f"{n}x{d} f64 leaf"
    gram = lambda: X.T @ X  # noqa: E731
    for what, fn, target in [
        ("leverage_two_pass (ones) / X.T @ X", lambda: leverage_two_pass(X, ones=True), 2.5),
        ("sensitivity_pca / X.T @ X", lambda: sensitivity_pca(X), 3.0),
        ("sensitivity_unified (2 classes) / X.T @ X", lambda: sensitivity_unified(X, y), 3.0),
    ]:
        ours, ref = best_of_pair(fn, gram, repeat=7)
        report(what, sizes, ours, ref, target=target)


if __name__ == "__main__":
    with pinned_blas():
        main()
