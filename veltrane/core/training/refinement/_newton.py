"""Second-order leaf values shared by the boosted-tree refinements.

A leaf's value is the regularised Newton step over the refinement rows that reach it:

    value = -lr * T(G) / (H + reg_lambda),   T(G) = sign(G) * max(|G| - reg_alpha, 0)

with G and H the sums of the rows' weighted gradients and hessians. T is the L1 soft threshold that XGBoost and
LightGBM use when they grow a tree, so a tree refined on its own training rows keeps its leaf values, and a row of
weight k counts as k copies of that row. A leaf that no row of positive weight reaches has H = 0 and is left as it
is (there is nothing to estimate it from, and with reg_lambda 0 the step would divide by zero).
"""

import numpy as np
from scipy.special import expit, softmax

__all__ = [
    "HESSIAN_FLOOR",
    "soft_threshold",
    "newton_leaf_values",
    "row_weights",
    "squared_error",
    "logistic",
    "class_indexes",
    "softmax_loss",
]

# Smallest hessian of one row, as the boosting libraries clamp it (probabilities of exactly 0 or 1).
HESSIAN_FLOOR = 1e-16


def soft_threshold(g, reg_alpha):
    """``sign(g) * max(|g| - reg_alpha, 0)``: sums within ``[-reg_alpha, reg_alpha]`` become 0."""
    g = np.asarray(g, dtype=np.float64)
    return np.sign(g) * np.maximum(np.abs(g) - float(reg_alpha), 0.0)


def newton_leaf_values(leaf_ids, grad, hess, n_nodes, lr, reg_alpha, reg_lambda):
    """Newton leaf values of one tree.

    Parameters
    ----------
    leaf_ids : int array (n,)
        Node (or leaf) id that each row reaches, in ``[0, n_nodes)``.
    grad, hess : float arrays (n,)
        Per-row gradient and hessian, already multiplied by the row weights.
    n_nodes : int
        Number of node ids of the tree.
    lr, reg_alpha, reg_lambda : float
        Learning rate, L1 and L2 regularisation of the model.

    Returns
    -------
    values : float64 array (n_nodes,)
        New value of each reached node (0 elsewhere).
    reached : bool array (n_nodes,)
        Nodes that rows of positive hessian reach; only those are to be written.
    """
    G = np.bincount(leaf_ids, weights=grad, minlength=n_nodes)
    H = np.bincount(leaf_ids, weights=hess, minlength=n_nodes)
    reached = H > 0
    values = np.zeros(n_nodes)
    values[reached] = -soft_threshold(G[reached], reg_alpha) / (H[reached] + float(reg_lambda)) * float(lr)
    return values, reached


def row_weights(weights, n):
    """Refinement row weights as float64 (ones when none or empty); refuses wrong lengths and bad values."""
    if weights is None:
        return np.ones(n)
    w = np.asarray(weights, dtype=np.float64).reshape(-1)
    if w.size == 0:
        return np.ones(n)
    if w.shape[0] != n:
        raise ValueError(f"Refinement weights have {w.shape[0]} entries for {n} rows")
    if not np.all(np.isfinite(w)) or np.any(w < 0):
        raise ValueError("Refinement weights must be finite and non-negative")
    return w


def squared_error(y, margin, w):
    """Gradients and hessians of the squared error at ``margin``; rows with a non-finite residual count as absent."""
    residual = np.asarray(y, dtype=np.float64) - margin
    finite = np.isfinite(residual)
    w = np.where(finite, w, 0.0)
    grad = np.where(finite, -residual, 0.0) * w
    return grad, w


def logistic(y, margin, w, scale_pos_weight=1.0, sigmoid=1.0):
    """Gradients and hessians of the logistic loss for labels in [0, 1] (label 1 rows weighted by
    ``scale_pos_weight``)."""
    y = np.asarray(y, dtype=np.float64)
    if not np.all(np.isfinite(y)) or np.any((y < 0) | (y > 1)):
        raise ValueError("Refinement labels of a two-class model must lie in [0, 1]")
    if scale_pos_weight != 1.0:
        w = w * np.where(y == 1.0, scale_pos_weight, 1.0)
    p = expit(sigmoid * margin)
    grad = sigmoid * (p - y) * w
    hess = np.maximum(sigmoid * sigmoid * p * (1.0 - p), HESSIAN_FLOOR) * w
    return grad, hess


def class_indexes(y, n_classes):
    """Labels ``y`` as class indexes; refuses anything but the integers 0 to ``n_classes`` - 1."""
    y = np.asarray(y, dtype=np.float64).reshape(-1)
    labels = y.astype(np.intp) if np.all(np.isfinite(y)) else None
    if labels is None or np.any(labels != y) or np.any((labels < 0) | (labels >= n_classes)):
        raise ValueError(f"Refinement labels of a {n_classes}-class model must be class indexes 0 to {n_classes - 1}")
    return labels


def softmax_loss(y, margin, w, factor):
    """Gradients and hessians (n, K) of the softmax loss for class indexes 0..K-1; ``factor`` scales the hessian."""
    labels = class_indexes(y, margin.shape[1])
    p = softmax(margin, axis=1)
    onehot = np.zeros_like(p)
    onehot[np.arange(p.shape[0]), labels] = 1.0
    grad = (p - onehot) * w[:, None]
    hess = np.maximum(factor * p * (1.0 - p), HESSIAN_FLOOR) * w[:, None]
    return grad, hess
