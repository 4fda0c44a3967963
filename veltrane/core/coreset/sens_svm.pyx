"""Coreset for linear soft-margin SVMs.

Two sensitivities: the unified classification sensitivity in its SVM form, and an analytical bound built
per class from weighted k-means++ clusterings of the class's rows and the objective value of a short
one-versus-rest SVM fit on all rows.
"""

import math

import numpy as np
from scipy.linalg import norm
from scipy.optimize import minimize
from sklearn.preprocessing import StandardScaler

from cython cimport floating
from libc.stdint cimport int64_t

from veltrane.core._kernel_ready cimport elem_stride, kernel_ready, ptr2

from veltrane._argcheck import typed
from veltrane.core._arguments import check_random_state
from veltrane.core.coreset._base import CoresetBase
from veltrane.core.coreset._docblocks import fill_doc
from veltrane.core.coreset.sens_dtr import rng_to_legacy_random_state
from veltrane.core.coreset._kmeans_kernels import _as_float_rows
from veltrane.core.coreset.sens_lg import sensitivity_unified
from veltrane.core.sklearn_extra import kmeans_plusplus_w
from veltrane._cpu_level cimport follow_cpu_level

follow_cpu_level()

__all__ = [
    "CoresetSVM",
    "sensitivity_svm_unified",
    "sensitivity_svm_kmeans",
    "evaluate_svms_per_s",
    "gradient",
    "compute_optimal_solver_using_scipy",
    "get_analytical_bound",
    "get_analytical_bound_core",
    "adv_indexing_roll",
]

# Cluster counts tried per class, at most.
MIN_K = 3


# ---------------------------------------------------------------------------------------------------------------
# Kernel calls
# ---------------------------------------------------------------------------------------------------------------

def _hinge(const floating[:, :] X, const double[::1] y, const double[::1] weights, const double[::1] coef,
           double b, bint with_grad):
    """(sum_i w_i max(0, 1 - m_i), hinge sub-gradient of d + 1 entries or None) in one pass over ``X``."""
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1]
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating))
    cdef Py_ssize_t s1 = elem_stride(X.strides[1], sizeof(floating))
    if y.shape[0] != n or weights.shape[0] != n:
        raise ValueError(f"X has {n} rows, y {y.shape[0]} and weights {weights.shape[0]} values")
    if coef.shape[0] != d:
        raise ValueError(f"X has {d} columns and the weight vector {coef.shape[0]} entries")
    grad = np.zeros(d + 1) if with_grad else None
    cdef double[::1] g
    cdef double* gp = NULL
    if with_grad:
        g = grad
        gp = &g[0]
    cdef double total = 0.0
    if n:
        with nogil:
            total = svm_hinge(ptr2(X), n, d, s0, s1, &y[0], &weights[0], &coef[0] if d else NULL, b, gp)
    return total, grad


def _bound_kernel(const floating[:, :] X, const double[::1] w, const double[:, ::1] centers_t, double W,
                  double opt):
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1], k = centers_t.shape[1]
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(floating))
    cdef Py_ssize_t s1 = elem_stride(X.strides[1], sizeof(floating))
    out = np.empty(n)
    labels = np.empty(n, dtype=np.int64)
    cdef double[::1] o = out
    cdef int64_t[::1] lab = labels
    if w.shape[0] != n:
        raise ValueError(f"X has {n} rows and weights {w.shape[0]} values")
    if centers_t.shape[0] != d:
        raise ValueError(f"X has {d} columns and the centres {centers_t.shape[0]}")
    if n and k:
        with nogil:
            svm_analytical_bound(ptr2(X), n, d, s0, s1, &w[0], &centers_t[0, 0] if d else NULL, k, W, opt,
                                 &lab[0], &o[0])
    return out


def _as_vector(a):
    """A contiguous float64 vector of the values of ``a`` (no copy when it already is one)."""
    return kernel_ready(np.asarray(a), "float64", True).reshape(-1)


# ---------------------------------------------------------------------------------------------------------------
# SVM fit
# ---------------------------------------------------------------------------------------------------------------

