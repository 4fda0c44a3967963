"""Refinement of LightGBM boosters: leaf values recomputed from refinement rows, iteration by iteration.

Each refined iteration keeps the structure of its trees and replaces every leaf that refinement rows of positive
weight reach by the regularised Newton step of the model's loss over those rows, taken at the model's raw score
before that iteration (see ``_newton``). When LightGBM boosts from the average (its default), it puts the
starting score of the model (the label average of a regression, the log-odds of a two-class model, the log class
shares of a softmax model) into the leaves of the first trees; refining those trees re-estimates the starting
score from the refinement rows the way LightGBM computes it, and adds the step to it.

Supported: squared error for regression; "binary" and "multiclass" (softmax) for classification. Models whose
leaves follow another rule are refused with a ``ValueError`` before anything is changed: random forests, linear
trees, ``reg_sqrt``, a ``max_delta_step`` or ``path_smooth`` above 0 and, for classifiers, ``is_unbalance``.

LightGBM keeps the scores of its training rows apart from the trees and does not update them when a leaf is
written, so the trees grown after a refined iteration are fitted to the training rows' scores without that
refinement; the refinement of each iteration itself is taken at the refined model's scores.
"""

from typing import Union
import ctypes

import lightgbm as lgb
import numpy as np
from packaging.version import Version

from veltrane._argcheck import check_type, typed
from veltrane.core.training.refinement._newton import (
    class_indexes,
    logistic,
    newton_leaf_values,
    row_weights,
    softmax_loss,
    squared_error,
)

__all__ = ["lgb_set_leaf_output", "refine_iteration", "refine_iteration_clf", "RefinementCallbackLGB"]

REGRESSION_OBJECTIVES = (
    "regression", "regression_l2", "l2", "mean_squared_error", "mse", "l2_root", "root_mean_squared_error", "rmse",
)
BINARY_OBJECTIVES = ("binary",)
SOFTMAX_OBJECTIVES = ("multiclass", "softmax")
# Leaf values of at least this size are stored exactly as written (LightGBM rounds values within ~1e-35 of zero
# to zero).
_STORED_AS_GIVEN = 1e-30
# Parameter names with their LightGBM aliases and defaults.
_PARAMS = {
    "learning_rate": (("learning_rate", "shrinkage_rate", "eta"), 0.1),
    "reg_lambda": (("reg_lambda", "lambda_l2", "lambda", "l2_regularization"), 0.0),
    "reg_alpha": (("reg_alpha", "lambda_l1", "l1_regularization"), 0.0),
    "sigmoid": (("sigmoid",), 1.0),
    "scale_pos_weight": (("scale_pos_weight",), 1.0),
    "objective": (("objective", "objective_type", "app", "application", "loss"), "regression"),
    "boosting": (("boosting", "boosting_type", "boost"), "gbdt"),
    "boost_from_average": (("boost_from_average",), True),
    "linear_tree": (("linear_tree", "linear_trees"), False),
    "reg_sqrt": (("reg_sqrt",), False),
    "is_unbalance": (("is_unbalance", "unbalance", "unbalanced_sets"), False),
    "max_delta_step": (("max_delta_step", "max_tree_output", "max_leaf_output"), 0.0),
    "path_smooth": (("path_smooth",), 0.0),
    "num_threads": (("num_threads", "num_thread", "nthread", "nthreads", "n_jobs"), None),
}


def lgb_set_leaf_output(self, tree_id: int, leaf_id: int, value: float):
    """Write ``value`` as the output of leaf ``leaf_id`` of tree ``tree_id`` of booster ``self``.

    ``self`` is the booster, passed first: the C interface call stands in for ``Booster.set_leaf_output`` of
    LightGBM before version 4.

    Parameters
    ----------
    tree_id : int
        The tree.
    leaf_id : int
        The leaf of that tree.
    value : float
        The leaf's new output.

    Returns
    -------
    lightgbm.Booster
        ``self``, changed in place.
    """
    value = float(value)
    check_type("tree_id", tree_id, int, allow_none=False)
    check_type("leaf_id", leaf_id, int, allow_none=False)
    safe_call = lgb.basic._safe_call
    set_leaf = lgb.basic._LIB.LGBM_BoosterSetLeafValue
    handle = self._handle if hasattr(self, "_handle") else self.handle  # LightGBM 4 renamed the handle
    safe_call(set_leaf(handle, ctypes.c_int(tree_id), ctypes.c_int(leaf_id), ctypes.c_double(value)))
    return self


def _leaf_writer(booster):
    """The function ``(tree_id, leaf_id, value)`` that writes one leaf of ``booster``: LightGBM's own method from
    version 4 on, the C interface before (the version is read once per refinement, not once per leaf)."""
    if Version(lgb.__version__).release < (4, 0, 0):
        return lambda tree_id, leaf_id, value: lgb_set_leaf_output(booster, tree_id=tree_id, leaf_id=leaf_id,
                                                                   value=value)
    return lambda tree_id, leaf_id, value: booster.set_leaf_output(tree_id=tree_id, leaf_id=leaf_id, value=value)


