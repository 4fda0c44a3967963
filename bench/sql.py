"""Benchmark of the SQLite data manager against pandas and sqlite3 used by hand, in the same run.

Targets (ratio ours/reference, lower is better):
- insert 1e6 rows x 50 float columns through `DataManagerSqlite` (ten frames queued on the writer, then a commit)
  against one ``DataFrame.to_sql`` into SQLite in one transaction, same table layout (identifier as the key):
  ratio <= 1.2;
- read 1e5 random identifiers through the manager against one parameterised ``IN`` query by hand:
  ratio <= 1.5.

Both sides write to files in the same temporary folder in WAL mode. Set ``VELTRANE_BENCH_ROWS`` to shrink the run.
"""

import os
import sqlite3
import tempfile

import numpy as np
import pandas as pd
from _timing import best_of, pinned_blas, report
from veltrane.data.common import DMSchemaSqlite, FeatureField
from veltrane.data.sql import DataManagerSqlite

N = int(os.environ.get("VELTRANE_BENCH_ROWS", 1_000_000))
D = 50
N_READ = min(100_000, N // 10)
FRAMES = 10
REPEAT = 3


def make_manager(folder, name):
    m = DataManagerSqlite(DMSchemaSqlite(db_file=os.path.join(folder, name)))
    m.data_params.features = [FeatureField("f%d" % j) for j in range(D)]
    m.init_from_dataset(np.arange(1), np.zeros((1, D)), None)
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


if __name__ == "__main__":
    main()
