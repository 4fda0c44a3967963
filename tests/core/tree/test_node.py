"""Node records: what a record keeps of its weights and ids, and that it reads, saves and loads them as it was
given them (weights as float64, ids in their own type); a leaf's ids are kept once for the record and the data
manager's map of its rows."""

import json

import numpy as np
import pytest

from veltrane.core.tree._node import TreeNode, _IdGaps, sampled_weights
from veltrane.data.common import Dataset

from . import test_tree
from .conftest import MemoryManager
from .test_tree import N, build, make_tree, same_coresets

data = test_tree.data  # the rows of the tree tests


def test_sampled_nodes_keep_four_byte_weights_and_read_float64(tmp_path, data, plain_leaves):
    tree = build(tmp_path, data)
    for rec in tree.nodes.values():  # every node sampled: 100 rows and more for 40
        assert rec._w.dtype == np.float32 and rec._w.nbytes == 4 * len(rec.ind), rec.node_id
        assert rec.w.dtype == np.float64 and np.array_equal(rec.w, rec._w)
    # the rows a node hands on carry its record's weights: a level read back from the records weighs as built
    top = tree.get_coreset(level=0)
    assert top["w"].dtype == np.float64 and abs(top["w"].sum() - N) < 1e-6 * N


def test_weights_given_with_the_rows_are_kept_exactly(tmp_path, data, plain_leaves):
    """A leaf of fewer rows than the coreset size keeps its rows' own weights: digits float32 lacks stay."""
    X, y = data
    tree = make_tree(build(tmp_path, data, splits=()).data_manager)
    given = np.linspace(0.1, 3.3, 30)
    tree.add_dataset(Dataset(np.arange(30), X[:30], y[:30], given))
    tree.finish()
    (rec,) = tree.nodes.values()
    assert rec.w.dtype == np.float64 and np.array_equal(np.sort(rec.w), np.sort(given))


def test_a_saved_tree_loads_the_same_weights_compactly(tmp_path, data, plain_leaves):
    tree = build(tmp_path, data)
    state = json.loads(json.dumps(tree.to_dict()))
    again = make_tree(tree.data_manager).set_state(state)
    for node_id, rec in tree.nodes.items():
        loaded = again.nodes[node_id]
        assert np.array_equal(loaded.w, rec.w) and loaded._w.dtype == rec._w.dtype, node_id


@pytest.mark.parametrize(
    "w, kept",
    [
        ([0.1, 2.5, 1e6], np.float32),
        ([0.0, 3.0], np.float32),
        ([1e-40, 2.0], np.float64),  # below float32's normal numbers: would lose most of its digits
        ([1e39, 2.0], np.float64),  # beyond float32's range
        ([-1e39, 2.0], np.float64),
        ([float(np.nextafter(np.float64(np.finfo(np.float32).max), np.inf)), 2.0], np.float64),  # float32 rounds it
        ([-1e-40, 2.0], np.float64),
        ([np.nan, 2.0], np.float64),
        ([-0.0, -2.5, float(np.finfo(np.float32).max)], np.float32),
        ([float(np.finfo(np.float32).tiny), 1.0], np.float32),
        ([], np.float32),
    ],
)
def test_sampled_weights_round_only_where_float32_keeps_every_weight(w, kept):
    out = sampled_weights(np.array(w, dtype=np.float64))
    assert out.dtype == np.float64
    rec = TreeNode("n", 0, 0, ind=np.arange(len(w)), w=out)
    assert rec._w.dtype == kept and np.array_equal(rec.w, out, equal_nan=True)
    if kept == np.float64:
        assert np.array_equal(out, w, equal_nan=True)
    else:
        np.testing.assert_allclose(out, w, rtol=2**-24)
    # the form a sampled record is handed: the float32 array itself where rounded, the same values either way
    narrow = sampled_weights(np.array(w, dtype=np.float64), narrow=True)
    assert narrow.dtype == kept and np.array_equal(narrow, out, equal_nan=True)


@pytest.mark.parametrize(
    "ids, gap_type",
    [
        (np.array([3, 7, 300, 301], np.int32), np.uint16),
        (np.array([2**40, 2**40 + 5, 2**40 + 9], np.int64), np.uint8),
        (np.array([0, 2**20], np.int32), None),  # a gap of four bytes: no smaller than the ids
        (np.array([5, 3, 9], np.int32), None),  # not ascending
        (np.array([4, 4, 9], np.int32), None),  # an id twice
        (np.array([9], np.int32), None),
    ],
)
def test_a_parent_keeps_ascending_ids_as_gaps_and_reads_them_back(ids, gap_type):
    rec = TreeNode("p", 1, 0, ind=ids.copy(), w=np.ones(len(ids)), children=["a", "b"])
    rec.keep_ids_compact()
    assert rec.ind.dtype == ids.dtype and np.array_equal(rec.ind, ids)
    kept = getattr(rec._ind, "gaps", rec._ind)
    assert kept.dtype == (gap_type or ids.dtype)
    again = TreeNode.from_dict(json.loads(json.dumps(rec.to_dict(arrays=lambda a: a.tolist()))))
    assert np.array_equal(again.ind, ids) and again.ind.dtype == ids.dtype


