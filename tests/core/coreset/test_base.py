import json

import numpy as np
import pytest

from veltrane.core.array_ops import inclusion_probabilities
from veltrane.core.coreset._base import CoresetBase, split_budget, with_uniform_share
from veltrane.core.coreset.sens_pca import CoresetPCA
from veltrane.core.coreset.sens_reg import CoresetReg
from veltrane.core.coreset.sens_svd import CoresetSVD


class Toy(CoresetBase):
    """A coreset whose sensitivity is the weighted squared distance to 0 plus a uniform share."""

    _coreset_type = "unsupervised"
    _possible_sensitivities = ["toy"]

    def __init__(self, *, random_state=None, enable_estimation=False):
        super().__init__(random_state=random_state)
        self._algorithm = "toy"
        self.enable_estimation = enable_estimation
        self.extra_ = None

    def sensitivity(self, X, y=None, w=None):
        w = np.ones(len(X)) if w is None else np.asarray(w, float)
        d = w * (X**2).sum(axis=1)
        return w / w.sum() + d / d.sum()


class ToyClassifier(Toy):
    _coreset_type = "classification"


@pytest.fixture
def data(rng):
    X = np.concatenate([rng.normal(0, 1, (180, 2)), rng.normal(8, 3, (20, 2))])
    w = rng.uniform(0.5, 2.0, 200)
    y = np.where(np.arange(200) < 150, 7, 3)
    return X, y, w


def test_random_state_forms_and_global_state_untouched(data):
    X, _, w = data
    g = np.random.default_rng(1)
    assert Toy(random_state=g).random_state is g
    assert isinstance(Toy().random_state, np.random.Generator)
    before = np.random.get_state()[1].copy()
    a = Toy(random_state=5).compute_sensitivities(X, w=w).sample(coreset_size=30)
    b = Toy(random_state=5).compute_sensitivities(X, w=w).sample(coreset_size=30)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    np.testing.assert_array_equal(np.random.get_state()[1], before)


def test_a_seeded_coreset_keeps_one_stream_from_its_seed(data):
    X, _, w = data
    c = Toy(random_state=5).compute_sensitivities(X, w=w)
    assert c.random_state is c.random_state
    first, second = c.sample(coreset_size=30), c.sample(coreset_size=30)
    g = Toy(random_state=np.random.default_rng(5)).compute_sensitivities(X, w=w)
    for got, want in zip(first + second, g.sample(coreset_size=30) + g.sample(coreset_size=30)):
        np.testing.assert_array_equal(got, want)
    c.random_state = np.random.default_rng(5)  # a generator given: its stream from there on
    np.testing.assert_array_equal(c.sample(coreset_size=30)[0], first[0])
    with pytest.raises(AttributeError, match="no attribute 'missing'"):
        assert c.missing is None  # not reached


@pytest.mark.parametrize("bad", [1.5, "0", np.int64(3)])
def test_a_random_state_of_another_kind_is_refused_at_construction(bad):
    with pytest.raises(ValueError, match="Random state"):
        Toy(random_state=bad)


def test_sample_shapes_order_and_info(data):
    X, _, w = data
    c = Toy(random_state=0).compute_sensitivities(X, w=w)
    idxs, weights = c.sample(coreset_size=40)
    assert idxs.dtype == np.int64 and weights.dtype == np.float64
    assert np.all(np.diff(idxs) > 0)  # sorted, distinct
    assert len(idxs) == 40 and (weights > 0).all()
    assert c.sample_info_["size"] == 40 and c.sample_kwargs["coreset_size"] == 40
    dup_idxs, dup_w = c.sample(coreset_size=40, keep_duplicates=True, random_state=3)
    assert len(dup_idxs) == 40 and len(np.unique(dup_idxs)) < 40  # 40 draws with replacement, repeats kept
    p = with_uniform_share(c.sensitivities, w, Toy._uniform_share)
    np.testing.assert_allclose(dup_w, w[dup_idxs] / (40 * p[dup_idxs]))


