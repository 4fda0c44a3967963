"""Type stub of the compiled module ``veltrane.core.coreset.sens_pca``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Union
from veltrane.core.coreset._base import CoresetBase

class CoresetPCA(CoresetBase):
    def __init__(self, n_components: Optional[int] = None, *, algorithm: str = 'svd', random_state: Union[int, np.random.Generator, None] = None, **sensitivity_kwargs: Any) -> None: ...
    def sensitivity(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None): ...

def sensitivity_pca(X: ArrayLike, w: Optional[ArrayLike] = None, *, svd_function: str = 'svd', n_components: Optional[int] = None, dtype: str = 'float32'): ...
