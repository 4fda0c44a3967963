"""Weighted multi-hot encoding of array-valued columns."""

from itertools import chain

import numpy as np
import pandas as pd
from scipy.sparse import csr_matrix
from sklearn.utils.validation import check_is_fitted

from libc.stdint cimport int64_t

from veltrane.core._kernel_ready cimport index_int

from veltrane._argcheck import typed
from veltrane.core._arguments import check_same_length
from veltrane.core._factorize import unique as unique_extra
from veltrane.core.sklearn_extra.sklearn_1_5_1_mask.base import BaseEstimator, TransformerMixin

__all__ = ["WeightedArrayEncoder"]

ctypedef fused key_t:
    int64_t
    double

_NUMERIC_KINDS = "iufb"
_INT64_MAX = np.iinfo(np.int64).max


def _flatten_cells(cells):
    """Join the cells of one column into one label array.

    Returns the labels and the number of labels of each cell (a None cell, a missing one, has none).
    Numeric and boolean labels come as numpy's common type of the cells that hold labels (an empty
    cell, typed float by numpy, must not turn integer labels into floats and merge large ones); any
    other mix comes as an object array holding the original label objects.
    """
    n = len(cells)
    lengths = np.fromiter((0 if c is None else len(c) for c in cells), dtype=np.int64, count=n)
    parts = [c for c, m in zip(cells, lengths) if m]
    if not parts:
        return np.empty(0), lengths
    try:
        joined = np.concatenate(parts)
    except (TypeError, ValueError):
        joined = None
    if joined is None or joined.ndim != 1 or joined.dtype.kind not in _NUMERIC_KINDS:
        joined = np.fromiter(chain.from_iterable(parts), dtype=object, count=int(lengths.sum()))
    return joined, lengths


def _missing_labels(labels):
    """Mask of the labels that stand for a missing value (None, NaN of any precision)."""
    if labels.dtype.kind == "f":
        return np.isnan(labels)
    if labels.dtype == object:
        return np.asarray(pd.isna(labels), dtype=bool)
    return np.zeros(len(labels), dtype=bool)


def _weigh_labels(labels, lengths, w):
    """Distinct labels and their summed row weights, by decreasing weight, ties by increasing label."""
    rows = np.repeat(np.arange(len(lengths)), lengths)
    missing = _missing_labels(labels)
    if missing.any():
        labels = labels[~missing]
        rows = rows[~missing]
    if labels.size == 0:
        return [], []
    uniq, inv = unique_extra(labels, return_inverse=True)
    inv = np.asarray(inv, dtype=np.intp)
    if w is None:
        weights = np.bincount(inv, minlength=len(uniq))
    else:
        weights = np.bincount(inv, weights=np.asarray(w, dtype=np.float64)[rows], minlength=len(uniq))
    order = np.argsort(-weights, kind="stable")  # distinct labels come sorted: ties stay ascending
    return list(np.asarray(uniq)[order]), list(weights[order])


def _numeric(values):
    """``values`` as a numeric (or boolean) array whose every value int64 or double can hold, else None."""
    try:
        arr = np.asarray(values)
    except (TypeError, ValueError, OverflowError):
        return None
    if arr.ndim != 1 or arr.dtype.kind not in _NUMERIC_KINDS:
        return None
    if arr.dtype == np.uint64 and arr.size and arr.max() > _INT64_MAX:
        return None
    return arr


def _lookup_table(classes, labels):
    """Keys and positions for looking ``labels`` up in the class list ``classes``.

    Returns (labels as keys, sorted class keys, class position of each sorted key). Numbers are
    matched by value (1 == 1.0 == True, NaN never matches); anything else goes through a hash table
    with the interpreter's equality and is handed on as class positions.
    """
    numeric = _numeric(classes) if _numeric(labels) is not None else None
    if numeric is not None:
        dtype = np.int64 if labels.dtype.kind in "iub" and numeric.dtype.kind in "iub" else np.float64
        keys = numeric.astype(dtype)
        perm = np.argsort(keys, kind="stable")
        keys = keys[perm]
        if dtype is np.float64:
            valid = ~np.isnan(keys)
            keys, perm = keys[valid], perm[valid]
        return np.ascontiguousarray(labels, dtype=dtype), keys, perm.astype(np.int64)
    table = np.empty(len(classes), dtype=object)
    for j, label in enumerate(classes):  # one by one: a tuple label is one label
        table[j] = label
    obj_labels = labels if labels.dtype == object else labels.astype(object)
    codes = pd.Index(table, dtype=object).get_indexer(pd.Index(obj_labels, dtype=object))
    positions = np.arange(len(classes), dtype=np.int64)
    return np.ascontiguousarray(codes, dtype=np.int64), positions, positions


def _match_cells(const key_t[::1] labels, const int64_t[::1] offsets, const key_t[::1] keys,
                 const int64_t[::1] perm, int64_t[::1] pos, int64_t[::1] cnt):
    cdef Py_ssize_t n_rows = cnt.shape[0]
    if n_rows == 0 or labels.shape[0] == 0 or keys.shape[0] == 0:
        cnt[:] = 0
        return
    with nogil:
        encoder_match_cells(&labels[0], &offsets[0], n_rows, &keys[0], &perm[0], keys.shape[0], &pos[0], &cnt[0])


