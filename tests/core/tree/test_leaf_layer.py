import re
import threading
import time
import types

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from veltrane.common import ThreadPoolManager
from veltrane.core.tree import leaf_feed, leaf_layer
from veltrane.core.tree.leaf_layer import (
    BUFFER_NODE_ID,
    ChunkLayer,
    ChunkNode,
    ChunkSensitivities,
    ChunkSensitivitiesParams,
    exclude_removed,
)
from veltrane.data.common import DataParams, Dataset, FeatureField

# ------------------------------------------------------------------------------------------------------------
# Fakes: the processor, a coreset class, the data manager and the tree


class FakeProcessor:
    """Stands in for DataAutoProcessor: drops rows whose first feature is NaN, keeps the rest."""

    instances = []

    def __init__(self, **kw):
        self.kw = kw
        FakeProcessor.instances.append(self)
        X = np.asarray(kw["X"])
        keep = ~np.isnan(X[:, 0]) if X.dtype.kind == "f" and X.shape[1] else np.ones(len(X), bool)
        self.removed_rows = np.flatnonzero(~keep)

        def take(a):
            return None if a is None else np.asarray(a)[keep]

        self.X, self.y, self.weight = take(kw["X"]), take(kw["y"]), take(kw["weight"])
        self.ind, self.props = take(kw["ind"]), take(kw["props"])
        self.feature_names = list(kw["feature_names"])

    def handle_missing_and_feature_encoding(self, sparse_threshold):
        assert sparse_threshold == 0.01
        return self.X * 2.0

    def get_processed_arrays(self):
        w = self.weight if self.weight is not None else np.ones(len(self.X))
        return self.y, w, "unused"

    def _transformer_ohe(self):  # no text column: no one-hot encoder
        return None


class FakeCoreset:
    created = []

    def __init__(self, **kw):
        self.kw = kw
        self.safe_mode = False
        FakeCoreset.created.append(self)

    def accepted_form(self, X):
        return X

    def compute_sensitivities(self, X, y=None, w=None):
        self.safe_mode_at_compute = self.safe_mode
        self.args = (X, y, w)
        self.sensitivities = np.ones(len(X))
        return self

    def to_dict(self, with_important=False, to_list=True, use_keep_selected_only=True):
        return {
            "n": len(self.args[0]),
            "with_important": with_important,
            "use_keep_selected_only": use_keep_selected_only,
            "kw": dict(self.kw),
        }


class FakeManager:
    ohe_auto_max_categories, ohe_wide_max_categories = 30, 256

    def __init__(self, n_features=2, n_jobs=None, verbose=0, n_instances=None, removed=None):
        self.data_params = DataParams(features=[FeatureField("f%d" % i) for i in range(n_features)])
        self.data_params_internal = types.SimpleNamespace(
            categorical_features_=None, array_features_=None, aggregated_missing_replacements=None
        )
        self.n_jobs, self.verbose, self.n_instances = n_jobs, verbose, n_instances
        self.removed = removed
        self.nodes = {}
        self.node_calls = []
        self.saved = []

    def get_removed(self):
        return self.removed

    def get_by_nodes(self, node_ids, with_props=False):
        self.node_calls.append((list(node_ids), with_props))
        return self.nodes[node_ids[0]]

    def cat_encoding_config_clear(self):
        return {"method": "OHE"}

    def array_encoding_config(self):
        return {}

    def leaf_processor(self, **rows):
        return FakeProcessor(**rows)

    def save_selected_samples_async(self, dataset, indices, node_id, is_buffer=False):
        self.saved.append((dataset, indices, node_id, is_buffer))


class FakeTree:
    def __init__(self):
        self.layer = None
        self.seen_build_params = []

    def update_build_params(self):
        self.seen_build_params.append(self.layer.build_params if self.layer else None)


@pytest.fixture(autouse=True)
def fake_processor():
    FakeProcessor.instances.clear()
    FakeCoreset.created.clear()


@pytest.fixture
def pool():
    p = ThreadPoolManager()
    before = p.max_workers
    p.set_max_workers(4)
    yield p
    try:
        p.wait(timeout=30)
    finally:
        p.set_max_workers(before)


PARAMS = [ChunkSensitivitiesParams(coreset_params={"algorithm": "x"}, coreset_cls=FakeCoreset)]


def make_ds(start, n, n_features=2, w=False, props=False):
    ids = np.arange(start, start + n)
    X = np.column_stack([ids + 0.5 * j for j in range(n_features)]).astype(float).reshape(n, n_features)
    return Dataset(
        ind=ids,
        X=X,
        y=(ids % 3).astype(float),
        sample_weight=np.full(n, 2.0, np.float32) if w else None,
        props=ids[:, None].astype(object) if props else None,
    )


def make_layer(dm=None, chunk_size=None, chunk_index=None, params=PARAMS):
    tree = FakeTree()
    layer = ChunkLayer(dm or FakeManager(), params, chunk_size, tree, chunk_index)
    tree.layer = layer
    return layer, tree


# ------------------------------------------------------------------------------------------------------------
# Records and exclude_removed


def test_records_defaults():
    p = ChunkSensitivitiesParams()
    assert (p.coreset_params, p.coreset_cls, p.coreset_size, p.chunk_id) == (None, None, 10, None)
    r = ChunkSensitivities()
    assert (r.coreset, r.params, r.removed_rows, r.n_features) == (None, None, None, None)
    assert ChunkSensitivitiesParams({"a": 1}) == ChunkSensitivitiesParams(coreset_params={"a": 1})
    with pytest.raises(TypeError):
        hash(p)


def test_exclude_removed_narrows_indices_and_every_field():
    ind = np.arange(1, 10)
    ds = Dataset(ind=ind, X=np.arange(18).reshape(9, 2), y=ind * 10)
    out_ind, out = exclude_removed([2, 5, 7, 99], ind, ds)
    np.testing.assert_array_equal(out_ind, [1, 3, 4, 6, 8, 9])
    np.testing.assert_array_equal(out.y, [10, 30, 40, 60, 80, 90])
    np.testing.assert_array_equal(out.X[:, 0], np.array([0, 2, 3, 5, 7, 8]) * 2)
    assert out.props is None and out.orig is None
    np.testing.assert_array_equal(exclude_removed([2], ind), np.delete(ind, 1))


