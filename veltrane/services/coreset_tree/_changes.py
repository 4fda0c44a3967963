"""Changes to the rows of a tree service: cleaning samples and their seen indication, removal, and updates of
targets and features, each checked whole before anything is written.
"""

import numpy as np
import pandas as pd

from veltrane.core.tree._tree import _positions
from veltrane.data.helpers import check_no_dates
from veltrane.services._build.checks import refuse_text_among_numbers
from veltrane.services._build.undo import _restored_on_failure
from veltrane.services._docblocks import fill_doc
from veltrane.services._guard import changes_service, reads_service
from veltrane.services.coreset_tree._encoding import _at
from veltrane.utils import user_warning

# The parameters, result and errors of the cleaning-sample methods.
_CLEANING = """\
Parameters
----------
size : int, optional
    Rows to return overall.
class_size : dict, optional
    Classification: rows per class label; a count, "any" (the label may fill ``size``) or "all" (every row
    of the label).
ignore_indices : array-like, optional
    Row identifiers never returned.
select_from_indices : array-like, optional
    Only these row identifiers may be returned.
select_from_function : callable, optional
    Called with (ids, X, y, props) of the candidates; returns the identifiers that may be returned.
ignore_seen_samples : bool, default True
    Skip rows marked seen.

Returns
-------
dict
    "idx" (row identifiers), "X", "y" and "importance", in the order of importance.

Raises
------
ValueError
    The service was not built yet, or neither ``size`` nor ``class_size`` (classification) is given."""


