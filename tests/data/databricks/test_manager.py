"""Databricks query streams and their local parquet copies (against a fake connector)."""

import numpy as np
import pandas as pd
import pytest

from veltrane.data.databricks import (
    PREFIX,
    TARGET_PREFIX,
    DatabricksConnection,
    DatabricksQueryManager,
    save_databricks_chunks,
)


@pytest.fixture
def manager(settings, connector):
    return DatabricksQueryManager(connection=DatabricksConnection())


@pytest.mark.parametrize("arrow", [False, True])
def test_results_stream_in_chunks_and_the_connection_closes(manager, connector, arrow):
    connector.with_arrow = arrow
    frames = list(manager.get_data("SELECT id, x, label FROM t ORDER BY id", chunk_size=10))
    assert [len(f) for f in frames] == [10, 10, 5]
    whole = pd.concat(frames, ignore_index=True)
    assert whole.columns.tolist() == ["id", "x", "label"]
    assert whole["id"].tolist() == list(range(25)) and whole["x"].tolist() == [i / 2 for i in range(25)]
    assert connector.closed == 1
    assert list(manager.get_data("SELECT * FROM t WHERE id < 0")) == []


def test_default_chunk_size_and_nothing_runs_before_drawing(manager, connector):
    stream = manager.get_data("SELECT * FROM t")
    assert not connector.connects
    assert [len(f) for f in stream] == [25]


def test_abandoned_stream_closes_its_connection(manager, connector):
    stream = manager.get_data("SELECT * FROM t", chunk_size=5)
    next(stream)
    stream.close()
    assert connector.closed == 1


@pytest.mark.parametrize("bad", [dict(query=5), dict(query="q", chunk_size=True), dict(query="q", chunk_size=2.0)])
def test_bad_arguments(manager, bad):
    with pytest.raises(TypeError, match="^Argument '"):
        manager.get_data(**bad)


@pytest.mark.parametrize("chunk_size, sizes", [(0, [25]), (-1, [25]), (np.int64(20), [20, 5])])
def test_chunk_size_values(manager, chunk_size, sizes):
    assert [len(f) for f in manager.get_data("SELECT * FROM t", chunk_size=chunk_size)] == sizes


def _frames(n, start=0, col="x"):
    return (pd.DataFrame({col: range(start + 10 * i, start + 10 * i + 10)}) for i in range(n))


def _chunk_files(d, prefix):
    return sorted(p.name for p in d.glob(prefix + "_chunk_*.parquet"))


@pytest.mark.parametrize("side_by_side", [True, False])
def test_chunks_are_published_when_every_stream_has_ended(tmp_path, side_by_side):
    d = tmp_path / "copy"
    feats, targets = save_databricks_chunks(_frames(12), _frames(12, col="y"), d)
    if side_by_side:
        drawn = list(zip(feats, targets))
    else:
        drawn = list(zip(list(feats), list(targets)))
    assert len(drawn) == 12
    names = _chunk_files(d, PREFIX)
    assert len(names) == 12 and names == sorted(names)
    assert len(_chunk_files(d, TARGET_PREFIX)) == 12
    back = pd.concat([pd.read_parquet(d / n) for n in names], ignore_index=True)
    assert back["x"].tolist() == list(range(120))
    assert [p.name for p in d.iterdir() if p.name.startswith(".")] == []


def test_a_stream_that_fails_leaves_no_copy(tmp_path):
    def failing():
        yield from _frames(2)
        raise ConnectionError("lost")

    feats, targets = save_databricks_chunks(failing(), None, tmp_path)
    assert targets is None
    with pytest.raises(ConnectionError):
        list(feats)
    assert list(tmp_path.iterdir()) == []
    feats, _ = save_databricks_chunks(_frames(3), None, tmp_path)
    next(feats)
    feats.close()  # abandoned part-way
    assert list(tmp_path.iterdir()) == []


def test_a_new_copy_replaces_older_chunk_files(tmp_path):
    feats, targets = save_databricks_chunks(_frames(3), _frames(3, col="y"), tmp_path)
    list(zip(feats, targets))
    feats, _ = save_databricks_chunks(_frames(2, start=500), None, tmp_path)
    list(feats)
    assert _chunk_files(tmp_path, TARGET_PREFIX) == []
    names = _chunk_files(tmp_path, PREFIX)
    assert len(names) == 2 and pd.read_parquet(tmp_path / names[0])["x"].iloc[0] == 500
