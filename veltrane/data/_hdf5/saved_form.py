"""The data file of a save: the working file's objects, without a pickle.

pandas describes every object it stores in pickled PyTables attributes (column lists, index descriptions, even
a name that is None) and stores text columns of its fixed format as pickled object arrays, so the working file
cannot go into a save as it is without a load having to unpickle what the save holds. A save holds the working
file with each pandas object re-encoded: its columns as plain datasets (numbers as they are, times as int64,
every other column as one JSON text of its cells, in uint8) under a group whose JSON attribute describes the
frame and how pandas stored it. Node arrays and array-feature datasets are copied as they are, with the
attributes that are not pickles. A load reads the saved file with h5py alone and rebuilds the working file
with pandas from the decoded frames, so nothing of the save is ever unpickled.
"""

import json
import os
import re
import uuid
import warnings
from contextlib import suppress

import h5py
import numpy as np
import pandas as pd

from veltrane._saves.checks import is_zone_name
from veltrane._saves.form import MAX_PARSE_BYTES, json_parse_estimate
from veltrane.data._hdf5.pickles import _pickle_candidates
from veltrane.data._hdf5.writes import _new_data_file

# Root attribute naming the saved form (JSON {"version": 1}); a file without it is a working file (older saves).
SAVED_FORM_ATTR = "veltrane_saved_form"
_SAVED_FORM_VERSION = 1
# Attribute of a group that holds one re-encoded pandas object (JSON description, see `_write_frame`).
_FRAME_ATTR = "veltrane_frame"
_TIME_UNITS = ("s", "ms", "us", "ns")


def is_saved_form(path):
    """Whether ``path`` is a data file in the form a save holds (see `write_saved_form`); False for a working
    data file (which older saves hold) and for a file that is not HDF5."""
    try:
        with h5py.File(path, "r") as f:
            return SAVED_FORM_ATTR in f.attrs
    except OSError:
        return False


def _rebuild_saved_form(path):
    """Turn ``path``, a loaded copy of a saved data file, into a working data file in place (a working data file,
    as older saves hold, stays as it is). A saved file that does not decode raises ``OSError``, as an HDF5 file
    that cannot be read does."""
    if not is_saved_form(path):
        return
    aside = str(path) + "." + uuid.uuid4().hex + ".tmp"
    try:
        read_saved_form(path, aside)
        os.replace(aside, path)
    except (ValueError, TypeError, KeyError, IndexError, OverflowError) as e:
        raise OSError("The data file %s is damaged: %s" % (os.path.basename(str(path)), e)) from e
    finally:
        with suppress(OSError):
            os.remove(aside)


def write_saved_form(path, destination):
    """Write ``destination``: the working data file ``path`` holding no pickle, in the form a save holds."""
    with pd.HDFStore(path, mode="r") as store, h5py.File(path, "r") as src, h5py.File(destination, "w") as dst:
        _copy_plain_attrs(src, dst)
        dst.attrs[SAVED_FORM_ATTR] = json.dumps({"version": _SAVED_FORM_VERSION})

        def copy(source, target):
            for name, obj in _members(source):
                if isinstance(obj, h5py.Dataset):
                    _copy_dataset(obj, target, name)
                elif "pandas_type" in obj.attrs:
                    _write_frame(target.create_group(name), store, obj.name)
                else:
                    group = target.create_group(name)
                    _copy_plain_attrs(obj, group)
                    copy(obj, group)

        copy(src, dst)


