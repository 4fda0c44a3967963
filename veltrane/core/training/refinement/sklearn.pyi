"""Type stub of the compiled module ``veltrane.core.training.refinement.sklearn``: its public names and signatures."""

from numpy.typing import ArrayLike
from typing import Any
from typing import Optional

NpEncoder: Any

def refine_tree(model: Any, X: ArrayLike, y: Optional[ArrayLike], weights: Optional[ArrayLike] = None) -> Any: ...  # Any: model (no annotation, documented type or usual type)
