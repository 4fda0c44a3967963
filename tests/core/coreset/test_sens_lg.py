import json
from collections import OrderedDict

import numpy as np
import pytest
from scipy import sparse

from veltrane.core.coreset.sens_dtc import CoresetDTC
from veltrane.core.coreset.sens_lg import (
    CoresetLG,
    _unified_norm_lg,
    estimate_unified,
    estimate_unified_one,
    pilot_model,
    sensitivity_lg_lightweight,
    sensitivity_lgqda,
    sensitivity_pilot,
    sensitivity_unified,
    union_unified,
)


@pytest.fixture
def chunk(rng):
    """Three unequal classes, unequal weights, a few columns."""
    n, d = 240, 4
    y = rng.choice([0, 1, 2], size=n, p=[0.5, 0.3, 0.2])
    X = rng.normal(size=(n, d)) + y[:, None]
    w = rng.uniform(0.2, 3.0, size=n)
    return X, y, w


def leverage(A):
    """Squared norms of the rows' coordinates in an orthonormal basis of A's column space."""
    return np.einsum("ij,jk,ik->i", A, np.linalg.pinv(A.T @ A), A)


def reference_unified(X, y, w, class_weight=None, reg_lambda=1.0, svm=False):
    """The unified sensitivity written out with leverage scores, one class at a time."""
    w = np.asarray(w, dtype=float)
    if class_weight:
        w = w * np.array([class_weight.get(v, 1.0) for v in y])
    A_all = np.hstack([X, np.ones((len(X), 1))]) * np.sqrt(w)[:, None]
    out = np.zeros(len(y))
    W_all = w.sum()
    for c in np.unique(y):
        m = y == c
        h = leverage(A_all[m])
        W, wc = w[m].sum(), w[m]
        if svm:
            Wo = W_all - W
            out[m] = (
                np.maximum(9 * wc / W, 2 * wc / Wo)
                + 13 * wc / (4 * W)
                + 125 * W_all / (4 * reg_lambda) * (h + wc / W_all)
            )
        else:
            out[m] = 32 / reg_lambda * (2 * wc / W + h) * W
    return out


# --- sensitivity_unified ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"reg_lambda": 4},
        {"class_weight": {0: 0.5, 2: 3.0}},
        {"use_for_svm_unified": True},
        {"use_for_svm_unified": True, "reg_lambda": 0.5, "class_weight": {1: 2.0}},
    ],
)
def test_unified_matches_leverage_reference(chunk, kwargs):
    X, y, w = chunk
    got = sensitivity_unified(X, y, w, **kwargs)
    want = reference_unified(
        X,
        y,
        w,
        class_weight=kwargs.get("class_weight"),
        reg_lambda=kwargs.get("reg_lambda", 1.0),
        svm=kwargs.get("use_for_svm_unified", False),
    )
    assert got.dtype == np.float64 and got.shape == (len(y),)
    np.testing.assert_allclose(got, want, rtol=1e-8)


def test_unified_unit_weights_same_as_none(chunk):
    X, y, _ = chunk
    ones = np.ones(len(y))
    np.testing.assert_allclose(sensitivity_unified(X, y), sensitivity_unified(X, y, ones), rtol=1e-10)
    # one differing weight scales the whole class
    w = ones.copy()
    w[np.flatnonzero(y == 1)[0]] = 2.0
    s1, s2 = sensitivity_unified(X, y, ones), sensitivity_unified(X, y, w)
    assert not np.allclose(s1[y == 1], s2[y == 1])
    np.testing.assert_allclose(s1[y != 1], s2[y != 1], rtol=1e-10)


def gram(record):
    return record["D"].T @ record["D"]


@pytest.mark.parametrize("dtype", [None, "float64"])
def test_dense_and_csr_agree(chunk, dtype):
    X, y, w = chunk
    X = X.copy()
    X[np.abs(X) < 0.8] = 0.0
    s_dense, info_dense = sensitivity_unified(X, y, w, return_info=True, dtype=dtype)
    s_csr, info_csr = sensitivity_unified(sparse.csr_matrix(X), y, w, return_info=True, dtype=dtype)
    np.testing.assert_allclose(s_csr, s_dense, rtol=1e-8)
    assert list(info_csr) == list(info_dense)
    for c in info_dense:
        np.testing.assert_allclose(gram(info_csr[c]), gram(info_dense[c]), rtol=1e-8, atol=1e-8)
        assert info_csr[c]["w_sum"] == pytest.approx(info_dense[c]["w_sum"])


@pytest.mark.parametrize("dtype", [None, "float64", "float32"])
@pytest.mark.parametrize("to_matrix", [np.asarray, sparse.csr_matrix])
def test_integer_rows_score_as_their_float_values(chunk, dtype, to_matrix):
    """Integer features are scored in floating point: the weight scaling is not truncated to integers."""
    X, y, w = chunk
    Xi = np.round(X * 3).astype(np.int64)
    s, info = sensitivity_unified(to_matrix(Xi), y, w, dtype=dtype, return_info=True)
    s_float, info_float = sensitivity_unified(Xi.astype(np.float64), y, w, dtype=dtype, return_info=True)
    np.testing.assert_allclose(s, s_float, rtol=1e-4 if dtype == "float32" else 1e-9)
    for c in info_float:
        assert np.issubdtype(info[c]["D"].dtype, np.floating)
        np.testing.assert_allclose(gram(info[c]), gram(info_float[c]), rtol=1e-4, atol=1e-3)


def test_estimation_records(chunk):
    X, y, w = chunk
    s, info = sensitivity_unified(X, y.astype(np.int64), w, return_info=True)
    assert np.array_equal(s, sensitivity_unified(X, y, w))
    assert list(info) == [0, 1, 2] and all(type(k) is int for k in info)
    d1 = X.shape[1] + 1
    for c, rec in info.items():
        assert list(rec) == ["D", "D_inv", "n_components", "w_sum"]
        k = rec["n_components"]
        assert rec["D"].shape == (k, d1) and rec["D_inv"].shape == (d1, k)
        assert rec["w_sum"] == pytest.approx(w[y == c].sum())
        A = np.hstack([X[y == c], np.ones((np.sum(y == c), 1))]) * np.sqrt(w[y == c])[:, None]
        np.testing.assert_allclose(gram(rec), A.T @ A, rtol=1e-8, atol=1e-8)
        # D_inv @ D projects onto the span of the kept right singular vectors
        P = rec["D_inv"] @ rec["D"]
        np.testing.assert_allclose(P @ P, P, atol=1e-8)
        # deterministic signs: the largest-magnitude entry of every basis vector is positive
        vt = rec["D"] / np.linalg.norm(rec["D"], axis=1, keepdims=True)
        assert np.all(vt[np.arange(k), np.argmax(np.abs(vt), axis=1)] > 0)


def test_string_labels_and_single_row_class(rng):
    X = rng.normal(size=(7, 2))
    y = np.array(["b", "a", "b", "a", "c", "b", "a"])
    s, info = sensitivity_unified(X, y, return_info=True)
    assert list(info) == ["a", "b", "c"] and all(type(k) is str for k in info)
    assert info["c"]["w_sum"] == 1.0 and info["c"]["n_components"] >= 1
    assert np.all(np.isfinite(s)) and np.all(s > 0)


def test_zero_rows():
    s, info = sensitivity_unified(np.empty((0, 3)), np.array([], dtype=int), return_info=True)
    assert s.dtype == np.float64 and s.shape == (0,) and info == {}
    assert sensitivity_unified(np.empty((0, 3)), np.array([]), w=np.array([])).shape == (0,)


