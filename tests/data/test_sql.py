"""SQL and SQLite data managers: tables, rows by identifier, the write queue, save and load."""

import functools
import inspect
import os
import pathlib
import shutil
import sqlite3
import struct
import sys
import threading
import tracemalloc

import numpy as np
import pandas as pd
import pytest

from veltrane.data import sql
from veltrane.data.common import (
    Dataset,
    DMSchemaSql,
    DMSchemaSqlite,
    FeatureField,
    IndexField,
    PropertyField,
    TargetField,
)
from veltrane.data.sql import DataManagerSql, DataManagerSqlite, sqlite_version

TMP_TABLE = "table_[0-9a-f]{32}"


def rows(n, start=0):
    """``n`` rows with identifiers start, start+1, ...: two features derived from the id, a 3-class target."""
    ind = np.arange(start, start + n, dtype=np.int64)
    X = np.column_stack([ind + 0.25, ind * 2.0])
    return Dataset(ind=ind, X=X, y=ind % 3, orig=X * 10, orig_target=ind % 3)


def make_manager(tmp_path, kind="file", save_orig=False, cls=DataManagerSqlite, n_jobs=None):
    schema = DMSchemaSqlite(in_memory=kind == "memory", save_orig=save_orig)
    m = cls(schema, working_directory=tmp_path, n_jobs=n_jobs)
    first = rows(1)
    m.init_from_dataset(first.ind, first.X, first.y)  # describes the dataset table, queues its creation
    m.commit()  # the table is made
    return m


def stored(m, ids=None):
    """The stored rows as a frame sorted by identifier."""
    return m.get_by_index(ids, as_df=True).sort_index()


def table_names(m):
    with m._connection() as con:
        return [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")]


@pytest.fixture(params=["file", "memory"])
def kind(request):
    return request.param


@pytest.fixture
def mgr(tmp_path, kind):
    m = make_manager(tmp_path, kind)
    yield m
    m.close()


# ---------------------------------------------------------------------------------------------------------
# Module settings


@pytest.mark.parametrize(
    "version, library_limit, expected",
    [
        ("3.31.1", 250000, 999),
        ("3.7.17", None, 999),
        ("3.9.2", 250000, 999),
        ("3.32.0", 250000, 100000),
        ("3.45.1", 250000, 100000),
        ("3.45.1", 32766, 32766),  # the library's own limit wins
        ("3.45.1", None, 32766),  # unknown limit: the compiled-in default
        ("3.31.1", 500, 500),
    ],
)
def test_query_variables_limit(version, library_limit, expected):
    assert sql._query_variables_limit(version, library_limit) == expected


def test_class_limits_follow_the_library():
    assert DataManagerSql.MAX_QUERY_VARIABLES_NUMBER is None
    con = sqlite3.connect(":memory:")
    assert DataManagerSqlite.MAX_QUERY_VARIABLES_NUMBER <= con.getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER)
    assert sqlite_version() == sqlite3.sqlite_version == DataManagerSqlite.sql_version()


def test_pandas_sql_helpers_used_are_present():
    """The managers use pandas' SQLite table builder; an upgrade that changes it must fail here first."""
    from pandas.io.sql import SQLiteDatabase, SQLiteTable, pandasSQL_builder

    con = sqlite3.connect(":memory:")
    engine = pandasSQL_builder(con, schema=None)
    assert isinstance(engine, SQLiteDatabase)
    table = SQLiteTable(
        name='we"ird', frame=pd.DataFrame({"a": [1], "b": [1.0]}), pandas_sql_engine=engine, index=False, keys="a"
    )
    assert not table.exists()
    assert table._get_column_names_and_types(table._sql_type_name) == [("a", "INTEGER", False), ("b", "REAL", False)]
    assert table.insert_statement(num_rows=1) == 'INSERT INTO "we""ird" ("a","b") VALUES (?,?)'
    con.execute(sql._create_table_statement(con, 'we"ird', table.frame, "a"))
    assert table.exists()
    engine.drop_table('we"ird')
    assert not table.exists()
    assert "run_transaction" in dir(engine)
    assert list(inspect.signature(SQLiteTable.insert_statement).parameters) == ["self", "num_rows"]


@pytest.mark.parametrize(
    "columns",
    [
        {"i8": np.int8, "i32": np.int32, "i64": np.int64, "u8": np.uint8, "u64": np.uint64, "flag": np.bool_},
        {"f16": np.float16, "f32": np.float32, "f64": np.float64, 3: np.int64},
        {"id": np.int64, "text": object, "when": "datetime64[ns]", "f": np.float64},
    ],
)
@pytest.mark.parametrize("n", [0, 3])
def test_column_types_are_those_pandas_declares(columns, n):
    """A table's columns are declared as pandas declares them, whichever road reads their types: files made before
    and after read alike."""
    from pandas.io.sql import SQLiteTable, pandasSQL_builder

    from veltrane.data._sql.dbapi import _column_types

    frame = pd.DataFrame({c: pd.Series(np.zeros(n), dtype=t) for c, t in columns.items()})
    if n and "text" in frame:
        frame["text"] = ["a", None, "c"]
    con = sqlite3.connect(":memory:")
    table = SQLiteTable(name="t", frame=frame, pandas_sql_engine=pandasSQL_builder(con), index=False)
    assert _column_types(frame, con) == [(n, t) for n, t, _ in table._get_column_names_and_types(table._sql_type_name)]


def test_empty_dataset_frame_has_the_recorded_types(tmp_path):
    """The dataset table's empty frame (from which the table is made) holds each recorded column in the type pandas
    reads its name as: numpy's numbers and the others (text, dates, pandas' own types) alike."""
    from veltrane.data.common import ColumnSchema

    names = [
        "int64",
        "int8",
        "uint32",
        "float32",
        "float64",
        "bool",
        "object",
        "datetime64[ns]",
        "category",
        "string",
        "Int64",
        "boolean",
        "float16",
    ]
    m = make_manager(tmp_path)
    m.dataset_schema.columns = [ColumnSchema(name="c%d" % i, dtype=d) for i, d in enumerate(names)]
    frame = m._empty_dataset_frame()
    assert list(frame.columns) == ["c%d" % i for i in range(len(names))] and len(frame) == 0
    assert list(frame.dtypes) == [pd.Series([], dtype=d).dtype for d in names]
    m.close()


@pytest.mark.parametrize("name", ['a"b', "x; DROP TABLE t; --", "plain", 7])
def test_quote_identifier_matches_pandas(name):
    from pandas.io.sql import _get_valid_sqlite_name

    assert sql._quote_identifier(name) == _get_valid_sqlite_name(name)


@pytest.mark.parametrize("name", ["", "a\x00b"])
def test_quote_identifier_refuses(name):
    with pytest.raises(ValueError):
        sql._quote_identifier(name)


# ---------------------------------------------------------------------------------------------------------
# DataManagerSql


class _RecordingSql(DataManagerSql):
    def create_table_from_df(self, table_name, df, keys=None):
        self.created = (table_name, df, keys)


def test_sql_manager_construction_and_not_supported_writes(tmp_path):
    c = object()
    m = _RecordingSql(DMSchemaSql(), connector=c, working_directory=tmp_path)
    assert m.connector is c and m._get_connection() is c
    assert m.working_directory == tmp_path
    assert _RecordingSql().connector is None
    with pytest.raises(NotImplementedError):
        m.add("t", pd.DataFrame())
    with pytest.raises(NotImplementedError):
        m.update_data("t", pd.DataFrame())
    with pytest.raises(TypeError):
        m.add("t")
    with pytest.raises(NotImplementedError):
        m._remove_nodes([1])
    m._remove([1])
    assert m._get_removed().size == 0


def test_prepare_schema_passes_typed_empty_frame_and_key():
    m = _RecordingSql()
    first = rows(1)
    m.init_from_dataset(first.ind, first.X, first.y)
    name, df, keys = m.created
    assert name == m.table_name and keys == m.index_col and len(df) == 0
    assert [(c, str(t)) for c, t in df.dtypes.items()] == [
        (c.name, str(np.dtype(c.dtype))) for c in m.dataset_schema.columns
    ]


class _Closing:
    def __init__(self, error):
        self.error = error

    def close(self):
        raise self.error


def test_close_reports_errors_as_warnings_but_lets_interrupts_through():
    m = _RecordingSql(connector=_Closing(OSError("gone")))
    with pytest.warns(UserWarning, match="^Error closing sql connection: gone$"):
        assert m._close() is None
    with pytest.raises(KeyboardInterrupt):
        _RecordingSql(connector=_Closing(KeyboardInterrupt()))._close()
    _RecordingSql()._close()  # no connector: nothing to do


@pytest.mark.parametrize(
    "limit, n, sizes, padded",
    [
        (999, 999, [999], [999]),
        (999, 1000, [500, 500], [512, 512]),
        (999, 2500, [834, 833, 833], [999] * 3),
        (999, 0, [0], [0]),
        (None, 5000, [5000], [8192]),
        (999, 3, [3], [16]),
    ],
)
def test_query_params_to_chunks(limit, n, sizes, padded):
    m = _RecordingSql()
    m.MAX_QUERY_VARIABLES_NUMBER = limit
    chunks = m._query_params_to_chunks(list(range(n)))
    assert [len(c) for c in chunks] == padded
    # each chunk holds its share of the identifiers in order, then repeats of its last one
    starts = np.cumsum([0] + sizes)
    for chunk, a, b in zip(chunks, starts, starts[1:]):
        assert chunk[: b - a].tolist() == list(range(a, b))
        assert set(chunk[b - a :].tolist()) <= {b - 1}


