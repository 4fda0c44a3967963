"""Quadratic-discriminant coreset: per-class PCA sensitivities scaled by the class priors."""

from veltrane.core.coreset._base import CoresetBase
from veltrane.core.coreset._docblocks import fill_doc
from veltrane.core.coreset.sens_pca import sensitivity_pca
import numpy as np
from veltrane.core.sklearn_extra.validation import check_sample_weight

from veltrane._argcheck import typed
from veltrane.core._labels import _label_codes
from veltrane.core.coreset.common import group_by_code


def _group_rows_by_class(y):
    """Group the rows of the label array ``y`` by class: one coding of the labels and one grouping of the codes.

    Returns ``(classes, codes, order, bounds)``: the distinct labels in ascending order, the class index of
    every row, the row positions sorted by class (ascending within a class) and the class boundaries, so
    that the rows of class ``j`` are ``order[bounds[j]:bounds[j + 1]]``.  Missing labels form one class.
    """
    classes, codes = _label_codes(np.asarray(y).ravel())
    order, bounds = group_by_code(codes, len(classes))
    return classes, codes, order, bounds


def _row_weights(w, X, dtype):
    """Validated row weights of ``X`` (ones when None); a chunk without rows has no weights."""
    return check_sample_weight(w, X, dtype=dtype)


@typed(not_none=("dtype",))
def sensitivity_qda(X, y, w=None, svd_function=None, n_components: int = None, priors=None,
                    class_weight: dict = None, dtype: str = "float32"):
    """Compute per-class PCA sensitivities of the rows of ``X``, each class scaled by its prior.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        The rows.
    y : array-like of shape (n_samples,)
        Class label of every row.
    w : array-like of shape (n_samples,), optional
        Row weights; ones when None.
    svd_function : {"svd", "super", "group", "woodruff"}
        Matrix routine of the PCA sensitivity.
    n_components : int, optional
        Components handed to the PCA sensitivity; the smaller of the row and column counts of ``X`` when None.
    priors : array-like, optional
        One factor per class, in ascending label order; each class's share of the rows when None.
    class_weight : dict, optional
        Factor per label multiplying the weights of that label's rows (1.0 for labels not in it).
    dtype : str, default="float32"
        Floating type of the PCA computation.

    Returns
    -------
    ndarray of float64 and shape (n_samples,)
        One sensitivity per row.
    """
    if n_components is None:
        n_components = int(np.min([X.shape[0], X.shape[1]]))
    n_samples = len(y)
    classes, codes, order, bounds = _group_rows_by_class(y)
    counts = np.diff(bounds)
    s_p = np.zeros(n_samples)
    w = _row_weights(w, X, X.dtype)
    if isinstance(class_weight, dict):
        cw = np.array([class_weight.get(c, 1.0) for c in classes])
        w = w * cw[codes]
    if priors is None:
        priors = counts / n_samples
    elif len(priors) < len(classes):
        raise ValueError(
            "priors must give one value per class: got %d for %d classes" % (len(priors), len(classes))
        )
    for j, prior in zip(range(len(classes)), priors):
        ind = order[bounds[j]:bounds[j + 1]]
        s_p[ind] = sensitivity_pca(
            X[ind, :], w=w[ind], n_components=n_components, svd_function=svd_function, dtype=dtype
        ) * prior
    return s_p


class CoresetQDA(CoresetBase):
    """Coreset of quadratic discriminant analysis.

    Parameters
    ----------
    algorithm : {"svd", "super", "group", "woodruff"}
        Matrix routine of the per-class PCA sensitivity.
    random_state : int or numpy Generator, optional
        Seed or generator of the sampling.
    **sensitivity_kwargs
        Passed to :func:`sensitivity_qda` on every call (``n_components``, ``priors``, ``class_weight``,
        ``dtype``).
    """

    _coreset_type = "classification"
    _possible_sensitivities = ["svd", "super", "group", "woodruff"]
    _dense_only = True

    @typed(not_none=("algorithm",))
    def __init__(self, algorithm: str = "svd", *, random_state=None, **sensitivity_kwargs):
        super().__init__(random_state=random_state)
        self.is_classification = True
        self._set_algorithm(algorithm, sensitivity_kwargs)

    @fill_doc
    def sensitivity(self, X, y=None, w=None):
        """Sensitivity of every row of ``X`` with labels ``y`` and weights ``w``.

        Parameters
        ----------
        {labelled_rows}

        {sensitivities}
        """
        self._check_algorithm(self.algorithm)
        return sensitivity_qda(X, y, w, svd_function=self.algorithm, **self.sensitivity_kwargs)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
