"""Node rows held in blocks of columns beside the SQLite table: read back as the table gives them, handed to the
table whole wherever it is needed, deleted in place, and never written into a forked parent's files."""

import errno
import mmap
import os
import pickle
import sqlite3
import threading

import numpy as np
import pandas as pd
import pytest

from veltrane.data._sql import blocks as _sql_blocks
from veltrane.data.common import Dataset, DMSchemaSqlite, PropertyField
from veltrane.data.helpers import FrameRows
from veltrane.data.sql import DataManagerSqlite


def node(ids, shift=0.0, nan_at=()):
    """Rows of identifiers ``ids``: two float features (NaN at the positions ``nan_at``), an integer target and a
    flag among the props."""
    ids = np.asarray(ids, dtype=np.int64)
    X = np.column_stack([ids + 0.25 + shift, ids * 2.0 + shift])
    X[list(nan_at), 0] = np.nan
    return Dataset(ind=ids, X=X, y=ids % 3, props=(ids % 2).astype(bool))


def manager(tmp_path, name, blocks=True, real_target=False, text=False):
    """A manager of the rows of `node` (a REAL target column with ``real_target``; of `text_node` with ``text``) on
    the file ``name``; without ``blocks``, on an in-memory database, whose table takes every row as it comes (the
    reference of a read)."""
    schema = DMSchemaSqlite(db_file=str(tmp_path / name)) if blocks else DMSchemaSqlite(in_memory=True)
    m = DataManagerSqlite(schema, working_directory=tmp_path)
    if text:
        first = text_node([0])
        m.init_from_dataset(first.ind, np.asarray(first.X), first.y)
    else:
        m.data_params.properties = [PropertyField("flag", "bool")]
        first = node([0])
        m.init_from_dataset(first.ind, first.X, first.y + 0.5 if real_target else first.y)
    m.commit()
    return m


def table_rows(path, table):
    con = sqlite3.connect(path)
    try:
        return con.execute('SELECT count(*) FROM "%s"' % table).fetchone()[0]
    finally:
        con.close()


def store(m, nodes):
    for k, rows in enumerate(nodes):
        m.save_selected_samples_async(rows, None, node_id=k)
    m.commit()


# each case: the nodes stored, in order
NODES = {
    "disjoint": [node(range(0, 50)), node(range(100, 130)), node(range(60, 90))],
    "a key stored twice": [node(range(0, 40)), node(range(30, 60), shift=1000.0)],  # 30..39: the first row holds
    "missing values": [node(range(0, 20), nan_at=[3, 7]), node(range(20, 25), nan_at=range(5))],
    "every value of a column missing": [node(range(0, 5), nan_at=range(5))],
    "identifiers out of order": [node([36, 3, 110, 7, 0]), node(range(100, 105)), node([35, 61, 2])],
}
READS = {
    "some": lambda: [3, 35, 36, 110, 61, 999, 3],
    "every one": lambda: None,
    "none held": lambda: [5000, 6000],
    "those of a column without a value": lambda: [20, 21, 22],
}


@pytest.mark.parametrize("nodes", NODES.values(), ids=NODES.keys())
@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_rows_held_in_blocks_read_back_as_the_table_gives_them(tmp_path, nodes, read):
    ours, table = manager(tmp_path, "blocks.db"), manager(tmp_path, "table.db", blocks=False)
    store(ours, nodes)
    store(table, nodes)
    assert table_rows(ours.db_file, ours.table_name) == 0 or read() is None  # held in blocks until needed whole
    got, want = ours.get_by_index(read(), as_df=True), table.get_by_index(read(), as_df=True)
    pd.testing.assert_frame_equal(got, want)
    ours.close()
    table.close()
    assert ours.n_skipped_rows == table.n_skipped_rows  # counted once the table takes the blocks' rows


def test_integers_kept_for_a_real_column_read_back_as_floats(tmp_path):
    ours, table = manager(tmp_path, "blocks.db", real_target=True), manager(tmp_path, "table.db", False, True)
    store(ours, [node(range(10))])
    store(table, [node(range(10))])
    got = ours.get_by_index([1, 2, 5], as_df=True)
    assert got["target"].dtype == np.float64
    pd.testing.assert_frame_equal(got, table.get_by_index([1, 2, 5], as_df=True))
    ours.close()
    table.close()


def test_every_operation_that_needs_the_table_finds_it_whole(tmp_path):
    """A frame added by `add` (its clashing keys skipped after the blocks' rows), a stream of the table, a save and
    `close` each see every row stored before them."""
    m = manager(tmp_path, "data.db")
    store(m, [node(range(0, 10)), node(range(10, 20)), node(range(20, 30))])
    clash = m.dataset_to_df(np.array([25, 40]), np.zeros((2, 2)), np.zeros(2), np.zeros(2, bool))
    m.add(m.table_name, clash.set_index(m.index_col))
    got = m.get_by_index([25, 40], as_df=True)
    assert got.loc[25, "f0"] == 25.25 and got.loc[40, "f0"] == 0.0

    store(m, [node(range(50, 60))])
    streamed = np.concatenate([np.asarray(part.ind) for part in m.read_data(7)])
    assert sorted(streamed) == list(range(30)) + [40] + list(range(50, 60))

    store(m, [node(range(60, 70))])
    (tmp_path / "saved").mkdir()
    m.save(str(tmp_path / "saved"))
    assert table_rows(str(tmp_path / "saved" / "data.db"), m.table_name) == 51

    store(m, [node(range(70, 75))])
    m.close()
    assert table_rows(m.db_file, m.table_name) == 56


