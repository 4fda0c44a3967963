"""The rows of the HDF5 data file's tree nodes in a few shared datasets, so that a read by identifier costs what the
rows read cost, whatever the number of nodes holding them.

The group ``/T/rows`` (T the dataset's table name) holds

- ``idx`` (c,), ``X`` (c, d) and, when the nodes have targets, ``y`` (c,): the row identifiers, features and
  targets of every node kept here, each node one run of consecutive positions. They are contiguous datasets, which a
  read by position maps into memory and picks rows from, of a capacity c beyond the rows written; the group's
  attribute ``length`` is the number of positions written;
- ``names`` (k,), UTF-8 node table names, and ``spans`` (k, 2) int64, (first position, row count): where each
  node's run lies. A slot whose name is empty belongs to no node. The group's attribute ``version`` is a random
  text written anew at every change of the runs.

A node goes here when its identifiers, features and targets are plain numbers (see `_plain_numbers`) of the types
the shared datasets hold (the first node written fixes them); other nodes, and the buffer node, which every partial
build rewrites, keep arrays of their own (``/T/idx/N``, ``/T/X/N``, ``/T/y/N``). The index table still gives each
row's position within its node: a node's rows sit at its first position plus that.

A node written again gets a new run; the old one, like that of a deleted node, is left unused. When a run does not
fit in the capacity left, the runs in use are copied, in order, into new datasets with room for half as many rows
again, which replace the group: the file holds about the rows in use, and each row is copied a bounded number of times
on average.
"""

import os
import uuid

import h5py
import numpy as np

from veltrane.data._hdf5_writes import _plain_numbers

ROWS_GROUP = "rows"
_LENGTH = "length"
_VERSION = "version"
# The runs of the files read last, as `spans` gives them: (file path, table root) -> (version, runs).
_KEPT_SPANS = {}
_KEEP_FILES = 8
# Node table names in UTF-8, as fixed-width bytes: a node table name has 100 characters at the most.
_NAME_DTYPE = np.dtype("S400")
# Rows of room the shared datasets are made with at least.
_MIN_CAPACITY = 1024
# Runs copied per read and write when the shared datasets are made anew.
_COPY_ROWS = 1 << 16


def _group(h5, root):
    group = h5.get(root + "/" + ROWS_GROUP)
    return group if isinstance(group, h5py.Group) else None


def _changed(group):
    """Mark the runs of ``group`` changed: a new random ``version``, which `spans` keys what it keeps by."""
    group.attrs[_VERSION] = uuid.uuid4().hex


def spans(h5, root):
    """{node table name: (first position, row count)} of the nodes kept in the shared datasets of ``h5``; the
    last ones read are kept in memory with the version they were read at, and given again while it stands."""
    group = _group(h5, root)
    if group is None:
        return {}
    version = group.attrs.get(_VERSION)
    key = (os.path.realpath(h5.filename), root)
    kept = _KEPT_SPANS.get(key)
    if version is not None and kept is not None and kept[0] == version:
        return kept[1]
    names = _names(group)
    where = group["spans"][()]
    out = {name: (int(s), int(c)) for name, (s, c) in zip(names, where) if name}
    if version is not None:
        while len(_KEPT_SPANS) >= _KEEP_FILES:
            _KEPT_SPANS.pop(next(iter(_KEPT_SPANS)), None)
        _KEPT_SPANS[key] = (version, out)
    return out


def accepts(h5, root, arrays):
    """Whether a node of ``arrays`` ((child, values) pairs for "idx", "X", "y"; None values for an absent array) is
    kept in the shared datasets of ``h5``: all plain numbers, of the types and widths those hold (or would hold,
    when there are none yet)."""
    values = dict(arrays)
    if values["idx"] is None or values["X"] is None or np.ndim(values["X"]) != 2:
        return False
    if not all(v is None or (_plain_numbers(v) and v.dtype.isbuiltin) for v in values.values()):
        return False
    group = _group(h5, root)
    if group is None:
        return True
    for child, v in values.items():
        ds = group.get(child)
        if (ds is None) != (v is None):
            return False
        if ds is not None and (ds.dtype != v.dtype or ds.shape[1:] != v.shape[1:]):
            return False
    return True


def _make(parent, name, arrays, capacity):
    """A new shared rows group ``name`` of ``parent`` for arrays like ``arrays``, with room for ``capacity`` rows."""
    group = parent.create_group(name)
    for child, values in arrays:
        if values is not None:
            group.create_dataset(child, shape=(capacity,) + values.shape[1:], dtype=values.dtype)
    group.create_dataset("names", shape=(0,), maxshape=(None,), dtype=_NAME_DTYPE, chunks=(32,))
    group.create_dataset("spans", shape=(0, 2), maxshape=(None, 2), dtype=np.int64, chunks=(256, 2))
    group.attrs[_LENGTH] = 0
    return group


