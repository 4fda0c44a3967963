"""Checks every coreset class (and every algorithm of each) passes the same way, like scikit-learn's estimator checks.

Each case builds a fresh coreset from a seed; the checks feed it the inputs users hand over (weights with zeros,
sparse and dense rows, both float widths, frames and lists, an empty chunk, one row, NaN) and compare the results.
"""

import json

import numpy as np
import pandas as pd
import pytest
from scipy import sparse

from veltrane.core.coreset import (
    CoresetDTC,
    CoresetDTR,
    CoresetGMM,
    CoresetKMeans,
    CoresetLG,
    CoresetLGBinary,
    CoresetNMF,
    CoresetPCA,
    CoresetQDA,
    CoresetReg,
    CoresetSVD,
    CoresetSVM,
    CoresetUniform,
)

N, D = 48, 3
_rng = np.random.default_rng(0)
X = np.abs(_rng.normal(size=(N, D))) + 0.1  # non-negative: the NMF coreset takes these rows too
LABELS = {
    None: None,
    "classes": np.tile([0, 1, 2], N // 3),
    "binary": np.tile([0, 1], N // 2),
    "target": X @ np.array([1.0, -2.0, 0.5]) + _rng.normal(scale=0.1, size=N),
}


def _nmf(seed):
    coreset = CoresetNMF(2, 10)
    coreset.random_state = np.random.default_rng(seed)  # its constructor takes no random state
    return coreset


# (case id, factory of a coreset from a seed, labels, sparse rows accepted)
CASES = [
    *[
        (f"kmeans-{a}", lambda s, a=a: CoresetKMeans(algorithm=a, random_state=s, k=3), None, True)
        for a in ("lightweight", "lightweight_per_feature", "practical", "offline")
    ],
    ("gmm", lambda s: CoresetGMM(random_state=s, k=2), None, False),
    *[
        (f"uniform-{a}", lambda s, a=a: CoresetUniform(algorithm=a, random_state=s), None, True)
        for a in ("uniform", "kmeans")
    ],
    *[
        (f"lg-{a}", lambda s, a=a: CoresetLG(algorithm=a, random_state=s), "classes", a != "qda")
        for a in ("unified", "qda", "lightweight", "lightweight_per_feature")
    ],
    *[
        (f"dtc-{a}", lambda s, a=a: CoresetDTC(algorithm=a, random_state=s), "classes", True)
        for a in ("unified", "lightweight", "lightweight_per_feature")
    ],
    *[
        (f"lgbinary-{a}", lambda s, a=a: CoresetLGBinary(algorithm=a, random_state=s), "binary", False)
        for a in ("svd", "dm", "logit")
    ],
    *[
        (f"svm-{a}", lambda s, a=a: CoresetSVM(algorithm=a, random_state=s), "classes", a == "unified")
        for a in ("unified", "kmeans")
    ],
    *[
        (f"qda-{a}", lambda s, a=a: CoresetQDA(algorithm=a, random_state=s), "classes", False)
        for a in ("svd", "super", "group", "woodruff")
    ],
    *[
        (f"svd-{a}", lambda s, a=a: CoresetSVD(algorithm=a, random_state=s), None, True)
        for a in ("svd", "super", "group", "woodruff")
    ],
    *[
        (f"pca-{a}", lambda s, a=a: CoresetPCA(algorithm=a, random_state=s), None, True)
        for a in ("svd", "super", "group", "woodruff")
    ],
    ("reg-dm", lambda s: CoresetReg(algorithm="dm", random_state=s), "target", False),
    ("reg-svd", lambda s: CoresetReg(algorithm="svd", random_state=s), "target", True),  # sparse: by the Gram matrix
    *[
        (f"dtr-{a}", lambda s, a=a: CoresetDTR(algorithm=a, random_state=s), "target", False)
        for a in ("dtr_method_1", "dtr_method_2", "dtr_method_4")
    ],
    ("nmf", _nmf, None, True),
]
IDS = [c[0] for c in CASES]
CASES = [c[1:] for c in CASES]


def _compute(coreset, X_, labels, w=None):
    # The sketches of "woodruff" and "logit" draw from numpy's global random state, as they are specified to.
    np.random.seed(0)
    return coreset.compute_sensitivities(X_, y=labels, w=w).sensitivities


def _sensitivities(make, labels, X_=X, w=None, seed=3):
    return _compute(make(seed), X_, LABELS[labels], w)


@pytest.mark.parametrize("make, labels, sparse_ok", CASES, ids=IDS)
@pytest.mark.parametrize("zeros", ["some", "all"])
def test_zero_weights_give_defined_sensitivities(make, labels, sparse_ok, zeros, request):
    w = np.ones(N)
    w[: N // 4 if zeros == "some" else N] = 0.0
    if zeros == "all" and request.node.callspec.id.endswith("dtr-dtr_method_4"):
        # its clustering (scikit-learn's KMeans) refuses weights that are all zero, and says so
        with pytest.raises(ValueError, match="Sample weights must contain at least one non-zero number"):
            _sensitivities(make, labels, w=w)
        return
    s = _sensitivities(make, labels, w=w)
    assert s.shape == (N,) and np.isfinite(s).all() and (s >= 0).all()


@pytest.mark.parametrize("make, labels, sparse_ok", CASES, ids=IDS)
def test_same_seed_same_sensitivities_and_sample(make, labels, sparse_ok):
    first, second = make(5), make(5)
    np.testing.assert_array_equal(_compute(first, X, LABELS[labels]), _compute(second, X, LABELS[labels]))
    a, b = first.sample(coreset_size=12), second.sample(coreset_size=12)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])


@pytest.mark.parametrize("make, labels, sparse_ok", CASES, ids=IDS)
def test_sparse_rows_match_dense_rows_or_are_refused(make, labels, sparse_ok):
    dense = _sensitivities(make, labels)
    if sparse_ok:
        np.testing.assert_allclose(_sensitivities(make, labels, X_=sparse.csr_matrix(X)), dense, rtol=1e-6, atol=1e-9)
    else:
        with pytest.raises(TypeError, match="sparse"):
            _sensitivities(make, labels, X_=sparse.csr_matrix(X))


@pytest.mark.parametrize("make, labels, sparse_ok", CASES, ids=IDS)
def test_float32_rows(make, labels, sparse_ok):
    s = _sensitivities(make, labels, X_=X.astype(np.float32))
    assert s.shape == (N,) and s.dtype == np.float64 and np.isfinite(s).all()


@pytest.mark.parametrize("make, labels, sparse_ok", CASES, ids=IDS)
@pytest.mark.parametrize("form", [lambda a: pd.DataFrame(a), lambda a: a.tolist()], ids=["DataFrame", "list"])
def test_frames_and_lists_are_taken_like_arrays(make, labels, sparse_ok, form):
    y = LABELS[labels]
    expected = _compute(make(3), X, y)
    got = _compute(
        make(3), form(X), None if y is None else (pd.Series(y) if isinstance(form(X), pd.DataFrame) else y.tolist())
    )
    np.testing.assert_allclose(got, expected, rtol=1e-6)  # a frame's column-major copy sums in another order


@pytest.mark.parametrize("make, labels, sparse_ok", CASES, ids=IDS)
def test_other_inputs_are_refused_with_the_accepted_forms(make, labels, sparse_ok):
    with pytest.raises(TypeError, match="X must be a numpy array, a scipy sparse matrix, a pandas DataFrame"):
        make(3).compute_sensitivities("rows", y=LABELS[labels])


@pytest.mark.parametrize("make, labels, sparse_ok", CASES, ids=IDS)
def test_dictionary_form_survives_json_and_samples_the_same(make, labels, sparse_ok):
    coreset = make(3)
    _compute(coreset, X, LABELS[labels])
    expected = coreset.sample(coreset_size=12, random_state=8)
    restored = make(4).set_state(json.loads(json.dumps(coreset.to_dict())))
    np.testing.assert_array_equal(restored.sensitivities, coreset.sensitivities)
    got = restored.sample(coreset_size=12, random_state=8)
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_allclose(got[1], expected[1])


@pytest.mark.parametrize("make, labels, sparse_ok", CASES, ids=IDS)
def test_empty_chunk(make, labels, sparse_ok):
    y = LABELS[labels]
    coreset = make(3)
    s = _compute(coreset, X[:0], None if y is None else y[:0])
    assert s.shape == (0,)
    idxs, weights = coreset.sample(coreset_size=5)
    assert idxs.shape == weights.shape == (0,)


@pytest.mark.parametrize("make, labels, sparse_ok", CASES, ids=IDS)
def test_one_row(make, labels, sparse_ok):
    y = LABELS[labels]
    try:
        s = _compute(make(3), X[:1], None if y is None else y[:1])
    except ValueError as error:  # a class that cannot score one row says so
        assert str(error)
        return
    assert s.shape == (1,) and np.isfinite(s).all()


@pytest.mark.parametrize("make, labels, sparse_ok", CASES, ids=IDS)
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_nan_or_inf_rows_are_refused(make, labels, sparse_ok, bad):
    X_ = X.copy()
    X_[3, 1] = bad
    with pytest.raises(ValueError, match="array must not contain infs or NaNs"):
        _compute(make(3), X_, LABELS[labels])
