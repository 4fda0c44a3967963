import json
import os

import numpy as np
import pytest
from sklearn.tree import DecisionTreeRegressor

from veltrane.services import helpers


def test_installed_probes_match_the_environment():
    pytest.importorskip("xgboost")
    pytest.importorskip("lightgbm")
    assert helpers.is_xgb_installed() and helpers.is_lgb_installed()
    assert helpers.is_catboost_installed() in (True, False)


def test_model_name_tags():
    import lightgbm
    import xgboost

    assert helpers.get_model_name(DecisionTreeRegressor()) == "sklearn"
    assert helpers.get_model_name(xgboost.XGBRegressor) == "xgb"
    assert helpers.get_model_name(lightgbm.LGBMRegressor()) == "lgb"
    assert helpers.get_model_name(json.JSONEncoder()) == "json"


def test_json_encoder_writes_numpy_values():
    data = {"i": np.int64(3), "f": np.float32(0.5), "b": np.bool_(True), "a": np.arange(3), "s": {2, 1}}
    assert json.loads(json.dumps(data, cls=helpers.JSONEncoderExtra)) == {
        "i": 3,
        "f": 0.5,
        "b": True,
        "a": [0, 1, 2],
        "s": [1, 2],
    }
    with pytest.raises(TypeError):
        json.dumps(object(), cls=helpers.JSONEncoderExtra)


@pytest.mark.parametrize(
    "n_rows, expected",
    [
        (0, 1),
        (364, 1),
        (10_000, 1),
        (50_000, 1),
        (50_001, 2),
        (120_000, 3),
        (10**9, os.cpu_count()),  # never more threads than CPUs
    ],
)
def test_fit_thread_count(n_rows, expected):
    assert helpers.fit_thread_count(n_rows) == expected


def _pool_threads():
    from threadpoolctl import threadpool_info

    return {(p["user_api"], p["internal_api"]): p["num_threads"] for p in threadpool_info()}


@pytest.mark.parametrize(
    "module, name, param",
    [
        ("xgboost", "XGBClassifier", "n_jobs"),
        ("lightgbm", "LGBMRegressor", "n_jobs"),
        ("catboost", "CatBoostClassifier", "thread_count"),
        ("sklearn.cluster", "KMeans", None),  # no thread parameter: its OpenMP threads are limited instead
    ],
)
def test_fit_threads_of_a_created_model(module, name, param):
    from threadpoolctl import threadpool_limits

    cls = getattr(pytest.importorskip(module), name)
    with threadpool_limits(limits=4):
        outside = _pool_threads()
        with helpers.fit_threads(cls, None, {"max_depth": 3}, 2) as params:
            inside = _pool_threads()
        assert _pool_threads() == outside
    assert params == ({"max_depth": 3} if param is None else {"max_depth": 3, param: 2})
    assert inside == {key: min(2, n) for key, n in outside.items()}


def test_fit_threads_never_raise_a_lower_limit():
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1):
        with helpers.fit_threads(DecisionTreeRegressor, None, {}, 3):
            assert set(_pool_threads().values()) == {1}


@pytest.mark.parametrize(
    "model, params",
    [
        (None, {"n_jobs": 3}),
        (None, {"nthread": 3}),
        (None, {"thread_count": 3}),
        ("given", {}),  # set on the model the user gave
    ],
)
def test_fit_threads_leave_a_thread_count_the_user_chose(model, params):
    from threadpoolctl import threadpool_limits

    xgboost = pytest.importorskip("xgboost")

    if model == "given":
        model = xgboost.XGBClassifier(n_jobs=3)
    with threadpool_limits(limits=4):
        outside = _pool_threads()
        with helpers.fit_threads(xgboost.XGBClassifier, model, params, 1) as used:
            assert _pool_threads() == outside
    assert used == params
    assert model is None or model.get_params()["n_jobs"] == 3


def test_fit_threads_never_change_a_given_model():
    xgboost = pytest.importorskip("xgboost")
    model = xgboost.XGBClassifier()
    with helpers.fit_threads(xgboost.XGBClassifier, model, {}, 1) as used:
        pass
    assert used == {} and model.get_params()["n_jobs"] is None


def _models():
    import lightgbm
    import xgboost
    from sklearn.ensemble import GradientBoostingClassifier, HistGradientBoostingRegressor
    from sklearn.linear_model import LogisticRegression

    scaled = [xgboost.XGBClassifier(), lightgbm.LGBMRegressor, HistGradientBoostingRegressor()]
    as_given = [LogisticRegression(), DecisionTreeRegressor, GradientBoostingClassifier()]
    return [(m, True) for m in scaled] + [(m, False) for m in as_given]


@pytest.mark.parametrize("model, unit_mean", _models(), ids=lambda v: getattr(v, "__name__", type(v).__name__))
def test_models_whose_fit_reads_the_weight_scale_get_weights_of_mean_one(model, unit_mean):
    w = np.array([300.0, 900.0, 150.0, 650.0])
    got = helpers.weights_for_fit(model, w)
    if unit_mean:
        np.testing.assert_allclose(got, w / w.mean())
        np.testing.assert_array_equal(w, [300.0, 900.0, 150.0, 650.0])  # the caller's weights stay as they were
    else:
        assert got is w
    assert helpers.weights_for_fit(model, None) is None
    zeros = np.zeros(4)
    assert helpers.weights_for_fit(model, zeros) is zeros
