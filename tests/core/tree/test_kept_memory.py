"""What a tree keeps in memory once built: record arrays in the process's temporary file (read back the same, space
reused only where nothing reads it), head rows and draw buffers let go at a build's end and read back or grown again
with the same results."""

import copy
import multiprocessing
import os
import pickle
import threading

import numpy as np
import pytest

from veltrane.core import array_ops
from veltrane.core._sampling import _release_draw_buffers
from veltrane.core.tree import _on_disk
from veltrane.core.tree._members import PackedLabels
from veltrane.core.tree._node import TreeNode
from veltrane.core.tree._on_disk import OnDisk, _SampleFile

from . import test_tree
from .test_tree import build, feed, make_tree, same_coresets

data = test_tree.data  # the rows of the tree tests


@pytest.fixture
def spill_all(monkeypatch):
    """Every record array of a byte or more kept in the temporary file (the tests' nodes are small)."""
    monkeypatch.setattr(_on_disk, "SPILL_FROM_BYTES", 1)


def test_records_kept_on_disk_read_save_and_coreset_as_in_memory(tmp_path, data, plain_leaves, monkeypatch):
    monkeypatch.setattr(_on_disk, "SPILL_FROM_BYTES", 1 << 40)
    in_memory = build(tmp_path / "a", data, splits=(((0, 650),), ((650, 1000),)))
    monkeypatch.setattr(_on_disk, "SPILL_FROM_BYTES", 1)
    on_disk = build(tmp_path / "b", data, splits=(((0, 650),), ((650, 1000),)))
    by_place = {(r.height, r.index, r.is_buffer): r for r in in_memory.nodes.values()}
    assert len(by_place) == len(on_disk.nodes)
    for nid, rec in on_disk.nodes.items():
        assert isinstance(rec._w, OnDisk) and isinstance(rec._ind.gaps, OnDisk), nid
        kept = by_place[rec.height, rec.index, rec.is_buffer]
        assert np.array_equal(rec.w, kept.w) and rec.w.dtype == kept.w.dtype == np.float64, nid
        assert np.array_equal(rec.ind, kept.ind) and rec.ind.dtype == kept.ind.dtype, nid
        if not rec.children:  # the data manager's map names the leaf's rows with the record's own object
            assert on_disk.data_manager._node_index[nid] is rec._ind
    same_coresets(on_disk, in_memory)
    saved = [on_disk.nodes[n].to_dict(arrays=lambda a: np.asarray(a).tolist()) for n in on_disk.nodes]
    kept = [
        by_place[r.height, r.index, r.is_buffer].to_dict(arrays=lambda a: np.asarray(a).tolist())
        for r in on_disk.nodes.values()
    ]
    for a, b in zip(saved, kept):
        assert {k: v for k, v in a.items() if k not in ("node_id", "children", "parent")} == {
            k: v for k, v in b.items() if k not in ("node_id", "children", "parent")
        }


def test_the_file_reuses_space_only_of_arrays_let_go_and_not_read_by_a_fork(spill_all):
    f = _SampleFile()
    a, b = f.put(np.arange(3000, dtype=np.int64)), f.put(np.full(10, 7.5, np.float32))
    where_a = a.offset
    del a
    c = f.put(np.arange(2000, 5000, dtype=np.int64))  # as many pages as the array let go: its space
    assert c.offset == where_a
    np.testing.assert_array_equal(np.asarray(b), np.full(10, 7.5, np.float32))
    np.testing.assert_array_equal(np.asarray(c), np.arange(2000, 5000))
    f.forked()  # a child now reads b and c from the file: their space is never written again
    where_c = c.offset
    del c
    d = f.put(np.arange(3000, dtype=np.int64))
    assert d.offset != where_c and d.offset >= where_c
    np.testing.assert_array_equal(np.asarray(b), np.full(10, 7.5, np.float32))
    del b, d  # a child may still read them: the file keeps them
    assert os.fstat(f._fd).st_size > 0
    f.close()