@pytest.mark.parametrize(
    "then",
    [
        lambda m: m.get_by_index(None, as_df=True),  # the table takes the blocks: their old copies skipped
        lambda m: (
            m.close(),
            DataManagerSqlite(DMSchemaSqlite(db_file=m.db_file), working_directory=m.working_directory).get_by_index(
                None, as_df=True
            ),
        )[1],
    ],
)
def test_replaced_rows_held_in_blocks_take_their_new_values_without_a_fold(tmp_path, then):
    """Rows of two blocks (a key stored twice: 15..19), one replaced before in the table, replaced again: the table
    takes the new rows only and the blocks stay; reads by id, whole reads and a reopened file give the new values."""
    m = manager(tmp_path, "data.db")
    store(m, [node(range(0, 10))])
    m.get_by_index(None)  # rows 0..9 in the table
    store(m, [node(range(10, 20)), node(range(15, 30), shift=1000.0)])
    m.replace([4, 12, 17, 25], y=np.array([7, 8, 9, 10]))
    assert table_rows(m.db_file, m.table_name) == 13 and len(m._blocks) == 2
    m.replace([17, 25], X=np.array([[-1.0, -2.0], [-3.0, -4.0]]))
    assert table_rows(m.db_file, m.table_name) == 13 and len(m._blocks) == 2
    want = {4: (4.25, 7), 12: (12.25, 8), 17: (-1.0, 9), 25: (-3.0, 10), 16: (16.25, 1), 26: (1026.25, 2)}
    got = m.get_by_index(list(want), as_df=True)
    assert {i: (got.loc[i, "f0"], got.loc[i, "target"]) for i in want} == want
    whole = then(m)
    assert whole.index.tolist() == list(range(30))
    assert {i: (whole.loc[i, "f0"], whole.loc[i, "target"]) for i in want} == want
    assert m.n_skipped_rows == 5  # 15..19 stored twice: skipped as the table skips them, when the second node came
    m.close()


def test_a_replacement_inside_a_transaction_rolled_back_keeps_the_rows_held_in_blocks(tmp_path):
    m = manager(tmp_path, "data.db")
    store(m, [node(range(0, 10))])
    with pytest.raises(KeyboardInterrupt):
        with m._transaction():
            m.replace([3, 4], y=np.array([7, 8]))
            raise KeyboardInterrupt
    assert m.get_by_index([3, 4], as_df=True)["target"].tolist() == [0, 1]
    assert m.get_by_index(None, as_df=True).index.tolist() == list(range(10))
    m.close()


def test_deleted_rows_leave_the_blocks_without_a_fold(tmp_path):
    m = manager(tmp_path, "data.db")
    store(m, [node(range(0, 10)), node(range(10, 15))])
    m._delete_rows(np.array([2, 3, 10, 11, 12, 13, 14]))  # the second node entirely
    m.commit()
    assert table_rows(m.db_file, m.table_name) == 0 and len(m._blocks) == 1
    assert m.get_by_index([1, 2, 4, 12, 30], as_df=True).index.tolist() == [1, 4]
    assert m.get_by_index(None, as_df=True).index.tolist() == [0, 1, 4, 5, 6, 7, 8, 9]
    assert table_rows(m.db_file, m.table_name) == 8
    m.close()


def test_a_failed_block_write_stores_nothing_and_is_raised(tmp_path, monkeypatch):
    m = manager(tmp_path, "data.db")
    store(m, [node(range(0, 10))])
    real = os.pwrite
    calls = []

    def full(fd, data, at):
        calls.append(at)
        if len(calls) == 3:
            raise OSError(errno.ENOSPC, "No space left on device")
        return real(fd, data, at)

    monkeypatch.setattr(_sql_blocks.os, "pwrite", full)
    m.save_selected_samples_async(node(range(10, 20)), None, node_id=1)
    with pytest.raises(OSError, match="No space"):
        m.commit()
    monkeypatch.setattr(_sql_blocks.os, "pwrite", real)
    store(m, [node(range(30, 35))])
    assert m.get_by_index(range(100), as_df=True).index.tolist() == list(range(10)) + list(range(30, 35))
    m.close()


def test_a_forked_child_reads_and_saves_the_blocks_without_touching_its_parents_files(tmp_path):
    m = manager(tmp_path, "data.db")
    store(m, [node(range(0, 10)), node(range(10, 20))])
    files = [f for f in os.listdir(tmp_path) if not f.endswith("-shm")]  # readers mark their reads in the index
    before = {f: (tmp_path / f).read_bytes() for f in files}
    (tmp_path / "child_save").mkdir()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        code = 1
        try:
            assert m.get_by_index([3, 12], as_df=True).index.tolist() == [3, 12]
            m.save(str(tmp_path / "child_save"))
            code = 0
        finally:
            os._exit(code)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    assert table_rows(str(tmp_path / "child_save" / "data.db"), m.table_name) == 20
    assert {f: (tmp_path / f).read_bytes() for f in files} == before
    assert len(m._blocks) == 2  # the parent's rows are where they were
    store(m, [node(range(20, 25))])
    assert m.get_by_index(None, as_df=True).index.tolist() == list(range(25))
    m.close()


