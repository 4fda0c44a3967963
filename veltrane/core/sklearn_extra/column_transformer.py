"""A column transformer that hands row weights to the transformers that use them.

Built from public scikit-learn pieces only: each transformer is fitted on its columns with its own
``fit_transform``, and the blocks are joined with numpy or SciPy, so a scikit-learn upgrade cannot change it.
"""

import numpy as np
import pandas as pd
from scipy import sparse
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.utils import Bunch
from sklearn.utils.validation import check_is_fitted

from veltrane.core._cells import empty_on_small_pages, floats_of_object_columns, floats_of_objects

__all__ = ["WeightedColumnTransformer", "join_blocks"]


def _positions(columns, X, n_features):
    """Column selection as a list of positions: ints, a boolean mask, or labels of a data frame."""
    if columns is None:
        return []
    if isinstance(columns, slice):
        return list(range(n_features))[columns]
    cols = list(columns) if not np.isscalar(columns) else [columns]
    if not cols:
        return []
    if all(isinstance(c, (bool, np.bool_)) for c in cols):
        if len(cols) != n_features:
            raise ValueError("A boolean column mask needs one entry per column.")
        return [i for i, c in enumerate(cols) if c]
    if all(isinstance(c, (int, np.integer)) and not isinstance(c, (bool, np.bool_)) for c in cols):
        return [int(c) if c >= 0 else int(c) + n_features for c in cols]
    if isinstance(X, pd.DataFrame):
        return [X.columns.get_loc(c) for c in cols]
    raise ValueError("Columns can be named only when X is a data frame.")


def _take(X, pos):
    """The columns at ``pos``; a run of consecutive columns of an array is a view, not a copy."""
    if isinstance(X, pd.DataFrame):
        return X.iloc[:, pos]
    if len(pos) and pos == list(range(pos[0], pos[0] + len(pos))):
        return X[:, pos[0] : pos[0] + len(pos)]
    return X[:, pos]


def _take_passthrough(X, pos):
    """Passed-through columns; from an object matrix of numbers, read straight into floats (no object copy)."""
    if isinstance(X, np.ndarray) and X.dtype == object and pos:
        out = np.empty((X.shape[0], len(pos)), dtype=np.float64)
        if X.ndim == 2 and floats_of_object_columns(X, pos, out):  # every cell a float: one pass over the rows
            return out
        try:
            for k, j in enumerate(pos):
                floats_of_objects(X[:, j], out[:, k])
            return out
        except (TypeError, ValueError):
            pass
    return _take(X, pos)


def _dense_numeric(block):
    """A dense block as floats when its values allow it (an object block of numbers), else unchanged."""
    block = np.asarray(block)
    if block.dtype == object:
        try:
            return block.astype(np.float64)
        except (TypeError, ValueError):
            return block
    return block


_JOIN_ROWS = 1 << 13  # rows per step of the join: bounds its temporaries (a few MB)


def _row_counts(block):
    """Stored entries per row of a block: a CSR block's own, a dense block's non-zero cells."""
    if sparse.issparse(block):
        return np.diff(block.indptr)
    counts = np.empty(block.shape[0], dtype=np.int64)
    for a in range(0, block.shape[0], _JOIN_ROWS):
        counts[a : a + _JOIN_ROWS] = np.count_nonzero(block[a : a + _JOIN_ROWS], axis=1)
    return counts


def _rows_entries(block, a, b):
    """(data, column indices, entries per row) of rows a..b of a block, row by row."""
    if sparse.issparse(block):
        lo, hi = block.indptr[a], block.indptr[b]
        return block.data[lo:hi], block.indices[lo:hi], np.diff(block.indptr[a : b + 1])
    part = block[a:b]
    mask = part != 0
    return part[mask], np.nonzero(mask)[1], mask.sum(axis=1)


