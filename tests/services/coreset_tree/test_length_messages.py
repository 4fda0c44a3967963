"""A target or weights of another length than the features is one mistake: every road of a build names it alike."""

import numpy as np
import pandas as pd
import pytest

from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

# the text as it stands, then both counts
TARGET = (
    "^The target data has a different number of data instances compared to the feature data: 499 target "
    "values for 500 feature rows$"
)
WEIGHTS = (
    "^The weight data has a different number of data instances compared to the feature data: {} weights "
    "for 500 feature rows$"
)


@pytest.fixture
def rows():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(500, 3))
    return X, (X[:, 0] > 0).astype(int)


def _files(tmp_path, X, y):
    pd.DataFrame(X, columns=["a", "b", "c"]).to_csv(tmp_path / "X.csv", index=False)
    pd.DataFrame({"y": y}).to_csv(tmp_path / "y.csv", index=False)
    return str(tmp_path / "X.csv"), str(tmp_path / "y.csv")


def _frame(X):
    return pd.DataFrame(X, columns=["a", "b", "c"])


ROADS = {
    "build": lambda s, X, y, tmp: s.build(X, y[:-1]),
    "partial_build": lambda s, X, y, tmp: s.partial_build(X, y[:-1]),
    "build_from_df": lambda s, X, y, tmp: s.build_from_df(_frame(X), pd.Series(y[:-1])),
    "partial_build_from_df": lambda s, X, y, tmp: s.partial_build_from_df(_frame(X), pd.DataFrame({"y": y[:-1]})),
    "build_from_df, lists": lambda s, X, y, tmp: s.build_from_df([_frame(X)], [pd.Series(y[:-1])]),
    "build_from_file": lambda s, X, y, tmp: s.build_from_file(*_files(tmp, X, y[:-1])),
    "partial_build_from_file": lambda s, X, y, tmp: s.partial_build_from_file(*_files(tmp, X, y[:-1])),
}


@pytest.mark.parametrize("road", list(ROADS))
def test_a_short_target_gets_one_message_on_every_road(tmp_path, rows, road):
    service = CoresetTreeServiceLG(optimized_for="training", chunk_size=200, working_directory=tmp_path)
    with pytest.raises(ValueError, match=TARGET):
        ROADS[road](service, *rows, tmp_path)


@pytest.mark.parametrize("partial", [False, True])
@pytest.mark.parametrize("n_weights", [499, 501])
def test_weights_of_another_length_get_one_message(tmp_path, rows, partial, n_weights):
    service = CoresetTreeServiceLG(optimized_for="training", chunk_size=200, working_directory=tmp_path)
    X, y = rows
    with pytest.raises(ValueError, match=WEIGHTS.format(n_weights)):
        (service.partial_build if partial else service.build)(X, y, sample_weight=np.ones(n_weights))
