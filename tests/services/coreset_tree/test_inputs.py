"""Tables and arguments as users have them, on every tree service: nullable and date columns, targets given apart,
odd labels and names, numpy integers, clear errors instead of the library's insides, and predictions on no rows."""

import re
import warnings

import numpy as np
import pandas as pd
import pytest

from veltrane.services.coreset.algs import CoresetServicePCA
from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC
from veltrane.services.coreset_tree.dtr import CoresetTreeServiceDTR
from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR
from veltrane.services.coreset_tree.svd import CoresetTreeServiceSVD

N = 240
# (service class, target kind): "classes" three labels, "numbers" a regression target, None no target
FAMILIES = {
    "lg": (CoresetTreeServiceLG, "classes"),
    "dtc": (CoresetTreeServiceDTC, "classes"),
    "lr": (CoresetTreeServiceLR, "numbers"),
    "dtr": (CoresetTreeServiceDTR, "numbers"),
    "kmeans": (CoresetTreeServiceKMeans, None),
    "svd": (CoresetTreeServiceSVD, None),
}


def frame(seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"a": rng.normal(size=N), "b": rng.normal(size=N), "c": rng.choice(["u", "v", "w"], N)})
    labels = pd.Series(rng.choice(["p", "q", "r"], N), name="label")
    amount = pd.Series(2.0 * df["a"] - df["b"] + 0.1 * rng.normal(size=N), name="amount")
    return df, labels, amount


def target_of(kind, labels, amount):
    return {"classes": labels, "numbers": amount, None: None}[kind]


def build(name, df=None, y=None, tmp_path=None, **kw):
    cls, kind = FAMILIES[name]
    if df is None:
        df, labels, amount = frame()
        y = target_of(kind, labels, amount)
    svc = cls(optimized_for="training", working_directory=str(tmp_path), **kw)
    svc.random_state = 0
    if kind is None:
        svc.build_from_df(df)
    else:
        svc.build_from_df(df, y)
    return svc


@pytest.fixture(scope="module")
def fitted(tmp_path_factory):
    """One fitted service of every family, built from the same frame (categories included)."""
    services = {}
    for name in FAMILIES:
        svc = build(name, tmp_path=tmp_path_factory.mktemp(name))
        svc.fit()
        services[name] = svc
    return services


# ----------------------------------------------------------------------------------------------------------- no rows


@pytest.mark.parametrize("name", list(FAMILIES))
def test_predicting_no_rows_gives_an_empty_result_shaped_like_one_row(fitted, name):
    svc = fitted[name]
    df = frame()[0]
    methods = ["predict", "predict_proba"] if svc.is_classification else ["predict"]
    for method in methods:
        one = getattr(svc, method)(df.iloc[:1])
        none = getattr(svc, method)(df.iloc[:0])
        assert none.shape == (0,) + one.shape[1:] and none.dtype == one.dtype
    if svc.is_classification:
        assert svc.predict_proba(df.iloc[:0]).shape == (0, 3)  # three classes, not the two of a binary guess


# ------------------------------------------------------------------------------------------- clear errors, by name


@pytest.mark.parametrize("name", ["lr", "dtr", "kmeans", "svd"])
def test_predict_proba_of_a_family_without_probabilities_is_a_clear_type_error(fitted, name):
    with pytest.raises(TypeError, match=r"cannot predict_proba: .*only classification services"):
        fitted[name].predict_proba(frame()[0].iloc[:3])


@pytest.mark.parametrize("name", ["kmeans", "svd"])
def test_update_targets_refused_where_rows_have_no_target(fitted, name):
    svc = fitted[name]
    before = svc.predict(frame()[0].iloc[:5])
    with pytest.raises(ValueError, match="keeps no target"):
        svc.update_targets([1, 2], [1.0, 2.0])
    np.testing.assert_array_equal(svc.predict(frame()[0].iloc[:5]), before)