def _param(params, name):
    keys, default = _PARAMS[name]
    for key in keys:
        if params.get(key) is not None:
            return params[key]
    return default


def _flag(params, name):
    """A boolean parameter, given as a bool, a number or a text such as "false"."""
    value = _param(params, name)
    if isinstance(value, str):
        return value.strip().lower() in ("true", "1", "+", "yes")
    return bool(value)


def _check_model(params, classification):
    """Refuse models whose leaves the refinement rule does not reproduce (nothing is changed before)."""
    boosting = str(_param(params, "boosting"))
    if boosting in ("rf", "random_forest"):
        raise ValueError(f"Refinement of LightGBM models with boosting '{boosting}' is not supported")
    if _flag(params, "linear_tree"):
        raise ValueError("Refinement of LightGBM models with linear trees is not supported")
    if _flag(params, "reg_sqrt"):
        raise ValueError("Refinement of LightGBM models trained with reg_sqrt is not supported")
    for name in ("max_delta_step", "path_smooth"):
        if float(_param(params, name)) > 0.0:
            raise ValueError(f"Refinement of LightGBM models trained with {name} above 0 is not supported")
    if classification and _flag(params, "is_unbalance"):
        raise ValueError("Refinement of LightGBM classifiers trained with is_unbalance is not supported")


def _has_init_score(booster):
    """Whether the booster is being trained on data that carry an initial score (known during training only)."""
    train_set = getattr(booster, "train_set", None)
    if train_set is None:
        return False
    try:
        return train_set.get_init_score() is not None
    except Exception:  # a data set LightGBM has already freed
        return False


def _starting_score_trees(booster, params, tree_info, lr):
    """Which trees of the first iteration hold the starting score.

    LightGBM boosts from the average unless ``boost_from_average`` is off or the training data carry an
    initial score; it then adds the starting score to the leaves of each first tree, which sets the tree's
    shrinkage to 1. A score of 0 is not added, and that leaves the shrinkage at the learning rate: when the
    learning rate is not 1 the shrinkage tells the two apart. A first tree of a single leaf holds the starting
    score whenever the data carry no initial score.
    """
    if _has_init_score(booster):
        return [False] * len(tree_info)
    from_average = _flag(params, "boost_from_average")
    held = []
    for info in tree_info:
        if int(info["num_leaves"]) == 1:
            held.append(True)
        elif not from_average:
            held.append(False)
        elif lr != 1.0:
            held.append(float(info.get("shrinkage", lr)) == 1.0)
        else:
            held.append(True)
    return held


def _starting_scores(y, w, objective, sigmoid, n_trees):
    """The starting score of each class tree, as LightGBM computes it from labels ``y`` and weights ``w``."""
    total = float(np.sum(w))
    if objective in SOFTMAX_OBJECTIVES:  # log of the class shares
        shares = np.bincount(class_indexes(y, n_trees), weights=w, minlength=n_trees) / total
        return np.log(np.clip(shares, 1e-15, 1.0))
    mean = float(np.sum(w * y) / total) if total > 0 else 0.0
    if objective in BINARY_OBJECTIVES:
        mean = min(max(mean, 1e-15), 1.0 - 1e-15)
        return np.array([np.log(mean / (1.0 - mean)) / sigmoid])
    return np.array([mean])


def _rows(y, weights, n):
    """(targets as float64, checked weights) of ``n`` refinement rows."""
    y = np.asarray(y, dtype=np.float64).reshape(-1)
    w = row_weights(weights, n)
    if y.shape[0] != n:
        raise ValueError(f"Refinement targets have {y.shape[0]} entries for {n} rows")
    return y, w


