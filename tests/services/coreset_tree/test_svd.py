"""The SVD tree service: its class attributes and the whole road."""

import numpy as np
import pytest

from veltrane.core.coreset import CoresetSVD
from veltrane.core.sklearn_extra import WSVD
from veltrane.services.common import CoresetParamsSVD, DataTuningParams
from veltrane.services.coreset_tree._base import CoresetTreeService
from veltrane.services.coreset_tree.svd import CoresetTreeServiceSVD


def test_class_attributes_and_inherited_constructor(tmp_path):
    cls = CoresetTreeServiceSVD
    assert (cls.model_cls, cls._coreset_cls, cls._coreset_params_cls, cls._data_tuning_params_cls) == (
        WSVD,
        CoresetSVD,
        CoresetParamsSVD,
        DataTuningParams,
    )
    assert "__init__" not in vars(cls) and cls.__init__ is CoresetTreeService.__init__
    svc = cls(optimized_for="training", n_classes=3, working_directory=str(tmp_path))
    assert svc.n_classes == 3


def test_default_fit_is_a_two_component_wsvd_near_the_full_svd(tmp_path, data):
    X, _ = data("matrix")
    svc = CoresetTreeServiceSVD(optimized_for="training", chunk_size=100, working_directory=str(tmp_path))
    svc.random_state = 0
    svc.build(X)
    model = svc.fit(preprocessing_stage="user")
    assert isinstance(model, WSVD) and model.k == 2 and model.model.shape == (2, X.shape[1])
    full = WSVD(k=2).fit(X)
    assert model.cost(X) <= 1.05 * full.cost(X)
    np.testing.assert_allclose(svc.predict(X[:5]), X[:5] @ model.model.T)


@pytest.mark.parametrize("source", ["arrays", "frame", "file"])
def test_road(tmp_path, road, source):
    road(CoresetTreeServiceSVD, "matrix", source, tmp_path, fit={"k": 2}, min_quality=0.95)


@pytest.mark.parametrize("hole", [False, True])
def test_leaf_rows_are_read_for_non_finite_values_once(tmp_path, monkeypatch, hole):
    # pre-processing reads every cell of a leaf; the coreset reads them again only where it changed them: a missing
    # cell filled (the two leaves of 100 rows; the parent too when a drawn row holds such a cell)
    from veltrane.core.coreset import _base

    X = np.random.default_rng(0).normal(size=(200, 3))
    if hole:
        X[[5, 150], 1] = np.nan
    seen = []
    monkeypatch.setattr(_base, "check_finite_rows", lambda rows: seen.append(len(rows)))
    svc = CoresetTreeServiceSVD(
        optimized_for="training",
        chunk_size=100,
        working_directory=str(tmp_path),
        data_tuning_params={"coreset_size": [30]},
    )
    svc.build(X)
    assert seen.count(100) == (2 if hole else 0) and (hole or not seen)
