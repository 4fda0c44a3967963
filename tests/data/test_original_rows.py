"""The original rows of identifiers: one row for each identifier stored, with its own values, in the order asked;
removed rows only when asked for, identifiers never stored left out."""

import numpy as np
import pandas as pd
import pytest

from veltrane.data.common import Dataset
from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

MANAGERS = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5}
N, D = 60, 3
REMOVED = [7, 30, 55]  # a row of each leaf of 25 rows and one of the buffer
UNKNOWN = 10**6


@pytest.fixture(params=sorted(MANAGERS))
def stored(request, tmp_path):
    """A service whose data manager holds rows 0..59 with their originals (row ``i``'s cells are ``i``,
    ``i + 0.25``, ...), rows of ``REMOVED`` marked removed; and the original cells of each row."""
    X = np.arange(N)[:, None] + np.arange(D) * 0.25
    y = np.arange(N) % 2
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=25,
        data_manager=MANAGERS[request.param](),
        working_directory=str(tmp_path),
        data_params={"save_orig": True},
        data_tuning_params={"coreset_size": [10]},
    )
    svc.save_all = True
    svc.build(X, y)
    svc.remove_samples(REMOVED, force_do_nothing=True)
    return svc, X  # the service owns the data file: it goes with the service


# (identifiers asked, with_removed) -> the identifiers whose rows come back, in this order
CASES = [
    (([5, 7, 9], False), [5, 9]),
    (([5, 7, 9], True), [5, 7, 9]),
    (([9, 5, UNKNOWN, 3], False), [9, 5, 3]),
    (([UNKNOWN, 9], True), [9]),
    (([30, 55, 7], False), []),
    (([30, 55, 7], True), [30, 55, 7]),
    (([55, 54, 53], False), [54, 53]),  # buffered rows
    (([UNKNOWN], False), []),
]


@pytest.mark.parametrize("asked, expected", CASES)
def test_original_rows_of_removed_and_unknown_identifiers(stored, asked, expected):
    svc, X = stored
    ids, with_removed = asked
    frame = svc.data_manager.get_orig_by_index(np.array(ids), with_index=True, with_removed=with_removed)
    got = frame.to_numpy(dtype=float) if frame is not None else np.empty((0, D + 2))
    assert got.shape == (len(expected), D + 2)  # the features, the target and the identifier
    np.testing.assert_array_equal(got[:, -1], expected)
    np.testing.assert_array_equal(got[:, :D], X[expected])
    np.testing.assert_array_equal(got[:, D], np.asarray(expected) % 2)


# ------------------------------------------------------------------ the rows as given, through every change


def _given(n=160):
    """Rows of every column kind a frame may hold, the target "y" and the sequence column "day". The HDF5 store
    keeps features of numbers only: its rows leave out the text and category columns."""
    rng = np.random.default_rng(3)
    num = rng.normal(size=n)
    num[::7] = np.nan
    return pd.DataFrame(
        {
            "num": num,
            "count": rng.integers(0, 100, n),
            "nullable": pd.array([None if i % 5 == 0 else i for i in range(n)], dtype="Int64"),
            "flag": rng.random(n) < 0.5,
            "nullable_flag": pd.array([None if i % 6 == 0 else bool(i % 2) for i in range(n)], dtype="boolean"),
            "text": np.array([["red", "blue", None][i % 3] for i in range(n)], dtype=object),
            "zip": np.array([["02134", "00501", "10001"][i % 3] for i in range(n)], dtype=object),
            "cat": pd.Categorical([["lo", "mid", "hi"][i % 3] for i in range(n)]),
            "day": pd.date_range("2024-01-01", periods=n, freq="h"),
            "y": rng.integers(0, 2, n),
        }
    )


def _same_cells(expected, got):
    """Each cell of ``got`` is the cell of ``expected``: missing where it is missing, else of its type and value."""
    return [
        i
        for i, (a, b) in enumerate(zip(expected.astype(object), got.astype(object)))
        if not ((pd.isna(a) and pd.isna(b)) or (type(a) is type(b) and a == b))
    ]


