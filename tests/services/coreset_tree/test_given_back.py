"""What went in comes back as given: a loaded service's coresets are those of the service saved, bit for bit, for
each kind of column, label, purpose and data manager; a column keeps the dtype it was given (a category's categories
and their order included), and the same call gives the same types every time."""

import numpy as np
import pandas as pd
import pytest

from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR
from veltrane.utils import VeltraneWarning

pytestmark = [
    pytest.mark.usefixtures("isolated_config"),
    pytest.mark.filterwarnings("ignore::veltrane.utils.VeltraneWarning"),
]

N = 66  # a leaf of 50 rows and a buffer of 16: the top coreset samples the two together


def mixed_frame(n=N, seed=0):
    """Numbers, flags, text, digit text, mixed cells and categories of text and of numbers (unused ones too)."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame(
        {
            "num": rng.normal(size=n),
            "flag": rng.random(n) < 0.4,
            "txt": rng.choice(["red", "green", "blue"], n),
            "zip": rng.choice(["02134", "10001", "94105"], n),
            "mix": pd.Series(rng.choice(["x", "y", 3, 4.5], n), dtype=object),
            "size": pd.Categorical(rng.choice(["S", "M"], n), categories=["S", "M", "L", "XL"], ordered=True),
            "grade": pd.Categorical(rng.choice([1, 2], n), categories=[1, 2, 3]),
        }
    )


def text_csv(path, seed):
    """A CSV file of text labels and text, category and mixed columns, whose last 6 rows (a chunk of 30 rows of its
    own) hold only numbers and missing cells in the mixed column: ``pd.read_csv`` reads that chunk's as numbers."""
    rng = np.random.default_rng(seed)
    df = mixed_frame(seed=seed).drop(columns=["flag", "grade"])
    df["mix"] = rng.choice(["x", "y", "3", "4.5"], N)
    df.loc[60:, "mix"] = ["3", "4.5", "7", "3", "", "4.5"]
    df["y"] = rng.choice(["churned", "stayed"], N)
    df.to_csv(path, index=False)
    return str(path)


def lg_text_labels_from_csv(chunks):
    """The labels as text, cleaning among the purposes; text, category and mixed columns read from a CSV file,
    whole or in chunks of 30 rows."""

    def make(wd, seed):
        svc = CoresetTreeServiceLG(
            optimized_for=["training", "cleaning"],
            chunk_size=50,
            working_directory=str(wd),
            data_params={"target": {"name": "y"}, "save_orig": True},
        )
        svc.random_state = seed
        kwargs = {"dtype": {"zip": str, "size": "category"}, **({"chunksize": 30} if chunks else {})}
        svc.build_from_file(text_csv(wd / "t.csv", seed), reader_kwargs=kwargs)
        svc.fit()
        return svc

    return make


def with_a_flag(cls, manager):
    def make(wd, seed):
        rng = np.random.default_rng(seed)
        df = pd.DataFrame({"a": rng.normal(size=N), "flag": rng.random(N) < 0.5, "c": rng.normal(size=N)})
        signal = 2 * df["a"] + df["flag"] + rng.normal(size=N)
        df["y"] = signal if cls is CoresetTreeServiceLR else (signal > 0.5).astype(np.int64)
        svc = cls(
            optimized_for="training",
            chunk_size=50,
            data_manager=manager(),
            working_directory=str(wd),
            data_params={"target": {"name": "y"}, "save_orig": True},
        )
        svc.random_state = seed
        svc.build_from_df(df)
        return svc

    return make


def every_kind_of_column(manager, purposes):
    def make(wd, seed):
        rng = np.random.default_rng(seed)
        df = mixed_frame(seed=seed)
        df["y"] = rng.choice([True, False], N)
        svc = CoresetTreeServiceLG(
            optimized_for=purposes,
            chunk_size=50,
            data_manager=manager(),
            working_directory=str(wd),
            data_params={"target": {"name": "y"}, "save_orig": True},
        )
        svc.random_state = seed
        svc.build_from_df(df)
        return svc

    return make


SERVICES = {
    "LG, text labels, cleaning, text / category / mixed columns from a CSV file": lg_text_labels_from_csv(False),
    "the same, the file read in chunks": lg_text_labels_from_csv(True),
    "HDF5, LR, a flag among numbers": with_a_flag(CoresetTreeServiceLR, DataManagerHDF5),
    "HDF5, LG, a flag among numbers": with_a_flag(CoresetTreeServiceLG, DataManagerHDF5),
    "SQLite, LR, a flag among numbers": with_a_flag(CoresetTreeServiceLR, DataManagerSqlite),
    "SQLite, every kind of column, flags as labels, training": every_kind_of_column(DataManagerSqlite, "training"),
    "SQLite, every kind of column, flags as labels, cleaning": every_kind_of_column(
        DataManagerSqlite, ["training", "cleaning"]
    ),
}


def assert_identical(a, b, where):
    """The same values of the same types: arrays of one dtype and equal cells (each cell of an object array of
    one type), frames with equal dtypes (categories and order included) and cells."""
    if isinstance(a, pd.DataFrame) or isinstance(a, pd.Series):
        pd.testing.assert_frame_equal(pd.DataFrame(b), pd.DataFrame(a), check_exact=True, obj=where)
    elif isinstance(a, dict):
        assert a == b, where
    elif a is None:
        assert b is None, where
    else:
        a, b = np.asarray(a), np.asarray(b)
        assert a.dtype == b.dtype and a.shape == b.shape, (where, a.dtype, b.dtype)
        assert [(type(x), repr(x)) for x in a.ravel()] == [(type(x), repr(x)) for x in b.ravel()], where