def _scatter_csr(const int64_t[::1] pos, const int64_t[::1] offsets, const int64_t[::1] cnt,
                 int64_t block_start, index_int[::1] cursor, index_int[::1] indices):
    cdef Py_ssize_t n_rows = cnt.shape[0]
    if n_rows == 0 or indices.shape[0] == 0:
        return
    with nogil:
        encoder_scatter_csr(&pos[0], &offsets[0], &cnt[0], n_rows, block_start, &cursor[0], &indices[0])


def _scatter_dense(const int64_t[::1] pos, const int64_t[::1] offsets, const int64_t[::1] cnt,
                   int64_t block_start, int64_t[:, ::1] out):
    cdef Py_ssize_t n_rows = cnt.shape[0]
    if n_rows == 0 or out.shape[1] == 0 or pos.shape[0] == 0:
        return
    with nogil:
        encoder_scatter_dense(&pos[0], &offsets[0], &cnt[0], n_rows, block_start, out.shape[1], &out[0, 0])


def _encode_column(cells, classes):
    """Per-row class positions of one column: (positions, row offsets into them, count per row)."""
    if len(set(classes)) < len(classes):
        raise ValueError(
            "The classes argument contains duplicate classes. Remove these duplicates before passing "
            "them to MultiLabelBinarizer."
        )
    labels, lengths = _flatten_cells(cells)
    offsets = np.zeros(len(lengths) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    cnt = np.zeros(len(lengths), dtype=np.int64)
    pos = np.empty(max(len(labels), 1), dtype=np.int64)
    if len(classes) and len(labels):
        keyed, keys, perm = _lookup_table(classes, labels)
        _match_cells(keyed, offsets, keys, perm, pos, cnt)
    return pos, offsets, cnt


class WeightedArrayEncoder(TransformerMixin, BaseEstimator):
    """Multi-hot encoder of array-valued columns whose classes are chosen by weighted label frequency.

    Every cell of ``X`` holds a one-dimensional array (or list) of labels. For each column the encoder
    keeps a class list, ascending, of the labels whose summed row weight passes the limits, and
    encodes the column as one 0/1 column per class.

    Parameters
    ----------
    min_frequency : float, default None
        Least share of a column's total label weight that a label needs to become a class.
    max_categories : int, default None
        Most classes kept per column (the heaviest ones; ties go to the smaller label).
    array_columns : list, default None
        Names of the columns, used to name the output columns.
    feature_classes : dict, default None
        Class lists given in advance, keyed by column position; fitting adopts them unchanged.
    sparse_output : bool, default False
        Return a CSR matrix instead of a dense array.

    Attributes
    ----------
    feature_classes_ : dict
        Column position -> class list.
    """

    @typed
    def __init__(
        self,
        min_frequency: float = None,
        max_categories: int = None,
        array_columns: list = None,
        feature_classes: dict = None,
        sparse_output=False,
    ):
        self.min_frequency = min_frequency
        self.max_categories = max_categories
        self.array_columns = array_columns
        self.feature_classes = feature_classes
        self.sparse_output = sparse_output

    @staticmethod
    def _get_bin_unique(x_values, w=None, apply_constraints=False):
        """Distinct integer labels; with ``apply_constraints``, also their weights under a common weight.

        Returns (labels, None) without constraints, else (labels, weights) as parallel tuples by
        decreasing weight, ties by increasing label.
        """
        if not apply_constraints:
            return list(unique_extra(x_values)), None
        uniq, counts = unique_extra(x_values, return_counts=True)
        uniq = np.asarray(uniq)
        if w is not None:
            counts = counts * np.asarray(w)[0]
        order = np.argsort(-counts, kind="stable")
        return tuple(uniq[order]), tuple(counts[order])

    @staticmethod
    def _get_bucket_unique(column_data, w=None):
        """Distinct labels of a column's cells and their summed row weights.

        Every occurrence adds its row's weight (1 without ``w``); None cells, None labels and NaN
        labels count for nothing. Returns (labels, weights) by decreasing weight, ties by increasing
        label.
        """
        labels, lengths = _flatten_cells(column_data)
        return _weigh_labels(labels, lengths, w)

    def _apply_constraints(self, labels, weights):
        """The labels left after the ``max_categories`` cut and the ``min_frequency`` threshold."""
        total = np.sum(weights) if len(weights) else 0
        if self.max_categories is not None and len(labels) > self.max_categories:
            labels = labels[: self.max_categories]
            weights = weights[: self.max_categories]
        if self.min_frequency is not None and self.min_frequency != 0:
            if isinstance(self.min_frequency, float):
                threshold = self.min_frequency * total
            else:
                threshold = self.min_frequency
            labels = [label for label, weight in zip(labels, weights) if weight >= threshold]
        return labels

    def fit(self, X, y=None, sample_weight=None):
        """Learn the class list of every column.

        Parameters
        ----------
        X : ndarray of shape (n_samples, n_features)
            An object array whose cells hold one-dimensional arrays (or lists) of labels, or None.
        y : Ignored
            Not used; present for the scikit-learn interface.
        sample_weight : array-like of shape (n_samples,), optional
            Row weights, added to each label a row holds; None weighs every row 1.

        Returns
        -------
        WeightedArrayEncoder
            The fitted encoder.

        Raises
        ------
        TypeError
            When ``X`` is not a numpy array.
        ValueError
            When ``X`` is not two-dimensional, has no rows, or differs in length from ``sample_weight``.
        """
        if not isinstance(X, np.ndarray):
            raise TypeError("X must be a numpy array")
        if X.ndim != 2:
            raise ValueError("Expected a 2D array, but got " + str(X.ndim) + "D array instead.")
        if X.shape[0] == 0:
            raise ValueError("Cannot fit an encoder with an empty dataset.")
        check_same_length(X, sample_weight, allow_None=True)
        if self.feature_classes is not None:
            self.feature_classes_ = self.feature_classes
            return self

        self.feature_classes_ = {}
        apply_constraints = self.max_categories is not None or self.min_frequency is not None
        if sample_weight is None:
            uniform = True
        else:
            weights = np.asarray(sample_weight)
            uniform = bool(np.all(weights == weights[0]))
        for i in range(X.shape[1]):
            labels, lengths = _flatten_cells(X[:, i])
            if uniform and labels.dtype.kind in "iu":
                found, found_weights = self._get_bin_unique(labels, sample_weight, apply_constraints)
            else:
                found, found_weights = _weigh_labels(labels, lengths, sample_weight)
            if apply_constraints:
                found = self._apply_constraints(list(found), list(found_weights))
            self.feature_classes_[i] = sorted(found)
        return self

    def fit_transform(self, X, y=None, sample_weight=None):
        """Fit with the weights, then encode ``X``.

        Parameters
        ----------
        X : ndarray of shape (n_samples, n_features)
            An object array whose cells hold one-dimensional arrays (or lists) of labels, or None.
        y : Ignored
            Not used; present for the scikit-learn interface.
        sample_weight : array-like of shape (n_samples,), optional
            Row weights, added to each label a row holds; None weighs every row 1.

        Returns
        -------
        ndarray or scipy.sparse.csr_matrix of shape (n_samples, n_classes_total)
            The indicator matrix, as `transform` gives it.
        """
        return self.fit(X, sample_weight=sample_weight).transform(X)

    def transform(self, X):
        """Encode ``X`` as a 0/1 indicator matrix: per column of ``X`` one block with a column per class.

        A missing (None) cell encodes as a row of zeros; labels outside a class list are ignored.

        Parameters
        ----------
        X : ndarray of shape (n_samples, n_features)
            An object array of label arrays, in the columns of the fit.

        Returns
        -------
        ndarray or scipy.sparse.csr_matrix of shape (n_samples, n_classes_total)
            The int64 indicators; a CSR matrix with ``sparse_output``.
        """
        check_is_fitted(self, "feature_classes_")
        n_rows, n_cols = X.shape[0], X.shape[1]
        blocks = []
        width = 0
        for i in range(n_cols):
            classes = self.feature_classes_[i]
            pos, offsets, cnt = _encode_column(X[:, i], classes)
            blocks.append((pos, offsets, cnt, width))
            width += len(classes)

        if not self.sparse_output:
            out = np.zeros((n_rows, width), dtype=np.int64)
            for pos, offsets, cnt, start in blocks:
                _scatter_dense(pos, offsets, cnt, start, out)
            return out

        per_row = np.zeros(n_rows, dtype=np.int64)
        for _, _, cnt, _ in blocks:
            per_row += cnt
        nnz = int(per_row.sum())
        idx_dtype = np.int32 if max(nnz, width, n_rows) <= np.iinfo(np.int32).max else np.int64
        indptr = np.zeros(n_rows + 1, dtype=idx_dtype)
        np.cumsum(per_row, out=indptr[1:])
        indices = np.empty(nnz, dtype=idx_dtype)
        cursor = indptr[:-1].copy()
        for pos, offsets, cnt, start in blocks:
            _scatter_csr(pos, offsets, cnt, start, cursor, indices)
        data = np.ones(nnz, dtype=np.int64)
        return csr_matrix((data, indices, indptr), shape=(n_rows, width))

    def get_feature_names_out(self, input_features=None):
        """Name the output columns: the column's name, "_" and the class's position in its list.

        Parameters
        ----------
        input_features : list of str, optional
            The names of the input columns; None takes ``array_columns``.

        Returns
        -------
        list of str
            One name per output column.

        Raises
        ------
        ValueError
            When the number of names differs from the number of columns of the fit.
        """
        check_is_fitted(self, "feature_classes_")
        names = input_features if input_features is not None else self.array_columns
        if len(names) != len(self.feature_classes_):
            raise ValueError(
                "input_features should have length equal to number of features ("
                + str(len(self.feature_classes_))
                + "), got "
                + str(len(names))
            )
        out = []
        for name, key in zip(names, self.feature_classes_):
            out.extend(str(name) + "_" + str(j) for j in range(len(self.feature_classes_[key])))
        return out


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
