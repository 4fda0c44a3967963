"""Rows marked seen: the marks a user sets and clears are exactly the ones cleaning skips, a cleaning call that
looks past them keeps them, and a save keeps them."""

import numpy as np
import pytest

from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

MANAGERS = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5}
N = 450  # four leaves of 100 rows and a buffer of 50


def built(tmp_path, manager):
    rng = np.random.default_rng(4)
    X = rng.normal(size=(N, 3))
    y = (X[:, 0] + 0.5 * rng.normal(size=N) > 0).astype(np.int64)
    svc = CoresetTreeServiceLG(
        optimized_for=["training", "cleaning"],
        chunk_size=100,
        data_manager=MANAGERS[manager](),
        working_directory=str(tmp_path / "wd"),
        data_tuning_params={"coreset_size": [40]},
    )
    svc.random_state = 0
    svc.build(X, y)
    return svc


def marked(svc, candidates):
    """The rows cleaning skips for their mark: candidates missing from a request for all of them."""
    offered = svc.get_cleaning_samples(size=len(candidates))["idx"]
    return set(candidates.tolist()) - set(offered.tolist())


def save_and_load(svc, tmp_path):
    svc.save(tmp_path / "saves", name="s", override=True)
    return CoresetTreeServiceLG.load(tmp_path / "saves", name="s", working_directory=str(tmp_path / "wd2"))


# (step, positions in the order of importance it names (None: the default), the positions marked after it)
STEPS = [
    ("mark", [0, 1, 2, 3, 4], {0, 1, 2, 3, 4}),
    ("clear", [0, 3], {1, 2, 4}),
    ("clean looking past the marks", None, {1, 2, 4}),
    ("save and load", None, {1, 2, 4}),
    ("mark", [4, 5], {1, 2, 4, 5}),
    ("clean", None, {1, 2, 4, 5}),
    ("clear", [9], {1, 2, 4, 5}),  # a row never marked
    ("save and load", None, {1, 2, 4, 5}),
    ("clear", None, set()),
    ("mark", None, "all"),
    ("save and load", None, "all"),
]


@pytest.mark.parametrize("manager", sorted(MANAGERS))
def test_marks_set_cleared_cleaned_past_and_saved(tmp_path, manager):
    svc = built(tmp_path, manager)
    first = svc.get_cleaning_samples(size=N)
    order = first["idx"]  # every cleaning candidate, the most important first
    assert len(order) > 20
    for step, positions, expected in STEPS:
        ids = None if positions is None else order[positions]
        if step == "mark":
            svc.set_seen_indication(True, indices=ids)
        elif step == "clear":
            svc.set_seen_indication(False, indices=ids)
        elif step == "save and load":
            svc = save_and_load(svc, tmp_path)
        else:
            past = step == "clean looking past the marks"
            out = svc.get_cleaning_samples(size=N, ignore_seen_samples=not past)
            if past:  # every candidate, in the order of importance, marked or not
                np.testing.assert_array_equal(out["idx"], order)
                np.testing.assert_array_equal(out["importance"], first["importance"])
        want = set(order.tolist()) if expected == "all" else set(order[sorted(expected)].tolist())
        assert marked(svc, order) == want, (step, positions)
    # with every row marked, cleaning offers none unless it looks past the marks
    assert len(svc.get_cleaning_samples(size=10)["idx"]) == 0
    np.testing.assert_array_equal(svc.get_cleaning_samples(size=10, ignore_seen_samples=False)["idx"], order[:10])
