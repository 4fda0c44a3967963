"""LightGBM refinement: leaf values checked by hand from ``pred_leaf`` on small models."""

import lightgbm as lgb
import numpy as np
import pytest
from scipy.special import expit, softmax

import veltrane.core.training.refinement.lgb as reflgb
from veltrane.core.training.refinement.lgb import (
    RefinementCallbackLGB,
    lgb_set_leaf_output,
    refine_iteration,
    refine_iteration_clf,
)

PARAMS = {"n_estimators": 3, "num_leaves": 4, "learning_rate": 0.3, "min_child_samples": 5, "n_jobs": 1, "verbose": -1}


def fit(kind, X, y, w=None, **params):
    cls = lgb.LGBMRegressor if kind == "reg" else lgb.LGBMClassifier
    return cls(**{**PARAMS, **params}).fit(X, y, sample_weight=w).booster_


def leaf_values(booster, tree, n_leaves):
    return np.array([booster.get_leaf_output(tree, leaf) for leaf in range(n_leaves)])


def soft(g, alpha):
    return np.sign(g) * max(abs(g) - alpha, 0.0)


def refinement_rows(X, y, w, booster, iteration, kind):
    """Shifted refinement rows that miss one leaf of the refined iteration's first tree."""
    leaves = booster.predict(X, start_iteration=iteration, num_iteration=1, pred_leaf=True).reshape(len(X), -1)
    keep = leaves[:, 0] != leaves[0, 0]
    y_ref = y[keep] * 1.5 + 0.7 if kind == "reg" else y[keep]
    return X[keep], y_ref, w[keep], leaves[0, 0]


@pytest.mark.parametrize("iteration", [0, 2])
@pytest.mark.parametrize("alpha,lam", [(0.0, 1.0), (0.5, 0.0), (40.0, 1.0)])
def test_regression_leaf_values_by_hand(data, iteration, alpha, lam):
    X, ys, w = data
    booster = fit("reg", X, ys["reg"], reg_alpha=alpha, reg_lambda=lam)
    Xr, yr, wr, missed = refinement_rows(X, ys["reg"], w, booster, iteration, "reg")
    leaves = booster.predict(Xr, start_iteration=iteration, num_iteration=1, pred_leaf=True).ravel()
    if iteration == 0:  # the first tree holds the starting score: the weighted mean of the targets
        margin = np.full(len(yr), np.average(yr, weights=wr))
    else:
        margin = booster.predict(Xr, num_iteration=iteration, raw_score=True)
    old = leaf_values(booster, iteration, 4)
    expected = old.copy()
    for leaf in np.unique(leaves):
        rows = leaves == leaf
        step = 0.3 * soft(np.sum(wr[rows] * (yr[rows] - margin[rows])), alpha) / (wr[rows].sum() + lam)
        expected[leaf] = (margin[rows][0] if iteration == 0 else 0.0) + step

    assert refine_iteration(booster, Xr, yr, weights=wr, current_iteration=iteration) is None
    new = leaf_values(booster, iteration, 4)
    np.testing.assert_allclose(new, expected, rtol=1e-9, atol=1e-9)
    assert new[missed] == old[missed]
    assert np.all(np.isfinite(new))


@pytest.mark.parametrize("iteration", [0, 1])
def test_leaves_beyond_the_last_one_rows_reach_are_kept(data, iteration):
    X, ys, w = data
    booster = fit("reg", X, ys["reg"])
    leaves = booster.predict(X, start_iteration=iteration, num_iteration=1, pred_leaf=True).ravel()
    keep = leaves < 2  # the refinement rows reach leaves 0 and 1 only
    old = leaf_values(booster, iteration, 4)
    refine_iteration(booster, X[keep], ys["reg"][keep] * 1.5 + 0.7, current_iteration=iteration)
    new = leaf_values(booster, iteration, 4)
    assert np.all(new[:2] != old[:2]) and np.array_equal(new[2:], old[2:])


