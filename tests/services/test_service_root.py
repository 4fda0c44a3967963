"""The service base: construction, the resources it owns and their release.

The stand-in service (`service_stand_in`) builds by drawing the stream into a list; its coreset is every row built
so far, weighted one.
"""

import gc
import re

import pytest
from service_stand_in import Manager, Svc, make

from veltrane.data import TargetField
from veltrane.services._service_root import CoresetServiceBase
from veltrane.services.common import CoresetParams

pytestmark = pytest.mark.usefixtures("isolated_config")


def test_default_construction(isolated_config):
    _, work = isolated_config
    svc = make()
    cache = svc._cache_dir
    assert cache.parent == work / ".veltrane_cache" and cache.is_dir()
    assert re.fullmatch(r"svc_[0-9a-f]{8}", cache.name)
    assert svc.working_directory == str(work)
    assert list(svc.params) == ["data_tuning_params", "coreset_params", "working_directory"]
    assert svc.params["coreset_params"] is None and svc.coreset_params == CoresetParams()
    assert isinstance(svc.data_manager, Manager) and svc.data_manager.working_directory == cache
    assert (svc.model, svc.service_params, svc.chunk_by, svc.sample_all) == (None, None, None, None)


def test_given_manager_params_and_records(tmp_path):
    dm = Manager()
    svc = make(
        data_manager=dm,
        data_params={"target": "t", "save_orig": True},
        coreset_params={"algorithm": "x"},
        working_directory=tmp_path / "w",
        data_tuning_params={"coreset_size": [10]},
    )
    assert svc.data_manager is dm and dm.working_directory == svc._cache_dir
    assert dm.data_params.target == TargetField("t") and dm.schema.save_orig is True
    assert svc.coreset_params == CoresetParams(algorithm="x") == svc.params["coreset_params"]
    assert svc.params["data_tuning_params"] == {"coreset_size": [10]}
    assert svc.working_directory == str(tmp_path / "w")


def test_constructor_takes_keywords_only():
    with pytest.raises(TypeError):
        Svc(None)
    with pytest.raises(TypeError, match="data_tuning_params"):
        Svc()
    with pytest.raises(TypeError):
        CoresetServiceBase(data_tuning_params=None)


@pytest.mark.parametrize(
    "configured, expected",
    [("sqlite", "DataManagerSqlite"), ("hdf5", "DataManagerHDF5"), ("SQLite", "Manager"), (None, "Manager")],
)
def test_default_manager_from_configuration(monkeypatch, configured, expected):
    if configured is not None:
        monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", configured)
    assert Svc._get_default_manager().__name__ == expected


def test_cache_dir_argument_wins_and_is_never_deleted(monkeypatch, tmp_path):
    monkeypatch.setenv("VELTRANE_CACHE_DIR", str(tmp_path / "configured"))
    given = tmp_path / "svc_12345678"  # a name of the service's own form: still not the service's to delete
    given.mkdir()
    svc = make(cache_dir=given)
    assert svc._cache_dir == given
    svc2 = make()
    assert svc2._cache_dir == tmp_path / "configured" and not svc2._cache_dir.exists()
    dm = svc.data_manager
    del svc, svc2
    gc.collect()
    assert given.is_dir() and dm.closed == 1


def test_create_cache_dir_false_names_but_does_not_create():
    class Lazy(Svc):
        create_cache_dir = False

    svc = make(Lazy)
    assert svc._cache_dir.name.startswith("lazy_") and not svc._cache_dir.exists()


def test_collection_closes_the_manager_and_removes_the_own_cache_dir():
    svc = make()
    cache, dm = svc._cache_dir, svc.data_manager
    dm.fail_close = True
    (cache / "file").write_text("x")
    del svc
    gc.collect()
    assert not cache.exists() and dm.closed == 1


def test_cleanup_keeps_the_directory_when_asked():
    svc = make()
    svc._cleanup(remove_cache=False)
    assert svc._cache_dir.is_dir() and svc.data_manager.closed == 1
    svc._cleanup()
    assert not svc._cache_dir.exists()


def test_failed_construction_removes_the_cache_dir(isolated_config):
    _, work = isolated_config
    with pytest.raises(TypeError):
        make(data_params={"no_such_field": 1})
    gc.collect()
    assert not (work / ".veltrane_cache").exists()