@pytest.mark.parametrize("name", ["lg", "kmeans"])
def test_a_missing_feature_column_is_named(fitted, tmp_path, name):
    df = frame()[0].drop(columns="b")
    with pytest.raises(ValueError, match=re.escape("lacks the feature columns ['b']")):
        fitted[name].predict(df)
    svc = build(name, tmp_path=tmp_path)
    kind = FAMILIES[name][1]
    with pytest.raises(ValueError, match=re.escape("lacks the feature columns ['b']")):
        svc.partial_build_from_df(df, None if kind is None else frame()[1])


def test_plain_pca_service_says_how_to_project_instead_of_predicting(tmp_path):
    X = np.random.default_rng(0).normal(size=(200, 4))
    svc = CoresetServicePCA(working_directory=str(tmp_path))
    svc.build(X)
    svc.fit()
    with pytest.raises(TypeError, match=re.escape("has no predict (it transforms rows: use service.model.transform")):
        svc.predict(X)
    assert svc.model.transform(X).shape[0] == 200


# ----------------------------------------------------------------------------------------------- tables as they are


def nullable(df):
    out = df.copy()
    rng = np.random.default_rng(1)
    gaps = rng.random(N) < 0.1
    out["n"] = pd.array(np.where(gaps, None, rng.integers(0, 5, N)).tolist(), dtype="Int64")
    out["f"] = pd.array(np.where(gaps[::-1], None, rng.normal(size=N)).tolist(), dtype="Float64")
    out["t"] = pd.array(np.where(rng.random(N) < 0.1, None, rng.random(N) < 0.5).tolist(), dtype="boolean")
    return out


@pytest.mark.parametrize("name", list(FAMILIES))
def test_nullable_columns_are_numbers_with_missing_cells(tmp_path, name):
    df, labels, amount = frame()
    table = nullable(df)
    kept = table.copy()
    svc = build(name, table, target_of(FAMILIES[name][1], labels, amount), tmp_path)
    svc.fit()
    pred = svc.predict(table.iloc[:7])
    assert len(pred) == 7
    pd.testing.assert_frame_equal(table, kept)  # the caller's frame stays as it was
    as_objects = svc.predict(table.iloc[:7].to_numpy())  # the frame's own cells (pd.NA among them)
    assert len(as_objects) == 7


@pytest.mark.parametrize("dtype", ["datetime64[ns]", "datetime64[ns, UTC]", "timedelta64[ns]"])
def test_a_date_column_is_refused_by_name(tmp_path, dtype):
    df, labels, _ = frame()
    df["when"] = pd.Series(np.arange(N) * 86_400_000_000_000).astype("datetime64[ns]")
    if dtype == "timedelta64[ns]":
        df["when"] = df["when"] - df["when"].iloc[0]
    elif "UTC" in dtype:
        df["when"] = df["when"].dt.tz_localize("UTC")
    with pytest.raises(ValueError, match=r"Column 'when' holds dates or times .*turn it into numbers"):
        build("dtr", df, frame()[2], tmp_path)
    svc = CoresetTreeServiceLR(optimized_for="training", working_directory=str(tmp_path))
    with pytest.raises(ValueError, match=r"Column 'f3' holds dates or times"):  # the frame's cells, as objects
        svc.build(df.to_numpy(), frame()[2].to_numpy())
    with pytest.raises(ValueError, match=r"holds dates or times"):
        build("lr", None, None, tmp_path).partial_build(
            np.array(["2020-01-01"] * 3, dtype="datetime64[D]").reshape(3, 1).repeat(3, axis=1), np.ones(3)
        )


def test_a_target_named_like_a_feature_keeps_a_name_of_the_library(tmp_path):
    df, _, _ = frame()
    svc = build("lg", df, df["a"] > 0, tmp_path)
    svc.fit()
    assert svc.data_manager.data_params.target.name not in df.columns
    assert set(svc.predict(df.iloc[:20])) <= {True, False}


@pytest.mark.parametrize(
    "columns, message",
    [
        (["a", "a", "c"], "names more than one column ['a']"),
        (["a", "", "c"], "positions [1] have an empty name"),
    ],
)
def test_odd_column_names_are_refused_by_name(tmp_path, columns, message):
    df, labels, _ = frame()
    df.columns = columns
    with pytest.raises(ValueError, match=re.escape(message)):
        build("lg", df, labels, tmp_path)


