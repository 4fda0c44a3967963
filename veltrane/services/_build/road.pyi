"""Type stub of the compiled module ``veltrane.services._build.road``: its public names and signatures."""

from typing import Any

class BuildRoad:
    service: Any
    def __init__(self, service: Any) -> None: ...  # Any: service (no annotation, documented type or usual type)
    def check_processed_dataset(self, dataset: Any) -> Any: ...  # Any: dataset (no annotation, documented type or usual type)
    def file_batch_rows(self) -> None: ...
    def preprocess(self, datasets: Any, frames: Any = False, **kwargs: Any) -> Any: ...  # Any: datasets, frames (no annotation, documented type or usual type)
    def range_checked_by_leaves(self, dataset: Any) -> Any: ...  # Any: dataset (no annotation, documented type or usual type)
    def scope(self, params: Any) -> Any: ...  # Any: params (no annotation, documented type or usual type)

class BuildRoadMixin:
    ...
