import json

import numpy as np
import pytest

from veltrane.data import DataParams, TargetField
from veltrane.data.params import FeatureField, IndexField


def test_data_params_from_names_and_back_through_json():
    dp = DataParams(features=["a", {"name": "b", "categorical": True}], target="y", index="id",
                    seq_column={"name": "t", "granularity": "D"}, drop_cols_above=1)
    assert dp.features == [FeatureField("a"), FeatureField("b", categorical=True)]
    assert dp.target == TargetField("y") and dp.index == IndexField("id")
    assert type(dp.drop_cols_above) is float
    again = DataParams(**json.loads(json.dumps(dp.to_dict())))
    assert again == dp


def test_target_dtype_is_a_numpy_dtype_and_saves_as_text():
    t = TargetField("y", dtype="int64")
    assert t.dtype == np.dtype("int64") and t.dtype.kind == "i"
    assert t.to_dict() == {"name": "y", "dtype": "int64"}


def test_record_answers_mapping_access():
    dp = DataParams()
    dp["cat_encoding_method"] = "OHE"
    assert dp.cat_encoding_method == "OHE" and dp.get("cat_encoding_method") == "OHE"
    assert dp.get("nope", 5) == 5
    with pytest.raises(KeyError):
        dp["nope"] = 1


@pytest.mark.parametrize("kwargs, exc", [
    ({"features": "abc"}, TypeError),
    ({"target": 1.5}, TypeError),
    ({"seq_column": "t"}, TypeError),
    ({"drop_rows_below": -0.1}, ValueError),
    ({"drop_rows_below": float("nan")}, ValueError),
    ({"drop_cols_above": True}, TypeError),
])
def test_bad_data_params_are_refused(kwargs, exc):
    with pytest.raises(exc):
        DataParams(**kwargs)
