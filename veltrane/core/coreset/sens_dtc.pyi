"""Type stub of the compiled module ``veltrane.core.coreset.sens_dtc``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Union
from veltrane.core.coreset.sens_lg import CoresetLG

class CoresetDTC(CoresetLG):
    def __init__(self, *, algorithm: Any = 'unified', enable_estimation: Any = False, random_state: Union[int, np.random.Generator, None] = None, **sensitivity_kwargs: Any) -> None: ...  # Any: algorithm, enable_estimation (no annotation, documented type or usual type)
    def compute_sensitivities(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None, estimate: Any = False): ...  # Any: estimate (no annotation, documented type or usual type)

def sensitivity_tree_pilot(X: ArrayLike, y: Optional[ArrayLike], w: Optional[ArrayLike] = None, *, pilot_size: Any = None, ridge: Any = 1.0, class_weight: Optional[dict] = None, seed: Union[int, np.random.Generator, None] = 0): ...  # Any: pilot_size, ridge (no annotation, documented type or usual type)
