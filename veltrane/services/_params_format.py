"""The form of a save's "service_params.json": the format version a save writes, and the one road by which the
parameters of an older save are read into the current form, so that a load reads the current form only.

Forms, by the version kept under ``FORMAT_VERSION_KEY`` (absent: 1):

1. the first form: a tree record may lack "chunk_size"; it was then built with the rows per leaf the service chose
   when it was given none, ``FORM_1_LEAF_ROWS`` or the service's ``n_instances`` when smaller;
2. every tree record names its "chunk_size" (or leaves it to the rows per leaf the service was given);
3. the data manager's stored feature columns name their "kind" (what each column is: text, number, ...), which a
   version that reads form 2 at most cannot read. A save of an older form names none: its columns are read as
   they were then (text whose values are numbers' text becomes numbers for the model);
4. a tree record keeps its nodes and levels ("node_columns"), and the data manager's schema its map of nodes to
   row ids ("node_index_columns"), as columns in the save's file of arrays, which a version that reads form 3 at
   most cannot read. A save of an older form keeps a JSON object a node ("nodes") and an entry a node in the map,
   which a load reads as they are.

A save of a newer form than this version knows is refused, naming both versions: what it holds cannot be told.
The one other mark of an older save is in its data file, which a data manager reads itself (an HDF5 data file of
the first form may hold the manager's working file).
"""

from veltrane.data.storage._save_format import _shown, damaged_save, newer_format
from veltrane.services._save_files import SAVED_TREES_KEY, SERVICE_PARAMS_FILE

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
        raise damaged_save(save_dir, SERVICE_PARAMS_FILE, "names no valid %r: %s" % (FORMAT_VERSION_KEY, _shown(version)))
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
