"""The load of a big save, as a user restarting after an hour of streaming: a tree service fed ``partial_build`` calls
of ``VELTRANE_BENCH_LOAD_BATCH`` rows with their ids (default 20,000), ``VELTRANE_BENCH_LOAD_CALLS`` of them (default
450: 9M rows in 450 leaves of as many rows), saved, then loaded by a new process.

Targets (ratio ours/reference, lower is better), on SQLite and HDF5, for two saves: the rows the tree keeps (the
service's default) and every row (a tree that stores its leaves whole, a save of about 1 GB at the default sizes):
- the load against the save of the same service, in CPU time of every thread of the process, best of
  ``VELTRANE_BENCH_REPEAT`` (default 3) runs: <= 3;
- the memory of the loading process once the load returned (resident, after a garbage collection) against that of
  the saving process before its save (after a read of its coreset and a fit, as a service in use): <= 1.5. Beside
  it, for information, the loading process's peak.

Each load is checked: ``get_coreset`` and ``fit`` of the loaded service give the saving service's coreset and
coefficients. A save that stores every row makes the loading process read and check every cell of its data file;
the CPU time of reading every row back through the saving service's own data manager is printed beside it, for
information. Pin the run to one CPU with ``VELTRANE_BENCH_CPU=N`` (or ``taskset -c N``): the loading processes
inherit it. Sections: ``python bench/load.py kept whole`` (default both) and ``--managers sqlite hdf5``.
"""

import argparse
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from _timing import Seconds, pinned_blas, report, setting

D = 10
CALLS = setting("LOAD_CALLS", 450)
BATCH = setting("LOAD_BATCH", 20_000)
REPEAT = setting("REPEAT", 3)
SAVE_NAME = "big"


def rss_mb(field="VmRSS"):
    """Resident memory of this process, in MB; ``field="VmHWM"``: its peak (since the process started its program:
    ``ru_maxrss`` would count the parent's memory at the fork)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def stream(wd, manager, whole):
    """A service fed ``CALLS`` partial builds of ``BATCH`` rows with their ids, and its coreset read once."""
    os.environ["VELTRANE_DEFAULT_DATA_MANAGER"] = manager
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    svc = CoresetTreeServiceLG(optimized_for="training", working_directory=wd, chunk_size=BATCH)
    svc.random_state = 0
    if whole:
        svc.save_all = True  # the leaves' rows stored whole, not only their coresets
    beta = np.linspace(-1.0, 1.0, D)
    for i in range(CALLS):
        rng = np.random.default_rng(i)
        X = rng.normal(size=(BATCH, D))
        y = (X @ beta + 0.5 * rng.normal(size=BATCH) > 0).astype(np.int64)
        svc.partial_build(X, y, indices=np.arange(i * BATCH, (i + 1) * BATCH))
    svc.get_coreset()
    return svc


def coreset_of(svc):
    c = svc.get_coreset()
    ind, w = np.asarray(c["ind"]), np.asarray(c["w"])
    order = np.argsort(ind, kind="stable")
    return ind[order], w[order]


# The loading process: CPU and wall of the load, its peak and settled memory, and whether the loaded service gives
# the saving one's coreset and fit.
LOADER = """
import gc, json, os, sys, time
import numpy as np
from threadpoolctl import threadpool_limits
sys.path.insert(0, {bench!r})
from load import coreset_of, rss_mb
os.environ["VELTRANE_DEFAULT_DATA_MANAGER"] = {manager!r}
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
threadpool_limits(1)
c0, t0 = time.process_time(), time.perf_counter()
svc = CoresetTreeServiceLG.load({target!r}, name={name!r}, working_directory={work!r})
cpu, wall = time.process_time() - c0, time.perf_counter() - t0
peak = rss_mb("VmHWM")
gc.collect()
settled = rss_mb()
ref = np.load({reference!r})
ind, w = coreset_of(svc)
same_coreset = bool(np.array_equal(ind, ref["ind"]) and np.array_equal(w, ref["w"]))
svc.fit()
same_fit = bool(np.array_equal(svc.model.coef_, ref["coef"]))
print(json.dumps(dict(cpu=cpu, wall=wall, peak=peak, settled=settled, same_coreset=same_coreset,
                      same_fit=same_fit)))
