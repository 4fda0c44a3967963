"""Behaviour the cloud back ends share, one table over the stores, each against its emulator (S3: moto's server,
blob: Azurite, GCS: gcp-storage-emulator) or the in-process fake share client (file shares)."""

import concurrent.futures
import io
import os
import pathlib
import re
import threading
import time
import uuid

import pytest

pytestmark = pytest.mark.usefixtures("isolated_config")

BLOB_ROOT = "http://devstoreaccount1.blob.core.windows.net"
FILE_ROOT = "https://acct.file.core.windows.net"
FILE_CONNECTION = "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=a2V5;EndpointSuffix=core.windows.net"


def _name():
    return "t" + uuid.uuid4().hex[:12]


class Kit:
    """A store of one kind, a fresh container on its service and a client of its own that reads and writes beside
    the store. A kind says how it makes a container (``_create``), and puts, gets, deletes and lists objects."""

    kind = ROOT = None  # the router's name of the kind; the address of its containers before "/<container>/"

    def new_container(self):
        name = _name()
        self._create(name)
        return name

    def addr(self, name, container=None):
        return f"{self.ROOT}{container or self.container}/{name}"

    def put_many(self, names, data=b""):
        for name in names:
            self.put(name, data)


class S3Kit(Kit):
    kind, ROOT = "aws", "s3://"

    def __init__(self, client, bucket):
        from veltrane.data.storage.aws_store import StorageAWS

        self.raw = client
        self.container = bucket
        self.store = StorageAWS()

    def _create(self, name):
        self.raw.create_bucket(Bucket=name)

    def put(self, name, data=b"", container=None):
        self.raw.put_object(Bucket=container or self.container, Key=name, Body=data)

    def put_many(self, names, data=b""):
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda name: self.put(name, data), names))

    def get(self, name, container=None):
        return self.raw.get_object(Bucket=container or self.container, Key=name)["Body"].read()

    def delete(self, name, container=None):
        self.raw.delete_object(Bucket=container or self.container, Key=name)

    def names(self):
        pages = self.raw.get_paginator("list_objects_v2").paginate(Bucket=self.container)
        return sorted(obj["Key"] for page in pages for obj in page.get("Contents", ()))


class BlobKit(Kit):
    kind, ROOT = "azure_blob", BLOB_ROOT + "/"

    def __init__(self, connection_string):
        from azure.storage.blob import BlobServiceClient

        from veltrane.configuration import VeltraneConfiguration
        from veltrane.data.storage.azure_blob_store import StorageAzureBlob

        VeltraneConfiguration(azure__storage_connection_string=connection_string)
        self.raw = BlobServiceClient.from_connection_string(connection_string)
        self.container = self.new_container()
        self.store = StorageAzureBlob()

    def _create(self, name):
        self.raw.create_container(name)

    def _blob(self, name, container):
        return self.raw.get_blob_client(container or self.container, name)

    def put(self, name, data=b"", container=None):
        self._blob(name, container).upload_blob(data, overwrite=True)

    def get(self, name, container=None):
        return self._blob(name, container).download_blob().readall()

    def delete(self, name, container=None):
        self._blob(name, container).delete_blob()

    def names(self):
        return sorted(self.raw.get_container_client(self.container).list_blob_names())


class GCSKit(Kit):
    kind, ROOT = "gcp", "gs://"

    def __init__(self, monkeypatch):
        from google.auth.credentials import AnonymousCredentials
        from google.cloud import storage

        from veltrane.configuration import VeltraneConfiguration
        from veltrane.data.storage import gcp_store

        class _Credentials:
            @staticmethod
            def from_authorized_user_info(info):
                assert sorted(info) == sorted(gcp_store._CREDENTIAL_KEYS)
                return AnonymousCredentials()

        monkeypatch.setattr(gcp_store, "Credentials", _Credentials)
        VeltraneConfiguration(
            config_dict={
                "gcp": {"quota_project_id": "test", "client_id": "id", "client_secret": "s", "refresh_token": "r"}
            }
        )
        self.raw = storage.Client(project="test", credentials=AnonymousCredentials())
        self.container = self.new_container()
        self.store = gcp_store.StorageGCP()

    def _create(self, name):
        self.raw.create_bucket(name)

    def _blob(self, name, container):
        return self.raw.bucket(container or self.container).blob(name)

    def put(self, name, data=b"", container=None):
        self._blob(name, container).upload_from_string(data)

    def get(self, name, container=None):
        return self._blob(name, container).download_as_bytes()

    def delete(self, name, container=None):
        self._blob(name, container).delete()

    def names(self):
        return sorted(b.name for b in self.raw.list_blobs(self.container))


