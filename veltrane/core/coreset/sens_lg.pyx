# cython: cdivision=False
"""Logistic-regression coreset and the unified sensitivity family.

The unified sensitivity splits a labelled chunk by class, appends a constant column of ones to the
features, takes an orthonormal basis of each class's weight-scaled rows and scores every row from the
squared norm of its coordinates in that basis and its share of the class weight.  With ``return_info`` it
also returns the per-class estimation data: a dict from class label (a plain Python value) to a record
with the keys "D", "D_inv", "n_components" and "w_sum":

- "D": ``s[:, None] * vt`` (k by d + 1), so that ``D.T @ D`` equals the Gram matrix of the class's scaled,
  augmented rows when every component is kept;
- "D_inv": ``vt.T / s`` (d + 1 by k); a scaled, augmented row times "D_inv" gives its coordinates;
- "n_components": k;
- "w_sum": the class's weight sum (after the class-weight factors).

Signs are normalised so that the largest-magnitude entry of every row of ``vt`` is positive.  The records
estimate the sensitivities of unseen rows (:func:`estimate_unified`) and merge over several chunks
(:func:`union_unified`).

Two-class dense rows sampled without estimation are scored by a pilot logistic fit instead
(:func:`sensitivity_pilot`): by how much each row would move the fit, which the leverage of the unified
sensitivity does not see (far rows the model predicts surely take most of its draws and teach it nothing).
"""

from veltrane.core.coreset._docblocks import fill_doc
from veltrane.core.coreset.sens_kmeans import sensitivity_lightweight, estimate_lightweight
from veltrane.core._arguments import np_hstack
from veltrane.core._cells import _to_python_obj
from veltrane.core.coreset.sens_qda import sensitivity_qda, _group_rows_by_class, _label_codes, _row_weights
from veltrane.core.coreset.common import _TALL_RATIO, group_by_code
from veltrane.core.coreset._base import CoresetBase
from functools import partial

import numpy as np
from veltrane.utils import user_warning
# looked up by name through `_sensitivity_functions` (the binary class's algorithms)
from veltrane.core.coreset.sens_reg import sensitivity_dm, sensitivity_lrsvd  # no-cython-lint
from veltrane.core.coreset.common import w_dot_X, orth, orth_row_norms
from veltrane.core.coreset.sens_svd import leverage_two_pass_groups, two_pass_applies
from sklearn.preprocessing import LabelBinarizer
from veltrane.core.coreset.common import safe_mv
from veltrane.core.sklearn_extra.validation import check_sample_weight
from scipy.sparse import issparse
from scipy import sparse
from sklearn.utils.extmath import svd_flip

from veltrane._argcheck import typed

from veltrane.core.coreset._lg_kernels import _run_pilot, class_share_sums

from veltrane.core._kernel_ready cimport kernel_ready

_NON_FINITE = "array must not contain infs or NaNs"


@typed(not_none=("svd_function", "dtype"))
def sensitivity_lgqda(X, y, w=None, n_components: int = None, priors=None, svd_function: str = "svd",
                      class_weight: dict = None, dtype: str = "float32"):
    """Compute the per-class QDA sensitivity of a labelled chunk (see :func:`sensitivity_qda`).

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        The rows.
    y : array-like of shape (n_samples,)
        Class label of every row.
    w : array-like of shape (n_samples,), optional
        Row weights; ones when None.
    n_components : int, optional
        Components handed to the PCA sensitivity of every class.
    priors : array-like, optional
        One factor per class, in ascending label order; each class's share of the rows when None.
    svd_function : {"svd", "super", "group", "woodruff"}, default="svd"
        Matrix routine of the PCA sensitivity.
    class_weight : dict, optional
        Factor per label multiplying the weights of that label's rows (1.0 for labels not in it).
    dtype : str, default="float32"
        Floating type of the PCA computation.

    Returns
    -------
    ndarray of float64 and shape (n_samples,)
        One sensitivity per row.
    """
    return sensitivity_qda(X, y, w, n_components=n_components, priors=priors, svd_function=svd_function,
                           class_weight=class_weight, dtype=dtype)


@typed
def sensitivity_lg_lightweight(X, y=None, w=None, per_feature=False, return_info=False, dtype: str = None):
    """Compute the lightweight sensitivity of the rows of ``X``.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        The rows.
    y : array-like of shape (n_samples,), optional
        Accepted and not used.
    w : array-like of shape (n_samples,), optional
        The row weights (ones by default).
    per_feature : bool, default=False
        Whether to take the distance term per feature.
    return_info : bool, default=False
        Whether to return the estimation data too.
    dtype : str, optional
        Accepted for symmetry with the other sensitivity functions; nothing is cast.

    Returns
    -------
    sensitivities : ndarray of shape (n_samples,)
        One sensitivity per row.
    info : dict
        Only with ``return_info``: the estimation data, "mu", "w_sum" and "di_sum".
    """
    return sensitivity_lightweight(X=X, w=w, per_feature=per_feature, return_info=return_info, dtype=dtype)


def _div(num, den):
    """``num / den``, and zero wherever ``den`` is zero (a share of nothing is nothing)."""
    if np.ndim(den) == 0:
        if den == 0:
            return np.zeros_like(num * den)
        return num / den
    out = np.zeros_like(num * den)
    np.divide(num, den, out=out, where=den != 0)
    return out


