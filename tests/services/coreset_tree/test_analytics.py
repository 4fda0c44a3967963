"""The analytics tree service: its coreset in user values, the estimator rows and the exported files."""

import gzip as gzip_module
import hashlib
import os
import re
import shutil
import struct
import warnings
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from veltrane.core.tree import TreeOptimizedFor
from veltrane.data import DataParams
from veltrane.services.common import CategoricalEncoding
from veltrane.services.coreset_tree import analytics as mod
from veltrane.services.coreset_tree._base import CoresetTreeService
from veltrane.services.coreset_tree.analytics import (
    MAX_SAMPLES,
    SAMPLING_METHODS,
    CoresetTreeServiceAnalytics,
    arrange_probs,
    get_sampling_prob,
    prepare_probability_data,
    prepare_sampling_probs,
)

KEY = CategoricalEncoding.ENCODING_METHOD_KEY
NOTHING = CategoricalEncoding.NOTHING
SWITCHED_OFF = [
    "fit",
    "predict",
    "predict_proba",
    "get_cleaning_samples",
    "auto_preprocessing",
    "get_important_samples",
    "update_targets",
    "update_features",
    "set_seen_indication",
    "explain",
    "grid_search",
    "get_hyperparameter_tuning_data",
    "holdout_validate",
    "seq_dependent_validate",
    "cross_validate",
]
CODE = re.compile(r"^[0-5]\.[1-9][0-9]{3}$")


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def service(tmp_path, **kw):
    kw.setdefault("working_directory", str(tmp_path / "wd"))
    return CoresetTreeServiceAnalytics(**kw)


def with_coreset(tmp_path, X, w):
    """A service whose `get_coreset` returns the given rows and weights."""
    svc = service(tmp_path)
    svc.get_coreset = lambda level=0, seq_from=None, seq_to=None: {"X": X, "w": np.asarray(w, dtype=float)}
    return svc


class LevelTree:
    """Stands for a built tree (the service only asks whether it is empty, and has it make its buffer node)."""

    is_empty = False

    def make_buffer_node(self):
        pass


@pytest.fixture
def built(tmp_path, rng):
    """A service whose tree level holds row a 12 times, row b 5 times and row c (a missing cell) 30 times, in
    several pieces of different weights, and 40 single rows; returns (service, level rows, calls made)."""
    a, b, c = [1.0, 2.5, 3.0], [4.0, 5.0, 6.0], [7.0, np.nan, 9.0]
    X = np.vstack([[a, b, c, a, c, b], rng.normal(size=(40, 3)) * 100])
    w = np.concatenate([[5.0, 2.0, 10.0, 7.0, 20.0, 3.0], np.ones(40)])
    order = rng.permutation(len(X))
    X, w = X[order], w[order]
    level = {
        "ind": np.arange(100, 100 + len(X)),
        "X": X,
        "y": None,
        "w": w,
        "n_represents": {"all": 9999},
        "props": None,
    }
    calls = []
    svc = service(tmp_path)

    def internal(**kw):
        calls.append(kw)
        return {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in level.items()}

    svc._get_coreset_internal = internal
    svc.trees = [LevelTree()]
    return svc, level, calls


# ------------------------------------------------------------------ constructor
@pytest.fixture
def base_kwargs(monkeypatch):
    """Records the keywords the base constructor receives."""
    seen = {}
    original = CoresetTreeService.__init__

    def spy(self, **kw):
        seen.update(kw)
        original(self, **kw)

    monkeypatch.setattr(CoresetTreeService, "__init__", spy)
    return seen


def test_defaults_reach_the_base(tmp_path, base_kwargs):
    svc = service(tmp_path, chunk_sample_ratio=0.5, model_cls=dict)
    assert base_kwargs["data_params"] == {KEY: NOTHING}
    assert base_kwargs["optimized_for"] is TreeOptimizedFor.training
    assert base_kwargs["model_cls"] is None and base_kwargs["chunk_sample_ratio"] == 0.5
    assert svc.chunk_sample_ratio == 0.0 and svc.save_all is False and svc.model_cls is None


