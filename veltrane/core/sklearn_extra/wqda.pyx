"""Quadratic discriminant analysis fitted with sample weights."""

import numpy as np
from sklearn.discriminant_analysis import QuadraticDiscriminantAnalysis
from sklearn.utils.multiclass import check_classification_targets

from veltrane.core.sklearn_extra.rowwise import with_parameters_of
from veltrane.core.sklearn_extra.validation import fit_weights, validate_data

__all__ = ["WQDA"]


@with_parameters_of(QuadraticDiscriminantAnalysis)
class WQDA(QuadraticDiscriminantAnalysis):
    """Quadratic discriminant analysis whose class means and covariances take sample weights.

    Only ``fit`` differs from scikit-learn's estimator; prediction uses the fitted attributes as usual.

    The weights are rescaled to sum to the number of rows, so only their ratios matter (a coreset's weights and
    the same weights times ten fit one model), and the class priors count rows, not weights. Integer weights are
    therefore not repeated rows: rows repeated ``w`` times give other priors and covariances divided by another
    total than the rows given once with weights ``w`` (the check of that equivalence is declared an expected
    failure in ``_expected_failed_checks``).

    Takes the parameters of scikit-learn's estimator, described below.
    """

    # scikit-learn's estimator checks that conflict with the design above: check name -> reason
    _expected_failed_checks = {
        "check_sample_weight_equivalence_on_dense_data":
            "weights are rescaled to sum to the number of rows and the priors count rows, so integer weights are "
            "not repeated rows",
    }

    def fit(self, X, y, sample_weight=None, norm_S=None):
        """Fit the per-class weighted means and covariances.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows.
        y : array-like of shape (n_samples,)
            Class labels.
        sample_weight : array-like of shape (n_samples,), default None
            Non-negative row weights; None weighs every row alike. Only their ratios matter.
        norm_S : list, ndarray, numpy scalar or dict, default None
            Per-class divisor of the scatter (minus one is applied), in ascending label order or keyed
            by label; for a model fitted on a coreset, the class sizes of the full data. Without it the
            divisor is the class's weight total minus one.

        Returns
        -------
        WQDA
            The fitted model.

        Raises
        ------
        ValueError
            When there are fewer than two classes, or a class has one row or weight zero.
        AssertionError
            When ``norm_S`` is of another type or length than the classes.
        """
        X, y = validate_data(self, X=X, y=y)
        check_classification_targets(y)
        sample_weight = fit_weights(sample_weight, len(y))
        # Normalised to sum to their count, so a common factor of all weights changes nothing.
        w = sample_weight / sample_weight.sum() * len(sample_weight)

        self.classes_, y = np.unique(y, return_inverse=True)
        n_samples, _ = X.shape
        n_classes = len(self.classes_)
        if n_classes < 2:
            raise ValueError("The number of classes has to be greater than one; got %d class" % n_classes)

        if self.priors is None:
            self.priors_ = np.bincount(y) / float(n_samples)
        else:
            self.priors_ = self.priors

        if norm_S is not None:
            # Raised explicitly (not by assert statements), so the checks hold under ``python -O`` too.
            if not isinstance(norm_S, (dict, list, np.ndarray, np.generic)):
                raise AssertionError("`norm_S` must be list or np.array or a dictionary")
            if len(norm_S) != n_classes:
                raise AssertionError("The length of `norm_S` must be the same as the number of classes")
            if isinstance(norm_S, dict):
                norm_S = [norm_S[label] for label in self.classes_]

        means = []
        scalings = []
        rotations = []
        covariances = [] if self.store_covariance else None
        for ind in range(n_classes):
            mask = y == ind
            Xg = X[mask, :]
            wg = w[mask]
            if not wg.sum() > 0:
                raise ValueError("The rows of class %s all have weight zero: a class needs a row of positive weight "
                                 "to be fitted" % str(self.classes_[ind]))
            norm = norm_S[ind] if norm_S is not None else None
            meang = np.average(Xg, axis=0, weights=wg)
            means.append(meang)
            if len(Xg) == 1:
                raise ValueError(
                    "y has only 1 sample in class %s, covariance is ill defined." % str(self.classes_[ind])
                )
            # Rows scaled by the square root of their weight: the scatter Xgc.T @ Xgc is then
            # sum_i wg_i (x_i - mean)(x_i - mean)^T, the frequency-weighted scatter.
            Xgc = np.multiply(Xg - meang, np.sqrt(wg)[:, np.newaxis])
            _, S, Vt = np.linalg.svd(Xgc, full_matrices=False)
            if norm is not None:
                S2 = (S**2) / (norm - 1)
            else:
                S2 = (S**2) / (wg.sum() - 1)
            S2 = (1 - self.reg_param) * S2 + self.reg_param
            if covariances is not None:
                covariances.append(np.dot(S2 * Vt.T, Vt))
            scalings.append(S2)
            rotations.append(Vt.T)

        if covariances is not None:
            self.covariance_ = covariances
        self.means_ = np.asarray(means)
        self.scalings_ = scalings
        self.rotations_ = rotations
        return self