def _unified_norm_lg(U, w, w_sum, reg_lambda=1.0):
    """Logistic-regression form of the unified sensitivity.

    ``(32 / reg_lambda) * (2 * w_i / w_sum + ||u_i||^2) * w_sum`` for every row ``u_i`` of ``U`` (one value for
    a one-dimensional ``U``).  A class whose weight sum is zero scores zero.
    """
    U = np.asarray(U)
    return _unified_norm_lg_sq(np.einsum("...j,...j->...", U, U), w, w_sum, reg_lambda)


def _unified_norm_lg_sq(sq, w, w_sum, reg_lambda=1.0):
    """:func:`_unified_norm_lg` of the squared row norms ``sq``."""
    factor = 32.0 / float(reg_lambda)
    if w_sum == 0:
        return np.zeros_like(sq * w)
    return factor * (2 * w / w_sum + sq) * w_sum


def _unified_norm_lg_classes(sq, w, codes, w_sums, reg_lambda=1.0, unit_weights=False):
    """:func:`_unified_norm_lg_sq` of the rows of several classes at once (``codes`` the class of every row,
    ``w_sums`` the classes' weight sums; ``unit_weights``: every weight is 1), in float64.

    Taken as 2 f w_i + f W sq_i (f = 32 / reg_lambda, W the row's class sum): the same value to rounding, in a few
    passes over the rows. A class whose weight sum is zero scores zero."""
    factor = 32.0 / float(reg_lambda)
    out = np.take(factor * w_sums.astype(np.float64), codes)
    out *= sq
    out += 2 * factor if unit_weights else (2 * factor) * w
    zero = w_sums == 0
    if zero.any():
        out[zero[codes]] = 0
    return out


def _flip_rows(vt):
    """``vt`` with every row's sign set so that its largest-magnitude entry is positive (the rows' sign rule of
    ``svd_flip`` when the decision rests on the right singular vectors)."""
    if vt.size == 0:
        return vt
    lead = vt[np.arange(vt.shape[0]), np.argmax(np.abs(vt), axis=1)]
    return vt * np.where(lead < 0, -1, 1).astype(vt.dtype)[:, None]


def _augmented_rows(X, idx, sqrt_w, dtype):
    """Rows ``idx`` of dense ``X`` with a column of ones appended, in ``dtype``, scaled by ``sqrt_w`` if given."""
    d = X.shape[1]
    A = np.empty((len(idx), d + 1), dtype=dtype)
    A[:, :d] = X[idx]
    A[:, d] = 1
    if sqrt_w is not None:
        np.multiply(A, sqrt_w[:, None], out=A, casting="unsafe")
    return A