def _hstack_csr(parts):
    """Join blocks (CSR or dense) side by side into one CSR matrix, a stretch of rows at a time."""
    parts = [p.tocsr() if sparse.issparse(p) else np.asarray(p) for p in parts]
    n = parts[0].shape[0]
    per_row = _even_entries(parts, n)
    if per_row is not None:  # as many entries in every row: their offsets need no count of each row's
        indptr = np.arange(n + 1, dtype=np.int64) * per_row
    else:
        indptr = np.zeros(n + 1, dtype=np.int64)
        for p in parts:
            indptr[1:] += _row_counts(p)
        np.cumsum(indptr, out=indptr)
    nnz, width = int(indptr[-1]), sum(p.shape[1] for p in parts)
    index_dtype = np.int32 if max(width, nnz) < np.iinfo(np.int32).max else np.int64
    data = np.empty(nnz, dtype=np.result_type(*[p.dtype for p in parts]))
    indices = np.empty(nnz, dtype=index_dtype)
    if n and _join_even(parts, indptr, data, indices):
        return sparse.csr_matrix((data, indices, indptr.astype(index_dtype, copy=False)), shape=(n, width))
    for a in range(0, n, _JOIN_ROWS):
        b = min(a + _JOIN_ROWS, n)
        cursor = indptr[a:b].copy()
        offset = 0
        for p in parts:
            d, ind, counts = _rows_entries(p, a, b)
            starts = np.cumsum(counts) - counts  # first entry of each row within this stretch
            # entry k of row r goes to cursor[r] + (k - starts[r])
            pos = np.repeat(cursor - starts, counts) + np.arange(len(d), dtype=np.int64)
            data[pos] = d
            indices[pos] = ind + offset
            cursor += counts
            offset += p.shape[1]
    return sparse.csr_matrix((data, indices, indptr.astype(index_dtype, copy=False)), shape=(n, width))


def _even_entries(parts, n):
    """The entries a row of the join of ``parts`` holds when every row holds as many (CSR blocks of as many entries
    in every row, dense blocks without a zero cell), else None."""
    if not n:
        return None
    total = 0
    for p in parts:
        if sparse.issparse(p):
            k, rest = divmod(int(p.indptr[-1] - p.indptr[0]), n)
            if rest or not (np.diff(p.indptr) == k).all():
                return None
        else:
            k = p.shape[1]
            if np.count_nonzero(p) != p.size:
                return None
        total += k
    return total


def _join_even(parts, indptr, data, indices):
    """Write the join of `_hstack_csr` into ``data`` and ``indices`` at once where every block holds as many entries
    in every row (a one-hot block of columns without unknown values, a dense block without zeros): the entries then
    stand in a matrix of rows, each block in its own columns; True when so written, False (nothing written) else."""
    n = parts[0].shape[0]
    per_row = int(indptr[-1]) // n
    if indptr[-1] != per_row * n or not (np.diff(indptr) == per_row).all():
        return False
    counts = []
    for p in parts:
        if sparse.issparse(p):
            k = p.indptr[-1] // n if n else 0
            if not (np.diff(p.indptr) == k).all():
                return False
        else:
            k = p.shape[1]  # all its cells are entries: the rows' total says so
        counts.append(int(k))
    if sum(counts) != per_row:
        return False
    data2, indices2 = data.reshape(n, per_row), indices.reshape(n, per_row)
    start = offset = 0
    for p, k in zip(parts, counts):
        if sparse.issparse(p):
            data2[:, start : start + k] = p.data[p.indptr[0] : p.indptr[0] + n * k].reshape(n, k)
            indices2[:, start : start + k] = p.indices[p.indptr[0] : p.indptr[0] + n * k].reshape(n, k) + offset
        else:
            data2[:, start : start + k] = p
            indices2[:, start : start + k] = np.arange(offset, offset + k)
        start += k
        offset += p.shape[1]
    return True


