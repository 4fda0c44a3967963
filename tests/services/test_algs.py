"""The plain coreset services: their collaborators, inverse class weighting, the decision-tree model choice and
the weighted k-means fit."""

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression

from veltrane.core.coreset import CoresetDTC, CoresetKMeans, CoresetLG, CoresetPCA, CoresetReg, CoresetSVD
from veltrane.core.sklearn_extra import WPCA, WSVD, kmeans_plusplus_w
from veltrane.services import helpers
from veltrane.services.common import (
    CoresetParamsDTC,
    CoresetParamsKMeans,
    CoresetParamsLG,
    CoresetParamsLR,
    CoresetParamsPCA,
    CoresetParamsSVD,
)
from veltrane.services.coreset import algs
from veltrane.services.coreset._base import CoresetService


@pytest.fixture(autouse=True)
def _workdir(isolated_config):
    """Every service makes its cache under a temporary working folder."""


@pytest.mark.parametrize(
    "cls, coreset_cls, params_cls, model_cls, supervised, classification",
    [
        (algs.CoresetServiceSVD, CoresetSVD, CoresetParamsSVD, WSVD, False, False),
        (algs.CoresetServiceLG, CoresetLG, CoresetParamsLG, LogisticRegression, True, True),
        (algs.CoresetServiceDTC, CoresetDTC, CoresetParamsDTC, None, True, True),
        (algs.CoresetServicePCA, CoresetPCA, CoresetParamsPCA, WPCA, False, False),
        (algs.CoresetServiceKMeans, CoresetKMeans, CoresetParamsKMeans, KMeans, False, False),
        (algs.CoresetServiceLR, CoresetReg, CoresetParamsLR, LinearRegression, True, False),
    ],
)
def test_collaborators(cls, coreset_cls, params_cls, model_cls, supervised, classification):
    assert issubclass(cls, CoresetService)
    assert cls.coreset_cls is coreset_cls and cls.coreset_params_cls is params_cls
    if model_cls is not None:
        assert cls.model_cls is model_cls
    assert cls._is_supervised is supervised and bool(cls.is_classification) is classification
    svc = cls()
    assert svc.coreset_cls is coreset_cls and svc.is_supervised is supervised
    assert bool(svc.is_classification) is classification and isinstance(svc.coreset_params, params_cls)
    assert issubclass(algs.CoresetServiceDTC, algs.CoresetServiceClassification)
    assert "PCA" in algs.CoresetServicePCA.__doc__.split("\n", 1)[0]
    assert "\n    cache_dir : str or path, optional\n" in cls.__doc__  # the constructor's keywords, filled in


def _blobs(rng, n=1500):
    centers = np.array([[0.0, 0.0, 0.0], [6.0, 6.0, 0.0], [0.0, 6.0, 6.0]])
    lab = rng.integers(0, 3, size=n)
    return centers[lab] + rng.normal(size=(n, 3)), lab


@pytest.mark.parametrize(
    "cls, target, fit_kw, check",
    [
        (algs.CoresetServiceLG, "class", {}, lambda m, X, y: m.score(X, y) > 0.9),
        (algs.CoresetServiceDTC, "class", {"n_estimators": 5, "n_jobs": 1}, lambda m, X, y: m.score(X, y) > 0.9),
        (algs.CoresetServiceLR, "linear", {}, lambda m, X, y: m.score(X, y) > 0.99),
        (algs.CoresetServicePCA, None, {"n_components": 2}, lambda m, X, y: m.explained_variance_ratio_.sum() > 0.8),
        (algs.CoresetServiceSVD, None, {"k": 2}, lambda m, X, y: m.model.shape == (2, 3)),
        (
            algs.CoresetServiceKMeans,
            None,
            {"n_clusters": 3, "random_state": 0},
            lambda m, X, y: len(np.unique(m.predict(X))) == 3,
        ),
    ],
)
def test_build_and_fit(rng, cls, target, fit_kw, check):
    X, lab = _blobs(rng)
    y = {"class": lab, "linear": X @ np.array([1.0, -2.0, 0.5]), None: None}[target]
    svc = cls(coreset_size=300)
    svc.build(X, y)
    model = svc.fit(**fit_kw)
    assert model is svc.model and check(model, X, y)


