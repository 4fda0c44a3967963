# cython: boundscheck=True, wraparound=True
"""Records shared by the coreset tree and the tree services: the buffer node's id, scoring fail codes, the tree's
parameters and the node arithmetic of a complete tree."""

from dataclasses import asdict, dataclass
from typing import Callable

from veltrane._argcheck import check_type

__all__ = ["BUFFER_NODE_ID", "ScoringFailCodes", "TreeParams", "nodes_below"]

BUFFER_NODE_ID = "buffer"


class ScoringFailCodes:
    """Codes a scoring step reports instead of a score; every code is registered in ``code_to_message``."""

    @dataclass
    class FailCode:
        code: int
        message: str

        _code_to_message = None

        def __post_init__(self):
            self._code_to_message[self.code] = self.message

    code_to_message = {}
    FailCode._code_to_message = code_to_message

    train_model_absent = FailCode(code=-9990001, message="train model absent")
    function_call_failed = FailCode(code=-9990002, message="scoring function failed")
    function_score_too_low = FailCode(
        code=-9990003, message="scoring function returned score < 0, score ignored"
    )
    function_score_too_high = FailCode(
        code=-9990004, message="scoring function returned score > 1, score ignored"
    )


@dataclass
class TreeParams:
    """Parameters of a coreset tree.

    Parameters
    ----------
    chunk_size : int, optional
        The rows of a leaf's chunk.
    num_cores : int, default=1
        The cores the tree may use.
    leaf_factor : int, default=2
        The children of a node.
    model_train_function : callable, optional
        The function that trains a model on a node's coreset.
    model_train_function_params : dict, optional
        The keywords passed to ``model_train_function``.
    optimized_for : str, optional
        The tree's purpose, such as "training" or "cleaning".
    max_memory_gb : int, optional
        The memory the build may take, in gigabytes.
    is_mutable_coreset_size : bool, optional
        Whether the coreset size may change.
    save_all : bool, default=False
        Whether every row of a leaf is stored in the data manager (exact rebuilds), not only its coreset.
    """

    chunk_size: int = None
    num_cores: int = 1
    leaf_factor: int = 2
    model_train_function: Callable = None
    model_train_function_params: dict = None
    optimized_for: str = None
    max_memory_gb: int = None
    is_mutable_coreset_size: bool = None
    save_all: bool = False

    def to_dict(self):
        """Give the parameters as a dictionary.

        Returns
        -------
        dict
            One entry per parameter, by name.
        """
        return asdict(self)


def nodes_below(node, level, n_children=2):
    """Returns all **possible** nodes below a given node in a tree, at a specified `level`."""
    check_type("node", node, tuple, allow_none=False)
    check_type("level", level, int, allow_none=False)
    check_type("n_children", n_children, int, allow_none=False)
    n = len(node)
    if n > 2:
        raise ValueError("too many values to unpack (expected %d)" % 2)
    if n < 2:
        raise ValueError("need more than %d value%.1s to unpack" % (n, "" if n == 1 else "s"))
    node_level = node[0]
    node_index = node[1]
    count = n_children ** (level - node_level)
    start = node_index * count
    return [(level, i) for i in range(start, start + count)]


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
