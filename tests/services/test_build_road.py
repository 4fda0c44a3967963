"""The build roads of the service base: every source down one road to the build step, the chunk-by rule.

The stand-in service (`service_stand_in`) builds by drawing the stream into a list; its coreset is every row built
so far, weighted one.
"""

import gc
import sys
import types
from contextlib import contextmanager, nullcontext

import numpy as np
import pandas as pd
import pytest
from service_stand_in import Svc, SvcU, ds, frames, make

import veltrane.services._sources as sources
from veltrane.data import Dataset
from veltrane.services._build_road import BuildRoad, run_build
from veltrane.services._service_root import CoresetServiceBase

pytestmark = pytest.mark.usefixtures("isolated_config")


@pytest.mark.parametrize("copy", [False, True])
def test_build_hands_a_lazy_preprocessed_stream(copy):
    svc = make()
    first, second = ds(), ds(start=100)
    assert svc._build([first, second], copy=copy, chunk_by="caller", seq=None) is svc
    assert svc.build_params == {"chunk_by": None, "seq": None}
    assert len(svc.built) == 2 and all(isinstance(d, Dataset) for d in svc.built)
    assert (svc.built[0].X is first[1]) is (not copy)
    np.testing.assert_array_equal(svc.built[1].X, second[1])
    assert svc.data_manager.features_cols == ["f0", "f1"]
    np.testing.assert_array_equal(np.concatenate([d.ind for d in svc.built]), np.arange(8))


def test_stream_lets_each_dataset_go_once_handed_on():
    """A build that streams chunks holds the chunk in hand, never the first one of the stream."""
    import weakref

    alive = []

    class Drain(Svc):
        def _build_internal(self, datasets, **build_params):
            for _ in datasets:
                gc.collect()
                alive.append([r() is not None for r in refs[:-1]])

    refs = []

    def chunks():
        for k in range(4):
            X = np.arange(8.0).reshape(4, 2) + 10 * k
            refs.append(weakref.ref(X))
            yield None, X, X[:, 0]

    make(Drain)._build(chunks())
    assert alive == [[], [False], [False, False], [False, False, False]]


class _NotingRoad(BuildRoad):
    """Notes the steps of the builds of its service, in the order they run."""

    @contextmanager
    def scope(self, params):
        self.service.events.append("scope")
        try:
            yield
        except BaseException:
            self.service.events.append("undone")
            raise
        self.service.events.append("kept")

    def preprocess(self, datasets, frames=False, **kwargs):
        self.service.events.append(("preprocess", frames, kwargs["chunk_by"]))
        return super().preprocess(datasets, frames=frames, **kwargs)


class _Noting(SvcU):
    """Notes the steps of its builds, in the order they run."""

    events = []
    _road_cls = _NotingRoad

    def _build_internal(self, datasets, **build_params):
        self.events.append("build")
        super()._build_internal(datasets, **build_params)
        if build_params.get("fail"):
            raise RuntimeError("the build step failed")


class _NotedSource(sources.FrameSource):
    @contextmanager
    def opened(self, road, params):
        road.service.events.append("open")
        try:
            with super().opened(road, params) as rows:
                yield rows
        finally:
            road.service.events.append("close")


@pytest.mark.parametrize("fail", [False, True])
def test_the_road_takes_its_steps_in_order(monkeypatch, fail):
    """The keywords are checked, the scope entered, the source opened, the rows pre-processed under the resolved
    chunk-by rule and built; the source is let go before the scope keeps the build or undoes it."""
    monkeypatch.setattr(_Noting, "events", [])
    svc = make(_Noting, chunk_by="a")
    with pytest.raises(RuntimeError, match="failed") if fail else nullcontext():
        run_build(svc, _NotedSource(frames()), partial=False, **({"fail": True} if fail else {}))
    assert svc.events == ["scope", "open", ("preprocess", True, "a"), "build", "close", "undone" if fail else "kept"]
    with pytest.raises(TypeError):
        run_build(svc, _NotedSource(frames()), n_jobs="two")  # refused before the scope is entered
    assert svc.events[-1] == ("undone" if fail else "kept")


def test_empty_stream_is_a_value_error():
    with pytest.raises(ValueError, match="no data to build from"):
        make()._build([])


