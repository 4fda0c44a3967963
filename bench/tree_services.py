"""The tree services of the six model families against the same model fitted on every row, in the same run.

For each family: ``ROWS`` synthetic rows (seeded), a tree built from them and a model fitted on its head coreset
(``build`` + ``fit``), against the model class fitted on all rows. Quality is measured on held-out rows for the
supervised families (accuracy, R²) and on all rows for the others (k-means cost, SVD reconstruction error).

Times: the single-core lines (a build or build + fit on one worker, the full fit, one ``X.T @ X``) are CPU seconds of
every thread of the process (the data manager's writer thread included), the wall of the same call printed beside
them; the worker ratios are wall times. ``VELTRANE_BENCH_CPU=N`` (or ``taskset -c N``) runs the whole bench on one
CPU, so that the threads the library starts share that core as they would a user's only one.

Targets
- build + fit at least 5x faster than the full fit (ratio ours / reference <= 0.2; <= 0.25 for logistic
  regression) on one core, and at least 10x faster with the leaves built on 4
  workers (<= 0.1; the full fit stays on one core, as a user runs it);
- quality within 1 %: inverse accuracy, inverse R², k-means cost and reconstruction error of the coreset model
  at most 1.01 times the full model's (lower is better for each figure as reported).
Beside them, for information: the same model trained on a uniform random sample of as many rows as the coreset
(coreset / uniform quality: below 1, the coreset is worth more than a random sample of its size).
Workers that pay: for logistic and linear regression, k-means and SVD, build + fit on 4 workers at most 0.5 times
the same on 1 worker, with the default (SQLite) data manager and with the HDF5 one (timed in turns, best of each).

The knobs as a user turns them (logistic and linear regression, the service's default coreset size): build + fit
on 4 workers at most 0.6 times the same on 1 worker at the default chunk size and at most 0.9 times at chunks of
50,000 rows (timed in turns, best of each); on one core, build + fit at the default chunk size at most 0.35
(logistic) and 0.3 (linear) times the full fit.
Beside each worker ratio of the knobs, for information: where the build on 4 workers spends its time, the share
until its workers have built every leaf and merged every parent, the share it then waits for the data manager to
store the rows the leaves handed to it (with the SQLite manager, its one writer thread, which folds its log into
the file as it goes), and the time the workers spent handing rows to the data manager (summed: a writer that falls
behind keeps them waiting for room in its queue): a worker ratio far from what the machine gives compiled work is
explained there.
The machinery costs less than the math: for logistic and linear regression, k-means and SVD, the build on one core
at most 6 times one pass of ``X.T @ X`` over every row (BLAS on one thread), CPU time of every thread. Beside it, the
measured cause of a miss: the CPU share of the threads beside the caller's (the data manager's writer), the CPU share
of the coresets' scoring of every leaf and merged parent, and that scoring alone in passes of ``X.T @ X``.

Sizes: ``VELTRANE_BENCH_ROWS`` (default 2,000,000 rows of 20 features); families: the command-line arguments
(default all of dtc, dtr, lg, lr, kmeans, svd). BLAS and OpenMP threads are pinned to the same count for both
sides; both sides build and fit in one thread.
"""

import tempfile
import time

import numpy as np
from _timing import best_of, best_of_pair, each_family, load_note, pinned_blas, report, setting

ROWS = setting("ROWS", 2_000_000)
HELD_OUT = 200_000
D = 20
CHUNK = 200_000
CORESET = 20_000
K = 8
RANK = 3
REPEAT = setting("REPEAT", 2)
JOBS = 4  # leaf workers of the parallel build
SCALING = ("lg", "lr", "kmeans", "svd")  # families whose build + fit on JOBS workers is timed against one worker
# families timed as a user meets them: the service's default coreset size, at the default chunk size (None) and at
# smaller chunks, on JOBS workers against one; (chunk size, target of the worker ratio)
KNOBS = ("lg", "lr")
KNOB_CHUNKS = ((None, 0.6), (50_000, 0.9))
ONE_CORE_TARGET = {"lg": 0.35, "lr": 0.3}  # build + fit at the default chunk size / the full fit, one core
# build on one core / one pass of X.T @ X over every row (BLAS on one thread): what the machinery costs in passes
BUILD_PASSES_TARGET = 6


