"""The road a user takes: every tree service built from a frame as users have it (float columns with missing
cells, an integer column, a text column with missing values, a column of many values, labels as text), fitted with
its defaults, then asked about held-out rows that lack some categories and hold values the build never saw: one
row alone, row by row against the batch, the batch permuted, and again after save and load."""

import warnings

import numpy as np
import pandas as pd
import pytest

from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC
from veltrane.services.coreset_tree.dtr import CoresetTreeServiceDTR
from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR

N = 1500


def table(n, seed, text):
    """Features, a text label and a numeric target. Without ``text`` (HDF5 stores numbers) the categories are
    integer codes declared categorical."""
    rng = np.random.default_rng(seed)
    x1, x2 = rng.normal(size=n), rng.gamma(2.0, 2.0, size=n)
    cnt = rng.poisson(3, size=n)
    city = rng.choice(5, size=n, p=[0.4, 0.3, 0.15, 0.1, 0.05])
    account = rng.zipf(1.3, size=n).clip(max=400)
    logit = 1.2 * x1 - 0.3 * x2 + 0.2 * cnt + (city == 0) * 0.8 - 0.5
    label = np.where(rng.random(n) < 1 / (1 + np.exp(-logit)), "yes", "no")
    amount = 3.0 * x1 + 0.5 * x2 + (city == 1) * 2.0 + rng.normal(size=n)
    df = pd.DataFrame({"x1": x1, "x2": x2, "cnt": cnt})
    if text:
        df["city"] = np.array(["oslo", "lima", "pune", "kobe", "graz"], dtype=object)[city]
        df["account"] = np.char.add("id", account.astype(str)).astype(object)
        df.loc[rng.random(n) < 0.02, "city"] = None
    else:
        df["city"], df["account"] = city, account
    df.loc[rng.random(n) < 0.05, "x2"] = np.nan
    return df, pd.Series(label, name="label", dtype=object), pd.Series(amount, name="amount")


def held_out(df, text):
    """Rows without the rarest city, some with a city and accounts never seen at build."""
    rare = "graz" if text else 4
    out = df[df["city"] != rare].copy()
    out.loc[out.index[::7], "city"] = "reno" if text else 17
    out.loc[out.index[::5], "account"] = "never-seen" if text else 10_000
    return out


ROADS = [
    (CoresetTreeServiceLG, "label", {}),
    (CoresetTreeServiceDTC, "label", {"n_estimators": 20, "max_depth": 3, "n_jobs": 1}),
    (CoresetTreeServiceLR, "amount", {}),
    (CoresetTreeServiceDTR, "amount", {"n_estimators": 20, "max_depth": 3, "n_jobs": 1}),
    (CoresetTreeServiceKMeans, None, {"n_clusters": 4, "random_state": 0}),
]


@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
@pytest.mark.parametrize("cls, target, fit_params", ROADS, ids=lambda v: getattr(v, "__name__", None))
def test_user_road(cls, target, fit_params, manager, tmp_path):
    text = manager == "sqlite"
    df, label, amount = table(N, 0, text)
    params = {} if text else {"categorical_features": ["city", "account"]}
    svc = cls(
        optimized_for="training",
        chunk_size=500,
        working_directory=str(tmp_path),
        data_params=params,
        data_manager=DataManagerSqlite() if text else DataManagerHDF5(),
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if target is None:
            svc.build_from_df(df)
        else:
            svc.build_from_df(df, label if target == "label" else amount)
        svc.fit(**fit_params)

    test, _, _ = table(300, 1, text)
    test = held_out(test, text)
    batch = np.asarray(svc.predict(test))
    assert len(batch) == len(test)
    if target == "label":
        assert set(np.unique(batch)) <= {"yes", "no"}
        assert np.mean(batch == table(300, 1, text)[1].loc[test.index].to_numpy()) > 0.6
    some = test.iloc[:20]
    whole = np.asarray(svc.predict(some))
    single = np.concatenate([np.asarray(svc.predict(some.iloc[[i]])).ravel() for i in range(len(some))])
    np.testing.assert_array_equal(single, whole.ravel())
    order = np.random.default_rng(2).permutation(len(some))
    np.testing.assert_array_equal(np.asarray(svc.predict(some.iloc[order])), whole[order])

    svc.save(str(tmp_path / "saved"), name="road")
    back = cls.load(str(tmp_path / "saved"), name="road", working_directory=str(tmp_path))
    np.testing.assert_array_equal(np.asarray(back.predict(some)), whole)
    np.testing.assert_array_equal(np.asarray(back.predict(test)), batch)
