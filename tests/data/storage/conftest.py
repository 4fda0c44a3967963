"""Storage services the cloud back-end tests start themselves, on 127.0.0.1 with fake credentials."""

import datetime
import os
import socket
import subprocess
import sys
import time
import types
from pathlib import Path

import pytest

# Azurite's documented development account; it only ever talks to the local emulator.
AZURITE_ACCOUNT = "devstoreaccount1"
AZURITE_KEY = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc=None, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("the emulator exited with code %s" % proc.returncode)
        with socket.socket() as s:
            s.settimeout(0.5)
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise RuntimeError("the emulator did not listen on 127.0.0.1:%d in %.0f s" % (port, timeout))


def azurite_binary():
    """Azurite as `make install` / `make test` put it beside the virtual environment's interpreter."""
    path = Path(sys.prefix) / "azurite" / "node_modules" / ".bin" / "azurite-blob"
    if not path.exists():
        raise RuntimeError(f"{path} is missing: run `make install` (it installs Azurite from npm)")
    return str(path)


@pytest.fixture(scope="session")
def azurite(tmp_path_factory):
    """A running Azurite blob service; yields its connection string."""
    port = free_port()
    cmd = [
        azurite_binary(),
        "--blobHost",
        "127.0.0.1",
        "--blobPort",
        str(port),
        "--inMemoryPersistence",
        "--skipApiVersionCheck",
        "--loose",
        "--silent",
    ]
    # run from a scratch folder: Azurite writes its debug and extent files into the working folder
    proc = subprocess.Popen(
        cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp_path_factory.mktemp("azurite")
    )
    try:
        wait_for_port(port, proc)
        yield (
            f"DefaultEndpointsProtocol=http;AccountName={AZURITE_ACCOUNT};AccountKey={AZURITE_KEY};"
            f"BlobEndpoint=http://127.0.0.1:{port}/{AZURITE_ACCOUNT};"
        )
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture(scope="session")
def gcs_emulator():
    """A running in-process GCS emulator; ``STORAGE_EMULATOR_HOST`` points clients at it for the session."""
    from gcp_storage_emulator.server import create_server

    port = free_port()
    server = create_server("127.0.0.1", port, in_memory=True)
    server.start()
    host = f"http://127.0.0.1:{port}"
    old = os.environ.get("STORAGE_EMULATOR_HOST")
    os.environ["STORAGE_EMULATOR_HOST"] = host
    try:
        wait_for_port(port)
        yield host
    finally:
        if old is None:
            os.environ.pop("STORAGE_EMULATOR_HOST", None)
        else:
            os.environ["STORAGE_EMULATOR_HOST"] = old
        server.stop()


# -- a file-share client over a temporary directory tree (Azure file shares have no emulator)


class _FakeDownload:
    def __init__(self, data):
        self._data = data

    def readall(self):
        return self._data

    def readinto(self, stream):
        stream.write(self._data)
        return len(self._data)


class _FakeFile:
    def __init__(self, share_root, path):
        self._share_root, self._path = share_root, path
        self.file_path = path.split("/")
        self._local = share_root / path

    def exists(self):
        return bool(self._path) and self._local.is_file()

    def download_file(self):
        from azure.core.exceptions import ResourceNotFoundError

        if not self.exists():
            raise ResourceNotFoundError("The specified resource does not exist.")
        return _FakeDownload(self._local.read_bytes())

    def get_file_properties(self):
        from azure.core.exceptions import ResourceNotFoundError

        if not self.exists():
            raise ResourceNotFoundError("The specified resource does not exist.")
        st = self._local.stat()
        return types.SimpleNamespace(
            size=st.st_size, last_modified=datetime.datetime.fromtimestamp(st.st_mtime, datetime.timezone.utc)
        )

    def upload_file(self, data):
        from azure.core.exceptions import ResourceNotFoundError

        if not self._local.parent.is_dir():
            raise ResourceNotFoundError("The specified parent path does not exist.")
        self._local.write_bytes(data if isinstance(data, bytes) else data.read())

    def delete_file(self):
        self._local.unlink()


class _FakeDirectory:
    def __init__(self, share_root, path):
        self._share_root, self.directory_path = share_root, path
        self._local = share_root / path if path else share_root

    def exists(self):
        return self._local.is_dir()

    def create_directory(self):
        from azure.core.exceptions import ResourceExistsError, ResourceNotFoundError

        if self._local.exists():
            raise ResourceExistsError("The specified resource already exists.")
        if not self._local.parent.is_dir():
            raise ResourceNotFoundError("The specified parent path does not exist.")
        self._local.mkdir()

    def delete_directory(self):
        from azure.core.exceptions import ResourceExistsError

        if any(self._local.iterdir()):
            raise ResourceExistsError("The specified directory is not empty.")
        self._local.rmdir()

    def list_directories_and_files(self):
        for child in sorted(self._local.iterdir()):
            yield {"name": child.name, "is_directory": child.is_dir()}

    def _child(self, name):
        return self.directory_path + "/" + name if self.directory_path else name

    def get_subdirectory_client(self, name):
        return _FakeDirectory(self._share_root, self._child(name))

    def get_file_client(self, name):
        return _FakeFile(self._share_root, self._child(name))


class _FakeShare:
    def __init__(self, share_root):
        self._root = share_root

    def get_file_client(self, path):
        return _FakeFile(self._root, path)

    def get_directory_client(self, path):
        return _FakeDirectory(self._root, path.strip("/"))


class FakeShareServiceClient:
    """Stands in for ``ShareServiceClient``: each share is a folder under ``root``."""

    root = None

    def __init__(self, root):
        self._root = root

    @classmethod
    def from_connection_string(cls, connection_string):
        if "AccountKey=" not in connection_string:
            raise ValueError("Connection string missing required connection details.")
        return cls(cls.root)

    def get_share_client(self, share):
        return _FakeShare(self._root / share)


@pytest.fixture
def fake_share_service(tmp_path, monkeypatch):
    """The file-share back end's client class replaced by the fake; yields the folder holding the shares."""
    from veltrane.data.storage import azure_file_store

    root = tmp_path / "shares"
    root.mkdir()
    monkeypatch.setattr(FakeShareServiceClient, "root", root)
    monkeypatch.setattr(azure_file_store, "ShareServiceClient", FakeShareServiceClient)
    return root


@pytest.fixture(autouse=True)
def storage_set_up_not_announced(monkeypatch):
    """Every test here sees the router as a fresh process does: no kind's set-up announced yet."""
    import veltrane.data.storage.store_router as store_router

    monkeypatch.setattr(store_router, "_ANNOUNCED", set())