def _objective(X, y, weights, w_sum, w_opt, b_opt, C, weight_total, with_grad):
    """Objective value and (optionally) its sub-gradient; the arrays are already kernel-ready."""
    ratio = weight_total / w_sum
    hinge, grad = _hinge(X, y, weights, w_opt, b_opt, with_grad)
    value = ratio * (0.5 * norm(w_opt) ** 2) + C * hinge
    if with_grad:
        grad *= C
        grad[:-1] += ratio * w_opt
    return np.float64(value), grad


def evaluate_svms_per_s(X, y, weights, w_sum, w_opt, b_opt, C):
    """Compute the weighted primal objective of a linear SVM.

    F(w, b) = (sum(weights) / w_sum) * 0.5 * ||w||^2 + C * sum_i weights_i * max(0, 1 - y_i (x_i . w + b))

    Parameters
    ----------
    X : ndarray of shape (n, d)
        The feature rows.
    y : ndarray of shape (n,)
        Labels +1 / -1 (a label 0 always costs the full hinge 1).
    weights : ndarray of shape (n,)
        Non-negative row weights.
    w_sum : float
        The positive weight total the regulariser is scaled against.
    w_opt : ndarray of shape (d,)
        The weight vector.
    b_opt : float
        The intercept (not regularised).
    C : float
        The hinge penalty.

    Returns
    -------
    float
        The objective's value, a numpy float64.
    """
    C = float(C)
    return _objective(_as_float_rows(X), _as_vector(y), _as_vector(weights), w_sum, _as_vector(w_opt),
                      float(b_opt), C, np.sum(weights), False)[0]


def gradient(X, y, weights, w_sum, w_opt, b_opt, C):
    """Compute the sub-gradient of :func:`evaluate_svms_per_s` with respect to ``w_opt`` and ``b_opt``.

    A row counts in the hinge part only when its margin is strictly below 1.

    Parameters
    ----------
    X : ndarray of shape (n, d)
        The feature rows.
    y : ndarray of shape (n,)
        Labels +1 / -1.
    weights : ndarray of shape (n,)
        Non-negative row weights.
    w_sum : float
        The positive weight total the regulariser is scaled against.
    w_opt : ndarray of shape (d,)
        The weight vector.
    b_opt : float
        The intercept.
    C : float
        The hinge penalty.

    Returns
    -------
    ndarray of shape (d + 1,)
        The d entries for the weight vector, then the intercept entry.
    """
    C = float(C)
    return _objective(_as_float_rows(X), _as_vector(y), _as_vector(weights), w_sum, _as_vector(w_opt),
                      float(b_opt), C, np.sum(weights), True)[1]


def compute_optimal_solver_using_scipy(X, y, weights, w_sum, C, fit_intercept, random_state):
    """Find an approximate minimiser of :func:`evaluate_svms_per_s` by a short BFGS run.

    The start point is drawn uniformly in [0, 1) from ``random_state``; the run stops at a gradient norm of 10
    or after 30 iterations. The run is short by design, so whether it converged is not examined: its last point is
    returned either way.

    Parameters
    ----------
    X : ndarray of shape (n, d)
        As for :func:`evaluate_svms_per_s`.
    y : ndarray of shape (n,)
        As for :func:`evaluate_svms_per_s`.
    weights : ndarray of shape (n,)
        As for :func:`evaluate_svms_per_s`.
    w_sum : float
        As for :func:`evaluate_svms_per_s`.
    C : float
        As for :func:`evaluate_svms_per_s`.
    fit_intercept : bool
        Whether the intercept moves; without it the intercept stays 0 and only the weight vector moves.
    random_state : int or numpy.random.Generator, optional
        A seed, or a source of uniforms with ``random(size)``, which advances by d + 1 draws (d without an
        intercept).

    Returns
    -------
    w_opt : ndarray of shape (d,)
        The weight vector.
    b_opt : float
        The intercept.
    """
    C = float(C)
    rng = check_random_state(random_state) if random_state is None or isinstance(random_state, int) else random_state
    Xf = _as_float_rows(X)
    yv, wv = _as_vector(y), _as_vector(weights)
    weight_total = np.sum(weights)
    d = Xf.shape[1]
    intercept = bool(fit_intercept)

    def f(x):
        coef = x[:-1] if intercept else x
        b = x[-1] if intercept else 0.0
        value, grad = _objective(Xf, yv, wv, w_sum, np.ascontiguousarray(coef), float(b), C, weight_total, True)
        return value, (grad if intercept else grad[:-1])

    x0 = rng.random(d + 1 if intercept else d)
    res = minimize(f, x0, jac=True, tol=10.0, options={"disp": False, "maxiter": 30})
    if intercept:
        return res.x[:-1], res.x[-1]
    return res.x, 0.0


