"""Type stub of the compiled module ``veltrane.core.coreset.sens_svm``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Union
from veltrane.core.coreset._base import CoresetBase

class CoresetSVM(CoresetBase):
    def __init__(self, *, algorithm: str = 'unified', random_state: Union[int, np.random.Generator, None] = None, fair: Any = None, **sensitivity_kwargs: Any) -> None: ...  # Any: fair (no annotation, documented type or usual type)
    def sensitivity(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None): ...

def adv_indexing_roll(A: Any, r: Any): ...  # Any: A, r (no annotation, documented type or usual type)

def compute_optimal_solver_using_scipy(X: ArrayLike, y: Optional[ArrayLike], weights: Optional[ArrayLike], w_sum: Any, C: Any, fit_intercept: bool, random_state: Union[int, np.random.Generator, None]): ...  # Any: w_sum, C (no annotation, documented type or usual type)

def evaluate_svms_per_s(X: np.ndarray, y: np.ndarray, weights: np.ndarray, w_sum: float, w_opt: np.ndarray, b_opt: float, C: float): ...

def get_analytical_bound(X: ArrayLike, opt: Any, weights: Optional[ArrayLike], w_sum_all: Any, use_k_median: Any, legacy_random_state: Any): ...  # Any: opt, w_sum_all, use_k_median, legacy_random_state (no annotation, documented type or usual type)

def get_analytical_bound_core(X: ArrayLike, opt: Any, k: Any, weights: Optional[ArrayLike], w_sum_all: Any, use_k_median: Any, legacy_random_state: Any): ...  # Any: opt, k, w_sum_all, use_k_median, legacy_random_state (no annotation, documented type or usual type)

def gradient(X: ArrayLike, y: Optional[ArrayLike], weights: Optional[ArrayLike], w_sum: Any, w_opt: Any, b_opt: Any, C: Any): ...  # Any: w_sum, w_opt, b_opt, C (no annotation, documented type or usual type)

def sensitivity_svm_kmeans(X: np.ndarray, y: np.ndarray, weights: Optional[np.ndarray] = None, random_state: Union[int, np.random.Generator, None] = None, class_weight: Optional[dict] = None, C: float = 1.0, fit_intercept: bool = True, use_k_median: bool = False, normalize_data: bool = True, scale_data: bool = True): ...

def sensitivity_svm_unified(X: ArrayLike, y: Optional[ArrayLike], weights: Optional[ArrayLike] = None, C: Any = 1.0, **sensitivity_kwargs: Any): ...  # Any: C (no annotation, documented type or usual type)