@pytest.mark.parametrize("kind,iteration", [("bin", 0), ("bin", 2), ("multi", 2)])
def test_classification_leaf_values_by_hand(data, kind, iteration):
    X, ys, w = data
    alpha, lam = 0.2, 1.0
    booster = fit(kind, X, ys[kind], reg_alpha=alpha, reg_lambda=lam)
    Xr, yr, wr, missed = refinement_rows(X, ys[kind], w, booster, iteration, kind)
    leaves = booster.predict(Xr, start_iteration=iteration, num_iteration=1, pred_leaf=True).reshape(len(yr), -1)
    n_trees = leaves.shape[1]
    if iteration == 0:  # starting score of a two-class model: the log-odds of the weighted label mean
        mean = np.average(yr, weights=wr)
        margin = np.full((len(yr), 1), np.log(mean / (1 - mean)))
    else:
        margin = booster.predict(Xr, num_iteration=iteration, raw_score=True).reshape(len(yr), n_trees)
    if n_trees == 1:
        p, target, factor = expit(margin), yr[:, None], 1.0
    else:
        p, target, factor = softmax(margin, axis=1), np.eye(n_trees)[yr], n_trees / (n_trees - 1)
    grad, hess = (p - target) * wr[:, None], factor * p * (1 - p) * wr[:, None]
    old = [leaf_values(booster, iteration * n_trees + k, 4) for k in range(n_trees)]

    refine_iteration_clf(booster, Xr, yr, weights=wr, current_iteration=iteration)
    for k in range(n_trees):
        expected = old[k].copy()
        for leaf in np.unique(leaves[:, k]):
            rows = leaves[:, k] == leaf
            bias = margin[0, 0] if iteration == 0 else 0.0
            expected[leaf] = bias - 0.3 * soft(grad[rows, k].sum(), alpha) / (hess[rows, k].sum() + lam)
        np.testing.assert_allclose(leaf_values(booster, iteration * n_trees + k, 4), expected, rtol=1e-9)
    assert leaf_values(booster, iteration * n_trees, 4)[missed] == old[0][missed]


@pytest.mark.parametrize("kind", ["reg", "bin", "multi"])
@pytest.mark.parametrize(
    "params",
    [{}, {"learning_rate": 1.0}, {"learning_rate": 1.0, "boost_from_average": False}, {"boost_from_average": False}],
)
def test_refined_on_own_weighted_training_rows_is_unchanged(data, kind, params):
    X, ys, w = data
    booster = fit(kind, X, ys[kind], w, n_estimators=4, reg_alpha=0.2, reg_lambda=1.5, **params)
    before = booster.predict(X, raw_score=True)
    refine = refine_iteration if kind == "reg" else refine_iteration_clf
    for i in range(4):
        refine(booster, X, ys[kind], w, i)
    np.testing.assert_allclose(booster.predict(X, raw_score=True), before, rtol=1e-7, atol=1e-6)


@pytest.mark.parametrize("kind", ["reg", "bin"])
def test_weights_count_as_the_rows_they_stand_for(data, kind):
    X, ys, w = data
    trained = fit(kind, X[:100], ys[kind][:100])
    weighted = lgb.Booster(model_str=trained.model_to_string())
    repeated = lgb.Booster(model_str=trained.model_to_string())
    refine = refine_iteration if kind == "reg" else refine_iteration_clf
    counts = w.astype(int)
    for i in range(3):
        refine(weighted, X, ys[kind], w, i)
        refine(repeated, np.repeat(X, counts, axis=0), np.repeat(ys[kind], counts), None, i)
    assert not np.allclose(weighted.predict(X, raw_score=True), trained.predict(X, raw_score=True))
    np.testing.assert_allclose(weighted.predict(X, raw_score=True), repeated.predict(X, raw_score=True), rtol=1e-9)


@pytest.mark.parametrize("kind", ["reg", "bin"])
@pytest.mark.parametrize("boost_from_average", [True, False])
def test_a_first_tree_of_one_leaf_holds_the_starting_score(data, kind, boost_from_average):
    # no split is possible: LightGBM stops after one tree that holds the starting score alone
    X, ys, w = data
    booster = fit(
        kind, X, ys[kind], w, learning_rate=1.0, min_child_samples=10000, boost_from_average=boost_from_average
    )
    assert booster.current_iteration() == 1
    before = booster.predict(X, raw_score=True)
    (refine_iteration if kind == "reg" else refine_iteration_clf)(booster, X, ys[kind], w, 0)
    np.testing.assert_allclose(booster.predict(X, raw_score=True), before, rtol=1e-9, atol=1e-9)


def test_training_data_with_an_initial_score_has_no_starting_score_in_its_first_tree(data):
    # LightGBM does not boost from the average of data that carry an initial score: at a learning rate of 1 the
    # first tree's leaves are then the plain step over the trees' own score (0), with nothing added
    X, ys, w = data
    y = ys["reg"]
    cb = RefinementCallbackLGB(X=X, y=y, n_refinement_steps=1)
    booster = (
        lgb.LGBMRegressor(**{**PARAMS, "n_estimators": 1, "learning_rate": 1.0, "reg_lambda": 5.0})
        .fit(X, y, init_score=np.full(len(y), 20.0), callbacks=[cb])
        .booster_
    )
    leaves = booster.predict(X, pred_leaf=True).reshape(-1)
    expected = [y[leaves == leaf].sum() / ((leaves == leaf).sum() + 5.0) for leaf in range(4)]
    np.testing.assert_allclose(leaf_values(booster, 0, 4), expected, rtol=1e-9)


