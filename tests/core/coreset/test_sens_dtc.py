import numpy as np
import pytest
from scipy import sparse

from veltrane.core.coreset import CoresetDTC as Exported
from veltrane.core.coreset.sens_dtc import CoresetDTC, sensitivity_tree_pilot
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
    with pytest.raises(
        ValueError, match=r"^Sensitivity must be in \['unified', 'lightweight', 'lightweight_per_feature'\]$"
    ):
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


@pytest.mark.parametrize(
    "size, weighed, expected",
    [
        (20, True, {0: 10, 1: 10}),  # even, whatever the classes' weights
        (20, False, {0: 10, 1: 10}),  # unit weights
        (60, True, {0: 48, 1: 12}),  # the rare class is taken whole, its rest goes to the other
    ],
)
def test_size_is_split_evenly_among_the_classes(rare_class, size, weighed, expected):
    X, y, w = rare_class
    c = CoresetDTC(random_state=0).compute_sensitivities(X, y, w if weighed else None)
    c.sample(coreset_size=size)
    assert c.sample_info_["class_size"] == expected


def test_class_of_no_weight_gets_no_rows(three_classes):
    X, y, w = three_classes
    w = np.where(y == 2, 0.0, w)
    c = CoresetDTC(random_state=0).compute_sensitivities(X, y, w)
    idx, _ = c.sample(coreset_size=40)
    sizes = c.sample_info_["class_size"]
    rare = int(np.sum(y == 1))  # fewer than its part: taken whole, the rest to the other class
    assert sizes == {0: 40 - rare, 1: rare, 2: 0}
    assert not np.any(y[idx] == 2)


@pytest.fixture
def three_classes(rare_class, rng):
    X, y, w = rare_class
    return X, np.where(rng.random(600) < 0.3, 2, y), w


def test_rows_are_drawn_by_weight_inside_a_class(three_classes):
    """Without the pilot (three classes) every row of a class is in with probability size * w / class weight,
    so every drawn row weighs class weight / size and each class's weights add up to its weight exactly; a class
    smaller than its part is taken whole, each row with its own weight."""
    X, y, w = three_classes
    c = CoresetDTC(random_state=0).compute_sensitivities(X, y, w)
    assert not c._pilot_scored
    hits = np.zeros(600)
    for seed in range(400):
        idxs, weights = c.sample(coreset_size=60, random_state=seed)
        hits[idxs] += 1
        for label in (0, 1, 2):
            in_class = y[idxs] == label
            size = c.sample_info_["class_size"][label]
            whole = size == np.sum(y == label)
            np.testing.assert_allclose(weights[in_class], w[idxs][in_class] if whole else w[y == label].sum() / size)
    common = y == 0
    pi = c.sample_info_["class_size"][0] * w[common] / w[common].sum()
    np.testing.assert_allclose(hits[common] / 400, pi, atol=0.06)


@pytest.fixture
def noisy_labels(rng):
    """800 rows whose class follows the first column, 40 of them with the other class."""
    X = rng.normal(size=(800, 3))
    y = (X[:, 0] > 0).astype(int)
    flipped = rng.choice(800, 40, replace=False)
    y[flipped] = 1 - y[flipped]
    return X, y, rng.uniform(0.5, 2.0, 800), flipped


def test_pilot_scores_follow_the_misfit(noisy_labels):
    X, y, w, flipped = noisy_labels
    s = sensitivity_tree_pilot(X, y, w)
    np.testing.assert_allclose(s.sum(), w.sum())
    per_weight = s / w
    others = np.setdiff1d(np.arange(800), flipped)
    assert np.median(per_weight[flipped]) > 5 * np.median(per_weight[others])


@pytest.mark.parametrize("form", ["sparse", "float32"])
def test_pilot_scores_of_rows_in_other_forms(noisy_labels, form):
    X, y, w, _ = noisy_labels
    other = sparse.csr_matrix(X) if form == "sparse" else X.astype(np.float32)
    np.testing.assert_allclose(sensitivity_tree_pilot(other, y, w), sensitivity_tree_pilot(X, y, w), rtol=1e-5)


def test_pilot_applies_to_two_classes_only(noisy_labels):
    X, y, w, _ = noisy_labels
    assert sensitivity_tree_pilot(X, np.where(X[:, 1] > 1, 2, y), w) is None
    assert sensitivity_tree_pilot(X, np.zeros(800, int), w) is None
    w_one_class = np.where(y == 1, w, 0.0)  # the other class has no weight
    assert sensitivity_tree_pilot(X, y, w_one_class) is None


def test_pilot_draws_mostly_by_weight_the_rest_by_misfit(noisy_labels):
    """Two classes: each row of a class is in with probability size * (u w / W + (1 - u) s / S) of its class
    (u the share by weight), the
    rows the pilot gets wrong far more often; a size gives as many distinct rows and each class's weights add
    up to its weight in expectation (exactly, rescaled, as the tree asks)."""
    X, y, w, flipped = noisy_labels
    c = CoresetDTC(random_state=0).compute_sensitivities(X, y, w)
    assert c._pilot_scored
    s = c.sensitivities
    hits, totals = np.zeros(800), np.zeros(2)
    seeds = 1000
    for seed in range(seeds):
        idxs, weights = c.sample(coreset_size=80, random_state=seed)
        assert np.unique(idxs).size == 80
        hits[idxs] += 1
        totals += [weights[y[idxs] == k].sum() for k in (0, 1)]
        idxs, weights = c.sample(coreset_size=80, random_state=seed, sum_to_previous=True)
        np.testing.assert_allclose([weights[y[idxs] == k].sum() for k in (0, 1)], [w[y == k].sum() for k in (0, 1)])
    for label in (0, 1):
        rows = y == label
        size = c.sample_info_["class_size"][label]
        u = CoresetDTC._pilot_uniform_share
        pi = size * (u * w[rows] / w[rows].sum() + (1 - u) * s[rows] / s[rows].sum())
        np.testing.assert_allclose(hits[rows] / seeds, np.minimum(pi, 1), atol=0.07)
        np.testing.assert_allclose(totals[label] / seeds, w[rows].sum(), rtol=0.03)
    assert hits[flipped].mean() > 2 * np.delete(hits, flipped).mean()


def test_estimation_keeps_the_unified_sensitivity(noisy_labels):
    X, y, w, _ = noisy_labels
    c = CoresetDTC(random_state=0, enable_estimation=True).compute_sensitivities(X, y, w)
    assert not c._pilot_scored and c._uniform_share == 1.0
    np.testing.assert_allclose(c.sensitivities, sensitivity_unified(X, y, w))
