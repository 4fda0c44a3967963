"""The common mistakes raise what the Raises section of their method names: an ``except`` written from ``help()``
catches them (a missing save is a ``FileNotFoundError``, which ``except ValueError`` lets through)."""

import inspect

import numpy as np
import pandas as pd
import pytest
from numpydoc.docscrape import NumpyDocString

from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR


def _named_in_raises(cls, method):
    """The exception names of the Raises section of ``cls.method`` as ``help()`` shows it."""
    return {entry.type for entry in NumpyDocString(inspect.getdoc(getattr(cls, method)))["Raises"]}


def _rows():
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"a": rng.normal(size=300), "b": rng.normal(size=300)})
    df["y"] = (df["a"] + rng.normal(size=300) > 0).astype(int)
    return df


def _service(tmp_path):
    return CoresetTreeServiceLG(optimized_for="training", chunk_size=150, working_directory=str(tmp_path / "work"))


def _built(tmp_path):
    df = _rows()
    service = _service(tmp_path)
    service.build(df[["a", "b"]].to_numpy(), df["y"].to_numpy())
    return service


def _saved_elsewhere(tmp_path):
    _built(tmp_path).save(str(tmp_path / "saves"), name="churn")
    return CoresetTreeServiceLR.load(str(tmp_path / "saves"), name="churn")


# (class whose method is called, method, the mistake, what it raises)
MISTAKES = {
    "load: no save of that name": (
        CoresetTreeServiceLG,
        "load",
        lambda tmp: CoresetTreeServiceLG.load(str(tmp), name="absent"),
        FileNotFoundError,
    ),
    "load: a save of another service class": (CoresetTreeServiceLR, "load", _saved_elsewhere, TypeError),
    "save: before a build": (CoresetTreeServiceLG, "save", lambda tmp: _service(tmp).save(str(tmp)), ValueError),
    "fit: before a build": (CoresetTreeServiceLG, "fit", lambda tmp: _service(tmp).fit(), ValueError),
    "predict: before a fit": (
        CoresetTreeServiceLG,
        "predict",
        lambda tmp: _built(tmp).predict(np.zeros((2, 2))),
        ValueError,
    ),
    "build: a target of another length": (
        CoresetTreeServiceLG,
        "build",
        lambda tmp: _service(tmp).build(np.zeros((10, 2)), np.zeros(9)),
        ValueError,
    ),
    "build_from_df: the target column alone": (
        CoresetTreeServiceLG,
        "build_from_df",
        lambda tmp: CoresetTreeServiceLG(
            optimized_for="training", data_params={"target": {"name": "y"}}, working_directory=str(tmp)
        ).build_from_df(_rows()[["y"]]),
        ValueError,
    ),
    "build_from_file: a missing file": (
        CoresetTreeServiceLG,
        "build_from_file",
        lambda tmp: _service(tmp).build_from_file(str(tmp / "no.csv"), str(tmp / "no_y.csv")),
        FileNotFoundError,
    ),
}


@pytest.mark.parametrize("mistake", list(MISTAKES))
def test_a_common_mistake_raises_what_help_names(tmp_path, mistake):
    cls, method, call, expected = MISTAKES[mistake]
    with pytest.raises(Exception) as caught:
        call(tmp_path)
    assert type(caught.value) is expected, caught.value
    assert expected.__name__ in _named_in_raises(cls, method)
