"""Saves of a real tree service under faults: a save killed at any write step, saves racing under one name, and
loads that refuse what a save should not make them do.

A killed save is a forked child that ends itself (``os._exit``) when the save reaches a given write step; the test
then loads from the parent as a new process would.
"""

import errno
import gc
import json
import multiprocessing
import os
import pathlib
import pickle
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time
import weakref

import h5py
import numpy as np
import pytest

from veltrane._saves import commit as saves
from veltrane._saves import form as save_form
from veltrane._saves import reading as save_reading
from veltrane._saves.files import SavedArrays
from veltrane.core.coreset._base import _plain
from veltrane.data.storage.store_router import StorageManager
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR

pytestmark = [
    pytest.mark.usefixtures("isolated_config"),
    pytest.mark.skipif(not hasattr(os, "fork"), reason="the kill points run in forked children"),
]

N = 120
ARRAYS = "tree_arrays.npz"


def set_limit(monkeypatch, name, value):
    """Set a limit of the saves in each module of theirs that reads it."""
    for module in (save_form, save_reading, saves):
        if hasattr(module, name):
            monkeypatch.setattr(module, name, value)


@pytest.fixture(params=["local", "local, no exchange", "s3"])
def store(request, tmp_path, monkeypatch):
    """A function giving a fresh, empty save directory on the store on each call."""
    if request.param == "local, no exchange":
        monkeypatch.setattr(saves, "_renameat2", False)  # the two-rename road of systems without renameat2
    counter = iter(range(10**6))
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
    assert steps[:4] == ["write data", "write tree_arrays.npz", "write service_params.json", "write model.pickle"]
    for k, step in enumerate(steps):
        target = store()
        old.save(target, name="m", override=override)

        def killed_save(k=k, target=target):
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


# A process of the concurrent-load test: "writer" saves the services saved in the folders given, one after the
# other, over the save "m" of ``target``; "reader" loads "m" and compares its predictions on ``X`` (the .npy file
# given) with those of the saves. Each says "ready" once set up, runs until the time it reads on its standard input
# and prints its count of saves or loads and its errors as JSON.
OVERRIDE_OR_LOAD = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    role, target, X, sources = sys.argv[1], sys.argv[2], np.load(sys.argv[3]), sys.argv[4:]
    services = [CoresetTreeServiceLG.load(source, name="m") for source in sources]
    expected = [svc.predict(X) for svc in services]
    print("ready", flush=True)
    until = float(sys.stdin.readline())
    count, errors = 0, []
    while time.time() < until:
        try:
            if role == "writer":
                services[count % 2].save(target, name="m", override=True)
            else:
                got = CoresetTreeServiceLG.load(target, name="m").predict(X)
                if not any(np.array_equal(got, e) for e in expected):
                    errors.append("a load gave predictions of neither save")
        except Exception as e:
            errors.append(repr(e))
        count += 1
    print(json.dumps({"role": role, "count": count, "errors": errors[:5], "n_errors": len(errors)}), flush=True)
