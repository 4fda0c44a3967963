"""The coreset tree: merge-reduce levels, coresets of levels and sequence ranges, rebuilds, state."""

import json
import mmap
import os
import resource

import numpy as np
import pytest

from veltrane.core.coreset import CoresetKMeans, CoresetLG
from veltrane.core.tree import _rows as rows_module
from veltrane.core.tree import _tree as tree_module
from veltrane.core.tree._members import IdRuns, PackedLabels
from veltrane.core.tree._tree import CoresetTree, _rows_with_ids
from veltrane.data.common import Dataset

from .conftest import MemoryManager

N, D = 1000, 5


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, D))
    y = (X[:, 0] + 0.3 * rng.normal(size=N) > 0).astype(int)
    y[17] = 2  # a class of one row
    return X, y


def make_tree(dm, **kw):
    params = dict(
        data_manager=dm,
        coreset_cls=CoresetLG,
        coreset_params={"training": {}},
        sample_params={"coreset_size": 40},
        chunk_size=100,
        is_classification=True,
        random_state=0,
    )
    params.update(kw)
    return CoresetTree(**params)


def feed(tree, X, y, bounds, seq=None):
    for a, b in bounds:
        tree.add_dataset(Dataset(np.arange(a, b), X[a:b], None if y is None else y[a:b]), seq=seq)


def build(tmp_path, data, splits=(((0, N),),), n_jobs=1, **kw):
    X, y = data
    dm = MemoryManager(working_directory=tmp_path)
    dm.n_jobs = n_jobs
    tree = make_tree(dm, **kw)
    for part in splits:
        feed(tree, X, y, part)
        tree.finish()
    return tree


def same_coresets(a, b, levels=4):
    for lv in range(levels):
        ca, cb = a.get_coreset(level=lv), b.get_coreset(level=lv)
        assert np.array_equal(ca["ind"], cb["ind"]), lv
        np.testing.assert_allclose(ca["w"], cb["w"])
        np.testing.assert_array_equal(ca["X"], cb["X"])


def test_merge_reduce_levels_and_weights(tmp_path, data, plain_leaves):
    tree = build(tmp_path, data)
    # 10 leaves of 100 rows, binary merges: heights 0..3 hold 10, 5, 2 and 1 nodes
    assert [len(lv) for lv in tree.levels] == [10, 5, 2, 1]
    assert tree.get_tree_sum_build_indexes() == [(3, 0), (1, 4)]
    for lv in range(5):
        c = tree.get_coreset(level=lv)
        assert c["X"].shape[0] == len(c["ind"]) == len(c["w"]) == len(c["y"])
        assert len(np.unique(c["ind"])) == len(c["ind"])
        # importance weights keep the total weight of the data (up to sampling noise)
        assert abs(c["w"].sum() - N) < 0.1 * N
    assert tree.get_coreset(level=0)["n_represents"] == {
        0: int((data[1] == 0).sum()),
        1: int((data[1] == 1).sum()),
        2: 1,
    }
    # the deepest level is the union of the leaves' coresets
    leaves = [tree.nodes[i] for i in tree._level_nodes(9)]
    assert all(r.height == 0 for r in leaves) and len(leaves) == 10


def test_every_class_in_every_node(tmp_path, data, plain_leaves):
    tree = build(tmp_path, data, sample_params={"coreset_size": 5})
    y = data[1]
    node = tree.nodes[tree.levels[0][0]]  # the leaf of row 17, the only row of class 2
    while node is not None:
        assert set(y[node.ind]) == {0, 1, 2}
        node = tree.nodes.get(node.parent)
    assert 2 in set(tree.get_coreset(level=0)["y"])


@pytest.mark.parametrize(
    "splits",
    [
        (((0, 330),), ((330, 770), (770, N))),  # partial builds, the first ending with a buffer
        (((0, 1),), ((1, N),)),
    ],
)
def test_partial_builds_equal_one_build(tmp_path, data, plain_leaves, splits):
    one = build(tmp_path / "one", data)
    parts = build(tmp_path / "parts", data, splits=splits)
    same_coresets(one, parts)


def test_worker_pool_equals_serial(tmp_path, data, plain_leaves):
    serial = build(tmp_path / "s", data)
    pooled = build(tmp_path / "p", data, n_jobs=4)
    same_coresets(serial, pooled)


def test_a_pooled_leaf_lets_its_chunk_go_before_merging_the_parents_it_completes(
    tmp_path, data, plain_leaves, monkeypatch
):
    # its slot is given back by then, and the next chunk starts beside the merges
    import threading

    current = threading.local()
    let_go = []
    real_add, real_make = CoresetTree._add_leaf, CoresetTree._make_parent

    def add_leaf(self, chunk_node, leaf_index):
        current.node = chunk_node
        try:
            return real_add(self, chunk_node, leaf_index)
        finally:
            current.node = None

    def make_parent(self, *args, **kwargs):
        node = getattr(current, "node", None)
        if node is not None:
            let_go.append(node.dset is None and not node.coresets)
        return real_make(self, *args, **kwargs)

    monkeypatch.setattr(CoresetTree, "_add_leaf", add_leaf)
    monkeypatch.setattr(CoresetTree, "_make_parent", make_parent)
    build(tmp_path, data, n_jobs=2)
    assert len(let_go) >= 5 and all(let_go)


def test_buffer_node_and_chunk_modes(tmp_path, data, plain_leaves):
    X, y = data
    tree = build(tmp_path, data, splits=(((0, 250),),))
    assert tree.buffer_id == "buffer" and len(tree.levels[0]) == 2
    assert tree.nodes["buffer"].n_represents == {0: int((y[200:250] == 0).sum()), 1: int((y[200:250] == 1).sum())}
    assert set(tree.get_coreset(level=0)["ind"]) <= set(range(250))
    # chunk size 0: every dataset is one leaf
    t0 = build(tmp_path / "z", data, splits=(((0, 70), (70, 300)),), chunk_size=0)
    assert len(t0.levels[0]) == 2 and t0.buffer_id is None
    # no chunk size: one coreset of every row (the buffer node)
    tn = build(tmp_path / "n", data, splits=(((0, 300),),), chunk_size=None)
    assert tn.levels == [] and tn.buffer_id == "buffer" and tn.nodes["buffer"].n_represents[0] > 0


def test_remove_rows_rebuilds_only_their_nodes(tmp_path, data, plain_leaves):
    tree = build(tmp_path, data)
    before = {nid: (rec.ind.copy(), rec.w.copy()) for nid, rec in tree.nodes.items()}
    leaf3 = tree.nodes[tree.levels[0][3]]
    gone = leaf3.ind[:3]
    tree.data_manager.remove(gone)
    affected = tree.affected_nodes(gone)
    assert affected == [leaf3.node_id]
    tree.rebuild_nodes(affected, drop_ids=gone)
    path = set()
    node = tree.nodes[leaf3.node_id]
    while node is not None:
        path.add(node.node_id)
        node = tree.nodes.get(node.parent)
    assert len(path) == 4
    for nid, (ind, w) in before.items():
        rec = tree.nodes[nid]
        if nid in path:
            assert not np.isin(gone, rec.ind).any()
        else:
            np.testing.assert_array_equal(rec.ind, ind)
            np.testing.assert_array_equal(rec.w, w)
    # the leaf keeps the share of the data it stands for
    assert tree.nodes[leaf3.node_id].sum_orig_weights == pytest.approx(100)
    assert not np.isin(gone, tree.get_coreset(level=0)["ind"]).any()