def test_a_forked_child_reads_its_records_while_the_parent_writes_anew(spill_all):
    if "fork" not in multiprocessing.get_all_start_methods():
        pytest.skip("no fork on this system")
    recs = [TreeNode(str(k), 0, k, ind=np.arange(k, k + 3000, 2), w=np.full(1500, k + 0.5)) for k in range(4)]
    ctx = multiprocessing.get_context("fork")
    go = ctx.Event()
    mine, theirs = ctx.Pipe()

    def child():
        go.wait(60)  # the parent let two arrays go and wrote others meanwhile
        own = TreeNode("c", 0, 0, ind=np.arange(0, 9000, 3), w=np.full(3000, 9.0))
        theirs.send(
            all(
                np.array_equal(r.ind, np.arange(k, k + 3000, 2)) and np.array_equal(r.w, np.full(1500, k + 0.5))
                for k, r in enumerate(recs)
            )
            and np.array_equal(own.w, np.full(3000, 9.0))
        )

    proc = ctx.Process(target=child)
    proc.start()
    del recs[:2]
    fresh = [TreeNode(str(k), 0, k, ind=np.arange(5, 3005, 2), w=np.full(1500, -1.0)) for k in range(4)]
    go.set()
    assert mine.poll(60) and mine.recv()
    proc.join(30)
    np.testing.assert_array_equal(fresh[0].w, np.full(1500, -1.0))
    np.testing.assert_array_equal(recs[0].w, np.full(1500, 2.5))


def test_the_file_is_emptied_once_nothing_is_named_in_it(spill_all):
    f = _SampleFile()
    kept = [f.put(np.arange(k, 5000 + k, dtype=np.int64)) for k in range(3)]
    assert os.fstat(f._fd).st_size >= 3 * 40_000
    kept.pop(0)
    assert os.fstat(f._fd).st_size >= 3 * 40_000  # two arrays still named
    np.testing.assert_array_equal(np.asarray(kept[1]), np.arange(2, 5002))
    kept.clear()
    assert os.fstat(f._fd).st_size == 0
    again = f.put(np.arange(5000, dtype=np.int64))
    assert again.offset == 0
    np.testing.assert_array_equal(np.asarray(again), np.arange(5000))
    del again
    f.close()


@pytest.mark.parametrize(
    "labels",
    [
        np.array([0, 1, 1, 0, 1] * 40),
        np.array([3, -2, 7, 3, 3, 9, -2] * 30, np.int16),
        np.array(["b", "a", "c", "a"] * 50, dtype=object),
    ],
)
def test_a_leafs_packed_labels_on_disk_read_and_count_the_same(spill_all, labels):
    packed = PackedLabels(labels)
    assert isinstance(packed.packed, OnDisk)
    np.testing.assert_array_equal(packed.values(), labels)
    classes, counts = packed.counts()
    want_classes, want_counts = np.unique(labels, return_counts=True)
    np.testing.assert_array_equal(classes, want_classes)
    np.testing.assert_array_equal(counts, want_counts)


def test_arrays_stay_in_memory_where_the_file_cannot_be_written(spill_all, monkeypatch):
    def full(*args):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(_on_disk.os, "pwrite", full)
    rec = TreeNode("n", 0, 0, ind=np.arange(0, 300, 3), w=np.linspace(1.0, 2.0, 100))
    assert isinstance(rec._w, np.ndarray) and isinstance(rec._ind.gaps, np.ndarray)
    np.testing.assert_array_equal(rec.ind, np.arange(0, 300, 3))
    np.testing.assert_array_equal(rec.w, np.linspace(1.0, 2.0, 100))


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, lambda r: pickle.loads(pickle.dumps(r))])
def test_a_copied_record_reads_what_the_original_reads(spill_all, copier):
    rec = TreeNode("n", 1, 0, ind=np.array([9, 4, 2], np.int64), w=np.array([0.5, 1.5, 2.5]), children=["a"])
    again = copier(rec)
    del rec  # its arrays' space may be written again: the copy keeps reading its own values
    _on_disk._sample_file().put(np.zeros(3))
    np.testing.assert_array_equal(again.ind, [9, 4, 2])
    np.testing.assert_array_equal(again.w, [0.5, 1.5, 2.5])