""")


@pytest.mark.slow
@pytest.mark.timeout(300)
@pytest.mark.parametrize("where", ["local", "s3"])
def test_loads_during_overrides_of_the_same_name_get_a_whole_save(services, tmp_path, request, where):
    """Ten seconds of overrides of one name in one process while two others load it: every load gives one save
    (the old one or the new one), never an error (in S3 through the local server, whose address the processes
    inherit)."""
    old, new, X = services
    sources = [old.save(tmp_path / "old", name="m"), new.save(tmp_path / "new", name="m")]
    sources = [str(pathlib.Path(source).parent) for source in sources]
    np.save(tmp_path / "X.npy", X)
    target = str(tmp_path / "saves")
    if where == "s3":
        request.getfixturevalue("s3_env")
        target = "s3://%s/saves" % request.getfixturevalue("s3_bucket")
    old.save(target, name="m", override=True)
    children = [
        subprocess.Popen(
            [sys.executable, "-c", OVERRIDE_OR_LOAD, role, target, str(tmp_path / "X.npy")] + sources,
            cwd=tmp_path,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for role in ("writer", "reader", "reader")
    ]
    try:
        for child in children:  # what the library prints on its way comes first
            assert "ready\n" in iter(child.stdout.readline, "")  # reads up to that line
        until = time.time() + 10
        for child in children:
            child.stdin.write(f"{until}\n")
            child.stdin.flush()
        results = [json.loads(child.communicate(timeout=120)[0].splitlines()[-1]) for child in children]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
    assert [r["errors"] for r in results] == [[], [], []], results
    counts = {role: sum(r["count"] for r in results if r["role"] == role) for role in ("writer", "reader")}
    least = (5, 10) if where == "local" else (2, 4)  # a save through the local S3 server takes some seconds
    assert counts["writer"] >= least[0] and counts["reader"] >= least[1], counts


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


@pytest.mark.parametrize(
    "model_cls, match",
    [
        ("this:x", "not from sklearn"),
        ("subprocess:Popen", "not from sklearn"),
        ("os:system", "not from sklearn"),
        ("sklearn:utils.Bunch", "not an estimator class"),
        ("sklearn.linear_model._logistic:np.ndarray", "not an estimator class"),
        # only the libraries' estimator modules: not their test helpers or command line, whatever they import
        ("sklearn.utils._testing:TempMemmap", "not from sklearn"),
        ("veltrane.cli:main", "not from sklearn"),
        ("sklearn.linear_model.tests.test_logistic:LogisticRegression", "not from sklearn"),
        ("sklearn:__builtins__.exec", "not from sklearn"),
    ],
)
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
    forge_description(
        path, lambda doc: doc["class_params"].__setitem__("model_cls", "sklearn.linear_model:LogisticRegression")
    )
    assert CoresetTreeServiceLG.load(path.parent, name="m").model_cls is LogisticRegression


def _in_seq_column(granularity):
    return lambda doc: doc["data_manager_schema"]["data_params"].__setitem__(
        "seq_column", {"name": "s", "granularity": granularity}
    )


@pytest.mark.parametrize(
    "change, match",
    [
        (lambda doc: doc["class_params"].__setitem__("model_cls", list(range(100_000))), "names no model class"),
        (lambda doc: doc["class_params"].__setitem__("model_cls", "m" * 100_000 + ":X"), "not from sklearn"),
        (_in_seq_column({"module": list(range(100_000)), "qualname": "f"}), "names no function"),
        (_in_seq_column({"module": "m" * 100_000, "qualname": "f"}), "only from modules the loading call allows"),
        (_in_seq_column({"module": "json", "qualname": list(range(100_000))}), "not a top-level function"),
        (lambda doc: doc.__setitem__("extra", {"saved_array": ["x" * 100_000, 0, 1]}), "does not hold"),
    ],
    ids=["model class list", "model class text", "function list", "function module", "function name", "array ref"],
)
def test_a_forged_value_of_any_size_shows_cut_short_in_the_refusal(saved, change, match, forge_description):
    svc, path, X = saved
    forge_description(path, change)
    with pytest.raises(ValueError, match=match) as refused:
        CoresetTreeServiceLG.load(path.parent, name="m", function_modules=["json"])
    assert len(str(refused.value)) < 1000 + len(str(path))


@pytest.mark.parametrize(
    "saved_function, allowed, match",
    [
        ({"module": "builtins", "qualname": "exec"}, None, "pass `function_modules=\\['builtins'\\]`"),
        ({"module": "collections", "qualname": "OrderedDict"}, ["collections"], "not a plain function"),
        ({"module": "json", "qualname": "dumps"}, None, "only from modules the loading call allows"),
        ({"module": "json", "qualname": "dumps"}, ["js"], "only from modules the loading call allows"),
        ({"module": "json.decoder", "qualname": "py_scanstring"}, ["json"], None),
        # only the module's own top-level functions: nothing it imported, no walk through its attributes
        ({"module": "json", "qualname": "codecs.open"}, ["json"], "not a top-level function of json"),
        ({"module": "os", "qualname": "system"}, ["os"], "not a plain function defined in os"),
        (
            {"module": "json.decoder", "qualname": "scanstring"},
            ["json"],
            "not a plain function defined in json.decoder",
        ),
    ],
)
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
    with pytest.raises(ValueError, match=r"is damaged: \S+\.h5 is a symbolic link, not a file of the save"):
        CoresetTreeServiceLG.load(path.parent, name="m")


@pytest.mark.parametrize(
    "change, match",
    [
        (lambda doc: doc.__setitem__("class_params", "abc"), "has no valid 'class_params'"),
        (lambda doc: doc.__setitem__("tree_params", [1]), "has no valid 'tree_params'"),
        (lambda doc: doc.pop("data_manager_schema"), "has no valid 'data_manager_schema'"),
        (lambda doc: doc["class_params"].__setitem__("data_tuning_params", {"nope": 1}), "holds invalid parameters"),
        (lambda doc: doc.__setitem__("preprocessing_info", 5), "cannot be used"),
    ],
)
def test_a_damaged_description_is_named(saved, change, match, forge_description):
    svc, path, X = saved
    forge_description(path, change)
    with pytest.raises(ValueError, match="is damaged: service_params.json " + match):
        CoresetTreeServiceLG.load(path.parent, name="m")


def _columns(change):
    return lambda doc: change(doc["trees"][0]["node_columns"])


_UNHELD = "names node records that tree_arrays.npz does not hold .*"


def _shorter(ref):
    ref["saved_array"][2] -= 1


@pytest.mark.parametrize(
    "change, match",
    [
        # more nodes than the columns hold; a field's column one node short; ends that name more ids than are kept
        (_columns(lambda c: c.__setitem__("count", c["count"] + 1)), _UNHELD + "of 4 entries"),
        (_columns(lambda c: _shorter(c["fields"]["height"]["int"])), _UNHELD + "of 3 entries"),
        (_columns(lambda c: _shorter(c["fields"]["ind"]["array"][0])), _UNHELD + "do not ascend"),
        (_columns(lambda c: c["fields"].__setitem__("index", {"const": -2})), "holds a tree record out of range"),
        (_columns(lambda c: c["levels"].__setitem__("dict", 3)), _UNHELD + "of kind 'dict'"),
    ],
)
def test_node_columns_that_do_not_hold_the_nodes_are_refused(saved, change, match, forge_description):
    svc, path, X = saved
    assert len(svc.trees[0].nodes) == 3
    forge_description(path, change)
    with pytest.raises(ValueError, match="is damaged: service_params.json " + match):
        CoresetTreeServiceLG.load(path.parent, name="m")


def test_a_map_of_nodes_the_file_of_arrays_does_not_hold_is_refused(tmp_path, monkeypatch, forge_description):
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", "sqlite")  # a manager that saves its map of nodes to ids
    X = np.random.default_rng(0).normal(size=(N, 3))
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=60)
    svc.build(X, (X[:, 0] > 0).astype(np.int64))
    path = pathlib.Path(svc.save(tmp_path, name="m"))
    # a node's ids cut short
    forge_description(
        path, lambda doc: _shorter(doc["data_manager_schema"]["node_index_columns"]["dict"][2]["array"][0])
    )
    with pytest.raises(
        ValueError,
        match="is damaged: service_params.json names a map of nodes that tree_arrays.npz does not hold .*do not ascend",
    ):
        CoresetTreeServiceLG.load(tmp_path, name="m")


def test_a_deeply_nested_or_oversized_description_is_refused_unparsed(saved, monkeypatch):
    svc, path, X = saved
    p = path / "service_params.json"
    p.write_bytes(b"[" * 100000 + b"]" * 100000)
    manifest = json.loads((path / "save_manifest.json").read_text())
    import hashlib

    manifest["files"]["service_params.json"] = {
        "size": p.stat().st_size,
        "sha256": hashlib.sha256(p.read_bytes()).hexdigest(),
    }
    (path / "save_manifest.json").write_text(json.dumps(manifest))
    with pytest.raises(ValueError, match="is damaged: service_params.json is not valid JSON|holds no JSON object"):
        CoresetTreeServiceLG.load(path.parent, name="m")
    set_limit(monkeypatch, "MAX_PARAMS_BYTES", 1000)
    with pytest.raises(ValueError, match="is damaged: service_params.json is larger than 1000 bytes"):
        CoresetTreeServiceLG.load(path.parent, name="m")


@pytest.mark.parametrize("unit, refused", [(b"{},", True), (b"[],", True), (b"1e1,", False), (b'"abc",', False)])
def test_a_description_that_would_take_too_much_memory_to_parse_is_refused_unparsed(
    saved, unit, refused, monkeypatch, record_in_manifest
):
    # small containers parse into some 30 times their text; numbers and text into far less
    svc, path, X = saved
    set_limit(monkeypatch, "MAX_PARSE_BYTES", 1 << 20)
    data = b"[" + unit * (40_000 // len(unit)) + b"0]"
    (path / "service_params.json").write_bytes(data)
    record_in_manifest(path, "service_params.json")
    match = "would take more than 1 MB of memory to parse" if refused else "holds no JSON object"
    with pytest.raises(ValueError, match="is damaged: service_params.json " + match):
        CoresetTreeServiceLG.load(path.parent, name="m")


def _files_open_in(folder):
    out = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:  # the descriptor of the listing itself, closed meanwhile
            continue
        if target.startswith(str(folder) + os.sep):
            out.append(os.path.basename(target))
    return out


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="open files are listed in /proc")
@pytest.mark.parametrize(
    "service_cls, change",
    [
        (CoresetTreeServiceLR, None),  # another service class's save
        (CoresetTreeServiceLG, lambda doc: doc.__setitem__("tree_params", 5)),  # a damaged description
        (CoresetTreeServiceLG, lambda doc: doc["class_params"].__setitem__("no_such_parameter", 1)),  # not its params
        (CoresetTreeServiceLG, lambda doc: doc["class_params"].__setitem__("chunk_size", -5)),  # refused by the service
    ],
)
def test_a_refused_load_keeps_no_file_of_the_save_open(saved, service_cls, change, forge_description):
    # the save's files stayed open as long as the refusal was kept (an interactive session keeps the last error):
    # a save removed meanwhile kept its disk space
    svc, path, X = saved
    if change is not None:
        forge_description(path, change)
    with pytest.raises((TypeError, ValueError)) as refused:
        service_cls.load(path.parent, name="m")
    assert refused.value is not None and _files_open_in(path) == []


@pytest.mark.parametrize("lock_name", [".owner.lock", ".data.h5.owner.lock"])
def test_a_save_whose_database_bears_the_name_of_a_lock_is_refused(
    saved, lock_name, forge_description, record_in_manifest
):
    # the saved database is copied into the loading service's working directory under its saved name: a name of a
    # lock there replaced the lock that keeps the directory the service's
    svc, path, X = saved
    shutil.copy(path / "data.h5", path / lock_name)
    record_in_manifest(path, lock_name)
    forge_description(path, lambda doc: doc["data_manager_schema"].__setitem__("db_file", lock_name))
    with pytest.raises(ValueError, match="service_params.json names the database file .*a lock of the working"):
        CoresetTreeServiceLG.load(path.parent, name="m")


def test_a_save_loaded_with_another_service_class_names_the_class_that_made_it(saved):
    svc, path, X = saved
    with pytest.raises(TypeError, match="was made by CoresetTreeServiceLG .*load it with that class"):
        CoresetTreeServiceLR.load(path.parent, name="m")


def test_a_data_manager_given_to_load_without_the_rows_is_not_called_a_damaged_save(saved, tmp_path):
    from veltrane.data.sql import DataManagerSqlite

    svc, path, X = saved
    with pytest.raises(ValueError, match="cannot be loaded with the data manager given") as caught:
        CoresetTreeServiceLG.load(path.parent, name="m", data_manager=DataManagerSqlite(working_directory=tmp_path))
    assert "damaged" not in str(caught.value)
    np.testing.assert_array_equal(CoresetTreeServiceLG.load(path.parent, name="m").predict(X), svc.predict(X))


def _flip_bit(at):
    """A change of one byte of a file: the lowest bit of the byte at ``at(len(data))``."""

    def change(data):
        k = at(len(data))
        return data[:k] + bytes([data[k] ^ 1]) + data[k + 1 :]

    return change


# One byte of each file of a save changed, its size kept, in a way the file's own format does not notice: only the
# checksums recorded in the manifest tell.
SAME_SIZE_CHANGES = {
    "service_params.json": lambda data: data.replace(b'"chunk_size": 60', b'"chunk_size": 90', 1),
    "data.h5": _flip_bit(lambda n: n // 2),
    "model.pickle": _flip_bit(lambda n: n // 2),
    ARRAYS: _flip_bit(lambda n: 10),  # the time stamp in the zip header of the first array
}


@pytest.mark.parametrize("fname", list(SAME_SIZE_CHANGES))
def test_a_file_changed_at_equal_size_is_refused(services, store, fname):
    svc, _, X = services
    target = store()
    path = svc.save(target, name="m")
    router = StorageManager()
    manifest = json.loads(router.read_bytes(router.joinpath(path, saves.MANIFEST_FILE)).read())
    assert sorted(manifest["files"]) == sorted(SAME_SIZE_CHANGES)  # every file of a save has its case
    file_path = router.joinpath(path, fname)
    data = router.read_bytes(file_path).read()
    changed = SAME_SIZE_CHANGES[fname](data)
    assert len(changed) == len(data) and sum(a != b for a, b in zip(changed, data)) == 1
    router.dump_bytes(changed, file_path)
    with pytest.raises(ValueError, match=re.escape(f"The save {path} is damaged: {fname} does not match the checksum")):
        CoresetTreeServiceLG.load(target, name="m")


def test_an_unfinished_cloud_save_is_never_taken_for_an_old_one(services, s3_env, s3_bucket, s3_client):
    old, new, X = services
    target = "s3://%s/saves" % s3_bucket
    path = new.save(target, name="m")
    s3_client.delete_object(Bucket=s3_bucket, Key=path.split("/", 3)[3] + "/save_manifest.json")
    with pytest.raises(FileNotFoundError, match="There is no save named 'm'"):
        CoresetTreeServiceLG.load(target, name="m")
    # a save from before manifests (no id after its time stamp, no mark in its description) still loads, and the
    # unfinished one is passed by
    legacy = old.save(target, name="m")
    prefix = legacy.split("/", 3)[3]
    s3_client.delete_object(Bucket=s3_bucket, Key=prefix + "/save_manifest.json")
    for obj in s3_client.list_objects_v2(Bucket=s3_bucket, Prefix=prefix + "/")["Contents"]:
        fname = obj["Key"].rsplit("/", 1)[1]
        body = s3_client.get_object(Bucket=s3_bucket, Key=obj["Key"])["Body"].read()
        if fname == "service_params.json":
            doc = json.loads(body)
            del doc[saves.SAVE_MARK_KEY]
            doc["trees"] = json.loads(json.dumps([t.to_dict() for t in old.trees]))  # arrays as JSON lists
            body = json.dumps(doc).encode()
        s3_client.delete_object(Bucket=s3_bucket, Key=obj["Key"])
        if fname in (ARRAYS, saves.LEASE_FILE):  # that format had no binary file of arrays, and no lease
            continue
        s3_client.put_object(Bucket=s3_bucket, Key="saves/m_20200101_000000/" + fname, Body=body)
    with pytest.warns(UserWarning, match="was written before saves had a save_manifest.json"):
        back = CoresetTreeServiceLG.load(target, name="m")
    np.testing.assert_array_equal(back.predict(X), old.predict(X))


def as_json_lists(svc, path, forge_description):
    """Turn the save of ``svc`` at ``path`` into the form that kept the trees' row ids, weights and labels as JSON
    lists in its description (no binary file of arrays), as saves made before the binary file were."""
    forge_description(
        path, lambda doc: doc.__setitem__("trees", json.loads(json.dumps([t.to_dict() for t in svc.trees])))
    )
    (path / ARRAYS).unlink()
    manifest = json.loads((path / "save_manifest.json").read_text())
    del manifest["files"][ARRAYS]
    (path / "save_manifest.json").write_text(json.dumps(manifest))


def node_arrays(svc):
    """{(node position, field): array} of every array a service's trees keep per node."""
    out = {}
    for t, tree in enumerate(svc.trees):
        for k, node in enumerate(tree.nodes.values()):
            for name in ("ind", "w", "cl_ind", "cl_sens", "cl_y", "sample_ind", "members", "member_y"):
                if getattr(node, name) is not None:
                    out[t, k, name] = np.asarray(getattr(node, name))
    return out


