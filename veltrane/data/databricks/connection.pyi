"""Type stub of the compiled module ``veltrane.data.databricks.connection``: its public names and signatures."""

from typing import Any
from typing import Generator
from typing import Optional

class DatabricksConnection:
    def __init__(self, catalog: Optional[str] = ..., schema: Optional[str] = ..., http_path: Optional[str] = ..., api_key: Optional[str] = ..., workspace_url: Optional[str] = ...) -> None: ...
    @property
    def dbsql(self) -> Any: ...
    def get_connection(self, http_path: Optional[str] = None) -> Generator: ...
