"""Benchmark of the SQLite data manager against pandas and sqlite3 used by hand, in the same run.

Targets (ratio ours/reference, lower is better):
- insert 1e6 rows x 50 float columns through `DataManagerSqlite` (ten frames queued on the writer, then a commit)
  against one ``DataFrame.to_sql`` into SQLite in one transaction, same table layout (identifier as the key):
  ratio <= 1.2;
- read 1e5 random identifiers through the manager against one parameterised ``IN`` query by hand:
  ratio <= 1.5.

Both sides write to files in the same temporary folder in WAL mode. Set ``VELTRANE_BENCH_ROWS`` to shrink the run.

For information: ten queued nodes of 20,000 rows x 22 columns (the rows a 2M-row tree build stores), written by the
writer thread while another Python thread computes, as leaf workers do: the writer binding them through SQLite's
C interface with the interpreter lock released, against the same writer on the `sqlite3` road, which needs the
lock for every value it binds. Time of the writes, and the Python thread's loop rate meanwhile (share of its rate
alone).

Load: the check a load makes of every cell of a saved table (each cell of a type its column keeps), on a table of
2M rows x 10 columns (an integer key, eight columns of numbers, one of text), in CPU time, against a
``SELECT count(*)`` whose condition reads every cell (IS NULL of each column): ratio <= 3. Beside it, for
information, against a bare ``SELECT count(*)`` (which counts the table's entries without reading a cell) and
against the same pass testing each cell's ``typeof()`` name. ``VELTRANE_BENCH_CHECK_ROWS`` sets the rows.
"""

import functools
import os
import sqlite3
import tempfile
import threading
import time

import numpy as np
import pandas as pd
from _timing import best_of, best_of_pair, pinned_blas, report, setting

from veltrane.data.common import DMSchemaSqlite, FeatureField
from veltrane.data.sql import _NATIVE as sql_native  # whether SQLite's C interface was found
from veltrane.data.sql import DataManagerSqlite

