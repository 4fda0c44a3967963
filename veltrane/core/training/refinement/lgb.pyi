"""Type stub of the compiled module ``veltrane.core.training.refinement.lgb``: its public names and signatures."""

from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Union

class RefinementCallbackLGB:
    X: Any
    is_classification: Any
    n_refinement_steps: Any
    weights: Any
    y: Any
    def __init__(self, X: ArrayLike, y: Optional[ArrayLike], sample_weight: Optional[ArrayLike] = None, n_refinement_steps: Union[int, str] = 'all', is_classification: bool = False) -> None: ...

def lgb_set_leaf_output(self: Any, tree_id: int, leaf_id: int, value: float) -> Any: ...  # Any: self (no annotation, documented type or usual type)

def refine_iteration(booster: Any, X: ArrayLike, y: Optional[ArrayLike], weights: Optional[ArrayLike] = None, current_iteration: Optional[int] = None) -> None: ...  # Any: booster (no annotation, documented type or usual type)

def refine_iteration_clf(booster: Any, X: ArrayLike, y: Optional[ArrayLike], weights: Optional[ArrayLike] = None, current_iteration: Optional[int] = None) -> None: ...  # Any: booster (no annotation, documented type or usual type)