def test_reads_and_writes_of_any_count_of_rows_use_a_few_statement_texts(tmp_path, monkeypatch, kind):
    """A connection caches a prepared statement per text: one text per count of ids read or rows written would
    keep up to a hundred statements of up to the limit's parameters each."""
    texts = []
    connect = sqlite3.connect

    class RecordingCursor(sqlite3.Cursor):
        def execute(self, sql, *params):
            texts.append(sql)
            return super().execute(sql, *params)

    def recording_connect(*args, factory=sqlite3.Connection, **kwargs):
        class Recording(factory):
            def execute(self, sql, *params):
                texts.append(sql)
                return super().execute(sql, *params)

            def executemany(self, sql, *params):
                texts.append(sql)
                return super().executemany(sql, *params)

            def cursor(self, factory=RecordingCursor):
                return super().cursor(factory)

        return connect(*args, factory=Recording, **kwargs)

    monkeypatch.setattr(sqlite3, "connect", recording_connect)
    m = make_manager(tmp_path, kind)
    m.MAX_QUERY_VARIABLES_NUMBER = 999
    start = 0
    for n in range(1, 41):  # writes of 1..40 rows
        m.add(m.table_name, frame_of(m, rows(n, start)))
        start += n
    for n in range(1, 821, 13):  # reads of as many ids
        got = m.get_by_index(np.arange(n))
        assert sorted(got.ind.tolist()) == list(range(n))
    inserts = {t for t in texts if t.startswith("INSERT OR IGNORE")}
    reads = {t for t in texts if " IN (?" in t}
    assert 1 <= len(inserts) <= 6  # statements of 32, 16, ..., 1 rows
    # lists of 16, 32, ..., 512 ids and of the limit's 999 (a file's numeric rows are read through the C interface)
    assert (kind == "file" or 1 <= len(reads)) and len(reads) <= 7


# ---------------------------------------------------------------------------------------------------------
# Storing and reading rows


def test_selected_rows_keep_dataset_order_and_ignore_unknown_ids(mgr):
    ds = rows(10)
    mgr.save_selected_samples(ds, np.array([7, 2, 2, 99, 4]), node_id=1)
    df = stored(mgr)
    assert df.index.tolist() == [2, 4, 7]
    np.testing.assert_array_equal(df[["f0", "f1"]].to_numpy(), ds.X[[2, 4, 7]])
    assert mgr.get_by_nodes([1]).ind.tolist() == [2, 4, 7]


def test_all_rows_without_indices_and_nothing_with_empty_indices(mgr):
    mgr.save_selected_samples(rows(5), np.array([], dtype=np.int64), node_id=1)
    assert len(stored(mgr)) == 0
    mgr.save_selected_samples(rows(5)._replace(y=None), None, node_id=2)
    out = mgr.get_by_index([0, 1, 2, 3, 4])
    assert sorted(out.ind.tolist()) == [0, 1, 2, 3, 4]


def test_reads_by_identifier_across_chunks(mgr):
    mgr.save_selected_samples(rows(50), None, node_id=0)
    mgr.MAX_QUERY_VARIABLES_NUMBER = 7
    ids = np.array([49, 3, 3, 20, 31, 0, 11, 12, 13, 44, 45, 46, 100])
    got = mgr.get_by_index(ids)
    assert sorted(got.ind.tolist()) == [0, 3, 11, 12, 13, 20, 31, 44, 45, 46, 49]
    np.testing.assert_array_equal(got.X[:, 0], got.ind + 0.25)
    assert len(stored(mgr, [])) == 0
    assert stored(mgr).index.tolist() == list(range(50))


def test_skipped_duplicate_rows_are_counted(mgr):
    mgr.save_selected_samples(rows(5), None, node_id=0)
    mgr.save_selected_samples(rows(5, start=3), None, node_id=1)  # 3 and 4 are stored already
    assert stored(mgr).index.tolist() == list(range(8))
    assert mgr.n_skipped_rows == 2


def test_original_rows_round_trip_and_are_not_stored_twice(tmp_path, kind):
    m = make_manager(tmp_path, kind, save_orig=True)
    m.MAX_QUERY_VARIABLES_NUMBER = 4
    m.save_selected_samples(rows(6), np.array([1, 3, 5]), node_id=0)
    m.save_selected_samples(rows(6), None, node_id=-1)  # the buffer: 1, 3, 5 again
    orig = m.get_orig_by_index(np.arange(6), with_index=True)
    id_col = m.data_schema.index_col
    assert sorted(orig[id_col].tolist()) == list(range(6))
    orig = orig.sort_values(id_col)
    np.testing.assert_array_equal(orig.iloc[:, :2].to_numpy(), rows(6).orig)
    without = m.get_orig_by_index([5, 0])
    assert id_col not in without.columns and len(without) == 2
    assert len(m.get_orig_by_index(None)) == 6


@pytest.mark.parametrize("bad", [None])
def test_read_data_checks_chunk_size(mgr, bad):
    with pytest.raises(TypeError, match="Argument 'chunk_size' has incorrect type"):
        mgr._read_data(bad)


def test_read_data_streams_chunks_with_an_optional_condition(mgr):
    mgr.save_selected_samples(rows(25), None, node_id=0)
    chunks = list(mgr.read_data(10))
    assert [len(c.ind) for c in chunks] == [10, 10, 5]
    assert sorted(np.concatenate([c.ind for c in chunks]).tolist()) == list(range(25))
    assert [len(c.ind) for c in mgr.read_data(10, "")] == [10, 10, 5]
    picked = list(mgr.read_data(100, '"f0" > 20'))
    assert picked[0].ind.tolist() == [20, 21, 22, 23, 24]
    with pytest.raises(TypeError, match="Argument 'condition'"):
        mgr._read_data(10, 5)


def test_read_data_consumer_may_write_between_chunks(mgr):
    mgr.save_selected_samples(rows(20), None, node_id=0)
    n = 0
    for chunk in mgr._read_data(5):
        mgr.add(mgr.table_name, mgr.dataset_to_df(chunk.ind + 1000, chunk.X, chunk.y).set_index(mgr.index_col))
        n += len(chunk.ind)
    assert n == 20 and len(stored(mgr)) == 40


def test_read_data_holds_one_frame_at_a_time(mgr):
    mgr.save_selected_samples(rows(60_000), None, node_id=0)
    mgr.commit()
    tracemalloc.start()
    try:
        first = next(iter(mgr._read_data(1000)))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert first.ind.tolist() == list(range(1000))
    assert peak < 1_000_000  # the whole table takes several MB


def test_read_data_pages_negative_ids_and_stops_at_the_rows_it_found(mgr):
    assert [len(c.ind) for c in mgr._read_data(2)] == [0]  # an empty table: one empty chunk
    X = np.arange(8.0).reshape(4, 2)
    mgr.add(mgr.table_name, mgr.dataset_to_df(np.array([9, -5, 3, -2]), X, np.zeros(4)).set_index(mgr.index_col))
    chunks = [c.ind.tolist() for c in mgr._read_data(2)]
    assert len(chunks) == 2 and sorted(chunks[0] + chunks[1]) == [-5, -2, 3, 9]
    assert [c.ind.tolist() for c in mgr._read_data(2, '"f0" > 100')] == [[]]


# ---------------------------------------------------------------------------------------------------------
# Connections and tables


def test_in_memory_manager_shares_one_connection(tmp_path):
    m = make_manager(tmp_path, "memory")
    assert m.connector is m._get_connection() is m._connector
    other = m._connect()
    assert other is not m._connector
    assert other.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] == 0
    assert not list(tmp_path.iterdir())


def test_file_manager_opens_a_connection_per_operation(tmp_path):
    schema = DMSchemaSqlite(db_file=str(tmp_path / "a" / "b" / "rows.db"))
    m = DataManagerSqlite(schema)
    c1, c2 = m._get_connection(), m._get_connection()
    assert c1 is not c2
    assert (tmp_path / "a" / "b" / "rows.db").is_file()
    assert c1.execute("PRAGMA journal_mode").fetchone()[0] == "wal"


def test_no_database_configured_fails_at_first_connection():
    m = DataManagerSqlite(DMSchemaSqlite())
    for op in (m._get_connection, lambda: m.connector, lambda: m.exists("t")):
        with pytest.raises(
            RuntimeError, match="^Cannot connect to database. Either in_memory or db_file are required$"
        ):
            op()


@pytest.mark.parametrize(
    "value, expected", [(None, None), ("", None), (pathlib.Path("/x/y.db"), "/x/y.db"), ("z.db", "z.db")]
)
def test_db_file_setter(value, expected):
    m = DataManagerSqlite(DMSchemaSqlite())
    m.db_file = value
    assert m.db_file == expected and m.schema.db_file == expected