N = setting("ROWS", 1_000_000)
D = 50
N_READ = min(100_000, N // 10)
CHECK_ROWS = setting("CHECK_ROWS", 2_000_000)
FRAMES = 10
REPEAT = 3
# The node rows' writes (tens of milliseconds of CPU each, against a plain write whose cost moves with the state of the
# page cache): best of more runs.
BLOCK_REPEAT = setting("BLOCK_REPEAT", 9)


def make_manager(folder, name, d=D, target=False):
    m = DataManagerSqlite(DMSchemaSqlite(db_file=os.path.join(folder, name)))
    m.data_params.features = [FeatureField("f%d" % j) for j in range(d)]
    m.init_from_dataset(np.arange(1), np.zeros((1, d)), np.zeros(1) if target else None)
    return m


def manager_insert(folder, run, frames):
    m = make_manager(folder, "ours_%d.db" % run)
    for f in frames:
        m.add(m.table_name, f, async_mode=True)
    m.commit()
    return m


def pandas_insert(folder, run, df, index_col):
    con = sqlite3.connect(os.path.join(folder, "ref_%d.db" % run))
    con.execute("PRAGMA journal_mode=WAL;")
    cols = ", ".join('"%s" REAL' % c for c in df.columns)
    con.execute('CREATE TABLE "dataset" ("%s" INTEGER, %s, PRIMARY KEY ("%s"))' % (index_col, cols, index_col))
    con.commit()
    df.to_sql("dataset", con, if_exists="append", index=True)  # one transaction
    con.close()


def by_hand_read(path, ids, index_col):
    con = sqlite3.connect(path)
    try:
        text = 'SELECT * FROM "dataset" WHERE "%s" IN (%s)' % (index_col, ",".join("?" * len(ids)))
        return pd.read_sql(text, con, params=ids.tolist(), index_col=index_col)
    finally:
        con.close()


def main():
    rng = np.random.default_rng(0)
    X = rng.standard_normal((N, D))
    probe = make_manager(tempfile.mkdtemp(), "probe.db")
    index_col = probe.index_col
    df = pd.DataFrame(X, columns=["f%d" % j for j in range(D)], index=pd.RangeIndex(N, name=index_col))
    frames = [df.iloc[s.start : s.stop] for s in (slice(a[0], a[-1] + 1) for a in np.array_split(np.arange(N), FRAMES))]
    print(f"SQLite {sqlite3.sqlite_version}, pandas {pd.__version__}; {N} rows x {D} float64 columns")

    with tempfile.TemporaryDirectory() as folder, pinned_blas():
        runs, managers = iter(range(100)), []
        ours = best_of(lambda: managers.append(manager_insert(folder, next(runs), frames)), REPEAT)
        runs = iter(range(100))
        ref = best_of(lambda: pandas_insert(folder, next(runs), df, index_col), REPEAT)
        report(f"insert ({FRAMES} queued frames) / to_sql", f"{N}x{D} f64", ours, ref, target=1.2)

        m = managers[0]
        ids = rng.choice(N, size=N_READ, replace=False)
        ref_path = os.path.join(folder, "ref_0.db")
        got = m.get_by_index(ids, as_df=True)
        want = by_hand_read(ref_path, ids, index_col)
        assert len(got) == len(want) == N_READ
        ref = best_of(lambda: by_hand_read(ref_path, ids, index_col), REPEAT)
        ours = best_of(lambda: m.get_by_index(ids), REPEAT)
        report("get_by_index -> Dataset / IN query", f"{N_READ} of {N} ids", ours, ref, target=1.5)
        ours = best_of(lambda: m.get_by_index(ids, as_df=True), REPEAT)
        report("get_by_index as_df / IN query", f"{N_READ} of {N} ids", ours, ref, target=1.5)


def loop_rate(stop):
    """Iterations per second of a plain Python loop until ``stop`` is set (it needs the interpreter lock)."""
    count, t0 = 0, time.perf_counter()
    while not stop.is_set():
        count += 1
    return count / (time.perf_counter() - t0)


def node_writes(folder, run, native, nodes):
    """Seconds to write ``nodes`` (frames) into the table on the writer thread (through the C interface, or the
    `sqlite3` connection) while a Python loop runs, and the loop's rate."""
    m = make_manager(folder, "nodes_%d.db" % run, 20, target=True)
    write = (
        m._write_node_table
        if native
        else (lambda frame, orig: m._write_node_sqlite3(frame.set_index(m.index_col), orig))
    )
    stop, rate = threading.Event(), []
    spinner = threading.Thread(target=lambda: rate.append(loop_rate(stop)))
    spinner.start()
    t0 = time.perf_counter()
    for frame in nodes:
        m._queue(functools.partial(write, frame, None), True)
    m._async_executor.join()
    elapsed = time.perf_counter() - t0
    stop.set()
    spinner.join()
    m.close()
    return elapsed, rate[0]


def compare_node_writes():
    rng = np.random.default_rng(1)
    size = 20_000
    with tempfile.TemporaryDirectory() as folder:
        probe = make_manager(folder, "probe.db", 20, target=True)
        nodes = [
            probe._dataset_to_df(
                np.arange(k * size, (k + 1) * size), rng.standard_normal((size, 20)), rng.integers(0, 2, size)
            )
            for k in range(10)
        ]
        probe.close()
        stop = threading.Event()
        threading.Timer(0.5, stop.set).start()
        alone = loop_rate(stop)
        runs = iter(range(100))
        best = {True: (float("inf"), 0.0), False: (float("inf"), 0.0)}
        for _ in range(REPEAT):  # in turns, so a change of load hits both roads alike
            for native in (True, False):
                best[native] = min(best[native], node_writes(folder, next(runs), native, nodes))
    sizes = f"10 nodes x {size} x 22"
    report("node writes beside a Python thread: C / sqlite3", sizes, best[True][0], best[False][0])
    report(
        "that thread's loop rate: C / sqlite3 road",
        sizes,
        best[True][1] / alone,
        best[False][1] / alone,
        unit="of alone",
    )


def compare_blocks():
    """The rows a 2M-row build stores (ten nodes of 20,000 rows x 22 columns) queued as a build queues them and
    committed, in CPU time: of every thread, held in blocks against inserted into the table (the road before blocks);
    of the threads beside the caller's (the writer's share), held in blocks against one plain write of the same bytes
    to a file (``ndarray.tofile``); then the head coreset's rows (20,000 random identifiers of the 200,000) read back
    by identifier, from blocks against from the table."""
    from veltrane.data.common import Dataset

    rng = np.random.default_rng(3)
    size, k = 20_000, 10
    nodes = [
        Dataset(ind=np.arange(j * size, (j + 1) * size), X=rng.standard_normal((size, 20)), y=rng.integers(0, 2, size))
        for j in range(k)
    ]
    ids = np.sort(rng.choice(size * k, size=size, replace=False))
    with tempfile.TemporaryDirectory() as folder, pinned_blas():
        runs, managers = iter(range(1000)), {}

        def store(blocks):
            m = make_manager(folder, "blocks_%d.db" % next(runs), 20, target=True)
            m.commit()
            t0, c0 = time.process_time(), time.thread_time()
            for j, rows in enumerate(nodes):
                if blocks:
                    m.save_selected_samples_async(rows, None, node_id=j)
                else:  # the same node's rows, inserted into the table
                    m._queue(functools.partial(m._write_node_table, *m._prepare_samples(rows, None, True).args), True)
            m.commit()
            used, caller = time.process_time() - t0, time.thread_time() - c0
            # what the run leaves to its threads (a fold of the table road's log) ends here, not in the next run
            if managers.setdefault(blocks, m) is not m:
                m.close()
            elif m._folder is not None:
                m._folder.settle()
            return used, used - caller

        def plain():
            path = os.path.join(folder, "plain_%d.bin" % next(runs))
            with open(path, "wb") as fh:
                for rows in nodes:
                    rows.ind.tofile(fh)
                    rows.X.tofile(fh)
                    rows.y.tofile(fh)

        best = {True: (float("inf"),) * 2, False: (float("inf"),) * 2}
        ref = float("inf")
        for _ in range(BLOCK_REPEAT):  # in turns, so a change of load hits the three alike
            for blocks in (True, False):
                best[blocks] = min(best[blocks], store(blocks))
            ref = min(ref, best_of(plain, 1, cpu=True))
        sizes = f"{k} nodes x {size} x 22"
        report(
            "node rows stored, CPU of every thread: blocks / table", sizes, best[True][0], best[False][0], unit="s CPU"
        )
        report("node rows stored, the writer's CPU: blocks / table", sizes, best[True][1], best[False][1], unit="s CPU")
        report(
            "node rows stored, the writer's CPU: blocks / one write of the bytes",
            sizes,
            best[True][1],
            float(ref),
            target=2.0,
            unit="s CPU",
        )
        got = managers[True].get_by_index(ids, as_df=True)
        pd.testing.assert_frame_equal(got, managers[False].get_by_index(ids, as_df=True))
        ours = best_of(lambda: managers[True].get_by_index(ids), REPEAT, cpu=True)
        ref = best_of(lambda: managers[False].get_by_index(ids), REPEAT, cpu=True)
        report("rows read by identifier: blocks / table", f"{size} of {size * k} ids", ours, ref, target=1.0)
        for m in managers.values():
            m.close()


def compare_load_check():
    from veltrane._saves.checks import _KINDS, _check_cell_types, _column_kind, _quoted
    from veltrane.data._sql.files import _open_read_only

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "data.db")
        con = sqlite3.connect(path)
        numbers = ["f%d" % j for j in range(8)]
        con.execute(
            'CREATE TABLE "dataset" ("id" INTEGER, %s, "label" TEXT, PRIMARY KEY ("id"))'
            % ", ".join('"%s" REAL' % c for c in numbers)
        )
        con.execute(
            "WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i + 1 < ?) "
            "INSERT INTO \"dataset\" SELECT i, %s, printf('c%%d', i %% 97) FROM r"
            % ", ".join(["random() / 9.2e18"] * len(numbers)),
            (CHECK_ROWS,),
        )
        con.commit()
        con.close()
        con = _open_read_only(path)
        columns = [(row[1], _column_kind(row[2])) for row in con.execute('PRAGMA table_info("dataset")')]
        every_cell = 'SELECT count(*) FROM "dataset" WHERE %s' % " OR ".join(
            "%s IS NULL" % _quoted(name) for name, _ in columns
        )
        by_names = 'SELECT 1 FROM "dataset" WHERE %s LIMIT 1' % " OR ".join(
            "typeof(%s) NOT IN (%s)" % (_quoted(name), ", ".join("'%s'" % t for t in _KINDS[kind]))
            for name, kind in columns
        )
        sizes = f"{CHECK_ROWS} x {len(columns)}"
        with pinned_blas():
            ours, ref = best_of_pair(
                lambda: _check_cell_types(con, "dataset"), lambda: con.execute(every_cell).fetchall(), 5, cpu=True
            )
            report("load: cell check / count(*) reading each cell", sizes, ours, ref, target=3.0)
            ref = best_of(lambda: con.execute('SELECT count(*) FROM "dataset"').fetchall(), 5, cpu=True)
            report("load: cell check / bare count(*)", sizes, ours, ref)
            ref = best_of(lambda: con.execute(by_names).fetchall(), 5, cpu=True)
            report("load: cell check / typeof() names (before)", sizes, ours, ref)
        con.close()


if __name__ == "__main__":
    compare_load_check()
    main()
    compare_blocks()
    if sql_native:
        compare_node_writes()
