# cython: boundscheck=True, wraparound=True
"""The buffer of the leaf layer: the rows that came in and are not cut off as a chunk yet.

The buffer is ``_buffer`` followed by the datasets in ``_pieces``. Rows that will not be cut off at once are copied,
once, into a block of a chunk's rows (`_Block`), behind the rows already there: a stream of datasets smaller than a
chunk fills the block, and the full block is the chunk, with no join. The buffer's datasets are views of the first
rows of a block, which are never written again: a snapshot or a node holding them keeps its values while the block
fills behind them. Rows a block cannot take (sparse, or of another type than the block's) are kept aside as a copy
of their own and joined when the buffer is read.
"""

import sys

import numpy as np
import pandas as pd

from veltrane.core.helpers import align_arrays_by_key
from veltrane._dataset import Dataset, FrameRows
from veltrane.core.tree import utils
from veltrane.core.tree._rows import _concat, _mapped_empty, _n_rows

__all__ = ["LeafBuffer", "exclude_removed"]


def exclude_removed(removed, indices, dataset=None):
    """Drop the rows whose identifier is in ``removed``.

    Parameters
    ----------
    removed : array-like, optional
        The identifiers of the removed rows (None or empty: nothing is removed).
    indices : array-like
        The identifiers of the rows.
    dataset : Dataset, optional
        The rows, whose fields hold one row per entry of ``indices``.

    Returns
    -------
    indices : ndarray
        The identifiers kept, alone when no dataset is given.
    dataset : Dataset
        With a dataset given, its rows kept; with nothing removed, the dataset object unchanged.
    """
    mask = None
    if removed is not None and len(removed) > 0:
        mask = ~np.isin(indices, removed)
        indices = np.asarray(indices)[mask]
    if dataset is None:
        return indices
    if mask is None:
        return indices, dataset
    return indices, Dataset(*[None if f is None else f[mask] for f in dataset])