def read_saved_form(path, destination):
    """Write the working data file ``destination`` from ``path``, a data file in the form a save holds; ``path`` is
    read with h5py alone (nothing is unpickled). A file that does not decode raises ``ValueError``."""
    frames = []
    with h5py.File(path, "r") as src, _new_data_file(destination) as dst:
        version = _json_attr(src, SAVED_FORM_ATTR).get("version")
        if version != _SAVED_FORM_VERSION:
            raise ValueError("saved form version %r is not one this version reads" % (version,))

        def copy(source, target):
            for name, obj in _members(source):
                if isinstance(obj, h5py.Dataset):
                    _copy_dataset(obj, target, name)
                elif _FRAME_ATTR in obj.attrs:
                    frames.append((obj.name, _read_frame(obj)))
                else:
                    group = target.create_group(name)
                    _copy_plain_attrs(obj, group)
                    copy(obj, group)

        copy(src, dst)
        _copy_plain_attrs(src, dst)
        del dst.attrs[SAVED_FORM_ATTR]
    with pd.HDFStore(destination, mode="a") as store, warnings.catch_warnings():
        warnings.simplefilter("ignore", pd.errors.PerformanceWarning)  # pandas pickling what it wrote before
        for key, (frame, how) in frames:
            if how["format"] == "table":
                if len(frame):  # pandas stores no empty table (and warns): the key stays absent, as it was
                    frame.to_hdf(
                        store,
                        key=key,
                        append=False,
                        format="table",
                        index=False,
                        data_columns=how["data_columns"],
                        min_itemsize=dict(how["min_itemsize"]) or None,
                    )
            else:
                frame.to_hdf(store, key=key, append=False)


def _members(group):
    """The members of an h5py group, refusing links other than plain ones (a link could reach another file)."""
    for name in group:
        if not isinstance(group.get(name, getlink=True), h5py.HardLink):
            raise ValueError("%s/%s is a link" % (group.name.rstrip("/"), name))
        yield name, group[name]


def _looks_pickled(value):
    # PyTables takes a byte string ending in "." for a pickle and unpickles it when it reads the attribute
    return bool(_pickle_candidates(value))


def _copy_plain_attrs(source, target):
    """Copy the attributes of ``source`` to ``target``, leaving out the pickles (PyTables' own bookkeeping
    attributes are plain text and numbers)."""
    for key in source.attrs:
        value = source.attrs[key]
        if not _looks_pickled(value) and key != _FRAME_ATTR:
            target.attrs[key] = value


def _copy_dataset(dataset, target, name):
    dataset.file.copy(dataset, target, name=name, without_attrs=True)
    _copy_plain_attrs(dataset, target[name])


def _json_attr(obj, key):
    value = obj.attrs[key]
    if isinstance(value, (bytes, np.bytes_)):
        value = bytes(value).decode("utf-8")
    if not isinstance(value, str):
        raise ValueError("the attribute %s of %s is not text" % (key, obj.name))
    description = json.loads(value)
    if not isinstance(description, dict):
        raise ValueError("the attribute %s of %s is not a JSON object" % (key, obj.name))
    return description


def _plain_label(label, what):
    """A column label or name as JSON keeps it (text or integer), else ``ValueError``."""
    if (
        label is None
        or isinstance(label, str)
        or (isinstance(label, (int, np.integer)) and not isinstance(label, (bool, np.bool_)))
    ):
        return label if label is None or isinstance(label, str) else int(label)
    raise ValueError("%s %r cannot be saved: only text and integer labels can" % (what, label))


