"""Data helpers of the auto-processor: missing targets, dropped-row counts, feature columns."""

import re
import warnings

import numpy as np
import pandas as pd
import pytest

from veltrane.data.helpers import _get_inf_nan_indexes, _update_n_represents, check_no_dates, get_feature_slice


@pytest.mark.parametrize(
    "y, expected",
    [
        (np.array([1.0, np.nan, np.inf, -np.inf, 2.0]), [1, 2, 3]),
        (np.array([1, 2, 3]), []),
        (np.array(["a", None, np.nan, float("inf"), "b", np.float32("-inf")], dtype=object), [1, 2, 3, 5]),
        (pd.Series(["a", None, "b"], dtype="str"), [1]),
        (np.array([], dtype=float), []),
        (np.array([[1.0, np.nan], [2.0, 3.0]]), [0]),
    ],
)
def test_inf_nan_indexes(y, expected):
    assert _get_inf_nan_indexes(y) == expected


def test_update_n_represents_merges_nan_keys():
    first = _update_n_represents({}, {np.float64("nan"): 2, np.int64(1): 1}, True)
    second = _update_n_represents(first, {float("nan"): 1, 1: 2, 3: 1}, True)
    nan_keys = [k for k in second if k != k]
    assert len(nan_keys) == 1 and second[nan_keys[0]] == 3
    assert second[1] == 3 and second[3] == 1 and type(next(k for k in second if k == 1)) is int
    assert _update_n_represents(2, 3, False) == 5


def test_get_feature_slice():
    X = np.arange(6).reshape(3, 2)
    assert get_feature_slice(X, 1).tolist() == [1, 3, 5]
    assert get_feature_slice(pd.DataFrame(X, columns=["a", "b"]), 0).tolist() == [0, 2, 4]


@pytest.mark.parametrize("form", ["as made", "read-only", "every other column", "transposed", "one column"])
def test_missing_cells_of_pandas_kinds_become_nan_in_any_layout(form):
    """pd.NA and NaT become NaN wherever they sit; None, NaN, text and numbers stay; the caller's array is kept."""
    from veltrane.data.helpers import missing_as_nan

    X = np.array([[1.5, pd.NA, None, "a"], [pd.NaT, "x", np.nan, 2]], dtype=object)
    X = {"as made": X, "read-only": X, "every other column": X[:, ::2], "transposed": X.T, "one column": X[:, 1]}[form]
    if form == "read-only":
        X.flags.writeable = False
    kept = X.copy()
    out = missing_as_nan(X)
    odd = np.vectorize(lambda v: v is pd.NA or v is pd.NaT, otypes=[bool])(kept)
    assert out is not X and out.shape == X.shape
    assert all(isinstance(v, float) and np.isnan(v) for v in out[odd])
    assert all(a is b for a, b in zip(out[~odd], kept[~odd]))
    assert all(a is b for a, b in zip(X.ravel(), kept.ravel()))
    clean = np.array([[1.0, "a", None]], dtype=object)
    assert missing_as_nan(clean) is clean


_DAYS = ["2024-01-01", "2024-01-02", "2024-01-04"]
# date and duration columns as users hold them, by name: each counts in its own unit
DATE_COLUMNS = {
    "datetime64[ns]": lambda: pd.Series(pd.to_datetime(_DAYS)).astype("datetime64[ns]"),
    "datetime64[us]": lambda: pd.Series(pd.to_datetime(_DAYS)).astype("datetime64[us]"),
    "datetime64[s]": lambda: pd.Series(pd.to_datetime(_DAYS)).astype("datetime64[s]"),
    "datetime64[us, UTC]": lambda: pd.Series(pd.to_datetime(_DAYS)).astype("datetime64[us]").dt.tz_localize("UTC"),
    "timedelta64[ns]": lambda: pd.Series(pd.to_timedelta([0, 1, 3], unit="D")).astype("timedelta64[ns]"),
    "timedelta64[us]": lambda: pd.Series(pd.to_timedelta([0, 1, 3], unit="D")).astype("timedelta64[us]"),
}
_PER_DAY = {
    "seconds": 86_400,
    "milliseconds": 86_400_000,
    "microseconds": 86_400_000_000,
    "nanoseconds": 86_400_000_000_000,
}


@pytest.mark.parametrize("alone", [True, False], ids=["the column alone", "beside numbers"])
@pytest.mark.parametrize("kind", list(DATE_COLUMNS))
def test_the_advice_for_a_date_column_works_on_the_installed_pandas(kind, alone):
    """Every accessor the message names exists on that column and warns nothing (none deprecated), and the unit
    it says ``.astype('int64')`` counts in is the column's own."""
    column = DATE_COLUMNS[kind]()
    frame = pd.DataFrame({"n": [1.0, 2.0, 3.0], "when": column})
    X = frame[["when"]].to_numpy() if alone else frame.to_numpy()  # a matrix of dates, or of objects
    with pytest.raises(ValueError, match="^Column 'when' holds dates or times") as caught:
        check_no_dates(X, ["when"] if alone else ["n", "when"])
    message = str(caught.value)
    accessors = re.findall(r"\.dt\.\w+(?:\(\))?|\.astype\('int64'\)", message)
    assert ".astype('int64')" in accessors and len(accessors) > 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for accessor in accessors:
            eval("column" + accessor, {"column": column})  # noqa: S307 - the accessors of our own message
    (unit,) = re.findall(r"counts (\w+)", message)
    assert np.diff(column.astype("int64").to_numpy())[0] == _PER_DAY[unit]
