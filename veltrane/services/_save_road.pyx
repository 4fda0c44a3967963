"""Saving a service into a directory of its own and loading it back.

`SaveRoadMixin` is one of the concerns `CoresetServiceBase` (``_service_root``) is made of: what a service saves
of itself and how a loaded one is built. What a save is, is the package ``veltrane._saves``: ``files`` (the
description, model and arrays of a save, the forms of the description, and their checks on reading), ``trust``
(what a load imports by the names a save gives), ``commit`` (the commit of a save) and ``reading`` (the search for
the newest one, its files checked).

Saved service directory
    ``<dir_path>/<name>_<UTC %Y%m%d_%H%M%S>`` (or ``<dir_path>/<name>`` when overriding a local save) holding
    "service_params.json", "model.pickle" when a model was trained, the data manager's database file,
    "tree_arrays.npz" (the long arrays the description refers to: row ids, weights, labels) and the manifest that
    commits the save (``veltrane._saves.commit``: every file with its size and SHA-256, the save
    time and the saving class). A save becomes visible only when whole, and a failed or killed save never hides or
    damages an earlier one. A load takes the newest committed save of the exact name and checks every file it reads
    against the manifest (given the folder of a save itself, it says which folder and name to pass; a load without
    room for its copy of the saved data says so, and never calls the save damaged); it trusts the save no further
    than it must:

    - the model class named in the save is taken only from scikit-learn, XGBoost, LightGBM, CatBoost or veltrane
      (and must be an estimator class), unless the loading call passes the class itself;
    - a saved function (a sequence granularity) is imported only from a module the loading call allows, and only
      when it is a function defined at the top level of that module;
    - only the files the manifest lists are read (the database file the description names included);
    - the loaded service works in the caller's working directory (or the one the load names), never the saved one;
    - "service_params.json" larger than ``MAX_PARAMS_BYTES`` is refused unread (before it is downloaded), and one
      whose parsing would take more than ``MAX_PARSE_BYTES`` of memory unparsed; a save refuses to write such a
      description (nothing is committed), so no save it writes is refused by its own load.

    Unpickling "model.pickle" runs code, and the checksum only detects damage, not a forged save: load only saves
    you trust.
"""

import contextlib
import importlib
import importlib.util
import inspect
import os
import pathlib
import sys
from typing import TYPE_CHECKING

from veltrane._argcheck import typed
from veltrane._files import no_room_to_load, out_of_room
from veltrane._saves import commit as saves
from veltrane._saves.files import _DATA_READ_ERRORS, _SHAPE_ERRORS, SERVICE_PARAMS_FILE, _read_model, _why
from veltrane._saves.form import _shown
from veltrane._saves.service import open_service_save, read_description, save_service, saved_db_file
from veltrane._saves.trust import _class_path, _saved_model_cls
from veltrane.data.storage.store_router import StorageManager
from veltrane.data.utils import get_working_directory, resolve_manager_cls
from veltrane.services._cache_dirs import CACHE_LOCK_FILE, _release, _Resources
from veltrane.services._guard import reads_service

if TYPE_CHECKING:  # the annotations name the type variable of the service base
    from veltrane.services._service_root import CoresetServiceBaseT

__all__ = ["SaveRoadMixin"]


def _names_a_service_class(path):
    """Whether the class path ``path`` ("module:qualname") a save gives may name a service class: one of this
    library's services (its module imported to see), or of a module the program imported; a module that is not
    imported counts when its top package can be found (it is not imported)."""
    module, sep, qualname = path.partition(":")
    if not sep or not all(p.isidentifier() for p in module.split(".") + qualname.split(".")):
        return False
    if module.startswith("veltrane."):
        if not module.startswith("veltrane.services."):
            return False
        try:
            obj = importlib.import_module(module)
        except ImportError:
            return False
    elif module in sys.modules:
        obj = sys.modules[module]
    else:
        try:
            return importlib.util.find_spec(module.split(".")[0]) is not None
        except (ImportError, ValueError):
            return False
    for part in qualname.split("."):
        obj = vars(obj).get(part) if hasattr(obj, "__dict__") else None
    return isinstance(obj, type) and issubclass(obj, SaveRoadMixin)  # every service class has it


