"""The files of a saved service beside the data manager's: the description, the model and the arrays of the
trees, what reading them back checks, and the forms the description took (`current_form`).
"""

import dataclasses
import hashlib
import io
import json
import pickle
import sqlite3
import struct
import zipfile
import zlib

import joblib
import numpy as np

from veltrane._saves import commit as saves
from veltrane._saves.form import _shown, damaged_save, json_parse_estimate, newer_format
from veltrane.core.tree._state import column_values, records_from_columns, value_column


def joblib_dumps(model):
    """Pickle ``model`` with joblib.

    Parameters
    ----------
    model : object
        The model.

    Returns
    -------
    bytes
        The pickle.
    """
    buffer = io.BytesIO()
    joblib.dump(model, buffer)
    return buffer.getvalue()


def jsonobj_to_bytes(obj, encoder_cls=None):
    """Give the JSON text of ``obj`` as UTF-8 bytes.

    Parameters
    ----------
    obj : object
        The value.
    encoder_cls : type, optional
        The JSON encoder of values plain JSON cannot hold.

    Returns
    -------
    bytes
        The text.
    """
    return json.dumps(obj, cls=encoder_cls).encode("utf-8")


SERVICE_PARAMS_FILE = "service_params.json"
MODEL_FILE = "model.pickle"
MODEL_CHECKSUM_KEY = "model_sha256"

# The key of "service_params.json" under which a tree service keeps its trees' records.
SAVED_TREES_KEY = "trees"

# The binary file of a save that holds the row ids, weights and labels of its trees (see `SavedArrays`).
SAVED_ARRAYS_FILE = "tree_arrays.npz"
_ARRAY_REF = "saved_array"


def _sha256(data):
    return hashlib.sha256(data).hexdigest()


# What reading a damaged data file raises (HDF5 errors are RuntimeErrors, SQLite's are DatabaseErrors, a pickle
# in an HDF5 file that could run code an UnpicklingError).
_DATA_READ_ERRORS = (OSError, EOFError, RuntimeError, sqlite3.DatabaseError, pickle.UnpicklingError)
# What interpreting a damaged description raises (wrong types or shapes where the save should hold others).
_SHAPE_ERRORS = (KeyError, TypeError, IndexError, AttributeError, RecursionError, ValueError)


def _why(e):
    first = str(e).strip().splitlines()[0] if str(e).strip() else ""
    return f"({type(e).__name__}: {first})"


def _read_model(save, params):
    """The saved model, unpickled after its checksum was verified; None when none was saved."""
    expected = params.get(MODEL_CHECKSUM_KEY)
    if not save.has(MODEL_FILE):
        if expected and save.manifest is not None:
            raise saves.damaged_save(
                save.save_dir,
                MODEL_FILE,
                f"is not listed in {saves.MANIFEST_FILE}, while {SERVICE_PARAMS_FILE} says a model was saved",
            )
        return None
    data = save.read_bytes(MODEL_FILE)
    if not expected:
        raise saves.damaged_save(
            save.save_dir,
            MODEL_FILE,
            f"has no checksum in {SERVICE_PARAMS_FILE}; refusing to unpickle a model of unknown origin",
        )
    if _sha256(data) != expected:
        raise saves.damaged_save(
            save.save_dir,
            MODEL_FILE,
            f"does not match the checksum recorded in {SERVICE_PARAMS_FILE}; refusing to unpickle it",
        )
    try:
        return joblib.load(io.BytesIO(data))
    except (pickle.UnpicklingError, EOFError) as e:
        raise saves.damaged_save(save.save_dir, MODEL_FILE, "cannot be unpickled " + _why(e)) from e


_NARROW_INTS = (np.dtype(np.int8), np.dtype(np.int16), np.dtype(np.int32))


def _narrowest(a):
    """The narrowest signed integer dtype that holds every value of the integer array ``a`` (its own if none)."""
    if a.dtype.kind not in "iu" or not a.shape[0]:
        return a.dtype
    low, high = int(a.min()), int(a.max())
    for dt in _NARROW_INTS:
        if dt.itemsize < a.dtype.itemsize and np.iinfo(dt).min <= low and high <= np.iinfo(dt).max:
            return dt
    return a.dtype


