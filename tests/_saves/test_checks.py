"""The check of a saved SQLite database's cells: every cell holds a type its column keeps, whatever the file claims.

The forged databases here are written as someone editing a save would: the rows are stored in columns of no type
(each value keeps the type it was given), then the table's declaration is rewritten to the types a save declares, so
that a cell holds a type its column's affinity would never have stored.
"""

import sqlite3

import pytest

from veltrane._saves.checks import check_sqlite_file


def forged_database(path, declared, rows):
    """A database at ``path`` whose table "dataset" declares the columns ``declared`` (name -> type) and holds
    ``rows`` exactly as given, cell types included."""
    names = list(declared)
    con = sqlite3.connect(path)
    con.execute('CREATE TABLE "dataset" (%s)' % ", ".join(_quoted(n) for n in names))
    con.executemany('INSERT INTO "dataset" VALUES (%s)' % ", ".join("?" * len(names)), rows)
    con.execute("PRAGMA writable_schema = ON")
    sql = 'CREATE TABLE "dataset" (%s)' % ", ".join("%s %s" % (_quoted(n), t) for n, t in declared.items())
    con.execute("UPDATE sqlite_master SET sql = ? WHERE name = 'dataset'", (sql,))
    con.commit()
    con.close()
    return path


def _quoted(name):
    return '"' + name.replace('"', '""') + '"'


KINDS = {"INTEGER": "numbers", "REAL": "numbers", "TIMESTAMP": "numbers", "TEXT": "text", "": "cells"}
VALUES = {
    "null": None,
    "integer": -(2**63),
    "real": float("-inf"),
    "text": "12",
    "empty text": "",
    "blob": b"\x00\xff",
    "empty blob": b"",
}
HELD = {
    "numbers": ("null", "integer", "real"),
    "text": ("null", "text", "empty text"),
    "cells": ("null", "integer", "real", "text", "empty text"),
}
CASES = [(declared, value) for declared in KINDS for value in VALUES]


@pytest.mark.parametrize("declared, value", CASES, ids=["%s-%s" % (d or "untyped", v) for d, v in CASES])
def test_a_cell_of_a_type_its_column_does_not_keep_is_refused(tmp_path, declared, value):
    """Each cell type in each kind of column, behind 200 rows that pass: refused exactly when its column does not
    keep it, naming the column, the type found and the kind kept."""
    good = {"numbers": 1.5, "text": "a", "cells": 7}[KINDS[declared]]
    rows = [(i, good) for i in range(200)] + [(200, VALUES[value])]
    path = forged_database(tmp_path / "data.db", {"id": "INTEGER", "x": declared}, rows)
    if value in HELD[KINDS[declared]]:
        check_sqlite_file(path, {"dataset"})
        return
    found = value.split()[-1]
    with pytest.raises(sqlite3.DatabaseError) as caught:
        check_sqlite_file(path, {"dataset"})
    assert str(caught.value) == "the column 'x' of the table 'dataset' holds a value of type %s, where it keeps %s" % (
        found,
        KINDS[declared],
    )


def test_the_first_row_with_a_bad_cell_names_its_column_past_empty_cells(tmp_path):
    """A row whose earlier cells are empty and whose later cell is of the wrong type is refused by that cell (an
    empty cell's test yields no verdict, which must not hide the cells after it); the first such row is named."""
    declared = {"id": "INTEGER", "a": "REAL", "b": "TEXT", 'c "q"': "REAL", "d": ""}
    rows = [(i, 0.5, "t", 1.0, "x") for i in range(100)]
    rows += [(100, None, None, "forged", None), (101, b"later", None, None, None)]
    path = forged_database(tmp_path / "data.db", declared, rows)
    with pytest.raises(
        sqlite3.DatabaseError,
        match=r"""the column 'c "q"' of the table 'dataset' holds a value """
        r"of type text, where it keeps numbers",
    ):
        check_sqlite_file(path, {"dataset"})


def test_every_table_named_is_checked(tmp_path):
    """A bad cell in a table named after one that passes is refused naming its table."""
    path = tmp_path / "data.db"
    con = sqlite3.connect(path)
    con.execute('CREATE TABLE "dataset" ("id" INTEGER, "x" REAL)')
    con.executemany('INSERT INTO "dataset" VALUES (?, ?)', [(1, None), (2, 4.5)])
    con.execute('CREATE TABLE "dataset_removed" ("id" INTEGER)')
    con.execute('INSERT INTO "dataset_removed" VALUES (?)', (5,))
    con.commit()
    check_sqlite_file(path, {"dataset", "dataset_removed"})
    con.execute('INSERT INTO "dataset_removed" VALUES (?)', (b"\x02",))
    con.commit()
    con.close()
    with pytest.raises(
        sqlite3.DatabaseError,
        match="the column 'id' of the table 'dataset_removed' holds a value of type blob, where it keeps numbers",
    ):
        check_sqlite_file(path, {"dataset", "dataset_removed"})


@pytest.mark.parametrize("bad", [None, "last", "first"])
def test_a_table_of_1500_columns_is_checked(tmp_path, bad):
    """A table wider than SQLite lets one chain of conditions be deep passes when every cell is kept, and is refused
    naming the column that is not."""
    declared = {"c%d" % j: ("TEXT" if j % 3 == 0 else "REAL") for j in range(1500)}
    row = [("t" if j % 3 == 0 else 0.5) for j in range(1500)]
    where = {"last": 1499, "first": 0}.get(bad)
    if where is not None:
        row[where] = b"\x01"
    path = forged_database(tmp_path / "data.db", declared, [tuple(row)] * 3)
    if where is None:
        check_sqlite_file(path, {"dataset"})
        return
    with pytest.raises(
        sqlite3.DatabaseError,
        match="the column 'c%d' of the table 'dataset' holds a value of type blob, where it keeps" % where,
    ):
        check_sqlite_file(path, {"dataset"})
