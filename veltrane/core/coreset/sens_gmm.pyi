"""Type stub of the compiled module ``veltrane.core.coreset.sens_gmm``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Union
from veltrane.core.coreset._base import CoresetBase

class CoresetGMM(CoresetBase):
    def __init__(self, *, algorithm: str = 'kmeans', random_state: Union[int, np.random.Generator, None] = None, **sensitivity_kwargs: Any) -> None: ...
    def sensitivity(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None) -> np.ndarray: ...

def sensitivity_gmm(X: np.ndarray, w: Optional[np.ndarray] = None, *, k: int = 2, random_state: Union[int, np.random.Generator, None] = None): ...
