"""Benchmark of the SVM k-means sensitivity against a straightforward numpy/scikit-learn version.

The reference evaluates the hinge objective and its sub-gradient with n x d numpy temporaries (separate objective
and gradient closures), assigns rows with scikit-learn's private ``_labels_inertia``, and builds the per-row
cluster weights from a dense n x k one-hot matrix and the centre of every row by a per-row comprehension.  Both
use the same weighted k-means++ seeding.

Target: ``sensitivity_svm_kmeans`` on 1e5 x 20, 2 classes, at least 5x faster than the reference (ratio ours /
reference <= 0.2).  The lines for the parts and the peak memory are for information; the seeding, the same in both,
sets the floor of the bound core, so the core is also timed alone on the same given seeds.
"""

import math
import tracemalloc

import numpy as np
from _timing import best_of_pair as _best_of_pair
from _timing import pinned_blas, report
from scipy.linalg import norm
from scipy.optimize import minimize
from sklearn.cluster._kmeans import _labels_inertia
from sklearn.preprocessing import StandardScaler

from veltrane.core.coreset.sens_dtr import rng_to_legacy_random_state
from veltrane.core.coreset.sens_svm import (
    _bound_from_centers,
    adv_indexing_roll,
    compute_optimal_solver_using_scipy,
    get_analytical_bound_core,
    sensitivity_svm_kmeans,
)
from veltrane.core.sklearn_extra import kmeans_plusplus_w

N, D = 100_000, 20
REPEAT = 3


# ---------------------------------------------------------------------------------------------------------------
# Reference
# ---------------------------------------------------------------------------------------------------------------


def ref_objective(X, y, weights, w_sum, w_opt, b_opt, C):
    reg = 0.5 * norm(w_opt) ** 2
    margins = np.multiply(X.dot(w_opt.T).flatten() + b_opt, y)
    hinge = np.maximum(0, 1 - margins)
    return np.sum(weights) / w_sum * reg + C * np.sum(np.multiply(weights, hinge))


def ref_gradient(X, y, weights, w_sum, w_opt, b_opt, C):
    margins = np.multiply(X.dot(w_opt.T).flatten() + b_opt, y)
    indicator = (margins < 1).astype(float)
    sub_grad = np.multiply(indicator[:, np.newaxis], -(y[:, np.newaxis] * X))
    weight_part = np.sum(weights) / w_sum * w_opt + C * np.sum(weights[:, np.newaxis] * sub_grad, axis=0)
    return np.append(weight_part, np.sum(weights * y * (-C * indicator)))


def ref_fit(X, y, weights, w_sum, C, random_state):
    def f(x, X_train=X, y_train=y):
        return ref_objective(X_train, y_train, weights, w_sum, x[:-1], x[-1], C)

    def g(x, X_train=X, y_train=y):
        return ref_gradient(X_train, y_train, weights, w_sum, x[:-1], x[-1], C)

    x0 = random_state.random(X.shape[1] + 1)
    res = minimize(f, x0, jac=g, tol=10.0, options={"disp": False, "maxiter": 30})
    return res.x[:-1], res.x[-1]


def ref_core(X, opt, k, weights, w_sum_all, use_k_median, legacy_random_state):
    n = X.shape[0]
    k = int(n**0.6) if n**0.6 < k else int(k)
    centers, _ = kmeans_plusplus_w(
        X=X,
        n_clusters=k,
        x_squared_norms=None,
        random_state=legacy_random_state,
        n_local_trials=None,
        w=weights,
        squared=not use_k_median,
    )
    return ref_core_from_seeds(X, centers, opt, weights, w_sum_all)


def ref_core_from_seeds(X, centers, opt, weights, w_sum_all):
    """The bound core after the seeding: assignment, cluster weights and the per-row bound."""
    k = len(centers)
    labels = _labels_inertia(X=X, sample_weight=weights, centers=centers, return_inertia=False)
    indicator_matrix = adv_indexing_roll(np.repeat(np.eye(1, k, 0), np.size(X, 0), axis=0), labels)
    c_X = np.array([centers[label] for label in labels])
    S = np.sum(np.multiply(indicator_matrix, np.expand_dims(weights, 1)), axis=0)
    weight_per_cluster = np.dot(indicator_matrix, S.T)
    p_delta = c_X - X
    W = w_sum_all
    a = (W - weight_per_cluster) / (2.0 * W * weight_per_cluster)
    p_delta_norms = np.linalg.norm(p_delta, axis=1)
    expr = 4.5 * (np.sqrt(4 * a**2 + 2 * p_delta_norms**2 / (9 * opt)) - 2 * a)
    term = np.maximum(3 * a, expr)
    return np.maximum(np.minimum(1.0 / weight_per_cluster + term, 1), 0.0)