def child_reads(m, reads):
    """The results of ``reads`` (functions of the manager) run in a forked child, handed back through a pipe."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        code = 1
        try:
            with os.fdopen(w, "wb") as out:
                pickle.dump([read(m) for read in reads], out)
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    with os.fdopen(r, "rb") as inp:
        sent = inp.read()
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    return pickle.loads(sent)


def every_row(m, chunk_size, condition=None):
    parts = list(m.read_data(chunk_size, condition))
    return (
        np.concatenate([np.asarray(p.ind) for p in parts]),
        np.concatenate([np.asarray(p.X) for p in parts]),
        np.concatenate([np.asarray(p.y) for p in parts]),
    )


WHOLE_READS = {
    "read_data in chunks": lambda m: every_row(m, 7),
    "read_data under a condition": lambda m: every_row(m, 100, '"f0" > 15'),
    "every row by identifier": lambda m: m.get_by_index(None, as_df=True),
}


@pytest.mark.parametrize("read", WHOLE_READS.values(), ids=WHOLE_READS.keys())
def test_a_forked_child_reads_every_row_its_parent_holds_in_the_table_and_in_blocks(tmp_path, read):
    """Rows in the table (those of the first node, folded by a replacement), rows in blocks (a key stored twice: the
    first row holds) and rows deleted from a block: the child's whole read is the parent's."""
    m = manager(tmp_path, "data.db")
    store(m, [node(range(0, 10))])
    m.get_by_index(None)  # the table takes the first node
    store(m, [node(range(10, 30)), node(range(25, 40), shift=1000.0)])
    m._delete_rows(np.array([12, 33]))
    m.commit()
    assert len(m._blocks) == 2
    files = [f for f in os.listdir(tmp_path) if not f.endswith("-shm")]
    before = {f: (tmp_path / f).read_bytes() for f in files}
    (got,) = child_reads(m, [read])
    assert {f: (tmp_path / f).read_bytes() for f in files} == before
    assert len(m._blocks) == 2 and m.n_skipped_rows == 5  # the parent's rows are where they were
    want = read(m)  # the parent folds its blocks into the table to read them
    assert table_rows(m.db_file, m.table_name) == 38
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want)
    else:
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w)
    m.close()


@pytest.mark.parametrize(
    "most, deleted, left",
    [
        (2, [], 2),  # a third block is one too many: the two smallest are written anew as one
        (8, range(2, 28), 1),  # most rows of the first and last blocks deleted, the middle one whole: one block of 4
        (8, range(0, 5), 3),  # half the first block deleted: written anew alone
        (8, [*range(0, 19), 20, 21, 22], 2),  # the first block gone, most of the second deleted, a few of the third
    ],
)
def test_blocks_are_written_anew_once_they_outgrow_what_they_hold(tmp_path, most, deleted, left):
    """Blocks beyond `most_blocks`, or a third of whose rows were deleted, are written anew as one block of the rows
    they keep; the table takes none of them, and every read gives what is kept."""
    m = manager(tmp_path, "data.db")
    m.most_blocks = most
    store(m, [node(range(0, 10)), node(range(10, 20)), node(range(20, 30))])
    m._delete_rows(np.asarray(deleted, dtype=np.int64))
    m.commit()
    assert table_rows(m.db_file, m.table_name) == 0 and len(m._blocks) == left
    assert all(3 * b.n_dropped < b.n for b in m._blocks.entries)
    kept = sorted(set(range(30)) - set(deleted))
    got = m.get_by_index(range(40), as_df=True)
    assert got.index.tolist() == kept and got["f0"].tolist() == [i + 0.25 for i in kept]
    m.close()


@pytest.mark.parametrize(
    "deleted",
    [
        [10, 19, 30, 39],  # the ends of the table's keys and of a block's
        [45, 5, 12, 33, 12, 5],  # out of order and twice: around, inside and beyond the table's keys
        [-3, 0, 2**40],  # beyond every key
    ],
)
def test_deleted_rows_leave_the_table_and_the_blocks_alike(tmp_path, deleted):
    m = manager(tmp_path, "data.db")
    store(m, [node(range(10, 20))])
    m.get_by_index(None, as_df=True)  # the table takes the first node's rows
    store(m, [node(range(0, 6)), node(range(30, 40))])
    m._delete_rows(np.asarray(deleted, dtype=np.int64))
    m.commit()
    kept = sorted((set(range(0, 6)) | set(range(10, 20)) | set(range(30, 40))) - set(deleted))
    assert m.get_by_index(range(-5, 50), as_df=True).index.tolist() == kept
    assert m.get_by_index(None, as_df=True).index.tolist() == kept
    m.close()


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("most, span", [(30, 400), (3000, 40_000)], ids=["runs_in_memory", "runs_in_files"])
def test_reads_of_many_blocks_give_the_first_row_stored_of_each_identifier(tmp_path, seed, most, span):
    """Forty blocks of overlapping identifiers in any order, deletions between them (some blocks let go whole): a read
    by identifier gives, for each identifier asked for, the row the table would hold had it taken each block and each
    deletion in turn (INSERT OR IGNORE: the first row stored since the identifier was last deleted)."""
    rng = np.random.default_rng(seed)
    blocks = _sql_blocks._RowBlocks(str(tmp_path))
    table = {}
    for k in range(40):
        ids = rng.choice(span, size=int(rng.integers(1, most)), replace=False)
        rows = node(ids, shift=1000.0 * k)
        blocks.append(0, ["id", "f0", "f1"], [rows.ind, rows.X[:, 0], rows.X[:, 1]], [False, True, True])
        for i, x in zip(rows.ind.tolist(), rows.X[:, 0].tolist()):
            table.setdefault(i, x)
        if k % 7 == 6:
            gone = rng.choice(span, size=span // 10, replace=False)
            blocks.drop(gone)
            for i in gone.tolist():
                table.pop(i, None)
    wanted = np.unique(rng.integers(-5, span + 5, size=span // 3))
    assert any(isinstance(run[0].base, mmap.mmap) for run in blocks._index.runs) == (most > 1000)
    key, names, columns = blocks.take(wanted)
    want = {i: table[i] for i in wanted.tolist() if i in table}
    assert names[key] == "id" and columns[key].tolist() == sorted(want)
    assert columns[1].tolist() == [want[i] for i in sorted(want)]
    assert blocks.take(np.array([10**6, 2 * 10**6])) is None


@pytest.mark.parametrize("seed", range(3))
def test_reads_between_stores_and_deletions_find_each_block_where_it_lies(tmp_path, seed):
    """Blocks of two layouts (32- or 64-bit columns) in two files (a fork between them), stored, deleted in part or
    whole and written anew as one, each step followed by reads: every read finds the first row stored of each
    identifier asked for, whatever the blocks held when the read before it ran."""
    rng = np.random.default_rng(seed)
    blocks = _sql_blocks._RowBlocks(str(tmp_path))
    table = {}
    for k in range(30):
        ids = rng.choice(600, size=int(rng.integers(1, 60)), replace=False)
        narrow = bool(rng.integers(0, 2))
        x = (ids + 0.5 + 1000.0 * k).astype(np.float32 if narrow else np.float64)
        blocks.append(0, ["id", "f0"], [ids.astype(np.int32 if narrow else np.int64), x], [False, True])
        for i, v in zip(ids.tolist(), x.astype(np.float64).tolist()):
            table.setdefault(i, v)
        if k == 12:
            blocks.shared()  # the next blocks go to another file
        if k % 4 == 3:
            gone = rng.choice(600, size=int(rng.integers(1, 120)), replace=False)
            blocks.drop(gone)
            for i in gone.tolist():
                table.pop(i, None)
            blocks.compact(6)
        wanted = np.unique(rng.integers(-5, 605, size=200))
        taken = blocks.take(wanted)
        want = {i: table[i] for i in wanted.tolist() if i in table}
        if not want:
            assert taken is None
            continue
        key, _, columns = taken
        assert columns[key].tolist() == sorted(want)
        assert columns[1].tolist() == [want[i] for i in sorted(want)]


@pytest.mark.parametrize("seed", range(3))
def test_blocks_searched_in_their_own_column_read_right_as_blocks_come_and_go(tmp_path, monkeypatch, seed):
    """Blocks of increasing identifiers with gaps (searched in their own identifier column), in ranges apart and over
    ranges held before, deleted in part, written anew as one, the first let go and the bytes of those let go stored
    over again: every read gives the first row stored of each identifier asked for."""
    monkeypatch.setattr(_sql_blocks._IdIndex, "IN_MEMORY", 16)
    rng = np.random.default_rng(seed)
    blocks = _sql_blocks._RowBlocks(str(tmp_path))
    table, searched = {}, 0
    for k in range(36):
        lo = int(rng.integers(0, 4)) * 400 if k % 5 == 4 else 400 * k
        ids = np.unique(rng.integers(lo, lo + 300, size=int(rng.integers(5, 80))))
        put_rows(blocks, ids, shift=1000.0 * k)
        searched = max(searched, len(blocks._index._own_lo))
        for i in ids.tolist():
            table.setdefault(i, i + 0.25 + 1000.0 * k)
        if k % 6 == 5:
            gone = rng.choice(400 * (k + 1), size=150, replace=False)
            blocks.drop(gone)
            for i in gone.tolist():
                table.pop(i, None)
            blocks.compact(8)
        if k % 11 == 10:
            for i in blocks.rows(0)[1][0].tolist():
                table.pop(i, None)  # (as the table would take them: the read below no longer finds them in blocks)
            blocks.pop()
        assert read_f0(blocks, np.arange(-1, 400 * (k + 1) + 1)) == table
    assert searched >= 3
    assert len(blocks._index._own_lo) == len(blocks._index._own_ids)


@pytest.mark.parametrize("let_go", ["let_go_last", "pop"])
def test_a_block_searched_in_its_own_column_is_not_searched_once_let_go(tmp_path, monkeypatch, let_go):
    """A block searched in its own identifier column let go (the last one stored: the file is cut where it began; or
    the first: its bytes are free for the next block): reads over its range find nothing, then the rows stored there
    anew."""
    monkeypatch.setattr(_sql_blocks._IdIndex, "IN_MEMORY", 16)
    blocks = _sql_blocks._RowBlocks(str(tmp_path))
    first, last = np.arange(0, 6000, 3), np.arange(10_000, 16_000, 3)  # (each column over several pages)
    put_rows(blocks, first)
    put_rows(blocks, last)
    gone = last if let_go == "let_go_last" else first
    getattr(blocks, let_go)()
    kept = np.setdiff1d(np.r_[first, last], gone)
    assert read_f0(blocks, np.arange(-1, 17_000)) == {i: i + 0.25 for i in kept.tolist()}
    put_rows(blocks, gone[::2], shift=5.0)
    assert read_f0(blocks, gone) == {i: i + 5.25 for i in gone[::2].tolist()}


def test_a_stream_of_leaves_writes_no_index_entries(tmp_path):
    """Blocks whose identifiers increase with gaps, each block's range after the one before (a build's leaves): the
    index writes no entry, and a read finds every row."""
    blocks = _sql_blocks._RowBlocks(str(tmp_path))
    rng = np.random.default_rng(1)
    stored = []
    for k in range(5):
        ids = np.flatnonzero(rng.random(20_000) < 0.4) + 20_000 * k
        put_rows(blocks, ids)
        stored.append(ids)
    assert blocks._index.runs == [] and len(blocks._index._own_lo) == 5
    stored = np.concatenate(stored)
    wanted = np.arange(-3, 100_003, 7)
    assert read_f0(blocks, wanted) == {i: i + 0.25 for i in np.intersect1d(stored, wanted).tolist()}


def put_rows(blocks, ids, shift=0.0):
    rows = node(ids, shift=shift)
    blocks.append(0, ["id", "f0", "f1"], [rows.ind, rows.X[:, 0], rows.X[:, 1]], [False, True, True])


def read_f0(blocks, wanted):
    taken = blocks.take(np.asarray(wanted, dtype=np.int64))
    return {} if taken is None else dict(zip(taken[2][0].tolist(), taken[2][1].tolist()))


@pytest.mark.parametrize("in_memory", [64, 10**6], ids=["runs_in_files", "runs_in_memory"])
def test_a_stream_of_new_identifiers_is_read_back_whatever_comes_between(tmp_path, monkeypatch, in_memory):
    """Blocks whose identifiers each come after all before them (a stream's new rows), with now and then a block
    of identifiers stored before (its rows not kept) or among them, and deletions: every identifier reads the first
    row stored of it, each step."""
    monkeypatch.setattr(_sql_blocks._IdIndex, "IN_MEMORY", in_memory)
    rng = np.random.default_rng(0)
    blocks = _sql_blocks._RowBlocks(str(tmp_path))
    table, at = {}, 0
    for k in range(40):
        if k % 9 == 8:  # identifiers among those stored, some of them new
            ids = np.unique(rng.integers(0, at + 20, size=30))
            at = max(at, int(ids[-1]) + 1)
        else:
            ids = np.arange(at, at + int(rng.integers(1, 90)))
            at = int(ids[-1]) + 1
        put_rows(blocks, ids, shift=1000.0 * k)
        for i in ids.tolist():
            table.setdefault(i, i + 0.25 + 1000.0 * k)
        if k % 5 == 4:
            gone = rng.choice(at, size=10, replace=False)
            blocks.drop(gone)
            for i in gone.tolist():
                table.pop(i, None)
        assert read_f0(blocks, np.arange(-1, at + 1)) == table
    assert len(blocks._index.runs) < 10


@pytest.mark.parametrize("let_go, left", [("clear", {}), ("pop", {60: 60.25})])
def test_rows_stored_again_once_their_block_went_are_read_from_the_new_block(tmp_path, let_go, left):
    """A read, then the blocks let go (all of them, or the first as the table takes it) and the same identifiers
    stored again with other values: the next read gives the new values."""
    blocks = _sql_blocks._RowBlocks(str(tmp_path))
    put_rows(blocks, range(0, 50))
    put_rows(blocks, range(50, 80))
    assert read_f0(blocks, [3, 60]) == {3: 3.25, 60: 60.25}
    getattr(blocks, let_go)()
    put_rows(blocks, range(0, 50), shift=9.0)
    assert read_f0(blocks, [3, 60]) == {3: 12.25, **left}


def child_once_told(check):
    """Fork a child that runs ``check`` once told to: returns the function that tells it and gives its exit code."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        code = 1
        try:
            os.close(w)
            os.read(r, 1)
            check()
            code = 0
        finally:
            os._exit(code)
    os.close(r)

    def tell():
        os.write(w, b"x")
        os.close(w)
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

    return tell


def test_a_forked_childs_new_rows_leave_the_parents_index_as_it_was(tmp_path, monkeypatch):
    """A child forked while the index's last run grows stores rows of other new identifiers after its parent stored
    its own: each reads its own rows."""
    monkeypatch.setattr(_sql_blocks._IdIndex, "IN_MEMORY", 16)
    blocks = _sql_blocks._RowBlocks(str(tmp_path))
    put_rows(blocks, range(0, 40))
    put_rows(blocks, range(40, 50))

    def child():  # once the parent stored its rows
        put_rows(blocks, range(51, 600, 2), shift=7.0)
        assert read_f0(blocks, [5, 45, 51, 599]) == {5: 5.25, 45: 45.25, 51: 58.25, 599: 606.25}

    tell = child_once_told(child)
    put_rows(blocks, range(50, 300))
    assert tell() == 0
    assert read_f0(blocks, [5, 45, 51, 60, 299, 599]) == {5: 5.25, 45: 45.25, 51: 51.25, 60: 60.25, 299: 299.25}


def scratch_bytes(blocks):
    return os.fstat(blocks._file.fileno()).st_size


def test_blocks_let_go_give_their_bytes_back(tmp_path):
    """The bytes of blocks deleted whole or taken by the table hold the next blocks, and the file is cut where its
    last blocks end: a stream of blocks let go of holds the bytes of what is kept, not of everything stored."""
    blocks = _sql_blocks._RowBlocks(str(tmp_path))

    def put(ids):
        rows = node(ids)
        blocks.append(0, ["id", "f0", "f1"], [rows.ind, rows.X[:, 0], rows.X[:, 1]], [False, True, True])

    put(range(0, 100))
    one = scratch_bytes(blocks)
    for k in range(1, 50):  # each block's rows deleted once the next one is stored
        put(range(100 * k, 100 * k + 100))
        blocks.drop(np.arange(100 * (k - 1), 100 * k))
    assert len(blocks) == 1 and scratch_bytes(blocks) <= 2 * one
    put(range(5000, 5100))
    blocks.pop()  # the first block: its bytes now hold the next one
    put(range(6000, 6100))
    assert scratch_bytes(blocks) <= 2 * one
    assert blocks.take(np.array([4950, 5050, 6050]))[2][1].tolist() == [5050.25, 6050.25]
    blocks.pop()
    blocks.pop()
    put(range(7000, 7010))
    assert scratch_bytes(blocks) < one  # a new file once no block is held


def test_a_parent_keeps_the_bytes_its_forked_child_reads(tmp_path):
    """Once a child is forked, the parent's next blocks go to a file of their own and the bytes the child may read
    are never written again or cut."""
    m = manager(tmp_path, "data.db")
    store(m, [node(range(0, 10)), node(range(10, 20))])
    first = m._blocks._file

    def child():  # once the parent has deleted rows and stored others
        assert m.get_by_index(range(25), as_df=True)["f0"].tolist() == [i + 0.25 for i in range(20)]

    tell = child_once_told(child)
    m._delete_rows(np.arange(0, 10))
    store(m, [node(range(0, 10), shift=50.0)])
    assert tell() == 0
    assert m._blocks._file is not first
    assert m.get_by_index(range(25), as_df=True)["f0"].tolist() == [i + 50.25 for i in range(10)] + [
        i + 0.25 for i in range(10, 20)
    ]
    m.close()


@pytest.mark.parametrize("removed", [True, False], ids=["files_removed_next", "files_kept"])
def test_a_manager_whose_files_are_removed_next_writes_nothing_into_them(tmp_path, monkeypatch, removed):
    """A manager told its files go once it is closed (a dropped service) lets its blocks go unwritten; otherwise the
    file holds every row once it is closed."""
    m = manager(tmp_path, "data.db")
    store(m, [node(range(0, 10)), node(range(10, 20))])
    folds = []
    fold = DataManagerSqlite._fold_now
    monkeypatch.setattr(DataManagerSqlite, "_fold_now", lambda self, *a: folds.append(1) or fold(self, *a))
    if removed:
        m._discard()
    m.close()
    assert bool(folds) != removed
    assert table_rows(m.db_file, m.table_name) == (0 if removed else 20)
    assert m._blocks is None or len(m._blocks) == 0 or not removed


def test_dropping_a_service_writes_no_row_into_its_working_file(tmp_path, monkeypatch):
    """A service dropped after its build closes its data manager without writing the rows it holds into the file
    removed next; a save before writes them into the saved file alone."""
    import gc

    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    folds = []
    fold = DataManagerSqlite._fold_now
    monkeypatch.setattr(
        DataManagerSqlite, "_fold_now", lambda self, *a: folds.append(len(self._blocks)) or fold(self, *a)
    )
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(3000, 4)), rng.integers(0, 2, 3000)
    for save in (True, False):
        svc = CoresetTreeServiceLG(
            optimized_for="training",
            chunk_size=500,
            data_manager=DataManagerSqlite(),
            working_directory=str(tmp_path / str(save)),
            data_tuning_params={"coreset_size": [50]},
        )
        svc.build(X, y)
        assert folds == [] and len(svc.data_manager._blocks) > 1
        if save:
            svc.save(str(tmp_path / "saved"))
            (saved,) = (tmp_path / "saved").glob("*/data.db")
            held = sum(b.n - b.n_dropped for b in svc.data_manager._blocks.entries)
            assert folds == [] and table_rows(str(saved), svc.data_manager.table_name) == held > 0
        del svc
        gc.collect()
        assert folds == []


