"""The row records that the data, core and service layers hand each other, in the bottom layer: this module imports
nothing of the package but other bottom modules, so the data managers, the leaf layer and the tree take them from here;
`veltrane.data.common` and `veltrane.data.helpers` offer them under their public names, where pickles name them.

`Dataset` carries a block of rows between the services, the data managers and the leaf layer. Its seven fields stand
in this order: ``ind`` (row identifiers), ``X`` (features, rows first), ``y`` (targets), ``sample_weight``, ``props``
(row properties), ``orig`` (original features) and ``orig_target``; each is an array or None, and every array has one
entry per row; `length_mismatch` is what a field of another length than the features raises.

`FrameRows` holds the features of a data frame as the frame holds them on their way to the leaves.
"""

import numbers
from typing import Any, NamedTuple

import numpy as np
import pandas as pd

from veltrane._pandas_cells import missing_as_nan

__all__ = [
    "SPARSE_THRESHOLD",
    "Dataset",
    "length_mismatch",
    "FrameRows",
    "frame_column",
    "text_shared_to_numpy",
]

# The share of non-zero entries below which encoded rows are kept sparse; denser rows are made dense (the default of
# every ``sparse_threshold``).
SPARSE_THRESHOLD = 0.01

# What a target or weights of another length than the features raise, whichever road they came by.
DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE = (
    "The target data has a different number of data instances compared to the feature data"
)
DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE = (
    "The weight data has a different number of data instances compared to the feature data"
)
_LENGTH_MESSAGES = {
    "y": DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE,
    "sample_weight": DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE,
}


class Dataset(NamedTuple):
    """A block of rows; every field is an array with one entry per row, or None.

    Parameters
    ----------
    ind : array-like, optional
        The row identifiers.
    X : array-like, optional
        The features.
    y : array-like, optional
        The targets.
    sample_weight : array-like, optional
        The row weights.
    props : array-like, optional
        The row properties.
    orig : array-like, optional
        The original (user) feature rows.
    orig_target : array-like, optional
        The original targets.
    """

    ind: Any = None
    X: Any = None
    y: Any = None
    sample_weight: Any = None
    props: Any = None
    orig: Any = None
    orig_target: Any = None


# What one entry of a field is called when a message counts them.
_ENTRY_NAMES = {"y": "target values", "sample_weight": "weights"}


def length_mismatch(name, n_values, n_rows):
    """The ``ValueError`` for field ``name`` of a `Dataset` holding ``n_values`` entries where X has ``n_rows`` rows:
    the target and the weights say so on every road, with both counts; other fields are named."""
    message = _LENGTH_MESSAGES.get(name)
    if message is None:
        return ValueError("Field '%s' has %d rows while X has %d" % (name, n_values, n_rows))
    return ValueError("%s: %d %s for %d feature rows" % (message, n_values, _ENTRY_NAMES[name], n_rows))


class FrameRows:
    """Rows of features of a data frame, kept as the frame holds them (numbers as machine numbers, text as its
    column's own storage) on their way to the leaves, where they are read column by column: the object matrix of
    boxed cells that `feature_matrix` would make is made only for what asks for a matrix (``np.asarray``), and then
    cell for cell as `feature_matrix` makes it (of the rows asked for only, once rows are picked).

    Made by `frame_rows` for frames of number columns of numpy's types beside text columns (both functions are in
    `veltrane.data.helpers`), which takes no frame that repeats a column label. Selecting rows (``rows[positions]``,
    ``rows[mask]``, ``rows[a:b]``) gives rows of the same kind, of the same labels; a selection of cells or columns
    (``rows[i, j]``) is a selection of the matrix."""

    __slots__ = ("frame",)
    ndim = 2
    dtype = np.dtype(object)
    itemsize = np.dtype(object).itemsize

    def __init__(self, frame):
        self.frame = frame

    @property
    def shape(self):
        return self.frame.shape

    @property
    def size(self):
        return self.frame.shape[0] * self.frame.shape[1]

    def __len__(self):
        return self.frame.shape[0]

    def __array__(self, dtype=None, copy=None):
        if not self.frame.shape[0]:  # no row: the empty matrix, with none of the columns' conversions
            X = np.empty(self.frame.shape, dtype=object)
            return X if dtype is None else X.astype(dtype)
        X = missing_as_nan(text_shared_to_numpy(self.frame))
        return X if dtype is None else X.astype(dtype)

    def __getitem__(self, key):
        if isinstance(key, tuple) or isinstance(key, (numbers.Integral, np.integer)):
            return np.asarray(self)[key]
        return FrameRows(self.frame.iloc[key])

    def copy(self):
        return FrameRows(self.frame.copy())

    @staticmethod
    def join(parts):
        """The rows of ``parts`` one after the other: `FrameRows` when every part is, else the object matrix."""
        if isinstance(parts[0], FrameRows) and all(type(p) is type(parts[0]) for p in parts):  # of one kind
            return parts[0]._joined(parts)
        return np.concatenate([np.asarray(p) for p in parts], axis=0)

    def _joined(self, parts):
        return FrameRows(pd.concat([p.frame for p in parts], ignore_index=True))


