"""The service base: construction, cache directory, dataset roads, chunk-by rule, fit road and argument checks.

A minimal concrete service stands in for the tree service: its build step draws the stream into a list and its
coreset is every row built so far, weighted one.
"""

import gc
import json
import os
import pathlib
import re
import shutil
import sys
import types
from contextlib import nullcontext

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn.linear_model import LinearRegression, LogisticRegression

import veltrane.services._cache_dirs as cache_dirs
import veltrane.services._service_root as root
import veltrane.services._sources as sources
from veltrane.data import Dataset, TargetField
from veltrane.data.common import ColumnSchema
from veltrane.data.manager import DataManagerBase
from veltrane.services._service_root import (
    DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE as TARGET_ROWS,
    DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE as WEIGHT_ROWS,
    MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE as MISSING_TARGET,
    CoresetServiceBase,
)
from veltrane.services.common import CoresetParams, CoresetParamsLG, PreprocessingParams

pytestmark = pytest.mark.usefixtures("isolated_config")


class Manager(DataManagerBase):
    """In-memory data manager that records what the service asks of it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.closed = 0
        self.fail_close = False

    def _close(self):
        self.closed += 1
        if self.fail_close:
            raise RuntimeError("close failed")


class Svc(CoresetServiceBase):
    _is_supervised = True
    data_manager_cls = Manager
    model_cls = LinearRegression

    def _build_internal(self, datasets, **build_params):
        self.build_params = build_params
        self.built = getattr(self, "built", []) + list(datasets)

    def _get_coreset_internal(self, **params):
        self.coreset_call = params
        X = np.concatenate([d.X for d in self.built])
        y = np.concatenate([d.y for d in self.built]) if self.built[0].y is not None else None
        out = {"X": X, "w": np.ones(len(X))}
        if y is not None:
            out["y"] = y
        return out


class SvcU(Svc):
    _is_supervised = False


class SvcC(Svc):
    _is_classification = True
    model_cls = LogisticRegression


def make(cls=Svc, **kwargs):
    kwargs.setdefault("data_tuning_params", None)
    return cls(**kwargs)


def ds(n=4, d=2, y=True, w=False, start=0):
    X = np.arange(start, start + n * d, dtype=float).reshape(n, d)
    return (None, X, X[:, 0] * 2 + 1 if y else None, np.ones(n) if w else None)


# ---------------------------------------------------------------------------------------------------------------------
# Construction and the cache directory


def test_default_construction(isolated_config):
    _, work = isolated_config
    svc = make()
    cache = svc._cache_dir
    assert cache.parent == work / ".veltrane_cache" and cache.is_dir()
    assert re.fullmatch(r"svc_[0-9a-f]{8}", cache.name)
    assert svc.working_directory == str(work)
    assert list(svc.params) == ["data_tuning_params", "coreset_params", "working_directory"]
    assert svc.params["coreset_params"] is None and svc.coreset_params == CoresetParams()
    assert isinstance(svc.data_manager, Manager) and svc.data_manager.working_directory == cache
    assert (svc.model, svc.service_params, svc.chunk_by, svc.sample_all) == (None, None, None, None)


def test_given_manager_params_and_records(tmp_path):
    dm = Manager()
    svc = make(data_manager=dm, data_params={"target": "t", "save_orig": True}, coreset_params={"algorithm": "x"},
               working_directory=tmp_path / "w", data_tuning_params={"coreset_size": [10]})
    assert svc.data_manager is dm and dm.working_directory == svc._cache_dir
    assert dm.data_params.target == TargetField("t") and dm.schema.save_orig is True
    assert svc.coreset_params == CoresetParams(algorithm="x") == svc.params["coreset_params"]
    assert svc.params["data_tuning_params"] == {"coreset_size": [10]}
    assert svc.working_directory == str(tmp_path / "w")


def test_constructor_takes_keywords_only():
    with pytest.raises(TypeError):
        Svc(None)
    with pytest.raises(TypeError, match="data_tuning_params"):
        Svc()
    with pytest.raises(TypeError):
        CoresetServiceBase(data_tuning_params=None)


@pytest.mark.parametrize("configured, expected", [
    ("sqlite", "DataManagerSqlite"), ("hdf5", "DataManagerHDF5"), ("SQLite", "Manager"), (None, "Manager")])
def test_default_manager_from_configuration(monkeypatch, configured, expected):
    if configured is not None:
        monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", configured)
    assert Svc._get_default_manager().__name__ == expected


def test_cache_dir_argument_wins_and_is_never_deleted(monkeypatch, tmp_path):
    monkeypatch.setenv("VELTRANE_CACHE_DIR", str(tmp_path / "configured"))
    given = tmp_path / "svc_12345678"  # a name of the service's own form: still not the service's to delete
    given.mkdir()
    svc = make(cache_dir=given)
    assert svc._cache_dir == given
    svc2 = make()
    assert svc2._cache_dir == tmp_path / "configured" and not svc2._cache_dir.exists()
    dm = svc.data_manager
    del svc, svc2
    gc.collect()
    assert given.is_dir() and dm.closed == 1


def test_create_cache_dir_false_names_but_does_not_create():
    class Lazy(Svc):
        create_cache_dir = False

    svc = make(Lazy)
    assert svc._cache_dir.name.startswith("lazy_") and not svc._cache_dir.exists()


def test_collection_closes_the_manager_and_removes_the_own_cache_dir():
    svc = make()
    cache, dm = svc._cache_dir, svc.data_manager
    dm.fail_close = True
    (cache / "file").write_text("x")
    del svc
    gc.collect()
    assert not cache.exists() and dm.closed == 1


def test_cleanup_keeps_the_directory_when_asked():
    svc = make()
    svc._cleanup(remove_cache=False)
    assert svc._cache_dir.is_dir() and svc.data_manager.closed == 1
    svc._cleanup()
    assert not svc._cache_dir.exists()


@pytest.mark.skipif(not hasattr(os, "fork") or cache_dirs.fcntl is None, reason="needs fork and file locks")
def test_cache_dirs_of_dead_processes_are_removed_by_the_next_service(isolated_config):
    _, work = isolated_config
    alive = make()
    kept = make()
    kept._cleanup(remove_cache=False)
    (work / ".veltrane_cache" / "not_ours").mkdir()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child dies without cleaning up, as a killed build would
        child = make()
        (child._cache_dir / "data.h5").write_bytes(b"x" * 1000)
        os._exit(0)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    before = set(cache_entries(work))
    assert len(before) == 4
    new = make()
    assert set(cache_entries(work)) == {alive._cache_dir.name, kept._cache_dir.name, "not_ours",
                                        new._cache_dir.name}


def test_failed_removal_is_a_warning(monkeypatch):
    svc = make()

    def boom(path):
        raise OSError("busy")

    monkeypatch.setattr(cache_dirs.shutil, "rmtree", boom)
    with pytest.warns(UserWarning, match=r"Failed to remove cache .*svc_.* \(busy\)"):
        svc._cleanup()


def test_failed_construction_removes_the_cache_dir(isolated_config):
    _, work = isolated_config
    with pytest.raises(TypeError):
        make(data_params={"no_such_field": 1})
    gc.collect()
    assert not (work / ".veltrane_cache").exists()


def test_the_cache_root_goes_with_the_last_service_that_leaves_it(isolated_config):
    _, work = isolated_config
    first, second = make(), make()
    first._cleanup()
    assert cache_entries(work) == [second._cache_dir.name]
    second._cleanup()
    assert not (work / ".veltrane_cache").exists()
    (work / ".veltrane_cache").mkdir()
    (work / ".veltrane_cache" / "not_ours").mkdir()
    third = make()
    third._cleanup()
    assert cache_entries(work) == ["not_ours"]  # what the services did not make stays, and so does its folder


# ---------------------------------------------------------------------------------------------------------------------
# Array datasets


@pytest.mark.parametrize("dataset, cls, message", [
    ((None, pd.DataFrame({"a": [1]}), None), SvcU, "numpy arrays. Found array of type DataFrame"),
    ((None, sp.csr_matrix(np.zeros((2, 2))), None), SvcU, "Found array of type csr_matrix"),
    ((None, np.zeros((2, 2)), None), Svc, "Missing target (y). Please provide target data."),
    ((None, np.zeros(2), np.zeros(2)), Svc, "Feature data must have shape of (`n_samples`,`n_features`)."),
    ((None, np.zeros((2, 2, 2)), np.zeros(2)), Svc, "Feature data must have shape"),
    ((None, np.zeros((2, 2)), np.zeros(3)), Svc, TARGET_ROWS),
    ((None, np.zeros((2, 2)), np.zeros(2), np.zeros(3)), Svc, WEIGHT_ROWS),
])
def test_bad_array_datasets(dataset, cls, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        make(cls)._build(dataset)


def test_array_road_is_lazy_and_flattens_column_targets():
    svc = make()
    X = np.ones((3, 2))
    good = (None, X, np.arange(3)[:, None])
    stream = svc._norm_datasets([good, (None, X, np.zeros(2))])
    first = next(stream)
    assert isinstance(first, Dataset) and first.y.shape == (3,) and first.sample_weight is None
    with pytest.raises(ValueError, match=TARGET_ROWS):
        next(stream)
    with pytest.raises(TypeError):
        svc._norm_datasets(None)


def test_convert_build_params():
    X = np.ones((2, 2))
    assert CoresetServiceBase._convert_build_params(X, None, None) == (None, X, None, None, None)
    chunks = list(CoresetServiceBase._convert_build_params([X, X, X], [1, 2], None))
    assert chunks == [(None, X, 1, None, None), (None, X, 2, None, None), (None, X, None, None, None)]


def test_copy_datasets_copies_arrays_and_frames():
    X, f = np.zeros((2, 2)), pd.DataFrame({"a": [1]})
    (copied,), (fcopy,) = CoresetServiceBase._copy_datasets([Dataset(None, X)]), \
        CoresetServiceBase._copy_datasets([f])
    assert type(copied) is tuple and copied[0] is None and copied[1] is not X
    np.testing.assert_array_equal(copied[1], X)
    assert fcopy is not f and fcopy.equals(f)


# ---------------------------------------------------------------------------------------------------------------------
# Build road and chunk-by rule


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


def test_empty_stream_is_a_value_error():
    with pytest.raises(ValueError, match="no data to build from"):
        make()._build([])


@pytest.mark.parametrize("step, rows, names", [
    ("_preprocess_datasets", lambda X, y: [(None, X, y)], ["f0", "f1"]),
    ("_preprocess_df", lambda X, y: [(pd.DataFrame(X, columns=["a", "b"]), pd.Series(y))], ["a", "b"]),
])
def test_both_pre_processing_steps_give_processed_datasets(step, rows, names):
    svc = make()
    X, y = np.arange(6.0).reshape(3, 2), np.array([1.0, 2.0, 3.0])
    (got,) = getattr(svc, step)(rows(X, y))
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


def test_every_build_with_a_datetime_format():
    svc = seq_svc(seq_column={"name": "t", "chunk_by": "every_build", "datetime_format": "%Y-%m-%d"})
    assert svc._make_chunk_by_params("2024-01-31") == "every_build"
    assert svc.data_manager.data_params_internal.seq_every_build == "2024-01-31"
    with pytest.raises(ValueError, match="a 'seq' must be passed for every build call"):
        svc._make_chunk_by_params(None)
    with pytest.raises(ValueError, match=r"Expected format: %Y-%m-%d, value passed: 31-01-2024$"):
        svc._make_chunk_by_params("31-01-2024")
    assert svc.data_manager.data_params_internal.seq_every_build == "2024-01-31"


@pytest.mark.parametrize("chunk_by, seq_chunk_by, expected", [
    (None, True, "seq_column"), (None, 1, None), ("col", None, "col"), (["a", "b"], None, ["a", "b"]),
    ("col", True, ValueError)])
def test_chunk_by_rule(chunk_by, seq_chunk_by, expected):
    svc = seq_svc(chunk_by=chunk_by, seq_column={"name": "t", "chunk_by": seq_chunk_by})
    if expected is ValueError:
        with pytest.raises(ValueError, match="Both `chunk_by` and `seq_column.chunk_by` are defined"):
            svc._make_chunk_by_params(None)
    else:
        assert svc._make_chunk_by_params(None) == expected


# ---------------------------------------------------------------------------------------------------------------------
# Data frames and files


def frames(n_frames=2, rows=3):
    out = []
    for i in range(n_frames):
        base = i * rows
        out.append(pd.DataFrame({"a": np.arange(base, base + rows, dtype=float),
                                 "b": np.arange(base, base + rows, dtype=float) * 10}))
    return out


def test_build_from_frames_with_target_series():
    svc = make()
    fs = frames()
    ts = [pd.Series(f["a"] * 2, name="y") for f in fs]
    svc._build_from_df(fs, ts, seq=None, chunk_by="caller")
    assert svc.build_params == {"seq": None, "chunk_by": None}
    np.testing.assert_array_equal(np.concatenate([d.y for d in svc.built]), np.arange(6) * 2.0)
    assert svc.data_manager.features_cols == ["a", "b"]


@pytest.mark.parametrize("n_targets", [1, 3])
def test_surplus_frames_raise(n_targets):
    fs = frames()
    with pytest.raises(ValueError, match="(fewer|more) data frames"):
        make()._build_from_df(fs, [pd.Series(np.zeros(3))] * n_targets)


def test_missing_target_fails_before_anything_is_read():
    svc = make(data_params={"features": ["a", "b"]})
    with pytest.raises(ValueError, match=re.escape(MISSING_TARGET)):
        svc._build_from_df(frames())
    # no data parameters: the first processed dataset without a target fails during the build
    with pytest.raises(ValueError, match=re.escape(MISSING_TARGET)):
        make()._build_from_df(frames())


def test_frame_road_refuses_non_frames_and_empty_streams():
    with pytest.raises(ValueError, match="pandas DataFrame or pandas Series. Found array of type ndarray"):
        make(SvcU)._build_from_df([np.zeros((2, 2))])
    with pytest.raises(ValueError, match="no data to build from"):
        make(SvcU)._build_from_df([])


def test_prepare_datasets_from_df_joins_the_target():
    svc = make()
    fs = frames()
    out = list(svc._prepare_datasets_from_df(fs, [pd.Series([1, 2, 3])] * 2))
    assert svc.data_manager.data_params.target == TargetField("y")
    assert out[0] is fs[0] and list(fs[1]["y"]) == [1, 2, 3]


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_build_from_files(tmp_path, fmt):
    fs = frames()
    for i, f in enumerate(fs):
        getattr(f, "to_" + fmt)(tmp_path / f"x{i}.{fmt}", index=False)
        getattr(pd.DataFrame({"y": f["a"] + 1}), "to_" + fmt)(tmp_path / f"y{i}.{fmt}", index=False)
    reader = pd.read_csv if fmt == "csv" else pd.read_parquet
    svc = make()
    svc._build_from_file([str(tmp_path / f"x{i}.{fmt}") for i in range(2)],
                         [str(tmp_path / f"y{i}.{fmt}") for i in range(2)], reader_f=reader)
    np.testing.assert_array_equal(np.concatenate([d.y for d in svc.built]), np.arange(6) + 1.0)


@pytest.mark.parametrize("kwargs, name", [({"reader_kwargs": []}, "reader_kwargs"),
                                          ({"local_copy_dir": pathlib.Path(".")}, "local_copy_dir")])
def test_build_from_file_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        make()._build_from_file("nofile.csv", **kwargs)


# ---------------------------------------------------------------------------------------------------------------------
# Tensor sources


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


@pytest.mark.parametrize("name, first_line", [
    ("_convert_build_params",
     "Convert parameters into a tuple([indices, X, y]) or iterator of tuple([indices, X, y])."),
    ("_build_from_databricks", "Create a coreset tree from a Databricks SQL query."),
    ("_build_from_tensorflow_dataset", "Process tf.data.Dataset"),
    ("_partial_build_from_tensorflow_dataset", "Process new samples based on the tf.data.Dataset"),
    ("_build_from_tensor", "Process torch.Tensor dataset."),
    ("_partial_build_from_tensor", "Process new samples based the torch.Tensor dataset."),
])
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


# ---------------------------------------------------------------------------------------------------------------------
# Column types


def typed_svc():
    svc = make(data_params={"features": ["i", "f", "u", "b", "s", "c"]})
    dm = svc.data_manager
    dm.schema.dataset_schema.columns = [ColumnSchema("i", "int64"), ColumnSchema("f", "float32"),
                                        ColumnSchema("b", "int64"), ColumnSchema("c", "Int64")]
    dm.schema.data_schema.columns = [ColumnSchema("i", "object")]
    dm.data_params_internal.bool_features_ = [3]
    return svc


def test_set_df_dtypes():
    svc = typed_svc()
    X = np.array([[1, 1.5, 2, True, "x", 7], [2, 2.5, 3, False, "y", 8]], dtype=object)
    df = svc._set_df_dtypes(X, cat_columns=["s"])
    # "i" takes its type from the original-data schema first ("object": left alone)
    assert [str(t) for t in df.dtypes] == ["object", "float64", "float64", "object", "category", "object"]
    svc.data_manager.schema.data_schema.columns = None
    assert str(svc._set_df_dtypes(X).dtypes["i"]).startswith("int")
    with_nan = X.copy()
    with_nan[0, 0] = None
    assert svc._set_df_dtypes(with_nan).dtypes["i"] == np.dtype(object)
    with pytest.raises(TypeError, match="Argument 'cat_columns' has incorrect type"):
        svc._set_df_dtypes(X, cat_columns=("s",))


@pytest.mark.parametrize("infer_string", [True, False])
def test_set_df_dtypes_converts_text_numbers_by_the_schema(infer_string):
    import warnings

    svc = typed_svc()
    svc.data_manager.schema.data_schema.columns = None
    X = np.array([["1", "1.5", "2", True, "x", "7"], ["2", "2.5", "3", False, "y", "8"]], dtype=object)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the option is deprecated where it is the default
        with pd.option_context("future.infer_string", infer_string):
            df = svc._set_df_dtypes(X)
    assert [str(t) for t in df.dtypes[:3]] == ["int64", "float64", "float64"]
    assert df["i"].tolist() == [1, 2] and df["u"].tolist() == [2.0, 3.0] and df["b"].tolist() == [True, False]
    assert df["s"].tolist() == ["x", "y"] and df["c"].tolist() == ["7", "8"]  # text, and "Int64" matches no rule


# ---------------------------------------------------------------------------------------------------------------------
# Fit road


def built(cls=Svc, **kwargs):
    svc = make(cls, **kwargs)
    X = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 0.0]])
    svc._build((None, X, np.array([0, 1, 0, 1])))
    return svc


def test_fit_trains_and_predicts():
    svc = built()
    model = svc._fit(0, model_params={"fit_intercept": True})
    assert model is svc.model and svc.coreset_call == {"purpose": "fit", "tree_idx": 0}
    assert svc.preprocessing_info == PreprocessingParams().to_dict()
    np.testing.assert_allclose(svc._predict(np.array([[0.0, 1.0]])), [0.0], atol=1e-9)


@pytest.mark.parametrize("tree_idx", [1.0, True, None])
def test_fit_tree_idx_must_be_an_int(tree_idx):
    with pytest.raises(TypeError, match="Argument 'tree_idx' has incorrect type"):
        built()._fit(tree_idx, model_params={})


@pytest.mark.parametrize("model, model_params, coreset_params, given, expected", [
    (LogisticRegression(class_weight={0: 2.0}), {}, None, "absent", True),
    (None, {"class_weight": {1: 3.0}}, None, "absent", True),
    (LogisticRegression(class_weight=None), {"class_weight": {1: 3.0}}, None, "absent", True),
    (None, {}, CoresetParamsLG(class_weight={0: 1.0}), "absent", False),
    (None, {}, CoresetParamsLG(), "absent", "absent"),
    (None, {}, CoresetParamsLG(), None, "absent"),
    (LogisticRegression(class_weight={0: 2.0}), {}, None, False, False),
    (LogisticRegression(class_weight={0: 2.0}), {}, None, "empty", True),
])
def test_fit_class_weight_flag(model, model_params, coreset_params, given, expected):
    svc = built(SvcC, coreset_params=coreset_params)
    params = {} if given == "absent" else {"inverse_class_weight": given}
    svc._fit(0, model=model, model_params=model_params, **params)
    assert svc.coreset_call.get("inverse_class_weight", "absent") == expected


def test_fit_long_form_of_the_encoding_step():
    class Long(Svc):
        def _prepare_encoded_data(self, X, y, weights, params, calc_replacements=False, model=None,
                                  model_params=None, sparse_threshold=None):
            self.seen = calc_replacements
            return {"data": (None, X, y, weights), "preprocessing_info": None,
                    "model_params": {"fit_intercept": False}}

    svc = built(Long)
    svc._fit(0, model_params={"fit_intercept": True})
    assert svc.seen is False and svc.model.fit_intercept is False
    svc.fit_params = {"refine": 0, "resample": 1}
    svc._fit(0, model_params={})
    assert svc.seen == 1


def test_fit_internal_checks():
    svc = built()
    with pytest.raises(ValueError, match="Can't fit on empty data!"):
        svc._fit_internal(np.zeros((0, 2)), np.zeros(0), np.zeros(0))
    with pytest.raises(TypeError, match="Argument 'sparse_threshold' has incorrect type"):
        svc._fit_internal(np.ones((2, 1)), np.ones(2), np.ones(2), sparse_threshold=0)
    # a sparse coreset with rows but no stored entry is data, not emptiness
    X = sp.csr_matrix((3, 2))
    model = svc._fit_internal(X, np.array([1.0, 2.0, 3.0]), np.ones(3))
    assert model.coef_.shape == (2,)
    given = LinearRegression()
    assert svc._fit_internal(np.ones((2, 1)), np.ones(2), np.ones(2), model=given, fit_intercept=False) is given
    assert given.fit_intercept is False


# ---------------------------------------------------------------------------------------------------------------------
# Cleaning-samples arguments


def clean_svc(target_dtype="int64", mixed=False):
    svc = make(data_params={"target": {"name": "y", "dtype": target_dtype}} if target_dtype else None)
    svc.data_manager.data_params_internal.y_mixed_types = mixed
    return svc


@pytest.mark.parametrize("args, expected", [
    ((True, 100, None), (100, None, None, None)),
    ((True, None, {1: 10, 2: "all"}), (None, {1: 10}, None, [2])),
    ((True, None, {2: "all"}), (None, {}, [2], [2])),
    ((True, None, {1: 10, 3: "any"}), (None, {1: 10}, [1, 3], None)),
    ((True, 50, {1: "any", 2: "all"}), (50, {}, [1, 2], [2])),
    ((False, 20, None), (20, None, None, None)),
    ((True, 0, None), (0, None, None, None)),
])
def test_cleaning_arguments(args, expected):
    assert clean_svc().validate_cleaning_samples_arguments(*args) == expected


@pytest.mark.parametrize("args, exc, message", [
    ((False, 20, {1: 5}), ValueError, "`class_size and sample_all can only be used in classification tasks"),
    ((True, -1, None), ValueError, "`size` needs to be greater than 0"),
    ((True, None, {}), ValueError, "Either `class_size` or `size` must be provided."),
    ((False, None, None), ValueError, "`size` must be provided."),
    ((True, 2.0, None), TypeError, "Argument 'size' has incorrect type (expected int, got float)"),
    ((True, True, None), TypeError, "Argument 'size' has incorrect type (expected int, got bool)"),
    ((True, None, {"a": 1}), ValueError, "Cannot convert `class_size` keys. Expected int64 got str32 instead."),
])
def test_cleaning_argument_errors(args, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        clean_svc().validate_cleaning_samples_arguments(*args)


def test_cleaning_keys_take_the_target_type():
    out = clean_svc().validate_cleaning_samples_arguments(True, None, {"0": 5, "1": 6, "01": 7})
    assert out[1] == {0: 5, 1: 7} and all(isinstance(k, np.integer) for k in out[1])
    assert clean_svc(mixed=True).validate_cleaning_samples_arguments(True, None, {"0": 5})[1] == {"0": 5}
    assert clean_svc(None).validate_cleaning_samples_arguments(True, None, {"0": 5})[1] == {"0": 5}
    from collections import OrderedDict
    with pytest.raises(TypeError, match="Argument 'class_size'"):
        clean_svc().validate_cleaning_samples_arguments(True, None, OrderedDict(a=1))


# ---------------------------------------------------------------------------------------------------------------------
# Save and load (the saved data manager is replaced by a given one here; real managers: test_service_save.py)


def trained(tmp_path):
    svc = built(working_directory=tmp_path)
    svc._fit(0, model_params={})
    return svc


def save(svc, target, **kwargs):
    kwargs.setdefault("service_params", {"tree_params": []})
    return svc._save(target, **kwargs)


def load(target, **kwargs):
    return Svc._load(target, data_manager=Manager(), **kwargs)


def cache_entries(tmp_path):
    root_dir = tmp_path / ".veltrane_cache"
    return sorted(p.name for p in root_dir.iterdir()) if root_dir.exists() else []


def test_save_writes_a_time_stamped_directory(tmp_path):
    svc = trained(tmp_path)
    out = save(svc, tmp_path / "saves")
    assert isinstance(out, str) and re.fullmatch(r"svc_\d{8}_\d{6}", pathlib.Path(out).name)
    assert sorted(p.name for p in pathlib.Path(out).iterdir()) == \
        ["model.pickle", "save_manifest.json", "service_params.json"]
    assert [p.name for p in (tmp_path / "saves").iterdir()] == [pathlib.Path(out).name]  # no work copy left
    import hashlib
    import json
    doc = json.loads((pathlib.Path(out) / "service_params.json").read_text())
    assert {"data_manager_schema", "data_manager_cls", "class_params", "tree_params", "model_sha256"} <= set(doc)
    assert doc["data_manager_cls"] == "Manager" and doc["class_params"]["coreset_params"] is None
    manifest = json.loads((pathlib.Path(out) / "save_manifest.json").read_text())
    assert manifest["name"] == "svc" and manifest["service_class"].endswith(":Svc")
    assert manifest["files"] == {
        f: {"size": (pathlib.Path(out) / f).stat().st_size,
            "sha256": hashlib.sha256((pathlib.Path(out) / f).read_bytes()).hexdigest()}
        for f in ("model.pickle", "service_params.json")
    }


def test_save_and_load_round_trip(isolated_config, tmp_path):
    _, work = isolated_config
    svc = trained(tmp_path)
    save(svc, tmp_path / "saves", name="mine")
    back = load(tmp_path / "saves", name="mine")
    X = np.array([[5.0, 1.0]])
    np.testing.assert_allclose(back._predict(X), svc._predict(X))
    assert "class_params" not in back.service_params and back.service_params["tree_params"] == []
    assert back._cache_dir.parent == work / ".veltrane_cache"
    cache = back._cache_dir
    del back
    gc.collect()
    assert not cache.exists()


def test_service_without_model_saves_none_and_loads_none(tmp_path):
    svc = built(working_directory=tmp_path)
    out = save(svc, tmp_path / "saves")
    assert not (pathlib.Path(out) / "model.pickle").exists()
    assert load(tmp_path / "saves").model is None


def test_tampered_model_is_refused_and_the_load_leaves_no_cache(tmp_path):
    svc = trained(tmp_path)
    out = pathlib.Path(save(svc, tmp_path / "saves"))
    before = cache_entries(tmp_path)
    with open(out / "model.pickle", "ab") as f:
        f.write(b"\0")
    with pytest.raises(ValueError, match="is damaged: model.pickle has"):
        load(tmp_path / "saves")
    gc.collect()
    assert cache_entries(tmp_path) == before


def test_unknown_saved_manager_is_refused_without_leaking_a_cache(tmp_path):
    svc = trained(tmp_path)
    save(svc, tmp_path / "saves")
    before = cache_entries(tmp_path)
    with pytest.raises(ValueError, match="Unknown data manager"):
        Svc._load(tmp_path / "saves")
    assert cache_entries(tmp_path) == before


def test_override_replaces_only_a_saved_service(tmp_path):
    svc = trained(tmp_path)
    first = pathlib.Path(save(svc, tmp_path / "saves", name="fixed", override=True))
    (first / "stale").write_text("old")
    second = pathlib.Path(save(svc, tmp_path / "saves", name="fixed", override=True))
    assert second == first and not (first / "stale").exists()
    (tmp_path / "saves" / "precious").mkdir()
    (tmp_path / "saves" / "precious" / "data.txt").write_text("keep")
    with pytest.raises(FileExistsError, match="not a saved service"):
        save(svc, tmp_path / "saves", name="precious", override=True)
    assert (tmp_path / "saves" / "precious" / "data.txt").read_text() == "keep"


@pytest.mark.parametrize("override", [True, False])
def test_a_failed_save_keeps_the_previous_one_and_leaves_nothing_visible(tmp_path, monkeypatch, override):
    svc = trained(tmp_path)
    target = tmp_path / "saves"
    first = pathlib.Path(save(svc, target, name="s", override=True))
    snapshot = {p.name: p.read_bytes() for p in first.iterdir()}

    def broken_pickler(model):
        raise RuntimeError("killed half way")

    monkeypatch.setattr(root.data_helpers, "joblib_dumps", broken_pickler)
    with pytest.raises(RuntimeError, match="killed half way"):
        save(svc, target, name="s", override=override)
    assert [p.name for p in target.iterdir()] == ["s"]
    assert {p.name: p.read_bytes() for p in first.iterdir()} == snapshot


@pytest.mark.parametrize("name", ["..", ".", "a/b", "/abs", "a\\b", "a\0b", "C:x", "prod#v2", "a?b", "a b", "a.b+",
                                  "ü"])
def test_unsafe_save_names_are_refused(tmp_path, name):
    svc = trained(tmp_path)
    with pytest.raises(ValueError, match="single directory or file name"):
        save(svc, tmp_path / "saves", name=name)
    with pytest.raises(ValueError, match="single directory or file name"):
        Svc._resolve_load_dir(str(tmp_path), name)
    assert not (tmp_path / "saves").exists() or list((tmp_path / "saves").iterdir()) == []


def test_save_needs_a_directory(tmp_path):
    svc = trained(tmp_path)
    (tmp_path / "file").write_text("x")
    with pytest.raises(NotADirectoryError, match="is not a directory"):
        save(svc, tmp_path / "file")
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        save(svc, tmp_path, name=3)


def fake_save(folder, entry, name, saved_at, manifest=True):
    """A save directory ``entry`` of ``name`` whose manifest records the time ``saved_at`` nanoseconds into the second
    its folder name gives (an override's folder, the bare name, gives 2025-01-01 12:00:00), and the id its folder
    name ends with (None: written but never committed)."""
    import calendar
    import json
    import time

    (folder / entry).mkdir()
    (folder / entry / "service_params.json").write_text("{}")
    if manifest and saved_at is not None:
        try:  # a folder not named like a save of ``name`` (passed over by loads) gets the override's time
            second = calendar.timegm(time.strptime(entry[len(name) + 1:len(name) + 16], "%Y%m%d_%H%M%S"))
        except ValueError:
            second = calendar.timegm(time.strptime("20250101_120000", "%Y%m%d_%H%M%S"))
        tag = entry[len(name) + 17:]
        (folder / entry / "save_manifest.json").write_text(json.dumps({
            "format": 1, "name": name, "saved_at_ns": second * 10 ** 9 + saved_at, "save_id": tag.ljust(32, "0"),
            "override": entry == name, "files": {"service_params.json": {"size": 2, "sha256": "x"}},
        }))


@pytest.mark.parametrize("entries, name, expected", [
    # the newest by recorded time, whatever the directory names say
    ([("s", 3), ("s_20240101_120000", 1), ("s_20250101_120000", 2)], "s", "s"),
    ([("s", 1), ("s_20250101_120000", 2), ("s_20250101_120000_0a1b2c3d", 5)], "s", "s_20250101_120000_0a1b2c3d"),
    # only committed saves: a newer directory without a manifest is passed by
    ([("s_20240101_120000", 1), ("s_20250101_120000", None)], "s", "s_20240101_120000"),
    # exact names: the dot is part of the name; other names that begin alike are not this one
    ([("model.v2", 1), ("model.v2_20250101_120000", 2), ("model", 9), ("modelXv2", 9)], "model.v2",
     "model.v2_20250101_120000"),
    ([("s_other_20250101", 4), ("sx_20250101_120000", 4), ("s_20250101_120000", 1)], "s", "s_20250101_120000"),
    # a directory named like the save whose manifest names another save
    ([("s_20250101_120000_0a1b2c3d", (9, "s_20250101_120000_0a1b2c3d")), ("s", 1)], "s", "s"),
    ([], "s", "s"),
])
def test_load_dir_resolution(tmp_path, entries, name, expected):
    for entry, saved_at in entries:
        owner = name
        if isinstance(saved_at, tuple):
            saved_at, owner = saved_at
        fake_save(tmp_path, entry, owner, saved_at)
    assert Svc._resolve_load_dir(str(tmp_path), name) == str(tmp_path / expected)


def test_saves_written_before_manifests_still_load(tmp_path):
    import os

    svc = trained(tmp_path)
    out = pathlib.Path(save(svc, tmp_path / "saves", name="old"))
    (out / "save_manifest.json").unlink()
    # that format wrote the same files, without the mark by which this version says a save has a manifest
    doc = json.loads((out / "service_params.json").read_text())
    del doc["save_manifest"]
    (out / "service_params.json").write_text(json.dumps(doc))
    os.rename(out, tmp_path / "saves" / "old")
    with pytest.warns(UserWarning, match="written before saves had a save_manifest.json"):
        back = load(tmp_path / "saves", name="old")
    np.testing.assert_allclose(back._predict(np.ones((1, 2))), svc._predict(np.ones((1, 2))))
    newer = pathlib.Path(save(svc, tmp_path / "saves", name="old"))  # any committed save is newer
    assert Svc._resolve_load_dir(str(tmp_path / "saves"), "old") == str(newer)


# ---------------------------------------------------------------------------------------------------------------------
# Databricks source (a stand-in query manager; the connector itself is tested with the data managers)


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
    monkeypatch.setattr(sources, "DatabricksQueryManager", FakeQueries)
    monkeypatch.setattr(sources, "DatabricksConnection", FakeConnection)
    return FakeQueries.calls


def rows(svc):
    return [float(v) for d in svc.built for v in d.X[:, 0]]


def test_queries_stream_in_order(databricks):
    svc = make(SvcU)
    svc._build_from_databricks(["q2", "q1"], catalog="c", chunk_size=5)
    assert rows(svc) == [20.0, 21.0, 10.0]
    assert databricks == [("q2", 5), ("q1", 5)] and svc.build_params["chunk_size"] == 5


@pytest.mark.parametrize("name", ["catalog", "schema", "http_path"])
def test_connection_settings_must_be_text(databricks, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type \\(expected str, got int\\)"):
        make(SvcU)._build_from_databricks("q1", **{name: 1})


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
    assert "released" in events[events.index("built"):]


def test_chunks_without_a_manifest_are_queried_again(databricks, tmp_path):
    copy_dir = tmp_path / "copy"
    make(SvcU)._build_from_databricks("q2", local_copy_dir=copy_dir)
    (copy_dir / "databricks_chunks.json").unlink()  # as after a build that stopped half way
    svc = make(SvcU)
    svc._build_from_databricks("q2", local_copy_dir=copy_dir)
    assert len(databricks) == 2 and rows(svc) == [20.0, 21.0]


def test_save_and_load_on_s3(s3_env, s3_bucket, tmp_path):
    svc = trained(tmp_path)
    target = "s3://%s/saves" % s3_bucket
    first = save(svc, target, name="cloud", override=True)
    assert re.fullmatch(re.escape(target) + r"/cloud_\d{8}_\d{6}_[0-9a-f]{8}", first)
    second = save(svc, target, name="cloud", override=True)  # replaces the earlier save once committed
    router = svc.store_router
    names = sorted(router.name(p) for p in router.iterdir(target, include_dirs=True))
    assert names == [router.name(second)]
    back = load(target, name="cloud")
    X = np.array([[5.0, 1.0]])
    np.testing.assert_allclose(back._predict(X), svc._predict(X))


def test_load_works_where_the_call_says_never_where_the_save_says(isolated_config, tmp_path):
    _, work = isolated_config
    svc = trained(tmp_path / "wd")
    save(svc, tmp_path / "saves")
    other = tmp_path / "other"
    back = load(tmp_path / "saves", working_directory=other)
    assert back._cache_dir.parent == other / ".veltrane_cache" and back.working_directory == str(other)
    back = load(tmp_path / "saves")
    assert back._cache_dir.parent == work / ".veltrane_cache" and back.working_directory == str(work)
    # the saved working directory is neither created nor written to
    shutil.rmtree(tmp_path / "wd")
    load(tmp_path / "saves")
    assert not (tmp_path / "wd").exists()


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
