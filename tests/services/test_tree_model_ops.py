"""Decision-tree model training (plain, refinement, resampling) and the public operations of ``DTMixin``.

The models are real XGBoost, LightGBM and scikit-learn estimators. The service around ``DTMixin`` is a small
stand-in that supplies the refinement and resampling data and records what it is asked; the refinement steps
themselves are recording stand-ins too, so each test sees exactly which rounds were refined with which data.
"""

import contextlib
import math
import re
import sys
import types

import lightgbm
import numpy as np
import pytest
import xgboost
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from veltrane.services.coreset_tree._tree_model_ops import N_ESTIMATORS_DEFAULT, DTMixin
from veltrane.services.helpers import weights_for_fit

_REFINE_PKG = "veltrane.core.training.refinement"


# ---------------------------------------------------------------------------------------------------------------------
# model classes that record their fit calls (same class names as the library's, so they train the same way)


def _recording(cls):
    """``cls`` under the same name, recording the keywords and the target classes of every fit."""

    def fit(self, X, y, **kw):
        self.__dict__.setdefault("fit_log", []).append(kw)
        self.__dict__.setdefault("fit_classes", []).append(np.unique(y).tolist())
        return super(recorder, self).fit(X, y, **kw)

    recorder = type(cls.__name__, (cls,), {"fit": fit, "__module__": __name__})
    return recorder


XGBRegressor = _recording(xgboost.XGBRegressor)
XGBClassifier = _recording(xgboost.XGBClassifier)
LGBMRegressor = _recording(lightgbm.LGBMRegressor)
LGBMClassifier = _recording(lightgbm.LGBMClassifier)


# ---------------------------------------------------------------------------------------------------------------------
# the service around DTMixin


class _Tree:
    coreset_size = 64

    def get_tree_sum_build_indexes(self):
        return [3, 4]

    def _compose_coreset_size(self, coreset_size, indexes):
        return coreset_size * len(indexes)


class _Base:
    """Stands in for the tree-service base: records every public call it receives."""

    def __init__(self):
        self.calls = []

    def _get_default_preprocessing_stage(self, preprocessing_stage=None, model=None):
        return preprocessing_stage or "auto"

    def _levels_read_once(self):
        return contextlib.nullcontext()

    def _record(self, name, kw):
        self.calls.append((name, kw, dict(self.fit_params)))
        return name + "-result"

    def fit(self, **kw):
        return self._record("fit", kw)

    def grid_search(self, **kw):
        return self._record("grid_search", kw)

    def cross_validate(self, **kw):
        return self._record("cross_validate", kw)

    def holdout_validate(self, **kw):
        return self._record("holdout_validate", kw)

    def seq_dependent_validate(self, **kw):
        return self._record("seq_dependent_validate", kw)


class _Service(DTMixin, _Base):
    model_cls = XGBRegressor

    def __init__(self, data, n_resampling_rounds=10, n_refinement_rounds=3):
        super().__init__()
        self.trees = [_Tree(), _Tree(), _Tree()]
        self.data = data
        self.resampling_rounds = n_resampling_rounds
        self.refinement_rounds = n_refinement_rounds
        self.asked = []

    def _get_refinement_data(self, tree_idx, model, params, preprocessing_info=None, sparse_threshold=0.01):
        self.asked.append(("refinement", tree_idx))
        return self.data["ref"]

    def _n_refinement_rounds(self, coreset_size, indexes):
        self.asked.append(("n_refinement", coreset_size, list(indexes)))
        return self.refinement_rounds

    def _n_resampling_rounds(self):
        return self.resampling_rounds

    def _get_resample_training_data(
        self, tree_idx=0, n_iter=1, level=0, model=None, params=None, preprocessing_info=None, sparse_threshold=0.01
    ):
        self.asked.append(("resample", tree_idx, n_iter, level))
        return [self.data["samples"][k % len(self.data["samples"])] for k in range(n_iter - 1)]

    def _get_resample_iteration_data(self, resample_data, k):
        self.asked.append(("iteration", k))
        return resample_data[k]


def _regression(rng, n=240, d=4):
    X = rng.normal(size=(n, d))
    y = X[:, 0] * 2.0 - X[:, 1] + rng.normal(scale=0.1, size=n)
    return X, y, rng.uniform(0.5, 2.0, size=n)


@pytest.fixture
def data(rng):
    X, y, w = _regression(rng)
    samples = [_regression(rng, n=120) for _ in range(3)]
    ref = _regression(rng, n=300)
    return {"X": X, "y": y, "w": w, "samples": samples, "ref": ref}


@pytest.fixture
def svc(data):
    return _Service(data)


def _unit_mean(w):
    """Weights as a boosted model is trained on them: divided by their mean."""
    return np.asarray(w) / np.mean(w)


def _binary(data):
    def lab(t):
        X, y, w = t
        return X, (y > 0).astype(int), w

    return {
        "X": data["X"],
        "y": (data["y"] > 0).astype(int),
        "w": data["w"],
        "samples": [lab(s) for s in data["samples"]],
        "ref": lab(data["ref"]),
    }


# ---------------------------------------------------------------------------------------------------------------------
# recording refinement steps


