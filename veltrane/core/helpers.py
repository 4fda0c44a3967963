"""Row aggregation and key alignment helpers shared by the coreset classes and the data layer."""

import json

import numpy as np
import pandas as pd

from veltrane.core import _factorize

__all__ = ["aggregate_children", "align_arrays_by_key", "label_key_map"]


def aggregate_children(X, w=None):
    """Merge identical rows of ``X``, heaviest first.

    Parameters
    ----------
    X : numpy.ndarray of shape (n, d)
        The rows.
    w : array-like of shape (n,), optional
        The row weights (each row counts 1 without them).

    Returns
    -------
    idxs : numpy.ndarray of int64
        Position of the first occurrence of every distinct row, ordered by descending summed weight
        (ties: earlier first occurrence first).
    weights : numpy.ndarray of float64
        Summed weight of the rows equal to each kept row.
    """
    X = np.asarray(X)
    n = X.shape[0]
    w = np.ones(n) if w is None else np.asarray(w, dtype=np.float64).ravel()
    if w.shape[0] != n:
        raise ValueError(f"w has {w.shape[0]} values for {n} rows")
    if n == 0:
        return np.empty(0, np.int64), np.empty(0, np.float64)
    first, inverse, _ = _factorize.group_rows(X)  # groups of byte-identical rows
    summed = np.bincount(inverse, weights=w, minlength=first.shape[0])
    order = np.lexsort((first, -summed))
    return first[order], summed[order]


def align_arrays_by_key(reference, group):
    """Reorder ``group`` like the keys of ``reference`` (a hash join on the keys).

    Parameters
    ----------
    reference : tuple
        Arrays whose first array holds the reference keys.
    group : tuple
        Arrays whose first array holds the keys of its rows (unique); any array may be None.

    Returns
    -------
    reference : tuple
        The reference arrays at the rows whose keys are present in both, in reference order.
    group : tuple
        The group arrays (keys included) brought into that order; keys of ``group`` absent from the reference are
        dropped. An array given as None stays None.
    """
    ref_keys = np.asarray(reference[0])
    keys = np.asarray(group[0])
    index = pd.Index(keys)
    if not index.is_unique:
        raise ValueError("align_arrays_by_key: the keys of the aligned group must be unique")
    pos = index.get_indexer(ref_keys)
    matched = pos >= 0
    take = pos[matched]
    ref_out = tuple(None if a is None else np.asarray(a)[matched] for a in reference)
    group_out = tuple(None if a is None else np.asarray(a)[take] for a in group)
    return ref_out, group_out


def label_key_map(classes):
    """Map the text forms that non-text labels take as dictionary keys back to the labels.

    A JSON round trip turns every dict key into text: ``-1`` into "-1", ``1e-05`` into "1e-05", ``True`` into
    "true". The map holds each label's ``str`` and JSON spellings (numpy scalars as their Python values); text
    labels need no map and are left out.

    Parameters
    ----------
    classes : array-like, optional
        The labels.

    Returns
    -------
    dict
        Text form to label.
    """
    out = {}
    for label in classes if classes is not None else ():
        if isinstance(label, str):
            continue
        if isinstance(label, np.generic):
            label = label.item()
        out[str(label)] = label
        try:
            out[json.dumps(label)] = label
        except (TypeError, ValueError):
            pass
    return out