def test_update_targets_reach_the_coreset(tmp_path, data, plain_leaves):
    tree = build(tmp_path, data)
    leaf = tree.nodes[tree.levels[0][0]]
    ids = leaf.ind[:2]
    tree.data_manager.replace(ids, y=np.array([1, 1]))
    tree.rebuild_nodes(tree.affected_nodes(ids))
    c = tree.get_coreset(level=9)
    pos = np.flatnonzero(np.isin(c["ind"], ids))
    assert len(pos) and (c["y"][pos] == 1).all()


def _records(tree):
    return {
        (r.height, r.index): (np.asarray(r.ind).tolist(), np.asarray(r.w).tolist(), r.n_represents, r.sum_orig_weights)
        for r in tree.nodes.values()
    }


def _path(tree, leaf):
    """The leaf and its ancestors, lowest first."""
    node, path = leaf, []
    while node is not None:
        path.append(node)
        node = tree.nodes.get(node.parent)
    return path


def _change(tree, ids, y, change, changed):
    """Change rows ``ids`` (a removal, or labels flipped) and rebuild their nodes; ``changed``: the rows the update
    road is told of (None: every ancestor of a node whose selected rows changed is merged again)."""
    tree.data_manager.remove(ids) if change == "removal" else tree.data_manager.replace(ids, y=1 - y[ids])
    affected = tree.affected_nodes(ids)
    if change == "removal":
        tree._change_members(ids)
        tree.rebuild_nodes(affected, drop_ids=ids, changed_ids=changed)
    else:
        tree._change_members(ids, 1 - y[ids])
        tree.rebuild_nodes(affected, changed_ids=changed)


def _count_merges(monkeypatch):
    merges = []
    build_parent = tree_module.CoresetTree._build_parent
    monkeypatch.setattr(
        tree_module.CoresetTree,
        "_build_parent",
        lambda self, *a, **kw: merges.append(self) or build_parent(self, *a, **kw),
    )
    return merges


@pytest.mark.parametrize("change", ["label of a validation row", "label of a coreset row", "removal"])
def test_a_change_merges_only_the_ancestors_whose_inputs_changed_into_the_tree_a_full_rebuild_makes(
    tmp_path, data, plain_leaves, monkeypatch, change
):
    X, y = data
    trees = [build(tmp_path / name, data, chunk_sample_ratio=0.3) for name in ("skip", "full")]
    leaf = trees[0].nodes[trees[0].levels[0][2]]
    if change == "label of a validation row":  # stored for the leaf, not selected: its coreset keeps its rows
        ids = np.setdiff1d(leaf.sample_ind, leaf.ind)[:2]
    else:  # rows the top's draw holds, so every ancestor holds them (a parent draws from its children's rows)
        ids = np.intersect1d(leaf.ind, _path(trees[0], leaf)[-1].ind)[:2]
        assert len(ids) == 2
    merges = _count_merges(monkeypatch)
    for tree, changed in zip(trees, (ids, None)):
        _change(tree, ids, y, change, changed)
    assert _records(trees[0]) == _records(trees[1])
    skipped, full = merges.count(trees[0]), merges.count(trees[1])
    assert full == 3 and skipped == (0 if change == "label of a validation row" else full)


@pytest.mark.parametrize("change", ["label of a coreset row", "removal"])
def test_an_ancestor_that_holds_no_changed_row_keeps_its_rows_and_only_recounts(
    tmp_path, data, plain_leaves, monkeypatch, change
):
    # rows of the leaf's coreset its parent did not draw: the leaf is built again, its ancestors hold none of them
    X, y = data
    trees = [build(tmp_path / name, data, chunk_sample_ratio=0.3) for name in ("skip", "full")]
    leaf = trees[0].nodes[trees[0].levels[0][2]]
    ids = np.setdiff1d(leaf.ind, trees[0].nodes[leaf.parent].ind)[:2]
    before = [(np.asarray(r.ind).tolist(), np.asarray(r.w).tolist()) for r in _path(trees[0], leaf)[1:]]
    merges = _count_merges(monkeypatch)
    for tree, changed in zip(trees, (ids, None)):
        _change(tree, ids, y, change, changed)
    skip_path, full_path = (_path(t, t.nodes[t.levels[0][2]]) for t in trees)
    assert merges.count(trees[0]) == 0 and merges.count(trees[1]) == 3
    # the leaf as a full rebuild makes it; above it the rows drawn before the change, with the counts after it
    assert _records(trees[0])[(0, 2)] == _records(trees[1])[(0, 2)]
    assert [(np.asarray(r.ind).tolist(), np.asarray(r.w).tolist()) for r in skip_path[1:]] == before
    assert [(r.n_represents, r.sum_orig_weights) for r in skip_path] == [
        (r.n_represents, r.sum_orig_weights) for r in full_path
    ]
    assert not np.isin(ids, np.concatenate([r.ind for r in skip_path[1:]])).any()


def test_sequence_ranges(tmp_path, data, plain_leaves):
    X, y = data
    dm = MemoryManager(working_directory=tmp_path)
    tree = make_tree(dm, chunk_size=0)
    for k in range(8):  # eight leaves, sequence values 1..8
        feed(tree, X, y, [(k * 100, (k + 1) * 100)], seq=k + 1)
    tree.finish()
    assert tree._transform_seq_params(None, None) == (1, 8)
    assert tree._transform_seq_params(3, None) == (3, 8)
    c = tree.get_coreset(seq_from=3, seq_to=4)
    assert set(c["ind"]) <= set(range(200, 400)) and len(c["ind"])
    # rows 200..400 are exactly the parent (height 1, position 1): taken whole
    assert tree._seq_nodes(3, 4) == [tree.levels[1][1]]
    assert tree._seq_nodes(3, 4, level=3) == [tree.levels[0][2], tree.levels[0][3]]
    assert tree._seq_nodes(2, 5) == [tree.levels[0][1], tree.levels[1][1], tree.levels[0][4]]


def test_state_round_trip(tmp_path, data, plain_leaves):
    tree = build(tmp_path, data, splits=(((0, 950),),), chunk_sample_ratio=0.1)
    state = json.loads(json.dumps(tree.to_dict()))
    again = make_tree(tree.data_manager, chunk_sample_ratio=0.1).set_state(state)
    same_coresets(tree, again)
    assert all(len(r.sample_ind) == 10 for r in again.nodes.values() if r.height == 0 and not r.is_buffer)
    # the loaded tree goes on: the rest of the rows as in one build
    X, y = data
    feed(again, X, y, [(950, N)])
    again.finish()
    same_coresets(build(tmp_path / "one", data, chunk_sample_ratio=0.1), again)


BIGGEST, SMALLEST = int(np.iinfo(np.int64).max), int(np.iinfo(np.int64).min)


