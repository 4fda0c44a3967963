"""A stream of partial builds: what a call costs on a large tree against a small one, and what the data files hold.

Targets (ratio ours/reference, lower is better; best of ``VELTRANE_BENCH_REPEAT`` runs, default 3):
- 30 ``partial_build`` calls of 7,000 rows on a tree of 1,000 leaves against the same calls on a tree of 10 leaves
  (chunks of ``VELTRANE_BENCH_CHUNK`` rows, default 10,000), in CPU time of every thread of the process: <= 1.3;
- ``update_targets`` of 10 rows on those two trees, in CPU time: <= 2;
- the data file after 150 partial builds of 10,000 rows (the first of 5,000, so leaves never align with the calls)
  and one read in the middle, against the file of one build of the same rows: <= 1.5, SQLite and HDF5;
- 100 partial builds of 10,000 rows against one build of the same rows, in time: <= 1.5;
- a soak (``VELTRANE_BENCH_SOAK_CALLS`` partial builds of ``VELTRANE_BENCH_SOAK_BATCH`` rows, default 5,000 of
  2,000, leaves of the library's default chunk, with 200 random ids updated and removed every 50 calls), on SQLite
  and HDF5: the CPU of a call (every thread) at calls 1,000 and 5,000 against calls 100, <= 1.3; the process's
  memory at call 5,000 against call 1,000, <= 1.5; the data file per row kept at the end against call 1,000
  (information); an update and a removal of 200 random ids at the end against rebuilding the leaves they touch
  once, as in the change section below, <= 2. A partial build may return before its rows are written (the next
  call waits for them): every timed stretch of calls first waits for the writes of the calls before it, untimed,
  and then for its own, timed, so the CPU of a call counts the writing of its own rows and of no others;
- ``get_coreset`` on an HDF5 tree of 800 leaves against one of 50, in CPU time of every thread: <= 2;
- a change on a large tree (``VELTRANE_BENCH_CHANGE_LEAVES`` leaves of ``VELTRANE_BENCH_CHANGE_CHUNK`` rows, default
  3,000 of 2,000), on SQLite and HDF5: ``update_targets`` and ``remove_samples`` of 200 random ids against rebuilding
  the leaves they touch once (a partial build of one chunk's rows a leaf, on the tree as it is, its writes stored
  within its time, best of several), in CPU time of every thread, best of ``VELTRANE_BENCH_REPEAT`` changes with
  fresh ids each: <= 2. A change's clock starts once the writes of the calls before it are stored and the buffer
  node is made (the first read after a partial build makes it): that work is theirs.

Sections can be named on the command line: ``python bench/stream.py cost files time soak reads change``; ``--calls
N`` and ``--batch N`` set the soak's calls and rows a call, ``--chunk N`` its rows a leaf (default: ``chunk_size``
unset, the library's default) and ``--optimized-for training cleaning`` its service's purposes (a run of 5,000 calls
takes a while: ``--calls 1000`` gives the figures at call 1,000 against call 100). Beside the process's memory, the
soak prints the memory SQLite's library holds (where it can be read), which a data manager's cached statements make
grow.
"""

import argparse
import ctypes
import os
import tempfile
import time

import numpy as np
from _timing import Seconds, best_of, best_of_pair, pinned_blas, report, setting

D = 10
CHUNK = setting("CHUNK", 10_000)
REPEAT = setting("REPEAT", 3)
MANAGERS = ("sqlite", "hdf5")


def rows(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, D))
    y = (X @ np.linspace(-1.0, 1.0, D) + 0.5 * rng.normal(size=n) > 0).astype(np.int64)
    return X, y


def service(wd, manager="sqlite", chunk_size=CHUNK, optimized_for="training"):
    os.environ["VELTRANE_DEFAULT_DATA_MANAGER"] = manager
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    svc = CoresetTreeServiceLG(optimized_for=optimized_for, working_directory=wd, chunk_size=chunk_size)
    svc.random_state = 0
    return svc


def built(wd, leaves, X, y):
    svc = service(wd)
    n = leaves * CHUNK
    svc.build(X[:n], y[:n])
    svc.get_coreset()
    return svc


