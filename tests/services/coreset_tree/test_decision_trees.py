"""The decision-tree regression tree service: constructor, default model class and the whole road."""

import sys

import numpy as np
import pytest
from sklearn.ensemble import GradientBoostingRegressor
from sklearn.tree import DecisionTreeRegressor

from veltrane.core.coreset import CoresetDTR
from veltrane.services.common import CoresetParamsDTR, DataTuningParams
from veltrane.services.coreset_tree._tree_model_ops import DTMixin
from veltrane.services.coreset_tree.dtr import CoresetTreeServiceDTR

TYPED = [("n_instances", int), ("max_memory_gb", int), ("n_classes", int), ("chunk_size", int),
         ("node_train_function_params", dict), ("chunk_sample_ratio", float)]


def make(tmp_path, **kw):
    kw.setdefault("optimized_for", "training")
    return CoresetTreeServiceDTR(working_directory=str(tmp_path), **kw)


def test_constructor_types(tmp_path, constructor_types, boosting_libraries):
    calls = boosting_libraries(True, True, True)
    constructor_types(CoresetTreeServiceDTR, TYPED, tmp_path, optimized_for="training")
    assert calls == []  # a refused argument stops the constructor before the probes


def test_class(tmp_path):
    cls = CoresetTreeServiceDTR
    assert cls.__mro__[1] is DTMixin and "model_cls" not in vars(cls)
    assert (cls._coreset_cls, cls._coreset_params_cls, cls._data_tuning_params_cls) == (
        CoresetDTR, CoresetParamsDTR, DataTuningParams)
    with pytest.raises(TypeError):
        CoresetTreeServiceDTR(working_directory=str(tmp_path))  # optimized_for is required
    svc = make(tmp_path, chunk_sample_ratio=1.0, data_params={"target": "y"})
    assert svc.coreset_params["training"] == CoresetParamsDTR()


PROBES = ["is_xgb_installed", "is_lgb_installed", "is_catboost_installed"]


@pytest.mark.parametrize("answers, module, name, n_probes", [
    ((True, True, True), "xgboost", "XGBRegressor", 1),
    ((False, True, True), "lightgbm", "LGBMRegressor", 2),
    ((False, False, True), "catboost", "CatBoostRegressor", 3),
    ((False, False, False), None, "GradientBoostingRegressor", 3),
])
def test_default_model_class(tmp_path, boosting_libraries, answers, module, name, n_probes):
    calls = boosting_libraries(*answers)
    svc = make(tmp_path)
    expected = GradientBoostingRegressor if module is None else getattr(sys.modules[module], name)
    assert svc.model_cls is expected and expected.__name__ == name
    assert calls == PROBES[:n_probes]  # the probes stop at the first library found
    assert not svc.user_set_model and "model_cls" not in svc.params


@pytest.mark.parametrize("model_cls", [DecisionTreeRegressor, 0])
def test_user_model_class(tmp_path, boosting_libraries, model_cls):
    calls = boosting_libraries(True, True, True)
    svc = make(tmp_path, model_cls=model_cls)
    assert svc.model_cls is model_cls and svc.user_set_model is True and calls == []


def test_user_model_class_survives_save_and_load(tmp_path, data):
    X, y = data("regression")
    svc = make(tmp_path / "wd", model_cls=DecisionTreeRegressor, chunk_size=100)
    svc.build(X, y)
    svc.fit(max_depth=4, random_state=0)
    svc.save(tmp_path / "saves")
    loaded = CoresetTreeServiceDTR.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    assert loaded.model_cls is DecisionTreeRegressor and loaded.user_set_model
    np.testing.assert_array_equal(loaded.predict(X[:50]), svc.predict(X[:50]))


@pytest.mark.parametrize("source, fit", [
    ("arrays", {"n_estimators": 30, "max_depth": 3}),
    ("frame", {"n_estimators": 30, "max_depth": 3, "enhancement": 1}),
    ("file", {"n_estimators": 30, "max_depth": 3}),
])
def test_road(tmp_path, road, source, fit):
    svc, loaded = road(CoresetTreeServiceDTR, "regression", source, tmp_path, fit=fit, min_quality=0.8)
    assert type(loaded.model).__name__ == "XGBRegressor" and loaded.model_cls is svc.model_cls
