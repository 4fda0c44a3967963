import json
import threading
import time

import numpy as np
import pandas as pd
import pytest

from veltrane.data.common import DataParams, Dataset, DMSchemaHDF5, DMSchemaSqlite, TargetField
from veltrane.data.manager import DataManagerBase, DataManagerT

from ..core.tree.conftest import MemoryManager as RowsInMemory


class MemoryManager(RowsInMemory):
    """The tree tests' in-memory back end that records hook calls and checks they never overlap."""

    def __init__(self, schema=None, **kwargs):
        super().__init__(schema, **kwargs)
        self.calls = []
        self.prepared = 0
        self._inside = 0
        self.overlaps = 0

    def _enter(self, name, *args):
        self._inside += 1
        if self._inside > 1:
            self.overlaps += 1
        self.calls.append((name,) + args)
        time.sleep(0.001)
        self._inside -= 1

    def _save_selected_samples(self, dataset, indices, async_mode=False, node_id=None, is_buffer=False):
        self._enter("save", node_id, async_mode, is_buffer)
        super()._save_selected_samples(dataset, indices, async_mode, node_id, is_buffer)

    def _get_by_index(self, indices, as_df=False, with_props=False, with_removed=False):
        self._enter("get_by_index", list(indices))
        ds = super()._get_by_index(indices)
        return self.dataset_to_df(ds.ind, ds.X, ds.y, ds.props) if as_df else ds

    def _get_removed(self):
        self._enter("get_removed")
        return super()._get_removed()

    def _remove(self, indices):
        self._enter("remove")
        super()._remove(indices)

    def _prepare_schema(self):
        self.prepared += 1

    _replace = DataManagerBase._replace  # a back end that cannot replace rows keeps the base's hook


@pytest.fixture
def dm(tmp_path):
    return MemoryManager(working_directory=tmp_path)


def _ds(ids, n_features=3, y=True):
    ids = np.asarray(ids)
    X = np.arange(len(ids) * n_features, dtype=float).reshape(len(ids), n_features) + ids[:, None] * 100
    return Dataset(ind=ids, X=X, y=(ids % 2).astype(float) if y else None)


def test_type_var_is_bound_to_base():
    assert DataManagerT.__bound__ is DataManagerBase


def test_working_directory_places_db_file(tmp_path):
    dm = MemoryManager(working_directory=tmp_path)
    assert dm.schema.db_file == str(tmp_path / "data.db")
    s = DMSchemaSqlite(db_file="/abs/keep.db")
    assert MemoryManager(s, working_directory=tmp_path).schema.db_file == "/abs/keep.db"
    s = DMSchemaSqlite(db_file="saved.db")
    assert MemoryManager(s, working_directory=tmp_path).schema.db_file == str(tmp_path / "saved.db")
    assert MemoryManager(DMSchemaSqlite(in_memory=True), working_directory=tmp_path).schema.db_file is None


def test_save_selected_samples_maps_to_hook_and_get_by_nodes_reads_them(dm):
    ds = _ds([10, 11, 12, 13])
    dm.init_from_dataset(ds.ind, ds.X, ds.y)
    dm.save_selected_samples_async(ds, np.array([11, 13]), "n1", is_buffer=False)
    dm.save_selected_samples(ds, None, "buffer", is_buffer=True)
    assert dm.calls[0] == ("save", "n1", True, False)
    assert dm.calls[1] == ("save", "buffer", False, True)
    got = dm.get_by_nodes(["n1"])
    np.testing.assert_array_equal(got.ind, [11, 13])
    np.testing.assert_array_equal(got.X, ds.X[[1, 3]])
    df = dm.get_by_nodes(["n1", "buffer"], as_df=True)
    assert list(df.columns) == [dm.index_col, "f0", "f1", "f2", "target"]
    assert len(df) == 6


