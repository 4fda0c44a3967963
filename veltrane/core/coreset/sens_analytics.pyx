"""Analytics coreset: the distinct rows of the data, each with the weight of the rows it stands for.

Rows are compared after pre-processing, which fills missing cells: two rows are the same row only when their
processed values agree and so do the cells that were missing before the filling (a missing cell filled with 0 is
not a real 0). The mask of missing cells therefore travels with the processed rows (``merge_key``).
"""

import numpy as np

from veltrane._argcheck import as_real, typed
from veltrane.core._factorize import unique_2d_hash
from veltrane.core.coreset._base import CoresetBase
from veltrane.core.coreset._docblocks import fill_doc
from veltrane.core.helpers import aggregate_children

__all__ = ["merge_key", "sensitivity_analytics", "CoresetAnalytics"]


def merge_key(X, missing=None):
    """Give the rows by which ``X`` merges.

    Rows merge only when their values and their missing cells both agree.

    Parameters
    ----------
    X : ndarray of shape (n_samples, n_features)
        The rows.
    missing : ndarray of bool and shape (n_samples, n_features), optional
        The cells that were missing before ``X`` was filled.

    Returns
    -------
    ndarray
        ``X`` itself, or, when ``missing`` marks a cell, ``X`` with the mask appended as columns.
    """
    if missing is None:
        return X
    missing = np.asarray(missing, dtype=bool).reshape(X.shape[0], -1)
    if not missing.any():
        return X
    X = np.asarray(X)
    return np.concatenate([X, missing.astype(X.dtype)], axis=1)


@fill_doc
def sensitivity_analytics(X, w=None, missing=None):
    """Give the row positions and weights of ``X``, heaviest first.

    Without ``w``, identical rows merge into their first occurrence, weighted by how many they are; with ``w``,
    every row is kept with its own weight.  Ties of weight come in the reverse of numpy's ascending ``argsort``.

    Parameters
    ----------
    {X}
    w : array-like of shape (n_samples,), optional
        The row weights; without them identical rows merge.
    missing : ndarray of bool and shape (n_samples, n_features), optional
        The cells that were missing before ``X`` was filled (see ``merge_key``).

    Returns
    -------
    sorted_idx : ndarray
        The row positions.
    sorted_weights : ndarray
        Their weights.
    """
    if w is None:
        _, idxs, weights = unique_2d_hash(merge_key(X, missing), return_counts=True, return_index=True)
    else:
        idxs = np.arange(len(X))
        weights = np.asarray(w)
    order = np.argsort(weights)[::-1]
    return idxs[order], weights[order]


