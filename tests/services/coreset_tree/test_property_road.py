"""The whole road of every tree service on drawn tables: build -> fit -> predict -> update_targets ->
remove_samples -> fit -> predict -> save -> load -> predict.

Tables are drawn small: a few rows to a few leaves, columns of the kinds pandas users have (floats with NaN,
integers, nullable ``Int64`` / ``Float64`` / ``boolean`` with ``pd.NA``, categories, text with ``None``), odd column
names (spaces, accents, SQL words, digits; now and then a repeated or empty one) and labels of several kinds (with
missing ones). Every step must either succeed with a well-shaped, finite result or refuse with ``ValueError`` /
``TypeError``; the caller's frame and target are never changed; a refused change leaves the service as it was; a
loaded save predicts what the saved service predicted.

A second property draws change roads over both stores (SQLite, HDF5): builds, partial builds whose later chunk cannot
be pre-processed, is wider, or names rows the service holds, removals that empty leaves, refused updates, save/load
cycles; every step lands whole or leaves the coresets, counts, stored rows and the next save as they were.

The draws are derandomised (the same examples on every run). ``VELTRANE_PROPERTY_EXAMPLES`` sets the number of
examples per service (default 20; 30 change roads).
"""

import datetime
import os
import tempfile
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC
from veltrane.services.coreset_tree.dtr import CoresetTreeServiceDTR
from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR
from veltrane.services.coreset_tree.svd import CoresetTreeServiceSVD

EXAMPLES = int(os.environ.get("VELTRANE_PROPERTY_EXAMPLES", "20"))
REFUSED = (ValueError, TypeError)
REFUSALS = []  # the refusals met, for a look at what the draws run into

# service class, target kind ("classes", "numbers" or None), fit keywords
SERVICES = {
    "lg": (CoresetTreeServiceLG, "classes", {}),
    "dtc": (CoresetTreeServiceDTC, "classes", {"n_estimators": 5}),
    "lr": (CoresetTreeServiceLR, "numbers", {}),
    "dtr": (CoresetTreeServiceDTR, "numbers", {"n_estimators": 5}),
    "kmeans": (CoresetTreeServiceKMeans, None, {"n_clusters": 2}),
    "svd": (CoresetTreeServiceSVD, None, {}),
}

COLUMN_KINDS = ("float", "int", "Int64", "Float64", "boolean", "category", "text")
NAMES = ("a", "b c", "ñame", "x-1", "select", "1", "f0", "target", "y", "label")
LABEL_KINDS = ("int", "str", "bool", "float", "mixed")


def column(kind, rng, n):
    gaps = rng.random(n) < 0.15
    if kind == "float":
        return np.where(gaps, np.nan, rng.normal(size=n))
    if kind == "int":
        return rng.integers(-3, 4, n)
    if kind in ("Int64", "Float64"):
        values = rng.integers(0, 5, n) if kind == "Int64" else rng.normal(size=n)
        return pd.array([None if g else v for g, v in zip(gaps, values.tolist())], dtype=kind)
    if kind == "boolean":
        return pd.array([None if g else bool(v) for g, v in zip(gaps, rng.random(n) < 0.5)], dtype="boolean")
    cells = rng.choice(["u", "v", "w"], n).astype(object)
    cells[gaps] = None
    return pd.Categorical(cells) if kind == "category" else cells


def labels(kind, rng, n, n_classes):
    codes = rng.integers(0, n_classes, n)
    if kind == "mixed":
        return pd.Series(np.array([1, "a", 2.5], dtype=object)[codes % 3])
    table = {
        "int": np.arange(n_classes),
        "str": np.array(["no", "yes", "maybe"])[:n_classes],
        "bool": np.array([False, True, True])[:n_classes],
        "float": np.arange(n_classes) + 0.5,
    }[kind]
    y = pd.Series(table[codes]).astype(object)
    return y


