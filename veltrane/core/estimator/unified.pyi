"""Type stub of the compiled module ``veltrane.core.estimator.unified``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Union
from veltrane.core.estimator._base import SensitivityEstimatorBase

class SensitivityEstimatorUnified(SensitivityEstimatorBase):
    d: Any
    sampling_ratios: Any
    def __init__(self, d: Any, sampling_ratios: Any, history: Any = None, sliding_window_size: Any = None, adjust_threshold: Any = 1000000, auto_adjust: Any = True, adjustment_strength: Any = 0.1, adjust_history: Any = None, random_state: Union[int, np.random.Generator, None] = None) -> None: ...  # Any: d, sampling_ratios, history, sliding_window_size, adjust_threshold, auto_adjust, adjustment_strength, adjust_history (no annotation, documented type or usual type)
    def adjust(self) -> Any: ...
    def estimate(self, X: ArrayLike, y: Optional[ArrayLike], w: Optional[ArrayLike] = None) -> Any: ...
    def estimate_one(self, X: ArrayLike, y: Optional[ArrayLike], w: Optional[ArrayLike] = None) -> Any: ...
    def estimate_sensitivity(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> Any: ...
    def estimate_sensitivity_one(self, x: Any, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> Any: ...  # Any: x (no annotation, documented type or usual type)
    @classmethod
    def from_coreset(cls, coreset: Any, sensitivities: Any = None, y: Optional[ArrayLike] = None, percent: Any = 1, percent_step: Any = 0.1, percent_n_steps: Any = 5, sliding_window_size: Any = None, adjust_threshold: Any = 1000000, auto_adjust: Any = True, adjustment_strength: Any = 0.1, random_state: Union[int, np.random.Generator, None] = None) -> Any: ...  # Any: coreset, sensitivities, percent, percent_step, percent_n_steps, sliding_window_size, adjust_threshold, auto_adjust, adjustment_strength (no annotation, documented type or usual type)
    @classmethod
    def from_dict(cls, data: Any, as_arrays: Any = True) -> Any: ...  # Any: data, as_arrays (no annotation, documented type or usual type)
    @classmethod
    def from_sensitivities(cls, d: Any, sensitivities: Any, y: Optional[ArrayLike], percent: Any = 1, percent_step: Any = 0.1, percent_n_steps: Any = 5, sliding_window_size: Any = None, adjust_threshold: Any = 1000000, auto_adjust: Any = True, adjustment_strength: Any = 0.1, random_state: Union[int, np.random.Generator, None] = None) -> Any: ...  # Any: d, sensitivities, percent, percent_step, percent_n_steps, sliding_window_size, adjust_threshold, auto_adjust, adjustment_strength (no annotation, documented type or usual type)
    def sampling_ratio(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, percent: Any = None) -> Any: ...  # Any: percent (no annotation, documented type or usual type)
    def to_dict(self, as_lists: Any = True, include_adjust_history: Any = False) -> Any: ...  # Any: as_lists, include_adjust_history (no annotation, documented type or usual type)