class SavedArrays:
    """Numeric arrays of a save's description kept in one binary file instead of as JSON lists.

    Called with an array, it keeps a one-dimensional array of numbers or flags and returns the reference that stands
    for it in the description, ``{"saved_array": [name, start, stop]}``; any other array is returned as it is. The
    file (`to_bytes`) is NumPy's .npz of uncompressed .npy entries, one per name: the name is the arrays' dtype, or
    "<dtype>.<stored dtype>" for integers stored in a narrower type that holds each of them (labels in one byte, row
    ids in four); the reference takes ``[start, stop)`` of that entry. `restored_arrays` reads them back into the
    description, each in its own dtype.
    """

    def __init__(self):
        self._parts = {}
        self._sizes = {}

    def __call__(self, a):
        a = np.asarray(a)
        if a.ndim != 1 or a.dtype.kind not in "biuf" or not a.dtype.isnative:
            return a
        narrow = _narrowest(a)
        key = a.dtype.name if narrow == a.dtype else a.dtype.name + "." + narrow.name
        start = self._sizes.get(key, 0)
        self._parts.setdefault(key, []).append(a.astype(narrow, copy=False))
        self._sizes[key] = start + a.shape[0]
        return {_ARRAY_REF: [key, start, self._sizes[key]]}

    def to_bytes(self):
        """The .npz file of the arrays kept, or None when none was."""
        if not self._parts:
            return None
        out = io.BytesIO()
        np.savez(out, **{key: np.concatenate(parts) for key, parts in self._parts.items()})
        return out.getvalue()


class JSONEncoderExtra(json.JSONEncoder):
    """JSON encoder that also writes numpy scalars and arrays, sets, tuples and parameter records as plain values."""

    def default(self, o):
        if isinstance(o, np.integer):
            return int(o)
        if isinstance(o, np.floating):
            return float(o)
        if isinstance(o, np.bool_):
            return bool(o)
        if isinstance(o, np.ndarray):
            return o.tolist()
        if isinstance(o, (set, frozenset)):
            return sorted(o, key=repr)
        if dataclasses.is_dataclass(o) and not isinstance(o, type):  # parameter records
            for form in ("to_json", "to_dict"):
                if callable(getattr(o, form, None)):
                    return getattr(o, form)()
            return dataclasses.asdict(o)
        return super().default(o)


def checked_description(data):
    """``data``, the JSON text of a save's description, when a load reads it; else ValueError, before the save is
    committed: no save is written that its own load refuses as damaged."""
    if len(data) > saves.MAX_PARAMS_BYTES or json_parse_estimate(data) > saves.MAX_PARSE_BYTES:
        raise ValueError(
            f"The service cannot be saved: its description ({SERVICE_PARAMS_FILE}, {len(data)} bytes) "
            f"is larger than a load reads ({saves.MAX_PARAMS_BYTES} bytes, or "
            f"{saves.MAX_PARSE_BYTES / 2**20:g} MB to parse); nothing was saved"
        )
    return data


def _entry_types(name):
    """(dtype of the arrays, dtype they are stored in) of an entry name of `SavedArrays`; ValueError for others."""
    result, _, stored = name.partition(".")
    try:
        types = np.dtype(result), np.dtype(stored or result)
    except TypeError:
        raise ValueError(f"entry {name!r} names no dtype") from None
    if (
        any(t.kind not in "biuf" for t in types)
        or (types[0] != types[1] and types[1] not in _NARROW_INTS)
        or (types[0] != types[1] and types[0].kind not in "iu")
    ):
        raise ValueError(f"entry {name!r} names no dtype of saved arrays")
    return types