def _hstack_dense(parts):
    """Join numeric blocks (CSR or dense) side by side into one dense matrix.

    The output is allocated once, uninitialised (on small pages: `empty_on_small_pages`), and written a stretch of
    rows at a time: within a stretch, each sparse block's cells are zeroed and its entries set (duplicate entries
    summed first, as ``toarray`` sums them), and each dense block's cells copied. Every cell is written while its
    stretch is in cache, and no dense copy of a sparse block, nor any other full-size temporary, is made."""
    parts = [_canonical_csr(p) if sparse.issparse(p) else p for p in parts]
    n = parts[0].shape[0]
    out = empty_on_small_pages((n, sum(p.shape[1] for p in parts)), np.result_type(*[p.dtype for p in parts]))
    for a in range(0, n, _JOIN_ROWS):
        b = min(a + _JOIN_ROWS, n)
        stretch = out[a:b]
        offset = 0
        for p in parts:
            width = p.shape[1]
            if sparse.issparse(p):
                cells = stretch[:, offset : offset + width]
                cells[...] = 0
                d, ind, counts = _rows_entries(p, a, b)
                cells[np.repeat(np.arange(b - a, dtype=np.intp), counts), ind] = d
            else:
                stretch[:, offset : offset + width] = p[a:b]
            offset += width
    return out


def _canonical_csr(block):
    """A sparse block as CSR without repeated entries (summed in a copy, never in the caller's matrix)."""
    block = block.tocsr()
    if not block.has_canonical_format:
        block = block.copy()
        block.sum_duplicates()
    return block


