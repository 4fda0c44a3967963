"""The S3 back end against moto's S3 server on the loopback interface (see the s3_* fixtures in tests/conftest.py)."""

import concurrent.futures
import io
import os
import pathlib

import pytest

from veltrane.data.storage.aws_store import StorageAWS
from veltrane.data.storage.store_router import StorageManager


@pytest.fixture
def s3(s3_env):
    return StorageAWS()


@pytest.fixture
def bare():
    """An instance without client, for the operations that work on the path text alone."""
    return StorageAWS.__new__(StorageAWS)


def put(client, bucket, *keys, body=b""):
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda k: client.put_object(Bucket=bucket, Key=k, Body=body), keys))


@pytest.fixture
def tree(s3_client, s3_bucket):
    """dir/{x, sub/y, empty/}, data (a file and a directory: data/x), data-old/z, database, dir/ marker."""
    put(s3_client, s3_bucket, "dir/", "dir/x", "dir/sub/y", "dir/empty/", "data", "data/x", "data-old/z", "database")
    return "s3://" + s3_bucket + "/"


# --- construction ----------------------------------------------------------------------------------------------


def test_client_from_configuration(s3_env, monkeypatch):
    monkeypatch.setenv("VELTRANE_AWS__REGION", "eu-west-3")
    assert StorageAWS().client.meta.region_name == "eu-west-3"
    assert vars(StorageAWS()).keys() == {"client"}


def test_client_creation_failure_is_wrapped(s3_env, monkeypatch):
    monkeypatch.setenv("VELTRANE_AWS__REGION", "not a region/")
    with pytest.raises(Exception) as e:
        StorageAWS()
    assert type(e.value) is Exception
    head, _, cause = str(e.value).partition("\n")
    assert head == (
        "Exception while creating S3 client. Check Veltrane config fileor use the `veltrane-init` command to "
        "configure credentials for AWS S3."
    )
    assert cause == str(e.value.__cause__) and e.value.__cause__ is not None


# --- path text -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, expected",
    [
        ("s3://b1/dir/file.csv", ("b1", "dir/file.csv")),
        ("s3://b1", ("b1", "")),
        ("s3://b1/", ("b1", "")),
        ("s3://b1//dir/f", ("b1", "dir/f")),
        ("s3://b1/a?b#c", ("b1", "a?b#c")),
        ("s3://b1/a%20b", ("b1", "a%20b")),
        ("b1/key", ("", "b1/key")),
    ],
)
def test_parse_url(bare, path, expected):
    assert bare._parse_url(path) == expected


@pytest.mark.parametrize(
    "op, args, expected",
    [
        ("_objkey_to_s3url", ("", "b1"), "s3://b1/"),
        ("is_absolute", ("S3://b1/key",), False),
        ("is_absolute", ("s3://",), True),
        ("joinpath", ("s3://b1/dir/", "/file.csv"), "s3://b1/dir/file.csv"),
        ("joinpath", ("s3://b1/dir", "file.csv"), "s3://b1/dir/file.csv"),
        ("joinpath", ("s3://b1/dir", ""), "s3://b1/dir/"),
        ("joinpath", ("s3://", "k"), "s3:/k"),
        ("parents", ("s3://b1/a/b/c.csv",), ["s3://b1/a/b/", "s3://b1/a/", "s3://b1/"]),
        ("parents", ("s3://b1/a/b/",), ["s3://b1/a/", "s3://b1/"]),
        ("parents", ("s3://b1/c.csv",), ["s3://b1/"]),
        ("parents", ("s3://b1",), ["s3://b1/"]),
        ("parents", ("s3://b1/a//b",), ["s3://b1/a/", "s3://b1/a/", "s3://b1/"]),
        ("parent", ("s3://b1/",), "s3://b1/"),
        ("parent", ("s3://b1/a/b",), "s3://b1/a/"),
        ("name", ("s3://b1/dir/",), "dir"),
        ("name", ("s3://b1",), "b1"),
        ("stem", ("s3://b1/a/data.tar.gz",), "data.tar"),
        ("stem", ("s3://b1/a/README",), "README"),
        ("stem", ("s3://b1/a/.env",), ""),
    ],
)
def test_path_text_operations(bare, op, args, expected):
    assert getattr(bare, op)(*args) == expected


