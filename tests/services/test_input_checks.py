"""The values the build road refuses before it keeps a row, whatever kind of matrix holds them, and the sizes a
cleaning-sample selection is asked for."""

import re

import numpy as np
import pytest
from service_stand_in import make

from veltrane.services._input_checks import _check_target_range
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

pytestmark = pytest.mark.usefixtures("isolated_config")

N = 120


def _matrix(kind, value):
    """Rows of three number columns (``value`` in column 1 of row 7) as a caller hands them in."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, 3))
    X[7, 1] = value
    if kind == "floats":
        return X
    X = X.astype(object)
    if kind == "objects with missing cells":
        X[3, 1] = X[9, 2] = None
    elif kind == "objects beside a text column":
        X = np.column_stack([X, np.where(np.arange(N) % 2, "u", "v").astype(object)])
    return X


@pytest.mark.parametrize("value", [1e39, -1e300])
@pytest.mark.parametrize("kind", ["floats", "objects", "objects with missing cells", "objects beside a text column"])
def test_a_value_too_large_is_refused_in_a_matrix_of_any_type(tmp_path, kind, value):
    y = (np.random.default_rng(1).random(N) > 0.5).astype(int)
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=60, working_directory=str(tmp_path))
    with pytest.raises(ValueError, match=re.escape(f"Column 'f1' holds {value!r}, larger in size than 3.4e+38")):
        svc.build(_matrix(kind, value), y)
    assert svc.trees == [] or not svc.trees[0].nodes


@pytest.mark.parametrize(
    "y, refused",
    [
        (np.r_[np.nan, np.inf, 2e38, -1e39, 0.0], "-1e+39"),  # missing and infinite targets beside the one too large
        (np.r_[-np.inf, 5e300, np.nan], "5e+300"),
        (np.r_[1.0, 0.0, 1e39][::2], "1e+39"),  # a strided view
        (np.r_[np.inf, -np.inf, np.nan, 3.4e38], None),
        (np.full(4, np.nan), None),
        (np.r_[np.inf, 1.0].astype(np.float32), None),
        (np.array([np.iinfo(np.int64).max, -5]), None),
    ],
)
def test_target_range_names_the_value_too_large_and_passes_missing_and_infinite_ones(y, refused):
    if refused is None:
        _check_target_range(y)
        return
    with pytest.raises(ValueError, match=re.escape(f"The target holds {refused}, larger in size than 3.4e+38")):
        _check_target_range(y)


# ---------------------------------------------------------------------------------------------------------------------
# Cleaning-samples arguments


def clean_svc(target_dtype="int64", mixed=False):
    svc = make(data_params={"target": {"name": "y", "dtype": target_dtype}} if target_dtype else None)
    svc.data_manager.data_params_internal.y_mixed_types = mixed
    return svc


@pytest.mark.parametrize(
    "args, expected",
    [
        ((True, 100, None), (100, None, None, None)),
        ((True, None, {1: 10, 2: "all"}), (None, {1: 10}, None, [2])),
        ((True, None, {2: "all"}), (None, {}, [2], [2])),
        ((True, None, {1: 10, 3: "any"}), (None, {1: 10}, [1, 3], None)),
        ((True, 50, {1: "any", 2: "all"}), (50, {}, [1, 2], [2])),
        ((False, 20, None), (20, None, None, None)),
        ((True, 0, None), (0, None, None, None)),
    ],
)
def test_cleaning_arguments(args, expected):
    assert clean_svc().validate_cleaning_samples_arguments(*args) == expected


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((False, 20, {1: 5}), ValueError, "`class_size and sample_all can only be used in classification tasks"),
        ((True, -1, None), ValueError, "`size` needs to be greater than 0"),
        ((True, None, {}), ValueError, "Either `class_size` or `size` must be provided."),
        ((False, None, None), ValueError, "`size` must be provided."),
        ((True, None, {"a": 1}), ValueError, "Cannot convert `class_size` keys. Expected int64 got str32 instead."),
    ],
)
def test_cleaning_argument_errors(args, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        clean_svc().validate_cleaning_samples_arguments(*args)


def test_cleaning_keys_take_the_target_type():
    out = clean_svc().validate_cleaning_samples_arguments(True, None, {"0": 5, "1": 6, "01": 7})
    assert out[1] == {0: 5, 1: 7} and all(isinstance(k, np.integer) for k in out[1])
    assert clean_svc(mixed=True).validate_cleaning_samples_arguments(True, None, {"0": 5})[1] == {"0": 5}
    assert clean_svc(None).validate_cleaning_samples_arguments(True, None, {"0": 5})[1] == {"0": 5}
    from collections import OrderedDict

    with pytest.raises(TypeError, match="Argument 'class_size'"):
        clean_svc().validate_cleaning_samples_arguments(True, None, OrderedDict(a=1))
