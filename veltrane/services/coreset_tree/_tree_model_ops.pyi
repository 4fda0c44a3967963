"""Type stub of the compiled module ``veltrane.services.coreset_tree._tree_model_ops``: its public names and signatures."""

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator
from typing import Any
from typing import Callable
from typing import Dict
from typing import List
from typing import Optional
from typing import Tuple
from typing import Union
from veltrane.services.coreset_tree._mixin import RefinementMixin
from veltrane.services.coreset_tree._mixin import ResampleMixin

class DTMixin(ResampleMixin, RefinementMixin):
    fit_params: Any
    def cross_validate(self, tree_idx: int = 0, level: Optional[int] = None, model: Any = None, scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float], None] = None, return_model: bool = False, verbose: int = 0, preprocessing_stage: Union[str, None] = None, sparse_threshold: float = 0.01, enhancement: int = 0, model_fit_params: Optional[dict] = None, **model_params: Any) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]: ...
    def fit(self, tree_idx: int = 0, level: int = 0, seq_from: Any = None, seq_to: Any = None, enhancement: int = 0, model: Any = None, preprocessing_stage: Union[str, None] = None, sparse_threshold: float = 0.01, model_fit_params: Optional[dict] = None, **model_params: Any) -> Any: ...
    def grid_search(self, param_grid: Union[Dict[str, List], List[Dict[str, List]]], tree_indices: Optional[List[int]] = None, level: Optional[int] = None, validation_method: str = 'cross validation', model: Any = None, model_fit_params: Optional[dict] = None, scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float], None] = None, refit: bool = True, verbose: int = 0, preprocessing_stage: Union[str, None] = None, sparse_threshold: float = 0.01, enhancement: int = 0, error_score: Union[str, float, int] = ..., validation_size: float = 0.2, seq_train_from: Any = None, seq_train_to: Any = None, seq_validate_from: Any = None, seq_validate_to: Any = None, n_jobs: Optional[int] = None) -> Union[Tuple[Dict, pd.DataFrame, BaseEstimator], Tuple[Dict, pd.DataFrame]]: ...
    def holdout_validate(self, tree_idx: int = 0, level: Optional[int] = None, validation_size: float = 0.2, model: Any = None, model_fit_params: Optional[dict] = None, scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float], None] = None, return_model: bool = False, verbose: int = 0, preprocessing_stage: Union[str, None] = None, sparse_threshold: float = 0.01, enhancement: int = 0, **model_params: Any) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]: ...
    def seq_dependent_validate(self, tree_idx: int = 0, level: Optional[int] = None, seq_train_from: Any = None, seq_train_to: Any = None, seq_validate_from: Any = None, seq_validate_to: Any = None, model: Any = None, scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float], None] = None, return_model: bool = False, verbose: int = 0, preprocessing_stage: Union[str, None] = None, sparse_threshold: float = 0.01, enhancement: int = 0, model_fit_params: Optional[dict] = None, **model_params: Any) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]: ...

N_ESTIMATORS_DEFAULT: Any
