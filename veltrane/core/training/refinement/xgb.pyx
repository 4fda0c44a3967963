"""Refinement of XGBoost boosters: leaf values recomputed from weighted refinement rows, iteration by iteration.

Each refined iteration keeps the structure of its trees (features, thresholds, shape) and replaces every leaf that
refinement rows reach by the regularised Newton step of the model's own loss over those rows, taken at the model's
margin before that iteration (see ``_newton``). Leaves are written through XGBoost's model document; the training
configuration is carried over every reload, so a refinement inside a training loop leaves the training parameters
as they were and the next iteration starts from the refined predictions.

Supported models: the "gbtree" booster with one single-output tree per class and iteration, without a
``max_delta_step`` (which caps the leaf values the rule computes); the squared-error objective for regression; the
logistic ("binary:logistic", "binary:logitraw") and softmax ("multi:softprob", "multi:softmax") objectives for
classification. Other models, and XGBoost versions older than 1.6.0, are refused with a ``ValueError`` before
anything is changed.
"""

from typing import Union
import json

import numpy as np
import xgboost as xgb
from packaging.version import Version

from veltrane._argcheck import check_type, typed
from veltrane.core.training.refinement._json import NpEncoder
from veltrane.core.training.refinement._newton import (
    logistic,
    newton_leaf_values,
    row_weights,
    softmax_loss,
    squared_error,
)

__all__ = [
    "NpEncoder",
    "get_split_conditions",
    "set_split_conditions",
    "get_hyperparameters",
    "refine_iteration",
    "refine_iteration_clf",
    "RefinementCallbackXGB",
]

REGRESSION_OBJECTIVES = ("reg:squarederror", "reg:linear")
LOGISTIC_OBJECTIVES = ("binary:logistic", "binary:logitraw")
SOFTMAX_OBJECTIVES = ("multi:softprob", "multi:softmax")
# Key of the leaf values in XGBoost's binary (UBJSON) model: a typed array of big-endian float32 per tree.
_UBJ_LEAVES = b"\x10split_conditions[$d#"
_UBJ_COUNT = {ord("i"): ">i1", ord("U"): ">u1", ord("I"): ">i2", ord("l"): ">i4", ord("L"): ">i8"}
_MIN_VERSION = (1, 6, 0)


def _trees(document):
    return document["learner"]["gradient_booster"]["model"]["trees"]


def _model_document(booster):
    return json.loads(booster.save_raw(raw_format="json"))


def _load(booster, raw, config):
    """Replace the model of ``booster`` by ``raw`` and put its training configuration back."""
    booster.load_model(raw)
    booster.load_config(config)
    return booster


def _dump(document):
    return bytearray(json.dumps(document, cls=NpEncoder).encode())


@typed(not_none=("tree_idx",))
def get_split_conditions(booster, tree_idx: int) -> list:
    """Read the ``split_conditions`` of tree ``tree_idx``: thresholds of split nodes, values of leaves.

    Parameters
    ----------
    booster : xgboost.Booster
        The booster.
    tree_idx : int
        The tree.

    Returns
    -------
    list of float
        One condition per node, by node id.
    """
    return _trees(_model_document(booster))[tree_idx]["split_conditions"]


@typed(not_none=("split_conditions", "tree_idx"))
def set_split_conditions(split_conditions: list, booster, tree_idx: int, copy=False):
    """Replace the ``split_conditions`` of tree ``tree_idx``.

    The booster's training configuration is kept.

    Parameters
    ----------
    split_conditions : list of float
        One condition per node, by node id.
    booster : xgboost.Booster
        The booster.
    tree_idx : int
        The tree.
    copy : bool, default=False
        Whether to change a new booster and leave the given one as it was, rather than edit the given one.

    Returns
    -------
    xgboost.Booster
        The booster changed: the given one, or with ``copy`` a new one.
    """
    document = _model_document(booster)
    tree = _trees(document)[tree_idx]
    if len(tree["split_conditions"]) != len(split_conditions):
        raise ValueError("Length of old split conditions must match the length of new split conditions")
    tree["split_conditions"] = split_conditions
    raw = _dump(document)
    config = booster.save_config()
    if copy:
        return _load(xgb.Booster(model_file=raw), raw, config)
    return _load(booster, raw, config)


def _train_params(config):
    gbm = config["learner"]["gradient_booster"]
    if Version(xgb.__version__).release >= (2, 0, 0):  # pre-releases of 2.0 have the new layout too
        return gbm["tree_train_param"]
    updater = gbm.get("updater", {})
    for name in ("grow_colmaker", "grow_quantile_histmaker"):
        if name in updater:
            return updater[name]["train_param"]
    raise ValueError("Can't find hyperparameters")


