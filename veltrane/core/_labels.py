"""Labels coded as class indices: the distinct labels of a label array in ascending order and each row's class, as
the coresets that group rows by class and the tree's packed labels code them."""

import numpy as np

from veltrane.core._factorize import _small_range_codes, int_extremes, unique

# Integer labels whose values span at most this many numbers are counted into a table instead of hashed.
_LABEL_SPAN = 1 << 16


def _label_codes(y, counted=False):
    """``(classes, codes)`` of the one-dimensional label array ``y``: its distinct values in ascending order and the
    class index of every row; with ``counted``, ``(classes, codes, counts)``, the number of rows of every class
    beside them.

    Integer (and boolean) labels over a short range take one counting pass: each value's count lands in a table
    indexed by the value, the values present are the classes, and the table turns every label into its code. Any
    other labels are factorised through a hash table.
    """
    if y.dtype.kind in "iub" and y.size:
        values = y.view(np.uint8) if y.dtype.kind == "b" else y
        if values.dtype == np.int64 and values.ndim == 1:  # both extremes in one compiled pass
            lo, hi = int_extremes(values)
        else:
            lo, hi = int(values.min()), int(values.max())
        if hi - lo < _LABEL_SPAN and hi <= np.iinfo(np.intp).max:
            if values.dtype == np.int64 and hi > lo:  # the common labels: counted and coded by one compiled loop
                present, codes, counts = _small_range_codes(values, lo, hi)
                classes = (present + lo).astype(y.dtype)
                return (classes, codes, counts) if counted else (classes, codes)
            if hi - lo <= 1:  # the least and the greatest label are all the classes: the offsets are the codes
                classes, codes = np.arange(lo, hi + 1).astype(y.dtype), np.subtract(values, lo, dtype=np.intp)
            else:
                shifted = values.astype(np.intp)
                if lo:
                    shifted -= lo
                present = np.flatnonzero(np.bincount(shifted, minlength=hi - lo + 1))
                if present.shape[0] == hi - lo + 1:  # every value of the range present: the shifted labels are codes
                    classes, codes = (present + lo).astype(y.dtype), shifted
                else:
                    table = np.zeros(hi - lo + 1, dtype=np.intp)
                    table[present] = np.arange(present.shape[0])
                    classes, codes = (present + lo).astype(y.dtype), table[shifted]
            return (classes, codes, np.bincount(codes, minlength=len(classes))) if counted else (classes, codes)
    classes, codes = unique(y, return_inverse=True)
    return (classes, codes, np.bincount(codes.ravel(), minlength=len(classes))) if counted else (classes, codes)
