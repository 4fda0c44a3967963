"""Chunks whose weights are all zero are valid input: every sensitivity function scores them."""

import numpy as np
import pytest

from veltrane.core.coreset.sens_kmeans import sensitivity_lightweight
from veltrane.core.coreset.sens_lg import sensitivity_unified
from veltrane.core.coreset.sens_reg import sensitivity_dm
from veltrane.core.coreset.sens_svd import sensitivity_svd

X = np.random.default_rng(0).normal(size=(30, 3))
Y = np.array([0, 1] * 15)

CASES = {
    "unified": lambda w: sensitivity_unified(X, Y, w),
    "svd": lambda w: sensitivity_svd(X, w),
    "dm": lambda w: sensitivity_dm(X, Y.astype(float), w),
    "lightweight": lambda w: sensitivity_lightweight(X, w),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_all_zero_weights_are_scored_not_refused(name):
    with np.errstate(all="ignore"):
        s = CASES[name](np.zeros(len(X)))
    assert s.shape == (len(X),)
