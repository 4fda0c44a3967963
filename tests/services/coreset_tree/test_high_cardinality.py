"""Every tree service on a frame with a text column of many values: the leaves see a one-hot encoding wide enough for
the sensitivities to weigh the rare values, the fit the model's narrower one, each service tells its user once which
column its model's encoding capped, and predictions come back for new rows."""

import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import sparse

from veltrane.core.coreset._base import CoresetBase
from veltrane.core.sklearn_extra.preprocessing import WeightedOHE
from veltrane.core.tree.leaf_layer import MERGED_OHE_WIDEST
from veltrane.data.prep_engine import MODEL_OHE_MAX_CATEGORIES, OHE_AUTO_MAX_CATEGORIES, OHE_WIDE_MAX_CATEGORIES
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC
from veltrane.services.coreset_tree.dtr import CoresetTreeServiceDTR
from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR
from veltrane.services.coreset_tree.svd import CoresetTreeServiceSVD

N, VALUES = 2000, 600


def frame(n, seed, target):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(
        {
            "a": rng.normal(size=n),
            "b": rng.normal(size=n),
            "store": np.char.add("st", rng.integers(0, VALUES, size=n).astype(str)).astype(object),
            "size": rng.choice(["S", "M", "L"], size=n).astype(object),
        }
    )
    score = df["a"] - df["b"] + 0.5 * (df["size"] == "L")
    if target == "classification":
        df["y"] = (score > 0).astype(np.int64)
    elif target == "regression":
        df["y"] = score + 0.05 * rng.normal(size=n)
    return df


SERVICES = [
    (CoresetTreeServiceLG, "classification", {"max_iter": 300}),
    (CoresetTreeServiceLR, "regression", {}),
    (CoresetTreeServiceDTC, "classification", {"n_estimators": 20, "max_depth": 3}),
    (CoresetTreeServiceDTR, "regression", {"n_estimators": 20, "max_depth": 3}),
    (CoresetTreeServiceKMeans, None, {"n_clusters": 3, "random_state": 0}),
    (CoresetTreeServiceSVD, None, {"k": 2}),
]


@pytest.fixture
def leaf_inputs(monkeypatch):
    """The shape and kind of every matrix the leaves hand to a coreset class (a list, returned) and the width of
    every one-hot encoding fitted (the list's attribute ``ohe_widths``)."""

    class Seen(list):
        ohe_widths = []

    seen = Seen()
    accepted_form = CoresetBase.accepted_form
    ohe_fit_transform = WeightedOHE.fit_transform

    def spy(self, X):
        out = accepted_form(self, X)
        seen.append((type(self).__name__, X.shape, sparse.issparse(X), sparse.issparse(out)))
        return out

    def spy_ohe(self, X, y=None, sample_weight=None):
        out = ohe_fit_transform(self, X, y, sample_weight=sample_weight)
        seen.ohe_widths.append(out.shape[1])
        return out

    monkeypatch.setattr(CoresetBase, "accepted_form", spy)
    monkeypatch.setattr(WeightedOHE, "fit_transform", spy_ohe)
    return seen


@pytest.mark.parametrize("cls, target, fit", SERVICES, ids=lambda v: getattr(v, "__name__", None))
def test_services_build_fit_and_predict_with_a_wide_text_column(cls, target, fit, tmp_path, leaf_inputs):
    params = {"target": "y"} if target else {}
    svc = cls(
        optimized_for="training",
        data_manager=DataManagerSqlite(),
        chunk_size=500,
        data_params=params,
        working_directory=str(tmp_path),
        data_tuning_params={"coreset_size": [200]},
    )
    svc.random_state = 0
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        svc.build_from_df(frame(N, 0, target), n_jobs=2)
    assert not [w for w in record if "'store'" in str(w.message)]  # the leaves' encoding is no model's
    # every leaf (500 rows, some 340 stores) was encoded twice: on the store column in OHE_AUTO_MAX_CATEGORIES columns
    # (plus "size" and the numbers) and on it in OHE_WIDE_MAX_CATEGORIES columns, far more than the model's cap; merged
    # coreset rows, whose weighted counts of each store are estimates, keep more of the stores near the capped cut,
    # within a bound, and never more than the wide encoding's
    width, wide = OHE_AUTO_MAX_CATEGORIES + 3 + 2, OHE_WIDE_MAX_CATEGORIES + 3 + 2
    # (a coreset that takes dense rows only, the boosted regressor's, keeps the capped scores alone; the logistic
    # coreset's pilot scores of the capped rows give its wide scores, with no second encoding scored)
    leaves = [shape[1] for _, shape, _, _ in leaf_inputs if shape[0] == 500]
    capped, wides = [w for w in leaves if w <= width], [w for w in leaves if w == wide]
    assert len(capped) >= 4 and len(capped) + len(wides) == len(leaves)
    assert len(wides) == (0 if cls in (CoresetTreeServiceDTR, CoresetTreeServiceLG) else len(capped))
    merged_width = MERGED_OHE_WIDEST * OHE_AUTO_MAX_CATEGORIES + 3 + 2
    merged = [shape[1] for _, shape, _, _ in leaf_inputs if shape[0] != 500]
    assert all(w <= wide for w in merged) and any(w <= merged_width for w in merged)
    built = len(leaf_inputs.ohe_widths)
    for first in (True, False):  # told at the first fit of this service (each service of the table is told), not again
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            svc.fit(**fit)
        named = [str(w.message) for w in record if "'store'" in str(w.message)]
        assert len(named) == (1 if first else 0)
        if named:
            assert str(MODEL_OHE_MAX_CATEGORIES) in named[0] and "ohe_max_categories" in named[0]
    # the fit's encoding of the coreset keeps the model's cap
    assert len(leaf_inputs.ohe_widths) > built and max(leaf_inputs.ohe_widths[built:]) == MODEL_OHE_MAX_CATEGORIES + 3
    query = frame(300, 1, target)
    pred = np.asarray(svc.predict(query.drop(columns=["y"], errors="ignore")))
    assert pred.shape[0] == 300 and np.isfinite(pred.astype(float)).all()
    if target == "classification":
        assert (pred == query["y"]).mean() > 0.8
    elif target == "regression":
        assert np.corrcoef(pred, query["y"])[0, 1] > 0.9


def test_linear_regression_takes_a_sparse_encoding_of_text_columns(tmp_path, leaf_inputs):
    # one text column under a limit of the user's own: the regression coreset scores the encoded chunks sparse (from
    # their Gram matrix), and the leaves hand them to it so, never made dense
    rng = np.random.default_rng(3)
    store = rng.integers(0, 150, size=N)
    df = pd.DataFrame(
        {"store": np.char.add("st", store.astype(str)).astype(object), "y": (store % 7) + 0.1 * rng.normal(size=N)}
    )
    svc = CoresetTreeServiceLR(
        optimized_for="training",
        data_manager=DataManagerSqlite(),
        chunk_size=500,
        data_params={"target": "y", "ohe_max_categories": 120},
        working_directory=str(tmp_path),
        data_tuning_params={"coreset_size": [1000]},
    )
    svc.build_from_df(df)
    assert leaf_inputs and all(given and handed for _, _, given, handed in leaf_inputs)
    svc.fit()
    pred = svc.predict(df.drop(columns="y"))
    assert pred.shape == (N,) and np.isfinite(pred).all()
