"""A save names the format of its "service_params.json": a save of the first form (no version named) loads as it
did, rows per leaf included, and a save of a newer form, or naming no valid version, is refused before it is read."""

import json
import pathlib
import re

import numpy as np
import pytest

from veltrane._saves.files import FORM_1_LEAF_ROWS, FORMAT_VERSION, FORMAT_VERSION_KEY, SAVED_TREES_KEY
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

pytestmark = pytest.mark.usefixtures("isolated_config")

N = 90


def _saved(tmp_path, **params):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(N, 3))
    svc = CoresetTreeServiceLG(optimized_for="training", **params)
    svc.random_state = 0
    svc.build(X, (X[:, 0] > 0).astype(np.int64))
    svc.fit()
    return svc, pathlib.Path(svc.save(tmp_path / "saves", name="m")), X


def _first_form(doc, *, chunk_size_named):
    """``doc`` as the first form wrote it: no version; tree records without their rows per leaf unless
    ``chunk_size_named``."""
    del doc[FORMAT_VERSION_KEY]
    for state in doc[SAVED_TREES_KEY] if not chunk_size_named else []:
        del state["chunk_size"]


def test_a_save_names_the_current_format(tmp_path):
    _, path, _ = _saved(tmp_path, chunk_size=30)
    assert json.loads((path / "service_params.json").read_text())[FORMAT_VERSION_KEY] == FORMAT_VERSION


# (the service's parameters, whether the first-form records name their rows per leaf, the rows per leaf after a
# load: None, those of the service as saved)
FORMS = {
    "current form": (dict(chunk_size=30), None, None),
    "first form naming its rows per leaf": (dict(chunk_size=30), True, None),
    "first form, rows per leaf given": (dict(chunk_size=30), False, 30),
    "first form, rows per leaf chosen": (dict(), False, FORM_1_LEAF_ROWS),
    "first form, rows per leaf chosen, fewer rows": (dict(n_instances=70), False, 70),
}


@pytest.mark.parametrize("params, chunk_size_named, leaf_rows", FORMS.values(), ids=FORMS.keys())
def test_a_save_of_the_first_form_loads_as_it_did(tmp_path, forge_description, params, chunk_size_named, leaf_rows):
    svc, path, X = _saved(tmp_path, **params)
    if chunk_size_named is not None:
        forge_description(path, lambda doc: _first_form(doc, chunk_size_named=chunk_size_named))
    loaded = CoresetTreeServiceLG.load(path.parent, name="m")
    assert [t.chunk_size for t in loaded.trees] == [leaf_rows or t.chunk_size for t in svc.trees]
    np.testing.assert_array_equal(loaded.predict(X), svc.predict(X))
    assert loaded.get_coreset()["X"].shape == svc.get_coreset()["X"].shape
    # saved again, it is of the current form
    again = pathlib.Path(loaded.save(tmp_path / "again", name="m"))
    assert json.loads((again / "service_params.json").read_text())[FORMAT_VERSION_KEY] == FORMAT_VERSION


@pytest.mark.parametrize(
    "version, match",
    [
        (
            FORMAT_VERSION + 1,
            "is of format version %d, newer than this version of veltrane reads (format version %d "
            "at most)" % (FORMAT_VERSION + 1, FORMAT_VERSION),
        ),
        (0, "is damaged: service_params.json names no valid 'format_version': 0"),
        ("2", "is damaged: service_params.json names no valid 'format_version': '2'"),
        (True, "is damaged: service_params.json names no valid 'format_version': True"),
    ],
)
def test_a_save_of_a_newer_or_unknown_format_is_refused(tmp_path, forge_description, version, match):
    _, path, _ = _saved(tmp_path, chunk_size=30)
    forge_description(path, lambda doc: doc.__setitem__(FORMAT_VERSION_KEY, version))
    with pytest.raises(ValueError, match=re.escape(str(path) + " " + match)):
        CoresetTreeServiceLG.load(path.parent, name="m")


@pytest.mark.parametrize(
    "manifest_format, match",
    [
        (
            2,
            "is of format version 2, newer than this version of veltrane reads (format version 1 at most): load it "
            "with a newer version of veltrane",
        ),
        ("1", "is damaged: save_manifest.json has the format '1'; this version reads format 1"),
        (0, "is damaged: save_manifest.json has the format 0; this version reads format 1"),
    ],
)
def test_a_manifest_of_a_newer_format_is_refused_as_newer_not_damaged(tmp_path, manifest_format, match):
    """The manifest's format and the description's are refused in the same words when they are newer."""
    _, path, _ = _saved(tmp_path, chunk_size=30)
    manifest = path / "save_manifest.json"
    doc = json.loads(manifest.read_text())
    doc["format"] = manifest_format
    manifest.write_text(json.dumps(doc))
    with pytest.raises(ValueError, match=re.escape(str(path) + " " + match)):
        CoresetTreeServiceLG.load(path.parent, name="m")
