"""Saves of a real tree service under faults: a save killed at any write step, saves racing under one name, and
loads that refuse what a save should not make them do.

A killed save is a forked child that ends itself (``os._exit``) when the save reaches a given write step; the test
then loads from the parent as a new process would.
"""

import json
import os
import pathlib
import sys

import numpy as np
import pytest

from veltrane.data.storage import saves
from veltrane.data.storage.store_router import StorageManager
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR

pytestmark = [
    pytest.mark.usefixtures("isolated_config"),
    pytest.mark.skipif(not hasattr(os, "fork"), reason="the kill points run in forked children"),
]

N = 120


@pytest.fixture
def services(monkeypatch):
    """Two fitted services whose predictions differ: the one saved first and the one saved over it."""
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", "hdf5")  # a file copy, safe to save from a forked child
    rng = np.random.default_rng(7)
    X = rng.normal(size=(N, 3))
    out = []
    for w in ([2.0, -1.0, 0.5], [-2.0, 1.0, -0.5]):
        svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=60)
        svc.random_state = 0
        svc.build(X, (X @ np.array(w) > 0).astype(np.int64))
        svc.fit()
        out.append(svc)
    old, new = out
    assert not np.array_equal(old.predict(X), new.predict(X))
    return old, new, X


@pytest.fixture(params=["local", "local, no exchange", "s3"])
def store(request, tmp_path, monkeypatch):
    """A function giving a fresh, empty save directory on the store on each call."""
    if request.param == "local, no exchange":
        monkeypatch.setattr(saves, "_renameat2", False)  # the two-rename road of systems without renameat2
    counter = iter(range(10 ** 6))
    if request.param == "s3":
        request.getfixturevalue("s3_env")
        bucket = request.getfixturevalue("s3_bucket")
        return lambda: "s3://%s/saves%d" % (bucket, next(counter))
    return lambda: str(tmp_path / ("saves%d" % next(counter)))


