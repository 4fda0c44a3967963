"""The plain (single-coreset) service base."""

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from veltrane.core.coreset import CoresetLG
from veltrane.services._service_root import CoresetServiceBase
from veltrane.services.common import CoresetParamsLG
from veltrane.services.coreset._base import CoresetService


class PlainLG(CoresetService):
    coreset_cls = CoresetLG
    coreset_params_cls = CoresetParamsLG
    model_cls = LogisticRegression
    _is_supervised = True
    is_classification = True


def data(n=500, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, (X[:, 0] > 0).astype(np.int64)


def test_build_coreset_fit_save_load(tmp_path):
    X, y = data()
    svc = PlainLG(coreset_size=60, working_directory=str(tmp_path))
    svc.build(X, y, random_state=0)
    idx, w = svc.get_coreset()
    assert len(idx) == len(w) <= 60 and idx.max() < len(X)
    assert svc.coreset is not None and w.sum() == pytest.approx(len(X), rel=0.3)
    svc.fit(max_iter=500)
    pred = svc.predict(X[:40])
    assert (pred == y[:40]).mean() > 0.8
    svc.save(tmp_path / "saves")
    loaded = PlainLG.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    np.testing.assert_array_equal(loaded.get_coreset()[0], idx)
    np.testing.assert_array_equal(loaded.predict(X[:40]), pred)
    assert loaded.params["coreset_size"] == 60


@pytest.mark.parametrize("size, kept", [(0.1, 50), ({0: 5, 1: 7}, 12), (np.int64(30), 30), (np.float32(0.2), 100)])
def test_coreset_size_forms(tmp_path, size, kept):
    X, y = data()
    svc = PlainLG(coreset_size=size, working_directory=str(tmp_path))
    svc.build(X, y, random_state=0)
    assert len(svc.get_coreset()[0]) <= kept


def test_refuses_bad_size_and_early_calls(tmp_path):
    with pytest.raises(TypeError, match="coreset_size"):
        PlainLG(coreset_size="10", working_directory=str(tmp_path))
    for bad in (1.5, 0, -3):
        with pytest.raises(
            ValueError,
            match=r"`coreset_size` must be an int of at least 1 \(rows\) or a float in "
            r"\(0, 1\] \(a share of the rows\)",
        ):
            PlainLG(coreset_size=bad, working_directory=str(tmp_path))
    with pytest.raises(ValueError, match="build"):
        PlainLG(working_directory=str(tmp_path)).get_coreset()


def _csv(tmp_path, X, y):
    path = tmp_path / "rows.csv"
    pd.DataFrame({"a": X[:, 0], "b": X[:, 1], "c": X[:, 2], "y": y}).to_csv(path, index=False)
    return str(path)


# Each public build of a plain service and the road of the service base it runs.
PUBLIC_BUILDS = {
    "build": (lambda s, X, y, p: s.build(X, y, random_state=0), "_build"),
    "build_from_df": (
        lambda s, X, y, p: s.build_from_df(pd.DataFrame(X), pd.Series(y), random_state=0),
        "_build_from_df",
    ),
    "build_from_file": (lambda s, X, y, p: s.build_from_file(_csv(p, X, y), random_state=0), "_build_from_file"),
}


@pytest.mark.parametrize("name", sorted(PUBLIC_BUILDS))
def test_every_public_build_runs_the_road_of_the_service_base(tmp_path, monkeypatch, name):
    call, road = PUBLIC_BUILDS[name]
    road_of_base = getattr(CoresetServiceBase, road)
    seen = []

    def extended(self, *args, **kwargs):
        seen.append(kwargs.get("random_state"))
        return road_of_base(self, *args, **kwargs)

    monkeypatch.setattr(PlainLG, road, extended, raising=False)
    svc = PlainLG(
        coreset_size=60,
        working_directory=str(tmp_path),
        data_params={"target": {"name": "y"}} if name == "build_from_file" else None,
    )
    X, y = data()
    assert call(svc, X, y, tmp_path) is svc
    assert seen == [0] and 0 < len(svc.get_coreset()[0]) <= 60
