# cython: wraparound=True, boundscheck=True
# (no hot loops here: ordinary Python indexing semantics, negative indices included)
"""What the cloud back ends share: address text operations, local copies, directories emulated by name prefixes.

`CloudStorage` holds the operations that depend only on how an address splits into a container (bucket, share)
and a "/"-separated name inside it: `joinpath`, `name`, `stem`, `parents`, `parent`, and `read_bytes` /
`storage_to_local`, whose local copies are written aside and renamed into place (an interrupted download never
leaves a file that later reads would take for a copy) under a mirror folder that holds the account and the
container, and never leads outside the copy directory.

A read into memory (`read_bytes` without a copy directory) and `stored_size` cost what the client's own call costs:
one request for the object of exactly that name. Only when it finds none does a read ask whether the name is a
directory, to say so in its error. A name that is both an object and a directory (``a`` beside ``a/x``) is read
as the object there; `is_file` and `storage_to_local`, which test first, still take it for a directory.

`PrefixStorage` adds the directory emulation of the flat stores (Azure blob containers, Google Cloud Storage
buckets): a directory is a name prefix ending in "/", made visible by an empty marker object. An address exists
when it names a stored object exactly or a directory holding something (``a/b`` exists for ``a/b`` or ``a/b/...``,
never for ``a/bc.txt``); the container root exists when the container does.

The Azure connection string helpers serve both Azure back ends.
"""

import io
import os
import pathlib
from typing import List, Tuple, Union
from urllib.parse import urlsplit

from veltrane.configuration import VeltraneConfiguration
from veltrane.data.storage.storage import (
    Storage, add_docs_to_errors, bytes_to_bytestream, local_mirror_path, localpath_to_bytestream, storage_typed,
    write_aside,
)

__all__ = [
    "CloudStorage",
    "PrefixStorage",
    "AZURE_DEFAULT_ENDPOINT_SUFFIX",
    "AzureAccountMixin",
    "process_azure_connection_string",
    "split_azure_address",
    "dir_prefix",
    "folder_form",
    "chunks",
    "wrapped_operations",
]

# Endpoint suffix of the public Azure cloud, used when the connection string names none.
AZURE_DEFAULT_ENDPOINT_SUFFIX = "core.windows.net"


def dir_prefix(name):
    """The directory form of an object name: one trailing "/"; the container root stays the empty name."""
    name = name.rstrip("/")
    return name + "/" if name else ""


def folder_form(name):
    """Whether an object name can only be a directory: the container root (empty) or a name ending in "/"."""
    return not name or name.endswith("/")


def wrapped_operations(base, *names):
    """``add_docs_to_errors`` applied once to each inherited operation ``names`` of ``base``, in order, for a class
    body that takes them wrapped: ``exists, iterdir = wrapped_operations(PrefixStorage, "exists", "iterdir")``."""
    return tuple(add_docs_to_errors(getattr(base, name)) for name in names)


def chunks(items, size):
    """``items`` (a list) in consecutive slices of at most ``size``."""
    return [items[i:i + size] for i in range(0, len(items), size)]