@pytest.mark.parametrize(
    "ids",
    [
        [],
        [5],
        list(range(10, 20)),
        [1, 2, 3, 7, 8, 10],
        [-3, -2, 0],
        [9, 3, 4, 5, 1],
        [0, 2, 4, 6, 8, 10],
        list(range(BIGGEST - 3, BIGGEST + 1)),
        [SMALLEST, SMALLEST + 1, -1, 3, BIGGEST],
    ],
)
@pytest.mark.parametrize(
    "asked",
    [[], [2, 3, 8, 9, 10, 11], [-4, -3, 0, 5, 19, 20], list(range(-5, 25)), [BIGGEST, BIGGEST - 2, SMALLEST, 3]],
)
def test_id_runs_agree_with_the_ids_they_stand_for(ids, asked):
    ids, asked = np.array(ids, dtype=np.int64), np.array(asked, dtype=np.int64)
    runs = IdRuns.from_ids(ids)
    want = np.unique(ids)
    np.testing.assert_array_equal(np.asarray(runs), want)
    assert len(runs) == len(want) and len(runs.starts) <= len(want)
    np.testing.assert_array_equal(runs.holds(asked), np.isin(asked, want))
    held = asked[np.isin(asked, want)]
    np.testing.assert_array_equal(runs.positions(held), np.searchsorted(want, held))
    left = runs.without(asked)
    np.testing.assert_array_equal(np.asarray(left), np.setdiff1d(want, asked))
    assert left == IdRuns.from_ids(np.setdiff1d(want, asked))  # no empty or touching runs left behind
    # saved as [start, stop) pairs, in JSON or flat in a binary file
    assert IdRuns.from_pairs(json.loads(json.dumps(runs.pairs().tolist()))) == runs
    assert IdRuns.from_pairs(runs.pairs().reshape(-1)) == runs


@pytest.mark.parametrize("pairs", [[[5, 3]], [[4, 4]], [[0, 5], [3, 8]], [[6, 9], [0, 2]], [1, 2, 3]])
def test_id_runs_refuse_saved_pairs_that_are_no_runs(pairs):
    with pytest.raises(ValueError, match="runs of row ids"):
        IdRuns.from_pairs(pairs)


@pytest.mark.parametrize(
    "labels",
    [
        np.array([1, 0, 0, 1, 1]),
        np.array([7]),
        np.array([], dtype=np.int64),
        np.array([2, 0, 1, 2, 2, 1, 0]),
        np.arange(300)[::-1],
        np.array([True, False, True]),
        np.array(["b", "a", "c", "a"]),
        np.array(["b", "a", "a", "b"], dtype=object),
        np.array([1.5, -0.0, 1.5, 2.0]),
        np.array([-3, -1, -3], dtype=np.int8),
        np.array([2**63 + 5, 7, 7], dtype=np.uint64),
        np.array([5, 2**40, 5]),
    ],
)
def test_packed_labels_give_back_every_label_and_count(labels):
    packed = PackedLabels(labels)
    back = np.asarray(packed)
    assert len(packed) == len(labels) and back.dtype.kind == labels.dtype.kind
    np.testing.assert_array_equal(back, labels)
    distinct = list(dict.fromkeys(labels.tolist()))
    assert packed.packed.nbytes <= (len(labels) * max(1, int(np.ceil(np.log2(max(len(distinct), 1))))) + 7) // 8
    got = dict(zip(*(a.tolist() for a in packed.counts())))
    assert got == {k: labels.tolist().count(k) for k in distinct}


@pytest.mark.parametrize(
    "labels",
    [
        np.array([1, 0, 0, 1, 1]),
        np.array([7]),
        np.array([2, 0, 1, 2, 2, 1, 0]),
        np.array([True, False, True]),
        np.array([-3, -1, -3], dtype=np.int8),
        np.array([5, 2**40, 5]),
        np.arange(300)[::-1],
    ],
)
def test_packed_labels_from_a_coresets_codes_are_those_of_the_labels(labels):
    classes, codes = np.unique(labels, return_inverse=True)
    got, want = PackedLabels.from_codes(classes, codes), PackedLabels(labels)
    assert (got.n, got.bits, got.classes.dtype) == (want.n, want.bits, want.classes.dtype)
    np.testing.assert_array_equal(got.classes, want.classes)
    np.testing.assert_array_equal(got.packed, want.packed)


@pytest.mark.parametrize(
    "labels, keep",
    [
        (np.array([1, 0, 0, 1, 1]), [0, 2, 3]),  # every label left
        (np.array([1, 0, 0, 1, 1]), [1, 2]),  # a label gone: two classes become one
        (np.array([2, 0, 1, 2, 2, 1, 0]), [0, 3, 4, 6]),  # the middle label gone: the codes close up
        (np.array(["z", "x", "y", "x"]), [0, 2]),
        (np.array([-3, -1, -3], dtype=np.int8), []),  # every row gone
        (np.arange(300)[::-1], np.arange(0, 300, 7)),  # codes of many bits
    ],
)
def test_packed_labels_of_the_rows_kept_are_those_of_their_labels(labels, keep):
    packed = PackedLabels(labels)
    mask = np.zeros(len(labels), bool)
    mask[np.asarray(keep, dtype=np.intp)] = True
    got, want = packed.kept(mask), PackedLabels(labels[mask])
    assert (got.n, got.bits, got.classes.dtype) == (want.n, want.bits, want.classes.dtype)
    np.testing.assert_array_equal(got.classes, want.classes)
    np.testing.assert_array_equal(got.packed, want.packed)
    np.testing.assert_array_equal(np.asarray(got), labels[mask])


@pytest.mark.parametrize(
    "labels, packed",
    [
        ([1, 0, 0, 1, 1, 0, 1, 1, 1], [0b10011011, 0b10000000]),  # one bit a row, the first row in the high bit
        ([True, False, True], [0b10100000]),
        ([12, 10, 11], [0b01001000]),  # codes 2, 0, 1 in two bits each, low bit first
        (["z", "x", "y"], [0b01001000]),
    ],
)
def test_packed_labels_keep_their_saved_bit_layout(labels, packed):
    np.testing.assert_array_equal(PackedLabels(np.array(labels)).packed, np.array(packed, dtype=np.uint8))


def test_a_chunk_of_consecutive_ids_is_one_run_with_labels_in_bits(tmp_path, data, plain_leaves):
    tree = build(tmp_path, data)
    for nid in tree._leaf_ids():
        rec = tree.nodes[nid]
        assert len(rec.members.starts) == 1 and len(rec.members) == 100
        assert rec.member_y.packed.nbytes <= 100 * 2 // 8 + 1  # two bits a row for up to four labels


def test_the_managers_map_of_stored_ids_shares_the_leaf_records_ids(tmp_path, data, plain_leaves):
    tree = build(tmp_path, data)  # leaves store their coreset rows only: the ids the record holds
    for nid in tree._leaf_ids():
        rec = tree.nodes[nid]
        assert tree.data_manager._node_index[nid] is rec._ind


@pytest.mark.parametrize("every, n_calls", [(1, 11), (4, 3)])  # ten leaves: each one, or the 4th and 8th; and the end
def test_handing_freed_memory_back_leaves_the_coresets_as_they_were(
    tmp_path, data, plain_leaves, monkeypatch, every, n_calls
):
    kept = build(tmp_path / "kept", data)
    calls, release = [], tree_module.release_free_memory
    monkeypatch.setattr(tree_module, "TRIM_FROM_LEAVES", 0)
    monkeypatch.setattr(tree_module, "TRIM_EVERY", every)
    monkeypatch.setattr(tree_module, "release_free_memory", lambda: calls.append(release()))
    same_coresets(build(tmp_path / "trimmed", data), kept)
    assert len(calls) == n_calls


