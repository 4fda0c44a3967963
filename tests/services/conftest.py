"""Cloud fixtures of the storage tests (emulators, fake file share and their set-up kits), reused by the service
tests that save, load and read files in the cloud."""

import importlib.util
import pathlib
import sys

import numpy as np
import pytest

from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

_STORAGE_TESTS = pathlib.Path(__file__).parents[1] / "data" / "storage"


def _load(name):
    spec = importlib.util.spec_from_file_location("_storage_" + name, _STORAGE_TESTS / (name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_fixtures = _load("conftest")

# The stand-in service of the tests of the service base's modules, which import it as ``service_stand_in``.
_stand_in_spec = importlib.util.spec_from_file_location(
    "service_stand_in", pathlib.Path(__file__).with_name("service_stand_in.py")
)
sys.modules["service_stand_in"] = importlib.util.module_from_spec(_stand_in_spec)
_stand_in_spec.loader.exec_module(sys.modules["service_stand_in"])
_kits = _load("test_cloud_stores")

azurite = _fixtures.azurite
gcs_emulator = _fixtures.gcs_emulator
fake_share_service = _fixtures.fake_share_service


@pytest.fixture(params=["azure_blob", "gcs", "azure_file"])
def cloud(request, isolated_config, monkeypatch):
    """A configured cloud back end with a fresh container: ``cloud.addr(name)`` is the address of ``name`` in it."""
    if request.param == "azure_blob":
        return _kits.BlobKit(request.getfixturevalue("azurite"))
    if request.param == "gcs":
        request.getfixturevalue("gcs_emulator")
        return _kits.GCSKit(monkeypatch)
    return _kits.FileKit(request.getfixturevalue("fake_share_service"))


def _record_in_manifest(save_dir, fname):
    """Record the file ``fname`` of a local save in its manifest as it now is, as a forger would: the save still
    looks whole, so only the load's own checks can refuse it."""
    import hashlib
    import json

    save_dir = pathlib.Path(save_dir)
    path = save_dir / fname
    manifest = json.loads((save_dir / "save_manifest.json").read_text())
    manifest["files"][fname] = {"size": path.stat().st_size, "sha256": hashlib.sha256(path.read_bytes()).hexdigest()}
    (save_dir / "save_manifest.json").write_text(json.dumps(manifest))


def _forge_description(save_dir, change):
    """Change "service_params.json" of a local save with ``change(doc)`` and record the new file in the save's
    manifest (see ``_record_in_manifest``)."""
    import json

    params = pathlib.Path(save_dir) / "service_params.json"
    doc = json.loads(params.read_text())
    change(doc)
    params.write_text(json.dumps(doc))
    _record_in_manifest(save_dir, "service_params.json")


@pytest.fixture
def forge_description():
    """``forge(save_dir, change)``: see ``_forge_description``."""
    return _forge_description


@pytest.fixture
def record_in_manifest():
    """``record(save_dir, fname)``: see ``_record_in_manifest``."""
    return _record_in_manifest


@pytest.fixture
def services(isolated_config, monkeypatch):
    """Two fitted services whose predictions differ (the one saved first and the one saved over it), and the rows
    they predict."""
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", "hdf5")  # a file copy, safe to save from a forked child
    X = np.random.default_rng(7).normal(size=(120, 3))
    out = []
    for w in ([2.0, -1.0, 0.5], [-2.0, 1.0, -0.5]):
        svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=60)
        svc.random_state = 0
        svc.build(X, (X @ np.array(w) > 0).astype(np.int64))
        svc.fit()
        out.append(svc)
    old, new = out
    assert not np.array_equal(old.predict(X), new.predict(X))
    return old, new, X
