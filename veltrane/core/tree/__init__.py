"""The coreset tree: what it is built for (`TreeOptimizedFor`); the tree itself lives in `_tree`, the leaf layer
in `leaf_layer` and the shared records in `common` (imported on demand, so this package imports fast)."""

from enum import Enum

__all__ = ["TreeOptimizedFor"]


class TreeOptimizedFor(str, Enum):
    """What a coreset tree is built for; ``training`` is the default purpose."""

    training = "training"
    cleaning = "cleaning"

    def __str__(self):
        return self.value
