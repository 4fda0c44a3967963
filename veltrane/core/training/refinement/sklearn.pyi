"""Type stub of the compiled module ``veltrane.core.training.refinement.sklearn``: its public names and signatures."""

from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from veltrane.core.training.refinement._json import NpEncoder as NpEncoder

def refine_tree(model: Any, X: ArrayLike, y: Optional[ArrayLike], weights: Optional[ArrayLike] = None) -> Any: ...  # Any: model (no annotation, documented type or usual type)
