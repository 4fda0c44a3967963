"""Index arrays as sets: membership, selection by key, positions in ascending ids, and shifts after deletions.

Every public name is re-exported by ``veltrane.core.array_ops``.
"""

import numpy as np
import pandas as pd

cimport cython
from libc.stdint cimport int64_t

from veltrane.core._array_kernels cimport NOGIL_FROM
from veltrane.core._kernel_ready cimport kernel_ready

cdef extern from "veltrane/keyed_sort.hpp" namespace "veltrane" nogil:
    void sort_by_key(const int64_t* keys, const double* values, Py_ssize_t n, int64_t* keys_out,
                     double* values_out) except +
    Py_ssize_t consecutive_runs(const int64_t* v, Py_ssize_t n)
    void write_consecutive_runs(const int64_t* v, Py_ssize_t n, int64_t* starts, int64_t* lengths)


from veltrane._argcheck import typed
from veltrane.core._arguments import check_same_length


@typed
def argisin(element, test_elements, assume_unique: bool = True, invert: bool = False) -> np.ndarray:
    """Positions of the entries of ``element`` that are (with ``invert``: are not) in ``test_elements``."""
    mask = np.isin(element, test_elements, assume_unique=assume_unique, invert=invert)
    return np.argwhere(mask).ravel()


@typed
def isin_select(*arrays, idxs, test_idxs, return_index: bool = True, **isin_kwargs):
    """Keep the rows of the parallel ``arrays`` whose identifier in ``idxs`` is among ``test_idxs``.

    When ``test_idxs`` holds as many identifiers as ``idxs`` every row is taken to be wanted and the arrays
    are returned as given.  Returns (arrays, selected idxs), or the arrays alone without ``return_index``.
    """
    idxs = np.asarray(idxs)
    test_idxs = np.asarray(test_idxs)
    check_same_length(*arrays, idxs, allow_None=True)
    if test_idxs.shape[0] == idxs.shape[0]:
        selected = arrays
    else:
        if test_idxs.dtype.hasobject or idxs.dtype.hasobject:
            unique_idxs = set(test_idxs)
            active_idxs = [i in unique_idxs for i in idxs]
        else:
            active_idxs = np.isin(idxs, test_idxs, **isin_kwargs)
        selected = [None if arr is None else np.asarray(arr)[active_idxs] for arr in arrays]
        idxs = idxs[active_idxs]
    if return_index:
        return selected, idxs
    return selected


def _as_keys(k):
    """Integer keys as numpy's index type; keys of any other type as they are."""
    return k.astype(np.intp, copy=False) if k.dtype.kind in "ui" else k


@typed
def expand_and_select(*arrays, sel_idxs, orig_idxs=None, sel_in_orig: bool = False):
    """Rows of the parallel ``arrays`` for the keys ``sel_idxs``, in that order.

    ``orig_idxs`` holds the key of every row (distinct non-negative integers); without it ``sel_idxs`` are
    positions.  Wanted keys absent from ``orig_idxs`` are dropped, unless ``sel_in_orig`` promises they are
    all present.  Keys are looked up through a dense position table spanning the key range.

    Raises
    ------
    ValueError
        When no array is given, when the arrays and ``orig_idxs`` differ in length, when ``orig_idxs`` holds a
        negative key, or when ``sel_in_orig`` is set and a wanted key is absent from ``orig_idxs``.
    """
    if len(arrays) == 0:
        raise ValueError("At least one array required as input")
    sel_idxs = np.asarray(sel_idxs)
    if sel_idxs.size == 0:
        return [None if arr is None else np.asarray([], dtype=arr.dtype) for arr in arrays]
    if orig_idxs is None:
        return [None if arr is None else np.asarray(arr[sel_idxs]) for arr in arrays]
    check_same_length(*arrays, orig_idxs, allow_None=True)
    orig_idxs = np.asarray(orig_idxs)
    if orig_idxs.size == 0:
        return [None if arr is None else np.asarray([]) for arr in arrays]
    # keys of unsigned and signed integer types mixed would shift into floats, which cannot index the table
    orig_idxs, sel_idxs = _as_keys(orig_idxs), _as_keys(sel_idxs)
    if not sel_in_orig:
        sel_idxs = sel_idxs[np.isin(sel_idxs, orig_idxs)]
    shift_amount = orig_idxs.min()
    if shift_amount < 0:
        raise ValueError("Keys must be non-negative, found " + str(shift_amount))
    if shift_amount > 0:
        orig_idxs = orig_idxs - shift_amount
        sel_idxs = sel_idxs - shift_amount
    # -1 marks a key that no row carries
    t = np.full(orig_idxs.max() + 1, -1, dtype=np.int_)
    t[orig_idxs] = np.arange(len(orig_idxs))
    if sel_in_orig and sel_idxs.size:
        lo, hi = sel_idxs.min(), sel_idxs.max()
        if lo < 0 or hi >= len(t):
            raise ValueError("Selected keys are missing from `orig_idxs`")
    sorted_idxs = t[sel_idxs]
    if sel_in_orig and sorted_idxs.size and sorted_idxs.min() < 0:
        raise ValueError("Selected keys are missing from `orig_idxs`")
    return [None if arr is None else np.asarray(arr[sorted_idxs]) for arr in arrays]


