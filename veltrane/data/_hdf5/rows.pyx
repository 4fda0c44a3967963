"""Rows of the HDF5 data file's node arrays picked by position, so that a read by identifier costs what the rows read
cost, whatever the number of nodes holding them or the size of the file.

A node's features ``/T/X/N`` and targets ``/T/y/N`` are contiguous datasets (written whole, neither chunked nor
compressed): each lies at one byte offset of the file, its rows one after the other. Where a node's arrays lie (its
place) is read once and kept by the manager until the node is written again or deleted; a read of rows spread over
many nodes then computes each row's byte offset and reads the rows with the kernel of `veltrane/row_gather.hpp`
(one ``pread`` per row, or per run of rows that follow each other), outside the GIL.
"""

import os

import h5py
import numpy as np

from libc.stdint cimport int64_t

# Rows at most this many bytes apart are read in one call (a call costs about what copying a few pages does) ...
cdef Py_ssize_t _GAP = 4096
# ... through a buffer of this many bytes.
_SCRATCH_BYTES = 64 << 10


def _location(ds):
    """(byte offset, dtype, row shape) of the h5py dataset ``ds`` when its rows can be read by byte offset (it is
    contiguous, allocated, of plain numbers, flags or fixed-width text), else None."""
    if not isinstance(ds, h5py.Dataset) or ds.chunks is not None or ds.ndim == 0 or ds.shape[0] == 0:
        return None
    dtype = ds.dtype
    if dtype.names is not None or dtype.kind not in "biufS" or dtype.hasobject or dtype.itemsize == 0:
        return None
    offset = ds.id.get_offset()
    return None if offset is None else (int(offset), dtype, tuple(ds.shape[1:]))


def node_place(h5, root, name):
    """(features, targets) locations (see `_location`) of node table ``name`` under ``root`` in the open h5py file
    ``h5``, the targets None when the node has none; False when either cannot be read by byte offset."""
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

    Raises OSError when a row cannot be read (a negative offset, or one past the end of the file)."""
    return pick_each(path, [(offsets, dtype, shape)])[0]


def pick_each(path, asked):
    """`pick` of each (offsets, dtype, shape) of ``asked``, the file opened once: a list of arrays."""
    asked = [(np.ascontiguousarray(offsets, dtype=np.int64), dtype, tuple(shape)) for offsets, dtype, shape in asked]
    out = [np.empty((len(offsets), row_bytes(dtype, shape)), dtype=np.uint8) for offsets, dtype, shape in asked]
    if any(o.size for o in out):
        scratch = np.empty(_SCRATCH_BYTES, dtype=np.uint8)
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        try:
            for (offsets, _, _), rows in zip(asked, out):
                if rows.size:
                    _gather(fd, offsets, rows.shape[1], rows.reshape(-1), scratch, path)
        finally:
            os.close(fd)
    return [rows.view(dtype).reshape((len(rows),) + shape) for rows, (_, dtype, shape) in zip(out, asked)]


def _gather(int fd, const int64_t[::1] offsets, Py_ssize_t size, unsigned char[::1] out, unsigned char[::1] scratch,
            path):
    cdef int err
    with nogil:
        err = gather_rows(fd, &offsets[0], offsets.shape[0], size, &out[0], _GAP, &scratch[0], scratch.shape[0])
    if err:
        raise OSError(err, "rows of the data file could not be read: " + os.strerror(err), path)
