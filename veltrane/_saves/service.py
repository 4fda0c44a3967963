"""A service's save, whichever service makes it: the service gives what describes it (its parameters, its data
manager and model, the description of its kind and the arrays that description refers to), and `save_service` writes
and commits the save; `read_description` reads a save's description back, checked, with its arrays restored.

A load, built of these steps, is ``load``.
"""

import os
import tempfile

from veltrane._argcheck import typed
from veltrane._files import no_room_to_load, out_of_room
from veltrane._saves import commit as saves
from veltrane._saves.files import (
    FORMAT_VERSION,
    FORMAT_VERSION_KEY,
    MODEL_CHECKSUM_KEY,
    MODEL_FILE,
    SAVED_ARRAYS_FILE,
    SERVICE_PARAMS_FILE,
    JSONEncoderExtra,
    SavedArrays,
    _description_problem,
    _node_index_apart,
    _records_from_columns,
    _sha256,
    checked_description,
    current_form,
    joblib_dumps,
    jsonobj_to_bytes,
    restored_arrays,
)
from veltrane._saves.form import _shown, plain_file_name_problem
from veltrane._saves.reading import no_save_error
from veltrane._saves.trust import _class_path, _saved_function
from veltrane.configuration import VeltraneConfiguration

__all__ = ["save_service", "save_tree_service", "open_service_save", "read_description", "saved_db_file"]

TREE_NOT_BUILT = "The coreset tree is empty: build the service first (build, build_from_df, ...)"


@typed
def save_service(
    service, dir_path=None, name: str = None, override=False, service_params=None, is_tree=False, arrays=None
) -> str:
    """Save ``service`` into a new directory of ``dir_path`` (default: the service's working directory, else the
    configured "dir_path") named ``name`` (default: the service class's save name); the directory's path.
    ``service_params`` is the description of the service's kind, ``arrays`` (a `SavedArrays`) the arrays it refers
    to; ``is_tree`` tells that the coreset parameters are one record per tree."""
    if name is None:
        name = saves.default_save_name(type(service))
    saves.check_save_name(name)
    target = dir_path or service.working_directory or VeltraneConfiguration().get_param_str("dir_path")
    if not target:
        raise ValueError("Cannot resolve `dir_path`. Neither `dir_path` nor `working_directory` are defined")
    target = os.fspath(target) if isinstance(target, os.PathLike) else str(target)
    router = service.store_router
    if router.exists(target) and not router.is_dir(target):
        raise NotADirectoryError("`dir_path` is not a directory (" + target + ")")
    router.mkdir(target, parents=True, exist_ok=True)
    return saves.commit_save(
        router,
        target,
        name,
        bool(override),
        lambda folder: _write_save(service, folder, service_params, is_tree, arrays),
        _class_path(type(service)),
    )


def save_tree_service(service, dir_path, name, override, describe) -> str:
    """Save the tree service ``service`` as `save_service` does; ``describe(arrays)`` gives the description of its
    trees once they are ready to be read (their long arrays put into the `SavedArrays` ``arrays``). A service never
    built is refused before anything is written; a built one whose rows were all removed is saved as it is."""
    trees = service.trees
    if not trees or all(t.is_empty and not t.emptied for t in trees):
        raise ValueError(TREE_NOT_BUILT)
    service.data_manager.settle_deferred()  # a partial build whose rows failed to be written is reported first
    for tree in trees:  # rows a partial build left in a tree's buffer are stored and scored before they are saved
        tree.make_buffer_node()
    arrays = SavedArrays()  # the trees' row ids, weights and labels go to a binary file, not into the JSON
    service_params = describe(arrays)
    return save_service(service, dir_path, name, override, service_params, True, arrays)