def _membership(a, b):
    """Mask over ``a`` (in its order, with its duplicates) of the entries found in ``b``."""
    return pd.Series(a).isin(pd.Series(b)).to_numpy()


@typed
def setdiff1d(a, b, assume_unique: bool = False, keep_duplicates: bool = False) -> np.ndarray:
    """Entries of ``a`` not in ``b``: sorted and distinct, or in ``a``'s order with duplicates when asked."""
    a = np.asarray(a)
    b = np.asarray(b)
    if keep_duplicates:
        return a[~_membership(a, b)]
    return np.setdiff1d(a, b, assume_unique=assume_unique)


@typed
def intersect1d(a, b, assume_unique: bool = False, keep_duplicates: bool = False):
    """Entries of ``a`` also in ``b``: sorted and distinct, or in ``a``'s order with duplicates when asked."""
    a = np.asarray(a)
    b = np.asarray(b)
    if keep_duplicates:
        return a[_membership(a, b)]
    return np.intersect1d(a, b, assume_unique=assume_unique)


# ---------------------------------------------------------------------------------------------------------------------
# Index shifting after deletion
# ---------------------------------------------------------------------------------------------------------------------

def _n_below(values, given, inclusive):
    """For each value, how many of the sorted distinct ``given`` lie below it (or at it, when ``inclusive``).

    Every count refers to the values as passed in; NaN values compare with nothing and count zero.
    """
    counts = np.searchsorted(given, values, side="right" if inclusive else "left")
    if values.dtype.kind == "f":
        counts = np.where(np.isnan(values), 0, counts)
    return counts.astype(values.dtype, copy=False)


def reindex_after_delete(idxs: np.ndarray, idxs_deleted: np.ndarray) -> np.ndarray:
    """Shift ``idxs`` in place after the positions ``idxs_deleted`` were removed, and return it.

    Each entry v becomes v minus the number of distinct deleted positions at or below v (a deleted position
    itself moves too).
    """
    deleted = np.unique(idxs_deleted)
    if deleted.size == 0:
        return idxs
    if not isinstance(idxs, np.ndarray):
        raise TypeError("`idxs` must be a numpy array, got " + type(idxs).__name__)
    idxs -= _n_below(idxs, deleted, inclusive=True)
    return idxs


def delete_and_shift(idxs, deleted) -> np.ndarray:
    """Sorted distinct entries of ``idxs`` not in ``deleted``, each moved down past the deleted positions."""
    deleted = np.unique(np.asarray(deleted))
    idxs = np.setdiff1d(np.asarray(idxs), deleted)
    if deleted.size:
        idxs -= _n_below(idxs, deleted, inclusive=False)
    return idxs


def shift_indexes(a, b, down: bool = True) -> np.ndarray:
    """A copy of ``a`` with its entries moved past the positions ``b``.

    With ``down`` true each entry v loses the number of distinct b below v; otherwise it gains the number of
    distinct b at or below v.
    """
    a = np.array(a)
    given = np.unique(b)
    if given.size:
        if down:
            a -= _n_below(a, given, inclusive=False)
        else:
            a += _n_below(a, given, inclusive=True)
    return a


