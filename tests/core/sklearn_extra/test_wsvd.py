import numpy as np
import pytest
import scipy.sparse as sp

from veltrane.core.coreset.common import w_dot_X
from veltrane.core.sklearn_extra import WSVD as exported
from veltrane.core.sklearn_extra.wsvd import WSVD


def projector(V):
    return V.T @ V


@pytest.fixture
def low_rank(rng):
    """30 rows of 5 features lying in a 2-dimensional subspace."""
    return rng.normal(size=(30, 2)) @ rng.normal(size=(2, 5))


@pytest.mark.parametrize("shape, k, rows", [((30, 5), 2, 2), ((30, 5), 5, 5), ((30, 5), 9, 5), ((3, 6), 4, 3)])
def test_fit_keeps_top_right_singular_vectors(rng, shape, k, rows):
    X = rng.normal(size=shape)
    w = rng.uniform(0.5, 3.0, size=shape[0])
    model = WSVD(k=k)
    assert model.fit(X, sample_weight=w) is model
    _, _, Vt = np.linalg.svd(w_dot_X(X, w=w), full_matrices=False)
    assert model.model.shape == (rows, shape[1])
    np.testing.assert_allclose(projector(model.model), projector(Vt[:rows]), atol=1e-10)


def test_unweighted_fit_is_plain_svd(rng):
    X = rng.normal(size=(20, 4))
    model = WSVD().fit(X)
    _, _, Vt = np.linalg.svd(X, full_matrices=False)
    np.testing.assert_allclose(projector(model.model), projector(Vt[:2]), atol=1e-10)
    # y changes nothing
    np.testing.assert_array_equal(WSVD().fit(X, rng.normal(size=20)).model, model.model)


def test_predict_cost_score(rng, low_rank):
    model = WSVD(k=2).fit(low_rank)
    proj = model.predict(low_rank)
    assert proj.shape == (30, 2)
    np.testing.assert_allclose(proj, low_rank @ model.model.T)
    assert model.cost(low_rank) == pytest.approx(0.0, abs=1e-9)

    X = rng.normal(size=(10, 5))
    residual = X - X @ model.model.T @ model.model
    assert model.cost(X) == pytest.approx(np.sqrt((residual**2).sum()))
    assert model.cost({"X": X}) == model.cost(X)
    assert model.score(X, np.ones(10)) == -model.cost(X)


def test_no_centring(rng):
    # rows on a line through a far-away point: the first component points at the data, not along the line
    X = np.outer(np.ones(50), [10.0, 10.0]) + np.outer(rng.normal(size=50), [1.0, -1.0]) * 0.1
    model = WSVD(k=1).fit(X)
    np.testing.assert_allclose(np.abs(model.model[0]), [np.sqrt(0.5)] * 2, atol=1e-3)
    assert abs(model.predict(X).mean()) == pytest.approx(np.sqrt(200), rel=1e-3)


def test_predict_on_sparse_rows(rng, low_rank):
    model = WSVD().fit(low_rank)
    np.testing.assert_allclose(model.predict(sp.csr_matrix(low_rank)), model.predict(low_rank))


def test_unfitted_and_bad_mapping(low_rank):
    with pytest.raises(AttributeError):
        WSVD().predict(low_rank)
    with pytest.raises(AttributeError):
        WSVD().score(low_rank)
    with pytest.raises(KeyError):
        WSVD().fit(low_rank).cost({"data": low_rank})


def test_params_set_and_clone(low_rank):
    from sklearn.base import clone

    model = WSVD(k=3)
    assert model.get_params() == {"k": 3}
    assert model.set_params(k=1) is model and model.k == 1
    copy = clone(model)
    assert copy is not model and copy.k == 1
    assert copy.fit(low_rank).model.shape == (1, 5)
    # k read at fit time only
    copy.k = 4
    assert copy.model.shape == (1, 5)


def test_package_export():
    assert exported is WSVD
