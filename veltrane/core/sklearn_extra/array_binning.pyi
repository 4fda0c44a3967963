"""Type stub of the compiled module ``veltrane.core.sklearn_extra.array_binning``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing_extensions import Self
from veltrane.core.sklearn_extra.sklearn_1_5_1_mask.base import BaseEstimator
from veltrane.core.sklearn_extra.sklearn_1_5_1_mask.base import TransformerMixin

class WeightedArrayEncoder(TransformerMixin, BaseEstimator):
    array_columns: Any
    feature_classes: Any
    feature_classes_: Any
    max_categories: Any
    min_frequency: Any
    sparse_output: Any
    def __init__(self, min_frequency: Optional[float] = None, max_categories: Optional[int] = None, array_columns: Optional[list] = None, feature_classes: Optional[dict] = None, sparse_output: Any = False) -> None: ...  # Any: sparse_output (no annotation, documented type or usual type)
    def fit(self, X: np.ndarray, y: Optional[ArrayLike] = None, sample_weight: Optional[ArrayLike] = None) -> Self: ...
    def fit_transform(self, X: np.ndarray, y: Optional[ArrayLike] = None, sample_weight: Optional[ArrayLike] = None) -> Any: ...
    def get_feature_names_out(self, input_features: Optional[list] = None) -> list: ...
    def transform(self, X: np.ndarray) -> Any: ...
