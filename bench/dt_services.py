"""Benchmark of decision-tree training through a coreset tree service, against XGBoost on all rows.

Data (synthetic, seeded): ``ROWS`` training rows and ``HELD_OUT`` held-out rows of a binary classification
task with 10 numeric features (5% of their values missing) and 3 categorical features (5, 20 and 100
categories, given as integer codes) that carry part of the signal.

Sides, all with the same XGBoost parameters:
- reference: ``XGBClassifier`` fitted on every training row;
- ours: the training rows built into a decision-tree classification coreset tree, then the model fitted on the
  tree's head coreset through the service, with each training enhancement (0 none, 1 refinement,
  2 resampling, 3 both).

Targets: held-out AUC within 0.005 of the full fit, and the fit through the service at least 5x faster than the
full fit (fit time ratio <= 0.2). The build of the tree is printed for information: it is paid once and serves
every later fit, validation and grid search. Beside them, for information: the same model on uniform random
samples of as many distinct rows as the head coreset (mean over ``UNIFORM_SEEDS`` draws), so that the AUC
shortfall reads against what a sample of that size gives (coreset / uniform below 1: the coreset is worth more).

Sizes can be lowered for a quick run: ``VELTRANE_BENCH_ROWS=200000 python bench/dt_services.py``.
BLAS and OpenMP threads are pinned to the same count for both sides (threadpoolctl and XGBoost's ``n_jobs``).
"""

import tempfile
import time

import numpy as np
from _timing import report, setting

ROWS = setting("ROWS", 1_000_000)
HELD_OUT = 200_000
THREADS = setting("THREADS", 1)
CHUNK = 100_000
CORESET = setting("CORESET", 50_000)
XGB_PARAMS = {
    "n_estimators": 200,
    "max_depth": 6,
    "learning_rate": 0.1,
    "tree_method": "hist",
    "n_jobs": THREADS,
    "random_state": 0,
}
CARDINALITIES = (5, 20, 100)
UNIFORM_SEEDS = 3
N_NUMERIC = 10


def make_data(n, seed):
    """(X, y): numeric features with missing values, then categorical codes; y from a noisy logistic model."""
    rng = np.random.default_rng(seed)
    effects = np.random.default_rng(7)  # the same category effects for every sample drawn
    cat_effects = [effects.normal(scale=1.0, size=c) for c in CARDINALITIES]
    Xn = rng.normal(size=(n, N_NUMERIC))
    codes = [rng.integers(0, c, size=n) for c in CARDINALITIES]
    score = (
        1.2 * Xn[:, 0]
        - 0.8 * Xn[:, 1]
        + 0.6 * Xn[:, 2] * Xn[:, 3]
        + 0.5 * np.sin(2 * Xn[:, 4])
        + 0.4 * (Xn[:, 5] > 0.5)
        + sum(e[c] for e, c in zip(cat_effects, codes)) * 0.7
        - 0.3
    )
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-score))).astype(np.int64)
    Xn[rng.random(Xn.shape) < 0.05] = np.nan
    X = np.column_stack([Xn] + [c.astype(np.float64) for c in codes])
    return X, y


def main():
    from sklearn.metrics import roc_auc_score
    from threadpoolctl import threadpool_limits
    from xgboost import XGBClassifier

    from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC

    X, y = make_data(ROWS, seed=1)
    Xh, yh = make_data(HELD_OUT, seed=2)
    sizes = f"{ROWS:.0e} x {X.shape[1]}"
    print(
        f"{ROWS} training rows, {HELD_OUT} held-out rows, {X.shape[1]} features "
        f"({N_NUMERIC} numeric with 5% missing, categories {CARDINALITIES}); XGBoost {XGB_PARAMS}"
    )
    with threadpool_limits(limits=THREADS):
        t0 = time.perf_counter()
        full = XGBClassifier(**XGB_PARAMS).fit(X, y)
        t_full = time.perf_counter() - t0
        auc_full = roc_auc_score(yh, full.predict_proba(Xh)[:, 1])
        print(f"full fit: {t_full:.1f} s, held-out AUC {auc_full:.4f}")

        with tempfile.TemporaryDirectory() as wd:
            svc = CoresetTreeServiceDTC(
                optimized_for="training",
                chunk_size=CHUNK,
                n_instances=ROWS,
                working_directory=wd,
                model_cls=XGBClassifier,
                data_tuning_params={"coreset_size": [CORESET]},
            )
            t0 = time.perf_counter()
            svc.build(X, y)
            t_build = time.perf_counter() - t0
            n_core = len(np.unique(svc.get_coreset(level=0)["ind"]))
            print(f"build of the coreset tree: {t_build:.1f} s; head coreset {n_core} distinct rows")
            auc_uniform = []
            for seed in range(UNIFORM_SEEDS):
                pick = np.random.default_rng(100 + seed).choice(ROWS, size=n_core, replace=False)
                uniform = XGBClassifier(**XGB_PARAMS).fit(X[pick], y[pick])
                auc_uniform.append(roc_auc_score(yh, uniform.predict_proba(Xh)[:, 1]))
            auc_uniform = float(np.mean(auc_uniform))
            print(f"uniform samples of {n_core} rows: held-out AUC {auc_uniform:.4f} (mean of {UNIFORM_SEEDS})")
            for enhancement in (0, 1, 2, 3):
                t0 = time.perf_counter()
                model = svc.fit(level=0, enhancement=enhancement, preprocessing_stage="user", **XGB_PARAMS)
                t_fit = time.perf_counter() - t0
                auc = roc_auc_score(yh, model.predict_proba(Xh)[:, 1])
                label = f"fit on coreset, enhancement {enhancement}"
                report(label + ": time", sizes, t_fit, t_full, target=0.2)
                # AUC shortfall as a figure where lower is better: 1 - AUC, target 0.005 above the full fit's
                loss, loss_full = 1.0 - auc, 1.0 - auc_full
                report(label + ": 1 - AUC", sizes, loss, loss_full, target=(loss_full + 0.005) / loss_full, unit="")
                report(
                    label + ": 1 - AUC, coreset vs uniform sample",
                    f"{sizes}, {n_core} rows",
                    loss,
                    1.0 - auc_uniform,
                    unit="",
                )
                print(
                    f"    AUC {auc:.4f} vs {auc_full:.4f} (difference {auc - auc_full:+.4f}); "
                    f"with the build: {t_build + t_fit:.1f} s = {(t_build + t_fit) / t_full:.2f} x the full fit"
                )


if __name__ == "__main__":
    main()