def bench_cost(tmp):
    big, small = 1_000, 10
    X, y = rows(big * CHUNK + 40 * 7_000, seed=1)
    extra_X, extra_y = X[big * CHUNK :], y[big * CHUNK :]
    trees = {n: built(os.path.join(tmp, "cost%d" % n), n, X, y) for n in (big, small)}
    at = {n: [0] for n in trees}

    def calls(n):
        svc, start = trees[n], at[n]

        def run():
            for _ in range(30):
                a = start[0] % (len(extra_X) - 7_000)
                svc.partial_build(
                    extra_X[a : a + 7_000],
                    extra_y[a : a + 7_000],
                )
                start[0] += 7_000
            svc.get_coreset()  # the last writes stored

        return run

    # the calls add rows: each repeat adds 30 more calls to both trees alike, so the two stay 100 times apart
    t_big, t_small = best_of_pair(calls(big), calls(small), REPEAT, cpu=True)
    report(
        "30 partial builds of 7,000 rows: 1,000-leaf tree vs 10-leaf tree",
        f"chunk {CHUNK} x {D}",
        t_big,
        t_small,
        target=1.3,
    )

    rng = np.random.default_rng(5)

    def update(n):
        svc = trees[n]

        def run():
            ids = rng.choice(n * CHUNK, 10, replace=False)
            svc.update_targets(ids, rng.integers(0, 2, 10))

        return run

    t_big, t_small = best_of_pair(update(big), update(small), max(REPEAT, 5), cpu=True)
    report(
        "update_targets of 10 rows: 1,000-leaf tree vs 10-leaf tree", f"chunk {CHUNK} x {D}", t_big, t_small, target=2.0
    )


def data_files(svc):
    dm = svc.data_manager
    dm.commit()
    path = str(dm.schema.db_file) if getattr(dm.schema, "db_file", None) else str(dm.schema.db_file_path)
    base = os.path.dirname(path)
    name = os.path.basename(path)
    return sum(os.path.getsize(os.path.join(base, f)) for f in os.listdir(base) if f.startswith(name))


def bench_files(tmp):
    n_calls, batch = 150, 10_000
    X, y = rows(5_000 + (n_calls - 1) * batch, seed=2)
    for manager in MANAGERS:
        parts = service(os.path.join(tmp, "parts_" + manager), manager, chunk_size=batch)
        start = 0
        for i in range(n_calls):
            size = 5_000 if i == 0 else batch
            parts.partial_build(X[start : start + size], y[start : start + size])
            start += size
            if i == n_calls // 2:
                parts.get_coreset()
        parts.get_coreset()
        one = service(os.path.join(tmp, "one_" + manager), manager, chunk_size=batch)
        one.build(X, y)
        one.get_coreset()
        report(
            f"data file after {n_calls} unaligned partial builds vs one build ({manager})",
            f"{len(X)} x {D}",
            data_files(parts) / 1e6,
            data_files(one) / 1e6,
            target=1.5,
            unit="MB",
        )


def bench_time(tmp):
    n_calls, batch = 100, 10_000
    X, y = rows(n_calls * batch, seed=3)

    def parts():
        svc = service(tmp, chunk_size=None)
        for start in range(0, len(X), batch):
            svc.partial_build(X[start : start + batch], y[start : start + batch])
        svc.get_coreset()

    def one():
        svc = service(tmp, chunk_size=None)
        svc.build(X, y)
        svc.get_coreset()

    service(tmp)  # modules imported before the timing
    t_parts, t_one = best_of_pair(parts, one, REPEAT)
    report("100 partial builds of 10,000 rows vs one build", f"{len(X)} x {D}", t_parts, t_one, target=1.5)


def _rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def _sqlite_mb():
    """The memory SQLite's library holds, in MB (None where the library cannot be asked)."""
    try:
        lib = ctypes.CDLL("libsqlite3.so.0")
        lib.sqlite3_memory_used.restype = ctypes.c_int64
        return lib.sqlite3_memory_used() / 1e6
    except (OSError, AttributeError):
        return None


def _settled(svc):
    """Wait until the rows of the partial builds that returned before they were written are stored, as a partial
    build that waits for its own rows ends (without a build's end work)."""
    dm = svc.data_manager
    dm.settle_deferred()
    dm.settle()


def _cpu_per_call(svc, X, y, first, n_calls, batch):
    """CPU seconds (every thread of the process) per call over ``n_calls`` partial builds from id ``first``: the
    writes left by earlier calls are stored before the clock starts, those of these calls before it stops, so the
    calls pay for their own rows and no others."""
    _settled(svc)
    start = time.process_time()
    for k in range(n_calls):
        a = first + k * batch
        svc.partial_build(
            X[a % (len(X) - batch) :][:batch], y[a % (len(X) - batch) :][:batch], indices=np.arange(a, a + batch)
        )
    _settled(svc)
    return (time.process_time() - start) / n_calls


