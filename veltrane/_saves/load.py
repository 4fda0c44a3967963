"""A saved service loaded back: the newest committed save of a name opened, its description read and checked, its
data manager and service built, the service's state restored (`load_service`).

What the load needs of the layers above the saves (the storage router, the caller's working directory, the data
manager classes, the name of a working directory's lock, what names a service class, and the making of the service:
its cache folder, the service built from its saved parameters) the service class gives once, as a `LoadRoad`; the
data manager is built by its own class (``schema_cls``, ``load``), and the built service restores its trees and
state from its description (``_post_load``).
"""

import contextlib
import dataclasses
import inspect
import os
import pathlib
from typing import Any, Callable

from veltrane._files import no_room_to_load, out_of_room
from veltrane._saves import commit as saves
from veltrane._saves.files import _DATA_READ_ERRORS, _SHAPE_ERRORS, SERVICE_PARAMS_FILE, _read_model, _why
from veltrane._saves.form import _shown
from veltrane._saves.service import open_service_save, read_description, saved_db_file
from veltrane._saves.trust import _class_path, _saved_model_cls

__all__ = ["LoadRoad", "load_service", "read_save", "save_place"]


@dataclasses.dataclass(frozen=True)
class LoadRoad:
    """What a load takes of the layers above the saves."""

    router: Any  # the storage router a save is read through
    working_directory: Callable[[], str]  # the caller's working directory (where a loaded service works by default)
    manager_cls: Callable[[str], Any]  # the data manager class a save names (None: the service's default one)
    lock_name: str  # the name a working directory's lock file ends with (no saved file may take it)
    names_a_service_class: Callable[[str], bool]  # whether a class path ("module:qualname") may name a service class
    discard: Callable[[Any, Any], None]  # discard(cache_dir, data_manager): what a refused load made, let go
    cache_dir: Callable[[str], Any]  # cache_dir(working_directory): a new cache folder of the service class there
    service: Callable[[dict], Any]  # service(class_params): the service built, owning the cache folder made for it


def load_service(
    cls, dir_path, name=None, *, road, data_manager=None, working_directory=None, model_cls=None, function_modules=None
):
    """The service of class ``cls`` loaded from the newest committed save of ``name`` in ``dir_path``."""
    params, save = read_save(
        cls,
        dir_path,
        name,
        road=road,
        data_manager=data_manager,
        working_directory=working_directory,
        model_cls=model_cls,
        function_modules=function_modules,
    )
    load_dir = save.save_dir
    class_params = params.pop("class_params")
    try:
        service = road.service(class_params)
    except BaseException as e:
        save.close()
        road.discard(class_params.get("cache_dir"), None if data_manager else class_params.get("data_manager"))
        if isinstance(e, (TypeError, ValueError)):  # the constructor's refusal of a saved setting
            raise _not_loadable(cls, save, e) from e
        raise
    try:
        try:
            service.model = _read_model(save, params)
        finally:
            save.close()
        service.service_params = params
        # with a data manager given, the saved database was not read: what its tree names is that manager's
        given_manager_errors = (_DATA_READ_ERRORS + _SHAPE_ERRORS) if data_manager else ()
        try:
            service._post_load(pathlib.Path(load_dir) if road.router.is_local(load_dir) else load_dir)
        except given_manager_errors as e:
            raise ValueError(
                f"The save {load_dir} cannot be loaded with the data manager given {_why(e)}: "
                f"its tree names rows that manager must hold; load without data_manager to use "
                f"the saved ones"
            ) from e
        except _DATA_READ_ERRORS as e:
            if out_of_room(e, service._cache_dir):
                raise no_room_to_load(os.path.dirname(service._cache_dir), None, load_dir) from e
            if isinstance(e, RecursionError):
                raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE, "cannot be used " + _why(e)) from e
            raise saves.damaged_save(load_dir, "the data", "cannot be read " + _why(e)) from e
        except _SHAPE_ERRORS as e:
            raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE, "cannot be used " + _why(e)) from e
    except BaseException:
        service._cleanup()
        raise
    return service


def _not_loadable(cls, save, e):
    """The error of a service class that cannot be built from the saved parameters."""
    if not save.service_class and isinstance(e, TypeError):  # a save from before the class was recorded
        return TypeError(
            f"The save {save.save_dir} cannot be loaded by {cls.__name__}; was it made by "
            f"another service class? {_why(e)}"
        )
    return saves.damaged_save(
        save.save_dir, SERVICE_PARAMS_FILE, f"does not hold the parameters of a {cls.__name__} {_why(e)}"
    )