def _hyperparameters(config):
    params = _train_params(config)
    return np.float32(params["learning_rate"]), np.float32(params["reg_alpha"]), np.float32(params["reg_lambda"])


def get_hyperparameters(booster):
    """Read the learning rate and the regularisation of ``booster``.

    Parameters
    ----------
    booster : xgboost.Booster
        The booster.

    Returns
    -------
    tuple of numpy.float32
        (learning rate, reg_alpha, reg_lambda).
    """
    return _hyperparameters(json.loads(booster.save_config()))


def _check_version():
    if Version(xgb.__version__).release < _MIN_VERSION:
        raise ValueError("Refinement not supported on versions older than 1.6.0")


def _check_model(config):
    """Refuse boosters whose trees are not one single-output tree per class and iteration, or whose leaf values
    training caps."""
    learner = config["learner"]
    gbm = learner["gradient_booster"]
    if gbm.get("name") != "gbtree":
        raise ValueError(f"Refinement supports the 'gbtree' booster only, not '{gbm.get('name')}'")
    strategy = learner.get("learner_train_param", {}).get("multi_strategy", "one_output_per_tree")
    if strategy != "one_output_per_tree":
        raise ValueError(f"Refinement supports one tree per class and iteration, not multi_strategy='{strategy}'")
    max_delta_step = float(_train_params(config).get("max_delta_step", 0.0))
    if max_delta_step > 0.0:
        raise ValueError(f"Refinement of models trained with max_delta_step={max_delta_step:g} is not supported")
    n_parallel = int(gbm.get("gbtree_model_param", {}).get("num_parallel_tree", 1))
    if n_parallel != 1:
        raise ValueError(f"Refinement supports one tree per class and iteration, not num_parallel_tree={n_parallel}")
    n_targets = int(learner.get("learner_model_param", {}).get("num_target", 1))
    if n_targets > 1:
        raise ValueError(f"Refinement supports single-target models only, not num_target={n_targets}")


def _gradients(config, y, margin, w, classification):
    """Per-row, per-tree gradients and hessians of the booster's objective at ``margin`` (n, K)."""
    objective = config["learner"]["objective"]
    name = objective["name"]
    if not classification:
        if name not in REGRESSION_OBJECTIVES:
            raise ValueError(
                f"Refinement of XGBoost regression models supports the squared-error objective only, not '{name}'"
            )
        grad, hess = squared_error(y, margin[:, 0], w)
        return grad[:, None], hess[:, None]
    if name in LOGISTIC_OBJECTIVES and margin.shape[1] == 1:
        spw = float(objective.get("reg_loss_param", {}).get("scale_pos_weight", 1.0))
        grad, hess = logistic(y, margin[:, 0], w, scale_pos_weight=spw)
        return grad[:, None], hess[:, None]
    if name in SOFTMAX_OBJECTIVES:
        return softmax_loss(y, margin, w, factor=2.0)
    raise ValueError(
        f"Refinement of XGBoost classifiers supports the logistic and softmax objectives only, not '{name}'"
    )


def _leaf_offsets(raw, n_trees):
    """Where the leaf array of every tree lies in the binary model ``raw``: (offset of the first value, count) by
    tree index, or None when the document does not have the expected layout (the caller then goes through JSON)."""
    if raw.count(_UBJ_LEAVES) != n_trees:
        return None
    offsets = []
    pos = -1
    for _ in range(n_trees):
        pos = raw.find(_UBJ_LEAVES, pos + 1)
        at = pos + len(_UBJ_LEAVES)
        dtype = _UBJ_COUNT.get(raw[at])
        if dtype is None:
            return None
        size = np.dtype(dtype).itemsize
        offsets.append((at + 1 + size, int(np.frombuffer(raw, dtype=dtype, count=1, offset=at + 1)[0])))
    return offsets


def _patch_leaves_ubj(raw, n_trees, updates):
    """``raw`` (binary model) with the leaf arrays of ``updates`` {tree index: float32 values} replaced, as a new
    buffer; None when the document does not have the expected layout (the caller then goes through JSON)."""
    offsets = _leaf_offsets(raw, n_trees)
    if offsets is None:
        return None
    raw = bytearray(raw)
    for idx, values in updates.items():
        begin, count = offsets[idx]
        if count != values.shape[0]:
            return None
        raw[begin:begin + 4 * count] = values.astype(">f4").tobytes()
    return raw


