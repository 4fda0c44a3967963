"""Identifiers a build gives its rows name new rows only: one the service handed out already is refused, the first
one after it is taken, also when the chunks of a build are built on several workers."""

import numpy as np
import pytest

from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

REPEAT = r"name rows (this service holds already|more than once)"


def service(tmp_path, **kw):
    params = dict(
        optimized_for="training",
        chunk_size=40,
        working_directory=str(tmp_path / "wd"),
        data_tuning_params={"coreset_size": [20]},
    )
    params.update(kw)
    svc = CoresetTreeServiceLG(**params)
    svc.random_state = 0
    return svc


def rows(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, (X[:, 0] > 0).astype(np.int64)


# (identifiers of the build, first identifier of the partial build after it, refused?)
PARTIAL_AFTER = [
    (None, 199, True),  # the last identifier the service handed out
    (None, 198, True),
    (None, 200, False),
    (None, 0, True),
    (np.arange(1000, 1200), 1199, True),  # the user's own identifiers
    (np.arange(1000, 1200), 1200, False),
    (np.arange(1000, 1200), 900, False),  # below every row, up to the first: still new
    (np.arange(1000, 1200)[::-1], 1199, True),
]


@pytest.mark.parametrize("loaded", [False, True])
@pytest.mark.parametrize("built_ids, start, refused", PARTIAL_AFTER)
def test_a_partial_build_starting_at_an_identifier_handed_out(tmp_path, built_ids, start, refused, loaded):
    X, y = rows(300)
    svc = service(tmp_path)
    svc.build(X[:200], y[:200], indices=built_ids)
    if loaded:
        svc.save(str(tmp_path / "saves"), name="s")
        svc = CoresetTreeServiceLG.load(str(tmp_path / "saves"), name="s", working_directory=str(tmp_path / "wd2"))
    counts = svc.tree.n_represents()
    new_ids = np.arange(start, start + 100)
    if refused:
        with pytest.raises(ValueError, match=REPEAT):
            svc.partial_build(X[200:], y[200:], indices=new_ids)
        assert svc.tree.n_represents() == counts
        return
    svc.partial_build(X[200:], y[200:], indices=new_ids)
    assert sum(svc.tree.n_represents().values()) == 300
    stored = svc.data_manager.get_by_index(new_ids)
    np.testing.assert_allclose(np.asarray(stored.X), X[200:][np.asarray(stored.ind) - start])


# identifiers of the chunks of one build, each ascending: the second repeats one of the first
OVERLAPPING = {
    "by the last identifier": [np.arange(0, 100), np.arange(99, 199)],
    "by the first identifier": [np.arange(0, 100), np.concatenate([[0], np.arange(100, 199)])],
    "in a later chunk": [np.arange(0, 60), np.arange(60, 120), np.arange(119, 199)],
    "beyond a gap": [np.arange(50, 150), np.arange(149, 249)],
}


@pytest.mark.parametrize("n_jobs", [None, 2, 4])
@pytest.mark.parametrize("case", sorted(OVERLAPPING))
def test_overlapping_chunks_are_refused_on_every_number_of_workers(tmp_path, case, n_jobs):
    chunks = OVERLAPPING[case]
    X, y = rows(sum(len(c) for c in chunks))
    bounds = np.cumsum([0] + [len(c) for c in chunks])
    parts = [slice(a, b) for a, b in zip(bounds[:-1], bounds[1:])]
    svc = service(tmp_path)
    with pytest.raises(ValueError, match=REPEAT):
        svc.build(iter([X[p] for p in parts]), iter([y[p] for p in parts]), indices=iter(chunks), n_jobs=n_jobs)
    # and one chunk after another in partial builds
    svc = service(tmp_path / "partial")
    svc.build(X[parts[0]], y[parts[0]], indices=chunks[0], n_jobs=n_jobs)
    with pytest.raises(ValueError, match=REPEAT):
        for p, ids in zip(parts[1:], chunks[1:]):
            svc.partial_build(X[p], y[p], indices=ids, n_jobs=n_jobs)