@typed(not_none=("solver",))
def sensitivity_unified(X, y, w=None, n_components=None, class_weight: dict = None, reg_lambda=1.0,
                        solver: str = "auto", solver_kwargs=None, use_for_svm_unified=False, return_info=False,
                        dtype: str = None):
    """Compute the unified sensitivity of a labelled chunk.

    Parameters
    ----------
    X : array-like or scipy.sparse matrix of shape (n_samples, n_features)
        The rows.
    y : array-like of shape (n_samples,)
        Class labels.
    w : array-like of shape (n_samples,), optional
        Row weights; ones when None.
    n_components : int, optional
        Passed to the orthonormal-basis routine of every class.
    class_weight : dict, optional
        Factor per label multiplying the weights of its rows (1.0 for labels not in it).
    reg_lambda : float, default=1.0
        Regularisation constant.
    solver : str, default="auto"
        Passed to the orthonormal-basis routine of every class.
    solver_kwargs : dict, optional
        Passed to the orthonormal-basis routine of every class.
    use_for_svm_unified : bool, default=False
        Score with the one-vs-rest SVM form instead of the logistic-regression form.
    return_info : bool, default=False
        Also return the per-class estimation data.
    dtype : str, optional
        Floating type of the computation; float64 when None.

    Returns
    -------
    sensitivities : ndarray of float64 and shape (n_samples,)
        One per row (not normalised).
    info : dict
        Only with ``return_info``: the estimation data, by class.
    """
    reg_lambda = float(reg_lambda)
    n, d = X.shape
    classes, codes, counted = _label_codes(np.asarray(y).ravel(), counted=True)
    keys = _to_python_obj(classes)
    if dtype is not None:
        X = X.astype(dtype, copy=X.dtype.name != dtype)
    unweighted = w is None and not isinstance(class_weight, dict)
    if unweighted:
        # unit weights are not formed: the classes' weight sums are their sizes, and a row read weighs 1
        w_dtype = X.dtype if X.dtype in (np.float32, np.float64) else np.dtype(np.float64)
    else:
        if w is None or np.size(w) > 0:
            w = _row_weights(w, X, X.dtype)
        w = np.asarray(w)
        if isinstance(class_weight, dict):
            factors = np.array([class_weight.get(c, 1.0) for c in classes], dtype=dtype)
            w = w * factors[codes]
        w_dtype = w.dtype

    is_sparse = issparse(X)
    if is_sparse:
        M = sparse.hstack([X, np.ones((n, 1), dtype=dtype)], dtype=dtype, format="csr")
        m_dtype = M.dtype
    else:
        # The augmented matrix is formed class by class, never as a whole.
        m_dtype = np.dtype(dtype) if dtype is not None else np.result_type(X.dtype, np.float64)

    def class_matrix(idx, w_c):
        sqrt_w = np.sqrt(w_c) if np.any(w_c != 1) else None
        if is_sparse:
            A = M[idx]
            return A if sqrt_w is None else safe_mv(A, sqrt_w)
        return _augmented_rows(X, idx, sqrt_w, m_dtype)

    def comp_s_svm(sq, w, w_sum, w_sum_complement):
        total = w_sum + w_sum_complement
        return (
            np.maximum(_div(9 * w, w_sum), _div(2 * w, w_sum_complement))
            + _div(13 * w, 4 * w_sum)
            + (125 * total / (4 * reg_lambda)) * (sq + _div(w, total))
        )

    info = {} if return_info else None
    n_classes = len(keys)
    sq_all = np.empty(n)
    found = [None] * n_classes
    counts = None
    # the two passes suit the rows of a class when there are enough of them (the other conditions hold for every
    # class alike): the Gram matrices of all such classes in one sweep over the rows, the scores in one more, X read
    # in place and in order
    width = d + 1
    if not is_sparse and two_pass_applies(X, width, max(n, _TALL_RATIO * width), n_components, solver, solver_kwargs):
        sq_all, found, counts = leverage_two_pass_groups(X, codes, n_classes, None if unweighted else w,
                                                         n_components=n_components, dtype="float64",
                                                         return_s_vt=return_info, min_rows=_TALL_RATIO * width)
    if counts is None:
        counts = counted
    if unweighted:
        w_sums = counts.astype(w_dtype)
    else:
        w_sums = np.bincount(codes, weights=w, minlength=n_classes).astype(w_dtype, copy=False)
    order = bounds = None
    for j in range(n_classes):
        s = vt = None
        if found[j] is not None and return_info:
            # in the type of this class's road (float64 from the first class whose values overflowed the type)
            with np.errstate(over="ignore"):
                s, vt = found[j][0].astype(m_dtype), found[j][1].astype(m_dtype)
            if not np.isfinite(s).all():
                found[j] = None
        if found[j] is None:
            if order is None:
                order, bounds = group_by_code(codes, n_classes)
            idx = order[bounds[j]:bounds[j + 1]]
            w_c = np.ones(idx.shape[0], dtype=w_dtype) if unweighted else w[idx]
            # the scores alone need no basis: orth_row_norms forms none where its tall road serves
            basis = orth if return_info else orth_row_norms
            kwargs = dict(n_components=n_components, solver=solver, solver_kwargs=solver_kwargs, scale_free=True)
            if return_info:
                kwargs["return_s_vt"] = True
            A = class_matrix(idx, w_c)
            try:
                result = basis(A, **kwargs)
            except Exception as exc:
                if str(exc) != _NON_FINITE:
                    raise
                # Overflow in a narrow type: this class and every later one are decomposed in float64.
                if is_sparse:
                    M = M.astype(np.float64)
                m_dtype = np.dtype(np.float64)
                A = class_matrix(idx, w_c)
                result = basis(A, **kwargs)
            del A
            if return_info:
                u, s, vt = result
                sq_all[idx] = np.einsum("ij,ij->i", u, u)
                del u
            else:
                sq_all[idx] = result
            del result
        if return_info:
            vt = _flip_rows(vt)
            info[keys[j]] = {"D": s[:, None] * vt, "D_inv": vt.T / s, "n_components": len(s), "w_sum": w_sums[j]}
    if use_for_svm_unified:
        if unweighted:
            w = np.ones(n, dtype=w_dtype)
        w_sum = w_sums[codes]
        sensitivities = comp_s_svm(sq_all, w, w_sum, w_sums.sum(dtype=w_sums.dtype) - w_sum)
    else:
        sensitivities = _unified_norm_lg_classes(sq_all, w, codes, w_sums, reg_lambda, unit_weights=unweighted)
    sensitivities = np.asarray(sensitivities, dtype=np.float64)
    if return_info:
        return sensitivities, info
    return sensitivities


@typed(not_none=("c_dicts",))
def union_unified(c_dicts: list):
    """Merge the unified estimation data of several chunks into one.

    For every class present in any input, the "D" matrices of the inputs holding it are stacked and
    decomposed again, so that the merged ``D.T @ D`` is the sum of the inputs' (before truncation to the
    smallest component count among them); "w_sum" is the sum of theirs.  The inputs are not changed.

    Parameters
    ----------
    c_dicts : list of dict
        The estimation data of every chunk, by class.

    Returns
    -------
    dict
        The merged estimation data, by class.
    """
    if len(c_dicts) == 0:
        raise ValueError("No coresets available for union.")
    classes = list(dict.fromkeys(c for c_dict in c_dicts for c in c_dict))
    merged = {}
    for c in classes:
        parts = [c_dict[c] for c_dict in c_dicts if c in c_dict]
        stacked = np.concatenate([p["D"] for p in parts], axis=0)
        w_sum = sum(p["w_sum"] for p in parts)
        u, s, vt = np.linalg.svd(stacked, full_matrices=False)
        u, vt = svd_flip(u, vt, u_based_decision=False)
        ns = min(p["n_components"] for p in parts)
        s = s[:ns]
        vt = vt[:ns]
        merged[c] = {"D": s[:, None] * vt, "D_inv": vt.T / s, "n_components": len(s), "w_sum": w_sum}
    return merged


