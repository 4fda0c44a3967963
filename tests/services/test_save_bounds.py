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

from veltrane._saves.checks import check_sqlite_file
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


def load_in_child(target, timeout=60, cwd=None):
    """(error text or None, watched modules imported) of a load of "m" from ``target`` in a limited process (working
    in ``cwd``, by default ``target``)."""
    done = subprocess.run(
        [sys.executable, "-c", LOAD, str(target), str(ADDRESS_SPACE), *WATCHED],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=cwd or target,
    )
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
    f.visititems(
        lambda name, obj: (
            found.append(obj)
            if isinstance(obj, h5py.Group)
            and "veltrane_frame" in obj.attrs
            and json.loads(obj.attrs["veltrane_frame"])["rows"]
            else None
        )
    )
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
    f.create_dataset("extra", shape=(2**31,), dtype="u1").attrs["PSEUDOATOM"] = np.bytes_(b"object")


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


def _zero_column_frame(rows):
    """A saved frame of no column that claims ``rows`` rows (held by nothing in the file)."""

    def change(f, outside):
        group, how = _frame(f)
        for i in range(len(how["cells"])):
            del group["c%d" % i]
        how.update(rows=rows, range=[0, rows, 1], cells=[], columns=[])
        how.pop("index", None)
        if how["format"] == "table":
            how["data_columns"], how["min_itemsize"] = [], []
        group.attrs["veltrane_frame"] = json.dumps(how)

    return _in_h5(change)


def _text_width(width):
    """A saved table's text columns ``width`` bytes wide, as many as the rebuilt table gives each row."""

    def change(f, outside):
        found = []
        f.visititems(
            lambda name, obj: (
                found.append(obj)
                if isinstance(obj, h5py.Group)
                and "veltrane_frame" in obj.attrs
                and json.loads(obj.attrs["veltrane_frame"])["format"] == "table"
                and json.loads(obj.attrs["veltrane_frame"])["min_itemsize"]
                else None
            )
        )
        how = json.loads(found[0].attrs["veltrane_frame"])
        how["min_itemsize"] = [[column, width] for column, _ in how["min_itemsize"]]
        found[0].attrs["veltrane_frame"] = json.dumps(how)

    return _in_h5(change)


def _compressed_columns(f, outside):
    """Every column of a frame a compressed dataset of fill values, together some 60 times the file's size."""
    f.create_dataset("pad", data=np.random.default_rng(0).integers(0, 256, 32 << 20, dtype=np.uint8))
    rows = 60 * (32 << 20) // 8
    group, how = _frame(f)
    for i in range(len(how["cells"])):
        del group["c%d" % i]
        group.create_dataset("c%d" % i, shape=(rows,), dtype="f8", compression="gzip", chunks=(1 << 20,))
        how["cells"][i] = {"kind": "number"}
    how.update(rows=rows, range=[0, rows, 1])
    how.pop("index", None)
    group.attrs["veltrane_frame"] = json.dumps(how)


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
        tree["node_columns"]["fields"][key] = {"const": value}


def _model_class(name):
    return _description(lambda doc: doc["class_params"].__setitem__("model_cls", name))


