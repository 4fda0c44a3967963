"""Type stub of the compiled module ``veltrane.core.coreset.sens_nmf``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Union
from veltrane.core.coreset._base import CoresetBase

class CoresetNMF(CoresetBase):
    k: Any
    model: Any
    sample_time: Any
    what_am_i: Any
    def __init__(self, k: Any, coreset_size: Any, replace: Any = True, uniform: Any = False, **nmf_kwargs: Any) -> None: ...  # Any: k, coreset_size, replace, uniform (no annotation, documented type or usual type)
    def accepted_form(self, X: ArrayLike) -> Any: ...
    @property
    def algorithm(self) -> Any: ...
    def build(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, new_state: Any = None, *, from_coresets: Any = None, coreset_size: Any = None, deterministic_size: Any = None, sample_all: Any = None, class_size: Any = None, minimum_size: Any = None, fair: Any = 'training', **sample_kwargs: Any) -> Any: ...  # Any: new_state, from_coresets, coreset_size, deterministic_size, sample_all, class_size, minimum_size, fair (no annotation, documented type or usual type)
    def class_codes(self) -> Any: ...
    def compute_sample(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, **sample_kwargs: Any) -> Any: ...
    def compute_sensitivities(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> Any: ...
    def cost(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> float: ...
    def fit(self, X: Union[ArrayLike, dict], y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> Any: ...
    def get_cleaning_samples(self, size: Any = None, class_size: Any = None, classes: Any = None, sample_all: Any = None) -> Any: ...  # Any: size, class_size, classes, sample_all (no annotation, documented type or usual type)
    def predict(self, X: ArrayLike) -> Any: ...
    def rebuild(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, new_state: Any = None, idxs_removed: Any = None, **sample_kwargs: Any) -> Any: ...  # Any: new_state, idxs_removed (no annotation, documented type or usual type)
    def reweight_func(self, X: ArrayLike, y: Optional[ArrayLike] = None) -> ArrayLike: ...
    def sample(self, X: Optional[ArrayLike] = None, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, *, coreset_size: Optional[int] = None, deterministic_size: Union[float, int, None] = None, keep_duplicates: bool = False, sum_to_previous: bool = False, det_weights_behaviour: Any = 'keep', order: Any = 'sort', as_classification: Optional[bool] = None, class_size: Any = None, minimum_size: Any = None, sample_all: Any = None, fair: Any = 'training', random_state: Union[int, np.random.Generator, None] = None, replace: Any = None, idxs_removed: Any = None) -> Any: ...  # Any: det_weights_behaviour, order, class_size, minimum_size, sample_all, fair, replace, idxs_removed (no annotation, documented type or usual type)
    def sensitivity(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> Any: ...
    def set_state(self, state_dict: Any) -> Any: ...  # Any: state_dict (no annotation, documented type or usual type)
    def to_dict(self, with_important: Any = True, to_list: Any = True, sensi_only: Any = False, use_keep_selected_only: Any = True) -> Any: ...  # Any: with_important, to_list, sensi_only, use_keep_selected_only (no annotation, documented type or usual type)
    def union(self, coresets: Any) -> None: ...  # Any: coresets (no annotation, documented type or usual type)
    def w_dot_X(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> Any: ...
    @property
    def y(self) -> Any: ...

def dist_points_to_line(p: Any, l: Any) -> np.ndarray: ...  # Any: p, l (no annotation, documented type or usual type)

def dist_points_to_line_norm(p: Any, l: Any, norm_ord: Any = 4) -> np.ndarray: ...  # Any: p, l, norm_ord (no annotation, documented type or usual type)
