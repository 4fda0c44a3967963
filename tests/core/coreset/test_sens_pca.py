import numpy as np
import pytest
from scipy import sparse

from veltrane.core.coreset import sens_svd
from veltrane.core.coreset.sens_pca import CoresetPCA, sensitivity_pca
from veltrane.core.coreset.sens_svd import sensitivity_svd

MSG = "Argument '{}' has incorrect type (expected {}, got {})"


def test_extension_column_exceeds_every_row_norm(rng, spy):
    X = rng.standard_normal((12, 3))
    w = rng.uniform(1, 2, 12)
    sensitivity_pca(X, w, dtype="float64")
    ((Z, kwargs),) = spy
    r = 1 + np.linalg.norm(X, axis=1).max()
    np.testing.assert_allclose(Z[:, :3], X)
    np.testing.assert_allclose(Z[:, 3], r)
    assert kwargs["w"] is w and "dtype" not in kwargs


def test_all_zero_matrix_gets_column_of_ones(spy):
    sensitivity_pca(np.zeros((4, 2)))
    np.testing.assert_array_equal(spy[0][0][:, 2], 1.0)


@pytest.mark.parametrize(
    "n, n_components, passed",
    [(50, None, 11), (50, 3, 4), (50, 20, 21), (5, None, 11), (5, 3, 4)],
)
def test_component_count_is_raised_by_one_and_not_capped(rng, spy, n, n_components, passed):
    sensitivity_pca(rng.standard_normal((n, 10)), n_components=n_components)
    assert spy[0][1]["n_components"] == passed


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("form", [np.asarray, sparse.csr_matrix, sparse.csc_array])
def test_extended_matrix_type_follows_dtype_and_sparsity(rng, spy, dtype, form):
    sensitivity_pca(form(rng.standard_normal((6, 3))), dtype=dtype)
    Z = spy[0][0]
    assert sparse.issparse(Z) == sparse.issparse(form(np.eye(2)))
    assert Z.dtype == np.dtype(dtype) and Z.shape == (6, 4)


def test_scores_are_leverage_of_the_extended_matrix(rng):
    X = rng.standard_normal((30, 4))
    Z = np.hstack([X, np.full((30, 1), 1 + np.linalg.norm(X, axis=1).max())])
    s = sensitivity_pca(X, dtype="float64")
    np.testing.assert_allclose(s, sensitivity_svd(Z), rtol=1e-5)
    assert s.sum() == pytest.approx(5, rel=1e-4)
    np.testing.assert_allclose(sensitivity_pca(sparse.csr_matrix(X), dtype="float64"), s, rtol=1e-5)


@pytest.mark.parametrize("n, n_components", [(5, None), (5, 20), (30, 50)])
def test_uncapped_count_still_scores_with_the_full_basis(rng, n, n_components):
    X = rng.standard_normal((n, 3))
    s = sensitivity_pca(X, n_components=n_components, dtype="float64")
    assert s.shape == (n,)
    assert s.sum() == pytest.approx(min(n, 4), rel=1e-6)


def test_translation_does_not_move_far_rows_out_of_view(rng):
    # a row far from the others matters for PCA whatever the offset of the cloud
    X = rng.standard_normal((40, 3))
    X[0] = 25
    s = sensitivity_pca(X + 100.0, dtype="float64")
    assert s.argmax() == 0


@pytest.mark.parametrize("name", ["super", "group", "woodruff"])
def test_every_family_member_is_reachable(rng, monkeypatch, name):
    calls = []
    monkeypatch.setitem(sens_svd.SVD_FUNCTIONS, name, lambda Z, **kw: calls.append(kw) or np.ones(Z.shape[0]))
    sensitivity_pca(rng.standard_normal((8, 2)), svd_function=name)
    assert calls == [{"w": None, "n_components": 3}]


@pytest.mark.parametrize("name", ["groups", "SVD", None, 1])
def test_unknown_svd_function_is_refused_before_reading_x(name):
    with pytest.raises(ValueError, match="^Unknown svd_function$"):
        sensitivity_pca(np.ones((2, 2, 2)), svd_function=name)


@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [({"dtype": None}, "dtype", "str", "NoneType")],
)
def test_argument_types(kwargs, name, expected, got):
    with pytest.raises(TypeError) as exc:
        sensitivity_pca(np.ones((3, 2)), **kwargs)
    assert str(exc.value) == MSG.format(name, expected, got)


def test_coreset_default_scores_like_the_function(rng):
    X = rng.standard_normal((20, 3))
    coreset = CoresetPCA()
    assert coreset.algorithm == "svd" and coreset.sensitivity_kwargs == {}
    np.testing.assert_array_equal(coreset.sensitivity(X), sensitivity_pca(X, None, svd_function="svd"))
    np.testing.assert_array_equal(coreset.sensitivity(X, np.arange(20)), coreset.sensitivity(X))


@pytest.mark.parametrize("args, kwargs", [((2,), {}), ((), {"n_components": 2})])
def test_coreset_forwards_n_components(rng, spy, args, kwargs):
    CoresetPCA(*args, **kwargs).sensitivity(rng.standard_normal((20, 6)))
    assert spy[0][1]["n_components"] == 3


def test_coreset_forwards_dtype_and_algorithm(rng, monkeypatch):
    calls = []
    monkeypatch.setitem(sens_svd.SVD_FUNCTIONS, "group", lambda Z, **kw: calls.append(Z.dtype) or np.ones(Z.shape[0]))
    CoresetPCA(algorithm="group", dtype="float64").sensitivity(rng.standard_normal((5, 2)).astype(np.float32))
    assert calls == [np.float64]


@pytest.mark.parametrize(
    "args, kwargs, name",
    [
        ((2.5,), {}, "n_components"),
        ((), {"n_components": True}, "n_components"),
        ((), {"algorithm": None}, "algorithm"),
    ],
)
def test_coreset_argument_types(args, kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        CoresetPCA(*args, **kwargs)
