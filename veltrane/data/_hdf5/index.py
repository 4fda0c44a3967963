"""The HDF5 data manager's index tables: the table mapping (node table name -> ``table_idx``), the index table and
the buffer index table (identifier, ``table_idx``, position within the node), written by pandas, and the resolution
of identifiers to node tables and positions through an in-memory copy of them (pandas, or polars for long tables).
"""

from importlib.util import find_spec
from typing import Iterable

import numpy as np
import pandas as pd
import tables

from veltrane._argcheck import typed
from veltrane.common import forked_child
from veltrane.data._hdf5.values import (
    _check_same_kind,
    _column_kind,
    _dtype_kind,
    _id_kind,
    _ids_for_table,
    _ids_from_polars,
    _str_width,
)

# Widest node table name the table mapping stores (its "table_name" column is 100 characters wide).
_NAME_WIDTH = 100
# The group attribute on /T that holds the last `table_idx` handed out.
_LAST_TABLE_IDX = "last_table_idx"
# An index table shorter than this is searched with pandas: polars, its memory allocator and its thread pool cost
# more to start than they save on it, and a load of a small save then runs within a modest address space.
_POLARS_MIN_ROWS = 100_000
# ... and one that asks for fewer than one row in this many is looked up in a hash of the identifiers instead.
_POLARS_SHARE = 8


def _polars_request(requested, column):
    """The request as an array polars can compare with the pandas ``column``, or None when the two are of
    different kinds (then the pandas road, which compares by value, answers)."""
    try:
        rk = _id_kind(requested)
    except TypeError:
        return None
    if rk != _column_kind(column):
        return None
    if rk == "int":
        return _ids_for_table(requested)
    if rk == "float":
        return requested.astype(np.float64)
    return requested.astype(str)


def _table_of(con, path):
    """The PyTables table of the pandas table stored at ``path`` of the open store (None when it is stored in
    another form), taken without pandas' reading of the storer's description."""
    table = getattr(con.get_node(path), "table", None)
    return table if isinstance(table, tables.Table) else None


