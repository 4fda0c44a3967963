"""HDF5 data manager: node writes, index tables, removed rows, reads, deletion, save and load."""

import importlib.util
import json
import os
import pathlib
import threading

import h5py
import numpy as np
import pandas as pd
import pytest
import tables as pt

from veltrane.data import hdf5
from veltrane.data._hdf5 import index as _hdf5_index
from veltrane.data._hdf5 import nodes as _hdf5_nodes
from veltrane.data._hdf5 import rows as _hdf5_rows
from veltrane.data.common import DataParams, Dataset, DMSchemaHDF5
from veltrane.data.hdf5 import DataManagerHDF5, _get_table_name_by_node_id

_spec = importlib.util.spec_from_file_location("hdf5_layout", pathlib.Path(__file__).with_name("hdf5_layout.py"))
hdf5_layout = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(hdf5_layout)
check_layout = hdf5_layout.check_layout

FEATURES = ["a", "b", "c"]


def make_manager(
    path, features=FEATURES, array_features=None, properties=None, save_orig=False, target_dtype="float64"
):
    dm = DataManagerHDF5(working_directory=path)
    dm.data_params = DataParams(
        features=list(features), target={"name": "y", "dtype": target_dtype}, properties=properties
    )
    dm.data_params_internal.array_features_ = array_features
    dm.schema.save_orig = save_orig
    return dm


def rows(ids, offset=0.0, d=3):
    ids = np.asarray(ids)
    base = np.arange(len(ids), dtype=float)[:, None] * 10 + np.arange(d) + offset
    return Dataset(ind=ids, X=base, y=base[:, 0] + 0.5)


def save(dm, node_id, ids, offset=0.0, **kw):
    ds = rows(ids, offset, d=len(dm.features_cols))
    dm._save_selected_samples(ds, None, node_id=node_id, is_buffer=node_id == "buffer", **kw)
    return ds


@pytest.fixture
def dm(tmp_path):
    return make_manager(tmp_path)


# ---------------------------------------------------------------------------------------------------------
# Names, paths, openers


@pytest.mark.parametrize(
    "node_id, name",
    [("5f3a", "table_5f3a"), (7, "table_7"), (2.5, "table_2.5"), (True, "table_True"), ("buffer", "table_buffer")],
)
def test_node_table_names(node_id, name):
    assert _get_table_name_by_node_id(node_id) == name


@pytest.mark.parametrize("node_id", [None, "", 0])
def test_falsy_node_id_is_returned_as_is(node_id):
    assert _get_table_name_by_node_id(node_id) is node_id


def test_paths_follow_the_schema(dm):
    dm.dataset_schema.table_name = "ds"
    dm.schema.data_schema.table_name = "orig"
    assert (
        dm.table_root_path,
        dm.indices_table_path,
        dm.indices_buffer_table_path,
        dm.table_mapping_path,
        dm.removed_path,
        dm.orig_table_root_path,
    ) == ("/ds", "/ds/indices", "/ds/indices_buffer", "/ds/table_mapping", "/ds/removed", "/orig")
    dm.dataset_schema.table_name = 5
    assert dm.table_root_path == "/5"


@pytest.mark.parametrize(
    "value, stored", [(pathlib.Path("x") / "d.h5", os.path.join("x", "d.h5")), ("", None), (None, None), (0, None)]
)
def test_db_file_setter(dm, value, stored):
    dm.db_file = value
    assert dm.db_file == stored


def test_new_manager_touches_nothing(tmp_path):
    dm = make_manager(tmp_path / "wd")
    assert (dm.index_cache, dm.mapping_cache, dm.removed_cache, dm._db_file_bk) == (None, None, None, None)
    assert not os.path.exists(dm.db_file)


def test_openers_create_directories(tmp_path):
    dm = make_manager(tmp_path)
    dm.db_file = tmp_path / "a" / "b" / "data.h5"
    with pytest.raises(FileNotFoundError):
        dm._get_connection("a")
    assert not (tmp_path / "a").exists()
    with dm._get_connection_pd("a"):
        pass
    assert (tmp_path / "a" / "b" / "data.h5").exists()
    with dm._get_connection("r") as con, dm._get_connection_h5() as con_h5:
        assert isinstance(con, pt.File) and isinstance(con_h5, h5py.File)
    dm.db_file = None
    with pytest.raises(TypeError):
        dm._get_connection()


# ---------------------------------------------------------------------------------------------------------
# Writing and reading nodes


@pytest.mark.parametrize("use_polars", [True, False])
@pytest.mark.parametrize("ids", [[10, 11, 12, 13], ["a", "bé", "ccc", "d"]])
def test_round_trip_by_node_and_by_id(dm, monkeypatch, ids, use_polars):
    monkeypatch.setattr(_hdf5_index, "_POLARS_MIN_ROWS", 0)  # polars for index tables of any length
    if not use_polars:
        monkeypatch.setattr(_hdf5_index, "find_spec", lambda name: None)
    a = save(dm, 1, ids[:2])
    b = save(dm, "buffer", ids[2:], offset=100)
    got = dm._get_by_nodes([1, "buffer"])
    assert list(got.ind) == list(ids)
    np.testing.assert_array_equal(got.X, np.vstack([a.X, b.X]))
    np.testing.assert_array_equal(got.y, np.concatenate([a.y, b.y]))
    got = dm._get_by_index([ids[3], ids[0], "nope" if isinstance(ids[0], str) else 999])
    assert list(got.ind) == [ids[0], ids[3]]
    assert (dm._polars_index is not None) == use_polars
    np.testing.assert_array_equal(got.X, np.vstack([a.X[:1], b.X[1:]]))
    assert check_layout(dm) == {"table_1": ids[:2], "table_buffer": ids[2:], None: []}
    empty = dm._get_by_nodes([])
    assert empty.ind.dtype == np.int32 and empty.X.shape == (0, 3) and empty.y.shape == (0,)


@pytest.mark.parametrize(
    "ids_of",
    [
        lambda k: np.arange(7 * k, 7 * k + 7),
        lambda k: np.array(["n%d-%s" % (k, "é" * r) for r in range(7)], dtype=object),
    ],
)
def test_queued_index_rows_of_many_nodes_round_trip(tmp_path, ids_of):
    """Nodes saved as a build saves its leaves (index rows queued) index their rows as nodes saved one by one,
    are found by id as soon as anything reads, and stay right through removals, replacements and a reload."""
    queued, direct = make_manager(tmp_path / "q"), make_manager(tmp_path / "d")
    for k in range(60):
        queued.save_selected_samples_async(rows(ids_of(k), offset=k), None, "n%d" % k)
        direct.save_selected_samples(rows(ids_of(k), offset=k), None, "n%d" % k)
        if k == 30:  # a read in the middle of the stream sees every node saved so far
            got = queued.get_by_index(ids_of(29)[::-1])
            assert list(got.ind) == list(ids_of(29)) and got.X[0, 0] == 29
    for dm in (queued, direct):
        dm.save_selected_samples_async(rows(ids_of(99), offset=99), None, "buffer", is_buffer=True)
    every = np.concatenate([ids_of(k) for k in list(range(60)) + [99]])
    got, want = queued.get_by_index(every[::-1]), direct.get_by_index(every[::-1])
    np.testing.assert_array_equal(got.ind, want.ind)
    np.testing.assert_array_equal(got.X, want.X)
    queued.commit()
    assert check_layout(queued) == check_layout(direct)
    for key in (queued.indices_table_path, queued.table_mapping_path):
        pd.testing.assert_frame_equal(
            pd.read_hdf(queued.db_file, key).reset_index(drop=True),
            pd.read_hdf(direct.db_file, key).reset_index(drop=True),
        )

    for k in range(60, 70):
        queued.save_selected_samples_async(rows(ids_of(k), offset=k), None, "n%d" % k)
    queued.remove_nodes(["n3", "n61"])
    queued.replace([ids_of(5)[0], ids_of(65)[2]], X=np.full((2, 3), -1.0), y=np.array([-1.0, -2.0]))
    queued.remove([ids_of(8)[1]])
    (tmp_path / "saved").mkdir()
    loaded = DataManagerHDF5.load(
        queued.save(tmp_path / "saved"), working_directory=str(tmp_path / "again"), load_dir=tmp_path / "saved"
    )
    kept = [k for k in list(range(70)) + [99] if k not in (3, 61)]
    layout = check_layout(loaded)
    assert set(layout) == {"table_buffer" if k == 99 else "table_n%d" % k for k in kept} | {None}
    got = loaded.get_by_index(np.concatenate([ids_of(k) for k in range(70)]))
    expected = [i for k in kept if k != 99 for i in ids_of(k) if i != ids_of(8)[1]]
    assert sorted(got.ind) == sorted(expected)
    by_id = dict(zip(got.ind, got.y))
    assert (by_id[ids_of(5)[0]], by_id[ids_of(65)[2]], by_id[ids_of(6)[0]]) == (-1.0, -2.0, 6.5)