class FileKit(Kit):
    kind, ROOT = "azure_file", FILE_ROOT + "/"

    def __init__(self, root):
        from veltrane.configuration import VeltraneConfiguration
        from veltrane.data.storage.azure_file_store import StorageAzureFile

        VeltraneConfiguration(azure__storage_connection_string=FILE_CONNECTION)
        self.root = root
        self.container = self.new_container()
        self.store = StorageAzureFile()

    def _create(self, name):
        (self.root / name).mkdir()

    def _file(self, name, container):
        return self.root / (container or self.container) / name

    def put(self, name, data=b"", container=None):
        path = self._file(name, container)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)

    def get(self, name, container=None):
        return self._file(name, container).read_bytes()

    def delete(self, name, container=None):
        self._file(name, container).unlink()


@pytest.fixture
def s3_kit(isolated_config, s3_client, s3_bucket):
    return S3Kit(s3_client, s3_bucket)


@pytest.fixture
def blob_kit(azurite, isolated_config):
    return BlobKit(azurite)


@pytest.fixture
def gcs_kit(gcs_emulator, isolated_config, monkeypatch):
    return GCSKit(monkeypatch)


@pytest.fixture
def file_kit(fake_share_service, isolated_config):
    return FileKit(fake_share_service)


KITS = {"aws": "s3_kit", "azure_blob": "blob_kit", "gcs": "gcs_kit", "azure_file": "file_kit"}


@pytest.fixture(params=list(KITS))
def kit(request):
    return request.getfixturevalue(KITS[request.param])


@pytest.fixture(params=["aws", "azure_blob", "gcs"])
def flat(request):
    """The back ends that emulate directories by name prefixes."""
    return request.getfixturevalue(KITS[request.param])


@pytest.fixture(params=["azure_blob", "gcs"])
def http_flat(request):
    """The flat back ends whose clients send their requests through ``requests``."""
    return request.getfixturevalue(KITS[request.param])


# ---------------------------------------------------------------- content


def test_dump_read_and_upload_round_trip(kit, tmp_path):
    kit.put("d/.keep")  # file shares need the folder
    path = kit.addr("d/x.bin")
    returned = kit.store.dump_bytes(b"\x00payload\xff", path)
    assert returned is (path if kit.kind == "aws" else None)  # S3's gives the path back
    stream = kit.store.read_bytes(path)
    assert isinstance(stream, io.BytesIO) and stream.read() == b"\x00payload\xff"
    kit.store.dump_bytes(b"new", path)
    assert kit.get("d/x.bin") == b"new"
    kit.store.dump_bytes(b"", path)
    assert kit.store.read_bytes(path, "").read() == b""
    local = tmp_path / "up.bin"
    local.write_bytes(b"from disk" * 1000)
    target = kit.addr("d/up.bin")
    assert kit.store.local_to_storage(local, target) is target
    assert kit.get("d/up.bin") == b"from disk" * 1000
    with pytest.raises(FileNotFoundError):
        kit.store.local_to_storage(str(tmp_path / "missing"), target)
    assert kit.get("d/up.bin") == b"from disk" * 1000


@pytest.mark.parametrize(
    "name, message",
    [
        ("nothing.bin", "could not be found"),
        ("d", "doesn't exist or is a directory"),
        ("d/", "doesn't exist or is a directory"),
        ("", "doesn't exist or is a directory"),  # the container root
    ],
)
def test_reading_what_is_no_object_raises_file_not_found(kit, name, message):
    if kit.kind == "aws":  # S3 says one thing for both, without asking whether the name is a directory
        message = "doesn't exist or is a directory"
    kit.put("d/x.txt", b"data")
    with pytest.raises(FileNotFoundError, match="^Path " + re.escape(kit.addr(name) + " " + message)):
        kit.store.read_bytes(kit.addr(name))


