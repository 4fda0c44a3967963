"""Every entry point that hands arrays to a C++ kernel gives the same result whatever the memory layout of its
input: a field of a packed structured array (strides that are no whole number of elements), Fortran order,
negative strides and non-native byte order each match a C-contiguous copy."""

import numpy as np
import pytest

from veltrane.core.array_ops import group_rows, unique
from veltrane.core.coreset.sens_dtr import sensitivity_partition
from veltrane.core.coreset.sens_gmm import sensitivity_gmm
from veltrane.core.coreset.sens_kmeans import (
    estimate_lightweight,
    sensitivity_lightweight,
    sensitivity_offline,
    sensitivity_practical,
)
from veltrane.core.coreset.sens_svd import count_sketch
from veltrane.core.coreset.sens_svm import evaluate_svms_per_s, get_analytical_bound_core, gradient
from veltrane.core.sklearn_extra._kmeans_pp import assign_nearest
from veltrane.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w


def _structured_field(a):
    """``a`` as the first field of a packed structured array: strides of itemsize + 1 bytes per element."""
    s = np.zeros(a.shape, dtype=[("v", a.dtype.str), ("pad", "u1")])
    s["v"] = a
    field = s["v"]
    assert any(st % a.itemsize for st in field.strides)
    return field


def _fortran(a):
    return np.asfortranarray(a)


def _negative_strides(a):
    flip = (slice(None, None, -1),) * a.ndim
    view = np.ascontiguousarray(a[flip])[flip]
    assert all(st < 0 for st in view.strides if st)
    return view


def _swapped_bytes(a):
    view = a.astype(a.dtype.newbyteorder())
    assert not view.dtype.isnative
    return view


LAYOUTS = {
    "structured_field": _structured_field,
    "fortran": _fortran,
    "negative_strides": _negative_strides,
    "non_native_byte_order": _swapped_bytes,
}


@pytest.fixture(scope="module")
def data():
    """Rows with duplicates (so grouping has work to do), weights, labels and an integer column."""
    rng = np.random.default_rng(7)
    base = rng.normal(size=(30, 3)) + np.repeat(np.arange(3.0)[:, None] * 4, 10, axis=0)
    X = base[rng.integers(0, 30, 120)]
    w = rng.uniform(0.5, 2.0, 120)
    y = np.where(X[:, 0] > X[:, 0].mean(), 1.0, -1.0)
    return X, w, y


# name -> call(X, w, y, lay): every array argument goes through ``lay``.
def _lightweight_estimate(X, w, y, lay):
    _, info = sensitivity_lightweight(np.ascontiguousarray(X), np.ascontiguousarray(w), return_info=True)
    return estimate_lightweight(lay(X), lay(w), info["mu"], info["w_sum"], info["di_sum"])


CASES = {
    "kmeans_plusplus_w": lambda X, w, y, lay: kmeans_plusplus_w(lay(X), 3, w=lay(w), random_state=0)[1],
    "sensitivity_gmm": lambda X, w, y, lay: sensitivity_gmm(lay(X), lay(w), k=3, random_state=0),
    "sensitivity_lightweight": lambda X, w, y, lay: sensitivity_lightweight(lay(X), lay(w)),
    "sensitivity_lightweight_per_feature": lambda X, w, y, lay: sensitivity_lightweight(
        lay(X), lay(w), per_feature=True
    ),
    "estimate_lightweight": _lightweight_estimate,
    "sensitivity_practical": lambda X, w, y, lay: sensitivity_practical(lay(X), lay(w), k=3, random_state=0),
    "sensitivity_offline": lambda X, w, y, lay: sensitivity_offline(lay(X), lay(w), k=3, random_state=0),
    "assign_nearest": lambda X, w, y, lay: assign_nearest(lay(X), lay(X[[0, 50, 100]])),
    "count_sketch": lambda X, w, y, lay: count_sketch(lay(X), lay(np.arange(len(X)) % 7), lay(y), 7),
    "analytical_bound": lambda X, w, y, lay: get_analytical_bound_core(
        lay(X), 2.0, 3, lay(w), float(w.sum()), False, np.random.RandomState(0)
    ),
    "svm_objective": lambda X, w, y, lay: evaluate_svms_per_s(
        lay(X), lay(y), lay(w), float(w.sum()), lay(np.array([0.5, -1.0, 0.25])), 0.1, 1.0
    ),
    "svm_gradient": lambda X, w, y, lay: gradient(
        lay(X), lay(y), lay(w), float(w.sum()), lay(np.array([0.5, -1.0, 0.25])), 0.1, 1.0
    ),
    "sensitivity_partition": lambda X, w, y, lay: sensitivity_partition(
        lay(X), lay(X[:, 1] * 2), lay(w), random_state=np.random.default_rng(0)
    )[0],
    "group_rows": lambda X, w, y, lay: group_rows(lay(X)),
    "unique": lambda X, w, y, lay: unique(lay(X[:, 2]), return_index=True, return_inverse=True, return_counts=True),
}


def _assert_same(got, want):
    if isinstance(want, (tuple, list)):
        assert len(got) == len(want)
        for g, e in zip(got, want):
            _assert_same(g, e)
    elif isinstance(want, dict):
        assert got.keys() == want.keys()
        for key in want:
            _assert_same(got[key], want[key])
    elif want is None:
        assert got is None
    else:
        got, want = np.asarray(got), np.asarray(want)
        assert got.shape == want.shape
        if want.dtype.kind == "f":
            np.testing.assert_allclose(got, want, rtol=1e-6 if want.dtype == np.float32 else 1e-12, atol=0)
        else:
            np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("case", sorted(CASES))
def test_layout_gives_the_result_of_a_contiguous_copy(data, case, layout, dtype):
    X, w, y = (a.astype(dtype) for a in data)
    call = CASES[case]
    want = call(X, w, y, np.ascontiguousarray)
    got = call(X, w, y, LAYOUTS[layout])
    _assert_same(got, want)


def test_structured_field_seeds_in_distinct_clusters():
    """The fault behind the layout table: a float64 field of a packed record (12-byte element strides) was
    read with 8-byte steps, so both seeds of two far-apart clusters landed in one cluster."""
    rng = np.random.default_rng(0)
    records = np.zeros((100, 2), dtype=[("a", "f8"), ("b", "i4")])
    records["a"] = np.concatenate([rng.normal(0, 0.1, (50, 2)), rng.normal(10, 0.1, (50, 2))])
    _, seeds = kmeans_plusplus_w(records["a"], 2, random_state=0)
    assert sorted(seed // 50 for seed in seeds) == [0, 1]
    assert np.isfinite(sensitivity_gmm(records["a"], k=2, random_state=0)).all()
