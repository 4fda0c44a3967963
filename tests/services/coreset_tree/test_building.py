"""The build entry points of a tree service. Every source it builds from (arrays, frames, files, tensors, queries)
reaches the trees through the road of the service base for that source: a build starts the trees anew, a partial build
adds to them, and a rule that cuts leaves by size alone ("every_build" included) reads frames and files in pieces of a
chunk."""

import numpy as np
import pandas as pd
import pytest

from veltrane.services._service_root import CoresetServiceBase
from veltrane.services.coreset_tree import _building
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR

N, D = 300, 3


def rows(seed=0, n=N):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, D))
    return X, X @ np.arange(1.0, D + 1) + 0.1 * rng.normal(size=n)


def service(tmp_path, **kw):
    params = dict(
        optimized_for="training",
        chunk_size=100,
        working_directory=str(tmp_path),
        data_tuning_params={"coreset_size": [40]},
        data_params={"target": {"name": "y"}},
    )
    params.update(kw)
    svc = CoresetTreeServiceLR(**params)
    svc.random_state = 0
    return svc


def frame(X, y):
    df = pd.DataFrame(X, columns=[f"f{i}" for i in range(D)])
    df["y"] = y
    return df


def _arrays(svc, partial, X, y, tmp_path):
    return (svc.partial_build if partial else svc.build)(X, y)


def _frames(svc, partial, X, y, tmp_path):
    return (svc.partial_build_from_df if partial else svc.build_from_df)(frame(X, y))


def _files(svc, partial, X, y, tmp_path):
    path = tmp_path / f"rows_{int(X[0, 0] * 1e6)}.csv"
    frame(X, y).to_csv(path, index=False)
    return (svc.partial_build_from_file if partial else svc.build_from_file)(str(path))


def _tensors(svc, partial, X, y, tmp_path):
    torch = pytest.importorskip("torch")
    tensor = torch.tensor(np.column_stack([X, y]))
    return (svc.partial_build_from_tensor if partial else svc.build_from_tensor)(tensor)


ROADS = {"arrays": _arrays, "frames": _frames, "files": _files, "tensors": _tensors}


def held(svc):
    return svc.get_coreset(level=0)["n_represents"]


@pytest.mark.parametrize("road", sorted(ROADS))
def test_a_partial_build_adds_to_the_tree_and_a_build_starts_it_anew(tmp_path, road):
    build = ROADS[road]
    kw = {"data_params": {"target": {"name": D}}} if road == "tensors" else {}
    svc = service(tmp_path, **kw)
    X, y = rows()
    assert build(svc, False, X[:200], y[:200], tmp_path) is svc
    assert build(svc, True, X[200:], y[200:], tmp_path) is svc
    assert held(svc) == N
    build(svc, False, X[:100], y[:100], tmp_path)
    assert held(svc) == 100


def _csv(tmp_path, X, y):
    frame(X, y).to_csv(tmp_path / "rows.csv", index=False)
    return str(tmp_path / "rows.csv")


def _tensor(X, y):
    torch = pytest.importorskip("torch")
    return torch.tensor(np.column_stack([X, y]))


# Each public build, the road of the service base it runs and the build keywords that road is handed.
PUBLIC_BUILDS = {
    "build": (lambda s, X, y, p: s.build(X, y, seq=3), "_build", {"partial": False, "sequence": 3}),
    "partial_build": (lambda s, X, y, p: s.partial_build(X, y, seq=3), "_build", {"partial": True, "sequence": 3}),
    "build_from_df": (
        lambda s, X, y, p: s.build_from_df(frame(X, y), seq=3),
        "_build_from_df",
        {"partial": False, "seq": 3},
    ),
    "partial_build_from_df": (
        lambda s, X, y, p: s.partial_build_from_df(frame(X, y), seq=3),
        "_build_from_df",
        {"partial": True, "seq": 3},
    ),
    "build_from_file": (
        lambda s, X, y, p: s.build_from_file(_csv(p, X, y), seq=3),
        "_build_from_file",
        {"partial": False, "seq": 3},
    ),
    "partial_build_from_file": (
        lambda s, X, y, p: s.partial_build_from_file(_csv(p, X, y), seq=3),
        "_build_from_file",
        {"partial": True, "seq": 3},
    ),
    "build_from_tensor": (
        lambda s, X, y, p: s.build_from_tensor(_tensor(X, y)),
        "_build_from_tensor",
        {"partial": False},
    ),
    "partial_build_from_tensor": (
        lambda s, X, y, p: s.partial_build_from_tensor(_tensor(X, y)),
        "_partial_build_from_tensor",
        {},
    ),
    "build_from_databricks": (
        lambda s, X, y, p: s.build_from_databricks("select 1", chunk_size=7),
        "_build_from_databricks",
        {"partial": False, "chunk_size": 7},
    ),
    "partial_build_from_databricks": (
        lambda s, X, y, p: s.partial_build_from_databricks("select 1", chunk_size=7),
        "_build_from_databricks",
        {"partial": True, "chunk_size": 7},
    ),
}


