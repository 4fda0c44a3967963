"""Residual shares pooled over the rows of a rare category.

A model with a coefficient for every category fits a category that has a single row in the sample to that row's
residual. A sampler that draws rows by their residual then gives such categories extreme coefficients, where a
uniform draw gives them a typical row's. The post-step here takes the residual part of a row's sensitivity from the
mean of its category's rows where the category is rare, so that which of its rows is drawn no longer follows their
residuals; rows of common categories keep their own. The categories are those of the rows' text columns where the
caller hands their codes (an encoding that merges a column's rarer values into one column hides them), else the
indicator columns of the encoded rows.
"""

import numpy as np
from scipy import sparse

__all__ = ["pooled_by_rare_category"]

_HEAD_ROWS = 1024


def _indicator_columns(X):
    """(CSR matrix of ``X``'s indicator columns, their positions in ``X``): the columns whose nonzero values are all
    one and that are not one on every row (the constant); None when there are none."""
    if sparse.issparse(X):
        M = X.tocsc()
        nnz = np.diff(M.indptr)
        ones = np.add.reduceat(M.data == 1, M.indptr[:-1]) if M.data.size else np.zeros(M.shape[1], np.int64)
        ones = np.where(nnz > 0, ones, 0)
        keep = np.flatnonzero((nnz > 0) & (ones == nnz) & (nnz < X.shape[0]))
    else:
        X = np.asarray(X)
        # a column with a value other than 0 and 1 among the first rows is no indicator: only the others are read
        head = X[:_HEAD_ROWS]
        maybe = np.flatnonzero(((head == 0) | (head == 1)).all(axis=0))
        if not maybe.size:
            return None
        cells = X[:, maybe]
        nnz = np.count_nonzero(cells, axis=0)
        ones = np.count_nonzero(cells == 1, axis=0)
        keep = maybe[(nnz > 0) & (ones == nnz) & (nnz < X.shape[0])]
    if not keep.size:
        return None
    if sparse.issparse(X):
        return sparse.csr_matrix(M[:, keep]), keep
    return sparse.csr_matrix(X[:, keep] != 0, dtype=np.float64), keep


def _coded_columns(categories, n):
    """CSR matrix of ``n`` rows with a column for every category of every column of codes in ``categories`` (one
    integer code a row, negative: no category); None when no row has one."""
    rows, cols, width = [], [], 0
    for codes in categories:
        codes = np.asarray(codes).ravel()
        if codes.shape[0] != n:
            raise ValueError(f"{codes.shape[0]} category codes for {n} rows")
        seen = np.flatnonzero(codes >= 0)
        if not seen.size:
            continue
        rows.append(seen)
        cols.append(codes[seen].astype(np.int64) + width)
        width += int(codes[seen].max()) + 1
    if not rows:
        return None
    rows, cols = np.concatenate(rows), np.concatenate(cols)
    return sparse.csr_matrix((np.ones(rows.size), (rows, cols)), shape=(n, width))


def pooled_by_rare_category(scores, last, X, w=None, rare=0.004, categories=None):
    """(``scores``, ``last``) with each residual share ``last`` (w_i e_i^2 / sum(w e^2)) of a row in a rare category
    replaced by its weight's part of the shares of that category's rows, and ``scores`` moved by the same amount (they
    hold the share).

    A category is an indicator column of ``X`` (values 0 and 1); it is rare when its rows' weight is at most ``rare``
    of all rows' weight. A row in several rare categories pools over the rarest of them. The shares keep their sum
    within each pooled category, so the residual part of the sensitivities keeps its total. As they are when ``X``
    has no rare category or ``rare`` is None. ``categories``: the codes of the rows' text columns (a sequence of
    integer arrays, one code a row, negative for none), whose every value is then a category in place of ``X``'s
    indicator columns.
    """
    last = np.asarray(last, dtype=np.float64).ravel()
    n = last.shape[0]
    if rare is None or not n:
        return scores, last
    if categories is not None:
        C = _coded_columns(categories, n)
    else:
        found = _indicator_columns(X)
        C = None if found is None else found[0]
    if C is None:
        return scores, last
    w = np.ones(n) if w is None else np.asarray(w, dtype=np.float64).ravel()
    counts = np.asarray(C.T @ w).ravel()
    rare_cols = counts <= rare * w.sum()
    if not rare_cols.any():
        return scores, last
    # every row's rarest rare category: its entries ordered by row, then by the category's weight
    C = C[:, rare_cols].tocoo()
    counts = counts[rare_cols]
    order = np.lexsort((counts[C.col], C.row))
    rows, cols = C.row[order], C.col[order]
    first = np.ones(rows.size, dtype=bool)
    first[1:] = rows[1:] != rows[:-1]
    rows, cols = rows[first], cols[first]
    # each category's shares and weight, summed over the rows that pool in it
    share = np.bincount(cols, weights=last[rows], minlength=counts.size)
    weight = np.bincount(cols, weights=w[rows], minlength=counts.size)
    pooled = last.copy()
    pooled[rows] = w[rows] * share[cols] / weight[cols]
    return np.asarray(scores, dtype=np.float64) + (pooled - last), pooled
