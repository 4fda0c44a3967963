"""Sample-weighted one-hot encoding, with infrequent categories grouped as scikit-learn groups them."""

import numbers

import numpy as np
import pandas as pd
from scipy import sparse
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

from veltrane._params import CATEGORICAL_INFREQUENT
from veltrane.core._cells import floats_of_objects
from veltrane.core._factorize import identity_codes
from veltrane.core.sklearn_extra._one_hot_rows import one_hot_rows, position_weights
from veltrane.core.sklearn_extra.column_transformer import join_blocks, joins_as_csr

__all__ = ["WeightedOHE"]

_INFREQUENT_SUFFIX = "infrequent_sklearn"


def float_column(col):
    """An object column of real numbers (None and NaN missing) as float64; None when it holds anything else.

    Object matrices of mixed frames hold their numeric columns as boxed floats: reading them as float64 makes
    hashing and sums run on machine numbers. Only columns whose first present value is a float qualify, so
    integer, boolean and text categories keep their own values and names.
    """
    if col.dtype != object or col.size == 0:
        return None
    # a missing cell is passed over whatever its kind: any NaN (``float('nan')`` is not the object ``np.nan``), None,
    # pd.NA; a column of integers whose first cell is missing is a column of integers
    first = next(
        (
            v
            for v in col[:64]
            if v is not None and v is not pd.NA and not (isinstance(v, (float, np.floating)) and v != v)
        ),
        None,
    )
    if not isinstance(first, (float, np.floating)):
        return None
    try:
        return floats_of_objects(col)
    except (TypeError, ValueError):
        return None


def columns_of(X):
    """The columns of a matrix or data frame, as one-dimensional numpy arrays (boxed floats read as float64)."""
    if isinstance(X, pd.DataFrame):
        cols = [X.iloc[:, j].to_numpy() for j in range(X.shape[1])]
    else:
        X = np.asarray(X)
        if X.ndim != 2:
            raise ValueError("Expected a 2-dimensional input, got an array of shape %r." % (X.shape,))
        cols = [X[:, j] for j in range(X.shape[1])]
    out = []
    for col in cols:
        f = float_column(col)
        out.append(col if f is None else f)
    return out


def input_names(X, n_features):
    """The column labels of a data frame as text, else None."""
    if isinstance(X, pd.DataFrame):
        return np.asarray([str(c) for c in X.columns], dtype=object)
    return None