@pytest.mark.parametrize("given", [{}, {"ohe_max_categories": 5}, {KEY: CategoricalEncoding.OHE}, OrderedDict()])
def test_any_mapping_gets_no_encoding_and_stays_unchanged(tmp_path, base_kwargs, given):
    before = dict(given)
    if given.get(KEY, NOTHING) != NOTHING:
        with pytest.warns(UserWarning, match="replaced"):
            service(tmp_path, data_params=given)
    else:
        service(tmp_path, data_params=given)
    sent = base_kwargs["data_params"]
    assert type(sent) is dict and sent == {**before, KEY: NOTHING}
    assert given == before and sent is not given


@pytest.mark.parametrize("method", [None, NOTHING, CategoricalEncoding.TE])
def test_a_data_params_record_is_copied_without_encoding(tmp_path, base_kwargs, method):
    record = DataParams(cat_encoding_method=method, features=["a", "b"])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        service(tmp_path, data_params=record)
    sent = base_kwargs["data_params"]
    assert sent is not record and sent.cat_encoding_method == NOTHING and [f.name for f in sent.features] == ["a", "b"]
    assert record.cat_encoding_method == method  # the caller's record stays as given
    said = [str(w.message) for w in caught if "applies no categorical encoding" in str(w.message)]
    replaced = (
        "CoresetTreeServiceAnalytics applies no categorical encoding: the encoding method 'TE' is replaced by 'NOTHING'"
    )
    assert said == ([] if method in (None, NOTHING) else [replaced])


def test_constructor_takes_keywords_only(tmp_path):
    with pytest.raises(TypeError):
        CoresetTreeServiceAnalytics(None, working_directory=str(tmp_path))
    with pytest.raises(TypeError):
        service(tmp_path, model=1)


@pytest.mark.parametrize("name", SWITCHED_OFF)
def test_model_operations_are_switched_off(tmp_path, name):
    svc = service(tmp_path)
    assert getattr(CoresetTreeServiceAnalytics, name) is not getattr(CoresetTreeService, name, None)
    with pytest.raises(NotImplementedError, match=f"{name} is not supported in CoresetTreeServiceAnalytics"):
        getattr(svc, name)(1, x=2)


# ------------------------------------------------------------------ coreset
def test_coreset_merges_duplicates_and_restores_missing_cells(built):
    svc, level, calls = built
    out = svc.get_coreset()
    assert calls == [
        {
            "tree_idx": 0,
            "level": 0,
            "seq_from": None,
            "seq_to": None,
            "inverse_class_weight": True,
            "purpose": "analytics",
        }
    ]
    assert list(out) == ["ind", "X", "w", "n_represents", "props"]
    assert out["props"] is None and out["n_represents"] == {"all": 9999}
    assert len(out["ind"]) == len(out["X"]) == len(out["w"]) == 43
    assert out["w"].sum() == pytest.approx(level["w"].sum())
    rows = {tuple(np.where(np.isnan(r), -999, r)): w for r, w in zip(out["X"].astype(float), out["w"])}
    assert rows[(1.0, 2.5, 3.0)] == 12 and rows[(4.0, 5.0, 6.0)] == 5 and rows[(7.0, -999, 9.0)] == 30
    # each kept row's identifier names a level row with those values
    for i, r in zip(out["ind"], out["X"].astype(float)):
        np.testing.assert_array_equal(level["X"][int(i) - 100], r)
    np.testing.assert_array_equal(level["X"], svc._get_coreset_internal()["X"])  # the level is not changed


def test_coreset_props_follow_the_kept_rows(built):
    svc, level, _ = built
    level["props"] = np.array([f"p{i}" for i in level["ind"]], dtype=object)
    out = svc._get_tree_coreset(0, 0, None, None, purpose=None, unused=1)
    assert [f"p{i}" for i in out["ind"]] == list(out["props"])


