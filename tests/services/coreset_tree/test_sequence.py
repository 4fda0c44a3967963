"""Sequence ranges of a tree whose rows carry a sequence column (a number or a date), on every way of cutting the
rows into leaves: by size, by a feature column, by the sequence column."""

import warnings

import numpy as np
import pandas as pd
import pytest

from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.utils import VeltraneWarning

PERIODS, PER_PERIOD = 8, 250
N = PERIODS * PER_PERIOD
START = pd.Timestamp("2024-01-01")


def table(kind):
    """Rows sorted by the sequence column "t" (PER_PERIOD rows per value), a feature "week" that holds two values of
    "t", and the target "y"."""
    rng = np.random.default_rng(0)
    period = np.repeat(np.arange(PERIODS), PER_PERIOD)
    df = pd.DataFrame({"a": rng.normal(size=N), "b": rng.normal(size=N), "week": period // 2})
    df["t"] = period if kind == "int" else START + pd.to_timedelta(period, unit="D")
    df["y"] = (df["a"] - df["b"] + rng.normal(size=N) > 0).astype(int)
    return df, period


def bound(kind, period):
    """The sequence value of a period as a user would give it (a date as text)."""
    return period if kind == "int" else str((START + pd.Timedelta(days=period)).date())


def service(chunking, **seq):
    kw = {
        "by size": {"chunk_size": PER_PERIOD},
        "by a feature": {"chunk_by": "week"},
        "by the sequence column": {"chunk_by": "t"},
    }.get(chunking, {})
    if chunking == "seq_column chunk_by":
        seq["chunk_by"] = True
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        data_tuning_params={"coreset_size": [100]},
        data_params={"target": {"name": "y"}, "seq_column": {"name": "t", **seq}},
        **kw,
    )
    svc.random_state = 0
    return svc


CHUNKINGS = ["by size", "by a feature", "by the sequence column", "seq_column chunk_by"]


@pytest.mark.parametrize("kind", ["int", "date"])
@pytest.mark.parametrize("chunking", CHUNKINGS)
def test_a_range_takes_the_leaves_inside_it(chunking, kind):
    df, period = table(kind)
    svc = service(chunking)
    svc.build_from_df(df)
    assert "t" not in svc.data_manager.features_cols  # the sequence column is no feature
    # periods 0..3: whole leaves in every chunking (a week is two periods)
    c = svc.get_coreset(seq_from=bound(kind, 0), seq_to=bound(kind, 3))
    assert set(period[c["ind"]]) == {0, 1, 2, 3}
    assert sum(c["n_represents"].values()) == 4 * PER_PERIOD
    # an open end runs to the tree's last value
    tail = svc.get_coreset(seq_from=bound(kind, 6))
    assert set(period[tail["ind"]]) == {6, 7}
    score = svc.seq_dependent_validate(
        seq_train_from=bound(kind, 0),
        seq_train_to=bound(kind, 5),
        seq_validate_from=bound(kind, 6),
        seq_validate_to=bound(kind, 7),
    )
    assert 0.5 < score <= 1.0
    svc.fit(seq_from=bound(kind, 4), seq_to=bound(kind, 7))
    assert svc.predict(df.drop(columns=["y", "t"]).iloc[:5]).shape == (5,)


def test_a_leaf_across_a_bound_is_taken_whole():
    """Leaves of 1.5 periods: a range that ends inside a leaf gets that leaf's rows on both sides of its end, and no
    leaf that lies wholly outside it."""
    df, period = table("int")
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=PER_PERIOD * 3 // 2,
        data_tuning_params={"coreset_size": [300]},
        data_params={"target": {"name": "y"}, "seq_column": {"name": "t"}},
    )
    svc.build_from_df(df)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c = svc.get_coreset(seq_from=0, seq_to=2)  # leaves [0, 1], [1, 2], [3, 4]: the third lies outside
    assert set(period[c["ind"]]) == {0, 1, 2}
    with pytest.warns(
        VeltraneWarning,
        match=r"The sequence range 0 to 3 ends inside 1 leaf\(s\), taken whole: "
        r"their rows run from 3 to 4\. Chunk by the sequence column",
    ):
        c = svc.get_coreset(seq_from=0, seq_to=3)  # ends inside [3, 4]: taken whole
    assert set(period[c["ind"]]) == {0, 1, 2, 3, 4}


def test_ranges_follow_partial_builds_and_a_save(tmp_path):
    """A partial build's rows join the leaf being cut, also when workers build the leaves; a loaded tree selects
    the same rows by dates."""
    df, period = table("date")
    svc = service("by size")
    half = N // 2 + PER_PERIOD // 2  # the second build starts inside period 4's leaf
    svc.build_from_df(df.iloc[:half], n_jobs=3)
    svc.partial_build_from_df([df.iloc[half : half + 100], df.iloc[half + 100 :]], n_jobs=3)
    c = svc.get_coreset(seq_from="2024-01-05", seq_to="2024-01-06")
    assert set(period[c["ind"]]) == {4, 5}
    svc.save(str(tmp_path), name="seq")
    loaded = CoresetTreeServiceLG.load(str(tmp_path), name="seq")
    again = loaded.get_coreset(seq_from="2024-01-05", seq_to="2024-01-06")
    np.testing.assert_array_equal(np.sort(again["ind"]), np.sort(c["ind"]))


def test_a_loaded_tree_goes_on_with_the_range_of_its_buffered_rows(tmp_path):
    """Rows of the last, unfilled leaf wait in the buffer of a save; the leaf a later build cuts from them and new
    rows spans them all."""
    df, period = table("int")
    svc = service("by size")
    svc.build_from_df(df.iloc[: PER_PERIOD * 5 // 2])  # periods 0, 1 and half of 2
    svc.save(str(tmp_path), name="seq")
    loaded = CoresetTreeServiceLG.load(str(tmp_path), name="seq")
    loaded.partial_build_from_df(df.iloc[PER_PERIOD * 5 // 2 :].assign(t=lambda d: d["t"] + 100))
    with pytest.warns(VeltraneWarning, match="their rows run from 2 to 102"):  # old and new rows in one leaf
        c = loaded.get_coreset(seq_from=0, seq_to=2)
    assert set(period[c["ind"]]) == {0, 1, 2}


@pytest.mark.parametrize("column, chunking", [("t", "by the sequence column"), ("week", "by a feature")])
def test_rows_without_a_key_make_a_leaf_of_their_own_that_no_range_selects(column, chunking):
    df, period = table("int")
    df[column] = df[column].astype("Float64")
    df.loc[:9, column] = pd.NA
    svc = service(chunking)
    svc.build_from_df(df)
    assert sum(svc.get_coreset(level=1)["n_represents"].values()) == N  # no row is lost
    c = svc.get_coreset(seq_from=0, seq_to=7)
    # the ten rows with no week still have a sequence value: their leaf is in the range
    assert sum(c["n_represents"].values()) == (N if column == "week" else N - 10)


def test_a_sequence_column_missing_from_the_data_is_named():
    df, _ = table("int")
    svc = service("by size")
    with pytest.raises(ValueError, match=r"The sequence column 't' \(data_params seq_column\) is not a column"):
        svc.build_from_df(df.drop(columns="t"))