@pytest.mark.parametrize("removed", [None, [], np.array([])])
def test_exclude_removed_nothing_removed_keeps_objects(removed):
    ind = np.arange(3)
    ds = Dataset(ind=ind, X=np.zeros((3, 1)))
    out_ind, out = exclude_removed(removed, ind, ds)
    assert out is ds and out_ind is ind


def test_exclude_removed_everything_removed_gives_empty_selection():
    ind = np.array([4, 5])
    ds = Dataset(ind=ind, X=np.zeros((2, 3)))
    out_ind, out = exclude_removed([4, 5], ind, ds)
    assert len(out_ind) == 0 and out_ind.dtype == ind.dtype
    assert out.X.shape == (0, 3)


# ------------------------------------------------------------------------------------------------------------
# ChunkNode


def test_chunk_node_fresh_state_and_ids():
    a = ChunkNode(make_ds(0, 3), iter(PARAMS))
    b = ChunkNode(make_ds(0, 3), PARAMS, node_id="")
    assert re.fullmatch("[0-9a-f]{32}", a.node_id) and a.node_id != b.node_id
    assert a.params == PARAMS and a.params is not PARAMS
    assert a.indices.size == 0 and a.indices.dtype.kind == "i"
    assert a.sensitivities == [] and a.coresets == [] and a.tree_build_params is None
    assert ChunkNode(make_ds(0, 1), [], node_id=BUFFER_NODE_ID).is_buffer()
    assert not a.is_buffer() and not a.is_empty()
    assert ChunkNode(make_ds(0, 0), []).is_empty()


def test_chunk_node_tree_build_params_must_be_a_dict():
    from collections import OrderedDict

    assert ChunkNode(make_ds(0, 1), [], tree_build_params={"a": 1}).tree_build_params == {"a": 1}
    with pytest.raises(
        TypeError,
        match=r"Argument 'tree_build_params' has incorrect type "
        r"\(expected dict, got OrderedDict\)",
    ):
        ChunkNode(make_ds(0, 1), [], tree_build_params=OrderedDict())


def test_chunk_node_build_processes_then_computes_each_coreset_in_order():
    dm = FakeManager()
    ds = make_ds(0, 5, w=True)
    ds.X[1, 0] = np.nan
    p2 = ChunkSensitivitiesParams(coreset_params={"class_weight": {0: 2.0}}, coreset_cls=FakeCoreset)
    node = ChunkNode(ds, [PARAMS[0], p2], data_manager=dm)
    assert node.build() is node
    assert len(node.coresets) == 2
    first, second = FakeProcessor.instances
    assert first.kw["class_weights"] is None and second.kw["class_weights"] == {0: 2.0}
    assert first.kw["feature_names"] == ["f0", "f1"]
    assert first.kw["cat_encoding_config"] == {"method": "OHE"}
    assert second.kw["X"] is first.X  # the second record gets the rows as the first one left them
    np.testing.assert_array_equal(node.dset.ind, [0, 2, 3, 4])
    rec = node.coresets[0]
    assert rec.params is PARAMS[0] and rec.n_features == 2
    np.testing.assert_array_equal(rec.removed_rows, [1])
    c1 = FakeCoreset.created[0]
    assert rec.instance is c1 and rec.coreset["sensitivities"] is c1.sensitivities  # shared, not copied
    np.testing.assert_array_equal(c1.args[0], first.X * 2.0)
    assert c1.kw == {"algorithm": "x"} and c1.kw is not PARAMS[0].coreset_params
    assert FakeCoreset.created[1].kw == {"class_weight": {0: 2.0}}
    assert not c1.safe_mode_at_compute


def test_buffer_node_coresets_run_in_safe_mode():
    ChunkNode(make_ds(0, 3), PARAMS, node_id=BUFFER_NODE_ID, data_manager=FakeManager()).build()
    assert FakeCoreset.created[0].safe_mode_at_compute is True


def test_chunk_node_save_and_add_indices():
    dm = FakeManager()
    node = ChunkNode(make_ds(0, 3), [], node_id="abc")
    node.save(dm)
    node.add_indices(np.array([2, 1]))
    node.add_indices(np.array([1]))
    np.testing.assert_array_equal(node.indices, [2, 1, 1])
    node.save(dm, save_all=True)
    ChunkNode(make_ds(0, 3), [], node_id=BUFFER_NODE_ID).save(dm)
    (d0, i0, n0, b0), (d1, i1, n1, b1), (_, _, n2, b2) = dm.saved
    assert i0.size == 0 and n0 == "abc" and b0 is False
    assert i1 is None and b1 is False and n2 == "buffer" and b2 is True
    node.indices = None
    given = np.array([5])
    node.add_indices(given)
    assert node.indices is given


# ------------------------------------------------------------------------------------------------------------
# Buffer


def test_new_layer_state():
    layer, _ = make_layer(chunk_index=5)
    assert not layer.has_buffer() and layer.get_buffer() is None and layer.get_buffer_size() == 0
    assert layer.chunk_index == 5 and layer.build_params is None
    assert make_layer()[0].chunk_index == 0


@pytest.mark.parametrize(
    "arg, value, got",
    [("chunk_size", 3.0, "float"), ("chunk_index", True, "bool"), ("chunk_size", np.float64(3.0), "float64")],
)
def test_layer_argument_types(arg, value, got):
    with pytest.raises(TypeError, match=r"Argument '%s' has incorrect type \(expected int, got %s\)" % (arg, got)):
        ChunkLayer(FakeManager(), **{arg: value})


def test_add_to_buffer_keeps_arrays_then_joins_and_notifies():
    layer, tree = make_layer()
    a, b = make_ds(0, 4), make_ds(4, 3)
    layer._add_to_buffer(a)
    assert layer.buffer.X is a.X and len(tree.seen_build_params) == 1
    layer._add_to_buffer(b)
    assert layer.get_buffer_size() == 7 and len(tree.seen_build_params) == 2
    np.testing.assert_array_equal(layer.buffer.ind, np.arange(7))