def _attrs(dataset):
    """An h5py dataset's attributes with their stored text form (size, padding, character set, value or none)."""
    out = {}
    for key in dataset.attrs:
        attr = dataset.attrs.get_id(key)
        kind = attr.get_type()
        out[key] = (
            kind.get_class(),
            kind.get_size(),
            kind.get_strpad(),
            kind.get_cset(),
            attr.get_space().get_simple_extent_type(),
            repr(dataset.attrs[key]),
        )
    return out


@pytest.mark.parametrize(
    "values",
    [
        np.arange(5),
        np.ones((4, 3)),
        np.arange(6, dtype=np.uint8).reshape(3, 2),
        np.linspace(0, 1, 7, dtype=np.float32),
        np.arange(-3, 3, dtype=np.int16),
    ],
)
def test_node_numbers_are_written_as_pytables_writes_them(tmp_path, values):
    """Numbers h5py writes carry PyTables' own marks of an array: PyTables and a reader of older files see them
    as arrays PyTables made."""
    with pt.File(tmp_path / "own.h5", "w") as con:
        con.create_array("/", "a", values)
    with h5py.File(tmp_path / "direct.h5", "w") as con:
        _hdf5_nodes._create_pytables_array(con["/"], "a", values)
    with h5py.File(tmp_path / "own.h5", "r") as own, h5py.File(tmp_path / "direct.h5", "r") as direct:
        assert _attrs(direct["a"]) == _attrs(own["a"])
        assert direct["a"].dtype == own["a"].dtype and direct["a"].chunks is None and own["a"].chunks is None
    with pt.File(tmp_path / "direct.h5", "r") as con:
        node = con.get_node("/a")
        assert isinstance(node, pt.Array) and node.flavor == "numpy"
        np.testing.assert_array_equal(node.read(), values)


def test_later_nodes_written_by_h5py_alone_read_as_pytables_own(dm):
    """The first node makes the groups through PyTables; later nodes of numbers are written by h5py alone, names
    outside ASCII included, and replace an earlier write's arrays and properties."""
    props = pd.DataFrame({"p": [1.0, 2.0]}).to_numpy()
    for node_id, ids in ((1, [0, 1]), ("é-2", [2, 3]), ("é-2", [4, 5]), (3, [6, 7])):
        dm._save_selected_samples(
            rows(ids, offset=ids[0])._replace(props=props if node_id == 1 else None), None, node_id=node_id
        )
    dm._save_selected_samples(rows([0, 1], offset=9)._replace(y=None), None, node_id=1)
    assert check_layout(dm) == {"table_1": [0, 1], "table_é-2": [4, 5], "table_3": [6, 7], None: []}
    with pt.File(dm.db_file) as con:
        node = con.get_node(dm.table_root_path + "/X/table_é-2")
        assert isinstance(node, pt.Array) and node.read()[0, 0] == 4
        assert "/props/table_1" not in con and "table_1" not in con.get_node(dm.table_root_path + "/y")
    got = dm.get_by_nodes(["é-2", 1])
    assert list(got.ind) == [4, 5, 0, 1] and got.X[2, 0] == 9 and np.isnan(got.y[2:]).all()


@pytest.mark.parametrize(
    "X", [np.ones((2, 3), dtype=np.float16), np.ones((2, 3), dtype=">f8"), np.array([[True, False, True]] * 2)]
)
def test_other_node_types_keep_pytables_own_storage(dm, X):
    dm._save_selected_samples(Dataset(ind=np.array([1, 2]), X=X, y=np.array([0.5, 1.5])), None, node_id=1)
    got = dm.get_by_nodes([1])
    assert got.X.dtype == X.dtype.newbyteorder("=") and (got.X == X).all()


def _patch_node_writes(monkeypatch, before):
    """Call ``before(child, name)`` ("idx", "X" or "y"; the node table name) ahead of each write of a node's numbers
    by h5py."""
    create = _hdf5_nodes._create_pytables_array

    def own(where, name, values):
        before(where.name.rsplit("/", 1)[-1], name)
        return create(where, name, values)

    monkeypatch.setattr(_hdf5_nodes, "_create_pytables_array", own)


def _hold_writes(monkeypatch, held_group="X", fail_node=None):
    """Writes of node numbers wait for the returned event (10 s at most); ``fail_node``'s X raises OSError."""
    release = threading.Event()

    def held(child, name):
        if child == held_group:
            release.wait(10)
            if name == fail_node:
                raise OSError("Can't write data")

    _patch_node_writes(monkeypatch, held)
    return release


def test_a_queued_node_write_leaves_the_saving_thread_free(dm, monkeypatch):
    """A node saved as a build saves its leaves is written on the writer thread: the save returns while the write
    waits; a read and a commit wait for it, and every row is in the file once the commit returns."""
    release = _hold_writes(monkeypatch)
    for k in range(3):
        dm.save_selected_samples_async(rows([3 * k, 3 * k + 1, 3 * k + 2], offset=k), None, k + 1)
    assert not release.is_set()  # three saves returned, their writes held
    threading.Timer(0.2, release.set).start()
    got = dm.get_by_index([4, 0, 8])
    assert dict(zip(got.ind.tolist(), got.X[:, 0].tolist())) == {0: 0.0, 4: 10.0 + 1, 8: 20.0 + 2}
    dm.commit()
    assert check_layout(dm) == {"table_1": [0, 1, 2], "table_2": [3, 4, 5], "table_3": [6, 7, 8], None: []}


def test_a_failed_queued_write_is_raised_by_commit_and_its_node_not_indexed(dm, monkeypatch):
    release = _hold_writes(monkeypatch, fail_node="table_2")
    release.set()
    for k in range(3):
        dm.save_selected_samples_async(rows([3 * k, 3 * k + 1, 3 * k + 2], offset=k), None, k + 1)
    with pytest.raises(ValueError, match="running out of disk space"):
        dm.commit()
    dm.commit()  # raised once; the other nodes stay indexed
    assert check_layout(dm) == {"table_1": [0, 1, 2], "table_3": [6, 7, 8], None: []}
    assert sorted(dm.get_by_index(np.arange(9)).ind) == [0, 1, 2, 6, 7, 8]


def test_a_node_whose_first_queued_write_failed_is_indexed_by_its_later_write(dm, monkeypatch):
    failed = []

    def first_fails(child, name):
        if child == "X" and name == "table_2" and not failed:
            failed.append(name)
            raise OSError("Can't write data")

    _patch_node_writes(monkeypatch, first_fails)
    dm.save_selected_samples_async(rows([0, 1]), None, 1)
    dm.save_selected_samples_async(rows([2, 3]), None, 2)
    dm.save_selected_samples_async(rows([4, 5, 6], offset=7), None, 2)
    with pytest.raises(ValueError, match="running out of disk space"):
        dm.commit()
    dm.commit()
    assert check_layout(dm) == {"table_1": [0, 1], "table_2": [4, 5, 6], None: []}


def test_polars_and_pandas_resolve_alike(dm, monkeypatch):
    monkeypatch.setattr(_hdf5_index, "_POLARS_MIN_ROWS", 0)
    for node in range(1, 4):
        save(dm, node, np.arange(node * 10, node * 10 + 5))
    save(dm, "buffer", [100, 101])
    requests = (
        [],
        [999],
        [31, 12, 100, 12],
        [31, 12, 100, 12, 25.0],
        np.array([13, 11], dtype=np.int32),
        ["x"],
        [1.5, 11],
    )
    for request in requests:
        by_polars = dm._resolve_idx(request)
        by_pandas = dm._resolve_idx(request, use_polars=False)
        as_lists = [[(n, list(p), list(i)) for n, p, i in got] for got in (by_polars, by_pandas)]
        assert as_lists[0] == as_lists[1]
    name, pos, ids = dm._resolve_idx([12, 10, 11], use_polars=False)[0]
    assert (name, list(pos), list(ids)) == ("table_1", [0, 1, 2], [10, 11, 12])


def test_resolution_is_cached_until_a_write(dm, monkeypatch):
    save(dm, 1, [1, 2])
    dm._resolve_idx([1])
    monkeypatch.setattr(pd, "HDFStore", None)  # any reopening would fail
    assert dm._resolve_idx([2])[0][0] == "table_1"
    monkeypatch.undo()
    save(dm, 2, [3])
    assert dm.index_cache is None and dm.mapping_cache is None
    assert dm._resolve_idx([3])[0][0] == "table_2"


def test_empty_file_resolves_nothing(dm):
    dm._remove([1])
    assert dm._resolve_idx([1]) == []
    got = dm._get_by_index([1])
    assert got.X.shape == (0, 3) and len(got.ind) == 0


