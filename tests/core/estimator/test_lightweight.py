import json
import warnings

import numpy as np
import pytest

from veltrane.core.coreset.sens_kmeans import CoresetKMeans
from veltrane.core.estimator.lightweight import SensitivityEstimatorLightweight


@pytest.fixture(params=["lightweight", "lightweight_per_feature"])
def built(request, rng):
    X = rng.normal(size=(300, 4)) * [1.0, 2.0, 0.5, 3.0]
    w = rng.uniform(0.5, 2.0, size=300)
    coreset = CoresetKMeans(algorithm=request.param, enable_estimation=True, random_state=0)
    coreset.compute_sensitivities(X, w=w)
    return coreset, X, w


def test_from_coreset_reproduces_the_coresets_own_estimates(built):
    coreset, X, w = built
    est = SensitivityEstimatorLightweight.from_coreset(coreset)
    assert est.per_feature == (coreset.algorithm == "lightweight_per_feature")
    np.testing.assert_allclose(est.estimate(X, w=w), coreset.sensitivity(X, w=w, estimate=True))
    np.testing.assert_allclose(est.estimate(X, w=w), coreset.sensitivities, rtol=1e-5)


def test_from_coreset_copies_the_estimation_state(built):
    coreset, X, _ = built
    est = SensitivityEstimatorLightweight.from_coreset(coreset)
    coreset.estimation_params_["mu"][:] = 1e6
    assert np.all(est.mu != 1e6)


def test_estimate_one_equals_estimate_on_one_row(built):
    coreset, X, w = built
    est = SensitivityEstimatorLightweight.from_coreset(coreset)
    assert est.estimate_one(X[3], w=w[3]) == pytest.approx(est.estimate(X[3:4], w=w[3:4])[0])
    assert est.estimate_one(X[3]) == pytest.approx(est.estimate(X[3:4])[0])


def test_json_round_trip_keeps_estimates(built):
    coreset, X, w = built
    est = SensitivityEstimatorLightweight.from_coreset(coreset, percent=5)
    data = json.loads(json.dumps(est.to_dict()))
    back = SensitivityEstimatorLightweight.from_dict(data)
    assert isinstance(back.mu, np.ndarray) and back.per_feature == est.per_feature
    assert back.sampling_ratios == est.sampling_ratios
    np.testing.assert_allclose(back.estimate(X, w=w), est.estimate(X, w=w))


def test_to_dict_without_lists_adds_nothing(built):
    est = SensitivityEstimatorLightweight.from_coreset(built[0])
    assert not {"mu", "di_sum", "w_sum"} & set(est.to_dict(as_lists=False))


def test_labels_draw_one_warning_and_are_not_used(built):
    coreset, X, w = built
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        est = SensitivityEstimatorLightweight.from_coreset(coreset, y=np.zeros(len(X)))
    assert [str(c.message) for c in caught] == [
        "y will be ignored in lightweight estimator. Provide it as class 0 in other functions"
    ]
    assert est.sampling_ratios["classes"] == [SensitivityEstimatorLightweight._DEFAULT_CLASS]


def test_constructor_defaults_keep_the_given_objects():
    mu, table = np.zeros(3), {"classes": [0], "percents": [[1.0]], "thresholds": [[1.0]]}
    est = SensitivityEstimatorLightweight(mu, 3.5, 10.0, table, adjustment_strength=1)
    assert est.mu is mu and est.sampling_ratios is table and not est.per_feature
    assert est.adjust_threshold == 1000000 and est.auto_adjust is True
    assert type(est.adjustment_strength) is float and est.adjustment_strength == 1.0
    assert SensitivityEstimatorLightweight(mu, [1.0, 2.0, 3.0], 1.0, table).per_feature


def test_estimation_needs_an_estimating_coreset(rng):
    coreset = CoresetKMeans(algorithm="lightweight").compute_sensitivities(rng.normal(size=(50, 2)))
    with pytest.raises(ValueError, match="enable_estimation"):
        SensitivityEstimatorLightweight.from_coreset(coreset)