@pytest.mark.parametrize(
    "step, rows, names",
    [
        (False, lambda X, y: [Dataset(None, X, y)], ["f0", "f1"]),
        (True, lambda X, y: [(pd.DataFrame(X, columns=["a", "b"]), pd.Series(y))], ["a", "b"]),
    ],
)
def test_both_pre_processing_steps_give_processed_datasets(step, rows, names):
    svc = make()
    X, y = np.arange(6.0).reshape(3, 2), np.array([1.0, 2.0, 3.0])
    (got,) = BuildRoad(svc).preprocess(rows(X, y), frames=step)
    assert isinstance(got, Dataset) and svc.data_manager.features_cols == names
    np.testing.assert_array_equal(got.ind, np.arange(3))
    np.testing.assert_array_equal(np.asarray(got.X, dtype=float), X)
    np.testing.assert_array_equal(got.y, y)


def seq_svc(chunk_by=None, seq_column=None):
    return make(chunk_by=chunk_by, data_params={"seq_column": seq_column} if seq_column else None)


def test_every_build_sequences_count_on():
    svc = seq_svc(chunk_by="every_build")
    dpi = svc.data_manager.data_params_internal
    with pytest.warns(UserWarning, match="Defaulting to 'sequence' = 1"):
        assert svc._make_chunk_by_params(None) == "every_build"
    got = [dpi.seq_every_build]
    for new in (None, 7, 0, None):
        svc._make_chunk_by_params(new)
        got.append(dpi.seq_every_build)
    assert got == [1, 2, 7, 8, 9]
    dpi.seq_every_build = "x"
    with pytest.raises(TypeError, match="Expected integer"):
        svc._make_chunk_by_params(None)


@pytest.mark.parametrize("copy", [False, True])
def test_each_road_reads_the_sequence_value_it_is_given(copy):
    """The array road takes the build's sequence value from "sequence", the frame road from "seq"; each hands it on."""
    arrays = seq_svc(chunk_by="every_build")
    arrays._build(ds(), copy=copy, sequence=3)
    assert arrays.data_manager.data_params_internal.seq_every_build == 3
    assert arrays.build_params == {"sequence": 3, "chunk_by": "every_build"}
    frames_svc = seq_svc(chunk_by="every_build")
    frames_svc._build_from_df(frames(), [pd.Series(np.zeros(3))] * 2, copy=copy, seq=5)
    assert frames_svc.data_manager.data_params_internal.seq_every_build == 5
    assert frames_svc.build_params == {"seq": 5, "chunk_by": "every_build"}


def test_every_build_with_a_datetime_format():
    svc = seq_svc(seq_column={"name": "t", "chunk_by": "every_build", "datetime_format": "%Y-%m-%d"})
    assert svc._make_chunk_by_params("2024-01-31") == "every_build"
    assert svc.data_manager.data_params_internal.seq_every_build == "2024-01-31"
    with pytest.raises(ValueError, match="a 'seq' must be passed for every build call"):
        svc._make_chunk_by_params(None)
    with pytest.raises(ValueError, match=r"Expected format: %Y-%m-%d, value passed: 31-01-2024$"):
        svc._make_chunk_by_params("31-01-2024")
    assert svc.data_manager.data_params_internal.seq_every_build == "2024-01-31"


@pytest.mark.parametrize(
    "chunk_by, seq_chunk_by, expected",
    [
        (None, True, "seq_column"),
        (None, 1, None),
        ("col", None, "col"),
        (["a", "b"], None, ["a", "b"]),
        ("col", True, ValueError),
    ],
)
def test_chunk_by_rule(chunk_by, seq_chunk_by, expected):
    svc = seq_svc(chunk_by=chunk_by, seq_column={"name": "t", "chunk_by": seq_chunk_by})
    if expected is ValueError:
        with pytest.raises(ValueError, match="Both `chunk_by` and `seq_column.chunk_by` are defined"):
            svc._make_chunk_by_params(None)
    else:
        assert svc._make_chunk_by_params(None) == expected


