"""What only the decision-tree classification tree service does: its defaults, estimation and the encoding, the
threads of the model it creates (what both decision-tree services do: test_decision_trees.py)."""

import os
import warnings

import numpy as np
import pytest

from veltrane.core.coreset import CoresetDTC
from veltrane.core.tree import TreeOptimizedFor
from veltrane.data import DataParams
from veltrane.services.common import CategoricalEncoding, CoresetParamsDTC
from veltrane.services.coreset_tree._base import CoresetTreeService
from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC

OHE, TE, KEY = CategoricalEncoding.OHE, CategoricalEncoding.TE, CategoricalEncoding.ENCODING_METHOD_KEY


def make(tmp_path, **kw):
    return CoresetTreeServiceDTC(working_directory=str(tmp_path), **kw)


def test_defaults(tmp_path):
    assert CoresetTreeServiceDTC._estimator_types == CoresetDTC._possible_estimators
    svc = make(tmp_path)
    assert svc.optimized_for == [TreeOptimizedFor.training.value] and svc.build_w_estimation is False
    assert svc.coreset_params["training"] == CoresetParamsDTC()


@pytest.mark.parametrize(
    "coreset_params, data_params, method, warned",
    [
        ({"enable_estimation": True}, None, OHE, False),
        (CoresetParamsDTC(enable_estimation=True), {KEY: TE}, OHE, True),
        ({"enable_estimation": True}, DataParams(cat_encoding_method=TE), OHE, True),
        ({"enable_estimation": False}, {KEY: TE}, TE, False),
        ([("enable_estimation", True)], {KEY: TE}, TE, False),
    ],
)
def test_estimation_makes_the_encoding_one_hot(tmp_path, coreset_params, data_params, method, warned):
    kw = {} if isinstance(coreset_params, list) else {"coreset_params": coreset_params}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        svc = make(tmp_path, data_params=data_params, **kw)
    said = [str(w.message) for w in caught if "in conjunction with estimation" in str(w.message)]
    assert svc.data_manager.data_params.cat_encoding_method == method
    assert said == (
        ["Categorical encoding method 'TE' unsupported in conjunction with estimation - defaulting to 'OHE'"]
        if warned
        else []
    )
    if data_params is not None:
        assert data_params.get(KEY) == TE  # the caller's mapping or record stays as given


def test_build_w_estimation(tmp_path):
    svc = make(tmp_path, optimized_for=["training", "cleaning"], build_w_estimation=True, data_params={KEY: TE})
    assert svc.coreset_params["training"].enable_estimation is True
    assert svc.coreset_params["cleaning"].enable_estimation is False
    assert svc.data_manager.data_params.cat_encoding_method == TE
    wd = tmp_path / "empty"
    wd.mkdir()
    with pytest.raises(ValueError, match="build_w_estimation"):
        CoresetTreeServiceDTC(optimized_for="cleaning", build_w_estimation=True, working_directory=str(wd))
    assert not os.listdir(wd)


@pytest.mark.parametrize("args, kind", [((), "Classifier"), (("Regressor",), "Regressor")])
def test_print_model_warning_defaults_to_classifier(tmp_path, monkeypatch, args, kind):
    seen = []
    monkeypatch.setattr(
        CoresetTreeService,
        "_print_model_warning",
        lambda self, model, model_type=None: seen.append((model, model_type)) or "said",
    )
    assert make(tmp_path)._print_model_warning("m", *args) == "said"
    assert seen == [("m", kind)]


@pytest.mark.parametrize(
    "build_jobs, fit_params, threads",
    [
        (None, {}, 1),  # a small coreset: one thread
        (4, {}, 1),  # the build's workers are not the fit's threads
        (4, {"n_jobs": 3}, 3),  # the user's own count
    ],
)
def test_created_model_threads(tmp_path, data, build_jobs, fit_params, threads):
    """The XGBoost model the service creates for a fit gets its threads by the coreset's size, not one per core
    (each thread waits on a busy core) nor one per worker of the build, unless the user names a count."""
    xgboost = pytest.importorskip("xgboost")
    X, y = data("classification", n=20_000)
    svc = make(
        tmp_path, model_cls=xgboost.XGBClassifier, chunk_size=10_000, data_tuning_params={"coreset_size": [10_000]}
    )
    svc.build(X, y, n_jobs=build_jobs)
    model = svc.fit(n_estimators=5, **fit_params)
    assert len(svc.get_coreset()["X"]) == 10_000  # a coreset of 10,000 rows: one thread's work
    assert model.get_params()["n_jobs"] == threads


def test_boosted_model_on_the_coreset_beats_the_base_rate(tmp_path):
    """Coreset weights are about ten per row here (hundreds on real tables); XGBoost's regularisation is in units
    of weight, so the model must be trained on weights of mean 1 or it fits single rows and predicts worse than
    the base rate."""
    xgboost = pytest.importorskip("xgboost")
    from sklearn.metrics import log_loss

    rng = np.random.default_rng(0)

    def rows(n):
        X = rng.normal(size=(n, 6))
        p = 1 / (1 + np.exp(-(2.0 * X[:, 0] - 1.5 * X[:, 1] + X[:, 2] * X[:, 3] - 1.0)))
        return X, (rng.random(n) < p).astype(int)

    X, y = rows(8000)
    X_test, y_test = rows(4000)
    svc = make(tmp_path, chunk_size=4000, data_tuning_params={"coreset_size": [1000]})
    svc.build(X, y)
    svc.fit(level=0, model=xgboost.XGBClassifier(n_jobs=1))  # the library's defaults, on one thread
    base_rate = log_loss(y_test, np.full(len(y_test), y.mean()))
    assert log_loss(y_test, svc.predict_proba(X_test)[:, 1]) < 0.95 * base_rate