def test_hooks_never_overlap_across_threads(dm):
    ds = _ds(np.arange(40))
    dm.init_from_dataset(ds.ind, ds.X, ds.y)

    def work(k):
        for j in range(5):
            dm.save_selected_samples_async(ds, None, "n%d_%d" % (k, j))
            dm.get_removed()
            dm.get_by_nodes(["n%d_%d" % (k, j)])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert len(dm.calls) == 6 * 5 * 3
    assert dm.overlaps == 0


def test_init_from_dataset_learns_columns_once(dm):
    X = np.empty((3, 3), dtype=object)
    X[:, 0] = [1.0, 2.0, 3.0]
    X[:, 1] = [np.array([1, 2]), None, np.array([3])]
    X[:, 2] = ["a", "b", "a"]
    y = np.array([1, "x", 2], dtype=object)
    dm.init_from_dataset(None, X, y)
    assert dm.features_cols == ["f0", "f1", "f2"]
    assert dm.data_params.target.name == "target"
    assert dm.data_params_internal.array_features_ == [1]
    assert dm.data_params_internal.y_mixed_types is True
    cols = [(c.name, c.dtype) for c in dm.dataset_schema.columns]
    assert cols[0] == (dm.index_col, "int64")
    assert [c[0] for c in cols[1:]] == ["f0", "f1", "f2", "target"]
    assert dm.prepared == 1
    dm.init_from_dataset(None, X, y)
    assert dm.prepared == 1


def test_init_from_dataset_keeps_user_names_and_refuses_other_width(dm):
    dm.data_params = {
        "features": ["a", {"name": "b", "categorical": True}],
        "target": {"name": "label"},
        "categorical_features": ["a"],
    }
    dm.init_from_dataset(None, np.zeros((2, 2)), np.zeros(2))
    assert dm.features_cols == ["a", "b"]
    assert dm.data_params_internal.categorical_features_ == [0, 1]
    assert dm.target_col == "label"
    with pytest.raises(ValueError, match="3 features"):
        dm.init_from_dataset(None, np.zeros((2, 3)), None)


def test_preprocess_dataset_numbers_rows_across_calls_and_checks_lengths(dm):
    a = dm.preprocess_dataset((None, np.zeros((3, 2)), np.zeros(3)))
    b = dm.preprocess_dataset(Dataset(X=np.zeros((2, 2))))
    np.testing.assert_array_equal(a.ind, [0, 1, 2])
    np.testing.assert_array_equal(b.ind, [3, 4])
    c = dm.preprocess_dataset(Dataset(ind=np.array([50, 60]), X=np.zeros((2, 2))))
    np.testing.assert_array_equal(c.ind, [50, 60])
    d = dm.preprocess_dataset(Dataset(X=np.zeros((1, 2))))
    np.testing.assert_array_equal(d.ind, [61])  # never reuses an identifier
    with pytest.raises(ValueError, match="The target data has a different number of data instances"):
        dm.preprocess_dataset((None, np.zeros((3, 2)), np.zeros(2)))
    with pytest.raises(ValueError, match="The weight data has a different number of data instances"):
        dm.preprocess_dataset(Dataset(X=np.zeros((3, 2)), sample_weight=np.ones(4)))
    with pytest.raises(ValueError, match="Field 'props' has 2 rows while X has 3"):
        dm.preprocess_dataset(Dataset(X=np.zeros((3, 2)), props=np.zeros((2, 1))))
    with pytest.raises(ValueError, match="2-dimensional"):
        dm.preprocess_dataset((None, np.zeros(3)))


def test_preprocess_dataset_keeps_original_rows_when_saved(dm):
    dm.schema.save_orig = True
    X, y = np.ones((2, 2)), np.array([[0], [1]])
    ds = dm.preprocess_dataset((None, X, y))
    assert ds.orig is ds.X and ds.y.shape == (2,)
    np.testing.assert_array_equal(ds.orig_target, [0, 1])