@pytest.mark.parametrize(
    "ids, read_type, gap_type",
    [
        (np.array([3, 7, 300, 301], np.int64), np.int32, np.uint16),  # narrowed, the gaps kept as they are
        (np.array([-(2**31), -(2**31) + 200], np.int64), np.int32, np.uint8),  # the lowest int32 id
        (np.array([2**31 - 300, 2**31 - 1], np.int64), np.int32, np.uint16),  # the highest int32 id
        (np.array([2**31 - 300, 2**31], np.int64), np.int64, np.uint16),  # one past it: stays int64
        (np.array([0, 2**20, 2**21], np.int64), np.int32, None),  # four-byte gaps no smaller than int32 ids: an array
        (np.array([2**40, 2**40 + 2**20], np.int64), np.int64, np.uint32),
    ],
)
def test_a_parent_narrows_ids_kept_as_gaps_as_it_narrows_an_array(ids, read_type, gap_type):
    rec = TreeNode("p", 1, 0, ind=ids.copy(), w=np.ones(len(ids)), children=["a", "b"])
    before = rec._ind
    rec.keep_ids_compact()
    assert rec.ind.dtype == read_type and np.array_equal(rec.ind, ids)
    kept = getattr(rec._ind, "gaps", rec._ind)
    assert isinstance(rec._ind, _IdGaps) == (gap_type is not None)
    assert kept.dtype == (gap_type or read_type)
    assert before.ids().dtype == np.int64  # the form the record held before is not changed in place
    rec.keep_ids_compact()  # once compact, it stays so
    assert rec.ind.dtype == read_type and np.array_equal(rec.ind, ids)


def _leaf_ids_kept_once(tree, X, first_id, shared):
    """Every leaf's ids: one object for its record and the manager's map where ``shared``, as gaps of one byte
    where they ascend; they read back as int64 and name the leaf's own rows."""
    dm = tree.data_manager
    for nid in tree._leaf_ids():
        rec, held = tree.nodes[nid], dm._node_index[nid]
        assert (held is rec._ind) == shared, nid
        ids = rec.ind
        assert ids.dtype == np.int64 and np.asarray(held).dtype == np.int64
        np.testing.assert_array_equal(np.asarray(held), rec.stored_ids())
        if ids[-1] > ids[0]:
            assert isinstance(rec._ind, _IdGaps) and rec._ind.gaps.dtype == np.uint8, nid
            assert isinstance(held, _IdGaps) and held.gaps.dtype == np.uint8, nid
        else:  # descending ids stay the one array
            assert isinstance(rec._ind, np.ndarray) and np.array_equal(rec._ind, np.sort(ids)[::-1])
        tree._rows.pop(nid, None)
        rows = tree.node_rows(nid)  # read back from the manager by the kept ids: the leaf's own rows
        at = np.searchsorted(np.asarray(rows.ind), ids) if ids[-1] > ids[0] else None
        np.testing.assert_array_equal(np.asarray(rows.ind) if at is None else np.asarray(rows.ind)[at], ids)
        np.testing.assert_array_equal(rows.X if at is None else rows.X[at], X[ids - first_id])


@pytest.mark.parametrize(
    "kw, first_id, step, shared",
    [
        ({}, 0, 1, True),  # a leaf stores its selected rows alone: the map holds the record's own gaps
        ({}, 2**40, 1, True),  # ids beyond four bytes: still one byte a gap
        ({}, 0, -1, True),  # ids that descend stay an array, the one array for both
        ({"chunk_sample_ratio": 0.1}, 0, 1, False),  # rows kept for validation stored too: the map's own gaps
        ({"coreset_params": {"training": {}, "cleaning": {}}}, 0, 1, False),  # and cleaning candidates
    ],
)
def test_a_leafs_record_and_the_managers_map_keep_its_ids_in_one_compact_form(
    tmp_path, data, plain_leaves, kw, first_id, step, shared
):
    X, y = data
    tree = make_tree(MemoryManager(working_directory=tmp_path), **kw)
    for a in range(0, N, 100):
        ids = np.arange(a, a + 100)[::step]
        tree.add_dataset(Dataset(ids + first_id, X[ids], y[ids]))
    tree.finish()
    _leaf_ids_kept_once(tree, X, first_id, shared)
    # the coreset's ids name the rows it reads
    head = tree.get_coreset(level=0)
    assert head["ind"].dtype == np.int64 and np.isin(head["ind"] - first_id, np.arange(N)).all()
    np.testing.assert_array_equal(head["X"], X[head["ind"] - first_id])


def test_saved_tree_and_node_map_hold_plain_ids_and_load_compact_again(tmp_path, data, plain_leaves):
    X, _ = data
    tree = build(tmp_path, data)
    state = json.loads(json.dumps(tree.to_dict()))
    params = json.loads(json.dumps(tree.data_manager.save(str(tmp_path / "saved"))))
    for node in state["nodes"]:  # the saved form: plain lists of ids, as before
        rec = tree.nodes[node["node_id"]]
        assert node["ind"] == rec.ind.tolist()
        if not rec.children:
            assert params["node_index"][node["node_id"]] == rec.ind.tolist()
    dm = MemoryManager.load(params, working_directory=tmp_path / "new", load_dir=str(tmp_path / "saved"))
    dm.rows = tree.data_manager.rows
    again = make_tree(dm).set_state(state)
    for node_id, rec in tree.nodes.items():
        loaded = again.nodes[node_id]
        assert isinstance(loaded._ind, _IdGaps) and loaded.ind.dtype == rec.ind.dtype, node_id
        np.testing.assert_array_equal(loaded.ind, rec.ind)
    _leaf_ids_kept_once(again, X, 0, shared=True)  # the loaded map holds the loaded records' ids again
    same_coresets(tree, again)
    for nid in again._leaf_ids():
        again._rows.pop(nid, None)
        rows = again.node_rows(nid)
        np.testing.assert_array_equal(rows.X, X[again.nodes[nid].ind])
