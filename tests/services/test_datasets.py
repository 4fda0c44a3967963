"""Input normalisation: arrays and data frames as checked, lazy streams of datasets.

The stand-in service (`service_stand_in`) builds by drawing the stream into a list; its coreset is every row built
so far, weighted one.
"""

import re

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from service_stand_in import Svc, SvcU, frames, make

from veltrane.data import Dataset, TargetField
from veltrane.services._datasets import copy_datasets, norm_datasets, prepare_datasets_from_df
from veltrane.services._service_root import DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE as TARGET_ROWS
from veltrane.services._service_root import DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE as WEIGHT_ROWS
from veltrane.services._service_root import MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE as MISSING_TARGET
from veltrane.services._service_root import CoresetServiceBase

pytestmark = pytest.mark.usefixtures("isolated_config")


@pytest.mark.parametrize(
    "dataset, cls, message",
    [
        ((None, pd.DataFrame({"a": [1]}), None), SvcU, "numpy arrays. Found array of type DataFrame"),
        ((None, sp.csr_matrix(np.zeros((2, 2))), None), SvcU, "Found array of type csr_matrix"),
        ((None, np.zeros((2, 2)), None), Svc, "Missing target (y). Please provide target data."),
        ((None, np.zeros(2), np.zeros(2)), Svc, "Feature data must have shape of (`n_samples`,`n_features`)."),
        ((None, np.zeros((2, 2, 2)), np.zeros(2)), Svc, "Feature data must have shape"),
        ((None, np.zeros((2, 2)), np.zeros(3)), Svc, TARGET_ROWS),
        ((None, np.zeros((2, 2)), np.zeros(2), np.zeros(3)), Svc, WEIGHT_ROWS),
    ],
)
def test_bad_array_datasets(dataset, cls, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        make(cls)._build(dataset)


def test_array_road_is_lazy_and_flattens_column_targets():
    svc = make()
    X = np.ones((3, 2))
    good = (None, X, np.arange(3)[:, None])
    stream = norm_datasets(svc, [good, (None, X, np.zeros(2))])
    first = next(stream)
    assert isinstance(first, Dataset) and first.y.shape == (3,) and first.sample_weight is None
    with pytest.raises(ValueError, match=TARGET_ROWS):
        next(stream)
    with pytest.raises(TypeError):
        norm_datasets(svc, None)


def test_convert_build_params():
    X = np.ones((2, 2))
    assert CoresetServiceBase._convert_build_params(X, None, None) == (None, X, None, None, None)
    chunks = list(CoresetServiceBase._convert_build_params([X, X, X], [1, 2], None))
    assert chunks == [(None, X, 1, None, None), (None, X, 2, None, None), (None, X, None, None, None)]


def test_copy_datasets_copies_arrays_and_frames():
    X, f = np.zeros((2, 2)), pd.DataFrame({"a": [1]})
    (copied,), (fcopy,) = copy_datasets([Dataset(None, X)]), copy_datasets([f])
    assert type(copied) is tuple and copied[0] is None and copied[1] is not X
    np.testing.assert_array_equal(copied[1], X)
    assert fcopy is not f and fcopy.equals(f)


@pytest.mark.parametrize("n_targets", [1, 3])
def test_surplus_frames_raise(n_targets):
    fs = frames()
    with pytest.raises(ValueError, match="(fewer|more) data frames"):
        make()._build_from_df(fs, [pd.Series(np.zeros(3))] * n_targets)


def test_missing_target_fails_before_anything_is_read():
    svc = make(data_params={"features": ["a", "b"]})
    with pytest.raises(ValueError, match=re.escape(MISSING_TARGET)):
        svc._build_from_df(frames())
    # no data parameters: the first processed dataset without a target fails during the build
    with pytest.raises(ValueError, match=re.escape(MISSING_TARGET)):
        make()._build_from_df(frames())


def test_frame_road_refuses_non_frames_and_empty_streams():
    with pytest.raises(ValueError, match="pandas DataFrame or pandas Series. Found array of type ndarray"):
        make(SvcU)._build_from_df([np.zeros((2, 2))])
    with pytest.raises(ValueError, match="no data to build from"):
        make(SvcU)._build_from_df([])


def test_prepare_datasets_from_df_joins_the_target():
    svc = make()
    fs = frames()
    out = list(prepare_datasets_from_df(svc, fs, [pd.Series([1, 2, 3])] * 2))
    assert svc.data_manager.data_params.target == TargetField("y")
    assert out[0] is fs[0] and list(fs[1]["y"]) == [1, 2, 3]
