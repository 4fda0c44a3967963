"""Every build source, end to end through a small tree service and the real data managers: build, fit, predict,
save, load, predict the same."""

import pathlib
import sys
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import veltrane.services._service_root as root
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


def test_file_on_s3(data, tmp_path, s3_env, s3_client, s3_bucket):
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


def test_databricks_queries(data, monkeypatch, tmp_path):
    X, y = data

    class Queries:
        def __init__(self, connection):
            pass

        def get_data(self, query, chunk_size=None):
            part = slice(0, 150) if query == "first" else slice(150, N)
            yield frame(X[part], y[part])

    monkeypatch.setattr(root, "DatabricksQueryManager", Queries)
    monkeypatch.setattr(root, "DatabricksConnection", lambda **kw: None)
    svc = service(data_params={"target": "y"})
    svc.build_from_databricks(["first", "second"], local_copy_dir=tmp_path / "copy")
    again = service(data_params={"target": "y"})
    again.build_from_databricks(["first", "second"], local_copy_dir=tmp_path / "copy")
    svc.fit()
    again.fit()
    np.testing.assert_array_equal(again.predict(X), svc.predict(X))
