"""On a system without exchange rename an override first sets the save it replaces aside (".<name>.old.<id>"), then
puts its own in place. A save set aside stays the save of its name until a newer one is in place: a save that fails
after setting it aside, or the first save after an override interrupted between the two renames, leaves it to be
loaded."""

import errno
import os

import numpy as np
import pytest

from veltrane._saves import commit as saves
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

pytestmark = pytest.mark.usefixtures("isolated_config")


def fitted(X, w):
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=60)
    svc.random_state = 0
    svc.build(X, (X @ np.array(w) > 0).astype(np.int64))
    svc.fit()
    return svc


def interrupted_between_the_renames(target):
    os.rename(target / "m", target / ".m.old.0123456789abcdef")


# (what happened to the committed save "m" first, the save of the new service: override, the step it fails at)
ROADS = {
    "an override fails once it has set the save aside": (None, True, "rename new into place"),
    "an override after an interrupted one fails at its commit": (interrupted_between_the_renames, True, "commit"),
    "a new save after an interrupted override fails at its commit": (interrupted_between_the_renames, False, "commit"),
}


@pytest.mark.parametrize("road", sorted(ROADS))
def test_a_save_set_aside_is_loaded_until_a_newer_one_is_in_place(tmp_path, monkeypatch, road):
    before, override, step = ROADS[road]
    monkeypatch.setattr(saves, "_renameat2", False)
    X = np.random.default_rng(7).normal(size=(120, 3))
    old, new = fitted(X, [2.0, -1.0, 0.5]), fitted(X, [-2.0, 1.0, -0.5])
    target = tmp_path / "saves"
    old.save(str(target), name="m", override=True)
    if before is not None:
        before(target)
        np.testing.assert_array_equal(CoresetTreeServiceLG.load(str(target), name="m").predict(X), old.predict(X))

    def full_disk(at):
        if at == step:
            raise OSError(errno.ENOSPC, "No space left on device")

    saves.save_step_hook = full_disk
    try:
        with pytest.raises(OSError, match="could not be written"):
            new.save(str(target), name="m", override=override)
    finally:
        saves.save_step_hook = None
    assert any(p.startswith(".m.old.") for p in os.listdir(target))
    np.testing.assert_array_equal(CoresetTreeServiceLG.load(str(target), name="m").predict(X), old.predict(X))
    # a save put in place is the one loaded, and the next override clears what was set aside
    new.save(str(target), name="m", override=override)
    np.testing.assert_array_equal(CoresetTreeServiceLG.load(str(target), name="m").predict(X), new.predict(X))
    new.save(str(target), name="m", override=True)
    assert not any(p.startswith(".") for p in os.listdir(target))
