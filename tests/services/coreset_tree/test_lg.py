"""The logistic-regression tree service: constructor rules and the whole road."""

import copy
import os
import warnings
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LogisticRegression
from sklearn.tree import DecisionTreeClassifier

from veltrane.core.coreset import CoresetLG
from veltrane.core.sklearn_extra import ScaledLogisticRegression
from veltrane.data import DataParams
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.common import CategoricalEncoding, CoresetParams, CoresetParamsLG
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

OHE, TE, KEY = CategoricalEncoding.OHE, CategoricalEncoding.TE, CategoricalEncoding.ENCODING_METHOD_KEY


def make(tmp_path, **kw):
    return CoresetTreeServiceLG(working_directory=str(tmp_path), **kw)


def test_defaults_and_class_attributes(tmp_path):
    svc = make(tmp_path)
    assert svc.optimized_for == ["training"]
    assert svc.model_cls is ScaledLogisticRegression and not svc.user_set_model
    assert svc.build_w_estimation is False
    assert svc.coreset_params["training"] == CoresetParamsLG()
    assert CoresetTreeServiceLG._estimator_types == CoresetLG._possible_estimators
    with pytest.raises(TypeError):
        CoresetTreeServiceLG(n_classes=2, no_such_keyword=1, working_directory=str(tmp_path))


def _method_and_warnings(tmp_path, coreset_params, data_params):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        svc = make(tmp_path, coreset_params=coreset_params, data_params=data_params)
    said = [str(w.message) for w in caught if "in conjunction with estimation" in str(w.message)]
    return svc.data_manager.data_params.cat_encoding_method, said


@pytest.mark.parametrize(
    "coreset_params, data_params, method, warned",
    [
        ({"enable_estimation": True}, None, OHE, None),
        (OrderedDict(enable_estimation=True), {KEY: None}, OHE, None),
        ({"enable_estimation": True}, {KEY: OHE}, OHE, None),
        ({"enable_estimation": True}, {KEY: TE}, OHE, TE),
        (CoresetParamsLG(enable_estimation=True), {KEY: CategoricalEncoding.MIXED}, OHE, CategoricalEncoding.MIXED),
        ({"enable_estimation": True}, DataParams(cat_encoding_method=TE), OHE, TE),
        ({"enable_estimation": False}, {KEY: TE}, TE, None),
        ({"training": {"enable_estimation": True}}, {KEY: TE}, TE, None),  # only the top level asks
        (CoresetParams(), {KEY: TE}, TE, None),
        (None, None, None, None),
    ],
)
def test_estimation_makes_the_encoding_one_hot(tmp_path, coreset_params, data_params, method, warned):
    given = copy.deepcopy(data_params)
    got, said = _method_and_warnings(tmp_path, coreset_params, data_params)
    assert got == method
    if warned is None:
        assert said == []
    else:
        assert said == [
            "Categorical encoding method '%s' unsupported in conjunction with estimation - defaulting to 'OHE'" % warned
        ]
    assert data_params == given  # the caller's mapping or record is not changed


@pytest.mark.parametrize("flag", [True, 1])
def test_build_w_estimation_switches_training_estimation_on(tmp_path, flag):
    data_params = {KEY: TE}
    svc = make(tmp_path, optimized_for=["training", "cleaning"], build_w_estimation=flag, data_params=data_params)
    assert svc.build_w_estimation is flag
    assert svc.coreset_params["training"].enable_estimation is True
    assert svc.coreset_params["cleaning"].enable_estimation is False
    assert svc.data_manager.data_params.cat_encoding_method == TE  # no encoding change on this account


@pytest.mark.parametrize("optimized_for", ["cleaning", ["cleaning"]])
def test_build_w_estimation_needs_training(tmp_path, optimized_for):
    wd = tmp_path / "wd"
    wd.mkdir()
    with pytest.raises(ValueError, match="build_w_estimation"):
        CoresetTreeServiceLG(optimized_for=optimized_for, build_w_estimation=True, working_directory=str(wd))
    assert not os.listdir(wd)


def test_user_model_class_survives_save_and_load(tmp_path, data):
    X, y = data("classification")
    svc = make(tmp_path / "wd", model_cls=DecisionTreeClassifier, chunk_size=100)
    assert svc.user_set_model
    svc.build(X, y)
    svc.fit(max_depth=3)
    svc.save(tmp_path / "saves")
    loaded = CoresetTreeServiceLG.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    assert loaded.model_cls is DecisionTreeClassifier
    assert isinstance(loaded.fit(max_depth=3), DecisionTreeClassifier)


