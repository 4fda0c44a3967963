"""Coreset for Gaussian-mixture models: sensitivities from a weighted k-means++ clustering of the rows."""

import numpy as np

from veltrane._argcheck import typed
from veltrane.core.coreset._base import CoresetBase
from veltrane.core.coreset._docblocks import fill_doc
from veltrane.core.sklearn_extra._kmeans_pp import assign_nearest
from veltrane.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w

__all__ = ["sensitivity_gmm", "CoresetGMM"]


@typed(not_none=("k",))
def sensitivity_gmm(X, w=None, *, k: int = 2, random_state=None):
    """Compute the sensitivity of every row of ``X`` for Gaussian-mixture models.

    ``k`` rows are seeded as centres by weighted k-means++ drawn from ``random_state``, every row joins its nearest
    centre (ties to the lowest centre index), and the sensitivity of row i is

        d(i) / sum_j d(j) + 5 / W(c(i))

    with d(i) the Euclidean distance of row i to its centre c(i) and W(c) the total weight of the rows of c.
    When every row lies on a centre the distance term is 0; a cluster that weighs nothing adds no cluster term.

    Parameters
    ----------
    X : ndarray of shape (n_samples, n_features)
        The rows.
    w : ndarray of shape (n_samples,), optional
        Non-negative row weights (ones when None).
    k : int, default=2
        The number of centres.
    random_state : int or numpy.random.Generator, optional
        The random source of the seeding (None: a fresh unseeded generator).

    Returns
    -------
    ndarray of float64 and shape (n_samples,)
        One sensitivity per row.
    """
    n_samples, _ = X.shape
    if w is None:
        w = np.ones(n_samples)
    centers, _ = kmeans_plusplus_w(X, k, w=w, random_state=random_state)
    Xf = np.asarray(X, dtype=centers.dtype)
    closest, dist2 = assign_nearest(Xf, centers)
    center_dists = np.sqrt(dist2)
    clusters, inv = np.unique(closest, return_inverse=True)
    cluster_sizes = np.bincount(inv, weights=np.asarray(w, dtype=np.float64), minlength=len(clusters))
    total = center_dists.sum()
    sp = center_dists / total if total > 0 else np.zeros(n_samples)
    with np.errstate(divide="ignore"):
        cluster_terms = np.where(cluster_sizes > 0, 5 / cluster_sizes, 0.0)
    sp += cluster_terms[inv]
    return sp


class CoresetGMM(CoresetBase):
    """Coreset of Gaussian mixtures.

    Rows are scored by ``sensitivity_gmm``: a k-means sensitivity of ``k`` centres seeded from the coreset's
    ``random_state``.

    Parameters
    ----------
    algorithm : {"kmeans"}, default="kmeans"
        The sensitivity algorithm.
    random_state : int or numpy.random.Generator, optional
        The random source of the seeding and of the sampling (an int seeds a new generator, a ``Generator`` is used
        directly).
    **sensitivity_kwargs
        Passed to ``sensitivity_gmm`` on every call (``k``).
    """

    _coreset_type = "unsupervised"
    _possible_sensitivities = ["kmeans"]
    _sensitivity_functions = {"kmeans": "sensitivity_gmm"}
    _dense_only = True

    @typed(not_none=("algorithm",))
    def __init__(self, *, algorithm: str = "kmeans", random_state=None, **sensitivity_kwargs):
        super().__init__(random_state=random_state)
        self._set_algorithm(algorithm, sensitivity_kwargs)

    @fill_doc
    def sensitivity(self, X, y=None, w=None) -> np.ndarray:
        """Sensitivity of every row of ``X`` (labels are ignored).

        Parameters
        ----------
        {rows}

        {sensitivities}
        """
        self.sensitivity_f = self._sensitivity_function()
        # The coreset's generator drives the seeding, so a seeded coreset is reproducible.
        return self.sensitivity_f(X, w, random_state=self.random_state, **self.sensitivity_kwargs)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
