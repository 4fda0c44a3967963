"""Writes of a node's arrays for the HDF5 data manager (h5py for plain numbers, PyTables for the rest), and the
writer thread a build hands its node writes to.
"""

import errno
import threading

import h5py
import numpy as np
from tables.exceptions import HDF5ExtError

from veltrane.data import helpers
from veltrane.data._hdf5.writes import _check_room, _create_pytables_array, _plain_numbers, _raise_if_disk_full

# Node writes a build may queue for the writer thread before the next one waits (each holds one node's rows).
_QUEUED_NODE_WRITES = 4
# Set on the writer thread while it writes a node: its own file accesses do not wait for the queue.
_WRITER = threading.local()

_HDF5_ARRAY_ERROR = (
    "An exception was raised during HDF5 Array's creation, indicating either a problem in the low-level "
    "HDF5 library or an error at the Input/Output level, such as running out of disk space."
)


class NodeWrites:
    """The node writes of `veltrane.data.hdf5.DataManagerHDF5` (a base of it)."""

    def _write_node(self, name, stored_ids, stored_X, stored_y, drop_props, needed, array_cells):
        """Write a node's arrays (replacing those of an earlier write of the same node table).

        Numbers are written by h5py, which lets other threads run while the operating system takes the bytes (on a
        busy disk a write of a few megabytes may wait for a second), with the attributes PyTables gives its own
        arrays, so both read them alike. A node of numbers only whose groups exist (every node of a build but the
        first) is written by h5py alone, in one opening of the file (`_write_numbers_only`); otherwise PyTables first
        makes the groups and the arrays of text or flags."""
        self._forget_places([name])
        arrays = [
            (child, None if values is None else np.asarray(values))
            for child, values in (("idx", stored_ids), ("X", stored_X), ("y", stored_y))
        ]
        _check_room(self.db_file, needed)
        try:
            if not self._write_numbers_only(name, arrays, drop_props, needed):
                direct = self._write_with_pytables(name, arrays, drop_props, needed)
                if direct:
                    with self._get_connection_h5(mode="a") as con:
                        root = con[self.table_root_path]
                        self._create_numbers({child: root[child] for child, _ in direct}, name, direct, needed)
        except (HDF5ExtError, OSError) as e:
            if getattr(e, "errno", None) != errno.ENOSPC:  # named already
                _raise_if_disk_full(self.db_file, needed, e)
            raise
        if array_cells:
            self._write_array_features(name, array_cells)

    def _write_numbers_only(self, name, arrays, drop_props, needed):
        """Write the node with h5py alone when its arrays are all numbers h5py writes as PyTables would
        (`_plain_numbers`) and the file holds the groups they go to: stale properties and arrays of an earlier write
        are unlinked, as PyTables removes them, and the new arrays written. Returns whether it did."""
        if not all(values is None or _plain_numbers(values) for _, values in arrays) or not self._data_file_exists():
            return False
        with self._get_connection_h5(mode="a") as con:
            root = con.get(self.table_root_path)
            groups = {child: root.get(child) for child, _ in arrays} if isinstance(root, h5py.Group) else None
            if groups is None or any(
                values is not None and not isinstance(groups[child], h5py.Group) for child, values in arrays
            ):
                return False
            if drop_props and "/props/" + name in con:
                del con["/props/" + name]  # no stale properties of an earlier write
            for group in groups.values():
                if group is not None and name in group:
                    del group[name]  # nor stale targets
            self._create_numbers(
                groups, name, [(child, values) for child, values in arrays if values is not None], needed
            )
        return True

    def _write_with_pytables(self, name, arrays, drop_props, needed):
        """PyTables' part of a node write: stale properties and arrays removed, the groups made, the arrays that are
        not plain numbers written. Returns the (child group name, values) pairs left for h5py (`_create_numbers`)."""
        direct = []
        with self._get_connection("a") as con:
            if drop_props and "/props/" + name in con:
                con.remove_node("/props/" + name, recursive=True)  # no stale properties of an earlier write
            if self.table_root_path not in con:
                con.create_group("/", self.table_root_path[1:])
            group = con.get_node(self.table_root_path)
            for child, values in arrays:
                if values is None:
                    if child in group and name in group[child]:
                        group[child][name].remove()  # no stale targets of an earlier write
                    continue
                child_group = self._child_group(con, group, child)
                if name in child_group:
                    child_group[name].remove()
                if _plain_numbers(values):
                    direct.append((child, values))
                    continue
                try:
                    con.create_array(child_group, name, values)
                except HDF5ExtError as e:
                    if child != "X":
                        raise
                    _raise_if_disk_full(self.db_file, needed, e)
                    raise ValueError(_HDF5_ARRAY_ERROR) from e
        return direct

    def _create_numbers(self, groups, name, arrays, needed):
        """Write (child, values) pairs as arrays ``name`` of the h5py groups ``groups[child]``; a failed feature
        write names a full disk, or else says that HDF5 could not make the array."""
        for child, values in arrays:
            try:
                _create_pytables_array(groups[child], name, values)
            except (OSError, RuntimeError) as e:
                if child != "X":
                    raise
                _raise_if_disk_full(self.db_file, needed, e)
                raise ValueError(_HDF5_ARRAY_ERROR) from e

    def _queue_node_write(self, write):
        """Hand a node's arrays to the writer thread: the thread that built the node goes on at once. Every other
        use of the data file waits for the queued writes first (`_wait_for_writes`)."""
        if self._writer is None:
            self._writer = helpers.DMThreadPoolExecutor(
                max_workers=1, queue_maxsize=_QUEUED_NODE_WRITES, thread_name_prefix="veltrane-hdf5"
            )
        self._queued_writes.append((write[0], self._writer.submit(self._write_queued, write)))

    def _write_queued(self, write):
        _WRITER.active = True
        try:
            self._write_node(*write)
        finally:
            _WRITER.active = False

    def _wait_for_writes(self):
        """Wait until every queued node write is in the file; a failed one is raised here (the first, the others
        chained to it), and its node is left out of the index: no index row points at arrays that are not
        written."""
        if not self._queued_writes or getattr(_WRITER, "active", False):
            return
        queued, self._queued_writes = self._queued_writes, []
        latest = dict(queued)  # a node written again is indexed by its last write
        errors = []
        for name, future in queued:
            error = future.exception()
            if error is not None:
                if latest[name] is future:
                    self._pending_index.pop(name, None)
                errors.append(error)
        if errors:
            for later in errors[1:]:
                if errors[0].__context__ is None:
                    errors[0].__context__ = later
                    break
            raise errors[0]

    @staticmethod
    def _child_group(con, group, child):
        return group[child] if child in group else con.create_group(group, child)

    def _write_array_features(self, name, array_cells):
        """Write the array-valued columns, given as (position, name, cells made by `_int32_column`)."""
        dt = h5py.vlen_dtype(np.int32)
        with self._get_connection_h5(mode="a") as con:
            base_group = con[self.table_root_path]
            array_group = base_group["Array"] if "Array" in base_group else base_group.create_group("Array")
            for _, col, cells in array_cells:
                key = str(col)
                col_group = array_group[key] if key in array_group else array_group.create_group(key)
                if name in col_group:
                    del col_group[name]
                col_group.create_dataset(name, shape=(len(cells),), data=cells, dtype=dt)