@pytest.mark.parametrize("manager", sorted(MANAGERS))
def test_the_rows_as_given_come_back_through_updates_saves_loads_and_partial_builds(tmp_path, manager):
    """Build, update features (buffered rows and stored ones) and targets, save, load, build on: get_coreset with
    as_orig gives every row as last given, each column of its given dtype and each cell of its type."""
    given = _given()
    if manager == "hdf5":
        given = given.drop(columns=["text", "zip", "cat"])
    features = [c for c in given.columns if c not in ("y", "day")]
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=50,
        data_manager=MANAGERS[manager](),
        working_directory=str(tmp_path / "a"),
        data_tuning_params={"coreset_size": [30]},
        data_params={"target": {"name": "y"}, "save_orig": True, "seq_column": {"name": "day"}},
    )
    svc.build_from_df(given.iloc[:130])
    model = given.copy()
    ids = np.array([3, 4, 120, 125])  # rows of the first leaf, and buffered rows
    new = model.loc[ids, features].iloc[::-1].to_numpy()
    svc.update_features(ids, new)
    model.loc[ids, features] = new
    svc.update_targets(ids[:2], 1 - model.loc[ids[:2], "y"].to_numpy())
    model.loc[ids[:2], "y"] = 1 - model.loc[ids[:2], "y"]
    svc.save(str(tmp_path / "save"))
    back = CoresetTreeServiceLG.load(str(tmp_path / "save"), working_directory=str(tmp_path / "b"))
    back.partial_build_from_df(given.iloc[130:])
    for s in (svc, back):
        c = s.get_coreset(as_orig=True, level=3)
        # the updated rows a leaf kept (a leaf keeps the rows of its sample only)
        updated_X, updated_y = s.data_manager.read_orig_as_given(ids, with_index=True)
        kept = updated_X.iloc[:, -1].to_numpy()
        for got, at in ((c["X"], c["ind"]), (updated_X, kept)):
            expected = model.loc[at].reset_index(drop=True)
            for col in features:
                assert str(got[col].dtype) == str(given[col].dtype), col  # (categories: of the rows read)
                assert not _same_cells(expected[col], got[col].reset_index(drop=True)), col
        np.testing.assert_array_equal(np.asarray(c["y"]), model.loc[c["ind"], "y"].to_numpy())
        np.testing.assert_array_equal(np.asarray(updated_y), model.loc[kept, "y"].to_numpy())
        assert c["y"].dtype == given["y"].dtype


def _service(manager, tmp_path, **data_params):
    return CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=50,
        data_manager=MANAGERS[manager](),
        working_directory=str(tmp_path),
        data_tuning_params={"coreset_size": [20]},
        data_params=dict(save_orig=True, **data_params),
    )


def _numbers(n=120):
    rng = np.random.default_rng(0)
    return pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 5, n), "y": rng.integers(0, 2, n)})


@pytest.mark.parametrize("manager", sorted(MANAGERS))
def test_an_update_replaces_the_original_cells_and_an_undone_one_keeps_them(tmp_path, manager, monkeypatch):
    svc = _service(manager, tmp_path, target={"name": "y"})
    svc.build_from_df(_numbers())
    ids = svc.get_coreset()["ind"][:3]
    svc.update_features(ids, np.full((3, 2), 7.0))
    svc.update_targets(ids[:1], [1 - int(_numbers()["y"][ids[0]])])
    frame = svc.data_manager.get_orig_by_index(ids)
    np.testing.assert_array_equal(frame[["a", "b"]].to_numpy(dtype=float), np.full((3, 2), 7.0))
    assert frame["y"][0] == 1 - _numbers()["y"][ids[0]]
    before = svc.data_manager.get_orig_by_index(ids)
    from veltrane.core.tree._tree import CoresetTree

    def fails(*args, **kwargs):
        raise RuntimeError("injected")

    monkeypatch.setattr(CoresetTree, "update_rows", fails)
    with pytest.raises(RuntimeError, match="injected"):
        svc.update_features(ids, np.full((3, 2), 9.0))
    pd.testing.assert_frame_equal(svc.data_manager.get_orig_by_index(ids), before)


@pytest.mark.parametrize("manager", sorted(MANAGERS))
@pytest.mark.parametrize("change", ["update_features", "update_targets", "remove_samples"])
def test_after_a_load_buffered_rows_keep_their_originals_through_a_change_and_a_partial_build(
    tmp_path, manager, change
):
    rows = _numbers(150)
    svc = _service(manager, tmp_path / "a", target={"name": "y"})
    svc.build_from_df(rows.iloc[:120])  # rows 100..119 buffered
    svc.save(str(tmp_path / "save"))
    back = CoresetTreeServiceLG.load(str(tmp_path / "save"), working_directory=str(tmp_path / "b"))
    ids = np.array([100, 101])
    if change == "update_features":
        back.update_features(ids, np.full((2, 2), 3.0))
        rows.loc[ids, ["a", "b"]] = 3.0
    elif change == "update_targets":
        back.update_targets(ids, 1 - rows["y"][ids].to_numpy())
        rows.loc[ids, "y"] = 1 - rows["y"][ids]
    else:
        back.remove_samples(ids)
    back.partial_build_from_df(rows.iloc[120:])
    kept = np.arange(102, 150)
    frame = back.data_manager.get_orig_by_index(kept, with_index=True)
    assert not frame[["a", "b", "y"]].isna().any().any()
    got = frame.set_index("index_column").loc[frame["index_column"]]
    np.testing.assert_array_equal(
        got[["a", "b", "y"]].to_numpy(dtype=float), rows.loc[got.index, ["a", "b", "y"]].to_numpy(dtype=float)
    )


