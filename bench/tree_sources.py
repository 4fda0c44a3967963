"""Sources of a tree build side by side: one large file against a folder of the same rows, a CSV streamed by
``chunksize``, a frame against a C-ordered array, many small partial builds against one build, and the threads of a
fit after a build on several workers.

Targets
- a model the service creates after ``build(n_jobs=4)`` on a 10,000-row coreset fits on one thread;
- ``build_from_file`` on one parquet file: peak RSS growth <= 1.5 x that of a folder of the same rows in 40 files,
  and memory kept after the build (RSS over the RSS before it, the service alive) <= 100 MB; both measured in child
  processes (``VmHWM``/``VmRSS`` of /proc/self/status after a small warm-up build);
- ``reader_kwargs={"chunksize": 100_000}`` on one CSV file builds (its time beside a build from the whole file read
  at once, for information);
- a build from a frame <= 1.2 x the same build from a C-ordered array (timed in turns, best of 5);
- 100 ``partial_build`` calls of 10,000 rows (default chunk): rows stored and time <= 1.5 x one build of the rows.

Sizes: ``VELTRANE_BENCH_FILE_ROWS`` (default 3,000,000 rows x 20 for the parquet files: 10M rows take 1.6 GB a
copy and minutes a build on a shared machine), ``VELTRANE_BENCH_ROWS`` (default 1,000,000, frames and partial
builds). BLAS threads are pinned to ``VELTRANE_BENCH_BLAS_THREADS`` (default 1) for both sides; builds run on one
worker unless said otherwise; times are the best of ``VELTRANE_BENCH_REPEAT`` (default 2) runs. Sections can be
named on the command line: ``python bench/tree_sources.py partial files``.
"""

import gc
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from _timing import best_of, best_of_pair, pinned_blas, report, setting

FILE_ROWS = setting("FILE_ROWS", 3_000_000)
ROWS = setting("ROWS", 1_000_000)
D = 20
FILES = 40
BATCH = 10_000
REPEAT = setting("REPEAT", 2)


def rows(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, D))
    y = (X @ np.linspace(-1.0, 1.0, D) + 0.5 * rng.normal(size=n) > 0).astype(np.int64)
    return X, y


def frame(X, y):
    import pandas as pd

    df = pd.DataFrame(X, columns=[f"f{j}" for j in range(D)])
    df["y"] = y
    return df


def lg_service(wd, **kw):
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    svc = CoresetTreeServiceLG(optimized_for="training", working_directory=wd, data_params={"target": "y"}, **kw)
    svc.random_state = 0
    return svc


def _status_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return float(line.split()[1]) / 1024.0
    return 0.0


def file_child(path, reader, chunksize):
    """In a child: one build from ``path``; prints peak RSS growth, RSS kept with the service alive, the time."""
    import pandas as pd

    reader_f = pd.read_parquet if reader == "parquet" else pd.read_csv
    reader_kwargs = {"chunksize": chunksize} if chunksize else None
    with tempfile.TemporaryDirectory() as wd:
        X, y = rows(50_000, seed=5)  # warm-up: the libraries a build loads
        lg_service(wd).build_from_df(frame(X, y))
        del X, y
        gc.collect()
    base = _status_mb("VmRSS")
    with tempfile.TemporaryDirectory() as wd:
        t0 = time.perf_counter()
        svc = lg_service(wd)
        svc.build_from_file(path, reader_f=reader_f, reader_kwargs=reader_kwargs)
        seconds = time.perf_counter() - t0
        gc.collect()
        kept = _status_mb("VmRSS") - base
        print(json.dumps({"peak": _status_mb("VmHWM") - base, "kept": kept, "seconds": seconds}))
        del svc


def run_child(path, reader, chunksize=0):
    out = []
    for _ in range(REPEAT):
        res = subprocess.run(
            [sys.executable, __file__, "--file", str(path), reader, str(chunksize)],
            capture_output=True,
            text=True,
            check=True,
            timeout=3600,
        )
        out.append(json.loads(res.stdout.strip().splitlines()[-1]))
    return {k: min(o[k] for o in out) for k in out[0]}


