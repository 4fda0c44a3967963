"""Benchmark of leaf refinement of boosted trees trained on a coreset.

A 200-tree XGBoost and LightGBM regressor is trained on a 1 % importance-sampled coreset of 1e6 rows and refined
with the training callbacks, every iteration ("all") and the first 20 iterations. Printed:

- the refinement time as a share of the coreset training time (target <= 0.5), and as a share of training on
  all rows.  The refinement time is the difference of two fits, each a few tenths of a second on a shared machine:
  plain and refined fits are timed in adjacent pairs (after one untimed fit of each), the order inside a pair
  alternating so that a drift of the load hits both sides alike, and the figure is the median over the pairs of
  refined minus plain; the coreset training time is the median of the plain fits.  A load spike then spoils one
  pair, not the figure, where the best of each side (two independent minima) moved by a factor of three between
  runs on the same code;
- held-out RMSE of the unrefined model, of the model refined on its own coreset (the leaves a tree grown on its
  own weighted rows already holds, so the score should not move), of the model refined on a second, independent
  coreset, and of the model trained on all rows.

Both libraries run with 2 threads; BLAS is pinned for both sides.
"""

import statistics
import time

import lightgbm as lgb
import numpy as np
import xgboost as xgb
from _timing import best_of, pinned_blas, report

from veltrane.core.training.refinement.lgb import RefinementCallbackLGB
from veltrane.core.training.refinement.xgb import RefinementCallbackXGB

N, D, SHARE, N_TEST, TREES, THREADS = 1_000_000, 10, 0.01, 100_000, 200, 2
PAIRS = 9  # timed pairs of a plain and a refined fit per line
SIZES = f"1e6 x {D}, coreset 1e4, {TREES} trees"


def make_data(n, rng):
    X = rng.standard_normal((n, D))
    y = (
        2 * X[:, 0]
        + np.sin(3 * X[:, 1])
        + np.where(X[:, 2] > 0.5, 4.0, 0.0)
        + X[:, 3] * X[:, 4]
        + 0.3 * rng.standard_normal(n)
    )
    return X, y


def coreset(X, y, rng):
    """1 % of the rows drawn with probability from a simple sensitivity, weighted by 1 / (m p)."""
    score = np.abs(y - y.mean())
    p = 0.5 / len(y) + 0.5 * score / score.sum()
    m = int(len(y) * SHARE)
    idx = rng.choice(len(y), size=m, replace=True, p=p)
    return X[idx], y[idx], 1.0 / (m * p[idx])


def rmse(model, X, y):
    return float(np.sqrt(np.mean((model.predict(X) - y) ** 2)))


def xgb_model(callback=None):
    return xgb.XGBRegressor(
        n_estimators=TREES,
        max_depth=6,
        learning_rate=0.1,
        n_jobs=THREADS,
        tree_method="hist",
        callbacks=[callback] if callback else None,
    )


def lgb_model():
    return lgb.LGBMRegressor(n_estimators=TREES, num_leaves=63, learning_rate=0.1, n_jobs=THREADS, verbose=-1)


def xgb_fit(Xc, yc, wc, ref=None, steps="all"):
    cb = None
    if ref is not None:
        cb = RefinementCallbackXGB(
            dmatrix=xgb.DMatrix(ref[0], label=ref[1], weight=ref[2]), model_params={}, n_refinement_steps=steps
        )
    return xgb_model(cb).fit(Xc, yc, sample_weight=wc)


def lgb_fit(Xc, yc, wc, ref=None, steps="all"):
    callbacks = []
    if ref is not None:
        callbacks = [RefinementCallbackLGB(ref[0], ref[1], sample_weight=ref[2], n_refinement_steps=steps)]
    return lgb_model().fit(Xc, yc, sample_weight=wc, callbacks=callbacks)


def paired_times(plain, refined, pairs=PAIRS):
    """(median of refined - plain over adjacent pairs, median plain time, spread of the differences).

    One untimed call of each first; inside a pair the order alternates (plain first, then refined first).
    The spread is half the distance between the lower and upper quartiles of the differences.
    """
    plain()
    refined()
    diffs, plains = [], []
    for k in range(pairs):
        order = (plain, refined) if k % 2 == 0 else (refined, plain)
        times = {}
        for fn in order:
            times[fn] = best_of(fn, 1)
        diffs.append(times[refined] - times[plain])
        plains.append(times[plain])
    q = statistics.quantiles(diffs, n=4)
    return statistics.median(diffs), statistics.median(plains), (q[2] - q[0]) / 2


def run(name, fit, full_fit, core, fresh, test):
    plain = fit(*core)
    t0 = time.perf_counter()
    full = full_fit()
    full_time = time.perf_counter() - t0
    for steps in ("all", 20):
        extra, plain_time, spread = paired_times(
            lambda: fit(*core), lambda steps=steps: fit(*core, ref=core, steps=steps)
        )
        print(
            f"{name} refinement ({steps}): median of {PAIRS} paired differences {extra:.4f} s "
            f"(+- {spread:.4f} s, half the interquartile range), median plain fit {plain_time:.4f} s"
        )
        extra = max(extra, 1e-9)
        report(f"{name} refinement ({steps}) / coreset training", SIZES, extra, plain_time, target=0.5)
        report(f"{name} refinement ({steps}) / training on all rows", SIZES, extra, full_time)
    base = rmse(plain, *test)
    own = rmse(fit(*core, ref=core), *test)
    other = rmse(fit(*core, ref=fresh), *test)
    print(
        f"{name} held-out RMSE: unrefined {base:.4f}  refined on its coreset {own:.4f}  "
        f"refined on a fresh coreset {other:.4f}  trained on all rows {rmse(full, *test):.4f}"
    )
    report(f"{name} RMSE refined (own coreset) / unrefined", SIZES, own, base, unit="rmse")
    report(f"{name} RMSE refined (fresh coreset) / unrefined", SIZES, other, base, unit="rmse")
    report(f"{name} RMSE refined (fresh coreset) / all rows", SIZES, other, rmse(full, *test), unit="rmse")


def main():
    rng = np.random.default_rng(0)
    X, y = make_data(N, rng)
    test = make_data(N_TEST, rng)
    core = coreset(X, y, rng)
    fresh = coreset(X, y, rng)
    with pinned_blas():
        run("XGBoost", xgb_fit, lambda: xgb_model().fit(X, y), core, fresh, test)
        run("LightGBM", lgb_fit, lambda: lgb_model().fit(X, y), core, fresh, test)


if __name__ == "__main__":
    main()