def test_head_rows_let_go_are_read_back_for_the_next_merges(tmp_path, data, plain_leaves):
    """A tree whose heads let their rows go (a full build's end) merges the next rows as one that kept them."""
    X, y = data
    kept, let_go = (
        build(tmp_path / "a", data, splits=(((0, 650),),)),
        build(tmp_path / "b", data, splits=(((0, 650),),)),
    )
    let_go.release_kept_rows()
    assert set(let_go._rows) <= {let_go.buffer_id} and not let_go._blocks
    for tree in (kept, let_go):
        feed(tree, X, y, ((650, 1000),))
        tree.finish()
    same_coresets(let_go, kept)


def test_the_level0_coreset_merged_at_a_builds_end_reads_the_same_twice(tmp_path, data, plain_leaves):
    tree = build(tmp_path, data)
    assert len(tree.get_tree_sum_build_indexes()) > 1  # the level-0 coreset is the heads merged
    fresh = make_tree(tree.data_manager).set_state(tree.to_dict())
    tree.merge_head()
    assert not tree._rows and not tree._blocks
    first, again, loaded = tree.get_coreset(level=0), tree.get_coreset(level=0), fresh.get_coreset(level=0)
    for name in ("ind", "X", "y", "w"):
        for other in (again, loaded):
            np.testing.assert_array_equal(first[name], other[name], err_msg=name)
            assert np.asarray(first[name]).dtype == np.asarray(other[name]).dtype, name
    assert first["n_represents"] == again["n_represents"]


def test_draw_buffers_let_go_while_other_threads_draw_leave_their_draws_whole():
    rng = np.random.default_rng(5)
    s, w = rng.random(20_000), rng.random(20_000) + 0.5

    def draw(seed):
        rows, weights, _ = array_ops.draw_distinct(s, w, None, 500, 0.1, np.random.default_rng(seed))
        return rows, weights

    want = [draw(seed) for seed in range(24)]
    got, stop = {}, threading.Event()

    def releaser():
        while not stop.is_set():
            _release_draw_buffers()

    def worker(seeds):
        for seed in seeds:
            got[seed] = draw(seed)

    threads = [threading.Thread(target=worker, args=(range(k, 24, 3),)) for k in range(3)]
    side = threading.Thread(target=releaser)
    side.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    side.join()
    for seed, (rows, weights) in enumerate(want):
        np.testing.assert_array_equal(got[seed][0], rows)
        np.testing.assert_array_equal(got[seed][1], weights)


def _arrays_kept(value, depth=0):
    """The numpy arrays an object keeps in memory: itself, or those its slots name (a few levels down)."""
    if isinstance(value, np.ndarray):
        yield value
    elif depth < 3 and not isinstance(value, (str, bytes, dict, list, tuple)):
        for name in getattr(type(value), "__slots__", ()):
            yield from _arrays_kept(getattr(value, name, None), depth + 1)