class _ModelLeaves:
    """The leaf values of a booster's trees, read from one save of its binary model and written back in one load.

    Reading the binary document costs one save of the model; the JSON document, the road when the binary one does
    not have the expected layout, costs a parse of the whole model.
    """

    def __init__(self, booster, n_trees):
        self.booster = booster
        self.n_trees = n_trees
        self.raw = booster.save_raw(raw_format="ubj")
        self.offsets = _leaf_offsets(self.raw, n_trees)
        self.document = None
        if self.offsets is None:
            self.document = _model_document(booster)
            if len(_trees(self.document)) != n_trees:
                raise ValueError(f"The model holds {len(_trees(self.document))} trees, expected {n_trees}")

    def leaves(self, idx):
        """The ``split_conditions`` of tree ``idx`` (leaf values at leaf node ids) as float32."""
        if self.offsets is None:
            return np.asarray(_trees(self.document)[idx]["split_conditions"], dtype=np.float32)
        begin, count = self.offsets[idx]
        return np.frombuffer(self.raw, dtype=">f4", count=count, offset=begin).astype(np.float32)

    def write(self, updates, config_text):
        """Write the leaf arrays {tree index: float32 values} into the booster, keeping its configuration."""
        raw = _patch_leaves_ubj(self.raw, self.n_trees, updates)
        if raw is None:
            document = self.document if self.document is not None else _model_document(self.booster)
            trees = _trees(document)
            for idx, values in updates.items():
                trees[idx]["split_conditions"] = values
            raw = _dump(document)
        _load(self.booster, raw, config_text)


def _trees_per_iteration(config):
    """Trees one boosting iteration adds: one per class of a softmax model, else one (parallel trees and several
    targets are refused beforehand)."""
    return max(1, int(config["learner"].get("learner_model_param", {}).get("num_class", 0)))


def _rows(dmatrix):
    """(labels, checked weights) of the refinement rows."""
    y = dmatrix.get_label()
    return y, row_weights(dmatrix.get_weight(), y.shape[0])


def _refine(booster, dmatrix, current_iteration, classification, margin=None, rows=None):
    """Refine the trees of one iteration in place; returns the refinement rows' margin after that iteration.

    ``margin`` (n, K) is the margin before the iteration when the caller already has it (a training callback
    refining consecutive iterations); otherwise it is predicted. ``rows`` is ``_rows(dmatrix)`` when the caller
    keeps it. The model is saved once (the old leaf values are read from that save) and loaded once with the new
    values.
    """
    check_type("current_iteration", current_iteration, int)
    _check_version()
    n_rounds = int(booster.num_boosted_rounds())
    if current_iteration is None:
        current_iteration = n_rounds - 1
    if current_iteration < 0:
        raise ValueError(f"current_iteration must not be negative, got {current_iteration}")
    if current_iteration >= n_rounds:
        raise IndexError(f"current_iteration {current_iteration} is beyond the model's {n_rounds} iterations")
    config_text = booster.save_config()
    config = json.loads(config_text)
    _check_model(config)
    lr, reg_alpha, reg_lambda = _hyperparameters(config)

    n_trees_iter = _trees_per_iteration(config)
    model = _ModelLeaves(booster, n_rounds * n_trees_iter)
    first = current_iteration * n_trees_iter
    old = [model.leaves(first + k) for k in range(n_trees_iter)]
    # rows x (1 iteration) x trees, from the iteration's own slice (XGBoost predicts leaves of leading iterations
    # only); XGBoost drops the inner axes when every tree of the slice is a single leaf
    leaves = np.asarray(booster[current_iteration].predict(dmatrix, pred_leaf=True, strict_shape=True))
    leaves = leaves.reshape(dmatrix.num_row(), n_trees_iter).astype(np.intp)
    if margin is None:
        if current_iteration > 0:
            margin = booster.predict(dmatrix, output_margin=True, strict_shape=True,
                                     iteration_range=(0, current_iteration))
            margin = np.asarray(margin, dtype=np.float64).reshape(leaves.shape)
        else:  # the booster's own starting margin (base score, or the matrix's base margin)
            margin = booster.predict(dmatrix, output_margin=True, strict_shape=True, iteration_range=(0, 1))
            margin = np.asarray(margin, dtype=np.float64).reshape(leaves.shape)
            for k in range(n_trees_iter):
                margin[:, k] -= old[k][leaves[:, k]]

    y, w = _rows(dmatrix) if rows is None else rows
    grad, hess = _gradients(config, y, margin, w, classification)

    updates = {}
    after = margin.copy()
    for k in range(n_trees_iter):
        values, reached = newton_leaf_values(leaves[:, k], grad[:, k], hess[:, k], old[k].shape[0],
                                             lr, reg_alpha, reg_lambda)
        new = old[k].copy()
        new[reached] = values[reached]
        updates[first + k] = new
        after[:, k] += new[leaves[:, k]]
    model.write(updates, config_text)
    return after