@pytest.fixture
def sent(monkeypatch):
    """The requests this thread sends (the client's own background look-ups left out): "METHOD path?query"."""
    import requests

    names, send, caller = [], requests.Session.send, threading.get_ident()

    def counted(session, request, **kwargs):
        if threading.get_ident() == caller:
            names.append(request.method + " " + request.path_url)
        return send(session, request, **kwargs)

    monkeypatch.setattr(requests.Session, "send", counted)
    return names


@pytest.mark.parametrize(
    "call, name, outcome, n_requests",
    [
        ("read_bytes", "d/x.txt", b"data", 1),  # what the client's own download costs
        ("read_bytes", "nothing.bin", FileNotFoundError, 2),  # then one listing tells a directory from nothing
        ("read_bytes", "d", FileNotFoundError, 2),
        ("read_bytes", "d/", FileNotFoundError, 1),  # a directory form is never asked for as an object
        ("stored_size", "d/x.txt", 4, 1),
        ("stored_size", "d", FileNotFoundError, 1),
    ],
)
def test_requests_per_read(http_flat, sent, call, name, outcome, n_requests):
    """(S3's requests are counted by its own client's events, in test_aws_store.py.)"""
    flat = http_flat
    flat.put("d/x.txt", b"data")
    flat.store.read_bytes(flat.addr("d/x.txt"))  # the client's first use of the container is not counted
    del sent[:]
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            getattr(flat.store, call)(flat.addr(name))
    else:
        result = getattr(flat.store, call)(flat.addr(name))
        assert (result.getvalue() if call == "read_bytes" else result) == outcome
    assert len(sent) == n_requests, sent


def test_storage_to_local_keeps_an_existing_copy(kit, tmp_path):
    kit.put("f.txt", b"stored")
    local = tmp_path / "deep" / "er" / "f.txt"
    assert kit.store.storage_to_local(kit.addr("f.txt"), local) == str(local)
    assert local.read_bytes() == b"stored"
    kit.put("f.txt", b"changed")
    assert kit.store.storage_to_local(kit.addr("f.txt"), str(local)) == str(local)
    assert local.read_bytes() == b"stored"
    # the local path is given back in its normal form
    assert kit.store.storage_to_local(kit.addr("f.txt"), str(tmp_path / "out//sub/./f.bin")) == str(
        tmp_path / "out" / "sub" / "f.bin"
    )


@pytest.mark.parametrize("name", ["missing.txt", "d/", "d"])
def test_storage_to_local_refuses_what_is_no_file(kit, tmp_path, name):
    kit.put("d/f", b"x")
    with pytest.raises(FileNotFoundError, match="^Path " + re.escape(kit.addr(name)) + " doesn't exist or is a dir"):
        kit.store.storage_to_local(kit.addr(name), str(tmp_path / "sub" / "x"))
    assert not (tmp_path / "sub").exists()


def test_an_object_removed_after_it_was_found_is_told_as_missing(kit, tmp_path, monkeypatch):
    """An object found, then removed before its download (an override withdrawing a save meanwhile), raises the
    same ``FileNotFoundError`` a missing object raises, whatever the client's own error, and leaves no file."""
    kit.put("d/other", b"x")
    found = iter([True])
    monkeypatch.setattr(kit.store, "is_file", lambda path: next(found, False))
    local = tmp_path / "copy" / "gone.bin"
    with pytest.raises(
        FileNotFoundError, match="^Path " + re.escape(kit.addr("gone.bin")) + " doesn't exist or is a dir"
    ):
        kit.store.storage_to_local(kit.addr("gone.bin"), local)
    assert not local.exists() and os.listdir(local.parent) == []


