import json

import numpy as np
import pytest

from veltrane.core.coreset.sens_kmeans import (
    _lightweight_inner_sens,
    estimate_lightweight,
    sensitivity_lightweight,
)


def ref_lightweight(X, w, per_feature):
    """The lightweight sensitivity written plainly in float64."""
    X = np.asarray(X, dtype=np.float64)
    w = np.ones(len(X)) if w is None else np.asarray(w, dtype=np.float64)
    mu = np.average(X, weights=w, axis=0)
    if per_feature:
        D = np.square((X - mu) * w[:, None])
        return 0.5 * w / w.sum() + (0.5 * D / (D.sum(axis=0) + 1e-20)).sum(axis=1)
    d = w * np.square(X - mu).sum(axis=1)
    return 0.5 * w / w.sum() + 0.5 * d / (d.sum() + 1e-20)


def layouts(X):
    """The same values in several memory layouts."""
    wide = np.zeros((X.shape[0], 2 * X.shape[1]), dtype=X.dtype)
    wide[:, ::2] = X
    return {
        "C": X,
        "F": np.asfortranarray(X),
        "column step": wide[:, ::2],
        "reversed rows": X[::-1].copy()[::-1],
    }


# ----------------------------------------------------------------------------------------------------------------
# Lightweight sensitivity
# ----------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("shape", [(20, 1), (57, 3), (300, 17), (1000, 40)])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64])
@pytest.mark.parametrize("weights", ["none", "uniform", "with zeros"])
@pytest.mark.parametrize("per_feature", [False, True])
def test_lightweight_equals_reference(rng, shape, dtype, weights, per_feature):
    X = (rng.normal(size=shape) * 10 + 3).astype(dtype)
    w = {
        "none": None,
        "uniform": rng.uniform(0.1, 3.0, shape[0]),
        "with zeros": np.where(rng.random(shape[0]) < 0.3, 0.0, rng.uniform(0.5, 2.0, shape[0])),
    }[weights]
    expected = ref_lightweight(X, None if w is None else w.astype(X.dtype if dtype == np.float32 else float),
                               per_feature)
    rtol = 2e-5 if dtype == np.float32 else 1e-10
    for name, Xl in layouts(X).items():
        s = sensitivity_lightweight(Xl, w, per_feature=per_feature)
        assert s.shape == (shape[0],)
        np.testing.assert_allclose(s, expected, rtol=rtol, atol=1e-12, err_msg=name)


@pytest.mark.parametrize("per_feature", [False, True])
def test_lightweight_is_stable_far_from_the_origin(rng, per_feature):
    # A small spread around a huge mean: totals computed from raw moments would cancel to noise.
    X = rng.normal(size=(5000, 4)) + 1e8
    w = rng.uniform(0.5, 2.0, 5000)
    np.testing.assert_allclose(
        sensitivity_lightweight(X, w, per_feature=per_feature), ref_lightweight(X, w, per_feature), rtol=1e-6
    )


def test_small_input_threshold(rng):
    X = rng.normal(size=(20, 3))
    np.testing.assert_array_equal(sensitivity_lightweight(X[:19]), np.full(19, 1 / 19))
    w = rng.uniform(1, 2, 19)
    np.testing.assert_allclose(sensitivity_lightweight(X[:19], w), w / w.sum())
    # 20 rows already use the formula
    s20 = sensitivity_lightweight(X)
    np.testing.assert_allclose(s20, ref_lightweight(X, None, False))
    assert not np.allclose(s20, 1 / 20)
    assert sensitivity_lightweight(np.empty((0, 3))).shape == (0,)


@pytest.mark.parametrize("n", [0, 5, 19, 20, 100])
@pytest.mark.parametrize("per_feature", [False, True])
def test_return_info_always_returns_the_pair(rng, n, per_feature):
    X = rng.normal(size=(n, 3))
    w = rng.uniform(0.5, 2.0, n) if n else None
    out = sensitivity_lightweight(X, w, per_feature=per_feature, return_info=True)
    assert isinstance(out, tuple) and len(out) == 2
    s, info = out
    np.testing.assert_array_equal(s, sensitivity_lightweight(X, w, per_feature=per_feature))
    assert list(info) == ["mu", "w_sum", "di_sum"]
    if n == 0:
        return
    np.testing.assert_allclose(info["mu"], np.average(X, weights=w, axis=0))
    assert info["w_sum"] == pytest.approx(w.sum())
    if per_feature:
        np.testing.assert_allclose(info["di_sum"], np.square((X - info["mu"]) * w[:, None]).sum(axis=0))
    else:
        assert np.ndim(info["di_sum"]) == 0
        assert info["di_sum"] == pytest.approx(np.dot(w, np.square(X - info["mu"]).sum(axis=1)))


def test_return_info_false_returns_the_array(rng):
    assert isinstance(sensitivity_lightweight(rng.normal(size=(30, 2))), np.ndarray)


