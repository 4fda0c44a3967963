"""What the service parameters promise: one coreset of the whole data as large as a tree's, a seed that seeds the
build and the fit, a memory limit that shapes the leaves, the original rows as they were given, every read of a
build that was accepted, and one answer once every row is removed."""

import numpy as np
import pandas as pd
import pytest

from veltrane.core.common import default_coreset_size
from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree import _building
from veltrane.services.coreset_tree.analytics import CoresetTreeServiceAnalytics
from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC
from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR
from veltrane.services.coreset_tree.svd import CoresetTreeServiceSVD


def table(n=6000, d=5, seed=0):
    """Rows whose classes and targets a few features explain; heavy-tailed, so a tiny sample misses much."""
    rng = np.random.default_rng(seed)
    X = rng.standard_t(3, size=(n, d))
    score = X @ np.linspace(1.0, -1.0, d) + 0.5 * rng.normal(size=n)
    return X, (score > 0).astype(np.int64), score


@pytest.mark.parametrize(
    "cls, target, n_instances",
    [
        (CoresetTreeServiceLG, 1, None),
        (CoresetTreeServiceLG, 1, 6000),
        (CoresetTreeServiceLR, 2, None),
        (CoresetTreeServiceLR, 2, 4000),
    ],
)
def test_one_coreset_of_the_whole_data_keeps_what_a_tree_of_the_same_rows_keeps(tmp_path, cls, target, n_instances):
    X, labels, score = table()
    y = (X, labels, score)[target]
    kept, fitted = {}, {}
    for chunk in (-1, None):
        svc = cls(
            optimized_for="training",
            chunk_size=chunk,
            n_instances=n_instances,
            working_directory=str(tmp_path / str(chunk)),
        )
        svc.random_state = 0
        svc.build(X[:5000], y[:5000])
        kept[chunk] = len(svc.get_coreset()["w"])
        fitted[chunk] = svc.fit().score(X[5000:], y[5000:])
    assert kept[-1] == kept[None]
    if n_instances is not None:
        assert kept[-1] == default_coreset_size(n_features=5, n_instances=n_instances)["coreset_size"]
    assert fitted[-1] >= fitted[None] - 0.03


def test_a_loaded_single_coreset_keeps_its_size_for_new_rows(tmp_path):
    X, y, _ = table()
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=-1, working_directory=str(tmp_path / "wd"))
    svc.build(X[:3000], y[:3000])
    svc.save(tmp_path / "saved")
    loaded = CoresetTreeServiceLG.load(tmp_path / "saved", working_directory=str(tmp_path / "l"))
    size = default_coreset_size(n_features=5, n_instances=_building.MAX_DEFAULT_CHUNK_SIZE)["coreset_size"]
    assert loaded.tree.coreset_size == svc.tree.coreset_size == size
    loaded.partial_build(X[3000:], y[3000:])
    assert len(loaded.get_coreset()["w"]) == 6000  # every row: fewer than a coreset of a leaf of 200,000 keeps


# ------------------------------------------------------------------ seeds


def _seeded_fit(cls, tmp_path, name, X, y=None, **fit_params):
    svc = cls(optimized_for="training", chunk_size=500, working_directory=str(tmp_path / name))
    svc.random_state = 3
    svc.build(X, y) if y is not None else svc.build(X)
    return svc, svc.fit(**fit_params)


@pytest.mark.parametrize(
    "cls, supervised, fitted",
    [
        (CoresetTreeServiceKMeans, False, "cluster_centers_"),
        (CoresetTreeServiceLG, True, "coef_"),
        (CoresetTreeServiceDTC, True, "feature_importances_"),
        (CoresetTreeServiceSVD, False, "model"),
    ],
)
def test_a_seeded_service_gives_the_same_model_and_a_seed_named_at_fit_wins(tmp_path, cls, supervised, fitted):
    X, y, _ = table(2000, 4)
    X = X + 6.0 * (y[:, None] - 0.5)  # clusters for k-means
    fit_y = y if supervised else None
    (a, first), (b, second) = (_seeded_fit(cls, tmp_path, name, X, fit_y) for name in "ab")
    np.testing.assert_array_equal(a.get_coreset()["ind"], b.get_coreset()["ind"])
    np.testing.assert_array_equal(getattr(first, fitted, None), getattr(second, fitted, None))
    if "random_state" in first.get_params():
        assert first.random_state == 3
        assert a.fit(random_state=11).random_state == 11


