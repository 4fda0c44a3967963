"""Rare categories of the rows, and a draw that takes each one's rows together.

A model with a coefficient for every category fits a category that has a single row in the sample to that row's
residual, and where the sample holds about as many categories as rows it passes through every row. The draw here
takes the rows of a rare category together, so that a category in the sample holds several of its rows or none.
The categories are those of the rows' text columns where the caller hands their codes (an encoding that merges a
column's rarer values into one column hides them), else the indicator columns of the encoded rows.
"""

import numpy as np
from scipy import sparse

from veltrane.core import _sampling

__all__ = ["rare_category_groups", "draw_with_rare_groups"]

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


class _Coded:
    """The categories of ``n`` rows given by columns of codes: for each column of codes, (the rows that have a code,
    ascending; their categories, numbered across the columns from the first one's), and ``width``, the number of
    categories (every code from zero to a column's largest)."""

    def __init__(self, categories, n):
        self.n, self.columns, self.width = n, [], 0
        for codes in categories:
            codes = np.asarray(codes).ravel()
            if codes.shape[0] != n:
                raise ValueError(f"{codes.shape[0]} category codes for {n} rows")
            seen = np.flatnonzero(codes >= 0)
            if not seen.size:
                continue
            cols = codes[seen].astype(np.int64)
            self.columns.append((seen, cols + self.width))
            self.width += int(cols.max()) + 1


def _category_matrix(X, categories):
    """The rows' categories (see :func:`rare_category_groups`): a ``_Coded`` where ``categories`` are given, else a
    CSR matrix of a column for each indicator column of ``X``; None when no row has one."""
    if categories is not None:
        coded = _Coded(categories, X.shape[0])
        return coded if coded.columns else None
    found = _indicator_columns(X)
    return None if found is None else found[0]


def _rarest_groups(C, w, rare):
    """Every row's rarest category among those of ``C`` (as ``_category_matrix`` gives them) whose rows' weight
    (``w``, None: unit weights) is at most ``rare`` of all rows' weight, as :func:`rare_category_groups` gives them:
    the rare categories numbered in their order, a tie between a row's categories going to the first."""
    n = C.n if isinstance(C, _Coded) else C.shape[0]
    w = np.ones(n) if w is None else np.asarray(w, dtype=np.float64).ravel()
    if isinstance(C, _Coded):
        counts = np.zeros(C.width)
        for rows, cols in C.columns:  # each category's weight summed over its rows in their order
            counts += np.bincount(cols, weights=w[rows], minlength=C.width)
    else:
        counts = np.asarray(C.T @ w).ravel()
    rare_cols = counts <= rare * w.sum()
    if not rare_cols.any():
        return None
    if isinstance(C, _Coded):
        number = np.cumsum(rare_cols) - 1
        groups = np.full(n, -1, dtype=np.int64)
        least = np.full(n, np.inf)
        for rows, cols in C.columns:  # a row's first column of codes first: a later one takes it where rarer
            keep = rare_cols[cols]
            rows, cols = rows[keep], cols[keep]
            c = counts[cols]
            rarer = (groups[rows] < 0) | (c < least[rows])
            rows, cols = rows[rarer], cols[rarer]
            groups[rows], least[rows] = number[cols], c[rarer]
        return groups
    # every row's rarest rare category: its entries ordered by row, then by the category's weight
    C = C[:, rare_cols].tocoo()
    counts = counts[rare_cols]
    order = np.lexsort((counts[C.col], C.row))
    rows, cols = C.row[order], C.col[order]
    first = np.ones(rows.size, dtype=bool)
    first[1:] = rows[1:] != rows[:-1]
    groups = np.full(n, -1, dtype=np.int64)
    groups[rows[first]] = cols[first]
    return groups


def rare_category_groups(X, w=None, rare=0.004, categories=None):
    """Every row's rare category, as an int64 code a row (-1: in none): a category is an indicator column of ``X``
    (values 0 and 1), or a value of a column of ``categories`` (the codes of the rows' text columns, a sequence of
    integer arrays, one code a row, negative for none) where given; it is rare when its rows' weight (``w``, None:
    unit weights) is at most ``rare`` of all rows' weight. A row in several rare categories is in the rarest of them.
    None when no row is in a rare category or ``rare`` is None."""
    if rare is None or not X.shape[0]:
        return None
    C = _category_matrix(X, categories)
    return None if C is None else _rarest_groups(C, w, rare)