class _Refiners:
    """Recording stand-ins for the three refinement modules, installed in place of the real ones."""

    def __init__(self):
        self.log = []
        log = self.log

        class RefinementCallbackXGB(xgboost.callback.TrainingCallback):
            def __init__(self, dmatrix, model_params, n_refinement_steps="all", is_classification=False):
                super().__init__()
                self.dmatrix, self.model_params = dmatrix, model_params
                self.n_refinement_steps, self.is_classification = n_refinement_steps, is_classification
                log.append(("xgb_callback", self))

            def after_iteration(self, model, epoch, evals_log):
                log.append(("xgb_round", epoch))
                return False

        class RefinementCallbackLGB:
            def __init__(self, X, y, sample_weight=None, n_refinement_steps="all", is_classification=False):
                self.X, self.y, self.weights = X, y, sample_weight
                self.n_refinement_steps, self.is_classification = n_refinement_steps, is_classification
                log.append(("lgb_callback", self))

            def __call__(self, env):
                log.append(("lgb_round", env.iteration))

        def xgb_refine(kind):
            def refine(booster, dmatrix, current_iteration=None):
                log.append((kind, current_iteration, booster.num_boosted_rounds(), dmatrix))

            return refine

        def lgb_refine(kind):
            def refine(booster, X, y, weights=None, current_iteration=None):
                log.append((kind, current_iteration, booster.current_iteration(), weights))

            return refine

        def refine_tree(model, X, y, weights=None):
            log.append(("refine_tree", X, y, weights))
            return ("refined", model)

        self.modules = {
            "xgb": dict(
                RefinementCallbackXGB=RefinementCallbackXGB,
                refine_iteration=xgb_refine("xgb_reg"),
                refine_iteration_clf=xgb_refine("xgb_clf"),
            ),
            "lgb": dict(
                RefinementCallbackLGB=RefinementCallbackLGB,
                refine_iteration=lgb_refine("lgb_reg"),
                refine_iteration_clf=lgb_refine("lgb_clf"),
            ),
            "sklearn": dict(refine_tree=refine_tree),
        }

    def of(self, kind):
        return [e for e in self.log if e[0] == kind]


@pytest.fixture
def refiners(monkeypatch):
    import importlib

    pkg = importlib.import_module(_REFINE_PKG)
    rec = _Refiners()
    for name, attrs in rec.modules.items():
        mod = types.ModuleType(f"{_REFINE_PKG}.{name}")
        mod.__dict__.update(attrs)
        monkeypatch.setitem(sys.modules, mod.__name__, mod)
        monkeypatch.setattr(pkg, name, mod, raising=False)
    return rec


def _fit(svc, enhancement, model=None, tree_idx=0, **kw):
    svc._set_fit_params(enhancement=enhancement, tree_idx=tree_idx)
    d = svc.data
    return svc._fit_internal(d["X"], d["y"], d["w"], model=model, **kw)


# ---------------------------------------------------------------------------------------------------------------------
# _set_fit_params


@pytest.mark.parametrize(
    "enhancement, resample, refine",
    [
        (0, False, False),
        (1, False, True),
        (2, True, False),
        (3, True, True),
        (1.0, False, True),
        (True, False, True),
    ],
)
def test_set_fit_params_maps_codes_and_keeps_other_entries(svc, enhancement, resample, refine):
    svc.fit_params = {"other": "kept"}
    svc._set_fit_params(enhancement=enhancement, tree_idx=2, ignored=1)
    assert svc.fit_params == {"other": "kept", "resample": resample, "refine": refine, "tree_idx": 2}


def test_set_fit_params_defaults_and_bad_code(svc):
    svc._set_fit_params()
    assert svc.fit_params == {"resample": False, "refine": False, "tree_idx": 0}
    with pytest.raises(ValueError, match=r"^`enhancement` must be a value from \[0, 1, 2, 3\], found 4$"):
        svc._set_fit_params(enhancement=4, tree_idx=1)
    assert svc.fit_params["tree_idx"] == 0  # not updated


def test_fit_internal_requires_recorded_enhancement(svc, data):
    with pytest.raises(AttributeError):
        svc._fit_internal(data["X"], data["y"], data["w"])
    svc.fit_params = {"refine": False}
    with pytest.raises(AssertionError):
        svc._fit_internal(data["X"], data["y"], data["w"])


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("params", {"a": 1}.items(), "dict"),
        ("preprocessing_info", [], "dict"),
        ("model_fit_params", (), "dict"),
    ],
)
def test_fit_internal_argument_types(svc, data, name, value, expected):
    svc._set_fit_params()
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected}, got "):
        svc._fit_internal(data["X"], data["y"], data["w"], **{name: value})
    with pytest.raises(TypeError, match="^must be real number, not str$"):
        svc._fit_internal(data["X"], data["y"], data["w"], sparse_threshold="0.5")


@pytest.mark.parametrize("cls", [XGBClassifier, LGBMClassifier])
@pytest.mark.parametrize(
    "rows, labels, held", [(240, [1], "240 rows, all of class 1"), (1, [0], "one row, of class 0"), (0, [], "no rows")]
)
@pytest.mark.parametrize("enhancement", [0, 3])
def test_boosted_classifier_refuses_fewer_than_two_classes_before_training(
    svc, data, refiners, cls, rows, labels, held, enhancement
):
    m = cls(n_jobs=1, n_estimators=3)
    svc._set_fit_params(enhancement=enhancement)
    y = np.resize(np.array(labels, dtype=int), rows)
    with pytest.raises(
        ValueError,
        match=rf"^A classifier needs at least two classes to train on; "
        rf"the training data hold {held}\.",
    ):
        svc._fit_internal(data["X"][:rows], y, data["w"][:rows], model=m)
    assert "fit_log" not in m.__dict__ and refiners.log == [] and svc.asked == []


