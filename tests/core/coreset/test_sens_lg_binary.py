import numpy as np
import pytest
from sklearn.preprocessing import LabelBinarizer

from veltrane.core.coreset import sens_lg
from veltrane.core.coreset.sens_lg import CoresetLGBinary, sensitivity_logit
from veltrane.core.coreset.sens_reg import sensitivity_dm


@pytest.fixture
def data(rng):
    X = rng.normal(size=(50, 3))
    y = np.where(X[:, 0] + rng.normal(size=50) > 0, 7, 3)
    w = rng.uniform(0.5, 2.0, 50)
    return X, y, w


@pytest.fixture
def recorder(monkeypatch):
    """Replace a sensitivity function of sens_lg by one that records its arguments."""
    calls = []

    def use(name):
        def fake(X, y, w=None, **kwargs):
            calls.append((X, y, w, kwargs))
            return np.ones(X.shape[0])

        monkeypatch.setattr(sens_lg, name, fake)
        return calls

    return use


def ref_logit(X, y, w, sketch_size=None, use_y=True, dtype="float32"):
    """Logit scores with a per-row sketch loop, drawing from the global source in the same order."""
    X = np.hstack([X.astype(dtype), np.ones((X.shape[0], 1), dtype=dtype)])
    signs = LabelBinarizer(neg_label=-1, pos_label=1).fit_transform(y).ravel() if use_y else None
    if w is not None:
        X = X * np.sqrt(w)[:, None]
    n, d = X.shape
    sketch_size = d * d if sketch_size is None else sketch_size
    buckets = np.random.randint(sketch_size, size=n)
    if not use_y:
        signs = np.random.randint(2, size=n) * 2 - 1
    sketch = np.zeros((sketch_size, d))
    for i in range(n):
        sketch[buckets[i]] += signs[i] * X[i]
    R_inv = np.linalg.pinv(np.linalg.qr(sketch, mode="r"))
    G = np.random.normal(loc=0, scale=1 / np.sqrt(20), size=(R_inv.shape[1], 20))
    total = n if w is None else np.sum(w.astype(dtype))
    return np.linalg.norm(X @ (R_inv @ G), axis=1) + 1 / total


# ---------------------------------------------------------------------------------------------------------------
# Logit sensitivity
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "weighted, use_y, sketch_size, dtype",
    [
        (False, True, None, "float32"),
        (True, True, None, "float64"),
        (False, False, 30, "float64"),
        (True, False, None, "float32"),
    ],
)
def test_logit_equals_reference(data, global_seed, weighted, use_y, sketch_size, dtype):
    X, y, w = data
    w = w if weighted else None
    global_seed(5)
    ours = sensitivity_logit(X, y, w, sketch_size=sketch_size, use_y=use_y, dtype=dtype)
    global_seed(5)
    ref = ref_logit(X, y, w, sketch_size, use_y, dtype)
    assert ours.shape == (50,) and ours.dtype == np.float64
    np.testing.assert_allclose(ours, ref, rtol=1e-4 if dtype == "float32" else 1e-10)


@pytest.mark.parametrize(
    "labels, use_y",
    [
        (np.array(["no", "yes"]), True),  # text labels: signs from the labels, only the rows are weighted
        (None, False),  # no labels at all with random signs
    ],
    ids=["text", "none"],
)
def test_logit_weighted_rows_with_labels_that_cannot_be_weighted(data, global_seed, labels, use_y):
    X, y, w = data
    y = None if labels is None else labels[(y == 7).astype(int)]
    global_seed(2)
    ours = sensitivity_logit(X, y, w, use_y=use_y, dtype="float64")
    global_seed(2)
    np.testing.assert_allclose(ours, ref_logit(X, y, w, use_y=use_y, dtype="float64"), rtol=1e-10)


def test_logit_sketch_has_d_squared_rows_by_default(data, global_seed, sketch_sizes):
    X, y, _ = data
    sizes = sketch_sizes(sens_lg)
    global_seed(0)
    sensitivity_logit(X, y)
    assert sizes == [16]  # 3 features and the ones column


def test_logit_small_sketch_warns(data, global_seed):
    X, y, _ = data
    global_seed(0)
    with pytest.warns(UserWarning, match=r"^Sketch size \(5\) is smaller than d\*\*2 \(16\)$"):
        s = sensitivity_logit(X, y, sketch_size=5)
    assert np.isfinite(s).all()


def test_logit_random_signs_ignore_labels(data, global_seed):
    X, y, _ = data
    global_seed(1)
    a = sensitivity_logit(X, y, use_y=False)
    global_seed(1)
    b = sensitivity_logit(X, np.zeros(50), use_y=False)
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"dtype": None}, r"Argument 'dtype' has incorrect type \(expected str, got NoneType\)"),
    ],
)
def test_logit_argument_types(data, kwargs, match):
    X, y, _ = data
    with pytest.raises(TypeError, match=match):
        sensitivity_logit(X, y, **kwargs)


def test_logit_refuses_more_than_two_classes(data, global_seed):
    X, y, _ = data
    y = y.copy()
    y[:3] = 5
    with pytest.raises(ValueError, match="Binary labels expected, found 3 classes"):
        sensitivity_logit(X, y)


