"""Rows of the HDF5 data file's node arrays picked by position through a map of the file, so that a read by
identifier costs what the rows read cost, whatever the number of nodes holding them.

A node's features ``/T/X/N`` and targets ``/T/y/N`` are contiguous datasets (written whole, neither chunked nor
compressed): each lies at one byte offset of the file, its rows one after the other. Where a node's arrays lie (its
place) is read once and kept by the manager until the node is written again or deleted; a read of rows spread over
many nodes then computes each row's byte offset and copies the rows out of one map of the file.
"""

import mmap

import h5py
import numpy as np


def _location(ds):
    """(byte offset, dtype, row shape) of the h5py dataset ``ds`` when its rows can be read through a map of the
    file (contiguous, allocated, of plain numbers, flags or fixed-width text), else None."""
    if not isinstance(ds, h5py.Dataset) or ds.chunks is not None or ds.ndim == 0 or ds.shape[0] == 0:
        return None
    dtype = ds.dtype
    if dtype.names is not None or dtype.kind not in "biufS" or dtype.hasobject or dtype.itemsize == 0:
        return None
    offset = ds.id.get_offset()
    return None if offset is None else (int(offset), dtype, tuple(ds.shape[1:]))


def node_place(h5, root, name):
    """(features, targets) locations (see `_location`) of node table ``name`` under ``root`` in the open h5py file
    ``h5``, the targets None when the node has none; False when either cannot be read through a map."""
    X = _location(h5.get(root + "/X/" + name))
    y_ds = h5.get(root + "/y/" + name)
    y = None if y_ds is None else _location(y_ds)
    if X is None or (y_ds is not None and y is None):
        return False
    return X, y


def row_bytes(dtype, shape):
    return int(dtype.itemsize * np.prod(shape, dtype=np.int64))


def pick(path, offsets, dtype, shape):
    """The rows at byte ``offsets`` of the file ``path``, each of ``dtype`` and ``shape``, in the given order."""
    size = row_bytes(dtype, shape)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        mapped = np.frombuffer(m, dtype=np.uint8)
        # every byte of the file as the first of a row: the rows wanted are then rows of this view
        rows = np.lib.stride_tricks.as_strided(mapped, shape=(len(mapped) - size + 1, size), strides=(1, 1),
                                               writeable=False)
        out = rows[np.asarray(offsets, dtype=np.int64)]
        del rows, mapped
    return out.view(dtype).reshape((len(out),) + tuple(shape))