def test_the_target_encoders_folds_follow_the_services_seed(tmp_path):
    rng = np.random.default_rng(0)
    n = 3000
    frame = pd.DataFrame(
        {"x": rng.normal(size=n), "c": rng.choice([f"k{i}" for i in range(40)], size=n), "y": rng.integers(2, size=n)}
    )
    coresets = []
    for name in "ab":
        svc = CoresetTreeServiceLG(
            optimized_for="training",
            chunk_size=1000,
            data_params={"target": {"name": "y"}, "cat_encoding_method": "TE"},
            data_tuning_params={"coreset_size": [300]},
            working_directory=str(tmp_path / name),
        )
        svc.random_state = 0
        svc.build_from_df(frame)
        coresets.append(svc.get_coreset())
    np.testing.assert_array_equal(coresets[0]["ind"], coresets[1]["ind"])
    np.testing.assert_array_equal(coresets[0]["w"], coresets[1]["w"])


# ------------------------------------------------------------------ memory


@pytest.mark.parametrize(
    "cells, memory, leaves, rows",
    [
        (5, None, 3, 200_000),  # no limit: about four million cells, within 100,000 and 200,000 rows
        (200, None, 3, 100_000),
        (1000, 2**30, 2, int(0.8 * 2**30) // (1000 * 8 * 3 * 2)),  # a wide table: the limit binds below 100,000
        (1000, 2**30, 5, int(0.8 * 2**30) // (1000 * 8 * 3 * 5)),  # more workers, fewer rows each
        (20, 2**30, 2, 200_000),  # a narrow one: the limit leaves the default
    ],
)
def test_the_leaves_in_flight_hold_no_more_than_the_memory_share(cells, memory, leaves, rows):
    assert _building.default_chunk_rows(cells, memory, leaves) == rows


def test_max_memory_gb_shapes_the_leaves_of_a_wide_table(tmp_path, monkeypatch):
    """16 MB of machine memory: 200 columns take 1,398 rows a leaf with one worker, fewer with two; a limit given
    replaces the machine's memory (1 GB: fewer than the 100,000 rows of the default), and a chunk size given
    overrides both."""
    monkeypatch.setattr(_building, "machine_memory_bytes", lambda: 16 * 2**20)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(3000, 200))
    y = (X[:, 0] > 0).astype(np.int64)
    chunks = {}
    for name, kw, n_jobs in (
        ("machine", {}, 1),
        ("two workers", {}, 2),
        ("limit", {"max_memory_gb": 1}, 1),
        ("chunk", {"max_memory_gb": 1, "chunk_size": 700}, 1),
    ):
        svc = CoresetTreeServiceLG(
            optimized_for="training",
            data_tuning_params={"coreset_size": [300]},
            working_directory=str(tmp_path / name),
            **kw,
        )
        svc.build(X, y, n_jobs=n_jobs)
        chunks[name] = svc.tree.chunk_size
        leaves = [r for r in svc.tree.nodes.values() if not r.children and r.node_id != svc.tree.buffer_id]
        assert len(leaves) == 3000 // chunks[name]
    assert chunks["machine"] == int(0.8 * 16 * 2**20) // (200 * 8 * 3 * 2)
    # two leaves on the workers, one waiting ready for them, one gathered
    assert chunks["two workers"] == int(0.8 * 16 * 2**20) // (200 * 8 * 3 * 4)
    assert chunks["limit"] == int(0.8 * 2**30) // (200 * 8 * 3 * 2) and chunks["chunk"] == 700


# ------------------------------------------------------------------ original rows


@pytest.fixture
def given():
    n = 300
    return pd.DataFrame(
        {
            "a": np.arange(n) / 7.0,
            "b": pd.array([i if i % 9 else None for i in range(n)], dtype="Int64"),
            "t": np.array(["x", "y", "z"], dtype=object)[np.arange(n) % 3],
            "y": np.arange(n) % 2,
        }
    )


@pytest.mark.parametrize("manager, features", [(DataManagerSqlite, ["a", "b", "t"]), (DataManagerHDF5, ["a", "b"])])
def test_original_rows_come_back_as_given(tmp_path, given, manager, features):
    given = given[features + ["y"]]  # (the HDF5 store keeps features of numbers only)
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=100,
        data_manager=manager(),
        data_params={"target": {"name": "y"}, "save_orig": True},
        data_tuning_params={"coreset_size": [40]},
        working_directory=str(tmp_path),
    )
    svc.build_from_df(given)
    c = svc.get_coreset(as_orig=True, with_index=False)
    rows = given.iloc[svc.get_coreset()["ind"]].reset_index(drop=True)
    assert list(c["X"].columns) == features
    assert c["X"]["b"].dtype == "Int64" and c["X"]["a"].dtype == np.float64
    pd.testing.assert_frame_equal(c["X"], rows[features], check_dtype=False)
    assert c["X"]["b"].isna().sum() == rows["b"].isna().sum() > 0
    np.testing.assert_array_equal(np.asarray(c["y"]), rows["y"].to_numpy())
    with_ids = svc.get_coreset(as_orig=True)
    assert list(with_ids["X"].columns)[:-1] == features
    np.testing.assert_array_equal(with_ids["X"].iloc[:, -1].to_numpy(), with_ids["ind"])