def test_a_built_tree_gives_its_coreset(tmp_path):
    X = np.repeat(np.arange(12.0).reshape(4, 3), [10, 1, 7, 2], axis=0)
    svc = service(tmp_path, chunk_size=-1)
    svc.build(X)
    out = svc.get_coreset()
    assert sorted(out["w"]) == [1.0, 2.0, 7.0, 10.0]


def test_codes_written_in_digits_come_back_as_the_text_given(tmp_path):
    """Zip codes kept as text are categories: the coreset gives them back as text, leading zeros and all."""
    zips = np.repeat(np.array(["02134", "10001", "00501"], dtype=object), [5, 3, 2])
    svc = service(tmp_path, chunk_size=-1)
    svc.build_from_df(pd.DataFrame({"zip": zips, "n": np.arange(10) % 2}))
    out = svc.get_coreset()
    assert {(x, float(n)): w for (x, n), w in zip(out["X"], out["w"])} == {
        ("02134", 0.0): 3.0,
        ("02134", 1.0): 2.0,
        ("10001", 0.0): 1.0,
        ("10001", 1.0): 2.0,
        ("00501", 0.0): 1.0,
        ("00501", 1.0): 1.0,
    }


MISSING, ZERO = [1.0, np.nan, 3.0], [1.0, 0.0, 3.0]


def _rows_by_value(out):
    return {tuple(np.where(np.isnan(r), -999, r)): w for r, w in zip(out["X"].astype(float), out["w"])}


@pytest.mark.parametrize("first", [MISSING, ZERO])
def test_coreset_keeps_a_missing_cell_apart_from_the_value_that_fills_it(built, first):
    svc, level, _ = built
    second = ZERO if first is MISSING else MISSING
    level["X"] = np.array([first, second, first, [5.0, 6.0, 7.0]])
    level["w"] = np.array([2.0, 3.0, 4.0, 1.0])
    level["ind"] = np.arange(100, 104)
    rows = _rows_by_value(svc.get_coreset())
    assert rows == {
        (1.0, -999, 3.0): 3.0 if first is ZERO else 6.0,
        (1.0, 0.0, 3.0): 6.0 if first is ZERO else 3.0,
        (5.0, 6.0, 7.0): 1.0,
    }


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("first", [MISSING, ZERO])
def test_a_built_tree_keeps_a_missing_cell_apart_from_a_real_zero(tmp_path, first, weighted):
    second = ZERO if first is MISSING else MISSING
    X = np.array([first, first, first, second, second, [5.0, 6.0, 7.0]])
    svc = service(tmp_path, chunk_size=-1)
    svc.build(X, sample_weight=np.ones(len(X)) if weighted else None)
    rows = _rows_by_value(svc.get_coreset())
    assert rows == {
        tuple(np.where(np.isnan(first), -999, first)): 3.0,
        tuple(np.where(np.isnan(second), -999, second)): 2.0,
        (5.0, 6.0, 7.0): 1.0,
    }


@pytest.mark.parametrize("kw", [{"tree_idx": True}, {"level": None}, {"level": 1.0}])
def test_coreset_arguments_are_checked(built, kw):
    with pytest.raises(TypeError, match="has incorrect type"):
        built[0].get_coreset(**kw)


def test_coreset_needs_a_built_tree(tmp_path):
    with pytest.raises(ValueError, match="build"):
        service(tmp_path).get_estimator()
    with pytest.raises(ValueError, match="build"):
        service(tmp_path).get_coreset()


# ------------------------------------------------------------------ estimator rows
def test_estimator_of_a_built_tree(built):
    svc, _, _ = built
    est = svc.get_estimator()
    assert est.shape == (2, 2) and est.dtype == np.dtype("<U32")
    keys = dict(zip(est[:, 0], est[:, 1]))
    # row c is missing a cell: -1 in its text; b (5 rows) is at the filter threshold and dropped
    assert keys[md5("7.0|-1.0|9.0")].startswith("2.") and keys[md5("1.0|2.0|3.0")].startswith("1.")
    assert all(CODE.match(code) for code in est[:, 1])


