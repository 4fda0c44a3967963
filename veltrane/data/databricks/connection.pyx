"""Settings of a Databricks SQL warehouse and connections opened from them.

`DatabricksConnection` holds the catalog, schema, HTTP path, access token and workspace address of one
warehouse. Settings not given come from the section "databricks" of the configuration (`veltrane-init`
writes them). Each ``with conn.get_connection() as c:`` opens one connection through the
databricks-sql-connector library (imported on first use) and closes it when the block ends.

The access token never appears in the object's representation nor in a logged message.
"""

import dataclasses
import logging
import re
from contextlib import contextmanager
from dataclasses import dataclass, field, fields
from typing import Generator, Optional

from veltrane._argcheck import check_type
from veltrane.configuration import VeltraneConfiguration

__all__ = ["DatabricksConnection"]

_MISSING_SETTINGS = (
    "Databricks connection requires workspace_url and api_key to be configured. Please run 'veltrane-init' "
    "to set up your configuration file properly. For more information, use 'veltrane-init --help'."
)
_MISSING_CONNECTOR = (
    "databricks-sql-connector package is required. Install it with: pip install databricks-sql-connector"
)
_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]*://")


def _configured(key):
    """Default factory of a field: the configured value of ``key`` in section "databricks", as text."""

    def factory():
        return VeltraneConfiguration().get_param_str(key, section="databricks")

    factory.__name__ = factory.__qualname__ = "configured_" + key
    return factory


def _host_name(workspace_url):
    """The server host name of a workspace address: a scheme ("https://") and trailing slashes removed."""
    if workspace_url is None:
        return None
    return _SCHEME.sub("", workspace_url.strip()).rstrip("/")


@dataclass
class DatabricksConnection:
    """Connection settings of a Databricks SQL warehouse.

    Every field left out (or given as None) takes the value configured under the same name in the section
    "databricks". ``workspace_url`` and ``api_key`` are required.

    Parameters
    ----------
    catalog : str, optional
        The catalog the queries run in.
    schema : str, optional
        The schema the queries run in.
    http_path : str, optional
        The HTTP path of the SQL warehouse or cluster.
    api_key : str, optional
        The personal access token; kept out of the representation.
    workspace_url : str, optional
        The workspace's host name; a leading "https://" is accepted and removed when connecting.
    """

    catalog: Optional[str] = field(default_factory=_configured("catalog"))
    schema: Optional[str] = field(default_factory=_configured("schema"))
    http_path: Optional[str] = field(default_factory=_configured("http_path"))
    api_key: Optional[str] = field(default_factory=_configured("api_key"), repr=False)
    workspace_url: Optional[str] = field(default_factory=_configured("workspace_url"))

    def __post_init__(self):
        self._dbsql = None
        self._dbsql_error = None
        self._logger = logging.getLogger(__name__)
        for f in fields(self):
            if getattr(self, f.name) is None:
                if f.default_factory is dataclasses.MISSING:
                    raise ValueError("No default value or default factory for field " + f.name)
                setattr(self, f.name, f.default_factory())
        if self.workspace_url is None or self.api_key is None:
            raise ValueError(_MISSING_SETTINGS)

    @property
    def dbsql(self):
        """The module ``databricks.sql``, imported on first use."""
        if self._dbsql is None:
            try:
                import databricks.sql as dbsql
                from databricks.sql.exc import Error
            except ImportError as e:
                raise ImportError(_MISSING_CONNECTOR) from e
            self._dbsql = dbsql
            self._dbsql_error = Error
        return self._dbsql

    def get_connection(self, http_path: Optional[str] = None) -> Generator:
        """A context manager: a connection to the warehouse for the ``with`` block, closed at its end.

        Parameters
        ----------
        http_path : str, optional
            Use this HTTP path instead of the field ``http_path`` (which is left unchanged).
        """
        check_type("http_path", http_path, str)
        return self._open(http_path)

    @contextmanager
    def _open(self, http_path):
        path = http_path if http_path is not None else self.http_path
        dbsql = self.dbsql
        try:
            connection = dbsql.connect(
                server_hostname=_host_name(self.workspace_url),
                http_path=path,
                access_token=self.api_key,
                catalog=self.catalog,
                schema=self.schema,
            )
        except self._dbsql_error as e:
            self._logger.error("Error connecting to Databricks: " + self._redact(str(e)))
            raise
        try:
            yield connection
        finally:
            if connection:
                try:
                    connection.close()
                except self._dbsql_error as e:
                    self._logger.warning("Error closing Databricks connection: " + self._redact(str(e)))

    def _redact(self, text):
        """``text`` with the access token masked."""
        if self.api_key:
            text = text.replace(self.api_key, "***")
        return text


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
