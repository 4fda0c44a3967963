"""Missing and infinite values of `DataAutoProcessor`'s block: rows without a target dropped, the cells scanned,
columns missing too often removed, then rows with a missing cell dropped or the cells filled with weighted
replacement values (the weighted column statistics are the kernels of ``column_stats``).
"""

import numpy as np

from veltrane.core._kernel_ready cimport kernel_ready

from veltrane.core._factorize import unique
from veltrane.data._prep.column_stats import (_TAKE_MOST_COMMON, _fill_masked_kernel, _inf_to_nan_kernel,
                                         _no_missing_cells, _object_column_missing, _scan_missing_kernel,
                                         weighted_column_means_or_none, weighted_column_mode)
from veltrane.data._feature_types import CAT_T
from veltrane.data.helpers import _get_inf_nan_indexes, _update_n_represents
from veltrane.utils import user_warning


_REAL_DTYPES = (np.dtype(np.float32), np.dtype(np.float64))


def _fill_column(Xp, col_mask, i, v, fill, values):
    """Fill the cells of column ``i`` marked in ``col_mask`` with ``v``: now, or, when ``fill`` is given and ``v``
    is a real number, later in the one pass of `_fill_masked_kernel` (``fill[i]`` and ``values[i]`` set)."""
    if fill is not None and isinstance(v, (int, float, np.integer, np.floating)):
        fill[i] = 1
        values[i] = v
    else:
        Xp[col_mask, i] = v