@st.composite
def tables(draw, target_kind):
    """(frame, target or None, chunk size, update draw, removal draw)."""
    n = draw(st.integers(8, 60))
    n_columns = draw(st.integers(1, 4))
    kinds = draw(st.lists(st.sampled_from(COLUMN_KINDS), min_size=n_columns, max_size=n_columns))
    names = draw(st.lists(st.sampled_from(NAMES), min_size=n_columns, max_size=n_columns, unique=True))
    odd = draw(st.sampled_from(["none"] * 8 + ["repeated", "empty"]))
    if odd == "repeated" and n_columns > 1:
        names[1] = names[0]
    elif odd == "empty":
        names[-1] = ""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    df = pd.DataFrame({i: column(k, rng, n) for i, k in enumerate(kinds)})
    df.columns = names
    y = None
    if target_kind == "classes":
        y = labels(draw(st.sampled_from(LABEL_KINDS)), rng, n, draw(st.integers(2, 3)))
    elif target_kind == "numbers":
        y = pd.Series(rng.normal(size=n) * 10.0 ** draw(st.sampled_from([0, 0, 0, 3, 300])))
    if y is not None and draw(st.booleans()):
        y[rng.random(n) < 0.1] = None  # rows without a target are left out of the build
    if y is not None:
        y.name = draw(st.sampled_from(["label", names[0], None]))  # a target named like a feature too
    chunk_size = draw(st.sampled_from([None, 10, 25]))
    # an update of some rows: one target per row, one too few, or naming a row the service never had
    updated = sorted(set(draw(st.lists(st.integers(0, n - 1), min_size=1, max_size=5))))
    update = (draw(st.sampled_from(["fits", "fits", "short", "unknown"])), updated)
    removed = sorted(set(draw(st.lists(st.integers(0, n - 1), min_size=1, max_size=n // 3))))
    return df, y, chunk_size, update, removed


def snapshot(svc):
    """What a refused change must leave as it was: the rows and weights of the coreset."""
    coreset = svc.get_coreset()
    return np.asarray(coreset["ind"]).copy(), np.asarray(coreset["w"]).copy()


def check_output(out, n, svc):
    out = np.asarray(out)
    assert out.shape[0] == n and out.ndim in (1, 2)
    if out.dtype.kind in "fc":
        assert np.isfinite(out).all()
    classes = (svc.preprocessing_info or {}).get("label_classes") if svc.is_classification else None
    if classes is not None:
        assert set(out.tolist()) <= set(list(classes))
    return out


def attempt(call, *args, **kwargs):
    """(result, None) or (None, the refusal); any other exception fails the example."""
    try:
        return call(*args, **kwargs), None
    except REFUSED as e:
        REFUSALS.append(f"{getattr(call, '__name__', call)}: {e}")
        return None, e


def road(name, df, y, chunk_size, update, removed):
    cls, target_kind, fit_params = SERVICES[name]
    df_given, y_given = df.copy(deep=True), None if y is None else y.copy(deep=True)

    def unchanged():
        pd.testing.assert_frame_equal(df, df_given)
        if y is not None:
            pd.testing.assert_series_equal(y, y_given)

    with tempfile.TemporaryDirectory() as wd:
        svc = cls(optimized_for="training", chunk_size=chunk_size, working_directory=wd)
        svc.random_state = 0
        try:
            built, refused = attempt(svc.build_from_df, df, y) if y is not None else attempt(svc.build_from_df, df)
            unchanged()
            if refused:
                return "build refused"
            fitted, refused = attempt(svc.fit, **fit_params)
            if refused:
                return "fit refused"
            check_output(svc.predict(df), len(df), svc)
            unchanged()

            if target_kind is not None:
                kind, ids = update
                present = y.dropna()
                new = (
                    np.asarray(present.iloc[: len(ids)].tolist() * len(ids), dtype=object)[: len(ids)]
                    if len(present)
                    else np.zeros(len(ids))
                )
                if target_kind == "numbers":
                    new = np.asarray(new, dtype=np.float64)
                if kind == "short":
                    new = new[:-1]
                elif kind == "unknown":
                    ids = ids + [len(df) + 7]
                    new = np.append(new, new[:1])
                new_given = new.copy()
                before = snapshot(svc)
                _, refused = attempt(svc.update_targets, ids, new)
                np.testing.assert_array_equal(new, new_given)
                assert refused or kind == "fits", "an update of the wrong length or of an unknown row was taken"
                if refused:
                    after = snapshot(svc)
                    np.testing.assert_array_equal(before[0], after[0])
                    np.testing.assert_array_equal(before[1], after[1])
            unchanged()

            before = snapshot(svc)
            _, refused = attempt(svc.remove_samples, removed) if removed else (None, None)
            if refused:
                after = snapshot(svc)
                np.testing.assert_array_equal(before[0], after[0])
                np.testing.assert_array_equal(before[1], after[1])
            fitted, refused = attempt(svc.fit, **fit_params)
            if refused:
                return "fit after changes refused"
            expected = check_output(svc.predict(df), len(df), svc)
            unchanged()

            svc.save(os.path.join(wd, "saves"))
            loaded = cls.load(os.path.join(wd, "saves"), working_directory=wd)
            try:
                again = loaded.predict(df)
                np.testing.assert_array_equal(np.asarray(again), expected)
            finally:
                loaded._cleanup()
            unchanged()
            return "whole road"
        finally:
            svc._cleanup()


def property_settings():
    return settings(
        max_examples=EXAMPLES,
        derandomize=True,
        deadline=None,
        database=None,
        print_blob=True,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
    )


@pytest.mark.parametrize("name", list(SERVICES))
def test_the_whole_road_on_drawn_tables(name):
    @property_settings()
    @given(tables(SERVICES[name][1]))
    def run(drawn):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            road(name, *drawn)

    run()


# ---------------------------------------------------------------------------------------------------------------------
# Changes that fail part-way: every step of drawn steps either lands whole or leaves the service, its store and its
# next save exactly as before

CHANGE_SERVICES = {"lg": CoresetTreeServiceLG, "lr": CoresetTreeServiceLR, "kmeans": CoresetTreeServiceKMeans}
STORES = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5}
STEPS = ("partial_build", "partial_build", "build", "remove_samples", "update_targets", "update_features", "save_load")
# how the chunks of a partial build go wrong (or not)
CHUNK_FAULTS = ("none", "none", "all missing", "wider", "known ids", "repeated ids")


def whole_state(svc, ids):
    """What a failed change must leave as it was: the coresets of the top and the leaves, the counts and the stored
    rows of every identifier the service ever handed out."""
    out = []
    for level in (0, 9):
        c = svc.get_coreset(level=level)
        out += [np.asarray(c["ind"]).tolist(), np.round(np.asarray(c["w"]), 10).tolist(), c["n_represents"]]
    rows = svc.data_manager.get_by_index(np.asarray(sorted(ids), dtype=np.int64), with_removed=True)
    order = np.argsort(np.asarray(rows.ind))
    out.append(np.asarray(rows.ind)[order].tolist())
    out.append(np.round(np.asarray(rows.X, dtype=np.float64)[order], 10).tolist())
    return out


def same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        if isinstance(x, list) and x and isinstance(x[0], list):
            np.testing.assert_array_equal(np.asarray(x), np.asarray(y))
        else:
            assert x == y


@st.composite
def change_roads(draw):
    """(service name, store, chunk size, first rows, steps): rows of numbers with gaps, labels for the supervised."""
    name = draw(st.sampled_from(sorted(CHANGE_SERVICES)))
    store = draw(st.sampled_from(sorted(STORES)))
    chunk_size = draw(st.sampled_from([8, 15]))
    seed = draw(st.integers(0, 2**32 - 1))
    n = draw(st.integers(10, 45))
    steps = draw(
        st.lists(
            st.tuples(st.sampled_from(STEPS), st.sampled_from(CHUNK_FAULTS), st.integers(1, 30), st.floats(0.05, 1.0)),
            min_size=3,
            max_size=6,
        )
    )
    return name, store, chunk_size, seed, n, steps


def change_road(name, store, chunk_size, seed, n, steps, wd):
    rng = np.random.default_rng(seed)
    cls = CHANGE_SERVICES[name]
    supervised = name != "kmeans"

    def rows(k):
        X = rng.normal(size=(k, 3))
        X[rng.random((k, 3)) < 0.1] = np.nan
        y = (rng.integers(0, 2, k) if name == "lg" else rng.normal(size=k)) if supervised else None
        return X, y

    svc = cls(optimized_for="training", chunk_size=chunk_size, working_directory=wd, data_manager=STORES[store]())
    svc.random_state = 0
    X, y = rows(n)
    svc.build(X, y) if supervised else svc.build(X)
    ids = set(range(n))  # every identifier handed out
    alive = set(range(n))  # rows of the service
    for i, (step, fault, k, share) in enumerate(steps):
        before = whole_state(svc, ids)
        try:
            if step in ("partial_build", "build"):
                X, y = rows(2 * k)
                start = max(ids) + 1
                new = np.arange(start, start + 2 * k)
                if fault == "all missing":
                    X[k:] = np.nan  # a later chunk of the call cannot be pre-processed
                elif fault == "known ids" and alive:
                    new[-1] = min(alive)
                elif fault == "repeated ids":
                    new[-1] = new[0]
                chunks = [X[:k], X[k:] if fault != "wider" else np.hstack([X[k:], X[k:, :1]])]
                given = [new[:k], new[k:]]
                call = getattr(svc, step)  # a build starts the trees anew from these rows
                if supervised:
                    call(iter(chunks), iter([y[:k], y[k:]]), indices=iter(given))
                else:
                    call(iter(chunks), indices=iter(given))
                ids |= set(new.tolist())
                alive = set(new.tolist()) | (alive if step == "partial_build" else set())
            elif step == "remove_samples":
                gone = sorted(alive)[: max(1, int(share * len(alive)))] if alive else []
                svc.remove_samples(gone)
                alive -= set(gone)
            elif step == "update_targets" and supervised and alive:
                some = sorted(alive)[:k]
                svc.update_targets(some, rng.integers(0, 2, len(some)) if name == "lg" else rng.normal(size=len(some)))
            elif step == "update_features" and alive:
                some = sorted(alive)[-k:]
                new_X = rng.normal(size=(len(some), 3)).astype(object)
                if fault != "none":
                    new_X[-1, 1] = "x"  # refused: text in a column of numbers
                svc.update_features(some, new_X)
            elif step == "save_load":
                svc.save(os.path.join(wd, "saves"), override=True)
                loaded = cls.load(os.path.join(wd, "saves"), working_directory=os.path.join(wd, f"load{i}"))
                same(whole_state(loaded, ids), before)
                svc._cleanup()
                svc = loaded
        except REFUSED as e:
            REFUSALS.append(f"{step}: {e}")
            same(whole_state(svc, ids), before)
    # the last state saves and loads as it is
    final = whole_state(svc, ids)
    svc.save(os.path.join(wd, "saves"), override=True)
    loaded = cls.load(os.path.join(wd, "saves"), working_directory=os.path.join(wd, "last"))
    try:
        same(whole_state(loaded, ids), final)
    finally:
        loaded._cleanup()
        svc._cleanup()


@settings(
    max_examples=int(os.environ.get("VELTRANE_PROPERTY_EXAMPLES", "30")),
    derandomize=True,
    deadline=datetime.timedelta(seconds=60),
    database=None,
    print_blob=True,
    phases=[Phase.explicit, Phase.reuse, Phase.generate],  # a failing road is reported as drawn: no shrinking
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(change_roads())
def test_every_change_lands_whole_or_not_at_all(drawn):
    with tempfile.TemporaryDirectory() as wd, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        change_road(*drawn, wd)
