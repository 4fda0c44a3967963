"""Data layer: parameter records, the data managers that keep every row a service has seen, and storage.

Names are imported from their modules on first access, so importing ``veltrane.data`` loads no data manager, storage
client or cloud library.
"""

from veltrane._lazy import lazy_exports

# The data manager a service uses when neither its caller nor the configuration names one: SQLite, which keeps
# every column in its own type (text features included); HDF5 is chosen with `default_data_manager = hdf5`.
__all__, __getattr__, __dir__ = lazy_exports(
    __name__,
    {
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
    },
    aliases={"DefaultDataManager": "DataManagerSqlite"},
)