@pytest.mark.parametrize("sparse", [False, True])
def test_buffered_rows_stay_as_given_and_join_in_order(sparse):
    """Datasets added to a buffer keep the values they had when added, though the caller reuses its arrays (a
    batch read into the same array each time), and the buffer reads as their rows in order."""
    layer, tree = make_layer()
    batch = make_ds(0, 3)
    layer._add_to_buffer(batch)
    layer._add_to_buffer(make_ds(3, 2))
    for start in (5, 9):
        nxt = make_ds(start, 4)
        X = sp.csr_matrix(nxt.X) if sparse else nxt.X
        layer._add_to_buffer(nxt._replace(X=X))
        if sparse:
            X.data[:] = -1.0
        else:
            X[:] = -1.0  # the caller's array is written after the call
    assert layer.get_buffer_size() == 13 and len(tree.seen_build_params) == 4
    np.testing.assert_array_equal(layer.buffer_ids(), np.arange(13))
    expected = make_ds(0, 13)
    got = layer.buffer
    np.testing.assert_array_equal(got.ind, expected.ind)
    np.testing.assert_array_equal(got.X.toarray() if sparse else got.X, expected.X)
    np.testing.assert_array_equal(got.y, expected.y)
    assert layer.buffer is got  # joined once


def _cutting_layer(chunk_size):
    """A layer whose chunks are kept as copies, not built."""
    layer, tree = make_layer(chunk_size=chunk_size)
    chunks = []
    layer._create_node = lambda chunk, leaf_node_index=None: (
        chunks.append(Dataset(*[None if f is None else np.array(f) for f in chunk]))
        or types.SimpleNamespace(dset=chunk)
    )
    return layer, chunks


