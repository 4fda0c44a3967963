"""Checker of the HDF5 data manager's file invariants, reading the file with h5py and pandas only.

`check_layout(dm)` asserts that

- the table mapping names each node table once, numbers are unique, at least 1 and never above the last
  number handed out (kept on the table root);
- every row of the index table and of the buffer index table names a mapped node table whose arrays exist,
  and a position within them whose stored identifier is that row's identifier;
- the index table holds each identifier once and each node table's rows once: their positions are exactly
  0..n-1 of the node's arrays; the buffer index table holds rows of the buffer node table only;
- every array of a node table referred to (idx, X, y, props, array-feature datasets) has the same length;

and returns ``{node table name: identifiers in stored order}`` for the node tables the index tables refer to,
plus the removed identifiers under the key ``None``.
"""

import os

import h5py
import numpy as np
import pandas as pd


def _decode(values):
    if values.dtype.kind == "S":
        return np.char.decode(values, "utf-8").astype(object)
    return values


def check_layout(dm):
    if not os.path.exists(dm.db_file):
        return {None: []}
    root = dm.table_root_path
    col = dm.index_col
    with pd.HDFStore(dm.db_file, mode="r") as store:
        mapping = store[dm.table_mapping_path] if dm.table_mapping_path in store else None
        index = store[dm.indices_table_path] if dm.indices_table_path in store else None
        buffer = store[dm.indices_buffer_table_path] if dm.indices_buffer_table_path in store else None
        removed = list(store[dm.removed_path].values.flatten()) if dm.removed_path in store else []
        props_len = {}
        for key in store.keys():
            if key.startswith("/props/"):
                props_len[key[len("/props/") :]] = len(store[key])

    with h5py.File(dm.db_file, mode="r") as f:
        last = f[root].attrs.get("last_table_idx") if root in f else None
        names = {}
        if mapping is not None:
            assert len(mapping) > 0, "an empty table mapping is kept"
            assert mapping["table_name"].is_unique, "a node table is mapped twice"
            assert mapping["table_idx"].is_unique, "two node tables share a number"
            assert (mapping["table_idx"] >= 1).all()
            assert last is not None and int(last) >= mapping["table_idx"].max(), "table_idx counter behind"
            names = dict(zip(mapping["table_idx"], mapping["table_name"]))

        def node_arrays(name):
            ids = _decode(f[root + "/idx/" + name][()])
            n = len(ids)
            assert f[root + "/X/" + name].shape[0] == n, "X and idx lengths differ in " + name
            if root + "/y/" + name in f:
                assert f[root + "/y/" + name].shape[0] == n, "y and idx lengths differ in " + name
            if name in props_len:
                assert props_len[name] == n, "props and idx lengths differ in " + name
            if root + "/Array" in f:
                for col_group in f[root + "/Array"].values():
                    if name in col_group:
                        assert col_group[name].shape[0] == n, "array feature length differs in " + name
            return ids

        seen = {}
        for frame, is_buffer in ((index, False), (buffer, True)):
            if frame is None:
                continue
            assert list(frame.columns) == [col, "table_idx", "idx"]
            assert len(frame) > 0, "an empty index table is kept"
            if not is_buffer:
                assert frame[col].is_unique, "an identifier is indexed twice"
            for number, rows in frame.groupby("table_idx"):
                assert number in names, "index rows of an unmapped table_idx %r" % number
                name = names[number]
                if is_buffer:
                    assert name == dm.TABLE_BUFFER, "buffer index rows point at " + name
                ids = node_arrays(name)
                pos = rows["idx"].to_numpy()
                assert sorted(pos) == list(range(len(ids))), "index rows of %s do not cover its rows" % name
                assert list(ids[pos]) == list(rows[col].to_numpy()), "index rows of %s name other ids" % name
                assert name not in seen, "a node table is indexed by both index tables"
                seen[name] = list(ids)
    seen[None] = removed
    return seen