def _read_npz(data):
    """{name: array} of an .npz file written by `SavedArrays` (the bytes ``data``): uncompressed one-dimensional
    arrays of numbers or flags only, each a read-only view of ``data`` in the dtype it is stored in (`restored_arrays`
    copies out what it takes, in the dtype the name gives). Each array's size is checked against its entry before it
    is viewed, and each entry against its checksum (a forged header cannot make the load allocate or read what the
    file does not hold); anything else raises ``ValueError``."""
    out = {}
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        for info in z.infolist():
            name = info.filename[:-4] if info.filename.endswith(".npy") else ""
            if not name or info.compress_type != zipfile.ZIP_STORED or info.file_size > len(data):
                raise ValueError(f"entry {info.filename!r} is no stored .npy array")
            _, stored = _entry_types(name)
            with z.open(info) as f:
                version = np.lib.format.read_magic(f)
                read_header = (
                    np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
                )
                shape, _, dtype = read_header(f)
                header = f.tell()
            if len(shape) != 1 or dtype != stored or shape[0] < 0:
                raise ValueError(f"entry {info.filename!r} holds no one-dimensional array of {stored}")
            # the entry holds its header and the array's bytes, nothing less (a view would read past it) or more
            entry = _entry_start(data, info)
            if header + shape[0] * dtype.itemsize != info.file_size or entry + info.file_size > len(data):
                raise ValueError(
                    f"entry {info.filename!r} holds {info.file_size - header} bytes of data, not the "
                    f"{shape[0] * dtype.itemsize} of its shape"
                )
            if zlib.crc32(memoryview(data)[entry : entry + info.file_size]) != info.CRC:
                raise ValueError(f"entry {info.filename!r} does not match its checksum")
            out[name] = np.frombuffer(data, dtype=dtype, count=shape[0], offset=entry + header)
    return out


def _entry_start(data, info):
    """Where the bytes of the zip entry ``info`` start in the file ``data``: past its local header (whose name and
    extra field may differ in length from those of the central directory)."""
    at = info.header_offset
    if at + 30 > len(data) or data[at : at + 4] != b"PK\x03\x04":
        raise ValueError(f"entry {info.filename!r} has no local header")
    name_length, extra_length = struct.unpack("<HH", data[at + 26 : at + 30])
    return at + 30 + name_length + extra_length


def restored_arrays(save, params):
    """``params`` (a save's parsed description) with every `SavedArrays` reference replaced by its array, read from
    the save's ``SAVED_ARRAYS_FILE``. A description without references (a save that wrote its arrays as JSON lists)
    comes back as it is; a reference the file does not hold makes the save damaged."""
    stored = None
    if save.has(SAVED_ARRAYS_FILE):
        data = save.read_bytes(SAVED_ARRAYS_FILE)  # a damaged file is named by the check itself
        try:
            stored = _read_npz(data)
        except (ValueError, OSError, EOFError, zipfile.BadZipFile) as e:
            raise saves.damaged_save(save.save_dir, SAVED_ARRAYS_FILE, "cannot be read " + _why(e)) from e

    def take(ref):
        ok = (
            isinstance(ref, list)
            and len(ref) == 3
            and isinstance(ref[0], str)
            and all(isinstance(b, int) and not isinstance(b, bool) for b in ref[1:])
        )
        part = stored.get(ref[0]) if ok and stored is not None else None
        if part is None or not 0 <= ref[1] <= ref[2] <= part.shape[0]:
            raise saves.damaged_save(
                save.save_dir,
                SERVICE_PARAMS_FILE,
                f"names saved arrays that {SAVED_ARRAYS_FILE} does not hold ({_shown(ref)})",
            )
        return part[ref[1] : ref[2]].astype(_entry_types(ref[0])[0])  # a copy of its own, writable

    def walk(value):
        if isinstance(value, dict):
            if len(value) == 1 and _ARRAY_REF in value:
                return take(value[_ARRAY_REF])
            for k, v in value.items():
                if isinstance(v, (dict, list)):
                    value[k] = walk(v)
        elif isinstance(value, list) and value and isinstance(value[0], (dict, list)):
            for i, v in enumerate(value):
                value[i] = walk(v)
        return value

    return walk(params)


# The tallest tree a save may describe: a tree of 2 children a node would need more leaves than any machine holds
# rows to be taller. Heights and positions drive loops and powers (a position times the leaf factor to the height
# orders the heads): a record out of these ranges is refused before it is used.
MAX_TREE_HEIGHT = 64
MAX_POSITION = 2**62


def _whole(value, low, high):
    return type(value) is int and low <= value <= high