def make_data(family, n, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, D))
    if family == "lg":
        beta = np.linspace(-1.0, 1.0, D)
        return X, (rng.random(n) < 1.0 / (1.0 + np.exp(-(X @ beta + 0.3)))).astype(np.int64)
    if family == "dtc":
        score = np.sin(2 * X[:, 0]) + (X[:, 1] > 0.5) * X[:, 2] + 0.5 * X[:, 3] * X[:, 4]
        return X, (score + 0.3 * rng.normal(size=n) > 0.2).astype(np.int64)
    if family == "lr":
        return X, X @ np.linspace(-2.0, 2.0, D) + rng.normal(size=n)
    if family == "dtr":
        return X, np.sin(2 * X[:, 0]) + (X[:, 1] > 0.5) * X[:, 2] + 0.5 * X[:, 3] * X[:, 4] + 0.3 * rng.normal(size=n)
    if family == "kmeans":
        centres = np.random.default_rng(99).normal(scale=4.0, size=(K, D))
        return centres[rng.integers(K, size=n)] + X, None
    basis = np.random.default_rng(98).normal(size=(RANK, D))
    return rng.normal(size=(n, RANK)) * [6.0, 4.0, 2.0] @ basis + 0.3 * X, None


def service_and_model(family):
    """(service class, constructor keywords, fit keywords, full-data model factory)."""
    from sklearn.cluster import KMeans
    from sklearn.linear_model import LinearRegression, LogisticRegression

    from veltrane.core.sklearn_extra import WSVD

    boost = dict(n_estimators=100, max_depth=6, learning_rate=0.1, tree_method="hist", n_jobs=1, random_state=0)
    if family == "dtc":
        from xgboost import XGBClassifier

        from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC as cls

        return cls, {}, boost, lambda: XGBClassifier(**boost)
    if family == "dtr":
        from xgboost import XGBRegressor

        from veltrane.services.coreset_tree.dtr import CoresetTreeServiceDTR as cls

        return cls, {}, boost, lambda: XGBRegressor(**boost)
    if family == "lg":
        from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG as cls

        return cls, {}, {"max_iter": 500}, lambda: LogisticRegression(max_iter=500)
    if family == "lr":
        from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR as cls

        return cls, {}, {}, LinearRegression
    if family == "kmeans":
        from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans as cls

        return cls, {"k": K}, {"n_clusters": K, "random_state": 0}, lambda: KMeans(K, n_init=1, random_state=0)
    from veltrane.services.coreset_tree.svd import CoresetTreeServiceSVD as cls

    return cls, {}, {"k": RANK}, lambda: WSVD(k=RANK)


def quality(family, model, X, y):
    """A figure where lower is better: 1 / accuracy, 1 / R², k-means cost, reconstruction error."""
    if family in ("lg", "dtc"):
        return 1.0 / float((model.predict(X) == y).mean())
    if family in ("lr", "dtr"):
        pred = model.predict(X)
        return 1.0 / (1.0 - float(((y - pred) ** 2).sum() / ((y - y.mean()) ** 2).sum()))
    if family == "kmeans":
        return -float(model.score(X))
    return float(model.cost(X))


QUALITY_NAMES = {
    "lg": "1 / accuracy",
    "dtc": "1 / accuracy",
    "lr": "1 / R2",
    "dtr": "1 / R2",
    "kmeans": "k-means cost",
    "svd": "reconstruction error",
}