@typed(not_none=("d_dict",))
def estimate_unified(X, y, d_dict: dict, w=None, reg_lambda=1.0):
    """Estimate the unified sensitivities of new rows from stored per-class estimation data.

    Every row is augmented with a trailing 1, scaled by the square root of its weight and mapped through its
    class's "D_inv"; the logistic-regression form with the class's stored "w_sum" gives the estimate.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        The new rows.
    y : array-like of shape (n_samples,)
        Their class labels.
    d_dict : dict
        The stored estimation data, by class.
    w : array-like of shape (n_samples,), optional
        The row weights (ones by default).
    reg_lambda : float, default=1.0
        Regularisation constant.

    Returns
    -------
    ndarray of shape (n_samples,)
        One estimate per row, of the dtype of ``X`` (float64 for a non-floating ``X``).
    """
    reg_lambda = float(reg_lambda)
    n = len(y)
    dt = X.dtype if np.issubdtype(X.dtype, np.floating) else np.dtype(np.float64)
    sensitivities = np.zeros(n, dtype=dt)
    w = _row_weights(w, X, dt)
    classes, _, order, bounds = _group_rows_by_class(y)
    for j in range(len(classes)):
        record = d_dict[classes[j]]
        d_inv = record["D_inv"].astype(dt)
        w_sum = record["w_sum"]
        idx = order[bounds[j]:bounds[j + 1]]
        w_c = w[idx]
        u = np.dot(_augmented_rows(X, idx, np.sqrt(w_c), dt), d_inv)
        sensitivities[idx] = _unified_norm_lg(u, w_c, w_sum=w_sum, reg_lambda=reg_lambda)
    return sensitivities


def estimate_unified_one(X, y, d_dict, w=None, reg_lambda=1.0):
    """Estimate the unified sensitivity of a single row from stored per-class estimation data.

    Parameters
    ----------
    X : array-like of shape (n_features,)
        The row.
    y : object
        Its class label.
    d_dict : dict
        The stored estimation data, by class.
    w : float, optional
        The row's weight (1 when None).
    reg_lambda : float, default=1.0
        Regularisation constant.

    Returns
    -------
    float
        The estimate.
    """
    record = d_dict[y]
    d_inv = record["D_inv"]
    w_sum = record["w_sum"]
    x = np.hstack([X, 1])
    if w is not None:
        x = x * np.sqrt(w)
    u = np.dot(x, d_inv)
    return float(_unified_norm_lg(u, 1 if w is None else w, w_sum=w_sum, reg_lambda=reg_lambda))


# ---------------------------------------------------------------------------------------------------------------
# Pilot-model scores of two-class rows
# ---------------------------------------------------------------------------------------------------------------


def _expit(eta):
    return 0.5 * (1 + np.tanh(0.5 * eta))


def _pilot_inputs(X, y, w, class_weight, coded):
    """``(codes, w, factors)`` of two-class rows for the pilot's kernel: the 0/1 class of every row, the weights as
    given (None: ones) and the two classes' factors of ``class_weight`` (None without it); None where the labels do
    not hold exactly two classes."""
    classes, codes = coded if coded is not None else _label_codes(np.asarray(y).ravel())
    if len(classes) != 2:
        return None
    # a vector of doubles, one a row, is read as it stands (a check of it for NaN or infinity would let go of the
    # interpreter lock): a weight that is not finite leaves the pilot's totals not finite, and the pilot steps aside
    if w is not None and not (type(w) is np.ndarray and w.dtype == np.float64 and w.shape == (X.shape[0],)
                              and w.flags.c_contiguous):
        w = kernel_ready(np.asarray(_row_weights(w, X, np.float64), dtype=np.float64), np.float64, True)
    factors = None
    if isinstance(class_weight, dict):
        factors = np.array([class_weight.get(c, 1.0) for c in classes], dtype=np.float64)
    return kernel_ready(np.asarray(codes), np.intp, True), w, factors


def _pilot_size(pilot_size, d):
    return int(pilot_size) if pilot_size is not None else max(2000, 20 * (d + 1))


def pilot_model(X, y, w=None, *, pilot_size=None, ridge=1.0, max_steps=25, class_weight: dict = None, seed=0,
                coded=None, read_sparse=False):
    """Fit the pilot logistic model of two-class rows (see :func:`sensitivity_pilot`).

    Sparse rows are read entry by entry. The whole pilot runs in one call without the interpreter lock.

    Parameters
    ----------
    X : ndarray or scipy.sparse.csr_matrix of shape (n, d)
        The rows.
    y : array-like of shape (n,)
        The labels.
    w : array-like of shape (n,), optional
        Non-negative row weights (ones when None).
    pilot_size : int, optional
        The rows of the pilot sample (see :func:`sensitivity_pilot`).
    ridge : float, default=1.0
        The ridge on the standardised coefficients.
    max_steps : int, default=25
        The most Newton steps of the fit; at most four where the fit eliminates the values of text columns of many
        values (sparse rows of many one-hot columns), whose later steps fit the values few pilot rows hold.
    class_weight : dict, optional
        Factor per label multiplying the weights of its rows (1.0 for labels not in it).
    seed : int, default=0
        The seed of the pilot sample.
    coded : tuple, optional
        ``(classes, codes)`` of ``y`` by ``_label_codes`` when the caller has them.
    read_sparse : bool, default=False
        Accepted: every sparse matrix is read entry by entry.

    Returns
    -------
    tuple or None
        ``(codes, w, beta, H, mu, sd)``: every row's 0/1 class and weight (after ``class_weight``), the
        coefficients of the standardised columns ``(x - mu) / sd`` with the constant last, and the penalised Hessian
        at them; None where the rows of positive weight do not hold exactly two classes.
    """
    n, d = X.shape
    found = _pilot_inputs(X, y, w, class_weight, coded)
    if found is None or n == 0:
        return None
    codes, w, factors = found
    w = np.ones(n) if w is None else w
    if factors is not None:
        w = w * factors[codes]
    fit = (np.empty(d), np.empty(d), np.empty(d + 1), np.empty((d + 1, d + 1)))
    status = _run_pilot(X, codes, w, None, seed, _pilot_size(pilot_size, d), ridge, max_steps, 0.0, 1.0, fit=fit)
    if status == 1:
        return None
    mu, sd, beta, H = fit
    return codes, w, beta, H, mu, sd