@pytest.mark.parametrize(
    "op, args, param, typename",
    [
        ("dump_bytes", (bytearray(b"x"), "s3://b/k"), "data", "bytearray"),
        ("dump_bytes", ("text", "s3://b/k"), "data", "str"),
        ("exists", (None,), "path", "NoneType"),
        ("read_bytes", (pathlib.Path("s3://b/k"),), "storage_path", "PosixPath"),
        ("read_bytes", ("s3://b/k", 0), "local_copy_dir", "int"),
        ("iterdir", (b"s3://b/",), "dir_path", "bytes"),
        ("joinpath", ("s3://b", None), "obj_key", "NoneType"),
    ],
)
def test_argument_types_checked_before_any_request(bare, op, args, param, typename):
    with pytest.raises(TypeError) as e:
        getattr(bare, op)(*args)
    assert str(e.value) == "Argument '%s' has incorrect type (expected %s, got %s)" % (
        param,
        "bytes" if param == "data" else "str",
        typename,
    )


# --- transfers -------------------------------------------------------------------------------------------------


def test_dump_and_read_bytes(s3, s3_bucket):
    path = "s3://%s/a/b.bin" % s3_bucket
    assert s3.dump_bytes(b"payload", path) is path
    stream = s3.read_bytes(path)
    assert isinstance(stream, io.BytesIO) and stream.read() == b"payload"
    assert s3.dump_bytes(b"", path) is path
    assert s3.read_bytes(path, "").read() == b""


def test_dump_bytes_managed_transfer_above_threshold(s3, s3_bucket, monkeypatch):
    import veltrane.data.storage.aws_store as aws_store

    monkeypatch.setattr(aws_store, "_SINGLE_PUT_MAX", 16)
    path = "s3://%s/large.bin" % s3_bucket
    payload = os.urandom(1000)
    assert s3.dump_bytes(payload, path) is path
    assert s3.read_bytes(path).read() == payload


@pytest.fixture
def sent(s3):
    """The names of the requests the back end's client sends, in order."""
    names = []
    s3.client.meta.events.register("before-send.s3", lambda event_name, **kw: names.append(event_name.split(".")[-1]))
    return names


LISTING = "ListObjectsV2"


@pytest.mark.parametrize(
    "key, copy_dir, outcome, requests",
    [
        ("a/b", False, b"in a", ["GetObject"]),  # what get_object alone costs
        ("a", False, b"both", ["GetObject"]),  # an object beside a directory of its name is read as the object
        ("missing", False, FileNotFoundError, ["GetObject"]),
        ("d", False, FileNotFoundError, ["GetObject"]),  # a directory only
        ("a/", False, FileNotFoundError, []),  # a directory form is never asked for
        ("", False, FileNotFoundError, []),
        ("a/b", True, b"in a", [LISTING, LISTING, "HeadObject", "GetObject"]),
        ("a", True, FileNotFoundError, [LISTING, LISTING]),  # a copy is made of files only: tested first
        ("missing", True, FileNotFoundError, [LISTING, LISTING]),
        ("a/", True, FileNotFoundError, []),
    ],
)
def test_read_bytes_requests_and_errors(s3, s3_bucket, s3_client, sent, tmp_path, key, copy_dir, outcome, requests):
    put(s3_client, s3_bucket, "a/b", body=b"in a")
    put(s3_client, s3_bucket, "a", body=b"both")
    put(s3_client, s3_bucket, "d/x")
    path = "s3://%s/%s" % (s3_bucket, key)
    copies = str(tmp_path / "copies") if copy_dir else None
    del sent[:]
    if isinstance(outcome, bytes):
        assert s3.read_bytes(path, copies).read() == outcome
    else:
        with pytest.raises(outcome) as e:
            s3.read_bytes(path, copies)
        assert str(e.value) == "Path " + path + " doesn't exist or is a directory."
    assert sent == requests