@pytest.mark.parametrize(
    "X, text",
    [
        (np.array([[2.7, -0.5, np.nan, 1e20]]), "2.0|0.0|-1.0|1e+20"),
        (np.array([[3, "a", None, 2.9]], dtype=object), "3|a|-1|2"),
        (np.array([[3, "a", None, 4]], dtype=object), "3|a|-1|4"),
        (np.array([["x", "7"], ["y", "8"]], dtype=object)[:1], "x|7"),
        (np.array([[np.inf, 1.0]], dtype=object), "inf|1"),
        (np.array([[5, 6]]), "5|6"),
    ],
)
def test_estimator_row_text(tmp_path, X, text):
    est = with_coreset(tmp_path, X, [10.0] * len(X)).get_estimator()
    assert est[0, 0] == md5(text)


def test_estimator_filter_buckets_and_methods(tmp_path):
    ts = sorted(SAMPLING_METHODS[1])
    w = [ts[1], ts[1] + 1e-9, ts[2] + 1, ts[-1] * 2, 0.0]
    X = np.arange(len(w), dtype=float).reshape(-1, 1)
    svc = with_coreset(tmp_path, X, w)
    est = svc.get_estimator()
    assert [k for k in est[:, 0]] == [md5(f"{i}.0") for i in (1, 2, 3)]
    assert [c.split(".")[0] for c in est[:, 1]] == ["1", "2", str(len(ts) - 1)]
    unknown = svc.get_estimator(method=4)
    np.testing.assert_array_equal(unknown[:, 0], est[:, 0])
    # num_seq divides the weights
    assert svc.get_estimator(num_seq=2).shape[0] == 2


def test_estimator_without_rows(tmp_path):
    est = with_coreset(tmp_path, np.ones((3, 2)), [1.0, 2.0, 3.0]).get_estimator()
    assert est.shape == (0, 2) and est.dtype == np.float64


def test_zero_sequences_warn(tmp_path):
    svc = with_coreset(tmp_path, np.arange(2.0).reshape(-1, 1), [3.0, 0.0])
    with pytest.warns(UserWarning, match="divided by 0"):
        est = svc.get_estimator(num_seq=0)
    assert est.shape[0] == 1 and est[0, 1].startswith(f"{len(SAMPLING_METHODS[1]) - 1}.")


def test_cap_keeps_the_heaviest_in_a_stable_order(tmp_path, monkeypatch):
    X = np.arange(5.0).reshape(-1, 1)
    svc = with_coreset(tmp_path, X, [10.0, 30.0, 20.0, 30.0, 30.0])
    monkeypatch.setattr(mod, "MAX_SAMPLES", 5)
    assert list(svc.get_estimator()[:, 0]) == [md5(f"{i}.0") for i in range(5)]
    monkeypatch.setattr(mod, "MAX_SAMPLES", 3)
    with pytest.warns(UserWarning, match="keeps the 3 heaviest"):
        est = svc.get_estimator()
    assert list(est[:, 0]) == [md5(f"{i}.0") for i in (1, 3, 4)]
    assert MAX_SAMPLES == 30000000


def test_sequence_range_divides_by_its_units(tmp_path):
    svc = with_coreset(tmp_path, np.arange(3.0).reshape(-1, 1), [55.0, 45.0, 200.0])

    class Tree(LevelTree):
        def _transform_seq_params(self, a, b):
            return a or "2024-01-01", b or "2024-01-31"

    svc.trees = [Tree()]
    svc.data_manager.data_params_internal.seq_granularity_ = "D"
    # 10 days: frequencies 5.5, 4.5, 20
    est = svc.get_estimator(seq_from="2024-01-01", seq_to="2024-01-10")
    assert list(est[:, 0]) == [md5("0.0"), md5("2.0")]
    assert len(svc.get_estimator(seq_to="2024-01-01")) == 3  # one day
    assert len(svc.get_estimator(seq_from="", num_seq=10)) == 2  # no range: num_seq


