"""The linear-regression tree service: constructor and the whole road."""

import inspect

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression, Ridge

from veltrane.core.coreset import CoresetReg
from veltrane.core.sklearn_extra import RowwiseLinearRegression
from veltrane.services.common import CoresetParamsLR, DataTuningParams
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR


def test_class_and_constructor(tmp_path):
    assert (
        CoresetTreeServiceLR._coreset_cls,
        CoresetTreeServiceLR._coreset_params_cls,
        CoresetTreeServiceLR.model_cls,
        CoresetTreeServiceLR._data_tuning_params_cls,
    ) == (CoresetReg, CoresetParamsLR, RowwiseLinearRegression, DataTuningParams)
    assert issubclass(CoresetTreeServiceLR.model_cls, LinearRegression)
    assert "n_classes" not in inspect.signature(CoresetTreeServiceLR.__init__).parameters
    with pytest.raises(TypeError):
        CoresetTreeServiceLR(working_directory=str(tmp_path))  # optimized_for is required
    with pytest.raises(TypeError):
        CoresetTreeServiceLR(optimized_for="training", n_classes=2, working_directory=str(tmp_path))
    svc = CoresetTreeServiceLR(
        optimized_for="training", chunk_size=100, chunk_sample_ratio=1.0, working_directory=str(tmp_path)
    )
    assert svc.model_cls is RowwiseLinearRegression and svc.coreset_params["training"].algorithm == "svd"
    assert "n_classes" not in svc.params


@pytest.mark.parametrize("source", ["arrays", "frame", "file"])
def test_road(tmp_path, road, source):
    road(CoresetTreeServiceLR, "regression", source, tmp_path, min_quality=0.99)


def test_user_model_class_survives_save_and_load(tmp_path, data):
    X, y = data("regression")
    svc = CoresetTreeServiceLR(
        optimized_for="training", model_cls=Ridge, chunk_size=100, working_directory=str(tmp_path / "wd")
    )
    svc.build(X, y)
    svc.fit(alpha=0.5)
    svc.save(tmp_path / "saves")
    loaded = CoresetTreeServiceLR.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    assert loaded.model_cls is Ridge
    np.testing.assert_allclose(loaded.fit(alpha=0.5).coef_, svc.model.coef_)


@pytest.mark.parametrize("text", [False, True])
@pytest.mark.parametrize("n", [2500, 2000])
def test_a_built_service_holds_no_reference_to_the_rows_it_was_given(tmp_path, text, n):
    # chunks of 1,000: the 500 rows (or none) left in the buffer were a slice of the whole input
    import gc
    import weakref

    from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR

    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 3))
    y = X @ [1.0, -2.0, 0.5]
    if text:
        X = np.column_stack([X.astype(object), rng.choice(["a", "b", "c"], size=n).astype(object)])
    given = weakref.ref(X)
    svc = CoresetTreeServiceLR(optimized_for="training", chunk_size=1000, working_directory=str(tmp_path))
    svc.build(X, y)
    del X
    gc.collect()
    assert given() is None
    assert svc.get_coreset()["X"].shape[0] > 0


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_a_rare_text_value_comes_in_the_coreset_with_two_of_its_rows_or_none(tmp_path, seed):
    """A text column of 1,200 values of 2-6 rows each, every value's rows in one chunk: a user's model with a
    coefficient for every value would fit a value held by one row of the coreset to that row's residual; the tree
    holds each value with two of its rows or more, or none, and its weights still stand for every row."""
    import pandas as pd

    rng = np.random.default_rng(seed)
    # four chunks of 1,200 rows, each of 300 whole values
    sizes = np.concatenate([rng.permutation(np.repeat([2, 3, 4, 5, 6], 60)) for _ in range(4)])
    values = np.repeat([f"v{i}" for i in range(sizes.size)], sizes)
    n = values.size
    df = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "tag": values})
    y = pd.Series(df["a"] - df["b"] + rng.standard_t(2, n), name="y")
    svc = CoresetTreeServiceLR(optimized_for="training", chunk_size=1200, working_directory=str(tmp_path))
    svc.random_state = seed
    svc.build_from_df(df, y)
    cs = svc.get_coreset(level=0)
    held = pd.Series(np.asarray(cs["X"])[:, 2]).value_counts()
    assert len(held) > 50 and held.min() >= 2
    assert np.sum(cs["w"]) == pytest.approx(n, rel=1e-6)
