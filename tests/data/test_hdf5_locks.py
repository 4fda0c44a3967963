"""Another process that has the working HDF5 file open (a user's reader, a forked child reading or saving the
service) never makes a call fail half-way: the call waits for the file, every call that returned keeps its rows
and none other does."""

import os
import subprocess
import sys
import time
import traceback

import numpy as np
import pytest

from veltrane.data._hdf5 import writes as _hdf5_writes
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

_READER = """
import sys, time, h5py
with h5py.File(sys.argv[1], "r"):  # locks the file, as h5py does by default
    print("open", flush=True)
    time.sleep(float(sys.argv[2]))
"""


@pytest.fixture
def service(isolated_config, monkeypatch):
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", "hdf5")
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=100)
    rng = np.random.default_rng(0)
    svc.rows = lambda n: (rng.normal(size=(n, 3)), rng.integers(0, 2, n))
    svc.partial_build(*svc.rows(250))
    return svc


def _held(svc):
    return int(sum(svc.get_coreset()["n_represents"].values()))


def _reader(path, seconds):
    proc = subprocess.Popen([sys.executable, "-c", _READER, str(path), str(seconds)], stdout=subprocess.PIPE)
    assert proc.stdout.readline().strip() == b"open"
    return proc


def test_a_reader_of_the_working_file_delays_the_calls_and_loses_no_row(service):
    proc = _reader(service.data_manager.db_file, 1.5)
    try:
        for _ in range(4):
            service.partial_build(*service.rows(70))  # leaves and the buffer are written while the file is open
        service.remove_samples(np.arange(10, 20))
        service.update_targets(np.arange(30, 40), np.ones(10, int))
    finally:
        proc.wait()
    assert _held(service) == 250 + 4 * 70 - 10
    service.partial_build(*service.rows(70))
    assert _held(service) == 250 + 5 * 70 - 10


def test_a_file_locked_past_the_wait_fails_the_opening_with_a_clear_error(service, monkeypatch, tmp_path):
    monkeypatch.setattr(_hdf5_writes, "LOCK_WAIT", 0.2)
    proc = _reader(service.data_manager.db_file, 2)
    try:
        with pytest.raises(OSError, match="locked by another process"):
            service.data_manager._get_connection("a")
    finally:
        proc.wait()
    service.data_manager._get_connection("a").close()  # free again: it opens


def test_a_forked_child_reading_and_saving_never_fails_the_parents_calls(service, tmp_path):
    service.get_coreset()  # nothing of the parent's waits to be stored: the child may read
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child reads and saves its copy of the service for a while
        word = b"0"
        try:
            os.close(r)
            end = time.monotonic() + 2
            while time.monotonic() < end:
                service.get_coreset()
                service.save(str(tmp_path / "child"), override=True)
        except BaseException:  # noqa: BLE001 - reported to the parent as it is
            word = traceback.format_exc().encode()[-6000:]
        finally:
            os.write(w, word)
            os._exit(0)
    os.close(w)
    try:
        calls = 0
        end = time.monotonic() + 2
        while time.monotonic() < end:
            service.partial_build(*service.rows(70))
            calls += 1
            service.get_coreset()
    finally:
        os.waitpid(pid, 0)
        with os.fdopen(r, "rb") as f:
            child = f.read()
    assert child == b"0", child.decode()
    assert _held(service) == 250 + 70 * calls


def test_a_call_that_fails_on_the_lock_changes_nothing_and_the_next_one_works(service, monkeypatch):
    monkeypatch.setattr(_hdf5_writes, "LOCK_WAIT", 0.3)
    before = _held(service)
    proc = _reader(service.data_manager.db_file, 1.0)
    try:
        with pytest.raises(OSError, match="locked by another process"):
            service.partial_build(*service.rows(300))  # a leaf and the buffer to write
    finally:
        proc.wait()
    assert _held(service) == before
    service.partial_build(*service.rows(300))
    assert _held(service) == before + 300
