"""A save is read as data, within bounds: forged files of a save (recorded in its manifest with their sizes and
checksums, as someone who shares a save could) are refused naming the file, before they open a file outside the
save, allocate what the file does not hold, loop without end or import what the save does not need.

Each load runs in a process of its own under an address-space limit and a timeout. The file outside the save that
a forgery points at is a named pipe: opening it would block the load until the timeout.
"""

import json
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

pytestmark = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes and address-space limits")

# An address space a load of a small save fits in many times over (2 GB), and modules a load must not import
# (pyarrow is not among them: pandas imports it with itself where it is installed).
ADDRESS_SPACE = 2 << 30
WATCHED = ("polars", "pytest", "getpass", "termios")

LOAD = textwrap.dedent("""
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[2]), int(sys.argv[2])))
    import numpy as np
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    error = None
    try:
        svc = CoresetTreeServiceLG.load(sys.argv[1], name="m")
        svc.predict(np.zeros((2, 3)))
    except Exception as e:
        error = "%s: %s" % (type(e).__name__, e)
    print(json.dumps({"error": error, "modules": [m for m in sys.argv[3:] if m in sys.modules]}))
""")


def load_in_child(target, timeout=60):
    """(error text or None, watched modules imported) of a load of "m" from ``target`` in a limited process."""
    done = subprocess.run([sys.executable, "-c", LOAD, str(target), str(ADDRESS_SPACE), *WATCHED],
                          capture_output=True, text=True, timeout=timeout, cwd=target)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.splitlines()[-1])
    return result["error"], result["modules"]


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    """{data manager: folder of a save "m" of a fitted tree service} for an HDF5 and a SQLite data manager."""
    root = tmp_path_factory.mktemp("pristine")
    rng = np.random.default_rng(3)
    X = rng.normal(size=(120, 3))
    y = (X @ np.array([1.0, -1.0, 0.5]) > 0).astype(np.int64)
    out = {}
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(root)
        mp.setenv("HOME", str(root))
        for manager in ("hdf5", "sqlite"):
            mp.setenv("VELTRANE_DEFAULT_DATA_MANAGER", manager)
            svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=60)
            svc.build(X, y)
            svc.fit()
            out[manager] = pathlib.Path(svc.save(root / manager, name="m"))
            svc._cleanup()
    return out


@pytest.fixture
def forged(pristine, tmp_path, record_in_manifest):
    """``forge(manager, change)``: a copy of the pristine save of that manager changed by ``change(save folder,
    data file, outside)`` (``outside``: a named pipe outside the save) and recorded in its manifest; returns the
    folder to load from and the name of the file changed."""
    outside = tmp_path / "outside"
    os.mkfifo(outside)

    def forge(manager, change):
        save = tmp_path / "saves" / pristine[manager].name
        shutil.copytree(pristine[manager], save)
        data = next(p for p in save.iterdir() if p.suffix in (".h5", ".db"))
        fname = change(save, data, str(outside)) or data.name
        record_in_manifest(save, fname)
        return save.parent, fname

    return forge


def _frame(f):
    """A group of the saved HDF5 file holding a frame with rows, and its description."""
    found = []
    f.visititems(lambda name, obj: found.append(obj) if isinstance(obj, h5py.Group)
                 and "veltrane_frame" in obj.attrs and json.loads(obj.attrs["veltrane_frame"])["rows"] else None)
    return found[0], json.loads(found[0].attrs["veltrane_frame"])


def _in_h5(change):
    def forge(save, data, outside):
        with h5py.File(data, "a") as f:
            change(f, outside)
    return forge


def _frame_column(kind_of):
    """Replace the first column of a saved frame: ``kind_of(rows)`` gives (its description, its new dataset's
    keyword arguments)."""
    def change(f, outside):
        group, how = _frame(f)
        cell, dataset = kind_of(how["rows"], outside)
        how["cells"][0] = cell
        if "rows" in dataset:
            how["rows"] = dataset.pop("rows")
            how.pop("index", None)
            how["range"] = [0, how["rows"], 1]
            for i in range(1, len(how["cells"])):
                del group["c%d" % i]
                group.create_dataset("c%d" % i, shape=(how["rows"],), dtype="f8")
                how["cells"][i] = {"kind": "number"}
        del group["c0"]
        group.create_dataset("c0", **dataset)
        group.attrs["veltrane_frame"] = json.dumps(how)
    return _in_h5(change)


def _external(f, outside):
    f.create_dataset("extra", shape=(100,), dtype="f8", external=[(outside, 0, 800)])


def _virtual(f, outside):
    layout = h5py.VirtualLayout(shape=(100,), dtype="f8")
    layout[:] = h5py.VirtualSource(outside, "x", shape=(100,))
    f.create_virtual_dataset("extra", layout, fillvalue=0)


