"""Rows encoded for a trained model go through the encoders, replacements and column layout of the fit.

Predictions must not depend on which other rows come with a row: one row alone, a batch, the batch permuted, a
batch that lacks some categories or holds categories the fit never saw, before and after save and load. The
classification services also predict the labels the user trained with, whatever their type.
"""

import json
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.common import CategoricalEncoding as CE
from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

MANAGERS = {"hdf5": DataManagerHDF5, "sqlite": DataManagerSqlite}
# small boosted models on one thread: the tests share the machine
MODEL_PARAMS = {CoresetTreeServiceLG: {}, CoresetTreeServiceDTC: {"n_estimators": 20, "n_jobs": 1}}


@pytest.fixture(autouse=True)
def _quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


def table(n, seed, text):
    """Features with missing numbers, a declared integer category with a rare value and (``text``) a text category
    and a 60-value text column; a label that depends on them."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(
        {
            "x": rng.normal(size=n),
            "k": rng.choice([1, 2, 3, 4, 5], size=n, p=[0.4, 0.3, 0.2, 0.08, 0.02]),
        }
    )
    df.loc[rng.random(n) < 0.05, "x"] = np.nan
    score = df["x"].fillna(0) + (df["k"] == 2)
    if text:
        df["c"] = rng.choice(["a", "b", "c", "d"], size=n, p=[0.5, 0.3, 0.15, 0.05])
        df["m"] = np.char.add("m", rng.integers(0, 60, size=n).astype(str))
        score = score + (df["c"] == "a") - 0.5
    return df, (score > 0.3).astype(np.int64)


def unseen(df):
    """The first row twice, with two different values the fit never saw in each categorical column."""
    out = df.iloc[[0, 0]].copy()
    out["k"] = [9, 99]
    if "c" in out:
        out["c"] = ["zz", "yy"]
        out["m"] = ["m999", "m1000"]
    return out


def build(cls, manager, method, as_frame, tmp_path):
    text = manager == "sqlite" and method != CE.NOTHING  # HDF5 stores numbers; the model takes no raw text
    df, y = table(1200, 0, text)
    params = {"cat_encoding_method": method, "categorical_features": ["k"], "favor_ohe_num_cats_thresh": 10}
    if not as_frame:
        params["features"] = [{"name": c} for c in df.columns]
    svc = cls(
        data_manager=MANAGERS[manager](),
        optimized_for="training",
        chunk_size=300,
        working_directory=str(tmp_path),
        data_params=params,
    )
    if as_frame:
        svc.build_from_df(df, pd.Series(y, name="label"))
    else:
        svc.build(df.to_numpy(dtype=object if text else np.float64), y.to_numpy())
    svc.fit(**MODEL_PARAMS[cls])
    held, _ = table(60, 1, text)
    return svc, held if as_frame else held.to_numpy(dtype=object if text else np.float64)


def rows(data, idx):
    return data.iloc[idx] if isinstance(data, pd.DataFrame) else data[idx]


CASES = [
    (CoresetTreeServiceLG, "sqlite", CE.OHE, True),
    (CoresetTreeServiceLG, "sqlite", CE.OHE, False),
    (CoresetTreeServiceLG, "hdf5", CE.OHE, False),
    (CoresetTreeServiceLG, "hdf5", CE.OHE, True),
    (CoresetTreeServiceLG, "sqlite", CE.TE, True),
    (CoresetTreeServiceLG, "hdf5", CE.TE, False),
    (CoresetTreeServiceLG, "sqlite", CE.MIXED, True),
    (CoresetTreeServiceLG, "hdf5", CE.MIXED, False),
    (CoresetTreeServiceLG, "sqlite", CE.NOTHING, True),
    (CoresetTreeServiceLG, "hdf5", CE.NOTHING, False),
    (CoresetTreeServiceDTC, "sqlite", CE.OHE, True),  # boosted trees: a sparse fit is predicted sparse
    (CoresetTreeServiceDTC, "hdf5", CE.TE, False),
]


@pytest.mark.parametrize("cls, manager, method, as_frame", CASES)
def test_predictions_use_the_fitted_encoding(tmp_path, cls, manager, method, as_frame):
    svc, held = build(cls, manager, method, as_frame, tmp_path)
    whole = svc.predict_proba(held)
    single = np.vstack([svc.predict_proba(rows(held, [i])) for i in range(6)])
    np.testing.assert_allclose(single, whole[:6], rtol=1e-6)
    perm = np.random.default_rng(2).permutation(len(held))
    np.testing.assert_allclose(svc.predict_proba(rows(held, perm)), whole[perm], rtol=1e-6)
    k = held["k"].to_numpy() if as_frame else held[:, 1].astype(float)
    only = np.flatnonzero(k == 1)  # a batch of one category: every other one is absent
    np.testing.assert_allclose(svc.predict_proba(rows(held, only)), whole[only], rtol=1e-6)
    new = unseen(held if as_frame else pd.DataFrame(held[:1], columns=svc.data_manager.features_cols))
    new = new if as_frame else new.to_numpy(dtype=held.dtype)
    out = svc.predict_proba(new)
    if method != CE.NOTHING:  # unencoded columns reach the model as the numbers they are
        np.testing.assert_allclose(out[0], out[1], rtol=1e-6)
    if not as_frame:
        with pytest.raises(ValueError, match=f"X has 1 features, but the model was fitted on {held.shape[1]}"):
            svc.predict(held[:, :1])
    saved = svc.save(str(tmp_path / "saved"), name="svc")
    back = cls.load(str(tmp_path / "saved"), name="svc", working_directory=str(tmp_path / "loaded"))
    np.testing.assert_allclose(back.predict_proba(held), whole, rtol=1e-6)
    np.testing.assert_allclose(back.predict_proba(rows(held, [3])), whole[3:4], rtol=1e-6)
    np.testing.assert_allclose(back.predict_proba(new), out, rtol=1e-6)
    assert np.array_equal(back.predict(held), svc.predict(held)) and saved


def test_validation_folds_lacking_rare_categories(tmp_path):
    """Rare categories sit in the last nodes only: folds trained without them score rows that hold them."""
    df, y = table(1500, 3, True)
    df.loc[df.index[-40:-20], "c"] = "rare1"
    df.loc[df.index[-20:], "c"] = "rare2"
    svc = CoresetTreeServiceLG(
        data_manager=DataManagerSqlite(),
        optimized_for="training",
        chunk_size=300,
        working_directory=str(tmp_path),
        data_params={"categorical_features": ["k"]},
    )
    svc.build_from_df(df, pd.Series(y, name="label"))
    scores = svc.cross_validate(n_folds=3)
    assert len(scores) == 3 and min(scores) > 0.6
    assert svc.holdout_validate() > 0.6
    best, results = svc.grid_search({"C": [0.1, 1.0]}, validation_method="hold-out validation", refit=False)
    assert results["score"].notna().all() and best["C"] in (0.1, 1.0)


@pytest.mark.parametrize("cls", [CoresetTreeServiceLG, CoresetTreeServiceDTC])
@pytest.mark.parametrize("manager", sorted(MANAGERS))
@pytest.mark.parametrize("labels", ["text", "one-two", "bool"])
def test_labels_as_users_have_them(tmp_path, cls, manager, labels):
    rng = np.random.default_rng(4)
    X = rng.normal(size=(900, 3))
    truth = X[:, 0] - X[:, 1] > 0
    y = {"text": np.where(truth, "yes", "no"), "one-two": truth.astype(np.int64) + 1, "bool": truth}[labels]
    svc = cls(
        data_manager=MANAGERS[manager](), optimized_for="training", chunk_size=300, working_directory=str(tmp_path)
    )
    svc.build(X, y)
    svc.fit(**MODEL_PARAMS[cls])
    pred = svc.predict(X[:300])
    assert pred.dtype.kind == y.dtype.kind and set(np.unique(pred)) == set(np.unique(y))
    assert (pred == y[:300]).mean() > 0.85
    assert svc.score(X[:300], y[:300]) == pytest.approx((pred == y[:300]).mean())
    assert svc.cross_validate(n_folds=3, **MODEL_PARAMS[cls])[0] > 0.8
    svc.save(str(tmp_path / "saved"), name="svc")
    back = cls.load(str(tmp_path / "saved"), name="svc", working_directory=str(tmp_path / "loaded"))
    assert np.array_equal(back.predict(X[:300]), pred)


@pytest.mark.parametrize("labels", ["int", "text"])
def test_refinement_and_resampling_rows_use_the_fitted_encoding(tmp_path, labels):
    """The reference and resampled rows of the boosted fit come from other levels of the tree: they hold other
    categories, and are encoded (and their labels coded) as the fit's own coreset."""
    df, y = table(1500, 5, True)
    y = np.where(y == 1, "yes", "no") if labels == "text" else y.to_numpy()
    svc = CoresetTreeServiceDTC(
        data_manager=DataManagerSqlite(),
        optimized_for="training",
        chunk_size=200,
        working_directory=str(tmp_path),
        data_params={"categorical_features": ["k"]},
    )
    svc.build_from_df(df, pd.Series(y, name="label"))
    svc.fit(enhancement=3, **MODEL_PARAMS[CoresetTreeServiceDTC])
    held, truth = table(300, 6, True)
    pred = svc.predict(held)
    truth = np.where(truth == 1, "yes", "no") if labels == "text" else truth.to_numpy()
    assert (pred == truth).mean() > 0.7


