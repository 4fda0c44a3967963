"""Shared pieces of the model-family tree-service tests: small data of each kind and the whole road of a service (build
from arrays, a frame or a file; fit; predict; validate; cleaning samples; save; load; predict again)."""

import numpy as np
import pandas as pd
import pytest

N, D = 600, 4
FEATURES = [f"f{i}" for i in range(D)]
SOURCES = ("arrays", "frame", "file")


def family_data(kind, n=N, seed=0):
    """Rows of a kind: "classification" (two classes), "regression", "clusters" (three blobs; y holds the blob) or
    "matrix" (rows near a 2-dimensional subspace)."""
    rng = np.random.default_rng(seed)
    if kind == "clusters":
        centres = np.array([[0.0, 0.0, 0.0, 0.0], [8.0, 8.0, 0.0, 0.0], [0.0, 8.0, 8.0, -8.0]])
        y = rng.integers(3, size=n)
        return centres[y] + rng.normal(size=(n, D)), y
    if kind == "matrix":
        basis = rng.normal(size=(2, D))
        return rng.normal(size=(n, 2)) * [5.0, 3.0] @ basis + 0.05 * rng.normal(size=(n, D)), None
    X = rng.normal(size=(n, D))
    if kind == "classification":
        return X, (X[:, 0] - X[:, 1] + 0.3 * X[:, 2] > 0).astype(np.int64)
    return X, X @ np.arange(1.0, D + 1) + 0.1 * rng.normal(size=n)


def quality(kind, pred, X, y, model=None):
    """A figure where 1 is perfect: accuracy, R², agreement of clusters with blobs, explained share of X."""
    if kind == "classification":
        return float((np.asarray(pred) == y).mean())
    if kind == "regression":
        pred = np.asarray(pred, dtype=float)
        return 1.0 - float(((y - pred) ** 2).sum() / ((y - y.mean()) ** 2).sum())
    if kind == "clusters":
        from sklearn.metrics import adjusted_rand_score

        return float(adjusted_rand_score(y, pred))
    residual = np.linalg.norm(X - np.asarray(pred) @ model.model)
    return 1.0 - float(residual / np.linalg.norm(X))


def run_road(cls, kind, source, tmp_path, ctor=None, fit=None, min_quality=0.85):
    """The whole road of a service on small data; returns the service and its loaded copy."""
    X, y = family_data(kind)
    supervised = kind in ("classification", "regression")
    params = dict(
        optimized_for=["training", "cleaning"],
        chunk_size=100,
        working_directory=str(tmp_path / "wd"),
        data_tuning_params={"coreset_size": [60]},
    )
    if supervised and source != "arrays":
        params["data_params"] = {"target": "y"}
    params.update(ctor or {})
    svc = cls(**params)
    svc.random_state = 0
    frame = pd.DataFrame(X, columns=FEATURES)
    if source == "arrays":
        svc.build(X, y) if supervised else svc.build(X)
        query = X[:200]
    else:
        full = frame.assign(y=y) if supervised else frame
        if source == "frame":
            svc.build_from_df(full)
        else:
            path = tmp_path / "data.csv"
            full.to_csv(path, index=False)
            svc.build_from_file(str(path))
        query = frame.iloc[:200]
    fit = dict(fit or {})
    model = svc.fit(level=1, **fit)
    assert model is svc.model
    pred = svc.predict(query)
    assert quality(kind, pred, X[:200], None if y is None else y[:200], svc.model) >= min_quality

    scores = svc.cross_validate(**fit)
    assert len(scores) >= 2 and np.isfinite(scores).all()
    assert np.isfinite(svc.holdout_validate(**fit))

    cleaning = svc.get_cleaning_samples(size=10)
    assert len(cleaning["idx"]) == 10 == len(np.unique(cleaning["idx"]))
    assert (np.diff(cleaning["importance"]) <= 0).all()
    assert np.isin(cleaning["idx"], np.arange(N)).all()

    svc.save(tmp_path / "saves")
    loaded = cls.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    assert type(loaded) is cls
    np.testing.assert_array_equal(loaded.predict(query), pred)
    return svc, loaded


@pytest.fixture
def road():
    """``road(cls, kind, source, tmp_path, ctor=None, fit=None, min_quality=0.85)``: see ``run_road``."""
    return run_road


@pytest.fixture
def data():
    """``data(kind, n=600, seed=0)``: see ``family_data``."""
    return family_data


@pytest.fixture
def boosting_libraries(monkeypatch):
    """``set(xgb, lgb, catboost)`` makes the installation probes answer as given and puts stand-in modules of the
    three libraries in place; returns the list of probes called (in order) and of libraries imported."""
    import sys
    import types

    from veltrane.services import helpers

    calls = []
    modules = {
        "is_xgb_installed": ("xgboost", "XGB"),
        "is_lgb_installed": ("lightgbm", "LGBM"),
        "is_catboost_installed": ("catboost", "CatBoost"),
    }

    def setup(*answers):
        for (probe, (module, prefix)), answer in zip(modules.items(), answers):
            monkeypatch.setattr(helpers, probe, lambda probe=probe, answer=answer: calls.append(probe) or answer)
            fake = types.ModuleType(module)
            for kind in ("Classifier", "Regressor"):
                setattr(fake, prefix + kind, type(prefix + kind, (), {}))
            monkeypatch.setitem(sys.modules, module, fake)
        return calls

    return setup
