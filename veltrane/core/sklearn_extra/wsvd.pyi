"""Type stub of the compiled module ``veltrane.core.sklearn_extra.wsvd``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Union
from typing_extensions import Self
from veltrane.core.sklearn_extra.sklearn_1_5_1_mask.base import BaseEstimator

class WSVD(BaseEstimator):
    k: Any
    model: Any
    def __init__(self, k: Any = 2) -> None: ...  # Any: k (no annotation, documented type or usual type)
    def cost(self, X: Union[np.ndarray, dict], y: Optional[ArrayLike] = None) -> float: ...
    def fit(self, X: np.ndarray, y: Optional[ArrayLike] = None, sample_weight: Optional[ArrayLike] = None) -> Self: ...
    def predict(self, X: np.ndarray) -> np.ndarray: ...
    def score(self, X: Union[np.ndarray, dict], y: Optional[ArrayLike] = None) -> float: ...