def test_exists_and_create_table_replaces_a_table(mgr):
    mgr.save_selected_samples(rows(3), None, node_id=0)
    assert mgr.exists(mgr.table_name) and not mgr.exists("missing")
    with mgr._connection() as con:
        con.execute('CREATE VIEW "v" AS SELECT 1')
    assert not mgr.exists("v")
    mgr._prepare_schema()
    assert len(stored(mgr)) == 0
    with mgr._connection() as con:
        info = con.execute('PRAGMA table_info("%s")' % mgr.table_name).fetchall()
    assert [r[1] for r in info if r[5]] == [mgr.index_col]  # the identifier is the key


@pytest.mark.parametrize("name", ["it's", 'say "hi"', "x; DROP TABLE t; --", "a--b"])
def test_hostile_table_and_column_names_are_plain_names(tmp_path, kind, name):
    m = DataManagerSqlite(DMSchemaSqlite(in_memory=kind == "memory"), working_directory=tmp_path)
    m.data_params.features = [FeatureField(name + "_f")]
    m.data_params.target = TargetField(name + "_y")
    m.data_params.index = IndexField(name + "_id")
    m.dataset_schema.table_name = name
    first = rows(1)
    m.init_from_dataset(first.ind, first.X[:, :1], first.y)
    ds = rows(5)._replace(X=rows(5).X[:, :1])
    m.save_selected_samples(ds, None, node_id=0)
    assert m.exists(name)
    df = stored(m, [0, 4])
    assert df.columns.tolist() == [name + "_f", name + "_y"] and df.index.name == name + "_id"
    m.replace([4], y=np.array([9]))
    assert stored(m, [4])[name + "_y"].tolist() == [9]
    assert sorted(table_names(m)) == [name]


# ---------------------------------------------------------------------------------------------------------
# Replacing rows


def test_update_data_is_an_upsert_matching_columns_by_name(mgr):
    mgr.save_selected_samples(rows(4), None, node_id=0)
    frame = pd.DataFrame({"target": [7, 8], "f1": [-1.0, -2.0], "f0": [-3.0, -4.0], "index_column": [1, 10]})
    mgr.update_data(mgr.table_name, frame)
    df = stored(mgr)
    assert df.index.tolist() == [0, 1, 2, 3, 10]
    assert df.loc[1].tolist() == [-3.0, -1.0, 7] and df.loc[10].tolist() == [-4.0, -2.0, 8]
    assert df.loc[2].tolist() == [2.25, 4.0, 2]
    mgr.update_data(mgr.table_name, frame.iloc[:0])
    assert len(stored(mgr)) == 5
    assert table_names(mgr) == [mgr.table_name]


def test_failed_update_changes_nothing(mgr):
    mgr.save_selected_samples(rows(4), None, node_id=0)
    before = stored(mgr)
    twice = pd.DataFrame({"index_column": [1, 1], "f0": [0.0, 0.0], "f1": [0.0, 0.0], "target": [0, 0]})
    with pytest.raises(sqlite3.IntegrityError):
        mgr.update_data(mgr.table_name, twice)
    pd.testing.assert_frame_equal(stored(mgr), before)
    assert table_names(mgr) == [mgr.table_name]
    extra = pd.DataFrame({"index_column": [1], "nope": [0.0]})
    with pytest.raises(sqlite3.OperationalError):
        mgr.update_data(mgr.table_name, extra)
    pd.testing.assert_frame_equal(stored(mgr), before)
    assert table_names(mgr) == [mgr.table_name]


def test_replace_targets_follow_their_identifiers(mgr):
    mgr.save_selected_samples(rows(6), None, node_id=0)
    mgr.replace(np.array([5, 1, 3]), y=np.array([50, 10, 30]))
    df = stored(mgr)
    assert df["target"].tolist() == [0, 10, 2, 30, 1, 50]
    np.testing.assert_array_equal(df[["f0", "f1"]].to_numpy(), rows(6).X)
    mgr.replace(np.array([4, 0]), X=np.array([[1.0, 2.0], [3.0, 4.0]]))
    df = stored(mgr)
    assert df.loc[4, ["f0", "f1"]].tolist() == [1.0, 2.0] and df.loc[0, ["f0", "f1"]].tolist() == [3.0, 4.0]
    before = stored(mgr)
    mgr.replace(np.array([2, 3]))
    pd.testing.assert_frame_equal(stored(mgr), before)


def test_replace_keeps_props_with_their_rows(tmp_path):
    m = DataManagerSqlite(DMSchemaSqlite(in_memory=True), working_directory=tmp_path)
    m.data_params.properties = [PropertyField("p", "int64")]
    first = rows(1)
    m.init_from_dataset(first.ind, first.X, first.y)
    ds = rows(4)._replace(props=np.array([100, 101, 102, 103]))
    m.save_selected_samples(ds, None, node_id=0)
    m.replace(np.array([3, 0]), y=np.array([33, 0]))
    df = stored(m)
    assert df["p"].tolist() == [100, 101, 102, 103] and df["target"].tolist() == [0, 1, 2, 33]


# ---------------------------------------------------------------------------------------------------------
# Rows marked removed


def test_rows_marked_removed_are_left_out_of_reads_and_kept_in_a_save(tmp_path, kind):
    m = make_manager(tmp_path / "work", kind)
    m.save_selected_samples(rows(6), None, node_id=0)
    for name in ("before", "after"):
        (tmp_path / name).mkdir()
    before = m.save(str(tmp_path / "before"))  # a database that has never had a row removed
    m.remove(np.array([4, 1]))
    m.remove([1])
    assert sorted(m.get_removed()) == [1, 4]
    assert stored(m).index.tolist() == [0, 2, 3, 5]
    assert sorted(m.get_by_index([1, 2], with_removed=True).ind) == [1, 2]
    assert sorted(m.get_by_nodes([0]).ind) == [0, 2, 3, 5]
    assert sorted(np.concatenate([c.ind for c in m.read_data(chunk_size=4)])) == [0, 2, 3, 5]
    m.replace(np.array([4]), y=np.array([40]))  # a row marked removed is still stored
    assert m.get_by_index([4], with_removed=True).y.tolist() == [40]
    after = m.save(str(tmp_path / "after"))
    for name, params, removed in (("before", before, []), ("after", after, [1, 4])):
        loaded = DataManagerSqlite.load(
            DMSchemaSqlite(**params), working_directory=tmp_path / ("wd_" + name), load_dir=tmp_path / name
        )
        assert sorted(loaded.get_removed()) == removed
        assert sorted(stored(loaded).index) == sorted(set(range(6)) - set(removed))
    m.create_table_from_df(m.table_name, m._empty_dataset_frame(), keys=m.index_col)
    assert len(m.get_removed()) == 0  # a dataset table made afresh has no row marked removed


def test_a_removal_rolled_back_leaves_no_mark(mgr):
    mgr.save_selected_samples(rows(3), None, node_id=0)
    with pytest.raises(KeyError):
        with mgr._transaction():
            mgr.remove([2])
            assert mgr.get_removed().tolist() == [2]  # seen inside the transaction
            raise KeyError("undo")
    assert len(mgr.get_removed()) == 0
    assert stored(mgr).index.tolist() == [0, 1, 2]


# ---------------------------------------------------------------------------------------------------------
# The write queue


def frame_of(m, ds):
    return m.dataset_to_df(ds.ind, ds.X, ds.y).set_index(m.index_col)


@pytest.mark.parametrize("save_orig", [False, True])
def test_a_buffer_writes_its_new_rows_and_rows_no_node_names_are_released(tmp_path, kind, save_orig, monkeypatch):
    m = make_manager(tmp_path, kind, save_orig=save_orig)
    written = []
    prepare = m._prepare_samples
    monkeypatch.setattr(m, "_prepare_samples", lambda d, *a, **k: written.append(list(d.ind)) or prepare(d, *a, **k))
    m.save_selected_samples_async(rows(6), None, "buffer", is_buffer=True)
    m.save_selected_samples_async(rows(8), None, "buffer", is_buffer=True)  # the buffer grew by two rows
    m.save_selected_samples_async(rows(2, start=2), None, "leaf")  # cut from the buffer: keeps ids 2 and 3
    m.save_selected_samples_async(rows(3, start=7), None, "leaf-2")  # cut from the buffer and two new rows
    m.save_selected_samples_async(rows(1, start=7), None, "buffer", is_buffer=True)  # what is left: stored
    m.release_rows(np.arange(8))
    assert written == [list(range(6)), [6, 7], [8, 9]]  # a leaf writes only the rows no buffer held
    assert stored(m).index.tolist() == [2, 3, 7, 8, 9]
    if save_orig:
        assert sorted(m.get_orig_by_index(None, with_index=True)[m.schema.data_schema.index_col]) == [2, 3, 7, 8, 9]
    m.release_rows([7], "buffer")  # the buffer node goes with its last row: leaf-2 names it
    assert stored(m).index.tolist() == [2, 3, 7, 8, 9] and "buffer" not in m._node_index
    assert stored(m, [2, 7, 9])["f0"].tolist() == [2.25, 7.25, 9.25]
    m.close()


def test_an_undone_leaf_cut_from_the_buffer_leaves_the_buffers_rows(tmp_path):
    """A leaf whose rows the buffer held writes none; undone, it is named among the nodes written and no row goes."""
    m = make_manager(tmp_path)
    m.save_selected_samples_async(rows(6), None, "buffer", is_buffer=True)
    m.begin_change()
    m.save_selected_samples_async(rows(3, start=1), None, "leaf")
    m.save_selected_samples_async(rows(2, start=4), None, "leaf-2")
    assert m.undo_change() == {"leaf", "leaf-2"}
    assert stored(m).index.tolist() == list(range(6)) and set(m._node_index) == {"buffer"}
    m.close()


