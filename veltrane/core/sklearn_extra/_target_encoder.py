"""Sample-weighted, cross-fitted target encoding.

Each category of a feature is replaced by a shrunk mean of the target over the rows of that category:
``lambda * mean_c + (1 - lambda) * mean``. With ``smooth="auto"`` the shrinkage is the empirical-Bayes one,
``lambda = v * W_c / (v * W_c + v_c)`` (``v`` the target's weighted variance, ``v_c`` the category's, ``W_c``
the category's summed weight); with a number ``m`` it is ``W_c / (W_c + m)``. Weights enter every sum, so a row of
weight 2 counts as two rows. ``fit_transform`` cross-fits: each row is encoded with the encodings learned on the
folds it is not in, so the model trained on the output does not see its own target leak through the encoding.
Binary and continuous targets give one column per feature; a multiclass target gives one column per feature and
class (one class against the rest).
"""

import numbers

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.model_selection import KFold, StratifiedKFold
from sklearn.utils.multiclass import type_of_target
from sklearn.utils.validation import check_is_fitted

from veltrane.core._cells import empty_on_small_pages
from veltrane.core.sklearn_extra.preprocessing import (
    column_codes,
    columns_of,
    fitted_columns,
    input_names,
    resolve_input_features,
    sample_weights,
    sorted_categories,
)

__all__ = ["TargetEncoder"]

_TARGET_TYPES = ("binary", "multiclass", "continuous")


def _int_seed(random_state):
    """scikit-learn's splitters take an int or a RandomState: a numpy Generator gives an int seed."""
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(np.iinfo(np.int32).max))
    return random_state


def _encode_column(codes, k, Y, w, smooth, y_mean, y_var):
    """Encodings (k, n_targets) of one feature from its category codes, the targets (n, n_targets) and weights."""
    valid = codes >= 0
    if not valid.all():
        codes, Y, w = codes[valid], Y[valid], w[valid]
    W = np.bincount(codes, weights=w, minlength=k)
    out = np.empty((k, Y.shape[1]), dtype=np.float64)
    seen = W > 0
    for t in range(Y.shape[1]):
        yt = Y[:, t]
        S = np.bincount(codes, weights=w * yt, minlength=k)
        mean_c = np.divide(S, W, out=np.zeros(k), where=seen)
        if isinstance(smooth, str):
            SS = np.bincount(codes, weights=w * yt * yt, minlength=k)
            var_c = np.maximum(np.divide(SS, W, out=np.zeros(k), where=seen) - mean_c * mean_c, 0.0)
            num = y_var[t] * W
            den = num + var_c
            lam = np.divide(num, den, out=np.full(k, np.nan), where=den > 0)
            enc = np.where(np.isnan(lam), y_mean[t], lam * mean_c + (1.0 - lam) * y_mean[t])
        else:
            enc = (S + smooth * y_mean[t]) / (W + smooth) if smooth > 0 else mean_c
        out[:, t] = np.where(seen, enc, y_mean[t])
    return out