def test_rows_with_non_finite_targets_are_left_out(data):
    X, ys, w = data
    booster = fit("reg", X, ys["reg"])
    a = lgb.Booster(model_str=booster.model_to_string())
    b = lgb.Booster(model_str=booster.model_to_string())
    y_bad = ys["reg"].copy()
    y_bad[:3] = [np.nan, np.inf, -np.inf]
    refine_iteration(a, X, y_bad, current_iteration=1)
    refine_iteration(b, X[3:], ys["reg"][3:], current_iteration=1)
    np.testing.assert_array_equal(leaf_values(a, 1, 4), leaf_values(b, 1, 4))
    assert np.all(np.isfinite(leaf_values(a, 1, 4)))


def test_none_refines_the_last_iteration(data):
    X, ys, w = data
    booster = fit("reg", X, ys["reg"])
    before = [leaf_values(booster, t, 4) for t in range(3)]
    refine_iteration(booster, X, ys["reg"] + 3.0)
    after = [leaf_values(booster, t, 4) for t in range(3)]
    for t in range(2):
        np.testing.assert_array_equal(after[t], before[t])
    assert not np.allclose(after[2], before[2])


def test_aliases_and_defaults_of_the_parameters(data):
    X, ys, w = data
    ds = lgb.Dataset(X, ys["reg"], params={"verbose": -1})
    params = {"objective": "l2", "eta": 0.3, "lambda_l2": 1.0, "num_leaves": 4, "verbose": -1, "num_threads": 1}
    booster = lgb.train(params, ds, 2)
    before = booster.predict(X, raw_score=True)
    refine_iteration(booster, X, ys["reg"], current_iteration=1)
    np.testing.assert_allclose(booster.predict(X, raw_score=True), before, atol=1e-7)


@pytest.mark.parametrize(
    "func,rule",
    [
        (refine_iteration, "by averaging all labels assigned"),
        (refine_iteration_clf, "by applying leaf_optimal_func to all labels assigned"),
    ],
)
def test_documentation_strings(func, rule):
    assert func.__doc__ == (
        "\n    Main function:\n    Given a tree model and the data X, y, sets leaf values to the optimal values\n"
        f"    that are calculated {rule}\n    to a leaf\n    "
    )


@pytest.mark.parametrize(
    "kind,params,refine,message",
    [
        ("reg", {"objective": "huber"}, refine_iteration, "objective 'huber'"),
        ("reg", {"linear_tree": True}, refine_iteration, "linear trees"),
        ("reg", {"boosting_type": "rf", "bagging_freq": 1, "bagging_fraction": 0.5}, refine_iteration, "'rf'"),
        (
            "bin",
            {"boosting": "random_forest", "bagging_freq": 1, "bagging_fraction": 0.5},
            refine_iteration_clf,
            "'random_forest'",
        ),
        ("reg", {"reg_sqrt": True}, refine_iteration, "reg_sqrt"),
        ("reg", {"max_delta_step": 0.5}, refine_iteration, "max_delta_step"),
        ("bin", {"max_leaf_output": 0.5}, refine_iteration_clf, "max_delta_step"),
        ("reg", {"path_smooth": 1.0}, refine_iteration, "path_smooth"),
        ("bin", {"is_unbalance": True}, refine_iteration_clf, "is_unbalance"),
        ("bin", {}, refine_iteration, "objective 'binary'"),
        ("reg", {}, refine_iteration_clf, "objective 'regression'"),
    ],
)
def test_unsupported_models_are_refused_unchanged(data, kind, params, refine, message):
    X, ys, w = data
    booster = fit(kind, X, ys[kind], **params)
    before = booster.model_to_string()
    with pytest.raises(ValueError, match=message):
        refine(booster, X, ys[kind], current_iteration=0)
    assert booster.model_to_string() == before


def test_labels_that_are_not_classes_are_refused(labels_not_classes):
    X, kind, y, labels = labels_not_classes
    booster = fit(kind, X, y)
    with pytest.raises(ValueError, match="Refinement labels"):
        refine_iteration_clf(booster, X, labels, current_iteration=1)


