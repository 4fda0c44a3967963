"""Data that changes after a build: updates, removals, saves and loads keep the caller's data, the tree's counts
and the saved state right."""

import hashlib
import importlib
import json
import pathlib

import numpy as np
import pandas as pd
import pytest

from veltrane.core.tree._tree import CoresetTree
from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

from .test_base import DTC, KM, LG, LR, SVD, D, arrays, service

MANAGERS = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5}


def stored(svc, ids):
    rows = svc.data_manager.get_by_index(np.asarray(ids))
    order = np.argsort(rows.ind)
    return np.asarray(rows.X)[order], None if rows.y is None else np.asarray(rows.y)[order]


def state(svc):
    """What a refused change must leave as it was: the stored rows and the coreset of every level."""
    rows = stored(svc, np.arange(650))
    coresets = [svc.get_coreset(level=lv) for lv in (0, 1, 9)]
    return rows, [(c["ind"], c["w"], c["y"], c["n_represents"]) for c in coresets]


def assert_same_state(a, b):
    for x, y in zip(a[0], b[0]):
        np.testing.assert_array_equal(x, y)
    for (ia, wa, ya, na), (ib, wb, yb, nb) in zip(a[1], b[1]):
        np.testing.assert_array_equal(ia, ib)
        np.testing.assert_array_equal(wa, wb)
        np.testing.assert_array_equal(ya, yb)
        assert na == nb


# chunk size 1000: every row is buffered; 100: row 5 lies in a full leaf (and 650 rows leave a buffer of 50)
@pytest.mark.parametrize("chunk_size", [1000, 100])
@pytest.mark.parametrize("source", ["arrays", "frame", "frame.to_numpy"])
def test_updates_never_write_into_the_callers_data(tmp_path, chunk_size, source):
    X, y = arrays("lg", n=650)
    df = pd.DataFrame(X, columns=[f"f{i}" for i in range(D)]).assign(label=y)
    before = df.copy()
    X0, y0 = X.copy(), y.copy()
    svc = service(LG, tmp_path, chunk_size=chunk_size, data_params={"target": {"name": "label"}})
    if source == "arrays":
        svc.build(X, y)
    elif source == "frame":
        svc.build_from_df(df)  # pandas hands out read-only arrays
    else:
        values = df.to_numpy()
        X, y = values[:, :D], values[:, D]  # the caller's arrays are then views of one array
        svc.build(X, y)
    # a stored row of the first node, and one of the last rows (buffered with chunk size 100)
    ids = np.array([svc.tree.nodes[svc.tree._leaf_ids()[0]].ind[0], 640])
    svc.update_targets(ids, 1 - y0[ids])
    svc.update_features(ids, X0[ids] + 10)
    np.testing.assert_array_equal(X, X0)
    np.testing.assert_array_equal(y, y0)
    pd.testing.assert_frame_equal(df, before)
    X_new, y_new = stored(svc, ids)
    np.testing.assert_array_equal(y_new, 1 - y0[ids])
    np.testing.assert_allclose(X_new, X0[ids] + 10)
    c = svc.get_coreset(level=9)
    at = np.isin(c["ind"], ids)
    np.testing.assert_array_equal(c["y"][at], 1 - y0[c["ind"][at]])


REFUSED = [
    ("update_targets", [5], [1, 0, 1], ValueError, "y holds 3 rows for 1 identifiers"),
    ("update_targets", [5, 6], [1], ValueError, "y holds 1 rows for 2 identifiers"),
    ("update_targets", [5, 5], [1, 1], ValueError, "more than once"),
    ("update_targets", [5, 10**6], [1, 1], ValueError, r"no row of this service: \[1000000\]"),
    ("update_targets", [5, 6], [1, np.nan], ValueError, r"missing targets for rows \[6\]"),
    ("update_targets", [5.0], [1], TypeError, "integer row identifiers"),
    ("update_features", [5], np.zeros((1, D + 1)), ValueError, "one row of 4 features"),
    ("update_features", [5, 6], np.zeros((1, D)), ValueError, "X holds 1 rows for 2 identifiers"),
    ("remove_samples", [5, 10**6], None, ValueError, "no row of this service"),
]


@pytest.mark.parametrize("road", ["buffered", "full leaf", "loaded"])
@pytest.mark.parametrize("method, ids, values, error, message", REFUSED)
def test_a_refused_change_changes_nothing(tmp_path, road, method, ids, values, error, message):
    X, y = arrays("lg", n=650)
    svc = service(LG, tmp_path, chunk_size=1000 if road == "buffered" else 100)
    svc.build(X, y)
    if road == "loaded":
        svc.save(tmp_path / "saves")
        svc = LG.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    before = state(svc)
    call = getattr(svc, method)
    with pytest.raises(error, match=message):
        call(ids) if values is None else call(ids, values)
    assert_same_state(state(svc), before)