@pytest.mark.parametrize("cls", [algs.CoresetServiceLG, algs.CoresetServiceDTC])
@pytest.mark.parametrize("manager", ["hdf5", "sqlite"])
@pytest.mark.parametrize("labels", ["text", "one-two", "bool"])
def test_labels_as_users_have_them(rng, tmp_path, cls, manager, labels):
    """Any label type scikit-learn takes: the boosted trees learn class codes, the user gets the labels back."""
    from veltrane.data.hdf5 import DataManagerHDF5
    from veltrane.data.sql import DataManagerSqlite

    X = rng.normal(size=(900, 3))
    truth = X[:, 0] - X[:, 1] > 0
    y = {"text": np.where(truth, "yes", "no"), "one-two": truth.astype(np.int64) + 1, "bool": truth}[labels]
    svc = cls(coreset_size=300, data_manager={"hdf5": DataManagerHDF5, "sqlite": DataManagerSqlite}[manager]())
    svc.build(X, y)
    svc.fit(**({"n_estimators": 20, "n_jobs": 1} if cls is algs.CoresetServiceDTC else {}))
    pred = svc.predict(X[:300])
    assert pred.dtype.kind == y.dtype.kind and (pred == y[:300]).mean() > 0.85
    svc.save(str(tmp_path / "saved"), name="svc")
    assert np.array_equal(cls.load(str(tmp_path / "saved"), name="svc").predict(X[:300]), pred)


# ---------------------------------------------------------------------------------------------------------------------
# inverse class weighting


def _classified(rng, labels, class_weight):
    X = rng.normal(size=(900, 3))
    # text labels as objects: the HDF5 data manager does not take numpy's fixed-width text arrays
    y = np.asarray(labels, dtype=object if isinstance(labels[0], str) else None)[
        (X[:, 0] > 0).astype(int) + (X[:, 1] > 1).astype(int)
    ]
    svc = algs.CoresetServiceLG(coreset_size=200, coreset_params={"class_weight": class_weight})
    svc.build(X, y)
    return svc, y


@pytest.mark.parametrize(
    "labels, class_weight, factors",
    [
        (["a", "b", "c"], {"a": 2.0, "c": 4.0}, {"a": 2.0, "b": 1.0, "c": 4.0}),  # a label missing counts 1.0
        ([5, 7, 9], {7: 0.5}, {5: 1.0, 7: 0.5, 9: 1.0}),  # keyed by the labels of the data, not their codes
        ([0, 1, 2], {"1": 2.0, "2": 4.0}, {0: 1.0, 1: 2.0, 2: 4.0}),  # text keys, as a JSON round trip leaves them
    ],
)
def test_inverse_class_weight(rng, labels, class_weight, factors):
    svc, y = _classified(rng, labels, class_weight)
    idxs, weights = svc.get_coreset()
    raw_idxs, raw = svc.get_coreset(inverse_class_weight=False)
    np.testing.assert_array_equal(idxs, raw_idxs)
    expected = raw / np.array([factors[v] for v in y[idxs].tolist()])
    np.testing.assert_allclose(weights, expected)
    assert not np.allclose(weights, raw)


def test_without_class_weight_weights_are_unchanged(rng):
    svc, _ = _classified(rng, [0, 1, 2], None)
    a, b = svc.get_coreset(), svc.get_coreset(inverse_class_weight=False)
    np.testing.assert_array_equal(a[1], b[1])


def test_inverse_class_weight_survives_save_and_load(rng, tmp_path):
    svc, y = _classified(rng, [3, 4, 5], {4: 2.0})
    svc.save(str(tmp_path / "saved"))
    loaded = algs.CoresetServiceLG.load(str(tmp_path / "saved"))
    np.testing.assert_allclose(loaded.get_coreset()[1], svc.get_coreset()[1])


# ---------------------------------------------------------------------------------------------------------------------
# decision-tree model choice