@pytest.mark.parametrize(
    "name, y, message",
    [
        ("lg", np.array([1, "a"] * (N // 2), dtype=object), "mix kinds that cannot be ordered together (1 and 'a')"),
        ("lr", np.r_[1e300, np.ones(N - 1)], "The target holds 1e+300"),
        ("dtr", np.r_[np.ones(N - 1), -1e39], "The target holds -1e+39"),
    ],
)
def test_labels_and_targets_the_coreset_cannot_take_are_named(tmp_path, name, y, message):
    X = frame()[0][["a", "b"]].to_numpy()
    svc = FAMILIES[name][0](optimized_for="training", working_directory=str(tmp_path))
    with pytest.raises(ValueError, match=re.escape(message)):
        svc.build(X, y)


# ----------------------------------------------------------------------------------------------- integer arguments


def test_numpy_integers_are_taken_where_an_int_is(tmp_path):
    df, labels, _ = frame()
    mask = np.ones(N, dtype=bool)
    svc = CoresetTreeServiceLG(
        optimized_for=["training", "cleaning"],
        n_instances=np.int64(N),
        chunk_size=np.int32(120),
        working_directory=str(tmp_path),
    )
    assert type(svc.params["n_instances"]) is int
    svc.build_from_df(df, labels, n_jobs=np.int64(1))
    assert len(svc.get_cleaning_samples(size=mask[:5].sum())["idx"]) == 5
    svc.fit(level=np.int64(0))


@pytest.mark.parametrize(
    "n_jobs, error, message",
    [
        ("4", TypeError, "Argument 'n_jobs' has incorrect type (expected int, got str)"),
        (2.5, TypeError, "Argument 'n_jobs' has incorrect type (expected int, got float)"),
        (True, TypeError, "Argument 'n_jobs' has incorrect type (expected int, got bool)"),
        (0, ValueError, "found 0"),
    ],
)
def test_bad_n_jobs_refused_before_anything_is_built(tmp_path, n_jobs, error, message):
    df, labels, _ = frame()
    svc = CoresetTreeServiceLG(optimized_for="training", working_directory=str(tmp_path))
    with pytest.raises(error, match=re.escape(message)):
        svc.build_from_df(df, labels, n_jobs=n_jobs)
    assert not svc.trees and svc.data_manager.data_params.features is None


def test_n_jobs_minus_one_means_every_cpu(tmp_path):
    df, labels, _ = frame()
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=60, working_directory=str(tmp_path))
    svc.build_from_df(df, labels, n_jobs=-1)
    assert svc.data_manager.n_jobs >= 1 and svc.get_coreset()["X"].shape[0] > 0


# ----------------------------------------------------------------------------------------------- tiny leaves


@pytest.mark.parametrize("chunk_size, warned", [(1, True), (3, True), (120, False)])
def test_a_chunk_size_that_leaves_no_room_for_a_coreset_is_told(tmp_path, chunk_size, warned):
    df, labels, _ = frame()
    X = df[["a", "b"]].to_numpy()
    X = np.hstack([X, X[:, :1] ** 2])  # three features
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=chunk_size, working_directory=str(tmp_path))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        svc.build(X[:30], labels.to_numpy()[:30])
    told = [str(w.message) for w in caught if "chunk_size=" in str(w.message)]
    assert bool(told) == warned
    if warned:
        assert "for 3 features" in told[0] and "(40 here)" in told[0]


@pytest.mark.parametrize("name", ["lg", "dtc"])
@pytest.mark.parametrize("values", [[0, 1, 2], [False, True], [0.5, 1.5], ["no", "yes"]])
@pytest.mark.parametrize("held", [object, None])
def test_labels_held_as_objects_or_floats_train_and_come_back_as_given(tmp_path, name, values, held):
    df = frame()[0]
    y = pd.Series(np.asarray(values, dtype=held)[np.arange(N) % len(values)], dtype=held)
    if held is object:
        y[::17] = None  # a target column with missing cells is held as objects
    svc = build(name, df, y, tmp_path)
    svc.fit()
    pred = svc.predict(df.iloc[:30])
    assert set(pred.tolist()) <= set(values) and all(type(p) is type(values[0]) for p in pred.tolist())


# ------------------------------------------------------------------------------------- tensors and in-memory SQLite


@pytest.mark.parametrize("name", list(FAMILIES) + ["analytics"])
@pytest.mark.parametrize("source", ["2-D tensor", "in-memory SQLite"])
def test_every_tree_service_builds_from_a_tensor_and_keeps_rows_in_memory(tmp_path, name, source):
    """A two-dimensional tensor is a frame whose columns are labelled 0, 1, ...: the target is the column that
    ``data_params`` names. A SQLite manager in memory writes no database file."""
    from veltrane.data.common import DMSchemaSqlite
    from veltrane.data.sql import DataManagerSqlite
    from veltrane.services.coreset_tree.analytics import CoresetTreeServiceAnalytics

    cls, kind = FAMILIES.get(name, (CoresetTreeServiceAnalytics, None))
    df, labels, amount = frame()
    X = df[["a", "b"]].to_numpy()
    if name == "analytics":
        X = np.round(X)  # few distinct rows
    y = {"classes": pd.factorize(labels)[0].astype(float), "numbers": amount.to_numpy(), None: None}[kind]
    kw = {"working_directory": str(tmp_path)}
    if name != "analytics":
        kw["optimized_for"] = "training"
    if source == "2-D tensor":
        torch = pytest.importorskip("torch")
        svc = cls(data_params={"target": {"name": 2}} if kind else None, **kw)
        svc.build_from_tensor(torch.tensor(X if y is None else np.column_stack([X, y])))
    else:
        svc = cls(data_manager=DataManagerSqlite(schema=DMSchemaSqlite(in_memory=True)), **kw)
        svc.build(X, y, n_jobs=2)
        assert svc.data_manager.in_memory and not list(tmp_path.rglob("*.db"))
    coreset = svc.get_coreset()
    assert len(coreset["ind"]) and np.asarray(coreset["X"]).shape[1] == 2
    if name != "analytics":
        svc.fit()
        assert len(svc.predict(X[:7])) == 7


# ------------------------------------------------------------------------------------------------------ lists of rows


@pytest.mark.parametrize("name", list(FAMILIES) + ["plain"])
def test_lists_of_rows_build_as_the_arrays_numpy_makes_of_them(tmp_path, name):
    """``build`` and ``partial_build`` take what numpy takes: a list of rows (text beside numbers kept as they are)
    with lists of labels, identifiers and weights, and build what the arrays of them build."""
    cls, kind = FAMILIES.get(name, (CoresetServicePCA, None))
    df, labels, amount = frame()
    rows = df.to_numpy().tolist() if name != "plain" else df[["a", "b"]].to_numpy().tolist()
    y = target_of(kind, labels, amount)
    y = None if y is None else y.tolist()
    made = []
    for form in (list, np.asarray):
        X = rows if form is list else np.asarray(rows, dtype=object if name != "plain" else None)
        target = None if y is None else (y if form is list else np.asarray(y))
        kw = {} if name == "plain" else {"optimized_for": "training", "chunk_size": 100}
        svc = cls(working_directory=str(tmp_path / form.__name__), **kw)
        svc.random_state = 0
        if name == "plain":
            svc.build(X, random_state=0)
            made.append(svc.get_coreset())
            continue
        half = N // 2
        weights = [1.0] * half if form is list else np.ones(half)
        svc.build(
            X[:half],
            None if target is None else target[:half],
            sample_weight=weights,
            indices=list(range(half)) if form is list else np.arange(half),
        )
        svc.partial_build(X[half:], None if target is None else target[half:])
        made.append(svc.get_coreset())
    if name == "plain":
        for a, b in zip(*made):
            np.testing.assert_array_equal(a, b)
        return
    listed, arrays = made
    np.testing.assert_array_equal(listed["ind"], arrays["ind"])
    np.testing.assert_array_equal(listed["w"], arrays["w"])
    assert listed["X"][:, :2].astype(float).tolist() == arrays["X"][:, :2].astype(float).tolist()
    assert set(listed["X"][:, 2]) <= {"u", "v", "w"}