def run(family):
    cls, ctor, fit_kw, full_model = service_and_model(family)
    X, y = make_data(family, ROWS, seed=1)
    supervised = y is not None
    if supervised:
        X_test, y_test = make_data(family, HELD_OUT, seed=2)
    else:
        X_test, y_test = X, None
    kept = {}

    def ours(n_jobs=1, manager=None):
        with tempfile.TemporaryDirectory() as wd:
            extra = {} if manager is None else {"data_manager": manager()}
            svc = cls(
                optimized_for="training",
                chunk_size=CHUNK,
                n_instances=ROWS,
                working_directory=wd,
                data_tuning_params={"coreset_size": [CORESET]},
                **ctor,
                **extra,
            )
            svc.random_state = 0
            svc.build(X, y, n_jobs=n_jobs) if supervised else svc.build(X, n_jobs=n_jobs)
            kept["ours"] = svc.fit(preprocessing_stage="user", **fit_kw)
            kept["rows"] = len(svc.get_coreset()["ind"])

    def reference():
        m = full_model()
        kept["full"] = m.fit(X, y) if supervised else m.fit(X)

    def build_only():
        with tempfile.TemporaryDirectory() as wd:
            svc = cls(
                optimized_for="training",
                chunk_size=CHUNK,
                n_instances=ROWS,
                working_directory=wd,
                data_tuning_params={"coreset_size": [CORESET]},
                **ctor,
            )
            svc.random_state = 0
            svc.build(X, y) if supervised else svc.build(X)

    with pinned_blas():
        t_full = best_of(reference, REPEAT, cpu=True)
        load = load_note()  # worker ratios depend on what else keeps the cores busy
        t_jobs, t_ours = best_of_pair(lambda: ours(n_jobs=JOBS), ours, REPEAT, cpu=True)
        if family in SCALING:
            from veltrane.data.hdf5 import DataManagerHDF5

            t_hdf5_jobs, t_hdf5 = best_of_pair(
                lambda: ours(JOBS, DataManagerHDF5), lambda: ours(1, DataManagerHDF5), REPEAT
            )
        if family in SCALING:
            t_gram, t_build = best_of_pair(lambda: X.T @ X, build_only, REPEAT, cpu=True)
    sizes = f"{ROWS:.0e} x {D}"
    if family in SCALING:
        report(f"{family}: build on one core / one X.T @ X", sizes, t_build, t_gram, target=BUILD_PASSES_TARGET)
        with pinned_blas():
            beside, whole = threads_beside(build_only)
        # where a build's CPU goes: the data manager's writer (and the thread folding its log) beside the caller's
        report(f"{family}: build, CPU of the threads beside the caller's / all", sizes, beside, whole, unit="s CPU")
        with pinned_blas():
            scoring, whole = scoring_cpu(build_only)
        # and the coreset's scoring of every leaf and merged parent, in passes of X.T @ X: what the build would take
        # with nothing but the scoring
        report(f"{family}: build, CPU of the scoring / all", sizes, scoring, whole, unit="s CPU")
        report(f"{family}: scoring on one core / one X.T @ X", sizes, scoring, t_gram)
    report(f"{family}: build + fit vs full fit", sizes, t_ours, t_full, target=0.25 if family == "lg" else 0.2)
    # workers save wall time, not CPU time: the lines of JOBS workers compare walls
    report(f"{family}: build on {JOBS} workers + fit vs full fit", sizes, t_jobs.wall, t_full.wall, target=0.1)
    if family in SCALING:
        report(
            f"{family}: build + fit, {JOBS} workers / 1 (SQLite)", sizes + load, t_jobs.wall, t_ours.wall, target=0.5
        )
        report(f"{family}: build + fit, {JOBS} workers / 1 (HDF5)", sizes + load, t_hdf5_jobs, t_hdf5, target=0.5)
    if family in KNOBS:
        run_knobs(family, cls, ctor, fit_kw, X, y, t_full, sizes)
    q_ours = quality(family, kept["ours"], X_test, y_test)
    q_full = quality(family, kept["full"], X_test, y_test)
    report(f"{family}: {QUALITY_NAMES[family]}", sizes, q_ours, q_full, target=1.01, unit="")
    # the same model on a uniform random sample of the coreset's size
    pick = np.random.default_rng(3).choice(ROWS, size=kept["rows"], replace=False)
    with pinned_blas():
        uniform = full_model()
        uniform = uniform.fit(X[pick], y[pick]) if supervised else uniform.fit(X[pick])
    q_uniform = quality(family, uniform, X_test, y_test)
    report(
        f"{family}: {QUALITY_NAMES[family]}, coreset vs uniform sample",
        f"{sizes}, {kept['rows']} rows",
        q_ours,
        q_uniform,
        unit="",
    )


def threads_beside(fn):
    """(CPU seconds of every thread but the calling one, CPU seconds of every thread) that ``fn()`` took."""
    c0, t0 = time.process_time(), time.thread_time()
    fn()
    whole, mine = time.process_time() - c0, time.thread_time() - t0
    return whole - mine, whole


def scoring_cpu(fn):
    """(CPU seconds the coresets' ``compute_sensitivities`` took, on whatever thread, CPU seconds of every thread) of
    ``fn()``: every class that defines the method is timed, a call into a base class's counted once."""
    import threading

    from veltrane.core.coreset._base import CoresetBase

    spent, depth = [0.0], threading.local()

    def timed(method):
        def call(self, *args, **kwargs):
            outer = not getattr(depth, "n", 0)
            depth.n = getattr(depth, "n", 0) + 1
            start = time.thread_time()
            try:
                return method(self, *args, **kwargs)
            finally:
                depth.n -= 1
                if outer:
                    spent[0] += time.thread_time() - start

        return call

    classes, todo = [], [CoresetBase]
    while todo:
        klass = todo.pop()
        todo.extend(klass.__subclasses__())
        if "compute_sensitivities" in vars(klass):
            classes.append((klass, vars(klass)["compute_sensitivities"]))
    for klass, method in classes:
        klass.compute_sensitivities = timed(method)
    try:
        c0 = time.process_time()
        fn()
        whole = time.process_time() - c0
    finally:
        for klass, method in classes:
            klass.compute_sensitivities = method
    return spent[0], whole