# ---------------------------------------------------------------------------------------------------------------
# Analytical k-means bound
# ---------------------------------------------------------------------------------------------------------------

def adv_indexing_roll(A, r):
    """Roll every row of ``A`` right by its own shift.

    Parameters
    ----------
    A : ndarray of shape (n, m)
        The rows.
    r : ndarray of int and shape (n,)
        The shift of every row, in [-m, m); negative shifts are made non-negative in place.

    Returns
    -------
    ndarray of shape (n, m)
        The rolled rows.
    """
    rows, col_indices = np.ogrid[: A.shape[0], : A.shape[1]]
    r[r < 0] += A.shape[1]
    col_indices = col_indices - r[:, np.newaxis]
    return A[rows, col_indices]


def get_analytical_bound_core(X, opt, k, weights, w_sum_all, use_k_median, legacy_random_state):
    """Compute the per-row sensitivity bound of the rows ``X`` for one clustering into ``k`` clusters.

    The centres are seeded by weighted k-means++ (k-median sampling with ``use_k_median``), every row joins its
    nearest centre, and row i in cluster c gets

        min(1, 1 / W_c + max(3 a, 4.5 (sqrt(4 a^2 + 2 |mu_c - x_i|^2 / (9 opt)) - 2 a))),
        a = (W - W_c) / (2 W W_c),

    W_c the weight of cluster c and W = ``w_sum_all``.  Where that is not a number (a cluster without weight,
    ``opt`` 0) the row gets the cap 1.

    Parameters
    ----------
    X : ndarray of shape (n, d)
        The rows.
    opt : float
        The optimal SVM objective value the bound is scaled by.
    k : int
        The number of clusters (at most n ** 0.6).
    weights : ndarray of shape (n,)
        Non-negative row weights.
    w_sum_all : float
        The weight total of every row.
    use_k_median : bool
        Whether to seed the clustering by distances instead of squared distances.
    legacy_random_state : int or numpy ``Generator``, optional
        The random source of the seeding.

    Returns
    -------
    ndarray of float64 and shape (n,)
        One bound per row, in [0, 1].
    """
    n = X.shape[0]
    k = int(n ** 0.6) if n ** 0.6 < k else int(k)
    centers, _ = kmeans_plusplus_w(
        X=X,
        n_clusters=k,
        x_squared_norms=None,
        random_state=legacy_random_state,
        n_local_trials=None,
        w=weights,
        squared=not use_k_median,
    )
    return _bound_from_centers(X, centers, opt, weights, w_sum_all)


def _bound_from_centers(X, centers, opt, weights, w_sum_all):
    """The bound of :func:`get_analytical_bound_core` for given centres (rows of ``centers``)."""
    centers_t = np.ascontiguousarray(np.asarray(centers, dtype=np.float64).T)
    return _bound_kernel(_as_float_rows(X), _as_vector(weights), centers_t, float(w_sum_all), float(opt))


