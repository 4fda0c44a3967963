"""Type stub of the compiled module ``veltrane.core.coreset.sens_kmeans``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Tuple
from typing import Union
from veltrane.core.coreset._base import CoresetBase

class CoresetKMeans(CoresetBase):
    center_idxs_: Any
    cluster_sizes_: Any
    enable_estimation: Any
    estimation_params_: Any
    pred_idxs_: Any
    safe_mode: Any
    sample_info_: Any
    sensitivities: Any
    sensitivity_f: Any
    sensitivity_kwargs: Any
    def __init__(self, *, algorithm: str = 'lightweight', enable_estimation: bool = False, random_state: Union[int, np.random.Generator, None] = None, **sensitivity_kwargs: Any) -> None: ...
    def accepted_form(self, X: ArrayLike) -> Any: ...
    @property
    def algorithm(self) -> Any: ...
    def build(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, new_state: Any = None, *, from_coresets: Any = None, coreset_size: Any = None, deterministic_size: Any = None, sample_all: Any = None, class_size: Any = None, minimum_size: Any = None, fair: Any = 'training', **sample_kwargs: Any) -> Any: ...  # Any: new_state, from_coresets, coreset_size, deterministic_size, sample_all, class_size, minimum_size, fair (no annotation, documented type or usual type)
    def class_codes(self) -> Any: ...
    def compute_sample(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, **sample_kwargs: Any) -> Any: ...
    def compute_sensitivities(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, estimate: bool = False) -> Any: ...
    def get_cleaning_samples(self, size: Any = None, class_size: Any = None, classes: Any = None, sample_all: Any = None) -> Any: ...  # Any: size, class_size, classes, sample_all (no annotation, documented type or usual type)
    def rebuild(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, new_state: Any = None, idxs_removed: Any = None, **sample_kwargs: Any) -> Any: ...  # Any: new_state, idxs_removed (no annotation, documented type or usual type)
    def sample(self, *, coreset_size: Any = None, deterministic_size: Any = None, keep_duplicates: bool = False, sum_to_previous: bool = False, order: str = 'sort', det_weights_behaviour: str = 'keep', random_state: Union[int, np.random.Generator, None] = None, **sample_kwargs: Any) -> tuple: ...  # Any: coreset_size, deterministic_size (no annotation, documented type or usual type)
    def sensitivity(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, estimate: bool = False) -> Any: ...
    def set_state(self, state_dict: Any) -> Any: ...  # Any: state_dict (no annotation, documented type or usual type)
    def to_dict(self, with_important: Any = True, to_list: Any = True, sensi_only: Any = False, use_keep_selected_only: Any = True) -> Any: ...  # Any: with_important, to_list, sensi_only, use_keep_selected_only (no annotation, documented type or usual type)
    def union(self, coresets: list) -> None: ...
    def w_dot_X(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> Any: ...
    @property
    def y(self) -> Any: ...

def adjust_centers_ind(centers_ind: Any, n_clusters_actual: Any, n_clusters_planned: Any) -> Any: ...  # Any: centers_ind, n_clusters_actual, n_clusters_planned (no annotation, documented type or usual type)

def estimate_lightweight(X: ArrayLike, w: Optional[ArrayLike], mu: Any, w_sum: Union[float, np.floating], di_sum: Union[float, np.ndarray], per_feature: bool = False) -> np.ndarray: ...  # Any: mu (no annotation, documented type or usual type)

def sensitivity_lightweight(X: np.ndarray, w: Optional[np.ndarray] = None, per_feature: bool = False, return_info: bool = False, dtype: Optional[str] = None) -> Union[np.ndarray, Tuple[np.ndarray, dict]]: ...

def sensitivity_offline(X: ArrayLike, w: Optional[ArrayLike] = None, *, k: int = 8, dtype: Optional[str] = None, random_state: Union[int, np.random.Generator, None] = None) -> Any: ...

def sensitivity_practical(X: ArrayLike, w: Optional[ArrayLike] = None, *, k: int = 8, dtype: Optional[str] = None, random_state: Union[int, np.random.Generator, None] = None) -> Tuple[Any, Any, Any]: ...