@typed
def refine_iteration(booster, dmatrix, current_iteration: int = None):
    """Recompute the leaf values of iteration ``current_iteration`` (None: the last) of a regression booster.

    Each leaf reached by rows of ``dmatrix`` gets ``lr * T(sum w r) / (sum w + reg_lambda)`` over its rows, with
    ``r`` the residual after the earlier iterations (after the base score at iteration 0) and ``T`` the L1 soft
    threshold. Rows whose residual is not finite are left out. The booster is changed in place.

    Parameters
    ----------
    booster : xgboost.Booster
        The booster.
    dmatrix : xgboost.DMatrix
        The refinement rows, with their labels and weights.
    current_iteration : int, optional
        The iteration to refine (the last when None).
    """
    _refine(booster, dmatrix, current_iteration, False)


@typed
def refine_iteration_clf(booster, dmatrix, current_iteration: int = None):
    """Recompute the leaf values of the trees of iteration ``current_iteration`` (None: the last) of a classifier.

    Each leaf reached by rows of ``dmatrix`` gets ``-lr * T(G) / (H + reg_lambda)``, with ``G`` and ``H`` the
    weighted sums of the logistic (one tree per iteration) or softmax (one tree per class) gradients and hessians
    of its rows at the model's margin before that iteration. The booster is changed in place.

    Parameters
    ----------
    booster : xgboost.Booster
        The booster.
    dmatrix : xgboost.DMatrix
        The refinement rows, with their labels and weights.
    current_iteration : int, optional
        The iteration to refine (the last when None).
    """
    _refine(booster, dmatrix, current_iteration, True)


class RefinementCallbackXGB(xgb.callback.TrainingCallback):
    """Training callback that refines the first ``n_refinement_steps`` iterations (all with "all") of a fit.

    XGBoost counts the iterations of each fit from 0, also when the fit continues a model: the iteration a call
    refines is the one the fit has just added, the booster's last (``epoch`` plus the rounds the model had before
    the fit).

    ``model_params`` (the model's parameters) are kept for reference only: every refinement saves the booster's
    own training configuration before it reloads the model and puts it back afterwards, so the training goes on
    with exactly the parameters the fit gave the booster (a model's ``get_params()`` taken before the fit would
    not hold the objective and class count that the fit chose).

    Parameters
    ----------
    dmatrix : xgboost.DMatrix
        The refinement rows, with their labels and weights.
    model_params : dict
        The model's parameters, kept for reference.
    n_refinement_steps : int or "all", default="all"
        The iterations refined, from the first.
    is_classification : bool, default=False
        Whether the booster is a classifier.
    """

    def __init__(self, dmatrix, model_params, n_refinement_steps: Union[int, str] = "all",
                 is_classification: bool = False):
        self.dmatrix = dmatrix
        self.model_params = model_params
        self.n_refinement_steps = n_refinement_steps
        self.is_classification = is_classification
        self._margin = None  # refinement rows' margin before iteration _next (set by consecutive refinements)
        self._next = None
        self._rows = None  # (DMatrix, its labels and weights), read at the first refinement
        super().__init__()

    def after_iteration(self, model, epoch, evals_log):
        """Refine the iteration the fit has just added, when it is one of those to refine.

        Parameters
        ----------
        model : xgboost.Booster
            The booster being fitted.
        epoch : int
            The iteration of the fit, from 0.
        evals_log : dict
            The evaluation results so far (not read).

        Returns
        -------
        None
            No request to stop: the training goes on.
        """
        if self.n_refinement_steps == "all" or (
            epoch < self.n_refinement_steps and epoch < model.num_boosted_rounds()
        ):
            iteration = int(model.num_boosted_rounds()) - 1
            margin = self._margin if self._next == iteration else None
            if self._rows is None or self._rows[0] is not self.dmatrix:
                self._rows = (self.dmatrix,) + _rows(self.dmatrix)
            self._margin = _refine(model, self.dmatrix, iteration, bool(self.is_classification), margin,
                                   self._rows[1:])
            self._next = iteration + 1
        else:
            self._margin = self._next = None
        return None


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