# ---------------------------------------------------------------------------------------------------------------------
# plain road


@pytest.mark.parametrize(
    "make",
    [
        lambda: XGBRegressor(n_jobs=1, n_estimators=5),
        lambda: LGBMRegressor(n_jobs=1, n_estimators=5, verbose=-1),
        lambda: DecisionTreeRegressor(max_depth=3, random_state=0),
    ],
)
@pytest.mark.parametrize("enhancement, rounds", [(0, 10), (2, 0)])
def test_plain_road_uses_weights(svc, data, refiners, make, enhancement, rounds):
    """One fit with the coreset weights: the same model as a direct fit on the weights the model is trained on,
    not the unweighted one (a resampling request that is granted no rounds trains the same way)."""
    X, y = data["X"], data["y"]
    w = np.where(X[:, 0] > 0, 5.0, 0.2)
    model = make()
    svc.resampling_rounds = rounds
    svc._set_fit_params(enhancement=enhancement)
    out = svc._fit_internal(X, y, w, model=model)
    assert out is model
    direct = make().fit(X, y, sample_weight=weights_for_fit(model, w))
    np.testing.assert_allclose(out.predict(X), direct.predict(X), rtol=1e-6)
    assert not np.allclose(out.predict(X), make().fit(X, y).predict(X))
    assert refiners.log == []


def test_plain_road_passes_fit_params_and_never_refines(svc, data, refiners):
    model = XGBRegressor(n_jobs=1, n_estimators=3)
    out = _fit(svc, 0, model=model, model_fit_params={"verbose": False})
    assert out is model and len(model.fit_log) == 1
    assert model.fit_log[0]["verbose"] is False
    np.testing.assert_allclose(model.fit_log[0]["sample_weight"], _unit_mean(data["w"]))
    assert refiners.log == [] and svc.asked == []


def test_other_model_kinds_never_enhanced(svc, data, refiners):
    svc.data = _binary(data)
    model = GradientBoostingClassifier(n_estimators=5)
    assert _fit(svc, 3, model=model) is model
    assert model.n_estimators_ == 5
    assert refiners.log == [] and svc.asked == []


def test_new_model_from_model_cls_with_params(svc, data):
    out = _fit(svc, 0, n_estimators=4, max_depth=2, n_jobs=1)
    assert isinstance(out, XGBRegressor) and out.n_estimators == 4 and out.max_depth == 2
    assert out.get_params()["tree_method"] == "hist"


@pytest.mark.parametrize("given, keyword, expected", [("approx", None, "hist"), ("approx", "exact", "exact")])
def test_xgboost_tree_method(svc, given, keyword, expected):
    model = XGBRegressor(n_jobs=1, n_estimators=2, tree_method=given)
    kw = {} if keyword is None else {"tree_method": keyword}
    _fit(svc, 0, model=model, **kw)
    assert model.get_params()["tree_method"] == expected
    assert model.get_booster().save_config().count(f'"tree_method":"{expected}"') == 1


def test_lightgbm_gets_no_tree_method(svc):
    model = LGBMRegressor(n_jobs=1, n_estimators=2, verbose=-1)
    _fit(svc, 0, model=model)
    assert "tree_method" not in model.get_params()


def test_unknown_tree_index_fails_on_every_training(svc):
    with pytest.raises(IndexError):
        _fit(svc, 0, model=XGBRegressor(n_jobs=1, n_estimators=2), tree_idx=7)


# ---------------------------------------------------------------------------------------------------------------------
# version gates


@pytest.mark.parametrize(
    "version, refined", [("1.5.2", False), ("1.6.0", True), ("1.10.0", True), ("2.0.3", True), ("garbage", False)]
)
def test_xgboost_refinement_version_gate(svc, refiners, monkeypatch, version, refined):
    """Versions compare as versions: 1.10.0 is newer than 1.6.0 (text order would say otherwise)."""
    monkeypatch.setattr(xgboost, "__version__", version)
    model = XGBRegressor(n_jobs=1, n_estimators=4)
    _fit(svc, 1, model=model)
    assert bool(refiners.of("xgb_callback")) is refined
    assert (("refinement", 0) in svc.asked) is refined


@pytest.mark.parametrize(
    "version, enhanced", [("2.3.1", False), ("3.0.0", True), ("3.3.5", True), ("4.1.0", True), ("10.0.0", True)]
)
def test_lightgbm_version_gate(svc, refiners, monkeypatch, version, enhanced):
    monkeypatch.setattr(lightgbm, "__version__", version)
    model = LGBMRegressor(n_jobs=1, n_estimators=12, verbose=-1)
    _fit(svc, 3, model=model)
    n_fits = len(model.fit_log)
    assert n_fits == (11 if enhanced else 1)  # ten one-tree rounds and the remainder, or one plain fit
    assert bool(refiners.of("lgb_reg")) is enhanced


# ---------------------------------------------------------------------------------------------------------------------
# refinement road