def test_add_waits_unless_async_mode(mgr):
    mgr.add(mgr.table_name, frame_of(mgr, rows(3)))
    with mgr._connection() as con:  # straight to the database: no wait for the queue
        assert con.execute('SELECT count(*) FROM "%s"' % mgr.table_name).fetchone()[0] == 3
    mgr.add(mgr.table_name, frame_of(mgr, rows(3, start=3)), async_mode=True)
    assert stored(mgr).index.tolist() == list(range(6))  # reads wait for queued writes


@pytest.mark.parametrize("end", ["commit", "settle"])  # the end of a build, of a partial build
def test_failed_queued_write_is_raised_once_at_commit(mgr, end):
    bad = frame_of(mgr, rows(2)).rename(columns={"f0": "nope"})
    mgr.add(mgr.table_name, bad, async_mode=True)
    with pytest.raises(sqlite3.OperationalError, match="nope"):
        getattr(mgr, end)()
    mgr.commit()  # raised once
    mgr.add(mgr.table_name, frame_of(mgr, rows(2)))
    mgr.close()
    mgr.add(mgr.table_name, frame_of(mgr, rows(2, start=2)))  # a closed manager still writes
    assert stored(mgr).index.tolist() == [0, 1, 2, 3]


def test_every_failed_write_is_kept_in_the_raised_chain(mgr):
    gate = threading.Event()
    mgr._async_executor.submit(gate.wait)  # both writes are queued before either fails
    mgr.add(mgr.table_name, frame_of(mgr, rows(2)).rename(columns={"f0": "first"}), async_mode=True)
    mgr.add(mgr.table_name, frame_of(mgr, rows(2)).rename(columns={"f0": "second"}), async_mode=True)
    gate.set()
    with pytest.raises(sqlite3.OperationalError, match="second") as info:
        mgr.commit()
    assert "first" in str(info.value.__context__)


def test_no_new_write_while_a_failed_one_is_pending(mgr):
    mgr.add(mgr.table_name, frame_of(mgr, rows(2)).rename(columns={"f0": "nope"}), async_mode=True)
    mgr._async_executor.join()
    with pytest.raises(sqlite3.OperationalError, match="nope"):
        mgr.add(mgr.table_name, frame_of(mgr, rows(2, start=5)), async_mode=True)
    mgr.commit()
    assert len(stored(mgr)) == 0  # the refused frame was not queued
    mgr.add(mgr.table_name, frame_of(mgr, rows(2, start=5)), async_mode=True)
    assert stored(mgr).index.tolist() == [5, 6]


@pytest.mark.parametrize("failing", [0, 1, None])
def test_a_failed_write_of_a_deferred_change_is_written_again_and_never_undone(mgr, failing):
    """Changes ended before their writes are stored: a failed write is written again when they settle; failing
    again, its error names the change (counted from 1) that queued it, and nothing is undone."""
    gate = threading.Event()
    mgr._async_executor.submit(gate.wait)  # every write is still queued when the changes end
    for k in range(2):
        mgr.begin_change()
        frame = frame_of(mgr, rows(2, start=10 * k))
        mgr.add(mgr.table_name, frame.rename(columns={"f0": "nope"}) if k == failing else frame, async_mode=True)
        mgr.defer_change(state=k)
    assert mgr.writes_pending()
    gate.set()
    mgr._async_executor.join()
    if failing is None:
        mgr.settle_deferred()
        assert not mgr.has_deferred() and stored(mgr).index.tolist() == [0, 1, 10, 11]
        return
    for _ in range(2):  # kept, and written again at every try
        with pytest.raises(sqlite3.OperationalError, match=r"calls %d of this service, 2 rows.*nope" % (failing + 1)):
            mgr.settle_deferred()
        assert mgr.has_deferred()
    kept = 10 * (1 - failing)
    assert stored(mgr).index.tolist() == [kept, kept + 1]


def test_synchronous_add_after_a_failed_queued_write_is_refused(mgr):
    gate = threading.Event()
    mgr._async_executor.submit(gate.wait)  # the bad write has not run yet when the next add comes
    mgr.add(mgr.table_name, frame_of(mgr, rows(2)).rename(columns={"f0": "nope"}), async_mode=True)
    threading.Timer(0.2, gate.set).start()
    with pytest.raises(sqlite3.OperationalError, match="nope.*this frame was not stored"):
        mgr.add(mgr.table_name, frame_of(mgr, rows(2, start=5)))
    mgr.commit()
    assert len(stored(mgr)) == 0
    mgr.add(mgr.table_name, frame_of(mgr, rows(2, start=5)))
    assert stored(mgr).index.tolist() == [5, 6]


def test_writer_failing_mid_queue_commits_no_half_frame(tmp_path, kind):
    """Ten frames queued, the sixth fails half-way through its rows: it leaves nothing, the others are
    whole, the error reaches the caller and the manager keeps working."""
    m = make_manager(tmp_path, kind)
    frames = [frame_of(m, rows(100, start=100 * k)) for k in range(10)]
    bad = frames[5].reset_index()
    bad[m.index_col] = bad[m.index_col].astype(object)
    bad.loc[50, m.index_col] = "not an id"  # the integer key refuses it at row 50
    frames[5] = bad.set_index(m.index_col)
    for f in frames:
        m.add(m.table_name, f, async_mode=True)
    with pytest.raises(sqlite3.IntegrityError):
        m.commit()
    ids = stored(m).index.to_numpy()
    expected = [i for k in range(10) if k != 5 for i in range(100 * k, 100 * k + 100)]
    assert ids.tolist() == expected
    m.add(m.table_name, frame_of(m, rows(100, start=500)))
    assert len(stored(m)) == 1000


def test_queued_frame_is_copied(tmp_path):
    m = make_manager(tmp_path, "memory")
    frame = frame_of(m, rows(3))
    with m.tran_lock:  # the writer waits for the shared connection
        m.add(m.table_name, frame, async_mode=True)
        frame["f0"] = -1.0
    assert stored(m)["f0"].tolist() == [0.25, 1.25, 2.25]


def test_inline_writes_without_async_save(tmp_path, kind):
    class Inline(DataManagerSqlite):
        async_save = False

    m = make_manager(tmp_path, kind, cls=Inline)
    assert m._async_executor is None
    m.add(m.table_name, frame_of(m, rows(3)), async_mode=True)
    with pytest.raises(sqlite3.OperationalError):
        m.add(m.table_name, frame_of(m, rows(1, start=9)).rename(columns={"f0": "x"}))
    m.commit()
    m.close()
    assert stored(m).index.tolist() == [0, 1, 2]


def test_readers_and_the_writer_run_together_without_losing_rows(tmp_path, kind):
    m = make_manager(tmp_path, kind)
    n_frames, size = 40, 50
    errors, stop = [], threading.Event()

    def reader():
        try:
            while not stop.is_set():
                got = m._get_by_index(None, as_df=True)
                assert len(got) % size == 0, "a frame was visible in part"
                np.testing.assert_array_equal(got["f0"].to_numpy(), got.index.to_numpy() + 0.25)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(8)]
    for t in threads:
        t.start()
    for k in range(n_frames):
        m.add(m.table_name, frame_of(m, rows(size, start=k * size)), async_mode=True)
    m.commit()
    stop.set()
    for t in threads:
        t.join()
    assert not errors, errors[0]
    assert stored(m).index.tolist() == list(range(n_frames * size))


def test_concurrent_node_writers_keep_every_row(tmp_path, kind):
    """Four threads save nodes as leaf workers do (some narrowed to selected rows, original rows included):
    every row and every original row is stored once, with its own values."""
    m = make_manager(tmp_path, kind, save_orig=True)
    n_nodes, size = 12, 700  # 700 rows: several many-row statements and a remainder
    errors = []

    def worker(w):
        try:
            for k in range(n_nodes):
                start = (w * n_nodes + k) * size
                ds = rows(size, start=start)
                m.save_selected_samples_async(ds, None if k % 3 else ds.ind[::2], node_id=start)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    m.commit()
    assert not errors, errors[0]
    expected = [
        i
        for node in range(4 * n_nodes)
        for i in range(node * size, (node + 1) * size)
        if (node % n_nodes) % 3 or i % 2 == 0
    ]
    got = stored(m)
    assert got.index.tolist() == expected
    np.testing.assert_array_equal(got["f0"].to_numpy(), got.index.to_numpy() + 0.25)
    orig = m.get_orig_by_index(None, with_index=True).sort_values(m.data_schema.index_col)
    assert orig[m.data_schema.index_col].tolist() == expected
    np.testing.assert_array_equal(orig.iloc[:, 0].to_numpy(), (np.array(expected) + 0.25) * 10)


def refuse_the_sqlite3_road(*args):
    raise AssertionError("the node took the sqlite3 road")


def queue_frame(m, ds, node_id=None):
    """Queue the rows of ``ds`` as a node's frame (not its arrays): a frame goes into the table."""
    m._queue(functools.partial(m._write_node, m.dataset_to_df(ds.ind, ds.X, ds.y), None), True)


