"""Type stub of the compiled module ``veltrane.core.coreset.sens_lg``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Tuple
from typing import Union
from typing_extensions import Self
from veltrane.core.coreset._base import CoresetBase

class CoresetLG(CoresetBase):
    enable_estimation: Any
    estimation_params_: Any
    pilot_options: Any
    sensitivities: Any
    def __init__(self, *, algorithm: str = 'unified', enable_estimation: Any = False, random_state: Union[int, np.random.Generator, None] = None, **sensitivity_kwargs: Any) -> None: ...  # Any: enable_estimation (no annotation, documented type or usual type)
    def accepted_form(self, X: ArrayLike) -> Any: ...
    @property
    def algorithm(self) -> Any: ...
    def build(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, new_state: Any = None, *, from_coresets: Any = None, coreset_size: Any = None, deterministic_size: Any = None, sample_all: Any = None, class_size: Any = None, minimum_size: Any = None, fair: Any = 'training', **sample_kwargs: Any) -> Any: ...  # Any: new_state, from_coresets, coreset_size, deterministic_size, sample_all, class_size, minimum_size, fair (no annotation, documented type or usual type)
    def class_codes(self) -> Any: ...
    def compute_sample(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, **sample_kwargs: Any) -> Any: ...
    def compute_sensitivities(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, estimate: bool = False) -> Self: ...
    def get_cleaning_samples(self, size: Any = None, class_size: Any = None, classes: Any = None, sample_all: Any = None) -> Any: ...  # Any: size, class_size, classes, sample_all (no annotation, documented type or usual type)
    def rebuild(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, new_state: Any = None, idxs_removed: Any = None, **sample_kwargs: Any) -> Any: ...  # Any: new_state, idxs_removed (no annotation, documented type or usual type)
    def sample(self, X: Optional[ArrayLike] = None, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, *, coreset_size: Optional[int] = None, deterministic_size: Union[float, int, None] = None, keep_duplicates: bool = False, sum_to_previous: bool = False, det_weights_behaviour: Any = 'keep', order: Any = 'sort', as_classification: Optional[bool] = None, class_size: Any = None, minimum_size: Any = None, sample_all: Any = None, fair: Any = 'training', random_state: Union[int, np.random.Generator, None] = None, replace: Any = None, idxs_removed: Any = None) -> Any: ...  # Any: det_weights_behaviour, order, class_size, minimum_size, sample_all, fair, replace, idxs_removed (no annotation, documented type or usual type)
    def sensitivity(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, estimate: bool = False) -> Any: ...
    def set_state(self, state_dict: Any) -> Any: ...  # Any: state_dict (no annotation, documented type or usual type)
    def takes_sparse_rows_as_dense(self) -> bool: ...
    def takes_unread_rows(self) -> bool: ...
    def to_dict(self, with_important: Any = True, to_list: Any = True, sensi_only: Any = False, use_keep_selected_only: Any = True) -> Any: ...  # Any: with_important, to_list, sensi_only, use_keep_selected_only (no annotation, documented type or usual type)
    def union(self, coresets: list) -> Self: ...
    def w_dot_X(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> Any: ...
    @property
    def y(self) -> Any: ...

class CoresetLGBinary(CoresetBase):
    is_classification: Any
    def __init__(self, algorithm: str = 'svd', random_state: Union[int, np.random.Generator, None] = None, **sensitivity_kwargs: Any) -> None: ...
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

def estimate_unified(X: ArrayLike, y: Optional[ArrayLike], d_dict: dict, w: Optional[ArrayLike] = None, reg_lambda: Any = 1.0) -> Any: ...  # Any: reg_lambda (no annotation, documented type or usual type)

def estimate_unified_one(X: ArrayLike, y: Optional[ArrayLike], d_dict: Any, w: Optional[ArrayLike] = None, reg_lambda: Any = 1.0) -> Any: ...  # Any: d_dict, reg_lambda (no annotation, documented type or usual type)

def pilot_model(X: ArrayLike, y: Optional[ArrayLike], w: Optional[ArrayLike] = None, *, pilot_size: Any = None, ridge: Any = 1.0, max_steps: Any = 25, class_weight: Optional[dict] = None, seed: Union[int, np.random.Generator, None] = 0, coded: Any = None, read_sparse: Any = False) -> Any: ...  # Any: pilot_size, ridge, max_steps, coded, read_sparse (no annotation, documented type or usual type)

def sensitivity_lg_lightweight(X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, per_feature: Any = False, return_info: Any = False, dtype: Optional[str] = None) -> Any: ...  # Any: per_feature, return_info (no annotation, documented type or usual type)

def sensitivity_lgqda(X: ArrayLike, y: Optional[ArrayLike], w: Optional[ArrayLike] = None, n_components: Optional[int] = None, priors: Any = None, svd_function: str = 'svd', class_weight: Optional[dict] = None, dtype: str = 'float32') -> Any: ...  # Any: priors (no annotation, documented type or usual type)

def sensitivity_logit(X: np.ndarray, y: np.ndarray, w: Optional[np.ndarray] = None, *, sketch_size: Union[int, float, None] = None, use_y: bool = True, class_weight: Optional[dict] = None, dtype: str = 'float32') -> np.ndarray: ...

def sensitivity_pilot(X: ArrayLike, y: np.ndarray, w: Optional[np.ndarray] = None, *, pilot_size: Any = None, ridge: Any = 1.0, leverage_share: Any = 0.15, max_steps: Any = 25, class_weight: Optional[dict] = None, seed: Union[int, np.random.Generator, None] = 0, coded: Any = None, read_sparse: Any = False, scale: Any = 1.0, largest: Optional[np.ndarray] = None) -> Tuple[np.ndarray, Any, Any]: ...  # Any: pilot_size, ridge, leverage_share, max_steps, coded, read_sparse, scale (no annotation, documented type or usual type)

def sensitivity_unified(X: ArrayLike, y: np.ndarray, w: Optional[np.ndarray] = None, n_components: Any = None, class_weight: Optional[dict] = None, reg_lambda: float = 1.0, solver: str = 'auto', solver_kwargs: Any = None, use_for_svm_unified: bool = False, return_info: bool = False, dtype: Optional[str] = None) -> Tuple[np.ndarray, dict]: ...  # Any: n_components, solver_kwargs (no annotation, documented type or usual type)

def union_unified(c_dicts: list) -> Any: ...
