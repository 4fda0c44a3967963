"""What a long stream of partial builds, updates and removals must keep as a short one does.

- A change after a change: a node merged again by a first change may drop rows that its ancestor, left as it was
  (it holds none of the rows changed), still selects. A second change of such a row must still reach that
  ancestor: a removed row must leave every coreset, an updated label show in every coreset (the head's rows kept in
  memory, and a save loaded back, alike).
- A save's description must not grow with the leaves: a load refuses one whose parse would take more than its
  limit, so a description that grows with the tree ends every save of a long enough stream.
"""

import os

import numpy as np
import pytest

from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

pytestmark = pytest.mark.usefixtures("isolated_config")

N = 400  # four leaves of 100 rows under one head


@pytest.fixture(params=["sqlite", "hdf5"])
def after_a_change(request, monkeypatch):
    """(service, labels, row): a service streamed in batches of 50 rows, a row of its first level-1 node changed
    (one the head does not hold), and ``row``, one the head selects still while that node no longer does."""
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", request.param)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, 3))
    labels = (X[:, 0] - X[:, 1] + 0.3 * rng.normal(size=N) > 0).astype(np.int64)
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=100, data_tuning_params={"coreset_size": [40]})
    svc.random_state = 0
    for a in range(0, N, 50):
        svc.partial_build(X[a : a + 50], labels[a : a + 50], indices=np.arange(a, a + 50))
    tree = svc.trees[0]

    def selected(height, index):
        return set(np.asarray(tree.nodes[tree.levels[height][index]].ind).tolist())

    assert [len(level) for level in tree.levels] == [4, 2, 1]
    held = selected(1, 0)
    changed = min(held - selected(2, 0))
    labels[changed] = 1 - labels[changed]
    svc.update_targets([changed], [labels[changed]])
    dropped = sorted((held - selected(1, 0)) & selected(2, 0))
    assert dropped, "the first change left the node's rows as they were: the case needs another fixture"
    return svc, labels, dropped[0]


def test_a_removed_row_leaves_every_coreset(after_a_change):
    svc, _, row = after_a_change
    svc.remove_samples([row])
    for level in (0, 1, 2):
        assert row not in set(svc.get_coreset(level=level)["ind"].tolist()), level


def test_an_updated_label_shows_in_every_coreset(after_a_change):
    svc, labels, row = after_a_change
    labels[row] = 1 - labels[row]
    svc.update_targets([row], [labels[row]])
    for level in (0, 1, 2):
        c = svc.get_coreset(level=level)
        ind, y = np.asarray(c["ind"]), np.asarray(c["y"])
        np.testing.assert_array_equal(y, labels[ind], err_msg=str(level))


def test_a_save_description_does_not_grow_with_the_leaves(tmp_path):
    sizes = {}
    for leaves in (40, 400):
        rng = np.random.default_rng(0)
        X = rng.normal(size=(leaves * 50, 3))
        svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=50, data_tuning_params={"coreset_size": [10]})
        svc.build(X, (X[:, 0] > 0).astype(np.int64))
        path = svc.save(tmp_path / str(leaves), name="m")
        sizes[leaves] = os.path.getsize(os.path.join(path, "service_params.json"))
    assert sizes[400] < 2 * sizes[40], sizes