class CoresetAnalytics(CoresetBase):
    """Coreset of analytics: the heaviest distinct rows, each weighing the rows it merges.

    Without row weights, identical rows merge into their first occurrence, weighted by how many they are (rows merge
    only when their values and their missing cells both agree); with weights every row is kept with its own. The
    coreset keeps the heaviest. It has no sensitivities and no sampling.

    Parameters
    ----------
    **sensitivity_kwargs
        Kept in ``sensitivity_kwargs`` and not used.
    """

    _coreset_type = "analytics"
    # rows merge by value: a builder hands ``compute_sensitivities`` the mask of the cells its filling replaced
    merges_identical_rows = True

    def __init__(self, **sensitivity_kwargs):
        """Analytics coreset; keyword arguments are kept in ``sensitivity_kwargs`` and not used."""
        super().__init__(random_state=None)
        self.sensitivity_kwargs = sensitivity_kwargs

    @typed
    @fill_doc
    def build(
        self,
        X,
        y=None,
        w=None,
        new_state=None,
        *,
        from_coresets: list = None,
        coreset_size: int,
        deterministic_size=None,
        sample_all=None,
        class_size: dict = None,
        minimum_size=None,
        fair="training",
        **sample_kwargs,
    ):
        """Keep the ``coreset_size`` heaviest distinct rows.

        The rows come from ``aggregate_children(X, w)``, or from ``new_state`` (a mapping with "idxs" and "weights",
        already heaviest first) when given. The weights of a saved state are kept as floats: truncating them to integers
        would lose the fractional weight of merged rows.

        Parameters
        ----------
        {rows}
        new_state : dict, optional
            A saved state to take the rows from instead.
        from_coresets : list, optional
            Accepted for a common signature and not used.
        coreset_size : int
            The number of rows kept; None keeps all of them.
        deterministic_size : float, optional
            Accepted for a common signature and not used.
        sample_all : list, optional
            Accepted for a common signature and not used.
        class_size : dict, optional
            Accepted for a common signature and not used.
        minimum_size : int, optional
            Accepted for a common signature and not used.
        fair : str, default="training"
            Accepted for a common signature and not used.
        **sample_kwargs
            Accepted for a common signature and not used.

        Returns
        -------
        idxs : numpy.ndarray
            The positions of the rows kept, heaviest first; also kept in ``idxs``.
        weights : numpy.ndarray
            Their weights; also kept in ``weights``.
        """
        if new_state is None:
            sorted_idx, sorted_weights = aggregate_children(X, w)
        else:
            sorted_idx = np.array(new_state["idxs"], dtype=int)
            sorted_weights = np.array(new_state["weights"], dtype=float)
        idxs = sorted_idx[:coreset_size]
        weights = sorted_weights[: len(idxs)]
        self.idxs = idxs
        self.weights = weights
        return self.idxs, self.weights

    @typed(not_none=("n_iter",))
    @fill_doc
    def rebuild(self, X, y=None, w=None, new_state=None, idxs_removed=None, *, coreset_size: int = None,
                deterministic_size: float = None, sample_all=None, class_size: dict = None, minimum_size=None,
                fair=True, iterative_threshold=0.1, resample_threshold=0.1, n_iter: int = 50, sample_per_iter=0.1,
                random_state=None):
        """``build`` again from ``X`` and ``w`` or from ``new_state``; the re-sampling parameters have no effect.

        Parameters
        ----------
        {rows}
        new_state : dict, optional
            A saved state to take the rows from instead.
        idxs_removed : array-like, optional
            Accepted for a common signature and not used.
        coreset_size : int, optional
            The number of rows kept; None keeps all of them.
        deterministic_size : float, optional
            Accepted for a common signature and not used.
        sample_all : list, optional
            Accepted for a common signature and not used.
        class_size : dict, optional
            Accepted for a common signature and not used.
        minimum_size : int, optional
            Accepted for a common signature and not used.
        fair : bool, default=True
            Accepted for a common signature and not used.
        iterative_threshold : float, default=0.1
            Checked to be a real number and not used.
        resample_threshold : float, default=0.1
            Checked to be a real number and not used.
        n_iter : int, default=50
            Accepted for a common signature and not used.
        sample_per_iter : float, default=0.1
            Accepted for a common signature and not used.
        random_state : int or numpy.random.Generator, optional
            Accepted for a common signature and not used.

        Returns
        -------
        idxs : numpy.ndarray
            The positions of the rows kept, heaviest first.
        weights : numpy.ndarray
            Their weights.
        """
        as_real(iterative_threshold)
        as_real(resample_threshold)
        return self.build(X, y=y, w=w, new_state=new_state, coreset_size=coreset_size,
                          deterministic_size=deterministic_size, sample_all=sample_all, class_size=class_size,
                          minimum_size=minimum_size, fair=fair)

    def sensitivity(self, X, y=None, w=None) -> np.ndarray:
        """Not offered: the analytics coreset merges rows instead of scoring them.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows.
        y : array-like, optional
            Not used.
        w : array-like of shape (n_samples,), optional
            The row weights.

        Returns
        -------
        numpy.ndarray
            Never returns.

        Raises
        ------
        NotImplementedError
            Always.
        """
        raise NotImplementedError

    @fill_doc
    def compute_sensitivities(self, X, y=None, w=None, missing=None) -> None:
        """Aggregate all rows of ``X`` (weights ``w``) into ``idxs`` and ``weights``, heaviest first.

        Parameters
        ----------
        {rows}
        missing : numpy.ndarray of bool, optional
            The cells of ``X`` that were missing before they were filled: rows merge only when their values and their
            missing cells both agree.
        """
        selected_idxs, selected_weights = sensitivity_analytics(X, w, missing=missing)
        self.idxs = selected_idxs
        self.weights = selected_weights

    @fill_doc
    def sample(*args, **kwargs):
        """Not offered: the analytics coreset has no sampling.

        {not_offered}
        """
        raise NotImplementedError

    @fill_doc
    def compute_sample(*args, **kwargs):
        """Not offered: the analytics coreset has no sampling.

        {not_offered}
        """
        raise NotImplementedError

    @fill_doc
    def get_cleaning_samples(*args, **kwargs):
        """Not offered: the analytics coreset has no cleaning samples.

        {not_offered}
        """
        raise NotImplementedError


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
