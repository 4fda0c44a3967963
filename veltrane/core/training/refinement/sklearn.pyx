"""Refinement of a fitted scikit-learn decision tree: reached leaves re-estimated from weighted refinement rows.

The tree keeps its structure (splits, thresholds, node ids); every leaf that refinement rows of positive weight
reach gets the estimate the tree's own criterion makes from those rows:

- a regressor (squared-error, Friedman or Poisson criterion): the weighted mean of the targets, per output;
- a classifier: the weighted fraction of each class, per output (the form in which the tree holds its class
  values, so ``predict`` and ``predict_proba`` stay consistent), with the tree's ``class_weight`` applied.

Rows whose regression target is not finite are left out. Other leaves keep their fitted values.
"""

import numpy as np
from sklearn.tree._tree import TREE_LEAF
from sklearn.utils.class_weight import compute_sample_weight

from veltrane.core.training.refinement._json import NpEncoder
from veltrane.core.training.refinement._newton import row_weights

__all__ = ["refine_tree", "NpEncoder"]

# Criteria whose leaf estimate is the weighted mean of the targets.
MEAN_CRITERIA = ("squared_error", "friedman_mse", "poisson", "mse")


def _class_indexes(y, classes, output):
    """Positions of the labels ``y`` in ``classes``; refuses labels the tree was not fitted with."""
    classes = np.asarray(classes)
    pos = np.searchsorted(classes, y)
    pos = np.minimum(pos, classes.shape[0] - 1)
    if np.any(classes[pos] != y):
        unknown = np.unique(np.asarray(y)[classes[pos] != y])[:5]
        raise ValueError(f"Refinement labels {unknown.tolist()} of output {output} are not classes of the tree")
    return pos


def refine_tree(model, X, y, weights=None):
    """Re-estimate the leaves of a fitted decision tree from the rows ``X``, ``y`` with ``weights``.

    Parameters
    ----------
    model : sklearn.tree.DecisionTreeRegressor or sklearn.tree.DecisionTreeClassifier
        The fitted tree (or another estimator offering ``apply`` and ``tree_``).
    X : array-like of shape (n_samples, n_features)
        The rows, in any form ``model.apply`` accepts.
    y : array-like of shape (n_samples,) or (n_samples, n_outputs)
        Targets (regression) or class labels, one per row (or one row of outputs per row).
    weights : array-like of shape (n_samples,), optional
        One non-negative weight per row (ones when None).

    Returns
    -------
    object
        The same model, its reached leaves rewritten in place.

    Raises
    ------
    ValueError
        The targets do not match the rows, or a label is no class of the tree.
    """
    tree = model.tree_
    leaf_ids = np.asarray(model.apply(X), dtype=np.intp)
    n = leaf_ids.shape[0]
    y = np.asarray(y)
    y = y.reshape(-1, 1) if y.ndim < 2 else y
    if y.shape[0] != n:
        raise ValueError(f"Refinement targets have {y.shape[0]} rows for {n} rows of X")
    w = row_weights(weights, n)
    n_nodes = tree.node_count
    value = tree.value  # (nodes, outputs, classes or 1), a view on the tree's own values
    if y.shape[1] != value.shape[1]:
        raise ValueError(f"Refinement targets have {y.shape[1]} outputs, the tree {value.shape[1]}")
    is_leaf = np.asarray(tree.children_left) == TREE_LEAF
    classes = getattr(model, "classes_", None)

    if classes is None:
        criterion = getattr(model, "criterion", "squared_error")
        if criterion not in MEAN_CRITERIA:
            raise ValueError(f"Refinement of trees with the criterion '{criterion}' is not supported")
        y = y.astype(np.float64)
        for out in range(y.shape[1]):
            finite = np.isfinite(y[:, out])
            w_out = np.where(finite, w, 0.0)
            W = np.bincount(leaf_ids, weights=w_out, minlength=n_nodes)
            S = np.bincount(leaf_ids, weights=np.where(finite, y[:, out], 0.0) * w_out, minlength=n_nodes)
            reached = (W > 0) & is_leaf
            value[reached, out, 0] = S[reached] / W[reached]
        return model

    classes = [classes] if value.shape[1] == 1 else list(classes)
    if getattr(model, "class_weight", None) is not None:  # as the tree weighted its training rows
        w = w * compute_sample_weight(model.class_weight, y if y.shape[1] > 1 else y[:, 0])
    W = np.bincount(leaf_ids, weights=w, minlength=n_nodes)
    reached = (W > 0) & is_leaf
    for out in range(y.shape[1]):
        pos = _class_indexes(y[:, out], classes[out], out)
        n_classes = len(classes[out])
        per_class = np.bincount(leaf_ids * n_classes + pos, weights=w, minlength=n_nodes * n_classes)
        per_class = per_class.reshape(n_nodes, n_classes)
        value[reached, out, :n_classes] = per_class[reached] / W[reached, None]
    return model