def _object_cells(obj, seen=None):
    """Ids of the cells of every object array reachable from ``obj`` (through the tree's own objects, dicts,
    lists and tuples)."""
    seen = set() if seen is None else seen
    if id(obj) in seen:
        return set()
    seen.add(id(obj))
    if isinstance(obj, np.ndarray):
        return {id(v) for v in obj.ravel()} if obj.dtype == object else set()
    if isinstance(obj, dict):
        obj = list(obj.values())
    elif hasattr(obj, "__dict__") and type(obj).__module__.startswith("veltrane.core.tree"):
        obj = list(vars(obj).values())
    if isinstance(obj, (list, tuple)):
        return set().union(*[_object_cells(v, seen) for v in obj]) if obj else set()
    return set()


@pytest.mark.parametrize(
    "splits",
    [
        (((0, N),),),  # ten leaves: nodes of two levels wait for a sibling, the top one for a parent never made
        (((0, 530),), ((530, N),)),  # a leaf waits for its sibling across two builds
    ],
)
def test_a_built_tree_keeps_none_of_the_chunks_boxed_numbers(tmp_path, data, plain_leaves, splits):
    """Rows kept in memory after a build (in the tree and in the blocks their nodes wrote them into) hold numbers
    boxed anew, not the cells of the chunks: a few of those, scattered over the chunks' memory, held all of it."""
    X, y = data
    boxed = X.astype(object)
    tree = build(tmp_path, (boxed, y), splits=splits)
    assert tree._blocks and tree._rows
    assert not _object_cells(tree) & {id(v) for v in boxed.ravel()}
    copied = build(tmp_path / "numbers", data, splits=splits)  # the same coresets as from the numbers
    for lv in range(3):
        np.testing.assert_array_equal(tree.get_coreset(level=lv)["X"].astype(float), copied.get_coreset(level=lv)["X"])


@pytest.mark.parametrize("first_id, id_type", [(0, np.int32), (2**31 - 50, np.int64)])
def test_parents_keep_ids_in_four_bytes_while_they_fit_and_read_their_rows_back(
    tmp_path, data, plain_leaves, first_id, id_type
):
    X, y = data
    dm = MemoryManager(working_directory=tmp_path)
    tree = make_tree(dm)
    for a in range(0, N, 100):
        tree.add_dataset(Dataset(np.arange(a, a + 100) + first_id, X[a : a + 100], y[a : a + 100]))
    tree.finish()
    parents = [r for r in tree.nodes.values() if r.height > 0]
    assert parents and all(r.ind.dtype == id_type for r in parents)
    assert all(tree.nodes[i].ind.dtype == np.int64 for i in tree._leaf_ids())
    head = tree.get_coreset(level=0)
    for rec in parents:  # rows not in memory come back from the manager by the record's ids
        kept = tree._rows.pop(rec.node_id, None)
        rows = tree.node_rows(rec.node_id)
        assert np.array_equal(np.asarray(rows.ind), rec.ind)
        if kept is not None:
            np.testing.assert_array_equal(rows.X, kept.X)
    tree._sum_cache = None
    again = tree.get_coreset(level=0)
    assert np.array_equal(again["ind"], head["ind"]) and again["ind"].dtype == np.int64
    np.testing.assert_array_equal(again["w"], head["w"])


def test_labels_and_removals_beyond_the_narrow_type_and_across_runs(tmp_path, data, plain_leaves):
    # rows fed in an order of their own: a leaf's ids are scattered, and its labels must follow its ids
    X, y = data
    order = np.random.default_rng(5).permutation(N)
    dm = MemoryManager(working_directory=tmp_path)
    tree = make_tree(dm)
    for a in range(0, N, 100):
        tree.add_dataset(Dataset(order[a : a + 100], X[order[a : a + 100]], y[order[a : a + 100]]))
    tree.finish()
    y = y.copy()
    relabel = order[5:300:7]
    y[relabel] = 300  # a label that does not fit the leaves' one-byte labels
    tree.update_rows(relabel, y=np.full(len(relabel), 300))
    gone = order[::3]
    tree.remove_rows(gone)
    left = np.setdiff1d(np.arange(N), gone)
    labels, n = np.unique(y[left], return_counts=True)
    assert tree.get_coreset(level=9)["n_represents"] == dict(zip(labels.tolist(), n.tolist()))
    for nid in tree._leaf_ids():
        rec = tree.nodes[nid]
        np.testing.assert_array_equal(np.asarray(rec.member_y), y[np.asarray(rec.members)])
    assert list(tree.unknown_ids(np.array([gone[0], left[0]]))) == [gone[0]]


def test_the_rows_a_tree_knows_follow_new_leaves_removals_and_an_undo(tmp_path, data, plain_leaves):
    """The leaves' spans of ids are looked at once for a change's check and the change itself: a look taken before
    a new leaf, a removal or an undo never answers for the tree after it."""
    X, y = data
    tree = build(tmp_path, data, splits=(((0, 500),),))
    assert list(tree.unknown_ids(np.array([550, 10]))) == [550]
    feed(tree, X, y, ((500, N),))
    tree.finish()
    assert tree.unknown_ids(np.array([550, 10])).size == 0
    before = tree.snapshot()
    tree.remove_rows(np.array([10, 550]))
    assert list(tree.unknown_ids(np.array([550, 10, 11]))) == [550, 10]
    assert list(tree.known_ids(np.array([550, 10, 11]))) == [11]
    tree.restore(before)
    assert tree.unknown_ids(np.array([550, 10])).size == 0


@pytest.mark.parametrize("removals", [[[10], [50]], [[10], [11], [99]], [[0], [99]], [[98], [10, 11], [50]]])
def test_removals_one_after_another_in_one_leaf_find_the_leaf_each_time(tmp_path, data, plain_leaves, removals):
    """Each removal splits the leaf's run of ids: the next one finds the leaf by the span of every run, the last
    run's end included."""
    X, y = data
    tree = build(tmp_path, data)
    gone = []
    for ids in removals:
        assert tree.unknown_ids(np.array(ids)).size == 0, (gone, ids)
        tree.data_manager.remove(ids)
        tree.remove_rows(ids)
        gone += ids
    leaf = tree.nodes[tree.levels[0][0]]  # rows 0-99
    np.testing.assert_array_equal(np.asarray(leaf.members), np.setdiff1d(np.arange(100), gone))
    np.testing.assert_array_equal(tree.unknown_ids(np.array(gone + [60])), gone)
    left = np.setdiff1d(np.arange(N), gone)
    labels, n = np.unique(y[left], return_counts=True)
    assert tree.get_coreset(level=9)["n_represents"] == dict(zip(labels.tolist(), n.tolist()))


def test_leaves_know_their_rows_and_keep_them_through_a_save(tmp_path, data, plain_leaves):
    X, y = data
    tree = build(tmp_path, data, splits=(((0, 950),),))
    leaves = [tree.nodes[i] for i in tree._leaf_ids() if not tree.nodes[i].is_buffer]
    np.testing.assert_array_equal(np.sort(np.concatenate([np.asarray(r.members) for r in leaves])), np.arange(900))
    for r in leaves:
        np.testing.assert_array_equal(np.asarray(r.member_y), y[np.asarray(r.members)])
    again = make_tree(tree.data_manager).set_state(json.loads(json.dumps(tree.to_dict())))
    assert again.get_coreset(level=9)["n_represents"] == tree.get_coreset(level=9)["n_represents"]
    assert list(again.unknown_ids(np.array([0, 949, 950, -1]))) == [950, -1]
    for r in leaves:
        assert again.nodes[r.node_id].members == r.members


