"""XGBoost refinement: leaf values checked by hand from ``pred_leaf`` on small models."""

import json
import warnings
from datetime import date, datetime, timedelta

import numpy as np
import pytest
import xgboost as xgb
from scipy.special import expit, softmax

import veltrane.core.training.refinement.xgb as refxgb
from veltrane.core.training.refinement.xgb import (
    NpEncoder,
    RefinementCallbackXGB,
    get_hyperparameters,
    get_split_conditions,
    refine_iteration,
    refine_iteration_clf,
    set_split_conditions,
)


def fit(kind, X, y, w=None, **params):
    cls = xgb.XGBRegressor if kind == "reg" else xgb.XGBClassifier
    params = {"n_estimators": 3, "max_depth": 2, "learning_rate": 0.3, "n_jobs": 1, **params}
    return cls(**params).fit(X, y, sample_weight=w).get_booster()


def leaves_of(booster, dmatrix, iteration):
    """Leaf id of every row in each tree of one iteration (rows x trees)."""
    leaves = booster[iteration].predict(dmatrix, pred_leaf=True, strict_shape=True)
    return leaves.reshape(dmatrix.num_row(), -1).astype(int)


def base_score(booster):
    """The model's base score; XGBoost >= 3.1 writes it as "[5E-1]", older versions as "5E-1"."""
    text = json.loads(booster.save_raw(raw_format="json"))["learner"]["learner_model_param"]["base_score"]
    return float(str(text).strip("[]"))


def soft(g, alpha):
    return np.sign(g) * max(abs(g) - alpha, 0.0)


def refinement_rows(rng, X, y, w, booster, iteration, kind):
    """Shifted refinement rows that miss one leaf of the refined iteration's first tree."""
    d = xgb.DMatrix(X)
    leaves = leaves_of(booster, d, iteration)[:, 0]
    keep = leaves != leaves[0]
    y_ref = y[keep] * 1.5 + 0.7 if kind == "reg" else y[keep]
    return X[keep], y_ref, w[keep], leaves[0]


@pytest.mark.parametrize("iteration", [0, 2])
@pytest.mark.parametrize("alpha,lam", [(0.0, 1.0), (0.5, 0.0), (1e4, 1.0)])
def test_regression_leaf_values_by_hand(data, rng, iteration, alpha, lam):
    X, ys, w = data
    booster = fit("reg", X, ys["reg"], reg_alpha=min(alpha, 1.0), reg_lambda=lam)
    booster.set_param({"reg_alpha": alpha})  # a band wider than the training's would leave stumps
    Xr, yr, wr, missed = refinement_rows(rng, X, ys["reg"], w, booster, iteration, "reg")
    d = xgb.DMatrix(Xr, label=yr, weight=wr)
    leaves = leaves_of(booster, d, iteration)[:, 0]
    if iteration == 0:
        margin = np.full(len(yr), base_score(booster))
    else:
        margin = booster.predict(d, output_margin=True, iteration_range=(0, iteration))
    old = get_split_conditions(booster, iteration)
    expected = list(old)
    for leaf in np.unique(leaves):
        rows = leaves == leaf
        g = np.sum(wr[rows] * (yr[rows] - margin[rows]))
        expected[leaf] = 0.3 * soft(g, alpha) / (wr[rows].sum() + lam)
    others = [get_split_conditions(booster, i) for i in range(3) if i != iteration]

    assert refine_iteration(booster, d, current_iteration=iteration) is None
    new = get_split_conditions(booster, iteration)
    np.testing.assert_allclose(new, expected, rtol=1e-5, atol=1e-6)
    assert new[missed] == old[missed]  # unreached leaf kept, also with reg_lambda 0
    assert np.all(np.isfinite(new))
    assert others == [get_split_conditions(booster, i) for i in range(3) if i != iteration]
    if alpha == 1e4:
        assert [new[leaf] for leaf in np.unique(leaves)] == [0.0] * len(np.unique(leaves))  # inside the L1 band