def test_init_and_preprocess_frames(dm):
    dm.data_params = DataParams(target=TargetField("t"), index={"name": "id"}, properties=["p"])
    df1 = pd.DataFrame({"id": [5, 6], "a": [1.0, 2.0], "b": [3.0, 4.0], "t": [0, 1], "p": ["x", "y"]})
    df2 = pd.DataFrame({"id": [7], "a": [5.0], "b": [6.0], "t": [1], "p": ["z"]})
    out = list(dm.init_and_preprocess(iter([df1, df2]), chunk_by=None))
    assert dm.features_cols == ["a", "b"]
    np.testing.assert_array_equal(out[0].ind, [5, 6])
    np.testing.assert_array_equal(out[1].X, [[5.0, 6.0]])
    np.testing.assert_array_equal(out[0].y, [0, 1])
    assert out[1].props.tolist() == [["z"]]


def test_init_and_preprocess_feature_and_target_frames(dm):
    X = pd.DataFrame({"a": [1.0, 2.0]})
    y = pd.Series([3, 4], name="label")
    (ds,) = list(dm.init_and_preprocess([(X, y)]))
    assert dm.target_col == "label"
    np.testing.assert_array_equal(ds.y, [3, 4])
    np.testing.assert_array_equal(ds.ind, [0, 1])


def test_frames_round_trip(dm):
    dm.data_params = DataParams(properties=["p1", "p2"])
    ds = _ds([3, 1, 2])
    dm.init_from_dataset(ds.ind, ds.X, ds.y)
    props = np.array([["a", 1], ["b", 2], ["c", 3]], dtype=object)
    df = dm.dataset_to_df(ds.ind, ds.X, ds.y, props)
    back = dm.df_to_dataset(df.set_index(dm.index_col))
    np.testing.assert_array_equal(back.ind, ds.ind)
    np.testing.assert_array_equal(back.X, ds.X)
    np.testing.assert_array_equal(back.y, ds.y)
    assert back.props.tolist() == props.tolist()
    assert dm.df_to_dataset(df).ind.tolist() == [3, 1, 2]


def test_frames_read_back_with_integer_column_labels_as_text(dm):
    """A table keeps column names as text: the columns 0, 1 of a frame come back from it as "0", "1"."""
    (ds,) = list(dm.init_and_preprocess([(pd.DataFrame(np.arange(6.0).reshape(3, 2)), pd.Series([1, 0, 1]))]))
    assert dm.features_cols == [0, 1]
    stored = dm.dataset_to_df(ds.ind, ds.X, ds.y)
    stored.columns = [str(c) for c in stored.columns]
    back = dm.df_to_dataset(stored)
    np.testing.assert_array_equal(back.X, ds.X)
    np.testing.assert_array_equal(back.y, ds.y)
    np.testing.assert_array_equal(back.ind, ds.ind)


def test_mixed_targets_encode_and_decode(dm):
    y = np.array([1, "a", 2.5, "a", None, 1], dtype=object)
    codes = dm._encode_categorical_y(y)
    assert codes.dtype == np.int64
    assert codes[1] == codes[3] and codes[0] == codes[5]
    assert dm.decode_categorical_y(codes).tolist() == y.tolist()
    more = dm._encode_categorical_y(np.array(["b", 1], dtype=object))
    assert more[1] == codes[0]  # codes stay stable as new values come


def test_np_column_stack_and_orig_to_df(dm):
    out = dm._np_column_stack(np.ones((2, 2)), None, np.array([7, 8]))
    assert out.shape == (2, 3)
    assert dm._np_column_stack(None, None) is None
    mixed = dm._np_column_stack(np.array([["a"], ["b"]]), np.array([1, 2]))
    assert mixed.dtype == object and mixed[1, 1] == 2
    assert list(dm.orig_to_df(out).columns) == [0, 1, 2]


