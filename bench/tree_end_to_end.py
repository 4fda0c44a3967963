"""End-to-end benchmark of the coreset tree: build from a stream of chunks, fit on the head coreset, against
fitting the same model on every row in the same run.

Data: ``ROWS`` x 20 rows in chunks: logistic data for ``LogisticRegression`` and an 8-component Gaussian mixture
for ``KMeans``. The timed builds read chunks generated beforehand, as the full fit gets its matrix (a build that
overlapped the generator would hide its cost behind it); the memory figures build from the generator, so the stream
never holds the data twice.

Targets
- build + fit at least 10x faster than the full fit, with the leaves built on 4 workers (the full fit as a user
  runs it); the one-core build is given for information;
- quality: held-out log-loss ratio (coreset / full) <= 1.01, k-means cost ratio on all rows <= 1.03; beside
  them, for information, the coreset model against the same model trained on a uniform random sample of as
  many rows as the coreset;
- peak memory growth of a build <= 1.2 x (3 chunks + the coreset), at 1M and at 10M rows (measured in a
  child process as the growth of the peak RSS over the RSS after start-up); the memory a service keeps after build +
  fit (the rise of the anonymous resident memory, the C allocator's free pages handed back) at 10M rows <= 1.3 x at
  1M rows; each memory figure is the median of ``MEMORY_RUNS`` child processes;
- leaf building at n_jobs=4 at least 3x faster than at n_jobs=1;
- a build from one large frame (``FRAME_ROWS`` rows, two text columns of 228 values, the service's default chunk
  size) with fit: the memory the process keeps after it (the rise of its anonymous resident memory, the caller's frame
  still held) <= 50 MB, and its peak rise on 4 workers <= 1.3 x on one (each measured in a fresh child process).

Sizes can be lowered for a quick run: ``VELTRANE_BENCH_ROWS=2000000 python bench/tree_end_to_end.py``.
BLAS and OpenMP threads are pinned to the same count for both sides (``VELTRANE_BENCH_BLAS_THREADS``, default 1);
the tree builds its leaves on as many workers.
"""

import subprocess
import sys
import tempfile
import time

import numpy as np
from _timing import BLAS_THREADS, best_of, pinned_blas, report, setting
from threadpoolctl import threadpool_limits

ROWS = setting("ROWS", 10_000_000)
D = 20
CHUNK = 250_000
CORESET = 20_000
K = 8
THREADS = BLAS_THREADS  # cores for both sides: BLAS threads of the full fit, leaf workers of the tree
JOBS = 4  # leaf workers of the parallel build
HELD_OUT = 200_000
FRAME_ROWS = setting("FRAME_ROWS", 3_000_000)
FRAME_KEPT_MB = 50.0  # the most a build + fit from one frame may keep
REPEAT = setting("REPEAT", 2)
MEMORY_RUNS = setting("MEMORY_RUNS", 5)  # fresh child processes per memory figure (their median is reported)


def lr_chunks(n, seed=0, chunk=CHUNK):
    rng = np.random.default_rng(seed)
    beta = np.linspace(-1.0, 1.0, D)
    for start in range(0, n, chunk):
        m = min(chunk, n - start)
        X = rng.normal(size=(m, D))
        p = 1.0 / (1.0 + np.exp(-(X @ beta + 0.3)))
        yield X, (rng.random(m) < p).astype(np.int64)


def km_chunks(n, seed=1, chunk=CHUNK):
    rng = np.random.default_rng(seed)
    centres = np.random.default_rng(99).normal(scale=4.0, size=(K, D))
    for start in range(0, n, chunk):
        m = min(chunk, n - start)
        lab = rng.integers(K, size=m)
        yield centres[lab] + rng.normal(size=(m, D)), None


