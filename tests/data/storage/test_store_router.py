import inspect
import io
import os
import pathlib
import subprocess
import sys

import pytest

from veltrane.data.storage.local_store import StorageLocal
from veltrane.data.storage.store_router import StorageManager, pathlike_to_str_args

NAMES = ["aws", "gcp", "azure_blob", "azure_file", "local"]


@pytest.fixture
def router():
    return StorageManager()


def test_singleton_forgets_back_ends(router, tmp_path, capsys):
    assert router.exists(str(tmp_path))
    assert isinstance(router.storages["local"], StorageLocal)
    again = StorageManager()
    assert again is router
    assert list(again.storages) == NAMES
    assert all(v is None for v in again.storages.values())
    with pytest.raises(TypeError):
        StorageManager(1)


def test_creation_prints_two_lines_once(router, tmp_path, capsys):
    router.exists(str(tmp_path))
    router.is_dir(str(tmp_path))
    assert capsys.readouterr().out == "Detected storage: local. Initializing storage...\nStorage local initialized.\n"


@pytest.mark.parametrize(
    "path, name",
    [
        ("s3://b/k", "aws"),
        ("gs://b/k", "gcp"),
        ("https://acct.blob.core.windows.net/c/b", "azure_blob"),
        ("http://acct.file.core.windows.net/s/f", "azure_file"),
        ("https://acct.blob.x.file.y/c", "azure_blob"),
        ("S3://b/k", "local"),
        ("HTTPS://x/y", "local"),
        ("file:///tmp/x", "local"),
        ("ftp://host/x", "local"),
        ("", "local"),
        ("relative/p", "local"),
    ],
)
def test_identify_storage(router, path, name):
    assert router._identify_storage(path) == name


def test_unknown_web_address_fails_before_printing(router, capsys):
    with pytest.raises(ValueError) as e:
        router.exists("https://example.com/x")
    assert str(e.value) == (
        "Given path can't be associated with any of the supported cload storage solutions or local storage: "
        "https://example.com/x"
    )
    assert capsys.readouterr().out == ""


def test_create_storage_unknown_name(router):
    with pytest.raises(ValueError) as e:
        router._create_storage("ftp")
    assert str(e.value) == (
        "Invalid storage name. Received ftp. Expected one of: ['aws', 'gcp', 'azure_blob', 'azure_file', 'local']"
    )


def test_failed_import_leaves_entry_empty(router, monkeypatch, capsys):
    import veltrane.data.storage.store_router as sr

    monkeypatch.setitem(sr._BACKENDS, "gcp", ("veltrane.data.storage.no_such_module", "StorageGCP"))
    for _ in range(2):
        with pytest.raises(ImportError):
            router.exists("gs://b/k")
        assert capsys.readouterr().out == "Detected storage: gcp. Initializing storage...\n"
        assert router.storages["gcp"] is None