@cython.boundscheck(False)
@cython.wraparound(False)
def ascending_runs(ids):
    """``(starts, lengths)`` of the runs of consecutive values of the integer ids ``ids`` when they ascend strictly
    (each run's first id and its number of ids, int64), else None. Two compiled passes without the interpreter
    lock: one checks the order and counts the runs, one writes them where there are several (consecutive ids,
    a chunk's, are one run)."""
    cdef const int64_t[::1] v = kernel_ready(np.asarray(ids).ravel(), "int64", True)
    cdef Py_ssize_t n = v.shape[0], runs
    cdef const int64_t* p = &v[0] if n else NULL
    with nogil:
        runs = consecutive_runs(p, n)
    if runs < 0:
        return None
    starts, lengths = np.empty(runs, dtype=np.int64), np.empty(runs, dtype=np.int64)
    cdef int64_t[::1] sv = starts
    cdef int64_t[::1] lv = lengths
    if runs == 1:  # one run (a chunk's ids, say): no second pass
        sv[0], lv[0] = v[0], n
    elif n:
        with nogil:
            write_consecutive_runs(p, n, &sv[0], &lv[0])
    return starts, lengths


def strictly_ascending(values):
    """Whether each of ``values`` is above the one before."""
    return len(values) < 2 or bool((values[1:] > values[:-1]).all())


def ascending_unique(values):
    """The distinct ``values``, ascending: as they are where they ascend already, else sorted and each kept once (a
    sort, where `np.unique` hashes integers first, which costs more on the hundred thousand ids a read asks for)."""
    values = np.asarray(values)
    if strictly_ascending(values):
        return values
    values = np.sort(values)
    return values[np.concatenate([[True], values[1:] != values[:-1]])]


def in_sorted(values, ids):
    """Whether each of ``values`` is one of ``ids`` (ascending): a binary search a value, where `np.isin` hashes or
    sorts both arrays together (a node's thousand rows against a change's few hundred ids, or the ids a read asked
    for against the hundred thousand it found)."""
    values = np.asarray(values)
    ids = np.asarray(ids)
    if not len(ids) or not len(values):
        return np.zeros(len(values), bool)
    at = np.searchsorted(ids, values)
    at[at == len(ids)] = 0
    return ids[at] == values


@cython.boundscheck(False)
@cython.wraparound(False)
def ascending_positions(ind, wanted):
    """Positions in the int64 ids ``ind`` of the ids of ``wanted`` that it holds (ascending) when both ascend
    strictly, by one merge pass without the interpreter lock; None when either does not ascend."""
    cdef const int64_t[::1] a = kernel_ready(np.asarray(ind), "int64", True)
    cdef const int64_t[::1] b = kernel_ready(np.asarray(wanted), "int64", True)
    cdef Py_ssize_t n = a.shape[0], m = b.shape[0], i = 0, j = 0, k = 0
    cdef bint ascending = True
    out = np.empty(min(n, m), dtype=np.intp)
    cdef Py_ssize_t[::1] ov = out
    with nogil:
        for i in range(1, n):
            ascending &= a[i] > a[i - 1]
        for j in range(1, m):
            ascending &= b[j] > b[j - 1]
        i = j = 0
        if ascending:
            while i < n and j < m:
                if a[i] < b[j]:
                    i += 1
                elif b[j] < a[i]:
                    j += 1
                else:
                    ov[k] = i
                    k += 1
                    i += 1
                    j += 1
    return out[:k] if ascending else None


def sorted_by_key(keys, values):
    """``(keys[o], values[o])`` with ``o = np.argsort(keys, kind="stable")`` (an int64 and a float64 vector of one
    length), in one call."""
    cdef const int64_t[::1] kv = kernel_ready(np.asarray(keys).ravel(), "int64", True)
    cdef const double[::1] vv = kernel_ready(np.asarray(values).ravel(), "float64", True)
    cdef Py_ssize_t n = kv.shape[0]
    if vv.shape[0] != n:
        raise ValueError(f"keys and values must have one length, found {n} and {vv.shape[0]}")
    keys_out, values_out = np.empty(n, dtype=np.int64), np.empty(n)
    cdef int64_t[::1] ko = keys_out
    cdef double[::1] vo = values_out
    if n >= NOGIL_FROM:
        with nogil:
            sort_by_key(&kv[0], &vv[0], n, &ko[0], &vo[0])
    elif n:
        sort_by_key(&kv[0], &vv[0], n, &ko[0], &vo[0])
    return keys_out, values_out


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
