"""Cache directories of services: removed with their service, or by the next service once their process is gone.

The stand-in service (`service_stand_in`) builds by drawing the stream into a list; its coreset is every row built
so far, weighted one.
"""

import os

import pytest
from service_stand_in import cache_entries, make

import veltrane.services._cache_dirs as cache_dirs

pytestmark = pytest.mark.usefixtures("isolated_config")


@pytest.mark.skipif(not hasattr(os, "fork") or cache_dirs.fcntl is None, reason="needs fork and file locks")
def test_cache_dirs_of_dead_processes_are_removed_by_the_next_service(isolated_config):
    _, work = isolated_config
    alive = make()
    kept = make()
    kept._cleanup(remove_cache=False)
    (work / ".veltrane_cache" / "not_ours").mkdir()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child dies without cleaning up, as a killed build would
        child = make()
        (child._cache_dir / "data.h5").write_bytes(b"x" * 1000)
        os._exit(0)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    before = set(cache_entries(work))
    assert len(before) == 4
    new = make()
    assert set(cache_entries(work)) == {alive._cache_dir.name, kept._cache_dir.name, "not_ours", new._cache_dir.name}


def test_failed_removal_is_a_warning(monkeypatch):
    svc = make()

    def boom(path):
        raise OSError("busy")

    monkeypatch.setattr(cache_dirs.shutil, "rmtree", boom)
    with pytest.warns(UserWarning, match=r"Failed to remove cache .*svc_.* \(busy\)"):
        svc._cleanup()


def test_the_cache_root_goes_with_the_last_service_that_leaves_it(isolated_config):
    _, work = isolated_config
    first, second = make(), make()
    first._cleanup()
    assert cache_entries(work) == [second._cache_dir.name]
    second._cleanup()
    assert not (work / ".veltrane_cache").exists()
    (work / ".veltrane_cache").mkdir()
    (work / ".veltrane_cache" / "not_ours").mkdir()
    third = make()
    third._cleanup()
    assert cache_entries(work) == ["not_ours"]  # what the services did not make stays, and so does its folder
