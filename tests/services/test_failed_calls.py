"""A call that fails changes nothing, and one that returned is never taken back, on both data managers: an interrupt
after a change was kept says so, rows of every column kind are removed and updated (missing cells as ``pd.NA``),
the largest identifiers read back, and the rest of an interrupted build gets the identifiers that follow."""

import os

import numpy as np
import pandas as pd
import pytest

from veltrane.services.coreset_tree import _building
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR

MANAGERS = ["sqlite", "hdf5"]


@pytest.fixture(params=MANAGERS)
def manager(request, isolated_config, monkeypatch):
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", request.param)
    return request.param


def _held(svc):
    """The rows the service's coreset stands for (per class for a classifier)."""
    counts = svc.get_coreset()["n_represents"]
    return int(sum(counts.values())) if isinstance(counts, dict) else int(counts)


def test_an_interrupt_once_the_change_was_kept_says_kept(manager, monkeypatch, ctrl_c):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    y = (X[:, 0] > 0).astype(int)
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=100)
    svc.partial_build(X[:200], y[:200])
    exit_scope = _building._restored_on_failure.__exit__

    def interrupted_on_the_way_out(self, exc_type, exc, tb):
        result = exit_scope(self, exc_type, exc, tb)
        if exc_type is None and self.state is not None:  # the outermost change was kept: Ctrl-C lands now
            raise KeyboardInterrupt
        return result

    monkeypatch.setattr(_building._restored_on_failure, "__exit__", interrupted_on_the_way_out)
    with pytest.raises(KeyboardInterrupt) as info:
        svc.partial_build(X[200:], y[200:])
    monkeypatch.undo()
    note = " ".join(getattr(info.value, "__notes__", []))
    assert "kept" in note and "undone" not in note
    assert _held(svc) == 300
    with pytest.raises(ValueError, match="hold"):  # calling again is refused: the rows are there
        svc.partial_build(X[200:], y[200:], indices=np.arange(200, 300))


def test_the_help_of_a_partial_build_never_takes_back_a_call_that_returned():
    for method in (CoresetTreeServiceLG.partial_build, CoresetTreeServiceLG.partial_build_from_df):
        doc = " ".join((method.__doc__ or "").split())
        assert "undoes the calls" not in doc
    doc = " ".join(CoresetTreeServiceLG.partial_build.__doc__.split())
    assert "A call that returned is never undone" in doc


@pytest.mark.parametrize("build", ["arrays", "frame"])
def test_the_largest_identifiers_read_back(manager, build):
    rng = np.random.default_rng(1)
    n = 300
    X = rng.normal(size=(n, 3))
    y = (X[:, 0] > 0).astype(int)
    ids = np.arange(2**63 - n, 2**63 - 1, dtype=np.int64)
    ids = np.append(ids, np.iinfo(np.int64).max)  # (np.arange cannot reach it)
    if build == "arrays":
        svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=100)
        svc.build(X, y, indices=ids)
    else:
        df = pd.DataFrame(X, columns=list("abc")).assign(y=y, id=ids)
        svc = CoresetTreeServiceLG(
            optimized_for="training", chunk_size=100, data_params={"target": {"name": "y"}, "index": {"name": "id"}}
        )
        svc.build_from_df(df)
    coreset = svc.get_coreset()
    assert sum(coreset["n_represents"].values()) == n
    svc.fit()  # reads the coreset's rows back by identifier
    got = svc.data_manager.get_by_index(ids[-3:])
    assert sorted(np.asarray(got.ind).tolist()) == ids[-3:].tolist()


def _typed_frame(n, kind, seed=2):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    if kind == "category":
        df["c"] = pd.Categorical(rng.choice(["x", "y", "z"], n))
    elif kind == "boolean":
        df["c"] = pd.array(rng.integers(0, 2, n).astype(bool), dtype="boolean")
    else:
        df["c"] = rng.normal(size=n)
    df["y"] = rng.integers(0, 2, n)
    return df


@pytest.mark.parametrize("service", [CoresetTreeServiceLG, CoresetTreeServiceLR])
def test_every_row_of_a_leaf_with_a_category_column_is_removed(isolated_config, monkeypatch, service):
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", "sqlite")  # the HDF5 manager keeps numbers only
    df = _typed_frame(300, "category")
    target = "y" if service is CoresetTreeServiceLG else "a"
    svc = service(optimized_for="training", chunk_size=100, data_params={"target": {"name": target}})
    svc.build_from_df(df)
    svc.remove_samples(np.arange(100, 200))  # the second leaf, whole
    assert _held(svc) == 200
    assert not len(svc.data_manager.get_by_index(np.arange(100, 200)).ind)
    svc.fit()


