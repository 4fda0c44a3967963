"""Type stub of the compiled module ``veltrane.services.coreset_tree.kmeans``: its public names and signatures."""

import numpy as np
import os
from typing import Any
from typing import Callable
from typing import Optional
from typing import Tuple
from typing import Union
from veltrane.data.common import DataParams
from veltrane.data.manager import DataManagerT
from veltrane.services.common import CoresetParams
from veltrane.services.common import DataTuningParams
from veltrane.services.coreset_tree._base import CoresetTreeService
from veltrane.services.coreset_tree._mixin import CoresetTreeServiceUnsupervisedMixin

class CoresetTreeServiceKMeans(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    def __init__(self, *, data_manager: Optional[DataManagerT] = None, data_params: Union[DataParams, dict, None] = None, data_tuning_params: Union[DataTuningParams, dict, None] = None, n_instances: Optional[int] = None, max_memory_gb: Optional[int] = None, optimized_for: Union[list, str], chunk_size: Union[dict, int, None] = None, chunk_by: Union[Callable, str, list, None] = None, k: int = 8, coreset_params: Union[CoresetParams, dict, None] = None, working_directory: Union[str, os.PathLike, None] = None, cache_dir: Union[str, os.PathLike, None] = None, node_train_function: Optional[Callable[[np.ndarray, np.ndarray, np.ndarray], Any]] = None, node_train_function_params: Optional[dict] = None, node_metadata_func: Optional[Callable[[Tuple[np.ndarray], np.ndarray, Union[list, None]], Union[list, dict, None]]] = None, chunk_sample_ratio: Optional[float] = None, model_cls: Any = None) -> None: ...

DEFAULT_N_INIT: Any
