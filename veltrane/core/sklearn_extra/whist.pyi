"""Type stub of the compiled module ``veltrane.core.sklearn_extra.whist``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Callable

def per_feature_weighted_histograms(X: ArrayLike, algorithm: Callable[..., Any], **kwargs: Any) -> np.ndarray: ...

def proj(P: np.ndarray, kmeans: Any) -> np.ndarray: ...

def weighted_histogram(X: ArrayLike, algorithm: Callable[..., Any], **kwargs: Any) -> np.ndarray: ...