@pytest.mark.parametrize("own", [None, [], "one"])
def test_xgboost_refinement_callback_joins_and_leaves(svc, data, refiners, own):
    class Own(xgboost.callback.TrainingCallback):
        def after_iteration(self, model, epoch, evals_log):
            seen.append(list(m.callbacks))
            return False

    seen = []
    own_list = [Own()] if own == "one" else own
    m = XGBRegressor(n_jobs=1, n_estimators=4, callbacks=own_list)
    out = _fit(svc, 1, model=m)
    ((_, cb),) = refiners.of("xgb_callback")
    assert out is m
    assert [r for _, r in refiners.of("xgb_round")] == [0, 1, 2, 3]
    assert cb.n_refinement_steps == 3 and cb.is_classification is False
    assert cb.model_params["n_estimators"] == 4 and cb.model_params["tree_method"] == "hist"
    X_ref, y_ref, w_ref = data["ref"]
    np.testing.assert_allclose(cb.dmatrix.get_weight(), _unit_mean(w_ref), rtol=1e-6)
    assert cb.dmatrix.num_row() == len(y_ref)
    if own == "one":
        assert seen and all(s == [own_list[0], cb] for s in seen)
        assert m.callbacks is own_list and own_list == [own_list[0]]
    else:
        assert m.callbacks is None
    # the reference data were asked for once, of the recorded tree, with the composed coreset size
    assert svc.asked == [("refinement", 0), ("n_refinement", 128, [3, 4])]


def test_xgboost_refinement_failure_restores_callbacks(svc, refiners):
    own = [xgboost.callback.EarlyStopping(rounds=2)]
    m = XGBRegressor(n_jobs=1, n_estimators=3, callbacks=own)
    with pytest.raises(TypeError, match="no_such_keyword"):
        _fit(svc, 1, model=m, model_fit_params={"no_such_keyword": 1})
    assert m.callbacks is own and len(own) == 1


def test_xgboost_classifier_refinement(svc, data, refiners):
    svc.data = _binary(data)
    m = XGBClassifier(n_jobs=1, n_estimators=3)
    _fit(svc, 1, model=m)
    ((_, cb),) = refiners.of("xgb_callback")
    assert cb.is_classification is True


def test_xgboost_refinement_with_categorical_reference(svc, data, refiners):
    import pandas as pd

    X_ref, y_ref, w_ref = data["ref"]
    frame = pd.DataFrame(X_ref, columns=list("abcd"))
    frame["c"] = pd.Categorical(np.where(X_ref[:, 2] > 0, "p", "n"))
    svc.data = dict(data, ref=(frame, y_ref, w_ref))
    _fit(svc, 1, model=XGBRegressor(n_jobs=1, n_estimators=2))
    ((_, cb),) = refiners.of("xgb_callback")
    assert cb.dmatrix.feature_types[2] == "c"


def test_lightgbm_refinement_passes_reference_weights(svc, data, refiners):
    m = LGBMRegressor(n_jobs=1, n_estimators=5, verbose=-1)
    out = _fit(svc, 1, model=m, model_fit_params={"categorical_feature": "auto"})
    ((_, cb),) = refiners.of("lgb_callback")
    X_ref, y_ref, w_ref = data["ref"]
    assert out is m
    assert cb.X is X_ref and cb.y is y_ref
    np.testing.assert_allclose(cb.weights, _unit_mean(w_ref))
    assert cb.n_refinement_steps == 3 and cb.is_classification is False
    assert [r for _, r in refiners.of("lgb_round")] == [0, 1, 2, 3, 4]
    assert m.fit_log[0]["categorical_feature"] == "auto" and m.fit_log[0]["callbacks"] == [cb]


@pytest.mark.parametrize("labels", [[0, 1, 2], [1]])
def test_lightgbm_multiclass_refinement_refused_before_training(svc, data, refiners, labels):
    svc.data = _binary(data)
    X_ref, y_ref, w_ref = svc.data["ref"]
    svc.data["ref"] = (X_ref, np.resize(labels, len(y_ref)), w_ref)
    m = LGBMClassifier(n_jobs=1, n_estimators=3, verbose=-1)
    with pytest.raises(ValueError, match=r"^Refinement for multi-class LGBMClassifier is not supported\.$"):
        _fit(svc, 1, model=m)
    assert "fit_log" not in m.__dict__


def test_lightgbm_refinement_callbacks_twice(svc, refiners):
    with pytest.raises(TypeError, match="callbacks"):
        _fit(svc, 1, model=LGBMRegressor(n_jobs=1, n_estimators=2, verbose=-1), model_fit_params={"callbacks": []})


@pytest.mark.parametrize("enhancement, refined", [(1, True), (2, False), (3, True)])
def test_sklearn_tree_refined_once_after_fit(svc, data, refiners, enhancement, refined):
    m = DecisionTreeRegressor(max_depth=3)
    out = _fit(svc, enhancement, model=m)
    if refined:
        X_ref, y_ref, w_ref = data["ref"]
        assert out == ("refined", m)
        ((_, X, y, w),) = refiners.of("refine_tree")
        assert X is X_ref and y is y_ref and w is w_ref
    else:
        assert out is m and refiners.log == []
    assert m.tree_ is not None


# ---------------------------------------------------------------------------------------------------------------------
# resampling road