@pytest.mark.parametrize("head", [[1.0] * 60, []])  # 60 numbers: more than the values looked at first
@pytest.mark.parametrize(
    "values, expected",
    [
        ([1.5, 2, np.float32(0.25), np.int64(-3)], [1.5, 2.0, 0.25, -3.0]),
        ([None, np.nan, pd.NA], [np.nan, np.nan, np.nan]),
        (["2.5", "3"], [2.5, 3.0]),  # numbers as a text store returns them
        (["two"], None),
    ],
)
def test_object_columns_of_numbers_are_read_as_numbers(head, values, expected):
    from veltrane.services.coreset_tree._encoding import _restore_numbers

    X = np.array([[v, "x"] for v in head + values], dtype=object)
    out = _restore_numbers(X)
    if expected is None:
        assert out is X
    else:
        np.testing.assert_array_equal(out[:, 0].astype(float), np.array(head + expected))
        assert out[:, 1].tolist() == X[:, 1].tolist()


def test_kept_rows_boxed_anew_after_a_build_give_the_same_coresets_and_models(tmp_path, monkeypatch):
    """At the end of a build the numbers of the rows a tree keeps in memory are boxed anew (the old cells held the
    memory of every chunk): the coresets, the models and the builds that follow are those of the rows as they were,
    and the labels keep their type."""
    from veltrane.core.tree._tree import CoresetTree

    df, y = table(1500, 0, text=True)
    more, more_y = table(500, 2, text=True)
    test = pd.concat([table(60, 1, text=True)[0], unseen(df)], ignore_index=True)
    out = []
    for compact in (True, False):
        if not compact:
            monkeypatch.setattr(CoresetTree, "_compact_kept_rows", lambda self: None)
        svc = CoresetTreeServiceLG(
            optimized_for="training",
            chunk_size=400,
            working_directory=str(tmp_path),
            data_params={"categorical_features": ["k"]},
        )
        svc.random_state = 0
        # three leaves: a head waiting for its sibling, a buffer (a partial build keeps their rows for its next call)
        svc.partial_build_from_df(df, pd.Series(y, name="label"))
        kept = svc.trees[0]._rows
        assert len(kept) >= 2 and all(rows.X.dtype == object for rows in kept.values())
        svc.fit()
        first = (svc.get_coreset(), svc.predict(test), svc.predict_proba(test))
        svc.partial_build_from_df(more, pd.Series(more_y, name="label"))  # merges the kept rows
        svc.fit()
        out.append((first, (svc.get_coreset(), svc.predict(test))))
    (first, then), (want_first, want_then) = out
    for got, want in ((first[0], want_first[0]), (then[0], want_then[0])):
        assert got.keys() == want.keys()
        for key in got:
            if key == "X":
                assert got[key].shape == want[key].shape
                assert all(a == b or (a != a and b != b) for a, b in zip(got[key].ravel(), want[key].ravel()))
            elif isinstance(got[key], np.ndarray):
                np.testing.assert_array_equal(got[key], want[key], err_msg=key)
            else:
                assert got[key] == want[key], key
    np.testing.assert_array_equal(first[1], want_first[1])
    np.testing.assert_array_equal(first[2], want_first[2])
    np.testing.assert_array_equal(then[1], want_then[1])