class SaveRoadMixin:
    """The save and load roads of the service base."""

    @reads_service
    def _save(self, dir_path=None, name: str = None, override=False, service_params=None, is_tree=False,
              arrays=None) -> str:
        """Save the service with the description ``service_params`` of its kind (`save_service`)."""
        return save_service(self, dir_path, name, override, service_params, is_tree, arrays)

    @classmethod
    @typed
    def _load(cls, dir_path, name: str = None, *, data_manager=None, working_directory=None, model_cls=None,
              function_modules=None) -> CoresetServiceBaseT:
        params, save = cls._read_save(dir_path, name, data_manager=data_manager,
                                      working_directory=working_directory, model_cls=model_cls,
                                      function_modules=function_modules)
        load_dir = save.save_dir
        class_params = params.pop("class_params")
        cache_dir = class_params.get("cache_dir")
        store_router = StorageManager()
        try:
            service = cls(**class_params)
        except BaseException as e:
            save.close()
            cls._discard_load(cache_dir, None if data_manager else class_params.get("data_manager"))
            if isinstance(e, (TypeError, ValueError)):  # the constructor's refusal of a saved setting
                raise cls._not_loadable(save, e) from e
            raise
        # The cache directory was made for this service: it is the service's to remove.
        res = service._owned()
        res.owns_cache = cache_dir is not None and pathlib.Path(cache_dir) == service._cache_dir
        if cache_dir is not None and not res.owns_cache:
            cls._discard_load(cache_dir, None)
        try:
            try:
                service.model = _read_model(save, params)
            finally:
                save.close()
            service.service_params = params
            try:
                service._post_load(pathlib.Path(load_dir) if store_router.is_local(load_dir) else load_dir)
            except (_DATA_READ_ERRORS + _SHAPE_ERRORS) if data_manager else () as e:
                # the saved database was not read: the rows the tree names are the given manager's to hold
                raise ValueError(f"The save {load_dir} cannot be loaded with the data manager given {_why(e)}: "
                                 f"its tree names rows that manager must hold; load without data_manager to use "
                                 f"the saved ones") from e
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

    @classmethod
    def _not_loadable(cls, save, e):
        """The error of a service class that cannot be built from the saved parameters."""
        if not save.service_class and isinstance(e, TypeError):  # a save from before the class was recorded
            return TypeError(f"The save {save.save_dir} cannot be loaded by {cls.__name__}; was it made by "
                             f"another service class? {_why(e)}")
        return saves.damaged_save(save.save_dir, SERVICE_PARAMS_FILE,
                                  f"does not hold the parameters of a {cls.__name__} {_why(e)}")

    @staticmethod
    def _discard_load(cache_dir, data_manager):
        res = _Resources()
        res.data_manager, res.cache_dir, res.owns_cache = data_manager, cache_dir, cache_dir is not None
        _release(res)

    def _post_load(self, load_dir):
        pass

    @classmethod
    @typed
    def _load_params(cls, dir_path, name: str = None, *, data_manager=None, working_directory=None, model_cls=None,
                     function_modules=None):
        params, save = cls._read_save(dir_path, name, data_manager=data_manager,
                                      working_directory=working_directory, model_cls=model_cls,
                                      function_modules=function_modules)
        save.close()
        return params, save.save_dir

    @classmethod
    def _read_save(cls, dir_path, name=None, *, data_manager=None, working_directory=None, model_cls=None,
                   function_modules=None):
        """(parameters, `CommittedSave`) of the newest committed save of ``name``; see `_load_params`."""
        store_router = StorageManager()
        dir_path, name = cls._save_place(dir_path, name)
        save = open_service_save(store_router, dir_path, name)
        try:
            params = cls._params_of_save(save, data_manager=data_manager, working_directory=working_directory,
                                         model_cls=model_cls, function_modules=function_modules)
        except BaseException:
            save.close()  # a refused load keeps no file of the save open, however long its error is kept
            raise
        return params, save

    @classmethod
    def _params_of_save(cls, save, *, data_manager, working_directory, model_cls, function_modules):
        """The parameters of the open save ``save`` (`_read_save`), ready for the service's constructor."""
        load_dir = save.save_dir
        if save.service_class and save.service_class not in {_class_path(c) for c in cls.__mro__}:
            if not _names_a_service_class(save.service_class):
                raise saves.damaged_save(load_dir, saves.MANIFEST_FILE, "names the service class %s, which is no "
                                         "service class" % _shown(save.service_class))
            raise TypeError(
                f"The save {load_dir} was made by {save.service_class.split(':')[-1]} ({save.service_class}); "
                f"load it with that class, not {cls.__name__}"
            )
        params = read_description(save, with_schema=not data_manager)
        dm_schema = params["data_manager_schema"]
        class_params = params["class_params"]
        # the loaded service works where the caller does, never where the save says
        working_directory = str(working_directory or get_working_directory())
        class_params["working_directory"] = working_directory
        keywords = inspect.signature(cls.__init__).parameters
        if "model_cls" in class_params or model_cls is not None:
            if "model_cls" in keywords:
                class_params["model_cls"] = _saved_model_cls(save, class_params.get("model_cls"), model_cls)
        cache_dir = cls._make_cache_dir(working_directory)
        try:
            if not data_manager:
                try:
                    dm_cls = resolve_manager_cls(params["data_manager_cls"]) or cls.data_manager_cls
                except ValueError as e:
                    raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE, "names no data manager of this "
                                                                            "version " + _why(e)) from e
                db_file = saved_db_file(save, dm_schema, function_modules, CACHE_LOCK_FILE)
                try:
                    schema = dm_cls.schema_cls(**dm_schema)
                except _SHAPE_ERRORS as e:
                    raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE,
                                             "holds no valid data manager schema " + _why(e)) from e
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
                    class_params["data_tuning_params"] = \
                        None if saved_tuning is None else cls._data_tuning_params_cls(**saved_tuning)
                sample_params_cls = cls._data_tuning_params_cls._sample_params_cls
                params["tree_params"] = [sample_params_cls(**item["sample_params"]) for item in params["tree_params"]]
            except _SHAPE_ERRORS as e:
                raise saves.damaged_save(load_dir, SERVICE_PARAMS_FILE, "holds invalid parameters " + _why(e)) from e
        except BaseException:
            cls._discard_load(cache_dir, locals().get("loaded_manager"))
            raise
        return params

    @classmethod
    @typed
    def _resolve_load_dir(cls, dir_path, name: str = None, store_router=StorageManager()):
        """The newest committed save of ``name`` (default: the class's save name) in ``dir_path``; the path that
        the bare name would have when there is none."""
        dir_path, name = cls._save_place(dir_path, name)
        found = saves.find_save(store_router, dir_path, name)[0]
        return found if found is not None else store_router.joinpath(dir_path, name)

    @classmethod
    def _save_place(cls, dir_path, name):
        if name is None:
            name = cls._get_save_name()
        saves.check_save_name(name)
        return (os.fspath(dir_path) if isinstance(dir_path, os.PathLike) else dir_path), name


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