def test_node_id_wins_and_fresh_names(dm):
    assert dm._add([1], np.ones((1, 3)), None, table_name="abc", node_id=7) == "table_7"
    name = dm._add([2], np.ones((1, 3)), None, node_id=0)
    assert name.startswith("table_") and len(name) == 38 and int(name[6:], 16) >= 0
    frame = pd.DataFrame({dm.index_col: [5, 6], "a": [1.0, 2], "b": [3.0, 4], "c": [5.0, 6], "y": [0.0, 1]})
    assert dm.add("abc", frame) is None
    assert dm._resolve_idx([6])[0][0] == "abc"
    check_layout(dm)


def test_save_selected_samples_narrows_and_skips_empty(dm, tmp_path):
    ds = rows([1, 2, 3])._replace(sample_weight=np.ones(3))
    dm._save_selected_samples(ds, np.array([3, 1, 9]), node_id="n")
    got = dm._get_by_nodes(["n"])
    assert list(got.ind) == [1, 3] and got.sample_weight is None
    np.testing.assert_array_equal(got.X, ds.X[[0, 2]])
    before = os.path.getmtime(dm.db_file), os.path.getsize(dm.db_file)
    dm._save_selected_samples(ds, np.array([42]), node_id="m")
    assert (os.path.getmtime(dm.db_file), os.path.getsize(dm.db_file)) == before
    fresh = make_manager(tmp_path / "other")
    fresh._save_selected_samples(ds, np.array([], dtype=int), node_id="m")
    assert not os.path.exists(fresh.db_file)


def test_properties_and_missing_targets(tmp_path):
    dm = make_manager(tmp_path, properties=["p", "q"])
    dm._add([1, 2], np.ones((2, 3)), None, props=np.array([[1, 2], [3, 4]]), node_id="n")
    dm._add([3], np.ones((1, 3)), None, node_id="m")
    with h5py.File(dm.db_file, "r") as f:
        assert "y" not in f[dm.table_root_path]
        assert "/props/table_n" in f and "props" not in f[dm.table_root_path]
    got = dm._get_by_nodes(["n"], with_props=True)
    assert got.y is None and got.props.tolist() == [[1, 2], [3, 4]]
    assert dm._get_by_nodes(["m"], with_props=True).props is None
    assert dm._get_by_nodes(["n"]).props is None
    assert dm._get_by_index([2, 1], with_props=True).props.tolist() == [[1, 2], [3, 4]]
    with pd.HDFStore(dm.db_file, "r") as store:
        assert list(store["props/table_n"].columns) == ["p", "q"]


def test_rewrite_drops_stale_targets_and_properties(tmp_path):
    dm = make_manager(tmp_path, properties=["p"])
    dm._add([1, 2], np.ones((2, 3)), np.array([1.0, 2.0]), props=np.array([[1], [2]]), node_id="n")
    dm._add([1, 2], np.zeros((2, 3)), None, node_id="n")
    with pd.HDFStore(dm.db_file, "r") as store:
        assert "props/table_n" not in store
    got = dm._get_by_nodes(["n"], with_props=True)
    assert got.y is None and got.props is None and got.X.sum() == 0


def test_rewritten_node_replaces_its_index_rows(dm):
    save(dm, 1, [1, 2, 3])
    save(dm, 2, [7])
    save(dm, 1, [4, 5], offset=50)
    assert check_layout(dm) == {"table_1": [4, 5], "table_2": [7], None: []}
    assert dm._resolve_idx([1, 2, 3]) == []
    assert list(dm._get_by_index([5, 1]).ind) == [5]


def test_buffer_rewrite_keeps_the_latest_rows(dm):
    save(dm, "buffer", [1, 2])
    save(dm, "buffer", [3])
    assert check_layout(dm) == {"table_buffer": [3], None: []}
    with pd.HDFStore(dm.db_file, "r") as store:
        assert len(store[dm.table_mapping_path]) == 1


def test_mixed_or_wider_identifiers_are_checked_before_writing(dm):
    save(dm, 1, ["a", "b"])
    mapping_before = pd.read_hdf(dm.db_file, dm.table_mapping_path)
    with pytest.raises(TypeError, match="kind int"):
        save(dm, 2, [3, 4])
    with pytest.raises(TypeError, match="Row identifiers"):
        dm._add(np.array([1, "x", None], dtype=object), np.ones((3, 3)), None, node_id=3)
    pd.testing.assert_frame_equal(pd.read_hdf(dm.db_file, dm.table_mapping_path), mapping_before)
    save(dm, 4, ["a much longer identifier", "ü" * 30])
    assert check_layout(dm)["table_4"] == ["a much longer identifier", "ü" * 30]
    assert list(dm._get_by_index(["ü" * 30, "b"]).ind) == ["b", "ü" * 30]


@pytest.mark.parametrize("node_id, table_name", [("a/b", None), (None, "x/y"), (None, ".."), (None, "t" * 101)])
def test_unusable_names_are_refused_before_writing(dm, node_id, table_name):
    with pytest.raises(ValueError):
        dm._add([1], np.ones((1, 3)), None, table_name=table_name, node_id=node_id)
    assert not os.path.exists(dm.db_file)


def test_text_targets_round_trip(dm):
    dm.data_params.target.dtype = None
    dm._add([1, 2, 3], np.ones((3, 3)), np.array(["cat", "chien", "猫"], dtype=object), node_id=1)
    assert dm._get_by_nodes([1]).y.tolist() == ["cat", "chien", "猫"]
    dm._replace([2], X=None, y=np.array(["犬"]))
    assert dm._get_by_index([3, 2]).y.tolist() == ["犬", "猫"]


@pytest.mark.parametrize(
    "X, y",
    [
        (np.array([["a", 1, 2]], dtype=object), None),  # features that are not numbers
        (np.ones((1, 3)), np.array([{"a": 1}], dtype=object)),  # targets that are neither numbers nor texts
    ],
)
def test_unstorable_rows_are_refused_before_writing(dm, X, y):
    dm.data_params.target.dtype = None
    with pytest.raises((TypeError, ValueError)):
        dm._add([1], X, y, node_id=1)
    assert not os.path.exists(dm.db_file)


def test_row_counts_must_agree(dm):
    with pytest.raises(ValueError, match="y holds 1 rows for 2"):
        dm._add([1, 2], np.ones((2, 3)), np.ones(1), node_id=1)
    assert not os.path.exists(dm.db_file)


def fail_array_writes(monkeypatch, group, error):
    """Make the writing of a node's array into ``group`` ("idx", "X", "y") raise ``error``, whichever library writes
    it (PyTables for text and flags, h5py for numbers)."""
    create = pt.File.create_array

    def failing(self, where, name, obj=None, *a, **k):
        if where._v_name == group:
            raise error
        return create(self, where, name, obj, *a, **k)

    def failing_direct(child, name):
        if child == group:
            raise error

    monkeypatch.setattr(pt.File, "create_array", failing)
    _patch_node_writes(monkeypatch, failing_direct)


ARRAY_ERRORS = [pt.exceptions.HDF5ExtError("disk full"), OSError("Can't write data")]


@pytest.mark.parametrize(
    "error, flags",
    [(e, False) for e in ARRAY_ERRORS]  # numbers: h5py writes them
    + [(ARRAY_ERRORS[0], True)],
)  # flags: PyTables does
def test_hdf5_array_error_becomes_value_error(dm, monkeypatch, error, flags):
    fail_array_writes(monkeypatch, "X", error)
    ds = rows([1, 2], d=len(dm.features_cols))
    if flags:
        ds = ds._replace(X=ds.X > 3)
    with pytest.raises(ValueError, match="running out of disk space") as info:
        dm._save_selected_samples(ds, None, node_id=1)
    assert info.value.__context__ is error


@pytest.mark.parametrize("group", ["idx", "X", "y"])
@pytest.mark.parametrize("error", ARRAY_ERRORS)
def test_a_full_disk_is_named(dm, monkeypatch, group, error):
    import errno
    import shutil

    fail_array_writes(monkeypatch, group, error)
    usage = shutil.disk_usage(os.path.dirname(dm.db_file) or ".")
    monkeypatch.setattr(shutil, "disk_usage", lambda path: usage._replace(free=4096))
    with pytest.raises(OSError, match="the disk holding .* is full") as info:
        save(dm, 1, [1, 2])
    assert info.value.errno == errno.ENOSPC


# ---------------------------------------------------------------------------------------------------------
# Rows read through a map of the data file


def test_a_missing_label_replacing_a_whole_number_is_kept_missing(tmp_path):
    """The node's labels are written again as floats (NaN was cast into the whole numbers), and read so by id."""
    dm = make_manager(tmp_path, target_dtype="int64")
    dm._save_selected_samples(Dataset(ind=np.array([1, 2]), X=np.ones((2, 3)), y=np.array([5, 6])), None, node_id=1)
    dm._save_selected_samples(Dataset(ind=np.array([3]), X=np.ones((1, 3)), y=np.array([7])), None, node_id=2)
    dm._replace([2], X=None, y=np.array([None], dtype=object))  # a missing label: stored as float NaN
    got = dm._get_by_index([1, 2, 3])
    assert got.y[0] == 5 and pd.isna(got.y[1]) and got.y[2] == 7
    assert check_layout(dm) == {"table_1": [1, 2], "table_2": [3], None: []}


