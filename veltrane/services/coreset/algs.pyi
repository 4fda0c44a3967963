"""Type stub of the compiled module ``veltrane.services.coreset.algs``: its public names and signatures."""

from typing import Any
from veltrane.services.coreset._base import CoresetService

class CoresetServiceClassification(CoresetService):
    def get_coreset(self, inverse_class_weight=...): ...

class CoresetServiceDTC(CoresetServiceClassification):
    def __init__(self, *, data_manager=..., data_params=..., coreset_size=..., coreset_params=..., sample_all=..., working_directory=..., cache_dir=...): ...

class CoresetServiceKMeans(CoresetService):
    ...

class CoresetServiceLG(CoresetServiceClassification):
    ...

class CoresetServiceLR(CoresetService):
    ...

class CoresetServicePCA(CoresetService):
    ...

class CoresetServiceSVD(CoresetService):
    ...