def test_cleaning_samples_come_highest_importance_first(tmp_path, data):
    # leaves of 1,000 rows each keep their 400 rows of highest importance as candidates
    X, y = data("classification", n=8000)
    wrong = np.random.default_rng(1).choice(len(y), 20, replace=False)
    y = y.copy()
    y[wrong] = 1 - y[wrong]
    svc = make(tmp_path, optimized_for="cleaning", chunk_size=1000, data_tuning_params={"coreset_size": [400]})
    svc.build(X, y)
    every = svc.get_cleaning_samples(size=len(y))
    assert len(every["idx"]) == 8 * 400 and (np.diff(every["importance"]) <= 0).all()
    np.testing.assert_array_equal(every["y"], y[every["idx"]])
    top = svc.get_cleaning_samples(size=20)
    np.testing.assert_array_equal(top["idx"], every["idx"][:20])
    assert np.isin(wrong, top["idx"]).sum() >= 10  # a wrong label makes a row stand out
    per_class = svc.get_cleaning_samples(class_size={0: 10, 1: 10})
    assert (np.diff(per_class["importance"]) <= 0).all()
    for label in (0, 1):
        np.testing.assert_array_equal(per_class["idx"][per_class["y"] == label], every["idx"][every["y"] == label][:10])


@pytest.mark.parametrize(
    "source, ctor",
    [
        ("arrays", None),
        ("frame", None),
        ("file", None),
        ("arrays", {"build_w_estimation": True}),
        ("frame", {"coreset_params": {"enable_estimation": True, "algorithm": "lightweight"}}),
    ],
)
def test_road(tmp_path, road, source, ctor):
    svc, loaded = road(CoresetTreeServiceLG, "classification", source, tmp_path, ctor=ctor, fit={"max_iter": 300})
    assert isinstance(loaded.model, LogisticRegression)
    assert loaded.coreset_params == svc.coreset_params


def test_default_model_converges_on_unscaled_columns_and_keeps_its_scaling_through_save(tmp_path, rng):
    n = 6000
    df = pd.DataFrame(
        {
            "income": rng.lognormal(10, 1, n),
            "age": rng.integers(18, 90, n),
            "ratio": rng.random(n) / 1e3,
            "plan": rng.choice(["basic", "plus", "pro"], n),
        }
    )
    z = np.log(df["income"]) - 10 - (df["age"] - 50) / 20 + (df["ratio"] - 5e-4) * 2e3 + (df["plan"] == "pro")
    label = pd.Series(np.digitize(z + rng.normal(size=n), [-1.0, 1.0]), name="label")
    svc = make(tmp_path / "wd", chunk_size=2000)
    svc.build_from_df(df, label)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        model = svc.fit()
    assert isinstance(model, ScaledLogisticRegression)
    proba = svc.predict_proba(df)
    assert np.mean(proba.argmax(axis=1) == label) > 0.6
    svc.save(tmp_path / "saves")
    loaded = CoresetTreeServiceLG.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    np.testing.assert_array_equal(loaded.model.scale_, model.scale_)
    np.testing.assert_allclose(loaded.predict_proba(df), proba)


def test_estimation_with_categories(tmp_path):
    """One-hot encoding is forced under estimation: a frame with text categories builds, fits and predicts."""
    rng = np.random.default_rng(1)
    df = pd.DataFrame({"a": rng.normal(size=500), "colour": rng.choice(["red", "green", "blue"], size=500)})
    df["y"] = ((df["a"] + 2 * (df["colour"] == "red")) > 0.5).astype(int)
    with pytest.warns(UserWarning, match="'TE' unsupported"):
        svc = make(
            tmp_path,
            data_manager=DataManagerSqlite(),
            chunk_size=100,
            data_params={"target": "y", KEY: TE},
            coreset_params={"enable_estimation": True},
        )
    svc.build_from_df(df)
    svc.fit()
    assert svc.preprocessing_info["encoding_method"] == OHE
    assert (svc.predict(df.drop(columns="y")) == df["y"]).mean() > 0.9


def test_a_feature_missing_in_every_row_is_dropped_and_the_columns_are_named(tmp_path):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(2000, 3))
    X[:, 2] = np.nan
    y = (X[:, 0] + X[:, 1] > 0).astype(int)
    svc = make(tmp_path, chunk_size=1000)
    svc.build(X, y)
    svc.fit()
    assert (svc.predict(X) == y).mean() > 0.9
    assert svc.preprocessing_info["feature_names_out"] == ["f0", "f1"]


def test_one_hot_columns_keep_the_users_categories_in_their_names(tmp_path):
    rng = np.random.default_rng(4)
    df = pd.DataFrame(
        {
            "a": rng.normal(size=600),
            "code": rng.choice([0, 1, 7], size=600),
            "colour": rng.choice(["red", "blue"], size=600),
        }
    )
    df["y"] = ((df["a"] + (df["code"] == 0)) > 0.5).astype(int)
    svc = make(
        tmp_path,
        data_manager=DataManagerSqlite(),
        chunk_size=300,
        data_params={"target": "y", "categorical_features": ["code", "colour"]},
    )
    svc.build_from_df(df)
    svc.fit()
    names = svc.preprocessing_info["feature_names_out"]
    assert sorted(names) == sorted(["a", "code_0", "code_1", "code_7", "colour_blue", "colour_red"]), names


