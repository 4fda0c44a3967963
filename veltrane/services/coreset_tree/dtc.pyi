"""Type stub of the compiled module ``veltrane.services.coreset_tree.dtc``: its public names and signatures."""

import numpy as np
import os
import pandas as pd
from numpy.typing import ArrayLike
from typing import Any
from typing import Callable
from typing import Iterable
from typing import Optional
from typing import Tuple
from typing import Union
from typing_extensions import Self
from veltrane.data.common import DataParams
from veltrane.data.manager import DataManagerBase
from veltrane.data.manager import DataManagerT
from veltrane.services.common import CoresetParams
from veltrane.services.common import DataTuningParamsClassification
from veltrane.services.coreset_tree._base import CoresetTreeService
from veltrane.services.coreset_tree._mixin import EstimationMixin
from veltrane.services.coreset_tree._tree_model_ops import DTMixin

class CoresetTreeServiceDTC(DTMixin, EstimationMixin, CoresetTreeService):
    def __init__(self, *, data_manager: Optional[DataManagerT] = None, data_params: Union[DataParams, dict, None] = None, data_tuning_params: Union[DataTuningParamsClassification, dict, None] = None, n_instances: Optional[int] = None, max_memory_gb: Optional[int] = None, n_classes: Optional[int] = None, optimized_for: Union[list, str] = ..., chunk_size: Optional[int] = None, chunk_by: Union[Callable, str, list, None] = None, coreset_params: Union[CoresetParams, dict, None] = None, working_directory: Union[str, os.PathLike, None] = None, cache_dir: Union[str, os.PathLike, None] = None, node_train_function: Optional[Callable[[np.ndarray, np.ndarray, np.ndarray], Any]] = None, node_train_function_params: Optional[dict] = None, node_metadata_func: Optional[Callable[[Tuple[np.ndarray], np.ndarray, Union[list, None]], Union[list, dict, None]]] = None, chunk_sample_ratio: Optional[float] = None, model_cls: Any = None, build_w_estimation: bool = False) -> None: ...
    def auto_preprocessing(self, X: Union[ArrayLike, pd.DataFrame, None] = None, sparse_threshold: float = 0.01) -> Any: ...
    def build(self, X: Union[ArrayLike, Iterable], y: Union[ArrayLike, Iterable, None] = None, indices: Optional[ArrayLike] = None, props: Optional[ArrayLike] = None, sample_weight: Optional[ArrayLike] = None, *, copy: bool = False, n_jobs: Optional[int] = None, verbose: Optional[int] = None, seq: Any = None) -> Self: ...  # Any: seq (no annotation, documented type or usual type)
    def build_from_databricks(self, query: Union[str, list], target_query: Union[str, list, None] = None, *, catalog: Optional[str] = None, schema: Optional[str] = None, http_path: Optional[str] = None, local_copy_dir: Union[str, os.PathLike, None] = None, chunk_size: Optional[int] = None, n_jobs: Optional[int] = None, verbose: Optional[int] = None, seq: Any = None) -> Self: ...  # Any: seq (no annotation, documented type or usual type)
    def build_from_df(self, datasets: Union[pd.DataFrame, Iterable], target_datasets: Union[pd.DataFrame, pd.Series, Iterable, None] = None, *, copy: bool = False, n_jobs: Optional[int] = None, verbose: Optional[int] = None, seq: Any = None) -> Self: ...  # Any: seq (no annotation, documented type or usual type)
    def build_from_file(self, file_path: Union[str, os.PathLike, list], target_file_path: Union[str, os.PathLike, list, None] = None, *, reader_f: Callable[..., Any] = ..., reader_kwargs: Optional[dict] = None, local_copy_dir: Optional[str] = None, n_jobs: Optional[int] = None, verbose: Optional[int] = None, seq: Any = None) -> Self: ...  # Any: seq (no annotation, documented type or usual type)
    def build_from_tensor(self, dataset: Any, *, n_jobs: Optional[int] = None, verbose: Optional[int] = None) -> Self: ...  # Any: dataset (no annotation, documented type or usual type)
    @property
    def estimation_enabled(self) -> Any: ...
    def explain(self, X: Optional[ArrayLike] = None, model_scoring_function: Optional[Callable[..., Any]] = None) -> None: ...
    def get_cleaning_samples(self, size: Optional[int] = None, class_size: Optional[dict] = None, ignore_indices: Optional[ArrayLike] = None, select_from_indices: Optional[ArrayLike] = None, select_from_function: Optional[Callable[..., Any]] = None, ignore_seen_samples: bool = True) -> dict: ...
    def get_coreset(self, tree_idx: int = 0, level: int = 0, seq_from: Any = None, seq_to: Any = None, inverse_class_weight: bool = True, as_orig: bool = False, with_index: bool = True) -> dict: ...  # Any: seq_from, seq_to (no annotation, documented type or usual type)
    def get_hyperparameter_tuning_data(self, tree_idx: int = 0, level: int = 0, seq_from: Any = None, seq_to: Any = None) -> None: ...
    def get_important_samples(self, size: Optional[int] = None, class_size: Optional[dict] = None, ignore_indices: Optional[ArrayLike] = None, select_from_indices: Optional[ArrayLike] = None, select_from_function: Optional[Callable[..., Any]] = None, ignore_seen_samples: bool = True) -> dict: ...
    @classmethod
    def load(cls, dir_path: Union[str, os.PathLike], name: Optional[str] = None, *, data_manager: Optional[DataManagerBase] = None, working_directory: Union[str, os.PathLike, None] = None, model_cls: Optional[type] = None, function_modules: Optional[list] = None) -> Self: ...
    def partial_build(self, X: Union[ArrayLike, Iterable], y: Union[ArrayLike, Iterable, None] = None, indices: Optional[ArrayLike] = None, props: Optional[ArrayLike] = None, sample_weight: Optional[ArrayLike] = None, *, copy: bool = False, n_jobs: Optional[int] = None, verbose: Optional[int] = None, seq: Any = None) -> Self: ...  # Any: seq (no annotation, documented type or usual type)
    def partial_build_from_databricks(self, query: Union[str, list], target_query: Union[str, list, None] = None, *, catalog: Optional[str] = None, schema: Optional[str] = None, http_path: Optional[str] = None, local_copy_dir: Union[str, os.PathLike, None] = None, chunk_size: Optional[int] = None, n_jobs: Optional[int] = None, verbose: Optional[int] = None, seq: Any = None) -> Self: ...  # Any: seq (no annotation, documented type or usual type)
    def partial_build_from_df(self, datasets: Union[pd.DataFrame, Iterable], target_datasets: Union[pd.DataFrame, pd.Series, Iterable, None] = None, *, copy: bool = False, n_jobs: Optional[int] = None, verbose: Optional[int] = None, seq: Any = None) -> Self: ...  # Any: seq (no annotation, documented type or usual type)
    def partial_build_from_file(self, file_path: Union[str, os.PathLike, list], target_file_path: Union[str, os.PathLike, list, None] = None, *, reader_f: Callable[..., Any] = ..., reader_kwargs: Optional[dict] = None, local_copy_dir: Optional[str] = None, n_jobs: Optional[int] = None, verbose: Optional[int] = None, seq: Any = None) -> Self: ...  # Any: seq (no annotation, documented type or usual type)
    def partial_build_from_tensor(self, dataset: Any, *, n_jobs: Optional[int] = None, verbose: Optional[int] = None) -> Self: ...  # Any: dataset (no annotation, documented type or usual type)
    def predict(self, X: Union[ArrayLike, pd.DataFrame]) -> np.ndarray: ...
    def predict_proba(self, X: Union[ArrayLike, pd.DataFrame]) -> np.ndarray: ...
    def remove_samples(self, indices: ArrayLike, force_resample_all: Any = None, force_sensitivity_recalc: Any = None, force_do_nothing: bool = False) -> None: ...  # Any: force_resample_all, force_sensitivity_recalc (no annotation, documented type or usual type)
    def save(self, dir_path: Union[str, os.PathLike, None] = None, name: Optional[str] = None, override: bool = False) -> str: ...
    def score(self, X: Union[ArrayLike, pd.DataFrame], y: ArrayLike, sample_weight: Optional[ArrayLike] = None, scoring: Union[str, Callable[..., Any], None] = None) -> float: ...
    def set_seen_indication(self, seen_flag: bool = True, indices: Optional[ArrayLike] = None) -> None: ...
    @property
    def tree(self) -> Any: ...
    def update_features(self, indices: ArrayLike, X: ArrayLike) -> None: ...
    def update_targets(self, indices: ArrayLike, y: ArrayLike) -> None: ...
