"""Data layer: parameter records, the data managers that keep every row a service has seen, and storage.

Names are imported from their modules on first access, so importing ``veltrane.data`` loads no data manager, storage
client or cloud library.
"""

from veltrane._lazy import lazy_exports

_EXPORTS = {
    "DataParams": "common",
    "TargetField": "common",
    "FeatureField": "common",
    "IndexField": "common",
    "Dataset": "common",
    "DataManagerBase": "manager",
    "DataManagerT": "manager",
    "DataManagerHDF5": "hdf5",
    "DataManagerSql": "sql",
    "DataManagerSqlite": "sql",
    "get_working_directory": "utils",
    "resolve_manager_cls": "utils",
}

# The data manager a service uses when neither its caller nor the configuration names one: SQLite, which keeps
# every column in its own type (text features included); HDF5 is chosen with `default_data_manager = hdf5`.
_ALIASES = {"DefaultDataManager": "DataManagerSqlite"}

__all__ = sorted(set(_EXPORTS) | set(_ALIASES))

_getattr, _dir = lazy_exports(__name__, _EXPORTS)


def __getattr__(name):
    target = _ALIASES.get(name)
    if target is not None:
        value = _getattr(target)
        globals()[name] = value
        return value
    return _getattr(name)


def __dir__():
    return sorted(set(_dir()) | set(_ALIASES))