# ---------------------------------------------------------------------------------------------------------------
# Coreset class
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, algorithm, sensitivity_kwargs",
    [
        ((), {}, "svd", {}),
        (("logit",), {"sketch_size": 9}, "logit", {"sketch_size": 9}),
        ((), {"algorithm": "dm", "random_state": 3, "dtype": "float64"}, "dm", {"dtype": "float64"}),
    ],
)
def test_constructor(args, kwargs, algorithm, sensitivity_kwargs):
    c = CoresetLGBinary(*args, **kwargs)
    assert c.algorithm == algorithm and c.sensitivity_kwargs == sensitivity_kwargs
    assert c.is_classification is True and isinstance(c.random_state, np.random.Generator)


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"algorithm": "unified"}, ValueError, r"^Sensitivity must be in \['svd', 'dm', 'logit'\]$"),
        ({"algorithm": None}, TypeError, r"Argument 'algorithm' has incorrect type \(expected str, got NoneType\)"),
        ({"algorithm": 1}, TypeError, r"expected str, got int"),
    ],
)
def test_constructor_errors(kwargs, error, match):
    with pytest.raises(error, match=match):
        CoresetLGBinary(**kwargs)


@pytest.mark.parametrize(
    "labels, signs",
    [
        ([3, 7, 3, 7], [-1, 1, -1, 1]),
        ([0, 1, 1, 0], [-1, 1, 1, -1]),
        (["b", "a", "a", "b"], [1, -1, -1, 1]),
        ([True, False, True, True], [1, -1, 1, 1]),
    ],
)
def test_labels_become_plus_minus_one(recorder, labels, signs):
    calls = recorder("sensitivity_lrsvd")
    CoresetLGBinary(svd_function="group", n_components=2).sensitivity(np.zeros((4, 2)), np.array(labels))
    _, y, w, kwargs = calls[0]
    np.testing.assert_array_equal(y, signs)
    assert w is None and kwargs == {"svd_function": "group", "n_components": 2}


@pytest.mark.parametrize(
    "algorithm, name", [("svd", "sensitivity_lrsvd"), ("dm", "sensitivity_dm"), ("logit", "sensitivity_logit")]
)
def test_algorithm_picks_its_function(recorder, algorithm, name):
    calls = recorder(name)
    X = np.zeros((4, 2))
    w = np.arange(4.0)
    CoresetLGBinary(algorithm).sensitivity(X, np.array([1, 2, 1, 2]), w)
    assert calls[0][0] is X and calls[0][2] is w


def test_more_than_two_classes_are_refused(recorder):
    calls = recorder("sensitivity_dm")
    with pytest.raises(ValueError, match="Binary labels expected, found 3 classes"):
        CoresetLGBinary("dm").sensitivity(np.zeros((3, 2)), np.array([0, 1, 2]))
    assert calls == []


def test_class_weights_apply_on_every_call(recorder):
    calls = recorder("sensitivity_dm")
    c = CoresetLGBinary("dm", class_weight={7: 3.0})
    X, y = np.zeros((4, 2)), np.array([3, 7, 7, 3])
    c.sensitivity(X, y, np.array([1.0, 2.0, 0.5, 1.0]))
    c.sensitivity(X, y)
    np.testing.assert_array_equal(calls[0][2], [1.0, 6.0, 1.5, 1.0])
    np.testing.assert_array_equal(calls[1][2], [1.0, 3.0, 3.0, 1.0])
    assert all("class_weight" not in kwargs for *_, kwargs in calls)
    assert c.sensitivity_kwargs == {"class_weight": {7: 3.0}}


def test_class_weight_that_is_not_a_dict_only_checks_the_weights(recorder):
    calls = recorder("sensitivity_dm")
    CoresetLGBinary("dm", class_weight="balanced").sensitivity(np.zeros((3, 2), np.float32), np.array([0, 1, 0]))
    w = calls[0][2]
    np.testing.assert_array_equal(w, np.ones(3))
    assert w.dtype == np.float32
    with pytest.raises(ValueError):
        CoresetLGBinary("dm", class_weight=None).sensitivity(np.zeros((3, 2)), np.array([0, 1, 0]), np.ones(2))


def test_dm_road_equals_regression_sensitivity_on_signed_labels(data):
    X, y, w = data
    s = CoresetLGBinary("dm").sensitivity(X, y, w)
    np.testing.assert_allclose(s, sensitivity_dm(X, np.where(y == 7, 1, -1), w))


def test_logit_coreset_passes_its_sketch_size_every_time(recorder):
    calls = recorder("sensitivity_logit")
    c = CoresetLGBinary("logit", sketch_size=9)
    for _ in range(2):
        c.sensitivity(np.zeros((2, 2)), np.array([0, 1]))
    assert [kwargs for *_, kwargs in calls] == [{"sketch_size": 9}] * 2


@pytest.mark.parametrize("algorithm", ["svd", "dm", "logit"])
def test_builds_a_coreset(data, global_seed, algorithm):
    X, y, w = data
    global_seed(0)
    c = CoresetLGBinary(algorithm, random_state=0)
    idxs, weights = c.build(X, y, w, coreset_size=20)
    assert c.sensitivities.shape == (50,) and (c.sensitivities > 0).all()
    assert set(y[idxs]) == {3, 7} and (weights > 0).all()
