import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn.discriminant_analysis import QuadraticDiscriminantAnalysis

from veltrane.core.sklearn_extra.wqda import WQDA


def covariances(model):
    """Per-class covariance rebuilt from rotations and scalings (independent of singular-vector signs)."""
    return [R @ np.diag(S) @ R.T for R, S in zip(model.rotations_, model.scalings_)]


def sklearn_reference(X, y, reg_param=0.0, **kwargs):
    """scikit-learn's fit with the class scatter divided by rows - 1, as this estimator does.

    Recent scikit-learn divides by the row count; the variances are rescaled before regularisation.
    """
    ref = QuadraticDiscriminantAnalysis(reg_param=reg_param, **kwargs).fit(X, y)
    counts = np.unique(y, return_counts=True)[1]
    for k, n in enumerate(counts):
        raw = (ref.scalings_[k] - reg_param) / (1 - reg_param)
        ref.scalings_[k] = (1 - reg_param) * raw * n / (n - 1) + reg_param
    return ref


@pytest.fixture
def blobs(rng):
    """Three classes of correlated Gaussian rows, labels out of order."""
    parts, labels = [], []
    for label, (n, shift) in zip([7, 2, 5], [(40, 0.0), (30, 3.0), (35, -2.0)]):
        A = rng.normal(size=(3, 3))
        parts.append(rng.normal(size=(n, 3)) @ A + shift)
        labels += [label] * n
    order = rng.permutation(len(labels))
    return np.vstack(parts)[order], np.array(labels)[order]


@pytest.mark.parametrize("weights", ["none", "ones", "constant"])
@pytest.mark.parametrize("reg_param", [0.0, 0.3])
def test_matches_sklearn_with_equal_weights(blobs, weights, reg_param):
    X, y = blobs
    w = {"none": None, "ones": np.ones(len(y)), "constant": np.full(len(y), 7.5)}[weights]
    ours = WQDA(reg_param=reg_param, store_covariance=True).fit(X, y, sample_weight=w)
    ref = sklearn_reference(X, y, reg_param)
    np.testing.assert_array_equal(ours.classes_, [2, 5, 7])
    np.testing.assert_allclose(ours.priors_, ref.priors_)
    np.testing.assert_allclose(ours.means_, ref.means_)
    for a, b in zip(ours.scalings_, ref.scalings_):
        np.testing.assert_allclose(a, b)
    for a, b in zip(covariances(ours), covariances(ref)):
        np.testing.assert_allclose(a, b, atol=1e-10)
    for a, b in zip(ours.covariance_, covariances(ours)):
        np.testing.assert_allclose(a, b, atol=1e-10)
    np.testing.assert_array_equal(ours.predict(X), ref.predict(X))
    np.testing.assert_allclose(ours.predict_proba(X), ref.predict_proba(X), atol=1e-10)


def test_frequency_weights_match_repeated_rows(rng):
    # Integer weights act like repeated rows: the weighted fit and a plain fit on the expanded data agree
    # (priors are fixed because the weighted fit keeps unweighted class frequencies).
    n = 600
    X = np.vstack([rng.normal(size=(n, 2)) * [1.0, 2.0], rng.normal(size=(n, 2)) * [2.0, 0.5] + 1.0])
    y = np.repeat([0, 1], n)
    w = np.r_[rng.integers(1, 3, n), rng.integers(3, 6, n)]
    ours = WQDA(priors=[0.5, 0.5]).fit(X, y, sample_weight=w)
    ref = sklearn_reference(np.repeat(X, w, axis=0), np.repeat(y, w), priors=[0.5, 0.5])
    np.testing.assert_allclose(ours.means_, ref.means_)
    for a, b in zip(covariances(ours), covariances(ref)):
        np.testing.assert_allclose(a, b, rtol=0.01, atol=0.01)
    grid = rng.normal(size=(500, 2)) * 3
    assert np.mean(ours.predict(grid) == ref.predict(grid)) > 0.99


def test_weighting_one_class_leaves_the_others_alone(rng):
    n = 500
    X = np.vstack([rng.normal(size=(n, 2)), rng.normal(size=(n, 2)) + 4.0])
    y = np.repeat([0, 1], n)
    unit = WQDA().fit(X, y)
    heavier = WQDA().fit(X, y, sample_weight=np.r_[np.ones(n), np.full(n, 3.0)])
    for a, b in zip(covariances(unit), covariances(heavier)):
        np.testing.assert_allclose(a, b, rtol=0.01, atol=0.01)


def test_weighted_mean(rng):
    X = np.array([[0.0, 0.0], [1.0, 2.0], [4.0, 4.0], [10.0, 0.0], [11.0, 1.0], [12.0, 5.0]])
    y = np.array(["a", "a", "a", "b", "b", "b"])
    w = np.array([1.0, 1.0, 2.0, 3.0, 1.0, 0.0])
    model = WQDA().fit(X, y, sample_weight=w)
    np.testing.assert_allclose(model.means_, [[2.25, 2.5], [10.25, 0.25]])
    # priors ignore the weights
    np.testing.assert_allclose(model.priors_, [0.5, 0.5])


