"""The rows a SQLite tree keeps while it works: what dropping a service costs, what a call costs on a big tree against
a small one, the bytes a stream holds, the cost of keeping the rows as given, and a long mixed stream.

Every figure is CPU time of every thread of the process (the wall beside it), BLAS pinned to one thread, best of
``VELTRANE_BENCH_REPEAT`` runs (default 5); run it pinned to one CPU (``taskset -c N`` or ``VELTRANE_BENCH_CPU=N``).
Targets (ratio ours/reference, lower is better):

- drop: ``del svc`` after an LG build of ``ROWS`` x 20 rows (default 2,000,000) against the build (the best of each):
  <= 0.05;
- tree: on a tree of 1,000 leaves against one of 10 (leaves of ``LEAF`` rows, default 10,000), with rows waiting in
  the buffer (a partial build of a few rows before each call): ``get_coreset`` <= 1.5, ``fit`` <= 1.5,
  ``update_targets`` and ``remove_samples`` of 10 rows the tree holds <= 2;
- bytes: ``CALLS`` partial builds of ``BATCH`` rows (default 600 of 5,000): the bytes the working folder holds (its
  files and the scratch files the process keeps open there, removed from the folder or not) against one build of the
  same rows: <= 1.5;
- orig: an LG build of a frame with text columns with ``save_orig`` against the same build without: <= 1.5;
- mixed: a stream mixing partial builds, updates, removals, reads and a save every 50 calls (``MIXED_CALLS`` calls,
  default 5,000): the CPU of each kind of call around call ``MIXED_CALLS`` against around call 100: <= 1.5 (a save,
  which writes every row held, for information).

Sections can be named on the command line: ``python bench/row_store.py drop tree bytes orig mixed``.
"""

import gc
import os
import sys
import tempfile
import time

import numpy as np
from _timing import Seconds, best_of_pair, pin_to_cpu, pinned_blas, report, setting

REPEAT = setting("REPEAT", 5)
ROWS = setting("ROWS", 2_000_000)
LEAF = setting("LEAF", 10_000)
CALLS = setting("CALLS", 600)
BATCH = setting("BATCH", 5_000)
ORIG_ROWS = setting("ORIG_ROWS", 300_000)
MIXED_CALLS = setting("MIXED_CALLS", 5_000)


def rows(n, d, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = (X @ np.linspace(-1.0, 1.0, d) + 0.5 * rng.normal(size=n) > 0).astype(np.int64)
    return X, y


def service(wd, chunk_size=None, **kwargs):
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    svc = CoresetTreeServiceLG(optimized_for="training", working_directory=wd, chunk_size=chunk_size, **kwargs)
    svc.random_state = 0
    return svc


def cpu_of(fn):
    c0, t0 = time.process_time(), time.perf_counter()
    fn()
    return Seconds(time.process_time() - c0, time.perf_counter() - t0)


def bench_drop(tmp):
    """``del svc`` runs the service's clean-up (its finaliser: the data manager closed, its files removed) at once;
    a collection of the process's objects is not counted (the user's heap, not the library's work), and the clean-up
    is checked to have run."""
    X, y = rows(ROWS, 20, seed=1)
    best_build = best_drop = float("inf")
    for k in range(REPEAT):
        holder = {}
        folder = os.path.join(tmp, "drop%d" % k)

        def build(holder=holder, folder=folder):
            holder["svc"] = service(folder)
            holder["svc"].build(X, y, n_jobs=1)

        def drop(holder=holder):
            del holder["svc"]

        best_build = min(best_build, cpu_of(build))
        best_drop = min(best_drop, cpu_of(drop))
        left = [f for _, _, files in os.walk(folder) for f in files]
        assert not left, left  # the service's working files are gone, without a collection
        gc.collect()
    report("del svc after an LG build vs the build", f"{ROWS} x 20", best_drop, best_build, target=0.05)


def bench_tree(tmp):
    big, small = 1_000, 10
    d = 10
    X, y = rows(big * LEAF + 100_000, d, seed=2)
    extra = big * LEAF
    trees = {}
    for n in (big, small):
        svc = service(os.path.join(tmp, "tree%d" % n), chunk_size=LEAF)
        svc.build(X[: n * LEAF], y[: n * LEAF], n_jobs=1)
        svc.partial_build(X[extra : extra + LEAF // 2], y[extra : extra + LEAF // 2])  # rows waiting in the buffer
        svc.get_coreset()
        trees[n] = svc
    at = {n: extra + LEAF // 2 for n in trees}
    rng = np.random.default_rng(5)

    def buffered(n):
        """A few more rows into the buffer (untimed): the next call reads the tree anew."""
        svc = trees[n]
        svc.partial_build(X[at[n] : at[n] + 7], y[at[n] : at[n] + 7])
        at[n] += 7
        svc.data_manager.settle_deferred()
        svc.data_manager.settle()

    def call(n, what):
        svc = trees[n]

        def run():
            if what == "get_coreset":
                svc.get_coreset()
            elif what == "fit":
                svc.fit()
            elif what == "update_targets":
                svc.update_targets(rng.choice(n * LEAF, 10, replace=False), rng.integers(0, 2, 10))
            else:
                svc.remove_samples(rng.choice(n * LEAF, 10, replace=False))

        return run

    sizes = f"leaves of {LEAF} x {d}"
    for what, target in (("get_coreset", 1.5), ("fit", 1.5), ("update_targets", 2.0), ("remove_samples", 2.0)):
        best = {}
        for _ in range(REPEAT):
            for n in (big, small):  # in turns, so a change of load hits both alike
                buffered(n)
                best[n] = min(best.get(n, float("inf")), cpu_of(call(n, what)))
        report(
            f"{what} with rows in the buffer: 1,000-leaf tree vs 10-leaf tree",
            sizes,
            best[big],
            best[small],
            target=target,
        )


def held_bytes(folder):
    """Bytes allocated to the files in ``folder`` and to the files the process holds open there (removed from the
    folder or not), each file once."""
    folder = os.path.realpath(folder)
    seen, total = set(), 0

    def count(st):
        nonlocal total
        if (st.st_dev, st.st_ino) not in seen:
            seen.add((st.st_dev, st.st_ino))
            total += st.st_blocks * 512

    for root, _, files in os.walk(folder):
        for f in files:
            try:
                count(os.stat(os.path.join(root, f)))
            except OSError:
                pass
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if target.startswith(folder + "/"):
            try:
                count(os.fstat(int(fd)))
            except OSError:
                pass
    return total


def bench_bytes(tmp):
    d = 10
    X, y = rows(CALLS * BATCH, d, seed=3)
    stream = service(os.path.join(tmp, "stream"))
    for k in range(CALLS):
        stream.partial_build(X[k * BATCH : (k + 1) * BATCH], y[k * BATCH : (k + 1) * BATCH])
    stream.data_manager.settle_deferred()
    stream.data_manager.commit()
    held = held_bytes(os.path.join(tmp, "stream"))
    one = service(os.path.join(tmp, "one"))
    one.build(X, y)
    one.data_manager.commit()
    report(
        f"bytes held after {CALLS} partial builds of {BATCH} rows vs one build",
        f"{len(X)} x {d}",
        held / 1e6,
        held_bytes(os.path.join(tmp, "one")) / 1e6,
        target=1.5,
        unit="MB",
    )


def text_frame(n, seed=4):
    import pandas as pd

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 8))
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(8)])
    for name, values in (("city", 300), ("product", 50)):
        frame[name] = np.char.add(f"{name}_", rng.integers(0, values, n).astype(str)).astype(object)
    frame["y"] = (X[:, 0] + (frame["city"].str.len() % 2) + 0.5 * rng.normal(size=n) > 0.5).astype(np.int64)
    return frame