def _pickled_fill(f, outside):
    # a column PyTables would unpickle row by row, of 2**31 rows that are all the fill value
    f.create_dataset("extra", shape=(2 ** 31,), dtype="u1").attrs["PSEUDOATOM"] = np.bytes_(b"object")


def _sql(*statements, first_real=False):
    def forge(save, data, outside):
        con = sqlite3.connect(data)
        with con:
            for statement in statements:
                if first_real:
                    column = next(c[1] for c in con.execute('PRAGMA table_info("dataset")') if c[2] == "REAL")
                    statement = statement.format(column=column)
                con.execute(statement)
        con.close()
    return forge


def _description(change):
    def forge(save, data, outside):
        path = save / "service_params.json"
        doc = json.loads(path.read_text())
        change(doc)
        path.write_text(json.dumps(doc))
        return "service_params.json"
    return forge


def _every_node(doc, key, value):
    for tree in doc["trees"]:
        for node in tree["nodes"]:
            node[key] = value


def _model_class(name):
    return _description(lambda doc: doc["class_params"].__setitem__("model_cls", name))


FORGERIES = {
    # HDF5: data outside the file, sizes the file does not hold, types and zones that reach out
    "external storage": ("hdf5", _in_h5(_external), "stores data in an external file"),
    "virtual layout": ("hdf5", _in_h5(_virtual), "has a virtual layout"),
    "external link": ("hdf5", _in_h5(lambda f, outside: f.__setitem__("extra", h5py.ExternalLink(outside, "/x"))),
                      "link"),
    "pickled column of fill values": ("hdf5", _in_h5(_pickled_fill), "more than the file"),
    "frame column of fill values": ("hdf5", _frame_column(lambda rows, outside: (
        {"kind": "number"}, {"shape": (300_000_000,), "dtype": "f8", "rows": 300_000_000})), "more than the file"),
    "cells of a wide text type": ("hdf5", _frame_column(lambda rows, outside: (
        {"kind": "cells", "dtype": "<U5000000"},
        {"data": np.frombuffer(json.dumps(["a"] * rows).encode(), np.uint8)})), "no type of a column of cells"),
    "time zone naming a file": ("hdf5", _frame_column(lambda rows, outside: (
        {"kind": "time", "dtype": "<M8[ns]", "tz": "dateutil/" + outside},
        {"data": np.zeros(rows, np.int64)})), "is no time zone name"),
    # SQLite: only the plain tables a save writes, each cell of its column's kind
    "recursive view": ("sqlite", _sql(
        'ALTER TABLE "dataset" RENAME TO "rows"',
        'CREATE VIEW "dataset" AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) '
        'SELECT "rows".* FROM r, "rows"'), "holds the view 'dataset'"),
    "trigger": ("sqlite", _sql('CREATE TRIGGER grow AFTER INSERT ON "dataset" BEGIN '
                               'INSERT INTO "dataset" SELECT * FROM "dataset"; END'), "holds the trigger 'grow'"),
    "other table": ("sqlite", _sql('CREATE TABLE "notes" (x)'), "holds the table 'notes'"),
    "bytes in a column of numbers": ("sqlite", _sql(
        "UPDATE \"dataset\" SET \"{column}\" = X'00ff' WHERE rowid = (SELECT min(rowid) FROM \"dataset\")",
        first_real=True), "holds a value of type blob, where it keeps numbers"),
    # the description: ranges before loops, class names before imports
    "tree height of 10**12": ("hdf5", _description(lambda doc: _every_node(doc, "height", 10 ** 12)),
                              "holds a tree record out of range"),
    "class of a library's test helpers": ("hdf5", _model_class("sklearn.utils._testing:TempMemmap"),
                                          "not from sklearn"),
    "the command line": ("hdf5", _model_class("veltrane.cli:main"), "not from sklearn"),
}


@pytest.mark.parametrize("forgery", list(FORGERIES))
def test_a_forged_file_is_refused_naming_it_within_bounds(forged, forgery):
    manager, change, phrase = FORGERIES[forgery]
    target, fname = forged(manager, change)
    error, modules = load_in_child(target)
    assert error is not None and error.startswith("ValueError: The save "), error
    assert f"is damaged: {fname} " in error or "model class" in error, error
    assert phrase in error, error
    assert modules == [], modules


@pytest.mark.parametrize("manager", ["hdf5", "sqlite"])
def test_a_load_imports_and_starts_only_what_the_save_needs(pristine, manager):
    error, modules = load_in_child(pristine[manager].parent)
    assert error is None
    assert modules == []