class CloudStorage(Storage):
    """Address text operations and local copies of the cloud back ends.

    A subclass provides ``_parse_url(path) -> (container, name)``, ``_address(container, name)``,
    ``_read_object(path) -> bytes`` (``FileNotFoundError`` whose text ends in ``_NOT_FOUND`` when no object has
    that name), ``_object_properties(path) -> (size, datetime of the last write)`` (None when there is no such
    object) and ``_download_to(path, local_file)``; ``_mirror_parts(container, name)``, the folders and name of
    the local copy, is (container, name) unless the subclass says more; `is_absolute` tests the fixed prefix
    ``_PREFIX`` of its addresses unless the subclass tests otherwise.
    """

    _PREFIX = None  # what every absolute address of the store begins with ("s3://", "gs://")
    _NOT_A_FILE = " doesn't exist or is a directory."
    # the end of the error text of `_read_object` for a name that holds no object
    _NOT_FOUND = " could not be found"

    @storage_typed
    def stored_size(self, path: str) -> int:
        """Give the size of the object, from its properties: one request, nothing is downloaded."""
        return int(self._properties(path)[0])

    @storage_typed
    def stored_mtime(self, path: str) -> float:
        """Give the time the object was last written, as the store stamped it: one request."""
        return self._properties(path)[1].timestamp()

    def _properties(self, path):
        """(size, time of the last write) of the object named ``path``; ``FileNotFoundError`` when there is none.
        A directory form is not asked for."""
        found = None if folder_form(self._parse_url(path)[1]) else self._object_properties(path)
        if found is None:
            raise FileNotFoundError("Path " + path + self._NOT_A_FILE)
        return found

    def _mirror_parts(self, container, name):
        return container, name

    @storage_typed
    def read_bytes(self, storage_path: str, local_copy_dir: str = None) -> io.BytesIO:
        """Read the whole content of the object.

        Without ``local_copy_dir`` the object is read in one request; a name that holds no object raises
        ``FileNotFoundError``, whose text says "is a directory" when the name is one. With a non-empty
        ``local_copy_dir`` the object is first downloaded to a local copy under that folder (account, container
        and object name as sub-folders) unless the copy exists; later reads use the copy.
        """
        if not local_copy_dir:
            return bytes_to_bytestream(self._read_file(storage_path))
        container, name = self._parse_url(storage_path)
        *folders, name = self._mirror_parts(container, name)
        # folders outermost first; the object name stays inside its container's folder, and that inside the
        # copy directory
        base = local_copy_dir
        for folder in folders[:-1]:
            base = local_mirror_path(base, "", folder)
        mirror = pathlib.Path(local_mirror_path(base, name, folders[-1]))
        if not mirror.exists():
            mirror.parent.mkdir(parents=True, exist_ok=True)
            self.storage_to_local(storage_path, str(mirror))
        return localpath_to_bytestream(mirror)

    def _read_file(self, path):
        """The content of the object named ``path``: the client's one request on the common road. The container
        root and a name ending in "/" are directories and are not asked for. When no object answers, one more
        question tells a directory from nothing, for the error's text (skipped where both texts are one)."""
        try:
            if folder_form(self._parse_url(path)[1]):
                raise FileNotFoundError("Path " + path + self._NOT_FOUND)
            return self._read_object(path)
        except FileNotFoundError:
            if self._NOT_FOUND != self._NOT_A_FILE and self.is_dir(path):
                raise FileNotFoundError("Path " + path + self._NOT_A_FILE) from None
            raise

    @storage_typed
    def storage_to_local(self, storage_path: str, local_path: Union[str, os.PathLike]) -> str:
        """Download the object to ``local_path`` unless something exists there.

        The download goes to a temporary file beside ``local_path`` that is renamed into place when complete.
        """
        if not self.is_file(storage_path):
            raise FileNotFoundError("Path " + storage_path + self._NOT_A_FILE)
        local = pathlib.Path(os.fspath(local_path))
        if not local.exists():
            local.parent.mkdir(parents=True, exist_ok=True)
            try:
                write_aside(local, lambda tmp: self._download_to(storage_path, tmp), large=True)
            except Exception:
                # removed after it was found (an override withdrawing a save): told as any missing file, whatever
                # error the back end's client gave for it
                if not self.is_file(storage_path):
                    raise FileNotFoundError("Path " + storage_path + self._NOT_A_FILE) from None
                raise
        return str(local)

    @storage_typed
    def is_absolute(self, path: str) -> bool:
        """Tell whether ``path`` begins with the store's prefix (letter case counts); no request is made."""
        return path.startswith(self._PREFIX)

    @storage_typed
    def joinpath(self, dir_path: str, path: str) -> str:
        """Join ``dir_path`` without trailing "/", one "/", then ``path`` without leading "/"."""
        return dir_path.rstrip("/") + "/" + path.lstrip("/")

    @storage_typed
    def name(self, path: str) -> str:
        """Give the last "/"-separated component, trailing "/" ignored (a container root gives the container)."""
        return path.rstrip("/").split("/")[-1]

    @storage_typed
    def stem(self, path: str) -> str:
        """Give `name` without its last "." and what follows it."""
        return self.name(path).rsplit(".", 1)[0]

    @storage_typed
    def parents(self, path: str) -> List[str]:
        """List the directories above ``path``, nearest first, each ending in "/", the container root last."""
        container, name = self._parse_url(path)
        pieces = name.rstrip("/").split("/")
        return [
            self._address(container, "/".join(pieces[:k])).rstrip("/") + "/"
            for k in range(len(pieces) - 1, -1, -1)
        ]

    @storage_typed
    def parent(self, path: str) -> str:
        """Give the first of `parents`."""
        return self.parents(path)[0]


