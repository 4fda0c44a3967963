"""Type stub of the compiled module ``veltrane.core.coreset.sens_svd``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Tuple
from typing import Union
from veltrane.core.coreset._base import CoresetBase

class CoresetSVD(CoresetBase):
    def __init__(self, *, random_state: Union[int, np.random.Generator, None] = None, algorithm: str = 'svd', **sensitivity_kwargs: Any) -> None: ...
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
    def takes_unread_rows(self) -> bool: ...
    def to_dict(self, with_important: Any = True, to_list: Any = True, sensi_only: Any = False, use_keep_selected_only: Any = True) -> Any: ...  # Any: with_important, to_list, sensi_only, use_keep_selected_only (no annotation, documented type or usual type)
    def union(self, coresets: Any) -> None: ...  # Any: coresets (no annotation, documented type or usual type)
    def w_dot_X(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> Any: ...
    @property
    def y(self) -> Any: ...

SVD_FUNCTIONS: Any

def count_sketch(X: ArrayLike, buckets: np.ndarray, signs: np.ndarray, n_buckets: int) -> np.ndarray: ...

def leverage_two_pass(X: np.ndarray, w: Optional[np.ndarray] = None, *, idx: Optional[np.ndarray] = None, ones: Union[bool, float] = False, tail: Optional[np.ndarray] = None, n_components: Optional[int] = None, dtype: str = 'float64', return_s_vt: bool = False, return_last: bool = False, largest: Optional[np.ndarray] = None) -> Tuple[Any, Any, Any, Any]: ...

def leverage_two_pass_groups(X: np.ndarray, codes: np.ndarray, n_groups: int, w: Optional[np.ndarray] = None, *, n_components: Any = None, dtype: Optional[str] = 'float64', return_s_vt: Any = False, min_rows: int = 1) -> Tuple[np.ndarray, list, np.ndarray]: ...  # Any: n_components, return_s_vt (no annotation, documented type or usual type)

def sensitivity_svd(X: ArrayLike, w: Union[ArrayLike, float, None] = None, *, n_components: Optional[int] = None, solver: str = 'auto', solver_kwargs: Optional[dict] = None, dtype: str = 'float32') -> np.ndarray: ...

def sensitivity_svd_groups(X: ArrayLike, w: Optional[ArrayLike] = None, *, n_components: Any = None, dtype: str = 'float32') -> np.ndarray: ...  # Any: n_components (no annotation, documented type or usual type)

def sensitivity_svd_super(X: ArrayLike, w: Optional[ArrayLike] = None, *, n_components: Any = None, dtype: str = 'float32') -> np.ndarray: ...  # Any: n_components (no annotation, documented type or usual type)

def sensitivity_woodruff(X: ArrayLike, w: Optional[ArrayLike] = None, *, n_components: Optional[int] = None, gamma: Any = 0.5, dtype: str = 'float32') -> np.ndarray: ...  # Any: gamma (no annotation, documented type or usual type)

def svd_function_by_name(name: Any, message: Any) -> Any: ...  # Any: name, message (no annotation, documented type or usual type)

def two_pass_applies(X: ArrayLike, width: Any, n_rows: Any, n_components: Any = None, solver: Any = 'auto', solver_kwargs: Any = None) -> Any: ...  # Any: width, n_rows, n_components, solver, solver_kwargs (no annotation, documented type or usual type)