def test_interrupted_download_leaves_no_file_behind(kit, tmp_path, monkeypatch):
    kit.put("f.txt", b"stored")
    local = tmp_path / "copy" / "f.txt"

    def broken(path, local_file):
        with open(local_file, "wb") as f:
            f.write(b"half")
        raise ConnectionError("connection reset")

    monkeypatch.setattr(kit.store, "_download_to", broken)
    with pytest.raises(ConnectionError):
        kit.store.storage_to_local(kit.addr("f.txt"), local)
    assert not local.exists() and os.listdir(local.parent) == []
    with pytest.raises(ConnectionError):
        kit.store.read_bytes(kit.addr("f.txt"), str(tmp_path / "cache"))
    monkeypatch.undo()
    assert kit.store.read_bytes(kit.addr("f.txt"), str(tmp_path / "cache")).getvalue() == b"stored"


def test_downloads_go_to_disk_while_they_arrive(kit, tmp_path, monkeypatch):
    import time

    from veltrane import _files

    nudged = []
    monkeypatch.setattr(_files, "_sync_file_range", lambda: lambda fd, *args: nudged.append(fd) or 0)
    monkeypatch.setattr(_files, "WRITEBACK_EVERY", 0.01)
    download = kit.store._download_to

    def slow_download(path, local_file):
        deadline = time.monotonic() + 60  # the helper nudges the download while it arrives, however busy the machine
        while not nudged and time.monotonic() < deadline:
            time.sleep(0.001)
        download(path, local_file)

    monkeypatch.setattr(kit.store, "_download_to", slow_download)
    kit.put("f.txt", b"stored")
    assert kit.store.read_bytes(kit.addr("f.txt"), str(tmp_path / "cache")).getvalue() == b"stored"
    assert nudged


def test_local_copies_are_kept_per_account_and_container(kit, tmp_path):
    cache = tmp_path / "cache"
    other = kit.new_container()
    kit.put("d/e.bin", b"first")
    kit.put("d/e.bin", b"second", container=other)
    assert kit.store.read_bytes(kit.addr("d/e.bin"), str(cache)).getvalue() == b"first"
    assert kit.store.read_bytes(kit.addr("d/e.bin", other), str(cache)).getvalue() == b"second"
    kit.put("d/e.bin", b"changed")
    assert kit.store.read_bytes(kit.addr("d/e.bin"), str(cache)).getvalue() == b"first"  # never refreshed
    assert kit.store.read_bytes(kit.addr("d/e.bin"), "").getvalue() == b"changed"  # "" means no copy
    kit.delete("d/e.bin", container=other)
    assert (
        kit.store.read_bytes(kit.addr("d/e.bin", other), str(cache)).getvalue() == b"second"
    )  # the store is not asked
    copies = sorted(p.relative_to(cache).as_posix() for p in cache.rglob("*.bin"))
    assert len(copies) == 2 and all(kit.container in c or other in c for c in copies)


@pytest.mark.parametrize("name", ["../escape.bin", "a/../../escape.bin", "../../../../../../etc/passwd"])
def test_local_copy_never_leaves_its_folder(kit, tmp_path, name):
    if kit.kind == "aws":  # S3 takes such a key as it is: the object is there, and still not copied out
        kit.put(name, b"x")
    cache = tmp_path / "cache"
    cache.mkdir()
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError, match="outside the local copy directory"):
        kit.store.read_bytes(kit.addr(name), str(cache))
    assert sorted(os.listdir(tmp_path)) == before and os.listdir(cache) == []


def test_local_copy_layout_is_account_then_container(kit, tmp_path):
    kit.put("d/e.bin", b"x")
    cache = tmp_path / "cache"
    kit.store.read_bytes(kit.addr("d/e.bin"), str(cache))
    account = {"azure_blob": ("devstoreaccount1",), "azure_file": ("acct",), "gcp": (), "aws": ()}[kit.kind]
    assert [p.relative_to(cache).parts for p in cache.rglob("*.bin")] == [account + (kit.container, "d", "e.bin")]