@pytest.mark.parametrize("missing", [float("nan"), np.float32("nan"), None, pd.NA], ids=repr)
def test_a_missing_text_label_is_refused_as_every_missing_target(tmp_path, missing):
    """Among text labels a NaN is a missing target (numpy would make it the text 'nan', a new class), as None is."""
    X, _ = arrays("lg", n=650)
    y = np.array(["a", "b", "c"] * 216 + ["a", "b"], dtype=object)
    svc = service(DTC, tmp_path)
    svc.build(X, y)
    before = svc.get_coreset()
    with pytest.raises(ValueError, match=r"missing targets for rows \[6\]"):
        svc.update_targets([5, 6], ["a", missing])
    after = svc.get_coreset()
    assert after["n_represents"] == before["n_represents"]
    np.testing.assert_array_equal(after["y"], before["y"])


def test_changes_of_no_rows_do_nothing(tmp_path):
    X, y = arrays("lg", n=650)
    svc = service(LG, tmp_path)
    svc.build(X, y)
    before = state(svc)
    svc.remove_samples([])
    svc.update_targets([], [])
    svc.update_features(np.empty(0, np.int64), np.empty((0, D)))
    assert_same_state(state(svc), before)


@pytest.mark.parametrize("manager", sorted(MANAGERS))
@pytest.mark.parametrize("cls", [LG, LR, DTC])
def test_a_buffer_with_a_missing_target_saves_and_loads(tmp_path, cls, manager):
    X, y = arrays("lg" if cls is not LR else "lr", n=8)
    y = y.astype(float)
    y[3] = np.nan
    svc = service(cls, tmp_path, chunk_size=None, data_manager=MANAGERS[manager]())
    svc.build(X, y)
    svc.fit()
    svc.save(tmp_path / "saves")
    loaded = cls.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    np.testing.assert_array_equal(loaded.tree.layer.buffer.ind, np.arange(8))  # the buffer whole, row 3 too
    np.testing.assert_array_equal(loaded.get_coreset()["ind"], svc.get_coreset()["ind"])
    np.testing.assert_array_equal(loaded.predict(X), svc.predict(X))
    # the row left out for its missing target can be given one
    loaded.update_targets([3], [y[2]])
    assert 3 in loaded.get_coreset()["ind"]


def test_a_save_whose_data_lacks_rows_says_so(tmp_path):
    X, y = arrays("lg", n=50)
    svc = service(LG, tmp_path)
    svc.build(X, y)
    save_dir = pathlib.Path(svc.save(tmp_path / "saves"))
    params_file = save_dir / "service_params.json"
    params = json.loads(params_file.read_text())
    params["trees"][0]["buffer_ind"] = svc.tree.to_dict()["buffer_ind"] + [99]  # the ids as a list, one more
    data = json.dumps(params).encode()
    params_file.write_bytes(data)
    manifest_file = save_dir / "save_manifest.json"  # the save stays whole: only what it says disagrees
    manifest = json.loads(manifest_file.read_text())
    manifest["files"]["service_params.json"] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    manifest_file.write_text(json.dumps(manifest))
    with pytest.raises(ValueError, match=r"the stored data lacks rows that the tree names.*\[99\]"):
        LG.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))


@pytest.mark.parametrize("manager", sorted(MANAGERS))
@pytest.mark.parametrize("change", ["remove", "targets", "features"])
def test_integer_column_labels(tmp_path, manager, change):
    X, y = arrays("lg", n=650)
    svc = service(LG, tmp_path, data_manager=MANAGERS[manager]())
    svc.build_from_df(pd.DataFrame(X), pd.Series(y))  # columns 0, 1, 2, 3
    ids = svc.tree.nodes[svc.tree.levels[0][1]].ind[:3]
    if change == "remove":
        svc.remove_samples(ids)
    elif change == "targets":
        svc.update_targets(ids, 1 - y[ids])
    else:
        svc.update_features(ids, X[ids] + 1)
    for level in (0, 9):
        c = svc.get_coreset(level=level)
        assert c["X"].shape == (len(c["ind"]), D)
    svc.fit()
    assert svc.predict(pd.DataFrame(X[:5])).shape == (5,)


