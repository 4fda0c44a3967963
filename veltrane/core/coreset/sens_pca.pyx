"""PCA sensitivity and the PCA coreset.

A PCA fit centres the data, so a row matters by its position relative to every affine subspace, not only to
subspaces through the origin: appending one constant column, larger than every row norm, turns the affine problem
into a linear one, which the SVD-family sensitivities then score.
"""

import inspect

import numpy as np
from scipy import sparse

from veltrane._argcheck import typed
from veltrane.core.coreset._base import CoresetBase
from veltrane.core.coreset._docblocks import fill_doc
from veltrane.core.coreset.common import safe_norm
from veltrane.core.coreset.sens_svd import leverage_two_pass, sensitivity_svd, svd_function_by_name, two_pass_applies
from veltrane.core.sklearn_extra.validation import check_sample_weight

__all__ = ["CoresetPCA", "sensitivity_pca"]

# The working type of sensitivity_svd when none is named, as the extended matrix is scored.
_SVD_DTYPE = inspect.signature(sensitivity_svd).parameters["dtype"].default


@typed(not_none=("dtype",))
def sensitivity_pca(X, w=None, *, svd_function="svd", n_components: int = None, dtype: str = "float32"):
    """Compute the sensitivity of every row for PCA.

    ``X`` (cast to ``dtype``) is extended by a last column whose entries all equal r = 1 + the largest row norm, and
    the extended matrix is scored by the SVD-family function named ``svd_function`` ("svd", "super", "group" or
    "woodruff"), called with ``w`` and a component count of ``n_components`` + 1 (d + 1 when None), passed uncapped
    (the leverage basis caps it at the extended matrix's smaller side itself). The called function keeps its own
    working type.

    Parameters
    ----------
    X : ndarray or scipy.sparse matrix of shape (n, d)
        The rows.
    w : array-like of shape (n,), optional
        The row weights (ones by default).
    svd_function : str, default="svd"
        The SVD-family function that scores the extended matrix: "svd", "super", "group" or "woodruff".
    n_components : int, optional
        The components of the PCA (d when None).
    dtype : str, default="float32"
        The type ``X`` is cast to.

    Returns
    -------
    ndarray of shape (n,)
        One sensitivity per row.
    """
    func = svd_function_by_name(svd_function, "Unknown svd_function")
    n_samples, n_dim = X.shape
    n_dim += 1
    count = n_dim if n_components is None else n_components + 1
    if func is sensitivity_svd and X.dtype.kind == "f" and two_pass_applies(X, n_dim, n_samples, count):
        # X read in place with the constant column beside it: the scores of the extended matrix, never formed, in
        # the working type sensitivity_svd is called with below (its own)
        r = 1 + np.sqrt(np.max(np.einsum("ij,ij->i", X, X)))
        w2 = None if w is None else check_sample_weight(w, X, dtype=np.float64)
        try:
            scores = leverage_two_pass(X, w2, ones=r, n_components=count, dtype=_SVD_DTYPE)
        except ValueError:  # a NaN or an infinity: the road below reports it
            scores = None
        if scores is not None:
            return scores.astype(_SVD_DTYPE)
    X = X.astype(dtype, copy=X.dtype.name != dtype)
    r = 1 + np.max(safe_norm(X, axis=1))
    column = r * np.ones((n_samples, 1), dtype=dtype)
    if sparse.issparse(X):
        extended = sparse.hstack([X, column], dtype=dtype)
    else:
        extended = np.hstack([X, column])
    return func(extended, w=w, n_components=count)


class CoresetPCA(CoresetBase):
    """Coreset of a matrix for principal component analysis.

    ``algorithm`` names the SVD-family function that scores the extended matrix ("svd" by default); ``n_components``
    (the number of principal components, all by default) and every other keyword reach ``sensitivity_pca``.

    Parameters
    ----------
    n_components : int, optional
        The number of principal components; all by default.
    algorithm : {"svd", "super", "group", "woodruff"}, default="svd"
        The SVD-family function that scores the extended matrix.
    random_state : int or numpy.random.Generator, optional
        The random source of the sampling (an int seeds a new generator).
    **sensitivity_kwargs
        Passed to ``sensitivity_pca`` on every computation.
    """

    _coreset_type = "unsupervised"
    _possible_sensitivities = ["svd", "super", "group", "woodruff"]

    @typed(not_none=("algorithm",))
    def __init__(self, n_components: int = None, *, algorithm: str = "svd", random_state=None, **sensitivity_kwargs):
        super().__init__(random_state=random_state)
        if n_components is not None:
            sensitivity_kwargs["n_components"] = n_components
        self._set_algorithm(algorithm, sensitivity_kwargs)

    @fill_doc
    def sensitivity(self, X, y=None, w=None):
        """One sensitivity per row of ``X``.

        Parameters
        ----------
        {rows}

        {sensitivities}
        """
        return sensitivity_pca(X, w, svd_function=self.algorithm, **self.sensitivity_kwargs)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