def codes(n, seed, missing=None, prefix=""):
    """Store codes kept as text, "00".."11" (leading zeros; ``prefix`` before each), and a number; the label is set
    by the code's parity, which a model that reads the codes as one number cannot learn. ``missing``: that missing
    value in a tenth of the code cells and in the first (from which the column's type is read)."""
    rng = np.random.default_rng(seed)
    code = rng.integers(0, 12, size=n)
    store = np.array([prefix + "%02d" % c for c in code], dtype=object)
    if missing is not None:
        store[(rng.random(n) < 0.1) | (np.arange(n) == 0)] = missing
    df = pd.DataFrame({"store": store, "x": rng.normal(size=n)})
    return df, pd.Series(((code % 2 == 0) ^ (rng.random(n) < 0.03)).astype(np.int64), name="label")


def codes_service(tmp_path, manager="sqlite", **params):
    return CoresetTreeServiceLG(
        data_manager=MANAGERS[manager](),
        optimized_for="training",
        chunk_size=1000,
        working_directory=str(tmp_path),
        data_params=params or None,
    )


# the HDF5 manager stores numbers only: a text column is refused, naming it, even where its values read as numbers
HDF5_REFUSES_TEXT = "The HDF5 data manager stores numeric features only \\(column '(store|f0)'"


