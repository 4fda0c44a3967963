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
    "leaf-lg-0-plain": "e8f103b662684af5a9e75269",
    "leaf-lg-0-deterministic_size-sum_to_previous": "c2efc3c259acb02b289cbb13",
    "leaf-lg-0-keep_duplicates": "4f12bc792e2abf1b16d209b4",
    "leaf-lg-1-plain": "f9e9ae70f275d9869a8343a5",
    "leaf-lg-1-deterministic_size-sum_to_previous": "1ebd4c6df11f25e03493dbc0",
    "leaf-lg-1-keep_duplicates": "02065bf07fd24c20d4017835",
    "leaf-lr-0-plain": "9131110c4e4641998cb83860",
    "leaf-lr-0-deterministic_size-sum_to_previous": "160389b67cb12c966f9f7b64",
    "leaf-lr-0-keep_duplicates": "49d5b0f94c14675875dc36ca",
    "leaf-lr-1-plain": "519319440cada89e6310dff6",
    "leaf-lr-1-deterministic_size-sum_to_previous": "d4cce5fe34f9b1ac90a36ead",
    "leaf-lr-1-keep_duplicates": "1fb7cabb1c7469383ed25526",
    "leaf-kmeans-0-plain": "5578f5ecde4489bde7d2a879",
    "leaf-kmeans-0-deterministic_size-sum_to_previous": "8920c08bd772e699a421ed27",
    "leaf-kmeans-0-keep_duplicates": "6cbd3c612e11bdd60752e1ac",
    "leaf-kmeans-1-plain": "48145b6dce477414cc1d7de1",
    "leaf-kmeans-1-deterministic_size-sum_to_previous": "82b228c4363479baa1586099",
    "leaf-kmeans-1-keep_duplicates": "e4782ab723bfd74d2d0e8a99",
    "leaf-svd-0-plain": "f2b72eee9aa86c773641bcf1",
    "leaf-svd-0-deterministic_size-sum_to_previous": "960a248a5a1fe22678c93397",
    "leaf-svd-0-keep_duplicates": "9bddc120eebacea6353aada0",
    "leaf-svd-1-plain": "a15f59fa5bad107a8193a04f",
    "leaf-svd-1-deterministic_size-sum_to_previous": "642540beff733309abd62cec",
    "leaf-svd-1-keep_duplicates": "5986d4afca753acb55b1fdb3",
    "tree-lg": "463f098ed337937ad5dd3813",
    "tree-lr": "c3d03f2296b110dfef1e7aef",
    "tree-kmeans": "3cd5654eac96cd309c9d8d07",
    "tree-svd": "7dd292a507313b0968f680b8",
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


_LEAVES = {"lg": lambda: CoresetLG(random_state=3), "lr": lambda: CoresetReg(random_state=3),
           "kmeans": lambda: CoresetKMeans(k=3, random_state=3), "svd": lambda: CoresetSVD(random_state=3)}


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

    cls, ctor = {"lg": (CoresetTreeServiceLG, {}), "lr": (CoresetTreeServiceLR, {}),
                 "kmeans": (CoresetTreeServiceKMeans, {"k": 3}), "svd": (CoresetTreeServiceSVD, {})}[family]
    X, y = _data(family, 4000)
    with tempfile.TemporaryDirectory() as wd:
        svc = cls(optimized_for="training", chunk_size=1000, n_instances=4000, working_directory=wd,
                  data_tuning_params={"coreset_size": [120]}, **ctor)
        svc.random_state = 0
        svc.build(X, y) if y is not None else svc.build(X)
        core = svc.get_coreset()
        return _digest(core["ind"], core["w"])


LEAF_CASES = [(f, weighted, kw) for f in ("lg", "lr", "kmeans", "svd") for weighted in (False, True)
              for kw in ({}, {"deterministic_size": 0.2, "sum_to_previous": True}, {"keep_duplicates": True})]


@pytest.mark.parametrize("family, weighted, sample_kw", LEAF_CASES)
def test_leaf_coreset_of_a_seed_is_unchanged(family, weighted, sample_kw):
    key = f"leaf-{family}-{int(weighted)}-{'-'.join(sorted(sample_kw)) or 'plain'}"
    assert leaf_digest(family, weighted, sample_kw) == DIGESTS[key]


@pytest.mark.parametrize("family", ["lg", "lr", "kmeans", "svd"])
def test_tree_coreset_of_a_seed_is_unchanged(family):
    assert tree_digest(family) == DIGESTS[f"tree-{family}"]