def _change_lines(svc, manager, sizes, live, leaf, rng):
    """Print ``update_targets`` and ``remove_samples`` of 200 random ids (taken from ``live``, fresh ids for each
    change) against rebuilding the leaves they touch once: ``leaf()`` builds one leaf of rows on the tree as it is (a
    partial build of one chunk's rows, its writes stored within its time), best of several. Each change is the best
    ratio of ``REPEAT``; its clock starts once the buffer node is made and the writes of earlier calls are stored
    (both are theirs, not the change's)."""
    tree = svc.trees[0]

    def one_leaf():
        leaf()
        _settled(svc)

    per_leaf = best_of(one_leaf, max(REPEAT, 5), cpu=True)
    for change in ("update_targets", "remove_samples"):
        best = None
        for _ in range(REPEAT):
            ids, live = live[:200], live[200:]
            touched = len(tree.affected_nodes(ids))  # reads the tree: its buffer node is made now
            _settled(svc)
            c0, t0 = time.process_time(), time.perf_counter()
            if change == "update_targets":
                svc.update_targets(ids, rng.integers(0, 2, 200))
            else:
                svc.remove_samples(ids)
            took = Seconds(time.process_time() - c0, time.perf_counter() - t0)
            ratio = took / (max(touched, 1) * per_leaf)
            if best is None or ratio < best[0]:
                best = (ratio, took, touched)
        _, took, touched = best
        reference = max(touched, 1) * per_leaf
        report(
            f"{change} of 200 random ids vs rebuilding the {touched} leaves touched ({manager})",
            sizes,
            took,
            Seconds(reference, max(touched, 1) * per_leaf.wall),
            target=2.0,
        )


def bench_soak(tmp, n_calls=None, batch=None, chunk=None, optimized_for=("training",)):
    """``chunk``: rows a leaf (None: the library's default); ``optimized_for``: the service's purposes (with
    "cleaning", ``get_cleaning_samples`` is called at every change)."""
    n_calls = setting("SOAK_CALLS", 5_000) if n_calls is None else n_calls
    batch = setting("SOAK_BATCH", 2_000) if batch is None else batch
    purposes = list(optimized_for)
    # the 50 calls before each point, timed in blocks of 10 (two leaves of 10,000 rows): the best block's CPU a call
    block, blocks = 10, 5
    window = block * blocks
    from veltrane.services.coreset_tree._building import MAX_DEFAULT_CHUNK_SIZE

    # rows enough for a call of a whole leaf's rows at the largest default chunk
    X, y = rows(max(200_000, 2 * (chunk or MAX_DEFAULT_CHUNK_SIZE) + batch), seed=6)
    rng = np.random.default_rng(6)
    for manager in MANAGERS:
        svc = service(os.path.join(tmp, "soak_" + manager), manager, chunk_size=chunk, optimized_for=purposes)
        cpu, rss, lib, size, held, removed = {}, {}, {}, {}, {}, set()
        at = 0
        marks = [m for m in (100, 1_000, 5_000) if m <= n_calls]
        while at < n_calls:
            nxt = min([m for m in marks if m > at] + [at + 50 - at % 50, n_calls])
            span = nxt - at
            if nxt in marks:
                if span > window:
                    _cpu_per_call(svc, X, y, at * batch, span - window, batch)
                start = nxt - min(window, span)
                cpu[nxt] = min(
                    _cpu_per_call(svc, X, y, (start + k) * batch, block, batch)
                    for k in range(0, min(window, span), block)
                )
                svc.get_coreset()
                rss[nxt], lib[nxt], size[nxt] = _rss_mb(), _sqlite_mb(), data_files(svc)
                held[nxt] = sum(svc.get_coreset()["n_represents"].values())
            else:
                _cpu_per_call(svc, X, y, at * batch, span, batch)
            at = nxt
            if at % 50 == 0:
                ids = np.setdiff1d(rng.choice(at * batch, 250, replace=False), list(removed))[:200]
                svc.update_targets(ids[:100], rng.integers(0, 2, 100))
                svc.remove_samples(ids[100:])
                removed.update(ids[100:].tolist())
                if "cleaning" in purposes:
                    svc.get_cleaning_samples(size=100)
        tree = svc.trees[0]
        leaf_rows = tree.chunk_size
        sizes = f"{n_calls} x {batch} x {D}, chunk {leaf_rows:,}" + (
            "" if purposes == ["training"] else ", " + "+".join(purposes)
        )
        for m in marks[1:]:
            report(f"CPU of a call at call {m:,} vs call 100 ({manager})", sizes, cpu[m], cpu[100], target=1.3)
        base = 1_000 if 1_000 in rss and max(rss) > 1_000 else 100  # a short run: against call 100, for information
        report(
            f"memory at call {max(rss):,} vs call {base:,} ({manager})",
            sizes,
            rss[max(rss)],
            rss[base],
            target=1.5 if base == 1_000 else None,
            unit="MB",
        )
        if manager == "sqlite" and lib[base] is not None:
            report(
                f"SQLite library's memory, call {max(rss):,} vs {base:,}", sizes, lib[max(rss)], lib[base], unit="MB"
            )
        first, last = min(size), max(size)
        report(
            f"data file per row held, call {last:,} vs {first:,} ({manager})",
            sizes,
            size[last] / held[last],
            size[first] / held[first],
            unit="B",
        )
        offset = [n_calls + 10]

        def leaf(svc=svc, offset=offset, leaf_rows=leaf_rows):
            _cpu_per_call(svc, X, y, offset[0] * batch, 1, leaf_rows)
            offset[0] += leaf_rows // batch + 1

        live = np.setdiff1d(rng.choice(n_calls * batch, 400 * (REPEAT + 2), replace=False), list(removed))
        _change_lines(svc, manager, sizes, rng.permutation(live), leaf, rng)


