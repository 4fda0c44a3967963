"""Azure blob and file-share back ends: connection string, construction, addresses, file-share directories."""

import re
import types

import pytest

from veltrane.configuration import VeltraneConfiguration
from veltrane.data.storage import azure_blob_store, azure_file_store
from veltrane.data.storage._cloud import (
    AZURE_DEFAULT_ENDPOINT_SUFFIX,
    process_azure_connection_string,
)

pytestmark = pytest.mark.usefixtures("isolated_config")

NO_ACCOUNT = (
    "Storage connection string doesn't contain account name. Please check the storage connection string in "
    "veltrane config or use veltrane.cli to reconfigure the storage connection string."
)
BLOB_MESSAGE = (
    "Exception while creating Azure Blob Storage client. Check Veltrane config fileor use the `veltrane-init` "
    "command to configure credentials for Azure Blob Storage."
)
FILE_MESSAGE = (
    "Exception while creating Azure File Storage client. Check Veltrane config fileor use the `veltrane-init` "
    "command to configure credentials for Azure File Storage."
)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("AccountName=acct", ("https", AZURE_DEFAULT_ENDPOINT_SUFFIX, "acct")),
        ("DefaultEndpointsProtocol=ftp;AccountName=acct;EndpointSuffix=sfx", ("ftp", "sfx", "acct")),
        ("EndpointSuffix=sfx;AccountName=acct;", ("https", "sfx", "acct")),  # trailing ";"
        ("AccountName=acct;;AccountKey=abc/def==", ("https", AZURE_DEFAULT_ENDPOINT_SUFFIX, "acct")),
        ("AccountName=a;AccountName=b", ("https", AZURE_DEFAULT_ENDPOINT_SUFFIX, "b")),
    ],
)
def test_connection_string_fields(text, expected):
    store = types.SimpleNamespace()
    process_azure_connection_string(store, text)
    assert (store.endpoint_protocol, store.endpoint_suffix, store.account_name) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("accountname=acct", NO_ACCOUNT),
        (" AccountName=acct", NO_ACCOUNT),
        ("AccountName=", NO_ACCOUNT),
        ("", NO_ACCOUNT),
        ("AccountName=acct;AccountKey", "malformed"),
        (None, "No storage connection string is configured"),
    ],
)
def test_connection_string_errors(text, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        process_azure_connection_string(types.SimpleNamespace(), text)


@pytest.mark.parametrize(
    "module, cls, message",
    [(azure_blob_store, "StorageAzureBlob", BLOB_MESSAGE), (azure_file_store, "StorageAzureFile", FILE_MESSAGE)],
)
@pytest.mark.parametrize(
    "connection_string, cause",
    [
        (None, "No storage connection string is configured"),
        ("AccountKey=SECRETKEY==;EndpointSuffix=x", NO_ACCOUNT),
        ("AccountName=acct;AccountKey=SECRETKEY==;junk", "malformed"),
    ],
)
def test_construction_failures_name_the_service_and_the_init_command(module, cls, message, connection_string, cause):
    if connection_string is not None:
        VeltraneConfiguration(azure__storage_connection_string=connection_string)
    with pytest.raises(Exception) as exc:
        getattr(module, cls)()
    assert type(exc.value) is Exception
    assert str(exc.value).startswith(message + "\n")
    assert cause in str(exc.value) and "SECRETKEY" not in str(exc.value)
    assert isinstance(exc.value.__cause__, ValueError)


def test_client_factory_failure_is_wrapped_with_its_text(monkeypatch):
    class Refusing:
        @staticmethod
        def from_connection_string(text):
            raise RuntimeError("refused by the library")

    monkeypatch.setattr(azure_blob_store, "BlobServiceClient", Refusing)
    VeltraneConfiguration(azure__storage_connection_string="AccountName=acct;AccountKey=k")
    with pytest.raises(Exception) as exc:
        azure_blob_store.StorageAzureBlob()
    assert str(exc.value) == BLOB_MESSAGE + "\nrefused by the library"
    assert type(exc.value.__cause__) is RuntimeError


# ---------------------------------------------------------------- file shares: real directories


@pytest.fixture
def share(fake_share_service):
    VeltraneConfiguration(azure__storage_connection_string="AccountName=acct;AccountKey=a2V5")
    (fake_share_service / "data").mkdir()
    store = azure_file_store.StorageAzureFile()
    return store, "https://acct.file.core.windows.net/data/", fake_share_service / "data"


def test_share_mkdir_creates_each_level_and_checks_parents(share):
    store, R, folder = share
    with pytest.raises(FileNotFoundError, match="Path " + R + "a/b/ doesn't exist"):
        store.mkdir(R + "a/b/c")
    store.mkdir(R + "a/b/c", parents=True)
    assert (folder / "a" / "b" / "c").is_dir()
    with pytest.raises(FileExistsError, match="already exists"):
        store.mkdir(R + "a/b")
    store.mkdir(R + "a/b", exist_ok=True)
    with pytest.raises(FileNotFoundError, match="nosuchshare/ doesn't exist"):
        store.mkdir("https://acct.file.core.windows.net/nosuchshare/x", parents=True)


def test_share_listing_existence_and_recursive_removal(share):
    store, R, folder = share
    (folder / "d" / "sub" / "deeper").mkdir(parents=True)
    for name in ("d/x.txt", "d/sub/y.txt", "d/sub/deeper/z.txt", "top.txt"):
        (folder / name).write_bytes(b"1")
    assert sorted(store.iterdir(R + "d")) == [R + "d/x.txt"]
    assert sorted(store.iterdir(R + "d/", include_dirs=True)) == [R + "d/sub", R + "d/x.txt"]
    assert sorted(store.iterdir(R)) == [R + "top.txt"]
    assert store.iterdir(R + "top.txt") == [R + "top.txt"]
    assert store.is_dir(R + "d") and not store.is_file(R + "d") and store.exists(R + "d/sub/")
    assert store.is_file(R + "top.txt") and not store.is_file(R + "top.txt/")
    with pytest.raises(FileNotFoundError, match="could not be found"):
        store.iterdir(R + "nothing")
    with pytest.raises(ValueError, match="Path is not a dir: "):
        store.remove_dir(R + "top.txt")
    store.remove_dir(R + "d")
    assert sorted(p.name for p in folder.iterdir()) == ["top.txt"]


@pytest.mark.parametrize("name, wanted", [("d", FileNotFoundError), ("top.txt", "HttpResponseError")])
def test_share_read_of_a_directory_whatever_the_service_answers(share, monkeypatch, name, wanted):
    """A read (and a size) of a directory's name is a FileNotFoundError, whatever error the service gives for it;
    the same error on a file's name reaches the caller as it is."""
    from azure.core.exceptions import HttpResponseError

    store, R, folder = share
    file_client_class = type(store._get_file(R + "top.txt"))
    (folder / "d").mkdir()
    (folder / "top.txt").write_bytes(b"1")

    def refused(self, *args):
        raise HttpResponseError("The specified operation is not allowed on this resource.")

    monkeypatch.setattr(file_client_class, "download_file", refused)
    monkeypatch.setattr(file_client_class, "get_file_properties", refused)
    wanted = HttpResponseError if wanted == "HttpResponseError" else wanted
    for call in (store.read_bytes, store.stored_size):
        with pytest.raises(wanted, match="is a directory" if wanted is FileNotFoundError else "not allowed"):
            call(R + name)