@pytest.fixture(params=["blocks", "table"])
def road(request):
    """How a manager keeps a node's rows, by what they are: the arrays of numbers of a node go to a block, a frame
    into the table. Returns the function that queues a node (manager, rows, node id)."""
    if request.param == "table":
        return queue_frame
    return lambda m, ds, node_id: m.save_selected_samples_async(ds, None, node_id=node_id)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the loaded libraries are read from /proc")
def test_native_writes_use_the_one_sqlite_library_loaded():
    """The writer finds SQLite's C interface in the library `sqlite3` loaded, and no second copy is loaded."""
    assert sql._NATIVE

    def sqlite_libraries():
        with open("/proc/self/maps") as fh:
            return {line.split()[-1] for line in fh if "libsqlite3" in line}

    before = sqlite_libraries()
    sql._NativeWriter(":memory:", 1.0, 999).close()
    assert sqlite_libraries() == before and len(before) <= 1


def test_queued_node_writes_are_durable_after_commit(tmp_path, monkeypatch):
    """Queued node writes into the tables share the writer's connections; commit releases them, so every row is
    folded from the WAL into the database file, and writes queued after the commit are stored as well."""
    m = make_manager(tmp_path)
    if sql._NATIVE:
        monkeypatch.setattr(DataManagerSqlite, "_write_node_sqlite3", refuse_the_sqlite3_road)
    for k in range(6):
        queue_frame(m, rows(700, start=700 * k))
    m.commit()
    assert not os.path.exists(m.db_file + "-wal")
    con = sql._open_read_only(m.db_file)
    assert con.execute('SELECT count(*), sum("f0") FROM "%s"' % m.table_name).fetchone() == (
        4200,
        sum(i + 0.25 for i in range(4200)),
    )
    con.close()
    m.save_selected_samples_async(rows(5, start=4200), None, node_id=6)
    m.commit()
    assert len(stored(m)) == 4205


@pytest.mark.parametrize(
    "y",
    [
        np.array([2, 0, 1, 2, 0, 1, 2, 0, 1]),
        np.array([0.5, -0.0, np.nan, np.inf, 1e308, -5e-324, 3.0, 4.0, 5.0]),
        np.array([1, 0, 1, 1, 0, 1, 0, 0, 1], dtype=np.int8),
    ],
    ids=["int64", "float64", "int8"],
)
def test_queued_nodes_store_the_rows_of_their_frame(tmp_path, monkeypatch, y):
    """A queued node of numbers stores, kept in a block (then folded into the table) or inserted into the table,
    bit for bit the rows its frame holds, from the features' columns as views of the given rows (strided here) and
    the rows picked by identifiers given out of order. A frame is made only for the `sqlite3` connection."""
    wide = np.asfortranarray(np.arange(36, dtype=np.float64).reshape(9, 4) * -0.5)  # -0.0 in the first row
    ind = np.array([1, 3, 6, 8, 12, 17, 25, 30, 40], dtype=np.int64)
    node = Dataset(ind=ind, X=wide[:, 1::2], y=y)
    picked = np.array([30, 3, 25, 6, 40])
    made = []
    to_df = DataManagerSqlite._dataset_to_df
    monkeypatch.setattr(DataManagerSqlite, "_dataset_to_df", lambda self, *a: made.append(1) or to_df(self, *a))
    cells = {}
    for side in ("blocks", "table"):
        m = make_manager(tmp_path / side)
        made.clear()
        if side == "blocks":
            m.save_selected_samples_async(node, picked, node_id=0)
        else:  # the picked rows' frame, bound into the table
            at = np.searchsorted(ind, picked)
            m._queue(lambda m=m, at=at: m._write_node(m.dataset_to_df(ind[at], wide[at][:, 1::2], y[at]), None), False)
        m.commit()
        if side == "blocks":  # a block where every column is of the table's type: a float target is not
            assert (m._blocks is not None and len(m._blocks) == 1) == (y.dtype.kind in "biu") and not made
        m.close()
        cells[side] = _typed_cells(m.db_file, m.table_name)
    assert cells["blocks"] == cells["table"]
    assert sorted(c[0][1] for c in cells["blocks"]) == sorted(picked.tolist())


def page_size_of(path):
    con = sql._open_read_only(path)
    try:
        return con.execute("PRAGMA page_size").fetchone()[0]
    finally:
        con.close()


def test_new_database_files_get_the_managers_page_size_and_older_files_keep_theirs(tmp_path, road, monkeypatch):
    """A database file the manager makes has pages of `page_size` bytes; a file made with other pages keeps them
    (a manager made on it again, its rows kept either way) and every row is stored and read back."""
    m = make_manager(tmp_path / "new")
    road(m, rows(300), 0)
    m.commit()
    assert page_size_of(m.db_file) == DataManagerSqlite.page_size != 4096
    m.close()
    with monkeypatch.context() as patch:
        patch.setattr(DataManagerSqlite, "page_size", 4096)
        old = make_manager(tmp_path / "old")
        old.close()
    m = make_manager(tmp_path / "old")
    assert m.db_file == old.db_file
    road(m, rows(300), 0)
    road(m, rows(300, start=300), 1)
    m.commit()
    assert page_size_of(m.db_file) == 4096 and not os.path.exists(m.db_file + "-wal")
    assert stored(m).index.tolist() == list(range(600))
    m.close()


def test_dataset_table_is_made_on_the_writer_while_the_caller_goes_on(tmp_path, monkeypatch):
    """A database file's dataset table is made by the writer thread: describing the table returns before it is
    made, and the rows of a node queued meanwhile are stored once the table is made."""
    made_on, gate = [], threading.Event()
    create = DataManagerSqlite._create_table

    def slow_create(self, *args):
        made_on.append(threading.current_thread())
        gate.wait(10)
        create(self, *args)

    monkeypatch.setattr(DataManagerSqlite, "_create_table", slow_create)
    m = DataManagerSqlite(DMSchemaSqlite(), working_directory=tmp_path, n_jobs=2)
    first = rows(1)
    m.init_from_dataset(first.ind, first.X, first.y)
    returned_first = not gate.is_set()
    m.save_selected_samples_async(rows(5), None, node_id=0)
    gate.set()
    m.commit()
    assert returned_first and made_on and made_on[0] is not threading.current_thread()
    assert not os.path.exists(m.db_file + "-wal")
    assert stored(m).index.tolist() == list(range(5))
    m.close()


def test_failed_creation_of_the_dataset_table_is_raised_by_commit(tmp_path, monkeypatch):
    def refuse(self, *args):
        raise sqlite3.OperationalError("disk I/O error")

    monkeypatch.setattr(DataManagerSqlite, "_create_table", refuse)
    m = DataManagerSqlite(DMSchemaSqlite(), working_directory=tmp_path)
    first = rows(1)
    m.init_from_dataset(first.ind, first.X, first.y)
    with pytest.raises(sqlite3.OperationalError, match="disk I/O error"):
        m.commit()
    assert m._tables_pending == 0


@pytest.mark.parametrize("fold_bytes, folded", [(1, 4200), (1 << 40, 0)])
def test_log_is_folded_into_the_file_as_it_grows(tmp_path, fold_bytes, folded, monkeypatch):
    """Once `fold_bytes` of node rows are written into the tables, a thread beside the writer folds the write-ahead
    log into the database file before any commit: the file alone (without its log) then holds every row written."""
    if not sql._NATIVE:
        pytest.skip("the log is folded through SQLite's C interface, beside the native writer")
    monkeypatch.setattr(DataManagerSqlite, "fold_bytes", fold_bytes)
    m = make_manager(tmp_path)
    for k in range(6):  # frames: into the table
        ds = rows(700, start=700 * k)
        m._queue(functools.partial(m._write_node, m.dataset_to_df(ds.ind, ds.X, ds.y), None), True)
    m._wait_for_writes()
    if m._folder is not None:
        m._folder.settle()
    copy = tmp_path / "file_alone.db"
    shutil.copyfile(m.db_file, copy)  # the database file without its write-ahead log
    con = sqlite3.connect(copy)
    try:
        assert con.execute('SELECT count(*) FROM "%s"' % m.table_name).fetchone()[0] == folded
    finally:
        con.close()
    m.commit()
    assert len(stored(m)) == 4200 and not os.path.exists(m.db_file + "-wal")
    assert m._folder is None
    m.close()


def test_folding_thread_ends_when_idle_and_starts_again(tmp_path, monkeypatch):
    """The folding thread ends after an idle while, so a manager dropped without a commit leaves none behind; a
    later request starts another."""
    if not sql._NATIVE:
        pytest.skip("SQLite's C interface was not found in the loaded library")
    monkeypatch.setattr(sql._Folder, "_IDLE_SECONDS", 0.01)
    m = make_manager(tmp_path)
    folder = sql._Folder(m.db_file, 1.0)
    for _ in range(2):
        folder.request()
        folder.settle()
        with folder._state:
            assert folder._state.wait_for(lambda: folder._thread is None, timeout=10)
    folder.close()
    m.close()