def as_node_records(svc, path, forge_description, record_in_manifest):
    """Turn the save of ``svc`` at ``path`` into the form that kept a JSON object a node in its description, and an
    entry a node in the data manager's map of nodes to row ids, with references to their arrays in the binary file
    (format 3)."""
    arrays = SavedArrays()
    trees = []
    for tree in svc.trees:
        state = tree.to_dict(arrays)
        del state["node_columns"]
        state.update(nodes=[rec.to_dict(arrays) for rec in tree.nodes.values()], levels=tree.to_dict()["levels"])
        trees.append(state)
    index = {n: arrays(np.asarray(ids)) for n, ids in (svc.data_manager._saved_node_index() or {}).items()}

    def change(doc):
        doc.update(trees=json.loads(json.dumps(_plain(trees))), format_version=3)
        schema = doc["data_manager_schema"]
        assert ("node_index_columns" in schema) == bool(index)
        schema.pop("node_index_columns", None)
        schema["node_index"] = _plain(index) or None

    forge_description(path, change)
    (path / ARRAYS).write_bytes(arrays.to_bytes())
    record_in_manifest(path, ARRAYS)


@pytest.mark.parametrize("form", ["binary", "node records", "JSON lists"])
def test_the_trees_arrays_come_back_whole_from_either_form_of_save(saved, form, forge_description, record_in_manifest):
    svc, path, X = saved
    doc = json.loads((path / "service_params.json").read_text())
    # the description holds references, the binary file the arrays (ids below 128 stored in one byte each), the
    # node records as columns of arrays
    assert '"ind": {"array": [{"saved_array": ["int64.int8", ' in json.dumps(doc["trees"])
    assert "nodes" not in doc["trees"][0] and not any(n in json.dumps(doc) for n in svc.trees[0].nodes)
    assert ARRAYS in json.loads((path / "save_manifest.json").read_text())["files"]
    if form == "node records":
        as_node_records(svc, path, forge_description, record_in_manifest)
        assert '"ind": {"saved_array": ' in (path / "service_params.json").read_text()
    if form == "JSON lists":
        as_json_lists(svc, path, forge_description)
        assert not (path / ARRAYS).exists() and "saved_array" not in (path / "service_params.json").read_text()
    back = CoresetTreeServiceLG.load(path.parent, name="m")
    want, got = node_arrays(svc), node_arrays(back)
    assert want.keys() == got.keys() and any(k[2] == "members" for k in want)
    for key, a in want.items():
        np.testing.assert_array_equal(got[key], a, err_msg=str(key))
        assert got[key].dtype == a.dtype or form == "JSON lists", key
    np.testing.assert_array_equal(back.predict(X), svc.predict(X))
    # the loaded service builds on as the one saved
    more = np.random.default_rng(3).normal(size=(70, 3))
    for s in (svc, back):
        s.partial_build(more, (more[:, 0] > 0).astype(np.int64))
        s.fit()
    np.testing.assert_array_equal(back.predict(X), svc.predict(X))


def _arrays_in(value):
    if isinstance(value, np.ndarray):
        yield value
    elif isinstance(value, dict):
        for v in value.values():
            yield from _arrays_in(v)
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from _arrays_in(v)


def test_a_loaded_service_keeps_its_trees_arrays_once(saved, tmp_path):
    # the description read from the save held the trees' row ids and weights a second time, beside the trees that
    # took them: a loaded service held memory in proportion to every row streamed
    svc, path, X = saved
    back = CoresetTreeServiceLG.load(path.parent, name="m")
    assert [a.shape for a in _arrays_in(back.service_params)] == []
    # saved again, it comes back whole
    again = CoresetTreeServiceLG.load(pathlib.Path(back.save(tmp_path / "again", name="m")).parent, name="m")
    want, got = node_arrays(svc), node_arrays(again)
    assert want.keys() == got.keys()
    for key, a in want.items():
        np.testing.assert_array_equal(got[key], a, err_msg=str(key))
    np.testing.assert_array_equal(again.predict(X), svc.predict(X))


def _tree_view(svc):
    """What the service's trees hold and hand out: each node's counts and arrays, the coresets of three levels."""
    view = {key: a.tolist() for key, a in node_arrays(svc).items()}
    for t, tree in enumerate(svc.trees):
        view[t, "counts"] = [
            (rec.height, rec.index, rec.n_represents, rec.sum_orig_weights, rec.parent is None)
            for rec in tree.nodes.values()
        ]
        view[t, "levels"] = [sorted(level) for level in tree.levels]
    for level in (0, 1, 2):
        c = svc.get_coreset(level=level)
        view["coreset", level] = (np.asarray(c["ind"]).tolist(), np.round(np.asarray(c["w"]), 9).tolist())
    return view


@pytest.mark.parametrize("manager", ["hdf5", "sqlite"])
@pytest.mark.parametrize("form", ["columns", "node records"])
def test_a_loaded_service_goes_on_as_the_saved_one(
    tmp_path, manager, form, forge_description, record_in_manifest, monkeypatch
):
    # seven leaves, their parents and rows in the buffer; counts per class; then each goes on alike
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", manager)
    rng = np.random.default_rng(5)
    X = rng.normal(size=(460, 3))
    y = (X[:, 0] + 0.3 * rng.normal(size=460) > 0).astype(np.int64)
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=60, data_tuning_params={"coreset_size": [20]})
    svc.random_state = 0
    svc.partial_build(X[:300], y[:300])
    svc.partial_build(X[300:], y[300:])
    svc.fit()
    path = pathlib.Path(svc.save(tmp_path / "saves", name="m"))
    if form == "node records":
        as_node_records(svc, path, forge_description, record_in_manifest)
    back = CoresetTreeServiceLG.load(path.parent, name="m")
    assert _tree_view(back) == _tree_view(svc)
    np.testing.assert_array_equal(back.predict(X), svc.predict(X))
    more = rng.normal(size=(130, 3))
    for s in (svc, back):
        s.partial_build(more, (more[:, 1] > 0).astype(np.int64))
        s.remove_samples([3, 70, 301])
        s.update_targets([5, 130, 420], [1 - y[5], 1 - y[130], 1 - y[420]])
        s.fit()
    assert _tree_view(back) == _tree_view(svc)
    np.testing.assert_array_equal(back.predict(X), svc.predict(X))


def _file_digests(folder):
    import hashlib

    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in pathlib.Path(folder).iterdir()}