def test_save_returns_schema_mapping_and_load_rebuilds(dm, tmp_path):
    dm.init_from_dataset(None, np.zeros((2, 2)), np.zeros(2))
    dm.preprocess_dataset((None, np.zeros((2, 2))))
    params = dm.save(str(tmp_path))
    assert params["data_params"]["features"][0]["name"] == "f0"
    assert params["data_params_internal"]["last_index_"] == 2
    loaded = MemoryManager.load(params, working_directory=tmp_path / "new", load_dir=str(tmp_path))
    assert isinstance(loaded, MemoryManager)
    assert loaded.features_cols == ["f0", "f1"]
    assert loaded.dataset_schema.columns == dm.dataset_schema.columns
    ds = loaded.preprocess_dataset((None, np.zeros((1, 2))))
    assert ds.ind.tolist() == [2]


def test_read_file_sorts_folder(tmp_path, dm):
    d = tmp_path / "files"
    d.mkdir()
    for name, v in [("b.csv", 2), ("a.csv", 1), ("c.csv", 3)]:
        pd.DataFrame({"v": [v]}).to_csv(d / name, index=False)
    assert [f["v"][0] for f in dm.read_file(d)] == [1, 2, 3]
    assert [f["v"][0] for f in dm.read_file([d / "c.csv", str(d / "a.csv")])] == [3, 1]
    frames = list(dm.read_file(d, reader_f=pd.read_csv, reader_kwargs={"dtype": float}))
    assert frames[0]["v"].dtype == float


def test_missing_hooks_raise_not_implemented(dm):
    with pytest.raises(NotImplementedError):
        dm.replace(np.array([1]), np.zeros((1, 2)))
    with pytest.raises(NotImplementedError):
        dm.remove_nodes(["x"])
    assert dm.commit() is None and dm.close() is None


def test_encoding_configs_are_new_dicts(dm):
    a, b = dm.array_encoding_config(), dm.array_encoding_config()
    assert a == b and a is not b


def test_hdf5_schema_default_file(tmp_path):
    class H(MemoryManager):
        schema_cls = DMSchemaHDF5

    assert H(working_directory=tmp_path).schema.db_file == str(tmp_path / "data.h5")


def test_node_index_survives_save_and_load(dm, tmp_path):
    ds = _ds([10, 11, 12, 13])
    dm.init_from_dataset(ds.ind, ds.X, ds.y)
    dm.save_selected_samples(ds, np.array([11, 13]), "leaf-a")
    dm.save_selected_samples(ds, None, "buffer", is_buffer=True)
    params = json.loads(json.dumps(dm.save(str(tmp_path))))
    assert params["node_index"] == {"leaf-a": [11, 13], "buffer": [10, 11, 12, 13]}
    assert dm.schema.node_index is None  # the live manager's schema is not changed
    loaded = MemoryManager.load(params, working_directory=tmp_path / "new", load_dir=str(tmp_path))
    loaded.rows = dm.rows
    got = loaded.get_by_nodes(["leaf-a"])
    np.testing.assert_array_equal(got.ind, [11, 13])
    assert len(loaded.get_by_nodes(["buffer"]).ind) == 4


class _CompactIds:
    """Identifiers in a form of the caller's own, which numpy reads as the array."""

    def __init__(self, ids):
        self.ids = list(ids)

    def __len__(self):
        return len(self.ids)

    def __array__(self, dtype=None, copy=None):
        return np.array(self.ids, dtype=dtype or np.int64)


def test_the_node_map_holds_the_callers_own_form_of_the_ids(dm, tmp_path):
    ds = _ds([10, 11, 13])
    dm.init_from_dataset(ds.ind, ds.X, ds.y)
    kept = _CompactIds([10, 11, 13])
    dm.save_selected_samples(ds, None, "leaf-a", kept_ids=kept)
    dm.save_selected_samples(ds, np.array([11]), "leaf-b", kept_ids=_CompactIds([10, 11, 13]))  # a subset: own
    assert dm._node_index["leaf-a"] is kept and isinstance(dm._node_index["leaf-b"], np.ndarray)
    np.testing.assert_array_equal(dm.get_by_nodes(["leaf-a", "leaf-b"]).ind, [10, 11, 13, 11])
    params = json.loads(json.dumps(dm.save(str(tmp_path))))
    assert params["node_index"] == {"leaf-a": [10, 11, 13], "leaf-b": [11]}