def bench_orig(tmp):
    frame = text_frame(ORIG_ROWS)
    runs = iter(range(1000))

    def build(save_orig):
        def run():
            svc = service(
                os.path.join(tmp, "orig%d" % next(runs)), data_params={"target": {"name": "y"}, "save_orig": save_orig}
            )
            svc.build_from_df(frame, n_jobs=1)
            svc.data_manager.commit()

        return run

    ours, ref = best_of_pair(build(True), build(False), REPEAT, cpu=True)
    report("LG build with save_orig vs without (text columns)", f"{ORIG_ROWS} x 11", ours, ref, target=1.5)


def bench_mixed(tmp):
    d, batch = 10, 2_000
    X, y = rows(200_000, d, seed=6)
    svc = service(os.path.join(tmp, "mixed"), chunk_size=10_000)
    rng = np.random.default_rng(7)
    kinds = ("partial_build", "update_targets", "remove_samples", "get_coreset", "save")
    cost = {k: {} for k in kinds}
    next_id, live = 0, []
    windows = {"early": range(100, 150), "late": range(MIXED_CALLS - 50, MIXED_CALLS)}
    for call in range(MIXED_CALLS + 1):
        kind = kinds[0] if call < 20 else kinds[int(rng.integers(0, len(kinds)))] if call % 5 else kinds[0]
        if kind == "save":  # a save every 50 calls, the other draws of it are reads
            kind = "get_coreset"
        if call % 50 == 25:
            kind = "save"
        svc.data_manager.settle_deferred()
        svc.data_manager.settle()
        c0 = time.process_time()
        if kind == "partial_build":
            a = next_id % (len(X) - batch)
            svc.partial_build(X[a : a + batch], y[a : a + batch], indices=np.arange(next_id, next_id + batch))
            live.append(np.arange(next_id, next_id + batch))
            next_id += batch
            svc.data_manager.settle_deferred()
            svc.data_manager.settle()
        elif kind in ("update_targets", "remove_samples"):
            k = len(live) - int(rng.integers(1, min(len(live), 20) + 1))  # one of the last batches
            ids = rng.choice(live[k], 10, replace=False)
            if kind == "update_targets":
                svc.update_targets(ids, rng.integers(0, 2, 10))
            else:
                svc.remove_samples(ids)
                live[k] = np.setdiff1d(live[k], ids)
        elif kind == "get_coreset":
            svc.get_coreset()
        else:
            svc.save(os.path.join(tmp, "saved"), name="mixed", override=True)
        used = time.process_time() - c0
        for name, window in windows.items():
            if call in window:
                cost[kind].setdefault(name, []).append(used)
    for kind in kinds:
        early, late = cost[kind].get("early"), cost[kind].get("late")
        if early and late:
            # a save writes every row held, which grow with the stream: its figure is for information
            report(
                f"mixed stream: {kind} around call {MIXED_CALLS} vs around call 100",
                f"batches of {batch} x {d}",
                float(np.median(late)),
                float(np.median(early)),
                target=None if kind == "save" else 1.5,
                unit="s CPU",
            )


SECTIONS = {"drop": bench_drop, "tree": bench_tree, "bytes": bench_bytes, "orig": bench_orig, "mixed": bench_mixed}

if __name__ == "__main__":
    pin_to_cpu()
    with tempfile.TemporaryDirectory() as folder, pinned_blas():
        for name in sys.argv[1:] or SECTIONS:
            t0 = time.perf_counter()
            SECTIONS[name](folder)
            print(f"  ({name}: {time.perf_counter() - t0:.0f} s)", flush=True)
