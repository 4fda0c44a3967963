"""Type stub of the compiled module ``veltrane.core.tree.common``: its public names and signatures."""

from typing import Any
from typing import Callable
from typing import Optional

BUFFER_NODE_ID: Any

class ScoringFailCodes:
    FailCode: Any
    code_to_message: Any
    function_call_failed: Any
    function_score_too_high: Any
    function_score_too_low: Any
    train_model_absent: Any

class TreeParams:
    chunk_size: Any
    is_mutable_coreset_size: Any
    leaf_factor: int
    max_memory_gb: Any
    model_train_function: Any
    model_train_function_params: Any
    num_cores: int
    optimized_for: Any
    save_all: bool
    def __init__(self, chunk_size: Optional[int] = None, num_cores: int = 1, leaf_factor: int = 2, model_train_function: Optional[Callable] = None, model_train_function_params: Optional[dict] = None, optimized_for: Optional[str] = None, max_memory_gb: Optional[int] = None, is_mutable_coreset_size: Optional[bool] = None, save_all: bool = False) -> None: ...
    def to_dict(self) -> dict: ...

def nodes_below(node: Any, level: Any, n_children: Any = 2) -> Any: ...  # Any: node, level, n_children (no annotation, documented type or usual type)