@pytest.mark.parametrize("kind,iteration", [("bin", 0), ("bin", 2), ("multi", 2)])
@pytest.mark.parametrize("alpha,lam", [(0.0, 1.0), (0.3, 0.0)])
def test_classification_leaf_values_by_hand(data, rng, kind, iteration, alpha, lam):
    X, ys, w = data
    booster = fit(kind, X, ys[kind], reg_alpha=alpha, reg_lambda=lam)
    Xr, yr, wr, missed = refinement_rows(rng, X, ys[kind], w, booster, iteration, kind)
    d = xgb.DMatrix(Xr, label=yr, weight=wr)
    leaves = leaves_of(booster, d, iteration)
    n_trees = leaves.shape[1]
    if iteration == 0:  # binary: the margin of the base score, which is not 0.5 for these labels
        p0 = base_score(booster)
        assert p0 != 0.5
        margin = np.full((len(yr), 1), np.log(p0 / (1 - p0)))
    else:
        margin = booster.predict(d, output_margin=True, strict_shape=True, iteration_range=(0, iteration))
    if n_trees == 1:
        p = expit(margin)
        target, factor = yr[:, None], 1.0
    else:
        p = softmax(margin, axis=1)
        target, factor = np.eye(n_trees)[yr], 2.0
    grad, hess = (p - target) * wr[:, None], factor * p * (1 - p) * wr[:, None]
    old = [get_split_conditions(booster, iteration * n_trees + k) for k in range(n_trees)]

    refine_iteration_clf(booster, d, current_iteration=iteration)
    for k in range(n_trees):
        expected = list(old[k])
        for leaf in np.unique(leaves[:, k]):
            rows = leaves[:, k] == leaf
            expected[leaf] = -0.3 * soft(grad[rows, k].sum(), alpha) / (hess[rows, k].sum() + lam)
        new = get_split_conditions(booster, iteration * n_trees + k)
        np.testing.assert_allclose(new, expected, rtol=1e-5, atol=1e-6)
    assert get_split_conditions(booster, iteration * n_trees)[missed] == old[0][missed]


@pytest.mark.parametrize("kind", ["reg", "bin", "multi"])
def test_refined_on_own_weighted_training_rows_is_unchanged(data, kind):
    X, ys, w = data
    booster = fit(kind, X, ys[kind], w, n_estimators=4, reg_alpha=0.2, reg_lambda=1.5)
    d = xgb.DMatrix(X, label=ys[kind], weight=w)
    before = booster.predict(d, output_margin=True)
    refine = refine_iteration if kind == "reg" else refine_iteration_clf
    for i in range(4):
        refine(booster, d, current_iteration=i)
    np.testing.assert_allclose(booster.predict(d, output_margin=True), before, atol=2e-6)


@pytest.mark.parametrize("kind", ["reg", "bin", "multi"])
def test_weights_count_as_the_rows_they_stand_for(data, kind):
    X, ys, w = data
    trained = fit(kind, X[:100], ys[kind][:100])
    weighted, repeated = trained.copy(), trained.copy()
    refine = refine_iteration if kind == "reg" else refine_iteration_clf
    counts = w.astype(int)
    for i in range(3):
        refine(weighted, xgb.DMatrix(X, label=ys[kind], weight=w), current_iteration=i)
        refine(
            repeated, xgb.DMatrix(np.repeat(X, counts, axis=0), label=np.repeat(ys[kind], counts)), current_iteration=i
        )
    assert weighted.predict(xgb.DMatrix(X[:5])).tolist() != trained.predict(xgb.DMatrix(X[:5])).tolist()
    np.testing.assert_allclose(
        weighted.predict(xgb.DMatrix(X), output_margin=True),
        repeated.predict(xgb.DMatrix(X), output_margin=True),
        rtol=1e-5,
        atol=1e-5,
    )


def test_none_refines_the_last_iteration(data):
    X, ys, w = data
    booster = fit("reg", X, ys["reg"])
    d = xgb.DMatrix(X, label=ys["reg"] + 3.0)
    before = [get_split_conditions(booster, i) for i in range(3)]
    refine_iteration(booster, d)
    after = [get_split_conditions(booster, i) for i in range(3)]
    assert after[:2] == before[:2] and after[2] != before[2]


@pytest.mark.parametrize("iteration,error", [(-1, ValueError), (3, IndexError)])
def test_iterations_outside_the_model_are_refused_unchanged(data, iteration, error):
    X, ys, w = data
    booster = fit("reg", X, ys["reg"])
    before = booster.save_raw(raw_format="json")
    with pytest.raises(error, match="current_iteration"):
        refine_iteration(booster, xgb.DMatrix(X, label=ys["reg"] + 3.0), current_iteration=iteration)
    assert booster.save_raw(raw_format="json") == before


