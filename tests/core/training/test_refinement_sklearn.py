"""Decision-tree refinement: reached leaves take the estimate of the refinement rows, by hand from ``apply``."""

import subprocess
import sys

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from veltrane.core.training.refinement.sklearn import NpEncoder, refine_tree


@pytest.fixture
def data(rng):
    X = rng.normal(size=(300, 3))
    y = 3.0 * X[:, 0] + X[:, 1] ** 2 + rng.normal(scale=0.3, size=300)
    labels = np.array(["a", "b", "c"])[np.digitize(X[:, 0] + rng.normal(scale=0.5, size=300), [-0.3, 0.6])]
    w = rng.integers(1, 5, size=300).astype(float)
    return X, y, labels, w


def leaves(model):
    return np.flatnonzero(model.tree_.children_left == -1)


def test_regressor_leaves_by_hand(data):
    X, y, _, w = data
    model = DecisionTreeRegressor(max_depth=3, random_state=0).fit(X[:200], y[:200])
    before = model.tree_.value.copy()
    thresholds = model.tree_.threshold.copy()
    Xr, yr, wr = X[200:], y[200:] + 1.0, w[200:]
    reached = model.apply(Xr)
    assert refine_tree(model, Xr, yr, wr) is model
    value = model.tree_.value
    for leaf in leaves(model):
        rows = reached == leaf
        expected = np.average(yr[rows], weights=wr[rows]) if rows.any() else before[leaf, 0, 0]
        assert value[leaf, 0, 0] == pytest.approx(expected)
    inner = model.tree_.children_left != -1
    np.testing.assert_array_equal(value[inner], before[inner])
    np.testing.assert_array_equal(model.tree_.threshold, thresholds)
    assert set(leaves(model)) - set(reached)  # some leaf was not reached and kept its value
    np.testing.assert_allclose(model.predict(Xr), value[reached, 0, 0])


def test_regressor_refined_on_its_own_weighted_rows_is_unchanged(data):
    X, y, _, w = data
    model = DecisionTreeRegressor(max_depth=4, random_state=0).fit(X, y, sample_weight=w)
    before = model.predict(X)
    refine_tree(model, X, y, w)
    np.testing.assert_allclose(model.predict(X), before, rtol=1e-12)


def test_weights_none_is_the_plain_mean_and_one_row_sets_its_target(data):
    X, y, _, _ = data
    model = DecisionTreeRegressor(max_depth=2, random_state=0).fit(X, y)
    reached = model.apply(X)
    firsts = [np.flatnonzero(reached == leaf)[0] for leaf in leaves(model)]
    refine_tree(model, X[firsts], y[firsts] * 10)
    np.testing.assert_allclose(model.predict(X[firsts]), y[firsts] * 10)
    refine_tree(model, X, y)
    for leaf in leaves(model):
        assert model.tree_.value[leaf, 0, 0] == pytest.approx(y[reached == leaf].mean())


def test_non_finite_targets_and_zero_weights_are_left_out(data):
    X, y, _, w = data
    model = DecisionTreeRegressor(max_depth=2, random_state=0).fit(X, y)
    twin = DecisionTreeRegressor(max_depth=2, random_state=0).fit(X, y)
    y_bad, w_zero = y.copy(), w.copy()
    y_bad[:2] = [np.nan, np.inf]
    w_zero[model.apply(X) == leaves(model)[0]] = 0.0
    refine_tree(model, X, y_bad, w_zero)
    keep = np.ones(300, bool)
    keep[:2] = False
    keep &= w_zero > 0
    refine_tree(twin, X[keep], y[keep], w[keep])
    np.testing.assert_array_equal(model.tree_.value, twin.tree_.value)
    assert np.all(np.isfinite(model.tree_.value))


def test_multi_output_regressor(data):
    X, y, _, w = data
    Y = np.column_stack([y, -2 * y])
    model = DecisionTreeRegressor(max_depth=3, random_state=0).fit(X[:150], Y[:150])
    refine_tree(model, X[150:], Y[150:], w[150:])
    reached = model.apply(X[150:])
    leaf = reached[0]
    rows = reached == leaf
    np.testing.assert_allclose(model.tree_.value[leaf, :, 0], np.average(Y[150:][rows], weights=w[150:][rows], axis=0))


def test_classifier_gets_weighted_class_fractions(data):
    X, _, labels, w = data
    model = DecisionTreeClassifier(max_depth=3, random_state=0).fit(X[:200], labels[:200])
    Xr, lr, wr = X[200:], labels[200:][::-1], w[200:]
    reached = model.apply(Xr)
    refine_tree(model, Xr, lr, wr)
    proba = model.predict_proba(Xr)
    for i in range(0, 100, 7):
        rows = reached == reached[i]
        expected = [wr[rows][lr[rows] == c].sum() / wr[rows].sum() for c in model.classes_]
        np.testing.assert_allclose(proba[i], expected)
    np.testing.assert_array_equal(model.predict(Xr), model.classes_[proba.argmax(axis=1)])
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)


@pytest.mark.parametrize("class_weight", [None, "balanced", {"a": 3.0, "b": 1.0, "c": 0.5}])
def test_classifier_refined_on_its_own_weighted_rows_is_unchanged(data, class_weight):
    X, _, labels, w = data
    model = DecisionTreeClassifier(max_depth=4, random_state=0, class_weight=class_weight)
    model.fit(X, labels, sample_weight=w)
    before = model.predict_proba(X)
    refine_tree(model, X, labels, w)
    np.testing.assert_allclose(model.predict_proba(X), before, rtol=1e-12)


@pytest.mark.parametrize(
    "model,target,message",
    [
        (DecisionTreeRegressor(criterion="absolute_error", max_depth=2), "y", "criterion 'absolute_error'"),
        (DecisionTreeClassifier(max_depth=2), "unknown", r"Refinement labels \['z'\]"),
    ],
)
def test_refusals(data, model, target, message):
    X, y, labels, _ = data
    model.fit(X, y if target == "y" else labels)
    before = model.tree_.value.copy()
    refined = y if target == "y" else np.where(np.arange(300) == 5, "z", labels)
    with pytest.raises(ValueError, match=message):
        refine_tree(model, X, refined)
    np.testing.assert_array_equal(model.tree_.value, before)


def test_lengths_that_do_not_match_are_refused(data):
    X, y, _, w = data
    model = DecisionTreeRegressor(max_depth=2).fit(X, y)
    with pytest.raises(ValueError, match="weights have 3 entries"):
        refine_tree(model, X, y, w[:3])
    with pytest.raises(ValueError, match="targets have 299 rows"):
        refine_tree(model, X, y[:-1])


def test_encoder_is_exported():
    import json

    assert json.dumps({"a": np.float32(1.5)}, cls=NpEncoder) == '{"a": 1.5}'


def test_importing_the_packages_loads_no_boosting_library():
    code = (
        "import sys, veltrane.core.training, veltrane.core.training.refinement, "
        "veltrane.core.training.refinement.sklearn; "
        "print(sorted(m for m in ('xgboost', 'lightgbm') if m in sys.modules))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
