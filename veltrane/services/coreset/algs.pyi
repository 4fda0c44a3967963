"""Type stub of the compiled module ``veltrane.services.coreset.algs``: its public names and signatures."""

import os
from typing import Iterable
from typing import Optional
from typing import Union
from veltrane.data.common import DataParams
from veltrane.data.manager import DataManagerT
from veltrane.services.common import CoresetParams
from veltrane.services.coreset._base import CoresetService

class CoresetServiceClassification(CoresetService):
    def get_coreset(self, inverse_class_weight: bool = True): ...

class CoresetServiceDTC(CoresetServiceClassification):
    def __init__(self, *, data_manager: Optional[DataManagerT] = None, data_params: Union[DataParams, dict, None] = None, coreset_size: Union[int, dict, float] = 0.05, coreset_params: Union[CoresetParams, dict, None] = None, sample_all: Optional[Iterable] = None, working_directory: Union[str, os.PathLike, None] = None, cache_dir: Union[str, os.PathLike, None] = None) -> None: ...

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
