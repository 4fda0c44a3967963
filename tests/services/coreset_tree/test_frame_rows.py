"""A frame of numbers and text reaches the leaves as the frame holds it, read column by column: the build gives the
coreset, stored rows and model the same frame gives when its features come as the object matrix of every cell."""

import warnings

import numpy as np
import pandas as pd
import pytest

from veltrane.data import _frames as manager_module
from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR


@pytest.fixture(autouse=True)
def _quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


def _table(n=1500, seed=3, text_dtype=object):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"x": rng.normal(size=n), "k": rng.integers(0, 4, size=n)})
    p = 1.0 / np.arange(1, 41)
    df["region"] = np.char.add("r", rng.choice(40, size=n, p=p / p.sum()).astype(str)).astype(object)
    df["z"] = rng.normal(size=n).astype(np.float32)
    df["channel"] = rng.choice(["web", "shop", "phone"], size=n).astype(object)
    df.loc[rng.random(n) < 0.03, "x"] = np.nan
    df.loc[rng.random(n) < 0.03, "channel"] = None
    for c in ("region", "channel"):
        df[c] = df[c].astype(text_dtype)
    score = df["x"].fillna(0) + (df["region"] == "r1") - 0.5 * (df["channel"] == "web")
    df["y"] = (score + 0.3 * rng.normal(size=n) > 0).astype(np.int64)
    return df


def _mixed(df):
    """A text column holding a number among its texts: the column road declines it, the matrix road reads it."""
    df = df.copy()
    df["channel"] = df["channel"].astype(object)
    df.loc[df.index[10], "channel"] = 7.5
    return df


CASES = [
    ("LG default", CoresetTreeServiceLG, {}, lambda: _table()),
    ("LG every value", CoresetTreeServiceLG, {"ohe_max_categories": 64}, lambda: _table()),
    ("LG str columns", CoresetTreeServiceLG, {}, lambda: _table(text_dtype="str")),
    ("LG mixed column", CoresetTreeServiceLG, {}, lambda: _mixed(_table())),
    ("LG target encoding", CoresetTreeServiceLG, {"cat_encoding_method": "TE", "te_random_state": 1}, lambda: _table()),
    ("DTC", CoresetTreeServiceDTC, {}, lambda: _table()),
    ("LR", CoresetTreeServiceLR, {}, lambda: _table().assign(y=lambda d: d["x"].fillna(0) + d["k"])),
    ("LG numbers all missing", CoresetTreeServiceLG, {}, lambda: _table().assign(e=np.nan)),
]


def _build(cls, params, df, tmp_path, n_jobs, manager=None):
    svc = cls(
        optimized_for="training",
        chunk_size=400,
        working_directory=str(tmp_path),
        data_params={"target": {"name": "y"}, **params},
        data_manager=manager,
    )
    svc.random_state = 0
    svc.build_from_df(df, n_jobs=n_jobs)
    return svc


def _same_cells(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape
    assert pd.DataFrame(a).equals(pd.DataFrame(b))
    assert [type(v) for v in a.ravel()] == [type(v) for v in b.ravel()]


@pytest.mark.parametrize("name, cls, params, make", CASES, ids=[c[0] for c in CASES])
def test_frame_rows_build_as_the_matrix_does(name, cls, params, make, tmp_path, monkeypatch):
    df = make()
    n_jobs = 2 if name == "LG default" else 1
    taken = []
    frame_rows = manager_module.frame_rows
    monkeypatch.setattr(manager_module, "frame_rows", lambda *a: taken.append(frame_rows(*a)) or taken[-1])
    new = _build(cls, params, df, tmp_path / "rows", n_jobs)
    assert any(t is not None for t in taken)  # the frame came as its columns
    monkeypatch.setattr(manager_module, "frame_rows", lambda *a: None)
    old = _build(cls, params, df, tmp_path / "matrix", n_jobs)

    a, b = new.get_coreset(), old.get_coreset()
    assert isinstance(a["X"], np.ndarray)
    np.testing.assert_array_equal(a["ind"], b["ind"])
    np.testing.assert_array_equal(a["w"], b["w"])
    np.testing.assert_array_equal(a["y"], b["y"])
    _same_cells(a["X"], b["X"])
    _same_cells(new.get_coreset(level=1)["X"], old.get_coreset(level=1)["X"])
    stored_a = new.data_manager.get_by_index(a["ind"])
    stored_b = old.data_manager.get_by_index(b["ind"])
    _same_cells(stored_a.X, stored_b.X)
    head = df.drop(columns="y").head(50)
    new.fit()
    old.fit()
    np.testing.assert_array_equal(new.predict(head), old.predict(head))


def test_partial_builds_of_frame_rows_as_of_the_matrix(tmp_path, monkeypatch):
    """Rows left in the buffer by one call (its last, partial chunk) join the next call's frame."""
    df = _table(n=1300)

    def build(where):
        svc = CoresetTreeServiceLG(
            optimized_for="training",
            chunk_size=400,
            working_directory=str(tmp_path / where),
            data_params={"target": {"name": "y"}},
        )
        svc.random_state = 0
        svc.build_from_df(df.iloc[:500])
        svc.partial_build_from_df(df.iloc[500:1100])
        svc.partial_build_from_df(df.iloc[1100:])
        return svc.get_coreset()

    a = build("rows")
    monkeypatch.setattr(manager_module, "frame_rows", lambda *a: None)
    b = build("matrix")
    np.testing.assert_array_equal(a["ind"], b["ind"])
    np.testing.assert_array_equal(a["w"], b["w"])
    _same_cells(a["X"], b["X"])


def test_a_store_of_numbers_refuses_frame_rows_as_it_refuses_the_matrix(tmp_path, monkeypatch):
    df = _table(n=600)
    errors = []
    for road in ("rows", "matrix"):
        if road == "matrix":
            monkeypatch.setattr(manager_module, "frame_rows", lambda *a: None)
        with pytest.raises(ValueError, match="numeric features only") as e:
            _build(CoresetTreeServiceLG, {}, df, tmp_path / road, 1, DataManagerHDF5())
        errors.append(str(e.value))
    assert errors[0] == errors[1]