@pytest.mark.parametrize("as_frame", [True, False])
def test_text_of_digits_stays_text_for_sampling_model_and_saves(tmp_path, as_frame):
    """Codes written in digits are text: categories for the model (fitted, predicted and after save and load),
    kept with their leading zeros in the coreset's rows and the original rows."""
    df, y = codes(3000, 0)
    svc = codes_service(tmp_path, save_orig=True)
    if as_frame:
        svc.build_from_df(df, y)
    else:
        svc.build(df.to_numpy(), y.to_numpy())
    svc.fit()
    assert svc.preprocessing_info["categorical_features"] == [0]
    held, truth = codes(600, 1)
    held = held if as_frame else held.to_numpy()
    assert (svc.predict(held) == truth).mean() > 0.9
    kept = svc.get_coreset()["X"][:, 0]
    assert {type(v) for v in kept} == {str} and set(kept) <= set(df["store"]) and "01" in set(kept)
    orig = svc.get_coreset(as_orig=True)["X"]
    assert set(orig.iloc[:, 0]) <= set(df["store"])
    svc.save(str(tmp_path / "saved"), name="svc")
    back = CoresetTreeServiceLG.load(str(tmp_path / "saved"), name="svc", working_directory=str(tmp_path / "l"))
    np.testing.assert_array_equal(back.predict_proba(held), svc.predict_proba(held))
    back.fit()  # fitted again from the loaded rows: the codes are still text
    assert back.preprocessing_info["categorical_features"] == [0]
    assert (back.predict(held) == truth).mean() > 0.9


@pytest.mark.parametrize("as_frame", [True, False])
def test_the_hdf5_manager_refuses_text_of_digits_as_any_text(tmp_path, as_frame):
    df, y = codes(3000, 0)
    svc = codes_service(tmp_path, "hdf5")
    with pytest.raises(
        ValueError, match=HDF5_REFUSES_TEXT + " is text, which stays text even where it reads as numbers"
    ):
        svc.build_from_df(df, y) if as_frame else svc.build(df.to_numpy(), y.to_numpy())
    assert codes_service(tmp_path / "numbers", "hdf5").build_from_df(df.astype({"store": int}), y).trees