def sensitivity_pilot(X, y, w=None, *, pilot_size=None, ridge=1.0, leverage_share=0.15, max_steps=25,
                      class_weight: dict = None, seed=0, coded=None, read_sparse=False, scale=1.0, largest=None):
    """Compute the sampling scores of two-class rows from a pilot logistic model.

    A logistic model fitted on a weighted sample is off from the full fit by roughly the sum of the drawn rows'
    gradients ``(y_i - p_i) x_i``, each weighted by the inverse of its probability of being drawn; its excess
    held-out loss is about half that error in the metric of the Hessian H. The expected excess is smallest when
    every row is drawn in proportion to

        w_i * |y_i - p_i| * sqrt(x_i' H^-1 x_i)        (x_i with a trailing 1)

    Rows the model already predicts well count little; misfits and rows far out in the metric of the fit count
    much. A ``leverage_share`` of the total goes by the rows' leverage in the same metric, ``w_i x_i' H^-1 x_i``
    (taken in the same pass), so that no row escapes the sample because the pilot happens to predict it well.
    The full fit is unknown, so ``p_i`` and H come from a pilot: a case-control sample of ``pilot_size``
    rows (by default max(2000, 20 (d + 1)), every row when fewer; both classes equally, each weighted to stand for
    its class), fitted by a few Newton steps with a ridge of ``ridge`` on the standardised coefficients, which
    keeps the pilot away from 0 and 1 probabilities on small or separable samples and bounds the score of a row
    in a direction the pilot never saw. One more pass over the rows gives every score.

    The pilot rows are drawn from a generator seeded by ``seed``: the same rows give the same scores. The draw,
    the fit and the pass run in one call without the interpreter lock (see ``veltrane/pilot.hpp``).

    Parameters
    ----------
    X : ndarray or scipy.sparse.csr_matrix of shape (n, d)
        The rows: dense, or a CSR matrix with ``read_sparse``.
    y : array-like of shape (n,)
        The labels (of the two labels in sorted order, the larger is the positive one).
    w : array-like of shape (n,), optional
        Non-negative row weights (ones when None).
    pilot_size : int, optional
        The rows of the pilot sample; max(2000, 20 (d + 1)) when None.
    ridge : float, default=1.0
        The ridge on the standardised coefficients of the pilot.
    leverage_share : float, default=0.15
        The share of the total that goes by the rows' leverage.
    max_steps : int, default=25
        The most Newton steps of the pilot's fit; at most four where the fit eliminates the values of text columns
        of many values (see :func:`pilot_model`).
    class_weight : dict, optional
        Factor per label multiplying the weights of its rows (1.0 for labels not in it).
    seed : int, default=0
        The seed of the pilot sample.
    coded : tuple, optional
        ``(classes, codes)`` of ``y`` by ``_label_codes`` when the caller has them.
    read_sparse : bool, default=False
        Whether to score a CSR matrix ``X`` as its dense form (to rounding), reading its entries only: rows of
        one-hot columns cost their entries, not their width.
    scale : float, default=1.0
        Factor of every score (taken in the same pass).
    largest : ndarray of one float64, optional
        Where the pass that scores every dense row writes the largest size of a cell of ``X`` (NaN cells passed
        over), so that a caller needs no pass of its own to bound them; left as it was where no row is scored.

    Returns
    -------
    ndarray of float64 and shape (n,) or None
        The scores, adding up to the rows' total weight (after ``class_weight``) times ``scale``; None when ``X`` is
        sparse (and not ``read_sparse``) or the rows of positive weight do not hold exactly two classes.
    """
    if issparse(X) and not (read_sparse and X.format == "csr"):
        return None
    n, d = X.shape
    found = _pilot_inputs(X, y, w, class_weight, coded)
    if found is None or n == 0:
        return None
    codes, w, factors = found
    out = np.empty(n)
    status = _run_pilot(X, codes, w, factors, seed, _pilot_size(pilot_size, d), ridge, max_steps, leverage_share,
                        scale, out=out, largest=None if issparse(X) else largest)
    return out if status == 0 else None