def test_build_from_frames_with_target_series():
    svc = make()
    fs = frames()
    ts = [pd.Series(f["a"] * 2, name="y") for f in fs]
    svc._build_from_df(fs, ts, seq=None, chunk_by="caller")
    assert svc.build_params == {"seq": None, "chunk_by": None}
    np.testing.assert_array_equal(np.concatenate([d.y for d in svc.built]), np.arange(6) * 2.0)
    assert svc.data_manager.features_cols == ["a", "b"]


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_build_from_files(tmp_path, fmt):
    fs = frames()
    for i, f in enumerate(fs):
        getattr(f, "to_" + fmt)(tmp_path / f"x{i}.{fmt}", index=False)
        getattr(pd.DataFrame({"y": f["a"] + 1}), "to_" + fmt)(tmp_path / f"y{i}.{fmt}", index=False)
    reader = pd.read_csv if fmt == "csv" else pd.read_parquet
    svc = make()
    svc._build_from_file(
        [str(tmp_path / f"x{i}.{fmt}") for i in range(2)],
        [str(tmp_path / f"y{i}.{fmt}") for i in range(2)],
        reader_f=reader,
    )
    np.testing.assert_array_equal(np.concatenate([d.y for d in svc.built]), np.arange(6) + 1.0)


def test_build_from_tensor_detaches_and_keeps_column_labels():
    import torch

    t = torch.arange(6, dtype=torch.float32).reshape(3, 2).requires_grad_()
    svc = make(SvcU)
    svc._build_from_tensor(t)
    assert "partial" not in svc.build_params
    assert svc.data_manager.features_cols == [0, 1]
    np.testing.assert_array_equal(svc.built[0].X, [[0, 1], [2, 3], [4, 5]])
    svc._partial_build_from_tensor(t)
    assert svc.build_params["partial"] is True
    with pytest.raises(TypeError, match="multiple values for keyword argument 'partial'"):
        svc._partial_build_from_tensor(t, partial=False)


@pytest.mark.parametrize(
    "name, first_line",
    [
        (
            "_convert_build_params",
            "Convert parameters into a tuple([indices, X, y]) or iterator of tuple([indices, X, y]).",
        ),
        ("_build_from_databricks", "Create a coreset tree from a Databricks SQL query."),
        ("_build_from_tensorflow_dataset", "Process tf.data.Dataset"),
        ("_partial_build_from_tensorflow_dataset", "Process new samples based on the tf.data.Dataset"),
        ("_build_from_tensor", "Process torch.Tensor dataset."),
        ("_partial_build_from_tensor", "Process new samples based the torch.Tensor dataset."),
    ],
)
def test_documentation_strings_start_with_their_text(name, first_line):
    assert getattr(CoresetServiceBase, name).__doc__.split("\n")[0] == first_line


def test_build_from_tensorflow_dataset_through_as_dataframe(monkeypatch):
    # tensorflow-datasets is not installed here: a stand-in module offers `as_dataframe`.
    fake = types.ModuleType("tensorflow_datasets")
    fake.as_dataframe = lambda ds, info: pd.DataFrame({"a": ds, "b": [info] * len(ds)})
    monkeypatch.setitem(sys.modules, "tensorflow_datasets", fake)
    svc = make(SvcU)
    svc._build_from_tensorflow_dataset(([1.0, 2.0], 5.0))
    assert svc.build_params["partial"] is False
    np.testing.assert_array_equal(svc.built[0].X, [[1.0, 5.0], [2.0, 5.0]])
    svc._partial_build_from_tensorflow_dataset(([3.0], 5.0))
    assert svc.build_params["partial"] is True


class FakeQueries:
    """Yields one single-row frame per chunk; ``"q<n>"`` returns n chunks numbered from 10 * n."""

    calls = []

    def __init__(self, connection):
        self.connection = connection

    def get_data(self, query, chunk_size=None):
        FakeQueries.calls.append((query, chunk_size))
        n = int(query[1:])
        for i in range(n):
            yield pd.DataFrame({"a": [10.0 * n + i], "b": [1.0]})


class FakeConnection:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.fixture
def databricks(monkeypatch):
    FakeQueries.calls = []
    monkeypatch.setattr(sources.databricks, "DatabricksQueryManager", FakeQueries)
    monkeypatch.setattr(sources.databricks, "DatabricksConnection", FakeConnection)
    return FakeQueries.calls


