"""Type stub of the compiled module ``veltrane.core.tree.leaf_buffer``: its public names and signatures."""

from numpy.typing import ArrayLike
from typing import Any
from typing import Optional

class LeafBuffer:
    @property
    def buffer(self) -> Any: ...
    @buffer.setter
    def buffer(self, value: Any) -> None: ...
    def buffer_ids(self) -> Any: ...
    def get_buffer(self) -> Any: ...
    def get_buffer_size(self) -> Any: ...
    def has_buffer(self) -> Any: ...
    def remove_from_buffer(self, indices: Any) -> None: ...  # Any: indices (no annotation, documented type or usual type)
    def set_buffer(self, buffer: Any = None) -> None: ...  # Any: buffer (no annotation, documented type or usual type)
    def update_buffer(self, indices: Any, X: Optional[ArrayLike] = None, y: Optional[ArrayLike] = None) -> None: ...  # Any: indices (no annotation, documented type or usual type)

def exclude_removed(removed: Any, indices: Any, dataset: Any = None) -> Any: ...  # Any: removed, indices, dataset (no annotation, documented type or usual type)
