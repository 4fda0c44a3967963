"""Rows of a frame of numbers and text kept as the frame holds them stand for the object matrix the data manager
would make of them, cell for cell, for every selection of rows."""

import numpy as np
import pandas as pd
import pytest

from veltrane._dataset import frame_column, frame_dtypes
from veltrane.data.helpers import FrameRows, feature_matrix, frame_rows


def _frame(text_dtype=object):
    rng = np.random.default_rng(0)
    n = 40
    df = pd.DataFrame(
        {
            "x": rng.normal(size=n),
            "k": rng.integers(-3, 3, size=n),
            "h": rng.normal(size=n).astype(np.float32),
            "c": rng.choice(["a", "b", "cc"], size=n).astype(object),
        }
    )
    df.loc[[1, 7], "x"] = np.nan
    df.loc[[2], "c"] = None
    df.loc[[5], "c"] = np.nan
    df["c"] = df["c"].astype(text_dtype)
    return df


def _same(a, b):
    """Equal cell for cell, of the same Python type, missing where the other is."""
    assert a.shape == b.shape and a.dtype == b.dtype == object
    for u, v in zip(a.ravel(), b.ravel()):
        assert type(u) is type(v) and (u == v or (pd.isna(u) and pd.isna(v))), (u, v)


@pytest.mark.parametrize("text_dtype", [object, "string", "str"])
def test_rows_stand_for_the_matrix_of_any_selection(text_dtype):
    df = _frame(text_dtype)
    cols = ["x", "k", "c", "h"]
    rows, matrix = frame_rows(df, cols), feature_matrix(df, cols)
    assert isinstance(rows, FrameRows) and rows.shape == matrix.shape and len(rows) == len(matrix)
    _same(np.asarray(rows), matrix)
    pos = np.array([5, 2, 2, 39, 0])
    mask = np.arange(len(df)) % 3 == 0
    for key in (pos, mask, slice(3, 17)):
        part = rows[key]
        assert isinstance(part, FrameRows)
        _same(np.asarray(part), matrix[key])
    _same(np.asarray(FrameRows.join([rows[pos], rows[mask]])), np.concatenate([matrix[pos], matrix[mask]]))
    # a part given as a matrix joins as the matrix
    _same(FrameRows.join([rows[pos], matrix[mask]]), np.concatenate([matrix[pos], matrix[mask]]))
    assert rows[3, 3] == matrix[3, 3] and list(rows[4]) == list(matrix[4])


@pytest.mark.parametrize(
    "change",
    [
        lambda df: df.drop(columns="c"),  # no text
        lambda df: df.assign(b=df["x"] > 0),  # flags
        lambda df: df.assign(k=df["k"].astype("Int64")),  # nullable numbers
        lambda df: df.assign(c=df["c"].where(df.index > 0, 3.5)),  # first value present a number
        lambda df: df.assign(c=np.nan).astype({"c": object}),  # no value present
        lambda df: df.assign(t=pd.Timestamp("2024-01-01")),  # dates
    ],
    ids=["numbers only", "flags", "nullable", "number first", "all missing", "dates"],
)
def test_frames_left_to_the_matrix(change):
    df = change(_frame())
    assert frame_rows(df, list(df.columns)) is None


@pytest.mark.parametrize("text_dtype", ["str", "string", "string[pyarrow]"])
def test_text_columns_of_no_value_are_left_to_the_matrix(text_dtype):
    df = _frame().assign(c=None).astype({"c": text_dtype})
    assert frame_rows(df, ["x", "c"]) is None
    df.loc[3, "c"] = "a"  # one value present is enough
    assert isinstance(frame_rows(df, ["x", "c"]), FrameRows)


@pytest.mark.parametrize("text_dtype", [object, "str", "string"])
def test_a_frame_column_is_the_column_its_numbers_read_only(text_dtype):
    df = _frame(text_dtype).iloc[5:30]  # a slice: the columns are views of the frame's blocks
    before = df.copy()
    for j, name in enumerate(df.columns):
        values = frame_column(df, j)
        assert values.dtype == df[name].dtype and len(values) == len(df)
        assert pd.Series(values, index=df.index, dtype=values.dtype, name=name).equals(df[name])
        if isinstance(values, np.ndarray) and values.dtype.kind in "iuf":
            with pytest.raises(ValueError):
                values[0] = 1
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize(
    "arrange",
    [
        lambda df: df,
        lambda df: df[["c", "h", "x", "k"]],  # columns in another order than their blocks
        lambda df: df.assign(n=pd.array([1, None] * 20, dtype="Int64"), t=pd.Timestamp("2024-01-01", tz="UTC")),
        lambda df: df.iloc[3:9, [3, 0]],
    ],
)
@pytest.mark.parametrize("text_dtype", [object, "str"])
def test_a_frames_dtypes_are_those_of_its_columns_in_order(arrange, text_dtype):
    df = _frame(text_dtype)
    df.insert(1, "b", df["k"] > 0)  # a column put between others: a block of its own, out of the columns' order
    df = arrange(df)
    assert frame_dtypes(df) == list(df.dtypes)
    assert frame_dtypes(df) == [df[c].dtype for c in df.columns]


