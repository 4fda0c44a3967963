"""Labels of a frame or an object array: what their type is recorded as, whatever marks their missing cells."""

import numpy as np
import pandas as pd
import pytest

from veltrane.data._frames import _label_dtype


@pytest.mark.parametrize("missing", [None, np.nan, float("nan"), np.float32("nan"), pd.NA, pd.NaT], ids=repr)
@pytest.mark.parametrize(
    "present, expected",
    [
        (["a", "b"], "object"),
        ([1, 2], "int64"),
        ([True, False], "bool"),
        ([1, 2.5], "float64"),
    ],
)
def test_a_label_type_is_told_by_the_present_labels(missing, present, expected):
    y = np.array(present[:1] + [missing] + present[1:], dtype=object)
    assert _label_dtype(y) == expected
