from collections import defaultdict

import numpy as np
import pytest
from scipy import sparse

from veltrane.core.coreset import sens_qda
from veltrane.core.coreset.sens_pca import sensitivity_pca
from veltrane.core.coreset.sens_qda import CoresetQDA, sensitivity_qda


@pytest.fixture
def data(rng):
    y = np.array([0, 1, 1, 0, 1] * 8)
    X = rng.normal(size=(len(y), 3)) + y[:, None]
    w = rng.uniform(0.5, 2.0, size=len(y))
    return X, y, w


def per_class_pca(X, y, w, n_components=3):
    out = np.zeros(len(y))
    for c in np.unique(y):
        m = y == c
        out[m] = sensitivity_pca(X[m], w=w[m], n_components=n_components, svd_function="svd", dtype="float32")
    return out


def test_default_priors_are_row_shares(data):
    X, y, w = data
    s = sensitivity_qda(X, y, w, svd_function="svd")
    pca = per_class_pca(X, y, w)
    assert s.dtype == np.float64
    np.testing.assert_allclose(s[y == 0], 0.4 * pca[y == 0], rtol=1e-12)
    np.testing.assert_allclose(s[y == 1], 0.6 * pca[y == 1], rtol=1e-12)
    np.testing.assert_allclose(
        sensitivity_qda(X, y, w, svd_function="svd", priors=np.array([1.0, 1.0])), pca, rtol=1e-12
    )


@pytest.mark.parametrize(
    "convert, rtol",
    # sparse rows are decomposed in the float32 working type, dense ones scored in double: float32 agreement
    [(sparse.csr_matrix, 1e-6), (lambda X: X.astype(np.float32), 1e-5), (lambda X: X.astype(np.int64), 1e-12)],
    ids=["csr", "float32", "int"],
)
def test_matrix_kinds_agree_with_dense_float(data, convert, rtol):
    X, y, w = data
    X = np.round(X * 4)  # values that every kind holds exactly
    want = sensitivity_qda(X, y, w, svd_function="svd")
    got = sensitivity_qda(convert(X), y, w, svd_function="svd")
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, want, rtol=rtol)


def test_priors_follow_sorted_labels(data):
    X, y, w = data
    names = np.array(["b", "a"])[y]  # class 0 is "b", so "a" comes first
    s = sensitivity_qda(X, names, w, svd_function="svd", priors=np.array([2.0, 3.0]))
    pca = per_class_pca(X, y, w)
    np.testing.assert_allclose(s[y == 1], 2.0 * pca[y == 1], rtol=1e-12)
    np.testing.assert_allclose(s[y == 0], 3.0 * pca[y == 0], rtol=1e-12)
    # entries beyond the number of classes are ignored
    np.testing.assert_array_equal(sensitivity_qda(X, names, w, svd_function="svd", priors=np.array([2.0, 3.0, 9.0])), s)


def test_short_priors_refused(data):
    X, y, w = data
    with pytest.raises(ValueError, match="priors"):
        sensitivity_qda(X, y, w, svd_function="svd", priors=np.array([1.0]))


def test_class_weight_scales_row_weights(data, monkeypatch):
    X, y, _ = data
    seen = {}

    def spy(Xc, w=None, **kwargs):
        seen[len(seen)] = w
        return np.ones(len(Xc))

    monkeypatch.setattr(sens_qda, "sensitivity_pca", spy)
    s = sensitivity_qda(X, y, svd_function="svd", class_weight={1: 2.0})
    np.testing.assert_array_equal(seen[0], np.ones(16))
    np.testing.assert_array_equal(seen[1], np.full(24, 2.0))
    # the priors stay the unweighted row shares
    np.testing.assert_allclose(s, np.where(y == 1, 0.6, 0.4))


def test_n_components_default_is_the_whole_matrix_rank(rng, monkeypatch):
    X = rng.normal(size=(100, 7))
    y = np.r_[np.zeros(96, dtype=int), np.ones(4, dtype=int)]
    seen = []

    def spy(Xc, w=None, **kwargs):
        seen.append((len(Xc), kwargs["n_components"], type(kwargs["n_components"])))
        return np.ones(len(Xc))

    monkeypatch.setattr(sens_qda, "sensitivity_pca", spy)
    sensitivity_qda(X, y, svd_function="svd")
    assert seen == [(96, 7, int), (4, 7, int)]


def test_empty_and_missing_routine(data):
    s = sensitivity_qda(np.empty((0, 3)), np.array([], dtype=int))
    assert s.dtype == np.float64 and s.shape == (0,)
    X, y, w = data
    with pytest.raises(ValueError, match="Unknown svd_function"):
        sensitivity_qda(X, y, w)


@pytest.mark.parametrize(
    "kwargs, name, expected",
    [
        ({"class_weight": defaultdict(float)}, "class_weight", "dict"),
        ({"dtype": np.dtype("float32")}, "dtype", "str"),
        ({"dtype": None}, "dtype", "str"),
    ],
)
def test_argument_types(data, kwargs, name, expected):
    X, y, _ = data
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected}, got"):
        sensitivity_qda(X, y, svd_function="svd", **kwargs)


def test_coreset_qda(data):
    X, y, w = data
    by_position, by_keyword = CoresetQDA("group"), CoresetQDA(algorithm="group")
    assert by_position.algorithm == by_keyword.algorithm == "group"
    assert by_position.is_classification is True and CoresetQDA._coreset_type == "classification"
    c = CoresetQDA(random_state=5, n_components=3)
    assert c.algorithm == "svd" and c.sensitivity_kwargs == {"n_components": 3}
    np.testing.assert_array_equal(c.sensitivity(X, y, w), sensitivity_qda(X, y, w, svd_function="svd", n_components=3))
    with pytest.raises(TypeError):
        CoresetQDA(svd_function="svd").sensitivity(X, y, w)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (("lightweight",), {}, ValueError, "Sensitivity must be in ['svd', 'super', 'group', 'woodruff']"),
        ((None,), {}, TypeError, "Argument 'algorithm' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_coreset_qda_validation(args, kwargs, exc, message):
    with pytest.raises(exc) as err:
        CoresetQDA(*args, **kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "y",
    [
        np.array([3, 1, 1, 0, 3, 7], dtype=np.int8),
        np.array([-4, 2, -4, 9], dtype=np.int32),
        np.array([2**64 - 1, 2**64 - 3, 2**64 - 1], dtype=np.uint64),  # beyond the signed range
        np.array([np.iinfo(np.int64).min, 5, np.iinfo(np.int64).min]),  # a span too wide for the table
        np.array([True, False, True]),
        np.array([2.5, np.nan, -1.0, 2.5]),
        np.array(["b", "a", "b"], dtype=object),
    ],
    ids=["int8", "negative", "uint64 high", "wide span", "bool", "float with nan", "text"],
)
def test_class_grouping_gives_sorted_classes_and_their_codes(y):
    classes, codes, order, bounds = sens_qda._group_rows_by_class(y)
    expected = np.unique(y.astype(str) if y.dtype == object else y, equal_nan=True)
    assert classes.dtype == y.dtype
    np.testing.assert_array_equal(classes.astype(expected.dtype), expected)
    np.testing.assert_array_equal(classes[codes], y)
    for j in range(len(classes)):
        rows = order[bounds[j] : bounds[j + 1]]
        np.testing.assert_array_equal(rows, np.flatnonzero(codes == j))