class MissingValues:
    """The missing-value handling of `DataAutoProcessor` (a base of it): it reads and sets the processor's block
    (``X``, ``X_processed``, ``y``, ``weight``, ``ind``, ``props``) and its recorded replacement values."""

    def _update_w_ind_props(self, dropped_indices):
        if self.weight is not None:
            self.weight = np.delete(self.weight, dropped_indices)
        if self.ind is not None:
            self.ind = np.delete(self.ind, dropped_indices)
        if self.props is not None:
            self.props = np.delete(self.props, dropped_indices, axis=0)

    def _update_n_represents_diff(self, dropped_indices):
        if self.is_classification:
            values, counts = unique(np.asarray(self.y)[dropped_indices], return_counts=True)
            count = dict(zip(values, counts))
        else:
            count = len(dropped_indices)
        self.n_represents_diff = _update_n_represents(self.n_represents_diff, count, self.is_classification)

    def _apply_missing_values_y(self):
        dropped = _get_inf_nan_indexes(self.y)
        if not dropped:
            return
        self._update_n_represents_diff(dropped)
        self.y = np.delete(self.y, dropped)
        self.X = np.delete(self.X, dropped, axis=0)
        self._x_owned = True
        self._update_w_ind_props(dropped)
        self.X_processed = self.X

    def _scan_X(self):
        """(missing mask, infinite mask or None) over all cells of ``X``; array cells are missing when None."""
        X = self.X
        n, d = X.shape
        if X.dtype.kind == "f" and X.dtype.itemsize in (4, 8) and X.dtype.isnative:
            missing, _, col_inf = _scan_missing_kernel(kernel_ready(X, X.dtype))
            inf = np.isinf(X) if col_inf.any() else None
            return missing, inf
        if X.dtype.kind in "iubUS":
            return np.zeros((n, d), dtype=bool), None
        if X.dtype.kind == "f":  # float16 or float128
            return np.isnan(X) | np.isinf(X), (np.isinf(X) if np.isinf(X).any() else None)
        arrays = set(self.array_features or ())
        missing = np.zeros((n, d), dtype=bool)
        inf = np.zeros((n, d), dtype=bool)
        for j in range(d):
            col = X[:, j]
            if j in arrays:
                missing[:, j] = np.fromiter((c is None for c in col), dtype=bool, count=n)
            else:
                missing[:, j], inf[:, j] = _object_column_missing(col)
        return missing, (inf if inf.any() else None)

    def _own_X(self):
        """Make ``X`` the processor's own copy before a cell of it changes."""
        if not self._x_owned:
            same = self.X_processed is self.X
            self.X = self.X.copy()
            if same:
                self.X_processed = self.X
            self._x_owned = True

    def _apply_missing_values_X(self):
        # a numeric block without a missing or infinite cell needs no cell-by-cell scan; nor a real matrix whose
        # consumer reads every cell for such values on its own (``finite_unread``)
        unread = (self.finite_unread and isinstance(self.X, np.ndarray) and self.X.ndim == 2
                  and self.X.dtype.kind == "f" and self.X.dtype.itemsize in (4, 8))
        missing_mask, inf_mask = (None, None) if unread or _no_missing_cells(self.X) else self._scan_X()
        if inf_mask is not None:
            user_warning("inf values detected in X, replacing with nan")
            self._own_X()
            if self.X.dtype.kind == "f":
                _inf_to_nan_kernel(self.X)
            else:
                self.X[inf_mask] = np.nan
        if self.calc_replacements:
            self._calc_replacements()
        n_rows, n_cols = self.X.shape
        any_missing = missing_mask is not None and bool(missing_mask.any())
        if self.has_missing_values_params:
            features_to_remove = list(self.missing_values_params.get("removed_features", []))
        elif any_missing:
            shares = missing_mask.sum(axis=0) / n_rows
            arrays = set(self.array_features or ())
            # a column missing everywhere, or whose present cells carry no weight, has no replacement: it goes
            present_weight = np.dot(self._calc_replacement_weights(), ~missing_mask)
            features_to_remove = [j for j in range(n_cols) if j not in arrays
                                  and (shares[j] > self.drop_cols_above or (shares[j] > 0 and present_weight[j] == 0))]
        else:
            features_to_remove = []
        if not any_missing and not features_to_remove:
            self.X_processed = self.X
            return
        if missing_mask is None:
            missing_mask = np.zeros((n_rows, n_cols), dtype=bool)
        # Removing columns or rows makes a new matrix (numpy's delete); only filling in place needs a copy first.
        self.X_processed = self.X
        if features_to_remove:
            self._remove_features(features_to_remove)
            missing_mask = np.delete(missing_mask, features_to_remove, axis=1)
        if self.X_processed.shape[1] == 0:
            raise ValueError("All features have been removed due to missing values.")
        share = missing_mask.sum() / missing_mask.size if missing_mask.size else 0.0
        if share > self.drop_rows_below:
            if self.X_processed is self.X:
                self.X_processed = self.X.copy()
            self.X_processed = self._make_replacements(missing_mask)
        else:
            dropped = np.flatnonzero(missing_mask.any(axis=1))
            if dropped.size:
                self.drop_indices(dropped)
                self.removed_rows = np.concatenate([self.removed_rows, dropped]).astype(int)
        if self.X_processed.shape[0] == 0:
            raise ValueError("All samples have been dropped due to missing values.")
        self.removed_features = features_to_remove
        if not self.has_missing_values_params:
            self.missing_values_params["removed_features"] = list(features_to_remove)

    # -----------------------------------------------------------------------------------------------------------------
    # Replacement values
    # -----------------------------------------------------------------------------------------------------------------

    def _calc_replacement_weights(self, n_rows=None):
        """Row weights (float32) of the weighted statistics: sample weight (or 1) times the class weight."""
        if self.weight is not None:
            w = np.array(self.weight, dtype=np.float32)
        else:
            w = np.ones(self.X_processed.shape[0] if n_rows is None else n_rows, dtype=np.float32)
        if self.class_weights and self._is_y_provided():  # without targets no class weight applies
            y = np.asarray(self.y)
            if y.shape[0] != w.shape[0] and self.removed_rows.size:  # weights built for the kept rows only
                y = np.delete(y, self.removed_rows)
            for label, factor in self.class_weights.items():
                sel = y == label
                w[sel] = w[sel] * factor
        return w

    def _categorical_positions(self):
        """Columns treated as categorical: those listed, and those whose type marks them (detected ones too)."""
        cats = set(self.categorical_features or ())
        cats.update(i for i, t in enumerate(self.feature_types or ()) if isinstance(t, str) and t == CAT_T)
        return cats

    def _replacement_entries(self):
        """The replacement entries; without any given, none for every column (mean, or 0 when categorical)."""
        if self.missing_replacement is None:
            return [None] * self.X_processed.shape[1]
        return self.missing_replacement

    def _original_column(self, i):
        return self._orig_columns[i] if self._orig_columns is not None else i

    def _calc_replacements(self):
        """Record replacement values computed from every row of ``X`` (before any column or row goes)."""
        features = self.missing_values_params["features"]
        arrays = set(self.array_features or ())
        cats = self._categorical_positions()
        entries = self._replacement_entries()
        w = self._calc_replacement_weights()
        # the columns that take their weighted mean, computed together in one pass over X
        wanted = [self._original_column(i) for i, e in enumerate(entries) if e is None and i not in arrays
                  and i not in cats]
        means = dict(zip(wanted, weighted_column_means_or_none(self.X, wanted, w)))
        for i, e in enumerate(entries):
            if i in arrays:
                continue
            j = self._original_column(i)
            if i in cats:
                if isinstance(e, str) and e == _TAKE_MOST_COMMON:
                    features[j] = weighted_column_mode(self.X[:, j], w)
                elif e is not None:
                    features[j] = e
            elif e is None and means[j] is not None:
                # a column without a weighted present cell gets none: the column rule drops it
                features[j] = means[j]

    def _make_replacements(self, missing_mask):
        """Fill the missing cells of ``X_processed``; returns ``X_processed``.

        Each column's value is decided in column order; in a real matrix the numeric values are then written in
        one pass over it without the interpreter lock (`_fill_masked_kernel`), other cells column by column."""
        Xp = self.X_processed
        d = Xp.shape[1]
        in_pass = isinstance(Xp, np.ndarray) and Xp.dtype in _REAL_DTYPES and Xp.flags.writeable
        fill = np.zeros(d, dtype=np.uint8)
        values = np.zeros(d, dtype=np.float64)
        features = self.missing_values_params["features"]
        arrays = set(self.array_features or ())
        cats = self._categorical_positions()
        entries = self._replacement_entries()
        has_missing = missing_mask.any(axis=0)
        # the weighted means still to find, of every column at once (one pass over the matrix; filling a column
        # never changes another's mean)
        wanted = [i for i, e in enumerate(entries) if has_missing[i] and e is None and i not in cats
                  and i not in arrays and not (self.has_missing_values_params and self._original_column(i) in features)]
        means = dict(zip(wanted, weighted_column_means_or_none(Xp, wanted, self._calc_replacement_weights())
                         if wanted else []))
        for i, e in enumerate(entries):
            if not has_missing[i]:
                continue
            col_mask = missing_mask[:, i]
            j = self._original_column(i)
            if i in cats:
                if isinstance(e, str) and e == _TAKE_MOST_COMMON:
                    if self.has_missing_values_params:
                        v = features[j]
                    else:
                        v = weighted_column_mode(Xp[:, i], self._calc_replacement_weights())
                        features[j] = v
                else:
                    v = 0 if e is None else e
                _fill_column(Xp, col_mask, i, v, fill if in_pass else None, values)
            elif i in arrays:
                self._own_X()
                for r in np.flatnonzero(col_mask):
                    Xp[r, i] = np.array([], dtype=np.int32)
                    self.X[r, j] = np.array([], dtype=np.int32)
            else:
                if e is not None:
                    if not isinstance(e, (int, float)):
                        raise ValueError("Replacement for feature index " + str(j) + " is not numeric.")
                    v = e
                elif self.has_missing_values_params and j in features:
                    v = features[j]
                else:
                    if means[i] is None:
                        raise ZeroDivisionError("Weights sum to zero, can't be normalized")
                    v = means[i]
                    features[j] = v
                _fill_column(Xp, col_mask, i, v, fill if in_pass else None, values)
        if fill.any():
            _fill_masked_kernel(Xp, missing_mask.view(np.uint8), fill, values)
        return Xp