def test_lengths_that_do_not_match_are_refused(data):
    X, ys, w = data
    booster = fit("reg", X, ys["reg"])
    with pytest.raises(ValueError, match="weights have 3 entries"):
        refine_iteration(booster, X, ys["reg"], weights=w[:3])
    with pytest.raises(ValueError, match="targets have 299 entries"):
        refine_iteration(booster, X, ys["reg"][:-1])


# ---------------------------------------------------------------------------------------------------------------
# Leaf write
# ---------------------------------------------------------------------------------------------------------------


def test_lgb_set_leaf_output(data):
    X, ys, w = data
    booster = fit("reg", X, ys["reg"])
    assert lgb_set_leaf_output(booster, 1, 2, 2) is booster
    assert booster.get_leaf_output(1, 2) == 2.0
    with pytest.raises(TypeError, match=r"Argument 'tree_id' has incorrect type \(expected int, got float64\)"):
        lgb_set_leaf_output(booster, np.float64(0.0), 1, 0.5)
    with pytest.raises(TypeError, match=r"Argument 'leaf_id' has incorrect type \(expected int, got NoneType\)"):
        lgb_set_leaf_output(booster, 0, None, 0.5)
    with pytest.raises(TypeError):
        lgb_set_leaf_output(booster, 0, 1, None)
    with pytest.raises(lgb.basic.LightGBMError):
        lgb_set_leaf_output(booster, 0, 99, 0.5)


@pytest.mark.parametrize("version,native", [("3.3.5", True), ("4.1.0", False), ("10.0.0", False)])
def test_leaf_write_by_version(data, monkeypatch, version, native):
    X, ys, w = data
    booster = fit("reg", X, ys["reg"])
    calls = []
    monkeypatch.setattr(lgb, "__version__", version)
    monkeypatch.setattr(reflgb, "lgb_set_leaf_output", lambda b, **kw: calls.append(("native", kw)))
    monkeypatch.setattr(lgb.Booster, "set_leaf_output", lambda b, **kw: calls.append(("method", kw)))
    refine_iteration(booster, X, ys["reg"], current_iteration=1)
    assert calls and {c[0] for c in calls} == {"native" if native else "method"}
    assert set(calls[0][1]) == {"tree_id", "leaf_id", "value"}


# ---------------------------------------------------------------------------------------------------------------
# Training callback
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["reg", "bin"])
@pytest.mark.parametrize("unweighted_leaf", [False, True])  # a leaf of the first tree whose rows all weigh 0
def test_callback_matches_refining_after_training(data, kind, unweighted_leaf):
    X, ys, w = data
    Xt, yt, Xr, yr, wr = X[:150], ys[kind][:150], X[150:], ys[kind][150:], w[150:].copy()
    cls = lgb.LGBMRegressor if kind == "reg" else lgb.LGBMClassifier
    # LightGBM grows each tree from its own training scores, so the trees are those of a plain fit
    after = cls(**{**PARAMS, "n_estimators": 4}).fit(Xt, yt).booster_
    if unweighted_leaf:  # that leaf is not refined, and the rows' scores go on with the value the model holds
        leaves = after.predict(Xr, num_iteration=1, pred_leaf=True).ravel()
        wr[leaves == leaves[0]] = 0.0
    cb = RefinementCallbackLGB(X=Xr, y=yr, sample_weight=wr, n_refinement_steps=2, is_classification=kind != "reg")
    with_cb = cls(**{**PARAMS, "n_estimators": 4}).fit(Xt, yt, callbacks=[cb]).booster_
    plain = after.model_to_string()
    refine = refine_iteration_clf if kind != "reg" else refine_iteration
    for i in range(2):
        refine(after, Xr, yr, wr, i)
    np.testing.assert_allclose(with_cb.predict(X, raw_score=True), after.predict(X, raw_score=True), rtol=1e-9)
    assert with_cb.model_to_string() != plain


@pytest.mark.parametrize("steps,refined", [("all", [0, 1, 2]), (2, [0, 1]), (0, [])])
def test_callback_refines_the_leading_iterations(data, monkeypatch, steps, refined):
    X, ys, w = data
    calls = []
    monkeypatch.setattr(reflgb, "_refine", lambda b, X, y, wt, it, clf, *rest: calls.append((it, clf, wt)))
    cb = RefinementCallbackLGB(X, ys["bin"], n_refinement_steps=steps, is_classification=True)
    lgb.LGBMClassifier(**PARAMS).fit(X, ys["bin"], callbacks=[cb])
    assert calls == [(i, True, None) for i in refined]
