"""What a load checks in a saved data file before a data manager reads it: the file is data, read within bounds.

A saved HDF5 file (`check_hdf5_file`) may hold no link to another file, no object linked twice (a load would copy it
again for each link, or follow a group linked into itself), no dataset whose data lies outside the file (external
storage, a virtual layout), and no datasets that together declare or reach more bytes than the file could hold (a small
file whose datasets are "filled" by their fill value, share their data, are compressed or refer to one variable-length
value many times asks for gigabytes when read).
A saved SQLite database (`check_sqlite_file`) may hold only the tables a data manager writes, declared as it declares
them (names, column types, a key): no view (a recursive one never returns), no trigger (one on the dataset table runs on
every later write), no generated column (computed when read), no virtual or other table; and every cell of a column of
numbers holds a number or nothing, every cell of a column of text text or nothing, so that a value of another type is
refused here naming its column rather than failing a later fit.

Each refusal is an ``OSError`` (HDF5) or ``sqlite3.DatabaseError`` (SQLite) naming what is wrong; the load turns it
into the refusal of a damaged save naming the file.
"""

import functools
import os
import pathlib
import re
import sqlite3
import zoneinfo

import h5py
import numpy as np

__all__ = ["check_hdf5_file", "check_sqlite_file", "is_zone_name"]


def check_hdf5_file(path):
    """Refuse (``OSError``) the HDF5 file ``path`` when reading it could open another file or allocate more than
    the file holds; a file that is no HDF5 file passes (reading it fails later, opening nothing)."""
    file_size = os.path.getsize(path)
    try:
        f = h5py.File(path, "r")
    except OSError:
        return
    with f:
        problem = _hdf5_problem(f, file_size)
    if problem is not None:
        raise OSError("The data file %s is damaged: %s" % (os.path.basename(str(path)), problem))


def _hdf5_problem(f, file_size):
    """What makes the open HDF5 file ``f`` unsafe to read, or None. A file a save writes links every object once:
    an object with more than one hard link (a dataset a copy would copy again for each, a group linked into
    itself) is refused; soft links name objects of this file and are not followed; an external link is refused
    unfollowed."""
    declared = 0  # bytes the datasets seen so far declare, and those their variable-length values reach
    if _link_count(f) > 1:
        return "the root group is linked %d times, where a save links each object once" % _link_count(f)
    groups = [("", f)]
    while groups:
        where, group = groups.pop()
        for name in group:
            link = group.get(name, getlink=True)
            path = where + "/" + name
            if isinstance(link, h5py.ExternalLink):
                return "%s is a link to another file" % path
            if not isinstance(link, h5py.HardLink):
                continue
            obj = group[name]
            if _link_count(obj) > 1:
                return "%s is linked %d times, where a save links each object once" % (path, _link_count(obj))
            if isinstance(obj, h5py.Group):
                groups.append((path, obj))
            elif isinstance(obj, h5py.Dataset):
                problem = _dataset_problem(obj)
                if problem is not None:
                    return "the dataset %s %s" % (path, problem)
                reach = _variable_length_reach(obj, file_size)
                if isinstance(reach, str):
                    return "the dataset %s %s" % (path, reach)
                declared += obj.size * obj.dtype.itemsize + reach
                if declared > file_size:
                    return (
                        "the dataset %s and those before it declare %d bytes, more than the file of %d bytes "
                        "holds" % (path, declared, file_size)
                    )
    return None


def _link_count(obj):
    return h5py.h5o.get_info(obj.id).rc


def _dataset_problem(dataset):
    if dataset.is_virtual:
        return "has a virtual layout (its data lies in other files)"
    if dataset.id.get_create_plist().get_external_count():
        return "stores data in an external file"
    return None


def _variable_length_reach(dataset, file_size):
    """The bytes the variable-length values of ``dataset`` reach (0 for a dataset of fixed-size values), or what
    makes them unsafe to read. Each value is a reference into the file's heap, stored with the value's length: the
    references are read as they are stored, without a value, so a dataset of many references to one large value
    is refused before any is read. A save writes each value once, into a one-dimensional dataset stored as HDF5
    lays it out without filters (its references one after the other, in one block or in chunks)."""
    dtype = dataset.dtype
    if not dtype.hasobject:
        return 0
    base = h5py.check_vlen_dtype(dtype)
    if base is None or (base not in (str, bytes) and (np.dtype(base).kind not in "biuf" or np.dtype(base).hasobject)):
        return "holds values of a type a save does not write (%s)" % (dtype,)
    itemsize = 1 if base in (str, bytes) else np.dtype(base).itemsize
    refs = _stored_references(dataset, file_size)
    if isinstance(refs, str):
        return refs
    refs = refs[refs["length"] > 0]
    reach = int(refs["length"].sum(dtype=np.uint64)) * itemsize
    if reach > file_size:
        return "has variable-length values of %d bytes, more than the file of %d bytes holds" % (reach, file_size)
    if len(np.unique(refs[["heap", "index"]])) != len(refs):
        return "refers to one stored value more than once, where a save stores each value once"
    return reach


