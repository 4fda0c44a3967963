"""What a service holds comes back the same from a save: row identifiers and labels at the bounds of every integer
type, rows with missing values and categories of numbers and text at predict, rows marked seen, the random state,
a service whose every row was removed, and the working directory the load is given."""

import os
import pathlib

import numpy as np
import pandas as pd
import pytest

from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

pytestmark = pytest.mark.usefixtures("isolated_config")  # the current folder is a fresh, empty one

N, D = 250, 3  # two leaves of 100 rows and a buffer of 50


def service(**kw):
    params = dict(optimized_for="training", chunk_size=100, data_tuning_params={"coreset_size": [40]})
    params.update(kw)
    svc = CoresetTreeServiceLG(**params)
    svc.random_state = 0
    return svc


def rows(seed=0, n=N):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, D))
    return X, (X[:, 0] - X[:, 1] + 0.3 * rng.normal(size=n) > 0).astype(np.int64)


def coresets(svc):
    out = []
    for level in (0, 1, 9):
        c = svc.get_coreset(level=level)
        out.append((c["ind"], c["w"], c["y"], c["n_represents"]))
    return out


def at_bound(bound):
    """Identifiers that end at ``bound`` and labels ``bound - 1`` and ``bound``; compared: the coresets with their
    identifiers and labels, the stored rows, a model's predictions and a change of the last row."""

    def make(wd):
        X, y01 = rows(n=120)
        ids = np.arange(bound - 119, bound + 1, dtype=np.int64)
        labels = y01 + (bound - 1)
        svc = service(working_directory=wd, chunk_size=50)
        svc.build(X, labels, indices=ids)
        svc.fit()

        def probe(s):
            stored = s.data_manager.get_by_index(ids)
            order = np.argsort(stored.ind)
            got = {
                "coresets": coresets(s),
                "stored ids": np.asarray(stored.ind)[order],
                "stored labels": np.asarray(stored.y)[order],
                "predicted": s.predict(X),
            }
            assert set(np.unique(got["predicted"])) <= {bound - 1, bound}
            assert set(got["coresets"][0][0]) <= set(ids) and set(got["coresets"][0][2]) <= {bound - 1, bound}
            s.update_targets([bound], [bound - 1])  # the largest identifier is one of the service's rows
            got["counts after a change"] = s.get_coreset(level=9)["n_represents"]
            return got

        return svc, probe

    return make


def missing_values_at_predict(wd):
    X, y = rows()
    X[::7, 1] = np.nan
    svc = service(working_directory=wd)
    svc.build(X, y)
    svc.fit()
    query = X[:40].copy()
    query[::2, 0] = np.nan  # missing in a column the fit saw none missing in, too
    query[1::2, 1] = np.nan
    return svc, lambda s: {"predicted": s.predict_proba(query)}


def categories_of_numbers_and_text(wd):
    rng = np.random.default_rng(1)
    X, _ = rows()
    cat = rng.choice(np.array([1, 2, 10, "a", "b", "10"], dtype=object), size=N)
    df = pd.DataFrame({"x0": X[:, 0], "x1": X[:, 1], "c": cat})
    # the number 10 and the text "10" are categories apart, and they pull the label apart
    y = pd.Series((X[:, 0] + 2.0 * (cat == 10) - 2.0 * (cat == "10") > 0).astype(np.int64), name="y")
    svc = service(
        working_directory=wd,
        data_manager=DataManagerSqlite(),
        data_params={"categorical_features": ["c"], "target": {"name": "y"}},
    )
    svc.build_from_df(df.assign(y=y))
    svc.fit()
    query = df.iloc[:60]
    return svc, lambda s: {"predicted": s.predict_proba(query)}


def rows_marked_seen(wd):
    X, y = rows()
    svc = service(working_directory=wd, optimized_for=["training", "cleaning"])
    svc.build(X, y)
    svc.set_seen_indication(indices=svc.get_cleaning_samples(size=8)["idx"][::2])
    return svc, lambda s: {
        "cleaning": s.get_cleaning_samples(size=12)["idx"],
        "looking past the marks": s.get_cleaning_samples(size=12, ignore_seen_samples=False)["idx"],
    }


def random_state(wd):
    X, y = rows()
    svc = service(working_directory=wd)
    svc.random_state = 17
    svc.build(X, y)

    def probe(s):
        more, more_y = rows(seed=1, n=150)
        s.partial_build(more, more_y)  # the new leaves are drawn with the service's random state
        got = {"random_state": s.random_state, "after a partial build": coresets(s)}
        s.build(*rows(seed=2))  # new trees, drawn with it too
        got["built anew"] = coresets(s)
        return got

    return svc, probe


def every_row_removed(chunk_size):
    """Every row removed: from leaves (they stay, counting no row) or from the buffer of a service that never filled
    a leaf (no node stays), which a read tells in the same words; compared: what the service says, and rows added
    again."""

    def make(wd):
        X, y = rows()
        svc = service(working_directory=wd, chunk_size=chunk_size)
        svc.build(X, y)
        svc.remove_samples(np.arange(N))

        def probe(s):
            with pytest.raises(ValueError, match="every row was removed"):
                s.get_coreset()
            with pytest.raises(ValueError, match="every row was removed"):
                s.fit()
            more, more_y = rows(seed=1, n=120)
            s.partial_build(more, more_y)
            c = s.get_coreset()
            assert set(c["ind"]) <= set(range(N, N + 120))
            return {"after rows are added": coresets(s)}

        return svc, probe

    return make


ROUND_TRIPS = {
    "identifiers and labels at 127": at_bound(127),
    "identifiers and labels at 128": at_bound(128),
    "identifiers and labels at 32767": at_bound(32767),
    "identifiers and labels at 32768": at_bound(32768),
    "identifiers and labels at 2**31-1": at_bound(2**31 - 1),
    "identifiers and labels at 2**31": at_bound(2**31),
    "missing values at predict": missing_values_at_predict,
    "categories of numbers and text": categories_of_numbers_and_text,
    "rows marked seen": rows_marked_seen,
    "random state": random_state,
    "every row removed from leaves": every_row_removed(100),
    "every row removed from the buffer": every_row_removed(1000),
}


def assert_same(a, b, where=""):
    if isinstance(a, dict):
        assert isinstance(b, dict) and sorted(a, key=str) == sorted(b, key=str), where
        for k in a:
            assert_same(a[k], b[k], f"{where}/{k}")
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), where
        for i, (x, z) in enumerate(zip(a, b)):
            assert_same(x, z, f"{where}[{i}]")
    elif isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        np.testing.assert_array_equal(b, a, err_msg=where)
        assert np.asarray(a).dtype.kind == np.asarray(b).dtype.kind, where
    else:
        assert a == b and type(a) is type(b), (where, a, b)


@pytest.mark.parametrize("case", list(ROUND_TRIPS))
def test_a_loaded_service_holds_what_was_saved(tmp_path, case):
    wd, wd_loaded = tmp_path / "wd", tmp_path / "wd_loaded"
    svc, probe = ROUND_TRIPS[case](str(wd))
    svc.save(str(tmp_path / "saves"), name="svc")
    loaded = CoresetTreeServiceLG.load(str(tmp_path / "saves"), name="svc", working_directory=str(wd_loaded))
    # the loaded service's data lives in the working directory the load was given, and nowhere else
    assert pathlib.Path(loaded.data_manager.db_file).resolve().is_relative_to(wd_loaded.resolve())
    assert os.listdir(".") == []
    assert_same(probe(svc), probe(loaded))
