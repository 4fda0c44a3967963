"""Original rows of the HDF5 data manager's node tables (``/<original table name>/N``, pandas frames), and the
frames written aside and then put in place whole that they and the removed identifiers use.
"""

from contextlib import suppress
from typing import Iterable

import numpy as np
import pandas as pd

from veltrane.data._hdf5.writes import _check_room

# The name of a table written aside (`_stage_frame`) starts so, before it is put in place.
_STAGED = "staged_"


class OriginalRows:
    """The original rows of `veltrane.data.hdf5.DataManagerHDF5` (a base of it), and its frames written aside."""

    def _orig_key(self, table_name):
        return format(self.orig_table_root_path, "") + "/" + format(table_name, "")

    def _add_orig(self, datasets, indices, table_name):
        """Write the original rows of node table ``table_name`` aside (identifiers in the last column); returns the
        key they are staged at (see `_publish_orig`). Rows stored already keep the original rows stored for them
        (an update may have changed those since the rows given were taken), and so do rows given without them (read
        back from this file to be stored again)."""
        id_col = self.schema.data_schema.index_col
        ids = np.asarray(indices)
        given = datasets[0] is not None or datasets[1] is not None
        stored, found = self._stored_orig(table_name, ids, everywhere=not given)
        if not given:
            df = stored
        else:
            df = self.orig_frame(*datasets)
            df[id_col] = ids
            if found.any():
                df = pd.concat([df[~found], stored[found]]).set_index(id_col).reindex(pd.Index(ids, name=id_col))
                df = df.reset_index()[list(df.columns) + [id_col]]
        return self._stage_frame(self._orig_key(table_name), df)

    def _stage_frame(self, key, df):
        """Write the frame ``df`` aside, beside the pandas object ``key`` it is to replace; returns the key it is
        staged at (`_move_into_place` puts it in place). A write that fails leaves no part of it, and one the disk has
        no room for is refused before it starts."""
        parent, name = key.rsplit("/", 1)
        staged = parent + "/" + _STAGED + name
        _check_room(self.db_file, int(df.memory_usage(deep=True).sum()))
        try:
            with self._get_connection_pd("a") as con:
                df.to_hdf(con, key=staged, append=False)
        except BaseException:
            self._drop_keys([staged])
            raise
        return staged

    def _move_into_place(self, staged, key):
        """Replace the object ``key`` by the one staged at ``staged`` (a change of links, written at once)."""
        with self._get_connection_h5("a") as con:
            if key in con:
                del con[key]
            con.move(staged, key)

    def _drop_keys(self, keys):
        """Delete the objects ``keys`` that exist (best effort: the error of a failed delete is left to the next
        write)."""
        with suppress(Exception):
            with self._get_connection_h5("a") as con:
                for key in keys:
                    if key in con:
                        del con[key]

    def _publish_orig(self, table_name, staged):
        """Put the original rows staged at ``staged`` in place as those of node table ``table_name``. During a change
        the table they replace is kept to be written back, should the change be undone."""
        key = self._orig_key(table_name)
        if self._change is not None:
            with self._get_connection_pd() as con:
                old = con[key] if key in con else None
            self._change.undo.append(lambda: self._restore_orig_table(table_name, old))
        self._move_into_place(staged, key)

    def _restore_orig_table(self, table_name, df):
        """Put back the original rows ``df`` of node table ``table_name`` (None: it had none)."""
        if df is None:
            self._drop_keys([self._orig_key(table_name)])
        else:
            self._publish_orig(table_name, self._stage_frame(self._orig_key(table_name), df))

    def _stored_orig(self, table_name, ids, everywhere=True):
        """The original rows stored for ``ids``, in their order, as a frame whose identifier column is last, and which
        of them are stored: those of node table ``table_name`` and of the buffer's node table, and ``everywhere``, of
        the node tables the index gives (a look-up in the whole index); missing cells for a row stored nowhere."""
        id_col = self.schema.data_schema.index_col
        pieces = []
        if self._data_file_exists():  # (the buffer's index rows are written at once: none waits for a flush)
            with self._get_connection_pd() as con:
                names = [table_name]
                if self.indices_buffer_table_path in con:
                    buffer_idx = pd.unique(con[self.indices_buffer_table_path]["table_idx"].to_numpy())
                    mapping = self._mapped_names(con, buffer_idx)
                    names += [mapping[t] for t in buffer_idx if t in mapping and mapping[t] != table_name]
                for name in names:
                    if self._orig_key(name) in con:
                        pieces.append(con[self._orig_key(name)])
        if everywhere:
            found = self._get_orig_by_index(ids, with_index=True, with_removed=True)
            if found is not None:
                pieces.append(found)
        pieces = [p for p in pieces if len(p)]
        if not pieces:
            names = [c.name for c in self.schema.data_schema.columns or []]
            pieces.append(pd.DataFrame(columns=names + [id_col]))
        df = pd.concat(pieces, ignore_index=True) if len(pieces) > 1 else pieces[0]
        df = df.drop_duplicates(subset=id_col)
        held = np.isin(ids, df[id_col].to_numpy())
        df = df.set_index(id_col).reindex(pd.Index(ids, name=id_col))
        return df.reset_index()[list(df.columns) + [id_col]], held

    def _put_orig(self, frame):
        """Write the original rows of ``frame`` (identifier column last) over those stored with the same identifiers,
        each node table's original rows written aside and put in place whole."""
        id_col = self.schema.data_schema.index_col
        new = frame.drop_duplicates(subset=id_col, keep="last").set_index(id_col)
        for table_name, positions, ids in self._resolve_idx(new.index.to_numpy()):
            with self._get_connection_pd() as con:
                key = self._orig_key(table_name)
                if key not in con:
                    continue
                df = con[key]
            for col in new.columns:
                if col in df.columns:
                    column = df[col].astype(object)
                    column.iloc[positions] = new.loc[ids, col].to_numpy(dtype=object)
                    df[col] = column.infer_objects()
            self._publish_orig(table_name, self._stage_frame(key, df))

    def _get_orig_by_index(self, indices: Iterable, with_index=False, with_removed=False):
        """The original rows of these identifiers, node table by node table (None when none is stored)."""
        if not with_removed:
            indices = self._exclude_removed(indices)
        groups = self._resolve_idx(indices)
        with self._get_connection_pd() as con:
            df = None
            for table_name, positions, _ in groups:
                key = self._orig_key(table_name)
                if key not in con:  # a node table stored without original rows
                    continue
                piece = con[key].iloc[positions]
                df = piece if df is None else pd.concat([df, piece])
        if df is not None and not with_index:
            df = df.drop(self.schema.data_schema.index_col, axis=1).reset_index(drop=True)
        return df