def _stored_references(dataset, file_size):
    """The references of the variable-length values of the one-dimensional ``dataset`` as the file stores them
    (length, heap collection, index), or what keeps them from being read so."""
    plist = dataset.id.get_create_plist()
    stored = np.dtype(
        [("length", "<u4"), ("heap", "<u%d" % dataset.file.id.get_create_plist().get_sizes()[0]), ("index", "<u4")]
    )
    layout = plist.get_layout()
    if dataset.ndim != 1 or plist.get_nfilters() or layout not in (h5py.h5d.CONTIGUOUS, h5py.h5d.CHUNKED):
        return "stores variable-length values in a layout a save does not write"
    if layout == h5py.h5d.CONTIGUOUS:
        offset = dataset.id.get_offset()
        blocks = [] if dataset.id.get_storage_size() == 0 else [(0, offset, dataset.id.get_storage_size())]
    else:
        blocks = [
            (info.chunk_offset[0], info.byte_offset, info.size)
            for info in map(dataset.id.get_chunk_info, range(dataset.id.get_num_chunks()))
        ]
    parts = []
    with open(dataset.file.filename, "rb") as raw:
        for first, offset, size in blocks:
            count = min(size // stored.itemsize, dataset.shape[0] - first)
            if offset is None or size % stored.itemsize or count < 0 or offset + size > file_size:
                return "stores variable-length values in a layout a save does not write"
            raw.seek(offset)
            parts.append(np.frombuffer(raw.read(count * stored.itemsize), dtype=stored))
    return np.concatenate(parts) if parts else np.zeros(0, stored)


def check_sqlite_file(path, tables):
    """Refuse (``sqlite3.DatabaseError``) the SQLite database ``path`` unless it holds only plain tables named in
    ``tables`` (with plain indexes of their columns), each declared as a save declares it (see `_table_problem`), and
    each of their columns of numbers or text holds only values of its kind (or nothing). The file is opened by its path,
    read-only, through a connection that runs nothing the file defines."""
    con = sqlite3.connect(pathlib.Path(path).absolute().as_uri() + "?mode=ro", uri=True)
    try:
        con.execute("PRAGMA trusted_schema = OFF;")
        rows = con.execute("SELECT type, name, tbl_name, sql FROM sqlite_master;").fetchall()
        present = []
        # what runs code (triggers, views) is named first
        for kind, name, table, sql in sorted(rows, key=lambda row: (row[0] not in ("trigger", "view"), row[1])):
            if kind == "table" and name in tables:
                problem = _table_problem(con, name, sql)
                if problem is not None:
                    raise sqlite3.DatabaseError("the table %r %s, which no save writes" % (name, problem))
                present.append(name)
            elif kind == "index" and table in tables:
                problem = None if sql is None else _statement_problem(sql, ("CREATE",), _INDEX_WORDS)
                if problem is not None:
                    raise sqlite3.DatabaseError("the index %r %s, which no save writes" % (name, problem))
            else:
                raise sqlite3.DatabaseError("holds the %s %r, which no save writes" % (kind, name))
        for table in present:
            _check_cell_types(con, table)
    finally:
        con.close()


# The column types a save declares (pandas' SQLite types of a frame's columns; none for a column of original cells
# that mixes numbers and text, so each cell keeps its own type).
_SAVED_TYPES = frozenset({"INTEGER", "REAL", "TEXT", "TIMESTAMP", "DATE", "TIME", ""})
# The words of the CREATE statements a save writes besides names: of a table (its column types, a key and a named key
# constraint) and of a plain index of its columns. Anything else (DEFAULT, CHECK, GENERATED ... AS, COLLATE,
# REFERENCES, WHERE, a function, a number) has SQLite compute or refuse something when the table is read or written;
# a UNIQUE index would have later writes drop rows that repeat a value.
_TABLE_WORDS = frozenset({"CREATE", "TABLE", "PRIMARY", "KEY", "CONSTRAINT"}) | _SAVED_TYPES
_INDEX_WORDS = frozenset({"CREATE", "INDEX", "ON", "ASC", "DESC"})
_SQL_TOKEN = re.compile(r'\s+|"(?:[^"]|"")*"|`[^`]*`|\[[^\]]*\]|[A-Za-z_][A-Za-z0-9_$]*|.', re.S)


def _statement_problem(sql, first, words):
    """What in the CREATE statement ``sql`` (whose first words must be ``first``) is more than names (quoted, or
    unquoted after "CONSTRAINT") and ``words``, with parentheses only around the columns and a key's list of
    names; None when nothing."""
    tokens = [t for t in _SQL_TOKEN.findall(sql or "") if not t.isspace()]
    if [t.upper() for t in tokens[: len(first)]] != list(first):
        return "is declared by %r" % ((sql or "")[:40],)
    depth, after_key, previous = 0, False, None
    for token in tokens:
        if token == "(":
            depth += 1
            if depth > 2 or (depth == 2 and not after_key):
                return "computes an expression"
        elif token == ")":
            depth -= 1
            after_key = False
        elif token != "," and token[0] not in '"`[':  # names are quoted
            if token.upper() in words:
                after_key = token.upper() == "KEY"
            elif not (token[0].isalpha() or token[0] == "_") or previous != "CONSTRAINT":
                return "declares %r" % (token,)
        previous = token.upper()
    return None


def _table_problem(con, table, sql):
    """What in the declaration of the saved table ``table`` (its CREATE statement ``sql``) a save does not write,
    or None: a hidden or generated column, a column type no save declares, or a clause but the columns, their
    types and the key."""
    for column in con.execute("PRAGMA table_xinfo(%s);" % _quoted(table)):
        name, declared, hidden = column[1], (column[2] or "").upper(), column[6]
        if hidden:
            return "has the hidden or generated column %r" % (name,)
        if declared not in _SAVED_TYPES:
            return "declares the column %r of type %r" % (name, column[2])
    return _statement_problem(sql, ("CREATE", "TABLE"), _TABLE_WORDS)


# The types of value each column affinity holds in a saved table (SQLite's typeof names).
_KINDS = {
    "numbers": ("integer", "real", "null"),
    "text": ("text", "null"),
    "cells": ("integer", "real", "text", "null"),
}
# A condition true of a cell of the column {0} that holds a type its kind does not. SQLite orders values of different
# types NULL < numbers < text < blob, and the unary plus gives the column no affinity, so the comparisons with the
# empty text and the empty blob (the least text and the least blob) compare types and convert nothing; NULL compares
# as NULL, which no row passes. Comparisons cost SQLite far less per cell than a typeof() name and a test of it.
_REFUSED = {"numbers": "+{0} >= ''", "text": "(+{0} < '' OR +{0} >= x'')", "cells": "+{0} >= x''"}


def _column_kind(declared):
    """ "numbers" or "text" for a column declared ``declared`` (SQLite's affinity rules), "cells" for one declared
    without a type (numbers or text, cell by cell), None for others."""
    declared = (declared or "").upper()
    if "INT" in declared:
        return "numbers"
    if any(word in declared for word in ("CHAR", "CLOB", "TEXT")):
        return "text"
    if not declared:
        return "cells"
    if "BLOB" in declared:
        return None
    return "numbers"  # REAL, FLOA, DOUB, NUMERIC and the rest of the numeric affinity


def _quoted(name):
    return '"' + name.replace('"', '""') + '"'


def _any_of(tests):
    """The conditions ``tests`` joined by OR in halves, so that the expression's depth grows with the logarithm of
    their number: SQLite refuses an expression deeper than 1,000, and a table may have up to 2,000 columns."""
    if len(tests) == 1:
        return tests[0]
    half = len(tests) // 2
    return "(%s OR %s)" % (_any_of(tests[:half]), _any_of(tests[half:]))


def _check_cell_types(con, table):
    """One pass of SQLite over ``table`` that stops at the first row holding a cell of a type its column does not
    hold; that cell is refused by column name."""
    columns = [(row[1], _column_kind(row[2])) for row in con.execute("PRAGMA table_info(%s);" % _quoted(table))]
    columns = [(name, kind) for name, kind in columns if kind is not None]
    if not columns:
        return
    tests = _any_of([_REFUSED[kind].format(_quoted(name)) for name, kind in columns])
    row = con.execute(
        "SELECT %s FROM %s WHERE %s LIMIT 1;"
        % (", ".join("typeof(%s)" % _quoted(name) for name, _ in columns), _quoted(table), tests)
    ).fetchone()
    if row is None:
        return
    for (name, kind), found in zip(columns, row):
        if found not in _KINDS[kind]:
            raise sqlite3.DatabaseError(
                "the column %r of the table %r holds a value of type %s, where it keeps %s" % (name, table, found, kind)
            )


@functools.lru_cache(maxsize=1)
def _zone_names():
    return frozenset(zoneinfo.available_timezones()) | {"UTC"}


def is_zone_name(name):
    """Whether ``name`` is the name of a time zone of the installed time zone database (or "UTC"): the only time
    zones a save's data may name (a "dateutil/<path>" form would have a file outside the save read)."""
    return isinstance(name, str) and name in _zone_names()
