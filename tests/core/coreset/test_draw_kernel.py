"""The compiled draw of distinct rows: each row in with its inclusion probability, the weights those give.

The scores, inclusion probabilities, weights and totals are the numpy road's arithmetic: the scores with a uniform
share, their inclusion probabilities, ``w / pi`` and the rescaling or calibration of the drawn rows. Which rows are
drawn is random; over many seeds every row must come in as often as its probability says, and a periodic table
must not be drawn at one phase (as a systematic draw in the rows' own order would draw it).
"""

import numpy as np
import pytest

from veltrane.core.array_ops import draw_distinct, draw_groups, inclusion_probabilities
from veltrane.core.coreset._base import calibrated_weights, with_uniform_share


def _case(n, weights, subset, zeros, seed=0):
    r = np.random.default_rng(seed)
    s = r.pareto(1.5, size=n)
    if zeros:  # whole stretches without sensitivity, and a few rows far above the rest (taken whole)
        s[r.random(n) < 0.2] = 0.0
        s[: n // 50] = 0.0
        s[r.integers(n, size=5)] *= 1e4
    w = None
    if weights == "positive":
        w = r.uniform(0.5, 2.0, size=n)
    elif weights == "some zero":
        w = np.where(r.random(n) < 0.1, 0.0, r.uniform(0.5, 2.0, size=n))
    pos = np.flatnonzero(r.random(n) < 0.6) if subset else None
    return s, w, pos


def _target(s, w, pos, m, share):
    """The rows' scores and inclusion probabilities as numpy takes them (positions into ``pos``)."""
    pos = np.arange(s.size) if pos is None else pos
    s_pos = s[pos]
    scores = with_uniform_share(s_pos, None if w is None else w[pos], share) if share > 0 else s_pos
    return scores, inclusion_probabilities(scores, m)


@pytest.mark.parametrize("weighing", [None, "rescale", "calibration"])
@pytest.mark.parametrize(
    "n, weights, subset, zeros",
    [
        (40, None, False, False),
        (3000, "positive", True, False),
        (3000, None, True, True),
        (5000, "some zero", False, True),
        (200_000, "positive", False, False),
        (120_000, "some zero", True, True),
    ],
)
@pytest.mark.parametrize("share", [0.0, 0.1])
def test_draw_distinct_takes_the_numpy_roads_probabilities_and_weights(n, weights, subset, zeros, share, weighing):
    s, w, pos = _case(n, weights, subset, zeros)
    at = np.arange(s.size) if pos is None else pos
    w_all = np.ones(s.size) if w is None else w
    for m in (1, at.size // 10, at.size - 1):
        scores, pi_all = _target(s, w, pos, m, share)
        rows, dw, pi = draw_distinct(s, w, pos, m, share, np.random.default_rng(m), weighing)
        assert rows.size == m and np.all(np.diff(rows) > 0) and np.isin(rows, at).all()
        local = np.searchsorted(at, rows)
        whole = pi_all[local] >= 1.0
        drawn = ~whole
        np.testing.assert_array_equal(pi[whole], pi_all[local][whole])
        np.testing.assert_array_equal(dw[whole], w_all[rows][whole])
        if not drawn.any():
            continue
        # the drawn rows' pi scaled so that they add up to the number drawn
        scale = (m - whole.sum()) / pi_all[pi_all < 1.0].sum()
        np.testing.assert_allclose(pi[drawn], pi_all[local][drawn] * scale, rtol=1e-13)
        plain = w_all[rows][drawn] / pi[drawn]
        total = w_all[at].sum() - w_all[rows][whole].sum()
        if weighing is None:
            np.testing.assert_array_equal(dw[drawn], plain)
            continue
        want = plain * (total / plain.sum()) if plain.sum() > 0 else plain
        if weighing == "calibration" and plain.sum() > 0:
            wd = w_all[rows][drawn]
            a = np.divide(scores[local][drawn], wd, out=np.zeros(wd.size), where=wd > 0)
            a_total = np.sum(scores, where=(pi_all < 1.0) & (w_all[at] > 0))
            fitted = calibrated_weights(plain, pi[drawn], a, total, a_total)
            met = np.allclose([dw[drawn].sum(), dw[drawn] @ a], [total, a_total], rtol=1e-8, atol=0)
            assert met or fitted is None  # where numpy's solution meets both totals, the kernel's does
            if met:  # positive factors, as little change as meets them (where only one set of weights does)
                assert np.all(dw[drawn] >= 0)
                q, x = (1 - pi[drawn]) / pi[drawn], np.vstack([np.ones(a.size), a])
                if fitted is not None and np.linalg.cond((x * (plain * q)) @ x.T) < 1e6:
                    np.testing.assert_allclose(dw[drawn], fitted, rtol=1e-7)
                continue
        np.testing.assert_allclose(dw[drawn], want, rtol=1e-9)


def _frequencies(s, w, order, bounds, sizes, share, seeds):
    hits = np.zeros(s.size)
    for seed in range(seeds):
        rows, dw, pi = draw_groups(s, w, order, bounds, sizes, share, np.random.default_rng(seed))
        assert np.unique(rows).size == rows.size == sum(sizes)
        hits[rows] += 1
    return hits / seeds


@pytest.mark.parametrize("share, weighted", [(0.0, False), (0.1, True)])
def test_every_row_comes_in_with_its_inclusion_probability(share, weighted):
    # two classes drawn in one call: skewed scores, zeros, a few rows taken whole, and runs of equal scores
    r = np.random.default_rng(4)
    n, seeds = 90, 6000
    s = r.pareto(1.2, size=n)
    s[r.random(n) < 0.15] = 0.0
    s[40:60] = 0.3
    s[[5, 70]] *= 50
    w = r.uniform(0.5, 2.0, size=n) if weighted else None
    codes = (r.random(n) < 0.4).astype(np.int64)
    order = np.concatenate([np.flatnonzero(codes == 0), np.flatnonzero(codes == 1)])
    bounds = np.array([0, np.sum(codes == 0), n])
    sizes = [14, 9]
    freq = _frequencies(s, w, order, bounds, sizes, share, seeds)
    for g, m in enumerate(sizes):
        pos = order[bounds[g] : bounds[g + 1]]
        _, pi = _target(s, w, pos, m, share)
        assert 0 < np.sum(pi >= 1.0) < m  # some rows taken whole, the rest drawn
        err = np.sqrt(pi * (1 - pi) / seeds)
        assert np.all(np.abs(freq[pos] - pi) <= 4.5 * err + 1e-12), np.max(np.abs(freq[pos] - pi) / (err + 1e-12))


def test_a_periodic_table_is_not_drawn_at_one_phase():
    # equal scores, one row in ten wanted: a systematic draw in the rows' order would take every tenth row, so
    # the rows of one phase would come in all together or not at all
    n, m = 1000, 100
    s = np.ones(n)
    phase = np.arange(n) % 10 == 3
    counts = [phase[draw_distinct(s, None, None, m, 0.0, np.random.default_rng(seed))[0]].sum() for seed in range(300)]
    assert abs(np.mean(counts) - 10) < 1.0
    assert np.var(counts) > 4  # about 9 for rows drawn one per ten apart independently


def test_the_weighted_sum_of_a_draw_is_unbiased():
    r = np.random.default_rng(2)
    n, m, seeds = 400, 40, 3000
    s, w, x = r.pareto(1.5, size=n), r.uniform(0.5, 2.0, size=n), r.normal(3.0, 1.0, size=n)
    got = [
        np.dot(dw, x[rows])
        for rows, dw, _ in (draw_distinct(s, w, None, m, 0.1, np.random.default_rng(seed)) for seed in range(seeds))
    ]
    spread = np.std(got) / np.sqrt(seeds)
    assert abs(np.mean(got) - np.dot(w, x)) < 4 * spread


@pytest.mark.parametrize(
    "sizes, want",
    [
        ([-1, 3], "class 0 whole"),
        ([0, 3], "class 0 none"),
        ([500, 3], "class 0 asks more than it has: whole"),
    ],
)
def test_groups_taken_whole_or_left_out(sizes, want):
    s = np.random.default_rng(0).pareto(1.5, size=60)
    w = np.linspace(1.0, 2.0, 60)
    order = np.concatenate([np.arange(0, 60, 2), np.arange(1, 60, 2)])
    rows, dw, pi = draw_groups(s, w, order, [0, 30, 60], sizes, 0.1, np.random.default_rng(1))
    first = rows[: rows.size - 3]
    if want == "class 0 none":
        assert first.size == 0
    else:
        np.testing.assert_array_equal(first, np.arange(0, 60, 2))
        np.testing.assert_array_equal(dw[: first.size], w[first])
    assert rows[-3:].size == 3 and np.all(rows[-3:] % 2 == 1)


@pytest.mark.parametrize(
    "order, bounds, sizes, error",
    [
        (np.array([3, 1, 2]), [0, 3], [1], IndexError),  # not ascending within the group
        (np.array([1, 2, 99]), [0, 3], [1], IndexError),  # outside the rows
        (np.array([4, 5, 2, -1]), [0, 2, 4], [1, 1], IndexError),  # a later group's last position before the rows
        (np.array([4, 5, 7, 7]), [0, 2, 4], [1, 1], IndexError),  # a later group's position twice
        (np.r_[0, np.arange(2, 200), 150, np.arange(201, 300)], [0, 1, 299], [1, 1], IndexError),  # past block 1
        (np.r_[np.arange(100), np.arange(-1, 299)], [0, 100, 400], [1, 1], IndexError),  # a long group from -1
        (np.r_[np.arange(4), np.arange(500, 1000)], [0, 4, 504], [1, 1], IndexError),  # a long group past the rows
        (np.array([1, 2, 3]), [0, 4], [1], ValueError),  # bounds beyond the positions
        (np.array([1, 2, 3]), [0, 2, 1], [1, 1], ValueError),  # bounds that descend
    ],
)
def test_draw_groups_refuses_bad_groups(order, bounds, sizes, error):
    with pytest.raises(error):
        draw_groups(np.ones(999 if order.size > 100 else 10), None, order, bounds, sizes, 0.0, np.random.default_rng(0))


def test_the_generator_moves_on_and_a_seed_repeats():
    s = np.random.default_rng(0).pareto(1.5, size=5000)
    rng = np.random.default_rng(7)
    first = draw_distinct(s, None, None, 500, 0.1, rng)
    second = draw_distinct(s, None, None, 500, 0.1, rng)
    again = draw_distinct(s, None, None, 500, 0.1, np.random.default_rng(7))
    np.testing.assert_array_equal(first[0], again[0])
    assert not np.array_equal(first[0], second[0])
