import json

import numpy as np
import pytest
from scipy import sparse

from veltrane.core.coreset.sens_uniform import (
    CoresetUniform,
    CoresetUniformClassification,
    CoresetUniformRegression,
    sensitivity_kmeans,
    sensitivity_uniform,
)


@pytest.fixture
def three_blobs(rng):
    # well separated clusters of 5, 10 and 20 rows
    return np.vstack([rng.normal(c, 0.1, (m, 2)) for c, m in ((0, 5), (20, 10), (40, 20))])


@pytest.mark.parametrize(
    "X, expected",
    [
        (np.zeros((4, 3)), [0.25] * 4),
        (np.zeros((0, 3)), []),
        ([[1, 2], [3, 4]], [0.5, 0.5]),
        (sparse.csr_matrix(np.eye(5)), [0.2] * 5),
    ],
)
def test_uniform_sensitivity(X, expected):
    n = X.shape[0] if sparse.issparse(X) else len(X)
    s = sensitivity_uniform(X, y=np.arange(n), w=np.arange(n))
    assert s.dtype == np.float64
    np.testing.assert_array_equal(s, expected)


def test_kmeans_sensitivity_is_k_times_cluster_size():
    s = sensitivity_kmeans(np.array([[0.0], [0.1], [0.2], [10.0]]), k=2)
    assert s.dtype == np.float64
    np.testing.assert_array_equal(s, [6.0, 6.0, 6.0, 2.0])


def test_kmeans_sensitivity_converts_dtype(three_blobs):
    s = sensitivity_kmeans(three_blobs.astype(np.float64), k=3, dtype="float32")
    np.testing.assert_array_equal(np.sort(np.unique(s)), [15.0, 30.0, 60.0])


@pytest.mark.parametrize(
    "func, kwargs, name",
    [
        (sensitivity_kmeans, {"k": None}, "k"),
        (sensitivity_kmeans, {"dtype": np.float32}, "dtype"),
    ],
)
def test_sensitivity_argument_types(func, kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        func(np.zeros((4, 1)), **kwargs)


@pytest.mark.parametrize(
    "cls, kwargs, coreset_type, is_classification",
    [
        (CoresetUniform, {}, "unsupervised", False),
        (CoresetUniform, {"is_classification": True}, "unsupervised", True),
        (CoresetUniformClassification, {"is_classification": False}, "classification", True),
        (CoresetUniformRegression, {}, "regression", False),
        (CoresetUniform, {"deterministic_size": 0.5, "det_weights_behaviour": "keep"}, "unsupervised", False),
    ],
)
def test_constructor(cls, kwargs, coreset_type, is_classification):
    coreset = cls(**kwargs)
    assert coreset.algorithm == "uniform"
    assert coreset._coreset_type == coreset_type
    assert coreset.is_classification is is_classification
    assert coreset.sensitivity_kwargs == {}


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"algorithm": "lightweight"}, ValueError, r"Sensitivity must be in \['uniform', 'kmeans'\]"),
        ({"algorithm": None}, TypeError, "Argument 'algorithm' has incorrect type"),
        ({"det_weights_behaviour": None}, TypeError, "Argument 'det_weights_behaviour' has incorrect type"),
    ],
)
def test_constructor_refuses(kwargs, exc, match):
    with pytest.raises(exc, match=match):
        CoresetUniform(**kwargs)


def test_constructor_takes_keywords_only():
    with pytest.raises(TypeError):
        CoresetUniform("uniform")


def test_sensitivity_dispatch(three_blobs):
    s = CoresetUniform(algorithm="kmeans", k=3).sensitivity(three_blobs, y=np.zeros(35), w=np.arange(35.0))
    np.testing.assert_array_equal(np.sort(np.unique(s)), [15.0, 30.0, 60.0])
    with pytest.raises(TypeError, match="'k'"):
        CoresetUniform(algorithm="uniform", k=3).sensitivity(three_blobs)
    np.testing.assert_array_equal(CoresetUniform(dtype="float32").sensitivity(three_blobs), np.full(35, 1 / 35))


def test_build_and_dictionary_round_trip_through_json(three_blobs):
    coreset = CoresetUniform(random_state=3)
    idxs, weights = coreset.build(three_blobs, coreset_size=10)
    assert len(idxs) <= 10 and weights.sum() > 0
    state = json.loads(json.dumps(coreset.to_dict()))
    restored = CoresetUniform(random_state=3).set_state(state)
    np.testing.assert_array_equal(restored.sensitivities, coreset.sensitivities)
    np.testing.assert_array_equal(restored.idxs, idxs)
    np.testing.assert_allclose(restored.weights, weights)
