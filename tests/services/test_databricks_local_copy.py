"""A local copy of Databricks query results is read in place of the queries only when it is whole: a copy that
lacks a chunk file of its features or of its targets, or its record, is queried again and the build gets every
row."""

import numpy as np
import pandas as pd
import pytest

from veltrane.services import _sources
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

CHUNKS, PER_CHUNK = 3, 40


class FakeQueries:
    """The query manager, without a warehouse: "features" and "targets" give ``CHUNKS`` frames each."""

    runs = []

    def __init__(self, connection=None):
        pass

    def get_data(self, query, chunk_size=None):
        FakeQueries.runs.append(query)
        rng = np.random.default_rng(0)
        X = rng.normal(size=(CHUNKS * PER_CHUNK, 2))
        for k in range(CHUNKS):
            part = X[k * PER_CHUNK : (k + 1) * PER_CHUNK]
            if query == "features":
                yield pd.DataFrame(part, columns=["a", "b"])
            else:
                yield pd.DataFrame({"label": (part[:, 0] > part[:, 1]).astype(np.int64)})


@pytest.fixture
def queries(monkeypatch):
    FakeQueries.runs = []
    monkeypatch.setattr(_sources.databricks, "DatabricksQueryManager", FakeQueries)
    monkeypatch.setattr(_sources.databricks, "DatabricksConnection", lambda **kwargs: None)
    return FakeQueries.runs


def build(tmp_path, copy_dir):
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=50,
        working_directory=str(tmp_path / "wd"),
        data_tuning_params={"coreset_size": [20]},
    )
    svc.build_from_databricks("features", "targets", local_copy_dir=str(copy_dir))
    return sum(svc.tree.n_represents().values())


DAMAGE = {
    "nothing": None,
    "a chunk file of the features missing": "databricks_data_chunk_*1.parquet",
    "a chunk file of the targets missing": "databricks_target_chunk_*2.parquet",
    "the record of the download missing": _sources.DATABRICKS_MANIFEST,
}


@pytest.mark.parametrize("damage", sorted(DAMAGE))
def test_a_local_copy_is_read_only_when_whole(tmp_path, queries, damage):
    copy_dir = tmp_path / "copy"
    assert build(tmp_path, copy_dir) == CHUNKS * PER_CHUNK
    assert queries == ["features", "targets"]
    pattern = DAMAGE[damage]
    if pattern is not None:
        (gone,) = copy_dir.glob(pattern)
        gone.unlink()
    assert build(tmp_path, copy_dir) == CHUNKS * PER_CHUNK
    assert queries == ["features", "targets"] * (1 if pattern is None else 2)
    assert len(list(copy_dir.glob("*.parquet"))) == 2 * CHUNKS  # and the copy is whole again