@pytest.mark.parametrize("svm", [False, True])
def test_degenerate_classes_stay_finite(rng, svm):
    X = rng.normal(size=(30, 3))
    # a single class: no complement weight
    s = sensitivity_unified(X, np.zeros(30, dtype=int), use_for_svm_unified=svm)
    assert np.all(np.isfinite(s)) and np.all(s > 0)
    # a class of zero weight scores zero, the others are unaffected
    y = np.repeat([0, 1], 15)
    w = np.where(y == 1, 0.0, 1.0)
    s = sensitivity_unified(X, y, w, use_for_svm_unified=svm)
    assert np.all(np.isfinite(s))
    assert np.all(s[y == 1] == 0) and np.all(s[y == 0] > 0)


@pytest.mark.parametrize("to_matrix", [np.asarray, sparse.csr_matrix])
def test_float32_overflow_retried_in_float64(rng, to_matrix):
    """A class whose scaled rows overflow float32 is decomposed again in float64, and so is every later one."""
    X = rng.normal(size=(60, 3))
    y = np.repeat([0, 1, 2], 20)
    w = np.ones(60)
    X[y == 1] *= 1e30
    w[y == 1] = 1e20  # sqrt(w) * x overflows float32, not float64
    with np.errstate(over="ignore"):
        s, info = sensitivity_unified(to_matrix(X), y, w, dtype="float32", return_info=True)
    s64 = sensitivity_unified(X, y, w, dtype="float64")
    assert np.all(np.isfinite(s))
    np.testing.assert_allclose(s, s64, rtol=1e-3)
    assert [info[c]["D"].dtype for c in (0, 1, 2)] == [np.float32, np.float64, np.float64]


def test_non_finite_input_still_fails(rng):
    X = rng.normal(size=(10, 2))
    X[3, 1] = np.nan
    with pytest.raises(ValueError, match="array must not contain infs or NaNs"):
        sensitivity_unified(X, np.zeros(10, dtype=int))


def test_dtype_conversion(chunk):
    X, y, w = chunk
    s32, info32 = sensitivity_unified(X.astype(np.float32), y, w, dtype="float32", return_info=True)
    assert s32.dtype == np.float64 and info32[0]["D"].dtype == np.float32
    np.testing.assert_allclose(s32, sensitivity_unified(X, y, w), rtol=1e-3)
    # without a dtype a float32 chunk is computed in float64
    _, info = sensitivity_unified(X.astype(np.float32), y, w, return_info=True)
    assert info[0]["D"].dtype == np.float64


@pytest.mark.parametrize(
    "func, kwargs, name, expected",
    [
        (sensitivity_unified, {"solver": None}, "solver", "str"),
        (sensitivity_unified, {"dtype": np.float32}, "dtype", "str"),
        (sensitivity_lgqda, {"svd_function": None}, "svd_function", "str"),
        (sensitivity_lgqda, {"dtype": None}, "dtype", "str"),
    ],
)
def test_argument_types(chunk, func, kwargs, name, expected):
    X, y, _ = chunk
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected}, got"):
        func(X, y, **kwargs)


def test_zero_reg_lambda(chunk):
    X, y, _ = chunk
    with pytest.raises(ZeroDivisionError):
        sensitivity_unified(X, y, reg_lambda=0)
    with pytest.raises(ZeroDivisionError):
        _unified_norm_lg(np.ones((2, 2)), np.ones(2), 2.0, reg_lambda=0.0)


# --- estimate_unified -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs", [{}, {"class_weight": {1: 4.0}}, {"reg_lambda": 3.0}])
def test_estimate_reproduces_own_rows(chunk, kwargs):
    X, y, w = chunk
    s, info = sensitivity_unified(X, y, w, return_info=True, **kwargs)
    w_used = w * np.array([kwargs.get("class_weight", {}).get(v, 1.0) for v in y])
    est = estimate_unified(X, y, d_dict=info, w=w_used, reg_lambda=kwargs.get("reg_lambda", 1.0))
    np.testing.assert_allclose(est, s, rtol=1e-9)
    # the records without "D", as the sensitivity estimator keeps them, give the same estimates
    stripped = {c: {k: v for k, v in rec.items() if k != "D"} for c, rec in info.items()}
    np.testing.assert_array_equal(
        estimate_unified(X, y, stripped, w=w_used, reg_lambda=kwargs.get("reg_lambda", 1.0)), est
    )


def test_estimate_dtypes(chunk):
    X, y, w = chunk
    _, info = sensitivity_unified(X, y, w, return_info=True)
    est64 = estimate_unified(X, y, info)
    est32 = estimate_unified(X.astype(np.float32), y, info)
    assert est32.dtype == np.float32
    np.testing.assert_allclose(est32, est64, rtol=1e-4)
    # integer rows are estimated in floating point, not truncated
    Xi = np.round(X * 3).astype(np.int64)
    est_int = estimate_unified(Xi, y, info, w=w)
    assert est_int.dtype == np.float64
    np.testing.assert_allclose(est_int, estimate_unified(Xi.astype(float), y, info, w=w), rtol=1e-12)


def test_estimate_label_lookup(chunk):
    X, y, w = chunk
    _, info = sensitivity_unified(X, y, w, return_info=True)
    names = np.array(["x", "y", "z"])[y]
    _, info_str = sensitivity_unified(X, names, w, return_info=True)
    np.testing.assert_allclose(estimate_unified(X, names, info_str), estimate_unified(X, y.astype(np.int64), info))
    with pytest.raises(KeyError):
        estimate_unified(X, y + 1, info)
    with pytest.raises(TypeError, match=r"Argument 'd_dict' has incorrect type \(expected dict, got OrderedDict\)"):
        estimate_unified(X, y, OrderedDict(info))
    empty = estimate_unified(np.empty((0, X.shape[1]), dtype=np.float32), np.array([], dtype=int), info)
    assert empty.shape == (0,) and empty.dtype == np.float32


def test_estimate_one_matches_matrix_form(chunk):
    X, y, w = chunk
    _, info = sensitivity_unified(X, y, w, return_info=True)
    many = estimate_unified(X[:5], y[:5], info, w=w[:5], reg_lambda=2.0)
    for i in range(5):
        one = estimate_unified_one(X[i], y[i], info, w=w[i], reg_lambda=2.0)
        assert type(one) is float and one == pytest.approx(many[i], rel=1e-10)
    assert estimate_unified_one(X[0], y[0], info) == estimate_unified_one(X[0], y[0], info, w=1)


# --- union_unified --------------------------------------------------------------------------------------------


def test_union_of_splits_equals_whole_chunk(chunk):
    X, y, w = chunk
    _, whole = sensitivity_unified(X, y, w, return_info=True)
    parts = [
        sensitivity_unified(X[s], y[s], w[s], return_info=True)[1]
        for s in (slice(0, 80), slice(80, 170), slice(170, None))
    ]
    snapshot = [{c: {k: np.copy(v) for k, v in rec.items()} for c, rec in p.items()} for p in parts]
    merged = union_unified(parts)
    assert set(merged) == set(whole)
    for c in whole:
        assert list(merged[c]) == ["D", "D_inv", "n_components", "w_sum"]
        np.testing.assert_allclose(gram(merged[c]), gram(whole[c]), rtol=1e-8, atol=1e-8)
        assert merged[c]["w_sum"] == pytest.approx(whole[c]["w_sum"])
        assert merged[c]["n_components"] == whole[c]["n_components"]
    np.testing.assert_allclose(estimate_unified(X, y, merged, w=w), estimate_unified(X, y, whole, w=w), rtol=1e-8)
    # the inputs are only read
    for p, snap in zip(parts, snapshot):
        for c in p:
            for k in snap[c]:
                np.testing.assert_array_equal(p[c][k], snap[c][k])