# (manager, what went in: a frame's column or an object array's, with the categorical columns the service is told of)
TYPED = [
    ("sqlite", pd.DataFrame({"mixed": np.array([10, "x", "y"] * 20, dtype=object)}), ["mixed"]),
    ("sqlite", np.array([[True, 3, 0.5], [False, 4, 1.5]] * 30, dtype=object), []),
    ("hdf5", np.array([[True, 3, 0.5], [False, 4, 1.5]] * 30, dtype=object), []),
]


@pytest.mark.parametrize("manager, X, categorical", TYPED)
def test_the_original_cells_keep_their_type(tmp_path, manager, X, categorical):
    y = np.arange(60) % 2
    svc = _service(manager, tmp_path, categorical_features=categorical)
    if isinstance(X, pd.DataFrame):
        X = X.assign(num=np.linspace(0, 1, 60))
        svc.build_from_df(X, pd.Series(y, name="label"))
        cells = X.to_numpy()
    else:
        svc.build(X, y)
        cells = X
    c = svc.get_coreset(as_orig=True, with_index=False)
    got = c["X"].to_numpy(dtype=object)
    want = cells[svc.get_coreset()["ind"]]
    assert [[type(v) for v in r] for r in got] == [
        [type(v.item() if isinstance(v, np.generic) else v) for v in r] for r in want
    ]
    assert (got == want).all()
    if not categorical:  # columns of an object array whose cells are of one type come back of that type
        assert [str(t) for t in c["X"].dtypes] == ["bool", "int64", "float64"]


# ------------------------------------------------------------------ original rows kept as the frame's columns


def test_original_rows_kept_as_columns_store_as_their_object_matrix_would(tmp_path):
    """A frame's original rows travel as its columns (takes and joins keep them so) and are stored as the object
    matrix of their cells was: the same frame for each store, the same declared types in the database."""
    import sqlite3

    from veltrane.core.tree._rows import _concat, _take
    from veltrane.data._frames import OrigRows

    given = _given().drop(columns=["day"])
    features = [c for c in given.columns if c != "y"]
    svc = _service("sqlite", tmp_path, target={"name": "y"})
    svc.build_from_df(given)
    dm = svc.data_manager

    rows = OrigRows(given[features])
    taken = _take(rows, np.array([5, 1, 9]))
    joined = _concat([taken, rows[given["flag"].to_numpy()], rows[10:12]], "orig")
    assert type(taken) is OrigRows and type(joined) is OrigRows
    y = given["y"].to_numpy()
    at = np.r_[[5, 1, 9], np.flatnonzero(given["flag"].to_numpy()), [10, 11]]
    cells = given[features].to_numpy(dtype=object)[at]
    assert not [j for j in range(cells.shape[1]) if _same_cells(cells[:, j], np.asarray(joined)[:, j])]

    pd.testing.assert_frame_equal(dm.orig_frame(joined, y[at]), dm.orig_frame(cells, y[at]))
    kept = dm._orig_frame(Dataset(ind=at, orig=joined, orig_target=y[at]))
    matrix = dm._orig_frame(Dataset(ind=at, orig=cells, orig_target=y[at]))
    assert list(kept.columns) == list(matrix.columns)
    for col in kept.columns:  # each cell bound as the same value
        assert not _same_cells(matrix[col].to_numpy(dtype=object), _python_cells(kept[col])), col

    dm.commit()
    with sqlite3.connect(dm.db_file) as con:
        declared = {r[1]: r[2] for r in con.execute("PRAGMA table_info(%s)" % dm.schema.data_schema.table_name)}
    assert {c: declared[c] for c in features + ["y"]} == {c: "" for c in features + ["y"]}


def _python_cells(column):
    return np.array([v.item() if isinstance(v, np.generic) else v for v in column.to_numpy(dtype=object)], dtype=object)


def test_original_rows_of_frames_whose_column_types_differ_join_as_their_cells():
    """Integers in one frame and floats in the next (a file read in chunks): the joined rows hold each frame's own
    cells, as the joined object matrices did, not the integers made floats."""
    from veltrane.core.tree._rows import _concat
    from veltrane.data._frames import OrigRows

    a = pd.DataFrame({"n": [1, 2], "t": ["x", "y"], "c": pd.Categorical(["p", "q"])})
    b = pd.DataFrame({"n": [np.nan, 4.5], "t": ["z", None], "c": pd.Categorical(["r", "p"])})
    joined = _concat([OrigRows(a), OrigRows(b)], "orig")
    assert type(joined) is OrigRows
    cells = np.concatenate([a.to_numpy(dtype=object), b.to_numpy(dtype=object)])
    got = np.asarray(joined)
    assert not [j for j in range(cells.shape[1]) if _same_cells(cells[:, j], got[:, j])]
    assert [type(v) for v in got[:, 0]] == [int, int, float, float]