def test_queued_node_keeps_the_values_it_was_given(tmp_path, kind):
    m = make_manager(tmp_path, kind, save_orig=True)
    gate = threading.Event()
    m._async_executor.submit(gate.wait)  # the node stays queued while its arrays change
    ds = rows(4)
    m.save_selected_samples_async(ds, None, node_id=0)
    ds.X[:] = -1.0
    ds.orig[:] = -1.0
    gate.set()
    m.commit()
    assert stored(m)["f0"].tolist() == [0.25, 1.25, 2.25, 3.25]
    assert m.get_orig_by_index(None).iloc[:, 0].tolist() == [2.5, 12.5, 22.5, 32.5]


def test_a_node_and_its_original_rows_are_written_together(tmp_path, kind):
    m = make_manager(tmp_path, kind, save_orig=True)
    m.save_selected_samples(rows(3), None, node_id=0)
    bad = rows(3, start=3)
    bad = bad._replace(orig=np.array([[object(), 1.0]] * 3, dtype=object))  # cannot be bound: the write fails
    m.save_selected_samples_async(bad, None, node_id=1)
    with pytest.raises(sqlite3.Error):
        m.commit()
    assert stored(m).index.tolist() == [0, 1, 2]
    assert sorted(m.get_orig_by_index(None, with_index=True)[m.data_schema.index_col]) == [0, 1, 2]


def _typed_cells(path, table):
    """Every stored value of ``table`` with its SQLite type; reals by their bits (-0.0 apart from 0.0)."""
    con = sqlite3.connect(path)
    try:
        names = [r[1] for r in con.execute('PRAGMA table_info("%s")' % table)]
        query = 'SELECT %s FROM "%s" ORDER BY rowid' % (",".join('typeof("%s"), "%s"' % (c, c) for c in names), table)
        return [
            tuple((t, struct.pack("<d", v) if t == "real" else v) for t, v in zip(r[::2], r[1::2]))
            for r in con.execute(query)
        ]
    finally:
        con.close()


_TEXT = np.array(["a", None, "é€😀", np.nan, "", "x" * 300], dtype=object)


@pytest.mark.parametrize(
    "column",
    [
        np.array([0.1, -0.0, np.nan, np.inf, -np.inf, 5e-324]),
        np.array([0.1, -0.0, np.nan, np.inf, 3.4e38, 1e-45], dtype=np.float32),
        np.array([2**63 - 1, -(2**63), 0, -1, 7, 2**53 + 1], dtype=np.int64),
        np.array([-128, 127, 0, -1, 7, 1], dtype=np.int8),
        np.array([0, 2**32 - 1, 1, 2, 3, 4], dtype=np.uint32),
        np.array([True, False, True, False, True, True]),
        _TEXT,
        np.array([1, 2.5, "t", None, True, 2**62], dtype=object),
        pd.Categorical(["u", "v", None, "u", "v", "u"]),
    ],
    ids=["float64", "float32", "int64", "int8", "uint32", "bool", "text", "mixed", "category"],
)
def test_native_writes_store_what_sqlite3_stores(tmp_path, column, monkeypatch):
    """A node's rows bound through SQLite's C interface are stored bit for bit as the `sqlite3` road (that of an
    in-memory database) stores them: each value with the same SQLite type, reals to the bit, NaN and missing values
    as NULL."""
    if not sql._NATIVE:
        pytest.skip("SQLite's C interface was not found in the loaded library")
    ind = np.arange(6, dtype=np.int64)
    X = np.column_stack([np.linspace(0, 1, 6), np.zeros(6)])
    frame = pd.DataFrame({"f0": X[:, 0], "c": column, "f1": X[:, 1]})
    cells = {}
    for kind in ("file", "memory"):
        m = make_manager(tmp_path / kind, kind)
        node = frame.assign(**{m.index_col: ind})
        m.create_table_from_df(m.table_name, node.iloc[:0], keys=m.index_col)  # the column's type as pandas makes it
        with monkeypatch.context() as patch:
            if kind == "file":
                patch.setattr(m, "_write_node_sqlite3", refuse_the_sqlite3_road)
            m._queue(lambda m=m, node=node: m._write_node(node, None), False)
        if kind == "memory":
            (tmp_path / "saved").mkdir()
            m.save(str(tmp_path / "saved"))
        m.close()
        cells[kind] = _typed_cells(m.db_file if kind == "file" else tmp_path / "saved" / "data.db", m.table_name)
    assert cells["file"] == cells["memory"] and len(cells["file"]) == 6


@pytest.mark.parametrize("case", ["unsorted", "repeated", "long", "text_as_number"])
def test_node_rows_of_every_shape_are_stored_as_given(tmp_path, case):
    """A node's rows bound through SQLite's C interface are stored as the `sqlite3` road stores them: keys out of
    order, a key given twice (its first row kept), a row longer than a page (SQLite spills it onto overflow pages),
    text bound for a column of numbers (SQLite converts it)."""
    m = make_manager(tmp_path)
    ind, X, y = np.arange(6), np.arange(12.0).reshape(6, 2), np.arange(6.0)
    if case == "unsorted":
        ind = ind[::-1].copy()
    elif case == "repeated":
        ind = np.array([0, 1, 1, 2, 3, 4])
    node = m.dataset_to_df(ind, X, y)
    if case == "long":
        m.create_table_from_df(m.table_name, node.iloc[:0].assign(note="t"), keys=m.index_col)
        node = node.assign(note=["x" * 70_000] + ["y"] * 5)
    elif case == "text_as_number":
        node["f0"] = node["f0"].astype(object)
        node.loc[2, "f0"] = "2.5"
    m._queue(lambda: m._write_node(node, None), False)
    got = stored(m)
    want = node.drop_duplicates(m.index_col).set_index(m.index_col).sort_index()
    if case == "text_as_number":
        want["f0"] = want["f0"].astype(float)
    pd.testing.assert_frame_equal(got[want.columns], want, check_dtype=False)
    m.close()


def test_node_rows_skip_stored_keys_in_both_tables(tmp_path, monkeypatch):
    """Rows of a node whose key is stored already are skipped and counted, in the blocks and the table of original
    rows alike; the other rows of the node are stored."""
    m = make_manager(tmp_path, save_orig=True)
    m.save_selected_samples(rows(4), None, node_id=0)  # the table of original rows is made by this first node
    m.n_skipped_rows = 0
    if sql._NATIVE:
        monkeypatch.setattr(DataManagerSqlite, "_write_node_sqlite3", refuse_the_sqlite3_road)
    m.save_selected_samples_async(rows(6, start=2), None, node_id=1)
    m.commit()
    assert not os.path.exists(m.db_file + "-wal")
    assert stored(m).index.tolist() == list(range(8))
    assert stored(m)["f0"].tolist() == [i + 0.25 for i in range(8)]
    orig = m.get_orig_by_index(None, with_index=True).sort_values(m.data_schema.index_col)
    assert orig[m.data_schema.index_col].tolist() == list(range(8))
    assert m.n_skipped_rows == 4  # keys 2 and 3, of the node's rows and of its original rows
    m.close()


def test_node_rows_for_a_table_made_again_land_in_its_columns(tmp_path):
    """A node queued for a table that is then made again with other columns lands in the columns of the table as it
    is when the node is written."""
    m = make_manager(tmp_path)
    node = m.dataset_to_df(np.arange(3), np.ones((3, 2)), np.zeros(3))
    m.create_table_from_df(m.table_name, node.iloc[:0].assign(extra=0.5), keys=m.index_col)
    m._queue(lambda: m._write_node(node, None), False)
    got = stored(m)
    assert got.index.tolist() == [0, 1, 2] and got["extra"].isna().all()
    m.close()


@pytest.mark.parametrize(
    "bad, error",
    [
        (np.array([0, 1, "not an id"], dtype=object), sqlite3.IntegrityError),  # text in the integer key
        (np.array([0, 1, 2**64], dtype=object), OverflowError),  # not an integer SQLite stores: the sqlite3 road
    ],
)
@pytest.mark.parametrize("n_jobs", [None, 2], ids=["one_job", "two_jobs"])
def test_failed_native_node_write_is_raised_at_commit_and_stores_nothing(tmp_path, bad, error, n_jobs):
    """A node whose rows cannot be stored fails at commit with `sqlite3`'s error, and leaves none of its rows
    behind."""
    m = make_manager(tmp_path, save_orig=True, n_jobs=n_jobs)
    m.save_selected_samples_async(rows(3, start=10), None, node_id=0)
    node = rows(3)._replace(ind=bad)
    m.save_selected_samples_async(node, None, node_id=1)
    with pytest.raises(error):
        m.commit()
    assert stored(m).index.tolist() == [10, 11, 12]
    assert sorted(m.get_orig_by_index(None, with_index=True)[m.data_schema.index_col]) == [10, 11, 12]
    m.save_selected_samples_async(rows(2, start=20), None, node_id=2)
    m.commit()
    assert stored(m).index.tolist() == [10, 11, 12, 20, 21]
    m.close()


# ---------------------------------------------------------------------------------------------------------
# Save and load