def test_a_save_without_column_kinds_is_read_as_before(tmp_path, forge_description):
    """A save made before the kinds of the columns were recorded fits digit codes as numbers, as it did."""
    df, y = codes(2000, 0)
    svc = codes_service(tmp_path)
    svc.build_from_df(df, y)
    folder = svc.save(str(tmp_path / "saved"), name="svc")

    def forget_kinds(doc):  # as form 2 wrote it: no kinds
        text = json.dumps(doc)
        assert '"kind": "text"' in text
        doc.clear()
        doc.update(json.loads(re.sub(r', "kind": (null|"\w+")', "", text)))
        doc["format_version"] = 2

    forge_description(folder, forget_kinds)
    back = CoresetTreeServiceLG.load(str(tmp_path / "saved"), name="svc", working_directory=str(tmp_path / "l"))
    assert back.data_manager.dataset_schema.kinds(["store", "x"]) == [None, None]
    back.fit()
    assert back.preprocessing_info["categorical_features"] == []
    assert back.preprocessing_info["feature_names_out"] == ["store", "x"]


@pytest.mark.parametrize("manager", sorted(MANAGERS))
@pytest.mark.parametrize("missing", [float("nan"), np.float32("nan"), None, pd.NA, pd.NaT], ids=repr)
def test_a_text_column_takes_every_kind_of_missing_cell(tmp_path, manager, missing):
    """A missing cell of any kind first in a text column (a NaN that is not the object np.nan, as
    ``.astype(object).where(...)`` makes) leaves it a text column: the build and the fit take it (the HDF5
    manager refuses it as text, naming it), before and after save and load."""
    df, y = codes(2000, 0, missing=missing, prefix="s")
    svc = codes_service(tmp_path, manager)
    if manager == "hdf5":
        with pytest.raises(ValueError, match=HDF5_REFUSES_TEXT):
            svc.build_from_df(df, y)
        return
    svc.build_from_df(df, y)
    svc.fit()
    assert svc.preprocessing_info["categorical_features"] == [0]
    held, truth = codes(600, 1, prefix="s")
    assert (svc.predict(held) == truth).mean() > 0.85
    svc.save(str(tmp_path / "saved"), name="svc")
    back = CoresetTreeServiceLG.load(str(tmp_path / "saved"), name="svc", working_directory=str(tmp_path / "l"))
    back.fit()
    np.testing.assert_array_equal(back.predict(held), svc.predict(held))


@pytest.mark.parametrize("manager", sorted(MANAGERS))
def test_a_category_column_is_categorical_whatever_its_values(tmp_path, manager):
    """A column of pandas' category dtype holding numbers is categories for the sampling and the model, before and
    after save and load (its codes' parity sets the label: as one number it cannot be learnt)."""
    df, y = codes(3000, 0)
    df["store"] = pd.Categorical(df["store"].astype(int))
    svc = codes_service(tmp_path, manager)
    svc.build_from_df(df, y)
    assert svc.data_manager.data_params_internal.categorical_features_ == [0]
    svc.fit()
    assert svc.preprocessing_info["categorical_features"] == [0]
    held, truth = codes(600, 1)
    held["store"] = pd.Categorical(held["store"].astype(int))
    assert (svc.predict(held) == truth).mean() > 0.9
    svc.save(str(tmp_path / "saved"), name="svc")
    back = CoresetTreeServiceLG.load(str(tmp_path / "saved"), name="svc", working_directory=str(tmp_path / "l"))
    more, more_y = codes(500, 2)
    more["store"] = more["store"].astype(int)  # later rows, of plain integers, keep the column's kind
    back.partial_build_from_df(more, more_y)
    back.fit()
    assert back.preprocessing_info["categorical_features"] == [0]
