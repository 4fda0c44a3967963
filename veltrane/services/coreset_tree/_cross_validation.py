"""Validation of a tree service's model on its coresets: k-fold, hold-out and sequence-dependent validation,
grid search, and the tuning entry points the tree services do not offer.
"""

import numpy as np
import pandas as pd

from veltrane.data.common import SPARSE_THRESHOLD
from veltrane.services._docblocks import fill_doc
from veltrane.services._guard import reads_service
from veltrane.utils import user_warning


def _weighted_score(model, X, y, w, scoring):
    """Score of a model on weighted rows: a scorer callable, a scikit-learn scoring name or the model's own."""
    if scoring is None:
        try:
            return float(model.score(X, y, sample_weight=w))
        except TypeError:
            return float(model.score(X, y))
    if isinstance(scoring, str):
        from sklearn.metrics import get_scorer

        scoring = get_scorer(scoring)
    try:
        return float(scoring(model, X, y, sample_weight=w))
    except TypeError:
        return float(scoring(model, X, y))


class _ValidationMixin:
    """Scores of models trained on some nodes of a tree and scored on others."""

    def _train_eval(
        self, train, valid, model, model_params, scoring, preprocessing_stage, sparse_threshold, model_fit_params
    ):
        """Train a copy of the model on ``train`` rows and score it on ``valid`` rows (both coreset dicts)."""
        from sklearn.base import clone

        stage = preprocessing_stage
        params = {"preprocessing_stage": stage}
        enc = self._prepare_encoded_data(
            train["X"],
            train.get("y"),
            train["w"],
            params,
            model=model,
            calc_replacements=False,
            model_params=model_params,
            sparse_threshold=sparse_threshold,
        )
        _, X, y, w = enc["data"]
        m = clone(model) if model is not None else None
        trained = self._fit_on_coreset(
            X,
            y,
            w,
            model=m,
            params=params,
            preprocessing_info=enc["preprocessing_info"],
            sparse_threshold=sparse_threshold,
            model_fit_params=model_fit_params,
            **enc["model_params"],
        )
        # the validation rows are encoded by the encoders fitted on the training rows, never fitted themselves
        Xv, yv, wv = self._encode_rows(
            valid, enc["preprocessing_info"], allow_drop_rows=False, sparse_threshold=sparse_threshold
        )
        score = _weighted_score(trained, Xv, yv, wv, scoring)
        if isinstance(score, (float, np.floating)) and not np.isfinite(score):
            targets = "" if yv is None else f", {len(pd.unique(np.asarray(yv, dtype=object)))} distinct target(s)"
            user_warning(
                f"The validation score is {float(score)!r}: {Xv.shape[0]} validation row(s){targets} are too "
                f"few to score {'the model' if scoring is None else repr(scoring)} on. Validate on a level "
                f"with more rows per node (a larger chunk_size or coreset size), or with fewer folds"
            )
        return score, trained

    def _folds(self, tree_idx, level, n_folds):
        """Groups of nodes of a level (at least two): training and validation sets of a cross-validation."""
        tree = self.trees[tree_idx]
        depth = level
        if depth is None:  # the shallowest level that offers enough nodes
            depth = 0
            while len(tree._level_nodes(depth)) < n_folds and depth < tree.n_levels:
                depth += 1
        ids = tree._level_nodes(depth)
        if len(ids) < 2:
            raise ValueError("Validation needs a tree of at least two nodes: build with a smaller chunk_size")
        k = min(n_folds, len(ids))
        return tree, [list(g) for g in np.array_split(np.array(ids, dtype=object), k)]

    @staticmethod
    def _rows(tree, ids):
        rows, _ = tree._join(list(ids))
        return {"X": rows.X, "y": rows.y, "w": np.asarray(rows.sample_weight, dtype=np.float64)}

    @reads_service
    @fill_doc
    def cross_validate(
        self,
        tree_idx: int = 0,
        level: int = None,
        model=None,
        scoring=None,
        return_model=False,
        verbose: int = 0,
        preprocessing_stage: str = None,
        sparse_threshold: float = SPARSE_THRESHOLD,
        model_fit_params: dict = None,
        n_folds: int = 5,
        **model_params,
    ):
        """Score a k-fold validation over the nodes of a tree level.

        Each fold holds out a group of nodes, trains on the coresets of the others and scores on its own.

        Parameters
        ----------
        {tree_idx}
        level : int, optional
            The tree level whose nodes form the folds; None: the shallowest level with enough nodes.
        model : estimator, optional
            A model to train (cloned for every fold); default: the service's ``model_cls``.
        {scoring}
        {how_to_score}
        {model_fit_params}
        n_folds : int, default 5
            Number of folds (at most the number of nodes).
        {model_params}

        Returns
        -------
        list of float, or (list of float, list of estimators)
            One score per fold, and the trained models with ``return_model``.

        Raises
        ------
        ValueError
            The service was not built yet, or the level has fewer than two nodes.
        """
        self._requires_tree()
        stage = self._get_default_preprocessing_stage(preprocessing_stage, model)
        tree, groups = self._folds(tree_idx, level, n_folds)
        scores, models = [], []
        for i, group in enumerate(groups):
            train = self._rows(tree, [n for j, g in enumerate(groups) if j != i for n in g])
            valid = self._rows(tree, group)
            score, trained = self._train_eval(
                train, valid, model, model_params, scoring, stage, float(sparse_threshold), model_fit_params
            )
            if verbose >= 2:
                print(f"fold {i + 1}/{len(groups)}: score {score:.6g}")
            scores.append(score)
            models.append(trained)
        return (scores, models) if return_model else scores

    @reads_service
    @fill_doc
    def holdout_validate(
        self,
        tree_idx: int = 0,
        level: int = None,
        validation_size: float = 0.2,
        model=None,
        model_fit_params: dict = None,
        scoring=None,
        return_model=False,
        verbose: int = 0,
        preprocessing_stage: str = None,
        sparse_threshold: float = SPARSE_THRESHOLD,
        **model_params,
    ):
        """Score on the last ``validation_size`` share of the nodes of a level, trained on the nodes before them.

        Parameters
        ----------
        {tree_idx}
        level : int, optional
            The tree level whose nodes form the split; None: the shallowest level with enough nodes.
        validation_size : float, default 0.2
            Share of the nodes held out, in (0, 1).
        {model}
        {model_fit_params}
        {scoring}
        {how_to_score}
        {model_params}

        {one_score}

        Raises
        ------
        ValueError
            The service was not built yet, ``validation_size`` is outside (0, 1), or the level has one node.
        """
        self._requires_tree()
        if not 0.0 < float(validation_size) < 1.0:
            raise ValueError(f"`validation_size` must be between 0 and 1, found {validation_size}")
        stage = self._get_default_preprocessing_stage(preprocessing_stage, model)
        tree, groups = self._folds(tree_idx, level, 10**9)
        ids = [g[0] for g in groups]
        n_valid = min(len(ids) - 1, max(1, int(round(float(validation_size) * len(ids)))))
        train, valid = self._rows(tree, ids[:-n_valid]), self._rows(tree, ids[-n_valid:])
        score, trained = self._train_eval(
            train, valid, model, model_params, scoring, stage, float(sparse_threshold), model_fit_params
        )
        return (score, trained) if return_model else score

    @reads_service
    @fill_doc
    def seq_dependent_validate(
        self,
        tree_idx: int = 0,
        level: int = None,
        seq_train_from=None,
        seq_train_to=None,
        seq_validate_from=None,
        seq_validate_to=None,
        model=None,
        scoring=None,
        return_model=False,
        verbose: int = 0,
        preprocessing_stage: str = None,
        sparse_threshold: float = SPARSE_THRESHOLD,
        model_fit_params: dict = None,
        **model_params,
    ):
        """Train on the coreset of one sequence range and score on the coreset of another.

        Parameters
        ----------
        {tree_idx}
        level : int, optional
            The tree level; None: 0.
        seq_train_from, seq_train_to : object, optional
            The sequence range trained on.
        seq_validate_from, seq_validate_to : object, optional
            The sequence range scored on.
        {model}
        {scoring}
        {how_to_score}
        {model_fit_params}
        {model_params}

        {one_score}

        Raises
        ------
        ValueError
            The service was not built yet.
        """
        self._requires_tree()
        stage = self._get_default_preprocessing_stage(preprocessing_stage, model)
        lv = level or 0
        train = self._get_coreset_internal(
            tree_idx=tree_idx, level=lv, seq_from=seq_train_from, seq_to=seq_train_to, purpose="validation"
        )
        valid = self._get_coreset_internal(
            tree_idx=tree_idx, level=lv, seq_from=seq_validate_from, seq_to=seq_validate_to, purpose="validation"
        )
        score, trained = self._train_eval(
            train, valid, model, model_params, scoring, stage, float(sparse_threshold), model_fit_params
        )
        if verbose:
            print(f"score {score:.6g}")
        return (score, trained) if return_model else score

    @reads_service
    @fill_doc
    def grid_search(
        self,
        param_grid,
        tree_indices: list = None,
        level: int = None,
        validation_method: str = "cross validation",
        model=None,
        model_fit_params: dict = None,
        scoring=None,
        refit=True,
        verbose: int = 0,
        preprocessing_stage: str = None,
        sparse_threshold: float = SPARSE_THRESHOLD,
        error_score=np.nan,
        validation_size: float = 0.2,
        seq_train_from=None,
        seq_train_to=None,
        seq_validate_from=None,
        seq_validate_to=None,
        n_jobs: int = None,
    ):
        """Search the model's hyper-parameters: every combination on every tree, the best one refitted.

        Every combination of ``param_grid`` is scored on every tree by ``validation_method``; the best one (highest
        score) is refitted on the coreset.

        Parameters
        ----------
        param_grid : dict or list of dicts
            Candidate values per model keyword, as for scikit-learn's ``ParameterGrid``.
        tree_indices : list of int, optional
            The trees searched; default: all.
        level : int, optional
            The tree level validated on.
        validation_method : str, default "cross validation"
            "cross validation", "hold-out validation" or "seq-dependent validation".
        {model}
        {model_fit_params}
        {scoring}
        refit : bool, default True
            Fit the best combination on its tree's coreset and keep it as ``service.model``.
        {verbose_scores}
        {preprocessing_stage}
        {sparse_threshold}
        error_score : float or "raise", default nan
            The score of a combination whose fit fails ("raise": the error propagates).
        validation_size : float, default 0.2
            For "hold-out validation".
        seq_train_from, seq_train_to, seq_validate_from, seq_validate_to : object, optional
            For "seq-dependent validation".
        n_jobs : int, optional
            Accepted for compatibility; combinations are validated one after the other.

        Returns
        -------
        tuple
            (best parameters, a frame of every combination's tree, parameters and score), and the refitted model
            when ``refit``.

        Raises
        ------
        ValueError
            The service was not built yet, an unknown ``validation_method``, or every combination failed.
        """
        from sklearn.model_selection import ParameterGrid

        self._requires_tree()
        methods = {"cross validation", "hold-out validation", "seq-dependent validation"}
        if validation_method not in methods:
            raise ValueError(f"`validation_method` must be one of {sorted(methods)}, found {validation_method!r}")
        trees = list(range(len(self.trees))) if tree_indices is None else list(tree_indices)
        rows = []
        for t in trees:
            for combo in ParameterGrid(param_grid):
                kw = dict(
                    tree_idx=t,
                    level=level,
                    model=model,
                    scoring=scoring,
                    preprocessing_stage=preprocessing_stage,
                    sparse_threshold=sparse_threshold,
                    model_fit_params=model_fit_params,
                    **combo,
                )
                try:
                    if validation_method == "cross validation":
                        score = float(np.mean(self.cross_validate(**kw)))
                    elif validation_method == "hold-out validation":
                        score = self.holdout_validate(validation_size=validation_size, **kw)
                    else:
                        score = self.seq_dependent_validate(
                            seq_train_from=seq_train_from,
                            seq_train_to=seq_train_to,
                            seq_validate_from=seq_validate_from,
                            seq_validate_to=seq_validate_to,
                            **kw,
                        )
                except Exception as e:
                    if isinstance(error_score, str) and error_score == "raise":
                        raise
                    import warnings

                    from sklearn.exceptions import FitFailedWarning

                    warnings.warn(f"Fit failed for {combo}: {e}", FitFailedWarning, stacklevel=2)
                    score = error_score
                if verbose >= 2:
                    print(f"tree {t} {combo}: {score:.6g}")
                rows.append({"tree_idx": t, "params": combo, "score": score})
        results = pd.DataFrame(rows)
        valid = results[results["score"].notna()]
        if valid.empty:
            raise ValueError("Every hyper-parameter combination failed")
        best = valid.loc[valid["score"].idxmax()]
        best_params = dict(best["params"])
        if refit:
            fitted = self.fit(
                tree_idx=int(best["tree_idx"]),
                level=level or 0,
                model=model,
                preprocessing_stage=preprocessing_stage,
                sparse_threshold=sparse_threshold,
                model_fit_params=model_fit_params,
                **best_params,
            )
            return best_params, results, fitted
        return best_params, results

    @fill_doc
    def explain(self, X=None, model_scoring_function=None):
        """Refuse: the tree services do not explain their models.

        Parameters
        ----------
        X : array-like, optional
            Unused.
        model_scoring_function : callable, optional
            Unused.

        Raises
        ------
        NotImplementedError
            Always.
        """
        raise NotImplementedError(f"explain is not offered by {type(self).__name__}")

    @reads_service
    @fill_doc
    def get_hyperparameter_tuning_data(self, tree_idx=0, level=0, seq_from=None, seq_to=None):
        """Refuse: the tree services offer :meth:`get_coreset`, or :meth:`grid_search` to tune on the tree.

        Parameters
        ----------
        tree_idx : int, default 0
            Unused.
        level : int, default 0
            Unused.
        seq_from, seq_to : object, optional
            Unused.

        Raises
        ------
        NotImplementedError
            Always.
        """
        raise NotImplementedError(f"get_hyperparameter_tuning_data is not offered by {type(self).__name__}")
