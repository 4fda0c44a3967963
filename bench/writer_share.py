"""What the data manager costs in a tree build, as a user pays it on one core.

One build of ``ROWS`` x 20 generated rows (default chunk size, coreset 20,000, BLAS on one thread), the service
dropped after it (its close counted), per family named on the command line (default: lg lr kmeans svd). Every figure
is CPU seconds, best of ``REPEAT`` builds (the build of least process CPU):
- the build: CPU time of every thread of the process;
- the writer: CPU time of the data manager's writer thread in its queued writes (by kind of write);
- the caller: CPU time the building threads spend inside the data manager's calls (storing a node, letting rows go,
  commit, settle, close, and the making of the manager and its table);
- the floor: one `tofile` of the bytes the writer wrote into its blocks, in a scratch file of the same folder (the
  file's removal counted).

Run on one CPU (``taskset -c N`` or ``VELTRANE_BENCH_CPU=N``).
"""

import collections
import functools
import os
import sys
import tempfile
import threading
import time

import numpy as np
from _timing import pin_to_cpu, pinned_blas, setting

sys.path.insert(0, os.path.dirname(__file__))
from build_cost import _build, _data  # noqa: E402

ROWS = setting("ROWS", 2_000_000)
REPEAT = setting("REPEAT", 3)

_writer = collections.Counter()  # kind of write -> writer thread CPU seconds
_caller = collections.Counter()  # data manager call -> caller thread CPU seconds
_stored_bytes = [0]
_depth = threading.local()


def _timed(counter, name, fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        if getattr(_depth, "n", 0):
            return fn(*args, **kwargs)
        _depth.n = 1
        t0 = time.thread_time()
        try:
            return fn(*args, **kwargs)
        finally:
            counter[name] += time.thread_time() - t0
            _depth.n = 0

    return wrapper


def _instrument():
    from veltrane.data import manager
    from veltrane.data._sql import blocks
    from veltrane.data.sql import DataManagerSqlite

    run_queued = DataManagerSqlite._run_queued

    def timed_run(self, write):
        name = getattr(getattr(write, "func", write), "__name__", "other")
        t0 = time.thread_time()
        try:
            return run_queued(self, write)
        finally:
            _writer[name] += time.thread_time() - t0

    DataManagerSqlite._run_queued = timed_run
    base = manager.DataManagerBase
    for name in (
        "save_selected_samples_async",
        "save_selected_samples",
        "release_rows",
        "commit",
        "settle",
        "close",
        "share_node_ids",
        "_prepare_schema",
    ):
        setattr(base, name, _timed(_caller, name, getattr(base, name)))
    DataManagerSqlite.__init__ = _timed(_caller, "__init__", DataManagerSqlite.__init__)
    # the SQLite manager makes its table's description on the caller's thread (its own `_prepare_schema`)
    DataManagerSqlite._prepare_schema = _timed(_caller, "_prepare_schema", DataManagerSqlite._prepare_schema)
    store = blocks._RowBlocks._store

    def counted_store(self, key, names, arrays, reals, unique=False):
        _stored_bytes[0] += sum(np.asarray(a).nbytes for a in arrays)
        return store(self, key, names, arrays, reals, unique)

    blocks._RowBlocks._store = counted_store


def _floor(nbytes):
    data = np.ones(nbytes // 8, np.float64)
    best = float("inf")
    for _ in range(REPEAT):
        with tempfile.TemporaryDirectory() as wd:
            c0 = time.process_time()
            with open(os.path.join(wd, "rows"), "wb") as f:
                data.tofile(f)
            os.remove(os.path.join(wd, "rows"))
            best = min(best, time.process_time() - c0)
    return best


def main():
    pin_to_cpu()
    _instrument()
    for family in sys.argv[1:] or ("lg", "lr", "kmeans", "svd"):
        X, y = _data(family, ROWS)
        best = None
        with pinned_blas():
            for _ in range(REPEAT):
                _writer.clear(), _caller.clear()
                _stored_bytes[0] = 0
                c0 = time.process_time()
                _build(family, X, y if y is not None else None)
                used = time.process_time() - c0
                if best is None or used < best[0]:
                    best = (used, dict(_writer), dict(_caller), _stored_bytes[0])
        used, writer, caller, nbytes = best
        w, c = sum(writer.values()), sum(caller.values())
        floor = _floor(nbytes) if nbytes else 0.0
        print(
            f"{family}: build {used:.3f} s CPU; writer {w:.4f} s ({100 * w / used:.1f} %), caller in the manager "
            f"{c:.4f} s ({100 * c / used:.1f} %); blocks {nbytes / 1e6:.1f} MB, floor (one tofile) {floor:.4f} s",
            flush=True,
        )
        print("    writer: " + ", ".join(f"{k} {v:.4f}" for k, v in sorted(writer.items(), key=lambda kv: -kv[1])))
        print("    caller: " + ", ".join(f"{k} {v:.4f}" for k, v in sorted(caller.items(), key=lambda kv: -kv[1])))


if __name__ == "__main__":
    main()
