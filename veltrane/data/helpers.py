"""Small data functions shared by the data managers, the leaf layer and the services."""

import io
import json
import os

import joblib
import numpy as np
import pandas as pd

__all__ = [
    "localpath_to_bytestream",
    "bytes_to_bytestream",
    "is_ndarray",
    "to_ndarray",
    "is_pd_array",
    "to_df",
    "is_dataset",
    "y_to1d",
    "arr_to_chunks",
    "joblib_dumps",
    "jsonobj_to_bytes",
]

# ---------------------------------------------------------------------------------------------------------------------
# Inputs of the build roads: arrays, frames and their checks.


def is_ndarray(item):
    """True for a numpy array (the array build road's item type)."""
    return isinstance(item, np.ndarray)


def to_ndarray(item):
    """``item`` as a plain numpy array (a ``np.matrix`` becomes an ``ndarray``)."""
    return np.asarray(item)


def is_pd_array(item):
    """True for a pandas data frame or series."""
    return isinstance(item, (pd.DataFrame, pd.Series))


def to_df(item):
    """``item`` (a data frame or series) as a data frame; a series becomes its one column."""
    if isinstance(item, pd.Series):
        return item.to_frame()
    return item


def is_dataset(value):
    """True for one array or one frame; False for None and for lists or iterators of them."""
    return isinstance(value, (np.ndarray, pd.DataFrame, pd.Series))


def y_to1d(y):
    """The one-dimensional form of a target of shape (n,) or (n, 1).

    Raises
    ------
    ValueError
        For a target with more than one column or more than two dimensions.
    """
    y = np.asarray(y)
    if y.ndim == 1:
        return y
    if y.ndim == 2 and y.shape[1] == 1:
        return y[:, 0]
    raise ValueError(f"Target data must have shape (n_samples,) or (n_samples, 1), got {y.shape}")


def arr_to_chunks(array, size):
    """Consecutive slices of ``array`` along its first axis, each of at most ``size`` items, in order."""
    size = int(size)
    if size < 1:
        raise ValueError(f"Chunk size must be a positive integer, got {size}")
    return [array[start:start + size] for start in range(0, len(array), size)]


# ---------------------------------------------------------------------------------------------------------------------
# Bytes written by a service save.


def joblib_dumps(model):
    """``model`` pickled with joblib, as ``bytes``."""
    buffer = io.BytesIO()
    joblib.dump(model, buffer)
    return buffer.getvalue()


def jsonobj_to_bytes(obj, encoder_cls=None):
    """The JSON text of ``obj`` as UTF-8 ``bytes``; ``encoder_cls`` encodes values plain JSON cannot hold."""
    return json.dumps(obj, cls=encoder_cls).encode("utf-8")


# ---------------------------------------------------------------------------------------------------------------------
# Byte streams of the storage back ends.


def localpath_to_bytestream(path):
    """The whole content of the local file ``path`` (text or path-like) as an ``io.BytesIO`` at position 0.

    The file is read in one call and the stream shares the bytes read (no second copy).
    """
    with open(os.fspath(path), "rb") as f:
        return io.BytesIO(f.read())


def bytes_to_bytestream(data):
    """``data`` (bytes) as an ``io.BytesIO`` at position 0."""
    return io.BytesIO(data)
