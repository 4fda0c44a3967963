"""Coreset quality of the base sampler: k-means cost of random centre sets, coreset vs full data.

Data: a skewed Gaussian mixture (1e5 rows, 10 clusters of very unequal sizes and spreads): sizes halve
from one cluster to the next (50,000 down to about 100 rows), spreads range over 0.5..5, and the smaller
a cluster the farther it lies from the bulk.  A control run places the same clusters at positions that do
not depend on their size (there lightweight sensitivities gain little over uniform sampling).  The coreset is
drawn by ``CoresetBase.sample`` from lightweight sensitivities at m = 1% of the rows; the reference is
uniform sampling of the same size (weight n/m per draw).  For every coreset draw, 50 random centre sets
(10 rows each) are scored; the relative error is (weighted coreset cost - full cost) / full cost.
Targets (skewed mixture; the control carries none): a median |error| at most half of uniform's (ratio ours /
uniform <= 0.5) and a mean signed error within +-1% (|mean| / 0.01 <= 1). Sampling time is given beside numpy's
weighted choice for information.

The mean signed error is a bias check, so it is taken over enough coresets to resolve 1%: the 50 centre sets of
one draw share its rows, so the draws, not the centre sets, are the independent samples. One coreset's mean error
spreads by about 3% here, so 20 draws leave a standard error near 0.6% and an unbiased sampler "misses" 1% about
one run in ten; 200 draws bring it near 0.2%. The standard error is printed beside the mean.
"""

import time

import numpy as np
from _timing import pinned_blas, report

from veltrane.core.coreset._base import CoresetBase

N, D, K, REPEATS, CENTRE_SETS = 100_000, 5, 10, 200, 50


class Lightweight(CoresetBase):
    _coreset_type = "unsupervised"

    def sensitivity(self, X, y=None, w=None):
        w = np.ones(len(X)) if w is None else w
        mu = np.average(X, axis=0, weights=w)
        d = w * ((X - mu) ** 2).sum(axis=1)
        return w / w.sum() + d / d.sum()


def mixture(rng, skewed=True):
    sizes = np.maximum((N * 0.5 ** np.arange(1, K + 1)).astype(int), 50)
    sizes[0] += N - sizes.sum()
    spreads = np.exp(rng.uniform(np.log(0.5), np.log(5.0), K))
    dirs = rng.normal(size=(K, D))
    dirs /= np.linalg.norm(dirs, axis=1, keepdims=True)
    distance = 10 * np.log2(N / sizes) if skewed else rng.permutation(10 * np.log2(N / sizes))
    centres = dirs * distance[:, None]
    X = np.concatenate([c + s * rng.normal(size=(n, D)) for c, s, n in zip(centres, spreads, sizes)])
    return X, sizes, spreads


def cost(X, w, C):
    d2 = (X**2).sum(1)[:, None] - 2 * X @ C.T + (C**2).sum(1)[None, :]
    return w @ np.maximum(d2.min(1), 0)


def run(skewed):
    rng = np.random.default_rng(0)
    X, sizes_, spreads = mixture(rng, skewed)
    w = rng.uniform(0.5, 1.5, N)
    m = N // 100
    centre_sets = [X[rng.choice(N, K, replace=False)] for _ in range(CENTRE_SETS)]
    full = np.array([cost(X, w, C) for C in centre_sets])

    coreset = Lightweight(random_state=1)
    t0 = time.perf_counter()
    coreset.compute_sensitivities(X, w=w)
    t_sens = time.perf_counter() - t0
    err_s, err_u, t_s, t_u = [], [], 0.0, 0.0
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        idxs, weights = coreset.sample(coreset_size=m)
        t_s += time.perf_counter() - t0
        t0 = time.perf_counter()  # reference for time: numpy's weighted draw alone
        p = coreset.sensitivities / coreset.sensitivities.sum()
        rng.choice(N, m, replace=True, p=p)
        t_u += time.perf_counter() - t0
        u = rng.choice(N, m, replace=True)
        uw = w[u] * N / m
        err_s += [(cost(X[idxs], weights, C) - f) / f for C, f in zip(centre_sets, full)]
        err_u += [(cost(X[u], uw, C) - f) / f for C, f in zip(centre_sets, full)]
    err_s, err_u = np.array(err_s), np.array(err_u)
    per_draw = err_s.reshape(REPEATS, CENTRE_SETS).mean(axis=1)  # the independent samples of the mean
    stderr = float(per_draw.std(ddof=1) / np.sqrt(REPEATS))

    case = "skewed mixture" if skewed else "control: positions independent of size"
    sizes = f"{N}x{D}, m={m}, {case}"
    print(f"== {case}: clusters {K} (sizes {sorted(sizes_.tolist())}), {REPEATS} coresets x {CENTRE_SETS} centre sets")
    report(
        "median |rel cost err| / uniform sampling",
        sizes,
        float(np.median(np.abs(err_s))),
        float(np.median(np.abs(err_u))),
        target=0.5 if skewed else None,
        unit="",
    )
    report(
        "|mean signed rel err| / 1% bound",
        sizes,
        abs(float(err_s.mean())),
        0.01,
        target=1.0 if skewed else None,
        unit="",
    )
    print(f"(mean signed rel err {err_s.mean():+.5f}, standard error {stderr:.5f} over {REPEATS} coresets)")
    print(f"(sensitivities computed in {t_sens * 1e3:.1f} ms)")
    report("sample / numpy weighted choice", sizes, t_s / REPEATS, t_u / REPEATS)


if __name__ == "__main__":
    with pinned_blas():
        run(skewed=True)
        run(skewed=False)