@pytest.mark.parametrize(
    "kw",
    [
        {},
        {"deterministic_size": 0.25},
        {"as_classification": True},
        {"sum_to_previous": True},
        {"idxs_removed": np.arange(0, 200, 3)},
    ],
)
@pytest.mark.parametrize("size", [1, 37, 120])
def test_size_means_distinct_rows(data, kw, size):
    X, y, w = data
    c = ToyClassifier(random_state=2).compute_sensitivities(X, y=y, w=w)
    kw = {"as_classification": False, **kw}
    idxs, weights = c.sample(coreset_size=size, **kw)
    assert len(idxs) == len(np.unique(idxs)) == size
    assert (np.diff(idxs) > 0).all()  # in ascending order (the default order)
    if kw.get("sum_to_previous"):  # the total weight is exact (a row near pi = 1 may then weigh a bit below itself)
        assert weights.sum() == pytest.approx(w.sum())
    else:  # a row stands at least for itself
        assert (weights >= w[idxs] - 1e-12).all()
    if "idxs_removed" in kw:
        assert not np.isin(idxs, kw["idxs_removed"]).any()


def test_inclusion_probabilities_sum_to_the_size_and_are_met():
    s = np.array([50.0, 20.0, 0.0] + [1.0] * 97)  # two rows heavier than the size allows, one zero
    pi = inclusion_probabilities(s, 10)
    assert pi.sum() == pytest.approx(10) and pi.max() == 1.0
    np.testing.assert_array_equal(pi[:2], 1.0)  # taken whole
    np.testing.assert_allclose(pi[3:], 8 / 97)  # the rest in proportion to s
    assert 0 < pi[2] < 1e-15
    np.testing.assert_array_equal(inclusion_probabilities(s, 100), np.ones(100))
    # the sampler meets them: inclusion frequencies over fixed seeds
    c = Toy().compute_sensitivities(np.ones((100, 1)))
    c.sensitivities = np.linspace(0.1, 30.0, 100)
    pi = inclusion_probabilities(with_uniform_share(c.sensitivities, np.ones(100), Toy._uniform_share), 25)
    hits = np.zeros(100)
    for seed in range(4000):
        hits[c.sample(coreset_size=25, random_state=seed)[0]] += 1
    np.testing.assert_allclose(hits / 4000, pi, atol=0.03)


@pytest.mark.parametrize("kw", [{}, {"as_classification": True}, {"keep_duplicates": True}])
def test_uniform_share_bounds_every_drawn_weight(data, kw):
    """However small a row's sensitivity, its probability keeps the uniform share: a drawn row weighs at most
    sum(w) / (share * m) (per class when sampling per class)."""
    X, y, w = data
    c = ToyClassifier(random_state=4).compute_sensitivities(X, y=y, w=w)
    c.sensitivities = np.geomspace(1e-12, 1.0, 200)  # without the share the lightest rows would weigh ~1e12
    share, m = ToyClassifier._uniform_share, 40
    assert share > 0
    kw = {"as_classification": False, **kw}
    for seed in range(20):
        idxs, weights = c.sample(coreset_size=m, random_state=seed, **kw)
        if kw["as_classification"]:
            sizes = c.sample_info_["class_size"]
            bound = np.array([w[y == y[i]].sum() / (share * sizes[y[i]]) for i in idxs])
        else:
            bound = w.sum() / (share * m)
        per_draw = weights / np.bincount(idxs, minlength=200)[idxs] if kw.get("keep_duplicates") else weights
        assert (per_draw <= bound * (1 + 1e-9)).all()
    p = with_uniform_share(c.sensitivities, w, share)
    assert p.sum() == pytest.approx(1.0) and (p >= share * w / w.sum() - 1e-15).all()


@pytest.mark.parametrize("s", [np.linspace(0.0, 3.0, 7), np.zeros(5), np.array([2.5])])
def test_uniform_share_of_unit_weights_without_an_array_of_ones(s):
    # w None stands for unit weights: the very scores of an array of ones
    np.testing.assert_array_equal(with_uniform_share(s, None, 0.1), with_uniform_share(s, np.ones(s.size), 0.1))


@pytest.mark.parametrize(
    "kw",
    [
        {},
        {"as_classification": True},
        {"as_classification": True, "class_size": {3: 40}},  # a class taken whole: its rows with their own weight
        {"deterministic_size": 0.25},
        {"keep_duplicates": True},
        {"as_classification": True, "sum_to_previous": True},
    ],
)
def test_unit_weights_sample_as_an_array_of_ones(data, kw):
    # rows built without weights keep none (w None): every road of the sample reads them as weights of one
    X, y, _ = data
    unit, ones = ToyClassifier(random_state=3), ToyClassifier(random_state=3)
    unit.compute_sensitivities(X, y=y)
    ones.compute_sensitivities(X, y=y, w=np.ones(len(X)))
    assert unit.w is None
    got, want = unit.sample(coreset_size=30, **kw), ones.sample(coreset_size=30, **kw)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


