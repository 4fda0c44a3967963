"""Type stub of the compiled module ``veltrane.core.coreset.sens_svm``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Union
from veltrane.core.coreset._base import CoresetBase

class CoresetSVM(CoresetBase):
    is_classification: Any
    def __init__(self, *, algorithm: str = 'unified', random_state: Union[int, np.random.Generator, None] = None, fair: Any = None, **sensitivity_kwargs: Any) -> None: ...  # Any: fair (no annotation, documented type or usual type)
    def accepted_form(self, X: ArrayLike) -> Any: ...
    @property
    def algorithm(self) -> Any: ...
    def build(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, new_state: Any = None, *, from_coresets: Any = None, coreset_size: Any = None, deterministic_size: Any = None, sample_all: Any = None, class_size: Any = None, minimum_size: Any = None, fair: Any = 'training', **sample_kwargs: Any) -> Any: ...  # Any: new_state, from_coresets, coreset_size, deterministic_size, sample_all, class_size, minimum_size, fair (no annotation, documented type or usual type)
    def class_codes(self) -> Any: ...
    def compute_sample(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, **sample_kwargs: Any) -> Any: ...
    def compute_sensitivities(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> Any: ...
    def get_cleaning_samples(self, size: Any = None, class_size: Any = None, classes: Any = None, sample_all: Any = None) -> Any: ...  # Any: size, class_size, classes, sample_all (no annotation, documented type or usual type)
    def rebuild(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, new_state: Any = None, idxs_removed: Any = None, **sample_kwargs: Any) -> Any: ...  # Any: new_state, idxs_removed (no annotation, documented type or usual type)
    def sample(self, X: Optional[ArrayLike] = None, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, *, coreset_size: Optional[int] = None, deterministic_size: Union[float, int, None] = None, keep_duplicates: bool = False, sum_to_previous: bool = False, det_weights_behaviour: Any = 'keep', order: Any = 'sort', as_classification: Optional[bool] = None, class_size: Any = None, minimum_size: Any = None, sample_all: Any = None, fair: Any = 'training', random_state: Union[int, np.random.Generator, None] = None, replace: Any = None, idxs_removed: Any = None) -> Any: ...  # Any: det_weights_behaviour, order, class_size, minimum_size, sample_all, fair, replace, idxs_removed (no annotation, documented type or usual type)
    def sensitivity(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> Any: ...
    def set_state(self, state_dict: Any) -> Any: ...  # Any: state_dict (no annotation, documented type or usual type)
    def to_dict(self, with_important: Any = True, to_list: Any = True, sensi_only: Any = False, use_keep_selected_only: Any = True) -> Any: ...  # Any: with_important, to_list, sensi_only, use_keep_selected_only (no annotation, documented type or usual type)
    def union(self, coresets: Any) -> None: ...  # Any: coresets (no annotation, documented type or usual type)
    def w_dot_X(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> Any: ...
    @property
    def y(self) -> Any: ...

def adv_indexing_roll(A: Any, r: Any) -> Any: ...  # Any: A, r (no annotation, documented type or usual type)

def compute_optimal_solver_using_scipy(X: ArrayLike, y: Optional[ArrayLike], weights: Optional[ArrayLike], w_sum: Any, C: Any, fit_intercept: bool, random_state: Union[int, np.random.Generator, None]) -> np.ndarray: ...  # Any: w_sum, C (no annotation, documented type or usual type)

def evaluate_svms_per_s(X: np.ndarray, y: np.ndarray, weights: np.ndarray, w_sum: float, w_opt: np.ndarray, b_opt: float, C: float) -> float: ...

def get_analytical_bound(X: ArrayLike, opt: Any, weights: Optional[ArrayLike], w_sum_all: Any, use_k_median: Any, legacy_random_state: Any) -> np.ndarray: ...  # Any: opt, w_sum_all, use_k_median, legacy_random_state (no annotation, documented type or usual type)

def get_analytical_bound_core(X: ArrayLike, opt: Any, k: Any, weights: Optional[ArrayLike], w_sum_all: Any, use_k_median: Any, legacy_random_state: Any) -> np.ndarray: ...  # Any: opt, k, w_sum_all, use_k_median, legacy_random_state (no annotation, documented type or usual type)

def gradient(X: ArrayLike, y: Optional[ArrayLike], weights: Optional[ArrayLike], w_sum: Any, w_opt: Any, b_opt: Any, C: Any) -> np.ndarray: ...  # Any: w_sum, w_opt, b_opt, C (no annotation, documented type or usual type)

def sensitivity_svm_kmeans(X: np.ndarray, y: Union[np.ndarray, type], weights: Optional[np.ndarray] = None, random_state: Union[int, np.random.Generator, None] = None, class_weight: Optional[dict] = None, C: float = 1.0, fit_intercept: bool = True, use_k_median: bool = False, normalize_data: bool = True, scale_data: bool = True) -> np.ndarray: ...

def sensitivity_svm_unified(X: ArrayLike, y: Optional[ArrayLike], weights: Optional[ArrayLike] = None, C: Any = 1.0, **sensitivity_kwargs: Any) -> Any: ...  # Any: C (no annotation, documented type or usual type)
