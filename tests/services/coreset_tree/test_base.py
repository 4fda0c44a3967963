"""The tree-service base end to end, through minimal services of every model family."""

import copy
import importlib.util
import json
import pathlib
import threading

import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import KMeans
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from veltrane.core.coreset import CoresetDTC, CoresetDTR, CoresetKMeans, CoresetLG, CoresetReg, CoresetSVD
from veltrane.core.sklearn_extra import WSVD
from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.services.common import (
    CoresetParamsDTC,
    CoresetParamsDTR,
    CoresetParamsKMeans,
    CoresetParamsLG,
    CoresetParamsLR,
    CoresetParamsSVD,
    DataTuningParams,
    DataTuningParamsClassification,
)
from veltrane.services.coreset_tree._base import CoresetTreeService
from veltrane.services.coreset_tree._mixin import (
    CoresetTreeServiceClassifierMixin,
    CoresetTreeServiceSupervisedMixin,
    CoresetTreeServiceUnsupervisedMixin,
    RefinementMixin,
    ResampleMixin,
)

N, D = 600, 4


class LG(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetLG
    _coreset_params_cls = CoresetParamsLG
    _data_tuning_params_cls = DataTuningParamsClassification
    model_cls = LogisticRegression


class DTC(
    ResampleMixin,
    RefinementMixin,
    CoresetTreeServiceClassifierMixin,
    CoresetTreeServiceSupervisedMixin,
    CoresetTreeService,
):
    _coreset_cls = CoresetDTC
    _coreset_params_cls = CoresetParamsDTC
    _data_tuning_params_cls = DataTuningParamsClassification
    model_cls = DecisionTreeClassifier


class LR(CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetReg
    _coreset_params_cls = CoresetParamsLR
    model_cls = LinearRegression


class DTR(ResampleMixin, RefinementMixin, CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetDTR
    _coreset_params_cls = CoresetParamsDTR
    model_cls = DecisionTreeRegressor


class KM(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetKMeans
    _coreset_params_cls = CoresetParamsKMeans
    model_cls = KMeans


class SVD(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetSVD
    _coreset_params_cls = CoresetParamsSVD
    model_cls = WSVD


_layout_spec = importlib.util.spec_from_file_location(
    "hdf5_layout", pathlib.Path(__file__).parents[2] / "data" / "hdf5_layout.py"
)
hdf5_layout = importlib.util.module_from_spec(_layout_spec)
_layout_spec.loader.exec_module(hdf5_layout)

FAMILIES = {
    "lg": (LG, {"max_iter": 500}),
    "dtc": (DTC, {"max_depth": 4, "random_state": 0}),
    "lr": (LR, {}),
    "dtr": (DTR, {"max_depth": 4, "random_state": 0}),
    "km": (KM, {"n_clusters": 3, "n_init": 2, "random_state": 0}),
    "svd": (SVD, {"k": 2}),
}


def arrays(kind, n=N, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, D))
    if kind in ("lg", "dtc"):
        y = (X[:, 0] - X[:, 1] > 0).astype(np.int64)
    elif kind in ("lr", "dtr"):
        y = X @ np.arange(1.0, D + 1) + 0.1 * rng.normal(size=n)
    else:
        y = None
    return X, y


def service(cls, tmp_path, **kw):
    params = dict(
        optimized_for="training",
        chunk_size=100,
        working_directory=str(tmp_path),
        data_tuning_params={"coreset_size": [40]},
    )
    params.update(kw)
    svc = cls(**params)
    svc.random_state = 0
    return svc


@pytest.mark.parametrize("kind", sorted(FAMILIES))
def test_arrays_fit_predict_save_load(tmp_path, kind):
    cls, model_params = FAMILIES[kind]
    X, y = arrays(kind)
    svc = service(cls, tmp_path)
    svc.build(X, y)
    svc.fit(level=1, **model_params)
    # 200 rows: a steady estimate (a shallow tree on a small coreset moves with the last bits of the weights)
    pred = svc.predict(X[:200])
    if kind in ("lg", "dtc"):
        assert (pred == y[:200]).mean() >= 0.75
        assert svc.predict_proba(X[:5]).shape == (5, 2)
    elif kind in ("lr", "dtr"):
        assert np.corrcoef(pred, y[:200])[0, 1] > 0.8
    save_dir = svc.save(tmp_path / "saves")
    loaded = cls.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    np.testing.assert_array_equal(loaded.predict(X[:200]), pred)
    for lv in (0, 1):
        a, b = svc.get_coreset(level=lv), loaded.get_coreset(level=lv)
        np.testing.assert_array_equal(a["ind"], b["ind"])
        np.testing.assert_allclose(a["w"], b["w"])
    assert save_dir.startswith(str(tmp_path / "saves"))


def frame(n=N, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(
        {
            "a": rng.normal(size=n),
            "b": rng.normal(size=n),
            "colour": rng.choice(["red", "green", "blue"], size=n),
        }
    )
    df.loc[rng.choice(n, 30, replace=False), "a"] = np.nan
    y = pd.Series((df["b"] + (df["colour"] == "red") > 0.5).astype(int), name="label")
    return df, y


@pytest.mark.parametrize("kind", ["lg", "dtc"])
def test_frame_with_missing_values_and_categories(tmp_path, kind):
    cls, model_params = FAMILIES[kind]
    from veltrane.data.sql import DataManagerSqlite

    df, y = frame()
    svc = service(cls, tmp_path, data_manager=DataManagerSqlite())  # text categories: a SQL table keeps them
    svc.build_from_df([df.iloc[:350], df.iloc[350:]], [y.iloc[:350], y.iloc[350:]])
    svc.fit(level=1, **model_params)
    pred = svc.predict(df.iloc[:80])
    assert (pred == y.iloc[:80].to_numpy()).mean() > 0.8
    svc.save(tmp_path / "saves")
    loaded = cls.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    np.testing.assert_array_equal(loaded.predict(df.iloc[:80]), pred)


def same_coresets(a, b):
    for lv in range(3):
        ca, cb = a.get_coreset(level=lv), b.get_coreset(level=lv)
        np.testing.assert_array_equal(ca["ind"], cb["ind"])
        np.testing.assert_allclose(ca["w"], cb["w"])


def test_partial_builds_equal_one_build(tmp_path):
    X, y = arrays("lg")
    one = service(LG, tmp_path / "one")
    one.build(X, y)
    parts = service(LG, tmp_path / "parts")
    parts.build(X[:230], y[:230])
    parts.partial_build(X[230:470], y[230:470])
    parts.partial_build(X[470:], y[470:])
    same_coresets(one, parts)


def stored_rows(svc):
    """Identifiers, features and targets of the rows the data manager stores, by identifier."""
    parts = list(svc.data_manager.read_data(10_000))
    ind = np.concatenate([np.asarray(d.ind) for d in parts])
    order = np.argsort(ind)
    return [ind[order]] + [np.concatenate([np.asarray(getattr(d, f)) for d in parts])[order] for f in ("X", "y")]


def stored_ids(svc):
    svc.get_coreset()  # partial builds store the buffered rows when the service is first read
    return np.sort(np.concatenate([np.asarray(d.ind) for d in svc.data_manager.read_data(10_000)]))


@pytest.mark.parametrize("sizes", [[40], [40, 25]])  # two trees share the manager's rows
def test_small_partial_builds_store_the_rows_of_one_build(tmp_path, sizes):
    """A buffer filled by many partial builds smaller than a chunk leaves in the data manager the rows one build of
    the same rows leaves: the rows a buffer held that its leaf did not keep are deleted, and a buffer stores its new
    rows only. A save half-way and a load go on from there."""
    X, y = arrays("lg", n=550)  # five leaves and a buffer of 50 rows
    one = service(LG, tmp_path / "one", data_tuning_params={"coreset_size": sizes})
    one.build(X, y)
    parts = service(LG, tmp_path / "parts", data_tuning_params={"coreset_size": sizes})
    for start in range(0, 550, 15):
        if start == 270:
            parts.save(tmp_path / "saves", name="half")
            parts = LG.load(tmp_path / "saves", name="half", working_directory=str(tmp_path / "loaded"))
        parts.partial_build(X[start : start + 15], y[start : start + 15])
    np.testing.assert_array_equal(stored_ids(parts), stored_ids(one))
    assert len(stored_ids(parts)) < 0.6 * 550  # not every row the buffer held
    same_coresets(one, parts)
    for a, b in zip(one.trees, parts.trees):
        assert a.n_represents() == b.n_represents()


def _save_and_load(svc, tmp_path):
    svc.save(tmp_path / "saves", name="s", override=True)
    return type(svc).load(tmp_path / "saves", name="s", working_directory=str(tmp_path / "loaded"))


def _remove(svc, tmp_path):
    svc.remove_samples([3, 161, 162, 328])  # rows of a leaf and of the buffer
    return svc


def _new_targets(svc, tmp_path):
    svc.update_targets([5, 320, 329], [1, 0, 1])
    return svc


def _new_features(svc, tmp_path):
    svc.update_features([322, 327], np.full((2, D), 3.0))
    return svc


def _cleaning(svc, tmp_path):
    svc.get_cleaning_samples(size=30)
    return svc


def _more_rows(svc, tmp_path):
    svc.partial_build(*[a[330:420] for a in arrays("lg", n=420)])  # the buffer fills a leaf, then holds 20 rows
    return svc


def records(tree):
    """The tree's records as text, each node named by its place (height, position) instead of its random id."""
    state = tree.to_dict()
    text = json.dumps(state, sort_keys=True)
    for node in state["nodes"]:
        text = text.replace(node["node_id"], "%s/%s" % (node["height"], node["index"]))
    return text


def _read_every_call_and_at_the_end(tmp_path, manager=None, then=None, n_jobs=None, sizes=(40,)):
    """The same partial builds twice: read after every call, then read only at the end."""
    X, y = arrays("lg", n=330)  # three leaves of 100 rows and a buffer of 30
    made = []
    for name, read_every_call in (("every", True), ("end", False)):
        svc = service(
            LG,
            tmp_path / name,
            optimized_for=["training", "cleaning"],
            data_manager=manager() if manager else None,
            data_tuning_params={"coreset_size": list(sizes)},
        )
        for start in range(0, 330, 15):
            svc.partial_build(X[start : start + 15], y[start : start + 15], n_jobs=n_jobs)
            if read_every_call:
                svc.get_coreset()
        if then is not None:
            svc = then(svc, tmp_path / name)
        made.append(svc)
    return made


def assert_same_trees(every, end):
    for a, b in zip(every.trees, end.trees):
        assert b.buffer_id == "buffer"
        assert records(a) == records(b)
    for tree_idx in range(len(every.trees)):
        for lv in range(3):
            ca, cb = every.get_coreset(tree_idx, level=lv), end.get_coreset(tree_idx, level=lv)
            for key in ("ind", "X", "y", "w"):
                np.testing.assert_array_equal(ca[key], cb[key])
            assert ca["n_represents"] == cb["n_represents"]
    for a, b in zip(stored_rows(every), stored_rows(end)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("manager", [None, DataManagerHDF5])
@pytest.mark.parametrize("then", [None, _save_and_load, _remove, _new_targets, _new_features, _cleaning, _more_rows])
def test_a_buffer_read_at_the_end_is_the_buffer_read_after_every_call(tmp_path, manager, then):
    """Partial builds leave the buffer's node to be made when the tree is read: the trees, their records and every
    coreset are bit for bit those of a tree read after every call, through a save and load, changes of buffered and
    leaf rows, cleaning, and more rows."""
    every, end = _read_every_call_and_at_the_end(tmp_path, manager, then)
    assert_same_trees(every, end)
    if then is _cleaning:
        np.testing.assert_array_equal(
            every.get_cleaning_samples(size=30)["idx"], end.get_cleaning_samples(size=30)["idx"]
        )


@pytest.mark.parametrize("manager", [None, DataManagerHDF5])
@pytest.mark.parametrize("then", [None, _save_and_load, _new_targets, _new_features])
def test_a_buffer_read_at_the_end_on_workers_and_in_two_trees(tmp_path, manager, then):
    assert_same_trees(*_read_every_call_and_at_the_end(tmp_path, manager, then, n_jobs=2, sizes=(40, 25)))


def test_a_partial_build_whose_buffer_cannot_be_scored_fails_and_changes_nothing(tmp_path):
    """Rows that are not finite numbers only may keep the buffer from being scored: the build that leaves them there
    scores it, and fails, instead of a later read."""
    X, y = arrays("lg", n=120)
    svc = service(LG, tmp_path)
    svc.partial_build(X[:100], y[:100])  # one leaf, nothing buffered
    before = svc.get_coreset()
    X[100:] = np.nan  # every feature of the buffered rows missing
    with pytest.raises(ValueError, match="All features have been removed"):
        svc.partial_build(X[100:], y[100:])
    after = svc.get_coreset()
    for key in ("ind", "w"):
        np.testing.assert_array_equal(before[key], after[key])
    svc.partial_build(*arrays("lg", n=120, seed=1), indices=np.arange(500, 620))  # and the service goes on
    assert len(svc.get_coreset()["ind"])


def _failing_writer(dm, gate):
    """Make the next write queued on ``dm``'s writer wait for ``gate``, then fail."""
    run = dm._run_queued
    armed = [True]

    def run_queued(write):
        if armed[0]:
            armed[0] = False
            gate.wait(10)
            raise OSError("disk full")
        return run(write)

    dm._run_queued = run_queued


@pytest.mark.parametrize("then", ["partial build", "partial build, then read", "read", "fit", "save"])
def test_a_partial_build_whose_rows_fail_to_be_written_once_keeps_them(tmp_path, then):
    """A partial build returns while its leaf's rows are being written: when the write fails, the next call, read or
    save writes them again, and the service is the one built with no failure (nothing undone, nothing built twice)."""
    import time

    X, y = arrays("lg", n=320)
    calls = [(0, 100), (100, 230), (230, 260)]

    def build(svc, parts):
        for a, b in parts:
            svc.partial_build(X[a:b], y[a:b], indices=np.arange(a, b))

    reference = service(LG, tmp_path / "ref")
    build(reference, calls)
    svc = service(LG, tmp_path / "svc")
    build(svc, calls[:1])
    gate = threading.Event()
    _failing_writer(svc.data_manager, gate)
    build(svc, calls[1:2])  # cuts a leaf: returns before its rows are written
    if then == "partial build, then read":
        build(svc, calls[2:])  # told nothing yet: the write is still held
    gate.set()
    while svc.data_manager.writes_pending():  # the write has failed when the next call comes
        time.sleep(0.01)
    if then in ("partial build", "partial build, then read"):
        build(svc, calls[2:]) if then == "partial build" else svc.get_coreset()
    elif then == "fit":
        svc.fit()
        build(svc, calls[2:])
    elif then == "save":
        svc.save(str(tmp_path / "saved"))
        build(svc, calls[2:])
    else:
        svc.get_coreset()
        build(svc, calls[2:])
    svc.get_coreset(), reference.get_coreset()
    assert_same_trees(svc, reference)
    got, expected = svc.get_coreset(), reference.get_coreset()
    for key in ("ind", "w"):
        np.testing.assert_array_equal(got[key], expected[key])


def test_a_refused_partial_build_keeps_the_one_whose_rows_are_being_written(tmp_path):
    """A call refused while the rows of the partial build before it are still being written undoes itself only."""
    import threading

    X, y = arrays("lg", n=260)
    reference = service(LG, tmp_path / "ref")
    reference.partial_build(X[:100], y[:100])
    reference.partial_build(X[100:230], y[100:230])
    svc = service(LG, tmp_path / "svc")
    svc.partial_build(X[:100], y[:100])
    gate = threading.Event()
    dm = svc.data_manager
    run = dm._run_queued
    dm._run_queued = lambda write: gate.wait(10) and run(write)
    svc.partial_build(X[100:230], y[100:230])
    threading.Timer(0.2, gate.set).start()
    with pytest.raises(ValueError):
        svc.partial_build(X[230:, :2], y[230:])  # columns missing
    svc.get_coreset(), reference.get_coreset()
    assert_same_trees(svc, reference)
    np.testing.assert_array_equal(svc.get_coreset()["ind"], reference.get_coreset()["ind"])


def test_partial_builds_score_the_buffer_when_it_is_read(tmp_path, monkeypatch):
    """Partial builds smaller than a chunk store the buffered rows and score their node once, when it is read."""
    from veltrane.core.tree.leaf_layer import ChunkLayer

    made = []
    create = ChunkLayer.create_buffer_node
    monkeypatch.setattr(ChunkLayer, "create_buffer_node", lambda self, *a, **k: made.append(1) or create(self, *a, **k))
    X, y = arrays("lg", n=250)
    svc = service(LG, tmp_path)
    for start in range(0, 250, 15):  # leaves are cut from a buffer that holds rows before and after
        svc.partial_build(X[start : start + 15], y[start : start + 15])
    assert made == []
    assert len(svc.get_coreset()["ind"]) and svc.tree.buffer_id == "buffer"
    svc.fit()
    assert made == [1]


@pytest.mark.parametrize("manager", [None, DataManagerHDF5])
def test_worker_pool_equals_serial(tmp_path, manager):
    """Leaves built on four workers give the coresets of a serial build, and their nodes' rows (handed to the
    writer as staged records rather than bound by it, or to the HDF5 manager's writer thread) are stored bit for bit
    as the serial build stores them, every one of them in the file once the build returns."""
    X, y = arrays("lg")
    extra = (lambda: {}) if manager is None else (lambda: {"data_manager": manager()})
    serial = service(LG, tmp_path / "s", **extra())
    serial.build(X, y, n_jobs=1)
    pooled = service(LG, tmp_path / "p", **extra())
    pooled.build(X, y, n_jobs=4)
    if manager is DataManagerHDF5:  # read from the file, not through the manager (which would wait for its writes)
        layouts = [hdf5_layout.check_layout(svc.data_manager) for svc in (serial, pooled)]
        ids = [sorted(i for node, ids in layout.items() if node is not None for i in ids) for layout in layouts]
        assert ids[0] == ids[1]
        ids = ids[0]
    else:
        ids = None  # every row
    same_coresets(serial, pooled)
    stored = [svc.data_manager.get_by_index(ids, as_df=True).sort_index() for svc in (serial, pooled)]
    pd.testing.assert_frame_equal(stored[0], stored[1], check_exact=True)
    assert len(stored[0]) > 0


def test_a_build_merges_the_head_a_fit_reads_and_a_partial_build_does_not(tmp_path):
    X, y = arrays("lg")
    svc = service(LG, tmp_path)
    svc.partial_build(X[:470], y[:470])
    assert svc.tree._sum_cache is None  # a stream of partial builds merges its head when asked
    svc.build(X, y)
    kept = svc.tree._sum_cache
    assert kept is not None
    svc.fit()
    assert svc.tree._sum_cache[1][0] is kept[1][0]  # the fit read the merged record (its rows then let go)


def test_remove_samples_changes_only_their_nodes(tmp_path):
    X, y = arrays("lg")
    svc = service(LG, tmp_path)
    svc.build(X, y)
    tree = svc.tree
    before = {nid: rec.ind.copy() for nid, rec in tree.nodes.items()}
    leaf = tree.nodes[tree.levels[0][2]]
    gone = leaf.ind[:4]
    svc.remove_samples(gone)
    changed = {nid for nid, ind in before.items() if not np.array_equal(tree.nodes[nid].ind, ind)}
    node, path = tree.nodes[leaf.node_id], set()
    while node is not None:
        path.add(node.node_id)
        node = tree.nodes.get(node.parent)
    assert changed and changed <= path
    assert not np.isin(gone, svc.get_coreset(level=0)["ind"]).any()


def test_cleaning_samples_and_seen(tmp_path):
    X, y = arrays("lg")
    svc = service(LG, tmp_path, optimized_for=["training", "cleaning"])
    svc.build(X, y)
    out = svc.get_cleaning_samples(size=10)
    assert len(out["idx"]) == 10 and (np.diff(out["importance"]) <= 0).all()
    np.testing.assert_allclose(out["X"], X[out["idx"]])
    np.testing.assert_array_equal(out["y"], y[out["idx"]])
    svc.set_seen_indication(indices=out["idx"][:5])
    again = svc.get_cleaning_samples(size=10)
    assert not np.isin(out["idx"][:5], again["idx"]).any()
    per_class = svc.get_cleaning_samples(class_size={0: 3, 1: "all"})
    assert (per_class["y"] == 0).sum() == 3
    assert (per_class["y"] == 1).sum() > 3


def test_a_service_not_built_for_cleaning_keeps_no_cleaning_samples(tmp_path):
    X, y = arrays("lg")
    svc = service(LG, tmp_path)
    svc.build(X, y)
    with pytest.warns(UserWarning, match="not built for cleaning"):
        out = svc.get_cleaning_samples(size=10)
    assert len(out["idx"]) == 0


def test_constructor_parameters(tmp_path):
    data_params = {"features": [{"name": f"f{i}"} for i in range(D)]}
    kept = copy.deepcopy(data_params)
    svc = LG(
        optimized_for=["cleaning", "training"],
        data_params=data_params,
        working_directory=str(tmp_path),
        coreset_params={"algorithm": "lightweight"},
    )
    assert data_params == kept
    assert svc.optimized_for == ["training", "cleaning"]
    assert {k: v.algorithm for k, v in svc.coreset_params.items()} == {
        "training": "lightweight",
        "cleaning": "lightweight",
    }
    per = LG(
        optimized_for=["training", "cleaning"],
        working_directory=str(tmp_path),
        coreset_params={"cleaning": {"algorithm": "qda"}},
    )
    assert per.coreset_params["training"].algorithm == "unified" and per.coreset_params["cleaning"].algorithm == "qda"
    assert isinstance(per.params["data_tuning_params"], DataTuningParamsClassification)
    assert LG(optimized_for="training", working_directory=str(tmp_path)).model_cls is LogisticRegression
    user = LG(optimized_for="training", working_directory=str(tmp_path), model_cls=DecisionTreeClassifier)
    assert user.model_cls is DecisionTreeClassifier and user.params["model_cls"].endswith(":DecisionTreeClassifier")


def test_a_chunk_size_of_another_type_is_refused(tmp_path):
    with pytest.raises(TypeError, match="Argument 'chunk_size' has incorrect type"):
        LG(optimized_for="training", working_directory=str(tmp_path), chunk_size=10.0)


def test_optimized_for_is_checked(tmp_path):
    with pytest.raises(TypeError):
        LG(working_directory=str(tmp_path))
    with pytest.raises(ValueError, match="optimized_for"):
        LG(optimized_for="predicting", working_directory=str(tmp_path))


def test_failed_fit_restores_the_callers_model(tmp_path):
    X, y = arrays("lg")
    svc = service(LG, tmp_path)
    svc.build(X, y)
    model = LogisticRegression(C=1.0)
    with pytest.raises(ValueError):
        svc.fit(model=model, C=-5.0)
    assert model.C == 1.0
    assert svc.model is None


def test_validations_and_grid_search(tmp_path):
    X, y = arrays("lg", n=800)
    svc = service(LG, tmp_path)
    svc.build(X, y)
    scores = svc.cross_validate(level=2, n_folds=3)
    assert len(scores) == 3 and min(scores) > 0.7
    assert 0.7 < svc.holdout_validate(level=3, validation_size=0.25) <= 1.0
    best, results, model = svc.grid_search({"C": [0.01, 1.0]}, level=2)
    assert best in ({"C": 0.01}, {"C": 1.0}) and len(results) == 2 and model is svc.model


def test_unsupported_operations_say_so(tmp_path):
    svc = service(LG, tmp_path)
    for name in ("explain", "get_hyperparameter_tuning_data"):
        with pytest.raises(NotImplementedError, match=name):
            getattr(svc, name)()
    with pytest.raises(ValueError, match="empty"):
        svc.fit()


def test_several_trees_from_data_tuning(tmp_path):
    X, y = arrays("lr")
    svc = service(LR, tmp_path, data_tuning_params=DataTuningParams(coreset_size=[20, 60]))
    svc.build(X, y)
    assert len(svc.trees) == 2
    small, large = (len(svc.get_coreset(tree_idx=i, level=2)["ind"]) for i in (0, 1))
    assert small < large


def test_auto_processing_keeps_the_shape_without_categorical_encoding(tmp_path):
    from veltrane.services.common import CategoricalEncoding

    X, y = arrays("lg")
    X[::7, 1] = np.nan
    X[:, 2] = np.round(np.abs(X[:, 2]))  # few distinct values: detected as categorical
    svc = service(LG, tmp_path, data_params={"cat_encoding_method": CategoricalEncoding.NOTHING})
    svc.build(X, y)
    c = svc.get_coreset(level=0)
    data, info, _ = svc._apply_auto_processing(
        ind=c["ind"], X=c["X"], w=c["w"], sparse_threshold=0, calc_replacements=False, allow_drop_rows=False
    )
    assert data["X_processed"].shape == c["X"].shape
    assert not np.isnan(np.asarray(data["X_processed"], dtype=float)).any()
    np.testing.assert_array_equal(data["ind_processed"], c["ind"])


def test_chunk_by_and_sequence_ranges(tmp_path):
    X, y = arrays("lr")
    X[:, 0] = np.repeat(np.arange(6), N // 6)  # six periods, one leaf each
    svc = service(LR, tmp_path, chunk_by="f0", data_params={"features": [{"name": f"f{i}"} for i in range(D)]})
    svc.build(X, y)
    assert len(svc.tree.levels[0]) == 6
    c = svc.get_coreset(seq_from=2, seq_to=3)
    assert set(np.unique(X[c["ind"], 0])) == {2.0, 3.0}
    every = service(LR, tmp_path / "every", chunk_by="every_build")
    for k in range(3):
        every.partial_build(X[k * 200 : (k + 1) * 200], y[k * 200 : (k + 1) * 200], seq=k + 1)
    c = every.get_coreset(seq_from=2, seq_to=2)
    assert set(c["ind"]) <= set(range(200, 400)) and len(c["ind"])


class _Reads:
    """Counts the rows a data manager hands out, per reading method, while installed."""

    METHODS = ("get_by_index", "get_by_nodes", "get_orig_by_index", "read_data")

    def __init__(self, monkeypatch, dm):
        self.rows = {m: 0 for m in self.METHODS}
        for name in self.METHODS:
            monkeypatch.setattr(dm, name, self._counting(name, getattr(dm, name)))

    def _counting(self, name, method):
        def spy(*args, **kwargs):
            out = method(*args, **kwargs)
            if name == "read_data":  # a generator of chunks

                def chunks():
                    for chunk in out:
                        self.rows[name] += len(chunk[0])
                        yield chunk

                return chunks()
            self.rows[name] += len(out[0])
            return out

        return spy


@pytest.mark.parametrize("loaded", [False, True])
def test_fit_reads_and_encodes_only_the_coreset_rows(tmp_path, monkeypatch, loaded):
    from veltrane.data.sql import DataManagerSqlite

    df, y = frame(n=2000)
    svc = service(LG, tmp_path, data_manager=DataManagerSqlite(), chunk_size=250)
    svc.build_from_df(df, y)
    if loaded:  # no rows held in memory: the coreset comes from the data manager
        svc.save(tmp_path / "saves")
        svc = LG.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    encoded = []
    real = svc._apply_auto_processing
    monkeypatch.setattr(svc, "_apply_auto_processing", lambda **kw: encoded.append(len(kw["X"])) or real(**kw))
    reads = _Reads(monkeypatch, svc.data_manager)
    svc.fit(max_iter=500)
    read = dict(reads.rows)
    n_coreset = len(svc.get_coreset(level=0)["ind"])
    assert n_coreset < len(df) // 4
    assert encoded == [n_coreset]
    assert read["get_by_nodes"] == read["read_data"] == read["get_orig_by_index"] == 0
    # the level-0 coreset of several heads is sampled from their coreset rows, never from the leaves' chunks
    n_head_rows = sum(len(r.ind) for r in svc.tree.heads())
    assert read["get_by_index"] <= n_head_rows + (
        len(svc.tree.nodes[svc.tree.buffer_id].ind) if svc.tree.buffer_id else 0
    )


def test_update_targets_on_a_frame_with_categories_keeps_the_tree(tmp_path):
    """Rebuilt nodes read their rows back from the data manager: numbers must come back as the same numbers
    (not text to be one-hot encoded), so an update that keeps every target leaves every coreset as it was."""
    from veltrane.data.sql import DataManagerSqlite

    df, y = frame(n=1200)
    svc = service(LG, tmp_path, data_manager=DataManagerSqlite(), chunk_size=150)
    svc.build_from_df(df, y)
    levels = range(svc.tree.n_levels + 1)
    before = [svc.get_coreset(level=lv) for lv in levels]
    ids = svc.tree.nodes[svc.tree.levels[0][1]].ind[:5]
    svc.update_targets(ids, y.to_numpy()[ids])
    for lv, old in zip(levels, before):
        new = svc.get_coreset(level=lv)
        np.testing.assert_array_equal(new["ind"], old["ind"])
        np.testing.assert_array_equal(new["w"], old["w"])
    svc.update_targets(ids[:1], 1 - y.to_numpy()[ids[:1]])
    c = svc.get_coreset(level=9)
    assert c["y"][np.flatnonzero(c["ind"] == ids[0])].tolist() == [1 - y.iloc[ids[0]]]