def frame_column(frame, j):
    """Column ``j`` of ``frame`` (by position) as pandas holds it: a numpy array for a column of numpy's types (a view
    of the frame's block), the extension array of another (text, nullable numbers). No series is made, and the
    column labels are not read (pandas' text labels make a series cost more than the look at its values). Numbers
    come as a read-only view, as pandas hands them out: a write to them would change the frame."""
    get = getattr(frame, "_get_column_array", None)  # pandas >= 1.3
    if get is None:
        column = frame.iloc[:, j]
        return column.to_numpy() if isinstance(column.dtype, np.dtype) else column.array
    values = get(j)
    if isinstance(values, np.ndarray) and values.dtype.kind in "biufc" and values.flags.writeable:
        values = values.view()
        values.flags.writeable = False
    return values


def frame_dtypes(frame):
    """The dtype of each column of ``frame`` (by position), as ``list(frame.dtypes)`` gives them, without the series
    of them (whose index of column labels costs more to make than the look at the dtypes)."""
    get = getattr(getattr(frame, "_mgr", None), "get_dtypes", None)  # pandas' own list behind ``dtypes``
    if get is None:
        return list(frame.dtypes)
    return list(get())


def text_shared_to_numpy(df):
    """``df.to_numpy()``, with each value of a text column made once for all the cells that hold it.

    Converting a text column cell by cell makes one string object per row (and keeps them all alive for as long
    as the matrix lives, scattered over the heap); one pass to codes, then a take of the distinct values, gives
    the same matrix of equal strings at the cost of one reference per cell. Beside text, columns of numpy's own
    types are written straight into the matrix, each once (pandas would first make an object copy of each block)."""
    dtypes = frame_dtypes(df)
    text = [j for j, dtype in enumerate(dtypes) if isinstance(dtype, pd.StringDtype)]
    if not text:
        return df.to_numpy()
    if all(
        isinstance(dtype, pd.StringDtype) or (isinstance(dtype, np.dtype) and dtype.kind in "biufcO")
        for dtype in dtypes
    ):
        # column by column, as pandas gives its matrix: a leaf reads its chunk as it is, and what the tree keeps of
        # it is a copy of the rows it keeps (a matrix made in row order here leaves more memory held after a build)
        out = np.empty(df.shape, dtype=object, order="F")
        for j in range(df.shape[1]):
            col = df.iloc[:, j]
            out[:, j] = _shared_text(col) if j in text else col.to_numpy()
        return out
    df = df.copy(deep=False)
    for j in text:
        col = df.iloc[:, j]
        df.isetitem(j, pd.Series(_shared_text(col), index=df.index, dtype=object))
    return df.to_numpy()


def _shared_text(col):
    """A text column as objects, one string object per distinct value; a missing cell as the column's own."""
    codes, uniques = pd.factorize(col)  # missing cells: code -1, the last slot below
    values = np.append(np.asarray(uniques, dtype=object), np.array([col.dtype.na_value], dtype=object))
    return values[codes]


# The records' public homes: pickles name them there, so a pickle loads wherever the data layer is installed.
Dataset.__module__ = "veltrane.data.common"
FrameRows.__module__ = "veltrane.data.helpers"