def _n_trees(model):
    if hasattr(model, "get_booster"):
        return model.get_booster().num_boosted_rounds()
    return model.booster_.current_iteration()


@pytest.mark.parametrize(
    "cls, n_estimators, rounds, fits",
    [
        (XGBRegressor, 30, 10, 11),
        (XGBRegressor, 5, 10, 5),
        (XGBRegressor, None, 10, 11),  # None: 100 assumed
        (LGBMRegressor, 30, 10, 11),
        (LGBMRegressor, 5, 10, 5),
    ],
)
def test_resampling_rounds(svc, data, refiners, cls, n_estimators, rounds, fits):
    kw = {"verbose": -1} if cls is LGBMRegressor else {}
    kw["n_jobs"] = 1
    m = cls(n_estimators=n_estimators, **kw)
    svc.resampling_rounds = rounds
    out = _fit(
        svc,
        2,
        model=m,
        tree_idx=1,
        params={"level": "2"},
        model_fit_params={"eval_metric": "l2"} if cls is LGBMRegressor else {"verbose": False},
    )
    total = n_estimators or N_ESTIMATORS_DEFAULT
    r = min(total, rounds)
    assert out is m and out.n_estimators == total and _n_trees(out) == total
    assert len(m.fit_log) == fits
    # round 0 on the coreset, rounds 1.. on the samples, the remainder on the last round's sample
    np.testing.assert_allclose(m.fit_log[0]["sample_weight"], _unit_mean(data["w"]))
    for i in range(1, r):
        np.testing.assert_allclose(m.fit_log[i]["sample_weight"], _unit_mean(data["samples"][(i - 1) % 3][2]))
    if fits > r:
        assert m.fit_log[-1]["sample_weight"] is m.fit_log[r - 1]["sample_weight"]
    chain = "xgb_model" if cls is XGBRegressor else "init_model"
    assert m.fit_log[0][chain] is None and all(f[chain] is m for f in m.fit_log[1:])
    # the caller's fit parameters reach every fit
    key = "eval_metric" if cls is LGBMRegressor else "verbose"
    assert all(key in f for f in m.fit_log)
    assert ("resample", 1, r, 2) in svc.asked
    assert [a[1] for a in svc.asked if a[0] == "iteration"] == list(range(r - 1))
    assert refiners.log == []


def test_resampling_level_defaults_to_zero(svc, refiners):
    _fit(svc, 2, model=XGBRegressor(n_jobs=1, n_estimators=3))
    assert ("resample", 0, 3, 0) in svc.asked


@pytest.mark.parametrize("cls, kind", [(XGBRegressor, "xgb_reg"), (LGBMRegressor, "lgb_reg")])
def test_resampling_with_refinement_refines_leading_rounds(svc, data, refiners, cls, kind):
    kw = {"verbose": -1} if cls is LGBMRegressor else {}
    kw["n_jobs"] = 1
    m = cls(n_estimators=20, **kw)
    _fit(svc, 3, model=m)
    steps = refiners.of(kind)
    assert len(steps) == 3  # rounds 0, 1, 2 of 10; the remainder fit is not refined
    assert [s[2] for s in steps] == [1, 2, 3]  # each refines the round just trained
    if cls is XGBRegressor:
        assert [s[1] for s in steps] == [0, 1, 2]
        assert all(s[3] is steps[0][3] for s in steps)  # one DMatrix serves every round
    else:
        for s in steps:  # reference weights passed on, as the model is trained on them
            np.testing.assert_allclose(s[3], _unit_mean(data["ref"][2]))
    assert _n_trees(m) == 20 and m.n_estimators == 20
    assert svc.asked.count(("refinement", 0)) == 1


def test_resampling_lightgbm_binary_classifier_refined(svc, data, refiners):
    svc.data = _binary(data)
    m = LGBMClassifier(n_jobs=1, n_estimators=12, verbose=-1)
    _fit(svc, 3, model=m)
    assert len(refiners.of("lgb_clf")) == 3 and m.n_estimators == 12


def test_resampling_lightgbm_multiclass_refused_before_training(svc, data, refiners):
    svc.data = _binary(data)
    X_ref, y_ref, w_ref = svc.data["ref"]
    svc.data["ref"] = (X_ref, np.resize([0, 1, 2], len(y_ref)), w_ref)
    m = LGBMClassifier(n_jobs=1, n_estimators=12, verbose=-1)
    with pytest.raises(ValueError, match="multi-class LGBMClassifier"):
        _fit(svc, 3, model=m)
    assert m.n_estimators == 12 and "fit_log" not in m.__dict__
    svc.refinement_rounds = 0  # no round to refine: no refusal
    _fit(svc, 3, model=m)
    assert m.n_estimators == 12


@pytest.mark.parametrize("n_estimators, rounds", [(0, 10), (6, 0)])
def test_resampling_without_rounds_trains_once(svc, refiners, n_estimators, rounds):
    svc.resampling_rounds = rounds
    m = XGBRegressor(n_jobs=1, n_estimators=n_estimators)
    out = _fit(svc, 2, model=m)
    assert out is m and len(m.fit_log) == 1 and m.n_estimators == n_estimators
    assert not any(a[0] == "resample" for a in svc.asked)


