"""A data frame encoded with a fitted one-hot state column by column gives the processor's matrix, cell for cell.

Each case encodes the same frame twice, once by the column road and once with that road switched off (the
processor's road over the matrix of every cell), and compares the matrices, their form and the predictions.
"""

import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import sparse

from veltrane.data import prep_engine
from veltrane.services.coreset_tree import _encoding
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG


@pytest.fixture(autouse=True)
def _quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


def table(n, seed):
    """Two numbers with missing cells, a 4-value and a 40-value text column with missing cells, a label."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(
        {
            "x": rng.normal(size=n),
            "c": rng.choice(["a", "b", "c", "d"], size=n, p=[0.5, 0.3, 0.15, 0.05]),
            "z": rng.integers(0, 5, size=n),
            "m": np.char.add("m", rng.integers(0, 40, size=n).astype(str)),
        }
    )
    df["c"] = df["c"].astype(object)
    df["m"] = df["m"].astype(object)
    df.loc[rng.random(n) < 0.05, "x"] = np.nan
    df.loc[rng.random(n) < 0.05, "c"] = None
    df.loc[rng.random(n) < 0.05, "m"] = np.nan
    y = ((df["x"].fillna(0) + (df["c"] == "a") - 0.5) > 0).astype(np.int64)
    return df, y


@pytest.fixture(scope="module", params=[0.01, 1.0], ids=["dense fit", "sparse fit"])
def service(request, tmp_path_factory):
    df, y = table(900, 0)
    params = {
        "categorical_features": ["c", "m"],
        "ohe_max_categories": 12,
        "missing_replacement": {"c": "take_most_common", "m": "take_most_common"},
    }
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=300,
        data_params=params,
        working_directory=str(tmp_path_factory.mktemp("frame")),
    )
    svc.build_from_df(df, pd.Series(y, name="label"))
    svc.fit(sparse_threshold=request.param)
    return svc


def _strings(df):
    out = df.copy()
    for c in ("c", "m"):
        out[c] = out[c].astype("string")
    return out


def _with_inf(df):
    out = df.copy()
    out.loc[out.index[:3], "x"] = [np.inf, -np.inf, np.inf]
    return out


def _unseen(df):
    out = df.copy()
    out.loc[out.index[:2], "c"] = ["zz", "yy"]
    out.loc[out.index[2:4], "m"] = ["m999", None]
    return out


def _numbers_as_text(df):
    out = df.copy()
    out["m"] = out["m"].str.slice(1)  # "12": the processor reads such a column as numbers
    return out


def _no_missing(df):
    return df.fillna({"x": 0.0, "c": "a", "m": "m1"})


FRAMES = [  # (change, whether the column road takes the frame)
    (lambda df: df, True),
    (_strings, True),
    (_with_inf, True),
    (_unseen, True),
    (_no_missing, True),
    (lambda df: df.iloc[[3]], True),
    (lambda df: df[["m", "z", "c", "x", "label"]], True),
    (_numbers_as_text, False),
]


@pytest.mark.parametrize("change, taken", FRAMES)
def test_the_column_road_gives_the_processors_matrix(service, monkeypatch, change, taken):
    held, y = table(80, 1)
    held = change(held.assign(label=y))
    road = prep_engine.encode_frame_with_fit
    results = []

    def spy(*args, **kwargs):
        results.append(road(*args, **kwargs))
        return results[-1]

    monkeypatch.setattr(_encoding, "encode_frame_with_fit", spy)
    fast, fast_pred = service.auto_preprocessing(held), service.predict(held)
    assert (results[0] is not None) == taken
    monkeypatch.setattr(_encoding, "encode_frame_with_fit", lambda *args, **kwargs: None)
    slow, slow_pred = service.auto_preprocessing(held), service.predict(held)
    assert sparse.issparse(fast) == sparse.issparse(slow)
    if sparse.issparse(fast):
        fast, slow = fast.toarray(), slow.toarray()
    assert fast.dtype == slow.dtype and fast.shape == slow.shape
    np.testing.assert_array_equal(fast, slow)
    np.testing.assert_array_equal(fast_pred, slow_pred)


def test_a_categorical_column_of_numbers_takes_the_processors_road(tmp_path):
    """A declared numeric category is matched as the processor matches numbers: the column road leaves it."""
    df, y = table(600, 0)
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=300,
        working_directory=str(tmp_path),
        data_params={"categorical_features": ["c", "m", "z"]},
    )
    svc.build_from_df(df, pd.Series(y, name="label"))
    svc.fit()
    info = svc.preprocessing_info
    got = prep_engine.encode_frame_with_fit(
        df[["x", "c", "z", "m"]],
        ["x", "c", "z", "m"],
        info["cat_encoding_config"],
        info["categorical_features"],
        info["missing_values_params"],
    )
    assert got is None
