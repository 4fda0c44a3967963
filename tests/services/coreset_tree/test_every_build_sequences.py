"""Chunking by build ("every_build"): the rows of each build carry the sequence value the build was given, whatever
the road the rows take, and a range selects the builds whose value lies in it."""

import numpy as np
import pandas as pd
import pytest

from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

PER_BUILD = 200
SEQ = (10, 20, 30)  # unlike the numbering a service gives builds without a value (1, 2, 3)


def rows():
    rng = np.random.default_rng(6)
    X = rng.normal(size=(PER_BUILD * len(SEQ), 3))
    return X, (X[:, 0] - X[:, 2] > 0).astype(np.int64)


def build(svc, road, X, y, k, seq):
    part = slice(k * PER_BUILD, (k + 1) * PER_BUILD)
    call = "build" if k == 0 else "partial_build"
    if road == "arrays":
        getattr(svc, call)(X[part], y[part], seq=seq)
    else:
        frame = pd.DataFrame(X[part], columns=["a", "b", "c"])
        getattr(svc, call + "_from_df")(frame, pd.Series(y[part], name="label"), seq=seq)


# (seq_from, seq_to) -> the builds whose rows the range selects
RANGES = [((20, 30), (1, 2)), ((15, 25), (1,)), ((10, 10), (0,)), ((10, 30), (0, 1, 2)), ((21, 40), (2,))]


@pytest.mark.parametrize("road", ["arrays", "frames"])
def test_a_range_selects_the_builds_with_their_own_sequence_values(tmp_path, road):
    X, y = rows()
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_by="every_build",
        chunk_size=100,
        working_directory=str(tmp_path),
        data_tuning_params={"coreset_size": [30]},
    )
    svc.random_state = 0
    for k, seq in enumerate(SEQ):
        build(svc, road, X, y, k, seq)
    loaded = None
    for one in ("built", "loaded"):
        if one == "loaded":
            svc.save(str(tmp_path / "saves"), name="s")
            svc = CoresetTreeServiceLG.load(str(tmp_path / "saves"), name="s", working_directory=str(tmp_path / "l"))
            loaded = svc
        for (seq_from, seq_to), builds in RANGES:
            c = svc.get_coreset(seq_from=seq_from, seq_to=seq_to)
            got = set((np.asarray(c["ind"]) // PER_BUILD).tolist())
            assert got == set(builds), (one, seq_from, seq_to)
            assert sum(c["n_represents"].values()) == PER_BUILD * len(builds), (one, seq_from, seq_to)
    # a build without a value goes on from the last one given
    more = rows()[0][:PER_BUILD] + 5.0
    loaded.partial_build(more, (more[:, 0] > 5.0).astype(np.int64))
    c = loaded.get_coreset(seq_from=31, seq_to=31)
    assert sum(c["n_represents"].values()) == PER_BUILD and min(c["ind"]) >= PER_BUILD * len(SEQ)
