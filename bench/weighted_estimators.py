"""Array encoder: our fit and transform against the plain roads (label map, MultiLabelBinarizer), same results.

Prints sizes, both times and the ratio (ours / reference); the transform target (dense and sparse) is a ratio of
0.1 or less; the fit is given for information.
"""

import time
import warnings
from collections import defaultdict

import numpy as np
from _timing import pinned_blas, report
from scipy.sparse import csr_matrix
from sklearn.preprocessing import MultiLabelBinarizer

from veltrane.core.sklearn_extra.array_binning import WeightedArrayEncoder

N_ROWS = 200_000
N_COLS = 3
MEAN_LABELS = 5
N_CLASSES = 500
POOL = 600  # labels beyond the kept classes are dropped by the encoding


def make_data(rng):
    X = np.empty((N_ROWS, N_COLS), dtype=object)
    p = 1.0 / np.arange(1, POOL + 1)
    p /= p.sum()
    for j in range(N_COLS):
        sizes = rng.poisson(MEAN_LABELS, N_ROWS)
        flat = rng.choice(POOL, size=int(sizes.sum()), p=p)
        X[:, j] = np.split(flat, np.cumsum(sizes)[:-1])
    return X


def mlb_road(X, feature_classes):
    """The plain road: one `MultiLabelBinarizer` per column, with the classes the encoder learned."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # labels outside the classes are dropped, as the encoder does
        return np.hstack(
            [MultiLabelBinarizer(classes=feature_classes[i]).fit_transform(column) for i, column in enumerate(X.T)]
        )


def dict_fit(X, w, max_categories):
    """The plain road of a weighted fit: one label-map update per occurrence, then the cut."""
    classes = {}
    for i in range(X.shape[1]):
        weights = defaultdict(int)
        for r, cell in enumerate(X[:, i]):
            for label in cell:
                weights[label] += w[r]
        ranked = sorted(weights.items(), key=lambda kv: (-kv[1], kv[0]))[:max_categories]
        classes[i] = sorted(label for label, _ in ranked)
    return classes


def best_of(fn, repeat):
    best, out = np.inf, None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def main():
    rng = np.random.default_rng(0)
    X = make_data(rng)
    w = rng.uniform(0.5, 2.0, N_ROWS)
    enc = WeightedArrayEncoder(max_categories=N_CLASSES)
    t_fit, _ = best_of(lambda: enc.fit(X, sample_weight=w), 3)
    t_fit_ref, ref_classes = best_of(lambda: dict_fit(X, w, N_CLASSES), 1)
    if ref_classes != enc.feature_classes_:
        raise SystemExit("class lists differ from the label-map road")
    n_out = sum(len(c) for c in enc.feature_classes_.values())
    sizes = f"{N_ROWS}x{N_COLS} arrays, {n_out} out"
    report("array encoder fit (weighted) / label map", sizes, t_fit, t_fit_ref)

    # both roads allocate the same multi-GB output: run each once first so neither pays the first-touch cost alone
    t_ref, ref = best_of(lambda: mlb_road(X, enc.feature_classes_), 2)
    t_dense, dense = best_of(lambda: enc.transform(X), 3)
    if not np.array_equal(dense, ref):
        raise SystemExit("dense output differs from the MultiLabelBinarizer road")
    report("array encoder transform / MultiLabelBinarizer", sizes, t_dense, t_ref, target=0.1)
    del dense

    # the sparse road of the reference is the dense one converted once
    t_conv, ref_csr = best_of(lambda: csr_matrix(ref), 1)
    ref = None  # frees it (a timed lambda above names it)
    enc.sparse_output = True
    t_sparse, sparse = best_of(lambda: enc.transform(X), 3)
    if (sparse != ref_csr).nnz:
        raise SystemExit("sparse output differs from the MultiLabelBinarizer road")
    t_ref_sparse = t_ref + t_conv
    report("array encoder to CSR / MultiLabelBinarizer + CSR", sizes, t_sparse, t_ref_sparse, target=0.1)


if __name__ == "__main__":
    with pinned_blas():
        main()