def _tree_state_problem(state):
    """What puts the saved record of one tree (its `to_dict` form) out of range, or None."""
    if not isinstance(state, dict):
        return "a tree is no JSON object"
    nodes, levels = state.get("nodes", []), state.get("levels", [])
    if not isinstance(nodes, list) or not isinstance(levels, list) or len(levels) > MAX_TREE_HEIGHT + 1:
        return f"the nodes or levels of a tree (at most {MAX_TREE_HEIGHT + 1} levels)"
    for node in nodes:
        if (
            not isinstance(node, dict)
            or not _whole(node.get("height"), -1, MAX_TREE_HEIGHT)
            or not _whole(node.get("index"), -1, MAX_POSITION)
        ):
            return "a node's height or position %s" % _shown(
                [node.get("height"), node.get("index")] if isinstance(node, dict) else node
            )
    for level in levels:
        if not isinstance(level, dict) or not all(
            isinstance(k, str) and k.isdigit() and len(k) < 20 and int(k) <= MAX_POSITION for k in level
        ):
            return "a level's positions %s" % _shown(level)
    if state.get("chunk_index") is not None and not _whole(state.get("chunk_index"), 0, MAX_POSITION):
        return "the chunk index %s" % _shown(state.get("chunk_index"))
    return None


def _description_problem(params, with_schema):
    """What makes a parsed "service_params.json" unusable, or None."""
    if not isinstance(params, dict):
        return "holds no JSON object"
    for key, kinds in (
        ("class_params", dict),
        ("data_manager_schema", dict),
        ("data_manager_cls", (str, type(None))),
        ("tree_params", list),
    ):
        if not isinstance(params.get(key, 0), kinds):
            return f"has no valid {key!r}"
    class_params = params["class_params"]
    if not isinstance(class_params.get("data_tuning_params"), (dict, type(None))):
        return "has no valid 'data_tuning_params'"
    if not all(
        isinstance(item, dict) and isinstance(item.get("sample_params"), dict) for item in params["tree_params"]
    ):
        return "has no valid 'tree_params'"
    seed = params.get("random_state")
    if seed is not None and (type(seed) is not int or seed < 0):
        return "holds the random_state %s, where a seed is a whole number of at least 0" % _shown(seed)
    trees = params.get(SAVED_TREES_KEY, [])
    if not isinstance(trees, list):
        return f"has no valid {SAVED_TREES_KEY!r}"
    for state in trees:
        problem = _tree_state_problem(state)
        if problem is not None:
            return f"holds a tree record out of range: {problem}"
    if with_schema:
        schema = params["data_manager_schema"]
        data_params = schema.get("data_params")
        if not isinstance(data_params, dict) or not isinstance(data_params.get("seq_column"), (dict, type(None))):
            return "has no valid 'data_params'"
        if not isinstance(schema.get("data_params_internal", {}), dict) or not isinstance(
            schema.get("db_file"), (str, type(None))
        ):
            return "has no valid data manager schema"
    return None


# The key of a saved data manager schema under which its map of nodes to row ids is kept as columns.
_NODE_INDEX_COLUMNS = "node_index_columns"


def _node_index_apart(schema, arrays):
    """The data manager's map of nodes to row ids in its saved ``schema`` (a mapping, changed in place) kept by
    ``arrays`` (a `SavedArrays`) as two columns, the nodes and their ids: the map names every row of every leaf, and
    a stream's leaves outgrow any bound on a description (a reference a node would too)."""
    index = schema.get("node_index") if isinstance(schema, dict) else None
    if isinstance(index, dict) and index:
        schema["node_index"] = None
        schema[_NODE_INDEX_COLUMNS] = value_column([{n: np.asarray(ids) for n, ids in index.items()}], arrays)


