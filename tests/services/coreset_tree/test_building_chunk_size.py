"""The rows of a leaf: the default chunk size follows the build's columns on every road, a large dataset reaches the
leaves in slices at their bounds, and a saved tree keeps the rows per leaf it was built with."""

import hashlib
import json
import pathlib

import numpy as np
import pandas as pd
import pytest

from veltrane.services.coreset_tree import _building as _base
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

N = 700


@pytest.fixture
def small_default(monkeypatch):
    """The default chunk rule at a small scale: about 4,000 cells a leaf, within 100 and 200 rows."""
    monkeypatch.setattr(_base, "CELLS_PER_LEAF", 4_000)
    monkeypatch.setattr(_base, "DEFAULT_CHUNK_SIZE", 100)
    monkeypatch.setattr(_base, "MAX_DEFAULT_CHUNK_SIZE", 200)


def table(n_features, n=N, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, n_features))
    y = (X[:, 0] + rng.normal(size=n) > 0).astype(np.int64)
    return X, y


def service(tmp_path, **kw):
    svc = CoresetTreeServiceLG(
        optimized_for="training", working_directory=tmp_path, data_tuning_params={"coreset_size": [80]}, **kw
    )
    svc.random_state = 5
    return svc


def build(svc, road, X, y, tmp_path, n_jobs=1):
    frame = pd.DataFrame(X, columns=[f"c{j}" for j in range(X.shape[1])]).assign(y=y)
    if road == "arrays":
        svc.build(X, y, n_jobs=n_jobs)
    elif road == "frame":
        svc.build_from_df(frame.drop(columns="y"), frame["y"], n_jobs=n_jobs)
    elif road == "frame with its target":
        svc.build_from_df(frame, n_jobs=n_jobs)
    else:
        path = tmp_path / "rows.csv"
        frame.to_csv(path, index=False)
        svc.build_from_file(str(path), n_jobs=n_jobs)
    return svc


@pytest.mark.parametrize("road", ["arrays", "frame", "frame with its target", "file"])
@pytest.mark.parametrize("n_features, chunk", [(5, 200), (30, 133), (60, 100)])
def test_the_default_chunk_holds_a_number_of_cells_on_every_road(tmp_path, small_default, road, n_features, chunk):
    target = {"data_params": {"target": {"name": "y"}}} if road in ("frame with its target", "file") else {}
    svc = build(service(tmp_path, **target), road, *table(n_features), tmp_path)
    tree = svc.trees[0]
    assert tree.chunk_size == chunk
    assert len(tree.levels[0]) == N // chunk


def test_a_file_is_read_in_pieces_no_larger_than_the_smallest_default_chunk(tmp_path, small_default):
    # leaves of 200 rows gather pieces of 100: a piece's decoded columns are held beside the chunk being gathered
    X, y = table(5)
    path = tmp_path / "rows.parquet"
    pd.DataFrame(X, columns=[f"c{j}" for j in range(5)]).assign(y=y).to_parquet(path)
    svc = service(tmp_path, data_params={"target": {"name": "y"}})
    read_file, pieces = svc.data_manager.read_file, []

    def spied(*args, **kwargs):
        for frame in read_file(*args, **kwargs):
            pieces.append(len(frame[0] if isinstance(frame, tuple) else frame))
            yield frame

    svc.data_manager.read_file = spied
    svc.build_from_file(str(path), reader_f=pd.read_parquet)
    assert sum(pieces) == N and max(pieces) <= 100
    assert svc.trees[0].chunk_size == 200 and len(svc.trees[0].levels[0]) == N // 200


@pytest.mark.parametrize("road", ["arrays", "frame"])
def test_rows_of_text_and_numbers_count_their_boxed_cells(tmp_path, small_default, road):
    """An object matrix's cell holds a reference and a boxed value: 10 numbers and a text column count 44 cells a
    row, a leaf of 90 rows, raised to the least default chunk (10 numbers alone: 400 rows, lowered to the largest)."""
    X, y = table(10)
    kind = np.random.default_rng(1).choice(["u", "v"], len(X))
    if road == "arrays":
        svc = service(tmp_path).build(np.column_stack([X.astype(object), kind]), y)
    else:
        frame = pd.DataFrame(X, columns=[f"c{j}" for j in range(10)]).assign(kind=kind)
        svc = service(tmp_path).build_from_df(frame, pd.Series(y, name="y"))
    assert svc.trees[0].chunk_size == 100
    assert build(service(tmp_path / "numbers"), road, X, y, tmp_path).trees[0].chunk_size == 200