@pytest.mark.parametrize("name", ["m/./k", "a//b", "./k", "k/."])
def test_names_that_would_share_a_local_copy_are_refused(kit, tmp_path, name):
    with pytest.raises(ValueError, match="empty or '.' component"):
        kit.store.read_bytes(kit.addr(name), str(tmp_path / "cache"))
    assert not (tmp_path / "cache").exists()


# ---------------------------------------------------------------- directories emulated by prefixes


@pytest.fixture
def tree(flat):
    """a/{x.txt, bc.txt, y/z.txt} with markers a/ and a/y/, an empty directory e/, and ab.txt and a-old/z.txt
    beside a."""
    for name in ["a/", "a/x.txt", "a/y/", "a/y/z.txt", "ab.txt", "a/bc.txt", "e/", "a-old/z.txt"]:
        flat.put(name, b"" if name.endswith("/") else b"data")
    return flat


@pytest.mark.parametrize(
    "name, exists, is_dir, is_file",
    [
        ("a", True, True, False),
        ("a/", True, True, False),
        ("a///", True, True, False),
        ("a/x.txt", True, False, True),
        ("a/b", False, False, False),  # only a/bc.txt shares the text prefix
        ("a/y", True, True, False),
        ("a/x", False, False, False),
        ("a/y/z", False, False, False),  # only begins a longer name
        ("e", True, True, False),  # a marker alone
        ("ab.txt", True, False, True),
        ("", True, True, False),  # the container root
        ("nothing", False, False, False),
    ],
)
def test_existence_is_an_exact_object_or_a_directory(tree, name, exists, is_dir, is_file):
    address = tree.addr(name)
    assert (tree.store.exists(address), tree.store.is_dir(address), tree.store.is_file(address)) == (
        exists,
        is_dir,
        is_file,
    )


def test_missing_container_does_not_exist(flat):
    from botocore.exceptions import ClientError

    missing = _name()
    assert not flat.store.exists(flat.addr("", container=missing))
    address = flat.addr("x", container=missing)
    if flat.kind == "aws":  # S3 answers a listing in a missing bucket with its error
        with pytest.raises(ClientError, match="NoSuchBucket"):
            flat.store.exists(address)
    else:
        assert not flat.store.exists(address) and not flat.store.is_dir(address)


@pytest.mark.parametrize(
    "name, include_dirs, expected",
    [
        ("a", False, ["a/bc.txt", "a/x.txt"]),
        ("a/", True, ["a/bc.txt", "a/x.txt", "a/y"]),
        ("a/y", False, ["a/y/z.txt"]),
        ("", False, ["ab.txt"]),
        ("", True, ["a", "a-old", "ab.txt", "e"]),
        ("e", True, []),
    ],
)
def test_iterdir_lists_direct_children(tree, name, include_dirs, expected):
    got = tree.store.iterdir(tree.addr(name), include_dirs=include_dirs)
    assert sorted(got) == sorted(tree.addr(e) for e in expected)


def test_iterdir_of_a_file_and_of_nothing(tree):
    assert tree.store.iterdir(tree.addr("a/x.txt"), include_dirs=True) == [tree.addr("a/x.txt")]
    with pytest.raises(FileNotFoundError) as e:
        tree.store.iterdir(tree.addr("a/b"))
    assert str(e.value) == "Path " + tree.addr("a/b") + " could not be found"


def test_empty_container(kit):
    root = kit.addr("")
    assert (kit.store.exists(root), kit.store.is_dir(root), kit.store.is_file(root)) == (True, True, False)
    assert kit.store.iterdir(root, include_dirs=True) == []
    assert (kit.store.exists(root + "d"), kit.store.is_dir(root + "d/")) == (False, False)
    with pytest.raises(FileNotFoundError, match="could not be found"):
        kit.store.iterdir(root + "d")
    with pytest.raises(ValueError, match="Path is not a dir: "):
        kit.store.remove_dir(root + "d")