FORGERIES = {
    # HDF5: data outside the file, sizes the file does not hold, types and zones that reach out
    "external storage": ("hdf5", _in_h5(_external), "stores data in an external file"),
    "virtual layout": ("hdf5", _in_h5(_virtual), "has a virtual layout"),
    "external link": (
        "hdf5",
        _in_h5(lambda f, outside: f.__setitem__("extra", h5py.ExternalLink(outside, "/x"))),
        "link",
    ),
    "pickled column of fill values": ("hdf5", _in_h5(_pickled_fill), "more than the file"),
    "frame column of fill values": (
        "hdf5",
        _frame_column(
            lambda rows, outside: ({"kind": "number"}, {"shape": (300_000_000,), "dtype": "f8", "rows": 300_000_000})
        ),
        "more than the file",
    ),
    "cells of a wide text type": (
        "hdf5",
        _frame_column(
            lambda rows, outside: (
                {"kind": "cells", "dtype": "<U5000000"},
                {"data": np.frombuffer(json.dumps(["a"] * rows).encode(), np.uint8)},
            )
        ),
        "no type of a column of cells",
    ),
    "time zone naming a file": (
        "hdf5",
        _frame_column(
            lambda rows, outside: (
                {"kind": "time", "dtype": "<M8[ns]", "tz": "dateutil/" + outside},
                {"data": np.zeros(rows, np.int64)},
            )
        ),
        "is no time zone name",
    ),
    "type of cells naming a zone file": (
        "hdf5",
        _frame_column(
            lambda rows, outside: (
                {"kind": "cells", "dtype": "datetime64[ns, dateutil/%s]" % outside},
                {"data": np.frombuffer(json.dumps([None] * rows).encode(), np.uint8)},
            )
        ),
        "is no time zone name",
    ),
    "type of cells naming a zone file inside another": (
        "hdf5",
        _frame_column(
            lambda rows, outside: (
                {"kind": "cells", "dtype": "interval[datetime64[ns, dateutil/%s], right]" % outside},
                {"data": np.frombuffer(json.dumps([None] * rows).encode(), np.uint8)},
            )
        ),
        "is no time zone name",
    ),
    # HDF5: what the file claims is checked against the bytes that hold it before anything is allocated
    "10**10 rows of no column": ("hdf5", _zero_column_frame(10**10), "claims 10000000000 rows"),
    "compressed columns at 60 times the file": ("hdf5", _in_h5(_compressed_columns), "more than the file"),
    "text columns 10**9 bytes wide": ("hdf5", _text_width(10**9), "width 1000000000 is out of range"),
    # SQLite: only the plain tables a save writes, each cell of its column's kind
    "recursive view": (
        "sqlite",
        _sql(
            'ALTER TABLE "dataset" RENAME TO "rows"',
            'CREATE VIEW "dataset" AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) '
            'SELECT "rows".* FROM r, "rows"',
        ),
        "holds the view 'dataset'",
    ),
    "trigger": (
        "sqlite",
        _sql('CREATE TRIGGER grow AFTER INSERT ON "dataset" BEGIN INSERT INTO "dataset" SELECT * FROM "dataset"; END'),
        "holds the trigger 'grow'",
    ),
    "other table": ("sqlite", _sql('CREATE TABLE "notes" (x)'), "holds the table 'notes'"),
    "generated column": (
        "sqlite",
        _sql('ALTER TABLE "dataset" ADD COLUMN "g" BLOB GENERATED ALWAYS AS (zeroblob(900000000))'),
        "has the hidden or generated column 'g'",
    ),
    "check on every write": (
        "sqlite",
        _sql('ALTER TABLE "dataset" ADD COLUMN "c" REAL CHECK (length(zeroblob(900000000)) > 0)'),
        "declares 'CHECK'",
    ),
    "index of an expression": (
        "sqlite",
        _sql('CREATE INDEX "i" ON "dataset" (length(zeroblob(900000000)))'),
        "the index 'i' declares 'length'",
    ),
    "database file named by a path": (
        "sqlite",
        _description(lambda doc: doc["data_manager_schema"].__setitem__("db_file", "../data.db")),
        "names the database file '../data.db', which is no plain file name inside the save",
    ),
    "bytes in a column of numbers": (
        "sqlite",
        _sql(
            'UPDATE "dataset" SET "{column}" = X\'00ff\' WHERE rowid = (SELECT min(rowid) FROM "dataset")',
            first_real=True,
        ),
        "holds a value of type blob, where it keeps numbers",
    ),
    # the description: ranges before loops, class names before imports
    "tree height of 10**12": (
        "hdf5",
        _description(lambda doc: _every_node(doc, "height", 10**12)),
        "holds a tree record out of range",
    ),
    "class of a library's test helpers": (
        "hdf5",
        _model_class("sklearn.utils._testing:TempMemmap"),
        "not from sklearn",
    ),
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


@pytest.mark.parametrize("stored", ["data.db#", "data.db?mode=memory&x=", "data%2Edb", "..%2F..%2Fx"])
def test_a_stored_file_name_with_uri_syntax_is_refused_naming_the_folder(
    pristine, tmp_path, stored, record_in_manifest
):
    """A database file stored under a name a "file:" URI would read as another file (holding a trigger that a check
    of the right file refuses) is refused by its name."""
    save = tmp_path / "saves" / pristine["sqlite"].name
    shutil.copytree(pristine["sqlite"], save)
    _sql('CREATE TRIGGER "t" AFTER INSERT ON "dataset" BEGIN DELETE FROM "dataset"; END')(save, save / "data.db", None)
    (save / "data.db").rename(save / stored)
    params = json.loads((save / "service_params.json").read_text())
    params["data_manager_schema"]["db_file"] = stored
    (save / "service_params.json").write_text(json.dumps(params))
    manifest = json.loads((save / "save_manifest.json").read_text())
    manifest["files"][stored] = manifest["files"].pop("data.db")
    (save / "save_manifest.json").write_text(json.dumps(manifest))
    for fname in (stored, "service_params.json"):
        record_in_manifest(save, fname)
    error, _ = load_in_child(save.parent)
    assert (
        error == "ValueError: The save %s is damaged: save_manifest.json lists %r, which is no plain file name "
        "inside the save" % (save, stored)
    )


@pytest.mark.parametrize("folder", ["a#b", "a?mode=memory&b", "a%2Fb"])
def test_the_check_of_a_database_reads_the_file_it_is_given(tmp_path, folder):
    """A database in a folder whose name has URI syntax is checked itself, not a file its name reads as."""
    path = tmp_path / folder / "data.db"
    path.parent.mkdir()
    con = sqlite3.connect(path)
    con.execute('CREATE TABLE "dataset" ("x" REAL)')
    con.execute('CREATE TRIGGER "t" AFTER INSERT ON "dataset" BEGIN DELETE FROM "dataset"; END')
    con.commit()
    con.close()
    with pytest.raises(sqlite3.DatabaseError, match="holds the trigger 't'"):
        check_sqlite_file(path, {"dataset"})
    assert sorted(os.listdir(tmp_path)) == [folder]  # nothing made beside it


@pytest.mark.parametrize(
    "statement",
    [
        'CREATE TABLE "dataset" ("id" INTEGER, "x" REAL, "s" TEXT, "t" TIMESTAMP, PRIMARY KEY ("id"))',
        'CREATE TABLE "dataset" (\n"id" INTEGER,\n  "x" REAL,\n  CONSTRAINT dataset_pk PRIMARY KEY ("id")\n)',
        'CREATE TABLE IF NOT EXISTS "dataset" ("id" INTEGER PRIMARY KEY)',
    ],
)
def test_the_tables_a_save_declares_pass_the_check(tmp_path, statement):
    path = tmp_path / "data.db"
    con = sqlite3.connect(path)
    con.execute(statement)
    con.execute('CREATE INDEX "ix_dataset_id" ON "dataset" ("id")')
    con.commit()
    con.close()
    check_sqlite_file(path, {"dataset"})


def _copy_of(pristine, manager, tmp_path):
    save = tmp_path / "saves" / pristine[manager].name
    shutil.copytree(pristine[manager], save)
    return save


@pytest.mark.parametrize(
    "service_class, refusal",
    [
        # one byte changed: a class that no module has
        (
            "veltrane.services.coreset_tree.lg:CoresetTreeServiceLH",
            "ValueError: The save {save} is damaged: "
            "save_manifest.json names the service class 'veltrane.services.coreset_tree.lg:CoresetTreeServiceLH', "
            "which is no service class",
        ),
        ("veltrane.services.coreset_tree.lh:CoresetTreeServiceLG", "ValueError: The save {save} is damaged"),
        ("veltranf.services.coreset_tree.lg:CoresetTreeServiceLG", "ValueError: The save {save} is damaged"),
        (17, "ValueError: The save {save} is damaged: save_manifest.json misses fields of a manifest"),
        # a save of another service: loaded with that class
        (
            "veltrane.services.coreset_tree.lr:CoresetTreeServiceLR",
            "TypeError: The save {save} was made by CoresetTreeServiceLR",
        ),
    ],
)
def test_a_changed_service_class_in_the_manifest_is_damage(pristine, tmp_path, monkeypatch, service_class, refusal):
    save = _copy_of(pristine, "hdf5", tmp_path)
    manifest = json.loads((save / "save_manifest.json").read_text())
    manifest["service_class"] = service_class
    (save / "save_manifest.json").write_text(json.dumps(manifest))
    monkeypatch.chdir(tmp_path)
    with pytest.raises((ValueError, TypeError)) as refused:
        CoresetTreeServiceLG.load(save.parent, name="m")
    assert f"{type(refused.value).__name__}: {refused.value}".startswith(refusal.format(save=save))


def test_an_empty_save_name_is_refused_by_load_as_by_save(pristine, tmp_path, monkeypatch):
    save = _copy_of(pristine, "hdf5", tmp_path)
    shutil.copytree(save, save.parent / CoresetTreeServiceLG._get_save_name())  # a save of the default name
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="Save name '' must be"):
        CoresetTreeServiceLG.load(save.parent, name="")


