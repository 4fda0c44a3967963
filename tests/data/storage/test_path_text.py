"""What every store does with the text of a path alone (no service is contacted): splitting an address, the pure
path operations and the exact types of text and byte parameters. One table over the stores: a row names its store."""

import pathlib

import pytest

from veltrane.configuration import VeltraneConfiguration

BLOB = "https://acct.blob.core.windows.net"
FILE = "https://acct.file.core.windows.net"
AZURE = {"azure_blob": BLOB, "azure_file": FILE}


@pytest.fixture
def offline_store(request, isolated_config, fake_share_service, monkeypatch):
    """``offline_store(kind)``: a store of that kind made from test settings; it never contacts a service here."""
    from google.auth.credentials import AnonymousCredentials

    from veltrane.data.storage import (
        aws_store,
        azure_blob_store,
        azure_file_store,
        gcp_store,
    )
    from veltrane.data.storage.local_store import StorageLocal
    from veltrane.data.storage.store_router import StorageManager

    monkeypatch.setattr(gcp_store.Credentials, "from_authorized_user_info", lambda info: AnonymousCredentials())
    VeltraneConfiguration(
        azure__storage_connection_string="AccountName=acct;AccountKey=a2V5",
        config_dict={"gcp": {"quota_project_id": "p", "client_id": "i", "client_secret": "s", "refresh_token": "t"}},
    )
    makers = {
        "aws": lambda: aws_store.StorageAWS.__new__(aws_store.StorageAWS),  # no client: path text only
        "azure_blob": azure_blob_store.StorageAzureBlob,
        "azure_file": azure_file_store.StorageAzureFile,
        "gcp": gcp_store.StorageGCP,
        "local": StorageLocal,
        "router": StorageManager,
    }
    return lambda kind: makers[kind]()


def _on(root, value):
    """``value`` (text, a list of texts or a flag) with the account root put in for "{R}"."""
    if isinstance(value, list):
        return [_on(root, v) for v in value]
    return value.format(R=root) if isinstance(value, str) else value


def _call(store, op, args):
    return getattr(store, op)(**args) if isinstance(args, dict) else getattr(store, op)(*args)


@pytest.mark.parametrize(
    "kind, address, expected",
    [
        ("aws", "s3://b1/dir/file.csv", ("b1", "dir/file.csv")),
        ("aws", "s3://b1", ("b1", "")),
        ("aws", "s3://b1/", ("b1", "")),
        ("aws", "s3://b1//dir/f", ("b1", "dir/f")),
        ("aws", "s3://b1/a?b#c", ("b1", "a?b#c")),  # "?" and "#" are ordinary characters of a key
        ("aws", "s3://b1/a%20b", ("b1", "a%20b")),
        ("aws", "b1/key", ("", "b1/key")),
        ("gcp", "gs://bucket/a/b.txt", ("bucket", "a/b.txt")),
        ("gcp", "gs://bucket", ("bucket", "")),
        ("gcp", "gs://bucket/", ("bucket", "")),
        ("gcp", "gs://bucket//x/y", ("bucket", "x/y")),
        ("gcp", "gs://bucket/a/", ("bucket", "a/")),
        ("gcp", "gs://bucket/a?x=1", ("bucket", "a")),
        ("gcp", "gs://bucket/a#f", ("bucket", "a")),
        ("gcp", "gs://bucket/f;1.txt", ("bucket", "f;1.txt")),
    ]
    + [
        (kind, root + rest, expected)
        for kind, root in AZURE.items()
        for rest, expected in [
            ("/c/a/b.txt", ("c", "a/b.txt")),
            ("/c/", ("c", "")),
            ("/c/a/", ("c", "a/")),
            ("//c/x/y", ("c", "x/y")),
            ("/c/a?x=1", ("c", "a")),
            ("/c/a#f", ("c", "a")),
            ("/c/f;1.txt", ("c", "f;1.txt")),  # a ";" belongs to the name
            ("/c/d;1/f.txt", ("c", "d;1/f.txt")),
        ]
    ],
)
def test_parse_url(offline_store, kind, address, expected):
    assert offline_store(kind)._parse_url(address) == expected


