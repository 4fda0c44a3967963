"""The public road (tree services) under bad input: a clear error, and nothing lost or half-written."""

import os

import numpy as np
import pandas as pd
import pytest

from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR

pytestmark = pytest.mark.usefixtures("isolated_config")

N, CHUNK = 300, 100


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(N, 3))
    y = (X @ np.array([1.5, -2.0, 0.5]) + rng.normal(scale=0.5, size=N) > 0).astype(np.int64)
    return X, y


def service(cls=CoresetTreeServiceLG, **kwargs):
    kwargs.setdefault("chunk_size", CHUNK)
    svc = cls(optimized_for="training", **kwargs)
    svc.random_state = 0  # two services given the same rows build the same tree
    return svc


def frame(X, y):
    return pd.DataFrame(X, columns=["a", "b", "c"]).assign(y=y)


@pytest.mark.parametrize(
    "case, X, y, manager, error, match",
    [
        (
            "text features",
            lambda X: np.full(X.shape, "a", dtype=object),
            None,
            DataManagerHDF5,
            ValueError,
            "numeric features only",
        ),
        (
            "text in a column of numbers",
            lambda X: np.where(np.arange(N)[:, None] == 150, "far", X.astype(object)),
            None,
            DataManagerSqlite,
            ValueError,
            "Column 'f0' holds numbers and the value 'far'",
        ),
        ("features not an array", lambda X: "abc", None, None, ValueError, "numpy arrays"),
        ("mismatched lengths", None, lambda y: y[:-1], None, ValueError, "different number of data instances"),
        ("no rows", lambda X: X[:0], lambda y: y[:0], None, ValueError, "no data to build from"),
    ],
)
def test_bad_arrays_are_refused(data, case, X, y, manager, error, match):
    X0, y0 = data
    svc = service(data_manager=manager() if manager else None)
    with pytest.raises(error, match=match):
        svc.build(X(X0) if X else X0, y(y0) if y else y0)
    with pytest.raises(ValueError, match="build the service first"):
        svc.fit()


def test_empty_frame_is_refused():
    svc = service(data_params={"target": {"name": "y"}})
    with pytest.raises(ValueError, match="no data to build from"):
        svc.build_from_df(pd.DataFrame({"a": [], "y": []}))


@pytest.mark.parametrize(
    "cls, bad", [(CoresetTreeServiceLG, np.nan), (CoresetTreeServiceLR, np.nan), (CoresetTreeServiceLR, np.inf)]
)
def test_rows_with_missing_or_infinite_targets_are_left_out(data, cls, bad):
    X, y = data
    y = y.astype(float) if cls is CoresetTreeServiceLG else X[:, 0] * 2.0
    bad_rows = np.arange(0, N, 7)
    y[bad_rows] = bad
    svc = service(cls)
    svc.build(X, y)
    coreset = svc.get_coreset()
    assert np.isfinite(coreset["y"]).all() and not np.isin(coreset["ind"], bad_rows).any()
    svc.fit()
    assert np.isfinite(np.asarray(svc.predict(X), dtype=float)).all()


def test_missing_targets_are_counted_in_one_warning(data):
    X, y = data
    y = y.astype(float)
    y[::10] = np.nan
    svc = service(data_params={"target": {"name": "y"}})
    with pytest.warns(UserWarning) as caught:
        svc.build_from_df(chunks(X, y))
    said = [str(w.message) for w in caught if "target" in str(w.message)]
    assert said == ["30 rows have a missing or infinite target: they were left out of the build"]
    assert len(svc.fit().classes_) == 2


def test_single_row_builds_and_fit_says_why_it_cannot(data):
    X, y = data
    svc = service()
    svc.build(X[:1], y[:1])
    assert len(svc.get_coreset()["ind"]) == 1
    with pytest.raises(ValueError, match=r"one class only \(1\): a classifier needs rows of at least two classes"):
        svc.fit()


def test_unknown_columns_are_named(data):
    X, y = data
    with pytest.raises(ValueError, match="There is no column 'nope' .*the frame has: 'a', 'b', 'c', 'y'"):
        service(data_params={"target": {"name": "nope"}}).build_from_df(frame(X, y))
    with pytest.raises(ValueError, match="zz"):
        service(data_params={"target": {"name": "y"}, "features": [{"name": "a"}, {"name": "zz"}]}).build_from_df(
            frame(X, y)
        )
    svc = service(data_params={"target": {"name": "y"}})
    svc.build_from_df(frame(X, y))
    svc.fit()
    with pytest.raises(ValueError, match="lacks the feature columns \\['c'\\]"):
        svc.predict(frame(X, y).drop(columns=["y"]).rename(columns={"c": "z"}))


def test_a_missing_file_is_named(tmp_path):
    svc = service()
    for path, target in ((tmp_path / "nope.parquet", None), ([tmp_path], tmp_path / "gone.csv")):
        with pytest.raises(FileNotFoundError, match="gone.csv is missing" if target else "nope.parquet is missing"):
            svc.build_from_file(path, target, reader_f=pd.read_parquet)
    with pytest.raises(ValueError, match="build the service first"):
        svc.fit()


@pytest.mark.parametrize(
    "target_name, kept",
    [
        ("a", False),
        ("A", False),  # SQL names ignore ASCII case
        ("label", True),
    ],
)
def test_a_target_given_apart_and_named_like_a_feature_takes_a_name_of_its_own(data, target_name, kept):
    X, y = data
    features = frame(X, y).drop(columns="y")
    svc = service(data_manager=DataManagerSqlite())
    svc.build_from_df(features, pd.Series(y, name=target_name))
    assert (svc.data_manager.data_params.target.name == target_name) is kept
    assert svc.fit() is not None
    assert list(features.columns) == ["a", "b", "c"]


