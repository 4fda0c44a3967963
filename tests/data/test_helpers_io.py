import io
import json

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from veltrane.data import helpers


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # np.matrix
@pytest.mark.parametrize("value, arr, df, one", [
    (np.zeros((2, 2)), True, False, True),
    (np.matrix([[1, 2]]), True, False, True),
    (pd.DataFrame({"a": [1]}), False, True, True),
    (pd.Series([1, 2]), False, True, True),
    ([1, 2], False, False, False),
    ((np.zeros(2),), False, False, False),
    (None, False, False, False),
    (iter([np.zeros(2)]), False, False, False),
])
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