def _write_frame(group, store, key):
    """Write the pandas object ``key`` of ``store`` into ``group``: one dataset per column ("c<i>") and for the
    row labels ("index"), described by the group's JSON attribute."""
    storer = store.get_storer(key)
    frame = store[key]
    if (
        not isinstance(frame, pd.DataFrame)
        or isinstance(frame.columns, pd.MultiIndex)
        or isinstance(frame.index, pd.MultiIndex)
    ):
        raise ValueError("The data file object %s is not a plain data frame and cannot be saved" % key)
    how = {
        "format": "table" if storer.is_table else "fixed",
        "rows": len(frame),
        "columns": [_plain_label(c, "Column label") for c in frame.columns],
        "columns_name": _plain_label(frame.columns.name, "Column axis name"),
        "index_name": _plain_label(frame.index.name, "Index name"),
        "cells": [],
    }
    if storer.is_table:
        data_columns = list(storer.data_columns or [])
        how["data_columns"] = [_plain_label(c, "Data column") for c in data_columns]
        how["min_itemsize"] = [
            [a.name if a.name in data_columns else "values", int(a.itemsize)]
            for a in storer.values_axes
            if a.kind == "string"
        ]
    if isinstance(frame.index, pd.RangeIndex):
        how["range"] = [frame.index.start, frame.index.stop, frame.index.step]
    else:
        how["index"] = _write_column(group, "index", frame.index.to_series(), key)
    for i in range(frame.shape[1]):
        how["cells"].append(_write_column(group, "c%d" % i, frame.iloc[:, i], key))
    group.attrs[_FRAME_ATTR] = json.dumps(how)


def _write_column(group, name, column, key):
    """Store one column (a pandas Series) as a dataset ``name`` of ``group``; returns its JSON description."""
    dtype = column.dtype
    if isinstance(dtype, np.dtype) and dtype.kind in "biufc":
        group.create_dataset(name, data=column.to_numpy())
        return {"kind": "number"}
    if isinstance(dtype, np.dtype) and dtype.kind in "mM":
        values = column.to_numpy()
        group.create_dataset(name, data=values.view(np.int64))
        return {"kind": "time", "dtype": values.dtype.str}
    if isinstance(dtype, pd.DatetimeTZDtype):
        values = column.dt.tz_convert("UTC").dt.tz_localize(None).to_numpy()
        group.create_dataset(name, data=values.view(np.int64))
        return {"kind": "time", "dtype": values.dtype.str, "tz": str(dtype.tz)}
    cells = [_plain_cell(v, column.name, key) for v in column.to_numpy(dtype=object)]
    text = json.dumps(cells, allow_nan=False).encode("ascii")
    group.create_dataset(name, data=np.frombuffer(text, dtype=np.uint8))
    return {"kind": "cells", "dtype": str(dtype)}


def _plain_cell(value, column, key):
    """A cell as JSON holds it: text and None as they are, other values tagged with their kind."""
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, (bool, np.bool_)):
        return ["b", bool(value)]
    if isinstance(value, (int, np.integer)):
        return ["i", int(value)]
    if isinstance(value, (float, np.floating)):
        return ["f", repr(float(value))]
    if isinstance(value, (bytes, np.bytes_)):
        return ["y", bytes(value).decode("latin-1")]
    if value is pd.NA:
        return ["NA"]
    if value is pd.NaT:
        return ["NaT"]
    if isinstance(value, pd.Timestamp):  # in the time's own unit, since the epoch (UTC when it has a zone)
        return ["t", int(value.asm8.view(np.int64)), value.unit, None if value.tz is None else str(value.tz)]
    raise ValueError(
        "Column %r of the data file object %s holds a value of type %s, which a save cannot hold "
        "(text, numbers, bytes, times and missing values can)" % (column, key, type(value).__name__)
    )


