"""The storage router: one entry point for every file operation, local or in the cloud.

``StorageManager()`` is the process-wide router. It recognises the kind of storage from the form of the path,
creates that back end the first time such a path is used (importing its module only then, so no cloud client
library is loaded for local work) and forwards the operation unchanged:

=================  =============================================================  ======================
storage name       path form                                                      back end
=================  =============================================================  ======================
``aws``            starts with "s3://"                                            ``StorageAWS``
``gcp``            starts with "gs://"                                            ``StorageGCP``
``azure_blob``     starts with "http://" or "https://" and holds ".blob."         ``StorageAzureBlob``
``azure_file``     starts with "http://" or "https://" and holds ".file."         ``StorageAzureFile``
``local``          anything else that does not start with "http://" or "https://"  ``StorageLocal``
=================  =============================================================  ======================

Each construction of ``StorageManager`` returns the same object and makes it forget the back ends it had created,
so the next use of a cloud kind reads the configuration again. Setting a kind up is announced on standard output
once per process (every service and every load constructs the router, and would repeat it otherwise); a set-up
that fails is announced again when it is tried again.
"""

import functools
import inspect
import io
import os
from typing import List, Union

from veltrane.data.storage.storage import Storage, storage_typed

__all__ = ["StorageManager", "pathlike_to_str_args"]

_BACKENDS = {
    "aws": ("veltrane.data.storage.aws_store", "StorageAWS"),
    "gcp": ("veltrane.data.storage.gcp_store", "StorageGCP"),
    "azure_blob": ("veltrane.data.storage.azure_blob_store", "StorageAzureBlob"),
    "azure_file": ("veltrane.data.storage.azure_file_store", "StorageAzureFile"),
    "local": ("veltrane.data.storage.local_store", "StorageLocal"),
}
_WEB = ("http://", "https://")
# Storage kinds whose set-up was announced in this process.
_ANNOUNCED = set()


def _fspath(value):
    return os.fspath(value) if isinstance(value, os.PathLike) else value


def pathlike_to_str_args(func):
    """Wrap ``func`` so that path-like arguments (positional or keyword) reach it as their file-system path.

    Other values pass unchanged, so the type checks of ``func`` still apply to them.

    Parameters
    ----------
    func : callable
        The operation.

    Returns
    -------
    callable
        The wrapper, with the operation's name and documentation, and its signature with the parameters annotated
        ``str`` annotated as taking path-like objects too.
    """
    sig = inspect.signature(func)
    params = [p.replace(annotation="Union[str, os.PathLike]") if p.annotation in ("str", str) else p
              for p in sig.parameters.values()]

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        kwargs = {k: _fspath(v) for k, v in kwargs.items()}
        return func(*[_fspath(a) for a in args], **kwargs)

    wrapper.__signature__ = sig.replace(parameters=params)
    return wrapper


def _text_result(value):
    if value is not None and type(value) is not str:
        raise TypeError("Expected %s, got %.200s" % ("unicode", type(value).__name__))
    return value


def _list_result(value):
    if value is not None and type(value) is not list:
        raise TypeError("Expected %s, got %.200s" % ("list", type(value).__name__))
    return value