@pytest.mark.parametrize(
    "purposes",
    [
        {},
        {"coreset_params": {"training": {}, "cleaning": {}}, "chunk_sample_ratio": 0.9},
    ],
    ids=["training", "cleaning and validation"],
)
def test_a_tree_s_records_keep_no_array_of_a_kilobyte_in_memory(tmp_path, data, plain_leaves, purposes):
    """Weights and ids of coresets of a few hundred rows, a leaf's labels, its cleaning candidates (ids, scores,
    labels) and its validation sample lie in the file or are compact at the default sizes: what a record keeps in
    memory is its objects, whatever its coreset's size."""
    tree = build(tmp_path, data, chunk_size=500, sample_params={"coreset_size": 300}, **purposes)
    big = []
    for rec in tree.nodes.values():
        for name, value in rec.__dict__.items():
            big += [(rec.node_id, name, a.nbytes) for a in _arrays_kept(value) if a.nbytes >= 1024]
    leaves = [tree.nodes[nid] for nid in tree._leaf_ids()]
    assert len(tree.nodes) >= 3 and not big
    if purposes:  # the leaves hold what the test is about
        assert all(len(r.cl_ind) == 300 and len(r.sample_ind) == 450 for r in leaves)


@pytest.fixture(params=["int", "text"])
def labelled(request, data):
    """The tree tests' rows with their labels as integers or as texts."""
    X, y = data
    return X, (y if request.param == "int" else np.array(["no", "yes", "rare"], dtype=object)[y])


def _cleaning_and_samples(tree):
    ids, sens, labels = tree.cleaning_candidates()
    samples = [tree.nodes[nid].sample_ind for nid in tree._leaf_ids()]
    return ids, sens, labels, samples


def _same_cleaning_and_samples(a, b, types=True):
    """``a`` and ``b`` name the same candidates, scores, labels and samples; with ``types``, in the same types."""
    for got, want in zip(_cleaning_and_samples(a), _cleaning_and_samples(b)):
        if isinstance(want, list):
            assert len(got) == len(want)
            for g, w in zip(got, want):
                np.testing.assert_array_equal(g, w)
                assert g.dtype == w.dtype
        else:
            np.testing.assert_array_equal(got, want)
            if types:
                assert got.dtype == want.dtype
                assert [type(v) for v in got] == [type(v) for v in want]


def test_cleaning_candidates_and_samples_kept_on_disk_read_and_change_as_in_memory(
    tmp_path, labelled, plain_leaves, monkeypatch
):
    """Candidates, their scores and labels and the validation samples read the same from the file as from memory,
    after a build and after rows are removed (a leaf rebuilt keeps those of its candidates that remain)."""
    purposes = dict(coreset_params={"training": {}, "cleaning": {}}, chunk_sample_ratio=0.3)
    monkeypatch.setattr(_on_disk, "SPILL_FROM_BYTES", 1 << 40)
    in_memory = build(tmp_path / "a", labelled, **purposes)
    monkeypatch.setattr(_on_disk, "SPILL_FROM_BYTES", 1)
    on_disk = build(tmp_path / "b", labelled, **purposes)
    leaf = on_disk.nodes[on_disk._leaf_ids()[0]]
    assert isinstance(leaf._cl_sens, OnDisk) and isinstance(leaf._sample_ind.gaps, OnDisk)
    assert not isinstance(leaf._cl_y, np.ndarray)
    assert len(in_memory.cleaning_candidates()[0]) > 0
    _same_cleaning_and_samples(on_disk, in_memory)
    same_coresets(on_disk, in_memory)
    gone = np.concatenate(
        [in_memory.cleaning_candidates()[0][:5], in_memory.nodes[in_memory._leaf_ids()[2]].sample_ind[:3]]
    )
    for tree in (in_memory, on_disk):
        tree.data_manager.remove(gone)
        tree.rebuild_nodes(tree.affected_nodes(gone), drop_ids=gone)
    assert not np.isin(gone, on_disk.cleaning_candidates()[0]).any()
    _same_cleaning_and_samples(on_disk, in_memory)
    same_coresets(on_disk, in_memory)
    fresh = make_tree(on_disk.data_manager, **purposes).set_state(on_disk.to_dict())
    _same_cleaning_and_samples(fresh, in_memory, types=False)  # a save keeps texts, not their width


