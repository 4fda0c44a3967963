"""A change that fails part-way leaves the stored rows and the marks of removed rows as they were, cell by cell and
mark by mark, not only the tree's counts; a save taken after it holds them so."""

import numpy as np
import pandas as pd
import pytest

from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

MANAGERS = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5}
N, D = 110, 3  # leaves of rows 0-19, 20-39, ... 80-99 and a buffer of 10
IDS = np.arange(N)
REMOVED_BEFORE = [7, 63]


def all_missing(n):
    return np.full((n, D), np.nan)


def _leaf_2_on_two_rows(X):
    X = X.copy()
    X[22:40] = np.nan  # the leaf of rows 20-39 rests on rows 20 and 21 for every feature
    return X


# what -> (how the built rows are changed, the change: a leaf is left without a usable feature part-way)
FAILING = {
    "new features leave a whole leaf missing": (
        None,
        lambda svc, X: svc.update_features(np.arange(20, 40), all_missing(20)),
    ),
    "new features of a buffered row and of a row of a leaf, then of a whole leaf": (
        None,
        lambda svc, X: svc.update_features(
            [105, 3] + list(range(40, 60)), np.vstack([X[[105, 3]] + 1.0, all_missing(20)])
        ),
    ),
    "a removal of rows of the buffer and of a leaf, then of a leaf's last usable rows": (
        _leaf_2_on_two_rows,
        lambda svc, X: svc.remove_samples([105, 5, 20, 21]),
    ),
}


def stored_rows(svc):
    rows = svc.data_manager.get_by_index(IDS, with_removed=True)
    order = np.argsort(rows.ind)
    return np.asarray(rows.ind)[order], np.asarray(rows.X, dtype=float)[order], np.asarray(rows.y)[order]


def removal_marks(svc):
    return sorted(
        np.asarray(svc.data_manager.get_removed() if svc.data_manager.get_removed() is not None else []).tolist()
    )


def built(tmp_path, manager, X, y):
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=20,
        data_manager=MANAGERS[manager](),
        working_directory=str(tmp_path / "wd"),
        data_tuning_params={"coreset_size": [10]},
    )
    svc.random_state = 0
    svc.save_all = True  # every row stored: each one can be compared
    svc.build(X, y)
    return svc


@pytest.mark.parametrize("manager", sorted(MANAGERS))
@pytest.mark.parametrize("case", sorted(FAILING))
def test_a_change_failing_part_way_leaves_every_stored_row_and_mark(tmp_path, case, manager):
    prepare, change = FAILING[case]
    rng = np.random.default_rng(8)
    X = rng.normal(size=(N, D))
    X = prepare(X) if prepare else X
    y = (rng.random(N) > 0.5).astype(np.int64)
    svc = built(tmp_path, manager, X, y)
    svc.remove_samples(REMOVED_BEFORE)
    ind, X_before, y_before = stored_rows(svc)
    np.testing.assert_array_equal(ind, IDS)
    np.testing.assert_array_equal(X_before, X)
    with pytest.raises(ValueError, match="All features have been removed"):
        change(svc, X)
    svc.save(str(tmp_path / "saves"), name="s")
    loaded = CoresetTreeServiceLG.load(str(tmp_path / "saves"), name="s", working_directory=str(tmp_path / "wd2"))
    for one in (svc, loaded):
        ind, X_now, y_now = stored_rows(one)
        np.testing.assert_array_equal(ind, IDS)
        np.testing.assert_array_equal(X_now, X)
        np.testing.assert_array_equal(y_now, y)
        assert removal_marks(one) == REMOVED_BEFORE
        c = one.get_coreset(level=9)
        assert not np.isin(REMOVED_BEFORE, c["ind"]).any()
        assert sum(c["n_represents"].values()) == N - len(REMOVED_BEFORE)


@pytest.mark.parametrize("manager", sorted(MANAGERS))
def test_a_failed_removal_keeps_the_marks_of_rows_removed_with_the_tree_left_as_it_is(tmp_path, manager):
    """Rows marked removed with ``force_do_nothing`` stay in the tree; a removal that names them again and fails
    part-way takes back only the marks it added."""
    rng = np.random.default_rng(8)
    X = _leaf_2_on_two_rows(rng.normal(size=(N, D)))
    y = (rng.random(N) > 0.5).astype(np.int64)
    svc = built(tmp_path, manager, X, y)
    svc.remove_samples([20, 63], force_do_nothing=True)
    with pytest.raises(ValueError, match="All features have been removed"):
        svc.remove_samples([105, 5, 20, 21])
    assert sorted(set(removal_marks(svc))) == [20, 63]  # HDF5 keeps a mark per removal that named a row
    ind, X_now, _ = stored_rows(svc)
    np.testing.assert_array_equal(ind, IDS)
    np.testing.assert_array_equal(X_now, X)
    assert not np.isin([20, 63], svc.get_coreset(level=9)["ind"]).any()


def test_a_partial_build_of_text_frames_failing_part_way_then_made_again_holds_each_row_once(tmp_path):
    """The frames' rows (text among them) wait in the buffer beside those held before; a source that fails after
    its first frame leaves the buffer as it was, and the call made again holds each row once."""
    rng = np.random.default_rng(4)

    def frame(n):
        return pd.DataFrame(
            {"a": rng.normal(size=n), "kind": rng.choice(["u", "v", "w"], n), "t": rng.integers(0, 2, n)}
        )

    def frames(sizes, fail_after=None):
        for k, n in enumerate(sizes):
            if k == fail_after:
                raise OSError("the source went away")
            yield frame(n)

    svc = CoresetTreeServiceLG(
        optimized_for="training", chunk_size=100, working_directory=str(tmp_path), data_params={"target": {"name": "t"}}
    )
    svc.build_from_df(frame(610))  # six leaves, ten rows in the buffer
    sizes = [20, 20, 20, 20, 10]
    with pytest.raises(OSError, match="the source went away"):
        svc.partial_build_from_df(frames(sizes, fail_after=1))
    assert sum(svc.get_coreset(level=9)["n_represents"].values()) == 610
    svc.partial_build_from_df(frames(sizes))
    assert sum(svc.get_coreset(level=9)["n_represents"].values()) == 700
