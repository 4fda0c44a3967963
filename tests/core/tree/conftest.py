"""Test doubles for the coreset tree: an in-memory data manager and leaves without pre-processing."""

import numpy as np
import pytest

from veltrane.data.common import Dataset, DMSchemaSqlite, concat_arrays
from veltrane.data.manager import DataManagerBase


class MemoryManager(DataManagerBase):
    """Rows kept in a dict by identifier; nodes map to the identifiers stored for them."""

    schema_cls = DMSchemaSqlite

    def __init__(self, schema=None, **kwargs):
        super().__init__(schema, **kwargs)
        self.rows = {}
        self.removed = []

    def _save_selected_samples(self, dataset, indices, async_mode=False, node_id=None, is_buffer=False):
        keep = np.ones(len(dataset.ind), bool) if indices is None else np.isin(dataset.ind, indices)
        for i in np.flatnonzero(keep):
            self.rows[int(dataset.ind[i])] = Dataset(
                *[None if f is None else np.asarray(f)[i : i + 1] for f in dataset]
            )

    def _get_by_index(self, indices, as_df=False, with_props=False, with_removed=False):
        parts = [self.rows[int(i)] for i in indices if int(i) in self.rows]
        return Dataset(*concat_arrays(parts)) if parts else Dataset(ind=np.array([], np.int64))

    def _get_removed(self):
        return np.array(self.removed, dtype=np.int64)

    def _remove(self, indices):
        self.removed.extend(int(i) for i in indices)

    def _replace(self, indices, X, y=None):
        for k, i in enumerate(indices):
            r = self.rows.get(int(i))
            if r is None:
                continue
            self.rows[int(i)] = r._replace(
                X=r.X if X is None else np.asarray(X)[k : k + 1].astype(r.X.dtype),
                y=r.y if y is None else np.asarray(y)[k : k + 1].astype(r.y.dtype),
            )


class PlainChunkNode:
    """A leaf node that takes its rows as they are (numeric, no missing values)."""

    def __init__(self, dset, params, node_id=None, tree_build_params=None, data_manager=None, merged=False):
        from veltrane.core.tree import leaf_layer

        self._ll = leaf_layer
        self.params = list(params)
        self.dset = dset
        self.node_id = node_id or __import__("uuid").uuid4().hex
        self.coresets = []
        self.data_manager = data_manager
        self.indices = np.array([], dtype=int)

    def is_buffer(self):
        return self.node_id == "buffer"

    def build(self):
        for p in self.params:
            coreset = p.coreset_cls(**dict(p.coreset_params or {}))
            X = np.asarray(self.dset.X, dtype=np.float64)
            coreset.compute_sensitivities(X=X, y=self.dset.y, w=self.dset.sample_weight)
            self.coresets.append(
                self._ll.ChunkSensitivities(
                    coreset=coreset.to_dict(with_important=True, use_keep_selected_only=False),
                    params=p,
                    removed_rows=np.empty(0, dtype=int),
                    n_features=X.shape[1],
                )
            )
        return self


@pytest.fixture
def plain_leaves(monkeypatch):
    """Leaves built straight from their rows (the pre-processing engine is tested on its own)."""
    from veltrane.core.tree import leaf_layer

    monkeypatch.setattr(leaf_layer, "ChunkNode", PlainChunkNode)
    return PlainChunkNode


@pytest.fixture
def memory_dm(tmp_path):
    return MemoryManager(working_directory=tmp_path)
