"""Saving a service into a directory of its own and loading it back.

`SaveRoadMixin` is one of the concerns `CoresetServiceBase` (``_service_root``) is made of: what a load of a service
class takes of the data layer and the services (the storage router, the working directory, the data manager classes,
the cache directories). What a save is, and the steps of a save and a load, are the package ``veltrane._saves``:
``service`` (a service's save written and committed from its description), ``load`` (a save read back and the
service built), ``files`` (the description, model and arrays of a save, the forms of the description, and their
checks on reading), ``trust`` (what a load imports by the names a save gives), ``commit`` (the commit of a save) and
``reading`` (the search for the newest one, its files checked).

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

import importlib
import importlib.util
import sys
from typing import TYPE_CHECKING

from veltrane._argcheck import typed
from veltrane._saves import commit as saves
from veltrane._saves.load import LoadRoad, load_service, save_place
from veltrane._saves.service import save_service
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
        return load_service(cls, dir_path, name, road=cls._load_road(), data_manager=data_manager,
                            working_directory=working_directory, model_cls=model_cls,
                            function_modules=function_modules)

    @classmethod
    def _load_road(cls):
        """What a load of ``cls`` takes of the data layer and the services (`LoadRoad`)."""
        return LoadRoad(
            router=StorageManager(),
            working_directory=get_working_directory,
            manager_cls=resolve_manager_cls,
            lock_name=CACHE_LOCK_FILE,
            names_a_service_class=_names_a_service_class,
            discard=cls._discard_load,
        )

    @staticmethod
    def _discard_load(cache_dir, data_manager):
        res = _Resources()
        res.data_manager, res.cache_dir, res.owns_cache = data_manager, cache_dir, cache_dir is not None
        _release(res)

    def _post_load(self, load_dir):
        pass

    @classmethod
    @typed
    def _resolve_load_dir(cls, dir_path, name: str = None, store_router=StorageManager()):
        """The newest committed save of ``name`` (default: the class's save name) in ``dir_path``; the path that
        the bare name would have when there is none."""
        dir_path, name = save_place(cls, dir_path, name)
        found = saves.find_save(store_router, dir_path, name)[0]
        return found if found is not None else store_router.joinpath(dir_path, name)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