def _records_from_columns(load_dir, params):
    """What the save ``load_dir`` keeps as columns (their arrays read back) turned back into the values of
    ``params``: the node records of each tree, checked as records kept in the description are, and the data
    manager's map of nodes to row ids; a damaged save otherwise."""
    schema = params["data_manager_schema"]
    try:
        if _NODE_INDEX_COLUMNS in schema:
            (index,) = column_values(schema.pop(_NODE_INDEX_COLUMNS), 1)
            if not isinstance(index, dict) or not all(isinstance(ids, (np.ndarray, list)) for ids in index.values()):
                raise ValueError("the map of nodes is no mapping of nodes to their row ids")
            schema["node_index"] = index
    except _SHAPE_ERRORS as e:
        raise saves.damaged_save(
            load_dir, SERVICE_PARAMS_FILE, f"names a map of nodes that {SAVED_ARRAYS_FILE} does not hold " + _why(e)
        ) from e
    for state in params.get(SAVED_TREES_KEY) or []:
        try:
            records_from_columns(state, MAX_TREE_HEIGHT + 1)
        except _SHAPE_ERRORS as e:
            raise saves.damaged_save(
                load_dir, SERVICE_PARAMS_FILE, f"names node records that {SAVED_ARRAYS_FILE} does not hold " + _why(e)
            ) from e
        problem = _tree_state_problem(state)
        if problem:
            raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE, "holds a tree record out of range: " + problem)


# The form of a save's "service_params.json": the format version a save writes, and the one road by which the
# parameters of an older save are read into the current form, so that a load reads the current form only.
#
# Forms, by the version kept under ``FORMAT_VERSION_KEY`` (absent: 1):
#
# 1. the first form: a tree record may lack "chunk_size"; it was then built with the rows per leaf the service chose
#    when it was given none, ``FORM_1_LEAF_ROWS`` or the service's ``n_instances`` when smaller;
# 2. every tree record names its "chunk_size" (or leaves it to the rows per leaf the service was given);
# 3. the data manager's stored feature columns name their "kind" (what each column is: text, number, ...), which a
#    version that reads form 2 at most cannot read. A save of an older form names none: its columns are read as
#    they were then (text whose values are numbers' text becomes numbers for the model);
# 4. a tree record keeps its nodes and levels ("node_columns"), and the data manager's schema its map of nodes to
#    row ids ("node_index_columns"), as columns in the save's file of arrays, which a version that reads form 3 at
#    most cannot read. A save of an older form keeps a JSON object a node ("nodes") and an entry a node in the map,
#    which a load reads as they are.
#
# A save of a newer form than this version knows is refused, naming both versions: what it holds cannot be told.
# The one other mark of an older save is in its data file, which a data manager reads itself (an HDF5 data file of
# the first form may hold the manager's working file).
FORMAT_VERSION_KEY = "format_version"
FORMAT_VERSION = 4
# The version of a save that names none.
_UNNAMED_VERSION = 1
# Rows per leaf of the first form where the service was given none.
FORM_1_LEAF_ROWS = 100_000


def format_version(params, save_dir):
    """The format version of the parsed "service_params.json" ``params`` of the save ``save_dir`` (1 when it names
    none); a save of a newer format than ``FORMAT_VERSION`` is refused with ``ValueError`` naming both versions, and
    one naming no valid version as damaged."""
    version = params.get(FORMAT_VERSION_KEY, _UNNAMED_VERSION)
    if type(version) is not int or version < _UNNAMED_VERSION:
        raise damaged_save(
            save_dir, SERVICE_PARAMS_FILE, "names no valid %r: %s" % (FORMAT_VERSION_KEY, _shown(version))
        )
    if version > FORMAT_VERSION:
        raise newer_format(save_dir, version, FORMAT_VERSION)
    return version


def current_form(params, save_dir):
    """``params``, the parsed "service_params.json" of the save ``save_dir``, in the current form (changed in place
    and returned; anything but a JSON object is returned as it is, for the load to refuse). See `format_version`
    for the saves refused."""
    if not isinstance(params, dict):
        return params
    if format_version(params, save_dir) < 2:
        _form_1_to_2(params)
    params[FORMAT_VERSION_KEY] = FORMAT_VERSION
    return params


def _form_1_to_2(params):
    """Name the rows per leaf of every tree record saved without them where the service chose them."""
    class_params = params.get("class_params")
    class_params = class_params if isinstance(class_params, dict) else {}
    if class_params.get("chunk_size") is not None:
        return  # the trees take the rows per leaf the service is given
    n_instances = class_params.get("n_instances")
    rows = min(FORM_1_LEAF_ROWS, n_instances) if n_instances else FORM_1_LEAF_ROWS
    trees = params.get(SAVED_TREES_KEY)
    for state in trees if isinstance(trees, list) else []:
        if isinstance(state, dict) and "chunk_size" not in state:
            state["chunk_size"] = rows