@pytest.mark.parametrize("name", sorted(PUBLIC_BUILDS))
def test_every_public_build_runs_the_road_of_the_service_base(tmp_path, monkeypatch, name):
    """A service that extends the road of a source changes what the public builds from that source do."""
    call, road, handed = PUBLIC_BUILDS[name]
    road_of_base = getattr(CoresetServiceBase, road)
    seen = []

    def extended(self, *args, **kwargs):
        seen.append({k: kwargs.get(k) for k in handed})
        if "databricks" in name:  # no warehouse here: the call is what counts
            return self
        return road_of_base(self, *args, **kwargs)

    monkeypatch.setattr(CoresetTreeServiceLR, road, extended, raising=False)
    svc = service(tmp_path, **({"data_params": {"target": {"name": D}}} if "tensor" in name else {}))
    X, y = rows()
    assert call(svc, X, y, tmp_path) is svc
    assert seen == [handed]
    if "databricks" not in name:
        assert held(svc) == N


@pytest.mark.parametrize("road", ["arrays", "frames", "files"])
def test_a_build_that_fails_leaves_the_service_as_it_was(tmp_path, road):
    svc = service(tmp_path)
    X, y = rows()
    ROADS[road](svc, False, X, y, tmp_path)
    before = svc.get_coreset(level=0)
    with pytest.raises(ValueError):  # rows of another width than the tree's
        ROADS[road](svc, True, np.column_stack([X[:150], X[:150, :1]]), y[:150], tmp_path)
    after = svc.get_coreset(level=0)
    assert after["n_represents"] == N
    np.testing.assert_array_equal(after["ind"], before["ind"])


@pytest.mark.parametrize("road", ["arrays", "frames"])
def test_text_among_numbers_is_refused_by_name_on_every_road(tmp_path, road):
    # (a file whose column holds a text is read as a column of texts)
    svc = service(tmp_path)
    X, y = rows()
    ROADS[road](svc, False, X, y, tmp_path)
    bad = X[:50].astype(object)
    bad[10, 1] = "text"
    with pytest.raises(ValueError, match="Column 'f1' holds numbers and the value 'text'"):
        ROADS[road](svc, True, bad, y[:50], tmp_path)
    assert held(svc) == N


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("reader_kwargs", [("sep", ",")], "dict"),
        ("local_copy_dir", 3, "str"),
    ],
)
def test_file_settings_are_checked_before_anything_is_read(tmp_path, name, value, expected):
    svc = service(tmp_path)
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type \\(expected {expected}"):
        svc.build_from_file(str(tmp_path / "missing.csv"), **{name: value})


@pytest.mark.parametrize("name", ["catalog", "schema", "http_path"])
def test_databricks_settings_must_be_text(tmp_path, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type \\(expected str, got int\\)"):
        service(tmp_path).build_from_databricks("select 1", **{name: 1})


@pytest.mark.parametrize("chunk_by", [None, "every_build"])
def test_leaves_cut_by_size_read_frames_and_files_a_chunk_at_a_time(tmp_path, monkeypatch, chunk_by):
    svc = service(tmp_path, chunk_by=chunk_by)
    assert _building.TreeBuildRoad(svc).file_batch_rows() == 100
    pieces = []
    dm = svc.data_manager
    original = dm.init_and_preprocess

    def recorded(datasets, **kwargs):
        pieces.append(kwargs.get("piece_rows"))
        return original(datasets, **kwargs)

    monkeypatch.setattr(dm, "init_and_preprocess", recorded)
    X, y = rows()
    svc.build_from_df(frame(X, y), seq=1 if chunk_by else None)
    assert pieces == [100]
    by_frame = svc.get_coreset(level=1)
    arrays = service(tmp_path / "arrays", chunk_by=chunk_by)
    arrays.build(X, y, seq=1 if chunk_by else None)
    by_arrays = arrays.get_coreset(level=1)
    assert len(svc.tree.levels[0]) == len(arrays.tree.levels[0]) == 3
    np.testing.assert_array_equal(np.sort(by_frame["ind"]), np.sort(by_arrays["ind"]))


def test_a_rule_by_key_reads_a_file_whole(tmp_path):
    assert _building.TreeBuildRoad(service(tmp_path, chunk_by="f0")).file_batch_rows() is None


def test_the_cells_of_the_first_dataset_are_read_ahead_and_the_stream_keeps_none_it_handed_on(tmp_path):
    svc = service(tmp_path, chunk_size=None)
    X, _ = rows(n=10)
    road = _building.TreeBuildRoad(svc)
    stream = road.read_ahead(iter([_building.Dataset(None, X, None, None, None), None]), _building._dataset_cells)
    assert road.chunk_cells == D
    first = next(stream)
    assert first.X is X and next(stream) is None
    assert road.read_ahead(iter([]), _building._dataset_cells) is not None


def test_every_build_runs_on_a_road_of_its_own_that_the_service_lets_go(tmp_path, monkeypatch):
    """A build's state lives on its own road: a build refused part-way leaves none of it behind for the next."""
    roads = []
    scope = _building.TreeBuildRoad.scope

    def noted(road, params):
        roads.append(road)
        return scope(road, params)

    monkeypatch.setattr(_building.TreeBuildRoad, "scope", noted)
    svc = service(tmp_path, chunk_size=None)
    X, y = rows()
    svc.build(X[:150], y[:150], indices=np.arange(150))
    with pytest.raises(ValueError, match="holds already"):
        svc.partial_build(X[150:], y[150:], indices=np.arange(140, 290))
    svc.partial_build(X[150:], y[150:], indices=np.arange(150, 300))
    assert len({id(road) for road in roads}) == 3 and all(road.service is svc for road in roads)
    assert svc._road is None and "_road" not in vars(svc)
    assert svc.get_coreset(level=0)["n_represents"] == N