def _append(ds, values):
    start = ds.shape[0]
    ds.resize(start + len(values), axis=0)
    ds[start:] = values
    return start


def _names(group):
    return np.char.decode(group["names"][()], "utf-8")


def _slot(group, name):
    """The slot of node table ``name`` in ``group`` (None when it has none)."""
    hit = np.flatnonzero(_names(group) == name)
    return int(hit[0]) if len(hit) else None


def write(h5, root, name, arrays):
    """Keep node ``name``'s arrays ((child, values) pairs, see `accepts`) in the shared datasets, in a new run; an
    earlier run of the node is left unused. The rows are written before the run is recorded, so an interrupted
    write leaves the node as it was."""
    n = len(dict(arrays)["idx"])
    group = _group(h5, root)
    if group is None:
        group = _make(h5[root], ROWS_GROUP, arrays, max(_MIN_CAPACITY, n + n // 2))
    elif int(group.attrs[_LENGTH]) + n > group["idx"].shape[0]:
        group = _made_anew(h5, root, n)
    start = int(group.attrs[_LENGTH])
    for child, values in arrays:
        if values is not None:
            group[child][start:start + n] = values
    group.attrs[_LENGTH] = start + n
    slot = _slot(group, name)
    if slot is None:
        _append(group["names"], np.array([name.encode("utf-8")], dtype=_NAME_DTYPE))
        _append(group["spans"], np.array([[start, n]], dtype=np.int64))
    else:
        group["spans"][slot] = (start, n)
    _changed(group)


def drop(h5, root, names):
    """Leave the runs of node tables ``names`` unused (names without one are passed over)."""
    group = _group(h5, root)
    if group is None:
        return
    stored = _names(group)
    slots = np.flatnonzero(np.isin(stored, list(names)) & (stored != ""))
    for slot in slots:
        group["names"][slot] = b""
        group["spans"][slot] = (0, 0)
    if len(slots):
        _changed(group)


def _made_anew(h5, root, extra):
    """Copy the runs in use, in order, into new datasets with room for them, ``extra`` rows and half as many again;
    the new group is written whole before it replaces the old one. Returns it."""
    group = _group(h5, root)
    order = sorted(spans(h5, root).items(), key=lambda item: item[1][0])
    used = sum(c for _, (_, c) in order)
    parent = h5[root]
    staged_name = ROWS_GROUP + "_staged"
    if staged_name in parent:
        del parent[staged_name]
    children = [c for c in ("idx", "X", "y") if c in group]
    staged = _make(parent, staged_name, [(c, group[c][:0]) for c in children],
                   max(_MIN_CAPACITY, (used + extra) * 3 // 2))
    starts = np.cumsum([0] + [c for _, (_, c) in order]).astype(np.int64)
    for child in children:
        old, new = group[child], staged[child]
        for (_, (s, c)), at in zip(order, starts):
            for k in range(0, c, _COPY_ROWS):
                m = min(_COPY_ROWS, c - k)
                new[at + k:at + k + m] = old[s + k:s + k + m]
    _append(staged["names"], np.array([name.encode("utf-8") for name, _ in order], dtype=_NAME_DTYPE))
    _append(staged["spans"], np.column_stack([starts[:-1], starts[1:] - starts[:-1]]).astype(np.int64))
    staged.attrs[_LENGTH] = used
    _changed(staged)
    del parent[ROWS_GROUP]
    parent.move(staged_name, ROWS_GROUP)
    return _group(h5, root)


def read_node(h5, root, span, child):
    """The array ``child`` of the node whose run is ``span``, whole."""
    start, count = span
    return _group(h5, root)[child][start:start + count]


def take(ds, positions):
    """Rows ``positions`` (any order, repeats allowed) of the h5py dataset ``ds``, in the asked order. A contiguous
    dataset is mapped into memory and its rows picked there: the read costs what the rows read cost."""
    positions = np.asarray(positions, dtype=np.int64)
    uniq, inverse = np.unique(positions, return_inverse=True)
    offset = ds.id.get_offset() if ds.chunks is None and len(uniq) else None
    if offset is None:
        out = ds[uniq] if len(uniq) else np.empty((0,) + ds.shape[1:], dtype=ds.dtype)
    else:
        mapped = np.memmap(ds.file.filename, dtype=ds.dtype, mode="r", offset=offset, shape=ds.shape)
        try:
            out = np.array(mapped[uniq])
        finally:
            del mapped
    return out[inverse.reshape(-1)]
