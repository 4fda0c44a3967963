"""Databricks connection settings and the connections they open (against a fake connector)."""

import logging
import sys

import pytest

from veltrane.configuration import VeltraneConfiguration
from veltrane.data.databricks.connection import DatabricksConnection

MISSING = (
    "Databricks connection requires workspace_url and api_key to be configured. Please run 'veltrane-init' to set "
    "up your configuration file properly. For more information, use 'veltrane-init --help'."
)


def test_settings_come_from_the_configuration(settings):
    c = DatabricksConnection()
    assert (c.catalog, c.schema, c.http_path, c.api_key, c.workspace_url) == (
        "main",
        "default",
        "/sql/1.0/warehouses/w",
        "dapi-secret",
        "adb-1.azuredatabricks.net",
    )
    assert DatabricksConnection(catalog=None, schema="other") == DatabricksConnection("main", "other")


def test_given_values_need_no_configuration(isolated_config):
    c = DatabricksConnection(api_key="k", workspace_url="w")
    assert (c.catalog, c.http_path, c.api_key) == (None, None, "k")


@pytest.mark.parametrize("missing", ["WORKSPACE_URL", "API_KEY"])
def test_workspace_url_and_api_key_are_required(settings, monkeypatch, missing):
    monkeypatch.delenv("VELTRANE_DATABRICKS__" + missing)
    with pytest.raises(ValueError) as info:
        DatabricksConnection()
    assert str(info.value) == MISSING
    monkeypatch.setenv("VELTRANE_DATABRICKS__" + missing, "")
    DatabricksConnection()  # an empty text passes


def test_configured_non_text_values_arrive_as_text(isolated_config):
    VeltraneConfiguration(databricks__api_key=1234, databricks__workspace_url="w")
    assert DatabricksConnection().api_key == "1234"


def test_access_token_stays_out_of_the_representation(settings):
    text = repr(DatabricksConnection())
    assert "dapi-secret" not in text and "adb-1.azuredatabricks.net" in text


def test_connect_arguments_and_http_path_override(settings, connector):
    c = DatabricksConnection(workspace_url="https://adb-1.azuredatabricks.net/")
    with c.get_connection() as conn:
        assert conn.cursor() is not None
    with c.get_connection(http_path="/other") as conn:
        pass
    assert connector.connects == [
        dict(
            server_hostname="adb-1.azuredatabricks.net",
            http_path=path,
            access_token="dapi-secret",
            catalog="main",
            schema="default",
        )
        for path in ("/sql/1.0/warehouses/w", "/other")
    ]
    assert c.http_path == "/sql/1.0/warehouses/w" and connector.closed == 2


def test_http_path_type_is_checked_before_anything_opens(settings, connector):
    c = DatabricksConnection()
    with pytest.raises(TypeError, match=r"^Argument 'http_path' has incorrect type \(expected str, got int\)$"):
        c.get_connection(5)
    assert c._dbsql is None and not connector.connects


def test_missing_connector_library(settings, monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "databricks", None)
    c = DatabricksConnection()  # construction needs no connector
    with pytest.raises(ImportError, match="^databricks-sql-connector package is required. Install it with: pip"):
        with c.get_connection():
            pass
    assert not caplog.records and c._dbsql is None


def test_connect_error_is_logged_once_and_raised_unchanged(settings, connector, caplog):
    connector.connect_error = connector.Error("denied for token dapi-secret")
    with pytest.raises(connector.Error) as info:
        with DatabricksConnection().get_connection():
            pass
    assert info.value is connector.connect_error and connector.closed == 0
    [record] = caplog.records
    assert record.levelno == logging.ERROR and record.name == "veltrane.data.databricks.connection"
    assert record.getMessage() == "Error connecting to Databricks: denied for token ***"


def test_other_connect_errors_are_not_logged(settings, connector, caplog):
    connector.connect_error = OSError("network")
    with pytest.raises(OSError):
        with DatabricksConnection().get_connection():
            pass
    assert not caplog.records


def test_block_error_closes_the_connection_and_propagates(settings, connector, caplog):
    with pytest.raises(KeyError):
        with DatabricksConnection().get_connection():
            raise KeyError("inside")
    assert connector.closed == 1 and not caplog.records


def test_close_error_is_logged_as_warning_and_dropped(settings, connector, caplog):
    connector.close_error = connector.Error("already closed")
    with DatabricksConnection().get_connection():
        pass
    [record] = caplog.records
    assert record.levelno == logging.WARNING
    assert record.getMessage() == "Error closing Databricks connection: already closed"
    connector.close_error = RuntimeError("bad")
    with pytest.raises(RuntimeError):
        with DatabricksConnection().get_connection():
            pass
