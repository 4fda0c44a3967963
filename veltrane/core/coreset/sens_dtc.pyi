"""Type stub of the compiled module ``veltrane.core.coreset.sens_dtc``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Tuple
from typing import Union
from typing_extensions import Self
from veltrane.core.coreset.sens_lg import CoresetLG

class CoresetDTC(CoresetLG):
    is_classification: Any
    sensitivities: Any
    def __init__(self, *, algorithm: Any = 'unified', enable_estimation: Any = False, random_state: Union[int, np.random.Generator, None] = None, **sensitivity_kwargs: Any) -> None: ...  # Any: algorithm, enable_estimation (no annotation, documented type or usual type)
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
    def set_state(self, state_dict: Any) -> Any: ...  # Any: state_dict (no annotation, documented type or usual type)
    def to_dict(self, with_important: Any = True, to_list: Any = True, sensi_only: Any = False, use_keep_selected_only: Any = True) -> Any: ...  # Any: with_important, to_list, sensi_only, use_keep_selected_only (no annotation, documented type or usual type)
    def w_dot_X(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> Any: ...
    @property
    def y(self) -> Any: ...

def sensitivity_tree_pilot(X: ArrayLike, y: Optional[ArrayLike], w: Optional[ArrayLike] = None, *, pilot_size: Any = None, ridge: Any = 1.0, class_weight: Optional[dict] = None, seed: Union[int, np.random.Generator, None] = 0) -> Tuple[np.ndarray, Any]: ...  # Any: pilot_size, ridge (no annotation, documented type or usual type)
