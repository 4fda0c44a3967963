"""A build from one large frame: read a chunk's rows at a time, it builds the tree that the same rows in chunk-sized
frames build, and holds no more memory, at its peak or after, than that build."""

import gc
import json
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG


def table(n, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a", "b", "c"])
    df["kind"] = rng.choice(["u", "v", "w", "x"], n)
    y = pd.Series((df["a"] + (df["kind"] == "u") + rng.normal(size=n) > 0.5).astype(int), name="y")
    return df, y


def coreset_of(tmp_path, frames, targets, chunk_size, n_jobs=1):
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=chunk_size,
        working_directory=tmp_path,
        data_tuning_params={"coreset_size": [40]},
    )
    svc.random_state = 3
    svc.build_from_df(frames, targets, n_jobs=n_jobs)
    tree = svc.trees[0]
    return svc.get_coreset(), len(tree.levels[0]) if tree.levels else 0


@pytest.mark.parametrize("chunk_size, n_jobs", [(100, 1), (64, 2), (250, 1)])
def test_one_frame_builds_the_tree_of_the_same_rows_in_chunk_sized_frames(tmp_path, chunk_size, n_jobs):
    df, y = table(250)
    whole, leaves = coreset_of(tmp_path / "one", df, y, chunk_size, n_jobs)
    pieces = range(0, len(df), chunk_size)
    parts, part_leaves = coreset_of(
        tmp_path / "parts",
        [df.iloc[i : i + chunk_size] for i in pieces],
        [y.iloc[i : i + chunk_size] for i in pieces],
        chunk_size,
        n_jobs,
    )
    assert leaves == part_leaves == len(df) // chunk_size
    np.testing.assert_array_equal(whole["ind"], parts["ind"])
    np.testing.assert_array_equal(whole["w"], parts["w"])
    np.testing.assert_array_equal(np.asarray(whole["X"], dtype=object), np.asarray(parts["X"], dtype=object))


@pytest.mark.parametrize(
    "cls_name, kind",
    [
        ("LG", "classification"),
        ("LR", "regression"),
        ("KMeans", "clusters"),
        ("SVD", "matrix"),
        ("DTC", "classification"),
        ("DTR", "regression"),
    ],
)
@pytest.mark.parametrize("n_jobs", [1, 2])
def test_a_frame_read_column_by_column_builds_the_tree_of_its_rows_in_row_order(tmp_path, cls_name, kind, n_jobs):
    # the chunks of a frame are views of its columns (one column after another, a whole column apart): the leaves
    # score them and the tree keeps and stores their rows as it does rows of a matrix in row order
    import importlib

    from .conftest import family_data

    module = {"LG": "lg", "LR": "lr", "KMeans": "kmeans", "SVD": "svd", "DTC": "dtc", "DTR": "dtr"}[cls_name]
    cls = getattr(importlib.import_module("veltrane.services.coreset_tree." + module), "CoresetTreeService" + cls_name)
    X, y = family_data(kind, n=700, seed=4)
    supervised = kind in ("classification", "regression")
    df = pd.DataFrame(X, columns=[f"f{j}" for j in range(X.shape[1])])
    if supervised:
        df["y"] = y
    assert not df[list(df.columns[: X.shape[1]])].to_numpy().flags.c_contiguous

    def build(source, where):
        svc = cls(
            optimized_for="training",
            chunk_size=100,
            working_directory=tmp_path / where,
            data_tuning_params={"coreset_size": [30]},
            **({"data_params": {"target": "y"}} if supervised and source == "frame" else {}),
        )
        svc.random_state = 5
        if source == "frame":
            svc.build_from_df(df, n_jobs=n_jobs)
        else:
            svc.build(np.ascontiguousarray(X), y if supervised else None, n_jobs=n_jobs)
        return svc

    frame, rows = build("frame", "frame"), build("rows", "rows")
    for level in (0, 1):
        a, b = frame.get_coreset(level=level), rows.get_coreset(level=level)
        np.testing.assert_array_equal(a["ind"], b["ind"])
        if cls_name == "DTC":  # its pilot's product of the rows and coefficients sums a column-ordered matrix in
            # another order (a last-bit difference of a few rows' scores)
            np.testing.assert_allclose(a["w"], b["w"], rtol=1e-12)
        else:
            np.testing.assert_array_equal(a["w"], b["w"])
        np.testing.assert_array_equal(np.asarray(a["X"], dtype=float), np.asarray(b["X"], dtype=float))
        np.testing.assert_array_equal(np.asarray(a["X"], dtype=float), X[np.asarray(a["ind"], dtype=np.int64)])
    stored = frame.data_manager.get_by_index(np.arange(len(X)))
    assert len(stored.ind)
    np.testing.assert_array_equal(np.asarray(stored.X, dtype=float), X[np.asarray(stored.ind, dtype=np.int64)])


def test_every_frame_stays_one_leaf_when_chunks_follow_the_frames(tmp_path):
    df, y = table(250)
    _, leaves = coreset_of(tmp_path, [df, df.iloc[:120]], [y, y.iloc[:120]], 0)
    assert leaves == 2