def services():
    from sklearn.cluster import KMeans
    from sklearn.linear_model import LogisticRegression

    from veltrane.core.coreset import CoresetKMeans, CoresetLG
    from veltrane.services.common import CoresetParamsKMeans, CoresetParamsLG, DataTuningParams
    from veltrane.services.coreset_tree._base import CoresetTreeService
    from veltrane.services.coreset_tree._mixin import (
        CoresetTreeServiceClassifierMixin,
        CoresetTreeServiceSupervisedMixin,
        CoresetTreeServiceUnsupervisedMixin,
    )

    class LG(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin, CoresetTreeService):
        _coreset_cls = CoresetLG
        _coreset_params_cls = CoresetParamsLG
        model_cls = LogisticRegression

    class KM(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
        _coreset_cls = CoresetKMeans
        _coreset_params_cls = CoresetParamsKMeans
        model_cls = KMeans

    return LG, KM, DataTuningParams


def build_service(kind, n_rows, n_jobs=1, workdir=None, chunks=None):
    LG, KM, DTP = services()
    cls = LG if kind == "lg" else KM
    params = {} if kind == "lg" else {"k": K}
    svc = cls(
        optimized_for="training",
        chunk_size=CHUNK,
        data_tuning_params=DTP(coreset_size=[CORESET]),
        coreset_params=params,
        working_directory=workdir,
        n_instances=n_rows,
    )
    svc.random_state = 0
    if chunks is None:
        chunks = lr_chunks(n_rows) if kind == "lg" else km_chunks(n_rows)
    Xs, ys = split_stream(chunks)
    svc.build(Xs, ys if kind == "lg" else None, n_jobs=n_jobs)
    return svc


def split_stream(chunks):
    """Feature and target streams of one chunk generator (the build draws them in lockstep)."""
    pending = []

    def xs():
        for X, y in chunks:
            pending.append(y)
            yield X

    def ys():
        while pending:
            yield pending.pop(0)

    return xs(), ys()


def memory_child(kind, n_rows):
    """Run in a child: peak RSS growth (MB) of one build over the RSS after start-up, then the anonymous resident
    memory the process keeps while the service lives after build + fit (MB, over the same start). A small build and
    fit first load the libraries they use, so the figures are the build's data, not code loaded on first use. Both
    resting figures (the start and the memory kept) are taken after a collection and with the C allocator's free
    pages handed back (`settled_anon_mb`): what the allocator happens to hold free is not memory the service keeps.
    Last, the memory the service itself held: what deleting it hands back."""
    services()
    with tempfile.TemporaryDirectory() as wd:
        build_service(kind, 2 * CHUNK // 10, workdir=wd).fit(level=0)
    base_anon = settled_anon_mb()
    base = _status_mb("VmRSS")
    with tempfile.TemporaryDirectory() as wd:
        svc = build_service(kind, n_rows, workdir=wd)
        peak = _status_mb("VmHWM") - base
        svc.fit(level=0)
        kept, records = settled_anon_mb(), records_mb(svc)
        del svc
        # what the service itself held: the memory its deletion hands back
        print(f"{peak:.1f} {kept - base_anon:.1f} {records:.2f} {kept - settled_anon_mb():.2f}")


def settled_anon_mb():
    """The anonymous resident memory (MB) after a garbage collection and ``malloc_trim`` (where the C library has
    it): the memory the process holds, not the free pages its allocator keeps for later."""
    import gc

    from veltrane.core.tree.utils import release_free_memory

    gc.collect()
    release_free_memory()
    return _status_mb("RssAnon")


def records_mb(svc):
    """MB of the arrays the trees' node records and the data manager's map of node ids hold in memory (an array held
    by both counted once; arrays that lie in the records' temporary file count nothing): the part of the memory kept
    that would follow the number of nodes."""
    seen, total = set(), 0
    arrays = []
    for tree in svc.trees:
        values = [v for rec in tree.nodes.values() for v in vars(rec).values()]
        for value in values + list(getattr(tree.data_manager, "_node_index", {}).values()):
            arrays += [value] + [getattr(value, a, None) for a in getattr(type(value), "__slots__", ())]
    for a in arrays:
        if isinstance(a, np.ndarray) and id(a) not in seen:
            seen.add(id(a))
            total += a.nbytes
    return total / 2**20


def _status_mb(field):
    """A memory figure of this process from /proc (VmHWM: the peak RSS, which, unlike the rusage peak,
    starts afresh when the process image is replaced)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return float(line.split()[1]) / 1024.0
    return 0.0


def bench_lg(wd):
    from sklearn.linear_model import LogisticRegression
    from sklearn.metrics import accuracy_score, log_loss

    Xh, yh = next(lr_chunks(HELD_OUT, seed=123, chunk=HELD_OUT))
    data = list(lr_chunks(ROWS))
    t_core, svc = timed_build_and_fit("lg", wd, data, lambda svc: svc.fit(level=0, max_iter=1000))
    t_jobs, _ = timed_build_and_fit("lg", wd, data, lambda svc: svc.fit(level=0, max_iter=1000), n_jobs=JOBS)
    n_core = len(svc.get_coreset(level=0)["ind"])
    p_core = svc.predict_proba(Xh)[:, 1]
    X = np.concatenate([Xc for Xc, _ in data])
    y = np.concatenate([yc for _, yc in data])
    del data
    kept = {}
    t_full = best_of(lambda: kept.update(full=LogisticRegression(max_iter=1000).fit(X, y)), REPEAT)
    pick = np.random.default_rng(3).choice(ROWS, size=n_core, replace=False)
    uniform = LogisticRegression(max_iter=1000).fit(X[pick], y[pick])
    X = y = None  # frees them (a timed lambda above names them)
    p_full = kept["full"].predict_proba(Xh)[:, 1]
    p_uni = uniform.predict_proba(Xh)[:, 1]
    ll_c, ll_f, ll_u = log_loss(yh, p_core), log_loss(yh, p_full), log_loss(yh, p_uni)
    acc_c, acc_f = accuracy_score(yh, p_core > 0.5), accuracy_score(yh, p_full > 0.5)
    sizes = f"{ROWS:.0e} x {D}"
    print(f"LogisticRegression: chunk {CHUNK}, head coreset {n_core} rows")
    report("LR: tree build + fit vs fit on all rows (1 core, info)", sizes, t_core, t_full)
    report(f"LR: build on {JOBS} workers + fit vs fit on all rows", sizes, t_jobs, t_full, target=0.1)
    report("LR: held-out log-loss", sizes, ll_c, ll_f, target=1.01, unit="nats")
    report("LR: held-out log-loss, coreset vs uniform sample", f"{sizes}, {n_core} rows", ll_c, ll_u, unit="nats")
    report("LR: held-out error rate (info)", sizes, 1 - acc_c, 1 - acc_f, unit="share")


def timed_build_and_fit(kind, wd, data, fit, n_jobs=THREADS):
    """Best time of a build from the chunks ``data`` (generated beforehand, as the full fit's data is) plus
    ``fit``, and the service of the last run."""
    kept = {}

    def once():
        t0 = time.perf_counter()
        svc = build_service(kind, ROWS, n_jobs=n_jobs, workdir=wd, chunks=iter(data))
        fit(svc)
        kept["svc"], kept["t"] = svc, min(kept.get("t", float("inf")), time.perf_counter() - t0)

    for _ in range(REPEAT):
        once()
    return kept["t"], kept["svc"]


def kmeans_cost(centres):
    total = 0.0
    for Xc, _ in km_chunks(ROWS):
        d = ((Xc[:, None, :] - centres[None]) ** 2).sum(-1)
        total += d.min(1).sum()
    return total


def bench_km(wd):
    from sklearn.cluster import KMeans

    data = list(km_chunks(ROWS))

    def fit(svc):
        svc.fit(level=0, n_clusters=K, n_init=3, random_state=0)

    t_core, svc = timed_build_and_fit("km", wd, data, fit)
    t_jobs, _ = timed_build_and_fit("km", wd, data, fit, n_jobs=JOBS)
    n_core = len(svc.get_coreset(level=0)["ind"])
    X = np.concatenate([Xc for Xc, _ in data])
    del data
    kept = {}
    t_full = best_of(lambda: kept.update(full=KMeans(n_clusters=K, n_init=1, random_state=0).fit(X)), REPEAT)
    pick = np.random.default_rng(3).choice(ROWS, size=n_core, replace=False)
    uniform = KMeans(n_clusters=K, n_init=1, random_state=0).fit(X[pick])
    X = None  # frees it (a timed lambda above names it)
    c_core, c_full = kmeans_cost(svc.model.cluster_centers_), kmeans_cost(kept["full"].cluster_centers_)
    c_uni = kmeans_cost(uniform.cluster_centers_)
    sizes = f"{ROWS:.0e} x {D}, k={K}"
    print(f"KMeans: head coreset {n_core} rows")
    report("KMeans: tree build + fit vs fit on all rows (1 core, info)", sizes, t_core, t_full)
    report(f"KMeans: build on {JOBS} workers + fit vs fit on all rows", sizes, t_jobs, t_full, target=0.1)
    report("KMeans: cost on all rows", sizes, c_core, c_full, target=1.03, unit="cost")
    report("KMeans: cost on all rows, coreset vs uniform sample", f"{sizes}, {n_core} rows", c_core, c_uni, unit="cost")


def bench_memory():
    chunk_mb = CHUNK * D * 8 / 2**20
    core_mb = CORESET * D * 8 / 2**20
    # each figure the median of MEMORY_RUNS fresh children, run in turns for both sizes: what the C allocator keeps
    # on the threads of the scoring kernels swings by a few MB from one process to the next
    runs = {1_000_000: [], ROWS: []}
    for _ in range(MEMORY_RUNS):
        for n, got in runs.items():
            res = subprocess.run(
                [sys.executable, __file__, "--memory", "lg", str(n)], capture_output=True, text=True, check=True
            )
            got.append([float(v) for v in res.stdout.strip().splitlines()[-1].split()])
    out = {n: [float(np.median(col)) for col in zip(*got)] for n, got in runs.items()}
    limit = 3 * chunk_mb + core_mb
    for n, (mb, *_) in out.items():
        report("build peak RSS growth vs 3 chunks + coreset", f"{n:.0e} x {D}", mb, limit, target=1.2, unit="MB")
    report(
        "build peak RSS growth, 10M rows vs 1M rows",
        f"chunk {CHUNK}",
        out[ROWS][0],
        out[1_000_000][0],
        target=1.25,
        unit="MB",
    )
    # the tree's records follow its shape, not the rows: a service that lives on keeps about as much at 10M rows
    report(
        f"memory kept after build + fit, {ROWS:.0e} rows vs 1M rows",
        f"chunk {CHUNK}",
        out[ROWS][1],
        out[1_000_000][1],
        target=1.3,
        unit="MB",
    )
    for n, got in runs.items():
        print(
            f"  memory kept after build + fit, {n:.0e} rows, each child: "
            + " ".join(f"{run[1]:.1f}" for run in got)
            + " MB"
        )
    # the part of the memory kept that goes with the service (the rest is the process's: the C allocator's state
    # on the threads that scored and drew, which swings by a few MB from one process to the next)
    report(
        f"memory the service holds after build + fit, {ROWS:.0e} rows vs 1M rows (info)",
        f"chunk {CHUNK}",
        out[ROWS][3],
        out[1_000_000][3],
        unit="MB",
    )
    report(
        f"node record arrays held in memory, {ROWS:.0e} rows vs 1M rows (info)",
        f"chunk {CHUNK}",
        out[ROWS][2],
        out[1_000_000][2],
        unit="MB",
    )


def text_frame(n, seed):
    """``n`` rows of 20 numbers and two text columns of 228 values (Zipf-like frequencies) with a 0/1 target "y"."""
    import pandas as pd

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, D))
    score = X @ np.linspace(-1.0, 1.0, D)
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(D)])
    p = 1.0 / np.arange(1, 229)
    for name in ("region", "channel"):
        codes = rng.choice(228, size=n, p=p / p.sum())
        score = score + 0.7 * (codes % 3 == 0)
        frame[name] = np.char.add(f"{name}_", codes.astype(str)).astype(object)
    frame["y"] = (score + 0.5 * rng.normal(size=n) > 0.3).astype(np.int64)
    return frame


def frame_memory_child(n_jobs, n_rows):
    """Run in a child: (MB kept after build + fit from one frame of ``n_rows`` rows, MB of the peak's rise), as the
    rise of the anonymous resident memory and of the peak resident set over the process after the frame was made."""
    import gc

    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    def service(wd):
        svc = CoresetTreeServiceLG(
            optimized_for="training", working_directory=wd, n_instances=n_rows, data_params={"target": {"name": "y"}}
        )
        svc.random_state = 0
        return svc

    with tempfile.TemporaryDirectory() as wd:
        warm = service(wd)  # the libraries a build and a fit load, loaded before the baseline
        warm.build_from_df(text_frame(5_000, 3), n_jobs=n_jobs)
        warm.fit()
        del warm
        frame = text_frame(n_rows, 1)
        gc.collect()
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")  # the peak resident set counts from here
        base, base_rss = _status_mb("RssAnon"), _status_mb("VmRSS")
        svc = service(wd)
        svc.build_from_df(frame, n_jobs=n_jobs)
        svc.fit()
        gc.collect()
        print(f"{_status_mb('RssAnon') - base:.1f} {_status_mb('VmHWM') - base_rss:.1f}")
        del svc, frame


def bench_frame_memory():
    out = {}
    for jobs in (1, JOBS):
        res = subprocess.run(
            [sys.executable, __file__, "--frame-memory", str(jobs), str(FRAME_ROWS)],
            capture_output=True,
            text=True,
            check=True,
        )
        out[jobs] = [float(v) for v in res.stdout.strip().splitlines()[-1].split()]
    sizes = f"{FRAME_ROWS:.0e} x {D} + 2 text"
    report("memory kept after build + fit from one frame", sizes, out[1][0], FRAME_KEPT_MB, target=1.0, unit="MB")
    report(f"memory kept, one frame, {JOBS} workers (info)", sizes, out[JOBS][0], FRAME_KEPT_MB, unit="MB")
    report(f"peak rise from one frame, {JOBS} workers vs 1", sizes, out[JOBS][1], out[1][1], target=1.3, unit="MB")


def bench_jobs(wd):
    """Leaf building alone on one core against four workers (BLAS on one thread per worker), from chunks
    generated beforehand (the generator would run serially beside the workers)."""
    n = min(ROWS, 2_000_000)
    data = list(lr_chunks(n))
    times = {}
    with threadpool_limits(limits=1):
        for jobs in (1, JOBS):
            times[jobs] = best_of(
                lambda jobs=jobs: build_service("lg", n, n_jobs=jobs, workdir=wd, chunks=iter(data)), REPEAT
            )
    report(f"leaf building, {JOBS} workers vs 1", f"{n:.0e} x {D}", times[JOBS], times[1], target=1 / 3)


def main():
    with pinned_blas(), tempfile.TemporaryDirectory() as wd:
        print(f"{THREADS} thread(s) for both sides")
        bench_lg(wd)
        bench_km(wd)
        bench_jobs(wd)
    bench_memory()
    bench_frame_memory()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--memory":
        with pinned_blas():
            memory_child(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--frame-memory":
        with pinned_blas():
            frame_memory_child(int(sys.argv[2]), int(sys.argv[3]))
    else:
        main()