@pytest.mark.parametrize("key, size", [("a/b", 4), ("a", 4), ("missing", None), ("d", None), ("a/", None), ("", None)])
def test_stored_size_asks_for_the_object_alone(s3, s3_bucket, s3_client, sent, key, size):
    put(s3_client, s3_bucket, "a/b", "a", body=b"1234")
    put(s3_client, s3_bucket, "d/x", "a/")
    path = "s3://%s/%s" % (s3_bucket, key)
    del sent[:]
    if size is None:
        with pytest.raises(FileNotFoundError, match="doesn't exist or is a directory"):
            s3.stored_size(path)
    else:
        assert s3.stored_size(path) == size
    assert sent == (["HeadObject"] if key and not key.endswith("/") else [])


def test_read_bytes_local_copy_is_kept_per_bucket(s3, s3_client, tmp_path):
    copies = tmp_path / "copies"
    buckets = []
    for content in (b"one", b"two"):
        bucket = "copy-" + content.decode()
        s3_client.create_bucket(Bucket=bucket)
        buckets.append(bucket)
        s3.dump_bytes(content, "s3://%s/d/k.bin" % bucket)
    assert s3.read_bytes("s3://copy-one/d/k.bin", str(copies)).read() == b"one"
    assert s3.read_bytes("s3://copy-two/d/k.bin", str(copies)).read() == b"two"
    assert (copies / "copy-one" / "d" / "k.bin").read_bytes() == b"one"
    s3_client.delete_object(Bucket="copy-one", Key="d/k.bin")
    assert s3.read_bytes("s3://copy-one/d/k.bin", str(copies)).read() == b"one"  # served from the copy
    for bucket in buckets:
        s3_client.delete_object(Bucket=bucket, Key="d/k.bin")
        s3_client.delete_bucket(Bucket=bucket)


@pytest.mark.parametrize("key", ["../escape.bin", "a/../../escape.bin"])
def test_read_bytes_local_copy_cannot_escape(s3, s3_bucket, s3_client, tmp_path, key):
    s3_client.put_object(Bucket=s3_bucket, Key=key, Body=b"x")
    copies = tmp_path / "copies"
    copies.mkdir()
    with pytest.raises(ValueError, match="leads outside the local copy directory"):
        s3.read_bytes("s3://%s/%s" % (s3_bucket, key), str(copies))
    assert sorted(os.listdir(tmp_path)) == ["copies"] and os.listdir(copies) == []


def test_storage_to_local(s3, s3_bucket, tmp_path):
    path = "s3://%s/in.bin" % s3_bucket
    s3.dump_bytes(b"v1", path)
    out = s3.storage_to_local(path, tmp_path / "out//sub/./f.bin")
    assert out == str(tmp_path / "out/sub/f.bin")
    assert pathlib.Path(out).read_bytes() == b"v1"
    s3.dump_bytes(b"v2", path)
    assert s3.storage_to_local(path, out) == out
    assert pathlib.Path(out).read_bytes() == b"v1"  # an existing local file is kept


@pytest.mark.parametrize("key", ["nope", "dir/", "dir"])
def test_storage_to_local_not_a_file(s3, s3_bucket, tmp_path, key):
    s3.dump_bytes(b"", "s3://%s/dir/f" % s3_bucket)
    path = "s3://%s/%s" % (s3_bucket, key)
    with pytest.raises(FileNotFoundError) as e:
        s3.storage_to_local(path, str(tmp_path / "sub" / "x"))
    assert str(e.value) == "Path " + path + " doesn't exist or is a directory."
    assert os.listdir(tmp_path) == []


class _BreakingBody:
    """A response body that hands out part of the object and then fails, as a dropped connection would."""

    def __init__(self, body, after):
        self.body, self.left = body, after

    def read(self, amt=None):
        if self.left <= 0:
            raise RuntimeError("connection dropped")
        chunk = self.body.read(min(amt or self.left, self.left))
        self.left -= len(chunk)
        return chunk

    def __getattr__(self, name):
        return getattr(self.body, name)


