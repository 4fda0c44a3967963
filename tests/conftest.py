import os

# One thread per BLAS and OpenMP pool unless the caller says otherwise, set before numpy loads its BLAS: the
# suite's tables are small, and threads contending with other busy processes would make its time depend on the
# machine's load.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402
import pytest  # noqa: E402


@pytest.fixture
def rng():
    """A seeded generator: tests never touch numpy's global state."""
    return np.random.default_rng(12345)


@pytest.fixture
def ctrl_c():
    """Ctrl-C raises KeyboardInterrupt in the main thread, as in a terminal: a shell starts background jobs with the
    interrupt ignored, which a test of what an interrupt does must not inherit."""
    import signal

    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, before)


@pytest.fixture
def isolated_config(tmp_path, monkeypatch):
    """A clean configuration: temporary home and working folders, no VELTRANE_* variables, a fresh singleton.

    Yields ``(home, work)``; the configuration object is forgotten again afterwards.
    """
    from veltrane.configuration import VeltraneConfiguration

    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    for key in list(os.environ):
        if key.upper().startswith("VELTRANE"):
            monkeypatch.delenv(key)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    VeltraneConfiguration.clear_instance()
    yield home, work
    VeltraneConfiguration.clear_instance()


# --- S3: moto's server on the loopback interface, fake credentials -------------------------------------------------

_LOOPBACK = ("127.0.0.1", "localhost", "::1")


def _loopback_only(request, **kwargs):
    import urllib.parse

    host = urllib.parse.urlsplit(request.url).hostname
    if host not in _LOOPBACK:
        raise RuntimeError("test request to a non-loopback host refused: " + str(host))


@pytest.fixture(scope="session")
def s3_server():
    """moto's S3 server, started once per session on 127.0.0.1 (a free port); yields its endpoint URL."""
    import logging

    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.WARNING)  # one line per request otherwise
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    try:
        yield "http://%s:%d" % (host, port)
    finally:
        server.stop()


@pytest.fixture(scope="session")
def _s3_boto_session(s3_server):
    """One boto3 session for all S3 tests (loading the service models takes a while), refusing other hosts."""
    import boto3

    session = boto3.Session()
    session.events.register("before-send", _loopback_only)
    return session


@pytest.fixture
def s3_env(s3_server, _s3_boto_session, monkeypatch, tmp_path):
    """Point boto3 (and the ``aws`` configuration section) at the local server with fake credentials.

    Shared files, instance metadata and proxies are shut out, and every request to a host that is not the
    loopback interface is refused. Yields the endpoint URL.
    """
    import urllib.parse

    import boto3

    from veltrane.data.storage.store_router import StorageManager

    for name, value in {
        "AWS_ACCESS_KEY_ID": "testing",
        "AWS_SECRET_ACCESS_KEY": "testing",
        "AWS_DEFAULT_REGION": "us-east-1",
        "AWS_ENDPOINT_URL_S3": s3_server,
        "AWS_ENDPOINT_URL": s3_server,
        "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_CONFIG_FILE": str(tmp_path / "aws_config"),
        "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "aws_credentials"),
        "NO_PROXY": ",".join(_LOOPBACK),
        "VELTRANE_AWS__ACCESS_KEY_ID": "testing",
        "VELTRANE_AWS__SECRET_ACCESS_KEY": "testing",
        "VELTRANE_AWS__REGION": "us-east-1",
    }.items():
        monkeypatch.setenv(name, value)
    for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"):
        monkeypatch.delenv(name, raising=False)
    if urllib.parse.urlsplit(s3_server).hostname not in _LOOPBACK:
        raise RuntimeError("refusing a non-loopback S3 endpoint: " + s3_server)
    monkeypatch.setattr(boto3, "DEFAULT_SESSION", _s3_boto_session)
    StorageManager()  # forget back ends made with other settings
    yield s3_server
    StorageManager()


@pytest.fixture
def s3_client(s3_env):
    """A plain boto3 S3 client on the local server."""
    import boto3

    return boto3.client("s3")


@pytest.fixture
def s3_bucket(s3_client):
    """A new, empty bucket (unique name); removed with its keys afterwards."""
    import uuid

    name = "bkt-" + uuid.uuid4().hex[:20]
    s3_client.create_bucket(Bucket=name)
    yield name
    for page in s3_client.get_paginator("list_objects_v2").paginate(Bucket=name):
        keys = [{"Key": o["Key"]} for o in page.get("Contents", ())]
        if keys:
            s3_client.delete_objects(Bucket=name, Delete={"Objects": keys, "Quiet": True})
    s3_client.delete_bucket(Bucket=name)
