"""Type stub of the compiled module ``veltrane.core.training.refinement.xgb``: its public names and signatures."""

from typing import Any
from typing import Optional
from typing import Union
from veltrane.core.training.refinement._json import NpEncoder as NpEncoder
from xgboost.callback import TrainingCallback

class RefinementCallbackXGB(TrainingCallback):
    dmatrix: Any
    is_classification: Any
    model_params: Any
    n_refinement_steps: Any
    def __init__(self, dmatrix: Any, model_params: Any, n_refinement_steps: Union[int, str] = 'all', is_classification: bool = False) -> None: ...  # Any: dmatrix, model_params (no annotation, documented type or usual type)
    def after_iteration(self, model: Any, epoch: int, evals_log: dict) -> None: ...  # Any: model (no annotation, documented type or usual type)

def get_hyperparameters(booster: Any) -> tuple: ...  # Any: booster (no annotation, documented type or usual type)

def get_split_conditions(booster: Any, tree_idx: int) -> list: ...  # Any: booster (no annotation, documented type or usual type)

def refine_iteration(booster: Any, dmatrix: Any, current_iteration: Optional[int] = None) -> None: ...  # Any: booster, dmatrix (no annotation, documented type or usual type)

def refine_iteration_clf(booster: Any, dmatrix: Any, current_iteration: Optional[int] = None) -> None: ...  # Any: booster, dmatrix (no annotation, documented type or usual type)

def set_split_conditions(split_conditions: list, booster: Any, tree_idx: int, copy: bool = False) -> Any: ...  # Any: booster (no annotation, documented type or usual type)
