"""The fit road of the service base: coreset, encoding, training, prediction.

The stand-in service (`service_stand_in`) builds by drawing the stream into a list; its coreset is every row built
so far, weighted one.
"""

import numpy as np
import pytest
import scipy.sparse as sp
from service_stand_in import Svc, SvcC, built
from sklearn.linear_model import LinearRegression, LogisticRegression

from veltrane.services.common import CoresetParamsLG, PreprocessingParams

pytestmark = pytest.mark.usefixtures("isolated_config")


def test_fit_trains_and_predicts():
    svc = built()
    model = svc._fit(0, model_params={"fit_intercept": True})
    assert model is svc.model and svc.coreset_call == {"purpose": "fit", "tree_idx": 0}
    assert svc.preprocessing_info == PreprocessingParams().to_dict()
    np.testing.assert_allclose(svc._predict(np.array([[0.0, 1.0]])), [0.0], atol=1e-9)


def test_fit_tree_idx_must_be_given():
    with pytest.raises(TypeError, match="Argument 'tree_idx' has incorrect type"):
        built()._fit(None, model_params={})


@pytest.mark.parametrize(
    "model, model_params, coreset_params, given, expected",
    [
        (LogisticRegression(class_weight={0: 2.0}), {}, None, "absent", True),
        (None, {"class_weight": {1: 3.0}}, None, "absent", True),
        (LogisticRegression(class_weight=None), {"class_weight": {1: 3.0}}, None, "absent", True),
        (None, {}, CoresetParamsLG(class_weight={0: 1.0}), "absent", False),
        (None, {}, CoresetParamsLG(), "absent", "absent"),
        (None, {}, CoresetParamsLG(), None, "absent"),
        (LogisticRegression(class_weight={0: 2.0}), {}, None, False, False),
        (LogisticRegression(class_weight={0: 2.0}), {}, None, "empty", True),
    ],
)
def test_fit_class_weight_flag(model, model_params, coreset_params, given, expected):
    svc = built(SvcC, coreset_params=coreset_params)
    params = {} if given == "absent" else {"inverse_class_weight": given}
    svc._fit(0, model=model, model_params=model_params, **params)
    assert svc.coreset_call.get("inverse_class_weight", "absent") == expected


def test_fit_long_form_of_the_encoding_step():
    class Long(Svc):
        def _prepare_encoded_data(
            self, X, y, weights, params, calc_replacements=False, model=None, model_params=None, sparse_threshold=None
        ):
            self.seen = calc_replacements
            return {"data": (None, X, y, weights), "preprocessing_info": None, "model_params": {"fit_intercept": False}}

    svc = built(Long)
    svc._fit(0, model_params={"fit_intercept": True})
    assert svc.seen is False and svc.model.fit_intercept is False
    svc.fit_params = {"refine": 0, "resample": 1}
    svc._fit(0, model_params={})
    assert svc.seen == 1


def test_fit_internal_checks():
    svc = built()
    with pytest.raises(ValueError, match="Can't fit on empty data!"):
        svc._fit_internal(np.zeros((0, 2)), np.zeros(0), np.zeros(0))
    with pytest.raises(TypeError, match="Argument 'sparse_threshold' has incorrect type"):
        svc._fit_internal(np.ones((2, 1)), np.ones(2), np.ones(2), sparse_threshold=0)
    # a sparse coreset with rows but no stored entry is data, not emptiness
    X = sp.csr_matrix((3, 2))
    model = svc._fit_internal(X, np.array([1.0, 2.0, 3.0]), np.ones(3))
    assert model.coef_.shape == (2,)
    given = LinearRegression()
    assert svc._fit_internal(np.ones((2, 1)), np.ones(2), np.ones(2), model=given, fit_intercept=False) is given
    assert given.fit_intercept is False
