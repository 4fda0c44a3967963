"""Every build source, end to end through a small tree service and the real data managers: build, fit, predict,
save, load, predict the same."""

import importlib.util
import pathlib
import sqlite3
import sys
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from veltrane.core.coreset import CoresetLG
from veltrane.services.common import CoresetParamsLG
from veltrane.services.coreset_tree._base import CoresetTreeService
from veltrane.services.coreset_tree._mixin import (
    CoresetTreeServiceClassifierMixin,
    CoresetTreeServiceSupervisedMixin,
)

pytestmark = pytest.mark.usefixtures("isolated_config")

N, D, CHUNK = 300, 3, 100


class LGTree(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetLG
    _coreset_params_cls = CoresetParamsLG
    model_cls = LogisticRegression
    random_state = 0


@pytest.fixture(params=["hdf5", "sqlite"])
def manager(request, monkeypatch):
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", request.param)
    return request.param


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(N, D))
    y = (X @ np.array([1.5, -2.0, 0.5]) + rng.normal(scale=0.3, size=N) > 0).astype(np.int64)
    return X, y


def frame(X, y=None):
    df = pd.DataFrame(X, columns=[f"c{i}" for i in range(X.shape[1])])
    if y is not None:
        df["y"] = y
    return df


def service(**kwargs):
    kwargs.setdefault("optimized_for", "training")
    kwargs.setdefault("chunk_size", CHUNK)
    return LGTree(**kwargs)


def check_round_trip(svc, X, tmp_path):
    svc.fit()
    expected = svc.predict(X)
    assert (expected == svc.predict(X)).all() and svc.model is not None
    saved = svc.save(tmp_path / "saves")
    back = LGTree.load(tmp_path / "saves")
    assert type(back.data_manager) is type(svc.data_manager)
    np.testing.assert_array_equal(back.predict(X), expected)
    assert pathlib.Path(saved).name.startswith("lgtree_")
    return back


def test_arrays(manager, data, tmp_path):
    X, y = data
    svc = service()
    svc.build(X, y)
    check_round_trip(svc, X, tmp_path)


def test_chunked_arrays(manager, data, tmp_path):
    X, y = data
    svc = service()
    svc.build([X[:150], X[150:]], [y[:150], y[150:]])
    check_round_trip(svc, X, tmp_path)


def test_data_frames(manager, data, tmp_path):
    X, y = data
    svc = service(data_params={"target": "y"})
    svc.build_from_df([frame(X[:120], y[:120]), frame(X[120:], y[120:])])
    check_round_trip(svc, frame(X).to_numpy(), tmp_path)


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_files(manager, data, tmp_path, fmt):
    X, y = data
    for i, part in enumerate((slice(0, 150), slice(150, N))):
        getattr(frame(X[part]), "to_" + fmt)(tmp_path / f"x{i}.{fmt}", index=False)
        getattr(pd.DataFrame({"y": y[part]}), "to_" + fmt)(tmp_path / f"y{i}.{fmt}", index=False)
    files = [str(tmp_path / f"x{i}.{fmt}") for i in range(2)]
    targets = [str(tmp_path / f"y{i}.{fmt}") for i in range(2)]
    svc = service()
    svc.build_from_file(files, targets, reader_f=pd.read_csv if fmt == "csv" else pd.read_parquet)
    check_round_trip(svc, X, tmp_path)


def _frames_of_chunks(path, **kwargs):
    """A reader of the user's own that yields the frames of a file."""
    with pd.read_csv(path, chunksize=45, **kwargs) as reader:
        yield from reader


