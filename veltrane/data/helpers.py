"""Small data functions shared by the data layer."""

import numbers

import numpy as np
import pandas as pd

__all__ = ["_get_inf_nan_indexes", "_update_n_represents", "get_feature_slice"]


def _is_inf(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and abs(value) == float("inf")


def _get_inf_nan_indexes(y):
    """Positions of the rows of ``y`` that hold a missing (NaN, None, NaT) or infinite value, as a list of ints."""
    y = np.asarray(y)
    if y.size == 0:
        return []
    kind = y.dtype.kind
    if kind in "iub":
        return []
    if kind in "fc":
        bad = ~np.isfinite(y)
    elif kind in "mM":
        bad = np.isnat(y)
    else:
        bad = np.asarray(pd.isna(y), dtype=bool)
        if kind == "O":  # infinities held as objects; text and other objects never match
            flat = y.ravel()
            bad = bad | np.fromiter((_is_inf(v) for v in flat), dtype=bool, count=flat.size).reshape(y.shape)
    if bad.ndim > 1:
        bad = bad.reshape(bad.shape[0], -1).any(axis=1)
    return np.flatnonzero(bad).tolist()


def _count_key(key):
    """One dict key per target value: numpy scalars become plain values, and every NaN becomes ``np.nan``.

    NaN differs from itself, so NaN keys made from separate array reads would each open a count of their own;
    mapping them all to the one ``np.nan`` object (dicts test identity first) keeps a single NaN count.
    """
    if isinstance(key, np.generic):
        key = key.item()
    if isinstance(key, float) and key != key:
        return np.nan
    return key


def _update_n_represents(n_represents, new_counts, is_classification):
    """Running count of dropped rows plus the counts of one drop.

    Classification: both are mappings from target value to a number of rows (a value missing on one side counts
    as 0); the result is a new dict with NaN keys merged into one. Otherwise both are numbers and the result is
    their sum.
    """
    if not is_classification:
        return (n_represents or 0) + (new_counts or 0)
    result = {}
    for counts in (n_represents or {}, new_counts or {}):
        for key, value in counts.items():
            key = _count_key(key)
            result[key] = result.get(key, 0) + int(value)
    return result


def get_feature_slice(dataset, feature_id):
    """The column of values of feature ``feature_id`` (a position) of a matrix or data frame, one per row."""
    if isinstance(dataset, pd.DataFrame):
        return dataset.iloc[:, feature_id].to_numpy()
    return dataset[:, feature_id]
