import io
import json

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from veltrane.data import helpers


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # np.matrix
@pytest.mark.parametrize(
    "value, arr, df, one",
    [
        (np.zeros((2, 2)), True, False, True),
        (np.matrix([[1, 2]]), True, False, True),
        (pd.DataFrame({"a": [1]}), False, True, True),
        (pd.Series([1, 2]), False, True, True),
        ([1, 2], False, False, False),
        ((np.zeros(2),), False, False, False),
        (None, False, False, False),
        (iter([np.zeros(2)]), False, False, False),
    ],
)
def test_kind_tests(value, arr, df, one):
    assert helpers.is_ndarray(value) is arr
    assert helpers.is_pd_array(value) is df
    assert helpers.is_dataset(value) is one


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # np.matrix
def test_to_ndarray_and_to_df():
    assert type(helpers.to_ndarray(np.matrix([[1, 2]]))) is np.ndarray
    s = pd.Series([1, 2], name="t")
    assert list(helpers.to_df(s).columns) == ["t"]
    f = pd.DataFrame({"a": [1]})
    assert helpers.to_df(f) is f


@pytest.mark.parametrize("y", [np.arange(3), np.arange(3)[:, None]])
def test_y_to1d(y):
    np.testing.assert_array_equal(helpers.y_to1d(y), np.arange(3))


@pytest.mark.parametrize("shape", [(3, 2), (3, 1, 1)])
def test_y_to1d_refuses_more_than_one_column(shape):
    with pytest.raises(ValueError, match="shape"):
        helpers.y_to1d(np.zeros(shape))


@pytest.mark.parametrize("n, size", [(0, 3), (7, 3), (6, 3), (2, 5)])
def test_arr_to_chunks_concatenates_back(n, size):
    a = np.arange(n) * 2
    parts = helpers.arr_to_chunks(a, size)
    assert all(0 < len(p) <= size for p in parts)
    np.testing.assert_array_equal(np.concatenate(parts) if parts else a[:0], a)


def test_arr_to_chunks_refuses_zero_size():
    with pytest.raises(ValueError):
        helpers.arr_to_chunks(np.arange(3), 0)


def test_joblib_dumps_and_json_bytes():
    model = LinearRegression().fit([[0.0], [1.0]], [0.0, 2.0])
    data = helpers.joblib_dumps(model)
    assert type(data) is bytes
    np.testing.assert_allclose(joblib.load(io.BytesIO(data)).coef_, [2.0])
    out = helpers.jsonobj_to_bytes({"a": 1})
    assert type(out) is bytes and json.loads(out) == {"a": 1}


def _mixed_frame(n):
    rng = np.random.default_rng(0)
    df = pd.DataFrame(
        {
            "x": rng.normal(size=n),
            "k": pd.array(rng.integers(0, 5, n), dtype="Int64"),
            "s": rng.choice(["a", "bb", None], size=n),
            "t": pd.date_range("2020-01-01", periods=n, freq="h"),
        }
    )
    if n > 3:
        df.loc[3, "k"] = pd.NA
    return df


@pytest.mark.parametrize(
    "n, row_group, batch, kwargs",
    [
        (250, 70, 100, {}),  # pieces across row groups: 100, 100, 50
        (200, 200, 100, {"columns": ["s", "x"]}),
        (90, 1000, 100, {"engine": "pyarrow"}),  # fewer rows than a piece: one frame
        (0, 10, 100, {}),  # no rows: the columns, once
    ],
)
def test_read_frames_reads_parquet_in_pieces_as_pandas_reads_it(tmp_path, n, row_group, batch, kwargs):
    pytest.importorskip("pyarrow")
    path = tmp_path / "f.parquet"
    _mixed_frame(n).set_index(pd.RangeIndex(n) + 7).to_parquet(path, row_group_size=row_group)
    frames = list(helpers.read_frames(str(path), pd.read_parquet, kwargs, batch_rows=batch))
    assert [len(f) for f in frames] == [min(batch, n - i) for i in range(0, n, batch)] or [0]
    whole = pd.read_parquet(path, **kwargs)
    got = pd.concat(frames)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), whole.reset_index(drop=True))


@pytest.mark.parametrize("kwargs", [{"filters": [("x", ">", 0)]}, {"engine": "fastparquet"}])
def test_read_frames_reads_parquet_whole_for_keywords_it_does_not_honour(monkeypatch, kwargs):
    calls = []
    monkeypatch.setattr(pd, "read_parquet", lambda source, **kw: calls.append(kw) or pd.DataFrame({"a": [1]}))
    frames = list(helpers.read_frames("f.parquet", pd.read_parquet, kwargs, batch_rows=10))
    assert calls == [kwargs] and len(frames) == 1


def test_read_frames_hands_on_the_frames_of_a_reader_and_closes_it(tmp_path):
    path = tmp_path / "f.csv"
    _mixed_frame(25)[["x", "s"]].to_csv(path, index=False)
    assert [len(f) for f in helpers.read_frames(str(path), pd.read_csv, {"chunksize": 10})] == [10, 10, 5]
    closed = []

    class Reader:  # an iterator of frames that holds a resource
        def __init__(self):
            self.frames = iter([pd.DataFrame({"a": [1, 2]}), pd.DataFrame({"a": [3]})])

        def __iter__(self):
            return self

        def __next__(self):
            return next(self.frames)

        def close(self):
            closed.append(True)

    stream = helpers.read_frames("any", lambda source: Reader(), {})
    assert len(next(stream)) == 2
    stream.close()  # the build stopped
    assert closed == [True]
    assert [len(f) for f in helpers.read_frames("any", lambda source: Reader(), {})] == [2, 1]