def test_interrupted_download_leaves_no_copy(s3, s3_bucket, tmp_path):
    path = "s3://%s/big.bin" % s3_bucket
    payload = os.urandom(1 << 20)
    s3.dump_bytes(payload, path)

    def break_body(parsed, **kwargs):
        parsed["Body"] = _BreakingBody(parsed["Body"], after=100_000)

    s3.client.meta.events.register("after-call.s3.GetObject", break_body)
    copies = tmp_path / "copies"
    with pytest.raises(RuntimeError, match="connection dropped"):
        s3.read_bytes(path, str(copies))
    folder = copies / s3_bucket
    assert os.listdir(folder) == []
    s3.client.meta.events.unregister("after-call.s3.GetObject", break_body)
    assert s3.read_bytes(path, str(copies)).read() == payload
    assert os.listdir(folder) == ["big.bin"]


def test_local_to_storage(s3, s3_bucket, tmp_path):
    src = tmp_path / "a.bin"
    src.write_bytes(b"local")
    path = "s3://%s/up/a.bin" % s3_bucket
    assert s3.local_to_storage(src, path) is path
    assert s3.read_bytes(path).read() == b"local"
    with pytest.raises(FileNotFoundError):
        s3.local_to_storage(str(tmp_path / "missing"), path)


# --- listing and directories -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rel, exists, is_dir, is_file",
    [
        ("", True, True, False),
        ("dir", True, True, False),
        ("dir/", True, True, False),
        ("dir//", True, True, False),
        ("dir/x", True, False, True),
        ("dir/empty", True, True, False),
        ("di", False, False, False),  # only begins a longer key
        ("dir/su", False, False, False),
        ("data", True, True, False),  # a file and a directory
        ("database", True, False, True),
        ("nope", False, False, False),
    ],
)
def test_exists_is_dir_is_file(s3, tree, rel, exists, is_dir, is_file):
    path = tree + rel
    assert (s3.exists(path), s3.is_dir(path), s3.is_file(path)) == (exists, is_dir, is_file)


def test_empty_bucket(s3, s3_bucket):
    root = "s3://%s/" % s3_bucket
    assert (s3.exists(root), s3.is_dir(root), s3.is_file(root)) == (True, True, False)
    assert s3.iterdir(root, include_dirs=True) == []
    assert (s3.exists(root + "d"), s3.is_dir(root + "d/")) == (False, False)
    with pytest.raises(FileNotFoundError, match="could not be found"):
        s3.iterdir(root + "d")
    with pytest.raises(ValueError, match="Path is not a dir: "):
        s3.remove_dir(root + "d")


def test_missing_bucket(s3):
    from botocore.exceptions import ClientError

    assert not s3.exists("s3://no-such-bucket-here/")
    with pytest.raises(ClientError, match="NoSuchBucket"):
        s3.exists("s3://no-such-bucket-here/k")


@pytest.mark.parametrize(
    "rel, include_dirs, expected",
    [
        ("dir", False, ["dir/x"]),
        ("dir/", True, ["dir/x", "dir/sub", "dir/empty"]),
        ("data", True, ["data/x"]),
        ("", False, ["data", "database"]),
        ("", True, ["data", "data-old", "database", "dir"]),
        ("dir/x", True, ["dir/x"]),
    ],
)
def test_iterdir(s3, tree, rel, include_dirs, expected):
    assert sorted(s3.iterdir(tree + rel, include_dirs)) == sorted(tree + e for e in expected)


def test_iterdir_missing(s3, tree):
    with pytest.raises(FileNotFoundError) as e:
        s3.iterdir(tree + "di")
    assert str(e.value) == "Path " + tree + "di could not be found"