def test_heavy_rows_are_kept_whole_with_their_weight(data):
    X, _, w = data
    c = Toy(random_state=0).compute_sensitivities(X, w=w)
    c.sensitivities[[5, 9]] = 1e6
    idxs, weights = c.sample(coreset_size=20)
    assert {5, 9} <= set(idxs)
    np.testing.assert_array_equal(weights[np.isin(idxs, [5, 9])], w[[5, 9]])


def test_size_at_or_above_rows_returns_every_row(data):
    X, _, w = data
    idxs, weights = Toy(random_state=0).compute_sensitivities(X, w=w).sample(coreset_size=200)
    np.testing.assert_array_equal(idxs, np.arange(200))
    np.testing.assert_array_equal(weights, w)


@pytest.mark.parametrize("as_classification, heavy", [(False, False), (True, False), (False, True)])
def test_weighted_sums_are_unbiased(data, as_classification, heavy):
    X, y, w = data
    c = ToyClassifier(random_state=11).compute_sensitivities(X, y=y, w=w)
    if heavy:  # rows whose probability reaches 1 are taken whole, the others stand for the rest
        c.sensitivities[[0, 185]] *= 300
    f = X[:, 0] ** 2 + 1.0
    full_mask3 = y == 3
    est, est3 = [], []
    for _ in range(3000):
        idxs, weights = c.sample(coreset_size=20, as_classification=as_classification)
        est.append(weights @ f[idxs])
        est3.append(weights[full_mask3[idxs]] @ f[idxs][full_mask3[idxs]])
    assert np.mean(est) == pytest.approx(w @ f, rel=0.03)
    if as_classification:  # each class on its own is unbiased too
        assert np.mean(est3) == pytest.approx(w[full_mask3] @ f[full_mask3], rel=0.03)


def test_deterministic_share_and_sum_to_previous(data):
    X, _, w = data
    c = Toy(random_state=0).compute_sensitivities(X, w=w)
    top = np.argsort(-c.sensitivities, kind="stable")[:10]
    idxs, weights = c.sample(coreset_size=20, deterministic_size=0.5, order=None)
    np.testing.assert_array_equal(idxs[:10], top)
    np.testing.assert_array_equal(weights[:10], w[top])
    assert not np.isin(idxs[10:], top).any()
    _, weights = c.sample(coreset_size=20, sum_to_previous=True)
    assert weights.sum() == pytest.approx(w.sum())


@pytest.mark.parametrize(
    "budget, share, cap, expected",
    [
        (40, [3, 1], [100, 100], [30, 10]),  # proportional, nobody capped
        (10, [1, 1, 1], [1, 100, 100], [1, 5, 4]),  # the capped part's rest goes to the others, largest remainder
        (40, [500, 195], [5, 195], [5, 35]),  # a heavy class with few rows is taken whole
        (500, [1, 1], [3, 4], [3, 4]),  # more asked than there are rows: every row
        (7, [0, 0], [5, 5], [4, 3]),  # shares of nothing split evenly
        (6, [1, 2, 3], [0, 10, 10], [0, 2, 4]),  # a part without rows gets none
    ],
)
def test_split_budget(budget, share, cap, expected):
    out = split_budget(budget, share, cap)
    np.testing.assert_array_equal(out, expected)
    assert out.sum() == min(budget, sum(cap)) and (out <= np.asarray(cap)).all()


def test_class_too_small_for_its_part_gives_its_rest_to_the_others(data):
    """Five heavy rows hold most of the weight: their class is taken whole and the size still means rows."""
    X, _, _ = data
    y = np.where(np.arange(200) < 5, 3, 7)
    w = np.where(y == 3, 100.0, 1.0)  # class 3's part of 40 would be 29 rows, it has 5
    c = ToyClassifier(random_state=0).compute_sensitivities(X, y=y, w=w)
    idxs, weights = c.sample(coreset_size=40)
    assert c.sample_info_["class_size"] == {3: 5, 7: 35}
    assert len(idxs) == 40
    np.testing.assert_array_equal(weights[:5], w[:5])  # taken whole, with their own weight