@pytest.mark.parametrize("purposes", [("training",), ("training", "cleaning")])
@pytest.mark.parametrize("ids", ["ascending", "shuffled"])
def test_leaves_store_the_datas_own_rows_and_weights(tmp_path, data, plain_leaves, purposes, ids):
    # whether a leaf reuses its selected rows or takes them again, what it stores is the data as given: the row's
    # features, label and own weight (not its coreset weight)
    X, y = data
    order = np.arange(len(X)) if ids == "ascending" else np.random.default_rng(1).permutation(len(X))
    w = np.linspace(1.0, 2.0, len(X))
    dm = MemoryManager(working_directory=tmp_path)
    tree = make_tree(dm, coreset_params={p: {} for p in purposes})
    for a in range(0, 1000, 100):
        tree.add_dataset(Dataset(order[a : a + 100], X[a : a + 100], y[a : a + 100], w[a : a + 100]))
    tree.finish()
    at = np.argsort(order)
    for i, row in dm.rows.items():
        np.testing.assert_array_equal(row.X[0], X[at[i]])
        assert row.y[0] == y[at[i]] and row.sample_weight[0] == w[at[i]]
    assert set(dm.rows) >= set(np.concatenate([tree.nodes[i].ind for i in tree._leaf_ids()]).tolist())


def test_cleaning_candidates_and_seen(tmp_path, data, plain_leaves):
    tree = build(tmp_path, data, coreset_params={"training": {}, "cleaning": {"algorithm": "lightweight"}})
    ids, sens, labels = tree.cleaning_candidates()
    assert len(ids) == 10 * 40 and (np.diff(sens) <= 0).all() and len(labels) == len(ids)
    tree.seen = ids[:5]
    ids2, _, _ = tree.cleaning_candidates(ignore=ids[5:7])
    assert not np.isin(ids[:7], ids2).any()


@pytest.mark.parametrize(
    "purposes, kept", [(("training",), False), (("cleaning",), True), (("training", "cleaning"), True)]
)
def test_cleaning_candidates_only_for_a_tree_that_serves_cleaning(tmp_path, data, plain_leaves, purposes, kept):
    tree = build(tmp_path, data, coreset_params={p: {} for p in purposes})
    ids, _, _ = tree.cleaning_candidates()
    assert len(ids) == (10 * 40 if kept else 0)
    # a leaf stores its coreset rows, plus its candidates only when it keeps them
    stored = set(tree.data_manager.rows)
    coreset_rows = set(np.concatenate([tree.nodes[i].ind for i in tree._leaf_ids()]).tolist())
    assert (stored == coreset_rows) is not kept and stored == coreset_rows | set(ids.tolist())


def test_unsupervised_tree_and_node_hooks(tmp_path, data, plain_leaves):
    X, _ = data
    dm = MemoryManager(working_directory=tmp_path)
    seen = []
    tree = CoresetTree(
        data_manager=dm,
        coreset_cls=CoresetKMeans,
        coreset_params={"training": {"k": 3}},
        sample_params={"coreset_size": 30},
        chunk_size=200,
        random_state=1,
        node_train_function=lambda X, y, w, k: (len(X), k),
        node_train_function_params={"k": 3},
        node_metadata_func=lambda rows, ind, names: seen.append(len(ind)) or {"n": len(ind)},
    )
    tree.add_dataset(Dataset(np.arange(N), X))
    tree.finish()
    c = tree.get_coreset(level=1)
    assert c["y"] is None and c["n_represents"] == N
    assert all(r.model[1] == 3 and r.metadata == {"n": len(r.ind)} for r in tree.nodes.values())
    assert len(seen) == len(tree.nodes)


@pytest.mark.parametrize(
    "kw, message",
    [
        ({"leaf_factor": 1}, "leaf_factor"),
        ({"chunk_sample_ratio": 1.5}, "chunk_sample_ratio"),
        ({"coreset_params": {}}, "purpose"),
    ],
)
def test_bad_parameters(tmp_path, kw, message):
    with pytest.raises(ValueError, match=message):
        make_tree(MemoryManager(working_directory=tmp_path), **kw)


def test_empty_tree_refuses_coreset(tmp_path):
    with pytest.raises(ValueError, match="empty"):
        make_tree(MemoryManager(working_directory=tmp_path)).get_coreset()


class _Failing(CoresetLG):
    def sensitivity(self, X, y=None, w=None, **kwargs):
        raise RuntimeError("sensitivity failed")


def test_worker_errors_reach_the_build(tmp_path, data, plain_leaves):
    X, y = data
    dm = MemoryManager(working_directory=tmp_path)
    dm.n_jobs = 2
    tree = make_tree(dm, coreset_cls=_Failing)
    feed(tree, X, y, [(0, 300)])
    with pytest.raises(RuntimeError, match="sensitivity failed"):
        tree.finish()


@pytest.mark.parametrize("coreset_cls, labelled", [(CoresetLG, True), (CoresetKMeans, False)])
def test_parents_score_the_joined_rows(tmp_path, data, plain_leaves, monkeypatch, coreset_cls, labelled):
    built = []
    real = plain_leaves.build
    weight = lambda d: len(d.ind) if d.sample_weight is None else np.asarray(d.sample_weight).sum()  # noqa: E731
    monkeypatch.setattr(plain_leaves, "build", lambda node: built.append(weight(node.dset)) or real(node))
    X, y = data
    tree = build(tmp_path, (X, y if labelled else None), coreset_cls=coreset_cls, is_classification=labelled)
    c = tree.get_coreset(level=0)
    # 10 leaves, 8 parents and the sum build, each scored on its rows' weights: every node stands for its rows
    np.testing.assert_allclose(sorted(built), [100] * 10 + [200] * 5 + [400] * 2 + [800, N])
    # 40 distinct rows (and the row of a class too rare for its share); every node keeps its children's weight
    assert 40 <= len(c["ind"]) <= 41 and abs(c["w"].sum() - N) < 1e-6 * N


def test_a_saved_tree_with_kept_scores_loads(tmp_path, data, plain_leaves):
    """Trees saved when nodes kept per-row scores ("rho") load and grow on."""
    X, y = data
    tree = build(tmp_path, data, splits=(((0, 300),),))
    state = json.loads(json.dumps(tree.to_dict()))
    for node in state["nodes"]:
        node["rho"] = [0.01] * len(node["ind"])
    again = make_tree(tree.data_manager).set_state(state)
    feed(again, X, y, [(300, 400)])
    again.finish()
    assert [len(lv) for lv in again.levels] == [4, 2, 1] and again.get_coreset(level=0)["w"].sum() == pytest.approx(400)


@pytest.mark.parametrize("coreset_cls, labelled", [(CoresetLG, True), (CoresetKMeans, False)])
def test_a_size_means_distinct_rows_and_weights_keep_the_count(tmp_path, data, plain_leaves, coreset_cls, labelled):
    X, y = data
    tree = build(
        tmp_path,
        (X, y if labelled else None),
        coreset_cls=coreset_cls,
        is_classification=labelled,
        splits=(((0, 950),),),
    )
    for rec in tree.nodes.values():
        assert abs(len(np.unique(rec.ind)) - 40) <= 2, rec.node_id  # S +- 5% distinct rows per node
        represented = sum(rec.n_represents.values()) if labelled else rec.n_represents
        assert rec.w.sum() == pytest.approx(represented)  # the total weight is the represented row count
    top = tree.get_coreset(level=0)
    assert abs(len(np.unique(top["ind"])) - 40) <= 2 and len(np.unique(top["ind"])) == len(top["ind"])
    assert top["w"].sum() == pytest.approx(950)