def _uploaded(save, s3_client, bucket):
    """``save`` (a local save folder) uploaded as a cloud save, into the folder its manifest gives it there; returns
    the cloud directory of saves."""
    manifest = json.loads((save / "save_manifest.json").read_text())
    folder = "saves/%s_%s" % (save.name, manifest["save_id"][:8])
    for path in sorted(save.iterdir(), key=lambda p: p.name == "save_manifest.json"):  # the manifest last
        s3_client.put_object(Bucket=bucket, Key=f"{folder}/{path.name}", Body=path.read_bytes())
    return f"s3://{bucket}/saves"


@pytest.mark.parametrize(
    "forgery",
    [
        "generated column",
        "type of cells naming a zone file",
        "10**10 rows of no column",
        "database file named by a path",
    ],
)
def test_a_forged_cloud_save_is_refused_alike(forged, forgery, s3_env, s3_client, s3_bucket, tmp_path):
    manager, change, phrase = FORGERIES[forgery]
    target, fname = forged(manager, change)
    save = next(target.iterdir())
    error, _ = load_in_child(_uploaded(save, s3_client, s3_bucket), cwd=tmp_path)
    assert error is not None and error.startswith("ValueError: The save s3://"), error
    assert f"is damaged: {fname} " in error and phrase in error, error


def test_a_cloud_save_listing_a_name_with_uri_syntax_is_refused(pristine, s3_env, s3_client, s3_bucket, tmp_path):
    save = _copy_of(pristine, "sqlite", tmp_path)
    manifest = json.loads((save / "save_manifest.json").read_text())
    manifest["files"]["data.db#"] = manifest["files"].pop("data.db")
    (save / "save_manifest.json").write_text(json.dumps(manifest))
    (save / "data.db").rename(save / "data.db#")
    error, _ = load_in_child(_uploaded(save, s3_client, s3_bucket), cwd=tmp_path)
    assert error is not None and "is damaged: save_manifest.json lists 'data.db#', which is no plain file name" in error