def _by_id(dm, ids):
    got = dm._get_by_index(ids)
    return {
        i: (x.tolist(), None if got.y is None else y)
        for i, x, y in zip(got.ind.tolist(), got.X, got.y if got.y is not None else [None] * len(got.ind))
    }


@pytest.mark.parametrize("labels", ["numbers", "none", "text"])
def test_reads_by_id_follow_rewritten_deleted_and_cleared_nodes(tmp_path, monkeypatch, labels):
    """Rows read by id through the map of the file (where every node's arrays are of one type: text labels of
    several widths are read node by node) are those of the latest write of each node, and of no deleted one; both
    roads give the same rows."""
    dm = make_manager(tmp_path, target_dtype="str" if labels == "text" else "float64")

    def write(node, ids, offset):
        ds = rows(ids, offset)
        y = {"numbers": ds.y, "none": None, "text": np.array(["l" * (1 + len(str(node)) + offset % 3)] * len(ids))}[
            labels
        ]
        dm._save_selected_samples(ds._replace(y=y), None, node_id=node, is_buffer=node == "buffer")

    for node in (1, 2, 3):
        write(node, [10 * node, 10 * node + 1, 10 * node + 2], node)
    write("buffer", [90, 91], 9)
    ids = [0, 10, 12, 20, 21, 30, 31, 90, 40]
    first = _by_id(dm, ids)
    assert sorted(first) == [10, 12, 20, 21, 30, 31, 90]
    write(2, [21, 20, 40, 41, 42, 43, 44], 50)  # rewritten: more rows, other values, another place in the file
    dm._remove_nodes([3])
    dm._clear_buffer()
    write("buffer", [91], 60)
    later = _by_id(dm, ids + [91])
    assert sorted(later) == [10, 12, 20, 21, 40, 91]
    assert _by_id(dm, [44])[44][0][0] == 110
    assert later[21][0][0] == 50 and later[40][0][0] == 70 and later[91][0][0] == 60 and later[10] == first[10]
    monkeypatch.setattr(DataManagerHDF5, "_mapped_rows", lambda self, numbers, rows: None)
    assert _by_id(dm, ids + [91]) == later


@pytest.mark.parametrize(
    "rows",
    [
        [17, 3, 3, 0, 19],  # repeated, descending
        [4, 5, 6, 2, 3, 10, 11],  # rows that touch, read together; rows a few apart, read together and copied out
        [0, 1, 2, 5, 6, 2999],  # a run that touches, then does not
        list(range(3000)),  # the whole file in one read
        list(range(0, 3000, 100)) + list(range(7, 3000, 150)),  # close, but more than one read holds
        [2999, 0, 1500],  # far apart
    ],
)
def test_rows_are_picked_at_their_offsets_in_the_asked_order(tmp_path, rows):
    values = np.arange(9000.0).reshape(3000, 3)
    path = tmp_path / "rows.bin"
    path.write_bytes(b"head" + values.tobytes())
    got = _hdf5_rows.pick(str(path), 4 + np.array(rows) * 24, np.dtype(np.float64), (3,))
    assert got.tolist() == values[rows].tolist()
    text = _hdf5_rows.pick(str(path), [0], np.dtype("S4"), ())
    assert text.tolist() == [b"head"] and _hdf5_rows.pick(str(path), [], np.dtype(np.float64), (3,)).shape == (0, 3)


@pytest.mark.parametrize("offsets", [[4, 4 + 19 * 24 + 8], [4 + 19 * 24 + 8], [4, 4 + 20 * 24], [-24]])
def test_a_row_outside_the_file_is_refused(tmp_path, offsets):
    path = tmp_path / "rows.bin"
    path.write_bytes(b"head" + np.arange(60.0).tobytes())
    with pytest.raises(OSError, match="rows of the data file could not be read"):
        _hdf5_rows.pick(str(path), offsets, np.dtype(np.float64), (3,))


def test_a_data_file_replaced_by_another_is_read_afresh(tmp_path):
    dm = make_manager(tmp_path / "a")
    save(dm, 1, [1, 2])
    other = make_manager(tmp_path / "b")
    save(other, 7, np.arange(1000) + 100, offset=5)  # table_1 of this file lies elsewhere
    save(other, 1, [1, 2], offset=-50)
    assert _by_id(dm, [1])[1][0][0] == 0
    os.replace(other.db_file, dm.db_file)
    dm._clear_cache()
    assert _by_id(dm, [1])[1][0][0] == -50


# ---------------------------------------------------------------------------------------------------------
# Array-valued features


def test_array_features_round_trip(tmp_path, monkeypatch):
    dm = make_manager(tmp_path, features=["f0", "arr1", "f2", "arr3", "f4"], array_features=[1, 3])
    n = 12
    X = np.empty((n, 5), dtype=object)
    X[:, [0, 2, 4]] = np.arange(n * 3).reshape(n, 3)
    for r in range(n):
        X[r, 1] = [r, None, float("nan"), r + 1.0]
        X[r, 3] = np.arange(r % 4, dtype=np.int64)
    dm._add(np.arange(n), X, np.zeros(n), node_id="n")
    with h5py.File(dm.db_file, "r") as f:
        assert f[dm.table_root_path + "/X/table_n"].dtype == np.float64
        assert f[dm.table_root_path + "/X/table_n"].shape == (n, 3)
        assert sorted(f[dm.table_root_path + "/Array"].keys()) == ["arr1", "arr3"]
    got = dm._get_by_nodes(["n"])
    assert got.X.dtype == object and got.X.shape == (n, 5)
    assert [list(c) for c in got.X[:, 1]] == [[r, r + 1] for r in range(n)]
    assert [len(c) for c in got.X[:, 3]] == [r % 4 for r in range(n)]
    wanted = [9, 2, 5]
    whole = dm._get_by_index(wanted)
    monkeypatch.setattr(hdf5, "SLICE_THRESHOLD", 1.0)
    monkeypatch.setattr(hdf5, "SLICE_SIZE", 2)
    sliced = dm._get_by_index(wanted)
    for got_x in (whole.X, sliced.X):
        assert [list(c) for c in got_x[:, 1]] == [[r, r + 1] for r in (2, 5, 9)]
        assert list(got_x[:, 0]) == [6, 15, 27]
    dm._remove_nodes(["n"])
    with h5py.File(dm.db_file, "r") as f:
        assert "table_n" not in f[dm.table_root_path + "/Array/arr1"]
        assert "table_n" not in f[dm.table_root_path + "/Array/arr3"]


@pytest.mark.parametrize(
    "cell, stored",
    [
        ([1, None, 3.0, float("nan")], [1, 3]),
        ([1.0, float("nan"), 2.7], [1, 2]),
        (np.array([4, 5], dtype=np.int64), [4, 5]),
        (np.array([6], dtype=np.int32), [6]),
    ],
)
def test_array_feature_cells(tmp_path, cell, stored):
    dm = make_manager(tmp_path, features=["x", "arr"], array_features=[1])
    X = np.empty((1, 2), dtype=object)
    X[0, 0], X[0, 1] = 1.0, cell
    dm._add([1], X, None, node_id="n")
    value = dm._get_by_nodes(["n"]).X[0, 1]
    assert value.dtype == np.int32 and value.tolist() == stored


def test_sliced_reads_come_back_in_the_asked_order(tmp_path, monkeypatch):
    monkeypatch.setattr(hdf5, "SLICE_SIZE", 2)
    with h5py.File(tmp_path / "f.h5", "w") as f:
        f.create_dataset("d", data=np.arange(100) * 2)
        positions = np.array([9, 1, 50, 3, 1])
        assert hdf5._pick(f["d"], positions, 100).tolist() == (positions * 2).tolist()
    assert hdf5._pick(np.arange(10), positions[:2], 10).tolist() == [9, 1]


# ---------------------------------------------------------------------------------------------------------
# Replacing, removing


def test_replace_in_place(dm):
    dm._replace([1], X=np.ones((1, 3)))  # nothing stored yet: nothing to do
    assert not os.path.exists(dm.db_file)
    a = save(dm, 1, [1, 2, 3])
    save(dm, "buffer", [4, 5], offset=100)
    dm._replace([5, 99, 3, 1], X=np.full((4, 3), 7.0), y=np.array([1.0, 2, 3, 4]))
    got = dm._get_by_nodes([1, "buffer"])
    assert got.X[[0, 2, 4]].tolist() == [[7.0] * 3] * 3 and got.X[1].tolist() == a.X[1].tolist()
    assert got.y.tolist() == [4.0, a.y[1], 3.0, 100.5, 1.0]
    dm._replace([2], X=None, y=np.array([-1.0]))
    assert dm._get_by_index([2]).y.tolist() == [-1.0] and dm._get_by_index([2]).X.tolist() == [a.X[1].tolist()]


