"""The coresets a fixed seed draws stay the same row for row and weight for weight.

The digests below were taken from the sampler as it stood before its arithmetic was reorganised (fewer copies, the
labels coded once, weights checked without scikit-learn): every such change must keep the random stream and the
arithmetic, so the same seed still selects the same rows with the same weights, in a single coreset and in a tree. The
k-means digests without ``sum_to_previous`` and the k-means tree's were taken again when every k-means sample came to
keep its rows' total weight and the k-means tree came to sample for the service's k.
The logistic digests were taken again when the pilot's Newton fit moved into compiled code: its sums run in another
order than numpy's products, so the scores change in their last bits (the same rows drawn, weights equal to within
4e-15 of the earlier ones), and they are the same bits with and without the wider vector instructions. They were taken
once more when the whole pilot became one compiled call whose fit stops at the Newton step whose predicted gain is
below its tolerance rather than one step after it (the same rows drawn, in a leaf and in the tree; weights within
2.4e-5 of the earlier ones).
The digests of distinct draws (every one but keep_duplicates') were taken again when the draw became ordered pivotal
sampling instead of systematic sampling over a permutation of the leaf: every row comes in with the same inclusion
probability as before, but a seed selects other rows. The k-means tree's changed too when its centres stopped being
drawn beside joining for certain (the sample holds as many distinct rows as asked).
The tree digests were taken again when a sampled node came to keep its weights as float32: the weights a parent
draws from are rounded once, so the tree's weights are float32 values and a seed may select other rows above the leaves.
The logistic leaf digests were taken once more when the pilot's pass came to take its exponentials as a polynomial in
vector registers instead of one library call a row (a third of the pass's time): the scores change by at most a few
units in their last place (5e-16 of them), the totals not at all; the tree's digest, whose weights are float32, holds.
The logistic leaf digests were taken again when the pilot's Gram matrix came to be summed by the kernel the
leverage passes use (one triangle, in lanes of fused multiply-adds): the same rows drawn, weights within 3e-15 of
the earlier ones.
The linear-regression digests were taken again when a row came to be drawn for its residual only up to twice the
residuals' root mean square, weighted as the rows are (other rows drawn), and every tree digest when a tree's coreset
came to be handed out with its weights scaled, class by class, to the rows it stands for (the same rows; weights
within 1e-8 of the earlier ones, which float32 weights left 5e-9 off their count).
The logistic digests, leaf and tree, were taken again when the pilot's draws came to spread a fifth of each class's
draws by weight instead of a tenth (other rows drawn).
Every digest is the same at every instruction level of the kernels (``make test`` runs this file again with
VELTRANE_CPU_LEVEL at avx2 and at scalar): none was taken again when the levels came to share one arithmetic.
"""

import hashlib
import tempfile

import numpy as np
import pytest

from veltrane.core.coreset.sens_kmeans import CoresetKMeans
from veltrane.core.coreset.sens_lg import CoresetLG
from veltrane.core.coreset.sens_reg import CoresetReg
from veltrane.core.coreset.sens_svd import CoresetSVD

