"""Databricks sources: warehouse connection settings, query streams and local copies of query results.

The connector library (databricks-sql-connector) is imported only when a connection is opened.
"""

from veltrane._lazy import lazy_exports

__all__, __getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "DatabricksConnection": "connection",
        "DatabricksQueryManager": "manager",
        "save_databricks_chunks": "utils",
        "PREFIX": "utils",
        "TARGET_PREFIX": "utils",
    },
)