class CoresetLG(CoresetBase):
    """Coreset of logistic regression.

    Parameters
    ----------
    algorithm : {"unified", "qda", "lightweight", "lightweight_per_feature"}
        Sensitivity algorithm. "unified" scores two classes of dense rows by a pilot logistic fit
        (:func:`sensitivity_pilot`) when estimation is off, and samples the classes by their sensitivity mass.
    enable_estimation : bool
        When true, every sensitivity computation also keeps what is needed to estimate the sensitivities of
        new rows (``estimation_params_``), and the algorithm must be one of ``_possible_estimators``; when
        false, estimating raises.
    random_state : int or numpy Generator, optional
        Seed (a generator is created from it) or generator of the sampling.
    **sensitivity_kwargs
        Passed to the sensitivity function on every computation.
    """

    _coreset_type = "classification"
    _possible_sensitivities = ["unified", "qda", "lightweight", "lightweight_per_feature"]
    _possible_estimators = ["unified", "lightweight", "lightweight_per_feature"]
    _possible_unions = ["unified"]
    _sensitivity_functions = {
        "unified": "sensitivity_unified",
        "qda": "sensitivity_lgqda",
        "lightweight": "sensitivity_lg_lightweight",
        "lightweight_per_feature": "sensitivity_lg_lightweight",
    }
    _dense_only = ("qda",)
    # "unified" scores two-class dense rows without estimation by a pilot logistic fit (``sensitivity_pilot``)
    # and samples the classes in proportion to their sensitivity mass (``_class_mass``); false keeps the unified
    # sensitivity for every chunk. The pilot's scores lower the held-out log-loss against a uniform sample on the
    # LG lines of bench/quality.py (bench/NOTES.md).
    _pilot = True
    # Share of the draws spread by weight (``with_uniform_share``) where the pilot scores the rows: the pilot's
    # misfits are small on most rows of a heavy-tailed table, and with a smaller share the few such rows drawn come
    # in with weights of up to sum(w) / (share * m): a model fitted on the sample then lost to one fitted on a
    # uniform draw of as many rows on more seeds (the LG lines of bench/quality.py; bench/NOTES.md).
    _pilot_uniform_share = 0.2
    # keywords of the pilot's fit (``pilot_size``, ``max_steps`` of :func:`sensitivity_pilot`) where a caller asks
    # for a cheaper one than the defaults; none by default
    pilot_options = {}

    @typed(not_none=("algorithm",))
    def __init__(self, *, algorithm: str = "unified", enable_estimation=False, random_state=None,
                 **sensitivity_kwargs):
        super().__init__(random_state=random_state)
        self.enable_estimation = enable_estimation
        self._set_algorithm(algorithm, sensitivity_kwargs)
        if enable_estimation and algorithm not in self._possible_estimators:
            raise ValueError(
                "For estimation, `algorithm` must be one of " + str(self._possible_estimators)
                + ", found " + str(algorithm)
            )

    def _sensitivity_call(self):
        """The sensitivity function of the current algorithm and the keywords of one call, built afresh: what a
        call decides is never written back into ``sensitivity_kwargs``."""
        func = self._sensitivity_function()
        algorithm = self.algorithm
        kwargs = dict(self.sensitivity_kwargs)
        if algorithm in ("lightweight", "lightweight_per_feature"):
            if algorithm == "lightweight_per_feature":
                kwargs["per_feature"] = True
            kwargs.pop("class_weight", None)
        if algorithm in self._possible_estimators:
            kwargs["return_info"] = self.enable_estimation
        return func, kwargs

    # rows handed in by a caller that has not read them for NaN or infinity (see ``takes_unread_rows``)
    _unread_rows = None
    # a CSR matrix whose rows a caller would otherwise hand in dense (see ``takes_sparse_rows_as_dense``)
    _sparse_as_dense = None

    def takes_sparse_rows_as_dense(self):
        """Whether this coreset scores marked sparse rows as it would score their dense form.

        A caller marks a CSR matrix as standing for its dense form by setting ``_sparse_as_dense`` to the very matrix it
        then hands to ``compute_sensitivities``; the coreset then reads the entries only: the pilot scores of rows of
        one-hot columns cost the rows' entries, not their width. Unmarked sparse rows keep the sparse road.

        Returns
        -------
        bool
            Whether marked sparse rows are scored as dense.
        """
        return self.takes_unread_rows()

    def takes_unread_rows(self):
        """Whether this coreset can score rows nobody has read for NaN or infinity yet.

        It reads every row as it scores them: the pilot scores, whose pass multiplies every feature of a row into the
        row's leverage, so that finite totals show every row finite. A caller sets ``_unread_rows`` to the very matrix
        it then hands to ``compute_sensitivities``; the sensitivities stay None unless the pilot scored the rows, and
        the caller then reads them itself and computes again.

        Returns
        -------
        bool
            Whether unread rows are taken.
        """
        return self.algorithm == "unified" and not self.enable_estimation and bool(self._pilot)

    @fill_doc
    def sensitivity(self, X, y=None, w=None, estimate=False):
        """Sensitivity of every row of ``X``, computed, or estimated from the stored data when ``estimate``.

        Parameters
        ----------
        {labelled_rows}
        {estimate}

        Returns
        -------
        numpy.ndarray of shape (n_samples,) or None
            One non-negative value per row (not normalised); None for rows marked unread that the pilot did not score.

        Raises
        ------
        ValueError
            When estimating without estimation data or with an algorithm that does not estimate.
        """
        unread = X is self._unread_rows and not estimate and self.takes_unread_rows()
        vars(self).pop("_coded_labels", None)  # a note of labels is left only by the computation that coded them
        func, kwargs = self._sensitivity_call()
        algorithm = self.algorithm
        if estimate:
            self._check_estimation_requirements()
            if algorithm == "unified":
                return estimate_unified(X, y, d_dict=self.estimation_params_, w=w)
            if algorithm in ("lightweight", "lightweight_per_feature"):
                params = self.estimation_params_
                return estimate_lightweight(X=X, w=w, mu=params["mu"], w_sum=params["w_sum"],
                                            di_sum=params["di_sum"],
                                            per_feature=algorithm == "lightweight_per_feature")
            raise ValueError(
                "For estimation, `algorithm` must be one of " + str(self._possible_estimators)
                + ", found " + str(algorithm)
            )
        as_dense = issparse(X) and X is self._sparse_as_dense and self.takes_sparse_rows_as_dense()
        if algorithm == "unified" and not self.enable_estimation and self._pilot:
            labels = np.asarray(y)
            # numeric labels are coded once: the coreset keeps the pilot's codes with the rows (see ``_keep_rows``)
            # (and counted: the class split of the draw reads the counts instead of counting the codes again)
            coded = _label_codes(labels, counted=True) if labels.ndim == 1 and labels.dtype.kind in "iubf" else None
            # on the scale of the unified sensitivity of full-rank classes (32 / reg_lambda (d + 3) per unit of
            # weight), so that rows of chunks scored either way rank together, as cleaning candidates do
            scale = _unified_norm_lg_sq(X.shape[1] + 1, 1.0, 1.0, kwargs.get("reg_lambda", 1.0))
            pilot = sensitivity_pilot(X, y, w, class_weight=kwargs.get("class_weight"),
                                      coded=None if coded is None else coded[:2],
                                      read_sparse=as_dense, scale=scale, largest=self._largest_out(X),
                                      **self.pilot_options)
            if pilot is not None:
                if coded is not None:
                    self._coded_labels = (y,) + tuple(coded)
                return pilot
        if unread:  # rows the pilot did not score: the caller reads them first
            return None
        if as_dense:  # rows the pilot did not score, in the form they stand for
            X = X.toarray()
        result = func(X=X, y=y, w=w, **kwargs)
        if self.enable_estimation:
            sensitivities, params = result
            self.estimation_params_ = params
            self._estimation_algorithm_used = algorithm
            return sensitivities
        return result

    @property
    def _uniform_share(self):
        """``_pilot_uniform_share`` where the pilot scores the rows, else the share every coreset mixes in."""
        if self.algorithm == "unified" and not getattr(self, "enable_estimation", False) and self._pilot:
            return self._pilot_uniform_share
        return CoresetBase._uniform_share

    @property
    def _calibrate_total(self):
        """With the pilot scores, ``sum_to_previous`` calibrates the drawn weights to the total weight and to the
        scores' total instead of rescaling them to the total weight alone: the pilot's probabilities vary far more
        than the leverage's, and a plain rescaling spreads the error of the drawn rows' weight sum over every row
        (the LG "tree / plain" lines of bench/quality.py; bench/NOTES.md)."""
        return bool(self._pilot) and self.algorithm == "unified"

    def _class_mass(self, s, w):
        """With the pilot term, a class gets the share of draws of its sensitivity mass (the uniform share mixed
        in): the pilot's scores spread the draws over the classes as they spread them over the rows, so a rare
        class whose rows the model fits worst gets more than its weight's share. Otherwise the weights decide."""
        if self.algorithm != "unified" or not self._pilot:
            return w
        # the classes' sums of ``with_uniform_share(s, w, share)`` made class by class as they are summed, with no
        # score of every row formed (unit weights read as such)
        return partial(class_share_sums, s, None if self.w is None else w, self._uniform_share)

    @fill_doc
    def compute_sensitivities(self, X, y=None, w=None, estimate=False):
        """Compute the sensitivities of the rows of ``X`` into ``sensitivities`` (empty for no rows).

        Parameters
        ----------
        {labelled_rows}
        {estimate}

        Returns
        -------
        CoresetLG
            The coreset.
        """
        if X.shape[0] > 0:
            self.sensitivities = self.sensitivity(X, y, w, estimate=estimate)
        else:
            self.sensitivities = np.array([], dtype=float)
        return self

    @typed(not_none=("coresets",))
    def union(self, coresets: list):
        """Merge the estimation data of ``coresets`` (same algorithm) into this coreset.

        The coresets need not be fully built: only their estimation data is read.

        Parameters
        ----------
        coresets : list of CoresetLG
            The coresets whose estimation data is merged.

        Returns
        -------
        CoresetLG
            This coreset, its estimation enabled.

        Raises
        ------
        NotImplementedError
            When the algorithm has no union ("unified" has one).
        ValueError
            When the coresets were prepared with different sensitivity algorithms.
        """
        algorithm = self.algorithm
        if algorithm not in self._possible_unions:
            raise NotImplementedError("union for " + str(algorithm) + " does not exist yet")
        if coresets:
            first = coresets[0]
            used = [getattr(c, "_estimation_algorithm_used", None) for c in coresets]
            if any(c.algorithm != first.algorithm for c in coresets) or any(u != used[0] for u in used):
                raise ValueError("All provided coresets must have been prepared with the same sensitivity algorithm")
        if algorithm == "unified":
            self.estimation_params_ = union_unified([c.estimation_params_ for c in coresets])
        self.enable_estimation = True
        self._estimation_algorithm_used = algorithm
        return self