DIGESTS = {
    "leaf-lg-0-plain": "02939d2e67c347355ec83363",
    "leaf-lg-0-deterministic_size-sum_to_previous": "3d90969d728f063ee642e88b",
    "leaf-lg-0-keep_duplicates": "cc5fb9e51195d45e38831151",
    "leaf-lg-1-plain": "4b6fc8eeca219d306f807521",
    "leaf-lg-1-deterministic_size-sum_to_previous": "3f7b303a0f5784832fc723b0",
    "leaf-lg-1-keep_duplicates": "9a057c7b43f10ef1f806bbac",
    "leaf-lr-0-plain": "85714703038240ddf8893e64",
    "leaf-lr-0-deterministic_size-sum_to_previous": "0ad2fad67e033d5712c06db1",
    "leaf-lr-0-keep_duplicates": "9339568a49ffd310201e69a4",
    "leaf-lr-1-plain": "f6c56bac81445b2cc066dd5b",
    "leaf-lr-1-deterministic_size-sum_to_previous": "260cc488cc93b6f1fe9e581e",
    "leaf-lr-1-keep_duplicates": "a51a62d818e2f7381d541c30",
    "leaf-kmeans-0-plain": "a66dcc420140e7f6d1922e31",
    "leaf-kmeans-0-deterministic_size-sum_to_previous": "331e40d7489e700b0a29f6df",
    "leaf-kmeans-0-keep_duplicates": "6cbd3c612e11bdd60752e1ac",
    "leaf-kmeans-1-plain": "35e2ff6e7a7f799cc33b3a6d",
    "leaf-kmeans-1-deterministic_size-sum_to_previous": "cc190e4aa63c340ac12fc66a",
    "leaf-kmeans-1-keep_duplicates": "e4782ab723bfd74d2d0e8a99",
    "leaf-svd-0-plain": "54e9761a6541a2d633ec0932",
    "leaf-svd-0-deterministic_size-sum_to_previous": "cec5a5f983f881e94e10d6b3",
    "leaf-svd-0-keep_duplicates": "9bddc120eebacea6353aada0",
    "leaf-svd-1-plain": "9c70ad2667093fa6d80eec6f",
    "leaf-svd-1-deterministic_size-sum_to_previous": "2c04271bb1c6d8b4d8c7d892",
    "leaf-svd-1-keep_duplicates": "5986d4afca753acb55b1fdb3",
    "tree-lg": "1ef36734729c7db531797ac8",
    "tree-lr": "d00a6d6606dd3a36e47ea2f7",
    "tree-kmeans": "22b40241682e60f6f68f250b",
    "tree-svd": "bb08778abb31446f73913676",
}


def _data(family, n, seed=5):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 6))
    if family == "lg":
        return X, (rng.random(n) < 1.0 / (1.0 + np.exp(-(X @ np.linspace(-1, 1, 6) + 0.3)))).astype(np.int64)
    if family == "lr":
        return X, X @ np.linspace(-2, 2, 6) + rng.normal(size=n)
    if family == "kmeans":
        return X + 4.0 * rng.integers(3, size=(n, 1)), None
    return rng.normal(size=(n, 2)) @ rng.normal(size=(2, 6)) * 3 + 0.3 * X, None


def _digest(idxs, weights):
    h = hashlib.sha256()
    h.update(np.ascontiguousarray(idxs, dtype=np.int64).tobytes())
    h.update(np.ascontiguousarray(weights, dtype=np.float64).tobytes())
    return h.hexdigest()[:24]


_LEAVES = {
    "lg": lambda: CoresetLG(random_state=3),
    "lr": lambda: CoresetReg(random_state=3),
    "kmeans": lambda: CoresetKMeans(k=3, random_state=3),
    "svd": lambda: CoresetSVD(random_state=3),
}


def leaf_digest(family, weighted, sample_kw):
    X, y = _data(family, 3000)
    w = np.random.default_rng(8).uniform(0.5, 2.0, size=X.shape[0]) if weighted else None
    c = _LEAVES[family]()
    c.compute_sensitivities(X, y=y, w=w)
    return _digest(*c.sample(coreset_size=150, **sample_kw))


def tree_digest(family):
    from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
    from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR
    from veltrane.services.coreset_tree.svd import CoresetTreeServiceSVD

    cls, ctor = {
        "lg": (CoresetTreeServiceLG, {}),
        "lr": (CoresetTreeServiceLR, {}),
        "kmeans": (CoresetTreeServiceKMeans, {"k": 3}),
        "svd": (CoresetTreeServiceSVD, {}),
    }[family]
    X, y = _data(family, 4000)
    with tempfile.TemporaryDirectory() as wd:
        svc = cls(
            optimized_for="training",
            chunk_size=1000,
            n_instances=4000,
            working_directory=wd,
            data_tuning_params={"coreset_size": [120]},
            **ctor,
        )
        svc.random_state = 0
        svc.build(X, y) if y is not None else svc.build(X)
        core = svc.get_coreset()
        return _digest(core["ind"], core["w"])