@pytest.mark.parametrize("kw", [{"level": None}, {"method": True}, {"num_seq": 1.0}])
def test_estimator_arguments_are_checked(tmp_path, kw):
    with pytest.raises(TypeError, match="has incorrect type"):
        with_coreset(tmp_path, np.ones((1, 1)), [9.0]).get_estimator(**kw)


def test_sampling_buckets():
    ts = list(SAMPLING_METHODS[1])
    n = len(ts)
    assert ts == sorted(ts, reverse=True) and n == 6
    assert get_sampling_prob(ts[0]) == n - 2 and get_sampling_prob(ts[0] + 1) == n - 1
    assert get_sampling_prob(ts[-1]) == 0 and get_sampling_prob(float("nan")) == 0
    assert get_sampling_prob(ts[-2] + 0.5, method=99) == 1
    codes = prepare_sampling_probs(np.array([0, 3, 5]))
    assert codes.shape == (3, 1) and all(CODE.match(c) for c in codes[:, 0])


# ------------------------------------------------------------------ row keys: kernel against str() + MD5
def python_keys(X, sep="|"):
    return [md5(sep.join(str(c) for c in row)) for row in X]


def _special_doubles():
    bits = [0x0000000000000001, 0x000FFFFFFFFFFFFF, 0x0010000000000000, 0x7FEFFFFFFFFFFFFF]
    vals = [struct.unpack("<d", struct.pack("<Q", b))[0] for b in bits]
    return vals + [
        0.0,
        -0.0,
        1e16,
        1e16 - 2,
        9999999999999998.0,
        1e-4,
        np.nextafter(1e-4, 0),
        1e-5,
        0.1,
        1 / 3,
        -2.5,
        123456789.0,
        2.0**53,
        2.0**63,
        -(2.0**70),
        1e22,
        1e-300,
        5e-324,
        np.nan,
        -np.nan,
        np.inf,
        -np.inf,
        3.0,
        -1.0,
        100.0,
        1e15,
        123.456,
        0.30000000000000004,
    ]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_kernel_writes_cells_as_str_does(dtype, rng):
    vals = np.array(_special_doubles(), dtype=np.float64)
    with np.errstate(over="ignore"):
        vals = np.concatenate([vals, rng.standard_normal(300) * 10.0 ** rng.integers(-8, 20, 300)]).astype(dtype)
    raw = (
        rng.integers(0, 2**63, 300, dtype=np.int64).view(np.float64).astype(dtype)
        if dtype == np.float64
        else rng.integers(0, 2**31, 300, dtype=np.int32).view(np.float32)
    )
    vals = np.concatenate([vals, raw, np.float32(1e-4).astype(dtype).reshape(1)])
    assert mod._cell_texts(vals) == [str(v) for v in vals]


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.int8, np.uint64, np.uint16, np.uint8])
def test_kernel_writes_integers_as_str_does(dtype):
    info = np.iinfo(dtype)
    vals = np.array([info.min, info.max, 0, 1, info.max // 3], dtype=dtype)
    assert mod._cell_texts(vals) == [str(v) for v in vals]


@pytest.mark.parametrize("layout", ["C", "F", "reversed", "column slice", "record field"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64])
def test_kernel_keys_equal_the_python_road(layout, dtype, rng):
    X = (rng.standard_normal((50, 7)) * 1000).astype(dtype)
    X[3, 2] = 0
    if layout == "F":
        X = np.asfortranarray(X)
    elif layout == "reversed":
        X = X[::-1, ::-1]
    elif layout == "column slice":
        X = X[:, ::3]
    elif layout == "record field":  # a packed record's field: strides fall between elements
        rec = np.zeros(len(X), dtype=[("pad", "i1"), ("x", X.dtype, X.shape[1:])])
        rec["x"] = X
        X = rec["x"]
    keys = arrange_probs(X)
    assert keys.shape == (len(X), 1)
    assert list(keys[:, 0]) == python_keys(X)
    assert list(arrange_probs(X, separator=";é")[:, 0]) == python_keys(X, ";é")


def test_keys_of_other_rows_take_the_python_road():
    rows = np.array([[1, "b", 2.5], [None, "ü", -0.0]], dtype=object)
    assert list(arrange_probs(rows)[:, 0]) == python_keys(rows)
    assert list(arrange_probs(np.array([[True, False]]))[:, 0]) == [md5("True|False")]
    assert arrange_probs(np.empty((0, 3))).shape == (0, 1)
    assert list(arrange_probs(np.empty((2, 0)))[:, 0]) == [md5("")] * 2


# ------------------------------------------------------------------ probability table and files
@pytest.mark.parametrize("method, cols", [(1, 18), (2, 18), (3, 10)])
def test_probability_table(method, cols):
    a, b = prepare_probability_data(method), prepare_probability_data(method)
    assert a.shape == (7, cols) and list(a.columns) == [""] * cols and list(a.index) == list(range(7))
    values = a.iloc[:, 0::2].to_numpy() * a.iloc[:, 1::2].to_numpy()
    np.testing.assert_allclose(values, b.iloc[:, 0::2].to_numpy() * b.iloc[:, 1::2].to_numpy())
    assert not np.allclose(a.to_numpy(), b.to_numpy())
    entry = SAMPLING_METHODS[method]
    np.testing.assert_allclose(values[0], list(next(iter(entry.values()))))
    for row, threshold in zip(values[1:], sorted(entry)):
        np.testing.assert_allclose(row, list(entry[threshold].values()))


def test_probability_table_of_an_unknown_method():
    with pytest.raises(ValueError, match="Invalid method number."):
        prepare_probability_data(4)


def read_csv(path):
    return pd.read_csv(path, header=None, dtype=str)


@pytest.fixture
def saving(built, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return built[0]


def test_save_to_given_paths_without_compression(saving, tmp_path, capsys):
    saving.save_estimator(
        estimator_path=tmp_path / "out" / "sub" / "est.txt",
        preprocessing_data_path=str(tmp_path / "out" / "prob"),
        gzip=False,
    )
    est, prob = tmp_path / "out" / "sub" / "est.csv", tmp_path / "out" / "prob.csv"
    assert capsys.readouterr().out.splitlines() == [
        f"Estimator saved to: {est}",
        f"Preprocessing data saved to: {prob}",
    ]
    frame = read_csv(est)
    assert frame.shape == (2, 2) and all(len(k) == 32 for k in frame[0])
    table = pd.read_csv(prob, header=None)
    assert table.shape == (7, 18) and table.dtypes.eq(np.float64).all()


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_files_get_the_mode_of_a_plain_open_and_the_umask_is_left_alone(saving, tmp_path, monkeypatch, umask):
    real_umask = os.umask
    previous = real_umask(umask)
    try:
        with monkeypatch.context() as patch:
            patch.setattr(os, "umask", lambda *a: pytest.fail("the process umask was touched"))
            saving.save_estimator(
                estimator_path=tmp_path / "est", preprocessing_data_path=tmp_path / "prob", gzip=False
            )
    finally:
        real_umask(previous)
    for name in ("est.csv", "prob.csv"):
        assert (tmp_path / name).stat().st_mode & 0o777 == 0o666 & ~umask
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")) == []


def test_default_names_are_compressed_with_gzip_and_never_overwrite(saving, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(mod.time, "strftime", lambda fmt, t=None: "20240102030405")
    (tmp_path / "estimator_20240102030405.csv.gz").write_bytes(b"keep me")
    os.symlink(tmp_path / "victim", tmp_path / "preprocessing_20240102030405.csv")
    saving.save_estimator()
    saving.save_estimator()
    out = capsys.readouterr().out.splitlines()
    assert out == [
        f"Estimator saved to: {tmp_path}/estimator_20240102030405_1.csv.gz",
        f"Preprocessing data saved to: {tmp_path}/preprocessing_20240102030405_1.csv.gz",
        f"Estimator saved to: {tmp_path}/estimator_20240102030405_2.csv.gz",
        f"Preprocessing data saved to: {tmp_path}/preprocessing_20240102030405_2.csv.gz",
    ]
    assert (tmp_path / "estimator_20240102030405.csv.gz").read_bytes() == b"keep me"
    assert not (tmp_path / "victim").exists()
    for line in out:
        path = line.split(": ", 1)[1]
        with gzip_module.open(path, "rt") as f:
            assert f.read().endswith("\n")
    assert read_csv(out[0].split(": ", 1)[1]).shape == (2, 2)
    assert pd.read_csv(out[1].split(": ", 1)[1], header=None).shape == (7, 18)
    assert [p.name for p in tmp_path.glob("*.csv")] == ["preprocessing_20240102030405.csv"]  # gzip replaced ours
    assert (tmp_path / "preprocessing_20240102030405.csv").is_symlink()


def test_paths_with_odd_characters_reach_gzip_whole(saving, tmp_path, capsys):
    folder = tmp_path / "a b;$(touch pwned)"
    saving.save_estimator(estimator_path=folder / "-est", preprocessing_data_path=folder / "p'q")
    assert (folder / "-est.csv.gz").exists() and (folder / "p'q.csv.gz").exists()
    assert not (tmp_path / "pwned").exists()


def test_same_path_for_both_files_is_refused(saving, tmp_path):
    with pytest.raises(ValueError, match="both"):
        saving.save_estimator(estimator_path=tmp_path / "x.csv", preprocessing_data_path=tmp_path / "x.txt")
    assert not (tmp_path / "x.csv").exists()


def test_without_gzip_the_csv_files_stay(saving, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    with pytest.warns(UserWarning, match="gzip"):
        saving.save_estimator(estimator_path=tmp_path / "e", preprocessing_data_path=tmp_path / "p")
    assert capsys.readouterr().out.splitlines() == [
        "gzip is not installed. Please install gzip to compress the files.",
        f"Estimator saved to: {tmp_path / 'e.csv'}",
        f"Preprocessing data saved to: {tmp_path / 'p.csv'}",
    ]
    assert read_csv(tmp_path / "e.csv").shape == (2, 2)


def test_a_failed_gzip_run_is_reported(saving, tmp_path):
    (tmp_path / "e.csv.gz").mkdir()  # gzip cannot write its output over a folder
    with pytest.raises(OSError, match="gzip failed"):
        saving.save_estimator(estimator_path=tmp_path / "e", preprocessing_data_path=tmp_path / "p")
    assert read_csv(tmp_path / "e.csv").shape == (2, 2)


@pytest.mark.parametrize(
    "kw, exc",
    [
        ({"method": 4}, ValueError),
        ({"level": None}, TypeError),
        ({"method": True}, TypeError),
        ({"estimator_path": ""}, ValueError),
        ({"estimator_path": 3}, TypeError),
    ],
)
def test_save_refuses_before_writing(saving, tmp_path, kw, exc):
    with pytest.raises(exc):
        saving.save_estimator(**kw)
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(("estimator_", "preprocessing_"))]


def test_empty_estimator_gives_an_empty_file(tmp_path):
    svc = with_coreset(tmp_path, np.ones((2, 2)), [1.0, 1.0])
    svc.save_estimator(estimator_path=tmp_path / "e", preprocessing_data_path=tmp_path / "p", gzip=False)
    assert (tmp_path / "e.csv").read_bytes() == b""
    assert len((tmp_path / "p.csv").read_text().splitlines()) == 7
    assert shutil.which("gzip")  # the compressing tests ran the real program