@pytest.mark.parametrize("n_instances, chunk", [(120, 120), (10_000, 133)])
def test_a_smaller_row_count_or_the_users_chunk_size_wins(tmp_path, small_default, n_instances, chunk):
    X, y = table(30)
    assert (
        build(service(tmp_path / "a", n_instances=n_instances), "arrays", X, y, tmp_path).trees[0].chunk_size == chunk
    )
    assert build(service(tmp_path / "b", chunk_size=90), "arrays", X, y, tmp_path).trees[0].chunk_size == 90


def coreset(svc):
    c = svc.get_coreset()
    return np.asarray(c["ind"]), np.asarray(c["w"])


@pytest.mark.parametrize("n_jobs", [1, 3])
@pytest.mark.parametrize("held", [0, 57])  # rows a partial build left in the buffer before
def test_one_array_builds_the_tree_of_the_same_rows_in_chunk_sized_arrays(tmp_path, n_jobs, held):
    X, y = table(4, n=1_000)
    chunk = 100

    def run(path, batches):
        svc = service(path, chunk_size=chunk)
        for i, (lo, hi) in enumerate(batches):
            (svc.partial_build if i else svc.build)(X[lo:hi], y[lo:hi], n_jobs=n_jobs)
        return svc

    first = [(0, held)] if held else []
    whole = run(tmp_path / "whole", first + [(held, len(X))])
    at_bounds = [(lo, min(lo + chunk, len(X))) for lo in range(0, len(X), chunk)]
    pieces = (
        run(tmp_path / "pieces", [(0, at_bounds[0][1])] + at_bounds[1:])
        if not held
        else run(tmp_path / "pieces", first + [(held, chunk)] + at_bounds[1:])
    )
    assert len(whole.trees[0].levels[0]) == len(pieces.trees[0].levels[0]) == len(X) // chunk
    for a, b in zip(coreset(whole), coreset(pieces)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_an_identifier_repeated_in_another_slice_of_one_array_is_refused(tmp_path, n_jobs):
    X, y = table(3, n=500)
    ids = np.arange(500)
    ids[450] = 7  # in the last chunk of 100 rows, naming a row of the first
    with pytest.raises(ValueError, match=r"\b7\b"):
        service(tmp_path, chunk_size=100).build(X, y, indices=ids, n_jobs=n_jobs)


def test_a_loaded_tree_keeps_the_rows_per_leaf_it_was_built_with(tmp_path, small_default, monkeypatch):
    X, y = table(30)
    svc = build(service(tmp_path / "w"), "arrays", X, y, tmp_path)
    svc.save(tmp_path / "saved")
    monkeypatch.setattr(_base, "CELLS_PER_LEAF", 8_000)  # the rule now gives 200 rows for 30 columns
    loaded = CoresetTreeServiceLG.load(tmp_path / "saved", working_directory=tmp_path / "l")
    assert loaded.trees[0].chunk_size == 133
    loaded.partial_build(*table(30, n=300, seed=1))
    assert len(loaded.trees[0].levels[0]) == (N + 300) // 133


def test_a_tree_saved_before_it_kept_its_rows_per_leaf_loads_with_leaves_of_100000(tmp_path):
    """A save without the rows per leaf comes from a service that cut its leaves at 100,000 rows by default."""
    svc = service(tmp_path / "w")
    svc.build(*table(3, n=300))
    folder = pathlib.Path(svc.save(tmp_path / "saved"))
    params, manifest = folder / "service_params.json", folder / "save_manifest.json"
    state = json.loads(params.read_text())
    del state["format_version"]  # saved before saves named their format
    for tree in state["trees"]:
        del tree["chunk_size"]
    params.write_bytes(json.dumps(state).encode())
    files = json.loads(manifest.read_text())
    files["files"]["service_params.json"] = {
        "size": params.stat().st_size,
        "sha256": hashlib.sha256(params.read_bytes()).hexdigest(),
    }
    manifest.write_text(json.dumps(files))
    loaded = CoresetTreeServiceLG.load(folder.parent, working_directory=tmp_path / "l")
    assert loaded.trees[0].chunk_size == 100_000
    np.testing.assert_array_equal(coreset(loaded)[0], coreset(svc)[0])


def no_size(path, **kw):
    """A service that leaves the coreset size to the tree."""
    svc = CoresetTreeServiceLG(optimized_for="training", working_directory=path, **kw)
    svc.random_state = 5
    return svc


@pytest.mark.parametrize("road", ["arrays", "frame", "file"])
def test_chunk_size_0_makes_one_input_one_leaf_of_the_size_a_leaf_of_its_rows_gets(tmp_path, road):
    """``chunk_size=0``: every input is a leaf; one input of 5,000 rows is one leaf, sampled as a service whose leaves
    hold 5,000 rows samples it (a tenth of them here), before and after save and load and in a partial build."""
    X, y = table(3, n=5_000)
    target = {"data_params": {"target": {"name": "y"}}} if road == "file" else {}
    svc = build(no_size(tmp_path / "w", chunk_size=0, **target), road, X, y, tmp_path)
    as_chunk = no_size(tmp_path / "c", chunk_size=5_000).build(X, y)
    assert len(svc.trees[0].levels[0]) == 1
    assert svc.trees[0].coreset_size == as_chunk.trees[0].coreset_size == 500
    assert len(svc.get_coreset()["ind"]) == 500
    svc.save(tmp_path / "saved")
    loaded = CoresetTreeServiceLG.load(tmp_path / "saved", working_directory=tmp_path / "l")
    assert loaded.trees[0].coreset_size == 500
    loaded.partial_build(*table(3, n=2_000, seed=1))
    assert len(loaded.trees[0].levels[0]) == 2 and loaded.trees[0].coreset_size == 500
    assert len(loaded.get_coreset()["ind"]) == 500


def test_chunk_size_0_gives_each_frame_its_own_leaf(tmp_path):
    """Frames of 1,500 rows: a leaf each, of the size of a leaf of 1,500 rows, whichever worker builds them."""
    X, y = table(3, n=4_500)
    frames = [
        pd.DataFrame(X[i : i + 1_500], columns=["a", "b", "c"]).assign(y=y[i : i + 1_500])
        for i in range(0, 4_500, 1_500)
    ]
    svc = no_size(tmp_path, chunk_size=0, data_params={"target": {"name": "y"}}).build_from_df(frames, n_jobs=2)
    assert len(svc.trees[0].levels[0]) == 3
    assert svc.trees[0].coreset_size == 400  # 100 x (3 features + 1) is more than a tenth of 1,500


def test_arrays_of_numbers_are_processed_a_leaf_at_a_time_and_other_rows_whole(tmp_path):
    """The data manager numbers and checks each leaf's slice of a matrix of numbers; from the first dataset of
    other rows (an object matrix) on, datasets reach it whole, and the identifiers run on across all of them."""
    X, y = table(3, n=1_000)
    svc = service(tmp_path, chunk_size=100)
    processed, preprocess = [], svc.data_manager.preprocess_dataset

    def spied(dataset):
        out = preprocess(dataset)
        processed.append((len(out.X), int(out.ind[0])))
        return out

    svc.data_manager.preprocess_dataset = spied
    svc._build(
        iter([(None, X[:250], y[:250]), (None, X[250:500].astype(object), y[250:500]), (None, X[500:], y[500:])])
    )
    assert processed == [(100, 0), (100, 100), (50, 200), (250, 250), (500, 500)]
    assert len(svc.trees[0].levels[0]) == 10
    whole = service(tmp_path / "whole", chunk_size=100).build(X, y)
    np.testing.assert_array_equal(coreset(svc)[0], coreset(whole)[0])