def test_classification_sizes(data):
    X, y, w = data
    c = ToyClassifier(random_state=0).compute_sensitivities(X, y=y, w=np.ones(200))
    np.testing.assert_array_equal(c.classes_, [3, 7])
    np.testing.assert_array_equal(c.y, y)
    idxs, _ = c.sample(coreset_size=40, keep_duplicates=True)  # default: per class
    assert c.sample_info_["class_size"] == {3: 10, 7: 30}
    assert (y[idxs] == 3).sum() == 10
    c.sample(coreset_size=40, class_size={7: 5})
    assert c.sample_info_["class_size"] == {3: 35, 7: 5}
    c.sample(coreset_size=40, minimum_size=15)
    assert c.sample_info_["class_size"] == {3: 15, 7: 30}
    idxs, weights = c.sample(coreset_size=10, sample_all=[3])
    np.testing.assert_array_equal(np.sort(idxs[y[idxs] == 3]), np.flatnonzero(y == 3))


def test_sample_errors(data):
    X, _, w = data
    c = Toy()
    with pytest.raises(ValueError, match="No sensitivities"):
        c.sample(coreset_size=5)
    c.compute_sensitivities(X, w=w)
    with pytest.raises(TypeError, match="coreset_size"):
        c.sample(coreset_size=2.5)
    with pytest.raises(TypeError, match="coreset_size"):
        c.sample()  # no size kept
    c.sensitivities[3] = np.nan
    with pytest.raises(ValueError, match="finite"):
        c.sample(coreset_size=5)
    c.sensitivities[3] = np.inf
    with pytest.raises(ValueError, match="finite"):
        c.sample(coreset_size=5)
    with pytest.raises(ValueError, match="labels"):
        Toy().compute_sensitivities(X).sample(coreset_size=5, as_classification=True)


def test_empty_rows_and_estimation_and_union():
    c = Toy().compute_sensitivities(np.empty((0, 2)))
    assert c.sensitivities.shape == (0,) and c.sensitivities.dtype == np.float64
    idxs, weights = c.sample(coreset_size=5)
    assert idxs.shape == weights.shape == (0,)
    with pytest.raises(ValueError, match="not enabled"):
        Toy()._check_estimation_requirements()
    with pytest.raises(ValueError, match="No estimation data"):
        Toy(enable_estimation=True)._check_estimation_requirements()
    with pytest.raises(NotImplementedError):
        Toy().union([Toy()])
    assert Toy().algorithm == "toy" and CoresetBase().algorithm is None
    with pytest.raises(AttributeError):
        Toy().algorithm = "x"


class OwnCompute(CoresetBase):
    """Overrides compute_sensitivities and stores only the sensitivities, like the estimating coresets."""

    _coreset_type = "classification"

    def compute_sensitivities(self, X, y=None, w=None, estimate=False):
        self.sensitivities = np.ones(X.shape[0]) if X.shape[0] else np.empty(0)
        return self


def test_overridden_compute_keeps_weights_and_labels(data):
    X, y, w = data
    c = OwnCompute(random_state=0)
    assert c.compute_sensitivities(X=X, y=y, w=w) is c
    assert c.n_samples == 200
    np.testing.assert_array_equal(c.w, w)
    np.testing.assert_array_equal(c.y, y)
    idxs, weights = c.sample(coreset_size=300)  # every row
    np.testing.assert_array_equal(weights, w)
    c.compute_sensitivities(X[:5])  # a new call forgets the old rows' labels and weights
    assert c.n_samples == 5 and c.w is None and c.y is None


def test_positional_size_replace_and_sample_with_rows(data):
    X, _, w = data
    c = CoresetBase(25, True, random_state=0)
    c.sensitivity = lambda X, y=None, w=None: np.ones(len(X))
    assert c.replace is True
    idxs, weights = c.sample(X, w=w, replace=c.replace)
    assert len(idxs) == 25 and len(np.unique(idxs)) < 25  # repeats kept
    np.testing.assert_allclose(c.w_dot_X(X, w=w), X * np.sqrt(w)[:, None])


def test_build_rebuild_and_cleaning(data):
    X, y, w = data
    c = Toy(random_state=0)
    idxs, weights = c.build(X, y, w, coreset_size=30)
    assert c.idxs is idxs and c.weights is weights
    removed = np.arange(180, 200)  # the high-sensitivity cluster
    idxs, _ = c.rebuild(X, y, w, idxs_removed=removed, coreset_size=30)
    assert not np.isin(idxs, removed).any()
    picked, s = c.get_cleaning_samples(size=5)
    np.testing.assert_array_equal(picked, np.argsort(-c.sensitivities, kind="stable")[:5])
    assert np.all(np.diff(s) <= 0)
    cc = ToyClassifier().compute_sensitivities(X, y=y, w=w)
    picked, _ = cc.get_cleaning_samples(class_size={3: 4}, sample_all=[7])
    assert (y[picked] == 3).sum() == 4 and (y[picked] == 7).sum() == 150