def counts(y, rows, classify):
    if not classify:
        return len(rows)
    labels, n = np.unique(y[rows], return_counts=True)
    return {int(k): int(v) for k, v in zip(labels, n)}


@pytest.mark.parametrize("save_all", [False, True])
@pytest.mark.parametrize("cls, kind", [(LG, "lg"), (LR, "lr")])
def test_counts_follow_removals_and_new_labels(tmp_path, cls, kind, save_all):
    X, y = arrays(kind, n=650)  # six leaves of 100 rows and a buffer of 50
    svc = service(cls, tmp_path)
    svc.save_all = save_all  # every row stored: leaves are built again from all their rows
    svc.build(X, y)
    classify = cls is LG
    gone = np.flatnonzero(X[:, 2] > 0.8)  # rows of every leaf and of the buffer, few of them in a coreset
    svc.remove_samples(gone)
    left = np.setdiff1d(np.arange(650), gone)
    for level in (0, 1, 9):
        assert svc.get_coreset(level=level)["n_represents"] == counts(y, left, classify)
    if classify:
        changed = left[X[left, 3] > 0.3]
        y = y.copy()
        y[changed] = 1
        svc.update_targets(changed, np.ones(len(changed), int))
        for level in (0, 1, 9):
            assert svc.get_coreset(level=level)["n_represents"] == counts(y, left, classify)
    svc.save(tmp_path / "saves")
    loaded = cls.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    assert loaded.get_coreset()["n_represents"] == counts(y, left, classify)
    loaded.remove_samples(left[:3])
    assert loaded.get_coreset()["n_represents"] == counts(y, left[3:], classify)