def get_analytical_bound(X, opt, weights, w_sum_all, use_k_median, legacy_random_state):
    """Compute the per-row sensitivity bound of the rows ``X`` of smallest total over a few cluster counts.

    Up to three cluster counts between about 2 ln(2n) and sqrt(n) are tried in ascending order; two in a row that do
    not lower the total end the search, and a tie keeps the smaller count.  n <= 1 gives n ones, and so does a
    search in which no total is a number.

    Parameters
    ----------
    X : ndarray of shape (n, d)
        The rows.
    opt : float
        The optimal SVM objective value the bound is scaled by.
    weights : ndarray of shape (n,)
        Non-negative row weights.
    w_sum_all : float
        The weight total of every row.
    use_k_median : bool
        Whether to seed the clusterings by distances instead of squared distances.
    legacy_random_state : int or numpy ``Generator``, optional
        The random source of the seedings.

    Returns
    -------
    ndarray of float64 and shape (n,)
        One bound per row, in [0, 1].
    """
    n = X.shape[0]
    if n <= 1:
        return np.ones(n)
    start_k = int(2 * np.ceil(np.log(2 * n)))
    start_k = min(start_k, int(math.ceil(n / 10.0)))
    end_k = int(np.ceil(n ** 0.5))
    end_k = max(end_k, start_k + 1)
    num_k = int(2 * np.ceil(np.log(n)))
    if num_k > MIN_K:
        num_k = MIN_K
    k_list = np.unique(np.geomspace(start_k, end_k, num=num_k, dtype=int))

    best_sens = None
    best_sum_sens = np.inf
    strike = 0
    for k in k_list:
        sens = get_analytical_bound_core(
            X=X,
            opt=opt,
            k=k,
            weights=weights,
            w_sum_all=w_sum_all,
            use_k_median=use_k_median,
            legacy_random_state=legacy_random_state,
        )
        sum_sens = np.sum(sens)
        if sum_sens < best_sum_sens:
            best_sens, best_sum_sens, strike = sens, sum_sens, 0
        else:
            strike += 1
        if strike >= 2:
            break
    if best_sens is None:
        return np.ones(n)
    return best_sens


# ---------------------------------------------------------------------------------------------------------------
# Sensitivities
# ---------------------------------------------------------------------------------------------------------------

def sensitivity_svm_unified(X, y, weights=None, C=1.0, **sensitivity_kwargs):
    """Compute the unified classification sensitivity in its SVM form, with regularisation strength 1 / ``C``.

    Parameters
    ----------
    X : array-like or scipy.sparse matrix of shape (n_samples, n_features)
        The rows.
    y : array-like of shape (n_samples,)
        Class labels.
    weights : array-like of shape (n_samples,), optional
        Row weights; ones when None.
    C : float, default=1.0
        The SVM penalty.
    **sensitivity_kwargs
        Passed on to ``sensitivity_unified`` (``n_components``, ``class_weight``, ``solver``, ``solver_kwargs``,
        ``return_info``, ``dtype``).

    Returns
    -------
    ndarray of float64 and shape (n_samples,) or tuple
        One sensitivity per row; with ``return_info``, the pair (sensitivities, estimation data).
    """
    C = float(C)
    if C == 0:
        raise ZeroDivisionError("float division")
    return sensitivity_unified(X, y, weights, reg_lambda=1.0 / C, use_for_svm_unified=True, **sensitivity_kwargs)