@pytest.mark.parametrize("manager, data_file", [("hdf5", "data.h5"), ("sqlite", "data.db")])
def test_a_load_copies_the_saved_data_once_into_its_working_directory(tmp_path, manager, data_file, monkeypatch):
    # the saved data file went first into a folder of the system's temporary space and was copied from there into
    # the working directory: a save larger than that space (a small /tmp) could not be loaded, and every load wrote
    # the data twice
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", manager)
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 3))
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=60)
    svc.random_state = 0
    svc.partial_build(X, (X[:, 0] > 0).astype(np.int64), indices=np.arange(1000, 1300))
    svc.fit()
    path = pathlib.Path(svc.save(tmp_path / "saves", name="m"))
    before = _file_digests(path)
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "no temporary space"))
    back = CoresetTreeServiceLG.load(path.parent, name="m")
    np.testing.assert_array_equal(back.predict(X), svc.predict(X))
    assert sorted(np.asarray(back.get_coreset()["ind"]).tolist()) == sorted(
        np.asarray(svc.get_coreset()["ind"]).tolist()
    )
    assert data_file in os.listdir(back._cache_dir)
    assert _file_digests(path) == before  # the save is read, never changed
    back.partial_build(X[:70], (X[:70, 1] > 0).astype(np.int64), indices=np.arange(2000, 2070))
    back.get_coreset()
    assert _file_digests(path) == before


def _npz(**entries):
    import io

    buf = io.BytesIO()
    np.savez(buf, **entries)
    return buf.getvalue()


def _flip_last_byte_of_an_entry(good):
    """The file of arrays ``good`` with the last byte of its first entry changed (its header left whole)."""
    import io
    import zipfile

    info = zipfile.ZipFile(io.BytesIO(good)).infolist()[0]
    at = info.header_offset + 30 + len(info.filename) + len(info.extra) + info.file_size - 1
    return good[:at] + bytes([good[at] ^ 1]) + good[at + 1 :]


