"""Type stub of the compiled module ``veltrane.core.tree.leaf_layer``: its public names and signatures."""

import numpy as np
from typing import Any
from typing import Iterator
from typing import Optional
from veltrane.core.tree.leaf_buffer import LeafBuffer
from veltrane.core.tree.leaf_feed import LeafFeed

BUFFER_NODE_ID: Any

class ChunkLayer(LeafBuffer, LeafFeed):
    build_params: Any
    check_rows: Any
    chunk_coreset_params: Any
    chunk_index: Any
    chunk_size: Any
    data_manager: Any
    parent: Any
    def __init__(self, data_manager: Any, chunk_coreset_params: Any = None, chunk_size: Any = None, parent: Any = None, chunk_index: Any = None) -> None: ...  # Any: data_manager, chunk_coreset_params, chunk_size, parent, chunk_index (no annotation, documented type or usual type)
    def create_buffer_node(self, after_create_leaf_node: Any = None) -> Any: ...  # Any: after_create_leaf_node (no annotation, documented type or usual type)
    def filter_out_samples(self, filter_function: Any, node_ids: Any, with_buffer: Any = True) -> Any: ...  # Any: filter_function, node_ids, with_buffer (no annotation, documented type or usual type)
    def process(self, dsets: Optional[Iterator] = None, create_buffer: Any = True, is_classification: Any = False, after_create_leaf_node: Any = None) -> Any: ...  # Any: create_buffer, is_classification, after_create_leaf_node (no annotation, documented type or usual type)
    def rebuild(self, chunk_ids: Any) -> Any: ...  # Any: chunk_ids (no annotation, documented type or usual type)

class ChunkNode:
    check_rows: Any
    coresets: Any
    data_manager: Any
    dset: Any
    indices: Any
    merged: Any
    node_id: Any
    params: Any
    release_slot: Any
    sensitivities: Any
    tree_build_params: Any
    def __init__(self, dset: Any, params: Any, node_id: Any = None, tree_build_params: Any = None, data_manager: Any = None, merged: Any = False) -> None: ...  # Any: dset, params, node_id, tree_build_params, data_manager, merged (no annotation, documented type or usual type)
    def add_indices(self, indices: Any) -> None: ...  # Any: indices (no annotation, documented type or usual type)
    def build(self) -> Any: ...
    def is_buffer(self) -> Any: ...
    def is_empty(self) -> Any: ...
    def save(self, data_manager: Any, save_all: Any = False) -> None: ...  # Any: data_manager, save_all (no annotation, documented type or usual type)

class ChunkSensitivities:
    coreset: Any
    instance: Any
    n_features: Any
    params: Any
    removed_rows: Any
    def __init__(self, coreset: Optional[dict] = None, params: Optional[ChunkSensitivitiesParams] = None, removed_rows: Optional[np.ndarray] = None, n_features: Optional[int] = None, instance: Any = None) -> None: ...

class ChunkSensitivitiesParams:
    chunk_id: Any
    coreset_cls: Any
    coreset_params: Any
    coreset_size: int
    def __init__(self, coreset_params: Optional[dict] = None, coreset_cls: Any = None, coreset_size: int = 10, chunk_id: Any = None) -> None: ...

def exclude_removed(removed: Any, indices: Any, dataset: Any = None) -> Any: ...  # Any: removed, indices, dataset (no annotation, documented type or usual type)
