"""Type stub of the compiled module ``veltrane.core.coreset.sens_svd``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Union
from veltrane.core.coreset._base import CoresetBase

class CoresetSVD(CoresetBase):
    def __init__(self, *, random_state: Union[int, np.random.Generator, None] = None, algorithm: str = 'svd', **sensitivity_kwargs: Any) -> None: ...
    def sensitivity(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None): ...
    def takes_unread_rows(self): ...

SVD_FUNCTIONS: Any

def count_sketch(X: ArrayLike, buckets: np.ndarray, signs: np.ndarray, n_buckets: int): ...

def leverage_two_pass(X: np.ndarray, w: Optional[np.ndarray] = None, *, idx: Optional[np.ndarray] = None, ones: Union[bool, float] = False, tail: Optional[np.ndarray] = None, n_components: Optional[int] = None, dtype: str = 'float64', return_s_vt: bool = False, return_last: bool = False, largest: Optional[np.ndarray] = None): ...

def leverage_two_pass_groups(X: np.ndarray, codes: np.ndarray, n_groups: int, w: Optional[np.ndarray] = None, *, n_components: Any = None, dtype: Optional[str] = 'float64', return_s_vt: Any = False, min_rows: int = 1): ...  # Any: n_components, return_s_vt (no annotation, documented type or usual type)

def sensitivity_svd(X: ArrayLike, w: Union[ArrayLike, float, None] = None, *, n_components: Optional[int] = None, solver: str = 'auto', solver_kwargs: Optional[dict] = None, dtype: str = 'float32'): ...

def sensitivity_svd_groups(X: ArrayLike, w: Optional[ArrayLike] = None, *, n_components: Any = None, dtype: str = 'float32'): ...  # Any: n_components (no annotation, documented type or usual type)

def sensitivity_svd_super(X: ArrayLike, w: Optional[ArrayLike] = None, *, n_components: Any = None, dtype: str = 'float32'): ...  # Any: n_components (no annotation, documented type or usual type)

def sensitivity_woodruff(X: ArrayLike, w: Optional[ArrayLike] = None, *, n_components: Optional[int] = None, gamma: Any = 0.5, dtype: str = 'float32'): ...  # Any: gamma (no annotation, documented type or usual type)

def svd_function_by_name(name: Any, message: Any): ...  # Any: name, message (no annotation, documented type or usual type)

def two_pass_applies(X: ArrayLike, width: Any, n_rows: Any, n_components: Any = None, solver: Any = 'auto', solver_kwargs: Any = None): ...  # Any: width, n_rows, n_components, solver, solver_kwargs (no annotation, documented type or usual type)
