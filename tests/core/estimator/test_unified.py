import importlib
import json

import numpy as np
import pytest

from veltrane.core.coreset.sens_lg import CoresetLG
from veltrane.core.estimator.unified import SensitivityEstimatorUnified


def build(rng, labels):
    n = 240
    X = rng.normal(size=(n, 3))
    y = np.array(labels * (n // len(labels)), dtype=object if isinstance(labels[0], str) else None)
    w = rng.uniform(0.5, 2.0, size=n)
    coreset = CoresetLG(algorithm="unified", enable_estimation=True, random_state=0)
    coreset.compute_sensitivities(X=X, y=y, w=w)
    return coreset, X, y, w


LABELS = [[0, 1], [-1, 1], [0.5, 2.0], [1e-05, 3.0], ["a", "b", "c"]]


@pytest.mark.parametrize("labels", LABELS)
def test_from_coreset_reproduces_the_coresets_own_estimates(rng, labels):
    coreset, X, y, w = build(rng, labels)
    est = SensitivityEstimatorUnified.from_coreset(coreset)
    np.testing.assert_allclose(est.estimate(X, y, w=w), coreset.sensitivity(X, y, w, estimate=True), rtol=1e-6)
    for state in est.d.values():
        assert "D" not in state and {"D_inv", "w_sum", "n_components"} <= set(state)
    assert all("D" in state for state in coreset.estimation_params_.values())


@pytest.mark.parametrize("labels", LABELS)
def test_json_round_trip_restores_labels_and_estimates(rng, labels):
    coreset, X, y, w = build(rng, labels)
    est = SensitivityEstimatorUnified.from_coreset(coreset)
    back = SensitivityEstimatorUnified.from_dict(json.loads(json.dumps(est.to_dict())))
    assert set(back.d) == set(est.d)
    assert {type(k) for k in back.d} == {type(k) for k in est.d}
    assert all(isinstance(state["D_inv"], np.ndarray) for state in back.d.values())
    np.testing.assert_allclose(back.estimate(X, y, w=w), est.estimate(X, y, w=w))


def test_estimate_one_equals_estimate_on_one_row(rng):
    coreset, X, y, w = build(rng, [-1, 1])
    est = SensitivityEstimatorUnified.from_coreset(coreset)
    assert est.estimate_one(X[5], y[5], w[5]) == pytest.approx(est.estimate(X[5:6], y[5:6], w=w[5:6])[0])
    assert est.estimate_one(X[5], y[5]) == pytest.approx(est.estimate(X[5:6], y[5:6])[0])


def test_from_sensitivities_groups_by_label_in_order_of_appearance():
    captured = {}

    class Spy(SensitivityEstimatorUnified):
        @classmethod
        def _tables_from_sensitivities(cls, **kw):
            captured.update(kw)
            return {"classes": list(kw["sensitivities_dict"])}

    Spy.from_sensitivities({}, np.array([0.1, 0.2, 0.3]), np.array([1, 0, 1]))
    grouped = captured["sensitivities_dict"]
    assert list(grouped) == [1, 0] and captured["requires_classes"] is True
    np.testing.assert_array_equal(grouped[1], [0.1, 0.3])


def test_key_to_class_rekeys_in_place_and_refuses_unknown_keys():
    data = {"d": {"0.5": 1, "2.0": 2}, "sampling_ratios": {"classes": [0.5, 2.0]}}
    assert SensitivityEstimatorUnified._key_to_class(data) is data
    assert list(data["d"]) == [0.5, 2.0]
    with pytest.raises(ValueError, match=r"^Class x not in \['a', 'b'\]$"):
        SensitivityEstimatorUnified._key_to_class({"d": {"x": 1}, "sampling_ratios": {"classes": ["a", "b"]}})


def test_to_dict_keeps_the_estimators_arrays(rng):
    coreset, *_ = build(rng, [0, 1])
    est = SensitivityEstimatorUnified.from_coreset(coreset)
    data = est.to_dict()
    assert isinstance(data["d"][0]["D_inv"], list)
    assert isinstance(est.d[0]["D_inv"], np.ndarray)
    assert "d" not in est.to_dict(as_lists=False)


def test_uniform_module_defines_nothing():
    module = importlib.import_module("veltrane.core.estimator.uniform")
    assert not [n for n in vars(module) if not n.startswith("__")]