@pytest.mark.parametrize(
    "labels",
    [
        np.arange(300, dtype=np.int64) % 3,
        np.arange(300, dtype=np.int32) % 3 - 1,
        np.linspace(0.0, 1.0, 300),
        np.arange(300) % 2 == 0,
        np.array(["no", "yes", "maybe"] * 100, dtype=object),
        np.array(["no", "yes", "maybe"] * 100),
        np.array([None, np.nan, "a"] * 100, dtype=object),  # coding would merge None and NaN
        np.array([1, "a", 2.5] * 100, dtype=object),  # labels that do not sort against each other
        np.array([1, 1.0, True] * 100, dtype=object),  # equal labels of different types
    ],
    ids=["int64", "int32", "float", "bool", "objects", "texts", "none-nan", "mixed", "equal-types"],
)
def test_a_leafs_candidate_labels_read_back_as_given(spill_all, labels):
    rec = TreeNode(
        "n",
        0,
        0,
        ind=np.arange(300),
        w=np.ones(300),
        cl_ind=np.arange(300)[::-1].copy(),
        cl_sens=np.linspace(2.0, 1.0, 300),
        cl_y=labels,
    )
    for again in (rec, TreeNode.from_dict(rec.to_dict())):
        back = again.cl_y
        assert back.dtype == labels.dtype
        assert [type(v) for v in back] == [type(v) for v in labels]
        np.testing.assert_array_equal(back[labels == labels], labels[labels == labels])
        np.testing.assert_array_equal(again.cl_ind, np.arange(300)[::-1])
        np.testing.assert_array_equal(again.cl_sens, np.linspace(2.0, 1.0, 300))


def test_a_pickled_record_that_held_its_arrays_plainly_reads_them_back(spill_all):
    fields = dict(
        node_id="n",
        height=0,
        index=0,
        ind=np.arange(0, 600, 2),
        w=np.full(300, 0.5),
        n_represents=600,
        cl_ind=np.arange(300)[::-1].copy(),
        cl_sens=np.linspace(2.0, 1.0, 300),
        cl_y=np.array(["a", "b", "c"] * 100, dtype=object),
        sample_ind=np.arange(0, 600, 3),
    )
    old = object.__new__(TreeNode)  # a record whose fields all lie in its __dict__ under their own names
    old.__dict__.update({name: fields.get(name) for name in TreeNode.__dataclass_fields__})
    again = pickle.loads(pickle.dumps(old))
    for name, value in fields.items():
        np.testing.assert_array_equal(getattr(again, name), value, err_msg=name)
    assert not isinstance(again._cl_sens, np.ndarray)  # kept in the file again


def _memory_a_leaf_keeps(wd, **params):
    """Bytes that Python's allocator holds more for each leaf, from 40 leaves to 120 of 1,000 rows, of a logistic
    regression service on SQLite (rows on disk: what is left is the service's and its tree's)."""
    import gc
    import tracemalloc

    from veltrane.data.sql import DataManagerSqlite
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    rng = np.random.default_rng(0)
    X = rng.normal(size=(120_000, 5))
    y = (X[:, 0] + rng.normal(size=len(X)) > 0).astype(int)
    svc = CoresetTreeServiceLG(working_directory=wd, chunk_size=1000, data_manager=DataManagerSqlite(), **params)
    held = []
    tracemalloc.start(1)
    try:
        for k in range(0, len(X), 20_000):
            svc.partial_build(X[k : k + 20_000], y[k : k + 20_000])
            if k in (20_000, 100_000):
                svc.tree.release_kept_rows()  # the rows kept for the next merges: as many at both counts
                gc.collect()
                held.append(tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    return (held[1] - held[0]) / 80


def test_a_leaf_with_cleaning_candidates_and_a_validation_sample_keeps_about_what_a_training_leaf_keeps(tmp_path):
    training = _memory_a_leaf_keeps(tmp_path / "t", optimized_for="training")
    both = _memory_a_leaf_keeps(tmp_path / "c", optimized_for=["training", "cleaning"], chunk_sample_ratio=0.2)
    assert both - training < 3000, (training, both)
