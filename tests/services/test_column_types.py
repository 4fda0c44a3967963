"""Column types of processed data, as the data manager recorded them.

The stand-in service (`service_stand_in`) builds by drawing the stream into a list; its coreset is every row built
so far, weighted one.
"""

import numpy as np
import pandas as pd
import pytest
from service_stand_in import make

from veltrane.data.common import ColumnSchema

pytestmark = pytest.mark.usefixtures("isolated_config")


def typed_svc():
    svc = make(data_params={"features": ["i", "f", "u", "b", "s", "c"]})
    dm = svc.data_manager
    dm.schema.dataset_schema.columns = [
        ColumnSchema("i", "int64"),
        ColumnSchema("f", "float32"),
        ColumnSchema("b", "int64"),
        ColumnSchema("c", "Int64"),
    ]
    dm.schema.data_schema.columns = [ColumnSchema("i", "object")]
    dm.data_params_internal.bool_features_ = [3]
    return svc


def test_set_df_dtypes():
    svc = typed_svc()
    X = np.array([[1, 1.5, 2, True, "x", 7], [2, 2.5, 3, False, "y", 8]], dtype=object)
    df = svc._set_df_dtypes(X, cat_columns=["s"])
    # "i" takes its type from the original-data schema first ("object": left alone)
    assert [str(t) for t in df.dtypes] == ["object", "float64", "float64", "object", "category", "object"]
    svc.data_manager.schema.data_schema.columns = None
    assert str(svc._set_df_dtypes(X).dtypes["i"]).startswith("int")
    with_nan = X.copy()
    with_nan[0, 0] = None
    assert svc._set_df_dtypes(with_nan).dtypes["i"] == np.dtype(object)
    with pytest.raises(TypeError, match="Argument 'cat_columns' has incorrect type"):
        svc._set_df_dtypes(X, cat_columns=("s",))


@pytest.mark.parametrize("infer_string", [True, False])
def test_set_df_dtypes_converts_text_numbers_by_the_schema(infer_string):
    import warnings

    svc = typed_svc()
    svc.data_manager.schema.data_schema.columns = None
    X = np.array([["1", "1.5", "2", True, "x", "7"], ["2", "2.5", "3", False, "y", "8"]], dtype=object)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the option is deprecated where it is the default
        with pd.option_context("future.infer_string", infer_string):
            df = svc._set_df_dtypes(X)
    assert [str(t) for t in df.dtypes[:3]] == ["int64", "float64", "float64"]
    assert df["i"].tolist() == [1, 2] and df["u"].tolist() == [2.0, 3.0] and df["b"].tolist() == [True, False]
    assert df["s"].tolist() == ["x", "y"] and df["c"].tolist() == ["7", "8"]  # text, and "Int64" matches no rule
