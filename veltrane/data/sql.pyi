"""Type stub of the compiled module ``veltrane.data.sql``: its public names and signatures."""

from typing import Any
from veltrane.data.manager import DataManagerBase

class DataManagerSql(DataManagerBase):
    def __init__(self, schema: Any = None, connector: Any = None, **kwargs: Any) -> None: ...  # Any: schema, connector (no annotation, documented type or usual type)
    def add(self, table_name: Any, data: Any, index: Any = True, *, async_mode: Any = False): ...  # Any: table_name, data, index, async_mode (no annotation, documented type or usual type)
    @property
    def connector(self) -> Any: ...
    def create_table_from_df(self, table_name: Any, df: Any, keys: Any = None): ...  # Any: table_name, df, keys (no annotation, documented type or usual type)
    @property
    def table_name(self) -> Any: ...
    def update_data(self, table_name: Any, data: Any): ...  # Any: table_name, data (no annotation, documented type or usual type)

class DataManagerSqlite(DataManagerSql):
    def __init__(self, schema: Any = None, **kwargs: Any) -> None: ...  # Any: schema (no annotation, documented type or usual type)
    def add(self, table_name: Any, data: Any, index: Any = True, *, async_mode: Any = False): ...  # Any: table_name, data, index, async_mode (no annotation, documented type or usual type)
    @property
    def connector(self) -> Any: ...
    def create_table_from_df(self, table_name: Any, df: Any, keys: Any = None): ...  # Any: table_name, df, keys (no annotation, documented type or usual type)
    @property
    def db_file(self) -> Any: ...
    def exists(self, table_name: Any) -> bool: ...  # Any: table_name (no annotation, documented type or usual type)
    @property
    def in_memory(self) -> Any: ...
    @staticmethod
    def sql_version(): ...
    def update_data(self, table_name: Any, data: Any): ...  # Any: table_name, data (no annotation, documented type or usual type)

def sqlite_version(): ...