def bench_files(tmp):
    import pyarrow as pa
    import pyarrow.parquet as pq

    one = os.path.join(tmp, "one.parquet")
    folder = os.path.join(tmp, "folder")
    os.makedirs(folder)
    X, y = rows(FILE_ROWS, seed=1)
    table = pa.Table.from_pandas(frame(X, y), preserve_index=False)
    del X, y
    pq.write_table(table, one)
    step = -(-FILE_ROWS // FILES)
    for i in range(FILES):
        pq.write_table(table.slice(i * step, step), os.path.join(folder, f"part_{i:02d}.parquet"))
    del table
    gc.collect()
    whole = run_child(one, "parquet")
    parts = run_child(folder, "parquet")
    size = f"{FILE_ROWS:.0e} x {D}"
    report("one parquet file vs 40 files: peak RSS growth", size, whole["peak"], parts["peak"], target=1.5, unit="MB")
    report("one parquet file: RSS kept after the build", size, whole["kept"], 100.0, target=1.0, unit="MB")
    report("one parquet file vs 40 files: RSS kept after", size, whole["kept"], parts["kept"], unit="MB")
    report("one parquet file vs 40 files: build time", size, whole["seconds"], parts["seconds"])

    csv = os.path.join(tmp, "rows.csv")
    n_csv = min(FILE_ROWS, 300_000)
    X, y = rows(n_csv, seed=2)
    frame(X, y).to_csv(csv, index=False)
    del X, y
    streamed = run_child(csv, "csv", 100_000)
    at_once = run_child(csv, "csv")
    print(f"{'CSV with reader_kwargs chunksize=100,000':<44} {n_csv:.0e} x {D}: builds  target: builds  met")
    report("CSV by chunksize vs read whole: build time", f"{n_csv:.0e} x {D}", streamed["seconds"], at_once["seconds"])
    report(
        "CSV by chunksize vs read whole: peak RSS", f"{n_csv:.0e} x {D}", streamed["peak"], at_once["peak"], unit="MB"
    )


def bench_frame(tmp):
    X, y = rows(ROWS, seed=3)
    df = frame(X, y)
    Xc = np.ascontiguousarray(X)

    def from_frame():
        lg_service(tmp).build_from_df(df)

    def from_array():
        lg_service(tmp).build(Xc, y)

    t_frame, t_array = best_of_pair(from_frame, from_array, max(REPEAT, 5))
    report("build from a frame vs a C-ordered array", f"{ROWS:.0e} x {D}", t_frame, t_array, target=1.2)


def stored_rows(svc):
    svc.get_coreset()  # partial builds store the buffered rows when the service is first read
    return sum(len(d.ind) for d in svc.data_manager.read_data(1_000_000))


def bench_partial(tmp):
    X, y = rows(ROWS, seed=4)
    made = {}

    def one():
        made["one"] = svc = lg_service(tmp)
        svc.build(X, y)

    def parts():
        made["parts"] = svc = lg_service(tmp)
        for start in range(0, ROWS, BATCH):
            svc.partial_build(X[start : start + BATCH], y[start : start + BATCH])

    lg_service(tmp)  # the service's modules imported before the timing, not in the first partial builds' turn
    t_parts, t_one = best_of_pair(parts, one, REPEAT)
    size = f"{ROWS // BATCH} x {BATCH} x {D}"
    report(
        "partial builds vs one build: rows stored",
        size,
        stored_rows(made["parts"]),
        stored_rows(made["one"]),
        target=1.5,
        unit="rows",
    )
    report("partial builds vs one build: time", size, t_parts, t_one, target=1.5)


def bench_fit_threads(tmp):
    import xgboost

    from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC

    X, y = rows(100_000, seed=6)
    fits = {}
    threads = {}
    for jobs in (1, 4):
        svc = CoresetTreeServiceDTC(
            optimized_for="training",
            working_directory=tmp,
            chunk_size=50_000,
            model_cls=xgboost.XGBClassifier,
            data_tuning_params={"coreset_size": [10_000]},
        )
        svc.random_state = 0
        svc.build(X, y, n_jobs=jobs)
        n = len(svc.get_coreset()["ind"])
        fits[jobs] = best_of(lambda svc=svc: svc.fit(n_estimators=50), REPEAT)
        threads[jobs] = svc.model.get_params()["n_jobs"] or 1
    report(
        "created model's threads after build(n_jobs=4)", f"coreset {n} rows", threads[4], 1, target=1.0, unit="threads"
    )
    report("fit after 4-worker build vs 1-worker build", f"coreset {n} rows", fits[4], fits[1])


SECTIONS = {
    "threads": lambda tmp: bench_fit_threads(tmp),
    "frame": lambda tmp: bench_frame(tmp),
    "partial": lambda tmp: bench_partial(tmp),
    "files": lambda tmp: bench_files(tmp),
}


def main(names):
    with pinned_blas(), tempfile.TemporaryDirectory() as tmp:
        for name in names or SECTIONS:
            SECTIONS[name](tmp)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--file":
        with pinned_blas():
            file_child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main(sys.argv[1:])  # the sections to run (default: every one)
