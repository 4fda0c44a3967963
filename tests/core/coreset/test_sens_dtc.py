import numpy as np
import pytest

from veltrane.core.coreset import CoresetDTC as Exported
from veltrane.core.coreset.sens_dtc import CoresetDTC
from veltrane.core.coreset.sens_lg import sensitivity_unified


@pytest.fixture
def chunk(rng):
    y = rng.integers(0, 3, size=90)
    X = rng.normal(size=(90, 3)) + y[:, None]
    return X, y, rng.uniform(0.5, 2.0, size=90)


def test_classification_coreset():
    c = CoresetDTC()
    assert Exported is CoresetDTC
    assert c.is_classification is True
    assert c._possible_sensitivities == ["unified", "lightweight", "lightweight_per_feature"]


def test_dtype_keyword_reaches_unified(chunk):
    """How the regression coreset calls it: a dtype keyword, estimation off, the plain array back."""
    X, y, w = chunk
    s = CoresetDTC(random_state=0, dtype="float32").sensitivity(X=X, y=y, w=w)
    assert isinstance(s, np.ndarray)
    np.testing.assert_array_equal(s, sensitivity_unified(X, y, w, dtype="float32"))


def test_qda_refused_after_construction(chunk):
    X, y, w = chunk
    c = CoresetDTC()
    c._algorithm = "qda"
    with pytest.raises(ValueError, match=r"^Sensitivity must be in \['unified', 'lightweight', 'lightweight_per_feature'\]$"):
        c.sensitivity(X, y, w)


def test_repeated_input_keyword(chunk):
    X, y, w = chunk
    with pytest.raises(TypeError, match="multiple values for keyword argument 'w'"):
        CoresetDTC(w=w).sensitivity(X, y, w)


@pytest.fixture
def rare_class(rng):
    """600 rows, 12 of the rare class; the rare class has far-out rows the unified sensitivity favours."""
    y = (np.arange(600) < 12).astype(int)
    X = rng.normal(size=(600, 4))
    X[::7, 0] *= 40  # rows far out along one column: a tree sees only the order of the values
    return X, y, rng.uniform(0.5, 2.0, 600)


def test_rare_class_gets_rows_by_the_square_root_of_its_weight(rare_class):
    X, y, w = rare_class
    c = CoresetDTC(random_state=0).compute_sensitivities(X, y, w)
    c.sample(coreset_size=60)
    root = np.sqrt([w[y == 0].sum(), w[y == 1].sum()])
    expected = 60 * root / root.sum()  # ~7.6 rare rows where a share of the weight would give 1
    sizes = c.sample_info_["class_size"]
    assert sizes[0] + sizes[1] == 60
    assert abs(sizes[1] - expected[1]) < 1


def test_rows_are_drawn_by_weight_inside_a_class(rare_class):
    """Inside a class every row is in with probability size * w / class weight, so every drawn row weighs
    class weight / size and each class's weights add up to its weight exactly."""
    X, y, w = rare_class
    c = CoresetDTC(random_state=0).compute_sensitivities(X, y, w)
    hits = np.zeros(600)
    for seed in range(400):
        idxs, weights = c.sample(coreset_size=60, random_state=seed)
        hits[idxs] += 1
        for label in (0, 1):
            in_class = y[idxs] == label
            size = c.sample_info_["class_size"][label]
            np.testing.assert_allclose(weights[in_class], w[y == label].sum() / size)
    common = y == 0
    pi = c.sample_info_["class_size"][0] * w[common] / w[common].sum()
    np.testing.assert_allclose(hits[common] / 400, pi, atol=0.06)