class WeightedColumnTransformer(TransformerMixin, BaseEstimator):
    """Apply one transformer per group of columns and join their outputs side by side.

    Parameters
    ----------
    transformers : list of (name, transformer, columns)
        ``columns`` are positions, a boolean mask, or (for a data frame) labels. A transformer may be "drop" or
        "passthrough". A transformer with no column is kept, unfitted, and adds no output column.
    remainder : "passthrough" or "drop", default "drop"
        What happens to the columns that no transformer claims; passed-through columns come last, in their order.
    sparse_threshold : float, default 0.3
        When some block is sparse and the density of the joined output is below this value, the output is a CSR
        matrix; otherwise it is dense.
    apply_sample_weight : list of str or None, default None
        The names of the transformers whose ``fit``/``fit_transform`` receive ``sample_weight``; None gives it to
        none.

    Attributes
    ----------
    transformers_ : list of tuple
        (name, fitted transformer, column positions) per transformer; "remainder" last when columns pass through.
    named_transformers_ : sklearn.utils.Bunch
        The fitted transformers by name.
    output_indices_ : dict
        Name to the slice of the output columns its block fills.
    n_features_in_ : int
        Number of features seen at fit.
    """

    def __init__(self, transformers, *, remainder="drop", sparse_threshold=0.3, apply_sample_weight=None):
        self.transformers = transformers
        self.remainder = remainder
        self.sparse_threshold = sparse_threshold
        self.apply_sample_weight = apply_sample_weight

    def _check(self, X):
        if self.remainder not in ("drop", "passthrough"):
            raise ValueError("remainder must be 'drop' or 'passthrough', got %r." % (self.remainder,))
        names = [t[0] for t in self.transformers]
        if len(set(names)) != len(names):
            raise ValueError("Transformer names must be unique, got %r." % (names,))
        if not isinstance(X, pd.DataFrame) and not sparse.issparse(X):
            X = np.asarray(X)
        if X.ndim != 2:
            raise ValueError("Expected a 2-dimensional input, got an array of shape %r." % (X.shape,))
        return X

    def _plan(self, X):
        n_features = X.shape[1]
        plan, claimed = [], set()
        for name, trans, columns in self.transformers:
            pos = _positions(columns, X, n_features)
            claimed.update(pos)
            plan.append((name, trans, pos))
        rest = [j for j in range(n_features) if j not in claimed]
        return plan, rest

    def fit(self, X, y=None, sample_weight=None):
        """Fit every transformer on its columns, weighted where asked.

        Parameters
        ----------
        X : array-like, sparse matrix or DataFrame of shape (n_samples, n_features)
            The input.
        y : array-like of shape (n_samples,), optional
            Handed to every transformer's ``fit_transform``.
        sample_weight : array-like of shape (n_samples,), optional
            Handed to the transformers named in ``apply_sample_weight``.

        Returns
        -------
        WeightedColumnTransformer
            The fitted transformer.
        """
        self.fit_transform(X, y, sample_weight=sample_weight)
        return self

    def fit_transform(self, X, y=None, sample_weight=None):
        """Fit every transformer on its columns, weighted where asked, and return the joined output.

        Parameters
        ----------
        X : array-like, sparse matrix or DataFrame of shape (n_samples, n_features)
            The input.
        y : array-like of shape (n_samples,), optional
            Handed to every transformer's ``fit_transform``.
        sample_weight : array-like of shape (n_samples,), optional
            Handed to the transformers named in ``apply_sample_weight``.

        Returns
        -------
        ndarray or scipy.sparse.csr_matrix of shape (n_samples, n_output_columns)
            The blocks side by side, in the order of ``transformers``, the passed-through remainder last.

        Raises
        ------
        ValueError
            When ``remainder`` is unknown, two transformers share a name or ``X`` is not two-dimensional.
        """
        X = self._check(X)
        plan, rest = self._plan(X)
        weighted = set(self.apply_sample_weight or ())
        fitted, blocks = [], []
        for name, trans, pos in plan:
            if trans == "drop" or not pos:
                fitted.append((name, trans, pos))
                continue
            Xs = _take(X, pos)
            if trans == "passthrough":
                fitted.append((name, trans, pos))
                blocks.append((name, Xs))
                continue
            est = clone(trans)
            kwargs = {"sample_weight": sample_weight} if name in weighted and sample_weight is not None else {}
            blocks.append((name, est.fit_transform(Xs, y, **kwargs)))
            fitted.append((name, est, pos))
        self._record_fitted(X.shape[1], fitted, rest)
        if self._remainder_pos:
            blocks.append(("remainder", _take_passthrough(X, self._remainder_pos)))
        return self._join(blocks, X.shape[0], record=True)

    def _record_fitted(self, n_features, fitted, rest):
        self.n_features_in_ = n_features
        self._remainder_pos = rest if self.remainder == "passthrough" else []
        if self._remainder_pos:
            fitted = fitted + [("remainder", "passthrough", self._remainder_pos)]
        self.transformers_ = fitted
        self.named_transformers_ = Bunch(**{name: trans for name, trans, _ in fitted})

    def record_fitted(self, n_features, fitted, widths):
        """Take the state `fit_transform` would leave from transformers fitted elsewhere.

        For transformers fitted on the columns' codes, say; the caller builds the output, in the order
        `fit_transform` gives it.

        Parameters
        ----------
        n_features : int
            Number of input features.
        fitted : list of tuple
            (name, fitted transformer, column positions) in the order of ``transformers``.
        widths : dict
            Name to the number of output columns of its block ("remainder" for the passed-through columns).

        Returns
        -------
        WeightedColumnTransformer
            The transformer, now fitted.
        """
        claimed = set(j for _, _, pos in fitted for j in pos)
        self._record_fitted(n_features, list(fitted), [j for j in range(n_features) if j not in claimed])
        self._record_indices(widths)
        return self

    def _record_indices(self, widths):
        start, self.output_indices_ = 0, {}
        for name, _, _ in self.transformers_:
            width = widths.get(name, 0)
            self.output_indices_[name] = slice(start, start + width)
            start += width

    def transform(self, X):
        """Transform ``X`` with the fitted transformers and join the blocks as in the fit.

        Parameters
        ----------
        X : array-like, sparse matrix or DataFrame of shape (n_samples, n_features)
            The input, with the features of the fit.

        Returns
        -------
        ndarray or scipy.sparse.csr_matrix of shape (n_samples, n_output_columns)
            The blocks side by side, as in the fit.

        Raises
        ------
        ValueError
            When ``X`` has another number of features than at fit.
        """
        check_is_fitted(self, "transformers_")
        X = self._check(X)
        if X.shape[1] != self.n_features_in_:
            raise ValueError(
                "X has %d features, but WeightedColumnTransformer is expecting %d features as input."
                % (X.shape[1], self.n_features_in_)
            )
        blocks = []
        for name, trans, pos in self.transformers_:
            if trans == "drop" or not pos:
                continue
            Xs = _take(X, pos)
            blocks.append((name, _take_passthrough(X, pos) if trans == "passthrough" else trans.transform(Xs)))
        return self._join(blocks, X.shape[0], record=False)

    def _join(self, blocks, n_rows, record):
        parts = []
        for _, block in blocks:
            if isinstance(block, (pd.DataFrame, pd.Series)):
                block = block.to_numpy()
            if not sparse.issparse(block):
                block = _dense_numeric(block)
                if block.ndim == 1:
                    block = block.reshape(-1, 1)
            parts.append(block)
        if record:
            self._record_indices(dict((name, p.shape[1]) for (name, _), p in zip(blocks, parts)))
        if len(parts) == 1 and parts[0] is blocks[0][1] and not sparse.issparse(parts[0]):
            # never hand back a view of the caller's matrix
            return np.array(parts[0], copy=True)
        return join_blocks(parts, n_rows, self.sparse_threshold)


