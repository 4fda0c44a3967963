"""The compiled draw of distinct rows gives what the numpy road of the sampler gives, bit for bit.

The road below is the sampler's former arithmetic, step by step in numpy: the scores with a uniform share, their
inclusion probabilities, the systematic draw from the generator, the weights, their rescaling and the totals a
calibration reads. The kernel must take the same values from the same stream, on leaves as large as a real chunk
(sums over many blocks, masks with long runs), with weights and without, on a subset of the rows or all of them.
"""

import numpy as np
import pytest

from veltrane.core.array_ops import draw_distinct, inclusion_probabilities, systematic_sample
from veltrane.core.coreset._base import with_uniform_share


def _numpy_road(s, w, pos, m, share, rng, weighing):
    every = pos is None
    pos = np.arange(s.size) if every else pos
    w_all = np.ones(s.size) if w is None else w
    s_pos, w_pos = s[pos], w_all[pos]
    scores = with_uniform_share(s_pos, w if w is None else w_pos, share) if share > 0 else s_pos
    pi_all = inclusion_probabilities(scores, m)
    rows, pi = systematic_sample(None, m, rng, pi=pi_all)
    drawn = pos[rows]
    dw = w_all[drawn] / pi
    sampled = pi < 1.0
    total = w_pos.sum() - w_all[drawn[~sampled]].sum()
    extra = None
    if weighing == "rescale" and dw[sampled].sum() > 0:
        dw[sampled] = dw[sampled] * (total / dw[sampled].sum())
    elif weighing == "calibration":
        wd = w_all[drawn]
        a = np.divide(scores[rows], wd, out=np.zeros(wd.size), where=wd > 0)
        extra = (a, total, np.sum(scores, where=(pi_all < 1.0) & (w_pos > 0)))
    return drawn, dw, pi, extra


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


@pytest.mark.parametrize("weighing", [None, "rescale", "calibration"])
@pytest.mark.parametrize("n, weights, subset, zeros", [
    (40, None, False, False),
    (3000, "positive", True, False),
    (3000, None, True, True),
    (5000, "some zero", False, True),
    (200_000, "positive", False, False),
    (120_000, "some zero", True, True),
])
@pytest.mark.parametrize("share", [0.0, 0.1])
def test_draw_distinct_equals_the_numpy_road(n, weights, subset, zeros, share, weighing):
    s, w, pos = _case(n, weights, subset, zeros)
    rows_n = n if pos is None else pos.size
    for m in (1, rows_n // 10, rows_n - 1):
        want_rng, rng = np.random.default_rng(m), np.random.default_rng(m)
        want = _numpy_road(s, w, pos, m, share, want_rng, weighing)
        got = draw_distinct(s, w, pos, m, share, rng, weighing)
        for a, b in zip(got[:3], want[:3]):
            np.testing.assert_array_equal(a, b)
        if weighing == "calibration":
            np.testing.assert_array_equal(got[3][0], want[3][0])
            assert got[3][1:] == want[3][1:]
        else:
            assert got[3] is None
        # the generator is left where the numpy road leaves it
        assert rng.random() == want_rng.random()