def test_rows_a_compact_node_map_names_stay_and_its_writes_are_undone(tmp_path):
    from .test_sql import make_manager, rows, stored

    m = make_manager(tmp_path)
    m.save_selected_samples_async(rows(6), None, "buffer", is_buffer=True)
    m.save_selected_samples_async(rows(3, start=2), None, "leaf", kept_ids=_CompactIds([2, 3, 4]))
    m.release_rows(np.arange(6), "buffer")  # the buffer goes: the rows the leaf names stay
    assert stored(m).index.tolist() == [2, 3, 4]
    m.begin_change()
    m.save_selected_samples_async(rows(2, start=20), None, "leaf-2", kept_ids=_CompactIds([20, 21]))
    assert m.undo_change() == {"leaf-2"}
    assert stored(m).index.tolist() == [2, 3, 4] and "leaf-2" not in m._node_index
    m.close()


def test_managers_with_node_tables_save_no_node_index(tmp_path):
    class WithNodes(MemoryManager):
        def _get_by_nodes(self, nodes, as_df=False, with_props=False, with_removed=False):
            return Dataset()

    dm = WithNodes(working_directory=tmp_path)
    dm.save_selected_samples(_ds([1, 2]), None, "n")
    assert dm.save(str(tmp_path))["node_index"] is None


_TEXT_AND_NUMBERS = {
    "amount": [1.5, np.nan, 3.0, 4.0],
    "city": pd.array(["x", None, "y", "x"], dtype="str"),
    "code": pd.array(["p", pd.NA, "q", "p"], dtype="string"),
    "count": [1, 2, 3, 4],
    "mixed": np.array([1, "z", None, 2.5], dtype=object),
    "flag": [True, False, True, False],
    "small": np.array([0.1, -2.0, np.inf, 7.0], dtype=np.float32),
    "unsigned": np.array([0, 1, 2, 2**63], dtype=np.uint64),
}


@pytest.mark.parametrize(
    "extra",
    [
        {},
        {"kind": pd.Categorical(["u", "v", "u", None])},
        {"when": pd.to_datetime(["2024-01-01", None, "2024-01-03", "2024-01-04"])},
    ],
    ids=["numpy-types", "categorical", "dates"],
)
def test_feature_matrix_of_a_frame_with_text_columns_is_its_to_numpy(extra):
    from veltrane.data.helpers import text_shared_to_numpy as _feature_matrix

    df = pd.DataFrame({**_TEXT_AND_NUMBERS, **extra})
    expected, got = df.to_numpy(), _feature_matrix(df)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert [[type(v) for v in row] for row in got] == [[type(v) for v in row] for row in expected]
    assert pd.DataFrame(got).equals(pd.DataFrame(expected))
    assert got[0, 1] is got[3, 1]  # one string object per distinct text


@pytest.mark.parametrize("inside", ["plain", "caught error", "nested"])
def test_ctrl_c_held_by_the_managers_lock_reaches_the_caller(inside, ctrl_c):
    """A Ctrl-C on the main thread while it holds the manager's lock is held back until the lock is let go, then
    reaches the caller: also when an error the caller handles leaves the lock, and from a hold within a hold."""
    import os
    import signal

    from veltrane.data.manager import _ManagerLock

    lock = _ManagerLock()
    with pytest.raises(KeyboardInterrupt):
        try:
            with lock:
                if inside == "nested":
                    with lock:
                        os.kill(os.getpid(), signal.SIGINT)
                        time.sleep(0.05)  # the handler runs and holds the interrupt back
                else:
                    os.kill(os.getpid(), signal.SIGINT)
                    time.sleep(0.05)
                if inside == "caught error":
                    raise LookupError("handled by the caller")
        except LookupError:
            pass
        time.sleep(5)  # an interrupt held back and re-sent is raised here
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