def test_mkdir(s3, s3_bucket):
    root = "s3://%s/" % s3_bucket
    assert s3.mkdir(root + "top") is None
    assert s3.is_dir(root + "top") and s3.iterdir(root + "top", include_dirs=True) == []
    assert s3.iterdir(root, include_dirs=True) == [root + "top"]
    with pytest.raises(FileExistsError) as e:
        s3.mkdir(root + "top//")
    assert str(e.value) == "Path " + root + "top/ already exists"
    s3.mkdir(root + "top", exist_ok=True)
    with pytest.raises(FileNotFoundError) as e:
        s3.mkdir(root + "top/a/b")
    assert str(e.value) == "Path " + root + "top/a/ doesn't exist"
    s3.mkdir(root + "top/a/b", parents=True)
    assert sorted(s3.iterdir(root + "top", include_dirs=True)) == [root + "top/a"]
    s3.mkdir(root, exist_ok=True)  # the bucket root needs no marker
    with pytest.raises(FileExistsError):
        s3.mkdir(root)
    from botocore.exceptions import ClientError

    with pytest.raises(ClientError, match="NoSuchBucket"):
        s3.mkdir("s3://no-such-bucket-here/d", parents=True)


def test_remove_dir_keeps_neighbours(s3, tree, s3_client):
    s3.remove_dir(tree + "dir")
    keys = sorted(o["Key"] for o in s3_client.list_objects_v2(Bucket=tree[5:-1])["Contents"])
    assert keys == ["data", "data-old/z", "data/x", "database"]
    with pytest.raises(ValueError) as e:
        s3.remove_dir(tree + "database")
    assert str(e.value) == "Path is not a dir: " + tree + "database"
    with pytest.raises(ValueError, match="Refusing to remove a whole bucket"):
        s3.remove_dir(tree)


def test_more_than_one_page(s3, s3_client, s3_bucket):
    root = "s3://%s/" % s3_bucket
    files = ["big/f%04d" % i for i in range(1100)]
    put(s3_client, s3_bucket, *files, "big/sub/a", "big/zz/b", "big0")
    listed = s3.iterdir(root + "big", include_dirs=True)
    assert sorted(listed) == sorted([root + f for f in files] + [root + "big/sub", root + "big/zz"])
    s3.remove_dir(root + "big/")
    assert not s3.exists(root + "big")
    assert [o["Key"] for o in s3_client.list_objects_v2(Bucket=s3_bucket)["Contents"]] == ["big0"]


def test_remove_dir_reports_keys_not_deleted(s3, s3_bucket):
    root = "s3://%s/" % s3_bucket
    s3.dump_bytes(b"", root + "d/locked")

    def refuse(parsed, **kwargs):
        parsed["Errors"] = [{"Key": "d/locked", "Code": "AccessDenied", "Message": "Access Denied"}]

    s3.client.meta.events.register("after-call.s3.DeleteObjects", refuse)
    with pytest.raises(RuntimeError) as e:
        s3.remove_dir(root + "d")
    assert str(e.value) == "Could not delete 1 object(s): d/locked (AccessDenied: Access Denied)"


# --- through the router ----------------------------------------------------------------------------------------


def test_router_creates_the_back_end_once(s3_env, s3_bucket, tmp_path, capsys):
    router = StorageManager()
    root = "s3://%s/" % s3_bucket
    assert router.exists(root) is True
    assert capsys.readouterr().out == "Detected storage: aws. Initializing storage...\nStorage aws initialized.\n"
    assert isinstance(router.storages["aws"], StorageAWS)
    save = router.joinpath(root, "save")
    router.mkdir(save, parents=True, exist_ok=True)
    router.dump_bytes(b"{}", router.joinpath(save, "service_params.json"))
    src = tmp_path / "db.h5"
    src.write_bytes(b"rows")
    assert router.local_to_storage(src, router.joinpath(save, "db.h5")) == save + "/db.h5"
    assert sorted(router.iterdir(root, include_dirs=True)) == [save]
    assert router.read_bytes(save + "/service_params.json").read() == b"{}"
    out = router.storage_to_local(save + "/db.h5", tmp_path / "work" / "db.h5")
    assert pathlib.Path(out).read_bytes() == b"rows"
    router.remove_dir(save)
    assert not router.exists(save)
    assert capsys.readouterr().out == ""