def test_save_and_load_round_trip(tmp_path, kind):
    m = make_manager(tmp_path / "work", kind)
    m.save_selected_samples(rows(20), None, node_id=0)
    m.add(m.table_name, frame_of(m, rows(5, start=20)), async_mode=True)  # queued when save starts
    save_dir = tmp_path / "saved"
    save_dir.mkdir()
    params = m.save(str(save_dir))
    assert params["db_file"] == "data.db" and params["in_memory"] is False
    assert sorted(p.name for p in save_dir.iterdir()) == ["data.db"]
    loaded = DataManagerSqlite.load(DMSchemaSqlite(**params), working_directory=tmp_path / "new", load_dir=save_dir)
    assert not loaded.in_memory and pathlib.Path(loaded.db_file) == tmp_path / "new" / "data.db"
    assert stored(loaded).index.tolist() == list(range(25))
    m.add(m.table_name, frame_of(m, rows(1, start=99)))  # the live manager goes on with its own database
    assert len(stored(loaded)) == 25


def test_save_without_db_file_in_memory_uses_default_name(tmp_path):
    m = DataManagerSqlite(DMSchemaSqlite(in_memory=True))
    first = rows(1)
    m.init_from_dataset(first.ind, first.X, first.y)
    m.save_selected_samples(rows(3), None, node_id=0)
    assert m.save(tmp_path)["db_file"] == DMSchemaSqlite.default_db_file_name


def test_file_copy_save_holds_rows_still_in_the_wal(tmp_path):
    class Copying(DataManagerSqlite):
        copy_using_sqlite_backup = False

    m = make_manager(tmp_path / "work", cls=Copying)
    keep = sqlite3.connect(m.db_file)  # an open connection keeps SQLite from folding the WAL on close
    keep.execute("SELECT count(*) FROM sqlite_master").fetchone()
    m.add(m.table_name, frame_of(m, rows(30)))
    assert os.path.getsize(m.db_file + "-wal") > 0
    (tmp_path / "saved").mkdir()
    m.save(tmp_path / "saved")
    copy = sqlite3.connect(tmp_path / "saved" / "data.db")
    assert copy.execute('SELECT count(*) FROM "%s"' % m.table_name).fetchone()[0] == 30
    loaded = Copying.load(DMSchemaSqlite(db_file="data.db"), tmp_path / "new", tmp_path / "saved")
    assert len(stored(loaded)) == 30
    keep.close()


def test_save_into_its_own_directory_copies_nothing(tmp_path):
    m = make_manager(tmp_path)
    m.save_selected_samples(rows(3), None, node_id=0)
    before = os.stat(m.db_file).st_mtime_ns
    assert m.save(str(tmp_path))["db_file"] == "data.db"
    assert os.stat(m.db_file).st_mtime_ns == before and m._db_file_bk == "data.db"
    assert len(stored(m)) == 3


def test_saving_twice_replaces_the_copy_and_leaves_no_temporary_file(tmp_path, kind):
    m = make_manager(tmp_path / "work", kind)
    (tmp_path / "saved").mkdir()
    m.save_selected_samples(rows(3), None, node_id=0)
    m.save(tmp_path / "saved")
    m.save_selected_samples(rows(3, start=3), None, node_id=1)
    m.save(tmp_path / "saved")
    assert [p.name for p in (tmp_path / "saved").iterdir()] == ["data.db"]
    copy = sqlite3.connect(tmp_path / "saved" / "data.db")
    assert copy.execute('SELECT count(*) FROM "%s"' % m.table_name).fetchone()[0] == 6
    assert copy.execute("PRAGMA journal_mode").fetchone()[0] == "delete"  # one self-contained file


def test_failed_save_leaves_nothing_behind(tmp_path):
    m = make_manager(tmp_path / "work", "memory")
    with pytest.raises(sqlite3.OperationalError):
        m.save(tmp_path / "missing")
    assert not (tmp_path / "missing").exists() and m._db_file_bk is None
    params = m.schema.to_dict()
    m._get_params(params)
    assert params == m.schema.to_dict()


@pytest.mark.parametrize("backup", [True, False])
@pytest.mark.parametrize("saved_as", ["data.db", "/elsewhere/data.db", "../../data.db"])
def test_load_reads_only_the_bare_name_from_the_save_directory(tmp_path, backup, saved_as):
    cls = type("M", (DataManagerSqlite,), {"copy_using_sqlite_backup": backup})
    src = make_manager(tmp_path / "work")
    src.save_selected_samples(rows(4), None, node_id=0)
    (tmp_path / "saved").mkdir()
    src.save(tmp_path / "saved")
    loaded = cls.load(DMSchemaSqlite(db_file=saved_as), working_directory=tmp_path / "new", load_dir=tmp_path / "saved")
    assert pathlib.Path(loaded.db_file) == tmp_path / "new" / "data.db"
    assert len(stored(loaded)) == 4


@pytest.mark.parametrize("backup", [True, False])
def test_load_of_a_missing_file_fails_and_creates_nothing(tmp_path, backup):
    cls = type("M", (DataManagerSqlite,), {"copy_using_sqlite_backup": backup})
    (tmp_path / "saved").mkdir()
    with pytest.raises(FileNotFoundError):
        cls.load(DMSchemaSqlite(db_file="data.db"), working_directory=tmp_path / "new", load_dir=tmp_path / "saved")
    assert not list((tmp_path / "saved").iterdir())
    with pytest.raises(ValueError):
        cls.load(DMSchemaSqlite(db_file=".."), working_directory=tmp_path, load_dir=tmp_path / "saved")


def test_load_in_place_when_working_directory_is_the_save_directory(tmp_path):
    src = make_manager(tmp_path / "work")
    src.save_selected_samples(rows(4), None, node_id=0)
    (tmp_path / "saved").mkdir()
    src.save(tmp_path / "saved")
    loaded = DataManagerSqlite.load(DMSchemaSqlite(db_file="data.db"), tmp_path / "saved", tmp_path / "saved")
    assert pathlib.Path(loaded.db_file) == tmp_path / "saved" / "data.db"
    assert len(stored(loaded)) == 4


def test_nullable_number_columns_store_missing_values_as_null(mgr):
    """A frame of pandas' nullable number types holds pd.NA for a missing value: stored as NULL (it was refused
    with "type 'NAType' is not supported")."""
    frame = pd.DataFrame({"a": pd.array([1, None, 3], dtype="Int64"), "b": pd.array([0.5, 1.5, None], dtype="Float64")})
    mgr.create_table_from_df("t", frame.iloc[:0])
    mgr.add("t", frame, index=False)
    with mgr._connection() as con:
        assert con.execute('SELECT a, b FROM "t" ORDER BY rowid').fetchall() == [(1, 0.5), (None, 1.5), (3, None)]


def test_numbers_beside_text_features_come_back_exactly(tmp_path, kind):
    """An object array of numbers and text: the number columns are stored as numbers, not as their
    (shortened) text, so they read back bit for bit and text stays text."""
    ind = np.arange(4, dtype=np.int64)
    X = np.array(
        [[0.1257302210933933, 2**60 + 1, "red"], [np.nan, 3, None], [1 / 3, 4, "blue"], [-1e-300, 5, "red"]],
        dtype=object,
    )
    m = DataManagerSqlite(DMSchemaSqlite(in_memory=kind == "memory"), working_directory=tmp_path)
    m.init_from_dataset(ind, X, ind % 2)
    m.save_selected_samples(Dataset(ind=ind, X=X, y=ind % 2), None, node_id=1)
    back = m.get_by_index(ind)
    np.testing.assert_array_equal(back.X[:, 0].astype(float), X[:, 0].astype(float))
    assert back.X[:, 1].tolist() == X[:, 1].tolist()
    assert [v if isinstance(v, str) else None for v in back.X[:, 2]] == ["red", None, "blue", "red"]
    m.close()


@pytest.mark.parametrize("n", [7, 1234])  # one partial statement; full statements and a partial one
def test_inserted_rows_are_released_at_once(n):
    """The rows handed to an insert are freed when it returns, not kept by a reference cycle until the next full
    garbage collection (a build inserts every leaf's rows: they piled up in memory)."""
    import gc
    import sqlite3
    import weakref

    from veltrane.data.sql import _insert_rows

    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (a REAL, b REAL)")
    values = np.arange(2 * n, dtype=np.float64).reshape(n, 2).astype(object)
    alive = weakref.ref(values)
    gc.disable()
    try:
        assert _insert_rows(con, "t", ["a", "b"], values, 999) == n
        del values
        assert alive() is None
    finally:
        gc.enable()
    assert con.execute("SELECT COUNT(*), SUM(b) FROM t").fetchone() == (n, float(sum(range(1, 2 * n, 2))))


@pytest.mark.parametrize(
    "cells, expected",
    [
        ([1.5, 2.5, np.nan], [1.5, 2.5, np.nan]),  # Python floats, as a frame's object matrix holds them
        ([np.int64(3), 4, np.int64(5)], [3, 4, 5]),
        ([1.5, np.float32(2.5), np.nan], [1.5, 2.5, np.nan]),
        ([np.int64(7), np.float64(0.5), 2], [7.0, 0.5, 2.0]),
    ],
    ids=["python-floats", "numpy-ints", "numpy-float32", "numpy-int-among-floats"],
)
def test_object_rows_with_numpy_scalars_are_stored_as_their_values(tmp_path, kind, cells, expected):
    X = np.empty((3, 2), dtype=object)
    X[:, 0] = ["a", "b", "a"]
    X[:, 1] = cells
    ds = Dataset(ind=np.arange(3, dtype=np.int64), X=X, y=np.array([0, 1, 0]))
    m = DataManagerSqlite(DMSchemaSqlite(in_memory=kind == "memory"), working_directory=tmp_path)
    try:
        m.init_from_dataset(ds.ind, ds.X, ds.y)
        m.save_selected_samples(ds, None, node_id=1)
        got = m.get_by_index([0, 1, 2]).X
        assert got[:, 0].tolist() == ["a", "b", "a"]
        np.testing.assert_array_equal(got[:, 1].astype(np.float64), np.array(expected, dtype=np.float64))
    finally:
        m.close()