def _text_table(rng, n):
    """Numbers beside two text columns: one of 40 values of Zipf-like frequencies (past the automatic one-hot cap,
    rare values among them), one of 4 values with missing cells."""
    p = 1.0 / np.arange(1, 41)
    region = rng.choice(40, size=n, p=p / p.sum())
    df = pd.DataFrame(
        {
            "a": rng.normal(size=n),
            "b": rng.normal(loc=50.0, scale=10.0, size=n),
            "region": np.char.add("r", region.astype(str)).astype(object),
            "channel": rng.choice(["web", "shop", "phone", "mail"], size=n).astype(object),
        }
    )
    df.loc[rng.random(n) < 0.05, "channel"] = None
    score = df["a"] + (region % 3 == 0) - (df["channel"] == "web") + (df["b"] - 50) / 10
    df["y"] = (rng.random(n) < 1 / (1 + np.exp(-score))).astype(int)
    return df


def _text_build(where, df):
    """A service built from ``df`` (a `_text_table`) in leaves of 1,000 rows, warnings silenced."""
    svc = make(where, data_manager=DataManagerSqlite(), chunk_size=1000, data_params={"target": "y"})
    svc.random_state = 3
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        svc.build_from_df(df)
    return svc


@pytest.mark.parametrize("n, head", [(5000, "frame"), (5300, "matrix")])
def test_a_build_merges_its_head_from_the_rows_of_the_frame_it_kept(n, head, tmp_path, monkeypatch):
    # a full build's level-0 coreset is merged from the head nodes' rows as the frame holds them (encoded column by
    # column; beside the buffer's rows, a matrix, as a matrix): the coreset of the same rows merged as object
    # matrices; the rows kept past the build (the buffer's) are a matrix
    from veltrane._dataset import FrameRows
    from veltrane.core.tree._tree import CoresetTree

    df = _text_table(np.random.default_rng(7), n)  # five leaves (two head nodes), and a buffer of 300 rows
    df["channel"] = df["channel"].fillna("none")  # a frame whose text has no missing cell leaves its rows so
    merged = []
    made, finish = CoresetTree._merged_node, CoresetTree.finish

    def spy(self, union, node_id):
        merged.append((node_id, type(union.X)))
        return made(self, union, node_id)

    def build(where, as_matrices):
        with monkeypatch.context() as m:
            m.setattr(CoresetTree, "_merged_node", spy)
            if as_matrices:  # the kept rows made matrices at the build's end, before the head is merged
                m.setattr(CoresetTree, "finish", lambda self, create_buffer=True, merged_next=False: finish(self))
            return _text_build(tmp_path / where, df)

    frames, matrices = build("frames", False), build("matrices", True)
    kinds = [kind for node_id, kind in merged if node_id == "sum"]
    assert kinds == [FrameRows if head == "frame" else np.ndarray, np.ndarray]
    kept = frames.trees[0]._rows
    assert len(kept) == (n % 1000 > 0)
    assert all(type(rows.X) is np.ndarray and rows.X.dtype == object for rows in kept.values())
    got, want = frames.get_coreset(level=0), matrices.get_coreset(level=0)
    np.testing.assert_array_equal(got["ind"], want["ind"])
    np.testing.assert_array_equal(got["w"], want["w"])
    assert type(got["X"]) is np.ndarray and got["X"].dtype == object


def test_text_columns_give_the_coreset_of_their_dense_encoding(tmp_path, monkeypatch):
    # the leaves hand the coreset their one-hot encoded rows sparse; the coreset must be the one of the same rows
    # encoded dense, leaves and merged parents alike, and the model predicts rows with unseen values
    df = _text_table(np.random.default_rng(5), 6000)

    def build(where, dense):
        with monkeypatch.context() as m:
            if dense:
                m.setattr(CoresetLG, "takes_sparse_rows_as_dense", lambda self: False)
            return _text_build(tmp_path / where, df)

    sparse_rows, dense_rows = build("sparse", False), build("dense", True)
    for level in (0, 1):
        got, want = sparse_rows.get_coreset(level=level), dense_rows.get_coreset(level=level)
        np.testing.assert_array_equal(got["ind"], want["ind"])
        np.testing.assert_allclose(got["w"], want["w"], rtol=1e-6)
    sparse_rows.fit()
    new = _text_table(np.random.default_rng(6), 500).drop(columns="y")
    new.loc[:50, "region"] = "a region never seen"
    new.loc[50:60, "channel"] = "fax"
    assert set(np.unique(sparse_rows.predict(new))) <= {0, 1}
