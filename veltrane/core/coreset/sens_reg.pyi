"""Type stub of the compiled module ``veltrane.core.coreset.sens_reg``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Union
from veltrane.core.coreset._base import CoresetBase

class CoresetReg(CoresetBase):
    def __init__(self, *, algorithm: str = 'svd', random_state: Union[int, np.random.Generator, None] = None, **sensitivity_kwargs: Any) -> None: ...
    def sensitivity(self, X: ArrayLike, y: Optional[ArrayLike], w: Optional[ArrayLike] = None) -> np.ndarray: ...
    def takes_sparse_rows_as_dense(self): ...
    def takes_unread_rows(self): ...

def sensitivity_dm(X: np.ndarray, y: Optional[ArrayLike] = None, w: Union[ArrayLike, float, None] = None, dtype: str = 'float32'): ...

def sensitivity_lrsvd(X: ArrayLike, y: Optional[ArrayLike], w: Optional[ArrayLike] = None, *, svd_function: Any = 'svd', n_components: Optional[int] = None, dtype: str = 'float32') -> np.ndarray: ...  # Any: svd_function (no annotation, documented type or usual type)
