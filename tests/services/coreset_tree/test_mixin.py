"""Training sets of the resampling rounds: the weighted draw of the mix-in."""

import numpy as np
import pytest

from veltrane.services.coreset_tree._mixin import _draw


@pytest.mark.parametrize("size", [1, 5, 60])
def test_stratified_draw_holds_every_class_with_its_weight(rng, size):
    labels = np.array(["a"] * 990 + ["b"] * 8 + ["c"] * 2, dtype=object)
    w = np.concatenate([rng.uniform(1, 3, 990), np.full(8, 0.05), np.zeros(2)])
    pos, weights = _draw(rng, w, size, labels)
    assert sorted(set(labels[pos])) == ["a", "b", "c"]
    assert np.all(np.diff(pos) > 0)
    for label in "abc":
        assert weights[labels[pos] == label].sum() == pytest.approx(w[labels == label].sum())


def test_plain_draw_is_proportional_to_the_weights(rng):
    w = np.array([1.0, 0.0, 3.0])
    pos, weights = _draw(rng, w, 4000)
    assert pos.tolist() == [0, 2]
    assert weights.sum() == pytest.approx(4.0)
    assert weights[1] / weights.sum() == pytest.approx(0.75, abs=0.03)


@pytest.mark.parametrize("labels", [None, np.repeat([0, 1], [700, 300])], ids=["plain", "per class"])
def test_draw_returns_as_many_distinct_rows_as_asked(rng, labels):
    # a pool twice the size asked for: drawing with replacement and merging repeats returned ~0.8 of the rows
    w = rng.uniform(0.5, 1.5, 1000)
    pos, weights = _draw(rng, w, 500, labels)
    assert pos.size == 500 and np.unique(pos).size == 500
    assert weights.sum() == pytest.approx(w.sum())


def test_draw_keeps_a_heavy_row_whole_and_stays_unbiased(rng):
    w = np.concatenate([[500.0], rng.uniform(0.5, 1.5, 299)])
    a = rng.normal(size=300)  # any per-row value: its weighted sum is estimated without bias
    estimates = []
    for _ in range(400):
        pos, weights = _draw(rng, w, 30)
        assert pos[0] == 0 and weights[0] == pytest.approx(500.0)  # taken whole, standing for itself only
        estimates.append(weights @ a[pos])
    spread = np.std(estimates) / np.sqrt(len(estimates))
    assert abs(np.mean(estimates) - w @ a) < 4 * spread
