import pickle
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LogisticRegression

from veltrane.core.sklearn_extra import ScaledLogisticRegression


def unscaled_table(rng, n=2000, n_classes=2):
    """Columns in the units a real table has: an amount in the tens of thousands, an age, a small ratio."""
    X = np.column_stack(
        [rng.lognormal(10, 1, n), rng.integers(18, 90, n).astype(float), rng.random(n) * 1e-3, rng.normal(size=n)]
    )
    z = (X[:, 0] - 3e4) / 3e4 - (X[:, 1] - 50) / 20 + (X[:, 2] - 5e-4) * 2e3 + X[:, 3]
    y = np.digitize(z + rng.normal(size=n), np.quantile(z, np.linspace(0, 1, n_classes + 1)[1:-1]))
    return X, y, rng.uniform(0.5, 3.0, n)


def reference(X, y, w, fit_intercept):
    """scikit-learn's model on columns standardised by hand with the weighted statistics."""
    mean = np.average(X, axis=0, weights=w) if fit_intercept else np.zeros(X.shape[1])
    scale = np.sqrt(np.average((X - mean) ** 2, axis=0, weights=w))
    model = LogisticRegression(fit_intercept=fit_intercept, max_iter=10_000, tol=1e-10)
    model.fit((X - mean) / scale, y, sample_weight=w)
    return lambda rows: model.decision_function((rows - mean) / scale)


@pytest.mark.parametrize("n_classes, fit_intercept", [(2, True), (3, True), (2, False)])
def test_converges_on_unscaled_columns_and_predicts_on_them_as_given(rng, n_classes, fit_intercept):
    X, y, w = unscaled_table(rng, n_classes=n_classes)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        model = ScaledLogisticRegression(fit_intercept=fit_intercept, tol=1e-10).fit(X, y, sample_weight=w)
    np.testing.assert_allclose(model.decision_function(X), reference(X, y, w, fit_intercept)(X), atol=1e-5)
    assert isinstance(model, LogisticRegression)
    assert model.mean_.shape == model.scale_.shape == (X.shape[1],)
    again = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(again.predict_proba(X), model.predict_proba(X))


def test_sparse_columns_are_scaled_without_centring(rng):
    X, y, w = unscaled_table(rng)
    X[X[:, 3] < 0, 3] = 0.0
    model = ScaledLogisticRegression(tol=1e-10).fit(sp.csr_matrix(X), y, sample_weight=w)
    rms = np.sqrt(np.average(X**2, axis=0, weights=w))
    assert not model.mean_.any()
    np.testing.assert_allclose(model.scale_, rms)
    dense = LogisticRegression(max_iter=10_000, tol=1e-10).fit(X / rms, y, sample_weight=w)
    np.testing.assert_allclose(model.decision_function(X), dense.decision_function(X / rms), atol=1e-5)


def test_constant_column_and_warm_start(rng):
    X, y, w = unscaled_table(rng)
    X[:, 2] = 7.0
    model = ScaledLogisticRegression(warm_start=True, tol=1e-10).fit(X, y, sample_weight=w)
    assert model.scale_[2] == 1.0 and np.isfinite(model.coef_).all()
    first = model.decision_function(X)
    model.fit(X, y, sample_weight=w)  # starts from the first fit, written for the standardised columns
    assert model.n_iter_[0] <= 2
    np.testing.assert_allclose(model.decision_function(X), first, atol=1e-6)