def test_removed_rows(dm):
    assert dm._get_removed().tolist() == []
    save(dm, 1, [1, 2, 3])
    dm._remove([2])
    dm._remove([2, 9])
    assert dm._get_removed().tolist() == [2, 2, 9]
    assert dm._exclude_removed([3, 2, 1]).tolist() == [3, 1]
    assert dm._exclude_removed([2]).tolist() == []
    ds = rows([1, 2])
    ids, kept = dm._exclude_removed([1, 2], ds)
    assert ids.tolist() == [1] and kept.X.tolist() == ds.X[:1].tolist() and kept.sample_weight is None
    assert list(dm._get_by_nodes([1]).ind) == [1, 3]
    assert list(dm._get_by_nodes([1], with_removed=True).ind) == [1, 2, 3]
    assert len(dm._get_by_index([2]).ind) == 0
    frame = dm._get_by_nodes([1], as_df=True)
    assert list(frame.index) == [1, 3]
    assert list(dm._get_by_index([2], with_removed=True).ind) == [2]
    assert check_layout(dm)[None] == [2, 2, 9]


def test_removed_cache_when_nothing_is_removed(dm):
    save(dm, 1, [1])
    ds = rows([1])
    ids, same = dm._exclude_removed([1], ds)
    assert same is ds and ids.tolist() == [1]
    assert dm._read_removed_cache(True).tolist() == []


# ---------------------------------------------------------------------------------------------------------
# Deleting nodes, clearing the buffer


def test_remove_nodes(dm):
    for node in (1, 2, 3):
        save(dm, node, [node * 10, node * 10 + 1])
    dm._resolve_idx([10])
    dm._remove_nodes(["2", 2])
    assert (dm.index_cache, dm.mapping_cache, dm.removed_cache) == (None, None, None)
    assert check_layout(dm) == {"table_1": [10, 11], "table_3": [30, 31], None: []}
    with pd.HDFStore(dm.db_file, "r") as store:
        assert list(store[dm.table_mapping_path]["table_idx"]) == [1, 3]
    dm._remove_nodes([3, "never"])
    save(dm, 4, [40])
    with pd.HDFStore(dm.db_file, "r") as store:
        assert dict(zip(*store[dm.table_mapping_path].to_dict("list").values())) == {"table_1": 1, "table_4": 4}


@pytest.mark.parametrize("name", ["9", "\u00e9t\u00e9"])
def test_indexing_a_node_looks_up_its_own_name_not_the_whole_mapping(dm, monkeypatch, name):
    """A node write finds its table's number without reading the table mapping as a frame (it grows with every
    leaf of a stream); new tables, rewritten ones and text beyond ASCII keep their numbers."""
    for node in (1, 2, 3):
        save(dm, node, [node])
    read, get = [], pd.HDFStore.get
    monkeypatch.setattr(pd.HDFStore, "get", lambda self, key: read.append(key.strip("/")) or get(self, key))
    save(dm, name, [10, 11])
    save(dm, 2, [20, 21])
    save(dm, name, [12])
    assert dm.table_mapping_path.strip("/") not in read
    monkeypatch.undo()
    with pd.HDFStore(dm.db_file, "r") as store:
        mapping = store[dm.table_mapping_path]
    assert dict(zip(mapping["table_name"], mapping["table_idx"])) == {
        "table_1": 1,
        "table_2": 2,
        "table_3": 3,
        "table_" + name: 4,
    }
    assert check_layout(dm) == {"table_1": [1], "table_2": [20, 21], "table_3": [3], "table_" + name: [12], None: []}


def test_removing_the_last_node_leaves_no_stale_rows(dm):
    save(dm, 1, [1, 2])
    dm._remove_nodes([1])
    with pd.HDFStore(dm.db_file, "r") as store:
        assert dm.indices_table_path not in store and dm.table_mapping_path not in store
    assert dm._resolve_idx([1, 2]) == []
    assert list(dm._read_data(5)) == []
    save(dm, 2, [1])
    assert check_layout(dm) == {"table_2": [1], None: []}
    with pd.HDFStore(dm.db_file, "r") as store:
        assert list(store[dm.table_mapping_path]["table_idx"]) == [2]


def test_removing_the_buffer_node_drops_its_index_rows(dm):
    save(dm, 1, [1])
    save(dm, "buffer", [2, 3])
    dm._remove_nodes(["buffer"])
    assert check_layout(dm) == {"table_1": [1], None: []}
    assert dm._resolve_idx([2]) == []


def test_interrupted_deletion_leaves_no_index_row_pointing_at_nothing(dm, monkeypatch):
    save(dm, 1, [1])
    save(dm, 2, [2])

    def crash(*args, **kwargs):
        raise OSError("power cut")

    monkeypatch.setattr(dm, "_get_connection", crash)
    with pytest.raises(OSError):
        dm._remove_nodes([2])
    assert check_layout(dm) == {"table_1": [1], None: []}


@pytest.mark.parametrize(
    "node_ids, error",
    [((1,), TypeError), (None, TypeError), ([""], ValueError), ([None], ValueError), (["a/../b"], ValueError)],
)
def test_remove_nodes_refuses_bad_ids_before_removing(dm, node_ids, error):
    save(dm, 1, [1])
    with pytest.raises(error):
        dm._remove_nodes(node_ids)
    assert check_layout(dm) == {"table_1": [1], None: []}


def test_remove_index_checks_its_argument_and_duplicates(dm):
    with pytest.raises(TypeError, match="expected str, got int"):
        dm._remove_index(5)
    save(dm, 1, [1])
    with pd.HDFStore(dm.db_file, "a") as store:
        pd.DataFrame({"table_name": ["table_1"], "table_idx": [9]}).to_hdf(
            store, key=dm.table_mapping_path, append=True, data_columns=["table_name", "table_idx"], min_itemsize=100
        )
    with pytest.raises(ValueError, match="Multiple nodes found with table name table_1"):
        dm._remove_index("table_1")


def test_clear_buffer(tmp_path):
    dm = make_manager(tmp_path, properties=["p"])
    dm._clear_buffer()  # nothing written yet
    save(dm, 1, [1])
    dm._add([2, 3], np.ones((2, 3)), np.ones(2), props=np.ones((2, 1)), node_id="buffer", is_buffer=True)
    dm._resolve_idx([1])
    dm._clear_buffer()
    assert dm.index_cache is None and dm.mapping_cache is not None
    assert check_layout(dm) == {"table_1": [1], None: []}
    with h5py.File(dm.db_file, "r") as f:
        root = f[dm.table_root_path]
        assert "table_buffer" not in root["X"] and "table_buffer" not in root["y"]
        assert "table_buffer" in root["idx"]
    save(dm, "buffer", [4])
    assert check_layout(dm) == {"table_1": [1], "table_buffer": [4], None: []}


# ---------------------------------------------------------------------------------------------------------
# Original rows, chunked reading, mixed targets


def test_original_rows(tmp_path):
    dm = make_manager(tmp_path, save_orig=True)
    for node, ids in ((1, [1, 2]), (2, [3, 4])):
        ds = rows(ids)._replace(orig=np.array([[f"o{i}", i] for i in ids], dtype=object), orig_target=np.array(ids) * 2)
        dm._save_selected_samples(ds, None, node_id=node)
    dm._remove([4])
    got = dm._get_orig_by_index([3, 4, 1])
    assert list(got.index) == [0, 1] and got.iloc[:, 0].tolist() == ["o1", "o3"]
    assert dm.schema.data_schema.index_col not in got.columns
    with_index = dm._get_orig_by_index([3, 1], with_index=True)
    assert with_index[dm.schema.data_schema.index_col].tolist() == [1, 3]
    assert list(with_index.index) == [0, 0]
    assert dm._get_orig_by_index([42]) is None


def test_a_node_of_buffered_rows_keeps_their_original_rows_without_reading_the_whole_mapping(tmp_path, monkeypatch):
    """A leaf of rows the buffer node holds keeps the original rows stored with the buffer (a new row takes the one
    given), found through the buffer's own table number, not a frame of every node table."""
    dm = make_manager(tmp_path, save_orig=True)

    def with_orig(ids, tag):
        return rows(ids)._replace(
            orig=np.array([[f"{tag}{i}", i] for i in ids], dtype=object), orig_target=np.array(ids) * 2
        )

    for node in (1, 2, 3):
        dm._save_selected_samples(with_orig([node], "o"), None, node_id=node)
    dm._save_selected_samples(with_orig([7, 8], "o"), None, node_id="buffer", is_buffer=True)
    read, get = [], pd.HDFStore.get
    monkeypatch.setattr(pd.HDFStore, "get", lambda self, key: read.append(key.strip("/")) or get(self, key))
    dm._save_selected_samples(with_orig([7, 9], "new"), None, node_id=4)
    assert read and dm.table_mapping_path.strip("/") not in read
    monkeypatch.undo()
    got = dm._get_orig_by_index([7, 9], with_index=True)
    assert dict(zip(got[dm.schema.data_schema.index_col], got.iloc[:, 0])) == {7: "o7", 9: "new9"}