class LeafBuffer:
    """The rows of a leaf layer not cut off as a chunk yet.

    The layer's state (``_buffer``, ``_pieces``, ``_block``, ``_spares``, ``chunk_size``, ``data_manager`` and
    ``parent``) is set by the layer.
    """

    @property
    def buffer(self):
        """The buffered rows (a `Dataset`), or None."""
        if self._pieces:
            self._buffer = Dataset(*[None if fields[0] is None else _concat(fields, name)
                                     for name, fields in zip(Dataset._fields, zip(*self._buffer_parts()))])
            self._pieces = []
        return self._buffer

    def _buffer_parts(self):
        """The datasets the buffer is made of, in order."""
        return ([self._buffer] if self._buffer is not None else []) + self._pieces

    @buffer.setter
    def buffer(self, value):
        self._buffer = value
        self._pieces = []

    def _newest_rows(self):
        """The dataset that entered the buffer last (None without one)."""
        return self._pieces[-1] if self._pieces else self._buffer

    def buffer_ids(self):
        """The identifiers of the buffered rows, in order (None without rows); the rows are not joined for them."""
        if not self.has_buffer():
            return None
        if not self._pieces:
            return self._buffer.ind
        return _concat([p.ind for p in self._buffer_parts()])

    def has_buffer(self):
        """Tell whether the buffer holds rows.

        Returns
        -------
        bool
            True when at least one row is buffered.
        """
        return self.get_buffer_size() > 0

    def get_buffer(self):
        """The buffered rows without those the data manager reports removed (None without rows)."""
        if not self.has_buffer():
            return None
        removed = self.data_manager.get_removed()
        return exclude_removed(removed, self.buffer.ind, self.buffer)[1]

    def set_buffer(self, buffer=None):
        """Put rows in the place of the buffered ones.

        Parameters
        ----------
        buffer : sequence, optional
            The fields of a ``Dataset``; None empties the buffer.
        """
        self.buffer = None if buffer is None else Dataset(*buffer)

    def _make_consistent_sample_weight(self, dataset):
        """Give ones as weights to whichever side (buffer or dataset) has none while the other has them."""
        buf = self._newest_rows()
        if (dataset.sample_weight is None) == (buf.sample_weight is None):
            return dataset
        buf = self.buffer
        if dataset.sample_weight is not None and buf.sample_weight is None:
            ones = np.ones(_n_rows(buf), dtype=np.asarray(dataset.sample_weight).dtype)
            self.buffer = buf._replace(sample_weight=ones)
            return dataset
        if dataset.sample_weight is None and buf.sample_weight is not None:
            return dataset._replace(sample_weight=np.ones(_n_rows(dataset), dtype=buf.sample_weight.dtype))
        return dataset

    def _block_size(self):
        """The rows of a block: a chunk's, when the layer cuts chunks of a row count (0 otherwise: no blocks)."""
        return self.chunk_size if utils.is_simple_chunk_size(self.chunk_size) else 0

    def _keep_rows(self, dataset):
        """Append ``dataset``'s rows to the buffer. The rows are the caller's, who may change them after the call:
        rows that stay in the buffer are copied; a chunk's rows or more are kept as they are, being cut off into
        leaves before the call returns (the rows left over are copied then, see `_own_rest`)."""
        size, n = self._block_size(), _n_rows(dataset)
        held = self.get_buffer_size()
        if not size or not n or not _Block.fits(dataset):
            if held:  # a new list: a snapshot of the layer shares the old one
                self._pieces = self._pieces + [_copied(dataset)]
            else:
                self.buffer = _copied(dataset) if 0 < n < size else Dataset(*dataset)
            return
        head = self._fill_block(dataset, 0, n) if held else 0
        if n - head >= size:
            self._append_part(Dataset(*[None if f is None else f[head:] for f in dataset]) if head else dataset)
        elif head < n:
            block = self._new_block(dataset)
            block.write(dataset, head, n)
            self._append_part(block.view)

    def _new_block(self, dataset):
        """An empty block for rows like ``dataset``'s: a spare one that nothing holds the rows of any more (its
        pages are in memory already, where a new block's are faulted in row by row as the batches come), else a
        new one."""
        for spare in self._spares:
            if spare.size == self._block_size() and spare.takes(dataset) and spare.free():
                self._spares = [s for s in self._spares if s is not spare]
                spare.filled = 0
                self._block = spare
                return spare
        self._block = _Block(dataset, self._block_size())
        return self._block

    def _append_part(self, part):
        if self.get_buffer_size():
            self._pieces = self._pieces + [part]
        else:
            self.buffer = part

    def _fill_block(self, dataset, start, stop):
        """Copy rows ``start:stop`` of ``dataset`` behind the rows of the block the buffer ends with, as many as it
        has room for; returns how many (none when the buffer does not end with the block's rows, or when the rows
        are not of the block's types)."""
        block = self._block
        if block is None or self._newest_rows() is not block.view or not block.takes(dataset):
            return 0
        # the block is filled as far as the rows the buffer holds: a write undone (the build that made it undone)
        # may have left its fill mark past them
        block.filled = _n_rows(block.view)
        taken = block.write(dataset, start, stop)
        if taken:
            if self._pieces:
                self._pieces = self._pieces[:-1] + [block.view]
            else:
                self._buffer = block.view
        return taken

    def _cut(self, size):
        """The buffer's first ``size`` rows and the datasets of the rows after them; the buffer's datasets are
        joined only when the first holds fewer rows (a full block is a chunk as it is)."""
        parts = self._buffer_parts()
        if _n_rows(parts[0]) < size:
            parts = [self.buffer]
        first = parts[0]
        chunk = Dataset(*[None if f is None else f[:size] for f in first])
        rest = [Dataset(*[None if f is None else f[size:] for f in first])] + parts[1:]
        if len(rest) > 1 and not _n_rows(rest[0]):
            rest = rest[1:]
        return chunk, rest

    def _own_rest(self):
        """Make the rows left in the buffer after its chunks are cut off rows of the layer's own, in a block: kept
        as they are, a slice of the caller's dataset could change with it, and would keep the whole dataset (for a
        data frame, its whole matrix of features) alive for as long as the tree lives."""
        parts = self._buffer_parts()
        block = self._block
        if block is not None and not any(p is block.view for p in parts):
            # a full block cut off as a chunk: the leaf holds it while it needs it, then the next block takes it
            block.view = None
            self._spares, self._block = [block] + self._spares[:_SPARE_BLOCKS - 1], None
            block = None
        if not self.has_buffer():
            if self._buffer is not None:  # empty slices still hold their arrays
                self._buffer, self._pieces = _own_rows(self._buffer), []
            return
        if len(parts) == 1 and block is not None and parts[0] is block.view:
            return
        rows = self.buffer  # joined (parts of different types), or the one dataset left
        if _Block.fits(rows) and self._block_size():
            block = self._new_block(rows)
            block.write(rows, 0, _n_rows(rows))
            self._buffer = block.view
        else:
            self._buffer = _own_rows(rows)

    def remove_from_buffer(self, indices):
        """Drop the buffered rows with these identifiers.

        Parameters
        ----------
        indices : array-like
            The identifiers of the rows to drop.
        """
        if self.has_buffer():
            self.set_buffer(exclude_removed(indices, self.buffer.ind, self.buffer)[1])

    def get_buffer_size(self):
        """Count the buffered rows.

        Returns
        -------
        int
            The number of rows, removed ones included.
        """
        n = _n_rows(self._buffer) if self._buffer is not None else 0
        return n + sum(_n_rows(p) for p in self._pieces)

    def update_buffer(self, indices, X=None, y=None):
        """Give the buffered rows with these identifiers new features and/or targets.

        Everything is checked before anything is written, so a refused call changes nothing. The buffer may
        hold the caller's own arrays (a build keeps them as given, and pandas hands out read-only ones): the
        changed fields become new arrays of the layer's own, the caller's arrays are never written.

        Parameters
        ----------
        indices : array-like
            The identifiers of the rows to change.
        X : array-like of shape (n_indices, n_features), optional
            The new features, one row per identifier.
        y : array-like of shape (n_indices,), optional
            The new targets, one per identifier.

        Raises
        ------
        ValueError
            ``X`` or ``y`` holds another number of rows than the identifiers or of the wrong shape, or the buffered
            rows have no such field.
        """
        if not self.has_buffer():
            return
        buf = self.buffer
        n_ids = len(indices)
        for name, values in (("X", X), ("y", y)):
            if values is not None and len(values) != n_ids:
                raise ValueError("%s holds %d rows for %d identifiers" % (name, len(values), n_ids))
        _, (indices, X, y) = align_arrays_by_key((buf.ind,), (indices, X, y))
        mask = np.isin(buf.ind, indices)
        n = int(mask.sum())
        for name, values, target in (("y", y, buf.y), ("X", X, buf.X)):
            if values is None:
                continue
            if target is None:
                raise ValueError("The buffered rows have no %s to update" % name)
            values = np.asarray(values)
            if values.shape[0] != n or values.shape[1:] != target.shape[1:]:
                raise ValueError(
                    "%s for %d buffered rows has shape %s; expected %s"
                    % (name, n, values.shape, (n,) + tuple(target.shape[1:]))
                )
        changed = {}
        for name, values in (("y", y), ("X", X)):
            if values is not None:
                field = getattr(buf, name)
                field = field.copy() if hasattr(field, "tocsr") else np.array(field)
                if field.dtype.kind in "US":  # texts of a fixed width: a longer one widens them, never is cut
                    try:
                        wider = np.result_type(field, np.asarray(values))
                    except TypeError:
                        wider = np.dtype(object)
                    field = field.astype(wider, copy=False)
                field[mask] = _missing_as_nan(values) if field.dtype.kind in "fc" else values
                changed[name] = field
        self.buffer = buf._replace(**changed)