def test_given_priors_kept_as_is(blobs):
    priors = [0.2, 0.3, 0.5]
    model = WQDA(priors=priors).fit(*blobs)
    assert model.priors_ is priors
    model.predict(blobs[0])


def test_norm_S_sets_the_divisor(blobs):
    X, y = blobs
    counts = np.bincount(np.unique(y, return_inverse=True)[1])  # 30, 35, 40 for labels 2, 5, 7
    plain = WQDA().fit(X, y)
    same = WQDA().fit(X, y, norm_S=list(counts))
    as_dict = WQDA().fit(X, y, norm_S={7: 40, 2: 30, 5: 35})
    larger = WQDA().fit(X, y, norm_S=np.array([301, 351, 401]))
    for k in range(3):
        np.testing.assert_allclose(same.scalings_[k], plain.scalings_[k])
        np.testing.assert_allclose(as_dict.scalings_[k], plain.scalings_[k])
        np.testing.assert_allclose(larger.scalings_[k], plain.scalings_[k] * (counts[k] - 1) / (counts[k] * 10))


@pytest.mark.parametrize(
    "norm_S, exc, message",
    [
        ((30, 35, 40), AssertionError, "`norm_S` must be list or np.array or a dictionary"),
        ("abc", AssertionError, "`norm_S` must be list or np.array or a dictionary"),
        (30.0, AssertionError, "`norm_S` must be list or np.array or a dictionary"),
        ([30, 35], AssertionError, "The length of `norm_S` must be the same as the number of classes"),
        (
            np.array([30, 35, 40, 45]),
            AssertionError,
            "The length of `norm_S` must be the same as the number of classes",
        ),
        ({2: 30, 5: 35}, AssertionError, "The length of `norm_S` must be the same as the number of classes"),
        (np.float64(30.0), TypeError, "has no len"),
        ({2: 30, 5: 35, 8: 40}, KeyError, "7"),
    ],
)
def test_norm_S_errors(blobs, norm_S, exc, message):
    model = WQDA()
    with pytest.raises(exc, match=message):
        model.fit(*blobs, norm_S=norm_S)
    assert not hasattr(model, "means_")


def test_norm_S_checks_hold_without_assertions():
    # python -O drops assert statements; the checks must still refuse bad input there.
    script = textwrap.dedent(
        """
        import numpy as np
        from veltrane.core.sklearn_extra.wqda import WQDA
        X = np.random.default_rng(0).normal(size=(12, 2))
        y = np.repeat([0, 1, 2], 4)
        for norm_S in [(4, 4, 4), [4, 4]]:
            try:
                WQDA().fit(X, y, norm_S=norm_S)
            except AssertionError as e:
                print(e)
        """
    )
    out = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == [
        "`norm_S` must be list or np.array or a dictionary",
        "The length of `norm_S` must be the same as the number of classes",
    ]


def test_reg_param_one_gives_unit_scalings(blobs):
    model = WQDA(reg_param=1.0).fit(*blobs, sample_weight=np.arange(1, 106))
    for s in model.scalings_:
        np.testing.assert_allclose(s, 1.0)


def test_small_class_sizes_by_rows(rng):
    X = np.vstack([rng.normal(size=(2, 4)), rng.normal(size=(6, 4))])
    y = np.r_[[0, 0], np.ones(6, dtype=int)]
    model = WQDA(reg_param=0.1).fit(X, y)
    assert model.scalings_[0].shape == (2,) and model.rotations_[0].shape == (4, 2)
    assert model.scalings_[1].shape == (4,) and model.rotations_[1].shape == (4, 4)


def test_too_few_classes():
    model = WQDA()
    with pytest.raises(ValueError, match=r"^The number of classes has to be greater than one; got 1 class$"):
        model.fit(np.ones((3, 2)), [4, 4, 4])
    np.testing.assert_array_equal(model.classes_, [4])


def test_single_row_class_keeps_earlier_fit(blobs):
    X, y = blobs
    model = WQDA(store_covariance=True).fit(X, y)
    means, cov = model.means_, model.covariance_
    y_bad = y.copy()
    y_bad[0] = 99
    with pytest.raises(ValueError, match=r"^y has only 1 sample in class 99, covariance is ill defined\.$"):
        model.fit(X, y_bad)
    assert list(model.classes_) == [2, 5, 7, 99]
    assert len(model.priors_) == 4
    assert model.means_ is means and model.covariance_ is cov


def test_store_covariance_off_writes_none(blobs):
    assert not hasattr(WQDA().fit(*blobs), "covariance_")


def test_rejects_continuous_targets(rng):
    with pytest.raises(ValueError):
        WQDA().fit(rng.normal(size=(10, 2)), rng.normal(size=10))