def test_read_data_in_chunks(dm):
    save(dm, 1, np.arange(15))
    save(dm, 2, np.arange(15, 25))
    save(dm, "buffer", [99])
    dm._remove([3])
    chunks = list(dm._read_data(10))
    assert [list(c.ind) for c in chunks] == [[0, 1, 2, 4, 5, 6, 7, 8, 9], list(range(10, 20)), list(range(20, 25))]
    assert [list(c.ind) for c in dm._read_data(10, condition="x")] == [list(c.ind) for c in chunks]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None,), {}, "Argument 'chunk_size' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_read_data_checks_its_arguments_at_the_call(dm, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        dm._read_data(*args, **kwargs)
    assert str(info.value) == message
    with pytest.raises(ValueError):
        dm._read_data(0)


def test_mixed_type_targets_are_encoded_and_decoded(dm):
    dm.data_params.target.dtype = None
    dm.data_params_internal.y_mixed_types = True
    ds = rows([1, 2, 3])._replace(y=np.array(["cat", 2, "cat"], dtype=object))
    dm._save_selected_samples(ds, None, node_id=1)
    assert dm._get_by_nodes([1]).y.tolist() == [0, 1, 0]
    assert dm._get_by_index([3, 2]).y.tolist() == [2, "cat"]
    assert dm._get_by_index([3, 2], as_df=True)["y"].tolist() == [2, "cat"]
    assert ds.y.tolist() == ["cat", 2, "cat"]


# ---------------------------------------------------------------------------------------------------------
# Saving and loading


def test_save_and_load(tmp_path):
    dm = make_manager(tmp_path / "work")
    save(dm, 1, [1, 2])
    dm._remove([2])
    dm._save(str(tmp_path / "work"))
    assert dm._db_file_bk == "data.h5"
    (tmp_path / "out").mkdir()
    results = dm.save(tmp_path / "out")
    assert results["db_file"] == "data.h5" and (tmp_path / "out" / "data.h5").exists()
    loaded = DataManagerHDF5.load(results, working_directory=str(tmp_path / "new"), load_dir=tmp_path / "out")
    assert loaded.db_file == str(tmp_path / "new" / "data.h5")
    assert list(loaded._get_by_nodes([1]).ind) == [1]
    assert loaded._get_removed().tolist() == [2]


@pytest.mark.parametrize("saved_name", ["/elsewhere/data.h5", "../../data.h5", "data.h5"])
def test_load_uses_the_bare_saved_name(tmp_path, saved_name):
    dm = make_manager(tmp_path / "work")
    save(dm, 1, [1])
    (tmp_path / "out").mkdir()
    dm._save(tmp_path / "out")
    schema = DMSchemaHDF5(db_file=saved_name)
    loaded = DataManagerHDF5._load(schema, str(tmp_path / "new"), str(tmp_path / "out"))
    assert loaded.db_file == str(tmp_path / "new" / "data.h5") and schema is loaded.schema
    assert list(loaded._get_by_nodes([1]).ind) == [1]


def test_load_of_a_missing_file_fails(tmp_path):
    with pytest.raises(FileNotFoundError):
        DataManagerHDF5._load(DMSchemaHDF5(db_file="data.h5"), str(tmp_path / "new"), str(tmp_path))
    (tmp_path / "data.h5").write_bytes(b"x")
    same = DataManagerHDF5._load(DMSchemaHDF5(db_file="data.h5"), str(tmp_path), str(tmp_path))
    assert same.db_file == str(tmp_path / "data.h5")


def test_load_copy_failure_is_reported(tmp_path, monkeypatch):
    (tmp_path / "data.h5").write_bytes(b"x")
    router = hdf5.StorageManager()

    def full_disk(*args):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(type(router), "storage_to_local", lambda self, *a: full_disk())
    with pytest.raises(ValueError, match="sufficient free disk space") as info:
        DataManagerHDF5._load(DMSchemaHDF5(db_file="data.h5"), str(tmp_path / "new"), str(tmp_path))
    assert isinstance(info.value.__context__, OSError)


def test_save_serialises_a_callable_granularity(dm, monkeypatch):
    calls = []

    def fake_serialize(func):
        calls.append(func)
        return {"name": func.__name__}

    import veltrane.data.manager as manager

    monkeypatch.setattr(manager.data_utils, "serialize_function", fake_serialize)
    results = {"db_file": "kept"}
    dm._get_params(results)
    dm._serialize_seq_granularity(results)
    assert results == {"db_file": "kept"}

    def weekly(x):
        return x

    dm.data_params.seq_column = {"granularity": weekly}
    results = {"data_params": {"seq_column": {"granularity": None}}, "data_params_internal": {}}
    dm._serialize_seq_granularity(results)
    assert results["data_params"]["seq_column"]["granularity"] == {"name": "weekly"} and calls == [weekly]
    assert results["data_params_internal"] == {
        "seq_granularity_": {"name": "weekly"},
        "seq_granularity_serialized_": {"name": "weekly"},
    }
    dm.data_params_internal.seq_granularity_serialized_ = "kept"
    dm._serialize_seq_granularity(results)
    assert results["data_params_internal"]["seq_granularity_"] == "kept" and len(calls) == 1
    dm.data_params.seq_column = {"granularity": "W"}
    results = {}
    dm._serialize_seq_granularity(results)
    assert results == {}


# ---------------------------------------------------------------------------------------------------------
# The data file of a save holds no pickle


def pickles_in(path):
    """Where an HDF5 file holds a pickle, read with h5py (which unpickles nothing): attributes that are pickles
    (protocol 0 ends in ".", the binary protocols begin with 0x80), datasets PyTables unpickles row by row (its
    object atoms) and datasets whose bytes begin with a pickle header."""
    found = []

    def is_pickle(value):
        value = bytes(value)
        return value.endswith(b".") or value[:1] == b"\x80"

    def visit(name, obj):
        for key, value in obj.attrs.items():
            if isinstance(value, (bytes, np.bytes_)) and is_pickle(value):
                found.append("%s@%s" % (name, key))
        if isinstance(obj, h5py.Dataset):
            if (
                "PSEUDOATOM" in obj.attrs
                or obj.dtype.kind == "O"
                and any(isinstance(v, bytes) and v and is_pickle(v) for v in obj[()].ravel())
            ):
                found.append(name)
            elif obj.dtype == np.uint8 and obj.size and obj[()].tobytes()[:1] == b"\x80":
                found.append(name)

    with h5py.File(path, "r") as f:
        visit("/", f)
        f.visititems(visit)
    return found


def file_contents(path):
    """Every object of a data file as its readers see it: pandas objects as frames, the other datasets as arrays
    (with their dtype), the attributes of /T."""
    with pd.HDFStore(path, mode="r") as store:
        frames = {key: (store[key], store.get_storer(key).is_table) for key in store.keys()}
    arrays = {}
    with h5py.File(path, "r") as f:

        def visit(name, obj):
            if isinstance(obj, h5py.Dataset) and not any(("/" + name).startswith(k + "/") for k in frames):
                arrays[name] = obj[()]

        f.visititems(visit)
        root_attrs = {k: v for k, v in f["T"].attrs.items()} if "T" in f else {}
    return frames, arrays, root_attrs


def assert_same_contents(a, b):
    frames_a, arrays_a, attrs_a = a
    frames_b, arrays_b, attrs_b = b
    assert sorted(frames_a) == sorted(frames_b) and sorted(arrays_a) == sorted(arrays_b)
    for key, (frame, is_table) in frames_a.items():
        assert frames_b[key][1] == is_table, key
        pd.testing.assert_frame_equal(frames_b[key][0], frame, check_exact=True)
        assert frames_b[key][0].dtypes.astype(str).tolist() == frame.dtypes.astype(str).tolist(), key
    for name, values in arrays_a.items():
        other = arrays_b[name]
        assert other.dtype == values.dtype and other.shape == values.shape, name
        if values.dtype == object:  # variable-length rows
            assert [v.tolist() for v in other] == [v.tolist() for v in values], name
        else:
            assert other.tobytes() == values.tobytes(), name  # bit for bit, NaN and -0.0 included
    assert attrs_a == attrs_b