@pytest.mark.parametrize(
    "kind,params,refine,message",
    [
        ("reg", {"objective": "reg:absoluteerror"}, refine_iteration, "squared-error objective only"),
        ("reg", {"booster": "dart"}, refine_iteration, "'gbtree' booster only"),
        ("reg", {"num_parallel_tree": 2}, refine_iteration, "num_parallel_tree=2"),
        ("bin", {"max_delta_step": 0.5}, refine_iteration_clf, "max_delta_step=0.5"),
        ("multi", {"multi_strategy": "multi_output_tree"}, refine_iteration_clf, "multi_output_tree"),
        ("bin", {}, refine_iteration, "squared-error objective only"),
        ("reg", {}, refine_iteration_clf, "logistic and softmax objectives only"),
    ],
)
def test_unsupported_models_are_refused_unchanged(data, kind, params, refine, message):
    X, ys, w = data
    booster = fit(kind, X, ys[kind], **params)
    before = booster.save_raw(raw_format="json")
    with pytest.raises(ValueError, match=message):
        refine(booster, xgb.DMatrix(X, label=ys[kind]), current_iteration=0)
    assert booster.save_raw(raw_format="json") == before


@pytest.mark.parametrize("refine", [refine_iteration, refine_iteration_clf])
def test_versions_older_than_1_6_are_refused_unchanged(data, monkeypatch, refine):
    X, ys, w = data
    booster = fit("reg", X, ys["reg"])
    before = booster.save_raw(raw_format="json")
    monkeypatch.setattr(xgb, "__version__", "1.5.2")
    with pytest.raises(ValueError, match="Refinement not supported on versions older than 1.6.0"):
        refine(booster, xgb.DMatrix(X, label=ys["reg"]), current_iteration=0)
    assert booster.save_raw(raw_format="json") == before


def test_labels_that_are_not_classes_are_refused(labels_not_classes):
    X, kind, y, labels = labels_not_classes
    booster = fit(kind, X, y)
    with pytest.raises(ValueError, match="Refinement labels"):
        refine_iteration_clf(booster, xgb.DMatrix(X, label=labels), current_iteration=1)


@pytest.mark.parametrize("unreadable", ["_patch_leaves_ubj", "_leaf_offsets"])  # writes only, reads and writes
def test_binary_write_path_matches_the_json_path(data, monkeypatch, unreadable):
    X, ys, w = data
    booster = fit("multi", X, ys["multi"])
    fast, slow = booster.copy(), booster.copy()
    d = xgb.DMatrix(X[::-1], label=ys["multi"][::-1], weight=w)
    refine_iteration_clf(fast, d, current_iteration=1)
    monkeypatch.setattr(refxgb, unreadable, lambda *args: None)
    refine_iteration_clf(slow, d, current_iteration=1)
    assert fast.save_raw(raw_format="json") == slow.save_raw(raw_format="json")


# ---------------------------------------------------------------------------------------------------------------
# Training callback
# ---------------------------------------------------------------------------------------------------------------

PARAMS = {"max_depth": 2, "eta": 0.3, "nthread": 1, "tree_method": "hist"}


@pytest.mark.parametrize(
    "kind,objective",
    [
        ("reg", {}),
        ("bin", {"objective": "binary:logistic"}),
        ("multi", {"objective": "multi:softprob", "num_class": 3}),
    ],
)
def test_callback_matches_refining_round_by_round(data, kind, objective):
    X, ys, w = data
    params = {**PARAMS, **objective}
    dtrain = xgb.DMatrix(X[:120], label=ys[kind][:120], weight=w[:120])
    dref = xgb.DMatrix(X[120:], label=ys[kind][120:], weight=w[120:])
    clf = kind != "reg"
    cb = RefinementCallbackXGB(dmatrix=dref, model_params=params, n_refinement_steps=2, is_classification=clf)
    with_cb = xgb.train(params, dtrain, 4, callbacks=[cb])

    refine = refine_iteration_clf if clf else refine_iteration
    step = None
    for i in range(4):
        step = xgb.train(params, dtrain, 1, xgb_model=step)
        if i < 2:
            refine(step, dref, current_iteration=i)
    plain = xgb.train(params, dtrain, 4)
    margin = lambda b: b.predict(dref, output_margin=True)  # noqa: E731
    np.testing.assert_allclose(margin(with_cb), margin(step), rtol=1e-5, atol=1e-5)
    assert not np.allclose(margin(with_cb), margin(plain))
    config = json.loads(with_cb.save_config())["learner"]["gradient_booster"]["tree_train_param"]
    assert config["max_depth"] == "2"  # the training parameters survive the reloads