class StorageManager(Storage):
    """The process-wide storage router.

    Recognises the kind of storage from the form of a path (see the module documentation), creates that back
    end the first time such a path is used and forwards every operation to it. Each construction returns the
    same router, which then forgets the back ends it had created. Path arguments may be path-like objects; they
    reach the back end as text.

    Attributes
    ----------
    storages : dict
        Storage name ("aws", "gcp", "azure_blob", "azure_file", "local") to its back end, None until used.
    instance : StorageManager
        The one router of the process (a class attribute).
    """

    def __new__(cls):
        if hasattr(cls, "instance"):
            return cls.instance
        obj = super().__new__(cls)
        cls.instance = obj
        return obj

    def __init__(self):
        self.storages = {name: None for name in _BACKENDS}

    @pathlike_to_str_args
    @storage_typed
    def read_bytes(self, path: str, local_copy_dir: str = None) -> io.BytesIO:
        """Read the whole content of a file.

        Parameters
        ----------
        path : str or path-like
            The file.
        local_copy_dir : str or path-like, optional
            A local folder to keep a copy of the file in; later reads use the copy. None or empty keeps none.

        Returns
        -------
        io.BytesIO
            The content, at position 0.

        Raises
        ------
        FileNotFoundError
            When no file is there.
        """
        return self._get_storage(path).read_bytes(path, local_copy_dir if local_copy_dir else None)

    @pathlike_to_str_args
    @storage_typed
    def dump_bytes(self, data: bytes, path: str) -> None:
        """Write ``data`` as the whole content of a file, replacing earlier content.

        Parameters
        ----------
        data : bytes
            The content (exactly ``bytes``).
        path : str or path-like
            The file.
        """
        self._get_storage(path).dump_bytes(data, path)

    @pathlike_to_str_args
    @storage_typed
    def storage_to_local(self, storage_path: str, local_path: Union[str, os.PathLike]) -> str:
        """Copy the stored file to a local path unless a file is already there."""
        return _text_result(self._get_storage(storage_path).storage_to_local(storage_path, local_path))

    @pathlike_to_str_args
    @storage_typed
    def local_to_storage(self, local_path: Union[str, os.PathLike], storage_path: str) -> str:
        """Copy a local file to storage, replacing earlier content."""
        return _text_result(self._get_storage(storage_path).local_to_storage(local_path, storage_path))

    @pathlike_to_str_args
    @storage_typed
    def stored_size(self, path: str) -> int:
        """Give the size of a stored file, asked without reading its content."""
        return self._get_storage(path).stored_size(path)

    @pathlike_to_str_args
    @storage_typed
    def stored_mtime(self, path: str) -> float:
        """Give the time a stored file was last written, by the store's own clock."""
        return self._get_storage(path).stored_mtime(path)

    @pathlike_to_str_args
    @storage_typed
    def iterdir(self, path: str, *, include_dirs: bool = False) -> List[str]:
        """List the direct children of a directory.

        Parameters
        ----------
        path : str or path-like
            The directory; a file gives a list holding itself.
        include_dirs : bool, default False
            List sub-directories as well as files.

        Returns
        -------
        list of str
            The full paths of the children.
        """
        return _list_result(self._get_storage(path).iterdir(path, include_dirs=include_dirs))

    @pathlike_to_str_args
    @storage_typed
    def exists(self, path: str) -> bool:
        """Tell whether a file or a directory exists at ``path``."""
        return self._get_storage(path).exists(path)

    @pathlike_to_str_args
    @storage_typed
    def is_dir(self, path: str) -> bool:
        """Tell whether ``path`` is a directory."""
        return self._get_storage(path).is_dir(path)

    @pathlike_to_str_args
    @storage_typed
    def is_file(self, path: str) -> bool:
        """Tell whether ``path`` is a file."""
        return self._get_storage(path).is_file(path)

    @pathlike_to_str_args
    @storage_typed
    def is_absolute(self, path: str) -> bool:
        """Tell whether ``path`` is absolute for its back end; no storage is contacted."""
        return self._get_storage(path).is_absolute(path)

    @pathlike_to_str_args
    @storage_typed
    def mkdir(self, dir_path: str, parents: bool = False, exist_ok: bool = False) -> None:
        """Create a directory."""
        self._get_storage(dir_path).mkdir(dir_path, parents, exist_ok)

    @pathlike_to_str_args
    @storage_typed
    def remove_dir(self, dir_path: str) -> None:
        """Remove a directory with everything below it.

        Parameters
        ----------
        dir_path : str or path-like
            The directory.
        """
        self._get_storage(dir_path).remove_dir(dir_path)

    @pathlike_to_str_args
    @storage_typed
    def joinpath(self, dir_path: str, path: str) -> str:
        """Append a path to a directory with one separator."""
        return _text_result(self._get_storage(dir_path).joinpath(dir_path, path))

    @pathlike_to_str_args
    @storage_typed
    def parents(self, path: str) -> List[str]:
        """List the ancestor directories of ``path``."""
        return _list_result(self._get_storage(path).parents(path))

    @pathlike_to_str_args
    @storage_typed
    def parent(self, path: str) -> str:
        """Give the nearest ancestor of ``path``."""
        return _text_result(self._get_storage(path).parent(path))

    @pathlike_to_str_args
    @storage_typed
    def stem(self, path: str) -> str:
        """Give the last component of ``path`` without its last suffix."""
        return _text_result(self._get_storage(path).stem(path))

    @pathlike_to_str_args
    @storage_typed
    def name(self, path: str) -> str:
        """Give the last component of ``path``."""
        return _text_result(self._get_storage(path).name(path))

    @pathlike_to_str_args
    @storage_typed
    def _get_storage(self, path: str) -> Storage:
        """The back end for ``path``, created when not yet there (with a line printed before and after, the first
        time in the process)."""
        name = self._identify_storage(path)
        if self.storages[name] is None:
            announce = name not in _ANNOUNCED
            if announce:
                print("Detected storage: " + name + ". Initializing storage...")
            self.storages[name] = self._create_storage(name)
            if announce:
                print("Storage " + name + " initialized.")
                _ANNOUNCED.add(name)
        return self.storages[name]

    @pathlike_to_str_args
    @storage_typed
    def _identify_storage(self, path: str) -> str:
        """The storage name for the form of ``path``."""
        if self.is_aws(path):
            return "aws"
        if self.is_gcp(path):
            return "gcp"
        if self.is_azure_blob(path):
            return "azure_blob"
        if self.is_azure_file(path):
            return "azure_file"
        if self.is_local(path):
            return "local"
        raise ValueError(
            "Given path can't be associated with any of the supported cload storage solutions or local storage: "
            + path
        )

    @pathlike_to_str_args
    @storage_typed
    def _create_storage(self, storage_name: str) -> Storage:
        """A new back end of the given storage name; its module is imported now."""
        if storage_name not in _BACKENDS:
            raise ValueError(
                "Invalid storage name. Received " + storage_name + ". Expected one of: " + str(list(self.storages))
            )
        module_name, class_name = _BACKENDS[storage_name]
        module = __import__(module_name, fromlist=[class_name])
        return getattr(module, class_name)()

    @pathlike_to_str_args
    @storage_typed
    def is_aws(self, path: str) -> bool:
        """Tell whether ``path`` is an S3 address: it starts with "s3://".

        Parameters
        ----------
        path : str or path-like
            The path.

        Returns
        -------
        bool
            True for an S3 address.
        """
        return path.startswith("s3://")

    @pathlike_to_str_args
    @storage_typed
    def is_gcp(self, path: str) -> bool:
        """Tell whether ``path`` is a Google Cloud Storage address: it starts with "gs://".

        Parameters
        ----------
        path : str or path-like
            The path.

        Returns
        -------
        bool
            True for a Google Cloud Storage address.
        """
        return path.startswith("gs://")

    @pathlike_to_str_args
    @storage_typed
    def is_azure_blob(self, path: str) -> bool:
        """Tell whether ``path`` is an Azure blob address: a web address holding ".blob.".

        Parameters
        ----------
        path : str or path-like
            The path.

        Returns
        -------
        bool
            True for an Azure blob address.
        """
        return path.startswith(_WEB) and ".blob." in path

    @pathlike_to_str_args
    @storage_typed
    def is_azure_file(self, path: str) -> bool:
        """Tell whether ``path`` is an Azure file-share address: a web address holding ".file.".

        Parameters
        ----------
        path : str or path-like
            The path.

        Returns
        -------
        bool
            True for an Azure file-share address.
        """
        return path.startswith(_WEB) and ".file." in path

    @pathlike_to_str_args
    @storage_typed
    def is_local(self, path: str) -> bool:
        """Tell whether ``path`` is a local path: no web address and no other kind's form.

        Parameters
        ----------
        path : str or path-like
            The path.

        Returns
        -------
        bool
            True for a local path.
        """
        if path.startswith(_WEB):
            return False
        return not (self.is_aws(path) or self.is_gcp(path) or self.is_azure_file(path) or self.is_azure_blob(path))


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