def _distinct_objects(column):
    """``(codes, objects)`` of an object column whose cells share few objects (`identity_codes`: a text column read
    from a frame holds one string object per value), else None: every value of the column is one of ``objects``,
    and grouping those few by value groups the column."""
    if not (
        isinstance(column, np.ndarray)
        and column.dtype == object
        and column.ndim == 1
        and column.shape[0] >= _BY_OBJECTS_FROM
    ):
        return None
    return identity_codes(column, column.shape[0] // 16)


# Object columns of fewer rows are grouped by value directly.
_BY_OBJECTS_FROM = 1024


def factorize_objects(column):
    """pandas' ``factorize`` of a one-dimensional object array: (codes, distinct values), codes in order of first
    appearance, -1 for a missing cell. Where the cells share few objects (`_distinct_objects`), only those objects
    are factorized by value: ordered by their first rows, their values come in the order of first appearance too."""
    found = _distinct_objects(column)
    if found is None:
        return pd.factorize(column)
    codes, uniques = pd.factorize(found[1])
    return codes[found[0]], uniques


def sorted_categories(column):
    """Codes of ``column`` into its sorted distinct values (missing values form one value, sorted last)."""
    found = _distinct_objects(column)
    if found is not None:  # the distinct objects grouped by value: the same codes and values as of the column
        codes, uniques = pd.factorize(found[1], sort=True, use_na_sentinel=False)
        codes = np.asarray(codes, dtype=np.intp)[found[0]]
    else:
        codes, uniques = pd.factorize(column, sort=True, use_na_sentinel=False)
    uniques = np.asarray(uniques)
    if uniques.dtype.kind in "UST":
        uniques = uniques.astype(object)
    return np.asarray(codes, dtype=np.intp), uniques


def _slots(positions, n_categories):
    """``positions`` (a category a code, the last slot that of code -1) as slots of a column map of
    ``n_categories`` categories: a position outside them picks the map's last slot, that of an unknown value."""
    positions = np.asarray(positions, dtype=np.intp)
    return np.where((positions >= 0) & (positions < n_categories), positions, n_categories)


def _placed(codes, coded):
    """Each column's codes into its categories: ``codes`` as given for a (codes, categories) column, read through
    the positions of a (codes, categories, positions) one (code -1 picks their last slot; -1 out: no category)."""
    placed = []
    for c, given in zip(codes, coded):
        if len(given) == 3:
            slots = _slots(given[2], len(given[1]))
            c = np.where(slots < len(given[1]), slots, -1)[np.asarray(c, dtype=np.intp)]
        placed.append(c)
    return placed


def fitted_columns(encoder, X, fitted_attribute):
    """The columns of ``X`` (`columns_of`) for a fitted ``encoder``: refused unless it was fitted (it holds
    ``fitted_attribute``) on as many features as ``X`` has."""
    check_is_fitted(encoder, fitted_attribute)
    cols = columns_of(X)
    if len(cols) != encoder.n_features_in_:
        raise ValueError(
            "X has %d features, but %s is expecting %d features as input."
            % (len(cols), type(encoder).__name__, encoder.n_features_in_)
        )
    return cols


def column_codes(column, categories):
    """Position of each value of ``column`` among ``categories``, -1 for a value that is not among them.

    A text column (an object column of strings only) is hashed once into its distinct values, and only those are
    looked up: a column of many rows and few values costs one pass. Other columns are looked up cell by cell (their
    missing cells and values of several kinds match as pandas matches the whole column)."""
    cats = np.asarray(categories)
    column = np.asarray(column)
    if cats.dtype.kind != column.dtype.kind and (cats.dtype == object or column.dtype == object):
        cats, column = cats.astype(object), column.astype(object)
    index = pd.Index(cats)
    if column.dtype == object and column.ndim == 1:
        found = _distinct_objects(column)
        codes, uniques = found if found is not None else pd.factorize(column, use_na_sentinel=False)
        uniques = np.asarray(uniques, dtype=object)
        if all(type(u) is str for u in uniques):
            return np.asarray(index.get_indexer(uniques), dtype=np.intp)[codes]
    return np.asarray(index.get_indexer(column), dtype=np.intp)


def resolve_input_features(estimator, input_features):
    """The input names of a fitted encoder: the given ones (checked), the fitted frame's, or x0, x1, ..."""
    if input_features is None:
        input_features = getattr(estimator, "feature_names_in_", None)
        if input_features is None:
            input_features = ["x%d" % j for j in range(estimator.n_features_in_)]
    elif len(input_features) != estimator.n_features_in_:
        raise ValueError(
            "input_features should have length equal to number of features (%d), got %d"
            % (estimator.n_features_in_, len(input_features))
        )
    return input_features


def sample_weights(sample_weight, n):
    """Row weights as float64, ones when none are given."""
    if sample_weight is None:
        return np.ones(n, dtype=np.float64)
    w = np.asarray(sample_weight, dtype=np.float64).reshape(-1)
    if w.shape[0] != n:
        raise ValueError("sample_weight has %d entries for %d rows." % (w.shape[0], n))
    return w


class WeightedOHE(TransformerMixin, BaseEstimator):
    """One-hot encoder whose infrequent-category rule counts sample weights instead of rows.

    Parameters
    ----------
    categories : "auto" or list of array-like, default "auto"
        "auto" learns the sorted distinct values of each column (missing values form one category); a list gives
        the categories of each column, used as they stand. A given list holding the value
        ``veltrane.services.common.CATEGORICAL_INFREQUENT`` sends every other value to that category's column.
    sparse_output : bool, default True
        Return a CSR matrix (True) or a dense array.
    dtype : numpy dtype, default numpy.float64
        The dtype of the output.
    handle_unknown : {"error", "ignore", "infrequent_if_exist"}, default "infrequent_if_exist"
        What a value unseen in fit becomes: an error, a row of zeros, or the infrequent column when the column has
        one (zeros otherwise).
    min_frequency : int, float or None, default None
        Categories whose summed weight is below ``min_frequency`` (an int: an absolute weight; a float: a share of
        the column's total weight) are infrequent.
    max_categories : int or None, default None
        Most output columns per feature, the infrequent column included; the heaviest categories are kept
        (ties: the smaller category).

    Attributes
    ----------
    categories_ : list of ndarray
        The categories of each feature.
    infrequent_categories_ : list of ndarray or None
        Per feature, the array of its infrequent categories, or None when it has none.
    n_features_in_ : int
        Number of features seen at fit.
    feature_names_in_ : ndarray of str
        Names of the features seen at fit; set only when ``X`` has column names.
    """

    def __init__(
        self,
        *,
        categories="auto",
        sparse_output=True,
        dtype=np.float64,
        handle_unknown="infrequent_if_exist",
        min_frequency=None,
        max_categories=None,
    ):
        self.categories = categories
        self.sparse_output = sparse_output
        self.dtype = dtype
        self.handle_unknown = handle_unknown
        self.min_frequency = min_frequency
        self.max_categories = max_categories

    # ----------------------------------------------------------------------------------------------------------
    def _check_params(self, n_features):
        if self.handle_unknown not in ("error", "ignore", "infrequent_if_exist"):
            raise ValueError(
                "handle_unknown should be one of 'error', 'ignore', 'infrequent_if_exist', got %r."
                % (self.handle_unknown,)
            )
        if not (isinstance(self.categories, str) and self.categories == "auto"):
            if len(self.categories) != n_features:
                raise ValueError("Shape mismatch: if categories is an array, it has to be of shape (n_features,).")
        mf = self.min_frequency
        if mf is not None and (isinstance(mf, bool) or not isinstance(mf, numbers.Real) or mf < 0):
            raise ValueError("min_frequency must be a non-negative number or None, got %r." % (mf,))
        mc = self.max_categories
        if mc is not None and (isinstance(mc, bool) or not isinstance(mc, numbers.Integral) or mc < 1):
            raise ValueError("max_categories must be an int >= 1 or None, got %r." % (mc,))

    def _infrequent_mask(self, weights):
        """Mask of the infrequent categories of one column from their summed weights."""
        k = weights.shape[0]
        infrequent = np.zeros(k, dtype=bool)
        mf = self.min_frequency
        if mf is not None:
            threshold = (
                mf * weights.sum() if isinstance(mf, numbers.Real) and not isinstance(mf, numbers.Integral) else mf
            )
            infrequent |= weights < threshold
        mc = self.max_categories
        if mc is not None and k - infrequent.sum() > mc - 1 and k > mc:
            order = np.argsort(-weights, kind="stable")  # categories come sorted: ties keep the smaller one
            keep = np.zeros(k, dtype=bool)
            keep[order[: mc - 1]] = True
            infrequent |= ~keep
        return infrequent

    def fit(self, X, y=None, sample_weight=None):
        """Learn the categories of each column and which of them are infrequent.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            The categorical features.
        y : Ignored
            Not used; present for the scikit-learn interface.
        sample_weight : array-like of shape (n_samples,), optional
            Row weights, summed per category by the infrequent-category rule; None weighs every row 1.

        Returns
        -------
        WeightedOHE
            The fitted encoder.

        Raises
        ------
        ValueError
            When a setting is out of range, given categories do not match the columns, or (with
            ``handle_unknown="error"``) a value is not among the given categories.
        """
        self._fit(X, columns_of(X), sample_weight)
        return self

    def _fit(self, X, cols, sample_weight, coded=None):
        """Fit on the columns ``cols`` of ``X``; returns the category codes of every column.

        ``coded`` (with "auto" categories) gives each column as (codes, sorted categories) instead: the codes are
        taken as `sorted_categories` would find them and ``cols`` is not read. A column may also come as (codes,
        sorted categories, positions): its codes are then into its own distinct values, ``positions`` the category
        of each (its last slot that of code -1), and the codes returned for it are those codes as given."""
        n_features = len(cols) if coded is None else len(coded)
        self._check_params(n_features)
        if coded is not None:
            n = coded[0][0].shape[0] if coded else 0
        else:
            n = cols[0].shape[0] if cols else (X.shape[0] if hasattr(X, "shape") else 0)
        w = sample_weights(sample_weight, n)
        self.n_features_in_ = n_features
        names = input_names(X, n_features)
        if names is not None:
            self.feature_names_in_ = names
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        auto = isinstance(self.categories, str)
        self.categories_, self.infrequent_categories_, self._frequent, self._maps = [], [], [], []
        all_codes = []
        for j in range(n_features):
            col = cols[j] if coded is None else None
            if auto:
                if coded is not None and len(coded[j]) == 3:
                    codes, cats, positions = coded[j]
                    weights = position_weights(codes, positions, w, len(cats))
                else:
                    codes, cats = sorted_categories(col) if coded is None else coded[j]
                    weights = np.bincount(codes, weights=w, minlength=len(cats))
                infrequent = self._infrequent_mask(weights)
            else:
                cats = np.asarray(self.categories[j])
                if cats.dtype.kind in "US":
                    cats = cats.astype(object)
                codes = column_codes(col, cats)
                if self.handle_unknown == "error":
                    self._refuse_unknown(col, codes, j, "fit")
                infrequent = np.zeros(len(cats), dtype=bool)
            all_codes.append(codes)
            self.categories_.append(cats)
            self.infrequent_categories_.append(cats[infrequent] if infrequent.any() else None)
            self._frequent.append(~infrequent)
            self._maps.append(self._column_map(cats, infrequent))
        return all_codes

    @staticmethod
    def _refuse_unknown(col, codes, j, when):
        unknown = codes < 0
        if unknown.any():
            raise ValueError(
                "Found unknown categories %r in column %d during %s" % (list(pd.unique(col[unknown]))[:10], j, when)
            )

    @staticmethod
    def _column_map(cats, infrequent):
        """Output column of each category (frequent ones in category order, then the shared infrequent one)."""
        out = np.empty(len(cats) + 1, dtype=np.intp)  # the extra last slot is where unknown values go
        n_frequent = int((~infrequent).sum())
        out[:-1][~infrequent] = np.arange(n_frequent)
        out[:-1][infrequent] = n_frequent
        width = n_frequent + int(infrequent.any())
        if infrequent.any():
            out[-1] = n_frequent
        else:
            stored = (
                [k for k, c in enumerate(cats.tolist()) if isinstance(c, str) and c == CATEGORICAL_INFREQUENT]
                if cats.dtype == object
                else []
            )
            out[-1] = out[stored[0]] if len(stored) else -1
        return out, width, bool(infrequent.any())

    def fit_transform(self, X, y=None, sample_weight=None):
        """Fit, then encode ``X`` with the codes the fit found (each column is hashed once).

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            The categorical features.
        y : Ignored
            Not used; present for the scikit-learn interface.
        sample_weight : array-like of shape (n_samples,), optional
            Row weights, summed per category by the infrequent-category rule; None weighs every row 1.

        Returns
        -------
        scipy.sparse.csr_matrix or ndarray of shape (n_samples, n_output_columns)
            The indicator matrix, as `transform` gives it.
        """
        cols = columns_of(X)
        return self._encode(self._fit(X, cols, sample_weight), cols[0].shape[0] if cols else X.shape[0])

    def fit_transform_distinct(self, distinct, inverse):
        """Fit and encode columns given by their distinct values, as `fit_transform` does.

        The categories must be given (not "auto"); only the distinct values are looked up among them, and the
        rows are encoded from the positions.

        Parameters
        ----------
        distinct : list of array-like
            The values of each column, once each.
        inverse : list of array-like
            For each column, each row's position among its distinct values.

        Returns
        -------
        scipy.sparse.csr_matrix or ndarray of shape (n_samples, n_output_columns)
            The indicator matrix.

        Raises
        ------
        ValueError
            When the categories are "auto".
        """
        if isinstance(self.categories, str):
            raise ValueError("fit_transform_distinct needs the categories of every column.")
        codes = self._fit(None, [np.asarray(d) for d in distinct], None)
        n = len(inverse[0]) if len(inverse) else 0
        return self._encode([c[np.asarray(inv)] for c, inv in zip(codes, inverse)], n)

    def fit_transform_codes(self, coded, sample_weight=None):
        """Fit and encode columns given by their category codes, as `fit_transform` does.

        Fits "auto" categories exactly as `fit_transform` fits them on the columns themselves, without reading a
        value of any row.

        Parameters
        ----------
        coded : list of tuple
            One (codes, categories) pair per column: the column's distinct values sorted (as
            `sorted_categories` gives them), and each row's position among them.
        sample_weight : array-like of shape (n_samples,), optional
            Row weights, summed per category by the infrequent-category rule; None weighs every row 1.

        Returns
        -------
        scipy.sparse.csr_matrix or ndarray of shape (n_samples, n_output_columns)
            The indicator matrix.

        Raises
        ------
        ValueError
            When the categories are given rather than "auto".
        """
        if not isinstance(self.categories, str):
            raise ValueError("fit_transform_codes learns the categories: give categories='auto'.")
        codes = self._fit(None, None, sample_weight, coded=coded)
        return self._encode(_placed(codes, coded), coded[0][0].shape[0] if coded else 0)

    def fit_transform_codes_beside(
        self, coded, number_columns, fills, sparse_threshold, sample_weight=None, like=None, nonfinite=None
    ):
        """Fit and encode columns given by their codes, with number columns joined after the indicators.

        The result is the one `join_blocks` makes of the indicator block and the number columns. It is written
        once, in its final form, where the one-hot block would not make it of its own dtype alone (a float64
        encoding, or numbers beside it): the entries of the CSR rows or the cells of the dense ones, with no
        block of either kind made first.

        Parameters
        ----------
        coded : list of tuple
            One (codes, categories) pair per column, as `fit_transform_codes` takes them, or (codes, categories,
            positions): codes into the column's own distinct values, read through ``positions`` (see `_fit`)
            as the rows are written, with no array of every row's category made.
        number_columns : list of ndarray
            Float64 columns of the same rows, placed after the indicators.
        fills : list
            For each number column, the value its non-finite entries take; None leaves them as they are.
        sparse_threshold : float
            The density below which the joined matrix is sparse, as `join_blocks` takes it.
        sample_weight : array-like of shape (n_samples,), optional
            Row weights, summed per category by the infrequent-category rule; None weighs every row 1.
        like : scipy.sparse.csr_matrix, optional
            CSR rows written by an earlier call from the same number columns and fills with as many coded columns:
            CSR rows made here then share its entries' values and row bounds where they can (`one_hot_rows`).
        nonfinite : ndarray of one bool, optional
            Set to whether a number written (after its fill) is not finite; left as it is with no number column.

        Returns
        -------
        joined : scipy.sparse.csr_matrix or ndarray
            The joined matrix.
        width : int
            The width of the indicator block.

        Raises
        ------
        ValueError
            When the categories are given rather than "auto".
        """
        if not isinstance(self.categories, str):
            raise ValueError("fit_transform_codes learns the categories: give categories='auto'.")
        codes = self._fit(None, None, sample_weight, coded=coded)
        n = coded[0][0].shape[0] if coded else (number_columns[0].shape[0] if number_columns else 0)
        width = sum(m[1] for m in self._maps)
        if not number_columns and np.dtype(self.dtype) != np.float64:
            return join_blocks([self._encode(_placed(codes, coded), n)], n, sparse_threshold), width
        # the codes of a fit are those of its categories: one entry a column in every row
        as_csr = self.sparse_output and joins_as_csr(
            n * (width + len(number_columns)), n * (len(codes) + len(number_columns)), sparse_threshold
        )
        maps = [self._unknown_map(col_map) for col_map, _, _ in self._maps]
        # a column coded into its own distinct values: its map reads each code's category on the way
        maps = [
            col_map if len(given) == 2 else col_map[_slots(given[2], len(given[1]))]
            for col_map, given in zip(maps, coded)
        ]
        offsets = np.cumsum([0] + [m[1] for m in self._maps])[:-1]
        return one_hot_rows(codes, maps, offsets, width, number_columns, fills, as_csr, like, nonfinite), width

    def _unknown_map(self, col_map):
        """The output column of each code of a column, -1 (no entry) for an unknown value that this encoder
        ignores."""
        if self.handle_unknown != "ignore" or col_map[-1] < 0:
            return col_map
        col_map = col_map.copy()
        col_map[-1] = -1
        return col_map

    def transform(self, X):
        """Encode ``X`` with the categories of the fit.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            The categorical features, in the columns of the fit.

        Returns
        -------
        scipy.sparse.csr_matrix or ndarray of shape (n_samples, n_output_columns)
            Per feature, one indicator column per frequent category, then one for its infrequent categories when
            it has any.

        Raises
        ------
        ValueError
            With ``handle_unknown="error"``, when a value was not seen at fit.
        """
        cols = fitted_columns(self, X, "categories_")
        all_codes = []
        for j, (col, cats) in enumerate(zip(cols, self.categories_)):
            codes = column_codes(col, cats)
            if self.handle_unknown == "error":
                self._refuse_unknown(col, codes, j, "transform")
            all_codes.append(codes)
        return self._encode(all_codes, cols[0].shape[0] if cols else X.shape[0])

    def _encode(self, all_codes, n):
        """The indicator matrix from the category codes of every column (-1: a value not among them)."""
        width_total = sum(m[1] for m in self._maps)
        small = max(width_total, n * len(all_codes)) < np.iinfo(np.int32).max
        index_dtype = np.int32 if small else np.int64  # scipy's own choice for such sizes; half the memory
        out_cols = np.empty((n, len(all_codes)), dtype=index_dtype)
        offset = 0
        for j, codes in enumerate(all_codes):
            col_map, width, _ = self._maps[j]
            target = col_map[codes]  # code -1 (unknown value) picks the extra last slot
            if self.handle_unknown == "ignore":
                target[codes < 0] = -1
            out_cols[:, j] = np.where(target >= 0, target + offset, -1)
            all_codes[j] = None  # free each column's codes once placed
            offset += width
        valid = out_cols >= 0
        indices = out_cols[valid]
        del out_cols
        indptr = np.zeros(n + 1, dtype=index_dtype)
        np.cumsum(valid.sum(axis=1), out=indptr[1:])
        del valid
        data = np.ones(indices.shape[0], dtype=self.dtype)
        result = sparse.csr_matrix((data, indices, indptr), shape=(n, offset))
        return result if self.sparse_output else result.toarray()

    def get_feature_names_out(self, input_features=None):
        """Name the output columns.

        Parameters
        ----------
        input_features : array-like of str, optional
            The input names; None takes those seen at fit, or "x0", "x1", ....

        Returns
        -------
        ndarray of str
            "feature_category" per output column; the infrequent column is "feature_infrequent_sklearn".
        """
        check_is_fitted(self, "categories_")
        input_features = resolve_input_features(self, input_features)
        names = []
        for feat, cats, frequent in zip(input_features, self.categories_, self._frequent):
            names.extend("%s_%s" % (feat, c) for c in cats[frequent])
            if not frequent.all():
                names.append("%s_%s" % (feat, _INFREQUENT_SUFFIX))
        return np.asarray(names, dtype=object)
