"""Type stub of the compiled module ``veltrane.core.coreset.sens_analytics``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Union
from veltrane.core.coreset._base import CoresetBase

class CoresetAnalytics(CoresetBase):
    def __init__(self, **sensitivity_kwargs: Any) -> None: ...
    def build(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, new_state: Any = None, *, from_coresets: Optional[list] = None, coreset_size: int, deterministic_size: Any = None, sample_all: Any = None, class_size: Optional[dict] = None, minimum_size: Any = None, fair: Any = 'training', **sample_kwargs: Any): ...  # Any: new_state, deterministic_size, sample_all, minimum_size, fair (no annotation, documented type or usual type)
    def compute_sample(*args: Any, **kwargs: Any): ...
    def compute_sensitivities(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, missing: Any = None) -> None: ...  # Any: missing (no annotation, documented type or usual type)
    def get_cleaning_samples(*args: Any, **kwargs: Any): ...
    def rebuild(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, new_state: Any = None, idxs_removed: Any = None, *, coreset_size: Optional[int] = None, deterministic_size: Optional[float] = None, sample_all: Any = None, class_size: Optional[dict] = None, minimum_size: Any = None, fair: Any = True, iterative_threshold: Any = 0.1, resample_threshold: Any = 0.1, n_iter: int = 50, sample_per_iter: Any = 0.1, random_state: Union[int, np.random.Generator, None] = None): ...  # Any: new_state, idxs_removed, sample_all, minimum_size, fair, iterative_threshold, resample_threshold, sample_per_iter (no annotation, documented type or usual type)
    def sample(*args: Any, **kwargs: Any): ...
    def sensitivity(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> np.ndarray: ...

def merge_key(X: ArrayLike, missing: Any = None): ...  # Any: missing (no annotation, documented type or usual type)

def sensitivity_analytics(X: ArrayLike, w: Optional[ArrayLike] = None, missing: Any = None): ...  # Any: missing (no annotation, documented type or usual type)
