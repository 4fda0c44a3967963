"""Uniform coresets: every row equally likely, or weighted by the size of its k-means cluster."""

import numpy as np
from sklearn.cluster import KMeans

from veltrane._argcheck import typed
from veltrane.core.coreset._base import CoresetBase
from veltrane.core.coreset._docblocks import fill_doc
from veltrane.core._arguments import sklearn_random_state

__all__ = [
    "sensitivity_uniform",
    "sensitivity_kmeans",
    "CoresetUniform",
    "CoresetUniformClassification",
    "CoresetUniformRegression",
]


@typed
def sensitivity_uniform(X, y=None, w=None, dtype: str = None):
    """Give the same sensitivity, 1 / n, to each of the n rows of ``X``.

    Parameters
    ----------
    X : array-like or scipy.sparse matrix
        The rows: anything with a length, or with a ``shape`` whose first entry counts the rows (a sparse matrix has
        no length).
    y : array-like, optional
        Not used.
    w : array-like, optional
        Not used.
    dtype : str, optional
        Not used.

    Returns
    -------
    ndarray of shape (n_samples,)
        One sensitivity per row.
    """
    n = X.shape[0] if hasattr(X, "shape") else len(X)
    return np.ones(n) / n


@typed(not_none=("k",))
def sensitivity_kmeans(X, y=None, w=None, *, k: int = 2, dtype: str = None, random_state=None):
    """Give each row the sensitivity k * |cluster|, clusters from ``KMeans(n_clusters=k)``.

    Rows of larger clusters get larger sensitivities.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        The rows.
    y : array-like, optional
        Not used.
    w : array-like, optional
        Not used.
    k : int, default=2
        The number of clusters.
    dtype : str, optional
        The type the rows are converted to first (no copy when they already have it).
    random_state : int or numpy ``Generator``, optional
        The random source of the clustering; None leaves it to numpy's global random state, as scikit-learn does.

    Returns
    -------
    ndarray of shape (n_samples,)
        One sensitivity per row.
    """
    if dtype is not None:
        X = X.astype(dtype, copy=X.dtype.name != dtype)
    labels = KMeans(n_clusters=k, random_state=sklearn_random_state(random_state)).fit_predict(X)
    counts = np.bincount(labels, minlength=k)
    return k * counts[labels].astype(np.float64)


class CoresetUniform(CoresetBase):
    """Uniform coreset: every row weighs the same in the draw, or by the size of its cluster.

    Parameters
    ----------
    algorithm : {"uniform", "kmeans"}, default="uniform"
        "uniform" gives every row 1 / n, "kmeans" k times the size of the row's cluster.
    random_state : int or numpy.random.Generator, optional
        The random source of the sampling and of the "kmeans" clustering.
    det_weights_behaviour : str, default="auto"
        Accepted for a common constructor and checked; no effect.
    deterministic_size : float, optional
        Accepted for a common constructor and checked; no effect.
    is_classification : bool, default=False
        Kept as given (always true for ``CoresetUniformClassification``).
    **sensitivity_kwargs
        Passed to the sensitivity function on every call (``dtype``; ``k`` for "kmeans").
    """

    _possible_sensitivities = ["uniform", "kmeans"]
    _sensitivity_functions = {"uniform": "sensitivity_uniform", "kmeans": "sensitivity_kmeans"}
    _coreset_type = "unsupervised"

    @typed(not_none=("algorithm", "det_weights_behaviour"))
    def __init__(
        self,
        *,
        algorithm: str = "uniform",
        random_state=None,
        det_weights_behaviour: str = "auto",
        deterministic_size: float = None,
        is_classification=False,
        **sensitivity_kwargs,
    ):
        """Uniform coreset.

        Parameters
        ----------
        algorithm : "uniform" (every row 1 / n) or "kmeans" (k times the size of the row's cluster)
        random_state : None, int or numpy ``Generator``: the random source of the sampling and of the "kmeans"
            clustering
        det_weights_behaviour, deterministic_size : accepted for a common constructor and checked; no effect
        is_classification : bool, kept as given (always true for ``CoresetUniformClassification``)
        **sensitivity_kwargs : passed to the sensitivity function on every call (``dtype``; ``k`` for "kmeans")
        """
        super().__init__(random_state=random_state)
        self.is_classification = True if self._coreset_type == "classification" else is_classification
        self._set_algorithm(algorithm, sensitivity_kwargs)

    @fill_doc
    def sensitivity(self, X, y=None, w=None):
        """Sensitivity of every row of ``X``; labels and weights do not change it.

        Parameters
        ----------
        {rows}

        {sensitivities}
        """
        func = self._sensitivity_function()
        if self.algorithm == "kmeans":  # the coreset's generator drives the clustering
            return func(X, random_state=self.random_state, **self.sensitivity_kwargs)
        return func(X, **self.sensitivity_kwargs)


class CoresetUniformClassification(CoresetUniform):
    """Uniform coreset of classification: the classes are sampled one by one.

    Parameters
    ----------
    algorithm : {"uniform", "kmeans"}, default="uniform"
        "uniform" gives every row 1 / n, "kmeans" k times the size of the row's cluster.
    random_state : int or numpy.random.Generator, optional
        The random source of the sampling and of the "kmeans" clustering.
    det_weights_behaviour : str, default="auto"
        Accepted for a common constructor and checked; no effect.
    deterministic_size : float, optional
        Accepted for a common constructor and checked; no effect.
    is_classification : bool, default=False
        Kept as given (always true for ``CoresetUniformClassification``).
    **sensitivity_kwargs
        Passed to the sensitivity function on every call (``dtype``; ``k`` for "kmeans").
    """

    _coreset_type = "classification"


class CoresetUniformRegression(CoresetUniform):
    """Uniform coreset of regression.

    Parameters
    ----------
    algorithm : {"uniform", "kmeans"}, default="uniform"
        "uniform" gives every row 1 / n, "kmeans" k times the size of the row's cluster.
    random_state : int or numpy.random.Generator, optional
        The random source of the sampling and of the "kmeans" clustering.
    det_weights_behaviour : str, default="auto"
        Accepted for a common constructor and checked; no effect.
    deterministic_size : float, optional
        Accepted for a common constructor and checked; no effect.
    is_classification : bool, default=False
        Kept as given (always true for ``CoresetUniformClassification``).
    **sensitivity_kwargs
        Passed to the sensitivity function on every call (``dtype``; ``k`` for "kmeans").
    """

    _coreset_type = "regression"


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
