"""Google Cloud Storage back end: construction from the configuration, addresses and path operations."""

import pathlib

import pytest
from google.auth.credentials import AnonymousCredentials

from veltrane.configuration import VeltraneConfiguration
from veltrane.data.storage import gcp_store

pytestmark = pytest.mark.usefixtures("isolated_config")

MESSAGE = (
    "Exception while creating GCP storage client. Check Veltrane config fileor use the `veltrane-init` command "
    "to configure credentials for GCP storage."
)
KEYS = {"quota_project_id": "proj", "client_id": "cid", "client_secret": "SECRET", "refresh_token": "TOKEN"}


@pytest.fixture
def seen(monkeypatch):
    """The credential mappings handed to the credentials factory (which gives anonymous credentials)."""
    calls = []

    class _Credentials:
        @staticmethod
        def from_authorized_user_info(info):
            calls.append(dict(info))
            return AnonymousCredentials()

    monkeypatch.setattr(gcp_store, "Credentials", _Credentials)
    return calls


@pytest.fixture
def gcs(seen):
    VeltraneConfiguration(config_dict={"gcp": KEYS})
    return gcp_store.StorageGCP()


def test_client_made_from_the_four_configured_keys(gcs, seen):
    assert seen == [KEYS] and list(seen[0]) == list(gcp_store._CREDENTIAL_KEYS)
    assert gcs.client.project == "proj"


@pytest.mark.parametrize("missing", [list(KEYS), ["client_secret"], ["refresh_token", "quota_project_id"]])
def test_missing_keys_fail_at_construction_with_the_init_hint(missing, seen):
    VeltraneConfiguration(config_dict={"gcp": {k: v for k, v in KEYS.items() if k not in missing}})
    with pytest.raises(Exception) as exc:
        gcp_store.StorageGCP()
    text = str(exc.value)
    assert type(exc.value) is Exception and text.startswith(MESSAGE + "\n")
    assert all(key in text for key in missing) and "SECRET" not in text and "TOKEN" not in text
    assert seen == []  # nothing reached the credentials factory


def test_client_failure_is_wrapped_with_its_text(seen, monkeypatch):
    def refuse(**kwargs):
        raise RuntimeError("no client today")

    monkeypatch.setattr(gcp_store.storage, "Client", refuse)
    VeltraneConfiguration(config_dict={"gcp": KEYS})
    with pytest.raises(Exception) as exc:
        gcp_store.StorageGCP()
    assert str(exc.value) == MESSAGE + "\nno client today"
    assert type(exc.value.__cause__) is RuntimeError


@pytest.mark.parametrize(
    "address, expected",
    [
        ("gs://bucket/a/b.txt", ("bucket", "a/b.txt")),
        ("gs://bucket", ("bucket", "")),
        ("gs://bucket/", ("bucket", "")),
        ("gs://bucket//x/y", ("bucket", "x/y")),
        ("gs://bucket/a/", ("bucket", "a/")),
        ("gs://bucket/a?x=1", ("bucket", "a")),
        ("gs://bucket/a#f", ("bucket", "a")),
        ("gs://bucket/f;1.txt", ("bucket", "f;1.txt")),
    ],
)
def test_parse_url(gcs, address, expected):
    assert gcs._parse_url(address) == expected


def test_path_operations(gcs):
    assert gcs._blobname_to_gcpurl("a/b", "bucket") == "gs://bucket/a/b"
    assert gcs._blobname_to_gcpurl("", "bucket") == "gs://bucket/"
    assert gcs.parents("gs://b/a/b/c.txt") == ["gs://b/a/b/", "gs://b/a/", "gs://b/"]
    assert gcs.parents("gs://b/a/b/") == ["gs://b/a/", "gs://b/"]
    assert gcs.parents("gs://b/file.txt") == gcs.parents("gs://b") == gcs.parents("gs://b/") == ["gs://b/"]
    assert gcs.parents("gs://b/a//c") == ["gs://b/a/", "gs://b/a/", "gs://b/"]
    assert gcs.parent("gs://b/a/b") == "gs://b/a/" and gcs.parent("gs://b/") == "gs://b/"
    assert [gcs.name(p) for p in ("gs://b/dir/file.txt", "gs://b/dir/", "gs://b", "gs://b/")] == [
        "file.txt", "dir", "b", "b",
    ]
    assert [gcs.stem("gs://b/d/" + n) for n in ("archive.tar.gz", "README", ".env", "a.")] == [
        "archive.tar", "README", "", "a",
    ]
    assert gcs.joinpath("gs://b/dir/", "/x/y") == "gs://b/dir/x/y"
    assert gcs.joinpath(dir_path="gs://b/d", blob_name="sub/") == "gs://b/d/sub/"
    assert gcs.is_absolute("gs://b/x") and not any(gcs.is_absolute(p) for p in ("GS://b/x", "b/x", "s3://b/x"))
    with pytest.raises(TypeError, match=r"Argument 'path' has incorrect type \(expected str, got PosixPath\)"):
        gcs.name(pathlib.Path("b/x"))
