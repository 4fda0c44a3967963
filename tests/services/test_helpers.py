import json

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
        "i": 3, "f": 0.5, "b": True, "a": [0, 1, 2], "s": [1, 2]
    }
    with pytest.raises(TypeError):
        json.dumps(object(), cls=helpers.JSONEncoderExtra)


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