def test_head_shares_follow_the_data(tmp_path, data, plain_leaves):
    """A big head and a small buffer: each gets the share of the level-0 coreset its rows' mass calls for, not
    half of it each."""
    X, _ = data
    shares = []
    for seed in range(5):
        tree = build(
            tmp_path / str(seed),
            (X, None),
            coreset_cls=CoresetKMeans,
            is_classification=False,
            chunk_size=400,
            splits=(((0, 900),),),
            random_state=seed,
        )
        assert [len(lv) for lv in tree.levels] == [2, 1] and tree.nodes["buffer"].n_represents == 100
        c = tree.get_coreset(level=0)
        shares.append(np.mean(c["ind"] >= 800))
    # the buffer holds 1/9 of the rows (and of the mass: the rows are alike)
    assert np.mean(shares) == pytest.approx(1 / 9, abs=0.05)


@pytest.mark.parametrize(
    "ind, wanted",
    [
        (np.arange(10, 30), np.array([11, 12, 20, 29])),  # ascending ids: one merge pass
        (np.array([1, 4, 6, 9, 12]), np.array([0, 4, 5, 9, 13])),  # both ascending, with unknown ids around them
        (np.arange(10, 30), np.array([29, 11, 11, 5, 40])),  # unordered, repeated and unknown ids
        (np.array([5, 3, 9, 3, 7]), np.array([3, 7])),  # ids out of order, one of them twice: every row of it
        (np.arange(5, dtype=np.uint32), np.array([1, 4])),  # ids of another integer type
        (np.array([4]), np.array([4])),
        (np.arange(6), np.empty(0, np.int64)),
    ],
)
def test_rows_with_ids_are_those_isin_finds(ind, wanted):
    got = _rows_with_ids(ind, wanted)
    np.testing.assert_array_equal(got, np.flatnonzero(np.isin(ind, wanted)))
    assert got.dtype == np.intp


SHORT_LEAVES = (((0, 30), (30, 60), (60, 90), (90, 300), (300, N)),)  # leaves of fewer rows than the coreset size


@pytest.mark.parametrize(
    "n_jobs, splits, chunk_size, leaf_factor, slot_rows, in_place",
    [
        (1, (((0, N),),), 100, 2, None, "all"),  # a parent reads its children's rows where they are
        (4, (((0, N),),), 100, 2, None, "all"),  # siblings built on different workers write into one block
        (1, (((0, N),),), 100, 2, "mapped", "all"),  # blocks in mappings, written again once nothing reads them
        (4, (((0, N),),), 50, 2, "mapped", "all"),
        (1, (((0, 530),), ((530, N),)), 100, 2, "mapped", "all"),
        (1, (((0, 530),), ((530, N),)), 100, 2, None, "all"),  # a leaf waits for its sibling across two builds
        (1, SHORT_LEAVES, 0, 2, None, "all"),  # children of fewer rows than a slot holds
        (1, (((0, N),),), 100, 3, None, "all"),  # three siblings, each written after the one before it
        (4, (((0, N),),), 50, 3, None, "any"),  # three siblings built in any order: side by side or copied
        (1, SHORT_LEAVES, 0, 2, 30, "some"),  # a child of more rows than its slot holds: its parent copies
    ],
)
def test_parents_join_their_childrens_rows_as_a_copy_would(
    tmp_path, data, plain_leaves, monkeypatch, n_jobs, splits, chunk_size, leaf_factor, slot_rows, in_place
):
    if slot_rows == "mapped":
        monkeypatch.setattr(rows_module, "HUGE_PAGE_ARRAY_BYTES", 1)
        monkeypatch.setattr(rows_module, "KEPT_BLOCK_MAPPINGS", 3)
    elif slot_rows is not None:
        init = rows_module._JoinBlock.__init__
        monkeypatch.setattr(
            rows_module._JoinBlock, "__init__", lambda self, n, _, memory=None: init(self, n, slot_rows, memory)
        )
    shared = []
    union_rows = CoresetTree._union_rows

    def spy(self, node_ids, block=None, merge=False):
        parts = [self._rows.get(i) for i in node_ids]
        out = union_rows(self, node_ids, block, merge)
        if block is not None:
            shared.append(all(np.shares_memory(out.X, p.X) and np.shares_memory(out.ind, p.ind) for p in parts))
        return out

    monkeypatch.setattr(CoresetTree, "_union_rows", spy)
    joined = build(tmp_path / "j", data, splits=splits, n_jobs=n_jobs, chunk_size=chunk_size, leaf_factor=leaf_factor)
    assert shared and {"all": all(shared), "some": any(shared) and not all(shared), "any": True}[in_place]
    # the same build with every node's rows taken into arrays of their own, joined by copying
    monkeypatch.setattr(
        rows_module._JoinBlock, "rows_at", lambda self, slot, dset, pos, w: CoresetTree._rows_at(dset, pos, w)
    )
    copied = build(tmp_path / "c", data, splits=splits, chunk_size=chunk_size, leaf_factor=leaf_factor)
    same_coresets(joined, copied)
    for rows in joined._rows.values():  # rows kept in memory are the stored rows of their ids
        stored = joined.data_manager.get_by_index(rows.ind)
        np.testing.assert_array_equal(stored.X[_positions_of(stored.ind, rows.ind)], rows.X)


def _positions_of(ind, wanted):
    return np.argsort(ind)[np.searchsorted(np.sort(ind), wanted)]


@pytest.mark.parametrize(
    "parts",
    [
        [np.arange(12.0).reshape(4, 3), np.arange(6.0).reshape(2, 3)],
        [np.arange(5, dtype=np.int64), np.empty(0, np.int64), np.arange(3, dtype=np.int64)],
        [np.array([True, False]), np.array([True])],
        [np.arange(4, dtype=np.int32), np.arange(2, dtype=np.int64)],  # types that differ: numpy's join decides
        [np.arange(4.0, dtype=np.float32).reshape(2, 2), np.arange(4.0).reshape(2, 2)],
    ],
)
def test_mapped_join_equals_numpys(monkeypatch, parts):
    monkeypatch.setattr(rows_module, "HUGE_PAGE_ARRAY_BYTES", 1)  # every joined array in a mapping of its own
    got = rows_module._concat(parts, "X", mapped=True)
    want = np.concatenate(parts)
    assert got.dtype == want.dtype and got.flags.writeable and got.flags.c_contiguous
    np.testing.assert_array_equal(got, want)


def test_merge_head_keeps_the_level_0_coreset_for_the_next_call(tmp_path, data, plain_leaves, monkeypatch):
    lazy = build(tmp_path / "l", data)
    eager = build(tmp_path / "e", data)
    eager.merge_head()
    merged_node = CoresetTree._merged_node
    merges = []
    monkeypatch.setattr(CoresetTree, "_merged_node", lambda *a, **k: merges.append(1) or merged_node(*a, **k))
    same_coresets(lazy, eager, levels=1)
    assert len(merges) == 1  # the lazy tree merged its head, the eager one read what it kept


def test_merge_head_that_fails_leaves_the_error_to_the_call_that_asks(tmp_path, data, plain_leaves, monkeypatch):
    tree = build(tmp_path, data)

    def fail(*a, **k):
        raise RuntimeError("merge failed")

    monkeypatch.setattr(CoresetTree, "_merged_node", fail)
    tree.merge_head()
    with pytest.raises(RuntimeError, match="merge failed"):
        tree.get_coreset(level=0)