class IndexTables:
    """The index tables of `veltrane.data.hdf5.DataManagerHDF5` (a base of it): their writes, the mapping's
    ``table_idx`` numbers, and identifier resolution."""

    def _update_indices_mapping(self, table_name, indices, is_buffer):
        """Give a node table its `table_idx` and record its rows in the index (or buffer index) table.

        A node table written again replaces its index rows. Identifiers are checked against the stored ones
        (same kind; text that fits, else the table is rewritten wider) before anything is written.
        """
        self._flush_index()
        with self._get_connection_pd("a") as con:
            self._write_index_rows(con, [(table_name, (_ids_for_table(np.asarray(indices)), is_buffer))])

    def _flush_index(self):
        """Write the index rows of the nodes written with deferred indexing, all in one append."""
        self._wait_for_writes()  # a node whose write failed is raised here and never indexed
        if not self._pending_index:
            return
        pending, self._pending_index = self._pending_index, {}
        with self._get_connection_pd("a") as con:
            self._write_index_rows(con, list(pending.items()))

    def _stored_id_kind(self, con):
        """The kind of the identifiers in the index tables of the open store (None when there are none)."""
        col = self.index_col
        if self.indices_table_path in con:
            return _dtype_kind(_table_of(con, self.indices_table_path).coldtypes[col])
        if self.indices_buffer_table_path in con:
            return _column_kind(con[self.indices_buffer_table_path][col])
        return None

    def _check_id_kind(self, ids):
        """Refuse identifiers of another kind than those stored or waiting to be indexed."""
        if self._pending_index:
            kind = _id_kind(next(iter(self._pending_index.values()))[0])
        elif self._data_file_exists():
            with self._get_connection_pd() as con:
                kind = self._stored_id_kind(con)
        else:
            kind = None
        _check_same_kind(ids, kind, self.index_col)

    def _write_index_rows(self, con, entries):
        """Record node tables in the mapping and their rows in the index tables, in one write per table.

        ``entries``: (node table name, (identifiers, is_buffer)) in order. New node tables get the next
        `table_idx` numbers; a node table indexed already has its index rows replaced; the buffer index table is
        replaced by the last buffer entry. Identifiers are checked before anything is written.
        """
        col = self.index_col
        key = self.indices_table_path
        mapping, last = self._mapped_numbers(con, [name for name, _ in entries])
        kind = self._stored_id_kind(con)
        for _, (ids, _) in entries:
            _check_same_kind(ids, kind, col)
            kind = kind or _id_kind(ids)
        last = self._next_table_idx(con, last) - 1
        new_names, replaced, frames, buffer_frame = [], [], [], None
        for name, (ids, is_buffer) in entries:
            if name in mapping:
                table_idx = mapping[name]
                if not is_buffer:
                    replaced.append(table_idx)
            else:
                last += 1
                table_idx = mapping[name] = last
                new_names.append(name)
            frame = pd.DataFrame(
                {
                    col: ids,
                    "table_idx": np.full(len(ids), table_idx, dtype=np.int64),
                    "idx": np.arange(len(ids), dtype=np.int64),
                }
            )
            if is_buffer:
                buffer_frame = frame
            else:
                frames.append(frame)

        data_columns = [col, "table_idx", "idx"]
        min_itemsize = None
        rewrite = bool(replaced) and key in con
        if frames and kind == "str" and key in con:
            width = con.get_storer(key).table.coldescrs[col].itemsize
            need = max(_str_width(f[col].to_numpy()) for f in frames)
            if need > width:
                rewrite = True
                min_itemsize = {col: need}
        if new_names:
            pd.DataFrame({"table_name": new_names, "table_idx": [mapping[n] for n in new_names]}).to_hdf(
                con,
                key=self.table_mapping_path,
                data_columns=["table_name", "table_idx"],
                append=True,
                min_itemsize=_NAME_WIDTH,
                index=False,
            )
            con.get_node(self.table_root_path)._v_attrs[_LAST_TABLE_IDX] = int(last)
        if buffer_frame is not None:
            buffer_frame.to_hdf(con, key=self.indices_buffer_table_path, data_columns=data_columns, append=False)
        if rewrite:
            stored = con[key]
            stored = stored[~stored["table_idx"].isin(replaced)]
            whole = pd.concat([stored] + frames, ignore_index=True) if len(stored) else pd.concat(frames)
            whole.to_hdf(
                con,
                key=key,
                data_columns=data_columns,
                append=False,
                format="table",
                min_itemsize=min_itemsize,
                index=False,
            )
        elif frames:
            pd.concat(frames).to_hdf(con, key=key, data_columns=data_columns, append=True, index=False)
        self._clear_cache()

    def _read_mapping(self, con):
        if self.table_mapping_path not in con:
            return {}
        df = con[self.table_mapping_path]
        return dict(zip(df["table_name"], df["table_idx"]))

    def _mapping_columns(self, con):
        """The table mapping's node table names (as stored: UTF-8 bytes) and ``table_idx`` numbers, two arrays read
        without a frame of them, so a look-up decodes only the names it finds (a long stream maps thousands of node
        tables); None without a mapping."""
        if self.table_mapping_path not in con:
            return None
        table = _table_of(con, self.table_mapping_path)
        if table is not None and {"table_name", "table_idx"} <= set(table.colnames):
            return table.col("table_name"), table.col("table_idx")
        mapping = self._read_mapping(con)  # a mapping PyTables holds in another form: read as a frame
        return (
            np.array([str(n).encode("utf-8") for n in mapping], dtype=bytes).reshape(-1),
            np.array(list(mapping.values()), dtype=np.int64),
        )

    def _mapped_numbers(self, con, names):
        """(node table name -> ``table_idx`` of those of ``names`` the table mapping holds, the highest ``table_idx``
        it holds, 0 when none)."""
        columns = self._mapping_columns(con)
        if columns is None:
            return {}, 0
        stored, numbers = columns
        wanted = np.array([str(n).encode("utf-8") for n in names], dtype=bytes).reshape(-1)
        hits = np.flatnonzero(np.isin(stored, wanted))
        return {stored[h].decode("utf-8"): int(numbers[h]) for h in hits}, int(numbers.max(initial=0))

    def _mapped_names(self, con, numbers):
        """``table_idx`` -> node table name, of those of ``numbers`` the table mapping holds."""
        columns = self._mapping_columns(con)
        if columns is None:
            return {}
        stored, held = columns
        return {int(held[h]): stored[h].decode("utf-8") for h in np.flatnonzero(np.isin(held, numbers))}

    def _next_table_idx(self, con, last):
        """One above every number ever handed out in this file (numbers of deleted tables are not reused); ``last``:
        the highest number the table mapping holds."""
        if self.table_root_path in con:
            attrs = con.get_node(self.table_root_path)._v_attrs
            if _LAST_TABLE_IDX in attrs:
                last = max(last, int(attrs[_LAST_TABLE_IDX]))
        return int(last) + 1

    @typed(not_none=("table_name",))
    def _remove_index(self, table_name: str) -> None:
        """Drop a node table's rows from the index tables and its row from the table mapping."""
        self._drop_index_rows([table_name])

    def _drop_index_rows(self, names):
        """`_remove_index` for several node tables at once: each table is rewritten once.

        Order: index table, buffer index table, then the table mapping; a table left without rows is removed.
        """
        data_columns = [self.index_col, "table_idx", "idx"]
        self._flush_index()
        with self._get_connection_pd("a") as con:
            if self.table_mapping_path not in con:
                return
            mapping_df = con[self.table_mapping_path]
            hit = mapping_df["table_name"].isin(names)
            if not hit.any():
                return
            counts = mapping_df.loc[hit, "table_name"].value_counts()
            if (counts > 1).any():
                raise ValueError("Multiple nodes found with table name " + str(counts.index[counts > 1][0]))
            gone = mapping_df.loc[hit, "table_idx"].to_numpy()
            for path, table_format in ((self.indices_table_path, True), (self.indices_buffer_table_path, False)):
                if path not in con:
                    continue
                df = con[path]
                keep = ~df["table_idx"].isin(gone)
                if keep.all():
                    continue
                if not keep.any():
                    con.remove(path)
                elif table_format:
                    df[keep].to_hdf(con, key=path, data_columns=data_columns, append=False, format="table", index=False)
                else:
                    df[keep].to_hdf(con, key=path, data_columns=data_columns, append=False)
            mapping_df = mapping_df[~hit]
            if len(mapping_df):
                mapping_df.to_hdf(
                    con,
                    key=self.table_mapping_path,
                    data_columns=["table_name", "table_idx"],
                    append=False,
                    min_itemsize=_NAME_WIDTH,
                    format="table",
                    index=False,
                )
            else:
                con.remove(self.table_mapping_path)
            self._clear_cache()

    def _read_index_cache(self):
        """Load the index rows (index table, then buffer index table) and the table mapping."""
        if self.index_cache is not None:
            return None
        self._flush_index()
        with self._get_connection_pd() as con:
            frames = [con[k] for k in (self.indices_table_path, self.indices_buffer_table_path) if k in con]
            if frames:
                index_cache = pd.concat(frames).drop_duplicates(subset=[self.index_col])
            else:
                index_cache = pd.DataFrame(
                    {
                        self.index_col: np.array([], dtype=np.int64),
                        "table_idx": np.array([], dtype=np.int64),
                        "idx": np.array([], dtype=np.int64),
                    }
                )
            mapping = self._read_mapping(con)
        self.mapping_cache = mapping
        self.index_cache = index_cache
        return None

    def _resolve_idx(self, indices: Iterable, use_polars: bool = True):
        """Group identifiers by the node table that stores them.

        Returns a list of (node table name, positions, identifiers), one per node table holding any of
        them, in ascending ``table_idx``; within a table rows keep the order of the index tables.
        Identifiers stored nowhere are left out.
        """
        rows = self._resolve_rows(indices, use_polars)
        return [] if rows is None else self._grouped_rows(rows)

    def _grouped_rows(self, rows):
        """`_resolve_idx` of the rows `_resolve_rows` found."""
        numbers, positions, ids = rows
        names = self._table_names()
        firsts = np.concatenate([[0], np.flatnonzero(numbers[1:] != numbers[:-1]) + 1]).tolist()
        return [(names[numbers[a]], positions[a:b], ids[a:b]) for a, b in zip(firsts, firsts[1:] + [len(numbers)])]

    def _table_names(self):
        """``table_idx`` -> node table name, of the table mapping read with the index (see `_read_index_cache`)."""
        mapping = self.mapping_cache
        kept = self._names_by_number
        if kept is None or kept[0] is not mapping:
            kept = self._names_by_number = (mapping, {number: name for name, number in mapping.items()})
        return kept[1]

    def _resolve_rows(self, indices, use_polars=True):
        """(``table_idx``, position, identifier) of every stored row of the identifiers ``indices``, as three arrays
        in the order `_resolve_idx` gives them; None when none is stored."""
        indices = np.array(indices)
        if indices.dtype.kind == "S":
            indices = _ids_for_table(indices)  # bytes ask for the text identifiers they encode, as stored
        if self.index_cache is None and not self._data_file_exists():
            return None  # nothing stored yet
        self._read_index_cache()
        df = self.index_cache
        col = self.index_col
        if len(df) == 0 or len(indices) == 0:
            return None
        request = None
        # polars' threads do not survive a fork: a forked child's lookups go the pandas way
        # polars scans the whole index: it serves requests of many rows; a few are looked up in a hash of it
        if (
            use_polars
            and len(df) >= _POLARS_MIN_ROWS
            and len(indices) * _POLARS_SHARE >= len(df)
            and not forked_child()
            and find_spec("polars") is not None
        ):
            request = _polars_request(indices, df[col])
        if request is not None:
            import polars as pl

            cached = self._polars_index
            if cached is None or cached[0] is not df:
                frame = pl.DataFrame(
                    {
                        col: pl.Series(col, df[col].to_numpy()),
                        "table_idx": df["table_idx"].to_numpy(),
                        "idx": df["idx"].to_numpy(),
                    }
                )
                cached = self._polars_index = (df, frame)
            frame = cached[1]
            out = frame.lazy().filter(pl.col(col).is_in(pl.Series(request).implode())).collect()
            numbers, positions, ids = out["table_idx"].to_numpy(), out["idx"].to_numpy(), _ids_from_polars(out[col])
        else:
            lookup = self._id_lookup
            if lookup is None or lookup[0] is not df:
                lookup = self._id_lookup = (df, pd.Index(df[col].to_numpy()))
            if lookup[1].is_unique:
                at = lookup[1].get_indexer(pd.unique(indices))
                hit = np.sort(at[at >= 0])
            else:
                hit = np.flatnonzero(df[col].isin(indices).to_numpy())
            numbers, positions = df["table_idx"].to_numpy()[hit], df["idx"].to_numpy()[hit]
            ids = df[col].to_numpy()[hit]
        # grouped by node table in one stable sort: each table's rows keep the order of the index tables
        order = np.argsort(numbers, kind="stable")
        return (numbers[order], positions[order], ids[order]) if len(numbers) else None
