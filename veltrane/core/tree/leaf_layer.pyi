"""Type stub of the compiled module ``veltrane.core.tree.leaf_layer``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Callable
from typing import Iterable
from typing import Iterator
from typing import Optional
from typing import Tuple
from veltrane.core.tree.leaf_buffer import LeafBuffer
from veltrane.core.tree.leaf_feed import LeafFeed
from veltrane.data.common import Dataset
from veltrane.data.manager import DataManagerBase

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
    def create_buffer_node(self, after_create_leaf_node: Optional[Callable[..., Any]] = None) -> Optional[ChunkNode]: ...
    def filter_out_samples(self, filter_function: Callable[..., Any], node_ids: Iterable, with_buffer: bool = True) -> np.ndarray: ...
    def process(self, dsets: Optional[Iterator] = None, create_buffer: bool = True, is_classification: bool = False, after_create_leaf_node: Optional[Callable[..., Any]] = None) -> Iterator[Optional[ChunkNode]]: ...
    def rebuild(self, chunk_ids: list) -> Any: ...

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
    def add_indices(self, indices: np.ndarray) -> None: ...
    def build(self) -> Any: ...
    def is_buffer(self) -> bool: ...
    def is_empty(self) -> bool: ...
    def save(self, data_manager: DataManagerBase, save_all: bool = False) -> None: ...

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

def exclude_removed(removed: ArrayLike, indices: ArrayLike, dataset: Optional[Dataset] = None) -> Tuple[np.ndarray, Dataset]: ...