def rows(svc):
    return [float(v) for d in svc.built for v in d.X[:, 0]]


def test_queries_stream_in_order(databricks):
    svc = make(SvcU)
    svc._build_from_databricks(["q2", "q1"], catalog="c", chunk_size=5)
    assert rows(svc) == [20.0, 21.0, 10.0]
    assert databricks == [("q2", 5), ("q1", 5)] and svc.build_params["chunk_size"] == 5


def test_local_copy_is_reused_only_for_the_same_complete_queries(databricks, tmp_path):
    copy_dir = tmp_path / "copy"
    first = make()
    first._build_from_databricks("q3", "q3", local_copy_dir=copy_dir)
    assert len(databricks) == 2 and len(list(copy_dir.glob("*.parquet"))) == 6
    again = make()
    again._build_from_databricks("q3", "q3", local_copy_dir=copy_dir, seq=None)
    assert len(databricks) == 2  # no query ran
    assert rows(again) == rows(first) == [30.0, 31.0, 32.0]
    assert "seq" in again.build_params  # the build keywords reach the file road
    with pytest.raises(ValueError, match="holds the chunks of other queries"):
        make()._build_from_databricks("q2", "q2", local_copy_dir=copy_dir)


class FailingU(SvcU):
    def _build_internal(self, datasets, **build_params):
        next(iter(datasets))
        raise RuntimeError("the build step failed")


@pytest.mark.parametrize("cls", [SvcU, FailingU])
def test_a_download_is_recorded_only_when_its_build_ends(databricks, tmp_path, cls):
    copy_dir = tmp_path / "copy"
    with pytest.raises(RuntimeError, match="the build step failed") if cls is FailingU else nullcontext():
        make(cls)._build_from_databricks("q2", local_copy_dir=copy_dir)
    assert (copy_dir / sources.DATABRICKS_MANIFEST).is_file() is (cls is SvcU)


@pytest.mark.parametrize("cls", [SvcU, FailingU])
def test_the_readers_of_files_are_let_go_when_the_build_ends(monkeypatch, tmp_path, cls):
    events = []
    monkeypatch.setattr(sources.data_helpers, "release_reader_memory", lambda: events.append("released"))

    class Noted(cls):
        def _build_internal(self, datasets, **build_params):
            try:
                super()._build_internal(datasets, **build_params)
            finally:
                events.append("built")

    (tmp_path / "x.csv").write_text("a,b\n1.0,2.0\n")
    with pytest.raises(RuntimeError, match="the build step failed") if cls is FailingU else nullcontext():
        make(Noted)._build_from_file(str(tmp_path / "x.csv"))
    assert "released" in events[events.index("built") :]


def test_chunks_without_a_manifest_are_queried_again(databricks, tmp_path):
    copy_dir = tmp_path / "copy"
    make(SvcU)._build_from_databricks("q2", local_copy_dir=copy_dir)
    (copy_dir / "databricks_chunks.json").unlink()  # as after a build that stopped half way
    svc = make(SvcU)
    svc._build_from_databricks("q2", local_copy_dir=copy_dir)
    assert len(databricks) == 2 and rows(svc) == [20.0, 21.0]


@pytest.mark.parametrize("targets, sort_by_name", [(None, False), (["t.csv"], True)])
def test_build_from_file_reads_targets_in_name_order(monkeypatch, tmp_path, targets, sort_by_name):
    monkeypatch.chdir(tmp_path)
    for name in ("x.csv", "t.csv"):
        (tmp_path / name).write_text("a\n1.0\n")
    svc = make(SvcU)
    calls = []

    def read_file(path, **kwargs):
        calls.append((path, kwargs["sort_by_name"], kwargs["local_copy_dir"]))
        return [pd.DataFrame({"a": [1.0, 2.0]})]

    monkeypatch.setattr(svc.data_manager, "read_file", read_file)
    svc._build_from_file("x.csv", targets, local_copy_dir="copies")
    assert calls == [("x.csv", sort_by_name, "copies")] + ([(targets, True, "copies")] if targets else [])
    with pytest.raises(TypeError, match="multiple values for keyword argument 'target_datasets'"):
        svc._build_from_file("x.csv", target_datasets=None)
