"""Linear models that score a row the same alone as in any batch."""

import numpy as np
import pytest
import scipy.sparse as sp
from numpydoc.validate import validate
from sklearn.linear_model import LinearRegression, LogisticRegression

from veltrane.core.sklearn_extra import RowwiseLinearRegression, ScaledLogisticRegression


def _data(n=300, d=39, classes=2, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)) * rng.gamma(2.0, 5.0, size=d)
    y = rng.integers(0, classes, size=n)
    return X, y


@pytest.mark.parametrize(
    "model, reference, method, classes",
    [
        (RowwiseLinearRegression(), LinearRegression(), "predict", 2),
        (ScaledLogisticRegression(), LogisticRegression(), "decision_function", 2),
        (ScaledLogisticRegression(), LogisticRegression(), "predict_proba", 2),
        (ScaledLogisticRegression(), LogisticRegression(), "predict_proba", 3),
    ],
)
@pytest.mark.parametrize("sparse", [False, True])
def test_a_row_scores_the_same_alone_in_a_batch_and_permuted(model, reference, method, classes, sparse):
    X, y = _data(classes=classes)
    model.fit(X, y)
    rows = sp.csr_matrix(X) if sparse else X
    whole = getattr(model, method)(rows)
    alone = np.concatenate([getattr(model, method)(rows[i : i + 1]) for i in range(X.shape[0])])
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


def _numpy_scores(X, coef):
    """The former numpy road: the products of each row summed by ``np.sum`` over the last axis."""
    c = np.atleast_2d(coef)
    dtype = np.result_type(X.dtype, c.dtype, np.float32)
    rows = np.ascontiguousarray(X, dtype=dtype)
    return np.sum(rows[:, None, :] * c[None, :, :], axis=2)


@pytest.mark.parametrize("d", [1, 7, 8, 20, 39, 129, 300])
@pytest.mark.parametrize(
    "x_type, coef_type, layout",
    [
        (np.float64, np.float64, "C"),
        (np.float64, np.float64, "F"),
        (np.float64, np.float64, "every other column"),
        (np.float32, np.float64, "C"),
        (np.float32, np.float32, "F"),
        (np.int64, np.float32, "C"),
    ],
)
def test_dense_scores_equal_the_numpy_sum_bit_for_bit(d, x_type, coef_type, layout):
    from veltrane.core.sklearn_extra._rowwise import dense_scores

    rng = np.random.default_rng(d)
    n = 2000  # more rows than one block of the kernel
    X = (rng.normal(size=(n, 2 * d)) * 10.0 ** rng.integers(-4, 4, size=2 * d)).astype(x_type)
    X = X[:, ::2] if layout == "every other column" else np.asarray(X[:, :d], order=layout)
    coef = rng.normal(size=(3, d)).astype(coef_type)
    expected = _numpy_scores(X, coef)
    got = dense_scores(X, coef)
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(dense_scores(X[::-1], coef), expected[::-1])
    # rows that start one row in: blocks whose row count is not a multiple of the kernel's groups of rows
    np.testing.assert_array_equal(dense_scores(X[1:], coef), expected[1:])


@pytest.mark.parametrize("cls", [RowwiseLinearRegression, ScaledLogisticRegression])
def test_the_model_classes_document_every_parameter_they_take(cls):
    # the tree services name them as their model_cls: numpydoc's validation as scikit-learn runs it on a class
    # (no examples, see also or extended summary asked; the title-line checks skipped)
    skipped = {"RT02", "GL01", "GL02", "EX01", "SA01", "ES01"}
    errors = [e for e in validate(f"{cls.__module__}.{cls.__qualname__}")["errors"] if e[0] not in skipped]
    assert not errors