def test_resampling_failure_restores_model(svc, refiners):
    def broken(resample_data, k):
        raise RuntimeError("sample lost")

    svc._get_resample_iteration_data = broken
    m = XGBRegressor(n_jobs=1, n_estimators=None, callbacks=None)
    with pytest.raises(RuntimeError, match="sample lost"):
        _fit(svc, 2, model=m)
    assert m.n_estimators is None


def test_resampling_classifier_keeps_working_predictions(svc, data, refiners):
    svc.data = _binary(data)
    m = XGBClassifier(n_jobs=1, n_estimators=15)
    _fit(svc, 2, model=m)
    acc = (m.predict(data["X"]) == (data["y"] > 0)).mean()
    assert _n_trees(m) == 15 and acc > 0.8


def _classes_data(data, sample_labels):
    """The binary data of ``data`` whose resampling rounds carry the given labels (one array per sample)."""
    d = _binary(data)
    d["samples"] = [(X, np.resize(labels, len(y)), w) for (X, y, w), labels in zip(d["samples"], sample_labels)]
    return d


@pytest.mark.parametrize("cls", [XGBClassifier, LGBMClassifier])
def test_resampling_round_without_a_class_trains_on_the_coreset(svc, data, refiners, cls):
    svc.data = _classes_data(data, [[0, 1], [0], [0, 1]])
    svc.resampling_rounds = 4
    m = cls(n_jobs=1, n_estimators=6, **({"verbose": -1} if cls is LGBMClassifier else {}))
    with pytest.warns(UserWarning, match=r"holds no row of the classes \[1\]: it trains on the coreset"):
        _fit(svc, 2, model=m)
    assert m.fit_classes == [[0, 1]] * 5
    weights = [f["sample_weight"] for f in m.fit_log]
    samples = svc.data["samples"]
    for got, given in zip(weights[1:4], (samples[0][2], svc.data["w"], samples[2][2])):
        np.testing.assert_allclose(got, _unit_mean(given))
    assert m.classes_.tolist() == [0, 1]


def test_resampling_leaves_out_rows_of_classes_the_coreset_lacks(svc, data, refiners):
    svc.data = _classes_data(data, [[0, 1, 2], [0, 1], [0, 1]])
    svc.resampling_rounds = 2
    m = XGBClassifier(n_jobs=1, n_estimators=3)
    _fit(svc, 2, model=m)
    assert m.fit_classes == [[0, 1]] * 3 and m.classes_.tolist() == [0, 1]
    assert len(m.fit_log[1]["sample_weight"]) == len(svc.data["samples"][0][1]) * 2 // 3


# ---------------------------------------------------------------------------------------------------------------------
# public operations


def test_fit_forwards_defaults_and_records(svc):
    assert svc.fit() == "fit-result"
    ((name, kw, recorded),) = svc.calls
    assert kw == {
        "tree_idx": 0,
        "level": 0,
        "seq_from": None,
        "seq_to": None,
        "model": None,
        "preprocessing_stage": "auto",
        "sparse_threshold": 0.01,
        "model_fit_params": None,
    }
    assert recorded == {"resample": False, "refine": False, "tree_idx": 0}


def test_validations_record_their_own_tree(svc):
    svc.fit(tree_idx=2, enhancement=3)
    assert svc.fit_params == {"resample": True, "refine": True, "tree_idx": 2}
    svc.cross_validate(tree_idx=2, enhancement=1)
    assert svc.fit_params == {"resample": False, "refine": True, "tree_idx": 2}
    assert svc.calls[-1][1]["tree_idx"] == 2
    svc.holdout_validate(1, enhancement=2)
    assert svc.fit_params == {"resample": True, "refine": False, "tree_idx": 1}
    svc.seq_dependent_validate(tree_idx=1, level=None)
    assert svc.calls[-1][1]["level"] is None


@pytest.mark.parametrize(
    "op, args, kw, name, expected",
    [
        ("fit", (), {"level": None}, "level", "int"),
        ("fit", (), {"enhancement": True}, "enhancement", "int"),
        ("fit", (), {"tree_idx": 1.0}, "tree_idx", "int"),
        ("fit", (), {"model_fit_params": type("D", (dict,), {})()}, "model_fit_params", "dict"),
        ("grid_search", ({"a": [1]},), {"tree_indices": (0, 1)}, "tree_indices", "list"),
        ("grid_search", ({"a": [1]},), {"validation_method": None}, "validation_method", "str"),
        ("grid_search", ({"a": [1]},), {"n_jobs": 2.0}, "n_jobs", "int"),
        ("cross_validate", (), {"verbose": None}, "verbose", "int"),
        ("holdout_validate", (), {"level": 1.5}, "level", "int"),
        ("seq_dependent_validate", (), {"tree_idx": None}, "tree_idx", "int"),
    ],
)
def test_argument_types(svc, op, args, kw, name, expected):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got "):
        getattr(svc, op)(*args, **kw)
    assert svc.calls == []