def test_the_index_finds_every_entry_of_ranges_kept_whole_and_of_runs(tmp_path, monkeypatch):
    """Blocks of identifiers one after the other (kept as their range), blocks over the same ranges again, blocks
    out of order and with repeats: the index finds every entry stored of each identifier asked, with its serial."""
    monkeypatch.setattr(_sql_blocks._IdIndex, "IN_MEMORY", 8)
    rng = np.random.default_rng(4)
    index = _sql_blocks._IdIndex(str(tmp_path))
    stored, serial = [], 0
    blocks = [
        np.arange(100, 140),
        np.arange(0, 20),
        np.arange(130, 150),
        np.arange(20, 24),
        np.array([5, 5, 7, 3, 200, 201]),
        np.arange(60, 90)[::-1],
        np.arange(40, 60),
        np.arange(10, 50),
    ]
    for ids in blocks:
        serials = np.arange(serial, serial + len(ids))
        index.add(ids.copy(), serials.copy())
        stored += list(zip(ids.tolist(), serials.tolist()))
        serial += len(ids)
    assert len(index._span_lo) >= 3  # some blocks were kept as their range
    wanted = np.unique(np.concatenate([rng.integers(-5, 210, 80), [0, 19, 20, 139, 140, 149, 150, 5]]))
    at, serials = index.find(wanted)
    got = sorted(zip(wanted[at].tolist(), serials.tolist()))
    assert got == sorted((i, s) for i, s in stored if i in set(wanted.tolist()))