class TargetEncoder(TransformerMixin, BaseEstimator):
    """Target encoder with sample weights and cross fitting.

    Each category of each feature is encoded by the weighted mean of the target over its rows, shrunk toward the
    target's overall mean; a multiclass target gives one column per feature and class. ``fit_transform`` encodes
    each row with the encodings fitted on the folds it is not in, so a model trained on its output does not see
    its own target.

    Parameters
    ----------
    categories : "auto" or list of array-like, default "auto"
        Categories of each feature; "auto" learns the sorted distinct values.
    target_type : {"auto", "binary", "multiclass", "continuous"}, default "auto"
        The kind of target; "auto" infers it from ``y``.
    smooth : "auto" or float, default "auto"
        Shrinkage toward the target mean (see the module docstring).
    cv : int, default 5
        Folds of the cross fitting in ``fit_transform`` (stratified for binary and multiclass targets); lowered to
        the number of rows (of the largest class when stratified) when there are fewer. With fewer than two such
        rows nothing can be held out, and ``fit_transform`` encodes with the fit on all rows.
    shuffle : bool, default True
        Shuffle the rows before splitting them into folds.
    random_state : None, int or numpy Generator, default None
        Seeds the shuffling.
    pre_fit_classes, pre_fit_target_mean, pre_fit_encodings : object, optional
        State of an earlier fit (its ``classes_``, ``target_mean_`` and ``encodings_``). Given together with
        ``categories`` and ``target_type``, ``fit`` learns nothing and adopts them, and ``fit_transform`` encodes
        with them (no cross fitting).

    Attributes
    ----------
    categories_ : list of ndarray
        The categories of each feature.
    target_type_ : str
        The kind of target: "binary", "multiclass" or "continuous".
    classes_ : ndarray or None
        The classes of a binary or multiclass target; None for a continuous one.
    target_mean_ : float or ndarray
        The weighted target mean; one per class for a multiclass target.
    encodings_ : list of ndarray
        The encoding of each category: one array per feature, or per feature and class in that order.
    n_features_in_ : int
        Number of features seen at fit.
    feature_names_in_ : ndarray of str
        Names of the features seen at fit; set only when ``X`` has column names.
    """

    def __init__(
        self,
        categories="auto",
        target_type="auto",
        smooth="auto",
        cv=5,
        shuffle=True,
        random_state=None,
        pre_fit_classes=None,
        pre_fit_target_mean=None,
        pre_fit_encodings=None,
    ):
        self.categories = categories
        self.target_type = target_type
        self.smooth = smooth
        self.cv = cv
        self.shuffle = shuffle
        self.random_state = random_state
        self.pre_fit_classes = pre_fit_classes
        self.pre_fit_target_mean = pre_fit_target_mean
        self.pre_fit_encodings = pre_fit_encodings

    # ----------------------------------------------------------------------------------------------------------
    def _is_pre_fit(self):
        return self.pre_fit_encodings is not None

    def _check_params(self):
        if self.target_type != "auto" and self.target_type not in _TARGET_TYPES:
            raise ValueError("target_type should be one of %s, got %r." % (("auto",) + _TARGET_TYPES, self.target_type))
        if not (isinstance(self.smooth, str) and self.smooth == "auto") and (
            isinstance(self.smooth, (bool, str)) or not isinstance(self.smooth, numbers.Real) or self.smooth < 0
        ):
            raise ValueError("smooth must be 'auto' or a non-negative number, got %r." % (self.smooth,))
        if isinstance(self.cv, bool) or not isinstance(self.cv, numbers.Integral) or self.cv < 2:
            raise ValueError("cv must be an int of at least 2, got %r." % (self.cv,))

    def _targets(self, y):
        """(target matrix (n, n_targets) of floats, target type, classes)."""
        y = np.asarray(y)
        if y.ndim != 1:
            y = y.reshape(-1)
        target_type = self.target_type if self.target_type != "auto" else type_of_target(y, input_name="y")
        if target_type not in _TARGET_TYPES:
            raise ValueError(
                "Unknown label type: target type must be binary, multiclass or continuous, got %r." % (target_type,)
            )
        if target_type == "continuous":
            return y.astype(np.float64).reshape(-1, 1), target_type, None
        codes, classes = sorted_categories(y)
        if target_type == "binary":
            if len(classes) > 2:
                raise ValueError("Expected a binary target, found %d classes." % len(classes))
            return (codes == len(classes) - 1).astype(np.float64).reshape(-1, 1), target_type, classes
        return (codes[:, None] == np.arange(len(classes))).astype(np.float64), target_type, classes

    def _fit_encodings(self, col_codes, Y, w):
        """Target mean (n_targets,) and the encodings of each feature as (k, n_targets) arrays."""
        total = w.sum()
        if total <= 0:
            raise ValueError("Target encoding needs a positive total sample weight.")
        y_mean = (w @ Y) / total
        y_var = (w @ (Y * Y)) / total - y_mean * y_mean
        y_var = np.maximum(y_var, 0.0)
        encs = [
            _encode_column(codes, len(cats), Y, w, self.smooth, y_mean, y_var)
            for codes, cats in zip(col_codes, self.categories_)
        ]
        return y_mean, encs

    def _set_fitted(self, y_mean, encs):
        if self.target_type_ == "multiclass":
            self.target_mean_ = y_mean
            self.encodings_ = [e[:, t] for e in encs for t in range(e.shape[1])]
        else:
            self.target_mean_ = float(y_mean[0])
            self.encodings_ = [e[:, 0] for e in encs]

    def _fit(self, X, y, sample_weight, coded=None):
        """Learn (or adopt) the fitted state; returns the columns, their codes, targets and weights.

        ``coded`` (with "auto" categories) gives each column as (codes, sorted categories): ``X`` is not read."""
        self._check_params()
        if coded is not None:
            if self._is_pre_fit() or not isinstance(self.categories, str):
                raise ValueError("Columns given by their codes need categories='auto' and no pre-fitted state.")
            cols = [None] * len(coded)
            n = coded[0][0].shape[0] if coded else 0
        else:
            cols = columns_of(X)
            names = input_names(X, len(cols))
            if names is not None:
                self.feature_names_in_ = names
            n = cols[0].shape[0] if cols else np.asarray(X).shape[0]
        self.n_features_in_ = len(cols)
        if self._is_pre_fit():
            if isinstance(self.categories, str):
                raise ValueError("A pre-fitted target encoder needs its categories.")
            self.categories_ = [np.asarray(c) for c in self.categories]
            self.target_type_ = self.target_type
            self.classes_ = self.pre_fit_classes
            self.target_mean_ = self.pre_fit_target_mean
            self.encodings_ = list(self.pre_fit_encodings)
            return cols, None, None, None
        if y is None:
            raise ValueError("TargetEncoder requires y to be passed, but the target y is None.")
        Y, self.target_type_, self.classes_ = self._targets(y)
        if Y.shape[0] != n:
            raise ValueError("Found input variables with inconsistent numbers of samples: [%d, %d]" % (n, Y.shape[0]))
        w = sample_weights(sample_weight, n)
        if isinstance(self.categories, str):
            col_codes, self.categories_ = [], []
            for j, col in enumerate(cols):
                codes, cats = sorted_categories(col) if coded is None else coded[j]
                col_codes.append(codes)
                self.categories_.append(cats)
        else:
            self.categories_ = [np.asarray(c) for c in self.categories]
            col_codes = [column_codes(col, cats) for col, cats in zip(cols, self.categories_)]
        y_mean, encs = self._fit_encodings(col_codes, Y, w)
        self._set_fitted(y_mean, encs)
        return cols, col_codes, Y, w

    def fit(self, X, y=None, sample_weight=None):
        """Learn the encodings from all rows.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            The categorical features.
        y : array-like of shape (n_samples,)
            The target; required unless the encoder adopts a pre-fitted state.
        sample_weight : array-like of shape (n_samples,), optional
            Non-negative row weights; None weighs every row alike.

        Returns
        -------
        TargetEncoder
            The fitted encoder.

        Raises
        ------
        ValueError
            When a setting is out of range, ``y`` is missing or of another length, or the weights total zero.
        """
        self._fit(X, y, sample_weight)
        return self

    def fit_transform(self, X, y=None, sample_weight=None):
        """Fit on all rows and return the cross-fitted encodings of ``X``.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            The categorical features.
        y : array-like of shape (n_samples,)
            The target; required unless the encoder adopts a pre-fitted state.
        sample_weight : array-like of shape (n_samples,), optional
            Non-negative row weights; None weighs every row alike.

        Returns
        -------
        ndarray of shape (n_samples, n_encoded)
            Each row encoded with the encodings fitted on the folds it is not in; one column per feature, or per
            feature and class.
        """
        cols, col_codes, Y, w = self._fit(X, y, sample_weight)
        if col_codes is None:
            return self.transform(X)
        return self._cross_fit(col_codes, Y, w, lambda: self.transform(X))

    def fit_transform_codes(self, coded, y, sample_weight=None, extra_columns=0):
        """Fit and encode columns given by their category codes, as `fit_transform` does.

        The same fit and the same cross-fitted encodings, without reading a value of any row.

        Parameters
        ----------
        coded : list of tuple
            One (codes, categories) pair per column: the column's distinct values sorted as ``sorted_categories``
            gives them, and each row's position among them.
        y : array-like of shape (n_samples,)
            The target.
        sample_weight : array-like of shape (n_samples,), optional
            Non-negative row weights; None weighs every row alike.
        extra_columns : int, default 0
            Columns to leave unwritten after the encodings, for the caller to fill.

        Returns
        -------
        ndarray of shape (n_samples, n_encoded + extra_columns)
            The cross-fitted encodings, then the unwritten columns (allocated once, on small pages).

        Raises
        ------
        ValueError
            When the encoder has categories of its own or a pre-fitted state.
        """
        _, col_codes, Y, w = self._fit(None, y, sample_weight, coded=coded)
        n, width = Y.shape[0], len(col_codes) * Y.shape[1]
        out = empty_on_small_pages((n, width + extra_columns), np.float64)
        encodings = out[:, :width]
        self._cross_fit(col_codes, Y, w, lambda: self._encode_codes(col_codes, n, encodings), encodings)
        return out

    def _cross_fit(self, col_codes, Y, w, transform_all, out=None):
        """Each row encoded with the encodings fitted on the folds it is not in (``transform_all()`` when there
        are too few rows to hold any out)."""
        n = Y.shape[0]
        n_targets = Y.shape[1]
        seed = _int_seed(self.random_state) if self.shuffle else None
        if self.target_type_ == "continuous":
            strata = None
            folds = min(self.cv, n)
        else:
            strata = Y.argmax(axis=1) if n_targets > 1 else Y[:, 0]
            folds = min(self.cv, int(np.bincount(strata.astype(np.intp)).max()) if n else 0)
        if folds < 2:  # too few rows (or members of the largest class) to hold any row out
            return transform_all()
        splitter = (
            KFold(folds, shuffle=self.shuffle, random_state=seed)
            if strata is None
            else StratifiedKFold(folds, shuffle=self.shuffle, random_state=seed)
        )
        if out is None:
            out = np.empty((n, len(col_codes) * n_targets), dtype=np.float64)
        for train, test in splitter.split(np.empty((n, 1)), strata):
            y_mean, encs = self._fit_encodings([c[train] for c in col_codes], Y[train], w[train])
            for j, (codes, enc) in enumerate(zip(col_codes, encs)):
                c = codes[test]
                block = np.where((c >= 0)[:, None], enc[np.maximum(c, 0)], y_mean)
                out[test, j * n_targets : (j + 1) * n_targets] = block
        return out

    def transform(self, X):
        """Encode ``X`` with the encodings of the fit; unseen categories get the target mean.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            The categorical features, in the columns of the fit.

        Returns
        -------
        ndarray of shape (n_samples, n_encoded)
            One column per feature, or per feature and class.
        """
        cols = fitted_columns(self, X, "encodings_")
        n = cols[0].shape[0] if cols else np.asarray(X).shape[0]
        return self._encode_codes([column_codes(col, cats) for col, cats in zip(cols, self.categories_)], n)

    def _encode_codes(self, all_codes, n, out=None):
        """The encodings of rows given by their codes into ``categories_`` (-1: unseen, the target mean)."""
        n_targets = len(self.encodings_) // max(len(all_codes), 1) if all_codes else 1
        if out is None:
            out = np.empty((n, len(all_codes) * n_targets), dtype=np.float64)
        mean = np.broadcast_to(np.asarray(self.target_mean_, dtype=np.float64).reshape(-1), (n_targets,))
        for j, codes in enumerate(all_codes):
            known = codes >= 0
            for t in range(n_targets):
                enc = np.asarray(self.encodings_[j * n_targets + t], dtype=np.float64)
                out[:, j * n_targets + t] = np.where(known, enc[np.maximum(codes, 0)] if len(enc) else 0.0, mean[t])
        return out

    def get_feature_names_out(self, input_features=None):
        """Name the output columns.

        Parameters
        ----------
        input_features : array-like of str, optional
            The input names; None takes those seen at fit, or "x0", "x1", ....

        Returns
        -------
        ndarray of str
            The input names (binary and continuous targets), or "feature_class" per feature and class.
        """
        check_is_fitted(self, "encodings_")
        input_features = resolve_input_features(self, input_features)
        if self.target_type_ == "multiclass":
            return np.asarray(["%s_%s" % (f, c) for f in input_features for c in self.classes_], dtype=object)
        return np.asarray(list(input_features), dtype=object)