_ANY_ORDER = np.array([40, 12, 33, 12, 7])  # a node whose ids neither ascend nor are distinct


@pytest.mark.parametrize(
    "nodes, asked",
    [
        ({"a": np.arange(10, 20), "b": np.arange(30, 35)}, [9, 10, 19, 20, 29, 30, 34, 35]),  # each span's ends
        ({"a": np.arange(0, 100, 3), "b": _ANY_ORDER, "c": np.array([], np.int64)}, [40, 33, 7, 8, 12, 13, 99, 41]),
        ({"a": np.arange(5, dtype=np.int32), "b": np.array([2**62, 2**62 + 2])}, [4, 5, 2**62, 2**62 + 1, 2**62 + 2]),
        ({"a": np.arange(5, dtype=np.uint64)}, np.array([3, 7, 3, 0], dtype=np.uint64)),  # unsorted, twice
        ({"a": np.array([2**63 + 1], dtype=np.uint64)}, np.array([2**63, 2**63 + 1, 5], dtype=np.uint64)),
        (
            {"a": np.array(["k", "c"], dtype=object), "b": np.array(["x"], dtype=object)},
            np.array(["c", "x", "q", "c"], dtype=object),
        ),
    ],
    ids=["span-ends", "unordered-and-empty-nodes", "wide-and-narrow", "unsigned", "beyond-int64", "text"],
)
@pytest.mark.parametrize("known", [True, False], ids=["spans-known", "after-load"])
def test_released_rows_are_those_no_node_names(nodes, asked, known):
    from veltrane.data.manager import _id_facts, _not_named

    spans = {n: _id_facts(v) for n, v in nodes.items()} if known else {}
    got = _not_named(np.asarray(asked), list(nodes), nodes, spans)
    named = {v for ids in nodes.values() for v in ids.tolist()}
    assert sorted(got.tolist()) == sorted({v for v in np.asarray(asked).tolist() if v not in named})
    assert len(set(got.tolist())) == len(got)


class _CountedIds(_CompactIds):
    """Ids of the caller's own form that count how often numpy reads them."""

    def __init__(self, ids):
        super().__init__(ids)
        self.reads = 0

    def __array__(self, dtype=None, copy=None):
        self.reads += 1
        return super().__array__(dtype, copy)


class _ReleasingManager(MemoryManager):
    stores_rows_by_id = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.deleted = []

    def _delete_rows(self, indices):
        self.deleted.extend(np.asarray(indices).tolist())


def test_a_release_reads_only_the_nodes_whose_span_takes_its_rows(tmp_path):
    dm = _ReleasingManager(working_directory=tmp_path)
    ds = _ds(np.arange(50))
    dm.init_from_dataset(ds.ind, ds.X, ds.y)
    dm.save_selected_samples(ds, None, "buffer", is_buffer=True)
    leaves = {"leaf-0": range(10), "leaf-1": range(10, 20, 2), "leaf-2": range(20, 30)}
    for node, ids in leaves.items():  # cut from the buffer: leaf-1 keeps every other row
        leaves[node] = _CountedIds(ids)
        dm.save_selected_samples(_ds(np.array(ids)), None, node, kept_ids=leaves[node])
    dm.save_selected_samples(_ds(np.arange(40, 50)), None, "buffer", is_buffer=True)
    dm.release_rows(np.r_[30:40, 10:20])  # rows on either side of leaf-2's
    assert sorted(dm.deleted) == [11, 13, 15, 17, 19] + list(range(30, 40))
    assert {node: ids.reads for node, ids in leaves.items()} == {"leaf-0": 0, "leaf-1": 1, "leaf-2": 0}