@pytest.mark.parametrize(
    "keywords",
    [
        {"random_state": 5},
        {"random_state": 5, "deterministic_size": 0.3},
        {"random_state": 5, "fair": "cleaning", "keep_duplicates": True},
        {"random_state": 5, "class_size": {3: 5}, "sample_all": [], "as_classification": True},
    ],
)
def test_rebuild_is_build_with_the_removed_rows_left_out(data, keywords):
    X, y, w = data
    removed = np.arange(0, 200, 3)
    coreset = ToyClassifier if "class_size" in keywords else Toy
    got = coreset(random_state=0).rebuild(X, y, w, None, removed, coreset_size=30, **keywords)
    expected = coreset(random_state=0).build(X, y, w, coreset_size=30, idxs_removed=removed, **keywords)
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b)
    assert not np.isin(got[0], removed).any()
    with pytest.raises(TypeError):  # the sampling settings are keyword-only
        Toy().rebuild(X, y, w, None, removed, 30)


@pytest.mark.parametrize("labels", [(3, 7), ("a", "b"), (False, True), (1.5, 2.5)])
def test_dict_round_trip_through_json(data, labels):
    X, y, w = data
    lo, hi = labels
    y = np.where(y == 3, lo, hi)
    c = ToyClassifier(random_state=4, enable_estimation=True).compute_sensitivities(X, y=y, w=w)
    c.estimation_params_ = {lo: {"D_inv": np.eye(2), "w_sum": 2.0}, hi: {"D_inv": np.ones((2, 1)), "w_sum": 1.0}}
    c.extra_ = [1, 2]
    c.sample(coreset_size=12, class_size={lo: 4})
    state = c.to_dict()
    state["extra_"] = c.extra_  # a subclass key
    text = json.dumps(state)
    r = ToyClassifier(random_state=9).set_state(json.loads(text))
    assert isinstance(r.sensitivities, np.ndarray)
    np.testing.assert_array_equal(r.sensitivities, c.sensitivities)
    np.testing.assert_array_equal(r.y, y)
    assert list(r.estimation_params_) == [lo, hi]
    assert [type(k) for k in r.estimation_params_] == [type(lo), type(hi)]
    np.testing.assert_array_equal(r.estimation_params_[lo]["D_inv"], np.eye(2))
    assert r.sample_kwargs["class_size"] == {lo: 4}
    assert r.extra_ == [1, 2]
    r.random_state = np.random.default_rng(1)
    c.random_state = np.random.default_rng(1)
    for a, b in zip(r.sample(coreset_size=12), c.sample(coreset_size=12)):
        np.testing.assert_array_equal(a, b)


def test_to_dict_forms(data):
    X, _, w = data
    c = Toy().compute_sensitivities(X, w=w)
    d = c.to_dict(to_list=False)
    assert isinstance(d["sensitivities"], np.ndarray) and d["sensitivities"] is not c.sensitivities
    assert set(c.to_dict(sensi_only=True)) == {"sensitivities", "n_samples"}
    assert "estimation_params_" not in c.to_dict(with_important=False)


@pytest.mark.parametrize("key", ["__class__", "__dict__", "sample", "to_dict", "algorithm", "y", "unknown_attr", 3])
def test_set_state_refuses_methods_dunders_and_unknown_keys(data, key):
    X, _, w = data
    c = Toy().compute_sensitivities(X, w=w)
    before = c.sensitivities.copy()
    with pytest.raises(ValueError, match="Refusing"):
        c.set_state({"sensitivities": [1.0], key: "x"})
    np.testing.assert_array_equal(c.sensitivities, before)
    assert type(c) is Toy and callable(c.sample)


class DerivedLabels(Toy):
    """Regression coreset that derives its own labels and exposes them through a read-only ``y``."""

    _coreset_type = "regression"

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.y_encoded = None

    @property
    def y(self):
        return self.y_encoded

    def sensitivity(self, X, y=None, w=None):
        self.y_encoded = (np.asarray(y) > 0).astype(int)
        return super().sensitivity(X, w=w)


