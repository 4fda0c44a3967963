"""Node records: what a record keeps of its weights, and that it reads, saves and loads them as float64."""

import json

import numpy as np
import pytest

from veltrane.core.tree._node import TreeNode, sampled_weights
from veltrane.data.common import Dataset

from . import test_tree
from .test_tree import N, build, make_tree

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


@pytest.mark.parametrize("w, kept", [
    ([0.1, 2.5, 1e6], np.float32),
    ([0.0, 3.0], np.float32),
    ([1e-40, 2.0], np.float64),  # below float32's normal numbers: would lose most of its digits
    ([1e39, 2.0], np.float64),  # beyond float32's range
    ([], np.float32),
])
def test_sampled_weights_round_only_where_float32_keeps_every_weight(w, kept):
    out = sampled_weights(np.array(w, dtype=np.float64))
    assert out.dtype == np.float64
    rec = TreeNode("n", 0, 0, ind=np.arange(len(w)), w=out)
    assert rec._w.dtype == kept and np.array_equal(rec.w, out)
    if kept == np.float64:
        assert np.array_equal(out, w)
    else:
        np.testing.assert_allclose(out, w, rtol=2 ** -24)


@pytest.mark.parametrize("ids, gap_type", [
    (np.array([3, 7, 300, 301], np.int32), np.uint16),
    (np.array([2**40, 2**40 + 5, 2**40 + 9], np.int64), np.uint8),
    (np.array([0, 2**20], np.int32), None),  # a gap of four bytes: no smaller than the ids
    (np.array([5, 3, 9], np.int32), None),  # not ascending
    (np.array([4, 4, 9], np.int32), None),  # an id twice
    (np.array([9], np.int32), None),
])
def test_a_parent_keeps_ascending_ids_as_gaps_and_reads_them_back(ids, gap_type):
    rec = TreeNode("p", 1, 0, ind=ids.copy(), w=np.ones(len(ids)), children=["a", "b"])
    rec.keep_ids_compact()
    assert rec.ind.dtype == ids.dtype and np.array_equal(rec.ind, ids)
    kept = getattr(rec._ind, "gaps", rec._ind)
    assert kept.dtype == (gap_type or ids.dtype)
    again = TreeNode.from_dict(json.loads(json.dumps(rec.to_dict(arrays=lambda a: a.tolist()))))
    assert np.array_equal(again.ind, ids) and again.ind.dtype == ids.dtype