def test_mkdir_writes_a_marker_and_checks_parent_and_existence(flat):
    store = flat.store
    assert store.mkdir(flat.addr("new")) is None
    assert flat.names() == ["new/"]
    assert store.is_dir(flat.addr("new")) and store.iterdir(flat.addr("new"), include_dirs=True) == []
    assert store.iterdir(flat.addr(""), include_dirs=True) == [flat.addr("new")]
    with pytest.raises(FileExistsError) as e:
        store.mkdir(flat.addr("new//"))
    assert str(e.value) == "Path " + flat.addr("new/") + " already exists"
    store.mkdir(flat.addr("new"), exist_ok=True)
    with pytest.raises(FileNotFoundError) as e:
        store.mkdir(flat.addr("x/y/z"))
    assert str(e.value) == "Path " + flat.addr("x/y/") + " doesn't exist"
    store.mkdir(flat.addr("x/y/z"), parents=True)
    assert flat.names() == ["new/", "x/y/z/"]
    assert store.is_dir(flat.addr("x")) and store.is_dir(flat.addr("x/y"))
    assert store.iterdir(flat.addr("x/y/z")) == []
    store.mkdir(flat.addr(""), exist_ok=True)  # the container root needs no marker
    with pytest.raises(FileExistsError):
        store.mkdir(flat.addr(""))
    assert flat.names() == ["new/", "x/y/z/"]


def test_mkdir_in_a_missing_container_is_refused(flat):
    from botocore.exceptions import ClientError

    # S3 says so itself when the marker is written; the others find no container root first
    refused = (ClientError, "NoSuchBucket") if flat.kind == "aws" else (FileNotFoundError, "doesn't exist")
    with pytest.raises(refused[0], match=refused[1]):
        flat.store.mkdir(flat.addr("d", container=_name()), parents=True)


def test_an_object_that_is_also_a_directory(tree, tmp_path):
    """Read into memory, the name gives its object; it is no file to test for or to copy, and lists as the
    directory it is."""
    tree.put("a", b"object")
    assert tree.store.read_bytes(tree.addr("a")).getvalue() == b"object"
    assert tree.store.stored_size(tree.addr("a")) == 6
    assert tree.store.exists(tree.addr("a"))
    assert tree.store.is_dir(tree.addr("a")) and not tree.store.is_file(tree.addr("a"))
    assert sorted(tree.store.iterdir(tree.addr("a"))) == [tree.addr("a/bc.txt"), tree.addr("a/x.txt")]
    with pytest.raises(FileNotFoundError, match="doesn't exist or is a directory"):
        tree.store.read_bytes(tree.addr("a"), str(tmp_path / "copies"))
    with pytest.raises(FileNotFoundError, match="doesn't exist or is a directory"):
        tree.store.storage_to_local(tree.addr("a"), str(tmp_path / "a"))


def test_remove_dir_keeps_neighbours_and_refuses_files_and_the_container_root(tree):
    before = tree.names()
    with pytest.raises(ValueError, match="Refusing to remove a whole bucket"):
        tree.store.remove_dir(tree.addr(""))
    with pytest.raises(ValueError) as e:
        tree.store.remove_dir(tree.addr("ab.txt"))
    assert str(e.value) == "Path is not a dir: " + tree.addr("ab.txt")
    assert tree.names() == before
    assert tree.store.remove_dir(tree.addr("a")) is None
    assert tree.names() == ["a-old/z.txt", "ab.txt", "e/"]