def _mixed_manager(tmp_path, kind, target, props):
    """A manager of two float features (NaN cells among them) and ``target``/``props`` of the given values."""
    m = DataManagerSqlite(DMSchemaSqlite(in_memory=kind == "memory"), working_directory=tmp_path)
    n = 12
    ind = np.array([7, -3, 2**40, 5, 0, 11, 3, 9, 1, 4, 8, 6], dtype=np.int64)
    X = np.column_stack([ind * 0.5, np.where(ind % 2 == 0, np.nan, ind / 3.0)])
    if props is not None:
        m.data_params.properties = [PropertyField("p", "object")]
    m.init_from_dataset(ind[:1], X[:1], target(ind[:1]))
    frame = m.dataset_to_df(ind, X, target(ind), None if props is None else props(ind))
    m.add(m.table_name, frame.set_index(m.index_col))  # into the table, read there
    assert len(m.get_by_index(ind).ind) == n
    return m


@pytest.mark.parametrize(
    "target, props, fast",
    [
        (lambda i: i * 1.5, None, True),  # every value column REAL: one float block
        (lambda i: np.where(i % 3 == 0, np.nan, 1.0), None, True),  # missing targets
        (lambda i: np.full(len(i), np.nan), None, False),  # no target in the rows read: a frame gives objects
        (lambda i: i % 3, None, True),  # an INTEGER target column
        (lambda i: np.where(i % 2 == 1, 2**60 + 1, i % 3), None, False),  # an integer a float does not hold
        (lambda i: i * 1.5, lambda i: np.array(["%d.5" % v for v in i], dtype=object), False),  # text, numbers
    ],
)
# ids close together read as ranges of the key by the C interface; [-3, 11]: a range mostly of rows not asked for
@pytest.mark.parametrize("ids", [[11, -3, 2**40, 0, 5], [3, 1, 9, 99, 7, 7], [2**40, 7], [-3, 11]])
def test_rows_read_as_one_float_block_equal_the_rows_read_through_a_frame(
    tmp_path, kind, target, props, fast, ids, monkeypatch
):
    m = _mixed_manager(tmp_path, kind, target, props)
    real = type(m)._read_real_by_ids
    taken = []
    native_reads = []
    read_natively = sql._native_read_reals
    monkeypatch.setattr(sql, "_native_read_reals", lambda *a: native_reads.append(a) or read_natively(*a))

    def spy(self, *args):
        out = real(self, *args)
        taken.append(out is not None)
        return out

    monkeypatch.setattr(type(m), "_read_real_by_ids", spy)
    got, got_df = m.get_by_index(ids), m.get_by_index(ids, as_df=True)
    assert taken == [fast, fast]
    if fast:  # every number read without a Python object, where the C interface reaches the file
        assert bool(native_reads) == (kind == "file" and sql._NATIVE)
    monkeypatch.setattr(type(m), "_read_real_by_ids", lambda self, *args: None)
    want, want_df = m.get_by_index(ids), m.get_by_index(ids, as_df=True)
    pd.testing.assert_frame_equal(got_df, want_df)
    for name in ("ind", "X", "y", "props"):
        a, b = getattr(got, name), getattr(want, name)
        assert (a is None) == (b is None)
        if a is not None:
            assert a.dtype == b.dtype
            np.testing.assert_array_equal(a, b)


def _read_only(a):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(
    "ids, found",
    [
        (_read_only(np.array([1, 2, 3, 5])), [1, 2, 3, 5]),
        (_read_only(np.array([1, 40, 80])), [1, 40, 80]),
        (np.array([1.0, 2.5, 3.0]), [1, 3]),  # no row of 2.5 (never that of 2)
        (np.array([3, 1, 2], dtype=np.uint64), [1, 2, 3]),
    ],
)
def test_identifiers_of_any_numeric_array_read_the_rows_they_name(tmp_path, ids, found):
    m = make_manager(tmp_path)
    m.add(m.table_name, frame_of(m, rows(100)))
    assert sorted(m.get_by_index(ids).ind.tolist()) == found
    m.close()


@pytest.mark.parametrize("cell, kept", [("abc", "abc"), ("2.5", 2.5), (b"\x00\x01", b"\x00\x01")])
def test_a_number_column_holding_text_or_bytes_reads_as_stored_on_either_road(tmp_path, kind, cell, kept):
    """SQLite keeps any value in any column: the C interface (a file's reads) leaves such rows to the road that reads
    cells, which an in-memory database's reads take always."""
    m = make_manager(tmp_path, kind)
    m.add(m.table_name, frame_of(m, rows(6)))
    with m._connection() as con:
        con.execute('UPDATE "%s" SET "f0" = ? WHERE "%s" = 3;' % (m.table_name, m.index_col), (cell,))
    got = m.get_by_index([1, 3, 4], as_df=True)
    assert got.index.tolist() == [1, 3, 4] and got["f1"].tolist() == [2.0, 6.0, 8.0]
    assert got.loc[3, "f0"] == kept and got.loc[1, "f0"] == 1.25 and got.loc[4, "f0"] == 4.25
    m.close()


@pytest.mark.parametrize("random_state", [5, 24])
def test_a_coreset_read_before_a_save_is_the_one_read_after_a_load_bit_for_bit(tmp_path, random_state):
    """Float32 rows come back from the database as float32: the buffer node, sampled when the tree is first read,
    draws from the rows the build held on one side and from the rows read back on the other (a table with repeated
    rows and draws on which float64 rows moved a weight by one float32 step)."""
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    rng = np.random.default_rng(8)
    n, d = int(rng.integers(20, 300)), int(rng.integers(1, 4))
    X = rng.normal(size=(n, d)) * 10.0 ** rng.integers(-3, 6)
    if rng.random() < 0.3:
        X[rng.random(size=X.shape) < 0.1] = np.nan
    if rng.random() < 0.3:
        X = np.vstack([X, X[: n // 3]])
    y = rng.integers(0, 2, len(X))
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=50,
        data_manager=DataManagerSqlite(),
        working_directory=str(tmp_path / "a"),
        data_tuning_params={"coreset_size": [26]},
    )
    svc.random_state = random_state
    svc.build(X.astype(np.float32), y)
    svc.save(str(tmp_path / "save"))
    before = svc.get_coreset()
    after = CoresetTreeServiceLG.load(str(tmp_path / "save"), working_directory=str(tmp_path / "b")).get_coreset()
    np.testing.assert_array_equal(after["ind"], before["ind"])
    assert after["w"].dtype == before["w"].dtype and after["w"].tobytes() == before["w"].tobytes()
    assert svc.data_manager.get_by_index(np.arange(5)).X.dtype == np.float32


@pytest.mark.parametrize(
    "deleted, walked",
    [
        (lambda i: i % 10 != 0, True),  # the rows between the ids asked for deleted: one walk along the table
        (lambda i: np.zeros(len(i), bool), False),  # every row between them held: a search for each id
        (lambda i: (i % 10 != 0) & (i < 12_000), False),  # held in half the range: more than three rows an id
    ],
)
def test_ids_far_apart_are_read_by_one_walk_where_the_table_holds_few_rows_between(
    tmp_path, deleted, walked, monkeypatch
):
    m = make_manager(tmp_path)
    m.add(m.table_name, frame_of(m, rows(20_000)))
    ids = np.arange(20_000)
    m._delete_rows(ids[deleted(ids)])
    asked = np.r_[np.arange(0, 20_000, 10), [5, 20_005]]  # with one deleted and one never stored
    queries = []
    read_natively = sql._native_read_reals
    monkeypatch.setattr(sql, "_native_read_reals", lambda *a, **k: queries.append(a[2]) or read_natively(*a, **k))
    got = m.get_by_index(asked[::-1])
    held = np.sort(asked[~deleted(asked) & (asked < 20_000)])
    np.testing.assert_array_equal(got.ind, held)
    np.testing.assert_array_equal(got.X, rows(20_000).X[held])
    assert ["BETWEEN" in q for q in queries] == [True] if walked else all("IN (" in q for q in queries)
    m.close()


def test_a_removal_undone_takes_back_only_the_marks_it_added(mgr):
    """The marks a removal adds are found among the identifiers it names (rows marked before, in the same call or
    earlier, keep theirs when it is undone); before any removal no identifier is marked."""
    mgr.save_selected_samples_async(rows(10), None, "leaf")
    assert mgr._removed_among(np.arange(10)).tolist() == []
    mgr.remove([1, 5, 9])
    assert mgr._removed_among(np.array([0, 1, 5, 7, 12])).tolist() == [1, 5]
    mgr.begin_change()
    mgr.remove([0, 5, 9])
    assert sorted(mgr.get_removed().tolist()) == [0, 1, 5, 9]
    mgr.undo_change()
    assert sorted(mgr.get_removed().tolist()) == [1, 5, 9]
