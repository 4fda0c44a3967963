"""Type stub of the compiled module ``veltrane.core.sklearn_extra.wsvd``: its public names and signatures."""

from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from veltrane.core.sklearn_extra.sklearn_1_5_1_mask.base import BaseEstimator

class WSVD(BaseEstimator):
    k: Any
    model: Any
    def __init__(self, k: Any = 2) -> None: ...  # Any: k (no annotation, documented type or usual type)
    def cost(self, X: ArrayLike, y: Optional[ArrayLike] = None) -> Any: ...
    def fit(self, X: ArrayLike, y: Optional[ArrayLike] = None, sample_weight: Optional[ArrayLike] = None) -> Any: ...
    def predict(self, X: ArrayLike) -> Any: ...
    def score(self, X: ArrayLike, y: Optional[ArrayLike] = None) -> Any: ...