def join_blocks(parts, n_rows, sparse_threshold):
    """Join blocks of the same rows side by side.

    Parameters
    ----------
    parts : list of ndarray or sparse matrix
        The blocks, each of ``n_rows`` rows.
    n_rows : int
        Number of rows; gives the shape of the result when there is no block.
    sparse_threshold : float
        The result is a CSR matrix when some block is sparse and the share of stored entries of the whole is
        below this value.

    Returns
    -------
    ndarray or scipy.sparse.csr_matrix of shape (n_rows, total width)
        The joined matrix; dense unless the rule above makes it CSR.
    """
    if not parts:
        return np.empty((n_rows, 0))
    if any(sparse.issparse(p) for p in parts):
        total = sum(p.shape[0] * p.shape[1] for p in parts)
        nnz = sum(p.nnz if sparse.issparse(p) else p.size for p in parts)
        if joins_as_csr(total, nnz, sparse_threshold):
            return _hstack_csr(parts)
        if np.result_type(*[p.dtype for p in parts]).kind in "biuf":
            return _hstack_dense(parts)
        parts = [p.toarray() if sparse.issparse(p) else p for p in parts]
    if len(parts) == 1:
        return parts[0]
    return np.hstack(parts)


def joins_as_csr(total, nnz, sparse_threshold):
    """Whether blocks of ``total`` cells, some of them sparse, join into a CSR matrix (else a dense one): when their
    stored entries (every cell of a dense block) are ``nnz``, a share below ``sparse_threshold``."""
    return bool(total) and nnz / total < sparse_threshold


_WRITE_ROWS = 1 << 13  # rows per stretch of the number writer: the stretch of the output stays in cache


def write_numbers(out, offset, columns, fills):
    """Write float64 ``columns`` side by side into ``out[:, offset:]``, a stretch of rows at a time; every non-finite
    cell of a column whose fill is not None takes the fill."""
    n = out.shape[0]
    for a in range(0, n, _WRITE_ROWS):
        b = min(a + _WRITE_ROWS, n)
        for k, (col, fill) in enumerate(zip(columns, fills)):
            cells = out[a:b, offset + k]
            cells[...] = col[a:b]
            if fill is not None:
                cells[~np.isfinite(cells)] = fill
    return out
