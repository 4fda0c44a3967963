"""Linear models that score a row the same alone as in any batch."""

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.linear_model import LinearRegression, LogisticRegression

from veltrane.core.sklearn_extra import RowwiseLinearRegression, ScaledLogisticRegression


def _data(n=300, d=39, classes=2, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)) * rng.gamma(2.0, 5.0, size=d)
    y = rng.integers(0, classes, size=n)
    return X, y


@pytest.mark.parametrize("model, reference, method, classes", [
    (RowwiseLinearRegression(), LinearRegression(), "predict", 2),
    (ScaledLogisticRegression(), LogisticRegression(), "decision_function", 2),
    (ScaledLogisticRegression(), LogisticRegression(), "predict_proba", 2),
    (ScaledLogisticRegression(), LogisticRegression(), "predict_proba", 3),
])
@pytest.mark.parametrize("sparse", [False, True])
def test_a_row_scores_the_same_alone_in_a_batch_and_permuted(model, reference, method, classes, sparse):
    X, y = _data(classes=classes)
    model.fit(X, y)
    rows = sp.csr_matrix(X) if sparse else X
    whole = getattr(model, method)(rows)
    alone = np.concatenate([getattr(model, method)(rows[i:i + 1]) for i in range(X.shape[0])])
    order = np.random.default_rng(1).permutation(X.shape[0])
    permuted = getattr(model, method)(rows[order])
    np.testing.assert_array_equal(alone, whole)
    np.testing.assert_array_equal(permuted, whole[order])
    # the same model as scikit-learn's, up to rounding
    reference.set_params(**{k: v for k, v in model.get_params().items() if k in reference.get_params()})
    reference.coef_, reference.intercept_ = model.coef_, model.intercept_
    for attr in ("classes_", "n_features_in_"):
        if hasattr(model, attr):
            setattr(reference, attr, getattr(model, attr))
    np.testing.assert_allclose(whole, getattr(reference, method)(rows), rtol=1e-12, atol=1e-12)


def test_large_batches_are_scored_in_blocks(monkeypatch):
    from veltrane.core.sklearn_extra import rowwise

    X, y = _data(n=1000, d=5)
    model = RowwiseLinearRegression().fit(X, y.astype(float))
    whole = model.predict(X)
    monkeypatch.setattr(rowwise, "_BLOCK_BYTES", 64)  # one row per block
    np.testing.assert_array_equal(model.predict(X), whole)
    np.testing.assert_array_equal(model.predict(X[::-1]), whole[::-1])