def _write_save(service, folder, service_params, is_tree, arrays=None):
    """Write the save's files into the local folder ``folder``: the data manager's copy, then the arrays that
    ``service_params`` refers to (``arrays``, a `SavedArrays`), then "service_params.json", then "model.pickle"."""
    coreset_params = service.params.get("coreset_params")
    if not coreset_params:
        coreset_params = None
    elif is_tree:
        coreset_params = {k: v.to_json() for k, v in coreset_params.items()}
    else:
        coreset_params = coreset_params.to_json()
    class_params = dict(service.params)
    class_params["coreset_params"] = coreset_params

    description = service.service_params if service.service_params else {}
    saves.save_step("write data")
    schema = service.data_manager.save(folder)
    if isinstance(schema, dict) and isinstance(schema.get("db_file"), str):
        schema["db_file"] = os.path.basename(schema["db_file"])  # the copy lies inside the save directory
    arrays = arrays if arrays is not None else SavedArrays()
    _node_index_apart(schema, arrays)
    description.update(
        {saves.SAVE_MARK_KEY: saves.MANIFEST_FILE, FORMAT_VERSION_KEY: FORMAT_VERSION},
        data_manager_schema=schema,
        data_manager_cls=type(service.data_manager).__name__,
        class_params=class_params,
        **(service_params or {}),
    )
    model_bytes = joblib_dumps(service.model) if service.model else None
    if model_bytes is not None:
        description[MODEL_CHECKSUM_KEY] = _sha256(model_bytes)
    else:
        description.pop(MODEL_CHECKSUM_KEY, None)
    files = [(SERVICE_PARAMS_FILE, checked_description(jsonobj_to_bytes(description, JSONEncoderExtra)))]
    array_bytes = arrays.to_bytes()
    if array_bytes is not None:
        files.insert(0, (SAVED_ARRAYS_FILE, array_bytes))
    if model_bytes is not None:
        files.append((MODEL_FILE, model_bytes))
    for fname, data in files:
        saves.save_step("write " + fname)
        service.store_router.dump_bytes(data, os.path.join(folder, fname))


def open_service_save(router, dir_path, name):
    """The `CommittedSave` of the newest committed save of ``name`` in ``dir_path`` on the storage of ``router``;
    the error that there is none, or that the temporary folder has no room for a cloud save's download."""
    try:
        save = saves.open_save(router, dir_path, name)
    except OSError as e:  # a cloud save is downloaded whole into the temporary folder first
        if out_of_room(e, tempfile.gettempdir()):
            raise no_room_to_load(tempfile.gettempdir(), None, dir_path) from e
        raise
    if save is None:
        raise no_save_error(router, dir_path, name)
    return save


def read_description(save, with_schema):
    """The description of the open save ``save`` (a `CommittedSave`) in its current form, checked, with the arrays it
    refers to restored; ``with_schema``: whether its data manager schema is read (no data manager is given)."""
    load_dir = save.save_dir
    data = save.read_bytes(SERVICE_PARAMS_FILE, limit=saves.MAX_PARAMS_BYTES)
    params = current_form(saves.load_json(load_dir, SERVICE_PARAMS_FILE, data), load_dir)
    problem = _description_problem(params, with_schema=with_schema)
    if problem:
        raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE, problem)
    params = restored_arrays(save, params)
    _records_from_columns(load_dir, params)
    return params


def saved_db_file(save, dm_schema, function_modules, lock_name):
    """The database file that the data manager schema ``dm_schema`` of the open save ``save`` names, checked: a plain
    file name listed in the save's manifest, not ending as a working directory's lock ``lock_name``; a saved sequence
    granularity of the schema is restored in it (imported only from ``function_modules``)."""
    load_dir, manifest = save.save_dir, save.manifest
    db_file = dm_schema.get("db_file")
    if db_file is None:  # every data manager a save names keeps its rows in a file
        raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE, "names no database file (db_file is null)")
    problem = plain_file_name_problem(db_file)
    if problem is None and db_file.endswith(lock_name):
        problem = "%s, the name of a lock of the working directory" % _shown(db_file)
    if problem is not None:
        raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE, "names the database file " + problem)
    if manifest is not None and db_file not in manifest["files"]:
        raise saves.damaged_save(load_dir, db_file, "is not part of the save; it is not opened")
    seq_column = dm_schema["data_params"]["seq_column"]
    if seq_column is not None and isinstance(seq_column.get("granularity"), dict):
        func = _saved_function(save, seq_column["granularity"], function_modules)
        seq_column["granularity"] = func
        dm_schema.setdefault("data_params_internal", {})["seq_granularity_"] = func
    return db_file
