"""A column built as text or categories and given as numbers to a call that takes rows (predict, predict_proba,
score, auto_preprocessing): numbers that are each the number of exactly one category's text (a zip code "02134"
read by ``pd.read_csv`` as 2134) are read as those categories; other numbers (a category column given as its codes)
are warned about, naming the column and what to pass."""

import warnings

import numpy as np
import pandas as pd
import pytest

from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.utils import VeltraneWarning

pytestmark = pytest.mark.usefixtures("isolated_config")

N = 400
ZIPS = ["02134", "10001", "94105", "60601"]


@pytest.fixture(scope="module")
def frames():
    rng = np.random.default_rng(0)
    zips = rng.choice(ZIPS, N)
    size = pd.Categorical(rng.choice(["S", "M", "L"], N), categories=["S", "M", "L"])
    x = rng.normal(size=N)
    # the zip code and the size decide the label: read as another category, a row's probability moves far
    y = ((zips == "02134") * 3.0 - (size == "L") * 3.0 + 0.3 * x + rng.normal(scale=0.3, size=N) > 0).astype(int)
    return pd.DataFrame({"x": x, "zip": zips, "size": size}), pd.Series(y, name="y")


@pytest.fixture
def fitted(frames):
    X, y = frames
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=200)
    svc.random_state = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", VeltraneWarning)
        svc.build_from_df(X, y)
        svc.fit()
    return svc


def zip_as_read_from_csv(X):
    return X.assign(zip=X["zip"].astype(int))  # what pd.read_csv makes of "02134": the number 2134


def zip_as_numbers_with_missing_cells(X):
    z = X["zip"].astype(float)
    z.iloc[::7] = np.nan
    return X.assign(zip=z)


def zip_as_objects(X):
    return X.assign(zip=pd.Series([int(v) for v in X["zip"]], dtype=object, index=X.index))


CONVERTED = {
    "ints": zip_as_read_from_csv,
    "floats among missing cells": zip_as_numbers_with_missing_cells,
    "numbers as objects": zip_as_objects,
}


@pytest.mark.parametrize("form", list(CONVERTED))
@pytest.mark.parametrize("call", ["predict_proba", "predict", "auto_preprocessing"])
def test_a_text_column_given_as_the_numbers_of_its_text_is_read_as_that_text(fitted, frames, form, call):
    X = frames[0].iloc[:120]
    given = CONVERTED[form](X)
    if form == "floats among missing cells":
        X = X.assign(zip=X["zip"].where(given["zip"].notna(), None))
    kept = given.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("error", VeltraneWarning)
        got = getattr(fitted, call)(given)
    expected = getattr(fitted, call)(X)
    np.testing.assert_array_equal(
        np.asarray(got.toarray() if hasattr(got, "toarray") else got),
        np.asarray(expected.toarray() if hasattr(expected, "toarray") else expected),
    )
    pd.testing.assert_frame_equal(given, kept)  # the caller's frame stays as it was


def test_rows_as_an_array_of_objects_are_read_the_same_way(fitted, frames):
    X = frames[0].iloc[:60]
    given = zip_as_read_from_csv(X).to_numpy(dtype=object)
    np.testing.assert_array_equal(fitted.predict_proba(given), fitted.predict_proba(X.to_numpy(dtype=object)))


def test_score_reads_the_numbers_of_a_text_column_as_its_text(fitted, frames):
    X, y = frames
    assert fitted.score(zip_as_read_from_csv(X.iloc[:100]), y.iloc[:100]) == fitted.score(X.iloc[:100], y.iloc[:100])


def categories_as_codes(X):
    return X.assign(size=X["size"].cat.codes)


def zip_as_numbers_of_no_category(X):
    return X.assign(zip=X["zip"].astype(int) + 1)


WARNED = {
    "a category column given as its codes": (categories_as_codes, "'size' was built as categories"),
    "numbers that are no category's text": (zip_as_numbers_of_no_category, "'zip' was built as text"),
}


@pytest.mark.parametrize("case", list(WARNED))
def test_numbers_that_are_not_a_columns_categories_are_warned_about_by_name(fitted, frames, case):
    change, said = WARNED[case]
    given = change(frames[0].iloc[:50])
    with pytest.warns(VeltraneWarning, match=said) as caught:
        fitted.predict_proba(given)
    assert "Pass the column as" in str(caught[0].message)


def test_a_number_that_two_categories_read_as_is_warned_about(frames):
    X, y = frames
    X = X.assign(zip=np.where(X["zip"] == "02134", "2134", X["zip"]))
    X.loc[X.index[::5], "zip"] = "02134"  # "2134" and "02134" both read as 2134
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=200)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", VeltraneWarning)
        svc.build_from_df(X, y)
        svc.fit()
    with pytest.warns(VeltraneWarning, match="'zip' was built as text"):
        svc.predict(X.iloc[:20].assign(zip=X["zip"].iloc[:20].astype(int)))


def test_the_numbers_of_known_categories_are_read_as_them_beside_numbers_of_none(fitted, frames):
    X = frames[0].iloc[:80]
    unknown = X.assign(zip=X["zip"].where(np.arange(80) % 4 != 0, "99999"))  # a zip code the build never saw
    with pytest.warns(VeltraneWarning, match="'zip' was built as text .* 20 of which"):
        got = fitted.predict_proba(unknown.assign(zip=unknown["zip"].astype(int)))
    np.testing.assert_array_equal(got, fitted.predict_proba(unknown))