@pytest.mark.parametrize("kind", list(AZURE))
@pytest.mark.parametrize(
    "address",
    [
        "https://other.blob.core.windows.net/c/a",
        "https://other.file.core.windows.net/c/a",
        "https://acct.blob.core.windows.net.evil.example/c/a",
        "c/a.txt",
    ],
)
def test_azure_addresses_of_another_account_or_host_are_refused(offline_store, kind, address):
    store = offline_store(kind)
    with pytest.raises(ValueError, match="not on the configured storage account"):
        store._parse_url(address)
    with pytest.raises(ValueError):
        store.read_bytes(address)


@pytest.mark.parametrize("kind", list(AZURE))
def test_azure_container_without_slash_is_refused(offline_store, kind):
    with pytest.raises(ValueError, match="names no container and path"):
        offline_store(kind)._parse_url(AZURE[kind] + "/c")


# the stores' roots of a container "b1": every cloud store reads the text after it alike
CLOUD = {"aws": "s3://b1", "gcp": "gs://b1", "azure_blob": BLOB + "/b1", "azure_file": FILE + "/b1"}


@pytest.mark.parametrize(
    "kind, op, args, expected",
    [
        (kind, op, tuple(_on(root, a) for a in args), _on(root, expected))
        for kind, root in CLOUD.items()
        for op, args, expected in [
            ("parents", ("{R}/a/b/c.csv",), ["{R}/a/b/", "{R}/a/", "{R}/"]),
            ("parents", ("{R}/a/b/",), ["{R}/a/", "{R}/"]),
            ("parents", ("{R}/c.csv",), ["{R}/"]),
            ("parents", ("{R}/",), ["{R}/"]),
            ("parents", ("{R}/a//b",), ["{R}/a/", "{R}/a/", "{R}/"]),
            ("parent", ("{R}/",), "{R}/"),
            ("parent", ("{R}/a/b",), "{R}/a/"),
            ("name", ("{R}/dir/file.txt",), "file.txt"),
            ("name", ("{R}/dir/",), "dir"),
            ("name", ("{R}/",), "b1"),  # a container root gives the container
            ("stem", ("{R}/a/data.tar.gz",), "data.tar"),
            ("stem", ("{R}/a/README",), "README"),
            ("stem", ("{R}/a/.env",), ""),
            ("stem", ("{R}/a/a.",), "a"),
            ("joinpath", ("{R}/dir/", "/file.csv"), "{R}/dir/file.csv"),
            ("joinpath", ("{R}/dir", "file.csv"), "{R}/dir/file.csv"),
            ("joinpath", ("{R}/dir", ""), "{R}/dir/"),
        ]
    ]
    + [
        ("aws", "_objkey_to_s3url", ("", "b1"), "s3://b1/"),
        ("aws", "_objkey_to_s3url", ("a/b", "b1"), "s3://b1/a/b"),
        ("aws", "is_absolute", ("S3://b1/key",), False),  # letter case counts
        ("aws", "is_absolute", ("s3://",), True),
        ("aws", "joinpath", ("s3://", "k"), "s3:/k"),
        ("aws", "parents", ("s3://b1",), ["s3://b1/"]),
        ("aws", "name", ("s3://b1",), "b1"),
        ("gcp", "_blobname_to_gcpurl", ("a/b", "bucket"), "gs://bucket/a/b"),
        ("gcp", "_blobname_to_gcpurl", ("", "bucket"), "gs://bucket/"),
        ("gcp", "parents", ("gs://b",), ["gs://b/"]),
        ("gcp", "name", ("gs://b",), "b"),
        ("gcp", "joinpath", {"dir_path": "gs://b/d", "blob_name": "sub/"}, "gs://b/d/sub/"),
        ("gcp", "is_absolute", ("gs://b/x",), True),
        ("gcp", "is_absolute", ("GS://b/x",), False),
        ("gcp", "is_absolute", ("b/x",), False),
        ("gcp", "is_absolute", ("s3://b/x",), False),
        ("azure_blob", "parents", ("http" + BLOB[5:] + "/c/a/b",), [BLOB + "/c/a/", BLOB + "/c/"]),  # on the account
        ("azure_file", "parents", ("http" + FILE[5:] + "/c/a/b",), [FILE + "/c/a/", FILE + "/c/"]),
        ("azure_blob", "is_absolute", (BLOB + "/c/x",), True),
        ("azure_file", "is_absolute", (FILE + "/c/x",), True),
        ("azure_blob", "is_absolute", ("http://acct/x",), False),
        ("azure_file", "is_absolute", ("http://acct/x",), False),
        ("local", "joinpath", ("a", "/b"), "/b"),
        ("local", "joinpath", ("a/", "b/"), "a/b"),
        ("local", "joinpath", (pathlib.Path("a"), pathlib.Path("b")), "a/b"),
        ("local", "parents", ("a/b/c",), ["a/b", "a", "."]),
        ("local", "parents", ("/a/b",), ["/a", "/"]),
        ("local", "parents", ("/",), ["/"]),
        ("local", "parents", ("x",), ["."]),
        ("local", "parents", ("",), [""]),
        ("local", "parent", ("/",), "/"),
        ("local", "parent", ("x",), "."),
        ("local", "name", ("/",), ""),
        ("local", "name", ("a/b/",), "b"),
        ("local", "stem", ("/",), ""),
        ("local", "stem", ("archive.tar.gz",), "archive.tar"),
        ("local", "stem", (".profile",), ".profile"),
    ],
)
def test_path_text_operations(offline_store, kind, op, args, expected):
    assert _call(offline_store(kind), op, args) == expected