class _ChangesMixin:
    """Cleaning samples, seen indication, removal and updates of rows."""

    @reads_service
    @fill_doc(cleaning=_CLEANING)
    def get_cleaning_samples(
        self,
        size: int = None,
        class_size: dict = None,
        ignore_indices=None,
        select_from_indices=None,
        select_from_function=None,
        ignore_seen_samples=True,
    ):
        """Return the rows most worth inspecting by hand, highest importance (sensitivity) first.

        The service must be optimized for "cleaning". Rows marked seen (:meth:`set_seen_indication`) are skipped
        unless ``ignore_seen_samples`` is false.

        {cleaning}
        """
        self._requires_tree()
        size, class_size, classes, sample_all = self.validate_cleaning_samples_arguments(
            self.is_classification, size, class_size
        )
        tree = self.trees[0]
        seen_saved = tree.seen
        if not ignore_seen_samples:
            tree.seen = np.empty(0, np.int64)
        try:
            ids, sens, labels = tree.cleaning_candidates(ignore=ignore_indices)
        finally:
            tree.seen = seen_saved
        if "cleaning" not in self.optimized_for and not len(ids):
            user_warning(
                "This service was not built for cleaning: it keeps no cleaning samples (build it with "
                'optimized_for including "cleaning").'
            )
        removed = self.data_manager.get_removed()
        keep = np.ones(len(ids), bool)
        if removed is not None and len(removed):
            keep &= ~np.isin(ids, removed)
        if select_from_indices is not None:
            keep &= np.isin(ids, np.asarray(select_from_indices))
        ids, sens = ids[keep], sens[keep]
        labels = None if labels is None else labels[keep]
        if select_from_function is not None and len(ids):
            rows = self.data_manager.get_by_index(ids, with_props=True)
            chosen = np.asarray(select_from_function(rows.ind, rows.X, rows.y, rows.props))
            mask = np.isin(ids, chosen)
            ids, sens = ids[mask], sens[mask]
            labels = None if labels is None else labels[mask]
        picked = self._pick_cleaning(ids, labels, size, class_size, classes, sample_all)
        ids, sens = ids[picked], sens[picked]
        rows = self.data_manager.get_by_index(ids, with_props=True) if len(ids) else None
        if rows is None:
            return {"idx": ids, "X": None, "y": None, "importance": sens}
        pos = _positions(np.asarray(rows.ind), ids)
        return {"idx": ids, "X": _at(rows.X, pos), "y": _at(rows.y, pos), "importance": sens}

    @staticmethod
    def _pick_cleaning(ids, labels, size, class_size, classes, sample_all):
        """Positions (highest importance first) of the rows a cleaning request takes."""
        if labels is None or not (class_size or classes or sample_all):
            return np.arange(min(len(ids), size if size is not None else len(ids)))
        chosen = []
        in_all = np.isin(labels, list(sample_all or []))
        chosen.append(np.flatnonzero(in_all))
        for label, count in (class_size or {}).items():
            chosen.append(np.flatnonzero((labels == label) & ~in_all)[: int(count)])
        if size:
            pool = ~in_all & ~np.isin(labels, list(class_size or {}))
            if classes:
                pool &= np.isin(labels, list(classes))
            chosen.append(np.flatnonzero(pool)[:size])
        return np.sort(np.unique(np.concatenate(chosen))) if chosen else np.empty(0, np.intp)

    @fill_doc(cleaning=_CLEANING)
    def get_important_samples(
        self,
        size: int = None,
        class_size: dict = None,
        ignore_indices=None,
        select_from_indices=None,
        select_from_function=None,
        ignore_seen_samples=True,
    ):
        """Return the rows most worth inspecting by hand: an alias of :meth:`get_cleaning_samples`.

        {cleaning}
        """
        return self.get_cleaning_samples(
            size=size,
            class_size=class_size,
            ignore_indices=ignore_indices,
            select_from_indices=select_from_indices,
            select_from_function=select_from_function,
            ignore_seen_samples=ignore_seen_samples,
        )

    @reads_service  # the marks live in the service's memory: a forked child changes its own copy
    def set_seen_indication(self, seen_flag: bool = True, indices=None):
        """Mark rows as inspected, so cleaning skips them, or clear the mark.

        Parameters
        ----------
        seen_flag : bool, default True
            True marks the rows, False clears their mark.
        indices : array-like, optional
            Row identifiers; default: every current cleaning candidate (when marking) or every marked row (when
            clearing).

        Raises
        ------
        ValueError
            The service was not built yet.
        """
        self._requires_tree()
        for tree in self.trees:
            if indices is None:
                cand, _, _ = tree.cleaning_candidates()
                ids = cand if seen_flag else tree.seen
            else:
                ids = np.asarray(indices)
            if seen_flag:
                tree.seen = np.union1d(tree.seen, ids).astype(np.int64, copy=False)
            else:
                tree.seen = np.setdiff1d(tree.seen, ids).astype(np.int64, copy=False)

    # ------------------------------------------------------------------ changes
    @changes_service
    def remove_samples(self, indices, force_resample_all=None, force_sensitivity_recalc=None, force_do_nothing=False):
        """Remove rows from the service and its trees.

        The data manager marks them removed and only the nodes holding them, and their ancestors, are built again;
        the counts of the tree follow.

        Parameters
        ----------
        indices : array-like of int
            Row identifiers, each once, each a row of the service.
        force_resample_all, force_sensitivity_recalc : optional
            Accepted for compatibility; the affected nodes are always sampled again.
        force_do_nothing : bool, default False
            Only mark the rows removed; the tree stays as it is.

        Raises
        ------
        ValueError
            The service was not built yet, or an identifier names no row of it (nothing is changed then).
        TypeError
            The identifiers are not integers.
        """
        ids, _, _ = self._checked_change(indices)
        if not len(ids):
            return
        with _restored_on_failure(service=self):
            self.data_manager.remove(ids)
            if force_do_nothing:
                return
            for tree in self.trees:
                tree.remove_rows(ids)

    def _checked_change(self, indices, X=None, y=None):
        """The identifiers and new values of a change, every one checked before anything is written (a refused
        call changes nothing): integer identifiers, each once, each a row of the service; one value row per
        identifier; targets without missing values; feature rows as wide as the service's rows."""
        self._requires_tree()
        ids = np.asarray(indices)
        if ids.ndim == 0:
            ids = ids.reshape(1)
        if ids.size == 0:  # an empty list is of floats to numpy
            ids = np.empty(0, np.int64)
        if ids.ndim != 1 or ids.dtype.kind not in "iu":
            raise TypeError(
                "indices must be a one-dimensional sequence of integer row identifiers, got %s of %s"
                % (ids.dtype, ids.shape)
            )
        distinct, times = np.unique(ids, return_counts=True)
        repeated = distinct[times > 1]
        if len(repeated):
            raise ValueError("indices name rows more than once: %s" % repeated[:5].tolist())
        if y is not None:
            # missing targets are found in the cells as given: numpy makes NaN among texts the text 'nan'
            given = y if isinstance(y, (np.ndarray, pd.Series)) else np.asarray(y, dtype=object)
            y = np.asarray(y)
            if y.ndim == 2 and y.shape[1] == 1:
                y = y.ravel()
            if y.ndim != 1:
                raise ValueError("y must be one-dimensional (one target per identifier), got shape %s" % (y.shape,))
        if X is not None:
            X = _feature_rows(X)
            n_features = len(self.data_manager.features_cols) or self.trees[0].n_features
            if X.ndim != 2 or (n_features and X.shape[1] != n_features):
                raise ValueError(
                    "X must hold one row of %s features per identifier, got shape %s" % (n_features, X.shape)
                )
        for name, values in (("X", X), ("y", y)):
            if values is not None and len(values) != len(ids):
                raise ValueError("%s holds %d rows for %d identifiers" % (name, len(values), len(ids)))
        missing = np.flatnonzero(np.ravel(pd.isna(given))) if y is not None else ()
        if len(missing):
            raise ValueError(
                "y holds missing targets for rows %s; remove_samples takes rows out" % ids[missing[:5]].tolist()
            )
        if X is not None:
            self._check_feature_values(X)
        unknown = self.trees[0].unknown_ids(ids)
        if len(unknown):
            raise ValueError(
                "indices name no row of this service: %s%s (never given, removed, or left out by "
                "pre-processing)" % (unknown[:5].tolist(), " ..." if len(unknown) > 5 else "")
            )
        return ids, X, y

    def _check_feature_values(self, X):
        """Refuse new feature values that a build refuses, naming the column: dates, text in a column of numbers,
        and numbers beyond the float type the service keeps a column in."""
        dm = self.data_manager
        names = dm.features_cols
        columns = (dm.dataset_schema.columns or [])[1 : 1 + X.shape[1]]
        dtypes = [_numpy_dtype(c.dtype) for c in columns]
        if self._numeric_coreset:
            check_no_dates(X, names)
            numbers = {j for j, d in enumerate(dtypes) if d is not None and d.kind in "fiub"}
            refuse_text_among_numbers(dm, X, numbers=numbers)
        for j, dtype in enumerate(dtypes):
            if dtype is None or dtype.kind != "f" or dtype.itemsize >= 8:
                continue
            values = pd.to_numeric(pd.Series(X[:, j]), errors="coerce").to_numpy(dtype=np.float64)
            beyond = np.flatnonzero(np.isfinite(values) & (np.abs(values) > np.finfo(dtype).max))
            if len(beyond):
                value, largest = float(values[beyond[0]]), float(np.finfo(dtype).max)
                raise ValueError(
                    f"Column {names[j]!r} is kept as {dtype.name}, which cannot hold {value!r} (its "
                    f"largest value is {largest:.4g}): scale the column down, or build the service from "
                    f"float64 data"
                )

    def _update(self, indices, X=None, y=None, checked=None):
        """Give rows ``indices`` the features ``X`` and/or targets ``y``; ``checked``: what `_checked_change` gave
        for them, where the caller checked them already."""
        ids, X, y = self._checked_change(indices, X=X, y=y) if checked is None else checked
        if not len(ids):
            return
        with _restored_on_failure(service=self):
            self.data_manager.replace(ids, X=X, y=y)
            for tree in self.trees:
                tree.update_rows(ids, X, y)

    @changes_service
    def update_targets(self, indices, y):
        """Give rows new targets.

        The nodes holding them, and their ancestors, are built again and the counts of every leaf follow the new
        labels. The arrays given stay as they are.

        Parameters
        ----------
        indices : array-like of int
            Row identifiers, each once, each a row of the service.
        y : array-like
            One new target per identifier, none missing.

        Raises
        ------
        ValueError
            The service was not built yet, or an argument is refused (nothing is changed then).
        TypeError
            The identifiers are not integers, or a target is of another type than the service's labels.
        """
        ids, _, checked = change = self._checked_change(indices, y=y)
        self.data_manager.check_targets(checked)
        if self.is_classification and len(ids):
            self._check_new_classes(ids, checked)
        self._update(indices, checked=change)

    def _check_new_classes(self, ids, y):
        """A class that no row has yet, taken by rows ``ids`` with labels ``y``: refused when the classes would then
        be more than a declared ``n_classes``, else taken with a warning that names it."""
        counts = self.trees[0].n_represents()
        if not isinstance(counts, dict):
            return
        counts = dict(counts)
        old = self.data_manager.get_by_index(ids).y
        for label in [] if old is None else np.asarray(old).tolist():
            if label in counts:
                counts[label] -= 1
        known = {k for k, v in counts.items() if v > 0}
        new = []
        for label in pd.unique(np.asarray(y, dtype=object)).tolist():
            label = label.item() if isinstance(label, np.generic) else label
            if label not in counts and label not in new:
                new.append(label)
        if not new:
            return
        n_after = len(known | set(np.asarray(y, dtype=object).tolist()))
        if self.n_classes is not None and n_after > self.n_classes:
            raise ValueError(
                "y holds the new class%s %s: with it the service would have %d classes, more than "
                "n_classes=%d. Give labels of the classes the service has (%s)"
                % (
                    "es" if len(new) > 1 else "",
                    ", ".join(map(repr, new)),
                    n_after,
                    self.n_classes,
                    ", ".join(map(repr, sorted(known, key=str))),
                )
            )
        user_warning(
            "update_targets adds the new class%s %s to the service's classes (%s)"
            % ("es" if len(new) > 1 else "", ", ".join(map(repr, new)), ", ".join(map(repr, sorted(known, key=str))))
        )

    @changes_service
    def update_features(self, indices, X):
        """Give rows new feature values.

        The nodes holding them, and their ancestors, are built again. The arrays given stay as they are.

        Parameters
        ----------
        indices : array-like of int
            Row identifiers, each once, each a row of the service.
        X : array-like
            One new row of features per identifier.

        Raises
        ------
        ValueError
            The service was not built yet, or an argument is refused (nothing is changed then).
        TypeError
            The identifiers are not integers.
        """
        self._update(indices, X=X)


def _feature_rows(X):
    """New feature rows as an array: a sparse matrix made dense; rows given as lists keep each cell's own type (numpy
    would turn every number beside a text into text), and a matrix of texts is a matrix of objects."""
    if hasattr(X, "toarray"):
        return X.toarray()
    if isinstance(X, np.ndarray):
        return X.astype(object) if X.dtype.kind in "US" else X
    if isinstance(X, pd.DataFrame):
        return X.to_numpy()
    X = np.array(X, dtype=object)
    if (
        X.ndim == 2
        and X.size
        and pd.api.types.infer_dtype(X.ravel(), skipna=True) in ("floating", "integer", "mixed-integer-float")
    ):
        missing = pd.isna(X)  # None, NaN or pd.NA: a missing number
        if missing.any():
            X = X.copy()
            X[missing] = np.nan
        return X.astype(np.float64)
    return X


def _numpy_dtype(name):
    """The numpy dtype of a stored column's dtype name (None for a name numpy does not know, as "category")."""
    try:
        return np.dtype(name)
    except (TypeError, ValueError):
        return None