def _refine(booster, X, y, weights, current_iteration, classification, margin=None, kept=None):
    """Refine the trees of one iteration in place; returns the refinement rows' raw score (n, K) after it.

    ``kept`` is a dict in which a caller that refines several iterations with the same rows keeps their checked
    targets and weights (entry "rows") from one call to the next.
    """
    check_type("current_iteration", current_iteration, int)
    if current_iteration is None:
        current_iteration = int(booster.current_iteration()) - 1
    params = booster.params or {}
    lr = float(_param(params, "learning_rate"))
    reg_lambda = float(_param(params, "reg_lambda"))
    reg_alpha = float(_param(params, "reg_alpha"))
    objective = str(_param(params, "objective"))
    _check_model(params, classification)
    known = BINARY_OBJECTIVES + SOFTMAX_OBJECTIVES if classification else REGRESSION_OBJECTIVES
    if objective not in known:
        kind = "classifiers" if classification else "regression models"
        raise ValueError(f"Refinement of LightGBM {kind} does not support the objective '{objective}'")

    # predict with the training's thread count (LightGBM's own default takes every core, however small X is)
    threads = _param(params, "num_threads")
    threads = {} if threads is None else {"num_threads": int(threads)}
    n_trees = int(booster.num_model_per_iteration())
    leaves = np.asarray(booster.predict(X, start_iteration=current_iteration, num_iteration=1, pred_leaf=True,
                                        **threads))
    leaves = leaves.reshape(leaves.shape[0], n_trees).astype(np.intp)
    n = leaves.shape[0]
    rows = None if kept is None else kept.get("rows")
    if rows is None or rows[0].shape[0] != n:
        rows = _rows(y, weights, n)
        if kept is not None:
            kept["rows"] = rows
    y, w = rows

    # the first trees hold the starting score when LightGBM boosted from it
    bias = np.zeros(n_trees)
    if current_iteration == 0:  # the model's text is read for the first trees only: later ones hold no score
        tree_info = booster.dump_model(start_iteration=0, num_iteration=1)["tree_info"]
        held = np.array(_starting_score_trees(booster, params, tree_info, lr), dtype=bool)
        if held.any():
            scores = _starting_scores(y, w, objective, float(_param(params, "sigmoid")), n_trees)
            bias[held] = scores[held]
    if margin is None:
        if current_iteration > 0:
            margin = booster.predict(X, start_iteration=0, num_iteration=current_iteration, raw_score=True,
                                     **threads)
            margin = np.asarray(margin, dtype=np.float64).reshape(n, n_trees)
        else:
            margin = np.zeros((n, n_trees))
    margin = margin + bias

    if not classification:
        grad, hess = squared_error(y, margin[:, 0], w)
        grad, hess = grad[:, None], hess[:, None]
    elif objective in BINARY_OBJECTIVES:
        grad, hess = logistic(y, margin[:, 0], w, scale_pos_weight=float(_param(params, "scale_pos_weight")),
                              sigmoid=float(_param(params, "sigmoid")))
        grad, hess = grad[:, None], hess[:, None]
    else:
        grad, hess = softmax_loss(y, margin, w, factor=n_trees / (n_trees - 1.0))

    write = _leaf_writer(booster)
    for k in range(n_trees):
        tree_id = current_iteration * n_trees + k
        # leaves no row reaches are neither written nor read: the arrays run to the last leaf a row reaches
        n_leaves = int(leaves[:, k].max()) + 1 if n else 0
        values, reached = newton_leaf_values(leaves[:, k], grad[:, k], hess[:, k], n_leaves,
                                             lr, reg_alpha, reg_lambda)
        values += bias[k]
        for leaf_id in np.flatnonzero(reached):
            write(tree_id, int(leaf_id), float(values[leaf_id]))
        # the model holds a written value as given, except that LightGBM stores values near zero as zero: those,
        # and the leaves rows reach without being refined (rows of weight 0), are read back from the model
        current = np.where(reached, values, 0.0)
        present = np.bincount(leaves[:, k], minlength=n_leaves) > 0
        for leaf in np.flatnonzero(present & ~(reached & (np.abs(values) > _STORED_AS_GIVEN))):
            current[leaf] = booster.get_leaf_output(tree_id, int(leaf))
        margin[:, k] += current[leaves[:, k]] - bias[k]
    return margin


@typed
def refine_iteration(booster, X, y, weights=None, current_iteration: int = None):
    """
    Main function:
    Given a tree model and the data X, y, sets leaf values to the optimal values
    that are calculated by averaging all labels assigned
    to a leaf
    """
    _refine(booster, X, y, weights, current_iteration, False)


@typed
def refine_iteration_clf(booster, X, y, weights=None, current_iteration: int = None):
    """
    Main function:
    Given a tree model and the data X, y, sets leaf values to the optimal values
    that are calculated by applying leaf_optimal_func to all labels assigned
    to a leaf
    """
    _refine(booster, X, y, weights, current_iteration, True)


class RefinementCallbackLGB:
    """Training callback that refines the first ``n_refinement_steps`` iterations (all with "all") of a fit.

    LightGBM calls the object after every iteration. Consecutive refinements carry the refinement rows' raw score
    over instead of predicting it again.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        The refinement rows.
    y : array-like of shape (n_samples,)
        Their target or class labels.
    sample_weight : array-like of shape (n_samples,), optional
        Their weights (ones by default).
    n_refinement_steps : int or "all", default="all"
        The iterations refined, from the first.
    is_classification : bool, default=False
        Whether the booster is a classifier.
    """

    def __init__(self, X, y, sample_weight=None, n_refinement_steps: Union[int, str] = "all",
                 is_classification: bool = False):
        self.X = X
        self.y = y
        self.weights = sample_weight
        self.n_refinement_steps = n_refinement_steps
        self.is_classification = is_classification
        self._margin = None
        self._next = None
        self._kept = ((), {})  # (the rows' X, y and weights, what _refine keeps of them)

    def __call__(self, env):
        booster = env.model
        epoch = env.iteration
        if (self.n_refinement_steps == "all" or epoch < self.n_refinement_steps) and \
                epoch < env.model.current_iteration():
            margin = self._margin if self._next == epoch else None
            given = (self.X, self.y, self.weights)
            if len(self._kept[0]) != 3 or any(a is not b for a, b in zip(self._kept[0], given)):
                self._kept = (given, {})
            self._margin = _refine(booster, self.X, self.y, self.weights, epoch, bool(self.is_classification),
                                   margin, self._kept[1])
            self._next = epoch + 1
        else:
            self._margin = self._next = None
        return None


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