@pytest.mark.parametrize(
    "op, args",
    [
        ("fit", ()),
        ("grid_search", ({"a": [1]},)),
        ("cross_validate", ()),
        ("holdout_validate", ()),
        ("seq_dependent_validate", ()),
    ],
)
def test_real_parameters_converted(svc, op, args):
    getattr(svc, op)(*args, sparse_threshold=1)
    value = svc.calls[-1][1]["sparse_threshold"]
    assert type(value) is float and value == 1.0
    with pytest.raises(TypeError):
        getattr(svc, op)(*args, sparse_threshold=None)
    with pytest.raises(TypeError, match="^must be real number, not str$"):
        getattr(svc, op)(*args, sparse_threshold="0.5")
    if op in ("grid_search", "holdout_validate"):
        with pytest.raises(TypeError, match="^must be real number, not bytes$"):
            getattr(svc, op)(*args, validation_size=b"0.5")
    with pytest.raises(ValueError, match="found 4$"):
        getattr(svc, op)(*args, enhancement=4)
    assert len(svc.calls) == 1


def test_model_params_forwarded_except_to_grid_search(svc):
    svc.fit(n_estimators=50)
    svc.holdout_validate(n_estimators=50, validation_size=1)
    assert svc.calls[0][1]["n_estimators"] == 50 and svc.calls[1][1]["n_estimators"] == 50
    assert type(svc.calls[1][1]["validation_size"]) is float
    with pytest.raises(TypeError):
        svc.grid_search({"a": [1]}, n_estimators=50)


def test_grid_search_defaults_and_unchanged_values(svc):
    svc.grid_search({"max_depth": [2, 3]}, refit=0, preprocessing_stage="user")
    kw = svc.calls[-1][1]
    assert kw["validation_method"] == "cross validation" and math.isnan(kw["error_score"])
    assert kw["refit"] == 0 and type(kw["refit"]) is int and kw["tree_indices"] is None
    assert kw["preprocessing_stage"] == "user" and "enhancement" not in kw
    svc.cross_validate(return_model=0)
    assert type(svc.calls[-1][1]["return_model"]) is int


def test_nested_operations_keep_the_outer_enhancement(svc):
    """A base grid search validates each candidate through the service's own operations: those calls record
    their tree but keep the grid search's enhancement."""
    seen = []

    def grid_search(**kw):
        for t in kw["tree_indices"]:
            svc.cross_validate(tree_idx=t)
            seen.append(dict(svc.fit_params))
        svc.fit(tree_idx=kw["tree_indices"][-1])
        seen.append(dict(svc.fit_params))
        return "done"

    svc.grid_search_base = grid_search
    _Base.grid_search, saved = (lambda self, **kw: self.grid_search_base(**kw)), _Base.grid_search
    try:
        assert svc.grid_search({"a": [1]}, tree_indices=[1, 2], enhancement=3) == "done"
    finally:
        _Base.grid_search = saved
    assert seen == [
        {"resample": True, "refine": True, "tree_idx": 1},
        {"resample": True, "refine": True, "tree_idx": 2},
        {"resample": True, "refine": True, "tree_idx": 2},
    ]
    svc.cross_validate()  # a later operation of its own records its own enhancement again
    assert svc.fit_params == {"resample": False, "refine": False, "tree_idx": 0}


def test_public_operations_signatures():
    import inspect

    sig = inspect.signature(DTMixin.grid_search)
    assert list(sig.parameters)[:5] == ["self", "param_grid", "tree_indices", "level", "validation_method"]
    assert list(sig.parameters)[-1] == "n_jobs"
    assert list(inspect.signature(DTMixin.fit).parameters)[5] == "enhancement"
    assert DTMixin.fit.__annotations__["model_fit_params"] == "Optional[dict]"
    for op in ("fit", "grid_search", "cross_validate", "holdout_validate", "seq_dependent_validate"):
        doc = getattr(DTMixin, op).__doc__
        assert re.search(r"Parameters\n *----------\n", doc) and re.search(r"Returns\n *-------\n", doc)
        assert "optimized_for `training`" in doc


# ---------------------------------------------------------------------------------------------------------------------
# through the tree-service base: real coreset trees supply the refinement and resampling data


def _dtc_service_cls():
    """A classification tree service class of the decision-tree operations on XGBoost."""
    from veltrane.core.coreset import CoresetDTC
    from veltrane.services.common import CoresetParamsDTC, DataTuningParamsClassification
    from veltrane.services.coreset_tree._base import CoresetTreeService
    from veltrane.services.coreset_tree._mixin import (
        CoresetTreeServiceClassifierMixin,
        CoresetTreeServiceSupervisedMixin,
    )

    class DTC(DTMixin, CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin, CoresetTreeService):
        _coreset_cls = CoresetDTC
        _coreset_params_cls = CoresetParamsDTC
        _data_tuning_params_cls = DataTuningParamsClassification
        model_cls = XGBClassifier

    return DTC


@pytest.fixture
def tree_service(isolated_config, rng):
    DTC = _dtc_service_cls()

    X = rng.normal(size=(2000, 4))
    y = (X[:, 0] + X[:, 1] * X[:, 2] > 0).astype(int)
    svc = DTC(optimized_for="training", chunk_size=250, data_tuning_params={"coreset_size": [100, 150]})
    svc.random_state = 0  # the coreset is drawn the same on every run: accuracy checks do not depend on luck
    svc.build(X, y)
    return svc, X, y


@pytest.mark.parametrize("enhancement", [0, 2])
def test_tree_service_fit(tree_service, refiners, enhancement):
    svc, X, y = tree_service
    model = svc.fit(tree_idx=1, enhancement=enhancement, n_estimators=15, n_jobs=1)
    assert model is svc.model and model.n_estimators == 15 and _n_trees(model) == 15
    assert svc.fit_params == {"resample": enhancement == 2, "refine": False, "tree_idx": 1}
    rounds = svc._n_resampling_rounds()
    assert len(model.fit_log) == (1 if enhancement == 0 else rounds + (15 > rounds))
    assert (model.predict(X) == y).mean() > 0.7


