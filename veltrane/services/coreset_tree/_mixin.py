"""Mix-ins of the tree services: supervised / unsupervised / classifier behaviour, sensitivity estimation,
resampling rounds and refinement data for boosted models."""

import math

import numpy as np

from veltrane.core._sampling import inclusion_probabilities, systematic_sample
from veltrane.data.common import SPARSE_THRESHOLD

__all__ = [
    "CoresetTreeServiceSupervisedMixin",
    "CoresetTreeServiceUnsupervisedMixin",
    "CoresetTreeServiceClassifierMixin",
    "EstimationMixin",
    "ResampleMixin",
    "RefinementMixin",
]

MAX_RESAMPLING_ROUNDS = 10
MAX_REFINEMENT_ROUNDS = 10
# Mixed into the tree's seed, with the round's number, for the draws of the resampling rounds: a stream of their own,
# apart from the draws the tree makes with its seed alone.
RESAMPLING_SEED_SALT = 7919


class CoresetTreeServiceSupervisedMixin:
    """Services whose data carries a target (a service may set ``_is_supervised`` itself instead)."""

    _is_supervised = True


class CoresetTreeServiceUnsupervisedMixin:
    """Services without a target (clustering, matrix factorisation, analytics)."""

    _is_supervised = False

    def update_targets(self, indices, y):
        """Refused: the rows of this service have no target (``update_features`` changes their values).

        Parameters
        ----------
        indices : array-like of int
            Row identifiers.
        y : array-like
            New targets.

        Raises
        ------
        ValueError
            Always: the service keeps no target.
        """
        raise ValueError(
            f"{type(self).__name__} keeps no target: its rows have none to update (update_features "
            f"changes their feature values)"
        )


class CoresetTreeServiceClassifierMixin:
    """Classification services: per-class sampling and class weights, ``predict_proba`` (a service may set
    ``_is_classification`` itself instead)."""

    _is_classification = True


class EstimationMixin:
    """Services whose coresets can estimate the sensitivities of new rows (``enable_estimation``)."""

    _estimator_types = []

    @property
    def estimation_enabled(self):
        """Whether the training coreset parameters ask for sensitivity estimation."""
        rec = (self.coreset_params or {}).get("training")
        return bool(getattr(rec, "enable_estimation", False))


def _encoded_coreset(service, tree_idx, level, params, preprocessing_info, sparse_threshold, rows=None):
    """The coreset of a tree level (``rows`` when given) encoded the way a fit encodes its training data."""
    if rows is None:
        rows = service._get_coreset_internal(
            tree_idx=tree_idx,
            level=level,
            purpose="fit",
            inverse_class_weight=(params or {}).get("inverse_class_weight", True),
        )
    return service._encode_rows(rows, preprocessing_info, allow_drop_rows=True, sparse_threshold=sparse_threshold)


class ResampleMixin:
    """Training sets for the resampling rounds of boosted models: each round trains one tree on a new
    sample of the coreset tree (the first round on the coreset itself)."""

    def _n_resampling_rounds(self):
        """Rounds trained one tree at a time: one per tree level, at least 1, at most 10."""
        tree = self.trees[0] if self.trees else None
        levels = tree.n_levels if tree is not None else 1
        return int(min(MAX_RESAMPLING_ROUNDS, max(1, levels)))

    def _get_resample_training_data(
        self,
        tree_idx=0,
        n_iter=1,
        level=0,
        model=None,
        params=None,
        preprocessing_info=None,
        sparse_threshold=SPARSE_THRESHOLD,
    ):
        """A list of ``n_iter`` - 1 training sets (X, y, w): the coreset of ``level`` re-drawn with a new seed
        from the next level down (so every round sees other rows of the data). A classification service draws
        each class apart, so that every class of the pool is in every set (see ``_draw``)."""
        tree = self.trees[tree_idx]
        out = []
        n_sets = max(int(n_iter) - 1, 0)
        # the pool is the same for every round: read it once (joining a level reads its rows from the data store)
        pool = self._tree_coreset(tree_idx, level=min(level + 1, max(tree.n_levels - 1, 0))) if n_sets else None
        for k in range(n_sets):
            rows = dict(pool)
            rng = np.random.default_rng([tree.random_state, RESAMPLING_SEED_SALT, k])
            n = len(rows["w"])
            if n:
                labels = rows.get("y") if getattr(self, "is_classification", False) else None
                pos, w = _draw(rng, rows["w"], min(n, tree.coreset_size), labels)
                rows = {"X": _at(rows["X"], pos), "y": _at(rows.get("y"), pos), "w": w}
            out.append(_encoded_coreset(self, tree_idx, level, params, preprocessing_info, sparse_threshold, rows=rows))
        return out

    def _get_resample_iteration_data(self, resample_data, k):
        """The training set (X, y, w) of resampling round k + 1."""
        return resample_data[k]