def test_union_of_one_keeps_the_gram_matrix(chunk):
    X, y, w = chunk
    _, info = sensitivity_unified(X, y, w, return_info=True)
    merged = union_unified([info])
    for c in info:
        np.testing.assert_allclose(gram(merged[c]), gram(info[c]), rtol=1e-8, atol=1e-8)
        assert merged[c]["n_components"] == info[c]["n_components"]
        assert merged[c]["D"] is not info[c]["D"]


def test_union_class_held_by_some_inputs(rng):
    X = rng.normal(size=(40, 3))
    _, a = sensitivity_unified(X[:20], np.repeat([0, 1], 10), return_info=True)
    _, b = sensitivity_unified(X[20:], np.repeat([1, 2], 10), return_info=True)
    b[1]["n_components"] = 2
    b[1]["D"] = b[1]["D"][:2]
    merged = union_unified([a, b])
    assert set(merged) == {0, 1, 2}
    assert merged[0]["w_sum"] == 10 and merged[2]["w_sum"] == 10 and merged[1]["w_sum"] == 20
    np.testing.assert_allclose(gram(merged[0]), gram(a[0]), atol=1e-10)
    assert merged[1]["n_components"] == 2 and merged[1]["D"].shape == (2, 4) and merged[1]["D_inv"].shape == (4, 2)


def test_union_errors(chunk):
    X, y, w = chunk
    _, info = sensitivity_unified(X, y, w, return_info=True)
    with pytest.raises(ValueError, match=r"^No coresets available for union\.$"):
        union_unified([])
    with pytest.raises(TypeError, match=r"Argument 'c_dicts' has incorrect type \(expected list, got tuple\)"):
        union_unified((info,))


@pytest.mark.parametrize("value, got", [(None, "NoneType"), ({0: {}}, "dict")])
def test_union_refuses_what_is_not_a_list(value, got):
    with pytest.raises(TypeError) as err:
        union_unified(value)
    assert str(err.value) == f"Argument 'c_dicts' has incorrect type (expected list, got {got})"


# --- forwarding functions -------------------------------------------------------------------------------------


def test_lightweight_ignores_labels(chunk):
    X, y, w = chunk
    np.testing.assert_array_equal(sensitivity_lg_lightweight(X, y, w), sensitivity_lg_lightweight(X, w=w))
    s, info = sensitivity_lg_lightweight(X, w=w, return_info=True)
    assert set(info) == {"mu", "w_sum", "di_sum"} and s.shape == (len(X),)
    with pytest.raises(TypeError, match=r"Argument 'dtype' has incorrect type \(expected str, got type\)"):
        sensitivity_lg_lightweight(X, dtype=float)


def test_lgqda_forwards(chunk):
    X, y, w = chunk
    s = sensitivity_lgqda(X, y, w)
    assert s.shape == (len(y),) and np.all(s >= 0) and np.any(s > 0)


# --- CoresetLG / CoresetDTC -----------------------------------------------------------------------------------

CLASSES = [CoresetLG, CoresetDTC]


@pytest.mark.parametrize("cls", CLASSES)
def test_defaults(cls):
    c = cls()
    assert c.algorithm == "unified" and not c.enable_estimation
    assert c.estimation_params_ is None and c.sensitivity_kwargs == {}
    assert c._coreset_type == "classification" and c._possible_unions == ["unified"]
    assert cls(reg_lambda=2).sensitivity_kwargs is not cls(reg_lambda=2).sensitivity_kwargs