def test_tree_service_refinement_data(tree_service, refiners):
    svc, X, y = tree_service
    svc.fit(enhancement=3, n_estimators=12, n_jobs=1)
    steps = refiners.of("xgb_clf")
    assert 1 <= len(steps) <= 10 and [s[1] for s in steps] == list(range(len(steps)))
    dmatrix = steps[0][3]
    assert dmatrix.num_row() > 0 and dmatrix.num_col() == svc.model.n_features_in_


def test_refinement_and_resampling_read_the_deeper_level_once(tree_service, monkeypatch):
    svc, X, y = tree_service
    params = {"n_estimators": 6, "n_jobs": 1}
    tree = svc.trees[1]
    read = tree.get_coreset
    levels = []
    monkeypatch.setattr(tree, "get_coreset", lambda level=0, **kw: levels.append(level) or read(level=level, **kw))
    once = svc.fit(tree_idx=1, enhancement=3, **params).get_booster().save_raw()
    assert levels.count(1) == 1 and "_levels_read" not in svc.__dict__
    # the same model as when each road reads the level itself
    monkeypatch.setattr(svc, "_levels_read_once", contextlib.nullcontext)
    levels.clear()
    twice = svc.fit(tree_idx=1, enhancement=3, **params).get_booster().save_raw()
    assert levels.count(1) == 2 and once == twice


def test_tree_service_validations_keep_their_enhancement(tree_service, refiners):
    svc, X, y = tree_service
    best, results, model = svc.grid_search(
        {"max_depth": [2, 3], "n_jobs": [1], "n_estimators": [4]},
        tree_indices=[1],
        validation_method="hold-out validation",
        enhancement=2,
    )
    assert svc.fit_params == {"resample": True, "refine": False, "tree_idx": 1}
    assert len(model.fit_log) > 1  # the refit trained in resampling rounds
    svc.holdout_validate(tree_idx=1, enhancement=1, n_estimators=4, n_jobs=1)
    assert svc.fit_params == {"resample": False, "refine": True, "tree_idx": 1}
    assert refiners.of("xgb_callback")


def _dtc_service(rng, n_classes):
    """A classification tree service on 3000 rows of which 20 per class beyond class 0 are rare."""
    DTC = _dtc_service_cls()

    n = 3000
    X = rng.normal(size=(n, 4))
    y = np.zeros(n, dtype=int)
    rare = rng.choice(n, size=20 * (n_classes - 1), replace=False)
    y[rare] = np.repeat(np.arange(1, n_classes), 20)
    X[y > 0, 0] += 2.5 * y[y > 0]
    svc = DTC(optimized_for="training", chunk_size=300, data_tuning_params={"coreset_size": [60]})
    svc.build(X, y)
    return svc


@pytest.mark.parametrize(
    "n_classes, cls, enhancement",
    [
        (2, XGBClassifier, 2),
        (2, XGBClassifier, 3),
        (2, LGBMClassifier, 2),
        (2, LGBMClassifier, 3),
        (3, XGBClassifier, 2),
        (3, XGBClassifier, 3),
        (3, LGBMClassifier, 2),
        (2, _recording(DecisionTreeClassifier), 2),
        (3, _recording(DecisionTreeClassifier), 3),
    ],
)
def test_tree_service_resampling_keeps_every_class_of_the_coreset(isolated_config, rng, n_classes, cls, enhancement):
    svc = _dtc_service(rng, n_classes)
    classes = np.unique(svc.get_coreset(level=0)["y"]).tolist()
    assert classes == list(range(n_classes))
    svc.model_cls = cls
    kw = {"random_state": 0} if cls.__name__ == "DecisionTreeClassifier" else {"n_estimators": 12, "n_jobs": 1}
    if cls is LGBMClassifier:
        kw["verbose"] = -1
    model = svc.fit(enhancement=enhancement, **kw)
    assert model.classes_.tolist() == classes
    assert all(c == classes for c in model.fit_classes)
    assert model.predict_proba(svc.get_coreset(level=0)["X"]).shape[1] == n_classes


@pytest.mark.parametrize("cls", [XGBClassifier, LGBMClassifier])
@pytest.mark.parametrize("enhancement", [1, 3])
def test_tree_service_with_real_refinement(tree_service, cls, enhancement):
    """The library's own refinement steps: the model changes from the unrefined one and still predicts."""
    svc, X, y = tree_service
    svc.model_cls = cls
    kw = {"n_estimators": 8, "n_jobs": 1, "random_state": 0}
    if cls is LGBMClassifier:
        kw["verbose"] = -1
    plain = svc.fit(enhancement=0, **kw).predict_proba(X)[:, 1]
    model = svc.fit(enhancement=enhancement, **kw)
    refined = model.predict_proba(X)[:, 1]
    assert model.n_estimators == 8 and _n_trees(model) == 8
    assert not np.allclose(refined, plain)
    assert (model.predict(X) == y).mean() > 0.7
    if cls is XGBClassifier:
        assert model.callbacks is None
