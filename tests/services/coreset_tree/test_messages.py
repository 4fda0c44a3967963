"""Errors and warnings in the user's terms, naming the column, value or parameter, the same on every build road."""

import re
import warnings

import numpy as np
import pandas as pd
import pytest

from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC
from veltrane.services.coreset_tree.dtr import CoresetTreeServiceDTR
from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR
from veltrane.utils import VeltraneWarning

N = 120


def rows(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N, 3))
    return X, (X[:, 0] > 0).astype(np.int64)


def make(cls, tmp_path, **kw):
    kw.setdefault("chunk_size", 60)
    return cls(optimized_for="training", working_directory=str(tmp_path), **kw)


def build(svc, road, X, y, tmp_path):
    """Build from arrays, a frame or a CSV file of the same rows (the target column named "t")."""
    df = pd.DataFrame(X, columns=["a", "b", "c"]).assign(t=y)
    if road == "arrays":
        return svc.build(X, y)
    if road == "frame":
        return svc.build_from_df(df)
    path = tmp_path / "rows.csv"
    df.to_csv(path, index=False)
    return svc.build_from_file(str(path))


@pytest.mark.parametrize("road", ["arrays", "frame", "file"])
@pytest.mark.parametrize("cls", [CoresetTreeServiceDTR, CoresetTreeServiceDTC, CoresetTreeServiceLR])
def test_a_finite_value_too_large_for_the_coreset_is_refused_naming_its_column(tmp_path, road, cls):
    X, y = rows()
    X[5, 1] = 1e300
    svc = make(cls, tmp_path, data_params={"target": {"name": "t"}})
    column = "f1" if road == "arrays" else "b"
    with pytest.raises(ValueError, match=f"Column '{column}' holds 1e\\+300, larger in size than 3.4e\\+38"):
        build(svc, road, X, y, tmp_path)


@pytest.mark.parametrize("large, missing", [(1e300, None), (-1e300, None), (1e300, np.nan), (3e38, None)])
def test_a_value_too_large_beside_a_text_column_is_refused_naming_its_column(tmp_path, large, missing):
    X, y = rows()
    df = pd.DataFrame(X, columns=["a", "b", "c"]).assign(kind=np.where(y > 0, "u", "v"), t=y)
    df.loc[5, "b"] = large
    df.loc[7, "c"] = missing
    svc = make(CoresetTreeServiceLG, tmp_path, data_params={"target": {"name": "t"}})
    if abs(large) < 3.4e38:
        svc.build_from_df(df)
        return
    with pytest.raises(ValueError, match=re.escape(f"Column 'b' holds {large!r}, larger in size than 3.4e+38")):
        svc.build_from_df(df)


@pytest.mark.parametrize("road", ["frame", "file"])
def test_a_misspelt_target_column_is_named_with_the_columns_of_the_frame(tmp_path, road):
    X, y = rows()
    svc = make(CoresetTreeServiceLG, tmp_path, data_params={"target": {"name": "tt"}})
    with pytest.raises(
        ValueError,
        match=r"There is no column 'tt' .*the frame has: 'a', 'b', 'c', 't'\. "
        r"Did you mean 't'\?",
    ):
        build(svc, road, X, y, tmp_path)


def test_text_in_a_number_column_at_predict_names_the_column(tmp_path):
    X, y = rows()
    svc = make(CoresetTreeServiceLG, tmp_path, data_params={"target": {"name": "t"}})
    build(svc, "frame", X, y, tmp_path)
    svc.fit()
    rows_with_text = pd.DataFrame(X, columns=["a", "b", "c"]).astype(object)
    rows_with_text.iloc[2, 1] = "x"
    for call in (svc.predict, svc.predict_proba):
        with pytest.raises(ValueError, match="Column 'b' holds the text 'x' where the model was fitted on numbers"):
            call(rows_with_text)


