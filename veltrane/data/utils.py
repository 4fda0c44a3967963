"""Data-layer utilities: the default working directory and the registry of data managers; functions saved by name
(`serialize_function`, `deserialize_function`) live in ``veltrane._saves.trust``."""

import importlib
import os
import pathlib

from veltrane._saves.trust import deserialize_function, serialize_function
from veltrane.configuration import VeltraneConfiguration

__all__ = ["serialize_function", "deserialize_function", "get_working_directory", "resolve_manager_cls", "same_file"]

# The data managers a saved service may name. A saved file picks one of these by class name; nothing else is looked
# up, so a changed "data_manager_cls" cannot make a load import an arbitrary class.
_MANAGERS = {
    "DataManagerHDF5": ("veltrane.data.hdf5", "DataManagerHDF5"),
    "DataManagerSqlite": ("veltrane.data.sql", "DataManagerSqlite"),
}


def get_working_directory():
    """Give the default working directory: the configured "working_directory", else the current directory.

    Returns
    -------
    str
        The folder.
    """
    configured = VeltraneConfiguration().get_param_str("working_directory")
    return configured if configured else os.getcwd()


def same_file(a, b):
    """Tell whether two local paths name one file, however they are spelled ("work" and its absolute path, "a/../a").

    Parameters
    ----------
    a, b : str or path
        The paths.

    Returns
    -------
    bool
        Whether they name one file.
    """
    a, b = pathlib.Path(a), pathlib.Path(b)
    if a == b:
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:  # one of them does not exist (yet)
        return a.resolve() == b.resolve()


def resolve_manager_cls(name):
    """Give the data-manager class saved under ``name``.

    Parameters
    ----------
    name : str
        The name the class was saved under.

    Returns
    -------
    type or None
        The class; None for an empty name.

    Raises
    ------
    ValueError
        When ``name`` is not one of the package's data managers.
    """
    if not name:
        return None
    entry = _MANAGERS.get(name) if isinstance(name, str) else None
    if entry is None:
        raise ValueError(f"Unknown data manager class {name!r}; expected one of {sorted(_MANAGERS)}")
    module, attr = entry
    return getattr(importlib.import_module(module), attr)