LEAF_CASES = [
    (f, weighted, kw)
    for f in ("lg", "lr", "kmeans", "svd")
    for weighted in (False, True)
    for kw in ({}, {"deterministic_size": 0.2, "sum_to_previous": True}, {"keep_duplicates": True})
]


@pytest.mark.parametrize("family, weighted, sample_kw", LEAF_CASES)
def test_leaf_coreset_of_a_seed_is_unchanged(family, weighted, sample_kw):
    key = f"leaf-{family}-{int(weighted)}-{'-'.join(sorted(sample_kw)) or 'plain'}"
    assert leaf_digest(family, weighted, sample_kw) == DIGESTS[key]


@pytest.mark.parametrize("family", ["lg", "lr", "kmeans", "svd"])
def test_tree_coreset_of_a_seed_is_unchanged(family):
    assert tree_digest(family) == DIGESTS[f"tree-{family}"]


def _pivotal_reference(pi, k, rng):
    """Ordered pivotal sampling of ``k`` rows among those whose ``pi`` is below 1, written plainly: the rows in
    ascending position, one ``rng.random()`` per row after the first, branch by branch. Returns the rows taken whole
    and the drawn rows, ascending."""
    below = 0.0
    for p in pi:
        if p < 1.0:
            below += p  # in ascending position, one at a time
    scale = k / below if below > 0.0 else 0.0
    hits, carrier, a, drawn = set(), None, 0.0, 0
    for i, p in enumerate(pi):
        if not p < 1.0 or k <= 0:
            continue
        b = min(p * scale, 1.0)
        if carrier is None:
            carrier, a = i, b
            continue
        total, u = a + b, rng.random()
        if total < 1.0:
            if not u * total < a:
                carrier = i
            a = total
        else:
            if u * (2.0 - total) < 1.0 - b:
                hits.add(carrier)
                carrier = i
            else:
                hits.add(i)
            drawn += 1
            a = total - 1.0
    if carrier is not None and drawn < k and (a >= 0.5 or drawn + 1 == k):
        hits.add(carrier)
    return np.array(sorted(hits | set(np.flatnonzero(pi >= 1.0).tolist())), dtype=np.int64)


@pytest.mark.parametrize(
    "n, m, tail, ties",
    [
        (2, 1, 1.0, False),  # two rows, one drawn
        (9, 4, 1.0, True),  # equal scores: every sum of two meets 1 exactly at some steps
        (500, 37, 0.7, False),  # heavy tail: rows taken whole beside the drawn ones
        (4000, 3999, 2.0, False),  # all rows but one
        (3000, 250, 3.0, True),
    ],
)
@pytest.mark.parametrize("bits", [np.random.PCG64, np.random.Philox])  # drawn inline; through the generator's call
def test_the_compiled_draw_selects_the_rows_of_the_plain_pivotal_steps(n, m, tail, ties, bits):
    """The compiled draw (one group, no uniform share) selects, for a seed, exactly the rows the plain steps of
    ordered pivotal sampling select from the same uniforms: its selections stand in for those steps' branches."""
    from veltrane.core._sampling import draw_groups
    from veltrane.core.array_ops import inclusion_probabilities

    rng = np.random.default_rng(n + m)
    s = np.ones(n) if ties else rng.pareto(tail, n) + 1e-3
    pi = inclusion_probabilities(s, m)
    k = m - int(np.count_nonzero(pi >= 1.0))
    want = _pivotal_reference(pi, k, np.random.Generator(bits(7)))
    rows, _, got_pi = draw_groups(s, None, None, None, [m], 0.0, np.random.Generator(bits(7)))
    np.testing.assert_array_equal(rows, want)
    assert rows.size == m
    np.testing.assert_array_equal(got_pi >= 1.0, pi[rows] >= 1.0)
