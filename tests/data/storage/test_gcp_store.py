"""Google Cloud Storage back end: construction from the configuration, addresses and path operations."""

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
