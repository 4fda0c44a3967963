"""Type stub of the compiled module ``veltrane.core.coreset.sens_uniform``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Union
from veltrane.core.coreset._base import CoresetBase

class CoresetUniform(CoresetBase):
    def __init__(self, *, algorithm: str = 'uniform', random_state: Union[int, np.random.Generator, None] = None, det_weights_behaviour: str = 'auto', deterministic_size: Optional[float] = None, is_classification: bool = False, **sensitivity_kwargs: Any) -> None: ...
    def sensitivity(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None): ...

class CoresetUniformClassification(CoresetUniform):
    ...

class CoresetUniformRegression(CoresetUniform):
    ...

def sensitivity_kmeans(X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, *, k: int = 2, dtype: Optional[str] = None, random_state: Union[int, np.random.Generator, None] = None): ...

def sensitivity_uniform(X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, dtype: Optional[str] = None): ...