@pytest.mark.parametrize(
    "fmt, reader, reader_kwargs",
    [
        ("csv", pd.read_csv, {"chunksize": 70}),  # the documented way to stream a CSV
        ("csv", _frames_of_chunks, {}),
        ("parquet", pd.read_parquet, {}),  # read a chunk at a time
    ],
)
@pytest.mark.parametrize("target_file", [False, True])
def test_one_file_read_in_pieces_builds_the_tree_of_its_frame(data, tmp_path, fmt, reader, reader_kwargs, target_file):
    """A file read in pieces (a CSV by ``chunksize``, a reader's iterator of frames, parquet by record batches),
    with its target in a file of its own or as a column, builds and adds to the tree that its rows as frames do."""
    pytest.importorskip("pyarrow")
    X, y = data
    paths = []
    for i, part in enumerate((slice(0, 170), slice(170, N))):
        features = frame(X[part]) if target_file else frame(X[part], y[part])
        paths.append((tmp_path / f"x{i}.{fmt}", tmp_path / f"y{i}.{fmt}"))
        getattr(features, "to_" + fmt)(paths[-1][0], index=False)
        getattr(pd.DataFrame({"y": y[part]}), "to_" + fmt)(paths[-1][1], index=False)
    expected = service(data_params={"target": "y"}).build_from_df(frame(X, y))
    kw = {"reader_f": reader, "reader_kwargs": reader_kwargs}
    svc = service(data_params=None if target_file else {"target": "y"})
    for i, (x_path, y_path) in enumerate(paths):
        build = svc.partial_build_from_file if i else svc.build_from_file
        build(str(x_path), str(y_path) if target_file else None, **kw)
    for level in (0, 1):
        want, got = expected.get_coreset(level=level), svc.get_coreset(level=level)
        np.testing.assert_array_equal(got["ind"], want["ind"])
        np.testing.assert_array_equal(got["w"], want["w"])


def test_a_file_is_read_whole_for_leaves_made_by_key(data, tmp_path):
    """Leaves made of the rows of each key of a frame: a file read in pieces would make a leaf of each key of each
    piece; read whole, it builds the tree of its frame."""
    pytest.importorskip("pyarrow")
    X, y = data
    df = frame(X, y).assign(k=np.arange(N) % 3)
    df.to_parquet(tmp_path / "x.parquet", index=False)
    expected = service(data_params={"target": "y"}, chunk_by="k").build_from_df(df)
    svc = service(data_params={"target": "y"}, chunk_by="k")
    svc.build_from_file(str(tmp_path / "x.parquet"), reader_f=pd.read_parquet)
    assert len(svc.tree.levels[0]) == len(expected.tree.levels[0]) == 3
    np.testing.assert_array_equal(svc.get_coreset()["ind"], expected.get_coreset()["ind"])


def test_file_on_s3(manager, data, tmp_path, s3_env, s3_client, s3_bucket):
    X, y = data
    s3_client.put_object(Bucket=s3_bucket, Key="in/data.csv", Body=frame(X, y).to_csv(index=False).encode())
    svc = service(data_params={"target": "y"})
    svc.build_from_file("s3://%s/in/data.csv" % s3_bucket)
    svc.fit()
    target = "s3://%s/saves" % s3_bucket
    svc.save(target, name="on_s3", override=True)
    back = LGTree.load(target, name="on_s3")
    np.testing.assert_array_equal(back.predict(X), svc.predict(X))


def test_torch_tensor(manager, data, tmp_path):
    import torch

    X, y = data
    t = torch.tensor(np.column_stack([X, y]), dtype=torch.float64, requires_grad=True)
    svc = service(data_params={"target": D})  # the tensor's last column
    svc.build_from_tensor(t)
    svc.fit()
    assert svc.predict(X).shape == (N,)


def test_tensorflow_dataset_through_as_dataframe(data, monkeypatch):
    # tensorflow-datasets is too large for the CI budget; a stand-in offers the one call the service makes.
    X, y = data
    fake = types.ModuleType("tensorflow_datasets")
    fake.as_dataframe = lambda ds, info: frame(*ds)
    monkeypatch.setitem(sys.modules, "tensorflow_datasets", fake)
    svc = service(data_params={"target": "y"})
    svc._build_from_tensorflow_dataset(((X, y), None))
    svc.fit()
    assert svc.predict(X).shape == (N,)


