"""Type stub of the compiled module ``veltrane.core.coreset.sens_lg``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Union
from veltrane.core.coreset._base import CoresetBase

class CoresetLG(CoresetBase):
    def __init__(self, *, algorithm: str = 'unified', enable_estimation: Any = False, random_state: Union[int, np.random.Generator, None] = None, **sensitivity_kwargs: Any) -> None: ...  # Any: enable_estimation (no annotation, documented type or usual type)
    def compute_sensitivities(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, estimate: Any = False): ...  # Any: estimate (no annotation, documented type or usual type)
    def sensitivity(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, estimate: Any = False): ...  # Any: estimate (no annotation, documented type or usual type)
    def takes_sparse_rows_as_dense(self): ...
    def takes_unread_rows(self): ...
    def union(self, coresets: list): ...

class CoresetLGBinary(CoresetBase):
    def __init__(self, algorithm: str = 'svd', random_state: Union[int, np.random.Generator, None] = None, **sensitivity_kwargs: Any) -> None: ...
    def sensitivity(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None): ...

def estimate_unified(X: ArrayLike, y: Optional[ArrayLike], d_dict: dict, w: Optional[ArrayLike] = None, reg_lambda: Any = 1.0): ...  # Any: reg_lambda (no annotation, documented type or usual type)

def estimate_unified_one(X: ArrayLike, y: Optional[ArrayLike], d_dict: Any, w: Optional[ArrayLike] = None, reg_lambda: Any = 1.0): ...  # Any: d_dict, reg_lambda (no annotation, documented type or usual type)

def pilot_model(X: ArrayLike, y: Optional[ArrayLike], w: Optional[ArrayLike] = None, *, pilot_size: Any = None, ridge: Any = 1.0, max_steps: Any = 25, class_weight: Optional[dict] = None, seed: Union[int, np.random.Generator, None] = 0, coded: Any = None, read_sparse: Any = False): ...  # Any: pilot_size, ridge, max_steps, coded, read_sparse (no annotation, documented type or usual type)

def sensitivity_lg_lightweight(X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, per_feature: Any = False, return_info: Any = False, dtype: Optional[str] = None): ...  # Any: per_feature, return_info (no annotation, documented type or usual type)

def sensitivity_lgqda(X: ArrayLike, y: Optional[ArrayLike], w: Optional[ArrayLike] = None, n_components: Optional[int] = None, priors: Any = None, svd_function: str = 'svd', class_weight: Optional[dict] = None, dtype: str = 'float32'): ...  # Any: priors (no annotation, documented type or usual type)

def sensitivity_logit(X: np.ndarray, y: np.ndarray, w: Optional[np.ndarray] = None, *, sketch_size: Union[int, float, None] = None, use_y: bool = True, class_weight: Optional[dict] = None, dtype: str = 'float32'): ...

def sensitivity_pilot(X: ArrayLike, y: np.ndarray, w: Optional[np.ndarray] = None, *, pilot_size: Any = None, ridge: Any = 1.0, leverage_share: Any = 0.15, max_steps: Any = 25, class_weight: Optional[dict] = None, seed: Union[int, np.random.Generator, None] = 0, coded: Any = None, read_sparse: Any = False, scale: Any = 1.0, largest: Optional[np.ndarray] = None): ...  # Any: pilot_size, ridge, leverage_share, max_steps, coded, read_sparse, scale (no annotation, documented type or usual type)

def sensitivity_unified(X: ArrayLike, y: np.ndarray, w: Optional[np.ndarray] = None, n_components: Any = None, class_weight: Optional[dict] = None, reg_lambda: float = 1.0, solver: str = 'auto', solver_kwargs: Any = None, use_for_svm_unified: bool = False, return_info: bool = False, dtype: Optional[str] = None): ...  # Any: n_components, solver_kwargs (no annotation, documented type or usual type)

def union_unified(c_dicts: list): ...