def compiled_work_ratio():
    """Time of JOBS threads each multiplying matrices (BLAS on one thread, the interpreter lock released) against one
    thread doing its share alone: what the machine gives JOBS workers of work that runs fully in parallel (1 / JOBS on
    idle cores; other processes on the cores raise it). The worker ratios below read against it."""
    import threading

    A = np.random.default_rng(0).normal(size=(300, 300))

    def work():
        for _ in range(100):
            A @ A

    def threads():
        pool = [threading.Thread(target=work) for _ in range(JOBS)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()

    with pinned_blas():
        t_jobs, t_one = best_of_pair(threads, work, REPEAT)
    return t_jobs / JOBS, t_one


def build_seams(build):
    """Time ``build()`` at its seams: (its seconds, those until its workers had built every leaf and merged every
    parent, those it then waited for the data manager to store the rows handed to it, those the leaves spent
    handing their rows to the data manager, summed over the workers: where the manager's writer falls behind, the
    workers wait there for room in its queue). The pool's ``wait`` that ends the workers' part, the data manager's
    ``commit`` and its ``save_selected_samples_async`` are timed where the build calls them."""
    from veltrane.common import ThreadPoolManager
    from veltrane.data.manager import DataManagerBase

    waits, commits, hands = [], [], []
    wait, commit, hand = ThreadPoolManager.wait, DataManagerBase.commit, DataManagerBase.save_selected_samples_async

    def timed(fn, marks):
        def call(self, *args, **kwargs):
            start = time.perf_counter()
            try:
                return fn(self, *args, **kwargs)
            finally:
                marks.append((start, time.perf_counter()))

        return call

    ThreadPoolManager.wait, DataManagerBase.commit = timed(wait, waits), timed(commit, commits)
    DataManagerBase.save_selected_samples_async = timed(hand, hands)
    try:
        start = time.perf_counter()
        build()
        end = time.perf_counter()
    finally:
        ThreadPoolManager.wait, DataManagerBase.commit = wait, commit
        DataManagerBase.save_selected_samples_async = hand
    last_commit = commits[-1] if commits else (end, end)
    leaves_done = max([e for _, e in waits if e <= last_commit[0]] or [start])
    return end - start, leaves_done - start, last_commit[1] - last_commit[0], sum(e - s for s, e in hands)


def run_knobs(family, cls, ctor, fit_kw, X, y, t_full, sizes):
    """Build + fit with the service's defaults but for the chunk size: JOBS workers against one at each chunk size of
    KNOB_CHUNKS, and one core against the full fit (``t_full``) at the default chunk size."""

    def ours(n_jobs, chunk):
        with tempfile.TemporaryDirectory() as wd:
            extra = {} if chunk is None else {"chunk_size": chunk}
            svc = cls(optimized_for="training", n_instances=ROWS, working_directory=wd, **ctor, **extra)
            svc.random_state = 0
            svc.build(X, y, n_jobs=n_jobs)
            svc.fit(preprocessing_stage="user", **fit_kw)

    def seams(chunk):
        with tempfile.TemporaryDirectory() as wd:
            extra = {} if chunk is None else {"chunk_size": chunk}
            svc = cls(optimized_for="training", n_instances=ROWS, working_directory=wd, **ctor, **extra)
            svc.random_state = 0
            return build_seams(lambda: svc.build(X, y, n_jobs=JOBS))

    t_share, t_alone = compiled_work_ratio()
    report(
        f"compiled work, {JOBS} threads / 1 (info: the machine)",
        f"{JOBS} x 100 products 300 x 300" + load_note(),
        t_share,
        t_alone,
    )
    for chunk, target in KNOB_CHUNKS:
        with pinned_blas():
            load = load_note()
            t_jobs, t_one = best_of_pair(
                lambda chunk=chunk: ours(JOBS, chunk), lambda chunk=chunk: ours(1, chunk), REPEAT, cpu=True
            )
        name = "default chunk" if chunk is None else f"chunk {chunk}"
        report(
            f"{family}: build + fit, {JOBS} workers / 1, {name}", sizes + load, t_jobs.wall, t_one.wall, target=target
        )
        with pinned_blas():
            build, leaves, stored, handing = seams(chunk)
        # where the workers' build spends its time: a ratio far from the machine's above is explained here
        report(f"{family}: {JOBS} workers, {name}: leaves and merges / build", sizes + load_note(), leaves, build)
        report(f"{family}: {JOBS} workers, {name}: waiting for storage / build", sizes, stored, build)
        report(
            f"{family}: {JOBS} workers, {name}: handing rows to storage / build",
            "summed over the workers",
            handing,
            build,
        )
        if chunk is None:
            report(
                f"{family}: build + fit, {name}, 1 core vs full fit",
                sizes,
                t_one,
                t_full,
                target=ONE_CORE_TARGET[family],
            )


def main():
    each_family(
        run,
        ["dtc", "dtr", "lg", "lr", "kmeans", "svd"],
        f"rows {ROWS}, features {D}, chunk {CHUNK}, coreset {CORESET}, best of {REPEAT}",
    )


if __name__ == "__main__":
    main()
