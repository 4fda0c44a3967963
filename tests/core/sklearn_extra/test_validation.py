import inspect

import numpy as np
import pandas as pd
import pytest
from scipy import sparse
from sklearn.base import clone
from sklearn.utils import get_tags
from sklearn.utils import validation as _skv

from veltrane.core.sklearn_extra.sklearn_1_5_1_mask.base import BaseEstimator, TransformerMixin
from veltrane.core.sklearn_extra.validation import check_sample_weight, validate_data


class Shift(TransformerMixin, BaseEstimator):
    def __init__(self, by=1.0, cols=None):
        self.by = by
        self.cols = cols

    def fit(self, X, y=None):
        X = validate_data(self, X=X)
        self.offset_ = X.mean(axis=0)
        return self

    def transform(self, X):
        X = validate_data(self, X=X, reset=False)
        return X - self.offset_ + self.by

    def get_feature_names_out(self, input_features=None):
        return np.array([f"s{i}" for i in range(self.n_features_in_)], dtype=object)


@pytest.mark.parametrize(
    "w, X, dtype, expected",
    [
        (None, np.ones((3, 2), np.float32), np.float32, np.ones(3, np.float32)),
        (2, np.ones((3, 2)), np.float32, np.full(3, 2.0, np.float32)),
        ([0, 0, 0], np.ones((3, 2)), np.float64, np.zeros(3)),  # all zero is accepted
        (np.array([1, 2, 3]), np.ones((3, 2), np.int64), np.int64, np.array([1.0, 2.0, 3.0])),
        (None, np.ones((0, 2)), np.float64, np.ones(0)),  # no rows
        (np.zeros(0, np.float32), np.ones((0, 2)), None, np.zeros(0, np.float32)),
        (3.0, np.ones((0, 2), np.float32), np.float32, np.zeros(0, np.float32)),
        ([], np.ones((0, 2)), np.int32, np.zeros(0)),  # not a float type: float64, as with rows
        ([1, 2], np.ones((2, 2)), np.int32, np.array([1.0, 2.0])),
    ],
)
def test_check_sample_weight(w, X, dtype, expected):
    got = check_sample_weight(w, X, dtype=dtype)
    assert got.dtype == expected.dtype
    assert got.flags.c_contiguous
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize(
    "w, n, match",
    [
        (np.ones(4), 3, r"sample_weight.shape == \(4,\), expected \(3,\)"),
        (np.ones(2), 0, r"sample_weight.shape == \(2,\), expected \(0,\)"),
        (np.ones((3, 1)), 3, "Sample weights must be 1D array or scalar"),
        (np.ones((0, 1)), 0, "Sample weights must be 1D array or scalar"),
    ],
)
def test_check_sample_weight_refuses_misfits(w, n, match):
    with pytest.raises(ValueError, match=match):
        check_sample_weight(w, np.ones((n, 2)))


def test_check_sample_weight_non_negative_on_request():
    assert check_sample_weight([-1.0, 1.0], np.ones((2, 1)))[0] == -1.0
    with pytest.raises(ValueError, match="Negative values"):
        check_sample_weight([-1.0, 1.0], np.ones((2, 1)), ensure_non_negative=True)


def test_validate_data_returns_pair_and_records_features():
    X = pd.DataFrame({"a": [1.0, 2.0, 4.0], "b": [0.0, 1.0, 1.0]})
    est = Shift()
    Xv, yv = validate_data(est, X=X, y=pd.Series([0, 1, 0]))
    assert isinstance(Xv, np.ndarray) and Xv.shape == (3, 2)
    assert isinstance(yv, np.ndarray) and yv.shape == (3,)
    assert est.n_features_in_ == 2
    assert list(est.feature_names_in_) == ["a", "b"]
    # reset=False checks the features against the fit
    validate_data(est, X=np.ones((3, 2)))
    with pytest.raises(ValueError, match="X has 3 features, but Shift is expecting 2 features"):
        validate_data(est, X=np.ones((2, 3)), reset=False)


def test_validate_data_refuses_mismatched_rows():
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        validate_data(Shift(), X=np.ones((3, 2)), y=np.ones(2))


def test_bases_give_params_clone_output_config_and_tags():
    est = Shift(by=2.0, cols=["x"])
    assert est.get_params() == {"by": 2.0, "cols": ["x"]}
    copy = clone(est)
    assert copy is not est and copy.get_params() == est.get_params()
    X = pd.DataFrame({"a": [1.0, 3.0], "b": [2.0, 2.0]})
    out = est.set_output(transform="pandas").fit_transform(X)
    assert isinstance(out, pd.DataFrame) and list(out.columns) == ["s0", "s1"]
    np.testing.assert_allclose(out.to_numpy(), [[1.0, 2.0], [3.0, 2.0]])
    assert get_tags(est).transformer_tags is not None


_X3 = np.ones((3, 2))


@pytest.mark.parametrize(
    "w, X, dtype, non_negative",
    [
        (None, _X3, np.float64, False),
        (None, np.ones((3, 2), np.float32), np.float32, False),
        (None, sparse.csr_matrix(_X3), None, False),
        (np.array([1.0, 0.5, 2.0]), _X3, np.float64, True),
        (np.array([1.0, 0.5, 2.0], np.float32), _X3, None, False),
        (np.array([1.0, 0.5, 2.0], np.float32), _X3, np.float64, False),  # converted
        (np.array([1.0, 0.5, 2.0, 4.0, 5.0, 6.0])[::2], _X3, np.float64, False),  # not contiguous: copied
        (np.array([1.0, 0.0, 2.0]), np.ones((3, 2), np.int64), np.int64, False),  # not a float type: float64
        (np.array([-1.0, 0.0, 2.0]), _X3, np.float64, False),  # negative weights allowed unless refused
    ],
)
def test_check_sample_weight_matches_scikit_learn(w, X, dtype, non_negative):
    """Weights of every form come back as scikit-learn's own check returns them: type, values, and whether the
    caller's array itself is handed back."""
    kwargs = (
        {"allow_all_zero_weights": True}
        if "allow_all_zero_weights" in inspect.signature(_skv._check_sample_weight).parameters
        else {}
    )
    want = _skv._check_sample_weight(w, X, dtype=dtype, ensure_non_negative=non_negative, **kwargs)
    got = check_sample_weight(w, X, dtype=dtype, ensure_non_negative=non_negative)
    assert got.dtype == want.dtype and got.flags.c_contiguous
    np.testing.assert_array_equal(got, want)
    assert (got is w) == (want is w)


@pytest.mark.parametrize(
    "w, non_negative, error",
    [
        (np.array([1.0, np.nan, 2.0]), False, "NaN"),
        (np.array([1.0, np.inf, 2.0]), False, "infinity"),
        (np.array([1.0, -0.5, 2.0]), True, "Negative values"),
        (np.ones(4), False, r"sample_weight.shape == \(4,\), expected \(3,\)"),
    ],
)
def test_check_sample_weight_refuses_bad_vectors(w, non_negative, error):
    with pytest.raises(ValueError, match=error):
        check_sample_weight(w, _X3, dtype=np.float64, ensure_non_negative=non_negative)