class PrefixStorage(CloudStorage):
    """Directories emulated by name prefixes, for flat stores.

    A subclass provides, besides what `CloudStorage` needs: ``_container_exists(container)``,
    ``_object_exists(container, name)``, ``_list_names(container, prefix, limit)`` (names starting with
    ``prefix``; at most ``limit`` when it is not None; an empty list for a missing container) and
    ``_delete_names(container, names)``.
    """

    def _has_prefix(self, container, prefix):
        return bool(self._list_names(container, prefix, 1))

    @storage_typed
    def exists(self, path: str) -> bool:
        """Tell whether ``path`` names a stored object, a directory holding something or an existing container."""
        container, name = self._parse_url(path)
        if not name.strip("/"):
            return self._container_exists(container)
        if name.endswith("/"):
            return self._has_prefix(container, dir_prefix(name))
        return self._object_exists(container, name) or self._has_prefix(container, name + "/")

    @storage_typed
    def is_dir(self, path: str) -> bool:
        """Tell whether ``path`` is a directory: something is stored under its name followed by "/"."""
        return self.exists(path.rstrip("/") + "/")

    @storage_typed
    def is_file(self, path: str) -> bool:
        """Tell whether ``path`` names a stored object that is not also a directory."""
        return self.exists(path) and not self.is_dir(path)

    @storage_typed
    def iterdir(self, dir_path: str, include_dirs=False) -> List[str]:
        """List the direct children of ``dir_path`` in listing order.

        Sub-directories are listed without a trailing "/".
        """
        if not self.exists(dir_path):
            raise FileNotFoundError("Path " + dir_path + " could not be found")
        if self.is_file(dir_path):
            return [dir_path]
        container, name = self._parse_url(dir_path)
        prefix = dir_prefix(name)
        entries = {}
        for full in self._list_names(container, prefix, None):
            rest = full[len(prefix):]
            if not rest:
                continue  # the directory's own marker
            head, sep, _ = rest.partition("/")
            if sep and (not include_dirs or not head):
                continue
            entries[prefix + head] = None
        return [self._address(container, entry) for entry in entries]

    @storage_typed
    def mkdir(self, dir_path: str, parents=False, exist_ok=False) -> None:
        """Make a directory visible with an empty marker object named by its directory form.

        A container root is never created here: a missing one raises ``FileNotFoundError``.
        """
        target = dir_path.rstrip("/") + "/"
        if self.exists(target) and not exist_ok:
            raise FileExistsError("Path " + target + " already exists")
        parent = self.parent(target)
        if not self.exists(parent):
            if not parents:
                raise FileNotFoundError("Path " + parent + " doesn't exist")
            root = self.parents(target)[-1]
            if not self.exists(root):
                raise FileNotFoundError("Path " + root + " doesn't exist")
        _, name = self._parse_url(target)
        if not name.strip("/"):
            return  # an existing container root: nothing to write
        self.dump_bytes(b"", target)

    @storage_typed
    def remove_dir(self, dir_path: str) -> None:
        """Delete the directory's marker and every object below it.

        Parameters
        ----------
        dir_path : str
            The directory.

        Raises
        ------
        ValueError
            When ``dir_path`` is not a directory or is a container root.
        """
        if not self.is_dir(dir_path):
            raise ValueError("Path is not a dir: " + dir_path)
        container, name = self._parse_url(dir_path)
        if not name.strip("/"):
            raise ValueError("Refusing to remove a whole bucket or container: " + dir_path)
        self._delete_names(container, self._list_names(container, dir_prefix(name), None))