@pytest.mark.parametrize("steps,refined", [("all", [0, 1, 2]), (2, [0, 1]), (0, [])])
def test_callback_refines_the_leading_iterations(data, steps, refined, monkeypatch):
    X, ys, w = data
    calls = []
    monkeypatch.setattr(refxgb, "_refine", lambda b, d, it, clf, *rest: calls.append((it, clf)))
    cb = RefinementCallbackXGB(xgb.DMatrix(X, label=ys["bin"]), {}, n_refinement_steps=steps, is_classification=True)
    xgb.train({**PARAMS, "objective": "binary:logistic"}, xgb.DMatrix(X, label=ys["bin"]), 3, callbacks=[cb])
    assert calls == [(i, True) for i in refined]


def test_callback_in_a_continued_fit_refines_the_trees_the_fit_adds(data):
    X, ys, w = data
    dtrain = xgb.DMatrix(X[:120], label=ys["reg"][:120])
    dref = xgb.DMatrix(X[120:], label=ys["reg"][120:] + 2.0, weight=w[120:])
    earlier = xgb.train(PARAMS, dtrain, 3)
    kept = [get_split_conditions(earlier, i) for i in range(3)]
    cb = RefinementCallbackXGB(dmatrix=dref, model_params=PARAMS, n_refinement_steps=2)
    continued = xgb.train(PARAMS, dtrain, 3, xgb_model=earlier.copy(), callbacks=[cb])

    step = earlier.copy()
    for i in range(3):
        step = xgb.train(PARAMS, dtrain, 1, xgb_model=step)
        if i < 2:
            refine_iteration(step, dref, current_iteration=3 + i)
    assert [get_split_conditions(continued, i) for i in range(3)] == kept
    np.testing.assert_allclose(
        continued.predict(dref, output_margin=True), step.predict(dref, output_margin=True), rtol=1e-5, atol=1e-5
    )


def test_callback_in_a_scikit_learn_fit_with_its_parameters(data):
    X, ys, w = data
    model = xgb.XGBClassifier(n_estimators=3, max_depth=2, n_jobs=1)
    dref = xgb.DMatrix(X, label=ys["multi"], weight=w)
    cb = RefinementCallbackXGB(dmatrix=dref, model_params=model.get_params(), is_classification=True)
    model.set_params(callbacks=[cb])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.fit(X, ys["multi"], sample_weight=w)
    assert model.get_booster().num_boosted_rounds() == 3
    proba = model.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-5)
    assert cb.model_params["n_estimators"] == 3


# ---------------------------------------------------------------------------------------------------------------
# Model access
# ---------------------------------------------------------------------------------------------------------------


def test_split_conditions_round_trip_and_negative_index(data):
    X, ys, w = data
    booster = fit("reg", X, ys["reg"])
    d = xgb.DMatrix(X)
    before = booster.predict(d)
    last = get_split_conditions(booster, -1)
    assert last == get_split_conditions(booster, 2)
    assert set_split_conditions(last, booster, -1) is booster
    np.testing.assert_array_equal(booster.predict(d), before)


def test_set_split_conditions_copy_and_in_place(data):
    X, ys, w = data
    booster = fit("reg", X, ys["reg"], max_depth=3)
    d = xgb.DMatrix(X)
    before = booster.predict(d)
    sc = get_split_conditions(booster, 0)
    leaves = np.unique(leaves_of(booster, d, 0))
    new = [np.float32(v + 1.0) if i in leaves else v for i, v in enumerate(sc)]  # numpy scalars through NpEncoder

    copied = set_split_conditions(new, booster, 0, copy=True)
    assert copied is not booster
    np.testing.assert_array_equal(booster.predict(d), before)
    np.testing.assert_allclose(copied.predict(d), before + 1.0, rtol=1e-6)
    assert set_split_conditions(new, booster, 0) is booster
    np.testing.assert_allclose(booster.predict(d), before + 1.0, rtol=1e-6)
    config = json.loads(booster.save_config())["learner"]["gradient_booster"]["tree_train_param"]
    assert config["max_depth"] == "3"