def _databricks_fake():
    """The stand-in for databricks-sql-connector that the data-layer tests use (runs queries on SQLite)."""
    path = pathlib.Path(__file__).parents[1] / "data" / "databricks" / "conftest.py"
    spec = importlib.util.spec_from_file_location("_databricks_fake_connector", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.FakeConnector


def test_databricks_queries(data, monkeypatch, tmp_path):
    X, y = data
    connector = _databricks_fake()(tmp_path / "warehouse.db")
    with sqlite3.connect(connector.db_path) as db:
        frame(X, y).to_sql("t", db, index=False)
    for name, module in connector.modules().items():
        monkeypatch.setitem(sys.modules, name, module)
    monkeypatch.setenv("VELTRANE_DATABRICKS__WORKSPACE_URL", "adb-1.azuredatabricks.net")
    monkeypatch.setenv("VELTRANE_DATABRICKS__API_KEY", "dapi-test")
    features = ["SELECT c0, c1, c2 FROM t WHERE rowid <= 150", "SELECT c0, c1, c2 FROM t WHERE rowid > 150"]
    targets = ["SELECT y FROM t WHERE rowid <= 150", "SELECT y FROM t WHERE rowid > 150"]
    svc = service()
    svc.build_from_databricks(
        features, targets, http_path="/sql/1.0/w", chunk_size=70, local_copy_dir=tmp_path / "copy"
    )
    assert len(connector.connects) == 4 and connector.connects[0]["http_path"] == "/sql/1.0/w"
    assert len(list((tmp_path / "copy").glob("databricks_data_chunk_*.parquet"))) == 6  # 3 chunks per query
    again = service()
    again.build_from_databricks(features, targets, local_copy_dir=tmp_path / "copy")
    assert len(connector.connects) == 4  # built from the stored chunks
    svc.fit()
    again.fit()
    np.testing.assert_array_equal(again.predict(X), svc.predict(X))


def test_saved_granularity_function_comes_back(data, tmp_path):
    import math

    X, y = data
    df = frame(X, y)
    df["t"] = np.arange(N) / 10.0
    svc = service(
        data_params={
            "target": "y",
            "features": ["c0", "c1", "c2"],
            "seq_column": {"name": "t", "granularity": math.floor},
        }
    )
    svc.build_from_df(df)
    svc.save(tmp_path / "saves")
    back = LGTree.load(tmp_path / "saves", function_modules=["math"])
    assert back.data_manager.data_params.seq_column["granularity"] is math.floor
    assert back.data_manager.data_params_internal.seq_granularity_ is math.floor


@pytest.mark.parametrize("db_file", ["../elsewhere.h5", "/tmp/abs.h5", "sub/x.h5"])
def test_saved_database_name_must_stay_inside_the_save(data, tmp_path, db_file, forge_description):
    X, y = data
    svc = service()
    svc.build(X, y)
    saved = pathlib.Path(svc.save(tmp_path / "saves"))
    forge_description(saved, lambda doc: doc["data_manager_schema"].__setitem__("db_file", db_file))
    with pytest.raises(
        ValueError,
        match="is damaged: service_params.json names the database file .*, which is no plain file name inside the save",
    ):
        LGTree.load(tmp_path / "saves")
    assert sorted(p.name for p in (tmp_path / "work" / ".veltrane_cache").iterdir()) == [svc._cache_dir.name]


def test_file_and_save_in_the_other_clouds(manager, cloud, data):
    X, y = data
    cloud.put("in/data.csv", frame(X, y).to_csv(index=False).encode())
    svc = service(data_params={"target": "y"})
    svc.build_from_file(cloud.addr("in/data.csv"))
    svc.fit()
    target = cloud.addr("saves")
    svc.save(target, name="svc", override=True)
    svc.save(target, name="svc", override=True)
    back = LGTree.load(target, name="svc")
    np.testing.assert_array_equal(back.predict(X), svc.predict(X))
