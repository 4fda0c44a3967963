"""Type stub of the compiled module ``veltrane.core.coreset.sens_nmf``: its public names and signatures."""

from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from veltrane.core.coreset._base import CoresetBase

class CoresetNMF(CoresetBase):
    def __init__(self, k: Any, coreset_size: Any, replace: Any = True, uniform: Any = False, **nmf_kwargs: Any) -> None: ...  # Any: k, coreset_size, replace, uniform (no annotation, documented type or usual type)
    def cost(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None): ...
    def fit(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None): ...
    def predict(self, X: ArrayLike): ...
    def reweight_func(self, X: ArrayLike, y: Optional[ArrayLike] = None): ...
    def sensitivity(self, X: ArrayLike, y: Optional[ArrayLike] = None, w: Optional[ArrayLike] = None): ...

def dist_points_to_line(p: Any, l: Any): ...  # Any: p, l (no annotation, documented type or usual type)

def dist_points_to_line_norm(p: Any, l: Any, norm_ord: Any = 4): ...  # Any: p, l, norm_ord (no annotation, documented type or usual type)