def ref_bound(X, opt, weights, w_sum_all, use_k_median, legacy_random_state, core=ref_core):
    n = X.shape[0]
    if n <= 1:
        return np.ones(n)
    start_k = min(int(2 * np.ceil(np.log(2 * n))), int(math.ceil(n / 10.0)))
    end_k = max(int(np.ceil(n**0.5)), start_k + 1)
    num_k = min(int(2 * np.ceil(np.log(n))), 3)
    best, best_sum, strike = None, np.inf, 0
    for k in np.unique(np.geomspace(start_k, end_k, num=num_k, dtype=int)):
        sens = core(X, opt, k, weights, w_sum_all, use_k_median, legacy_random_state)
        if np.sum(sens) < best_sum:
            best, best_sum, strike = sens, np.sum(sens), 0
        else:
            strike += 1
        if strike >= 2:
            break
    return best


def ref_sensitivity(X, y, weights, random_state, C=1.0):
    legacy = rng_to_legacy_random_state(random_state)
    max_norm = np.max(np.sqrt(np.sum(X**2, axis=1)))
    if max_norm > 1:
        X = X / max_norm
    X = StandardScaler().fit_transform(X, y)
    w_sum_all = np.sum(weights)
    sens = np.zeros(X.shape[0])
    for label in np.unique(y):
        idx = np.where(y == label)[0]
        y_class = np.full_like(y, -1)
        y_class[idx] = 1
        w_opt, b_opt = ref_fit(X, y_class, weights, w_sum_all, C, random_state)
        opt = ref_objective(X, y_class, weights, w_sum_all, w_opt, b_opt, C)
        sens[idx] = ref_bound(X[idx], opt, weights[idx], w_sum_all, False, legacy)
    return sens * weights


# ---------------------------------------------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------------------------------------------


def best_of_pair(ours, ref, repeat=REPEAT):
    return _best_of_pair(ours, ref, repeat)


def peak_mb(fn):
    tracemalloc.start()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak / 1e6


def main():
    rng = np.random.default_rng(0)
    y = rng.integers(0, 2, N)
    X = rng.normal(size=(N, D)) + 1.5 * y[:, None] * rng.normal(size=D)
    w = rng.uniform(0.5, 2.0, N)
    sizes = f"{N}x{D} f64, 2 classes"

    # whole sensitivity
    ours, ref = best_of_pair(
        lambda: sensitivity_svm_kmeans(X, y, w, np.random.default_rng(1)),
        lambda: ref_sensitivity(X, y, w, np.random.default_rng(1)),
    )
    report("sensitivity_svm_kmeans / reference", sizes, ours, ref, target=0.2)
    a = sensitivity_svm_kmeans(X, y, w, np.random.default_rng(1))
    b = ref_sensitivity(X, y, w, np.random.default_rng(1))
    print(f"{'':34s} max |ours - ref| = {np.max(np.abs(a - b)):.2e} (same stream, same seeding)")
    m_ours = peak_mb(lambda: sensitivity_svm_kmeans(X, y, w, np.random.default_rng(1)))
    m_ref = peak_mb(lambda: ref_sensitivity(X, y, w, np.random.default_rng(1)))
    report("peak memory (tracemalloc) / reference", sizes, m_ours, m_ref, unit="MB")

    # the parts
    Xs = StandardScaler().fit_transform(X / np.max(np.linalg.norm(X, axis=1)))
    y_class = np.where(y == 1, 1.0, -1.0)
    ours, ref = best_of_pair(
        lambda: compute_optimal_solver_using_scipy(Xs, y_class, w, w.sum(), 1.0, True, np.random.default_rng(2)),
        lambda: ref_fit(Xs, y_class, w, w.sum(), 1.0, np.random.default_rng(2)),
    )
    report("SVM fit (30 BFGS iterations) / reference", sizes, ours, ref)
    Xc, wc = Xs[y == 1], w[y == 1]
    for k in (24, 224):
        ours, ref = best_of_pair(
            lambda k=k: get_analytical_bound_core(Xc, 50.0, k, wc, w.sum(), False, np.random.RandomState(3)),
            lambda k=k: ref_core(Xc, 50.0, k, wc, w.sum(), False, np.random.RandomState(3)),
        )
        core_sizes = f"{len(wc)}x{D}, k={k}"
        report("bound core / reference", core_sizes, ours, ref)
        centers, _ = kmeans_plusplus_w(Xc, k, w=wc, random_state=np.random.RandomState(3))

        def ours_from_seeds(centers=centers):
            return _bound_from_centers(Xc, centers, 50.0, wc, w.sum())

        def ref_from_seeds(centers=centers):
            return ref_core_from_seeds(Xc, centers, 50.0, wc, w.sum())

        assert np.allclose(ours_from_seeds(), ref_from_seeds(), rtol=1e-9, atol=1e-12)
        ours, ref = best_of_pair(ours_from_seeds, ref_from_seeds)
        report("bound core, seeds given / reference", core_sizes, ours, ref)


if __name__ == "__main__":
    with pinned_blas():
        main()