@pytest.mark.parametrize("buffered", [True, False])
@pytest.mark.parametrize("as_list", [True, False])
def test_a_missing_cell_given_as_pd_na_updates_a_row(manager, buffered, as_list):
    kind = "boolean" if manager == "sqlite" else "number"  # (the HDF5 manager keeps numbers only)
    df = _typed_frame(250, kind)
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=100, data_params={"target": {"name": "y"}})
    svc.partial_build_from_df(df)  # rows 200-249 wait in the buffer
    row = 220 if buffered else 20
    new = [[0.5, -0.5, pd.NA]]
    svc.update_features(
        [row],
        new
        if as_list
        else pd.DataFrame(new, columns=["a", "b", "c"]).astype({"c": "boolean" if kind == "boolean" else "Float64"}),
    )
    got = svc.data_manager.get_by_index(np.array([row]))
    assert np.asarray(got.X, dtype=object)[0, :2].astype(float).tolist() == [0.5, -0.5]
    assert pd.isna(np.asarray(got.X, dtype=object)[0, 2])
    assert _held(svc) == 250


def test_the_rest_of_an_interrupted_build_gets_the_identifiers_that_follow(manager, monkeypatch, ctrl_c):
    rng = np.random.default_rng(4)

    def frame(n):
        return pd.DataFrame(rng.normal(size=(n, 3)), columns=list("abc")).assign(y=rng.integers(0, 2, n))

    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=50, data_params={"target": {"name": "y"}})
    svc.partial_build_from_df(frame(100))
    dm = svc.data_manager
    sequence, calls = type(dm).row_sequence, []

    def cut_after_numbering(self, df):
        # the third frame of the call has its identifiers: Ctrl-C lands before the build gets it
        calls.append(1)
        if len(calls) == 3:
            raise KeyboardInterrupt
        return sequence(self, df)

    monkeypatch.setattr(type(dm), "row_sequence", cut_after_numbering)
    with pytest.raises(KeyboardInterrupt) as info:
        svc.partial_build_from_df(iter([frame(20), frame(20), frame(20)]))
    monkeypatch.undo()
    assert "kept: 40 rows of this call" in " ".join(info.value.__notes__)
    svc.partial_build_from_df(frame(20))
    assert _held(svc) == 160  # (a read stores the buffered rows)
    ids = np.sort(np.asarray(dm.get_by_index(np.arange(1_000)).ind))
    assert ids.tolist() == list(range(160))


def test_a_forked_child_reads_its_copy_while_the_parent_lets_rows_go(manager, tmp_path):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(10_500, 3))
    df = pd.DataFrame(X, columns=["a", "b", "c"]).assign(y=(X[:, 0] > 0).astype(int))
    if manager == "sqlite":  # rows with text are kept in the database's tables, which a child reads as they are
        df["kind"] = np.where(X[:, 1] > 0, "p", "n")
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=1_000, data_params={"target": {"name": "y"}})
    svc.partial_build_from_df(df.iloc[:4_500])  # 500 rows wait in the buffer
    svc.save(str(tmp_path / "saved"))
    dm = svc.data_manager
    at_fork = np.sort(np.asarray(dm.get_by_index(np.arange(9_000), with_removed=True).ind))
    go, ready = os.pipe()
    answer, told = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child reads once the parent has gone on and let rows go
        word = b"ok"
        try:
            os.read(go, 1)
            seen = np.sort(np.asarray(dm.get_by_index(np.arange(9_000), with_removed=True).ind))
            if not np.isin(at_fork, seen).all():  # (rows the parent stores later may be seen in its tables)
                raise KeyError("the child finds %d of the %d rows stored at the fork" % (len(seen), len(at_fork)))
            svc.fit()  # reads every coreset row of its copy by identifier
        except BaseException as e:  # noqa: BLE001 - reported to the parent as it is
            word = repr(e).encode()[:2000]
        finally:
            os.write(told, word)
            os._exit(0)
    try:
        for start in range(4_500, 9_000, 750):  # the buffer's rows go to leaves, those they do not keep are let go
            svc.partial_build_from_df(df.iloc[start : start + 750])
        svc.remove_samples(np.arange(0, 1_000))  # a leaf's rows, whole
        svc.get_coreset()
        os.write(ready, b"1")
    finally:
        os.waitpid(pid, 0)
    assert os.read(answer, 2000) == b"ok"
    assert _held(svc) == 8_000
    kept_for_the_child = len(dm.get_by_index(np.arange(9_000), with_removed=True).ind)
    svc.partial_build_from_df(df.iloc[9_000:])  # the child has ended: rows let go of go, those held back with them
    svc.get_coreset()
    assert len(dm.get_by_index(np.arange(9_000), with_removed=True).ind) < kept_for_the_child
