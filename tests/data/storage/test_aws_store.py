"""What is particular to the S3 back end, against moto's S3 server on the loopback interface (see the s3_* fixtures in
tests/conftest.py): its client, its requests, multipart writes, interrupted bodies and refused deletions. What every
cloud store shares is tested in test_cloud_stores.py, its path text in test_path_text.py."""

import concurrent.futures
import os

import pytest

from veltrane.data.storage.aws_store import StorageAWS


@pytest.fixture
def s3(s3_env):
    return StorageAWS()


def put(client, bucket, *keys, body=b""):
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda k: client.put_object(Bucket=bucket, Key=k, Body=body), keys))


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


# --- transfers -------------------------------------------------------------------------------------------------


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


# --- directories ----------------------------------------------------------------------------------------------


def test_remove_dir_reports_keys_not_deleted(s3, s3_bucket):
    root = "s3://%s/" % s3_bucket
    s3.dump_bytes(b"", root + "d/locked")

    def refuse(parsed, **kwargs):
        parsed["Errors"] = [{"Key": "d/locked", "Code": "AccessDenied", "Message": "Access Denied"}]

    s3.client.meta.events.register("after-call.s3.DeleteObjects", refuse)
    with pytest.raises(RuntimeError) as e:
        s3.remove_dir(root + "d")
    assert str(e.value) == "Could not delete 1 object(s): d/locked (AccessDenied: Access Denied)"