# each case: the field of the caller's rows changed after the save returned, and how
CHANGED_AFTER_SAVE = {
    "features": lambda rows: rows.X.__setitem__(Ellipsis, -1.0),
    "target": lambda rows: rows.y.__setitem__(Ellipsis, 99),
    "props": lambda rows: rows.props.__setitem__(Ellipsis, True),
}


@pytest.mark.parametrize("change", CHANGED_AFTER_SAVE.values(), ids=CHANGED_AFTER_SAVE.keys())
@pytest.mark.parametrize("picked", [False, True], ids=["every row", "rows picked by id"])
def test_a_queued_save_stores_the_rows_given_though_the_caller_changes_them_after(
    tmp_path, monkeypatch, change, picked
):
    ours, table = manager(tmp_path, "blocks.db"), manager(tmp_path, "table.db", blocks=False)
    store(table, [node(range(10, 30))])
    rows = node(range(10, 30))
    real, gate = os.pwrite, threading.Event()

    def held(fd, data, at):  # the writer writes once the caller has changed its arrays
        gate.wait(30)
        return real(fd, data, at)

    monkeypatch.setattr(_sql_blocks.os, "pwrite", held)
    ours.save_selected_samples_async(rows, rows.ind.copy() if picked else None, node_id=0)
    change(rows)
    gate.set()
    ours.commit()
    pd.testing.assert_frame_equal(ours.get_by_index(None, as_df=True), table.get_by_index(None, as_df=True))
    ours.close()
    table.close()