def _missing_as_nan(values):
    """``values`` for an array of numbers: missing cells of an object array (``pd.NA``, ``None``) as NaN."""
    values = np.asarray(values)
    if values.dtype != object:
        return values
    missing = pd.isna(values)
    if not missing.any():
        return values
    values = values.copy()
    values[missing] = np.nan
    return values


_SPARE_BLOCKS = 2  # blocks kept for their memory (see `LeafBuffer._new_block`)


class _Block:
    """Rows of a chunk's size, filled front to back: each row is written once, and `view` is the dataset of the rows
    written so far."""

    def __init__(self, dataset, size):
        self.fields = [None if f is None else _mapped_empty((size,) + f.shape[1:], f.dtype, min_bytes=1) for f in dataset]
        self.size = size
        self.filled = 0
        self.view = None
        self._alone = self._references()

    def _references(self):
        """The references to the array each field's memory belongs to (every view of a field refers to it)."""
        counts = []
        for f in self.fields:
            while isinstance(f, np.ndarray) and isinstance(f.base, np.ndarray):
                f = f.base
            counts.append(0 if f is None else sys.getrefcount(f))
        return counts

    def free(self):
        """Whether nothing but the block refers to its arrays (no view of them, a chunk's or a snapshot's, is
        left), so that its rows may be written anew."""
        return self.view is None and self._references() == self._alone

    @staticmethod
    def fits(dataset):
        """Whether a block can hold ``dataset``'s rows: numpy arrays of values only (no sparse matrix; no objects,
        whose block would be filled with None whole, in memory at once however few rows it holds)."""
        return all(f is None or (type(f) is np.ndarray and f.dtype.kind != "O") for f in dataset)

    def takes(self, dataset):
        """Whether ``dataset``'s rows are of this block's fields and types (copied into it, they stay as they are)."""
        return all((f is None and b is None) or (f is not None and b is not None and type(f) is np.ndarray
                                                  and f.dtype == b.dtype and f.shape[1:] == b.shape[1:])
                   for f, b in zip(dataset, self.fields))

    def write(self, dataset, start, stop):
        """Copy rows ``start:stop`` of ``dataset`` behind the rows written, as many as there is room for; returns
        how many."""
        taken = min(stop - start, self.size - self.filled)
        if taken <= 0:
            return 0
        end = self.filled + taken
        for f, b in zip(dataset, self.fields):
            if b is not None:
                b[self.filled:end] = f[start:start + taken]
        self.filled = end
        self.view = Dataset(*[None if b is None else b[:end] for b in self.fields])
        return taken


def _copied(dataset):
    return Dataset(*[None if f is None else f.copy() for f in dataset])


def _own_rows(dataset):
    """``dataset`` with every field that is a slice of a larger array copied out of it.

    The rows left in the buffer after its chunks are cut off are slices of the dataset they came in: kept as they
    are, they would keep that whole dataset (for a data frame, its whole matrix of features) alive for as long as the
    tree lives."""
    def own(field):
        if isinstance(field, FrameRows):  # rows kept past this build are kept as the matrix they stand for
            return np.asarray(field)
        if not isinstance(field, np.ndarray):
            return field
        root = field
        while isinstance(root.base, np.ndarray):
            root = root.base
        return field.copy() if root.nbytes > field.nbytes else field

    return Dataset(*[own(f) for f in dataset])
