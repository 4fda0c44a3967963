"""The two decision-tree tree services alike: their classes and defaults, constructor types, the default model
class by the boosting libraries installed, a model class the user names (kept through save and load), and the
whole road. What only the classification service does is in test_dtc.py."""

import sys

import numpy as np
import pytest
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from veltrane.core.coreset import CoresetDTC, CoresetDTR
from veltrane.services.common import (
    CoresetParamsDTC,
    CoresetParamsDTR,
    DataTuningParams,
    DataTuningParamsClassification,
)
from veltrane.services.coreset_tree._tree_model_ops import DTMixin
from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC
from veltrane.services.coreset_tree.dtr import CoresetTreeServiceDTR

DTC, DTR = CoresetTreeServiceDTC, CoresetTreeServiceDTR
PROBES = ["is_xgb_installed", "is_lgb_installed", "is_catboost_installed"]
REQUIRED = {DTC: {}, DTR: {"optimized_for": "training"}}  # the keywords a service requires
WITHOUT_LIBRARIES = {DTC: GradientBoostingClassifier, DTR: GradientBoostingRegressor}


def make(cls, tmp_path, **kw):
    return cls(working_directory=str(tmp_path), **{**REQUIRED[cls], **kw})


@pytest.mark.parametrize(
    "cls, coreset_cls, params_cls, tuning_cls",
    [
        (DTC, CoresetDTC, CoresetParamsDTC, DataTuningParamsClassification),
        (DTR, CoresetDTR, CoresetParamsDTR, DataTuningParams),
    ],
)
def test_classes_and_default_coreset_params(tmp_path, cls, coreset_cls, params_cls, tuning_cls):
    assert cls.__mro__[1] is DTMixin and "model_cls" not in vars(cls)
    assert (cls._coreset_cls, cls._coreset_params_cls, cls._data_tuning_params_cls) == (
        coreset_cls,
        params_cls,
        tuning_cls,
    )
    svc = make(cls, tmp_path, chunk_sample_ratio=1.0, data_params={"target": "y"})
    assert svc.coreset_params["training"] == params_cls()


def test_regression_requires_optimized_for(tmp_path):
    with pytest.raises(TypeError):
        DTR(working_directory=str(tmp_path))


@pytest.mark.parametrize("cls", [DTC, DTR])
def test_a_refused_argument_stops_the_constructor_before_the_probes(tmp_path, boosting_libraries, cls):
    calls = boosting_libraries(True, True, True)
    with pytest.raises(TypeError, match="Argument 'n_instances' has incorrect type"):
        make(cls, tmp_path, n_instances=True)
    assert calls == []


@pytest.mark.parametrize(
    "cls, answers, module, name, n_probes",
    [
        (DTC, (True, False, False), "xgboost", "XGBClassifier", 1),
        (DTC, (False, True, True), "lightgbm", "LGBMClassifier", 2),
        (DTC, (False, False, True), "catboost", "CatBoostClassifier", 3),
        (DTC, (False, False, False), None, "GradientBoostingClassifier", 3),
        (DTR, (True, True, True), "xgboost", "XGBRegressor", 1),
        (DTR, (False, True, True), "lightgbm", "LGBMRegressor", 2),
        (DTR, (False, False, True), "catboost", "CatBoostRegressor", 3),
        (DTR, (False, False, False), None, "GradientBoostingRegressor", 3),
    ],
)
def test_default_model_class(tmp_path, boosting_libraries, cls, answers, module, name, n_probes):
    calls = boosting_libraries(*answers)
    svc = make(cls, tmp_path)
    expected = WITHOUT_LIBRARIES[cls] if module is None else getattr(sys.modules[module], name)
    assert svc.model_cls is expected and expected.__name__ == name
    assert calls == PROBES[:n_probes]  # the probes stop at the first library found
    assert not svc.user_set_model and "model_cls" not in svc.params


@pytest.mark.parametrize("cls, model_cls", [(DTC, DecisionTreeClassifier), (DTR, DecisionTreeRegressor), (DTR, 0)])
def test_user_model_class(tmp_path, boosting_libraries, cls, model_cls):
    calls = boosting_libraries(True, True, True)
    svc = make(cls, tmp_path, model_cls=model_cls)
    assert svc.model_cls is model_cls and svc.user_set_model is True and calls == []


@pytest.mark.parametrize(
    "cls, kind, model_cls",
    [
        (DTC, "classification", DecisionTreeClassifier),
        (DTR, "regression", DecisionTreeRegressor),
    ],
)
def test_user_model_class_survives_save_and_load(tmp_path, data, cls, kind, model_cls):
    X, y = data(kind)
    svc = make(cls, tmp_path / "wd", model_cls=model_cls, chunk_size=100)
    svc.build(X, y)
    svc.fit(max_depth=4, random_state=0)
    svc.save(tmp_path / "saves")
    loaded = cls.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    assert loaded.model_cls is model_cls and loaded.user_set_model
    np.testing.assert_array_equal(loaded.predict(X[:50]), svc.predict(X[:50]))


FIT = {"n_estimators": 30, "max_depth": 3}


@pytest.mark.parametrize(
    "cls, kind, source, ctor, fit, min_quality, model",
    [
        (DTC, "classification", "arrays", None, FIT, 0.85, "XGBClassifier"),
        (DTC, "classification", "frame", None, {**FIT, "enhancement": 3}, 0.85, "XGBClassifier"),
        (DTC, "classification", "file", None, FIT, 0.85, "XGBClassifier"),
        (DTC, "classification", "arrays", {"build_w_estimation": True}, FIT, 0.85, "XGBClassifier"),
        (DTR, "regression", "arrays", None, FIT, 0.8, "XGBRegressor"),
        (DTR, "regression", "frame", None, {**FIT, "enhancement": 1}, 0.8, "XGBRegressor"),
        (DTR, "regression", "file", None, FIT, 0.8, "XGBRegressor"),
    ],
)
def test_road(tmp_path, road, cls, kind, source, ctor, fit, min_quality, model):
    svc, loaded = road(cls, kind, source, tmp_path, ctor=ctor, fit=fit, min_quality=min_quality)
    assert type(loaded.model).__name__ == model and loaded.model_cls is svc.model_cls
    assert loaded.coreset_params == svc.coreset_params