@pytest.mark.parametrize(
    "cls, kwargs, exc, message",
    [
        (
            CoresetLG,
            {"algorithm": "svd"},
            ValueError,
            "Sensitivity must be in ['unified', 'qda', 'lightweight', 'lightweight_per_feature']",
        ),
        (
            CoresetLG,
            {"algorithm": "qda", "enable_estimation": True},
            ValueError,
            "For estimation, `algorithm` must be one of ['unified', 'lightweight', 'lightweight_per_feature'], found "
            "qda",
        ),
        (
            CoresetDTC,
            {"algorithm": "qda"},
            ValueError,
            "Sensitivity must be in ['unified', 'lightweight', 'lightweight_per_feature']",
        ),
        (
            CoresetLG,
            {"algorithm": None},
            TypeError,
            "Argument 'algorithm' has incorrect type (expected str, got NoneType)",
        ),
        (
            CoresetDTC,
            {"algorithm": b"unified"},
            TypeError,
            "Argument 'algorithm' has incorrect type (expected str, got bytes)",
        ),
    ],
)
def test_constructor_validation(cls, kwargs, exc, message):
    with pytest.raises(exc) as err:
        cls(**kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize("cls", CLASSES)
def test_constructor_keyword_only(cls):
    with pytest.raises(TypeError):
        cls("unified")


@pytest.mark.parametrize("cls", CLASSES)
def test_keywords_reach_the_function(chunk, cls):
    X, y, w = chunk
    base = cls().sensitivity(X, y, w)
    c = cls(reg_lambda=4.0, class_weight={0: 2.0})
    got = c.sensitivity(X, y, w)
    np.testing.assert_allclose(got, sensitivity_unified(X, y, w, reg_lambda=4.0, class_weight={0: 2.0}))
    assert not np.allclose(got, base)
    assert c.sensitivity_kwargs == {"reg_lambda": 4.0, "class_weight": {0: 2.0}}  # calls never write into it


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("algorithm, per_feature", [("lightweight", False), ("lightweight_per_feature", True)])
def test_lightweight_algorithms(chunk, cls, algorithm, per_feature):
    X, y, w = chunk
    c = cls(algorithm=algorithm, enable_estimation=True, class_weight={0: 3.0})
    s = c.sensitivity(X, y, w)
    want, info = sensitivity_lg_lightweight(X, w=w, per_feature=per_feature, return_info=True)
    np.testing.assert_array_equal(s, want)
    assert c.sensitivity_kwargs == {"class_weight": {0: 3.0}}  # calls never write into it
    assert c._estimation_algorithm_used == algorithm and set(c.estimation_params_) == {"mu", "w_sum", "di_sum"}
    # the estimate follows the algorithm, whatever the keywords say
    c.sensitivity_kwargs["per_feature"] = not per_feature
    np.testing.assert_allclose(c.sensitivity(X, y, w, estimate=True), s, rtol=1e-6)


@pytest.mark.parametrize("cls", CLASSES)
def test_estimation_road(chunk, cls):
    X, y, w = chunk
    c = cls(enable_estimation=True)
    s = c.sensitivity(X, y, w)
    assert isinstance(s, np.ndarray) and c._estimation_algorithm_used == "unified"
    assert set(c.estimation_params_) == {0, 1, 2}
    kept = c.estimation_params_
    np.testing.assert_allclose(c.sensitivity(X, y, w, estimate=True), s, rtol=1e-9)
    assert c.estimation_params_ is kept
    off = cls()
    off.sensitivity(X, y, w)
    assert off.estimation_params_ is None and off.sensitivity_kwargs == {}
    with pytest.raises(ValueError, match="Estimation is not enabled"):
        off.sensitivity(X, y, w, estimate=True)


@pytest.mark.parametrize("cls", CLASSES)
def test_compute_sensitivities(chunk, cls, monkeypatch):
    X, y, w = chunk
    c = cls()
    assert c.compute_sensitivities(X, y, w) is c
    np.testing.assert_array_equal(c.sensitivities, sensitivity_unified(X, y, w))

    def fail(*args, **kwargs):
        raise AssertionError("no sensitivity for zero rows")

    monkeypatch.setattr(c, "sensitivity", fail)
    assert c.compute_sensitivities(np.empty((0, 4)), np.array([])) is c
    assert c.sensitivities.shape == (0,)


@pytest.mark.parametrize("cls", CLASSES)
def test_union_then_estimate(chunk, cls):
    X, y, w = chunk
    a = cls(enable_estimation=True).compute_sensitivities(X[:120], y[:120], w[:120])
    b = cls(enable_estimation=True).compute_sensitivities(X[120:], y[120:], w[120:])
    whole = cls(enable_estimation=True).compute_sensitivities(X, y, w)
    target = cls()
    assert target.union([a, b]) is target
    assert target.enable_estimation is True and target._estimation_algorithm_used == "unified"
    assert target.sensitivities is None
    np.testing.assert_allclose(target.sensitivity(X, y, w, estimate=True), whole.sensitivities, rtol=1e-8)


@pytest.mark.parametrize("cls", CLASSES)
def test_union_errors_leave_coreset_unchanged(chunk, cls):
    X, y, w = chunk
    a = cls(enable_estimation=True).compute_sensitivities(X, y, w)
    lw = cls(algorithm="lightweight", enable_estimation=True).compute_sensitivities(X, y, w)
    target = cls()
    with pytest.raises(ValueError, match="^All provided coresets must have been prepared with the same sensitivity"):
        target.union([a, lw])
    with pytest.raises(ValueError, match=r"^No coresets available for union\.$"):
        target.union([])
    for not_a_list, got in (((a,), "tuple"), (None, "NoneType")):
        with pytest.raises(TypeError) as err:
            target.union(not_a_list)
        assert str(err.value) == f"Argument 'coresets' has incorrect type (expected list, got {got})"
    assert target.estimation_params_ is None and not target.enable_estimation
    with pytest.raises(NotImplementedError, match="^union for lightweight does not exist yet$"):
        lw.union([])


@pytest.mark.parametrize("labels", [np.array([3, 7]), np.array(["no", "yes"]), np.array([-1.5, 2.25])])
def test_label_types_survive_dictionary_round_trip(rng, labels):
    X = rng.normal(size=(80, 3))
    y = labels[rng.integers(0, 2, 80)]
    c = CoresetLG(enable_estimation=True, random_state=3).compute_sensitivities(X, y)
    state = json.loads(json.dumps(c.to_dict(to_list=True)))
    restored = CoresetLG(enable_estimation=True)
    restored.set_state(state)
    assert list(restored.estimation_params_) == labels.tolist()
    assert [type(k) for k in restored.estimation_params_] == [type(k) for k in labels.tolist()]
    np.testing.assert_allclose(restored.sensitivity(X, y, estimate=True), c.sensitivities, rtol=1e-9)


# --------------------------------------------------------------------------- pilot-model scores of two classes


def _logistic_table(rng, n=6000, d=4, far_share=0.0, rare=None):
    """Rows with logistic labels; ``far_share`` of them pushed 40 times further out (the model predicts them
    surely), or, with ``rare``, labels cut so that about that share is positive."""
    X = rng.normal(size=(n, d))
    far = rng.random(n) < far_share
    X[far] *= 40
    score = X @ np.linspace(1.0, -0.5, d)
    if rare is not None:
        score = score - np.quantile(score, 1 - rare) - 2
    y = (rng.random(n) < 1 / (1 + np.exp(-score))).astype(int)
    return X, y, far


def _sample_gradient_error(X, y):
    """A function of a weighted sample ``(idx, w)``: how far its gradient at the full (almost unpenalised) fit is
    from the full one, in the metric of the full Hessian; about twice the excess loss of a model fitted on it."""
    from sklearn.linear_model import LogisticRegression

    model = LogisticRegression(C=1e6, max_iter=1000).fit(X, y)
    A = np.hstack([X, np.ones((len(y), 1))])
    p = model.predict_proba(X)[:, 1]
    G = (y - p)[:, None] * A
    H = (A * (p * (1 - p))[:, None]).T @ A

    def error(idx, w):
        g = w @ G[idx] - G.sum(0)
        return float(g @ np.linalg.solve(H, g))

    return error


def test_pilot_spends_the_draws_on_the_rows_the_model_learns_from(rng):
    # 1 % of the rows lie far out and are predicted surely: they carry almost no information about the model,
    # yet the leverage of the unified sensitivity gives them most of the sample
    X, y, far = _logistic_table(rng, far_share=0.01)
    unified_only = CoresetLG(random_state=0)
    unified_only._pilot = False
    unified_only.compute_sensitivities(X, y)
    mixed = CoresetLG(random_state=0).compute_sensitivities(X, y)
    assert unified_only.sensitivities[far].sum() / unified_only.sensitivities.sum() > 0.5
    assert mixed.sensitivities[far].sum() / mixed.sensitivities.sum() < 0.25
    error = _sample_gradient_error(X, y)
    errors = {"unified": [], "pilot": []}
    # the errors are heavy-tailed (a few seeds 5x the median): over 20 seeds their mean ratio ranged 0.48-0.94
    # from table to table, over 200-300 seeds 0.59-0.75
    for seed in range(60):
        for name, c in (("unified", unified_only), ("pilot", mixed)):
            errors[name].append(error(*c.sample(coreset_size=300, random_state=seed)))
    assert np.mean(errors["pilot"]) < 0.75 * np.mean(errors["unified"])


def _heaviest_over_class_share(y, idx, w):
    """The largest drawn weight of each class over its rows per draw (n_j / m_j), the largest over the classes."""
    return max(w[y[idx] == j].max() * (y[idx] == j).sum() / (y == j).sum() for j in np.unique(y[idx]))


@pytest.mark.parametrize("share", [None, 0.1])
def test_pilot_draws_keep_a_fifth_by_weight_so_no_row_weighs_more_than_five_rows_share(rng, monkeypatch, share):
    # heavy-tailed rows: the pilot predicts most far rows surely, so their misfits, and their draws by misfit, are
    # near zero; only the share drawn by weight bounds what such a row weighs when it is drawn
    n = 6000
    X = rng.standard_t(2, (n, 4))
    y = (rng.random(n) < 1 / (1 + np.exp(-X @ np.array([1.5, -1.0, 0.5, 0.8])))).astype(int)
    if share is not None:  # the share the pilot's draws had before: a drawn row weighed up to ten rows' share
        monkeypatch.setattr(CoresetLG, "_pilot_uniform_share", share)
    c = CoresetLG(random_state=0).compute_sensitivities(X, y)
    heaviest = max(_heaviest_over_class_share(y, *c.sample(coreset_size=300, random_state=s)) for s in range(5))
    if share is None:
        assert heaviest <= 5 * (1 + 1e-9)
    else:
        assert heaviest > 5
    # the estimation road keeps the share every coreset mixes in
    assert CoresetLG(enable_estimation=True)._uniform_share == 0.1


@pytest.mark.parametrize("sum_to_previous", [False, True])
def test_rare_class_gets_more_than_its_share_and_stays_unbiased(rng, sum_to_previous):
    X, y, _ = _logistic_table(rng, n=4000, rare=0.02)
    c = CoresetLG(random_state=0).compute_sensitivities(X, y)
    idx, w = c.sample(coreset_size=200)
    assert len(idx) == 200
    assert c.sample_info_["class_size"][1] > 4 * 0.02 * 200
    # Horvitz-Thompson: the weighted loss of any model, and each class's weight, are unbiased
    beta = np.array([0.5, -0.2, 0.1, 0.3])
    eta = X @ beta - 1
    loss = np.logaddexp(0, eta) - y * eta
    estimates, positives = [], []
    for seed in range(300):
        idx, w = c.sample(coreset_size=200, random_state=seed, sum_to_previous=sum_to_previous)
        estimates.append(w @ loss[idx])
        positives.append(w[y[idx] == 1].sum())
    if sum_to_previous:  # calibrated: each class's weights add up to its own weight exactly
        np.testing.assert_allclose(positives, (y == 1).sum(), rtol=1e-8)
    for values, truth in ((estimates, loss.sum()), (positives, (y == 1).sum())):
        assert abs(np.mean(values) - truth) <= 4 * np.std(values) / np.sqrt(len(values)) + 1e-8 * truth


@pytest.mark.parametrize("case", ["one class", "three classes", "sparse", "estimation", "zero weight class"])
def test_pilot_steps_aside_where_it_does_not_apply(rng, case):
    X, y, _ = _logistic_table(rng, n=300)
    w = rng.uniform(0.5, 2.0, 300)
    kwargs = {}
    if case == "one class":
        y = np.zeros(300, dtype=int)
    elif case == "three classes":
        y = y + (X[:, 0] > 1)
    elif case == "sparse":
        X = sparse.csr_matrix(np.where(np.abs(X) > 1, X, 0))
    elif case == "estimation":
        kwargs["enable_estimation"] = True
    else:
        w[y == 1] = 0
    if case not in ("sparse", "estimation"):
        assert sensitivity_pilot(X, y, w) is None
    c = CoresetLG(**kwargs).compute_sensitivities(X, y, w)
    np.testing.assert_allclose(c.sensitivities, sensitivity_unified(X, y, w), rtol=1e-12)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
@pytest.mark.parametrize("class_weight", [None, {1: 2.0}])
def test_pilot_steps_aside_for_a_weight_not_finite(rng, bad, class_weight):
    X, y, _ = _logistic_table(rng, n=3000)
    w = rng.uniform(0.5, 2.0, 3000)
    w[[7, 1500]] = bad
    assert sensitivity_pilot(X, y, w, class_weight=class_weight) is None


@pytest.mark.parametrize("kwargs", [{}, {"class_weight": {1: 3.0}, "reg_lambda": 2.0}])
def test_pilot_scores_keep_the_scale_of_the_unified_ones(rng, kwargs):
    # cleaning candidates of many leaves are ranked together: a leaf scored by the pilot and a leaf that fell back
    # to the unified sensitivity (one class, say) must speak in the same units
    X, y, _ = _logistic_table(rng, n=2000)
    w = rng.uniform(0.5, 2.0, 2000)
    pilot = CoresetLG(**kwargs).compute_sensitivities(X, y, w).sensitivities
    unified = sensitivity_unified(X, y, w, **kwargs)
    assert pilot.sum() == pytest.approx(unified.sum(), rel=1e-9)
    assert not np.allclose(pilot, unified)


def test_pilot_scores_do_not_depend_on_the_units(rng):
    X, y, _ = _logistic_table(rng, n=3000)
    w = rng.uniform(0.5, 2.0, 3000)
    units = 10.0 ** np.array([-3, 0, 2, 5])
    shift = np.array([0.0, 1e3, -5.0, 0.0])
    a = sensitivity_pilot(X, y, w)
    b = sensitivity_pilot(X * units + shift, np.where(y == 1, "yes", "no"), w)
    np.testing.assert_allclose(a, b, rtol=1e-6)


@pytest.mark.parametrize("separable", [False, True])
def test_pilot_fit_is_the_penalised_logistic_fit(rng, separable):
    from sklearn.linear_model import LogisticRegression

    from veltrane.core.coreset._lg_kernels import _fit_pilot

    X, y, _ = _logistic_table(rng, n=500)
    if separable:
        y = (X[:, 0] > 0.3).astype(int)
    pw = rng.uniform(0.5, 1.5, 500)
    Z = np.hstack([X, np.ones((500, 1))])
    beta, H = _fit_pilot(Z, y.astype(float), pw, 2.0, 25)
    ref = LogisticRegression(C=0.5, tol=1e-10, max_iter=10000).fit(X, y, sample_weight=pw)
    np.testing.assert_allclose(beta, np.r_[ref.coef_.ravel(), ref.intercept_], atol=1e-4)
    assert np.all(np.linalg.eigvalsh(H) > 0)


def _numpy_pilot_pass(X, w, codes, B, c):
    """The pilot's pass over the rows written with numpy products: the map, the sigmoid, the two scores."""
    d = X.shape[1]
    T = np.asarray(X, dtype=np.float64) @ B + c
    q2 = np.einsum("ij,ij->i", T[:, : d + 1], T[:, : d + 1])
    p = 1 / (1 + np.exp(-T[:, d + 1]))
    misfit = w * np.abs(codes - p) * np.sqrt(q2)
    leverage = w * q2
    return misfit, leverage, np.array([misfit.sum(), leverage.sum()])


@pytest.mark.parametrize(
    "n, d, dtype, order, weighted, constant",
    [
        (300, 20, np.float64, "C", True, True),
        (300, 20, np.float32, "C", True, True),
        (257, 5, np.float64, "F", False, True),
        (257, 5, np.float32, "F", True, False),
        (129, 1, np.float64, "C", True, True),
        (7, 0, np.float64, "C", True, True),
        (1, 3, np.float64, "strided", True, True),
        (500, 3, np.int64, "C", True, True),
        (264, 13, np.float64, "C", True, True),  # a last block of eight rows at the array's end
        (264, 13, np.float64, "row view", False, True),  # rows of contiguous values further apart than a row
    ],
)
def test_pilot_pass_gives_the_numpy_scores(rng, n, d, dtype, order, weighted, constant):
    from veltrane.core.coreset._lg_kernels import _pilot_pass

    X = rng.normal(scale=3.0, size=(n, 2 * d if order in ("strided", "row view") else d))
    X = (X * 10 if dtype == np.int64 else X).astype(dtype)
    X = X[:, ::2] if order == "strided" else X[:, :d] if order == "row view" else np.asarray(X, order=order)
    codes = rng.integers(0, 2, size=n)
    w = rng.uniform(0.0, 3.0, size=n) if weighted else np.ones(n)
    M = np.triu(rng.normal(size=(d + 1, d + 1))) + 3 * np.eye(d + 1)  # the coordinates' map is upper triangular
    B = np.hstack([M[:d], rng.normal(size=(d, 1))])
    c = np.concatenate([M[d], [0.7]]) if constant else np.zeros(d + 2)
    got = _pilot_pass(X, w, codes, B, c)
    want = _numpy_pilot_pass(X, w, codes, B, c)
    for g, e in zip(got, want):
        np.testing.assert_allclose(g, e, rtol=1e-11, atol=1e-13 * np.abs(e).max())


@pytest.mark.parametrize("thin, values, doubled", [(40, 20, 0), (40, 20, 30), (60, 60, 0), (3, 3, 0)])
def test_pilot_pass_of_thin_columns_gives_the_numpy_scores(rng, thin, values, doubled):
    # the thin columns first (one-hot values, a few rows holding two of a column, some rows none), then numbers far
    # from zero: their squares are read off the Gram matrix of the map's thin rows, the rest formed as before
    from veltrane.core.coreset._lg_kernels import _pilot_pass

    n, nd = 400, 4
    codes = rng.integers(0, values + 1, size=(n, thin // values))  # code `values`: no value in the column
    cols = (codes + values * np.arange(thin // values))[codes < values]
    rows = np.nonzero(codes < values)[0]
    one_hot = np.zeros((n, thin))
    one_hot[rows, cols] = 1.0
    one_hot[rng.choice(n, doubled, replace=False), rng.integers(0, thin, size=doubled)] = 1.0
    sd, mu = np.r_[np.ones(thin), 1.0, 250.0, 0.01, 3.0], np.r_[np.zeros(thin), 0.0, 1e4, -3.0, 50.0]
    X = np.hstack([one_hot, rng.normal(size=(n, nd)) * sd[thin:] + mu[thin:]])
    d = X.shape[1]
    # the map of a fit of standardised columns, the standardisation folded in: large offsets cancel in c + x B
    A = np.hstack([np.triu(rng.normal(size=(d + 1, d + 1))) + 3 * np.eye(d + 1), rng.normal(size=(d + 1, 1))])
    B = A[:d] / sd[:, None]
    c = A[d] - (mu / sd) @ A[:d]
    w = rng.uniform(0.0, 3.0, size=n)
    y = rng.integers(0, 2, size=n)
    want = _numpy_pilot_pass(X, w, y, B, c)
    S = sparse.csr_matrix(X)
    for got in (_pilot_pass(S, w, y, B, c, thin=thin), _pilot_pass(S, w, y, B, c)):
        for g, e in zip(got, want):
            np.testing.assert_allclose(g, e, rtol=1e-10, atol=1e-13 * np.abs(e).max())


@pytest.mark.parametrize("code", [0, 1])
def test_pilot_pass_misfit_holds_for_predictors_across_the_double_range(code):
    """The probability of the other class, 1 / (1 + e^z), is numpy's wherever e^z is a double, 0 where it overflows
    (beyond 709.78, so far as it matters: below 1.3e-308 before), and NaN for a NaN predictor."""
    from veltrane.core.coreset._lg_kernels import _pilot_pass

    eta = np.r_[
        np.linspace(-800.0, 800.0, 4001),
        -745.2,
        -708.4,
        -708.0,
        708.9,
        709.0,
        709.1,
        709.78,
        1e300,
        -1e300,
        np.nan,
        -0.0,
        1e-300,
    ]
    X = eta[:, None]
    codes = np.full(eta.size, code)
    B = np.array([[0.0, 0.0, 1.0]])  # the two coordinates take nothing of the row, the predictor its value
    c = np.array([2.0, 0.0, 0.0])  # q = 4 for every row
    misfit, leverage, _ = _pilot_pass(X, np.ones(eta.size), codes, B, c)
    z = eta if code else -eta
    with np.errstate(over="ignore", invalid="ignore"):
        want = 2.0 / (1.0 + np.exp(z))
    np.testing.assert_allclose(misfit, want, rtol=1e-14, atol=1.3e-308 * 2)
    assert np.isnan(misfit[-3]) and not np.isnan(np.delete(misfit, -3)).any()
    np.testing.assert_array_equal(np.delete(leverage, -3), 4.0)  # a NaN cell leaves its leverage NaN too


def test_pilot_pass_reads_no_coefficient_below_the_triangle(rng):
    from veltrane.core.coreset._lg_kernels import _pilot_pass

    X = rng.normal(size=(50, 4))
    codes, w = rng.integers(0, 2, 50), np.ones(50)
    B = np.hstack([np.triu(rng.normal(size=(4, 5))), rng.normal(size=(4, 1))])
    c = rng.normal(size=6)
    dirty = B.copy()
    dirty[:, :5][np.tril_indices(4, -1)] = np.nan
    np.testing.assert_array_equal(_pilot_pass(X, w, codes, dirty, c)[0], _pilot_pass(X, w, codes, B, c)[0])


def _numpy_pilot_scores(X, y, w, class_weight):
    """The pilot's scores composed of numpy steps around its fit: the inverse Cholesky factor of its Hessian, the
    standardisation folded into the map, the pass over the dense rows and the mix of misfit and leverage."""
    from scipy.linalg import solve_triangular

    codes, w, beta, H, mu, sd = pilot_model(X, y, w, class_weight=class_weight)
    d = len(mu)
    M = solve_triangular(np.linalg.cholesky(H), np.eye(d + 1), lower=True).T
    A = np.hstack([M[:d], beta[:d, None]])
    B = A / sd[:, None]
    c = np.concatenate([M[d], beta[d:]]) - (mu / sd) @ A
    dense = X.toarray() if sparse.issparse(X) else X
    misfit, leverage, totals = _numpy_pilot_pass(dense, w, codes, B, c)
    return (0.85 * w.sum() / totals[0]) * misfit + (0.15 * w.sum() / totals[1]) * leverage


@pytest.mark.parametrize("form", ["float64 C", "float32 F", "one-hot CSR"])
def test_pilot_scores_are_those_of_the_numpy_steps(rng, form):
    # the draw, the fit, the factor, the map and the pass run in one compiled call: the same scores as numpy's
    # steps around the same fit; rows of one-hot columns put their columns in another order, which changes nothing
    if form == "one-hot CSR":
        X, y = _one_hot_table(rng, n=3000)
        X = sparse.csr_matrix(X)
    else:
        X, y, _ = _logistic_table(rng, n=3000, far_share=0.01)
        X = np.asarray(X.astype(np.float32 if form == "float32 F" else np.float64), order=form[-1])
    w = rng.uniform(0.5, 2.0, 3000)
    got = sensitivity_pilot(X, y, w, class_weight={1: 2.0}, read_sparse=True)
    np.testing.assert_allclose(got, _numpy_pilot_scores(X, y, w, {1: 2.0}), rtol=1e-9)
    assert got.sum() == pytest.approx(w[y == 0].sum() + 2 * w[y == 1].sum(), rel=1e-12)
    np.testing.assert_allclose(
        sensitivity_pilot(X, y, w, class_weight={1: 2.0}, read_sparse=True, scale=3.0), 3 * got, rtol=1e-15
    )


def test_pilot_factors_its_wide_systems_as_the_loops_do(rng):
    # pilots of many coefficients are factored by LAPACK, others by the kernel's loops: the same scores either way
    from veltrane.core.coreset import _lg_kernels

    X, y = _one_hot_table(rng, n=3000)
    w = rng.uniform(0.5, 2.0, 3000)
    with_library = sensitivity_pilot(sparse.csr_matrix(X), y, w, read_sparse=True)
    previous = _lg_kernels._use_lapack(False)
    try:
        with_loops = sensitivity_pilot(sparse.csr_matrix(X), y, w, read_sparse=True)
    finally:
        _lg_kernels._use_lapack(previous)
    np.testing.assert_allclose(with_library, with_loops, rtol=1e-9)


def _text_columns_table(rng, n, values, columns, doubled=0):
    """``columns`` text columns of ``values`` values each (Zipf-like, the rarest seen a few times) one-hot encoded
    after numbers in far apart units, with logistic labels: the CSR rows and the labels. ``doubled``: that many rows
    of the first half hold a second value of every text column (as a column of several labels a cell does)."""
    p = 1.0 / np.arange(1, values + 1)
    codes = rng.choice(values, size=(n, columns), p=p / p.sum())
    num = rng.normal(size=(n, 3)) * [1.0, 250.0, 0.01] + [0.0, 1e4, -3.0]
    score = (num[:, 1] - 1e4) / 250.0 + (codes % 3 == 0).sum(axis=1) - 0.5 * (codes == 1).sum(axis=1)
    y = (rng.random(n) < 1 / (1 + np.exp(-score))).astype(int)
    rows = np.repeat(np.arange(n), columns)
    one_hot = sparse.csr_matrix(
        (np.ones(n * columns), (rows, (codes + values * np.arange(columns)).ravel())), shape=(n, values * columns)
    )
    if doubled:
        extra = rng.choice(n // 2, doubled, replace=False)
        second = (codes[extra] + 1 + rng.integers(0, values - 1, size=(doubled, columns))) % values
        one_hot = one_hot + sparse.csr_matrix(
            (np.ones(doubled * columns), (np.repeat(extra, columns), (second + values * np.arange(columns)).ravel())),
            shape=one_hot.shape,
        )
    return sparse.hstack([sparse.csr_matrix(num), one_hot], format="csr"), y


@pytest.mark.parametrize(
    "columns, lapack, doubled", [(2, True, 0), (2, False, 0), (3, True, 0), (2, True, 40), (2, False, 40)]
)
def test_pilot_of_many_one_hot_columns_is_the_fit_of_their_dense_form(rng, columns, lapack, doubled):
    # rows of text columns of many values: the Newton steps eliminate a text column's values (a diagonal block of
    # the Hessian in the columns' own units) and factor what is left, and the pass reads every row's quadratic form
    # off the blocks of the inverse; the fit, its Hessian and the scores are those of the same rows dense, whose
    # steps factor every column. Rows holding two values of a column, some of them outside the pilot's rows, reach
    # the inverse's block of the eliminated values off its diagonal. The eliminating fit takes at most four steps:
    # the dense form is held to as many.
    from veltrane.core.coreset import _lg_kernels

    X, y = _text_columns_table(rng, 6000, 80, columns, doubled)
    w = rng.uniform(0.5, 2.0, X.shape[0])
    previous = _lg_kernels._use_lapack(lapack)
    try:
        sparse_fit = pilot_model(X, y, w, pilot_size=3000)
        dense_fit = pilot_model(X.toarray(), y, w, pilot_size=3000, max_steps=4)
        sparse_scores = sensitivity_pilot(X, y, w, pilot_size=3000, read_sparse=True)
        dense_scores = sensitivity_pilot(X.toarray(), y, w, pilot_size=3000, max_steps=4)
    finally:
        _lg_kernels._use_lapack(previous)
    beta, H = sparse_fit[2], sparse_fit[3]
    np.testing.assert_allclose(beta, dense_fit[2], rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(H, dense_fit[3], rtol=1e-9, atol=1e-9 * np.abs(H).max())
    np.testing.assert_allclose(sparse_scores, dense_scores, rtol=1e-7)


@pytest.mark.parametrize("columns", [2, 3])
def test_pilot_that_eliminates_text_values_stops_after_four_steps(rng, columns):
    # the fit of rows of text columns of many values stops after four Newton steps however many are allowed (fewer
    # still count), where the same rows dense, factored whole, go on to the converged fit
    X, y = _text_columns_table(rng, 6000, 80, columns)
    w = rng.uniform(0.5, 2.0, X.shape[0])
    fits = {k: pilot_model(X, y, w, pilot_size=3000, max_steps=k)[2] for k in (3, 4, 25)}
    np.testing.assert_array_equal(fits[25], fits[4])
    assert np.abs(fits[3] - fits[4]).max() > 1e-6
    np.testing.assert_array_equal(
        sensitivity_pilot(X, y, w, pilot_size=3000, read_sparse=True),
        sensitivity_pilot(X, y, w, pilot_size=3000, read_sparse=True, max_steps=4),
    )
    dense = {k: pilot_model(X.toarray(), y, w, pilot_size=3000, max_steps=k)[2] for k in (4, 25)}
    np.testing.assert_allclose(dense[4], fits[4], rtol=1e-7, atol=1e-9)
    assert np.abs(dense[25] - dense[4]).max() > 1e-4


def test_pilot_scores_on_threads_side_by_side_are_those_of_one_call(rng):
    # every call draws from its own generator and holds nothing shared: chunks scored side by side on workers
    # score as they would one at a time
    from concurrent.futures import ThreadPoolExecutor

    tables = [_logistic_table(np.random.default_rng(seed), n=20000, far_share=0.01)[:2] for seed in range(4)]
    alone = [sensitivity_pilot(X, y) for X, y in tables]
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lambda table: sensitivity_pilot(*table), tables * 3))
    for i, scores in enumerate(together):
        np.testing.assert_array_equal(scores, alone[i % 4])


def test_pilot_scores_do_not_depend_on_what_the_thread_scored_before(rng):
    # a thread's pilots reuse their buffers and their generator from call to call: rows of another size and width,
    # wide one-hot rows, other seeds and a pilot that stepped aside in between leave the scores of a chunk as they were
    X, y, _ = _logistic_table(rng, n=20000, far_share=0.01)
    first = sensitivity_pilot(X, y)
    other_seed = sensitivity_pilot(X, y, seed=5)
    assert not np.array_equal(other_seed, first)
    np.testing.assert_array_equal(sensitivity_pilot(X, y, seed=np.int64(0)), first)
    small, small_y, _ = _logistic_table(rng, n=3000)
    sensitivity_pilot(np.hstack([small, small[:, :2] ** 2]), small_y)
    wide, wide_y = _text_columns_table(rng, 6000, 80, 2)
    sensitivity_pilot(wide, wide_y, read_sparse=True)
    assert sensitivity_pilot(X[:100], np.zeros(100, dtype=int)) is None
    np.testing.assert_array_equal(sensitivity_pilot(X, y), first)
    np.testing.assert_array_equal(sensitivity_pilot(X, y, seed=5), other_seed)
    np.testing.assert_array_equal(sensitivity_pilot(X[:5000], y[:5000]), sensitivity_pilot(X[:5000].copy(), y[:5000]))


def _numpy_pilot_draw(codes, w, size, seed=0):
    """The pilot's rows drawn by numpy: each class's rows of positive weight, up to size // 2 of them (more when the
    other class has fewer) by Generator.choice, class 0 first, weighted to stand for their class."""
    rng = np.random.default_rng(seed)
    cands = [np.flatnonzero((codes == c) & (w > 0)) for c in (0, 1)]
    if cands[0].size == 0 or cands[1].size == 0:
        return None
    picks = []
    for c in (0, 1):
        k = min(cands[c].size, max(size // 2, size - cands[1 - c].size))
        picks.append(np.sort(cands[c] if k == cands[c].size else rng.choice(cands[c], k, replace=False)))
    pw = np.concatenate([w[p] * (w[cands[c]].sum() / w[p].sum()) for c, p in enumerate(picks)])
    return np.concatenate(picks), pw * (pw.size / pw.sum()), np.repeat([0.0, 1.0], [p.size for p in picks])


@pytest.mark.parametrize(
    "n, case",
    [
        (3000, "mixed"),
        (3000, "zero weights"),
        (3000, "one class"),
        (3000, "rare class"),
        (60000, "mixed"),  # a population numpy shuffles the tail of rather than drawing by Floyd's algorithm
        (3000, "unit weights"),
        (100000, "unit weights"),
        (100000, "rare class"),
        (3001, "class in runs"),  # whole blocks of rows of one class, the last block short
        (13, "unit weights"),  # one block, short
        (13, "zero weights"),
        (100000, "few drawn"),  # a few ranks of a large class, put in order by sorting rather than by a bitmap
    ],
)
def test_pilot_rows_are_numpys_draw_of_each_class(rng, n, case):
    from veltrane.core.coreset._lg_kernels import _pilot_draw

    codes = rng.integers(0, 2, size=n)
    w = rng.uniform(0.5, 2.0, size=n)
    if case == "unit weights":
        w = None
    elif case == "class in runs":
        codes = (np.arange(n) // 700) % 2
    if case == "zero weights":
        w[rng.random(n) < 0.4] = 0.0
    elif case == "one class":
        codes[:] = 1
    elif case == "rare class":
        codes = (rng.random(n) < 0.02).astype(int)
    size = 20 if case == "few drawn" else 2000
    got = _pilot_draw(codes, w, size)
    want = _numpy_pilot_draw(codes, np.ones(n) if w is None else w, size)
    if want is None:
        assert got is None
        return
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_allclose(got[1], want[1], rtol=1e-12)
    np.testing.assert_array_equal(got[2], want[2])


def test_labels_coded_once_follow_the_labels_of_each_computation(rng):
    # the pilot's coding of the labels is kept with the rows; a later computation on the same array, changed in
    # place, or on other labels must keep its own labels, never the note of an earlier one
    X, y, _ = _logistic_table(rng, n=400)
    labels = np.where(y == 1, 7, 3)
    c = CoresetLG(random_state=0).compute_sensitivities(X, labels)
    np.testing.assert_array_equal(c.classes_, [3, 7])
    np.testing.assert_array_equal(c.y, labels)
    assert "_coded_labels" not in vars(c)
    c.sensitivity(X, labels)  # scored, not kept: the note of this call must not outlive it
    labels[:200] = 5  # the same array, other labels: three classes (the pilot does not apply)
    c.compute_sensitivities(X, labels)
    np.testing.assert_array_equal(c.classes_, [3, 5, 7])
    np.testing.assert_array_equal(c.y, labels)
    c.compute_sensitivities(X, y.astype(float))
    np.testing.assert_array_equal(c.classes_, [0.0, 1.0])
    np.testing.assert_array_equal(c.y_encoded, y)


@pytest.mark.parametrize(
    "index_dtype, dtype, empty_rows",
    [
        (np.int32, np.float64, False),
        (np.int64, np.float32, True),
    ],
)
def test_pilot_pass_of_csr_rows_gives_the_numpy_scores_of_their_dense_form(rng, index_dtype, dtype, empty_rows):
    from veltrane.core.coreset._lg_kernels import _pilot_pass

    n, d = 400, 9
    dense = np.where(rng.random((n, d)) < 0.3, rng.normal(scale=3.0, size=(n, d)), 0.0).astype(dtype)
    if empty_rows:
        dense[::7] = 0
    X = sparse.csr_matrix(dense)
    X.indices, X.indptr = X.indices.astype(index_dtype), X.indptr.astype(index_dtype)
    codes, w = rng.integers(0, 2, size=n), rng.uniform(0.0, 3.0, size=n)
    M = np.triu(rng.normal(size=(d + 1, d + 1))) + 3 * np.eye(d + 1)
    B = np.hstack([M[:d], rng.normal(size=(d, 1))])
    c = np.concatenate([M[d], [0.7]])
    dirty = B.copy()  # the coefficients below the coordinates' triangle are never read
    dirty[:, : d + 1][np.tril_indices(d, -1)] = np.nan
    got = _pilot_pass(X, w, codes, dirty, c)
    want = _numpy_pilot_pass(dense, w, codes, B, c)
    for g, e in zip(got, want):
        np.testing.assert_allclose(g, e, rtol=1e-11, atol=1e-13 * np.abs(e).max())


def _one_hot_table(rng, n=6000):
    """Two text columns one-hot encoded (Zipf-like frequencies: rare categories, one seen once) beside numbers in
    far apart units and offsets, with logistic labels; the dense matrix."""
    p = 1.0 / np.arange(1, 41)
    a = rng.choice(40, size=n, p=p / p.sum())
    a[0] = 40  # a category of one row
    b = rng.integers(0, 5, size=n)
    num = rng.normal(size=(n, 3)) * [1.0, 250.0, 0.01] + [0.0, 1e4, -3.0]
    X = np.hstack([np.eye(41)[a], np.eye(5)[b], num])
    score = 1.5 * (a % 3 == 0) - (b == 2) + (num[:, 1] - 1e4) / 250.0
    y = (rng.random(n) < 1 / (1 + np.exp(-score))).astype(int)
    return X, y


@pytest.mark.parametrize("case", ["two classes", "class weights", "one class"])
def test_csr_rows_marked_as_dense_score_as_their_dense_form(rng, case):
    # the leaf layer hands a logistic-regression coreset its one-hot encoded rows sparse, marked as standing for
    # their dense form: the coreset scores them as the dense rows, pilot or not, and unmarked sparse rows keep the
    # sparse road
    X, y = _one_hot_table(rng)
    w = rng.uniform(0.5, 2.0, X.shape[0])
    kwargs = {"class_weight": {1: 3.0}} if case == "class weights" else {}
    if case == "one class":
        y = np.zeros_like(y)
    dense = CoresetLG(**kwargs).compute_sensitivities(X, y, w)
    S = sparse.csr_matrix(X)
    marked = CoresetLG(**kwargs)
    assert marked.takes_sparse_rows_as_dense()
    marked._sparse_as_dense = S
    marked.compute_sensitivities(S, y, w)
    # the pilot's fit sums in another order and may stop a Newton step apart: equal to well within its tolerance
    np.testing.assert_allclose(marked.sensitivities, dense.sensitivities, rtol=1e-6)
    if case != "one class":
        plain = CoresetLG(**kwargs).compute_sensitivities(sparse.csr_matrix(X), y, w)
        np.testing.assert_allclose(plain.sensitivities, sensitivity_unified(S, y, w, **kwargs), rtol=1e-12)
        for seed in range(3):
            np.testing.assert_array_equal(
                marked.sample(coreset_size=300, random_state=seed)[0],
                dense.sample(coreset_size=300, random_state=seed)[0],
            )


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("case", ["mixed", "no sensitivity", "no weight", "no share", "all share"])
def test_class_masses_are_the_sums_of_the_mixed_scores_bit_for_bit(rng, weighted, case):
    from veltrane.core import _factorize
    from veltrane.core.coreset._base import _ClassSplit, with_uniform_share
    from veltrane.core.coreset._lg_kernels import class_share_sums

    # classes of a few rows, of one pairwise leaf and of several (numpy's order of the sum splits above 128 rows)
    codes = np.repeat([0, 1, 2, 3], [5, 128, 1000, 2501])[rng.permutation(3634)]
    s = rng.exponential(size=codes.size) * (rng.random(codes.size) < 0.8)
    w = rng.uniform(0.1, 3.0, size=codes.size) if weighted else None
    share = {"no share": 0.0, "all share": 1.0}.get(case, 0.1)
    if case == "no sensitivity":
        s[:] = 0.0
    elif case == "no weight" and weighted:
        w[:] = 0.0
    split = _ClassSplit(codes, 4)
    groups = [3, 0, 2]
    want = _factorize.group_sums(with_uniform_share(s, w, share), split.order, split.bounds, groups)
    got = class_share_sums(s, w, share, split.order, split.bounds, groups)
    np.testing.assert_array_equal(got.view(np.int64), want.view(np.int64))


def test_class_masses_refuse_positions_outside_the_rows(rng):
    from veltrane.core.coreset._lg_kernels import class_share_sums

    with pytest.raises(IndexError):
        class_share_sums(np.ones(3), None, 0.1, np.array([0, 1, 3]), np.array([0, 3]), [0])
    with pytest.raises(ValueError):
        class_share_sums(np.ones(3), np.ones(2), 0.1, np.array([0, 1, 2]), np.array([0, 3]), [0])
