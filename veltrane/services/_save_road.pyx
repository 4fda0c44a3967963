"""Saving a service into a directory of its own and loading it back.

`SaveRoadMixin` is one of the concerns `CoresetServiceBase` (``_service_root``) is made of: the save of a service
of any kind from its description, and its load (``_loading``: what a load of a service class takes of the data layer
and the services, handed to the load once). What a save is, and the steps of a save and a load, are the package
``veltrane._saves``: ``service`` (a service's save written and committed from its description), ``load`` (a save
read back and the service built), ``files`` (the description, model and arrays of a save, the forms of the
description, and their checks on reading), ``trust`` (what a load imports by the names a save gives), ``commit``
(the commit of a save) and ``reading`` (the search for the newest one, its files checked).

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

from veltrane._argcheck import typed
from veltrane._saves import commit as saves
from veltrane._saves.load import save_place
from veltrane._saves.service import save_service
from veltrane.data.storage.store_router import StorageManager
from veltrane.services._guard import reads_service
from veltrane.services._loading import loaded

__all__ = ["SaveRoadMixin"]


class SaveRoadMixin:
    """The save and load roads of the service base."""

    @reads_service
    def _save(self, dir_path=None, name: str = None, override=False, service_params=None, is_tree=False,
              arrays=None) -> str:
        """Save the service with the description ``service_params`` of its kind (`save_service`)."""
        return save_service(self, dir_path, name, override, service_params, is_tree, arrays)

    _load = classmethod(loaded)  # the load of the service class (`loaded`)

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
