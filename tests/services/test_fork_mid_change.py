"""A process forked while another thread of the parent is in the middle of a change: the child's copy of the
service is half changed (rows removed from the store and still counted by the tree, or counts changed and nodes
not yet rebuilt), and the locks the changing thread held stay locked in the child for good. A read or a save in
the child must be refused then, not served from the half-changed copy nor left waiting for ever."""

import importlib.util
import os
import pathlib
import threading

import numpy as np
import pytest

from veltrane.core.tree._tree import CoresetTree
from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

# the forked child helper beside this file (the tests folder is not a package)
_helper = importlib.util.spec_from_file_location("forked_child", pathlib.Path(__file__).with_name("forked_child.py"))
forked_child = importlib.util.module_from_spec(_helper)
_helper.loader.exec_module(forked_child)
in_forked_child = forked_child.in_forked_child

MANAGERS = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5}
CHILD_TIMEOUT = 8  # seconds a forked child may take before it counts as hung


def _service(manager):
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=100, data_manager=MANAGERS[manager]())
    rng = np.random.default_rng(0)
    X = rng.normal(size=(600, 3))
    svc.build(X, (X[:, 0] > 0).astype(int), indices=np.arange(600))
    svc.get_coreset()
    return svc


# where the parent's removal of ten rows (one of each leaf) waits while the child is forked: the rows already removed
# from the store and still counted by the tree; the counts changed and the nodes not yet rebuilt; the tree's lock held
# while the rows of the leaves to rebuild are read
PAUSES = ["remove_rows", "rebuild_nodes", "_read_rows"]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this system")
@pytest.mark.parametrize("read", ["get_coreset", "save"])
@pytest.mark.parametrize("pause", PAUSES)
@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_a_forked_child_s_read_during_a_change_on_another_thread_is_refused(
    isolated_config, tmp_path, monkeypatch, manager, pause, read
):
    svc = _service(manager)
    reached, gate = threading.Event(), threading.Event()
    original = getattr(CoresetTree, pause)

    def paused(self, *args, **kwargs):
        reached.set()
        gate.wait(60)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(CoresetTree, pause, paused)
    changer = threading.Thread(target=svc.remove_samples, args=(np.arange(5, 600, 60),))
    changer.start()
    try:
        assert reached.wait(60)
        call = {
            "get_coreset": lambda: svc.get_coreset()["n_represents"],
            "save": lambda: svc.save(str(tmp_path / "child")),
        }[read]
        outcome, message = in_forked_child(call, CHILD_TIMEOUT)
    finally:
        gate.set()
        changer.join(60)
    monkeypatch.undo()
    assert sum(svc.get_coreset()["n_represents"].values()) == 590  # the parent's change ended whole
    assert outcome == "refused", (outcome, message)
    assert "forked child" in message