def bench_reads(tmp):
    X, y = rows(800 * CHUNK, seed=7)
    trees = {}
    for leaves in (800, 50):
        svc = service(os.path.join(tmp, "reads%d" % leaves), "hdf5")
        svc.build(X[: leaves * CHUNK], y[: leaves * CHUNK])
        svc.get_coreset()
        trees[leaves] = svc
    # CPU time of every thread, as a user on one core pays it; best of more calls than the other sections make, as
    # one call takes milliseconds
    t_big, t_small = best_of_pair(
        lambda: trees[800].get_coreset(), lambda: trees[50].get_coreset(), 10 * REPEAT, cpu=True
    )
    report("HDF5 get_coreset: 800-leaf tree vs 50-leaf tree", f"chunk {CHUNK} x {D}", t_big, t_small, target=2.0)


def bench_change(tmp):
    leaves, chunk = setting("CHANGE_LEAVES", 3_000), setting("CHANGE_CHUNK", 2_000)
    n = leaves * chunk
    X, y = rows(n + 40 * chunk, seed=8)
    rng = np.random.default_rng(8)
    sizes = f"{leaves} leaves of {chunk} x {D}"
    for manager in MANAGERS:
        svc = service(os.path.join(tmp, "change_" + manager), manager, chunk_size=chunk)
        svc.build(X[:n], y[:n])
        svc.get_coreset()
        extra = [n]

        def leaf(extra=extra, svc=svc):
            a = extra[0]
            svc.partial_build(X[a : a + chunk], y[a : a + chunk], indices=np.arange(a, a + chunk))
            extra[0] += chunk

        _change_lines(svc, manager, sizes, rng.permutation(n), leaf, rng)  # ids never changed twice


SECTIONS = {
    "cost": bench_cost,
    "files": bench_files,
    "time": bench_time,
    "soak": bench_soak,
    "reads": bench_reads,
    "change": bench_change,
}


def main(argv=None):
    parser = argparse.ArgumentParser(description="A stream of partial builds: see the module docstring.")
    parser.add_argument("sections", nargs="*", help="sections to run, of %s (default: all)" % ", ".join(SECTIONS))
    parser.add_argument("--calls", type=int, default=None, help="partial builds of the soak (default 5,000)")
    parser.add_argument("--batch", type=int, default=None, help="rows a call of the soak (default 2,000)")
    parser.add_argument(
        "--chunk",
        type=int,
        default=None,
        help="rows a leaf of the soak (default: the library's default chunk, chunk_size unset)",
    )
    parser.add_argument(
        "--optimized-for",
        nargs="+",
        default=["training"],
        choices=["training", "cleaning"],
        help="the soak service's purposes (default: training)",
    )
    args = parser.parse_args(argv)
    unknown = [name for name in args.sections if name not in SECTIONS]
    if unknown:
        parser.error("no section %s" % ", ".join(unknown))
    with pinned_blas(), tempfile.TemporaryDirectory() as tmp:
        for name in args.sections or SECTIONS:
            if name == "soak":
                bench_soak(tmp, args.calls, args.batch, args.chunk, args.optimized_for)
            else:
                SECTIONS[name](tmp)


if __name__ == "__main__":
    main()
