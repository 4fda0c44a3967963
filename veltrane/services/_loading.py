"""The load of a service: the public ``load`` of the service bases (`CoresetService`, `CoresetTreeService`), and what
a load of a service class takes of the data layer and the services, handed to ``veltrane._saves.load`` once as its
`LoadRoad` (`load_road`: the storage router, the working directory, the data manager classes, the service's cache
folder and the service built from its saved parameters). The steps of the load, their order and their errors are
``veltrane._saves.load``'s; the built service restores its trees and state from its description (``_post_load``).
"""

import functools
import importlib
import importlib.util
import pathlib
import sys

from veltrane._argcheck import typed
from veltrane._saves.load import LoadRoad, load_service
from veltrane.data.storage.store_router import StorageManager
from veltrane.data.utils import get_working_directory, resolve_manager_cls
from veltrane.services._cache_dirs import CACHE_LOCK_FILE, _release, _Resources
from veltrane.services._docblocks import fill_doc

__all__ = ["LoadMixin", "load_road", "loaded"]


@typed
def loaded(
    cls, dir_path, name: str = None, *, data_manager=None, working_directory=None, model_cls=None, function_modules=None
):
    """The service of class ``cls`` loaded from the newest committed save of ``name`` in ``dir_path``."""
    return load_service(
        cls,
        dir_path,
        name,
        road=load_road(cls),
        data_manager=data_manager,
        working_directory=working_directory,
        model_cls=model_cls,
        function_modules=function_modules,
    )


def load_road(cls):
    """What a load of the service class ``cls`` takes of the data layer and the services (`LoadRoad`)."""
    return LoadRoad(
        router=StorageManager(),
        working_directory=get_working_directory,
        manager_cls=resolve_manager_cls,
        lock_name=CACHE_LOCK_FILE,
        names_a_service_class=_names_a_service_class,
        discard=_discard_load,
        cache_dir=cls._make_cache_dir,
        service=functools.partial(_loaded_service, cls),
    )


def _loaded_service(cls, class_params):
    """The service of class ``cls`` of the saved constructor parameters ``class_params``; the cache folder the load
    made for it (``cache_dir``) is its own to remove, and one it does not take is removed."""
    cache_dir = class_params.get("cache_dir")
    service = cls(**class_params)
    res = service._owned()
    res.owns_cache = cache_dir is not None and pathlib.Path(cache_dir) == service._cache_dir
    if cache_dir is not None and not res.owns_cache:
        _discard_load(cache_dir, None)
    return service


def _discard_load(cache_dir, data_manager):
    """Let go of what a refused load made: the data manager it loaded and the cache folder it made."""
    res = _Resources()
    res.data_manager, res.cache_dir, res.owns_cache = data_manager, cache_dir, cache_dir is not None
    _release(res)


def _names_a_service_class(path):
    """Whether the class path ``path`` ("module:qualname") a save gives may name a service class: one of this
    library's services (its module imported to see), or of a module the program imported; a module that is not
    imported counts when its top package can be found (it is not imported)."""
    from veltrane.services._save_road import SaveRoadMixin  # every service class has it; it loads through here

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
    return isinstance(obj, type) and issubclass(obj, SaveRoadMixin)


class LoadMixin:
    """Offers ``load`` to a service base."""

    @classmethod
    @fill_doc
    def load(
        cls,
        dir_path,
        name: str = None,
        *,
        data_manager=None,
        working_directory=None,
        model_cls=None,
        function_modules=None,
    ):
        """Load a service saved by :meth:`save`: the newest committed save of exactly that name.

        Unpickling the saved model runs code: load only saves you trust.

        Parameters
        ----------
        {load}

        Returns
        -------
        CoresetServiceBase
            The loaded service, of the class ``load`` is called on.

        {load_raises}
        """
        return loaded(
            cls,
            dir_path,
            name,
            data_manager=data_manager,
            working_directory=working_directory,
            model_cls=model_cls,
            function_modules=function_modules,
        )