# ---------------------------------------------------------------------------------------------------------------
# Two-class coreset and the logit sensitivity
# ---------------------------------------------------------------------------------------------------------------

from veltrane.core.coreset.sens_svd import count_sketch


def _binary_signs(y):
    """The labels as -1/+1 (of two labels in sorted order, the larger is +1); more than two classes raise."""
    signs = LabelBinarizer(neg_label=-1, pos_label=1).fit_transform(y)
    if signs.ndim == 2 and signs.shape[1] > 1:
        raise ValueError("Binary labels expected, found " + str(signs.shape[1]) + " classes")
    return signs.ravel()


@typed(not_none=("dtype",))
def sensitivity_logit(X, y, w=None, *, sketch_size=None, use_y=True, class_weight: dict = None,
                      dtype: str = "float32"):
    """Compute logit sampling scores: row norms of a randomly projected basis of the weighted rows, plus 1 / sum(w).

    The rows, with a column of ones appended and each scaled by the square root of its weight, are added into
    ``sketch_size`` buckets (a random bucket per row) with the row's sign; the R factor of the sketch gives the
    basis ``X R^+``, projected onto 20 Gaussian columns.

    The buckets, the random signs (when ``use_y`` is false) and the Gaussian columns are drawn from numpy's
    process-global random source (``numpy.random``), not from a generator of the caller: seed it with
    ``numpy.random.seed`` to reproduce a result.

    Parameters
    ----------
    X : ndarray of shape (n, p)
        The rows.
    y : array-like of shape (n,)
        Labels of at most two classes (not read, and may be None, when ``use_y`` is false).
    w : ndarray of shape (n,), optional
        Non-negative row weights.
    sketch_size : int, optional
        The number of buckets; (p + 1) ** 2 when None, a smaller one is warned about.
    use_y : bool, default=True
        Whether to sign every row by its label (-1/+1; the larger label is +1) rather than by a random sign.
    class_weight : dict, optional
        Accepted and not used.
    dtype : str, default="float32"
        The type the rows are cast to (the sketch and the projection are double precision).

    Returns
    -------
    ndarray of float64 and shape (n,)
        One score per row.
    """
    X = X if X.dtype.name == dtype else X.astype(dtype)
    X = np_hstack([X, np.ones((X.shape[0], 1), dtype=dtype)], dtype=dtype)
    # the signs come from the labels as given: weighted labels would take more than two values (and labels that are
    # text, or none with random signs, cannot be weighted), so only the rows are weighted
    signs = _binary_signs(y) if use_y else None
    if w is not None:
        w = check_sample_weight(w, X, dtype=X.dtype)
        X = w_dot_X(X, w=w)
    else:
        w = check_sample_weight(None, X, dtype=X.dtype)
    n, d = X.shape
    if sketch_size is None:
        sketch_size = d ** 2
    elif sketch_size < d ** 2:
        user_warning("Sketch size (" + str(sketch_size) + ") is smaller than d**2 (" + str(d ** 2) + ")")
    buckets = np.random.randint(sketch_size, size=n)
    if not use_y:
        signs = np.random.randint(2, size=n) * 2 - 1
    sketch = count_sketch(X, buckets, signs, sketch_size)
    R = np.linalg.qr(sketch, mode="r")
    R_inv = np.linalg.pinv(R)
    k = 20
    G = np.random.normal(loc=0, scale=1 / np.sqrt(k), size=(R_inv.shape[1], k))
    Q = np.dot(X, np.dot(R_inv, G))
    total = np.sum(w)
    # rows that all weigh nothing: the weighted rows are zero, and so is the share term (not 1 / 0)
    return np.linalg.norm(Q, axis=1) + (1 / total if total > 0 else 0.0)