"""


def load_in_new_process(tmp, manager, target, reference):
    work = tempfile.mkdtemp(dir=tmp, prefix="load_")
    code = LOADER.format(
        bench=os.path.dirname(os.path.abspath(__file__)),
        manager=manager,
        target=target,
        name=SAVE_NAME,
        work=work,
        reference=reference,
    )
    try:
        out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return json.loads(out.strip().splitlines()[-1])


def read_every_row(svc):
    """CPU seconds (with the wall beside) of reading every stored row back through the service's data manager."""
    dm = svc.data_manager
    ids = np.arange(CALLS * BATCH)
    c0, t0 = time.process_time(), time.perf_counter()
    for start in range(0, len(ids), 1_000_000):
        dm.get_by_index(ids[start : start + 1_000_000])
    return Seconds(time.process_time() - c0, time.perf_counter() - t0)


def bench_manager(tmp, manager, whole):
    kind = "all rows" if whole else "kept"
    sizes = f"{CALLS * BATCH / 1e6:g}M rows, {CALLS} leaves, {kind}"
    wd = tempfile.mkdtemp(dir=tmp, prefix=manager + "_")
    try:
        with pinned_blas():
            svc = stream(wd, manager, whole)
            ind, w = coreset_of(svc)
            svc.fit()
            reference = os.path.join(wd, "reference.npz")
            np.savez(reference, ind=ind, w=w, coef=svc.model.coef_)
            gc.collect()
            saver_rss = rss_mb()
            target = os.path.join(wd, "saves")
            save = float("inf")
            for _ in range(REPEAT):
                c0, t0 = time.process_time(), time.perf_counter()
                path = svc.save(target, name=SAVE_NAME, override=True)
                used = Seconds(time.process_time() - c0, time.perf_counter() - t0)
                save = min(save, used)
            size = sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path)) / 1e6
            every_row = read_every_row(svc) if whole else None
            del svc
            gc.collect()
            loads = [load_in_new_process(tmp, manager, target, reference) for _ in range(REPEAT)]
    finally:
        shutil.rmtree(wd, ignore_errors=True)
    best = min(loads, key=lambda r: r["cpu"])
    same = all(r["same_coreset"] and r["same_fit"] for r in loads)
    sizes += f", {size:.0f} MB"
    report(f"load / save ({manager}, {kind})", sizes, Seconds(best["cpu"], best["wall"]), save, target=3.0)
    if every_row is not None:
        report(f"load / read of every row ({manager}, {kind})", sizes, Seconds(best["cpu"], best["wall"]), every_row)
    report(
        f"memory after load / saver ({manager}, {kind})",
        sizes,
        min(r["settled"] for r in loads),
        saver_rss,
        target=1.5,
        unit="MB",
    )
    report(
        f"peak memory of load / saver ({manager}, {kind})", sizes, max(r["peak"] for r in loads), saver_rss, unit="MB"
    )
    print(f"  loaded service gives the saved one's coreset and fit: {'yes' if same else 'NO'}", flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("saves", nargs="*", help="kept, whole (default both)")
    parser.add_argument("--managers", nargs="+", choices=["sqlite", "hdf5"], default=["sqlite", "hdf5"])
    args = parser.parse_args(argv)
    unknown = set(args.saves) - {"kept", "whole"}
    if unknown:
        parser.error("no save kind " + ", ".join(sorted(unknown)))
    with tempfile.TemporaryDirectory(dir=os.environ.get("VELTRANE_BENCH_TMP")) as tmp:
        for kind in args.saves or ["kept", "whole"]:
            for manager in args.managers:
                bench_manager(tmp, manager, kind == "whole")


if __name__ == "__main__":
    main()