class AzureAccountMixin:
    """Account handling of the Azure back ends: the configured connection string, addresses on the account
    (host ``<account>.<_SERVICE>.<suffix>``), the protocol test, copies."""

    _SERVICE = None  # "blob" or "file"

    def _connect(self, client_cls, title):
        """Read the connection string and make the service client; failures name ``title`` and ``veltrane-init``."""
        connection_string = VeltraneConfiguration().get_param(name="storage_connection_string", section="azure")
        try:
            self._process_connection_string(connection_string)
            self.client = client_cls.from_connection_string(connection_string)
        except Exception as exc:
            raise Exception(
                "Exception while creating " + title + " client. Check Veltrane config fileor use the "
                "`veltrane-init` command to configure credentials for " + title + ".\n" + str(exc)
            ) from exc

    def _process_connection_string(self, connection_string):
        """Take the endpoint protocol, endpoint suffix and account name from the connection string."""
        process_azure_connection_string(self, connection_string)

    @storage_typed
    def _parse_url(self, path: str) -> Tuple[str, str]:
        """(container or share name, the path inside it) of an address on the configured account."""
        return split_azure_address(self, path, self._SERVICE)

    def _azure_address(self, container, name):
        """The address of ``name`` in ``container`` on the configured account (plain concatenation)."""
        return (
            self.endpoint_protocol + "://" + self.account_name + "." + self._SERVICE + "." + self.endpoint_suffix
            + "/" + container + "/" + name
        )

    @storage_typed
    def is_absolute(self, path: str) -> bool:
        """Tell whether ``path`` begins with the configured protocol.

        Parameters
        ----------
        path : str
            The address.

        Returns
        -------
        bool
            True for an absolute address.
        """
        return path.startswith(self.endpoint_protocol)

    def _mirror_parts(self, container, name):
        return self.account_name, container, name


def process_azure_connection_string(store, connection_string):
    """Set ``endpoint_protocol``, ``endpoint_suffix`` and ``account_name`` of ``store`` from a connection string.

    Fields are "key=value" separated by ";" (empty fields, as a trailing ";" gives, are skipped); a value may hold
    "=". Raises ``ValueError`` without echoing the string, which holds the account key.
    """
    if connection_string is None:
        raise ValueError("No storage connection string is configured (section azure, key storage_connection_string).")
    if type(connection_string) is not str:
        raise ValueError("The storage connection string must be text, got " + type(connection_string).__name__)
    fields = {}
    for piece in connection_string.split(";"):
        if not piece.strip():
            continue
        key, sep, value = piece.partition("=")
        if not sep:
            raise ValueError("Storage connection string is malformed: a field holds no '='.")
        fields[key] = value
    store.endpoint_protocol = fields.get("DefaultEndpointsProtocol", "https")
    store.endpoint_suffix = fields.get("EndpointSuffix", AZURE_DEFAULT_ENDPOINT_SUFFIX)
    store.account_name = fields.get("AccountName")
    if not store.account_name:
        raise ValueError(
            "Storage connection string doesn't contain account name. Please check the storage connection string "
            "in veltrane config or use veltrane.cli to reconfigure the storage connection string."
        )


def split_azure_address(store, path, service):
    """(container, name) of an Azure address on ``store``'s account; ``service`` is "blob" or "file".

    The host must be ``<account>.<service>.<suffix>`` of the configured account: an address of another account
    or host raises ``ValueError`` instead of being served from this one. A container root ends in "/". A ";" in
    a name is part of the name (a query or fragment is not).
    """
    parts = urlsplit(path)
    host = store.account_name + "." + service + "." + store.endpoint_suffix
    if parts.netloc.lower() != host.lower():
        raise ValueError("Address " + path + " is not on the configured storage account " + host)
    rest = parts.path.lstrip("/")
    container, sep, name = rest.partition("/")
    if not sep or not container:
        raise ValueError("Address " + path + " names no container and path; a container root ends in '/'")
    return container, name


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
