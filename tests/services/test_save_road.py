"""Saving a service and loading it back (the saved data manager is replaced by a given one here; real
managers: test_service_saves.py).

The stand-in service (`service_stand_in`) builds by drawing the stream into a list; its coreset is every row built
so far, weighted one.
"""

import gc
import json
import pathlib
import re
import shutil

import numpy as np
import pytest
from service_stand_in import Manager, Svc, built, cache_entries

import veltrane._saves.service as service_save

pytestmark = pytest.mark.usefixtures("isolated_config")


def trained(tmp_path):
    svc = built(working_directory=tmp_path)
    svc._fit(0, model_params={})
    return svc


def save(svc, target, **kwargs):
    kwargs.setdefault("service_params", {"tree_params": []})
    return svc._save(target, **kwargs)


def load(target, **kwargs):
    return Svc._load(target, data_manager=Manager(), **kwargs)


def test_save_writes_a_time_stamped_directory(tmp_path):
    svc = trained(tmp_path)
    out = save(svc, tmp_path / "saves")
    assert isinstance(out, str) and re.fullmatch(r"svc_\d{8}_\d{6}", pathlib.Path(out).name)
    assert sorted(p.name for p in pathlib.Path(out).iterdir()) == [
        "model.pickle",
        "save_manifest.json",
        "service_params.json",
    ]
    assert [p.name for p in (tmp_path / "saves").iterdir()] == [pathlib.Path(out).name]  # no work copy left
    import hashlib
    import json

    doc = json.loads((pathlib.Path(out) / "service_params.json").read_text())
    assert {"data_manager_schema", "data_manager_cls", "class_params", "tree_params", "model_sha256"} <= set(doc)
    assert doc["data_manager_cls"] == "Manager" and doc["class_params"]["coreset_params"] is None
    manifest = json.loads((pathlib.Path(out) / "save_manifest.json").read_text())
    assert manifest["name"] == "svc" and manifest["service_class"].endswith(":Svc")
    assert manifest["files"] == {
        f: {
            "size": (pathlib.Path(out) / f).stat().st_size,
            "sha256": hashlib.sha256((pathlib.Path(out) / f).read_bytes()).hexdigest(),
        }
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

    monkeypatch.setattr(service_save, "joblib_dumps", broken_pickler)
    with pytest.raises(RuntimeError, match="killed half way"):
        save(svc, target, name="s", override=override)
    assert [p.name for p in target.iterdir()] == ["s"]
    assert {p.name: p.read_bytes() for p in first.iterdir()} == snapshot


@pytest.mark.parametrize(
    "name", ["..", ".", "a/b", "/abs", "a\\b", "a\0b", "C:x", "prod#v2", "a?b", "a b", "a.b+", "ü"]
)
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
            second = calendar.timegm(time.strptime(entry[len(name) + 1 : len(name) + 16], "%Y%m%d_%H%M%S"))
        except ValueError:
            second = calendar.timegm(time.strptime("20250101_120000", "%Y%m%d_%H%M%S"))
        tag = entry[len(name) + 17 :]
        (folder / entry / "save_manifest.json").write_text(
            json.dumps(
                {
                    "format": 1,
                    "name": name,
                    "saved_at_ns": second * 10**9 + saved_at,
                    "save_id": tag.ljust(32, "0"),
                    "override": entry == name,
                    "files": {"service_params.json": {"size": 2, "sha256": "x"}},
                }
            )
        )


@pytest.mark.parametrize(
    "entries, name, expected",
    [
        # the newest by recorded time, whatever the directory names say
        ([("s", 3), ("s_20240101_120000", 1), ("s_20250101_120000", 2)], "s", "s"),
        ([("s", 1), ("s_20250101_120000", 2), ("s_20250101_120000_0a1b2c3d", 5)], "s", "s_20250101_120000_0a1b2c3d"),
        # only committed saves: a newer directory without a manifest is passed by
        ([("s_20240101_120000", 1), ("s_20250101_120000", None)], "s", "s_20240101_120000"),
        # exact names: the dot is part of the name; other names that begin alike are not this one
        (
            [("model.v2", 1), ("model.v2_20250101_120000", 2), ("model", 9), ("modelXv2", 9)],
            "model.v2",
            "model.v2_20250101_120000",
        ),
        ([("s_other_20250101", 4), ("sx_20250101_120000", 4), ("s_20250101_120000", 1)], "s", "s_20250101_120000"),
        # a directory named like the save whose manifest names another save
        ([("s_20250101_120000_0a1b2c3d", (9, "s_20250101_120000_0a1b2c3d")), ("s", 1)], "s", "s"),
        ([], "s", "s"),
    ],
)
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