def coresets(svc):
    """Every form of the coreset a user reads, each asked twice (the first read after a build, and again)."""
    out = {}
    for level in (0, 1):
        for as_orig in (False, True):
            for time in ("first", "again"):
                out[(level, as_orig, time)] = svc.get_coreset(level=level, as_orig=as_orig)
    return out


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("case", list(SERVICES))
def test_a_load_gives_back_the_coreset_the_save_had_bit_for_bit(tmp_path, case, seed):
    (tmp_path / "wd").mkdir()
    svc = SERVICES[case](tmp_path / "wd", seed)
    saved = coresets(svc)
    svc.save(str(tmp_path / "saves"), name="svc")
    loaded = type(svc).load(str(tmp_path / "saves"), name="svc", working_directory=str(tmp_path / "wd_loaded"))
    again = coresets(loaded)
    for key, coreset in saved.items():
        # the same call gives the same types every time, and a load gives what the save had
        for k in ("ind", "X", "y", "w", "n_represents"):
            assert_identical(saved[key[:2] + ("first",)][k], coreset[k], f"{case} {key} {k}, asked again")
            assert_identical(coreset[k], again[key][k], f"{case} {key} {k}, after a load")


def built_and_loaded(tmp_path, df, manager=DataManagerSqlite):
    """An LG service built from ``df`` (target "y", original rows kept), and the service a save of it loads."""
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=50,
        data_manager=manager(),
        data_params={"target": {"name": "y"}, "save_orig": True},
    )
    svc.build_from_df(df)
    svc.save(str(tmp_path / "saves"), name="svc")
    return svc, CoresetTreeServiceLG.load(str(tmp_path / "saves"), name="svc")


def test_a_category_comes_back_with_its_categories_and_their_order(tmp_path):
    df = mixed_frame()
    df["y"] = (df["num"] > 0).astype(np.int64)
    svc, loaded = built_and_loaded(tmp_path, df)
    for s in (svc, loaded):
        X = s.get_coreset(as_orig=True, with_index=False)["X"]
        assert X.dtypes.to_dict() == df.drop(columns="y").dtypes.to_dict()
        assert X["size"].cat.categories.tolist() == ["S", "M", "L", "XL"] and X["size"].cat.ordered
        assert X["grade"].cat.categories.tolist() == [1, 2, 3] and not X["grade"].cat.ordered  # 3 is used by no row
        given = df.set_index(np.arange(N)).loc[s.get_coreset()["ind"]]
        assert X["size"].tolist() == given["size"].tolist() and X["grade"].tolist() == given["grade"].tolist()


def test_a_save_that_recorded_only_the_word_category_still_reads_its_categories_from_the_rows(tmp_path):
    df = mixed_frame()[["num", "size"]].assign(y=lambda d: (d["num"] > 0).astype(np.int64))
    _, loaded = built_and_loaded(tmp_path, df)
    for column in loaded.data_manager.data_schema.columns:  # as a save of an earlier version holds them
        column.categories = column.ordered = None
    size = loaded.get_coreset(as_orig=True)["X"]["size"]
    assert isinstance(size.dtype, pd.CategoricalDtype) and set(size.cat.categories) == {"S", "M"}


@pytest.mark.parametrize("manager", [DataManagerSqlite, DataManagerHDF5])
def test_rows_added_after_every_row_was_removed_keep_their_types_through_a_load(tmp_path, manager):
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(120, 3)), rng.integers(0, 2, 120)
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=50, data_manager=manager())
    svc.random_state = 0
    svc.build(X, y)
    svc.remove_samples(np.arange(120))
    svc.save(str(tmp_path / "saves"), name="svc")
    loaded = CoresetTreeServiceLG.load(str(tmp_path / "saves"), name="svc")
    more_X, more_y = rng.normal(size=(60, 3)), rng.integers(0, 2, 60)
    for s in (svc, loaded):
        s.partial_build(more_X, more_y)
        for level in (0, 1):
            c = s.get_coreset(level=level)
            assert (c["ind"].dtype, c["y"].dtype, c["X"].dtype) == (np.int64, y.dtype, np.float64), level


def test_a_text_target_given_as_objects_comes_back_as_objects_from_hdf5(tmp_path):
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"a": rng.normal(size=N), "y": pd.Series(rng.choice(["yes", "no"], N), dtype=object)})
    svc, loaded = built_and_loaded(tmp_path, df, DataManagerHDF5)
    for s in (svc, loaded):
        y = s.get_coreset(as_orig=True)["y"]
        assert y.dtype == object and set(y) <= {"yes", "no"}


def test_a_chunk_that_gives_a_text_column_as_numbers_is_kept_as_text_and_named(tmp_path):
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=50, data_params={"target": {"name": "y"}})
    with pytest.warns(VeltraneWarning, match="'mix' was built as text and is given as numbers"):
        svc.build_from_file(text_csv(tmp_path / "t.csv", 0), reader_kwargs={"chunksize": 30})
    stored = svc.data_manager.get_by_index(np.arange(60, 66)).X[:, svc.data_manager.features_cols.index("mix")]
    assert [v for v in stored if v == v] == ["3.0", "4.5", "7.0", "3.0", "4.5"]  # the missing cell stays missing