class RefinementMixin:
    """Reference data for refining the leaf values of tree models: the coreset one level below the one the
    model was trained on (more rows, same distribution)."""

    def _get_refinement_data(self, tree_idx, model, params, preprocessing_info=None, sparse_threshold=SPARSE_THRESHOLD):
        level = int((params or {}).get("level") or 0)
        tree = self.trees[tree_idx]
        deeper = min(level + 1, max(tree.n_levels - 1, 0))
        return _encoded_coreset(self, tree_idx, deeper, params, preprocessing_info, sparse_threshold)

    def _n_refinement_rounds(self, coreset_size, indexes):
        """Leading boosting rounds to refine: grows with the log of the coreset size, at most 10."""
        return int(min(MAX_REFINEMENT_ROUNDS, max(1, math.ceil(math.log2(max(int(coreset_size), 2)) / 2))))


def _draw(rng, w, size, labels=None):
    """Draw ``size`` distinct rows without replacement, each with an inclusion probability proportional to its
    weight ``w`` (:func:`inclusion_probabilities`; a row whose share reaches 1 is taken whole).

    Returns the positions drawn (ascending) and their weights ``w / pi``: a row taken whole keeps its own weight,
    and the weights sum to the total of ``w``. Drawing with replacement and merging repeats would return fewer
    distinct rows than asked for (about 0.8 of them when the pool holds twice as many) for the same weight total.
    Rows of weight 0 are never drawn. With ``labels`` the draw is stratified: each class gets a share of the rows
    proportional to its weight, and at least one, so no class goes missing however rare; each class keeps its
    total weight. A class whose rows all weigh 0 is drawn uniformly, with weight 0.
    """
    w = np.asarray(w, dtype=np.float64)
    if labels is None:
        groups = [np.arange(w.shape[0])]
    else:
        _, codes = np.unique(np.asarray(labels), return_inverse=True)
        groups = [np.flatnonzero(codes == c) for c in range(codes.max() + 1)]
    total = w.sum()
    positions, weights = [], []
    for rows in groups:
        w_g = w[rows]
        mass = w_g.sum()
        share = mass / total if total > 0 else rows.shape[0] / w.shape[0]
        n_draw = max(1, int(round(size * share)))
        if mass > 0:  # rows of weight 0 stand for nothing
            rows, w_g = rows[w_g > 0], w_g[w_g > 0]
        if n_draw >= rows.shape[0]:
            positions.append(rows)
            weights.append(w_g)
            continue
        picked, pi = systematic_sample(None, n_draw, rng, pi=inclusion_probabilities(w_g, n_draw))
        dw = w_g[picked] / pi
        if dw.sum() > 0:
            dw *= mass / dw.sum()  # exact class total (w / pi adds up to it but for rounding)
        positions.append(rows[picked])
        weights.append(dw)
    positions, weights = np.concatenate(positions), np.concatenate(weights)
    order = np.argsort(positions, kind="stable")
    return positions[order], weights[order]


def _at(a, pos):
    if a is None:
        return None
    return a.iloc[pos] if hasattr(a, "iloc") else a[pos]