@pytest.mark.parametrize(
    "cls, operations",
    [
        (
            "aws_store.StorageAWS",
            ["dump_bytes", "local_to_storage", "storage_to_local", "iterdir", "exists", "mkdir", "remove_dir"],
        ),
        (
            "azure_file_store.StorageAzureFile",
            [
                "read_bytes",
                "dump_bytes",
                "local_to_storage",
                "iterdir",
                "is_dir",
                "is_file",
                "mkdir",
                "remove_dir",
                "_remove_dir_client",
                "_get_file",
                "_get_dir",
            ],
        ),
        (
            "azure_blob_store.StorageAzureBlob",
            ["read_bytes", "dump_bytes", "local_to_storage", "iterdir", "exists", "remove_dir", "_get_blob"],
        ),
        (
            "gcp_store.StorageGCP",
            [
                "read_bytes",
                "dump_bytes",
                "storage_to_local",
                "local_to_storage",
                "iterdir",
                "exists",
                "remove_dir",
                "_create_blob",
                "_get_blob",
            ],
        ),
    ],
)
def test_wrapped_operations_and_declared_types(cls, operations):
    import importlib
    import inspect

    from veltrane.data.storage.storage import add_docs_to_errors

    module, name = cls.split(".")
    store = getattr(importlib.import_module("veltrane.data.storage." + module), name)
    wrapper_code = add_docs_to_errors(lambda: None).__code__
    assert [op for op in operations if getattr(store, op).__code__ is not wrapper_code] == []
    wrapped = {op for op in dir(store) if getattr(getattr(store, op), "__code__", None) is wrapper_code}
    assert wrapped == set(operations)
    assert inspect.signature(store.read_bytes).return_annotation == "io.BytesIO"
    assert inspect.signature(store.local_to_storage).parameters["local_path"].annotation == "Union[str, os.PathLike]"


def test_listing_and_removal_take_more_than_one_page_or_batch(flat):
    # S3 lists and deletes 1000 names a request, Azure deletes 256 a batch; the GCS emulator deletes one by one
    files = [f"big/{i:04d}.bin" for i in range({"aws": 1100, "azure_blob": 600, "gcp": 40}[flat.kind])]
    flat.put_many(files + ["big/sub/", "big/sub/z.txt", "big/zz/b", "bigger.txt"], b"x")
    listed = flat.store.iterdir(flat.addr("big"), include_dirs=True)
    assert sorted(listed) == sorted(flat.addr(f) for f in files + ["big/sub", "big/zz"])
    with pytest.raises(ValueError, match="Path is not a dir: "):
        flat.store.remove_dir(flat.addr("bigger.txt"))
    flat.store.remove_dir(flat.addr("big/"))
    assert flat.names() == ["bigger.txt"]
    assert not flat.store.exists(flat.addr("big"))
    with pytest.raises(ValueError, match="Path is not a dir: "):
        flat.store.remove_dir(flat.addr("big"))


# ---------------------------------------------------------------- through the router


def test_router_hands_cloud_addresses_to_their_back_end(kit, tmp_path, capsys):
    from veltrane.data.storage.store_router import StorageManager

    router = StorageManager()
    root = kit.addr("")
    assert router.exists(root) is True
    assert capsys.readouterr().out == (
        f"Detected storage: {kit.kind}. Initializing storage...\nStorage {kit.kind} initialized.\n"
    )
    assert type(router.storages[kit.kind]) is type(kit.store)
    save = router.joinpath(root, "save")
    router.mkdir(save, parents=True, exist_ok=True)
    router.dump_bytes(b"{}", router.joinpath(save, "service_params.json"))
    src = tmp_path / "db.h5"
    src.write_bytes(b"rows")
    assert router.local_to_storage(src, router.joinpath(save, "db.h5")) == save + "/db.h5"
    assert sorted(router.iterdir(root, include_dirs=True)) == [save]
    assert router.read_bytes(save + "/service_params.json").read() == b"{}"
    assert router.exists(save + "/db.h5")
    out = router.storage_to_local(save + "/db.h5", tmp_path / "work" / "db.h5")
    assert pathlib.Path(out).read_bytes() == b"rows"
    router.remove_dir(save)
    assert not router.exists(save)
    assert capsys.readouterr().out == ""


def test_stored_mtime_is_the_stores_stamp_of_the_last_write(kit):
    kit.put("d/.keep")
    kit.store.dump_bytes(b"one", kit.addr("d/x.bin"))
    first = kit.store.stored_mtime(kit.addr("d/x.bin"))
    assert abs(first - time.time()) < 120  # the emulator runs on this machine's clock
    time.sleep(1.1)  # some stores stamp whole seconds
    kit.store.dump_bytes(b"two", kit.addr("d/x.bin"))
    assert kit.store.stored_mtime(kit.addr("d/x.bin")) > first
    for name in ("d/nothing.bin", "d"):
        with pytest.raises(FileNotFoundError):
            kit.store.stored_mtime(kit.addr(name))