@typed
def sensitivity_svm_kmeans(
    X,
    y,
    weights=None,
    random_state=None,
    class_weight: dict = None,
    C=1.0,
    fit_intercept=True,
    use_k_median=False,
    normalize_data=True,
    scale_data=True,
):
    """Compute the per-row SVM sensitivity from one-versus-rest fits and per-class k-means bounds.

    The rows are divided by the largest row norm when it exceeds 1 (``normalize_data``) and then standardised
    without weights (``scale_data``).  For every label, in ascending order, a weighted SVM separating that label
    from all others is fitted on all rows, and its objective value bounds the rows of that label through
    :func:`get_analytical_bound`.  Each row's bound is multiplied by its weight.

    Parameters
    ----------
    X : ndarray of shape (n, d)
        The rows.
    y : ndarray of shape (n,)
        Class labels of any kind numpy can compare (rows whose label equals no label, such as NaN, get 0).
    weights : ndarray of shape (n,), optional
        Non-negative row weights (ones when None).
    random_state : int or numpy.random.Generator, optional
        The one stream of the fits' start points and the seedings.
    class_weight : dict, optional
        Accepted and not used.
    C : float, default=1.0
        The SVM penalty.
    fit_intercept : bool, default=True
        Passed to the fit.
    use_k_median : bool, default=False
        Whether to seed the clusterings by distances instead of squared distances.
    normalize_data : bool, default=True
        Whether to divide the rows by the largest row norm when it exceeds 1.
    scale_data : bool, default=True
        Whether to standardise the rows (without weights).

    Returns
    -------
    ndarray of float64 and shape (n,)
        One sensitivity per row.
    """
    random_state = check_random_state(random_state)
    legacy_random_state = rng_to_legacy_random_state(random_state)
    C = float(C)
    X = np.asarray(X)
    if normalize_data:
        # squares summed in double: integer and boolean rows would wrap or saturate in their own type
        max_norm = float(np.max(np.sqrt(np.einsum("ij,ij->i", X, X, dtype=np.float64)))) if X.shape[0] else 0.0
        if max_norm > 1:
            X = X / max_norm
    if scale_data:
        X = StandardScaler().fit_transform(X, y)
    y = np.asarray(y).reshape(-1)
    n_samples = X.shape[0]
    class_labels = np.unique(y)
    weights = np.ones(n_samples) if weights is None else _as_vector(weights)
    w_sum_all = np.sum(weights)
    sensitivities = np.zeros(n_samples, dtype=np.float64)

    for class_label in class_labels:
        in_class = y == class_label
        idx_class = np.where(in_class)[0]
        y_class = np.where(in_class, 1.0, -1.0)
        w_opt_class, b_opt_class = compute_optimal_solver_using_scipy(
            X=X, y=y_class, weights=weights, w_sum=w_sum_all, C=C, fit_intercept=fit_intercept,
            random_state=random_state,
        )
        opt_class = evaluate_svms_per_s(
            X=X, y=y_class, weights=weights, w_sum=w_sum_all, w_opt=w_opt_class, b_opt=b_opt_class, C=C
        )
        if idx_class.shape[0] > 0:
            sensitivities[idx_class] = get_analytical_bound(
                X=X[idx_class],
                opt=opt_class,
                weights=weights[idx_class],
                w_sum_all=w_sum_all,
                use_k_median=use_k_median,
                legacy_random_state=legacy_random_state,
            )
    return np.multiply(sensitivities, weights)


# ---------------------------------------------------------------------------------------------------------------
# Coreset class
# ---------------------------------------------------------------------------------------------------------------

class CoresetSVM(CoresetBase):
    """Coreset for linear soft-margin SVM classification.

    Parameters
    ----------
    algorithm : {"unified", "kmeans"}, default="unified"
        The sensitivity algorithm.
    random_state : int or numpy.random.Generator, optional
        The random source of the sampling, and of the fits and seedings of "kmeans".
    fair : bool, optional
        Accepted and not used.
    **sensitivity_kwargs
        Passed to the sensitivity function on every call (``C`` and the options of :func:`sensitivity_svm_unified` or
        :func:`sensitivity_svm_kmeans`).
    """

    _coreset_type = "classification"
    _possible_sensitivities = ["unified", "kmeans"]
    _sensitivity_functions = {"unified": "sensitivity_svm_unified", "kmeans": "sensitivity_svm_kmeans"}
    _dense_only = ("kmeans",)

    @typed(not_none=("algorithm",))
    def __init__(self, *, algorithm: str = "unified", random_state=None, fair=None, **sensitivity_kwargs):
        super().__init__(random_state=random_state)
        self.is_classification = True
        self._set_algorithm(algorithm, sensitivity_kwargs)

    @fill_doc
    def sensitivity(self, X, y=None, w=None):
        """Sensitivity of every row of ``X`` with labels ``y`` and weights ``w``.

        Parameters
        ----------
        {labelled_rows}

        {sensitivities}
        """
        func = self._sensitivity_function()
        kwargs = {"random_state": self.random_state} if self.algorithm == "kmeans" else {}
        kwargs = {**kwargs, **self.sensitivity_kwargs}
        return func(X, y, w, **kwargs)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
