"""Type stub of the compiled module ``veltrane.core.coreset.sens_analytics``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Tuple
from typing import Union
from veltrane.core.coreset._base import CoresetBase

class CoresetAnalytics(CoresetBase):
    idxs: Any
    merges_identical_rows: bool
    sensitivity_kwargs: Any
    weights: Any
    def __init__(self, **sensitivity_kwargs: Any) -> None: ...
    def accepted_form(self, X: ArrayLike) -> Any: ...
    @property
    def algorithm(self) -> Any: ...
    def build(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, new_state: Any = None, *, from_coresets: Optional[list] = None, coreset_size: int, deterministic_size: Any = None, sample_all: Any = None, class_size: Optional[dict] = None, minimum_size: Any = None, fair: Any = 'training', **sample_kwargs: Any) -> Any: ...  # Any: new_state, deterministic_size, sample_all, minimum_size, fair (no annotation, documented type or usual type)
    def class_codes(self) -> Any: ...
    def compute_sample(*args: Any, **kwargs: Any) -> None: ...
    def compute_sensitivities(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, missing: Any = None) -> None: ...  # Any: missing (no annotation, documented type or usual type)
    def get_cleaning_samples(*args: Any, **kwargs: Any) -> None: ...
    def rebuild(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, new_state: Any = None, idxs_removed: Any = None, *, coreset_size: Optional[int] = None, deterministic_size: Optional[float] = None, sample_all: Any = None, class_size: Optional[dict] = None, minimum_size: Any = None, fair: Any = True, iterative_threshold: Any = 0.1, resample_threshold: Any = 0.1, n_iter: int = 50, sample_per_iter: Any = 0.1, random_state: Union[int, np.random.Generator, None] = None) -> Any: ...  # Any: new_state, idxs_removed, sample_all, minimum_size, fair, iterative_threshold, resample_threshold, sample_per_iter (no annotation, documented type or usual type)
    def sample(*args: Any, **kwargs: Any) -> None: ...
    def sensitivity(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> np.ndarray: ...
    def set_state(self, state_dict: Any) -> Any: ...  # Any: state_dict (no annotation, documented type or usual type)
    def to_dict(self, with_important: Any = True, to_list: Any = True, sensi_only: Any = False, use_keep_selected_only: Any = True) -> Any: ...  # Any: with_important, to_list, sensi_only, use_keep_selected_only (no annotation, documented type or usual type)
    def union(self, coresets: Any) -> None: ...  # Any: coresets (no annotation, documented type or usual type)
    def w_dot_X(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> Any: ...
    @property
    def y(self) -> Any: ...

def merge_key(X: ArrayLike, missing: Any = None) -> Any: ...  # Any: missing (no annotation, documented type or usual type)

def sensitivity_analytics(X: ArrayLike, w: Optional[ArrayLike] = None, missing: Any = None) -> Tuple[np.ndarray, np.ndarray]: ...  # Any: missing (no annotation, documented type or usual type)
