"""A boosted model fitted on a sparse encoding is given sparse rows at predict, on every road and after a load:
boosted trees send an entry absent from a sparse matrix down the missing-value branch and a dense zero down the
zero branch, so the same cells in the other form are other rows to the model."""

import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import sparse

from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC

pytest.importorskip("xgboost")

CATEGORIES = [f"c{i}" for i in range(12)]


def table(n, seed):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"x": rng.normal(size=n), "c": rng.choice(CATEGORIES, size=n)})
    y = ((df["c"].isin(CATEGORIES[:5])) ^ (df["x"] > 1.0)).astype(np.int64)
    return df, pd.Series(y, name="label")


def as_sparse(m):
    """``m`` as a CSR matrix that stores no zero."""
    return sparse.csr_matrix(m.toarray() if sparse.issparse(m) else np.asarray(m, dtype=np.float64))


@pytest.mark.parametrize("as_frame", [True, False])
def test_a_sparse_fit_is_predicted_sparse(tmp_path, as_frame):
    df, y = table(900, 0)
    params = {"categorical_features": ["c"], "cat_encoding_method": "OHE"}
    if not as_frame:
        params["features"] = [{"name": c} for c in df.columns]
    svc = CoresetTreeServiceDTC(
        optimized_for="training",
        chunk_size=300,
        data_manager=DataManagerSqlite(),
        working_directory=str(tmp_path / "wd"),
        data_params=params,
        data_tuning_params={"coreset_size": [150]},
    )
    svc.random_state = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if as_frame:
            svc.build_from_df(df, y)
        else:
            svc.build(df.to_numpy(dtype=object), y.to_numpy())
        svc.fit(sparse_threshold=0.5, n_estimators=30, max_depth=3, n_jobs=1, random_state=0)
    assert svc.preprocessing_info["sparse_output"]
    held, _ = table(200, 1)
    held = held if as_frame else held.to_numpy(dtype=object)
    encoded = as_sparse(svc.auto_preprocessing(held))
    expected = svc.model.predict_proba(encoded)
    # the form matters to this model: the same cells given dense are predicted otherwise
    assert not np.allclose(svc.model.predict_proba(encoded.toarray()), expected)
    np.testing.assert_allclose(svc.predict_proba(held), expected, rtol=1e-6)
    np.testing.assert_allclose(svc.predict_proba(held[:1] if not as_frame else held.iloc[:1]), expected[:1], rtol=1e-6)
    svc.save(str(tmp_path / "saves"), name="s")
    loaded = CoresetTreeServiceDTC.load(str(tmp_path / "saves"), name="s", working_directory=str(tmp_path / "l"))
    np.testing.assert_allclose(loaded.predict_proba(held), expected, rtol=1e-6)
    np.testing.assert_array_equal(loaded.predict(held), svc.predict(held))
