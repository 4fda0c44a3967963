"""Sensitivities and fits that must not change with the data's units, a constant column or the order of the row
positions: each case computes one quantity two ways that must agree."""

import numpy as np
import pytest

from veltrane.core.coreset import sens_kmeans, sens_lg, sens_pca, sens_reg, sens_svd
from veltrane.core.coreset.sens_svd import leverage_two_pass, sensitivity_svd
from veltrane.core.sklearn_extra import ScaledLogisticRegression

N, D = 3000, 8
UNITS = 10.0 ** np.linspace(-3, 4, D)  # a ratio next to an amount in the thousands: columns in their own units


@pytest.fixture
def table(rng):
    """Heavy-tailed features off the origin, a regression target and two classes."""
    X = rng.standard_t(2, size=(N, D)) + rng.normal(0, 3, D)
    y = X @ rng.normal(size=D) + rng.normal(0, 2, N)
    labels = (X[:, 0] + rng.logistic(size=N) > np.median(X[:, 0])).astype(int)
    return X, y, labels


@pytest.fixture(params=["two-pass", "decomposition"])
def road(request, monkeypatch):
    """Score through the two passes over the rows, then through the decomposition of the scored matrix."""
    if request.param == "decomposition":
        for module in (sens_svd, sens_reg, sens_pca, sens_lg):
            monkeypatch.setattr(module, "two_pass_applies", lambda *a, **k: False)
    return request.param


def _shares(s):
    return np.asarray(s, dtype=np.float64) / np.sum(s)


def _seeded(name, X):
    f = sens_kmeans.sensitivity_practical if name == "practical" else sens_kmeans.sensitivity_offline
    return _shares(f(X, k=5, random_state=0)[0])


def _numpy_leverage(A):
    u = np.linalg.svd(A, full_matrices=False)[0]
    return np.einsum("ij,ij->i", u, u)


def _positions(kind):
    """Row positions whose first and last entries look like one run of consecutive rows."""
    idx = np.arange(100, 100 + 2048)
    if kind == "swap":
        idx[[5, 6]] = idx[[6, 5]]
    elif kind == "repeat":
        idx[7] = idx[6]
    return idx


def _logistic_on_a_constant_column():
    """Predictions of a model fitted with a column that is constant on the fit rows (coreset-like weights), on rows
    where that column differs, against the model fitted without it. The weighted mean of the constant column is
    off by a few units in the last place under these weights: its spread around that mean must not become its
    scale."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20_000, 3))
    y = (X @ [1.0, -0.5, 0.25] + rng.logistic(size=20_000) > 0).astype(int)
    w = rng.choice([40.0, 300.0, 1234.5, 17.25], size=20_000) * rng.uniform(0.5, 2.0, 20_000)
    month = np.full((20_000, 1), 202601.7)
    with_month = ScaledLogisticRegression().fit(np.hstack([X, month]), y, sample_weight=w)
    without = ScaledLogisticRegression().fit(X, y, sample_weight=w)
    later = np.hstack([X[:500], month[:500] + 1.0])
    return with_month.predict_proba(later)[:, 1], without.predict_proba(X[:500])[:, 1]


# name -> function of (table, rng) giving (got, expected)
CASES = {
    "k-means practical, units x1024": lambda t, rng: (_seeded("practical", t[0] * 1024), _seeded("practical", t[0])),
    "k-means offline, units x1024": lambda t, rng: (_seeded("offline", t[0] * 1024), _seeded("offline", t[0])),
    "regression leverage, columns 1e-3..1e4, target x100": lambda t, rng: (
        sens_reg.sensitivity_lrsvd(t[0] * UNITS, t[1] * 100),
        sens_reg.sensitivity_lrsvd(t[0], t[1]),
    ),
    "SVD leverage, columns 1e-3..1e4": lambda t, rng: (sensitivity_svd(t[0] * UNITS), sensitivity_svd(t[0])),
    "logistic unified sensitivity in float32, columns 1e-3..1e4": lambda t, rng: (
        sens_lg.sensitivity_unified(t[0] * UNITS, t[2], dtype="float32"),
        sens_lg.sensitivity_unified(t[0], t[2], dtype="float32"),
    ),
    "two-pass positions with a swap": lambda t, rng: (
        leverage_two_pass(t[0], idx=_positions("swap")),
        _numpy_leverage(t[0][_positions("swap")]),
    ),
    "two-pass positions with a repeat": lambda t, rng: (
        leverage_two_pass(t[0], idx=_positions("repeat"), ones=True),
        _numpy_leverage(np.hstack([t[0][_positions("repeat")], np.ones((2048, 1))])),
    ),
    "logistic fit on a column constant in the fit rows": lambda t, rng: _logistic_on_a_constant_column(),
}


@pytest.mark.parametrize("case", list(CASES))
def test_units_constants_and_positions_change_nothing(table, rng, road, case):
    got, expected = CASES[case](table, rng)
    np.testing.assert_allclose(got, expected, rtol=2e-4, atol=1e-7 * np.max(expected))


def test_pca_of_heavy_tails_keeps_every_direction(rng, road):
    """The constant column of the PCA score is of the size of the largest row: next to a far row it is no reason
    to drop the directions of the other columns."""
    X = rng.standard_t(2, size=(N, 6))
    X[0] *= 1e5
    scores = sens_pca.sensitivity_pca(X)
    assert scores.sum() == pytest.approx(7.0, rel=1e-3)  # 6 columns and the constant one


@pytest.mark.parametrize("name", ["practical", "offline"])
def test_a_row_holding_most_of_the_cost_gets_most_of_the_draws(rng, name):
    X = rng.normal(size=(1000, 2))
    X[-1] = [190.0, 0.0]  # squared distance 9 times the others' total
    f = sens_kmeans.sensitivity_practical if name == "practical" else sens_kmeans.sensitivity_offline
    s, seeds, _, _ = f(X, k=1, random_state=0)
    assert 999 not in seeds
    share = _shares(s)[-1]
    # offline: half the row's share of the cost; practical: the cost share beside a weight term of 4 per row
    assert share > (0.4 if name == "offline" else 5 / 1000)
