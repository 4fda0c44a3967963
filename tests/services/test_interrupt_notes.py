"""A Ctrl-C that arrives as a change ends: after the change was kept, while the call lets go of the service's lock
on its way back to the caller. The interrupt reaches the caller, and its note says what came of the call (done
and kept, or undone); the service's counts are the ones the note names."""

import os
import signal

import numpy as np
import pytest

from veltrane.services import _guard
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG


class _CtrlCAtRelease:
    """The service's lock; a Ctrl-C is sent once it has been let go at the end of the next call (armed)."""

    def __init__(self, lock):
        self.lock = lock
        self.armed = False

    def __getattr__(self, name):
        return getattr(self.lock, name)

    def __enter__(self):
        return self.lock.__enter__()

    def __exit__(self, *exc):
        released = self.lock.__exit__(*exc)
        if self.armed and not self.lock._is_owned():  # the outermost hold let go
            self.armed = False
            os.kill(os.getpid(), signal.SIGINT)
        return released


def _counts(svc):
    return {int(k): int(v) for k, v in svc.get_coreset()["n_represents"].items()}


@pytest.mark.parametrize("call", ["partial_build", "update_targets", "remove_samples"])
@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_a_ctrl_c_as_a_change_returns_says_the_change_is_kept(isolated_config, monkeypatch, ctrl_c, manager, call):
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", manager)
    rng = np.random.default_rng(3)
    X = rng.normal(size=(1_000, 3))
    y = (X[:, 0] > 0).astype(int)
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=100)
    svc.partial_build(X[:800], y[:800], indices=np.arange(800))
    before = _counts(svc)
    changed = np.arange(5, 800, 40)
    make = {
        "partial_build": lambda: svc.partial_build(X[800:], y[800:], indices=np.arange(800, 1_000)),
        "update_targets": lambda: svc.update_targets(changed, 1 - y[changed]),
        "remove_samples": lambda: svc.remove_samples(changed),
    }[call]
    lock = _CtrlCAtRelease(_guard._lock_of(svc))
    monkeypatch.setattr(_guard, "_lock_of", lambda service: lock)
    lock.armed = True
    with pytest.raises(KeyboardInterrupt) as info:
        make()
    monkeypatch.undo()
    note = " ".join(getattr(info.value, "__notes__", []))
    if "was undone" in note:
        assert _counts(svc) == before
    else:
        assert "kept" in note, "the interrupt says nothing of the call: %r" % note
        assert _counts(svc) != before