def test_subclass_labels_drive_per_class_sampling_and_survive_a_restore(data):
    X, _, w = data
    target = np.where(np.arange(200) < 50, 1.0, -1.0)
    c = DerivedLabels(random_state=0).compute_sensitivities(X, y=target, w=w)
    np.testing.assert_array_equal(c.y, target > 0)  # the base did not overwrite the derived labels
    c.sample(coreset_size=20, as_classification=True)
    assert c.sample_info_["class_size"] == {0: 15, 1: 5}
    r = DerivedLabels(random_state=0).set_state(json.loads(json.dumps(c.to_dict())))
    np.testing.assert_array_equal(r.y, target > 0)
    r.sample(coreset_size=20, as_classification=True)
    assert r.sample_info_ == c.sample_info_


def test_build_from_state_and_from_coresets(data):
    X, y, w = data
    c = Toy(random_state=0)
    c.compute_sensitivities(X, w=w)
    state = c.to_dict()
    r = Toy(random_state=0)
    idxs, weights = r.build(None, new_state=state, coreset_size=200)  # restored rows, no recomputation
    np.testing.assert_array_equal(idxs, np.arange(200))
    np.testing.assert_allclose(weights, w)
    with pytest.raises(NotImplementedError):
        Toy().build(X, w=w, from_coresets=[c], coreset_size=5)
    with pytest.raises(TypeError, match="from_coresets"):
        Toy().build(X, w=w, from_coresets=(c,), coreset_size=5)
    idxs, _ = r.rebuild(None, new_state=state, idxs_removed=np.arange(100), coreset_size=200)
    np.testing.assert_array_equal(idxs, np.arange(100, 200))


def test_calibrated_weights_meet_both_totals_and_stay_positive():
    from veltrane.core.coreset._base import calibrated_weights

    rng = np.random.default_rng(0)
    pi = rng.uniform(0.05, 0.9, 50)
    a = rng.exponential(size=50)
    dw = 1.0 / pi
    out = calibrated_weights(dw, pi, a, 1.05 * dw.sum(), 0.97 * (dw * a).sum())
    assert out.sum() == pytest.approx(1.05 * dw.sum())
    assert out @ a == pytest.approx(0.97 * (dw * a).sum())
    assert (out > 0).all()
    # rows drawn with a larger pi change less
    change = np.abs(out / dw - 1)
    assert np.corrcoef(change, pi)[0, 1] < 0
    # no positive weights reach these totals, or no weights at all: the caller rescales instead
    assert calibrated_weights(dw, pi, a, dw.sum(), 10 * (dw * a).sum()) is None
    assert calibrated_weights(dw, pi, np.ones(50), 1.05 * dw.sum(), dw.sum()) is None
    assert calibrated_weights(dw[:1], pi[:1], a[:1], 1.05 * dw[0], 0.97 * dw[0] * a[0]) is None


@pytest.mark.parametrize("n_rows", [1, 2, 40])
def test_k_means_sampling_keeps_the_total_weight_exact(n_rows):
    from veltrane.core.coreset import CoresetKMeans

    X = np.random.default_rng(n_rows).standard_t(2, size=(400, 2))
    w = np.random.default_rng(1).uniform(0.5, 3.0, 400)
    coreset = CoresetKMeans().compute_sensitivities(X, w=w)
    for seed in range(5):
        _, weights = coreset.sample(coreset_size=n_rows, sum_to_previous=True, random_state=seed)
        assert weights.sum() == pytest.approx(w.sum(), rel=1e-9)
        assert (weights > 0).all()


@pytest.mark.parametrize(
    "cls, algorithm, message",
    [
        (CoresetPCA, "SVD", "Sensitivity must be in ['svd', 'super', 'group', 'woodruff']"),
        (CoresetReg, "lightweight", "Sensitivity must be in ['dm', 'svd']"),
        (CoresetSVD, "SVD", "Sensitivity must be in ['svd', 'super', 'group', 'woodruff']"),
    ],
)
def test_subclass_refuses_an_unknown_algorithm(cls, algorithm, message):
    with pytest.raises(ValueError) as exc:
        cls(algorithm=algorithm)
    assert str(exc.value) == message


@pytest.mark.parametrize("cls", [CoresetPCA, CoresetReg, CoresetSVD])
def test_subclass_keeps_its_algorithm_and_the_keywords_of_its_calls(cls):
    coreset = cls(algorithm="svd", dtype="float64")
    assert coreset.algorithm == "svd" and coreset.sensitivity_kwargs == {"dtype": "float64"}
