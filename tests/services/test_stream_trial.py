"""What a user streaming for long, and pressing Ctrl-C now and then, must be able to count on.

- A Ctrl-C that lands as a change begins (while the data manager starts recording it and the trees are copied, when
  the interrupt is held back) undoes the call and ends the change it began: a change left open would make every
  later failed or interrupted call impossible to undo (its rows kept, its retry refused).
- A Ctrl-C that lands before a change writes anything (its arguments being checked) says so in its note, as one
  that lands later does: the user must know whether to call again.
"""

import os
import signal

import numpy as np
import pytest

from veltrane.core.tree._tree import CoresetTree
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

pytestmark = pytest.mark.usefixtures("isolated_config", "ctrl_c")

UNDONE = "The interrupted call was undone: the service is as before it; call it again."


def _counts(svc):
    return {int(k): int(v) for k, v in svc.get_coreset()["n_represents"].items()}


@pytest.fixture(params=["sqlite", "hdf5"])
def streamed(request, monkeypatch):
    """(service, X, y): 800 of 1,000 rows streamed in leaves of 100, the rest left for later calls."""
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", request.param)
    rng = np.random.default_rng(3)
    X = rng.normal(size=(1_000, 3))
    y = (X[:, 0] > 0).astype(np.int64)
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=100)
    svc.partial_build(X[:800], y[:800], indices=np.arange(800))
    return svc, X, y


def _ctrl_c_after(monkeypatch, owner, name):
    """A Ctrl-C sent once ``owner.name`` has run (once)."""
    original = getattr(owner, name)

    def then_ctrl_c(*args, **kwargs):
        monkeypatch.setattr(owner, name, original)
        result = original(*args, **kwargs)
        os.kill(os.getpid(), signal.SIGINT)
        return result

    monkeypatch.setattr(owner, name, then_ctrl_c)


CHANGES = {
    "update_targets": lambda svc, y: svc.update_targets([3], [1 - y[3]]),
    "remove_samples": lambda svc, y: svc.remove_samples([3, 40]),
}


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_ctrl_c_as_a_change_begins_undoes_it_and_later_failures_are_undone_still(streamed, monkeypatch, change):
    svc, X, y = streamed
    before = _counts(svc)
    _ctrl_c_after(monkeypatch, type(svc.data_manager), "begin_change")
    with pytest.raises(KeyboardInterrupt) as info:
        CHANGES[change](svc, y)
    assert UNDONE in getattr(info.value, "__notes__", []), "the interrupt says nothing of the call"
    assert not svc.data_manager.changing(), "the change the call began is left open"
    assert _counts(svc) == before

    # a partial build that fails once its leaves are made is undone whole, and can be made again
    finish = CoresetTree.finish

    def finish_then_fail(self, *args, **kwargs):
        finish(self, *args, **kwargs)
        raise OSError("No space left on device")

    monkeypatch.setattr(CoresetTree, "finish", finish_then_fail)
    with pytest.raises(OSError):
        svc.partial_build(X[800:], y[800:], indices=np.arange(800, 1_000))
    monkeypatch.setattr(CoresetTree, "finish", finish)
    assert _counts(svc) == before
    svc.partial_build(X[800:], y[800:], indices=np.arange(800, 1_000))
    assert sum(_counts(svc).values()) == 1_000


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_ctrl_c_while_a_change_is_checked_says_the_service_is_as_before(streamed, monkeypatch, change):
    svc, _, y = streamed
    before = _counts(svc)
    _ctrl_c_after(monkeypatch, CoresetTree, "unknown_ids")
    with pytest.raises(KeyboardInterrupt) as info:
        CHANGES[change](svc, y)
    assert UNDONE in getattr(info.value, "__notes__", []), "the interrupt says nothing of the call"
    assert _counts(svc) == before
    CHANGES[change](svc, y)
    assert _counts(svc) != before


class _CtrlCInWrite:
    """A Ctrl-C that lands in the buffer's block write of a partial build's rows, after the block's fill mark has
    moved on and before the block's new view of its rows is made (where the interrupt's handler runs: in the
    Python code that makes the view)."""

    def __init__(self, monkeypatch):
        from veltrane.core.tree import leaf_buffer

        self.armed = False
        write, dataset = leaf_buffer._Block.write, leaf_buffer.Dataset
        trap = self

        def armed_write(block, *args):
            trap.armed = True
            try:
                return write(block, *args)
            finally:
                trap.armed = False

        class Trapped(dataset):
            def __new__(cls, *fields):
                if trap.armed:
                    trap.armed = False
                    raise KeyboardInterrupt
                return dataset(*fields)

        monkeypatch.setattr(leaf_buffer._Block, "write", armed_write)
        monkeypatch.setattr(leaf_buffer, "Dataset", Trapped)


@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_a_partial_build_undone_in_the_buffer_s_write_is_not_counted_when_made_again(monkeypatch, manager):
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", manager)
    rng = np.random.default_rng(5)
    X = rng.normal(size=(400, 3))
    y = (X[:, 0] > 0).astype(np.int64)
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=1_000)
    svc.partial_build(X[:250], y[:250], indices=np.arange(250))
    with monkeypatch.context() as m:
        _CtrlCInWrite(m)
        with pytest.raises(KeyboardInterrupt) as info:
            svc.partial_build(X[250:], y[250:], indices=np.arange(250, 400))
    assert UNDONE in getattr(info.value, "__notes__", [])
    assert sum(_counts(svc).values()) == 250
    svc.partial_build(X[250:], y[250:], indices=np.arange(250, 400))
    assert sum(_counts(svc).values()) == 400
