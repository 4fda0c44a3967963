"""Data-layer utilities: the default working directory, the registry of data managers, and functions saved by name."""

import importlib
import os
import pathlib

from veltrane.configuration import VeltraneConfiguration

__all__ = ["serialize_function", "deserialize_function", "get_working_directory", "resolve_manager_cls", "same_file"]

# The data managers a saved service may name. A saved file picks one of these by class name; nothing else is looked
# up, so a changed "data_manager_cls" cannot make a load import an arbitrary class.
_MANAGERS = {
    "DataManagerHDF5": ("veltrane.data.hdf5", "DataManagerHDF5"),
    "DataManagerSqlite": ("veltrane.data.sql", "DataManagerSqlite"),
}


def get_working_directory():
    """The default working directory: the configured "working_directory", else the current directory."""
    configured = VeltraneConfiguration().get_param_str("working_directory")
    return configured if configured else os.getcwd()


def same_file(a, b):
    """Whether two local paths name one file, however they are spelled ("work" and its absolute path, "a/../a")."""
    a, b = pathlib.Path(a), pathlib.Path(b)
    if a == b:
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:  # one of them does not exist (yet)
        return a.resolve() == b.resolve()


def resolve_manager_cls(name):
    """The data-manager class saved under ``name``; None for an empty name.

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


def _resolve(module, qualname):
    obj = importlib.import_module(module)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def serialize_function(func=None):
    """The saved form of ``func``: the mapping {"module": ..., "qualname": ...} by which it can be imported again.

    Only named functions reachable by import can be saved: lambdas, nested functions and callables that do not
    resolve back to themselves raise ``ValueError``.
    """
    if not callable(func):
        raise TypeError(f"Expected a function, got {type(func).__name__}")
    module = getattr(func, "__module__", None)
    qualname = getattr(func, "__qualname__", None)
    if not isinstance(module, str) or not isinstance(qualname, str) or "<" in qualname:
        raise ValueError(
            f"Cannot save {func!r}: only functions defined at the top level of an importable module can be saved"
        )
    try:
        found = _resolve(module, qualname)
    except (ImportError, AttributeError):
        found = None
    if found is not func:
        raise ValueError(f"Cannot save {func!r}: {module}.{qualname} does not import back to the same function")
    return {"module": module, "qualname": qualname}


def deserialize_function(data):
    """The function that ``serialize_function`` saved as ``data``, imported by module and qualified name.

    Raises
    ------
    ValueError
        When ``data`` is not a mapping holding the texts "module" and "qualname" (saved code is never run), or when
        the name does not lead to a callable.
    """
    if not isinstance(data, dict) or set(data) != {"module", "qualname"}:
        raise ValueError("A saved function must be a mapping with exactly the keys 'module' and 'qualname'")
    module, qualname = data["module"], data["qualname"]
    if not isinstance(module, str) or not isinstance(qualname, str) or not module or not qualname \
            or "<" in qualname:
        raise ValueError(f"Invalid saved function name {module!r}.{qualname!r}")
    try:
        func = _resolve(module, qualname)
    except (ImportError, AttributeError) as e:
        raise ValueError(f"Saved function {module}.{qualname} cannot be imported ({e})") from e
    if not callable(func):
        raise ValueError(f"Saved function {module}.{qualname} is not callable")
    return func
