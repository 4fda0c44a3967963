"""Rows of the HDF5 data file's node arrays picked by position through a map of the file, so that a read by
identifier costs what the rows read cost, whatever the number of nodes holding them.

A node's features ``/T/X/N`` and targets ``/T/y/N`` are contiguous datasets (written whole, neither chunked nor
compressed): each lies at one byte offset of the file, its rows one after the other. Where a node's arrays lie (its
place) is read once and kept by the manager until the node is written again or deleted; a read of rows spread over
many nodes then computes each row's byte offset and copies the rows out of one map of the file.
"""

import mmap
import os

import h5py
import numpy as np


# Bytes of the file per row asked, on average, beyond which rows are read one by one rather than through a map.
_SPARSE_BYTES = 16 << 10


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
    """The rows at byte ``offsets`` of the file ``path``, each of ``dtype`` and ``shape``, in the given order.

    Rows far apart (on average more than ``_SPARSE_BYTES`` of the file per row) are read one by one: through a map,
    each would cost a page fault whose cost grows with the file; closer rows are copied out of one map of it."""
    size = row_bytes(dtype, shape)
    offsets = np.asarray(offsets, dtype=np.int64)
    if len(offsets) and (offsets.max() - offsets.min()) > _SPARSE_BYTES * len(offsets):
        out = np.empty((len(offsets), size), dtype=np.uint8)
        view = memoryview(out).cast("B")
        fd = os.open(path, os.O_RDONLY)
        try:
            for k, at in enumerate(offsets.tolist()):
                os.preadv(fd, [view[k * size:(k + 1) * size]], at)
        finally:
            os.close(fd)
    else:
        with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            mapped = np.frombuffer(m, dtype=np.uint8)
            # every byte of the file as the first of a row: the rows wanted are then rows of this view
            rows = np.lib.stride_tricks.as_strided(mapped, shape=(len(mapped) - size + 1, size), strides=(1, 1),
                                                   writeable=False)
            out = rows[offsets]
            del rows, mapped
    return out.view(dtype).reshape((len(out),) + tuple(shape))