def test_block_memory_is_written_again_only_once_nothing_reads_it(monkeypatch):
    monkeypatch.setattr(rows_module, "HUGE_PAGE_ARRAY_BYTES", 64)
    memory = rows_module._BlockMemory(kept=2)
    first = memory.empty((4, 4), np.float64)
    first[:] = 1.0
    kept_view = first[1:3, ::2]  # rows a node still reads (a parent's union, the writer's queue)
    del first
    second = memory.empty((4, 4), np.float64)
    assert not np.shares_memory(second, kept_view)
    second[:] = 2.0
    assert (kept_view == 1.0).all()
    as_ints = memory.empty((32,), np.int16)  # another size: never the memory of another one
    assert not np.shares_memory(as_ints, kept_view) and not np.shares_memory(as_ints, second)
    del kept_view
    third = memory.empty((2, 8), np.float64)  # the first one's memory: nothing reads it any more
    assert third.shape == (2, 8) and third.flags.writeable and third.flags.c_contiguous
    assert len(memory._roots) == 3 and memory._roots[-1] is third.base
    del second, as_ints, third
    memory.empty((8, 8), np.float64)  # a new size: the oldest unused mappings go beyond the two kept
    assert len(memory._roots) == 2
    small = memory.empty((2, 2), np.float64)  # below the mapping size: plain memory
    assert small.base is None


def test_block_memory_lends_the_front_of_a_larger_free_mapping_to_rows_of_a_merge(monkeypatch):
    monkeypatch.setattr(rows_module, "HUGE_PAGE_ARRAY_BYTES", 64)
    memory = rows_module._BlockMemory(kept=4)
    large, larger, busy = (memory.empty((n, 4), np.float64) for n in (16, 8, 8))
    roots = [id(r) for r in memory._roots]  # (a reference would keep them in use)
    large[:] = 1.0
    del large, larger
    union = memory.empty((6, 4), np.float64, within=True)  # the smallest free mapping that holds it, at its front
    assert id(union.base) == roots[1] and union.shape == (6, 4) and union.flags.c_contiguous
    assert union.ctypes.data == union.base.ctypes.data
    other = memory.empty((6, 4), np.float64, within=True)  # the next free one: not the one in use
    assert id(other.base) == roots[0] and (other == 1.0).all() and not np.shares_memory(other, busy)
    third = memory.empty((6, 4), np.float64, within=True)  # none free: a mapping of its own size
    assert third.base.nbytes == 6 * 4 * 8 and id(third.base) not in roots
    exact = memory.empty((6, 4), np.float64)  # without ``within``: the same size only
    assert exact.base.nbytes == 6 * 4 * 8 and not np.shares_memory(exact, third)


def _advice_taken():
    m = mmap.mmap(-1, mmap.PAGESIZE)
    try:
        m.madvise(rows_module._POPULATE_WRITE, 0, mmap.PAGESIZE)
        return True
    except (AttributeError, OSError, TypeError):
        return False
    finally:
        m.close()


@pytest.mark.skipif(not hasattr(resource, "RUSAGE_THREAD"), reason="no thread fault counts on this platform")
def test_block_memory_backs_the_fresh_rows_of_a_block_with_pages_before_they_are_written():
    if not _advice_taken():
        pytest.skip("the system backs no range of a mapping with pages in one call")
    memory = rows_module._BlockMemory()
    block = memory.empty((1 << 16, 16), np.float64)  # 8 MB, pages not written yet
    rows = block[1000:20000]
    memory.before_write(rows)
    before = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
    rows[:] = 3.0
    faults = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - before
    assert faults < 10, faults  # ~2,400 pages written, each in place already
    assert (block[1000:20000] == 3.0).all()


@pytest.mark.parametrize(
    "writes, asked",
    [
        ([(100, 200)], [(100, 200)]),  # fresh bytes: all of them
        ([(100, 200), (100, 200)], [(100, 200)]),  # written again: nothing more
        ([(100, 200), (150, 250)], [(100, 200), (200, 250)]),  # overlapping: only the bytes beyond
        ([(100, 200), (200, 300), (50, 120)], [(100, 200), (200, 300), (50, 100)]),  # side by side, then before
        ([(100, 200), (400, 450), (120, 180)], [(100, 200), (400, 450)]),  # apart: the larger span is remembered
    ],
)
def test_block_memory_backs_each_byte_with_pages_once(monkeypatch, writes, asked):
    monkeypatch.setattr(rows_module, "HUGE_PAGE_ARRAY_BYTES", 64)
    calls = []
    monkeypatch.setattr(rows_module, "_populate", lambda root, lo, hi: calls.append((lo, hi)) if hi > lo else None)
    memory = rows_module._BlockMemory()
    block = memory.empty((512,), np.uint8)
    for lo, hi in writes:
        memory.before_write(block[lo:hi])
    memory.before_write(np.empty(64, np.uint8))  # other memory: nothing asked
    assert calls == asked


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
@pytest.mark.parametrize("huge, min_bytes", [(1, None), (1 << 22, 1)], ids=["joined rows", "leaf buffer block"])
def test_mapped_rows_stay_the_processs_own_after_a_fork(monkeypatch, huge, min_bytes):
    monkeypatch.setattr(rows_module, "HUGE_PAGE_ARRAY_BYTES", huge)
    rows = rows_module._mapped_empty((4, 2), np.float64, min_bytes=min_bytes)
    assert rows.base is not None  # a view of its mapping, not memory of numpy's own
    rows[:] = 1.0
    pid = os.fork()
    if pid == 0:  # the child writes its copy and leaves at once
        rows[:] = 2.0
        os._exit(0)
    os.waitpid(pid, 0)
    assert (rows == 1.0).all()


@pytest.mark.parametrize(
    "X, expected",
    [
        (np.ones((3, 2)), True),
        (np.array([[1.0, np.nan]]), False),
        (np.array([[-np.inf, 1.0]]), False),
        (np.full((2, 2), 1e308), True),  # the sum overflows; every value is finite
        (np.array([[np.inf, -np.inf]]), False),
        (np.arange(4).reshape(2, 2), True),
    ],
)
def test_all_finite(X, expected):
    assert rows_module._all_finite(X) is expected


def test_a_restored_snapshot_has_each_record_as_it_was_then(tmp_path, data, plain_leaves):
    # snapshots one after another (partial builds whose writes are pending): each restores its own records, the
    # fields a record had when it was taken, whatever changed after it; a record added after it is gone
    X, y = data
    tree = build(tmp_path, data, splits=(((0, 400),),))
    leaf = tree.levels[0][0]

    def fields():
        return {nid: (rec.parent, rec.sum_orig_weights, np.asarray(rec.w).tolist()) for nid, rec in tree.nodes.items()}

    first, first_fields = tree.snapshot(), fields()
    tree.nodes[leaf].sum_orig_weights = -1.0
    tree.nodes[leaf].w = np.zeros(len(tree.nodes[leaf].w))
    second, second_fields = tree.snapshot(), fields()
    tree.nodes[leaf].sum_orig_weights = -2.0
    feed(tree, X, y, ((400, 600),))
    tree.finish()
    assert len(tree.nodes) > len(first_fields)
    tree.restore(second)
    assert fields() == second_fields
    tree.restore(first)
    assert fields() == first_fields
    same_coresets(tree, build(tmp_path / "again", data, splits=(((0, 400),),)))