@pytest.mark.parametrize(
    "content, match",
    [
        (lambda good: good[: len(good) // 2], "tree_arrays.npz cannot be read"),
        (_flip_last_byte_of_an_entry, "tree_arrays.npz cannot be read .*(checksum|CRC)"),
        (
            lambda good: _flip_last_byte_of_an_entry(_npz(int64=np.arange(5000))),
            "tree_arrays.npz cannot be read .*checksum",
        ),
        (
            lambda good: _npz(int64=np.arange(3)),
            r"service_params.json names saved arrays that tree_arrays.npz does not hold",
        ),
        (lambda good: _npz(int64=np.array(["a", "b"])), r"tree_arrays.npz cannot be read .*no one-dimensional array"),
        (lambda good: _npz(int64=np.zeros((2, 2), np.int64)), r"tree_arrays.npz cannot be read .*no one-dimensional"),
        (lambda good: good.replace(b"'shape': (", b"'shape': (99999999999", 1), r"tree_arrays.npz cannot be read"),
        (
            lambda good: _npz(**{"int64.float32": np.zeros(3, np.float32)}),
            r"tree_arrays.npz cannot be read .*names no dtype of saved",
        ),
        (
            lambda good: _npz(**{"int8.int64": np.zeros(3, np.int64)}),
            r"tree_arrays.npz cannot be read .*names no dtype of saved",
        ),
        (
            lambda good: _npz(**{"int64.int8": np.zeros(3, np.int16)}),
            r"tree_arrays.npz cannot be read .*no one-dimensional array of int8",
        ),
    ],
)
def test_a_damaged_file_of_arrays_is_named(saved, content, match, record_in_manifest):
    svc, path, X = saved
    target = path / ARRAYS
    target.write_bytes(content(target.read_bytes()))
    record_in_manifest(path, ARRAYS)  # a forger's file: only the load's own checks can refuse it
    with pytest.raises(ValueError, match="is damaged: " + match):
        CoresetTreeServiceLG.load(path.parent, name="m")


def test_a_save_without_its_manifest_is_refused_unless_it_is_of_the_format_before(saved, forge_description):
    svc, path, X = saved
    as_json_lists(svc, path, forge_description)  # as the format before manifests kept the trees' arrays
    (path / "save_manifest.json").unlink()
    with pytest.raises(ValueError, match=re.escape(f"The save {path} is damaged: save_manifest.json is missing")):
        CoresetTreeServiceLG.load(path.parent, name="m")
    # the format before manifests wrote the same files, without the mark this version puts in the description
    params = path / "service_params.json"
    doc = json.loads(params.read_text())
    del doc[saves.SAVE_MARK_KEY]
    params.write_text(json.dumps(doc))
    with pytest.warns(UserWarning, match="was written before saves had a save_manifest.json"):
        back = CoresetTreeServiceLG.load(path.parent, name="m")
    np.testing.assert_array_equal(back.predict(X), svc.predict(X))
    # such a save holds nothing else
    (path / "extra.h5").write_bytes(b"x")
    with pytest.raises(ValueError, match="is damaged: extra.h5 is no file of a save"):
        CoresetTreeServiceLG.load(path.parent, name="m")


def test_a_manifest_that_leaves_out_the_saved_model_makes_the_save_damaged(saved):
    svc, path, X = saved
    manifest = json.loads((path / "save_manifest.json").read_text())
    del manifest["files"]["model.pickle"]
    (path / "save_manifest.json").write_text(json.dumps(manifest))
    with pytest.raises(
        ValueError, match=re.escape(f"The save {path} is damaged: model.pickle is not listed in save_manifest.json")
    ):
        CoresetTreeServiceLG.load(path.parent, name="m")


@pytest.mark.parametrize("name", ["", ".", "a/b", "x" * 300])
def test_a_save_name_no_storage_keeps_is_refused_before_anything_is_written(saved, tmp_path, name):
    svc, _, _ = saved
    target = tmp_path / "elsewhere"
    with pytest.raises(ValueError, match=re.escape(f"Save name {name!r}")):
        svc.save(target, name=name)
    assert not target.exists() or list(target.iterdir()) == []


def _change_arrays_unrecorded(path, forge):
    (path / ARRAYS).write_bytes((path / ARRAYS).read_bytes()[:-1] + b"?")


def _saved_as(key, value, where="class_params"):
    """A change of a save: its description's ``key`` (of ``where``, or the top level) forged to ``value``."""

    def change(path, forge):
        forge(path, lambda doc: (doc[where] if where else doc).__setitem__(key, value))

    return change


# A damaged or refused part of a save, and what the refusal says besides the save's folder.
REFUSALS = {
    "file of arrays changed": (_change_arrays_unrecorded, "tree_arrays.npz does not match the checksum"),
    "unknown data manager": (
        _saved_as("data_manager_cls", "DataManagerNoSQL", None),
        "service_params.json names no data manager of this version",
    ),
    "model class from another library": (
        _saved_as("model_cls", "os:system"),
        "service_params.json the model class 'os:system'",
    ),
    "model class that is not there": (_saved_as("model_cls", "sklearn.linear_model:Nope"), "cannot be imported"),
    "no estimator class": (
        _saved_as("model_cls", "sklearn:utils.Bunch"),
        "'sklearn:utils.Bunch', which is not an estimator class",
    ),
}


@pytest.mark.parametrize("refusal", list(REFUSALS))
def test_a_refused_save_is_named_once_with_its_file(saved, refusal, forge_description):
    svc, path, X = saved
    change, message = REFUSALS[refusal]
    change(path, forge_description)
    with pytest.raises(ValueError) as exc:
        CoresetTreeServiceLG.load(path.parent, name="m")
    assert str(exc.value).count(str(path)) == 1 and message in str(exc.value), str(exc.value)


@pytest.mark.parametrize(
    "error",
    [
        OSError(errno.ENOSPC, "No space left on device", "/cache/data_x.h5"),
        sqlite3.OperationalError("database or disk is full"),
    ],
)
@pytest.mark.parametrize(
    "step, named",
    [
        ("write data", "its data file"),
        ("write service_params.json", "service_params.json"),
        ("write save_manifest.json", "save_manifest.json"),
    ],
)
def test_a_save_that_fails_on_a_full_disk_names_the_save_and_the_file(saved, tmp_path, error, step, named):
    svc, path, X = saved

    def fail(at):
        if at == step:
            raise error

    saves.save_step_hook = fail
    try:
        with pytest.raises(
            OSError, match=re.escape(f"The save m in {tmp_path / 'saves'} could not be written: writing {named} failed")
        ):
            svc.save(tmp_path / "saves", name="m")
    finally:
        saves.save_step_hook = None
    assert [p.name for p in (tmp_path / "saves").iterdir()] == [path.name]  # the earlier save, and nothing else


@pytest.mark.parametrize("how", ["copy", "symbolic link"])
def test_only_the_files_the_manifest_lists_are_opened(saved, how, forge_description):
    svc, path, X = saved
    data = next(p for p in path.iterdir() if p.suffix == ".h5")
    extra = path / "extra.h5"
    if how == "copy":
        shutil.copy(data, extra)
    else:
        extra.symlink_to(data)
    forge_description(path, lambda doc: doc["data_manager_schema"].__setitem__("db_file", "extra.h5"))
    with pytest.raises(ValueError, match="is damaged: extra.h5 is not part of the save"):
        CoresetTreeServiceLG.load(path.parent, name="m")


def leftovers(target):
    """What writers of "m" left in ``target``: hidden folders (local), folders without a manifest (cloud)."""
    router = StorageManager()
    if not target.startswith("s3://"):
        return [p for p in os.listdir(target) if p.startswith(".")]
    return [
        p
        for p in router.iterdir(target, include_dirs=True)
        if router.is_dir(p) and not router.exists(p + "/" + saves.MANIFEST_FILE)
    ]


def test_the_next_save_of_a_name_removes_what_killed_writers_left(services, store, monkeypatch):
    old, new, X = services
    probe = store()
    old.save(probe, name="m", override=True)
    steps = record_steps(new, probe, True)
    cloud = probe.startswith("s3://")
    # locally the replaced save is left after a kill just after the commit; in the cloud a writer's folder
    # after a kill just before it
    k = steps.index("commit" if cloud else "remove replaced")
    target = store()
    old.save(target, name="m", override=True)

    def killed_save():
        saves.save_step_hook = kill_at(k)
        new.save(target, name="m", override=True)

    assert in_child(killed_save) == 0
    assert leftovers(target)
    if cloud:  # a writer's folder counts as left by a dead writer only after a generous time
        old.save(target, name="m")
        assert leftovers(target)
        monkeypatch.setattr(saves, "_writer_gone", lambda *args: True)  # that time has passed
    new.save(target, name="m")
    assert leftovers(target) == []
    np.testing.assert_array_equal(CoresetTreeServiceLG.load(target, name="m").predict(X), new.predict(X))


def _writer_folder(router, target, tag, stamp):
    """The folder of a writer of "m" that has not committed: in the cloud ``m_<stamp>_<tag>`` with its lease
    stamped now and a file; locally the hidden folder of a process of another host."""
    if target.startswith("s3://"):
        path = router.joinpath(target, f"m_{stamp}_{tag}")
        router.mkdir(path)
        router.dump_bytes(b"", router.joinpath(path, saves.LEASE_FILE))
        router.dump_bytes(b"rows", router.joinpath(path, "data.db"))
    else:
        path = os.path.join(target, f".m.saving.another-host.4242.{tag * 2}")
        os.mkdir(path)
    return path


def age_leases(monkeypatch, ages):
    """The lease of each writer's folder of ``ages`` ({folder: seconds}) stamped that many seconds earlier than it
    was, by the store's own clock: locally the folder's time set back, in the cloud the times the store gives the
    objects in it, until an object is written again (its new stamp is the store's time then). Every other lease
    (that of the writer saving next too) keeps its time, however long a save takes on a busy machine."""
    cloud = {}
    for path, seconds in ages.items():
        if path.startswith("s3://"):
            cloud[path.rstrip("/") + "/"] = seconds
        else:
            then = os.stat(path).st_mtime - seconds
            os.utime(path, (then, then))
    if not cloud:
        return
    stamped, dump, written = StorageManager.stored_mtime, StorageManager.dump_bytes, set()

    def stored_mtime(router, path):
        earlier = (
            0 if str(path) in written else next((s for folder, s in cloud.items() if str(path).startswith(folder)), 0)
        )
        return stamped(router, path) - earlier

    def dump_bytes(router, data, path):
        dump(router, data, path)
        written.add(str(path))

    monkeypatch.setattr(StorageManager, "stored_mtime", stored_mtime)
    monkeypatch.setattr(StorageManager, "dump_bytes", dump_bytes)


def test_the_next_save_removes_the_folders_of_writers_whose_lease_ran_out(store, monkeypatch):
    """Writers whose lease is older than a lease lasts, by the store's clock, are gone whatever the time their clocks
    gave their folders (in the future too); writers whose lease is younger go on, and keep their folders."""
    router = StorageManager()
    target = store()
    commit(target, _params(v=1))
    lease = saves.LEASE_SECONDS
    dead = [
        _writer_folder(router, target, "0000000a", "20200101_000000"),
        _writer_folder(router, target, "0000000b", "20991231_235959"),
    ]
    live = [
        _writer_folder(router, target, "0000000c", "20200101_000000"),  # stamping its lease now
        _writer_folder(router, target, "0000000d", "20991231_235959"),
    ]
    age_leases(monkeypatch, {dead[0]: lease * 3 // 2, dead[1]: lease * 20, live[1]: lease // 2})
    commit(target, _params(v=2))
    assert [router.exists(path) for path in dead + live] == [False, False, True, True]


# ---------------------------------------------------------------------------------------------------------------------
# The save directory: which directories a load takes, refuses or passes by


def _params(**extra):
    doc = {saves.SAVE_MARK_KEY: saves.MANIFEST_FILE, "data_manager_schema": {"db_file": "data.db"}}
    doc.update(extra)
    return json.dumps(doc).encode()


def commit(target, params, data=b"rows", name="m", override=False):
    """A save of ``name`` holding ``params`` as its description and ``data`` as its database."""

    def fill(folder):
        for fname, content in (("service_params.json", params), ("data.db", data)):
            with open(os.path.join(folder, fname), "wb") as f:
                f.write(content)

    router = StorageManager()
    router.mkdir(target, parents=True, exist_ok=True)
    return saves.commit_save(router, target, name, override, fill)


def _edit(change):
    def damage(data):
        doc = json.loads(data)
        change(doc)
        return json.dumps(doc).encode()

    return damage


_ENTRY = {"size": 1, "sha256": "0" * 64}

# A manifest is written aside and renamed (local) or last (cloud): one that is there but cannot be used is damage.
# (what is done to the newer save's manifest, what the load does: True refuses, False takes the older save)
MANIFEST_DAMAGE = {
    "cut in half": (lambda data: data[: len(data) // 2], True),
    "format '2'": (_edit(lambda doc: doc.__setitem__("format", "2")), True),  # (a newer one: test_params_format)
    "over 1 MB": (lambda data: data + b" " * (1 << 20), True),
    "lists ../outside/evil": (_edit(lambda doc: doc["files"].__setitem__("../outside/evil", _ENTRY)), True),
    "lists /etc/hostname": (_edit(lambda doc: doc["files"].__setitem__("/etc/hostname", _ENTRY)), True),
    "lists itself": (_edit(lambda doc: doc["files"].__setitem__("save_manifest.json", _ENTRY)), True),
    "not a JSON object": (lambda data: b"[]", True),
    # locally a committed save is never without its manifest; a cloud writer's folder is until its manifest is
    # written (an emptied manifest marks a replaced save being removed, and only a newer save replaces it)
    "deleted": (None, "local"),
    "emptied": (lambda data: b"", True),
    "a symbolic link": ("symlink", True),
}


@pytest.mark.parametrize("damage", list(MANIFEST_DAMAGE))
def test_a_damaged_newest_save_is_refused_not_passed_over(store, damage, tmp_path):
    change, refused = MANIFEST_DAMAGE[damage]
    target = store()
    local = not target.startswith("s3://")
    if change == "symlink" and not local:
        pytest.skip("object stores have no symbolic links")
    router = StorageManager()
    older = commit(target, _params(v=1))
    newer = commit(target, _params(v=2))
    assert saves.find_save(router, target, "m")[0] == newer
    manifest = router.joinpath(newer, saves.MANIFEST_FILE)
    if change is None:
        if local:
            os.unlink(manifest)
        else:
            _s3_delete(router, manifest)
    elif change == "symlink":
        elsewhere = tmp_path / "elsewhere.json"
        shutil.move(manifest, elsewhere)
        os.symlink(elsewhere, manifest)
    else:
        router.dump_bytes(change(router.read_bytes(manifest).read()), manifest)
    if refused is True or (refused == "local" and local):
        with pytest.raises(ValueError, match=re.escape(f"The save {newer} is damaged: save_manifest.json ")):
            saves.find_save(router, target, "m")
    else:
        assert saves.find_save(router, target, "m")[0] == older


def _manifest_of(router, path):
    return json.loads(router.read_bytes(router.joinpath(path, saves.MANIFEST_FILE)).read())


def _put_manifest(router, path, manifest):
    router.dump_bytes(json.dumps(manifest).encode(), router.joinpath(path, saves.MANIFEST_FILE))


def _in_place_of(router, older, newer, what, tmp_path):
    """Put ``what`` ("file", a "link" to a copy of the newer save or "link to older") where ``newer`` was."""
    if newer.startswith("s3://"):
        router.remove_dir(newer)
        router.dump_bytes(b"not a save", newer)
        return
    if what == "link":
        shutil.copytree(newer, tmp_path / "copy")
    shutil.rmtree(newer)
    if what == "file":
        pathlib.Path(newer).write_bytes(b"not a save")
    else:
        os.symlink(older if what == "link to older" else tmp_path / "copy", newer)


def _empty_folder(router, newer):
    for entry in os.listdir(newer):
        os.unlink(os.path.join(newer, entry))


# What is done to the newer of two saves of "m" (given the router, the older, the newer and a scratch folder),
# whether it can be done in the cloud, and what the refusal says after "The save <newer> is damaged: ".
FOLDER_DAMAGE = {
    "the older save's manifest copied in": (
        lambda r, older, newer, tmp: _put_manifest(r, newer, _manifest_of(r, older)),
        True,
        "save_manifest.json is that of a save made at",
    ),
    "another name in its manifest": (
        lambda r, older, newer, tmp: _put_manifest(r, newer, dict(_manifest_of(r, newer), name="n")),
        True,
        "save_manifest.json names the save 'n', not 'm'; it was copied or changed",
    ),
    "a day older in its manifest": (
        lambda r, older, newer, tmp: _put_manifest(
            r, newer, dict(_manifest_of(r, newer), saved_at_ns=_manifest_of(r, older)["saved_at_ns"] - 86400 * 10**9)
        ),
        True,
        "save_manifest.json is that of a save made at",
    ),
    "every file deleted": (
        lambda r, older, newer, tmp: _empty_folder(r, newer),
        False,
        "save_manifest.json is missing: the folder is empty",
    ),
    "a file in its place": (
        lambda r, older, newer, tmp: _in_place_of(r, older, newer, "file", tmp),
        True,
        "is a file, not the folder of a save",
    ),
    "a symbolic link to a copy of it": (
        lambda r, older, newer, tmp: _in_place_of(r, older, newer, "link", tmp),
        False,
        "is a symbolic link, not the folder of a save",
    ),
    "a symbolic link to the older save": (
        lambda r, older, newer, tmp: _in_place_of(r, older, newer, "link to older", tmp),
        False,
        "is a symbolic link, not the folder of a save",
    ),
}


@pytest.mark.parametrize("damage", list(FOLDER_DAMAGE))
def test_a_newest_save_that_cannot_be_verified_is_refused_not_passed_over(store, damage, tmp_path):
    change, in_cloud, message = FOLDER_DAMAGE[damage]
    target = store()
    if target.startswith("s3://") and not in_cloud:
        pytest.skip("object stores have no symbolic links and no empty folders")
    router = StorageManager()
    older = commit(target, _params(v=1))
    newer = commit(target, _params(v=2))
    change(router, older, newer, tmp_path)
    expected = re.escape(f"The save {newer} is damaged: ") + ".*" + re.escape(message)
    with pytest.raises(ValueError, match=expected):
        saves.find_save(router, target, "m")


def test_a_save_of_another_name_in_a_folder_named_like_a_save_is_passed_over(store):
    router = StorageManager()
    target = store()
    # a save named like the folder of a save of "m" ("m_<time>"), which an override keeps in a folder of that name
    other = commit(target, _params(v=1), name="m_20200101_000000", override=True)
    mine = commit(target, _params(v=2))
    assert saves.find_save(router, target, "m")[0] == mine
    assert saves.find_save(router, target, "m_20200101_000000")[0] == other


@pytest.mark.parametrize(
    "in_place", ["a save of another name", "an ordinary folder", "a symbolic link", "a damaged save of the name"]
)
def test_an_override_replaces_only_a_save_of_the_same_name(tmp_path, in_place):
    router = StorageManager()
    target = str(tmp_path / "saves")
    kept = commit(target, _params(v=1), name="churn")
    name = os.path.basename(kept) if in_place == "a save of another name" else "m"
    if in_place == "an ordinary folder":
        os.mkdir(os.path.join(target, "m"))
        pathlib.Path(target, "m", "notes.txt").write_text("mine")
    elif in_place == "a symbolic link":
        os.symlink(kept, os.path.join(target, "m"))
    elif in_place == "a damaged save of the name":
        pathlib.Path(commit(target, _params(v=0), name="m", override=True), saves.MANIFEST_FILE).write_bytes(b"")
    before = sorted(os.listdir(target))
    with pytest.raises(FileExistsError, match=re.escape(os.path.join(target, name)) + ".*" + re.escape(repr(name))):
        commit(target, _params(v=2), name=name, override=True)
    assert sorted(os.listdir(target)) == before
    assert saves.find_save(router, target, "churn")[0] == kept


def _put_legacy_save(router, target, name):
    """A save of ``name`` as saves were made before manifests: its description (without the mark this version puts
    in it) and the database it names, in the folder ``<name>``."""
    path = router.joinpath(target, name)
    router.mkdir(path, parents=True, exist_ok=True)
    router.dump_bytes(
        json.dumps({"data_manager_schema": {"db_file": "data.db"}}).encode(),
        router.joinpath(path, "service_params.json"),
    )
    router.dump_bytes(b"old rows", router.joinpath(path, "data.db"))
    return path


def test_an_override_replaces_a_save_of_the_format_before_manifests(store):
    router = StorageManager()
    target = store()
    old = _put_legacy_save(router, target, "m")
    with pytest.warns(UserWarning, match="was written before saves had a save_manifest.json"):
        assert saves.find_save(router, target, "m") == (old, None)
    new = commit(target, _params(v=2), data=b"new rows", override=True)
    path, manifest = saves.find_save(router, target, "m")
    assert path == new and manifest is not None
    assert saves.CommittedSave(router, path, manifest).read_bytes("data.db") == b"new rows"
    assert [p for p, _ in saves._committed_saves(router, target, "m", legacy=True)] == [new]


def test_an_override_keeps_the_saves_of_its_name_made_without_override(store):
    """``override=True`` replaces the earlier override saves of its name, never a dated save of it."""
    router = StorageManager()
    target = store()
    dated = commit(target, _params(v=1))
    commit(target, _params(v=2), override=True)
    newest = commit(target, _params(v=3), override=True)
    kept = sorted(p for p, _ in saves._committed_saves(router, target, "m"))
    assert kept == sorted([dated, newest])
    path, manifest = saves.find_save(router, target, "m")
    assert path == newest
    assert json.loads(saves.CommittedSave(router, path, manifest).read_bytes("service_params.json"))["v"] == 3


def _trace_flushes(monkeypatch):
    """Record, in order, every ``os.fsync`` (the path of the file or folder flushed, read from /proc) and every
    rename of the saves (``(source, target)``)."""
    events = []
    fsync, replace, rename, rename2 = os.fsync, os.replace, os.rename, saves._rename2

    def traced_fsync(fd):
        events.append(("fsync", os.readlink("/proc/self/fd/%d" % fd)))
        return fsync(fd)

    def renamer(real):
        def traced(src, dst, *args, **kwargs):
            done = real(src, dst, *args, **kwargs)
            if done is not False:  # ``_rename2`` gives False where the system does not offer it
                events.append(("rename", os.fspath(src), os.fspath(dst)))
            return done

        return traced

    monkeypatch.setattr(os, "fsync", traced_fsync)
    monkeypatch.setattr(os, "replace", renamer(replace))
    monkeypatch.setattr(os, "rename", renamer(rename))
    monkeypatch.setattr(saves, "_rename2", renamer(rename2))
    return events


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="the flushed paths are read from /proc")
@pytest.mark.parametrize("override", [False, True])
@pytest.mark.parametrize("exchange", [True, False])
def test_a_save_flushes_its_files_before_its_manifest_and_its_folder_after_the_rename(
    tmp_path, monkeypatch, override, exchange
):
    """What a committed save names is on disk: every file written aside is flushed before the rename that puts it
    in place, the save's files before the manifest that lists them, and the target folder after the rename that
    commits the save."""
    if not exchange:
        monkeypatch.setattr(saves, "_renameat2", False)  # the two-rename road of systems without renameat2
    target = os.path.realpath(tmp_path / "saves")
    commit(target, _params(v=1), override=override)  # an override then replaces a save
    events = _trace_flushes(monkeypatch)
    final = commit(target, _params(v=2), override=override)
    flushed = [e[1] for e in events if e[0] == "fsync"]

    def at(event):
        return events.index(event)

    # the manifest and each file written aside: flushed under its temporary name, then renamed into place
    aside = [e for e in events if e[0] == "rename" and os.path.basename(e[1]).endswith(".part")]
    manifest = next(e for e in aside if os.path.basename(e[2]) == saves.MANIFEST_FILE)
    for event in aside:
        assert ("fsync", event[1]) in events[: at(event)], event
        assert ("fsync", os.path.dirname(event[2])) in events[at(event) :], event
    stage = os.path.dirname(manifest[2])
    # the save's files, before the manifest is written; the manifest's entry, before the commit
    for fname in ("service_params.json", "data.db"):
        assert os.path.join(stage, fname) in flushed[: flushed.index(manifest[1])], fname
    commit_rename = next(e for e in events if e[0] == "rename" and e[1] == stage)
    assert commit_rename[2] == final
    assert ("fsync", stage) in events[at(manifest) : at(commit_rename)]
    assert ("fsync", target) in events[at(commit_rename) :]


def test_a_file_the_manifest_does_not_list_is_never_served(store, tmp_path):
    target = store()
    router = StorageManager()
    path = commit(target, _params())
    router.dump_bytes(b"rows", router.joinpath(path, "extra.db"))  # same bytes as the listed "data.db"
    save = saves.CommittedSave(router, *saves.find_save(router, target, "m"))
    assert save.read_bytes("data.db") == b"rows"
    damaged = re.escape(f"The save {path} is damaged: extra.db is not part of the save")
    with pytest.raises(ValueError, match=damaged):
        save.read_bytes("extra.db")
    with pytest.raises(ValueError, match=damaged):
        save.local_folder(str(tmp_path), ["data.db", "extra.db"])


def _s3_delete(router, path):
    store = router._get_storage(path)
    bucket, key = store._parse_url(path)
    store.client.delete_object(Bucket=bucket, Key=key)


def _recording_reads(monkeypatch):
    """The paths of the files the router reads or downloads from now on."""
    reads = []
    for op in ("read_bytes", "storage_to_local"):
        real = getattr(StorageManager, op)

        def recording(self, path, *args, _real=real, **kwargs):
            reads.append(str(path))
            return _real(self, path, *args, **kwargs)

        monkeypatch.setattr(StorageManager, op, recording)
    return reads


def _check_description_limit(target, monkeypatch):
    """A description over the limit is refused before it is read, whatever its manifest records."""
    router = StorageManager()
    newer = commit(target, _params(pad="x" * 5000))
    set_limit(monkeypatch, "MAX_PARAMS_BYTES", 1000)
    reads = _recording_reads(monkeypatch)
    path, manifest = saves.find_save(router, target, "m")
    manifest["files"]["service_params.json"]["size"] = 10  # a manifest that does not tell
    with pytest.raises(
        ValueError,
        match=re.escape(f"The save {newer} is damaged: service_params.json is larger than 1000 bytes; it is not read"),
    ):
        saves.CommittedSave(router, path, manifest).read_bytes("service_params.json", limit=saves.MAX_PARAMS_BYTES)
    # a save of the format before manifests (no id after its time stamp, no manifest, no mark)
    legacy = router.joinpath(target, "m_20200101_000000")
    router.mkdir(legacy, parents=True, exist_ok=True)
    router.dump_bytes(
        json.dumps({"data_manager_schema": {}, "pad": "x" * 5000}).encode(),
        router.joinpath(legacy, "service_params.json"),
    )
    with pytest.raises(
        ValueError,
        match=re.escape(f"The save {legacy} is damaged: service_params.json is larger than 1000 bytes; it is not read"),
    ):
        saves.find_save(router, target, "m")
    assert [r for r in reads if r.endswith("service_params.json")] == []


def test_an_oversized_description_is_refused_before_it_is_read(store, monkeypatch):
    _check_description_limit(store(), monkeypatch)


def test_an_oversized_description_in_the_cloud_is_refused_before_it_is_downloaded(cloud, monkeypatch):
    _check_description_limit(cloud.addr("saves"), monkeypatch)


# ---------------------------------------------------------------------------------------------------------------------
# What a service owns: its own database file, removed only by the process that made it


def _build(X, y, **kwargs):
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=60, **kwargs)
    svc.random_state = 0
    svc.build(X, y)
    return svc


@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
@pytest.mark.parametrize("how", ["argument", "setting"])
def test_services_sharing_a_cache_dir_keep_their_own_rows(manager, how, monkeypatch, tmp_path):
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", manager)
    shared = tmp_path / "cache"
    shared.mkdir()
    kwargs = {"cache_dir": shared} if how == "argument" else {}
    if how == "setting":
        monkeypatch.setenv("VELTRANE_MISC__CACHE_DIR", str(shared))
    rng = np.random.default_rng(3)
    X = rng.normal(size=(N, 3))
    y = (X[:, 0] > 0).astype(np.int64)
    first = _build(X, y, **kwargs)
    first.fit()
    second = _build(X + 100.0, 1 - y, **kwargs)  # used to drop the first's table
    first.update_targets(np.arange(5), y[:5])
    first.save(tmp_path / "saves", name="m")
    back = CoresetTreeServiceLG.load(tmp_path / "saves", name="m")
    np.testing.assert_array_equal(back.predict(X), first.predict(X))
    files = sorted(p.name for p in shared.iterdir() if p.is_file() and "-" not in p.name)
    dbs = [f for f in files if not f.startswith(".")]
    assert len(dbs) == 2 and all(re.fullmatch(r"data_coresettreeservicelg_[0-9a-f]{8}\.(db|h5)", f) for f in dbs)
    assert sorted(files) == sorted(dbs + ["." + f + ".owner.lock" for f in dbs])  # each locked by its owner
    del first, second, back
    gc.collect()
    assert [p.name for p in shared.iterdir()] == []  # each service removed its own file, and only that


KEEP_A_SERVICE = """
import sys
import time

import numpy as np
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=10, cache_dir=sys.argv[1])
X = np.arange(40.0).reshape(20, 2)
svc.build(X, (X[:, 0] > 15).astype(np.int64))
print(svc.data_manager.db_file, flush=True)
time.sleep(600)
"""


@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_a_new_service_removes_the_files_of_killed_processes_in_a_shared_cache_dir(manager, monkeypatch, tmp_path):
    from veltrane.services import _cache_dirs

    if _cache_dirs.fcntl is None:
        pytest.skip("no file locks here")
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", manager)
    shared = tmp_path / "cache"
    shared.mkdir()
    foreign = ["data_other_0123abcd.db", "data_other_0123abcd.h5", "notes.txt"]  # named alike, but not locked
    for name in foreign:
        (shared / name).write_bytes(b"x")
    children = [
        subprocess.Popen(
            [sys.executable, "-c", KEEP_A_SERVICE, str(shared)], cwd=tmp_path, stdout=subprocess.PIPE, text=True
        )
        for _ in range(2)
    ]
    try:
        killed, alive = [pathlib.Path(child.stdout.readline().strip()) for child in children]
        assert killed.is_file() and alive.is_file()
        children[0].send_signal(signal.SIGKILL)
        assert children[0].wait(60) == -signal.SIGKILL
        mine = CoresetTreeServiceLG(optimized_for="training", cache_dir=shared)
        left = {p.name for p in shared.iterdir()}
        assert not any(name.startswith((killed.name, "." + killed.name)) for name in left)
        assert {alive.name, "." + alive.name + ".owner.lock"} <= left and set(foreign) <= left
        children[1].send_signal(signal.SIGKILL)
        assert children[1].wait(60) == -signal.SIGKILL
        again = CoresetTreeServiceLG(optimized_for="training", cache_dir=shared)
        assert not any(alive.name in name for name in os.listdir(shared))
        assert os.path.exists(_cache_dirs._db_lock_file(mine.data_manager.db_file))  # the living keep theirs
        del mine, again
        gc.collect()
        assert sorted(os.listdir(shared)) == sorted(foreign)
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait(60)
            child.stdout.close()


CHILD_WORK = """
import gc


def child_work(queue):
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
    import numpy as np

    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=10)
    X = np.arange(40.0).reshape(20, 2)
    svc.build(X, (X[:, 0] > 15).astype(np.int64))
    queue.put(str(svc.data_manager.db_file))
    del svc
    gc.collect()
"""


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_a_child_process_never_removes_the_parents_cache(method, services, monkeypatch, tmp_path):
    if method not in multiprocessing.get_all_start_methods():
        pytest.skip(f"no {method} start method here")
    old, _, X = services
    (tmp_path / "childwork.py").write_text(textwrap.dedent(CHILD_WORK))
    monkeypatch.syspath_prepend(str(tmp_path))
    import childwork

    ctx = multiprocessing.get_context(method)
    queue = ctx.Queue()
    child = ctx.Process(target=childwork.child_work, args=(queue,))
    child.start()
    child_db = queue.get(timeout=120)
    child.join(120)
    assert child.exitcode == 0
    assert not os.path.exists(child_db)  # the child removed what it made
    # a forked child that ends through the interpreter's exit runs the finalisers it inherited at exit
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            weakref.finalize._exitfunc()
        finally:
            os._exit(0)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    assert old._cache_dir.is_dir() and os.path.isfile(old.data_manager.db_file)
    old.save(tmp_path / "saves", name="m")
    np.testing.assert_array_equal(CoresetTreeServiceLG.load(tmp_path / "saves", name="m").predict(X), old.predict(X))


def test_an_hdf5_save_holds_no_pickle_but_the_model(saved):
    import h5py

    _, path, _ = saved
    data = next(p for p in path.iterdir() if p.suffix == ".h5")
    with h5py.File(data, "r") as f:
        objects = [f]
        f.visititems(lambda name, obj: objects.append(obj))
        attributes = [bytes(v) for o in objects for v in o.attrs.values() if isinstance(v, (bytes, np.bytes_))]
        datasets = [o for o in objects if isinstance(o, h5py.Dataset)]
        assert datasets and not any("PSEUDOATOM" in o.attrs or o.dtype.kind == "O" for o in datasets)
        blobs = [o[()].tobytes() for o in datasets if o.dtype == np.uint8]
    # pickles end in "." (protocol 0) or begin with 0x80 (the binary protocols)
    assert not any(v.endswith(b".") or v[:1] == b"\x80" for v in attributes + blobs)


# How a forged attribute may be stored: PyTables unpickles a variable-length ASCII string as it does a fixed one,
# while h5py gives it back as text.
PICKLE_STORED_AS = {
    "fixed-length bytes": lambda attrs, key, data: attrs.__setitem__(key, np.bytes_(data)),
    "variable-length ASCII text": lambda attrs, key, data: attrs.create(
        key, data.decode("ascii"), dtype=h5py.string_dtype("ascii")
    ),
    "variable-length UTF-8 text": lambda attrs, key, data: attrs.create(
        key, data.decode("ascii"), dtype=h5py.string_dtype("utf-8")
    ),
    "an array of byte strings": lambda attrs, key, data: attrs.__setitem__(key, np.array([data, b"x"])),
}


@pytest.mark.parametrize("stored_as", list(PICKLE_STORED_AS))
@pytest.mark.parametrize("form", ["older save", "this version's save"])
def test_a_pickle_in_the_hdf5_data_file_that_names_a_function_is_refused_unrun(
    saved, tmp_path, record_in_manifest, form, stored_as
):
    import h5py

    from veltrane.data import hdf5

    svc, path, X = saved
    data = next(p for p in path.iterdir() if p.suffix == ".h5")
    ran = tmp_path / "ran"

    class Payload:
        def __reduce__(self):
            return exec, (f"open({str(ran)!r}, 'w').close()",)

    if form == "older save":  # older saves held the working file, whose pandas descriptions are pickles
        hdf5.read_saved_form(data, tmp_path / "working.h5")
        os.replace(tmp_path / "working.h5", data)
    mark = "non_index_axes" if form == "older save" else "veltrane_frame"
    with h5py.File(data, "a") as f:
        described = []
        f.visititems(lambda name, obj: described.append(name) if mark in obj.attrs else None)
        PICKLE_STORED_AS[stored_as](f[described[0]].attrs, "non_index_axes", pickle.dumps(Payload(), protocol=0))
    record_in_manifest(path, data.name)
    with pytest.raises(ValueError, match=rf"is damaged: {data.name} cannot be read .*names a class or function"):
        CoresetTreeServiceLG.load(path.parent, name="m")
    assert not ran.exists()


# ---------------------------------------------------------------------------------------------------------------------
# What the README promises about saves, in the numbers the code uses

README_SAVES = (
    (pathlib.Path(__file__).parents[2] / "README.md")
    .read_text(encoding="utf-8")
    .split("## Saved services")[1]
    .split("\n## ")[0]
    .replace("\n  ", " ")
    .replace("\n", " ")
)


@pytest.mark.parametrize(
    "phrase, value",
    [
        ("at most {} characters", lambda: saves.MAX_NAME_CHARS),
        ('"service_params.json" over {} MB', lambda: saves.MAX_PARAMS_BYTES >> 20),
        ("over {} MB, listing", lambda: saves.MAX_MANIFEST_BYTES >> 20),
        ("more than {} MB is refused unparsed", lambda: saves.MAX_PARSE_BYTES >> 20),
        ("stamped anew every {} seconds", lambda: saves.LEASE_REFRESH_SECONDS),
        ("more than {} minutes old", lambda: saves.LEASE_SECONDS // 60),
        ('in the cloud a "{}" object', lambda: saves.LEASE_FILE),
    ],
)
def test_the_readme_gives_the_limits_the_saves_keep(phrase, value):
    assert phrase.format(value()) in README_SAVES


def test_the_readme_lists_every_file_a_save_writes(saved):
    _, path, _ = saved
    listed = re.findall(r'"([\w.]+\.(?:json|npz|pickle))"', README_SAVES.split("What holds:")[0])
    written = {p.name for p in path.iterdir()} - {p.name for p in path.iterdir() if p.suffix in (".h5", ".db")}
    assert written <= set(listed), written - set(listed)


# ---------------------------------------------------------------------------------------------------------------------
# What the clean-up of a save removes: only what it proves to be its own


@pytest.mark.parametrize(
    "name, neighbour", [("m", ".m"), (".m", "m"), ("..m", ".m"), (".m.old", ".m"), ("m.saving", "m")]
)
def test_an_override_removes_only_the_save_it_replaces(tmp_path, name, neighbour):
    target = str(tmp_path / "saves")
    kept = [commit(target, _params(v=i), name=n) for i in range(2) for n in (name, neighbour)]
    kept.append(commit(target, _params(v=2), name=neighbour, override=True))
    for v in (3, 4):  # the second override replaces the first, which is removed
        newest = commit(target, _params(v=v), name=name, override=True)
    assert sorted(os.listdir(target)) == sorted({os.path.basename(p) for p in kept + [newest]})
    assert json.loads(saves.open_save(StorageManager(), target, name).read_bytes("service_params.json"))["v"] == 4


@pytest.mark.parametrize("form", [".a.saving.vm.999999.0123456789abcdef", ".a.old.0123456789abcdef"])
def test_a_name_of_the_form_of_a_writers_folder_is_refused_and_such_a_save_is_never_removed(
    tmp_path, form, monkeypatch
):
    target = str(tmp_path / "saves")
    with pytest.raises(ValueError, match="has the form of the folder a save's writer works in"):
        commit(target, _params(), name=form, override=True)
    assert not os.path.exists(os.path.join(target, form))
    # such a save made before the rule, beside saves of the name whose writer's folder it looks like
    with monkeypatch.context() as patched:
        patched.setattr(save_form, "_WRITER_FOLDER", re.compile(r"(?!)"))
        earlier = commit(target, _params(v=0), name=form, override=True)
    for override in (False, True, True):
        commit(target, _params(v=1), name="a", override=override)
    assert os.path.isdir(earlier) and committed_of(target, form) == [earlier]


def committed_of(target, name):
    return [path for path, _ in saves._committed_saves(StorageManager(), target, name)]


# ---------------------------------------------------------------------------------------------------------------------
# Cloud saves: a folder gone while a load reads is gone, not damaged; a writer that lost its lease commits nothing


def _after_first(monkeypatch, cls, op, action):
    """Run ``action()`` once, right after the first call of ``cls.op`` returns (its result is kept)."""
    real, done = getattr(cls, op), []

    def wrapped(self, *args, **kwargs):
        out = real(self, *args, **kwargs)
        if not done:
            done.append(True)
            action()
        return out

    monkeypatch.setattr(cls, op, wrapped)


@pytest.mark.parametrize("race", ["listed", "found"])
def test_a_cloud_load_racing_an_override_gets_the_new_save(s3_env, s3_bucket, monkeypatch, race):
    """An override commits a new save and removes the old one after the load listed the folder (it then sees a
    folder that is gone) or after it found the old save as the newest (its files are then gone)."""
    target = f"s3://{s3_bucket}/saves"
    commit(target, _params(v=1), override=True)
    router = StorageManager()
    if race == "listed":
        _after_first(monkeypatch, type(router), "iterdir", lambda: commit(target, _params(v=2), override=True))
    else:
        real_find = save_reading.find_save
        calls = []

        def find_then_override(*args):
            found = real_find(*args)
            if not calls:
                calls.append(found)
                commit(target, _params(v=2), override=True)
            return found

        monkeypatch.setattr(save_reading, "find_save", find_then_override)
    save = saves.open_save(router, target, "m")
    assert json.loads(save.read_bytes("service_params.json"))["v"] == 2
    assert save.read_bytes("data.db") == b"rows"


@pytest.mark.parametrize("stall", ["folder removed", "lease ran out"])
def test_a_cloud_writer_that_lost_its_lease_commits_nothing_and_names_the_save(s3_env, s3_bucket, monkeypatch, stall):
    """Writer A stalls after uploading its files; meanwhile the next save of the name takes A for gone (its lease is
    old) and removes its folder, or A's lease runs out. A resumes: it fails naming the save, commits nothing, and
    the other save loads."""
    target = f"s3://{s3_bucket}/saves"
    router = StorageManager()
    commit(target, _params(v=0))

    limits = pytest.MonkeyPatch()

    def stalled(step):
        if step != "commit":
            return
        saves.save_step_hook = None
        if stall == "folder removed":
            limits.setattr(saves, "_writer_gone", lambda *args: True)  # A's lease looks old to the next save
            commit(target, _params(v=2))  # which removes A's folder as a dead writer's
            limits.undo()
        else:  # the store's clock moves on past A's lease while A stalls
            age_leases(limits, {folder: 2 * saves.LEASE_SECONDS for folder in leftovers(target)})

    saves.save_step_hook = stalled
    try:
        with pytest.raises(
            OSError,
            match=rf"The save m in {re.escape(target)} could not be written: .*(lease|no "
            rf"longer there)",
        ):
            commit(target, _params(v=1, pad="x" * 1000))
    finally:
        saves.save_step_hook = None
        limits.undo()
    expected = 2 if stall == "folder removed" else 0
    assert json.loads(saves.open_save(router, target, "m").read_bytes("service_params.json"))["v"] == expected
    assert all(
        "pad" not in json.loads(saves.CommittedSave(router, path, manifest).read_bytes("service_params.json"))
        for path, manifest in saves._committed_saves(router, target, "m")
    )
    assert leftovers(target) == []