@pytest.mark.parametrize("sizes", [(3, 4, 4, 2), (2, 2, 2), (5, 9, 1), (13,), (1, 20, 3)])
def test_batches_read_into_one_array_become_chunks_and_buffer_as_given(sizes):
    """A caller reads every batch into the same array (the first one too) and rewrites it after each call: the
    chunks cut off, and the rows left in the buffer, hold the rows as they were given, in order."""
    layer, chunks = _cutting_layer(6)
    X = np.empty((max(sizes), 2))
    ind = np.empty(max(sizes), dtype=np.int64)
    start = 0
    for n in sizes:
        given = make_ds(start, n)
        X[:n], ind[:n] = given.X, given.ind
        list(layer.process([given._replace(X=X[:n], ind=ind[:n])], create_buffer=False))
        X[:] = -1.0
        ind[:] = -1
        start += n
    assert [len(c.ind) for c in chunks] == [6] * (start // 6)
    rows = chunks + ([layer.buffer] if layer.has_buffer() else [])
    expected = make_ds(0, start)
    np.testing.assert_array_equal(np.concatenate([r.ind for r in rows]), expected.ind)
    np.testing.assert_array_equal(np.concatenate([r.X for r in rows]), expected.X)
    np.testing.assert_array_equal(np.concatenate([r.y for r in rows]), expected.y)


@pytest.mark.parametrize("hold", ["chunk", "a view of it"])
def test_chunks_still_held_keep_their_rows_while_batches_come(hold):
    """The memory of a chunk cut off serves later batches only once nothing holds the chunk: chunks kept (by a leaf
    on a worker, by a snapshot) keep their rows."""
    layer, tree = make_layer(chunk_size=4)
    held = []
    layer._create_node = lambda chunk, leaf_node_index=None: (
        held.append(chunk if hold == "chunk" else chunk._replace(X=chunk.X[1:], ind=chunk.ind[1:]))
        or types.SimpleNamespace()
    )
    for start in range(0, 24, 2):
        list(layer.process([make_ds(start, 2)], create_buffer=False))
    assert len(held) == 6
    for k, chunk in enumerate(held):
        expected = make_ds(4 * k, 4) if hold == "chunk" else make_ds(4 * k + 1, 3)
        np.testing.assert_array_equal(chunk.ind, expected.ind)
        np.testing.assert_array_equal(chunk.X, expected.X)


@pytest.mark.parametrize("props", [False, True])  # rows a block takes; rows with objects, kept aside as they come
def test_rows_taken_back_from_the_buffer_are_not_read_again(props):
    """A snapshot of the buffer put back after more rows came (a failed call undone): rows added from there follow
    the snapshot's rows, not the rows taken back, and the snapshot's rows stay as they were."""
    layer, _ = make_layer(chunk_size=20)
    layer._add_to_buffer(make_ds(0, 3, props=props))
    saved = {k: layer.__dict__[k] for k in ("_buffer", "_pieces")}
    layer._add_to_buffer(make_ds(3, 4, props=props))
    layer.__dict__.update(saved)
    layer._add_to_buffer(make_ds(100, 2, props=props))
    layer._add_to_buffer(make_ds(102, 1, props=props))
    np.testing.assert_array_equal(layer.buffer_ids(), [0, 1, 2, 100, 101, 102])
    np.testing.assert_array_equal(layer.buffer.X, np.concatenate([make_ds(0, 3).X, make_ds(100, 3).X]))
    np.testing.assert_array_equal(saved["_buffer"].ind, [0, 1, 2])
    assert saved["_pieces"] == []


def test_a_batch_of_wider_values_is_not_cut_to_the_buffer_s_type():
    layer, _ = make_layer(chunk_size=20)
    layer._add_to_buffer(make_ds(0, 2)._replace(y=np.array([1, 2])))
    layer._add_to_buffer(make_ds(2, 2)._replace(y=np.array([0.5, 2.5])))
    np.testing.assert_array_equal(layer.buffer.y, [1.0, 2.0, 0.5, 2.5])


@pytest.mark.parametrize(
    "targets, y",
    [
        ([], [3, -2, 3, 0]),
        ([7.0], [1, 1, 2]),
        ([], [-(2**62), 2**62]),
        ([], np.array([5], dtype=np.int8)),
        ([1.0], [1.0, np.nan, 2.0, np.inf]),
        ([], np.array(["b", "a", None, "b"], dtype=object)),
    ],
)
def test_labels_are_counted_as_distinct_present_values(targets, y):
    expected = sorted({v for v in list(targets) + list(y) if v is not None and (isinstance(v, str) or np.isfinite(v))})
    got = leaf_layer._with_labels(np.array(targets), np.asarray(y))
    assert got.tolist() == expected


@pytest.mark.parametrize("buffer_w, new_w", [(False, True), (True, False), (False, False)])
def test_weights_made_consistent(buffer_w, new_w):
    layer, _ = make_layer()
    layer._add_to_buffer(make_ds(0, 4, w=buffer_w))
    layer._add_to_buffer(make_ds(4, 3, w=new_w))
    w = layer.buffer.sample_weight
    if not (buffer_w or new_w):
        assert w is None
    else:
        assert w.dtype == np.float32
        expected = [2.0 if buffer_w else 1.0] * 4 + [2.0 if new_w else 1.0] * 3
        np.testing.assert_array_equal(w, expected)


@pytest.mark.parametrize("field", ["props", "y"])
def test_dataset_missing_a_field_is_refused_and_buffer_untouched(field):
    layer, tree = make_layer()
    layer._add_to_buffer(make_ds(0, 4, props=True))
    before = layer.buffer
    bad = make_ds(4, 2, props=True, w=True)._replace(**{field: None})
    with pytest.raises(ValueError, match="'%s' is missing" % field):
        layer._add_to_buffer(bad)
    assert layer.buffer is before and len(tree.seen_build_params) == 1


def test_dataset_with_extra_field_or_wrong_length_is_refused():
    layer, _ = make_layer()
    layer._add_to_buffer(make_ds(0, 4))
    with pytest.raises(ValueError, match="'props' is given"):
        layer._add_to_buffer(make_ds(4, 2, props=True))
    with pytest.raises(ValueError, match="The target data has a different number of data instances"):
        layer._add_to_buffer(make_ds(4, 2)._replace(y=np.zeros(1)))
    with pytest.raises(ValueError, match="Field 'ind' has 3 rows while X has 2"):
        layer._add_to_buffer(make_ds(4, 2)._replace(ind=np.arange(3)))


def test_get_buffer_excludes_removed_but_counts_them():
    dm = FakeManager(removed=np.array([1, 3]))
    layer, _ = make_layer(dm)
    layer._add_to_buffer(make_ds(0, 5))
    got = layer.get_buffer()
    np.testing.assert_array_equal(got.ind, [0, 2, 4])
    assert layer.get_buffer_size() == 5
    dm.removed = None
    assert layer.get_buffer() is layer.buffer
    dm.removed = np.arange(5)
    assert layer.get_buffer().X.shape == (0, 2)


def test_set_and_remove_from_buffer():
    layer, _ = make_layer()
    layer.set_buffer(list(make_ds(0, 4)))
    assert isinstance(layer.buffer, Dataset) and layer.get_buffer_size() == 4
    layer.remove_from_buffer([])
    assert layer.get_buffer_size() == 4
    layer.remove_from_buffer([1, 2])
    np.testing.assert_array_equal(layer.buffer.ind, [0, 3])
    layer.remove_from_buffer([0, 3])
    assert not layer.has_buffer() and layer.get_buffer_size() == 0
    layer._add_to_buffer(make_ds(10, 2))
    np.testing.assert_array_equal(layer.buffer.ind, [10, 11])
    layer.set_buffer(None)
    assert layer.buffer is None


def test_update_buffer_by_identifier_in_any_order():
    layer, _ = make_layer()
    layer._add_to_buffer(make_ds(0, 5))
    layer.update_buffer(np.array([3, 1]), X=np.array([[30.0, 31.0], [10.0, 11.0]]), y=np.array([7.0, 8.0]))
    np.testing.assert_array_equal(layer.buffer.X[[1, 3]], [[10, 11], [30, 31]])
    np.testing.assert_array_equal(layer.buffer.y[[1, 3]], [8, 7])
    layer.update_buffer(np.array([0]), y=np.array([9.0]))
    assert layer.buffer.y[0] == 9.0 and layer.buffer.X[0, 0] == 0.0
    assert layer.get_buffer_size() == 5
    make_layer()[0].update_buffer(np.array([0]), y=np.array([1.0]))  # no buffer: nothing happens


@pytest.mark.parametrize("writeable", [True, False])
def test_update_buffer_never_writes_into_the_arrays_it_was_given(writeable):
    """A buffer keeps a dataset's arrays as given (a caller's, or pandas' read-only ones): an update changes
    copies of them."""
    given = make_ds(0, 5)
    for a in (given.X, given.y):
        a.flags.writeable = writeable
    X0, y0 = given.X.copy(), given.y.copy()
    layer, _ = make_layer()
    layer._add_to_buffer(given)
    layer.update_buffer(np.array([3]), X=np.array([[30.0, 31.0]]), y=np.array([7.0]))
    np.testing.assert_array_equal(given.X, X0)
    np.testing.assert_array_equal(given.y, y0)
    assert layer.buffer.y[3] == 7.0 and layer.buffer.X[3].tolist() == [30.0, 31.0]


def test_update_buffer_validates_before_writing():
    layer, _ = make_layer()
    layer._add_to_buffer(make_ds(0, 5))
    y_before, X_before = layer.buffer.y.copy(), layer.buffer.X.copy()
    with pytest.raises(ValueError, match="X for 2 buffered rows"):
        layer.update_buffer(np.array([1, 2]), X=np.zeros((2, 3)), y=np.array([5.0, 6.0]))
    np.testing.assert_array_equal(layer.buffer.y, y_before)
    np.testing.assert_array_equal(layer.buffer.X, X_before)
    layer.set_buffer(make_ds(0, 3)._replace(y=None))
    with pytest.raises(ValueError, match="no y"):
        layer.update_buffer(np.array([1]), y=np.array([1.0]))


@pytest.mark.parametrize(
    "X, y, message",
    [
        (np.zeros((3, 2)), None, "X holds 3 rows for 2 identifiers"),
        (None, np.array([5.0, 6.0, 7.0]), "y holds 3 rows for 2 identifiers"),
        (None, np.array([5.0]), "y holds 1 rows for 2 identifiers"),
    ],
)
def test_update_buffer_refuses_values_that_do_not_match_the_identifiers(X, y, message):
    layer, _ = make_layer()
    layer._add_to_buffer(make_ds(0, 5))
    y_before, X_before = layer.buffer.y.copy(), layer.buffer.X.copy()
    with pytest.raises(ValueError, match=message):
        layer.update_buffer(np.array([1, 2]), X=X, y=y)
    np.testing.assert_array_equal(layer.buffer.y, y_before)
    np.testing.assert_array_equal(layer.buffer.X, X_before)


# ------------------------------------------------------------------------------------------------------------
# Chunking driver


def test_process_serial_cuts_chunks_and_buffer_node():
    layer, tree = make_layer(chunk_size=300)
    got = []
    nodes = list(
        layer.process(
            iter([make_ds(0, 250), make_ds(250, 250), make_ds(500, 250)]),
            after_create_leaf_node=lambda n, i: got.append((n, i)),
        )
    )
    assert [n.node_id == BUFFER_NODE_ID for n in nodes] == [False, False, True]
    np.testing.assert_array_equal(nodes[0].dset.ind, np.arange(300))
    np.testing.assert_array_equal(nodes[1].dset.ind, np.arange(300, 600))
    np.testing.assert_array_equal(nodes[2].dset.ind, np.arange(600, 750))
    assert [g[0] for g in got] == nodes and all(g[1] is None for g in got)
    assert layer.chunk_index == 2
    assert layer.get_buffer_size() == 150  # the buffer node stands for rows still buffered
    assert layer.build_params["number_of_samples"] == 750
    assert tree.seen_build_params[0] is None and tree.seen_build_params[1]["number_of_samples"] == 250


def test_build_params_contents():
    layer, _ = make_layer(chunk_size=None)
    ds1 = Dataset(
        ind=np.arange(100, dtype=np.int64),
        X=np.zeros((100, 10), np.float32),
        y=np.array([1.0, 2.0, np.nan] + [1.0] * 97),
        orig=np.zeros((100, 4)),
    )
    ds2 = Dataset(
        ind=np.arange(100, 103), X=np.zeros((3, 10), np.float32), y=np.array([2.0, 3.0, np.inf]), orig=np.zeros((3, 4))
    )
    it = layer.process([ds1, ds2], create_buffer=False, is_classification=True)
    assert list(it) == []
    bp = layer.build_params
    assert list(bp) == [
        "number_of_features",
        "number_of_features_orig",
        "number_of_samples",
        "chunk_size",
        "targets_unique_count",
        "size_bytes",
        "size_MB",
    ]
    assert bp["targets_unique_count"] == 3 and bp["number_of_features_orig"] == 4
    assert bp["size_bytes"] == 800 + 4000 + 800 + 3200 + 3 * 8 + 120 + 24 + 96
    assert bp["size_MB"] == str(bp["size_bytes"] / 1048576) and bp["chunk_size"] is None
    assert layer.get_buffer_size() == 103


@pytest.mark.parametrize("create_buffer", [True, False])
def test_chunk_size_zero_and_exact_fill(create_buffer):
    layer, _ = make_layer(chunk_size=0)
    nodes = list(layer.process([make_ds(0, 3), make_ds(3, 2)], create_buffer=create_buffer))
    assert [len(n.dset.ind) for n in nodes] == [3, 2] and layer.buffer is None
    layer, _ = make_layer(chunk_size=4)
    nodes = list(layer.process([make_ds(0, 4)], create_buffer=create_buffer))
    assert len(nodes) == 1 and not layer.has_buffer()


def test_failed_build_keeps_rows_in_buffer():
    class Broken(FakeCoreset):
        def compute_sensitivities(self, X, y=None, w=None):
            raise RuntimeError("sensitivity failed")

    params = [ChunkSensitivitiesParams(coreset_cls=Broken)]
    layer, _ = make_layer(chunk_size=3, params=params)
    with pytest.raises(RuntimeError, match="sensitivity failed"):
        list(layer.process([make_ds(0, 5)]))
    assert layer.get_buffer_size() == 5 and layer.chunk_index == 0
    np.testing.assert_array_equal(layer.buffer.ind, np.arange(5))


def test_pool_without_callback_is_refused(pool):
    layer, _ = make_layer(FakeManager(n_jobs=4), chunk_size=2)
    with pytest.raises(ValueError, match="callback"):
        next(layer.process([make_ds(0, 4)]))
    assert not layer.has_buffer()  # refused before any row was taken


def test_pool_road_delivers_each_leaf_once_with_its_index(pool):
    layer, _ = make_layer(FakeManager(n_jobs=4), chunk_size=10)
    got, lock = {}, threading.Lock()
    threads = set()

    def cb(node, idx):
        with lock:
            assert idx not in got
            got[idx] = node
            threads.add(threading.current_thread().name)

    out = list(layer.process((make_ds(s, 15) for s in range(0, 105, 15)), after_create_leaf_node=cb))
    pool.wait(timeout=30)
    assert out[:-1] == [None] * 10 and out[-1].node_id == BUFFER_NODE_ID
    assert got.pop(None) is out[-1]
    assert sorted(got) == list(range(10))
    for i, node in got.items():
        np.testing.assert_array_equal(node.dset.ind, np.arange(10 * i, 10 * i + 10))
    assert "veltrane-worker" in threads


@pytest.mark.parametrize("n_jobs", [2, 3])
def test_n_jobs_workers_build_leaves_and_bound_the_chunks_in_flight(pool, n_jobs):
    """The pool has 4 workers; a build with ``n_jobs`` runs exactly that many leaves at once and never has more
    than ``n_jobs`` chunks cut and unfinished beside the ones waiting ready for the next free worker."""
    together = threading.Barrier(n_jobs, timeout=10)  # broken unless n_jobs leaves run at the same time
    lock = threading.Lock()
    state = {"active": 0, "most": 0, "done": 0, "in_flight": []}

    class Slow(FakeCoreset):
        def compute_sensitivities(self, X, y=None, w=None):
            with lock:
                state["active"] += 1
                state["most"] = max(state["most"], state["active"])
            try:
                if X[0, 0] < 2 * 10 * n_jobs:  # the first n_jobs leaves meet (the processor doubles X)
                    together.wait()
                threading.Event().wait(0.02)
                return super().compute_sensitivities(X, y, w)
            finally:
                with lock:
                    state["active"] -= 1

    def done(node, idx):
        with lock:
            state["done"] += 1

    def stream():
        for k in range(12):
            with lock:  # chunks 0 .. k-1 are cut; how many are not built yet?
                state["in_flight"].append(k - state["done"])
            yield make_ds(10 * k, 10)

    layer, _ = make_layer(
        FakeManager(n_jobs=n_jobs), chunk_size=10, params=[ChunkSensitivitiesParams(coreset_cls=Slow)]
    )
    list(layer.process(stream(), create_buffer=False, after_create_leaf_node=done))
    pool.wait(timeout=30)
    assert state["done"] == 12 and state["most"] == n_jobs
    assert max(state["in_flight"]) <= n_jobs + leaf_layer.CHUNKS_AHEAD


def test_the_next_chunk_waits_ready_while_every_worker_builds(pool):
    """With both workers busy, the feeding thread cuts and queues the next chunk and goes on reading the stream: the
    worker that finishes first takes it at once. Here the first two leaves wait until the stream is asked for the
    fourth chunk, which only a thread that queued the third without waiting for a free worker does."""
    asked = threading.Event()
    started = []

    class Waiting(FakeCoreset):
        def compute_sensitivities(self, X, y=None, w=None):
            started.append(int(X[0, 0]) // 20)  # the processor doubles X
            if len(started) <= 2:
                assert asked.wait(timeout=10), "the feeding thread waited for a free worker"
            return super().compute_sensitivities(X, y, w)

    def stream():
        for k in range(5):
            if k == 3:
                asked.set()
            yield make_ds(10 * k, 10)

    layer, _ = make_layer(FakeManager(n_jobs=2), chunk_size=10, params=[ChunkSensitivitiesParams(coreset_cls=Waiting)])
    list(layer.process(stream(), create_buffer=False, after_create_leaf_node=lambda n, i: None))
    pool.wait(timeout=30)
    assert sorted(started) == list(range(5)) and layer._in_flight == 0


def test_a_leaf_holds_its_worker_until_its_receiver_is_done(pool):
    """A chunk's task holds its worker until the tree has received its leaf (and merged the parents after it), so no
    more than ``n_jobs`` chunks are built at a time; the leaf's place in flight is given back when its rows are handed
    on (`release_slot`), so the next chunks are cut and wait ready meanwhile. Here the receivers of the first two
    leaves hold on until the stream is asked for the fifth chunk, which only places given back let the feeding thread
    reach, and a little longer: a chunk scored beside them would be a third at work."""
    asked = threading.Event()
    lock = threading.Lock()
    at_work, most = [0], [0]

    class Counting(FakeCoreset):
        def compute_sensitivities(self, X, y=None, w=None):
            with lock:
                at_work[0] += 1
                most[0] = max(most[0], at_work[0])
            return super().compute_sensitivities(X, y, w)

    def stream():
        for k in range(6):
            if k == 4:
                asked.set()
            yield make_ds(10 * k, 10)

    def receiver(node, idx):
        node.release_slot()
        node.release_slot()  # a second call gives back nothing more
        if idx < 2:
            assert asked.wait(timeout=10), "the leaves' places in flight were not given back"
            time.sleep(0.2)
        with lock:
            at_work[0] -= 1

    layer, _ = make_layer(FakeManager(n_jobs=2), chunk_size=10, params=[ChunkSensitivitiesParams(coreset_cls=Counting)])
    list(layer.process(stream(), create_buffer=False, after_create_leaf_node=receiver))
    pool.wait(timeout=30)
    assert most[0] == 2 and at_work[0] == 0 and len(FakeCoreset.created) == 6
    assert layer._in_flight == 0 and layer._building == 0


def test_serial_leaves_have_no_slot_to_give_back():
    nodes = list(make_layer(chunk_size=10)[0].process([make_ds(0, 20)], create_buffer=False))
    assert [n.release_slot for n in nodes] == [None, None]


def test_worker_error_reaches_wait(pool):
    class Broken(FakeCoreset):
        def compute_sensitivities(self, X, y=None, w=None):
            raise RuntimeError("worker failed")

    layer, _ = make_layer(FakeManager(n_jobs=2), chunk_size=2, params=[ChunkSensitivitiesParams(coreset_cls=Broken)])
    list(layer.process([make_ds(0, 4)], create_buffer=False, after_create_leaf_node=lambda n, i: None))
    with pytest.raises(RuntimeError, match="worker failed"):
        pool.wait(timeout=30)


def test_memory_check_holds_large_chunks_while_others_run(monkeypatch, pool):
    layer, _ = make_layer(
        FakeManager(n_jobs=2),
        chunk_size=1500,
        params=[ChunkSensitivitiesParams(coreset_params={"dtype": "float64"}, coreset_cls=FakeCoreset)],
    )
    calls = []

    def fake_eval(n_features, available, dtype):
        calls.append((n_features, available, dtype))
        return 1000

    monkeypatch.setattr(leaf_feed, "evaluate_max_batch_size", fake_eval)
    checks = []
    real_add = ThreadPoolManager.add_to_queue

    def spy(self, task, check, priority, *args):
        checks.append((check, (list(args[0]),) + args[1:] if args else args))  # the chunk: its task empties the list
        return real_add(self, task, check, priority, *args)

    monkeypatch.setattr(ThreadPoolManager, "add_to_queue", spy)
    list(layer.process([make_ds(0, 1500)], create_buffer=False, after_create_leaf_node=lambda n, i: None))
    pool.wait(timeout=30)
    check, args = checks[0]
    running = threading.Event()
    release = threading.Event()
    pool.add_to_queue(lambda: (running.set(), release.wait(5)), None, 0)
    running.wait(5)
    assert check(*args) is False  # 1500 rows > 1000 that fit, while another task runs
    small = ([args[0][0]._replace(X=args[0][0].X[:1000])], args[1])
    assert check(*small) is True
    release.set()
    pool.wait(timeout=30)
    assert check(*args) is True  # nothing runs: a chunk may always start
    assert calls[-1] == (2, True, "float64")


@pytest.mark.parametrize(
    "params, expected",
    [
        ([], "float32"),
        ([ChunkSensitivitiesParams()], "float32"),
        ([ChunkSensitivitiesParams(coreset_params={"dtype": "float64"})], "float64"),
    ],
)
def test_memory_dtype(params, expected):
    assert make_layer(params=params)[0]._memory_dtype() == expected


def test_progress_line(capsys):
    dm = FakeManager(verbose=1, n_instances=1000)
    layer, _ = make_layer(dm, chunk_size=300)
    list(layer.process([make_ds(0, 1000)]))
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 3  # one per leaf, none for the buffer node
    # captured output is no terminal: the timing comes without its colour codes
    pattern = (
        r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Completed chunk #2 out of 3 chunks, "
        r"\(chunk was built in \d+\.\d{3} seconds\)"
    )
    assert re.fullmatch(pattern, lines[1])
    layer._print_progress(0.0031, 3)
    assert "Completed chunk #4, " in capsys.readouterr().out
    dm.verbose = 0
    list(layer.process([make_ds(1000, 300)]))
    assert capsys.readouterr().out == ""


# ------------------------------------------------------------------------------------------------------------
# Rebuild and filtering


def test_rebuild_reads_one_node_at_a_time():
    dm = FakeManager(removed=np.array([101]))
    dm.nodes = {"a": make_ds(0, 3), "b": make_ds(10, 2)}
    layer, _ = make_layer(dm, chunk_size=50)
    layer._add_to_buffer(make_ds(100, 4))
    it = layer.rebuild(["a", BUFFER_NODE_ID, "b"])
    first = next(it)
    assert dm.node_calls == [(["a"], False)] and first.node_id == "a"
    rest = list(it)
    assert [n.node_id for n in rest] == [BUFFER_NODE_ID, "b"]
    np.testing.assert_array_equal(rest[0].dset.ind, [100, 102, 103])
    assert dm.node_calls == [(["a"], False), (["b"], False)]
    assert first.tree_build_params is None and first.params == PARAMS
    assert layer.chunk_index == 0 and layer.get_buffer_size() == 4
    assert list(layer.rebuild([])) == []


def test_rebuild_needs_a_list():
    with pytest.raises(TypeError, match=r"Argument 'chunk_ids' has incorrect type \(expected list, got tuple\)"):
        make_layer()[0].rebuild(("a",))


def test_filter_out_samples_collects_identifiers_in_order_and_keeps_dtype():
    dm = FakeManager(removed=np.array([21]))
    dm.nodes = {"a": make_ds(0, 5), "b": make_ds(10, 5)}
    layer, _ = make_layer(dm)
    layer._add_to_buffer(make_ds(20, 3))
    answers = {0: [3, 1], 10: [], 20: [22]}
    seen = []

    def f(ind, X, y, props):
        seen.append(ind.tolist())
        return answers[int(ind[0])]

    out = layer.filter_out_samples(f, iter(["a", "b", "a"]))
    np.testing.assert_array_equal(out, [3, 1, 3, 1, 22])
    assert out.dtype == np.arange(1).dtype
    assert seen[-1] == [20, 22]  # buffered rows marked removed are not offered
    assert dm.node_calls == [(["a"], True), (["b"], True), (["a"], True)]
    seen.clear()
    layer.filter_out_samples(f, ["b"], with_buffer=False)
    assert seen == [list(range(10, 15))]
    out = make_layer(dm)[0].filter_out_samples(lambda *a: [], ["b"])
    assert out.size == 0 and out.dtype.kind == "i"


# ------------------------------------------------------------------------------------------------------------
# Property: rows are neither lost, duplicated nor reordered


splits = st.lists(st.integers(min_value=0, max_value=25), min_size=0, max_size=6)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(chunk_size=st.integers(min_value=0, max_value=12), sizes=splits, n_jobs=st.sampled_from([1, 4]))
def test_leaves_and_buffer_hold_exactly_the_input_in_order(pool, chunk_size, sizes, n_jobs):
    starts = np.cumsum([0] + sizes)
    dsets = [make_ds(int(s), n, props=True) for s, n in zip(starts, sizes)]
    layer, _ = make_layer(FakeManager(n_jobs=n_jobs), chunk_size=chunk_size)
    received, lock = [], threading.Lock()

    def cb(node, idx):
        with lock:
            received.append((idx, node))

    out = list(layer.process(iter(dsets), create_buffer=False, after_create_leaf_node=cb))
    pool.wait(timeout=30)
    if n_jobs == 1:
        leaves = [n for n in out]
        assert [n for _, n in received] == leaves
    else:
        assert all(n is None for n in out)
        idx = sorted(i for i, _ in received)
        assert idx == list(range(len(out)))  # every leaf arrives exactly once
        leaves = [n for _, n in sorted(received, key=lambda r: r[0])]
    rows = [n.dset.ind for n in leaves]
    if layer.has_buffer():
        rows.append(layer.buffer.ind)
        assert chunk_size != 0 and layer.get_buffer_size() < chunk_size
    total = int(starts[-1])
    joined = np.concatenate(rows) if rows else np.array([], int)
    np.testing.assert_array_equal(joined, np.arange(total))
    for n in leaves:
        np.testing.assert_array_equal(n.dset.props[:, 0].astype(int), n.dset.ind)
        if chunk_size:
            assert len(n.dset.ind) == chunk_size


@pytest.mark.parametrize("n_jobs", [1, 4])
def test_cut_chunks_are_freed_without_the_cyclic_collector(pool, n_jobs):
    """Leaves the tree has dropped must not linger in reference cycles (memory would grow with the input)."""
    import gc
    import weakref

    dsets = [make_ds(10 * k, 10) for k in range(6)]
    dsets = [d._replace(X=d.X.copy()) for d in dsets]  # arrays that own their data: views keep them alive
    refs = [weakref.ref(d.X) for d in dsets]
    layer, _ = make_layer(FakeManager(n_jobs=n_jobs), chunk_size=10)
    gc.disable()
    try:
        it = layer.process(iter(dsets), create_buffer=False, after_create_leaf_node=lambda n, i: None)
        del dsets
        for _ in it:
            pass
        pool.wait(timeout=30)
        del it
        FakeProcessor.instances.clear()
        FakeCoreset.created.clear()
        assert [r() is None for r in refs[:-1]] == [True] * 5
    finally:
        gc.enable()


def test_a_chunk_on_the_pool_is_let_go_once_its_leaf_is_received(pool):
    """The receiver goes on after a leaf (merging parents) while the next chunks start beside it: neither the task
    nor the producer holds the leaf's chunk any longer (memory would grow with the workers)."""
    import gc
    import weakref

    alive = []

    def receive(node, index):
        mine = [p for p in list(FakeProcessor.instances) if p.kw["ind"][0] == node.dset.ind[0]]
        chunk_X = weakref.ref(mine[0].kw["X"])  # the chunk's own rows, as the leaf got them
        FakeProcessor.instances.remove(mine[0])
        del mine
        node.dset = None  # what the tree does once the leaf is recorded
        alive.append(chunk_X() is not None)

    layer, _ = make_layer(FakeManager(n_jobs=2), chunk_size=10)
    gc.disable()
    try:
        list(
            layer.process(
                iter([make_ds(10 * k, 10) for k in range(4)]), create_buffer=False, after_create_leaf_node=receive
            )
        )
        pool.wait(timeout=30)
    finally:
        gc.enable()
        FakeProcessor.instances.clear()
        FakeCoreset.created.clear()
    assert alive == [False] * 4


def test_leaves_with_the_real_processor_and_coreset(rng):
    """End to end on the real pre-processing engine (the data-manager base's), coreset class and data-manager base."""
    from veltrane.core.coreset.sens_lg import CoresetLG
    from veltrane.data.manager import DataManagerBase

    dm = DataManagerBase()
    X = rng.standard_normal((250, 4))
    X[7, 2] = np.nan
    y = (X[:, 0] > 0).astype(float)
    first = dm.preprocess_dataset((None, X[:120], y[:120]))
    dm.init_from_dataset(first.ind, first.X, first.y)
    second = dm.preprocess_dataset((None, X[120:], y[120:]))
    params = [ChunkSensitivitiesParams(coreset_params={"algorithm": "unified"}, coreset_cls=CoresetLG)]
    layer = ChunkLayer(dm, params, 100, FakeTree())
    nodes = list(layer.process([first, second], is_classification=True))
    assert [n.is_buffer() for n in nodes] == [False, False, True]
    assert [len(n.dset.ind) for n in nodes] == [100, 100, 50]
    for node in nodes:
        (rec,) = node.coresets
        assert rec.params is params[0] and rec.n_features == 4
        assert isinstance(rec.coreset, dict)
    assert layer.build_params["targets_unique_count"] == 2


# ------------------------------------------------------------------ one-hot cap of merged coreset rows
def _text_rows(totals, rows_per_category):
    """A text column (index 1 of two) whose category k has ``rows_per_category`` rows adding up to weight
    ``totals[k]``."""
    cats = np.repeat([f"c{k}" for k in range(len(totals))], rows_per_category)
    X = np.column_stack([np.zeros(cats.size), cats]).astype(object)
    w = np.repeat(np.asarray(totals, dtype=float) / rows_per_category, rows_per_category)
    return X, w


# 40 categories whose weights fall slowly from 200 to 161: with 4 heavy rows each, their sums are uncertain by far
# more than the steps around the cut; 40 categories 100 apart, of 200 light rows each, are sure
NEAR = np.arange(200.0, 160.0, -1.0)
APART = np.arange(4000.0, 0.0, -100.0)


# The automatic one-hot caps the cases below are drawn for: 30 categories a column, 256 in the wide encoding.
CAP, WIDE_CAP = 30, 256


@pytest.mark.parametrize(
    "ohe, totals, rows, widened",
    [
        ({}, NEAR, 4, True),
        ({}, APART, 200, False),
        ({}, NEAR[:30], 4, False),  # no more categories than the cap keeps
        ({"max_categories": 10}, NEAR, 4, False),  # the user's cap
        ({"min_frequency": 5}, NEAR, 4, False),  # the user's minimum frequency
    ],
)
def test_merged_nodes_keep_the_categories_near_the_cut_their_weights_cannot_tell_apart(ohe, totals, rows, widened):
    from veltrane.services.common import CategoricalEncoding

    X, w = _text_rows(totals, rows)
    config = {CategoricalEncoding.OHE: dict(ohe), "other": 1}
    out = leaf_layer._merged_ohe_cap(config, X, w, [1], CAP, WIDE_CAP)
    if not widened:
        assert out is config
        return
    assert out["other"] == 1 and config[CategoricalEncoding.OHE] == {}  # a new dict; the caller's is kept
    # every category within one standard error (sqrt of the summed squared weights) of the 29th heaviest
    spread = np.asarray(totals) / np.sqrt(rows)
    cut = np.sort(totals)[::-1][CAP - 2]
    kept = np.count_nonzero(np.asarray(totals) + spread >= cut)
    assert out[CategoricalEncoding.OHE]["max_categories"] == kept + 1 > CAP


@pytest.mark.parametrize(
    "wide_cap, widest",
    [
        (WIDE_CAP, leaf_layer.MERGED_OHE_WIDEST * CAP),  # within a few times the cap
        (40, 40),  # and never wider than the wide encoding
    ],
)
def test_merged_ohe_cap_stays_bounded(wide_cap, widest):
    # 300 categories of equal weight: every one lies at the cut, yet the encoding stays within its bound
    from veltrane.services.common import CategoricalEncoding

    X, w = _text_rows(np.full(300, 50.0), 5)
    out = leaf_layer._merged_ohe_cap({CategoricalEncoding.OHE: {}}, X, w, [1], CAP, wide_cap)
    assert out[CategoricalEncoding.OHE]["max_categories"] == widest


@pytest.mark.parametrize("dtype", ["string[pyarrow]", "string[python]", object])
def test_merged_ohe_cap_reads_a_frame_text_column_as_its_cells(dtype):
    # the merged rows of a frame come as the frame holds them: each storage of text (with missing cells, which no
    # category counts) widens the cap as the object matrix of the same cells does
    from veltrane.services.common import CategoricalEncoding

    X, w = _text_rows(NEAR, 4)
    X[::7, 1] = None
    frame = pd.DataFrame({"x": X[:, 0].astype(float), "t": pd.Series(X[:, 1], dtype=dtype)})
    config = {CategoricalEncoding.OHE: {}}
    want = leaf_layer._merged_ohe_cap(config, X, w, [1], CAP, WIDE_CAP)
    got = leaf_layer._merged_ohe_cap(config, frame, w, [1], CAP, WIDE_CAP)
    assert got == want and want[CategoricalEncoding.OHE]["max_categories"] > CAP


def test_merged_ohe_cap_without_text_columns_or_weights():
    from veltrane.services.common import CategoricalEncoding

    X, _ = _text_rows(NEAR, 4)
    config = {CategoricalEncoding.OHE: {}}
    assert leaf_layer._merged_ohe_cap(config, X, None, [], CAP, WIDE_CAP) is config
    # unweighted rows: 40 categories of 4 rows each tie at the cut, so none falls into the infrequent column
    out = leaf_layer._merged_ohe_cap(config, X, None, [1], CAP, WIDE_CAP)
    assert out[CategoricalEncoding.OHE] == {"max_categories": 41}