@pytest.mark.parametrize("change", ["remove", "relabel"])
def test_counts_follow_changes_of_rows_no_node_stores(tmp_path, change):
    # leaves of 1,000 rows keep 400 of them: most rows are counted by a leaf but stored by no node, so a change of
    # them samples nothing again, and only the counts of their leaves and of each ancestor up to the top follow it
    X, y = arrays("lg", n=8000)
    svc = service(CoresetTreeServiceLG, tmp_path, chunk_size=1000, data_tuning_params={"coreset_size": [400]})
    svc.build(X, y)
    tree = svc.trees[0]

    def assert_counts(y, left):
        for rec in tree.nodes.values():  # the node at (height, index) stands for the chunks below it
            span = 1000 * 2**rec.height
            under = left[(left >= rec.index * span) & (left < (rec.index + 1) * span)]
            assert rec.n_represents == counts(y, under, True), (rec.height, rec.index)
        for level in range(tree.n_levels):
            assert svc.get_coreset(level=level)["n_represents"] == counts(y, left, True), level

    left = np.arange(8000)
    assert tree.n_levels == 4
    assert_counts(y, left)
    unstored = np.setdiff1d(left, np.concatenate([rec.stored_ids() for rec in tree.nodes.values()]))
    rows = np.array([unstored[unstored // 1000 == leaf][k] for leaf, k in ((0, 0), (0, 1), (3, 0), (5, 0), (7, 0))])
    kept = {nid: (rec.ind, rec.w) for nid, rec in tree.nodes.items()}
    if change == "remove":
        svc.remove_samples(rows)
        left = np.setdiff1d(left, rows)
    else:
        y = y.copy()
        y[rows] = 1 - y[rows]
        svc.update_targets(rows, y[rows])
    assert_counts(y, left)
    for nid, (ind, w) in kept.items():  # no node was sampled again
        np.testing.assert_array_equal(tree.nodes[nid].ind, ind)
        np.testing.assert_array_equal(tree.nodes[nid].w, w)


@pytest.mark.parametrize("loaded", [False, True])
@pytest.mark.parametrize("manager", sorted(MANAGERS))
def test_rows_removed_with_the_tree_left_as_it_is_are_no_cleaning_samples(tmp_path, manager, loaded):
    X, y = arrays("lg", n=650)
    svc = service(CoresetTreeServiceLG, tmp_path, optimized_for="cleaning", data_manager=MANAGERS[manager]())
    svc.build(X, y)
    levels = [svc.get_coreset(level=level) for level in range(svc.trees[0].n_levels)]
    first = svc.get_cleaning_samples(size=10)["idx"]
    svc.remove_samples(first[:5], force_do_nothing=True)
    if loaded:  # the mark is kept in the save
        svc.save(tmp_path / "saves")
        svc = CoresetTreeServiceLG.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    assert sorted(svc.data_manager.get_removed()) == sorted(first[:5])
    np.testing.assert_array_equal(np.sort(svc.data_manager.get_by_index(first).ind), np.sort(first[5:]))
    for level, before in enumerate(levels):
        now = svc.get_coreset(level=level)
        np.testing.assert_array_equal(now["ind"], before["ind"])
        assert now["n_represents"] == before["n_represents"] == counts(y, np.arange(650), True)
    np.testing.assert_array_equal(svc.get_cleaning_samples(size=5)["idx"], first[5:])


@pytest.mark.parametrize("marked", [False, True])
@pytest.mark.parametrize("manager", sorted(MANAGERS))
def test_original_rows_of_a_coreset_line_up_with_its_identifiers(tmp_path, manager, marked):
    """The original rows come one for each identifier of the coreset, in its order, beside its targets and weights,
    also those of rows removed with the tree left as it is."""
    X, y = arrays("lg", n=650)
    ids = np.random.default_rng(1).permutation(5000)[:650]  # not sorted; the rows of seven leaves and a buffer
    svc = service(CoresetTreeServiceLG, tmp_path, data_manager=MANAGERS[manager](), data_params={"save_orig": True})
    svc.build(X, y, indices=ids)
    if marked:
        svc.remove_samples(svc.get_coreset()["ind"][::4], force_do_nothing=True)
    row_of = {v: i for i, v in enumerate(ids)}
    for level in (0, 1, 9):
        c = svc.get_coreset(level=level, inverse_class_weight=False, as_orig=True)
        plain = svc.get_coreset(level=level, inverse_class_weight=False)
        np.testing.assert_array_equal(c["ind"], plain["ind"])
        np.testing.assert_array_equal(c["w"], plain["w"])
        rows = [row_of[v] for v in c["ind"]]
        orig = c["X"].to_numpy()
        assert orig.shape == (len(c["ind"]), D + 1)  # the features and the identifier (the target apart)
        np.testing.assert_allclose(orig[:, :D].astype(float), X[rows])
        np.testing.assert_array_equal(c["y"], y[rows])
        np.testing.assert_array_equal(orig[:, -1].astype(np.int64), c["ind"])


@pytest.mark.parametrize("manager", sorted(MANAGERS))
def test_a_service_made_on_a_used_data_file_reads_only_its_own_rows(tmp_path, manager):
    """Rows, and marks of rows removed, that a former service left in the same data file are not inherited by a
    service built there afresh, though it gives its rows the same identifiers."""
    cls = MANAGERS[manager]
    db_file = str(tmp_path / ("data." + ("h5" if manager == "hdf5" else "db")))
    X, y = arrays("lg", n=650)
    first = service(CoresetTreeServiceLG, tmp_path / "first", data_manager=cls(cls.schema_cls(db_file=db_file)))
    first.build(X, y)
    first.remove_samples(np.arange(200, 205), force_do_nothing=True)
    first.data_manager.close()
    X2, y2 = arrays("lg", n=250, seed=1)
    second = service(CoresetTreeServiceLG, tmp_path / "second", data_manager=cls(cls.schema_cls(db_file=db_file)))
    second.build(X2, y2)  # identifiers 0 .. 249, as the first service's first rows
    dm = second.data_manager
    assert len(dm.get_removed()) == 0
    rows = dm.get_by_index(np.arange(650))
    # the last 50 rows wait in the buffer, every one of them stored
    assert set(rows.ind) <= set(range(250)) and set(rows.ind) >= set(range(200, 250))
    np.testing.assert_array_equal(np.asarray(rows.X), X2[rows.ind])
    np.testing.assert_array_equal(np.asarray(rows.y), y2[rows.ind])


@pytest.mark.parametrize("manager", sorted(MANAGERS))
@pytest.mark.parametrize("change", ["remove", "features"])
@pytest.mark.parametrize("cls", [KM, SVD, LG, LR])
def test_a_feature_named_target_stays_a_feature(tmp_path, cls, change, manager):
    """A column "target" is a feature of a service without a target (and beside a target of another name), also
    in rows read back from the data manager to build a leaf again; a row left out for its missing target stays out."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(25, 2))  # two full leaves of 10 rows and a buffer of 5
    X[[3, 4], 1] = np.nan  # in the first leaf: cells pre-processing fills
    df = pd.DataFrame(X, columns=["a", "target"])
    y = None
    if cls in (LG, LR):
        y = pd.Series((X[:, 0] > 0).astype(float) if cls is LG else X[:, 0], name="label")
        y[5] = np.nan  # a row left out of the first leaf
    svc = service(cls, tmp_path, chunk_size=10, data_manager=MANAGERS[manager]())
    svc.build_from_df(df) if y is None else svc.build_from_df(df, y)
    svc.fit()
    ids = [0, 8, 12]  # before and after the rows left out, and a row of the second leaf
    if change == "remove":
        svc.remove_samples(ids)
    else:
        svc.update_features(ids, X[ids] + 1)
    for level in (0, 9):
        c = svc.get_coreset(level=level)
        assert c["X"].shape == (len(c["ind"]), 2)
        if y is None:
            assert c["y"] is None
        else:
            assert 5 not in c["ind"]
            np.testing.assert_array_equal(c["y"], y.to_numpy()[c["ind"]])
    svc.fit()
    assert svc.predict(df.iloc[:3]).shape[0] == 3


def _first_rows_missing(X, y):
    X = X.copy()
    X[:2] = np.nan  # a leaf of rows 0-19 then rests on rows 2-19 for every feature
    return X, y


def _second_leaf_rows_missing(X, y):
    X = X.copy()
    X[30:32] = np.nan  # a leaf of rows 30-59 then rests on rows 32-59 for every feature
    return X, y


def _wider_second_chunk(X, y):
    return iter([X[:60], np.hstack([X[60:120], X[60:120, :1]])]), iter([y[:60], y[60:120]])


def _missing_second_chunk(X, y):
    X = X.copy()
    X[150:200] = np.nan  # the second leaf of the change
    return [X[100:150], X[150:200], X[200:260]], [y[100:150], y[150:200], y[200:260]]


# (service, keywords, how the built rows are changed, the change that fails part-way, its message)
FAILING_PART_WAY = {
    "a removal leaves a leaf without a usable feature": (
        LG,
        {"chunk_size": 20},
        _first_rows_missing,
        lambda svc, X, y: svc.remove_samples(range(2, 20)),
        "All features have been removed",
    ),
    "a k-means partial build whose second chunk is wider": (
        CoresetTreeServiceKMeans,
        {"chunk_size": 50, "optimized_for": "cleaning"},
        None,
        lambda svc, X, y: svc.partial_build(iter([X[100:160], np.hstack([X[160:220], X[160:220, :1]])])),
        "5 columns of features while the service's rows have 4",
    ),
    "a partial build whose second chunk is all missing": (
        LG,
        {"chunk_size": 50},
        None,
        lambda svc, X, y: svc.partial_build(*_missing_second_chunk(X, y)),
        "All features have been removed",
    ),
    "a build anew whose second chunk is wider": (
        LG,
        {"chunk_size": 50},
        None,
        lambda svc, X, y: svc.build(*_wider_second_chunk(X, y)),
        "5 columns of features while the service's rows have 4",
    ),
    "a partial build from frames whose second frame is all missing": (
        LG,
        {"chunk_size": 50},
        None,
        lambda svc, X, y: svc.partial_build_from_df(
            iter([pd.DataFrame(x, columns=[f"f{i}" for i in range(D)]) for x in _missing_second_chunk(X, y)[0]]),
            iter([pd.Series(t) for t in _missing_second_chunk(X, y)[1]]),
        ),
        "All features have been removed",
    ),
    "a partial build whose second chunk is wider": (
        LG,
        {"chunk_size": 50},
        None,
        lambda svc, X, y: svc.partial_build(*_wider_second_chunk(X, y)),
        "5 columns of features while the service's rows have 4",
    ),
    # 100 rows leave 10 in the buffer: the first chunk makes a leaf of them and buffers its own rows
    "a partial build over buffered rows whose second chunk is wider": (
        LG,
        {"chunk_size": 45},
        None,
        lambda svc, X, y: svc.partial_build(*_wider_second_chunk(X, y)),
        "5 columns of features while the service's rows have 4",
    ),
    # the buffer (rows 90-99) and the leaf of rows 0-29 are stored again, then the leaf of rows 30-59 fails
    "a removal whose second leaf is left without a usable feature": (
        LG,
        {"chunk_size": 30},
        _second_leaf_rows_missing,
        lambda svc, X, y: svc.remove_samples([0, 95] + list(range(32, 60))),
        "All features have been removed",
    ),
}


@pytest.mark.parametrize("manager", sorted(MANAGERS))
@pytest.mark.parametrize("case", sorted(FAILING_PART_WAY))
def test_a_change_that_fails_part_way_is_undone(tmp_path, case, manager):
    cls, kw, prepare, change, message = FAILING_PART_WAY[case]
    X, y = arrays("lg", n=300, seed=3)
    if cls is CoresetTreeServiceKMeans:
        y = None
    built_X, built_y = prepare(X[:100], y[:100]) if prepare else (X[:100], None if y is None else y[:100])
    svc = service(cls, tmp_path, data_manager=MANAGERS[manager](), **kw)
    svc.build(built_X, built_y)
    before = state(svc), svc.tree.n_represents()
    with pytest.raises(ValueError, match=message):
        change(svc, X, y if y is not None else np.zeros(len(X)))
    assert_same_state(state(svc), before[0])
    assert svc.tree.n_represents() == before[1]
    # a save taken now loads as the service was
    svc.save(tmp_path / "saves")
    loaded = cls.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    assert_same_state(state(loaded), before[0])
    # the rows the failed change named are the service's as before: one of them can be removed, and rows given the
    # identifiers it had handed out are stored with their own values
    svc.remove_samples([5])
    assert 5 not in svc.get_coreset(level=9)["ind"]
    new_X = X[100:160] + 100.0
    svc.partial_build(new_X, None if y is None else y[100:160])
    rows = svc.data_manager.get_by_index(np.arange(100, 160))
    assert len(rows.ind)
    np.testing.assert_allclose(rows.X, new_X[np.asarray(rows.ind) - 100])


def _rows(X, *cells):
    """Row 0 of ``X`` as a list with its first cells replaced."""
    return [list(cells) + X[0, len(cells) :].tolist()]


# what -> (dtype of the built rows, the change, its message): refused before anything is written
REFUSED_LIKE_A_BUILD = {
    "text in a number column": (
        np.float64,
        lambda svc, X, y: svc.update_features([5], _rows(X, 0.3, "x")),
        "Column 'f1' holds numbers and the value 'x'",
    ),
    "a date": (
        np.float64,
        lambda svc, X, y: svc.update_features([5], _rows(X, pd.Timestamp("2021-06-30"))),
        "Column 'f0' holds dates or times",
    ),
    "a number beyond float32": (
        np.float32,
        lambda svc, X, y: svc.update_features([5], _rows(X, 1e39)),
        "Column 'f0' is kept as float32, which cannot hold 1e\\+39",
    ),
    "identifiers the service holds": (
        np.float64,
        lambda svc, X, y: svc.partial_build(X[:20], y[:20], indices=np.arange(640, 660)),
        r"indices\) \[640, 641, 642, 643, 644\] ... name rows this service holds already",
    ),
    "a removed row's identifier": (
        np.float64,
        lambda svc, X, y: svc.partial_build(X[:1], y[:1], indices=np.array([645])),
        r"\[645\] name rows this service holds already \(or held before they were removed\)",
    ),
    "identifiers repeated within a partial build": (
        np.float64,
        lambda svc, X, y: svc.partial_build(X[:4], y[:4], indices=np.array([700, 701, 700, 702])),
        r"name rows more than once: \[700\]",
    ),
}


@pytest.mark.parametrize("manager", sorted(MANAGERS))
@pytest.mark.parametrize("case", sorted(REFUSED_LIKE_A_BUILD))
def test_changes_refuse_what_a_build_refuses(tmp_path, case, manager):
    dtype, change, message = REFUSED_LIKE_A_BUILD[case]
    X, y = arrays("lg", n=650)
    X = X.astype(dtype)
    svc = service(LG, tmp_path, data_manager=MANAGERS[manager]())
    svc.build(X, y)
    svc.remove_samples([645])  # a buffered row
    before = state(svc)
    with pytest.raises(ValueError, match=message):
        change(svc, X, y)
    assert_same_state(state(svc), before)


@pytest.mark.parametrize("n_jobs", [None, 4])
def test_a_build_refuses_repeated_identifiers(tmp_path, n_jobs):
    X, y = arrays("lg", n=200)
    svc = service(LG, tmp_path, chunk_size=20)
    # the repeat lies in another chunk than the first use (a leaf of it may still be on a worker): one stored row
    # would stand for two
    with pytest.raises(ValueError, match=r"name rows (this service holds already|more than once)"):
        svc.build(
            iter([X[:100], X[100:]]),
            iter([y[:100], y[100:]]),
            indices=iter([np.arange(100)[::-1], np.arange(99, 199)[::-1]]),
            n_jobs=n_jobs,
        )
    with pytest.raises(ValueError, match="build the service first"):
        svc.get_coreset()
    svc.build(X, y, indices=np.arange(200)[::-1])
    assert svc.tree.n_represents() == {0: int((y == 0).sum()), 1: int((y == 1).sum())}


@pytest.mark.parametrize("road", ["build", "partial builds"])
def test_rows_numbered_by_the_service_are_not_looked_for_among_the_leaves(tmp_path, monkeypatch, road):
    # identifiers the service hands out ascend beyond every one it holds: no call pays a look at every leaf and
    # at the whole buffer for repeats
    X, y = arrays("lg", n=200)
    svc = service(LG, tmp_path, chunk_size=30)
    svc.build(X[:50], y[:50])
    monkeypatch.setattr(CoresetTree, "repeated_ids", lambda self: pytest.fail("looked for repeated identifiers"))
    if road == "build":
        svc.build(X, y)
    else:
        for start in range(50, 200, 15):
            svc.partial_build(X[start : start + 15], y[start : start + 15])
    assert sum(svc.tree.n_represents().values()) == 200


def test_a_number_written_to_a_buffered_row_stays_a_number(tmp_path):
    rng = np.random.default_rng(3)
    df = pd.DataFrame(
        {
            "a": rng.normal(size=110),
            "d": rng.choice(["2021-01-01", "2021-06-30"], 110),
            "label": rng.integers(0, 2, 110),
        }
    )
    svc = service(LG, tmp_path, data_params={"target": {"name": "label"}}, data_manager=DataManagerSqlite())
    svc.build_from_df(df)  # rows 100-109 wait in the buffer
    svc.update_features([105], [[0.3, "2021-06-30"]])
    buffer = svc.tree.layer.buffer
    cells = [buffer.X[buffer.ind == 105][0, 0], svc.data_manager.get_by_index([105]).X[0, 0]]
    assert all(isinstance(c, (float, np.floating)) and c == 0.3 for c in cells), cells


@pytest.mark.parametrize("name, kind", [("lg", "lg"), ("dtc", "dtc"), ("lr", "lr"), ("dtr", "dtr"), ("svd", "svd")])
def test_no_family_fits_on_no_rows(tmp_path, name, kind):
    module = importlib.import_module("veltrane.services.coreset_tree." + name)
    cls = next(
        v for k, v in vars(module).items() if k.startswith("CoresetTreeService") and v.__module__ == module.__name__
    )
    X, y = arrays(kind, n=30)
    svc = service(cls, tmp_path, chunk_size=20)
    svc.build(X, y)
    svc.remove_samples(np.arange(30))
    with pytest.raises(ValueError, match="every row was removed"):
        svc.fit()


@pytest.mark.parametrize("manager", sorted(MANAGERS))
def test_row_identifiers_up_to_the_largest_int64(tmp_path, manager):
    biggest = np.iinfo(np.int64).max
    X, y = arrays("lg", n=130)
    ids = np.arange(biggest - 129, biggest, dtype=np.int64)
    ids = np.append(ids, biggest)  # the last row of the last run is the largest id
    svc = service(LG, tmp_path, chunk_size=50, data_manager=MANAGERS[manager]())
    svc.build(X, y, indices=ids)
    counts = svc.tree.n_represents()
    svc.save(tmp_path / "saves")
    loaded = LG.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    assert loaded.tree.n_represents() == counts
    for one in (svc, loaded):
        one.remove_samples([biggest - 10, biggest])  # buffered rows, in the run that ends at the largest id
        np.testing.assert_array_equal(one.tree.unknown_ids(ids), [biggest - 10, biggest])
        one.update_targets([biggest - 1], [1 - y[-2]])
        assert sum(one.tree.n_represents().values()) == 128
    # the service's own numbering cannot go on past the largest id: refused, naming the way out
    with pytest.raises(ValueError, match="Give these rows identifiers of your own"):
        svc.partial_build(X[:5], y[:5])
    svc.partial_build(X[:5], y[:5], indices=np.arange(5))
    assert sum(svc.tree.n_represents().values()) == 133


@pytest.mark.parametrize("manager", sorted(MANAGERS))
def test_removing_two_whole_sibling_leaves(tmp_path, manager):
    # leaves of rows 0-19, 20-39 (siblings) and 40-59, then 10 buffered rows: the siblings' parent is left without
    # rows and is joined with the other head nodes into the top coreset
    X, y = arrays("lg", n=70)
    svc = service(LG, tmp_path, chunk_size=20, data_manager=MANAGERS[manager]())
    svc.build(X, y)
    svc.remove_samples(np.arange(40))
    for level in (0, 1, 2):
        assert set(svc.get_coreset(level=level)["ind"]) <= set(range(40, 70))
    svc.fit()
    assert sum(svc.tree.n_represents().values()) == 30
    svc.save(tmp_path / "saves")
    loaded = LG.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    np.testing.assert_array_equal(loaded.predict(X), svc.predict(X))


@pytest.mark.parametrize("manager", sorted(MANAGERS))
def test_a_loaded_buffer_whose_rows_are_removed_saves_and_loads(tmp_path, manager):
    X, y = arrays("lg", n=110)
    svc = service(LG, tmp_path, data_manager=MANAGERS[manager]())
    svc.build(X, y)  # rows 100-109 wait in the buffer
    svc.save(tmp_path / "saves")
    loaded = LG.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    loaded.remove_samples(np.arange(100, 110))
    loaded.save(tmp_path / "again")
    again = LG.load(tmp_path / "again", working_directory=str(tmp_path / "wd3"))
    assert sum(again.tree.n_represents().values()) == 100
    assert again.tree.unknown_ids([105]).tolist() == [105]


@pytest.mark.parametrize("manager", sorted(MANAGERS))
@pytest.mark.parametrize("flags", ["python", "numpy"])  # cells of numpy's own flags, as list(a > 0) gives them
@pytest.mark.parametrize(
    "new",
    [
        [[0.5, True], [-1.0, False]],
        np.array([[0.5, True], [-1.0, False]], dtype=object),
        np.array([[0.5, np.True_], [-1.0, np.False_]], dtype=object),
    ],
)
def test_new_features_of_an_object_matrix_of_numbers_and_flags(tmp_path, manager, flags, new):
    rng = np.random.default_rng(5)
    X = np.empty((90, 2), dtype=object)
    X[:, 0], X[:, 1] = rng.normal(size=90), list(rng.random(90) < 0.5)
    if flags == "python":
        X[:, 1] = [bool(v) for v in X[:, 1]]
    y = rng.integers(0, 3, 90)
    svc = service(LG, tmp_path, chunk_size=40, data_manager=MANAGERS[manager]())
    svc.build(X, y)
    svc.update_features([3, 85], new)  # a row of a leaf and a buffered row
    if manager == "sqlite":  # a store without a flag type gives the flags back as flags, old rows' and new
        stored_X = svc.data_manager.get_by_index([2, 3, 85]).X
        assert all(isinstance(v, (bool, np.bool_)) for v in stored_X[:, 1]), stored_X
        assert stored_X[1:, 1].tolist() == [True, False]
    svc.fit()
    assert set(svc.predict(X).tolist()) <= {0, 1, 2}


def weight_sums(coreset):
    """{class: sum of the coreset's weights of that class} (one total without classes) and its counts."""
    counts = coreset["n_represents"]
    if not isinstance(counts, dict):
        return float(np.sum(coreset["w"])), counts
    labels = np.asarray(coreset["y"])
    return {k: float(np.sum(coreset["w"][labels == k])) for k in counts}, counts


@pytest.mark.parametrize("change", ["remove", "relabel", "both"])
@pytest.mark.parametrize("cls, kind", [(LG, "lg"), (DTC, "dtc"), (LR, "lr")])
def test_weights_sum_to_the_rows_counted_after_changes(tmp_path, cls, kind, change):
    # leaves of 1,000 rows keep 300: a change removes or relabels stored rows (a leaf re-weights them) and rows no
    # node stores (nodes only recount); the coreset of every level then stands for its counts, class by class
    X, y = arrays(kind, n=6000)
    svc = service(cls, tmp_path, chunk_size=1000, data_tuning_params={"coreset_size": [300]})
    svc.build(X, y)
    rng = np.random.default_rng(3)
    picked = rng.choice(6000, 600, replace=False)
    if change in ("relabel", "both"):
        new = 1 - y[picked[:300]] if kind != "lr" else y[picked[:300]] + 5.0
        svc.update_targets(picked[:300], new)
    if change in ("remove", "both"):
        svc.remove_samples(picked[300:])
    svc.save(tmp_path / "saves")
    loaded = cls.load(tmp_path / "saves", working_directory=str(tmp_path / "wd2"))
    for s in (svc, loaded):
        for level in (0, 1):
            sums, counts = weight_sums(s.get_coreset(level=level))
            if isinstance(counts, dict):
                assert sums.keys() == counts.keys()
                for k in counts:
                    assert sums[k] == pytest.approx(counts[k], rel=1e-9), (level, k)
            else:
                assert sums == pytest.approx(counts, rel=1e-9), level