def draw_with_rare_groups(s, w, groups, m, share, rng, rescale=False, rows_per_group=2, least_share=0.2):
    """``m`` distinct rows drawn by the sensitivities ``s`` (with a uniform ``share`` of the weights ``w`` mixed in,
    None: unit weights), where the rows of a rare category (``groups``, one code a row as
    :func:`rare_category_groups` gives them, -1: none) are drawn together: (rows ascending, weights); None when no
    category is drawn so (the caller's own draw then runs): where no category has two rows, or where the rare
    categories a plain draw would be expected to hold (the sum over them of min(1, P), P below) number fewer than
    ``least_share`` of ``m``. Only then does a model with a coefficient for each category come near to passing
    through every row of the sample, and a category held by one row get that row's residual for its coefficient;
    with fewer, a category drawn with one row costs such a model less than one drawn with none, which drawing the
    rows together makes more frequent.

    Each row has the inclusion probability ``pi`` of a plain draw of ``m`` distinct rows
    (:func:`~veltrane.core._sampling.inclusion_probabilities` of the mixed scores). A category of k >= 2 rows whose
    ``pi`` add up to P is drawn as a unit of r = min(k, max(``rows_per_group``, ceil(P))) rows: in with probability
    P / r (systematic sampling of the units in a random order), and then holding r of its rows drawn by their ``pi``
    (pivotal sampling within it, each row in with probability r pi_i / P where that stays below 1). A row's chance
    to be in stays its ``pi`` (where no row of the category reaches that cap), and its weight is ``w`` over the
    product of the two, so every row's expected weight is its own. The category is then in the sample with r of its
    rows or none, never with one row that a model with a coefficient for the category would be fitted to alone. The
    other rows make up the rest of the ``m`` by the plain draw among them; ``rescale`` scales the categories' rows
    and the others' each to the weight of the rows they stand for (all of them to the total where no category was
    drawn).
    """
    s = np.asarray(s, dtype=np.float64).ravel()
    n = s.shape[0]
    groups = np.asarray(groups, dtype=np.int64).ravel()
    if groups.shape[0] != n:
        raise ValueError(f"{groups.shape[0]} rare categories for {n} sensitivities")
    if not 0 < m < n:
        return None
    from veltrane.core.coreset._base import with_uniform_share

    scores = with_uniform_share(s, w, share)
    pi = _sampling.inclusion_probabilities(scores, m)
    member = np.flatnonzero(groups >= 0)
    if not member.size:
        return None
    code = groups[member]
    P = np.bincount(code, weights=pi[member])
    size = np.bincount(code)
    if np.minimum(P, 1.0).sum() < least_share * m:
        return None
    # a category expected in the sample with more rows than the least is drawn with as many as its expected count,
    # rounded up
    take = np.minimum(size, np.maximum(rows_per_group, np.ceil(P))).astype(np.int64)
    unit = size >= 2
    if not unit.any():
        return None
    in_unit = unit[code]
    rows_u, code_u = member[in_unit], code[in_unit]
    # the units by systematic sampling in a random order: each in with its probability q exactly, and as many of
    # them as q adds up to, rounded down or up, so that the rows they hold vary little from draw to draw
    units = np.flatnonzero(unit)
    units = units[rng.permutation(units.size)]
    q = P[units] / take[units]
    ends = np.cumsum(q)
    points = rng.random() + np.arange(int(np.ceil(ends[-1])) if ends.size else 0)
    drawn_units = units[np.searchsorted(ends, points[points < ends[-1]], side="right")]
    q_of = np.zeros(P.size)
    q_of[units] = q
    w_full = np.ones(n) if w is None else np.asarray(w, dtype=np.float64).ravel()
    if drawn_units.size:
        chosen = np.zeros(P.size, dtype=bool)
        chosen[drawn_units] = True
        keep = chosen[code_u]
        r, c = rows_u[keep], code_u[keep]
        order = np.lexsort((r, c))  # by unit, rows ascending within it
        r, c = r[order], c[order]
        bounds = np.flatnonzero(np.r_[True, c[1:] != c[:-1], True])
        sizes = take[c[bounds[:-1]]]
        g_rows, g_dw, _ = _sampling.draw_groups(pi, None, r, bounds, sizes, 0.0, rng)
        g_w = w_full[g_rows] * g_dw / q_of[groups[g_rows]]
    else:
        g_rows, g_w = np.empty(0, np.int64), np.empty(0)
    rest = np.ones(n, dtype=bool)
    rest[rows_u] = False
    rest = np.flatnonzero(rest)
    m_rest = m - g_rows.size
    if m_rest >= rest.size:
        r_rows, r_w = rest, w_full[rest]
    elif m_rest <= 0:
        r_rows, r_w = np.empty(0, np.int64), np.empty(0)
    else:
        r_rows, r_w, _ = _sampling.draw_distinct(scores, w, rest, m_rest, 0.0, rng, "rescale" if rescale else None)
    if rescale:
        if g_rows.size and g_w.sum() > 0:
            g_w = g_w * (w_full[rows_u].sum() / g_w.sum())
        elif r_w.sum() > 0:
            r_w = r_w * (w_full.sum() / r_w.sum())
    rows = np.concatenate([g_rows, r_rows]).astype(np.int64)
    weights = np.concatenate([g_w, r_w])
    order = np.argsort(rows, kind="stable")
    return rows[order], weights[order]