def rich_manager(path, times=True):
    """A manager whose data file holds every kind of object: text identifiers, array features, NaN and -0.0
    features, properties and original rows with text, missing cells and (with ``times``) times, a buffer and
    removed rows."""
    dm = make_manager(path, features=["x", "arr", "z"], array_features=[1], properties=["p", "q"], save_orig=True)
    stamps = (
        [pd.Timestamp("2021-03-04 05:06:07.000008"), pd.Timestamp("1969-12-31", tz="Europe/Paris"), pd.NaT]
        if times
        else [1.5, None, np.nan]
    )
    for node, ids in ((1, ["a", "bé", "c\x00d"]), ("buffer", ["e", "f", "g"])):
        X = np.empty((3, 3), dtype=object)
        X[:, 0] = [1.5, np.nan, -0.0]
        X[:, 1] = [[1, 2], [3, np.nan], []]
        X[:, 2] = [1e300, 2.0, 5e-324]
        props = np.array([[0.25, "text"], [np.nan, None], [3.0, "ünï"]], dtype=object)
        orig = np.array([["t1", 1, stamps[0]], [None, np.nan, stamps[1]], ["", 2**40, stamps[2]]], dtype=object)
        ds = Dataset(
            ind=np.array(ids, dtype=object),
            X=X,
            y=np.array([0.5, np.nan, -1.0]),
            props=props,
            orig=orig,
            orig_target=np.array(["yes", None, "no"], dtype=object),
        )
        dm._save_selected_samples(ds, None, node_id=node, is_buffer=node == "buffer")
    dm._remove(["bé", "zz"])
    dm._flush_index()
    return dm


def test_a_saved_data_file_holds_no_pickle_and_loads_bit_equal(tmp_path):
    dm = rich_manager(tmp_path / "work")
    assert pickles_in(dm.db_file)  # the working file is pandas' and holds its pickles
    before = file_contents(dm.db_file)
    (tmp_path / "out").mkdir()
    results = dm.save(tmp_path / "out")
    assert pickles_in(tmp_path / "out" / "data.h5") == []
    assert hdf5.is_saved_form(tmp_path / "out" / "data.h5") and not hdf5.is_saved_form(dm.db_file)
    assert sorted(p.name for p in (tmp_path / "work").iterdir()) == ["data.h5"]  # nothing left aside
    loaded = DataManagerHDF5.load(results, working_directory=str(tmp_path / "new"), load_dir=tmp_path / "out")
    assert_same_contents(before, file_contents(loaded.db_file))
    got = loaded._get_by_index(["c\x00d", "a", "bé", "e"], with_props=True)
    assert list(got.ind) == ["a", "c\x00d", "e"]
    assert loaded._get_orig_by_index(["a", "c\x00d"]).iloc[:, 2].tolist()[:1] == [
        pd.Timestamp("2021-03-04 05:06:07.000008")
    ]
    loaded._add(np.array(["h"], dtype=object), np.ones((1, 3)), np.ones(1), node_id=2)  # and takes new nodes
    assert list(loaded._get_by_nodes([2]).ind) == ["h"]


def test_an_older_save_holding_the_working_file_still_loads(tmp_path):
    dm = rich_manager(tmp_path / "work", times=False)  # pandas pickles times as pandas objects, which the check refuses
    before = file_contents(dm.db_file)
    (tmp_path / "out").mkdir()
    results = dm.save(tmp_path / "out")
    (tmp_path / "out" / "data.h5").write_bytes(pathlib.Path(dm.db_file).read_bytes())  # as saves were written
    loaded = DataManagerHDF5.load(results, working_directory=str(tmp_path / "new"), load_dir=tmp_path / "out")
    assert_same_contents(before, file_contents(loaded.db_file))


def test_an_empty_manager_saves_and_loads(tmp_path):
    dm = make_manager(tmp_path / "work")
    (tmp_path / "out").mkdir()
    results = dm.save(tmp_path / "out")
    assert pickles_in(tmp_path / "out" / "data.h5") == []
    loaded = DataManagerHDF5.load(results, working_directory=str(tmp_path / "new"), load_dir=tmp_path / "out")
    save(loaded, 1, [1, 2])
    assert list(loaded._get_by_nodes([1]).ind) == [1, 2]


def _forge(path, how):
    with h5py.File(path, "a") as f:
        frames = []
        f.visititems(lambda name, obj: frames.append(obj) if "veltrane_frame" in obj.attrs else None)
        frame = next(g for g in frames if g.name.startswith("/props/"))
        description = json.loads(frame.attrs["veltrane_frame"])
        if how == "cut description":
            frame.attrs["veltrane_frame"] = frame.attrs["veltrane_frame"][:20]
        elif how == "rows do not match":
            description["rows"] += 1
            frame.attrs["veltrane_frame"] = json.dumps(description)
        elif how == "text as numbers":
            description["cells"][1] = {"kind": "number"}
            frame.attrs["veltrane_frame"] = json.dumps(description)
        elif how == "a zone that is a file":
            description["cells"][0] = {"kind": "time", "dtype": "<M8[ns]", "tz": "/etc/hostname"}
            del frame["c0"]
            frame["c0"] = np.zeros(3, dtype=np.int64)
            frame.attrs["veltrane_frame"] = json.dumps(description)
        elif how == "a column linked to another file":
            other = path.with_name("other.h5")
            with h5py.File(other, "w") as o:
                o["x"] = np.arange(3.0)
            del frame["c0"]
            frame["c0"] = h5py.ExternalLink(str(other), "/x")
        elif how == "a group linked to another file":
            frame.parent["elsewhere"] = h5py.ExternalLink("/etc/hostname", "/")
        elif how == "an unknown tag":
            del frame["c1"]
            frame["c1"] = np.frombuffer(b'[["x", 1], null, "a"]', dtype=np.uint8)


@pytest.mark.parametrize(
    "how",
    [
        "cut description",
        "rows do not match",
        "text as numbers",
        "a zone that is a file",
        "a column linked to another file",
        "a group linked to another file",
        "an unknown tag",
    ],
)
def test_a_damaged_saved_data_file_is_refused(tmp_path, how):
    dm = make_manager(tmp_path / "work", properties=["p", "q"])
    dm._add(
        [1, 2, 3],
        np.ones((3, 3)),
        np.ones(3),
        props=np.array([[1.0, "a"], [2.0, None], [3.0, "c"]], dtype=object),
        node_id="n",
    )
    (tmp_path / "out").mkdir()
    results = dm.save(tmp_path / "out")
    _forge(tmp_path / "out" / "data.h5", how)
    with pytest.raises(OSError, match="The data file data.h5 is damaged"):
        DataManagerHDF5.load(results, working_directory=str(tmp_path / "new"), load_dir=tmp_path / "out")
    assert sorted(p.name for p in (tmp_path / "new").iterdir()) == ["data.h5"]  # nothing left aside


def test_a_value_a_save_cannot_hold_is_refused_when_saving(tmp_path):
    from decimal import Decimal

    dm = make_manager(tmp_path / "work", save_orig=True)
    dm._save_selected_samples(rows([1])._replace(orig=np.array([[Decimal("1.5")]], dtype=object)), None, node_id=1)
    (tmp_path / "out").mkdir()
    with pytest.raises(ValueError, match="holds a value of type Decimal, which a save cannot hold"):
        dm.save(tmp_path / "out")
    assert not (tmp_path / "out" / "data.h5").exists()
    assert sorted(p.name for p in (tmp_path / "work").iterdir()) == ["data.h5"]


# ---------------------------------------------------------------------------------------------------------
# Faults that lost or hid rows


def _file_state(dm):
    """Everything a reader of the data file sees: index rows, mapping and every node's rows."""
    seen = check_layout(dm)
    nodes = {name: dm._get_by_nodes([name[len("table_") :]]) for name in seen if name}

    def cells(X):
        return [[c.tolist() if isinstance(c, np.ndarray) else c for c in row] for row in X]

    return seen, {name: (list(ds.ind), cells(ds.X)) for name, ds in nodes.items()}


@pytest.mark.parametrize("node", ["n", "m"])  # a new node, and an existing node written again
def test_refused_array_cell_leaves_the_file_as_it_was(tmp_path, node):
    dm = make_manager(tmp_path, features=["x", "arr"], array_features=[1])
    X = np.empty((2, 2), dtype=object)
    X[:, 0] = [1.0, 2.0]
    X[:, 1] = [[1, 2], [3]]
    dm._add([1, 2], X, np.zeros(2), node_id="m")
    before = _file_state(dm)
    bad = np.empty((1, 2), dtype=object)
    bad[0, 0], bad[0, 1] = 5.0, ["text"]
    with pytest.raises(ValueError, match="'arr', row 0"):
        dm._add([9], bad, np.zeros(1), node_id=node)
    dm._clear_cache()
    assert _file_state(dm) == before
    assert bad[0, 1] == ["text"]  # the caller's cell is not converted in place


def test_nodes_with_and_without_targets_and_properties_read_together(tmp_path):
    dm = make_manager(tmp_path, properties=["p"])
    dm._add([1, 2], np.ones((2, 3)), np.array([1.0, 2.0]), props=np.array([[10], [20]]), node_id="n")
    dm._add([3], np.zeros((1, 3)), None, node_id="m")
    for got in (dm._get_by_nodes(["n", "m"], with_props=True), dm._get_by_index([3, 1, 2], with_props=True)):
        assert list(got.ind) == [1, 2, 3] and got.X.shape == (3, 3)
        np.testing.assert_array_equal(got.y, [1.0, 2.0, np.nan])
        np.testing.assert_array_equal(got.props, [[10], [20], [np.nan]])