def _in_larger_memory(X):
    """``X`` copied into the middle of a larger buffer, as a view of it (as a tree's join block gives its rows)."""
    memory = np.zeros(X.nbytes + 4096, dtype=np.uint8)
    out = memory[1024 : 1024 + X.nbytes].view(X.dtype).reshape(X.shape)
    out[...] = X
    return out


# each case: how the features of the rows stored lie in memory
FEATURE_LAYOUTS = {
    "a matrix of its own": lambda X: X.copy(),
    "a view of larger memory": _in_larger_memory,
    "columns in order of a wider matrix": lambda X: np.column_stack([X, X[:, :1] + 7.0])[:, :2],
    "columns each in a row": lambda X: np.asfortranarray(X),
    "every other row": lambda X: np.repeat(X, 2, axis=0)[::2],
}


@pytest.mark.parametrize("layout", FEATURE_LAYOUTS.values(), ids=FEATURE_LAYOUTS.keys())
def test_rows_are_stored_as_given_however_their_features_lie_in_memory(tmp_path, layout):
    ours, table = manager(tmp_path, "blocks.db"), manager(tmp_path, "table.db", blocks=False)
    rows = node(range(10, 40), nan_at=[4])
    store(table, [rows])
    store(ours, [rows._replace(X=layout(rows.X))])
    pd.testing.assert_frame_equal(ours.get_by_index(None, as_df=True), table.get_by_index(None, as_df=True))
    ours.close()
    table.close()