class CoresetLGBinary(CoresetBase):
    """Coreset of two-class logistic regression.

    The labels become -1/+1 (of the two labels in sorted order, the larger is +1) and the rows are scored by a
    regression sensitivity of those targets ("svd", "dm") or by logit sampling ("logit").

    Parameters
    ----------
    algorithm : {"svd", "dm", "logit"}
        Sensitivity algorithm.
    random_state : int or numpy Generator, optional
        Seed (a generator is created from it) or generator of the sampling.  The "logit" sensitivity draws
        from numpy's process-global random source instead.
    **sensitivity_kwargs
        Passed to the sensitivity function on every computation; "class_weight", a dict from label to a factor
        for the weights of that label's rows (1.0 for labels it lacks), is applied on every computation and
        not passed on.
    """

    _coreset_type = "classification"
    _possible_sensitivities = ["svd", "dm", "logit"]
    _sensitivity_functions = {"svd": "sensitivity_lrsvd", "dm": "sensitivity_dm", "logit": "sensitivity_logit"}
    _dense_only = True

    @typed(not_none=("algorithm",))
    def __init__(self, algorithm: str = "svd", random_state=None, **sensitivity_kwargs):
        super().__init__(random_state=random_state)
        self.is_classification = True
        self._set_algorithm(algorithm, sensitivity_kwargs)

    @fill_doc
    def sensitivity(self, X, y=None, w=None):
        """Sensitivity of every row of ``X`` for the two-class labels ``y`` and weights ``w``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows.
        y : array-like of shape (n_samples,), optional
            The labels, of two classes.
        w : array-like of shape (n_samples,), optional
            The row weights (ones by default).

        {sensitivities}

        Raises
        ------
        ValueError
            When the labels hold more than two classes.
        """
        func = self._sensitivity_function()
        kwargs = dict(self.sensitivity_kwargs)
        if "class_weight" in kwargs:
            class_weight = kwargs.pop("class_weight")
            w = check_sample_weight(w, X, dtype=X.dtype)
            if isinstance(class_weight, dict):
                labels, inverse = np.unique(y, return_inverse=True)
                factors = np.array([class_weight.get(label, 1.0) for label in labels], dtype=np.float64)
                w = w * factors[inverse.reshape(-1)]
        y = _binary_signs(y)
        return func(X, y, w, **kwargs)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
