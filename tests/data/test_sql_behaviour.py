"""The SQLite data manager's rows as a user reads them back, whatever road the store takes to keep them: the same
values while freshly stored rows still wait beside the table and once the table holds them (after a read of every
row, or the database closed and opened again)."""

import itertools

import numpy as np
import pandas as pd
import pytest

from veltrane.data.common import Dataset, DMSchemaSqlite
from veltrane.data.sql import DataManagerSqlite


def rows(ids, shift=0.0, missing=(), target=None):
    """Rows of identifiers ``ids``: features ``id + 0.25 + shift`` (missing at the identifiers ``missing``) and
    ``2 * id + shift``; the target ``id % 3`` unless given."""
    ids = np.asarray(ids, dtype=np.int64)
    X = np.column_stack([ids + 0.25 + shift, ids * 2.0 + shift])
    X[np.isin(ids, list(missing)), 0] = np.nan
    y = ids % 3 if target is None else np.asarray(target)
    return Dataset(ind=ids, X=X, y=y)


def open_manager(path):
    return DataManagerSqlite(DMSchemaSqlite(db_file=str(path / "data.db")), working_directory=path)


@pytest.fixture(params=["integer", "real"])
def target_kind(request):
    return request.param


def make_manager(path, target_kind="integer"):
    """A manager whose first rows (identifier 0) make the target column one of integers or of reals."""
    m = open_manager(path)
    first = rows([0])
    m.init_from_dataset(first.ind, first.X, first.y if target_kind == "integer" else first.y + 0.5)
    m.commit()
    return m


_node_ids = itertools.count(1)


def store(m, *nodes, wait=False):
    """Store each of ``nodes`` as a node of its own, in order (queued, or each written before the next with
    ``wait``), and commit."""
    for k, node in zip(_node_ids, nodes):
        if wait:
            m.save_selected_samples(node, None, node_id=k)
        else:
            m.save_selected_samples_async(node, None, node_id=k)
    m.commit()


def held(m):
    """The manager as it is once its writes are committed (new rows may still wait beside the table)."""
    return m


def read_whole(m):
    """The manager after a read of every row, which the table answers whole."""
    m.get_by_index(None, as_df=True)
    return m


def reopened(m):
    """A new manager on the database file of ``m``, closed: its table holds every row stored."""
    m.close()
    return open_manager(m.working_directory)


STATES = {"held": held, "after a read of every row": read_whole, "reopened": reopened}


@pytest.fixture(params=list(STATES))
def state(request):
    return STATES[request.param]


def read(m, ids):
    return m.get_by_index(ids, as_df=True)


# ---------------------------------------------------------------------------------------------------------------------
# A float column that mixes present and missing cells


@pytest.mark.parametrize(
    "ids, want",
    [
        ([2, 3, 4], [2.25, np.nan, 4.25]),
        ([4, 3, 2], [2.25, np.nan, 4.25]),  # given in any order, read in identifier order
        ([3, 7, 12, 13], [np.nan, np.nan, 12.25, np.nan]),  # across two nodes, both with missing cells
        ([2, 4, 12], [2.25, 4.25, 12.25]),
    ],
)
def test_a_missing_cell_leaves_the_present_cells_read_with_it_as_they_were(tmp_path, state, ids, want):
    m = make_manager(tmp_path)
    store(m, rows(range(1, 10), missing=[3, 7]), rows(range(10, 15), missing=[13]))
    m = state(m)
    got = read(m, ids)
    assert got.index.tolist() == sorted(ids)
    np.testing.assert_array_equal(got["f0"].to_numpy(dtype=float), want)
    np.testing.assert_array_equal(got["f1"].to_numpy(dtype=float), 2.0 * np.sort(ids))
    m.close()


def test_a_read_whose_cells_of_a_column_are_all_missing_is_the_same_held_or_in_the_table(tmp_path):
    m = make_manager(tmp_path)
    store(m, rows(range(1, 10), missing=[3, 7]))
    before = read(m, [3, 7])
    after = read(reopened(m), [3, 7])
    pd.testing.assert_frame_equal(before, after)
    assert before["f0"].isna().all() and before["f1"].tolist() == [6.0, 14.0]


# ---------------------------------------------------------------------------------------------------------------------
# Integer and float values by the type of their column


@pytest.mark.parametrize(
    "given", [[2.5, 0.5, 1.5], [2, 0, 1], [-0.5, 3.0, 1e300]], ids=["fractions", "integers", "mixed"]
)
def test_a_target_reads_back_as_stored_by_the_type_of_its_column(tmp_path, state, target_kind, given):
    m = make_manager(tmp_path, target_kind)
    store(m, rows(range(10, 13), target=given))
    got = read(state(m), [10, 11, 12])["target"]
    np.testing.assert_array_equal(got.to_numpy(dtype=float), given)
    if target_kind == "real":
        assert got.dtype == np.float64
    m.close()


# ---------------------------------------------------------------------------------------------------------------------
# A row stored twice keeps its first values

# Nodes that overlap, each kept beside the table or written to it (its targets are not of the integer column's type)
TWICE = {
    "both of the column's type": (None, None),
    "the later one of another type": (None, 0.5),
    "the first one of another type": (0.5, None),
    "both of another type": (0.5, 0.5),
}


@pytest.mark.parametrize("first, later", TWICE.values(), ids=TWICE.keys())
@pytest.mark.parametrize("wait", [False, True], ids=["queued", "each written"])
def test_a_row_stored_twice_keeps_its_first_values(tmp_path, state, first, later, wait):
    m = make_manager(tmp_path)

    def node(ids, shift, extra):
        ids = np.asarray(ids)
        return rows(ids, shift=shift, target=None if extra is None else ids % 3 + extra)

    store(m, node(range(1, 10), 0.0, first), node(range(5, 15), 1000.0, later), wait=wait)
    got = read(state(m), list(range(1, 15)))
    ids = np.arange(1, 15)
    np.testing.assert_array_equal(got.index, ids)
    shift = np.where(ids < 10, 0.0, 1000.0)
    np.testing.assert_array_equal(got["f0"].to_numpy(dtype=float), ids + 0.25 + shift)
    np.testing.assert_array_equal(got["f1"].to_numpy(dtype=float), 2.0 * ids + shift)
    extra = np.where(ids < 10, first or 0.0, later or 0.0)
    np.testing.assert_array_equal(got["target"].to_numpy(dtype=float), ids % 3 + extra)
    m.close()


# ---------------------------------------------------------------------------------------------------------------------
# A dataset table made afresh


@pytest.mark.parametrize("before", [held, read_whole], ids=["rows held", "rows in the table"])
def test_a_dataset_table_made_afresh_holds_only_the_rows_stored_after(tmp_path, state, before):
    m = make_manager(tmp_path)
    store(m, rows(range(100, 140)), rows(range(140, 180)))
    m = before(m)
    empty = m.dataset_to_df(np.empty(0, np.int64), np.empty((0, 2)), np.empty(0, np.int64))
    m.create_table_from_df(m.table_name, empty, keys=m.index_col)
    assert len(read(m, [100, 150])) == 0
    store(m, rows(range(1, 6)))
    m = state(m)
    got = m.get_by_index(None, as_df=True)
    assert got.index.tolist() == [1, 2, 3, 4, 5]
    np.testing.assert_array_equal(got["f0"].to_numpy(dtype=float), np.arange(1, 6) + 0.25)
    assert len(read(m, [100, 150, 179])) == 0
    m.close()