# Nodes of a frame's rows (as a build hands them over): a float feature and a text one, whose values come again and
# again; a text column is held in a block as codes into the texts met so far.
TEXTS = ["a", None, "é€😀", "", "x" * 300, "b"]


def text_node(ids, shift=0, texts=TEXTS):
    ids = np.asarray(ids, dtype=np.int64)
    cells = pd.array([texts[(i + shift) % len(texts)] for i in ids], dtype="str")
    return Dataset(ind=ids, X=FrameRows(pd.DataFrame({"f0": ids + 0.25 + shift, "f1": cells})), y=ids % 3)


TEXT_NODES = {
    "texts shared by nodes": [text_node(range(0, 50)), text_node(range(100, 130), 1), text_node(range(60, 90), 2)],
    "a key stored twice": [text_node(range(0, 40)), text_node(range(30, 60), 3)],  # 30..39: the first row holds
    "texts met first in a later node": [text_node(range(0, 20), texts=["a", None]), text_node(range(20, 40))],
    "every text missing": [text_node(range(0, 25), texts=[None])],
}


@pytest.mark.parametrize("nodes", TEXT_NODES.values(), ids=TEXT_NODES.keys())
@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_text_rows_held_in_blocks_read_back_as_the_table_gives_them(tmp_path, nodes, read):
    ours, table = manager(tmp_path, "blocks.db", text=True), manager(tmp_path, "table.db", blocks=False, text=True)
    store(ours, nodes)
    store(table, nodes)
    assert len(ours._blocks) == len(nodes) and table_rows(ours.db_file, ours.table_name) == 0
    got, want = ours.get_by_index(read(), as_df=True), table.get_by_index(read(), as_df=True)
    pd.testing.assert_frame_equal(got, want)
    got, want = ours.get_by_index(read()), table.get_by_index(read())
    np.testing.assert_array_equal(got.ind, want.ind)
    assert got.X.tolist() == want.X.tolist() or all(  # NaN for a missing text on both sides
        str(a) == str(b) for a, b in zip(got.X.ravel(), want.X.ravel())
    )
    ours.close()
    table.close()


