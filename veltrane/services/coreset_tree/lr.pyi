"""Type stub of the compiled module ``veltrane.services.coreset_tree.lr``: its public names and signatures."""

from typing import Any
from veltrane.services.coreset_tree._base import CoresetTreeService
from veltrane.services.coreset_tree._mixin import CoresetTreeServiceSupervisedMixin

class CoresetTreeServiceLR(CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    def __init__(self, *, data_manager=..., data_params=..., data_tuning_params=..., n_instances=..., max_memory_gb=..., optimized_for, chunk_size=..., chunk_by=..., coreset_params=..., working_directory=..., cache_dir=..., node_train_function=..., node_train_function_params=..., node_metadata_func=..., chunk_sample_ratio=..., model_cls=...): ...
