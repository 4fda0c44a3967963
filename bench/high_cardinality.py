"""A tree build on a table with one high-cardinality text column, against the same build without that column.

The table: ``ROWS`` generated rows (seeded) of ``D`` numeric columns, a 5-value text column and, on our side, one
text column of ``CATEGORIES`` values (Zipf-like frequencies, as names of cities or products have). The target
depends on the numbers, the small text column and the most frequent values of the wide one. Each side builds a
tree with the default encoding from a data frame on the SQLite manager (one worker, BLAS pinned) and fits the
service's model on the coreset; the build is timed (best of ``REPEAT``) and its peak memory is measured as the
rise of the process's resident set above its size before the build, each run in a fresh process so that one
run's peak cannot hide another's.

Targets: build time at most 2x, peak memory at most 1.5x the build without the wide column. Quality of the model
fitted on each side's coreset (held-out accuracy or R²) is printed for information.

Families: the command-line arguments (default lg, lr, dtc). Sizes: ``VELTRANE_BENCH_ROWS`` (default 300,000).
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
from _timing import each_family, pinned_blas, report, setting

ROWS = setting("ROWS", 300_000)
HELD_OUT = 20_000
D = 8
CATEGORIES = 4_000
CHUNK = 50_000
REPEAT = setting("REPEAT", 2)


def make_frame(n, seed, wide):
    import pandas as pd

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, D))
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(D)])
    frame["colour"] = rng.choice(["red", "green", "blue", "black", "white"], size=n)
    # Zipf-like value frequencies: a few common values and a long tail of rare ones
    p = 1.0 / np.arange(1, CATEGORIES + 1)
    codes = rng.choice(CATEGORIES, size=n, p=p / p.sum())
    score = X @ np.linspace(-1.0, 1.0, D) + 0.8 * (frame["colour"] == "red") + 0.6 * (codes % 3 == 0)
    if wide:
        frame["city"] = np.char.add("city_", codes.astype(str)).astype(object)
    return frame, score + 0.3 * rng.normal(size=n)


def service(family):
    if family == "lg":
        from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG as cls
    elif family == "lr":
        from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR as cls
    else:
        from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC as cls
    return cls


def rss_bytes():
    with open("/proc/self/statm", encoding="ascii") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def one_run(family, wide):
    """Build (and fit) once in this process; prints a JSON record of time, memory rise and quality."""
    from veltrane.data import DataManagerSqlite

    classify = family in ("lg", "dtc")
    frame, score = make_frame(ROWS, 1, wide)
    frame["y"] = (score > 0).astype(np.int64) if classify else score
    test, test_score = make_frame(HELD_OUT, 2, wide)
    y_test = (test_score > 0).astype(np.int64) if classify else test_score
    cls = service(family)
    with tempfile.TemporaryDirectory() as wd, pinned_blas():
        svc = cls(
            optimized_for="training",
            data_manager=DataManagerSqlite(),
            chunk_size=CHUNK,
            working_directory=wd,
            data_params={"target": {"name": "y"}},
            n_instances=ROWS,
        )
        svc.random_state = 0
        base = rss_bytes()
        t0 = time.perf_counter()
        svc.build_from_df(frame, n_jobs=1)
        seconds = time.perf_counter() - t0
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        svc.fit()
        pred = np.asarray(svc.predict(test))
    if classify:
        q = float((pred == y_test).mean())
    else:
        q = 1.0 - float(((y_test - pred) ** 2).sum() / ((y_test - y_test.mean()) ** 2).sum())
    print(json.dumps({"seconds": seconds, "memory": max(peak - base, 1), "quality": q}))


def measure(family, wide):
    """Best time, smallest memory rise and the quality of ``REPEAT`` runs, each in a fresh process."""
    runs = []
    for _ in range(REPEAT):
        out = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--one", family, str(int(wide))],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        runs.append(json.loads(out.strip().splitlines()[-1]))
    return (min(r["seconds"] for r in runs), min(r["memory"] for r in runs), runs[-1]["quality"])


def run(family):
    t_wide, m_wide, q_wide = measure(family, True)
    t_ref, m_ref, q_ref = measure(family, False)
    sizes = f"{ROWS:.0e} x {D + 2}, {CATEGORIES} values"
    report(f"{family}: build with the wide column", sizes, t_wide, t_ref, target=2.0)
    report(f"{family}: build peak memory rise", sizes, m_wide / 1e6, m_ref / 1e6, target=1.5, unit="MB")
    name = "accuracy" if family in ("lg", "dtc") else "R2"
    report(f"{family}: held-out {name} (information)", sizes, q_wide, q_ref, unit="")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--one":
        one_run(sys.argv[2], bool(int(sys.argv[3])))
        return
    each_family(
        run,
        ["lg", "lr", "dtc"],
        f"rows {ROWS}, numeric columns {D}, chunk {CHUNK}, wide column {CATEGORIES} values, best of {REPEAT}",
    )


if __name__ == "__main__":
    main()
