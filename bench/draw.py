"""The draw of a leaf's coreset: against the former draw in numpy, against the leaf's scoring, and on threads.

A two-class leaf of ``ROWS`` rows (default 200,000 x 20, the tree services' chunk) gets its logistic-regression
sensitivities once; then its coreset of ``SIZE`` rows (default 20,000) is drawn per class as a tree's leaf draws
it (uniform share mixed in, inclusion probabilities, ordered pivotal sampling, weights calibrated to the totals).
- "draw of one leaf vs numpy road": ``CoresetLG.sample`` against the former draw's steps in numpy (scores,
  inclusion probabilities, ``Generator.permutation`` of the leaf, a cumulative sum and a binary search, the
  calibrated weights). Both take every row with the same inclusion probability (the number of rows per class is
  checked before timing); the compiled draw needs no permutation of the leaf. Target <= 0.5.
- "draw of one leaf / its scoring": the draw against the leaf's sensitivities (``compute_sensitivities``), the
  essential work; the machinery must cost less than the math: target <= 1 (for information, the draw was 1.2x the
  scoring before the permutation went).
- "draws of 4 leaves on 4 threads / one after another": four leaves drawn at once on four threads against the
  same four draws in turn. The draw holds no interpreter lock, so with four free cores the ratio nears 0.25;
  target <= 0.5 (the load average is printed beside it: with the cores busy the ratio says little).

BLAS threads are pinned for both sides.
"""

import threading

import numpy as np
from _timing import best_of, best_of_pair, load_note, pinned_blas, report, setting

ROWS = setting("ROWS", 200_000)
SIZE = 20_000
D = 20
REPEAT = setting("REPEAT", 7)
THREADS = 4


def leaf_rows(seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(ROWS, D))
    return X, (rng.random(ROWS) < 1.0 / (1.0 + np.exp(-(X @ np.linspace(-1.0, 1.0, D) + 0.3)))).astype(np.int64)


def leaf(seed):
    from veltrane.core.coreset.sens_lg import CoresetLG

    X, y = leaf_rows(seed)
    coreset = CoresetLG(random_state=0)
    coreset.compute_sensitivities(X, y)
    return coreset


def ours(coreset, seed=1):
    return coreset.sample(coreset_size=SIZE, sum_to_previous=True, minimum_size="auto", random_state=seed)


def numpy_road(coreset, seed=1):
    """The former draw of the leaf in numpy: class sizes as the sampler sets them, then per class the scores,
    inclusion probabilities, a permutation, cumulative sums searched for the systematic points, and calibrated
    weights."""
    from veltrane.core.array_ops import inclusion_probabilities
    from veltrane.core.coreset._base import _ClassSplit, calibrated_weights, with_uniform_share

    rng = np.random.default_rng(seed)
    s, share = coreset.sensitivities, coreset._uniform_share
    classes, codes = coreset.class_codes()
    w = np.ones(s.size)
    split = _ClassSplit(codes, len(classes), np.ones(s.size, dtype=bool))
    sizes = coreset._class_sizes(
        classes, split, coreset._class_mass(s, w), SIZE, None, "auto", None, power=coreset._class_share_power
    )
    idxs, weights = [], []
    for j, m in sizes.items():
        pos = split.rows(j)
        scores = with_uniform_share(s[pos], None, share)
        pi_all = inclusion_probabilities(scores, m)
        whole, others = np.flatnonzero(pi_all >= 1.0), np.flatnonzero(pi_all < 1.0)
        k = m - whole.size
        others = others[rng.permutation(others.size)]
        cum = np.cumsum(pi_all[others])
        scale = k / cum[-1]
        hits = others[
            np.minimum(np.searchsorted(cum * scale, rng.random() + np.arange(k), side="right"), others.size - 1)
        ]
        rows = np.sort(np.concatenate([whole, hits]))
        pi = pi_all[rows]
        pi[pi < 1.0] *= scale
        dw = 1.0 / pi
        sampled = pi < 1.0
        total = float(pos.size) - float(np.sum(~sampled))
        a_total = np.sum(scores, where=pi_all < 1.0)
        fitted = calibrated_weights(dw[sampled], pi[sampled], scores[rows[sampled]], total, a_total)
        dw[sampled] = dw[sampled] * (total / dw[sampled].sum()) if fitted is None else fitted
        idxs.append(pos[rows])
        weights.append(dw)
    idxs, weights = np.concatenate(idxs), np.concatenate(weights)
    order = np.argsort(idxs, kind="stable")
    return idxs[order], weights[order]


def on_threads(coresets):
    threads = [threading.Thread(target=ours, args=(c,)) for c in coresets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def main():
    print(f"rows {ROWS}, features {D}, coreset {SIZE}, best of {REPEAT}", flush=True)
    coresets = [leaf(seed) for seed in range(THREADS)]
    (got, got_w), (want, want_w) = ours(coresets[0]), numpy_road(coresets[0])
    y = coresets[0].y
    # the same rows per class, and the total weight each side keeps
    assert np.array_equal(np.bincount(y[got]), np.bincount(y[want])), (np.bincount(y[got]), np.bincount(y[want]))
    assert np.isclose(got_w.sum(), want_w.sum())
    sizes = f"{ROWS:.0e} x {D}, m {SIZE}"
    with pinned_blas():
        t_ours, t_numpy = best_of_pair(lambda: ours(coresets[0]), lambda: numpy_road(coresets[0]), REPEAT)
        report("draw of one leaf vs numpy road", sizes, t_ours, t_numpy, target=0.5)
        X, y = leaf_rows(0)
        t_score = best_of(lambda: coresets[0].compute_sensitivities(X, y), REPEAT)
        report("draw of one leaf / its scoring", sizes, t_ours, t_score, target=1.0)
        load = load_note()
        t_threads = best_of(lambda: on_threads(coresets), REPEAT)
        t_serial = best_of(lambda: [ours(c) for c in coresets], REPEAT)
        report(
            f"draws of {THREADS} leaves on {THREADS} threads / in turn", sizes + load, t_threads, t_serial, target=0.5
        )


if __name__ == "__main__":
    main()