def _read_frame(group):
    how = _json_attr(group, _FRAME_ATTR)
    n_rows = how["rows"]
    if type(n_rows) is not int or n_rows < 0:
        raise ValueError("%s gives no row count" % group.name)
    # the rows are held by the frame's datasets (each checked against the row count before it is read): without
    # any, the rows the frame claims are held by nothing and may be no more than the file's bytes
    if not how["cells"] and "index" not in how and n_rows > group.file.id.get_filesize():
        raise ValueError(
            "%s claims %d rows, more than the file of %d bytes holds"
            % (group.name, n_rows, group.file.id.get_filesize())
        )
    if "range" in how:
        start, stop, step = how["range"]
        index = pd.RangeIndex(start, stop, step, name=how["index_name"])
    else:
        index = pd.Index(_read_column(group, "index", how["index"], n_rows), name=how["index_name"])
    if len(index) != n_rows:
        raise ValueError("%s: the row labels do not fit the row count" % group.name)
    labels = how["columns"]
    columns = [_read_column(group, "c%d" % i, cell, n_rows) for i, cell in enumerate(how["cells"])]
    if len(columns) != len(labels):
        raise ValueError("%s: %d columns for %d labels" % (group.name, len(columns), len(labels)))
    frame = pd.concat([pd.Series(c, index=index) for c in columns], axis=1) if columns else pd.DataFrame(index=index)
    frame.columns = pd.Index([_checked_label(c) for c in labels], name=_checked_label(how["columns_name"]))
    if how["format"] == "table":
        how["data_columns"] = [_checked_label(c) for c in how["data_columns"]]
        longest = _longest_text(frame) if how["min_itemsize"] else 0
        how["min_itemsize"] = [
            (_checked_label(c), _checked_width(w, group.file, longest, n_rows)) for c, w in how["min_itemsize"]
        ]
    elif how["format"] != "fixed":
        raise ValueError("%s: unknown storage format %r" % (group.name, how["format"]))
    return frame, how


# The widest text column a saved table may give beyond its longest text: the widths a data manager gives its tables
# of names.
_WIDTH_FLOOR = 256


def _checked_width(width, f, longest, n_rows):
    """The width of a text column a saved table gives: a whole number no larger than the file (a string that wide is
    held in it), and, as every row of the rebuilt table takes that many bytes, no larger than twice the longest
    text of the frame (``longest`` bytes) or ``_WIDTH_FLOOR``: a table's text columns are as wide as the longest
    text they held."""
    if type(width) is not int or not 0 <= width <= f.id.get_filesize():
        raise ValueError("a text column's width %r is out of range" % (width,))
    if width > max(_WIDTH_FLOOR, 2 * longest):
        raise ValueError(
            "a text column's width of %d bytes over %d rows is more than its texts (%d bytes at most) "
            "take" % (width, n_rows, longest)
        )
    return width


def _longest_text(frame):
    """The length in bytes (UTF-8) of the longest text among the cells and row labels of ``frame``."""
    longest = 0
    for values in [frame.index] + [frame.iloc[:, i] for i in range(frame.shape[1])]:
        if values.dtype == object or pd.api.types.is_string_dtype(values.dtype):
            for v in values:
                if isinstance(v, (str, bytes)):
                    longest = max(longest, len(v.encode("utf-8", "surrogatepass") if isinstance(v, str) else v))
    return longest


def _checked_label(label):
    if label is None or isinstance(label, (str, int)) and not isinstance(label, bool):
        return label
    raise ValueError("a column label is neither text nor an integer: %r" % (label,))


