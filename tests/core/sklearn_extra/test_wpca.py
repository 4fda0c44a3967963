"""Weighted PCA against scikit-learn's PCA on repeated rows."""

import numpy as np
import pytest
from sklearn.decomposition import PCA

from veltrane.core.sklearn_extra import WPCA


def _data(rng, n=60, d=5):
    X = rng.normal(size=(n, d)) @ rng.normal(size=(d, d)) + rng.normal(size=d) * 3
    w = rng.integers(0, 5, size=n).astype(float)
    w[0] = 1.0
    return X, w


@pytest.mark.parametrize("n_components", [None, 1, 3, 0.9])
@pytest.mark.parametrize("whiten", [False, True])
def test_equals_pca_on_repeated_rows(rng, n_components, whiten):
    X, w = _data(rng)
    rep = np.repeat(X, w.astype(int), axis=0)
    ours = WPCA(n_components=n_components, whiten=whiten).fit(X, sample_weight=w)
    ref = PCA(n_components=n_components, whiten=whiten, svd_solver="full").fit(rep)
    assert ours.n_components_ == ref.n_components_
    for name in ("mean_", "explained_variance_", "explained_variance_ratio_", "singular_values_"):
        np.testing.assert_allclose(getattr(ours, name), getattr(ref, name), rtol=1e-8, atol=1e-10, err_msg=name)
    # components agree up to the sign of each; transforms agree under the same signs
    signs = np.sign(np.sum(ours.components_ * ref.components_, axis=1))
    np.testing.assert_allclose(ours.components_, ref.components_ * signs[:, None], atol=1e-8)
    np.testing.assert_allclose(ours.transform(X), ref.transform(X) * signs, atol=1e-7)
    np.testing.assert_allclose(
        ours.inverse_transform(ours.transform(X)), ref.inverse_transform(ref.transform(X)), atol=1e-7
    )
    if ours.n_components_ < X.shape[1]:
        assert ours.noise_variance_ == pytest.approx(ref.noise_variance_, rel=1e-8)


def test_unit_weights_and_scale_invariance(rng):
    X, w = _data(rng)
    np.testing.assert_allclose(WPCA(2).fit(X).components_, WPCA(2).fit(X, sample_weight=np.ones(len(X))).components_)
    a, b = WPCA(2).fit(X, sample_weight=w), WPCA(2).fit(X, sample_weight=w * 7.5)
    np.testing.assert_allclose(a.mean_, b.mean_)
    np.testing.assert_allclose(a.components_, b.components_, atol=1e-10)
    np.testing.assert_allclose(a.explained_variance_ratio_, b.explained_variance_ratio_)


def test_full_rank_round_trip_and_zero_weight_rows(rng):
    X, w = _data(rng)
    m = WPCA().fit(X, sample_weight=w)
    np.testing.assert_allclose(m.inverse_transform(m.transform(X)), X, atol=1e-8)
    assert m.explained_variance_ratio_.sum() == pytest.approx(1.0)
    # a row of weight zero changes nothing, wherever it lies
    X2 = np.vstack([X, np.full((1, X.shape[1]), 1e6)])
    m2 = WPCA().fit(X2, sample_weight=np.append(w, 0.0))
    np.testing.assert_allclose(m2.mean_, m.mean_)
    np.testing.assert_allclose(np.abs(m2.components_), np.abs(m.components_), atol=1e-8)


def test_fit_transform_and_score(rng):
    X, w = _data(rng)
    m = WPCA(2)
    Z = m.fit_transform(X, sample_weight=w)
    np.testing.assert_allclose(Z, m.transform(X))
    assert m.score(X) <= 0.0 and WPCA(5).fit(X).score(X) == pytest.approx(0.0, abs=1e-12)


@pytest.mark.parametrize(
    "kwargs, fit, exc, match",
    [
        ({"n_components": 6}, {}, ValueError, "between 1 and"),
        ({"n_components": 0}, {}, ValueError, "between 1 and"),
        ({"n_components": 1.5}, {}, ValueError, "n_components must be"),
        ({"n_components": True}, {}, ValueError, "n_components must be"),
        ({}, {"sample_weight": -np.ones(60)}, ValueError, "non-negative"),
        ({}, {"sample_weight": np.ones(3)}, ValueError, "3 entries for 60 rows"),
        ({}, {"sample_weight": np.zeros(60)}, ValueError, "positive weight"),
    ],
)
def test_bad_arguments(rng, kwargs, fit, exc, match):
    X, _ = _data(rng)
    with pytest.raises(exc, match=match):
        WPCA(**kwargs).fit(X, **fit)


def test_bad_input(rng):
    X, _ = _data(rng)
    bad = X.copy()
    bad[3, 1] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        WPCA().fit(bad)
    m = WPCA(2).fit(X)
    with pytest.raises(ValueError, match="features"):
        m.transform(X[:, :3])
    with pytest.raises(ValueError, match="coordinates"):
        m.inverse_transform(np.ones((2, 3)))
