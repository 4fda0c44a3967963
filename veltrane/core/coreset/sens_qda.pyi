"""Type stub of the compiled module ``veltrane.core.coreset.sens_qda``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Literal
from typing import Optional
from typing import Union
from veltrane.core.coreset._base import CoresetBase

class CoresetQDA(CoresetBase):
    def __init__(self, algorithm: str = 'svd', *, random_state: Union[int, np.random.Generator, None] = None, **sensitivity_kwargs: Any) -> None: ...
    def sensitivity(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None): ...

def sensitivity_qda(X: np.ndarray, y: np.ndarray, w: Optional[np.ndarray] = None, svd_function: Optional[Literal["svd", "super", "group", "woodruff"]] = None, n_components: Optional[int] = None, priors: Optional[np.ndarray] = None, class_weight: Optional[dict] = None, dtype: str = 'float32'): ...