def test_hdf5_refuses_text_features_at_the_first_chunk(data):
    X, y = data
    pulled = []

    def frames():
        for start in range(0, N, CHUNK):
            pulled.append(start)
            yield frame(X[start : start + CHUNK], y[start : start + CHUNK]).assign(city="oslo")

    svc = service(data_manager=DataManagerHDF5(), data_params={"target": {"name": "y"}})
    with pytest.raises(ValueError, match=r"numeric features only \(column 'city': could not convert string"):
        svc.build_from_df(frames())
    assert pulled == [0]


@pytest.mark.parametrize(
    "cells, match",
    [
        ({5: "far"}, "Column 'dist' holds numbers and the value 'far', which is not a number"),
        ({5: None, 7: "2.5"}, "Column 'dist' holds numbers and the value '2.5'"),  # text, even of a number
        ({5: None, 6: np.nan}, None),  # missing cells are filled later
    ],
)
def test_text_in_a_column_of_numbers_is_named(data, cells, match):
    X, y = data
    df = frame(X, y).assign(dist=X[:, 0].astype(object))
    for row, value in cells.items():
        df.loc[row, "dist"] = value
    svc = service(data_params={"target": {"name": "y"}})
    if match is None:
        svc.build_from_df(df)
        assert svc.fit() is not None
        return
    with pytest.raises(ValueError, match=match):
        svc.build_from_df(df)


@pytest.fixture(params=["hdf5", "sqlite"])
def saved(request, data, tmp_path, monkeypatch):
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", request.param)
    X, y = data
    svc = service()
    svc.build(X, y)
    svc.fit()
    path = svc.save(tmp_path / "saves", name="good")
    return svc, path, tmp_path / "saves"


def test_save_names_cannot_leave_the_folder(saved, tmp_path):
    svc, _, folder = saved
    for name in ("../evil", "a/../../evil", ".."):
        with pytest.raises(ValueError, match="single directory or file name"):
            svc.save(folder, name=name)
    assert sorted(os.listdir(tmp_path)) == ["home", "saves", "work"]
    assert [p for p in os.listdir(folder) if not p.startswith("good_")] == []


def damage_params(path):
    p = os.path.join(path, "service_params.json")
    with open(p, "rb") as f:
        text = f.read()
    with open(p, "wb") as f:
        f.write(text[: len(text) // 2])


def damage_data(path):
    name = next(n for n in os.listdir(path) if n not in ("service_params.json", "model.pickle"))
    with open(os.path.join(path, name), "r+b") as f:
        f.truncate(os.path.getsize(os.path.join(path, name)) // 2)


def damage_model(path):
    with open(os.path.join(path, "model.pickle"), "r+b") as f:
        f.seek(-8, os.SEEK_END)
        f.write(b"tampered")


@pytest.mark.parametrize(
    "damage, match",
    [
        (damage_params, "is damaged: service_params.json has"),
        (damage_data, r"is damaged: \S+\.(h5|db) has"),
        (damage_model, "is damaged: model.pickle does not match the checksum"),
    ],
)
def test_damaged_saves_are_refused(saved, data, damage, match):
    svc, path, folder = saved
    X, _ = data
    second = svc.save(folder, name="other")
    damage(path)
    with pytest.raises(ValueError, match=match):
        CoresetTreeServiceLG.load(folder, name="good")
    # the other save is untouched and loads
    assert os.path.isdir(second)
    np.testing.assert_array_equal(CoresetTreeServiceLG.load(folder, name="other").predict(X), svc.predict(X))


def test_missing_value_replacements_survive_a_save(tmp_path):
    rng = np.random.default_rng(5)
    df = pd.DataFrame(rng.normal(size=(N, 3)), columns=["a", "b", "c"])
    df["kind"] = rng.choice(["u", "v", "w"], N)
    df["y"] = (df["a"] - df["b"] > 0).astype(int)
    df.loc[rng.random(N) < 0.1, "a"] = np.nan
    svc = service(data_params={"target": {"name": "y"}}, data_manager=DataManagerSqlite())
    svc.build_from_df(df)
    svc.fit()
    svc.save(tmp_path / "saves")
    back = CoresetTreeServiceLG.load(tmp_path / "saves")
    X = df.drop(columns="y")
    np.testing.assert_array_equal(back.predict_proba(X), svc.predict_proba(X))


def chunks(X, y, stop_after=None):
    for k, start in enumerate(range(0, N, CHUNK)):
        if k == stop_after:
            raise KeyboardInterrupt("interrupted")
        yield frame(X[start : start + CHUNK], y[start : start + CHUNK]).set_index(np.arange(start, start + CHUNK))


def test_an_interrupted_build_continues_to_the_same_tree(data):
    X, y = data
    whole = service(data_params={"target": {"name": "y"}})
    whole.build_from_df(chunks(X, y))

    resumed = service(data_params={"target": {"name": "y"}})
    with pytest.raises(KeyboardInterrupt):
        resumed.build_from_df(chunks(X, y, stop_after=2))
    rest = list(chunks(X, y))[2:]
    resumed.partial_build_from_df(rest)

    a, b = whole.get_coreset(), resumed.get_coreset()
    np.testing.assert_array_equal(a["ind"], b["ind"])
    np.testing.assert_allclose(a["w"], b["w"])
    whole.fit()
    resumed.fit()
    np.testing.assert_array_equal(whole.predict(X), resumed.predict(X))