def test_set_split_conditions_refuses_another_length(data):
    X, ys, w = data
    booster = fit("reg", X, ys["reg"])
    sc = get_split_conditions(booster, 0)
    before = booster.save_raw(raw_format="json")
    for bad in (sc[:-1], sc + [0.0]):
        with pytest.raises(ValueError, match="Length of old split conditions must match"):
            set_split_conditions(bad, booster, 0)
    assert booster.save_raw(raw_format="json") == before


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda b: get_split_conditions(b, None), "'tree_idx' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_model_access_argument_types(data, call, message):
    X, ys, w = data
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call(fit("reg", X, ys["reg"]))


def test_np_encoder():
    doc = {
        "f": np.float32(0.5),
        "a": np.arange(3),
        "b": np.bool_(True),
        "i": np.int16(4),
        "d": datetime(2024, 1, 2, 3, 4, 5),
        "day": date(2024, 1, 2),
        "t": timedelta(hours=1),
        "s": np.bytes_(b"x"),
    }
    assert json.loads(json.dumps(doc, cls=NpEncoder)) == {
        "f": 0.5,
        "a": [0, 1, 2],
        "b": True,
        "i": 4,
        "d": "2024-01-02T03:04:05",
        "day": "2024-01-02",
        "t": "1:00:00",
        "s": str(np.bytes_(b"x")),
    }
    with pytest.raises(TypeError):
        json.dumps({"s": {1}}, cls=NpEncoder)
    with pytest.raises(TypeError):
        json.dumps({"f": np.float32(0.5)})


def test_get_hyperparameters_of_a_booster(data):
    X, ys, w = data
    lr, alpha, lam = get_hyperparameters(fit("reg", X, ys["reg"], reg_alpha=0.25, reg_lambda=2.0))
    assert (lr, alpha, lam) == (np.float32(0.3), np.float32(0.25), np.float32(2.0))
    assert all(type(v) is np.float32 for v in (lr, alpha, lam))


class _Config:
    def __init__(self, gbm):
        self.text = json.dumps({"learner": {"gradient_booster": gbm}})

    def save_config(self):
        return self.text


TRAIN = {"learning_rate": "0.1", "reg_alpha": "0", "reg_lambda": "1"}


@pytest.mark.parametrize(
    "version,gbm,expected",
    [
        ("2.0.0rc1", {"tree_train_param": TRAIN}, 0.1),
        ("10.0.0", {"tree_train_param": TRAIN}, 0.1),  # compared as a version, not as text
        (
            "1.7.6",
            {
                "updater": {
                    "grow_colmaker": {"train_param": TRAIN},
                    "grow_quantile_histmaker": {"train_param": {**TRAIN, "learning_rate": "9"}},
                }
            },
            0.1,
        ),
        ("1.7.6", {"updater": {"grow_quantile_histmaker": {"train_param": TRAIN}}}, 0.1),
        ("1.7.6", {"updater": {"prune": {}}}, None),
    ],
)
def test_get_hyperparameters_by_version(monkeypatch, version, gbm, expected):
    monkeypatch.setattr(xgb, "__version__", version)
    if expected is None:
        with pytest.raises(ValueError, match="Can't find hyperparameters"):
            get_hyperparameters(_Config(gbm))
    else:
        assert get_hyperparameters(_Config(gbm))[0] == np.float32(expected)


def test_single_leaf_trees(data):
    X, ys, w = data
    booster = fit("reg", X, ys["reg"], max_depth=1, min_child_weight=1e6)  # no split is allowed: one leaf per tree
    d = xgb.DMatrix(X, label=ys["reg"] + 5.0)
    margin = booster.predict(d, output_margin=True, iteration_range=(0, 1))
    refine_iteration(booster, d, current_iteration=1)
    assert get_split_conditions(booster, 1)[0] == pytest.approx(
        0.3 * np.sum(ys["reg"] + 5.0 - margin) / (len(X) + 1.0), rel=1e-5
    )