def read_save(
    cls, dir_path, name=None, *, road, data_manager=None, working_directory=None, model_cls=None, function_modules=None
):
    """(parameters, `CommittedSave`) of the newest committed save of ``name`` (default: the save name of ``cls``)
    in ``dir_path``: the parameters ready for the constructor of ``cls``, its data manager loaded unless
    ``data_manager`` is given."""
    dir_path, name = save_place(cls, dir_path, name)
    save = open_service_save(road.router, dir_path, name)
    try:
        params = _params_of_save(
            cls,
            save,
            road=road,
            data_manager=data_manager,
            working_directory=working_directory,
            model_cls=model_cls,
            function_modules=function_modules,
        )
    except BaseException:
        save.close()  # a refused load keeps no file of the save open, however long its error is kept
        raise
    return params, save


def _params_of_save(cls, save, *, road, data_manager, working_directory, model_cls, function_modules):
    """The parameters of the open save ``save`` (`read_save`), ready for the constructor of ``cls``."""
    load_dir = save.save_dir
    if save.service_class and save.service_class not in {_class_path(c) for c in cls.__mro__}:
        if not road.names_a_service_class(save.service_class):
            raise saves.damaged_save(
                load_dir,
                saves.MANIFEST_FILE,
                "names the service class %s, which is no service class" % _shown(save.service_class),
            )
        raise TypeError(
            f"The save {load_dir} was made by {save.service_class.split(':')[-1]} ({save.service_class}); "
            f"load it with that class, not {cls.__name__}"
        )
    params = read_description(save, with_schema=not data_manager)
    dm_schema = params["data_manager_schema"]
    class_params = params["class_params"]
    # the loaded service works where the caller does, never where the save says
    working_directory = str(working_directory or road.working_directory())
    class_params["working_directory"] = working_directory
    keywords = inspect.signature(cls.__init__).parameters
    if "model_cls" in class_params or model_cls is not None:
        if "model_cls" in keywords:
            class_params["model_cls"] = _saved_model_cls(save, class_params.get("model_cls"), model_cls)
    cache_dir = road.cache_dir(working_directory)
    try:
        if not data_manager:
            try:
                dm_cls = road.manager_cls(params["data_manager_cls"]) or cls.data_manager_cls
            except ValueError as e:
                raise saves.damaged_save(
                    load_dir, SERVICE_PARAMS_FILE, "names no data manager of this version " + _why(e)
                ) from e
            db_file = saved_db_file(save, dm_schema, function_modules, road.lock_name)
            try:
                schema = dm_cls.schema_cls(**dm_schema)
            except _SHAPE_ERRORS as e:
                raise saves.damaged_save(
                    load_dir, SERVICE_PARAMS_FILE, "holds no valid data manager schema " + _why(e)
                ) from e
            # the checked copy of the data file goes straight into the manager's working directory, where it
            # takes the file over in place: a saved database is copied once, never through a folder between;
            # the manager reads no other file (none is copied beside its database for its engine to take up)
            try:
                folder = save.local_folder(cache_dir, [db_file])
                data_manager = dm_cls.load(schema, working_directory=cache_dir, load_dir=folder)
            except (ValueError,) + _DATA_READ_ERRORS as e:
                # a disk without room for the copy is no damage of the save, whatever the engine calls it
                if out_of_room(e, cache_dir):
                    with contextlib.suppress(OSError):  # the room the copy took is free again to be told
                        os.remove(os.path.join(cache_dir, db_file))
                    raise no_room_to_load(os.path.dirname(cache_dir), save.size_of(db_file), load_dir) from e
                if isinstance(e, ValueError):
                    raise
                raise saves.damaged_save(load_dir, db_file, "cannot be read " + _why(e)) from e
            loaded_manager = data_manager
        else:
            loaded_manager = None
        try:
            saved_tuning = class_params.pop("data_tuning_params")
            class_params.update(data_manager=data_manager, cache_dir=cache_dir)
            if "data_tuning_params" in keywords:  # the plain services take none
                # a service built without tuning parameters saved null: it loads the same way
                class_params["data_tuning_params"] = (
                    None if saved_tuning is None else cls._data_tuning_params_cls(**saved_tuning)
                )
            sample_params_cls = cls._data_tuning_params_cls._sample_params_cls
            params["tree_params"] = [sample_params_cls(**item["sample_params"]) for item in params["tree_params"]]
        except _SHAPE_ERRORS as e:
            raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE, "holds invalid parameters " + _why(e)) from e
    except BaseException:
        road.discard(cache_dir, locals().get("loaded_manager"))
        raise
    return params


def save_place(cls, dir_path, name):
    """(``dir_path`` as a path, ``name`` checked) of a save of a service of class ``cls`` (``name`` None: the
    class's save name)."""
    if name is None:
        name = saves.default_save_name(cls)
    saves.check_save_name(name)
    return (os.fspath(dir_path) if isinstance(dir_path, os.PathLike) else dir_path), name
