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
