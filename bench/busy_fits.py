"""Model fits on a coreset while other processes keep every core busy, against the same fits on an idle machine.

The decision-tree classification (XGBoost) and k-means tree services of bench/tree_services.py are built once
(same data, chunk and coreset sizes); then ``fit`` is timed on the idle machine and again while one busy
process per core (a Python loop that runs until this process is gone, started and stopped here) holds the
CPUs. The fits use the thread counts the service chooses (the model parameters name none): a library that
starts one thread per core waits on every busy core, so the fit time collapses under load.

Unlike the other benches, BLAS and OpenMP threads are not pinned here: the thread count is what is measured.
Both sides run the same fit with the same settings.

Target: fit time with busy cores <= 3 x its idle time (ratio busy / idle). Sizes: ``VELTRANE_BENCH_ROWS``
(default 2,000,000 rows of 20 features); repeats: ``VELTRANE_BENCH_REPEAT`` (default 3, best taken).
"""

import os
import subprocess
import sys
import tempfile
import time

from _timing import best_of, report, setting
from tree_services import CHUNK, CORESET, K, make_data

ROWS = setting("ROWS", 2_000_000)
REPEAT = setting("REPEAT", 3)


def service(family, wd):
    """A built tree service and the keywords of its fit (no thread count among them)."""
    X, y = make_data(family, ROWS, seed=1)
    if family == "dtc":
        from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC as cls

        ctor, fit_kw = {}, dict(n_estimators=100, max_depth=6, learning_rate=0.1, random_state=0)
    else:
        from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans as cls

        ctor, fit_kw = {"k": K}, {"n_clusters": K, "random_state": 0}
    svc = cls(
        optimized_for="training",
        chunk_size=CHUNK,
        n_instances=ROWS,
        working_directory=wd,
        data_tuning_params={"coreset_size": [CORESET]},
        **ctor,
    )
    svc.random_state = 0
    svc.build(X, y) if y is not None else svc.build(X)
    return svc, fit_kw


class BusyCores:
    """One process per core spinning in a loop, for the ``with`` block."""

    def __enter__(self):
        # each spins until this process is gone, so none outlives a bench that was killed
        code = "import os\nparent = %d\nwhile os.getppid() == parent: pass" % os.getpid()
        self.procs = [subprocess.Popen([sys.executable, "-c", code]) for _ in range(os.cpu_count() or 1)]
        time.sleep(0.5)  # let them take the cores
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def main():
    families = sys.argv[1:] or ["dtc", "kmeans"]
    cores = os.cpu_count() or 1
    print(
        f"rows {ROWS}, chunk {CHUNK}, coreset {CORESET}, {cores} busy processes, best of {REPEAT}; "
        "threads as the service chooses them",
        flush=True,
    )
    for family in families:
        with tempfile.TemporaryDirectory() as wd:
            svc, fit_kw = service(family, wd)
            fit = lambda svc=svc, fit_kw=fit_kw: svc.fit(preprocessing_stage="user", **fit_kw)  # noqa: E731
            fit()  # warm-up (imports, first calls)
            t_idle = best_of(fit, REPEAT)
            with BusyCores():
                t_busy = best_of(fit, REPEAT)
            rows = len(svc.get_coreset()["ind"])
        report(f"{family}: fit with {cores} busy processes / idle", f"{rows} coreset rows", t_busy, t_idle, target=3)


if __name__ == "__main__":
    main()