def test_importing_the_router_loads_no_cloud_library():
    code = (
        "import sys, tempfile\n"
        "from veltrane.data.storage import StorageManager\n"
        "import veltrane.data\n"
        "r = StorageManager(); d = tempfile.mkdtemp(); r.dump_bytes(b'x', d + '/f'); r.read_bytes(d + '/f')\n"
        "bad = [m for m in sys.modules if m.split('.')[0] in ('boto3', 'botocore', 'azure', 'google')\n"
        "       or m.endswith(('aws_store', 'gcp_store', 'azure_blob_store', 'azure_file_store'))]\n"
        "assert not bad, bad\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


class Entry(os.PathLike):
    """A path-like object whose text form is not its file-system path (like ``os.DirEntry``)."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path

    def __str__(self):
        return "<Entry %r>" % self.path


def test_pathlike_to_str_args_uses_the_file_system_path():
    seen = []

    def operation(*a, **k):
        """Record the call."""
        return seen.append((a, k)) or "r"

    wrapped = pathlike_to_str_args(operation)
    assert (wrapped.__name__, wrapped.__doc__) == ("operation", "Record the call.")
    assert wrapped(Entry("/a"), 1, b"x", None, k=pathlib.Path("/b"), j="t") == "r"
    assert seen == [(("/a", 1, b"x", None), {"k": "/b", "j": "t"})]


@pytest.mark.parametrize(
    "operation, path_params",
    [
        ("read_bytes", ["path", "local_copy_dir"]),
        ("local_to_storage", ["local_path", "storage_path"]),
        ("iterdir", ["path"]),
    ],
)
def test_help_on_a_router_operation_shows_its_name_docs_and_path_like_parameters(operation, path_params):
    func = getattr(StorageManager, operation)
    params = inspect.signature(func).parameters
    assert func.__name__ == operation and "Parameters\n" in inspect.getdoc(func)
    assert [repr(params[p].annotation) for p in path_params] == ["Union[str, os.PathLike]"] * len(path_params)


def test_router_accepts_path_objects_and_dir_entries(router, tmp_path):
    (tmp_path / "f.txt").write_bytes(b"hi")
    entry = next(os.scandir(tmp_path))
    assert router.read_bytes(entry).read() == b"hi"
    assert router.exists(Entry(str(tmp_path / "f.txt")))
    assert router.stem(pathlib.Path("a/f.txt")) == "f"
    assert router.joinpath(tmp_path, "g") == str(tmp_path / "g")
    out = router.storage_to_local(tmp_path / "f.txt", tmp_path / "copy" / "f.txt")
    assert out == str(tmp_path / "copy" / "f.txt")
    assert router.iterdir(pathlib.Path(tmp_path), include_dirs=True) != []


def test_include_dirs_is_keyword_only(router, tmp_path):
    with pytest.raises(TypeError):
        router.iterdir(str(tmp_path), True)
    assert router.iterdir(str(tmp_path), include_dirs=True) == []


class Spy(StorageLocal):
    """A local back end that records the calls the router makes and returns what it is told."""

    result = None

    def __init__(self):
        self.calls = []
        self.depth = 0

    def __getattribute__(self, name):
        attr = object.__getattribute__(self, name)
        if name in ("calls", "result", "depth") or name.startswith("__"):
            return attr

        def record(*a, **k):
            if self.depth == 0:
                self.calls.append((name, a, k))
            if self.result is not None:
                return self.result
            self.depth += 1
            try:
                return attr(*a, **k)
            finally:
                self.depth -= 1

        return record


@pytest.fixture
def spy(router):
    router.storages["local"] = s = Spy()
    return s


def test_forwarding_by_position_and_results(router, spy, tmp_path):
    f = str(tmp_path / "f")
    assert router.dump_bytes(b"x", f) is None
    assert router.read_bytes(f, "").read() == b"x"
    assert router.mkdir(str(tmp_path / "d"), 1, 0) is None
    assert router.remove_dir(str(tmp_path / "d")) is None
    router.iterdir(str(tmp_path), include_dirs=1)
    assert spy.calls == [
        ("dump_bytes", (b"x", f), {}),
        ("read_bytes", (f, None), {}),
        ("mkdir", (str(tmp_path / "d"), 1, 0), {}),
        ("remove_dir", (str(tmp_path / "d"),), {}),
        ("iterdir", (str(tmp_path),), {"include_dirs": 1}),
    ]


@pytest.mark.parametrize(
    "op, args, bad, expected",
    [
        ("name", ("a",), b"a", "Expected unicode, got bytes"),
        ("joinpath", ("a", "b"), pathlib.Path("a"), "Expected unicode, got PosixPath"),
        ("parents", ("a",), ("a",), "Expected list, got tuple"),
        ("iterdir", ("a",), ("a",), "Expected list, got tuple"),
        ("storage_to_local", ("a", "b"), 1, "Expected unicode, got int"),
    ],
)
def test_result_types_are_checked(router, spy, op, args, bad, expected):
    spy.result = bad
    with pytest.raises(TypeError) as e:
        getattr(router, op)(*args)
    assert str(e.value) == expected


def test_unchecked_results_pass(router, spy):
    spy.result = "yes"
    assert router.exists("a") == "yes"
    assert router.dump_bytes(b"", "a") is None


def test_round_trip_local(router, tmp_path):
    d = router.joinpath(str(tmp_path), "save")
    router.mkdir(d, parents=True, exist_ok=True)
    router.dump_bytes(b"params", router.joinpath(d, "p.json"))
    assert router.is_dir(d) and router.is_file(d + "/p.json")
    assert router.iterdir(d) == [d + "/p.json"]
    stream = router.read_bytes(d + "/p.json")
    assert isinstance(stream, io.BytesIO) and stream.read() == b"params"
    assert router.parent(d) == str(tmp_path)
    router.remove_dir(d)
    assert not router.exists(d)
