"""A stand-in for the databricks-sql-connector library that runs queries on SQLite.

It keeps the connector's DB-API shape: ``databricks.sql.connect(server_hostname=, http_path=, access_token=,
catalog=, schema=)`` returns a connection with ``cursor()`` and ``close()``; errors derive from
``databricks.sql.exc.Error``. A live workspace is never contacted by the tests.
"""

import sqlite3
import sys
import types

import pytest


class FakeConnector:
    """The fake library's state: the SQLite file queries run on, recorded calls, injected failures."""

    def __init__(self, db_path):
        self.db_path = str(db_path)
        self.connects = []
        self.closed = 0
        self.connect_error = None
        self.close_error = None
        self.with_arrow = False

        class Error(Exception):
            pass

        self.Error = Error

    def connect(self, **kwargs):
        self.connects.append(kwargs)
        if self.connect_error is not None:
            raise self.connect_error
        return FakeConnection(self)

    def modules(self):
        package = types.ModuleType("databricks")
        package.__path__ = []
        sql = types.ModuleType("databricks.sql")
        exc = types.ModuleType("databricks.sql.exc")
        exc.Error = self.Error
        sql.connect = self.connect
        sql.exc = exc
        package.sql = sql
        return {"databricks": package, "databricks.sql": sql, "databricks.sql.exc": exc}


class FakeConnection:
    def __init__(self, connector):
        self.connector = connector
        self.db = sqlite3.connect(connector.db_path)
        self.open_cursors = 0

    def cursor(self):
        return FakeCursor(self)

    def close(self):
        self.connector.closed += 1
        self.db.close()
        if self.connector.close_error is not None:
            raise self.connector.close_error


class FakeCursor:
    def __init__(self, connection):
        self.connection = connection
        self.cur = connection.db.cursor()
        connection.open_cursors += 1
        if connection.connector.with_arrow:
            self.fetchmany_arrow = self._fetchmany_arrow

    @property
    def description(self):
        return self.cur.description

    def execute(self, query):
        self.cur.execute(query)

    def fetchmany(self, size):
        return self.cur.fetchmany(size)

    def _fetchmany_arrow(self, size):
        import pyarrow as pa

        rows = self.cur.fetchmany(size)
        names = [d[0] for d in self.cur.description]
        return pa.table({n: [r[i] for r in rows] for i, n in enumerate(names)})

    def close(self):
        self.connection.open_cursors -= 1
        self.cur.close()


@pytest.fixture
def connector(tmp_path, monkeypatch):
    """The fake connector installed as ``databricks.sql``, over a SQLite database with a table ``t``."""
    fake = FakeConnector(tmp_path / "warehouse.db")
    db = sqlite3.connect(fake.db_path)
    db.execute("CREATE TABLE t (id INTEGER, x REAL, label TEXT)")
    db.executemany("INSERT INTO t VALUES (?, ?, ?)", [(i, i / 2, "c%d" % (i % 3)) for i in range(25)])
    db.commit()
    db.close()
    for name, module in fake.modules().items():
        monkeypatch.setitem(sys.modules, name, module)
    return fake


@pytest.fixture
def settings(isolated_config, monkeypatch):
    """Databricks settings in the environment, read through a clean configuration."""
    monkeypatch.setenv("VELTRANE_DATABRICKS__WORKSPACE_URL", "adb-1.azuredatabricks.net")
    monkeypatch.setenv("VELTRANE_DATABRICKS__API_KEY", "dapi-secret")
    monkeypatch.setenv("VELTRANE_DATABRICKS__HTTP_PATH", "/sql/1.0/warehouses/w")
    monkeypatch.setenv("VELTRANE_DATABRICKS__CATALOG", "main")
    monkeypatch.setenv("VELTRANE_DATABRICKS__SCHEMA", "default")
    return isolated_config