def in_child(action):
    """Run ``action`` in a forked child; returns its exit code (0: it ended itself at the planned step)."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        code = 3
        try:
            StorageManager()  # clients of its own, no connection shared with the parent
            action()
            code = 1  # the save ran to its end: no kill happened
        except BaseException:
            import traceback

            traceback.print_exc()
        finally:
            sys.stderr.flush()
            os._exit(code)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def kill_at(k):
    """A step hook that ends the process when the save reaches its ``k``-th write step."""
    seen = []

    def hook(step):
        seen.append(step)
        if len(seen) == k + 1:
            os._exit(0)

    return hook


def record_steps(svc, target, override):
    steps = []
    saves.save_step_hook = steps.append
    try:
        svc.save(target, name="m", override=override)
    finally:
        saves.save_step_hook = None
    return steps


def committed(target):
    """The committed saves of "m" in ``target``, each checked file by file against its manifest."""
    router = StorageManager()
    found = saves._committed_saves(router, target, "m")
    for path, manifest in found:
        save = saves.CommittedSave(router, path, manifest)
        for fname in manifest["files"]:
            save.read_bytes(fname)
    return [path for path, _ in found]


@pytest.mark.parametrize("override", [True, False])
def test_a_save_killed_at_any_step_leaves_the_last_committed_save(services, store, override):
    old, new, X = services
    probe = store()
    old.save(probe, name="m", override=override)
    steps = record_steps(new, probe, override)
    # the new save is in place after the "commit" step (and, without renameat2, after its own rename)
    commit = max(i for i, step in enumerate(steps) if step in ("commit", "rename new into place"))
    assert steps[:3] == ["write data", "write service_params.json", "write model.pickle"]
    for k, step in enumerate(steps):
        target = store()
        old.save(target, name="m", override=override)

        def killed_save():
            saves.save_step_hook = kill_at(k)
            new.save(target, name="m", override=override)

        assert in_child(killed_save) == 0, step
        expected = new if k > commit else old
        back = CoresetTreeServiceLG.load(target, name="m")
        np.testing.assert_array_equal(back.predict(X), expected.predict(X), err_msg=step)
        assert committed(target)  # every committed save left behind is whole
        # and the next save of the name works, is the one loaded, and clears what the killed one left
        new.save(target, name="m", override=override)
        np.testing.assert_array_equal(CoresetTreeServiceLG.load(target, name="m").predict(X), new.predict(X))
        if not target.startswith("s3://"):
            assert [p for p in os.listdir(target) if ".saving." in p] == []


def test_saves_racing_under_one_name_end_whole(services, store):
    old, new, X = services
    for _ in range(3):
        target = store()
        old.save(target, name="m", override=True)
        pids = []
        for svc in (old, new, old):
            pid = os.fork()
            if pid == 0:  # pragma: no cover - the child
                code = 1
                try:
                    StorageManager()
                    svc.save(target, name="m", override=True)
                    code = 0
                finally:
                    os._exit(code)
            pids.append(pid)
        assert [os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) for p in pids] == [0, 0, 0]
        found = committed(target)
        assert 1 <= len(found) <= 3
        got = CoresetTreeServiceLG.load(target, name="m").predict(X)
        assert np.array_equal(got, old.predict(X)) or np.array_equal(got, new.predict(X))
        if not target.startswith("s3://"):
            assert os.listdir(target) == ["m"]  # nothing hidden left behind


def test_saves_of_one_name_in_one_second_each_get_a_directory(services, store):
    old, new, X = services
    target = store()
    paths = [svc.save(target, name="m") for svc in (old, new, old, new)]
    assert len(set(paths)) == 4
    np.testing.assert_array_equal(CoresetTreeServiceLG.load(target, name="m").predict(X), new.predict(X))


# ---------------------------------------------------------------------------------------------------------------------
# What a load refuses


@pytest.fixture
def saved(services, tmp_path):
    old, _, X = services
    path = pathlib.Path(old.save(tmp_path / "saves", name="m"))
    return old, path, X


@pytest.mark.parametrize("model_cls, match", [
    ("this:x", "not from sklearn"),
    ("subprocess:Popen", "not from sklearn"),
    ("os:system", "not from sklearn"),
    ("sklearn:utils.Bunch", "not an estimator class"),
    ("sklearn.base:np.ndarray", "not an estimator class"),
    ("sklearn:__builtins__.exec", "not from sklearn"),
])
def test_a_saved_model_class_comes_only_from_the_model_libraries(saved, model_cls, match, capsys, forge_description):
    svc, path, X = saved
    forge_description(path, lambda doc: doc["class_params"].__setitem__("model_cls", model_cls))
    with pytest.raises(ValueError, match=match):
        CoresetTreeServiceLG.load(path.parent, name="m")
    assert "Beautiful is better" not in capsys.readouterr().out  # the module "this" was never imported


def test_a_model_class_passed_to_load_is_used(saved, forge_description):
    from sklearn.linear_model import LogisticRegression

    class Mine(LogisticRegression):
        pass

    svc, path, X = saved
    forge_description(path, lambda doc: doc["class_params"].__setitem__("model_cls", "mine:Mine"))
    assert CoresetTreeServiceLG.load(path.parent, name="m", model_cls=Mine).model_cls is Mine
    forge_description(path, lambda doc: doc["class_params"].__setitem__("model_cls", "sklearn.linear_model:"
                                                                                "LogisticRegression"))
    assert CoresetTreeServiceLG.load(path.parent, name="m").model_cls is LogisticRegression


@pytest.mark.parametrize("saved_function, allowed, match", [
    ({"module": "builtins", "qualname": "exec"}, None, "pass `function_modules=\\['builtins'\\]`"),
    ({"module": "collections", "qualname": "OrderedDict"}, ["collections"], "not a plain function"),
    ({"module": "json", "qualname": "dumps"}, None, "only from modules the loading call allows"),
    ({"module": "json", "qualname": "dumps"}, ["js"], "only from modules the loading call allows"),
    ({"module": "json.decoder", "qualname": "py_scanstring"}, ["json"], None),
])
def test_a_saved_function_comes_only_from_allowed_modules(saved, saved_function, allowed, match, forge_description):
    svc, path, X = saved

    def change(doc):
        schema = doc["data_manager_schema"]
        schema["data_params"]["seq_column"] = {"name": "s", "granularity": saved_function}

    forge_description(path, change)
    if match is None:
        back = CoresetTreeServiceLG.load(path.parent, name="m", function_modules=allowed)
        func = back.data_manager.data_params.seq_column["granularity"]
        assert func.__module__ == saved_function["module"] and func.__name__ == saved_function["qualname"]
    else:
        with pytest.raises(ValueError, match=match):
            CoresetTreeServiceLG.load(path.parent, name="m", function_modules=allowed)


def test_a_data_file_that_is_a_symbolic_link_is_refused(saved, tmp_path):
    svc, path, X = saved
    data = next(p for p in path.iterdir() if p.suffix == ".h5")
    other = tmp_path / "elsewhere.h5"
    data.rename(other)
    data.symlink_to(other)  # same bytes, so only the kind of file tells
    with pytest.raises(ValueError, match=r"is damaged: \S+\.h5 is missing or not a regular file"):
        CoresetTreeServiceLG.load(path.parent, name="m")


@pytest.mark.parametrize("change, match", [
    (lambda doc: doc.__setitem__("class_params", "abc"), "has no valid 'class_params'"),
    (lambda doc: doc.__setitem__("tree_params", [1]), "has no valid 'tree_params'"),
    (lambda doc: doc.pop("data_manager_schema"), "has no valid 'data_manager_schema'"),
    (lambda doc: doc["class_params"].__setitem__("data_tuning_params", {"nope": 1}), "holds invalid parameters"),
    (lambda doc: doc.__setitem__("preprocessing_info", 5), "cannot be used"),
])
def test_a_damaged_description_is_named(saved, change, match, forge_description):
    svc, path, X = saved
    forge_description(path, change)
    with pytest.raises(ValueError, match="is damaged: service_params.json " + match):
        CoresetTreeServiceLG.load(path.parent, name="m")


def test_a_deeply_nested_or_oversized_description_is_refused_unparsed(saved, monkeypatch):
    svc, path, X = saved
    p = path / "service_params.json"
    p.write_bytes(b"[" * 100000 + b"]" * 100000)
    manifest = json.loads((path / "save_manifest.json").read_text())
    import hashlib

    manifest["files"]["service_params.json"] = {"size": p.stat().st_size,
                                                "sha256": hashlib.sha256(p.read_bytes()).hexdigest()}
    (path / "save_manifest.json").write_text(json.dumps(manifest))
    with pytest.raises(ValueError, match="is damaged: service_params.json is not valid JSON|holds no JSON object"):
        CoresetTreeServiceLG.load(path.parent, name="m")
    monkeypatch.setattr(saves, "MAX_PARAMS_BYTES", 1000)
    with pytest.raises(ValueError, match="is damaged: service_params.json is larger than 1000 bytes"):
        CoresetTreeServiceLG.load(path.parent, name="m")


def test_a_save_loaded_with_another_service_class_names_the_class_that_made_it(saved):
    svc, path, X = saved
    with pytest.raises(TypeError, match="was made by CoresetTreeServiceLG .*load it with that class"):
        CoresetTreeServiceLR.load(path.parent, name="m")


def test_an_unfinished_cloud_save_is_never_taken_for_an_old_one(services, s3_env, s3_bucket, s3_client):
    old, new, X = services
    target = "s3://%s/saves" % s3_bucket
    path = new.save(target, name="m")
    s3_client.delete_object(Bucket=s3_bucket, Key=path.split("/", 3)[3] + "/save_manifest.json")
    with pytest.raises(FileNotFoundError, match="There is no save named 'm'"):
        CoresetTreeServiceLG.load(target, name="m")
    # a save from before manifests (no id after its time stamp) still loads, and the unfinished one is passed by
    legacy = old.save(target, name="m")
    prefix = legacy.split("/", 3)[3]
    s3_client.delete_object(Bucket=s3_bucket, Key=prefix + "/save_manifest.json")
    for obj in s3_client.list_objects_v2(Bucket=s3_bucket, Prefix=prefix + "/")["Contents"]:
        s3_client.copy_object(Bucket=s3_bucket, Key="saves/m_20200101_000000/" + obj["Key"].rsplit("/", 1)[1],
                              CopySource={"Bucket": s3_bucket, "Key": obj["Key"]})
        s3_client.delete_object(Bucket=s3_bucket, Key=obj["Key"])
    np.testing.assert_array_equal(CoresetTreeServiceLG.load(target, name="m").predict(X), old.predict(X))