@pytest.mark.parametrize(
    "installed, expected",
    [
        ((True, True, True), "XGBClassifier"),
        ((False, True, True), "LGBMClassifier"),
        ((False, False, True), "CatBoostClassifier"),
        ((False, False, False), "GradientBoostingClassifier"),
    ],
)
def test_dtc_model_class_by_installed_library(monkeypatch, installed, expected):
    asked = []
    for name, flag in zip(("is_xgb_installed", "is_lgb_installed", "is_catboost_installed"), installed):
        monkeypatch.setattr(helpers, name, (lambda n, f: lambda: asked.append(n) or f)(name, flag))
    svc = algs.CoresetServiceDTC()
    assert svc.model_cls.__name__ == expected
    assert (
        asked
        == ["is_xgb_installed", "is_lgb_installed", "is_catboost_installed"][
            : installed.index(True) + 1 if any(installed) else 3
        ]
    )
    assert svc.coreset_size == 0.05 and "model_cls" in svc.__dict__


def test_dtc_constructor_arguments(tmp_path):
    with pytest.raises(TypeError, match="positional"):
        algs.CoresetServiceDTC(None)
    with pytest.raises(TypeError, match="unexpected keyword"):
        algs.CoresetServiceDTC(model_cls=GradientBoostingClassifier)
    svc = algs.CoresetServiceDTC(
        coreset_size=100, coreset_params={"algorithm": "unified"}, sample_all=[1], working_directory=str(tmp_path)
    )
    assert svc.coreset_size == 100 and svc.params["sample_all"] == [1] and svc.working_directory == str(tmp_path)


# ---------------------------------------------------------------------------------------------------------------------
# weighted k-means fit


@pytest.fixture
def km_data(rng):
    X, _ = _blobs(rng, n=400)
    return X, rng.uniform(0.5, 3.0, size=len(X))


def test_kmeans_new_model_seeded_by_weighted_kmeans_pp(km_data):
    X, w = km_data
    svc = algs.CoresetServiceKMeans()
    m = svc._fit_internal(X, None, w, n_clusters=3, random_state=7, max_iter=50)
    seeds, _ = kmeans_plusplus_w(X=X, n_clusters=3, w=w, random_state=7)
    assert isinstance(m, KMeans) and (m.n_clusters, m.n_init, m.random_state, m.max_iter) == (3, 1, 7, 50)
    np.testing.assert_array_equal(m.init, seeds)
    ref = KMeans(n_clusters=3, n_init=1, init=seeds, random_state=7, max_iter=50).fit(X, sample_weight=w)
    np.testing.assert_allclose(m.cluster_centers_, ref.cluster_centers_)


def test_kmeans_given_model_keeps_its_settings(km_data):
    X, w = km_data
    given = KMeans(n_clusters=3, n_init=10, random_state=0)
    svc = algs.CoresetServiceKMeans()
    with pytest.warns(RuntimeWarning, match="Explicit initial center"):
        out = svc._fit_internal(X, None, w, model=given)
    assert out is given and given.n_init == 10 and given.init.shape == (3, 3)


def test_kmeans_number_of_clusters_defaults(km_data):
    X, w = km_data
    svc = algs.CoresetServiceKMeans(coreset_params={"k": 4})
    assert svc._fit_internal(X, None, w).n_clusters == 4
    assert algs.CoresetServiceKMeans()._fit_internal(X, None, w).n_clusters == CoresetParamsKMeans().k


def test_kmeans_fit_params_reach_the_model_fit(rng, km_data):
    X, _ = km_data
    svc = algs.CoresetServiceKMeans(coreset_size=200)
    svc.build(X)
    assert svc.fit(n_clusters=3, model_fit_params={}).n_clusters == 3
    with pytest.raises(TypeError, match="no_such"):
        svc.fit(n_clusters=3, model_fit_params={"no_such": 1})


@pytest.mark.parametrize(
    "kw, name, expected",
    [
        ({"preprocessing_info": []}, "preprocessing_info", "dict"),
        ({"sparse_threshold": 1}, "sparse_threshold", "float"),
    ],
)
def test_kmeans_argument_types(km_data, kw, name, expected):
    X, w = km_data
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got "):
        algs.CoresetServiceKMeans()._fit_internal(X, None, w, **kw)
    with pytest.raises(TypeError, match="n_init"):
        algs.CoresetServiceKMeans()._fit_internal(X, None, w, n_clusters=2, n_init=3)
