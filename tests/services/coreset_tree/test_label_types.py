"""Labels and feature columns come back as they were given, through every store, update, save and load; a label
of another type, or a class beyond a declared ``n_classes``, is refused before anything changes."""

import warnings

import numpy as np
import pandas as pd
import pytest

from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC
from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.svd import CoresetTreeServiceSVD
from veltrane.utils import VeltraneWarning

MANAGERS = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5}
N = 90

# label kind -> (the two labels, a label of the same kind that is new and longer, the Python type of each label)
KINDS = {
    "int": (7, 3, 12345, int),
    "bool": (True, False, None, bool),
    "text": ("up", "no", "yes-longer", str),
    "int with a missing target": (7, 3, 12345, int),
    "int with a missing target in the buffer": (7, 3, 12345, int),
}
# the row left out (no target) of a kind: in a stored leaf, or among the buffered rows 80-89
MISSING_AT = {"int with a missing target": 5, "int with a missing target in the buffer": 85}


def labelled(kind, n=N, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    a, b, _, _ = KINDS[kind]
    y = np.array([a if v > 0 else b for v in X[:, 0]], dtype=object)
    if kind == "bool":
        y = y.astype(bool)
    elif kind == "int":
        y = y.astype(np.int64)
    elif kind == "text":
        y = y.astype(str)  # texts of a fixed width: a longer one must not be cut to it
    elif kind in MISSING_AT:
        y[MISSING_AT[kind]] = None  # the row is left out; the other labels stay ints
    return X, y


def make(cls, manager, tmp_path, **kw):
    svc = cls(
        optimized_for="training", chunk_size=40, working_directory=str(tmp_path), data_manager=MANAGERS[manager](), **kw
    )
    svc.random_state = 0
    return svc


def reload(svc, cls, tmp_path, i):
    svc.save(str(tmp_path / f"save{i}"))
    loaded = cls.load(str(tmp_path / f"save{i}"), working_directory=str(tmp_path))
    svc._cleanup()
    return loaded


def assert_labels_of_type(values, expected, typ):
    values = np.asarray(values, dtype=object).tolist()
    assert all(type(v) is typ for v in values), {type(v).__name__ for v in values}
    assert set(values) <= set(expected), set(values) - set(expected)


@pytest.mark.parametrize("manager", list(MANAGERS))
@pytest.mark.parametrize("kind", list(KINDS))
def test_labels_keep_their_type_and_value_through_updates_saves_and_loads(tmp_path, manager, kind):
    X, y = labelled(kind)
    a, b, longer, typ = KINDS[kind]
    svc = make(CoresetTreeServiceDTC, manager, tmp_path)
    svc.build(X, y)
    labels = {a, b}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", VeltraneWarning)
        # rows in stored leaves and in the buffer (chunk 40, 90 rows): a first one, then one of the last rows
        new = longer if longer is not None else b
        svc.update_targets([0, 88], [new, new])
    labels.add(new)
    svc.fit(n_estimators=3)
    expected = svc.predict(X)
    assert_labels_of_type(expected, labels, typ)
    for i in range(3):  # more than one cycle: counts read back and counts made later must add up
        svc = reload(svc, CoresetTreeServiceDTC, tmp_path, i)
        np.testing.assert_array_equal(svc.predict(X), expected)
        svc.update_targets([1], [a])
        svc.fit(n_estimators=3)
        assert_labels_of_type(svc.predict(X), labels, typ)
    stored = svc.data_manager.get_by_index(np.array([0, 1, 88]))
    order = np.argsort(stored.ind)
    assert np.asarray(stored.y, dtype=object)[order].tolist() == [new, a, new]
    assert_labels_of_type(stored.y, labels, typ)
    assert_labels_of_type(svc.get_coreset()["y"], labels, typ)
    counts = svc.trees[0].n_represents()
    assert set(counts) <= labels and all(type(k) is typ for k in counts), counts
    assert sum(counts.values()) == N - (kind in MISSING_AT)
    svc._cleanup()


def snapshot(svc):
    c = svc.get_coreset()
    return c["ind"].copy(), c["w"].copy(), np.asarray(c["y"]).copy(), svc.trees[0].n_represents()


@pytest.mark.parametrize("manager", list(MANAGERS))
@pytest.mark.parametrize(
    "kind, given, named",
    [
        ("bool", ["spam"], "'spam'"),
        ("bool", [1], "1"),
        ("int", ["spam"], "'spam'"),
        ("int", [2.5], "2.5"),
        ("int", [True], "True"),
        ("text", [3], "3"),
    ],
)
def test_a_label_of_another_type_is_refused_before_anything_changes(tmp_path, manager, kind, given, named):
    X, y = labelled(kind)
    svc = make(CoresetTreeServiceLG, manager, tmp_path)
    svc.build(X, y)
    before = snapshot(svc)
    with pytest.raises(TypeError, match="y holds %s, of another type" % named):
        svc.update_targets([2], given)
    after = snapshot(svc)
    for x, z in zip(before[:3], after[:3]):
        np.testing.assert_array_equal(x, z)
    assert before[3] == after[3]
    assert svc.data_manager.get_by_index(np.array([2])).y.tolist() == [y[2]]
    svc._cleanup()


def test_a_whole_float_is_an_int_label(tmp_path):
    X, y = labelled("int")
    svc = make(CoresetTreeServiceLG, "sqlite", tmp_path)
    svc.build(X, y)
    svc.update_targets([2, 3], np.array([7.0, 3.0]))
    assert svc.data_manager.get_by_index(np.array([2, 3])).y.tolist() == [7, 3]
    svc._cleanup()


@pytest.mark.parametrize("n_classes", [2, None, 3])
def test_a_new_class_is_refused_beyond_a_declared_n_classes_and_else_taken_with_a_warning(tmp_path, n_classes):
    X, _ = labelled("text")
    y = np.where(X[:, 0] > 0, "yes", "no")
    svc = make(CoresetTreeServiceLG, "sqlite", tmp_path, n_classes=n_classes)
    svc.build(X, y)
    before = snapshot(svc)
    if n_classes == 2:
        with pytest.raises(ValueError, match="new class 'Yes'.* more than n_classes=2"):
            svc.update_targets([3], ["Yes"])
        assert snapshot(svc)[3] == before[3]
    else:
        with pytest.warns(VeltraneWarning, match="new class 'Yes'"):
            svc.update_targets([3], ["Yes"])
        svc.fit()
        assert len(svc.model.classes_) == 3
    # labels moved between the classes the service has, or every row of a class moved to a new one: no third class
    ids = np.flatnonzero(y == "no")
    with warnings.catch_warnings():
        warnings.simplefilter("error", VeltraneWarning)
        svc.update_targets(ids[:3], ["yes"] * 3)
    if n_classes == 2:
        with pytest.warns(VeltraneWarning, match="new class 'maybe'"):
            svc.update_targets(ids, ["maybe"] * len(ids))
        assert svc.trees[0].n_represents() == {"maybe": len(ids), "yes": N - len(ids)}
    svc._cleanup()


@pytest.mark.parametrize("manager", list(MANAGERS))
@pytest.mark.parametrize("cls", [CoresetTreeServiceKMeans, CoresetTreeServiceSVD])
def test_a_loaded_service_with_a_flag_column_samples_what_the_saved_one_would(tmp_path, manager, cls):
    rng = np.random.default_rng(1)
    df = pd.DataFrame({"a": rng.normal(size=N), "flag": rng.random(N) < 0.5, "c": rng.normal(size=N)})
    svc = make(cls, manager, tmp_path)
    svc.random_state = 3
    svc.build_from_df(df)
    svc.save(str(tmp_path / "save"))
    loaded = cls.load(str(tmp_path / "save"), working_directory=str(tmp_path))
    loaded.random_state = 3
    flags = np.asarray(loaded.data_manager.get_by_index(np.arange(5)).X)[:, 1]
    assert set(flags.tolist()) <= {False, True} and not any(isinstance(v, str) for v in flags)
    for s in (svc, loaded):
        s.remove_samples([0, 1])
    a, b = svc.get_coreset(), loaded.get_coreset()
    np.testing.assert_array_equal(a["ind"], b["ind"])
    np.testing.assert_allclose(a["w"], b["w"])
    svc._cleanup()
    loaded._cleanup()


@pytest.mark.parametrize("manager", list(MANAGERS))
def test_a_csv_column_of_flags_with_gaps_fits_and_reloads(tmp_path, manager):
    rng = np.random.default_rng(2)
    path = tmp_path / "flags.csv"
    cells = np.array(["True", "False", ""])[np.arange(N) % 3]
    pd.DataFrame({"a": rng.normal(size=N), "flag": cells, "c": rng.normal(size=N)}).to_csv(path, index=False)
    svc = make(CoresetTreeServiceSVD, manager, tmp_path)
    svc.build_from_file(str(path))
    svc.fit()
    expected = svc.predict(pd.read_csv(path))
    assert np.isfinite(expected).all()
    loaded = reload(svc, CoresetTreeServiceSVD, tmp_path, 0)
    np.testing.assert_allclose(loaded.predict(pd.read_csv(path)), expected)
    loaded.fit()
    assert np.isfinite(loaded.predict(pd.read_csv(path))).all()
    loaded._cleanup()