class _Text(str):
    """Text of a derived type: refused where exactly ``str`` is taken."""


@pytest.mark.parametrize(
    "kind, op, args, param, typename",
    [
        ("aws", "dump_bytes", (bytearray(b"x"), "s3://b/k"), "data", "bytearray"),
        ("aws", "dump_bytes", ("text", "s3://b/k"), "data", "str"),
        ("aws", "exists", (None,), "path", "NoneType"),
        ("aws", "read_bytes", (pathlib.Path("s3://b/k"),), "storage_path", "PosixPath"),
        ("aws", "read_bytes", ("s3://b/k", 0), "local_copy_dir", "int"),
        ("aws", "iterdir", (b"s3://b/",), "dir_path", "bytes"),
        ("aws", "joinpath", ("s3://b", None), "obj_key", "NoneType"),
        ("gcp", "name", (pathlib.Path("b/x"),), "path", "PosixPath"),
        ("azure_blob", "name", (pathlib.Path("c/x"),), "path", "PosixPath"),
        ("azure_file", "name", (pathlib.Path("c/x"),), "path", "PosixPath"),
        ("azure_blob", "dump_bytes", (bytearray(b"x"), BLOB + "/c/x"), "data", "bytearray"),
        ("azure_file", "dump_bytes", (bytearray(b"x"), FILE + "/c/x"), "data", "bytearray"),
        ("local", "read_bytes", (pathlib.Path("a"),), "storage_path", "PosixPath"),
        ("local", "storage_to_local", (pathlib.Path("a"), "b"), "storage_path", "PosixPath"),
        ("local", "local_to_storage", ("a", pathlib.Path("b")), "storage_path", "PosixPath"),
        ("local", "iterdir", (pathlib.Path("a"),), "dir_path", "PosixPath"),
        ("local", "exists", (None,), "path", "NoneType"),
        ("local", "is_dir", (b"a",), "path", "bytes"),
        ("local", "mkdir", (pathlib.Path("a"),), "dir_path", "PosixPath"),
        ("local", "remove_dir", (None,), "path", "NoneType"),
        ("local", "name", (_Text("a"),), "path", "_Text"),
        ("local", "_get_abs_path_no_root", (pathlib.Path("a"),), "path", "PosixPath"),
        ("router", "exists", (None,), "path", "NoneType"),
        ("router", "exists", (b"/tmp",), "path", "bytes"),
        ("router", "read_bytes", ("/x", 3), "local_copy_dir", "int"),
        ("router", "dump_bytes", (bytearray(b"x"), "/tmp/x"), "data", "bytearray"),
        ("router", "dump_bytes", ("text", "/tmp/x"), "data", "str"),
        ("router", "mkdir", (1,), "dir_path", "int"),
        ("router", "joinpath", ("a", None), "path", "NoneType"),
        ("router", "name", (_Text("a"),), "path", "_Text"),
    ],
)
def test_text_and_byte_parameters_take_exactly_their_type(offline_store, kind, op, args, param, typename):
    """Checked before anything else happens: no request, no file touched."""
    with pytest.raises(TypeError) as e:
        getattr(offline_store(kind), op)(*args)
    assert str(e.value) == "Argument '%s' has incorrect type (expected %s, got %s)" % (
        param,
        "bytes" if param == "data" else "str",
        typename,
    )
