"""A save set aside by an override that was interrupted on a system without exchange rename (the old save renamed
away, the new one never put in its place) stays the save of its name until a newer one is in place."""

import errno
import os

import numpy as np
import pytest

from veltrane.data.storage import saves
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

pytestmark = pytest.mark.usefixtures("isolated_config")


def fitted(X, w):
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=60)
    svc.random_state = 0
    svc.build(X, (X @ np.array(w) > 0).astype(np.int64))
    svc.fit()
    return svc


@pytest.mark.parametrize("override", [True, False])
def test_a_save_set_aside_outlives_the_next_save_that_fails(tmp_path, monkeypatch, override):
    monkeypatch.setattr(saves, "_renameat2", False)
    X = np.random.default_rng(7).normal(size=(120, 3))
    old, new = fitted(X, [2.0, -1.0, 0.5]), fitted(X, [-2.0, 1.0, -0.5])
    target = tmp_path / "saves"
    old.save(str(target), name="m", override=True)
    os.rename(target / "m", target / ".m.old.0123456789abcdef")  # where the interrupted override left it
    np.testing.assert_array_equal(CoresetTreeServiceLG.load(str(target), name="m").predict(X), old.predict(X))

    def full_disk(step):
        if step == "commit":
            raise OSError(errno.ENOSPC, "No space left on device")

    saves.save_step_hook = full_disk
    try:
        with pytest.raises(OSError, match="could not be written"):
            new.save(str(target), name="m", override=override)
    finally:
        saves.save_step_hook = None
    np.testing.assert_array_equal(CoresetTreeServiceLG.load(str(target), name="m").predict(X), old.predict(X))
    # a save that is put in place replaces it
    new.save(str(target), name="m", override=override)
    np.testing.assert_array_equal(CoresetTreeServiceLG.load(str(target), name="m").predict(X), new.predict(X))