@pytest.mark.parametrize("spelling", ["work", "work/../work", "{abs}/work/", "./work"])
def test_save_into_the_data_files_own_folder(tmp_path, monkeypatch, spelling):
    monkeypatch.chdir(tmp_path)
    dm = make_manager(tmp_path / "work")
    save(dm, 1, [1, 2])
    dm._save(spelling.format(abs=tmp_path))
    assert dm._db_file_bk == "data.h5" and list(dm._get_by_nodes([1]).ind) == [1, 2]


def test_load_replaces_a_stale_file_of_the_working_directory(tmp_path):
    dm = make_manager(tmp_path / "work")
    save(dm, 1, [1, 2])
    (tmp_path / "out").mkdir()
    results = dm.save(tmp_path / "out")
    stale = make_manager(tmp_path / "new")
    save(stale, 1, [7, 8, 9])
    loaded = DataManagerHDF5.load(results, working_directory=str(tmp_path / "new"), load_dir=str(tmp_path / "out"))
    assert list(loaded._get_by_nodes([1]).ind) == [1, 2]
    assert sorted(p.name for p in (tmp_path / "new").iterdir()) == ["data.h5"]  # nothing left aside


@pytest.mark.parametrize("node_id", ["missing", 0, None, ""])
def test_reading_a_node_that_is_not_stored(dm, node_id):
    save(dm, 1, [1])
    with pytest.raises(pt.exceptions.NoSuchNodeError):
        dm._get_by_nodes([1, node_id])


@pytest.mark.parametrize("use_polars", [True, False])
def test_bytes_ask_for_text_identifiers_on_both_roads(dm, monkeypatch, use_polars):
    monkeypatch.setattr(_hdf5_index, "_POLARS_MIN_ROWS", 0)
    if not use_polars:
        monkeypatch.setattr(_hdf5_index, "find_spec", lambda name: None)
    save(dm, 1, ["a", "bé", "c"])
    got = dm._get_by_index(np.array(["bé".encode(), b"c", b"zz"]))
    assert list(got.ind) == ["bé", "c"]


# ------------------------------------------------------------------ original rows and full disks, through a service


def _orig_service(path, n=120, save_orig=True):
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    rng = np.random.default_rng(0)
    rows = pd.DataFrame({"a": rng.normal(size=300), "b": rng.integers(0, 5, 300), "y": rng.integers(0, 2, 300)})
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=50,
        data_manager=DataManagerHDF5(),
        working_directory=str(path),
        data_tuning_params={"coreset_size": [20]},
        data_params={"target": {"name": "y"}, "save_orig": save_orig},
    )
    svc.build_from_df(rows.iloc[:n])
    return svc, rows


@pytest.mark.parametrize("at", [1, 2])
def test_a_failed_write_of_original_rows_leaves_the_service_as_it_was(tmp_path, monkeypatch, at):
    """The original rows of a node fail to be written (the first or the second node of a partial build): the
    build raises, every read works and gives what it gave before, and the same build then succeeds."""
    svc, rows = _orig_service(tmp_path)
    before = svc.get_coreset(as_orig=True)
    to_hdf, calls, root = pd.DataFrame.to_hdf, [0], svc.data_manager.orig_table_root_path

    def fails(self, *args, key=None, **kwargs):
        if key is not None and key.startswith(root + "/"):
            calls[0] += 1
            if calls[0] == at:
                raise OSError(28, "No space left on device (injected)")
        return to_hdf(self, *args, key=key, **kwargs)

    monkeypatch.setattr(pd.DataFrame, "to_hdf", fails)
    with pytest.raises(OSError, match="injected"):
        svc.partial_build_from_df(rows.iloc[120:200])
    monkeypatch.undo()
    after = svc.get_coreset(as_orig=True)
    np.testing.assert_array_equal(after["ind"], before["ind"])
    pd.testing.assert_frame_equal(after["X"], before["X"])
    svc.partial_build_from_df(rows.iloc[120:200])
    X = svc.get_coreset(as_orig=True)["X"]
    assert not X.isna().any().any()


@pytest.mark.parametrize("free", [0, 4096])
@pytest.mark.parametrize("save_orig", [False, True])
def test_a_removal_on_a_full_disk_is_refused_and_changes_nothing(tmp_path, monkeypatch, free, save_orig):
    import shutil

    svc, _ = _orig_service(tmp_path, n=99, save_orig=save_orig)
    before = svc.get_coreset()
    usage = shutil.disk_usage
    monkeypatch.setattr(shutil, "disk_usage", lambda path: usage(path)._replace(free=free))
    with pytest.raises(OSError, match="is full") as info:
        svc.remove_samples(list(range(9)))
    assert info.value.errno == 28
    monkeypatch.undo()
    assert not len(svc.data_manager.get_removed())
    after = svc.get_coreset()
    np.testing.assert_array_equal(after["ind"], before["ind"])
    assert after["n_represents"] == before["n_represents"]
    svc.remove_samples(list(range(9)))
    assert sum(svc.get_coreset(level=9)["n_represents"].values()) == 90


def test_the_working_file_follows_the_rows_it_holds(tmp_path):
    """97 rows of 2 columns and their original rows take a data file of a few hundred KB, before and after a save
    and a load (an object column of a node took a 1 MB chunk, whatever its rows)."""
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    svc, _ = _orig_service(tmp_path / "a", n=97)
    svc.get_coreset(as_orig=True)
    assert os.path.getsize(svc.data_manager.db_file) < 600_000
    svc.save(str(tmp_path / "save"))
    back = CoresetTreeServiceLG.load(str(tmp_path / "save"), working_directory=str(tmp_path / "b"))
    assert os.path.getsize(back.data_manager.db_file) < 600_000
    assert len(back.get_coreset(as_orig=True)["X"])


@pytest.mark.parametrize("free", [0, 1 << 20])
def test_a_load_onto_a_disk_without_room_is_refused_before_it_writes(tmp_path, monkeypatch, free):
    import shutil

    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    svc, _ = _orig_service(tmp_path / "a")
    svc.save(str(tmp_path / "save"))
    usage = shutil.disk_usage
    monkeypatch.setattr(shutil, "disk_usage", lambda path: usage(path)._replace(free=free))
    with pytest.raises(ValueError, match="sufficient free disk space"):
        CoresetTreeServiceLG.load(str(tmp_path / "save"), working_directory=str(tmp_path / "b"))
    assert not list((tmp_path / "b").rglob("*.h5")) if (tmp_path / "b").exists() else True
    monkeypatch.undo()
    back = CoresetTreeServiceLG.load(str(tmp_path / "save"), working_directory=str(tmp_path / "b"))
    assert len(back.get_coreset(as_orig=True)["X"])


# ------------------------------------------------------------------ a stream of partial builds after a read


def _index_writes(monkeypatch):
    """(node table name, rows, is_buffer) of every entry the index tables are written for, from now on."""
    written = []
    write = _hdf5_index.IndexTables._write_index_rows

    def spy(self, con, entries):
        written.extend((name, len(ids), is_buffer) for name, (ids, is_buffer) in entries)
        return write(self, con, entries)

    monkeypatch.setattr(_hdf5_index.IndexTables, "_write_index_rows", spy)
    return written


def test_partial_builds_after_a_change_leave_the_buffer_node_to_the_next_read(tmp_path, monkeypatch):
    """After a change (which stores the buffer node), partial builds index only the leaves they cut, not the whole
    buffer again at every call; the next read stores the buffer once, its rows as they are (a later change of a
    buffered row finds it)."""
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    rng = np.random.default_rng(1)
    X = rng.normal(size=(600, 3))
    y = (X[:, 0] > 0).astype(np.int64)
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=100,
        data_manager=DataManagerHDF5(),
        working_directory=str(tmp_path),
        data_tuning_params={"coreset_size": [20]},
    )
    svc.partial_build(X[:150], y[:150], indices=np.arange(150))
    svc.update_targets([3], [1 - y[3]])  # the buffer node is stored for the change
    written = _index_writes(monkeypatch)
    for a in range(150, 570, 30):
        svc.partial_build(X[a : a + 30], y[a : a + 30], indices=np.arange(a, a + 30))
    assert written and not [w for w in written if w[2]]  # leaves cut, no buffer written
    assert len(written) == 4  # the leaves of rows 100..499
    svc.get_coreset()
    assert [w for w in written if w[2]] == [("table_" + svc.trees[0]._node_key("buffer"), 70, True)]
    stored = svc.data_manager.get_by_index(np.arange(500, 570))
    np.testing.assert_array_equal(stored.ind, np.arange(500, 570))
    np.testing.assert_allclose(stored.X, X[500:570])
    svc.update_targets([560], [1 - y[560]])
    svc.remove_samples([561])
    assert svc.data_manager.get_by_index([560]).y.tolist() == [1 - y[560]]
    assert sum(svc.get_coreset()["n_represents"].values()) == 569
