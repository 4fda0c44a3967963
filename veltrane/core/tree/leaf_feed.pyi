"""Type stub of the compiled module ``veltrane.core.tree.leaf_feed``: its public names and signatures."""

from typing import Any

CHUNKS_AHEAD: Any

class LeafFeed:
    chunk_index: Any