def test_missing_or_repeated_columns_are_left_to_the_matrix():
    df = _frame()
    assert frame_rows(df, ["x", "nope"]) is None
    assert frame_rows(df, ["x", "c", "x"]) is None
    assert frame_rows(df.rename(columns={"x": " "}), [" ", "c"]) is None
    assert frame_rows(df.iloc[:0], ["x", "c"]) is None


def test_stored_column_types_read_from_rows_as_from_the_matrix():
    """The types the stored table gives each column: numbers as numbers, a column of floats without one present
    as the matrix holds it (missing cells only), text as text."""
    from veltrane.data._frames import _object_column_dtypes

    df = _frame().assign(e=np.nan, u=np.arange(40, dtype=np.uint8), i=np.inf)
    cols = list(df.columns)
    expected = _object_column_dtypes(feature_matrix(df, cols))
    assert _object_column_dtypes(frame_rows(df, cols)) == expected
    assert {cols[j] for j in expected} == {"x", "k", "h", "u", "i"}


@pytest.mark.parametrize("text_dtype", [object, "string", "string[pyarrow]"])
def test_columns_of_rows_hold_the_cells_of_the_matrix(text_dtype):
    """The columns a store binds for rows of a frame: numbers as their own arrays, text as the matrix holds it."""
    from veltrane.data._frames import _frame_rows_columns

    df = _frame(text_dtype)
    cols = ["x", "k", "c", "h"]
    rows, matrix = frame_rows(df, cols), feature_matrix(df, cols)
    pos = np.array([5, 2, 2, 39, 0, 7])
    columns = _frame_rows_columns(rows[pos])
    for j, col in enumerate(columns):
        expected = matrix[pos, j]
        if j == 2:
            _same(col, expected)
        else:
            assert col.dtype == df[cols[j]].dtype
            np.testing.assert_array_equal(col.astype(np.float64), expected.astype(np.float64))


@pytest.mark.parametrize("text_dtype", [object, "string[pyarrow]"])
@pytest.mark.parametrize("picked", [True, False], ids=["picked", "all"])
def test_sqlite_stores_rows_of_a_frame_as_their_matrix(tmp_path, text_dtype, picked):
    """Rows of a frame stored by the SQLite manager column by column read back as the object matrix of the same
    rows does, missing text and numbers included."""
    from veltrane.data.common import Dataset, FeatureField
    from veltrane.data.sql import DataManagerSqlite

    df = _frame(text_dtype)
    cols = ["x", "k", "c", "h"]
    ind = np.arange(100, 100 + len(df), dtype=np.int64)
    y = np.arange(len(df)) % 2
    indices = ind[[1, 2, 5, 7, 11]] if picked else None
    back = []
    for k, X in enumerate((frame_rows(df, cols), feature_matrix(df, cols))):
        m = DataManagerSqlite(working_directory=tmp_path / str(k))
        m.data_params.features = [FeatureField(c) for c in cols]
        m.init_from_dataset(ind[:1], feature_matrix(df, cols)[:1], y[:1])
        m.commit()
        m.save_selected_samples_async(Dataset(ind=ind, X=X, y=y), indices, node_id=1)
        m.commit()
        back.append(m.get_by_index(ind if indices is None else indices, as_df=True).sort_index())
        m.close()
    pd.testing.assert_frame_equal(back[0], back[1])
    assert back[0]["c"].isna().sum() == 2 and back[0]["x"].isna().sum() == 2  # rows 1 (x), 2 (c), 5 (c) and 7 (x)


@pytest.mark.parametrize("text_dtype", [object, "string"])
def test_rows_without_a_row_are_the_empty_matrix(text_dtype):
    df = _frame(text_dtype)
    cols = ["x", "k", "c", "h"]
    empty = frame_rows(df, cols)[len(df) :]
    got, want = np.asarray(empty), feature_matrix(df, cols)[len(df) :]
    assert got.shape == want.shape == (0, 4) and got.dtype == want.dtype == object