_CHILD = textwrap.dedent("""
    import gc, json, sys, tempfile
    import numpy as np, pandas as pd
    from threadpoolctl import threadpool_limits
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    rows, chunk, split = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "split"

    def status(field):
        with open("/proc/self/status") as fh:
            return next(int(line.split()[1]) * 1024 for line in fh if line.startswith(field + ":"))

    def table(n, seed):
        rng = np.random.default_rng(seed)
        df = pd.DataFrame(rng.normal(size=(n, 8)), columns=[f"x{i}" for i in range(8)])
        df["kind"] = np.char.add("k", rng.integers(0, 20, n).astype(str)).astype(object)
        df["y"] = (df["x0"] + rng.normal(size=n) > 0).astype(np.int64)
        return df

    def build(df, wd):
        svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=chunk, working_directory=wd,
                                   data_params={"target": {"name": "y"}}, n_instances=rows)
        svc.random_state = 0
        svc.build_from_df(df, n_jobs=1)
        svc.fit()
        return svc

    with tempfile.TemporaryDirectory() as wd, threadpool_limits(1):
        build(table(2 * chunk, 1), wd)  # libraries loaded before the baseline
        df = table(rows, 2)
        data = [df.iloc[i:i + chunk] for i in range(0, rows, chunk)] if split else df
        gc.collect()
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")  # the peak counts from here
        base = status("VmRSS")
        svc = build(data, wd)
        gc.collect()
        print(json.dumps({"peak": status("VmHWM") - base, "kept": status("VmRSS") - base}))
""")


def _child(*args):
    out = subprocess.run(
        [sys.executable, "-c", _CHILD, *map(str, args)], capture_output=True, text=True, timeout=120, check=True
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the process's memory from /proc")
def test_one_large_frame_holds_no_more_memory_than_the_same_rows_in_chunks():
    rows, chunk = 400_000, 40_000
    one, split = _child(rows, chunk, "one"), _child(rows, chunk, "split")
    mb = 2**20
    # an encoded copy of the whole frame (400,000 rows of boxed cells: some 110 MB) would show at the peak
    assert one["peak"] <= 1.25 * split["peak"] + 16 * mb, (one, split)
    assert one["kept"] <= 1.25 * split["kept"] + 16 * mb, (one, split)


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_a_build_hands_free_memory_back_once_every_dataset_it_read_is_gone(tmp_path, monkeypatch, n_jobs):
    # the free memory given back at the build's end would miss the last dataset's arrays if the build still held them
    import weakref

    from veltrane.services.coreset_tree import _building as _base

    rng = np.random.default_rng(1)
    refs = []

    def features():
        for _ in range(3):
            X = rng.normal(size=(500, 3))
            refs.append(weakref.ref(X))
            yield X

    alive = []
    monkeypatch.setattr(_base, "release_free_memory", lambda: alive.append([r() is not None for r in refs]))
    svc = CoresetTreeServiceLG(
        optimized_for="training", chunk_size=500, working_directory=tmp_path, data_tuning_params={"coreset_size": [40]}
    )
    svc.build(features(), [rng.integers(0, 2, size=500) for _ in range(3)], n_jobs=n_jobs)
    assert len(refs) == 3
    assert alive == [[False, False, False]]


@pytest.mark.parametrize("partial", [False, True])
def test_a_build_hands_free_memory_back_once_and_after_merging_the_head(tmp_path, monkeypatch, partial):
    # the head's merge takes its arrays from the memory the chunks left free: handed back before it, the merge faulted
    # in fresh pages for them; a partial build merges no head, and its tree hands the chunks' memory back itself
    from veltrane.core.tree import _tree as tree_module
    from veltrane.core.tree._reads import TreeReads
    from veltrane.services.coreset_tree import _building as _base

    events = []
    merge = TreeReads.merge_head
    monkeypatch.setattr(TreeReads, "merge_head", lambda self: (events.append("merge"), merge(self))[1])
    monkeypatch.setattr(tree_module, "release_free_memory", lambda: events.append("release by the tree"))
    monkeypatch.setattr(_base, "release_free_memory", lambda: events.append("release"))
    df, y = table(1_500, seed=2)
    svc = CoresetTreeServiceLG(
        optimized_for="training", chunk_size=300, working_directory=tmp_path, data_tuning_params={"coreset_size": [40]}
    )
    if partial:
        svc.partial_build_from_df(df, y)
    else:
        svc.build_from_df(df, y)
    assert events == (["release by the tree"] if partial else ["merge", "release"])


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_partial_builds_let_their_rows_go_without_the_cyclic_collector(tmp_path, n_jobs):
    # a collector run on the call path costs what the tree holds (every object of the tree is visited), and a call
    # whose chunks lingered in reference cycles would keep its rows until one ran
    import weakref

    rng = np.random.default_rng(4)
    svc = CoresetTreeServiceLG(
        optimized_for="training", chunk_size=300, working_directory=tmp_path, data_tuning_params={"coreset_size": [40]}
    )
    svc.random_state = 0
    runs, refs = [], []
    callback = lambda phase, info: runs.append(info["generation"]) if phase == "start" else None  # noqa: E731
    gc.collect()
    gc.disable()
    gc.callbacks.append(callback)
    try:
        for _ in range(8):  # 8 x 200 rows: calls that cut no leaf, one leaf and two
            X = rng.normal(size=(200, 4))
            refs.append(weakref.ref(X))
            svc.partial_build(X, (X[:, 0] > 0).astype(np.int64), n_jobs=n_jobs)
            del X
        svc.get_coreset()
        alive = [r() is not None for r in refs]
    finally:
        gc.callbacks.remove(callback)
        gc.enable()
    assert runs == []
    assert alive == [False] * 8