def test_original_rows_not_kept_are_asked_for_by_name(tmp_path, given):
    svc = CoresetTreeServiceLG(
        optimized_for="training", chunk_size=100, data_params={"target": {"name": "y"}}, working_directory=str(tmp_path)
    )
    svc.build_from_df(given)
    with pytest.raises(ValueError, match="save_orig"):
        svc.get_coreset(as_orig=True)


# ------------------------------------------------------------------ reads after an accepted build


@pytest.mark.parametrize(
    "frame",
    [
        pd.DataFrame({"f": [0.5], "fna": [np.nan]}),
        pd.DataFrame({"f": [0.5, 1.0, 0.5], "fna": pd.array([pd.NA] * 3, dtype="Float64")}),
    ],
    ids=["nan", "Float64 NA"],
)
def test_analytics_reads_a_column_missing_in_every_row(tmp_path, frame):
    svc = CoresetTreeServiceAnalytics(optimized_for="training", working_directory=str(tmp_path))
    svc.build_from_df(frame)
    c = svc.get_coreset()
    X = np.asarray(c["X"], dtype=float)
    assert X.shape[1] == 2 and np.isnan(X[:, 1]).all()
    np.testing.assert_array_equal(np.sort(X[:, 0]), np.unique(frame["f"].to_numpy(dtype=float)))
    assert c["w"].sum() == len(frame)
    assert len(svc.get_estimator(method=1)) <= len(c["w"])


def test_svd_fits_a_column_of_flags_among_missing_cells(tmp_path):
    path = tmp_path / "flags.csv"
    path.write_text("flag\n" + 'True\n""\nFalse\nTrue\n' * 50)
    svc = CoresetTreeServiceSVD(optimized_for="training", working_directory=str(tmp_path / "wd"))
    svc.build_from_file(str(path))
    model = svc.fit()
    assert model.model.shape == (1, 1) and np.isfinite(model.model).all()


# ------------------------------------------------------------------ every row removed


@pytest.mark.parametrize("n", [3000, 2500, 700], ids=["full leaves", "leaves and buffer", "buffer"])
def test_every_row_removed_is_one_answer(tmp_path, n):
    X, _, score = table(n, 3)
    svc = CoresetTreeServiceLR(optimized_for="training", chunk_size=1000, working_directory=str(tmp_path))
    svc.build(X, score)
    svc.remove_samples(np.arange(n))
    for read in (svc.get_coreset, svc.fit):
        with pytest.raises(ValueError, match="every row was removed"):
            read()