def test_plain_and_per_feature_sums(rng):
    X = rng.normal(size=(200, 3))
    X[:, 1] = 7.0  # constant feature
    w = rng.uniform(0.5, 2.0, 200)
    assert sensitivity_lightweight(X, w).sum() == pytest.approx(1.0)
    s, info = sensitivity_lightweight(X, w, per_feature=True, return_info=True)
    assert s.sum() == pytest.approx(0.5 + 0.5 * 2)
    assert info["di_sum"][1] == 0.0
    assert info["mu"][1] == 7.0
    # all rows equal: only the weight half is left
    same = np.ones((25, 3))
    assert sensitivity_lightweight(same, w[:25]).sum() == pytest.approx(0.5)
    np.testing.assert_allclose(sensitivity_lightweight(same, w[:25]), 0.5 * w[:25] / w[:25].sum())


def test_per_feature_weighs_the_distance_term_by_the_squared_weight():
    X = np.zeros((20, 1))
    X[0, 0] = X[1, 0] = 1.0
    w = np.ones(20)
    w[1] = 2.0
    s = sensitivity_lightweight(X, w, per_feature=True)
    mu = 3.0 / 21
    d0, d1 = (1 - mu) ** 2, (2 * (1 - mu)) ** 2
    assert (s[1] - 0.5 * 2 / 21) / (s[0] - 0.5 / 21) == pytest.approx(d1 / d0)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("per_feature", [False, True])
@pytest.mark.parametrize("n", [20, 333])
def test_estimate_on_the_build_rows_reproduces_their_sensitivities(rng, dtype, per_feature, n):
    X = rng.normal(size=(n, 5)).astype(dtype)
    X[:, 3] = 1.5
    w = rng.uniform(0.5, 2.0, n)
    s, info = sensitivity_lightweight(X, w, per_feature=per_feature, return_info=True)
    est = estimate_lightweight(X, w=w, mu=info["mu"], w_sum=info["w_sum"], di_sum=info["di_sum"],
                               per_feature=per_feature)
    np.testing.assert_allclose(est, s, rtol=1e-6)
    # through plain lists, as a saved coreset holds them
    restored = json.loads(json.dumps({k: np.asarray(v).tolist() for k, v in info.items()}))
    est = estimate_lightweight(X, w, np.array(restored["mu"]), restored["w_sum"], np.array(restored["di_sum"]),
                               per_feature)
    np.testing.assert_allclose(est, s, rtol=1e-5)


def test_estimate_scores_new_rows_against_the_stored_totals(rng):
    X = rng.normal(size=(100, 3))
    _, info = sensitivity_lightweight(X, return_info=True)
    new = rng.normal(size=(4, 3)) * 3
    w_new = np.array([1.0, 2.0, 0.5, 1.0])
    est = estimate_lightweight(new, w_new, **info)
    expected = 0.5 * w_new / info["w_sum"] + 0.5 * w_new * np.square(new - info["mu"]).sum(axis=1) / (
        info["di_sum"] + 1e-20
    )
    np.testing.assert_allclose(est, expected)
    # a single row as a vector, weight 1 when w is None
    one = estimate_lightweight(new[1], None, **info)
    assert one.shape == (1,)
    np.testing.assert_allclose(one, estimate_lightweight(new[1:2], np.ones(1), **info))


def test_estimate_errors(rng):
    X = rng.normal(size=(30, 3))
    _, info = sensitivity_lightweight(X, return_info=True)
    with pytest.raises(ValueError, match="^mu and X must have the same number of features$"):
        estimate_lightweight(X[:, :2], None, **info)
    with pytest.raises(TypeError):
        estimate_lightweight(X, None, info["mu"], None, info["di_sum"])
    with pytest.raises(TypeError):
        estimate_lightweight(X, None, info["mu"], "many", info["di_sum"])
    with pytest.raises(ValueError, match="^mu and X must have the same number of features$"):
        _lightweight_inner_sens(X=X, w=np.ones(30), mu=np.zeros(4), w_sum=30.0)


def test_lightweight_argument_errors(rng):
    X = rng.normal(size=(30, 3))
    with pytest.raises(TypeError, match=r"^Argument 'dtype' has incorrect type \(expected str, got int\)$"):
        sensitivity_lightweight(X, dtype=5)
    with pytest.raises(TypeError, match="'per_feature'"):
        sensitivity_lightweight(X, per_feature=1)
    with pytest.raises(ValueError):
        sensitivity_lightweight(X[0])
    with pytest.raises(ValueError):
        sensitivity_lightweight(X, np.ones(29))
    np.testing.assert_array_equal(sensitivity_lightweight(X, dtype="float64"), sensitivity_lightweight(X))


def test_lightweight_accepts_sparse_and_read_only_input(rng):
    import scipy.sparse as sp

    X = rng.normal(size=(40, 4))
    X[X < 0.5] = 0
    expected = sensitivity_lightweight(X)
    np.testing.assert_allclose(sensitivity_lightweight(sp.csr_matrix(X)), expected)
    X.setflags(write=False)
    np.testing.assert_array_equal(sensitivity_lightweight(X), expected)
