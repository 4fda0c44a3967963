"""Type stub of the compiled module ``veltrane.data.hdf5``: its public names and signatures."""

import pandas as pd
from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from veltrane.data.common import DMSchemaHDF5
from veltrane.data.manager import DataManagerBase

class DataManagerHDF5(DataManagerBase):
    def __init__(self, schema: Optional[DMSchemaHDF5] = None, **kwargs: Any) -> None: ...
    def add(self, table_name: Any, data: pd.DataFrame): ...  # Any: table_name (no annotation, documented type or usual type)
    @property
    def db_file(self) -> Any: ...
    @property
    def indices_buffer_table_path(self) -> Any: ...
    @property
    def indices_table_path(self) -> Any: ...
    def init_from_dataset(self, ind: Any, X: ArrayLike, y: Optional[ArrayLike]): ...  # Any: ind (no annotation, documented type or usual type)
    @property
    def orig_table_root_path(self) -> Any: ...
    @property
    def removed_path(self) -> Any: ...
    @property
    def table_mapping_path(self) -> Any: ...
    @property
    def table_name(self) -> Any: ...
    @property
    def table_root_path(self) -> Any: ...

def check_pickles(path: Any): ...  # Any: path (no annotation, documented type or usual type)

def is_saved_form(path: Any): ...  # Any: path (no annotation, documented type or usual type)

def read_saved_form(path: Any, destination: Any): ...  # Any: path, destination (no annotation, documented type or usual type)

def write_saved_form(path: Any, destination: Any): ...  # Any: path, destination (no annotation, documented type or usual type)