@pytest.mark.parametrize("leaf_factor", [2, 3])
def test_the_heads_and_the_rows_held_follow_a_stream_and_its_changes(tmp_path, data, plain_leaves, leaf_factor):
    X, y = data
    tree = make_tree(MemoryManager(working_directory=tmp_path), leaf_factor=leaf_factor, chunk_size=60)

    def unmerged():
        return sorted((r.height, r.index) for r in tree.nodes.values() if r.parent is None and not r.is_buffer)

    for a in range(0, N, 130):  # batches that end inside leaves: a buffer after most calls
        feed(tree, X, y, [(a, min(a + 130, N))])
        tree.finish()
        assert sorted((r.height, r.index) for r in tree.heads()) == unmerged()
        assert tree.rows_held() == min(a + 130, N)
    gone = np.arange(0, N, 7)
    tree.remove_rows(gone)
    tree.update_rows(np.arange(3, N, 11), y=1 - y[3::11])
    assert sorted((r.height, r.index) for r in tree.heads()) == unmerged()
    assert tree.rows_held() == N - len(gone)


@pytest.mark.parametrize("change", ["remove", "update"])
def test_a_change_reads_the_rows_of_a_leaf_it_rebuilds_once(tmp_path, data, plain_leaves, monkeypatch, change):
    """The rows of a rebuilt leaf serve its parent's merge as they are: the change reads them from the data manager
    once, for the leaf, and its parents' merges read only the rows of the nodes beside it."""
    tree = build(tmp_path, data)
    tree.release_kept_rows()  # as a service that lives on: every node's rows are in the data manager
    dm = tree.data_manager
    reads = []
    real = dm.get_by_index

    def counting(indices, *args, **kwargs):
        reads.append(set(np.asarray(indices).tolist()))
        return real(indices, *args, **kwargs)

    monkeypatch.setattr(dm, "get_by_index", counting)
    ids = np.concatenate([tree.nodes[tree.levels[0][i]].ind[:2] for i in (0, 3, 6)])
    touched = tree.affected_nodes(ids)
    if change == "remove":
        tree.remove_rows(ids)
    else:
        tree.update_rows(ids, y=1 - data[1][ids])
    leaves = [set(tree.nodes[nid].stored_ids().tolist()) for nid in touched]
    assert len(leaves) == 3 and all(rows <= reads[0] for rows in leaves)
    assert not [k for k, read in enumerate(reads[1:]) for rows in leaves if rows <= read]


def test_an_ancestor_merges_again_only_where_it_holds_a_changed_row(tmp_path, data, plain_leaves):
    tree = build(tmp_path, data)
    leaf = tree.nodes[tree.levels[0][2]]
    parent = tree.nodes[leaf.parent]
    out_of_parent = np.setdiff1d(leaf.ind, parent.ind)[:1]  # in the leaf's coreset only
    in_parent = np.intersect1d(leaf.ind, parent.ind)[:1]
    before = {nid: (rec.ind.copy(), rec.w.copy(), sum(rec.n_represents.values())) for nid, rec in tree.nodes.items()}

    tree.remove_rows(out_of_parent)
    assert out_of_parent[0] not in tree.nodes[leaf.node_id].ind
    kept = tree.nodes[parent.node_id]  # holds no removed row: it keeps its rows and counts one row fewer
    np.testing.assert_array_equal(kept.ind, before[parent.node_id][0])
    np.testing.assert_array_equal(kept.w, before[parent.node_id][1])
    assert sum(kept.n_represents.values()) == before[parent.node_id][2] - 1
    assert tree.rows_held() == N - 1

    tree.remove_rows(in_parent)
    node = tree.nodes[parent.node_id]
    while node is not None:  # every node that held it merged again without it
        assert in_parent[0] not in node.ind
        node = tree.nodes.get(node.parent)
    assert tree.rows_held() == N - 2


def _ids_ascending(n):
    return np.arange(n) * 3 + 7


def _ids_unordered(n):
    return np.random.default_rng(5).permutation(n) + 100


def _ids_one_twice(n):
    ids = np.arange(n) + 100
    ids[1::2] = ids[::2][: len(ids[1::2])]  # every id stands for two rows side by side
    return ids


@pytest.mark.parametrize("make_ids", [_ids_ascending, _ids_unordered, _ids_one_twice])
@pytest.mark.parametrize("hooks", [{}, {"node_train_function": lambda X, y, w: None}])
def test_a_leaf_hands_over_every_row_of_its_stored_ids_as_its_chunk_holds_them(
    tmp_path, data, plain_leaves, monkeypatch, make_ids, hooks
):
    X, y = data
    ids = make_ids(N)
    handed = {}
    real_save = MemoryManager.save_selected_samples_async

    def save(self, dataset, indices, node_id, **kw):
        handed[node_id] = dataset
        return real_save(self, dataset, indices, node_id, **kw)

    monkeypatch.setattr(MemoryManager, "save_selected_samples_async", save)
    dm = MemoryManager(working_directory=tmp_path)
    tree = make_tree(dm, **hooks)
    tree.add_dataset(Dataset(ids, X, y))
    tree.finish()
    leaves = tree._leaf_ids()
    assert len(leaves) == 10 and set(handed) == set(leaves)
    for nid in leaves:
        chunk = slice(int(tree.nodes[nid].index) * 100, int(tree.nodes[nid].index) * 100 + 100)
        at = np.flatnonzero(np.isin(ids[chunk], tree.nodes[nid].stored_ids()))
        rows = handed[nid]
        np.testing.assert_array_equal(rows.ind, ids[chunk][at])
        np.testing.assert_array_equal(rows.X, X[chunk][at])
        np.testing.assert_array_equal(rows.y, y[chunk][at])


_GRID = np.arange(60, dtype=np.float64).reshape(12, 5)


@pytest.mark.parametrize(
    "value, pos",
    [
        (_GRID, np.array([0, 3, 3, 11])),  # rows repeated
        (_GRID, np.array([-1, 2, -12])),  # counted from the end, as indexing counts them
        (_GRID, np.array([5, 1], dtype=np.uint32)),
        (_GRID, np.empty(0, np.intp)),
        (np.asfortranarray(_GRID), np.array([4, 0])),  # columns of a frame
        (_GRID[:, 1:3], np.array([2, 7])),  # a view with gaps between its rows
        (np.array(["a", "bc", "d"]), np.array([2, 0])),
        (np.array([1, "x", None], dtype=object), np.array([1, 2])),
        (_GRID, [1, 4]),
    ],
)
def test_taken_rows_are_those_indexing_gives(value, pos):
    got = rows_module._take(value, pos)
    want = value[pos]
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("pos", [np.array([0, 12]), np.array([-13])])
def test_taking_a_row_past_the_end_is_refused(pos):
    with pytest.raises(IndexError):
        rows_module._take(_GRID, pos)


@pytest.mark.parametrize("seed", [0, 7, 2**32 - 1, 2**32, 2**63 - 1])
@pytest.mark.parametrize("node", [(1, 0, 0), (3, 9, 1), (2, 2**33 + 5, 0)])
def test_a_node_draws_the_stream_its_seed_list_seeds(seed, node):
    height, index, salt = node
    tree = make_tree(MemoryManager(), random_state=seed)
    want = np.random.default_rng([seed, height + 1, index, salt])
    got = tree._rng(height, index, salt)
    np.testing.assert_array_equal(got.random(4), want.random(4))
    assert got.integers(2**62) == want.integers(2**62)


def test_seed_words_refuse_a_negative_value():
    with pytest.raises(ValueError, match="non-negative"):
        tree_module._seed_words(0, -1)