@pytest.mark.parametrize("road", ["arrays", "frame", "file"])
@pytest.mark.parametrize("missing", [None, np.nan])
def test_a_text_target_on_a_regression_names_the_value_and_the_way_out(tmp_path, road, missing):
    X, y = rows()
    labels = np.where(y > 0, "yes", "no").astype(object)
    labels[0] = missing  # a missing target is left out, not named
    svc = make(CoresetTreeServiceLR, tmp_path, data_params={"target": {"name": "t"}})
    with pytest.raises(
        ValueError,
        match=r"The target holds '(yes|no)', which is not a number: a regression "
        r"service takes a numeric target .*classification service",
    ):
        build(svc, road, X, labels, tmp_path)


@pytest.mark.parametrize("road", ["frame", "file"])
def test_a_frame_of_the_target_column_alone_says_it_holds_no_feature(tmp_path, road):
    _, y = rows()
    svc = make(CoresetTreeServiceLG, tmp_path, data_params={"target": {"name": "t"}})
    frame = pd.DataFrame({"t": y})
    if road == "file":
        frame.to_csv(tmp_path / "t.csv", index=False)
    with pytest.raises(
        ValueError,
        match=r"^The data holds no feature column \(the columns given are the target "
        r"'t'\): a coreset needs at least one column",
    ):
        svc.build_from_df(frame) if road == "frame" else svc.build_from_file(str(tmp_path / "t.csv"))


def test_a_classifier_on_one_class_names_the_class(tmp_path):
    X, _ = rows()
    svc = make(CoresetTreeServiceLG, tmp_path)
    svc.build(X, np.full(N, "spam", dtype=object))
    with pytest.raises(ValueError, match="one class only \\('spam'\\): a classifier needs rows of at least two"):
        svc.fit()


def test_a_k_means_leaf_with_fewer_rows_than_k_is_sampled_whole(tmp_path):
    X, _ = rows()
    svc = CoresetTreeServiceKMeans(
        optimized_for=["training", "cleaning"], chunk_size=4, k=3, working_directory=str(tmp_path)
    )
    svc.build(X[:12])
    svc.remove_samples([0, 1, 2])  # the first leaf keeps one row, fewer than k
    coreset = svc.get_coreset()
    assert not np.isin(coreset["ind"], [0, 1, 2]).any()
    assert svc.trees[0].n_represents() == 9
    small = CoresetTreeServiceKMeans(optimized_for="cleaning", chunk_size=2, k=3, working_directory=str(tmp_path))
    small.build(X[:10])  # every leaf holds fewer rows than k
    assert len(small.get_cleaning_samples(4)["idx"]) == 4


@pytest.mark.parametrize("chunk_size", [40, 200])  # leaves left without rows, or a buffer that went away
def test_a_service_whose_rows_were_all_removed_saves_loads_and_takes_new_rows(tmp_path, chunk_size):
    X, y = rows()
    svc = make(CoresetTreeServiceLG, tmp_path, chunk_size=chunk_size)
    svc.build(X, y)
    svc.remove_samples(np.arange(N))
    svc.save(str(tmp_path / "save"))
    loaded = CoresetTreeServiceLG.load(str(tmp_path / "save"), working_directory=str(tmp_path))
    for s in (svc, loaded):
        s.partial_build(X[:70], y[:70])
        s.fit()
        assert s.predict(X[:5]).shape == (5,)
    never_built = make(CoresetTreeServiceLG, tmp_path)
    with pytest.raises(ValueError, match="build the service first"):
        never_built.save(str(tmp_path / "other"))


def test_a_validation_score_that_is_not_finite_says_why(tmp_path):
    X, _ = rows()
    svc = make(CoresetTreeServiceLR, tmp_path, chunk_size=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        svc.build(X[:3], X[:3, 0])
    with pytest.warns(VeltraneWarning, match="The validation score is nan: 1 validation row.* too few to score"):
        scores = svc.cross_validate()
    assert np.isnan(scores).all()
    with pytest.warns(VeltraneWarning, match="too few to score"):
        svc.holdout_validate()