def stored_cells(path, table):
    con = sqlite3.connect(path)
    try:
        return con.execute('SELECT *, typeof("f1") FROM "%s" ORDER BY rowid' % table).fetchall()
    finally:
        con.close()


def test_text_rows_held_in_blocks_go_into_the_table_as_the_table_takes_them(tmp_path):
    """The blocks' texts, once written anew (deletions, too many blocks), read whole by a forked child, saved and
    folded into the file when it closes: the table holds the cells it holds when it takes every node as it comes."""
    ours, table = manager(tmp_path, "blocks.db", text=True), manager(tmp_path, "table.db", blocks=False, text=True)
    ours.most_blocks = 1  # every block written anew as one
    nodes = [text_node(range(0, 10)), text_node(range(10, 20), 1), text_node(range(5, 30), 2)]
    for m in (ours, table):
        store(m, nodes)
        m._delete_rows(np.array([3, 12, 13, 14, 15, 16]))
        m.commit()
    assert len(ours._blocks) == 1 and table_rows(ours.db_file, ours.table_name) == 0
    whole = [lambda m: m.get_by_index(None, as_df=True), lambda m: [a.tolist() for a in every_row(m, 7)]]
    got, want = child_reads(ours, whole), [read(table) for read in whole]
    pd.testing.assert_frame_equal(got[0], want[0])
    assert str(got[1]) == str(want[1])  # the same cells, NaN where a text is missing
    for m, name in ((ours, "ours"), (table, "table")):
        (tmp_path / name).mkdir()
        m.save(str(tmp_path / name))
        m.close()
    saved = [stored_cells(str(next((tmp_path / name).glob("*.db"))), ours.table_name) for name in ("ours", "table")]
    assert saved[0] == saved[1] and len(saved[0]) == 24
    assert stored_cells(ours.db_file, ours.table_name) == saved[1]


@pytest.mark.parametrize(
    "cell, held",
    [(5, {}), ("a\0b", {}), ("c", {"TEXTS_HELD": 5}), ("c", {"TEXT_CHARS_HELD": 305})],
    ids=["a number", "a text with a NUL", "more texts than the blocks hold", "longer texts than the blocks hold"],
)
def test_a_node_the_blocks_would_not_give_back_as_given_goes_into_the_table(tmp_path, monkeypatch, cell, held):
    """A TEXT column keeps a number as its text (the block would give the number back), and a column's blocks hold a
    bounded count of texts: such a node takes the table's road, and reads back as it does."""
    for name, bound in held.items():  # the first node's five texts (305 characters) fit
        monkeypatch.setattr(_sql_blocks._RowBlocks, name, bound)
    ours, table = manager(tmp_path, "blocks.db", text=True), manager(tmp_path, "table.db", blocks=False, text=True)
    rows = text_node(range(0, 6))
    frame = rows.X.frame.assign(f1=np.array(["a", cell, None, "a", "b", cell], dtype=object))
    rows = rows._replace(X=FrameRows(frame))
    for m in (ours, table):
        store(m, [text_node(range(10, 20)), rows])
    # the table's road takes the blocks before it: every row in the table, in the order stored
    assert len(ours._blocks) == 0 and table_rows(ours.db_file, ours.table_name) == 16
    pd.testing.assert_frame_equal(ours.get_by_index([1, 2, 12], as_df=True), table.get_by_index([1, 2, 12], as_df=True))
    ours.close()
    table.close()


def test_text_rows_read_from_the_table_and_from_blocks_together_read_as_the_table_gives_them(tmp_path):
    ours, table = manager(tmp_path, "blocks.db", text=True), manager(tmp_path, "table.db", blocks=False, text=True)
    for m in (ours, table):
        store(m, [text_node(range(0, 12))])
        m.get_by_index(None)  # the table takes the first node
        store(m, [text_node(range(12, 30), 1), text_node(range(6, 18), 2)])
    assert len(ours._blocks) == 2 and table_rows(ours.db_file, ours.table_name) == 12
    wanted = [1, 4, 7, 11, 13, 17, 29, 40]
    pd.testing.assert_frame_equal(ours.get_by_index(wanted, as_df=True), table.get_by_index(wanted, as_df=True))
    assert str(ours.get_by_index(wanted).X.tolist()) == str(table.get_by_index(wanted).X.tolist())
    ours.close()
    table.close()
