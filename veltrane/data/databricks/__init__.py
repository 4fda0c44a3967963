"""Databricks sources: warehouse connection settings, query streams and local copies of query results.

The connector library (databricks-sql-connector) is imported only when a connection is opened.
"""

from veltrane._lazy import lazy_exports

_EXPORTS = {
    "DatabricksConnection": "connection",
    "DatabricksQueryManager": "manager",
    "save_databricks_chunks": "utils",
    "PREFIX": "utils",
    "TARGET_PREFIX": "utils",
}

__all__ = list(_EXPORTS)

__getattr__, __dir__ = lazy_exports(__name__, _EXPORTS)