def _read_column(group, name, cell, n_rows):
    if not isinstance(group.get(name, getlink=True), h5py.HardLink):
        raise ValueError("%s/%s is missing or a link" % (group.name, name))
    dataset = group[name]
    if not isinstance(dataset, h5py.Dataset) or dataset.ndim != 1:
        raise ValueError("%s/%s is not a one-dimensional dataset" % (group.name, name))
    # every row takes at least one element of the dataset (a cell at least one byte of its JSON text)
    if dataset.shape[0] != n_rows and (cell["kind"] != "cells" or dataset.shape[0] < n_rows):
        raise ValueError("%s/%s holds %d values, not %d" % (group.name, name, dataset.shape[0], n_rows))
    kind = cell["kind"]
    if kind == "number":
        if dataset.dtype.kind not in "biufc":
            raise ValueError("%s/%s does not hold numbers" % (group.name, name))
        values = dataset[()]
    elif kind == "time":
        if dataset.dtype != np.int64:
            raise ValueError("%s/%s does not hold int64 times" % (group.name, name))
        dtype = np.dtype(cell["dtype"])
        if dtype.kind not in "mM" or np.datetime_data(dtype)[0] not in _TIME_UNITS:
            raise ValueError("%s/%s: %r is no time type" % (group.name, name, cell["dtype"]))
        values = dataset[()].view(dtype)
        if cell.get("tz") is not None:
            values = pd.Series(values).dt.tz_localize("UTC").dt.tz_convert(_checked_tz(cell["tz"])).array
    elif kind == "cells":
        if dataset.dtype != np.uint8:
            raise ValueError("%s/%s does not hold JSON text" % (group.name, name))
        text = dataset[()].tobytes()
        if json_parse_estimate(text) > MAX_PARSE_BYTES:
            raise ValueError(
                "%s/%s holds JSON text that would take more than %d MB of memory to parse"
                % (group.name, name, MAX_PARSE_BYTES >> 20)
            )
        cells = json.loads(text.decode("ascii"))
        if not isinstance(cells, list):
            raise ValueError("%s/%s does not hold a JSON list" % (group.name, name))
        values = np.empty(len(cells), dtype=object)
        values[:] = [_cell_value(c) for c in cells]
        if cell["dtype"] != "object":
            values = pd.array(values, dtype=_cells_dtype(cell["dtype"]))
    else:
        raise ValueError("%s/%s: unknown column kind %r" % (group.name, name, kind))
    if len(values) != n_rows:
        raise ValueError("%s/%s holds %d rows, not %d" % (group.name, name, len(values), n_rows))
    return values


def _cell_value(cell):
    if cell is None or isinstance(cell, str):
        return cell
    if not isinstance(cell, list) or not cell or not isinstance(cell[0], str):
        raise ValueError("a cell %r is neither text nor a tagged value" % (cell,))
    tag, payload = cell[0], cell[1:]
    if tag == "NA" and not payload:
        return pd.NA
    if tag == "NaT" and not payload:
        return pd.NaT
    if len(payload) == 1:
        value = payload[0]
        if tag == "b" and isinstance(value, bool):
            return value
        if tag == "i" and isinstance(value, int) and not isinstance(value, bool):
            return value
        if tag == "f" and isinstance(value, str):
            return float(value)
        if tag == "y" and isinstance(value, str):
            return value.encode("latin-1")
    if tag == "t" and len(payload) == 3 and type(payload[0]) is int and payload[1] in _TIME_UNITS:
        stamp = pd.Timestamp(np.datetime64(payload[0], payload[1]))
        return stamp if payload[2] is None else stamp.tz_localize("UTC").tz_convert(_checked_tz(payload[2]))
    raise ValueError("a cell %r is neither text nor a tagged value" % (cell,))


def _cells_dtype(name):
    """The pandas type of a column saved as cells: an extension type of pandas (text, categories, nullable numbers);
    a numpy type other than object (a fixed-width text type of any width) is refused."""
    if isinstance(name, str):
        for match in _DTYPE_ZONE.finditer(name):  # checked before the type is made: making it opens its zone
            _checked_tz(next((g.strip() for g in match.groups() if g is not None), name))
    dtype = pd.api.types.pandas_dtype(name) if isinstance(name, str) else None
    if dtype is None or isinstance(dtype, np.dtype):
        raise ValueError("%r is no type of a column of cells" % (name,))
    return dtype


# The time zones a type name gives: "datetime64[<unit>, <zone>]" (also inside another type, as an interval's) and
# "tz=<zone>" of a type of Arrow; a type naming "dateutil/" anywhere is refused whole.
_DTYPE_ZONE = re.compile(r"(?:datetime64|M8)\[[^,\]]*,([^\]]*)|tz=([^,\]]*)|dateutil/")


def _checked_tz(name):
    """A time zone name of the installed time zone database, as pandas takes it; anything else (a "dateutil/"
    form naming a file, a path) is refused."""
    if not is_zone_name(name):
        raise ValueError("%r is no time zone name" % (name,))
    return name
