"""The base of every storage back end, and the helpers the back ends share.

A back end serves one kind of path (local, ``s3://``, ``gs://``, Azure blob or file share) with the same seventeen
operations; the router ``StorageManager`` picks the back end from the form of the path and forwards to it.

Helpers shared by the back ends:

- ``add_docs_to_errors``: decorator of the cloud operations; arguments, results and errors pass through unchanged.
- ``storage_typed``: the exact-type check of an operation's ``str`` and ``bytes`` parameters, ``None`` refused
  unless the parameter's default is ``None``.
- ``write_aside``, ``writing_back``, ``copy_file``, ``fsync_file``, ``fsync_dir``: the durable file writes of
  ``veltrane._files`` (the configuration writer uses them too), offered here to the back ends.
- ``localpath_to_bytestream``, ``bytes_to_bytestream``: a local file's or a bytes value's content as an in-memory
  binary stream, the form ``read_bytes`` returns.
- ``local_mirror_path``: the local copy of a remote object under a copy directory, refused when the object's name
  would lead outside that directory.
"""

import abc
import functools
import inspect
import io
import os

from veltrane._argcheck import arg_type_error
from veltrane._files import copy_file, fsync_dir, fsync_file, write_aside, writing_back

__all__ = [
    "Storage", "add_docs_to_errors", "storage_typed", "write_aside", "writing_back", "copy_file", "fsync_file",
    "fsync_dir", "local_mirror_path", "localpath_to_bytestream", "bytes_to_bytestream",
]


class Storage(abc.ABC):
    """The storage operation set: one back end per kind of path.

    Paths are text. Results that are paths are text. ``iterdir`` lists the direct children of a directory (files
    always, sub-directories when ``include_dirs`` is true); a file gives a one-element list holding itself.
    ``read_bytes`` returns an in-memory binary stream of the whole file; with a ``local_copy_dir`` it keeps a local
    copy under that directory and serves later reads from it.
    """

    @abc.abstractmethod
    def read_bytes(self, storage_path, local_copy_dir=None):
        """The whole content of the file as an ``io.BytesIO``."""

    @abc.abstractmethod
    def dump_bytes(self, data, path):
        """Write ``data`` as the whole content of the file, replacing earlier content."""

    @abc.abstractmethod
    def storage_to_local(self, storage_path, local_path):
        """Copy the stored file to ``local_path`` unless a file is already there; return the local path."""

    @abc.abstractmethod
    def local_to_storage(self, local_path, storage_path):
        """Copy a local file to storage, replacing earlier content; return the stored path."""

    @abc.abstractmethod
    def stored_size(self, path):
        """The size in bytes of the stored file, asked without reading its content."""

    def stored_mtime(self, path):
        """When the stored file was last written, in seconds since the epoch by the store's own clock (the store
        stamps it, whatever this machine's clock says); ``FileNotFoundError`` when no file is there."""
        raise NotImplementedError(type(self).__name__ + " keeps no modification times")

    @abc.abstractmethod
    def iterdir(self, dir_path, include_dirs=False):
        """Full paths of the direct children of ``dir_path``."""

    @abc.abstractmethod
    def exists(self, path):
        """Whether a file or a directory exists at ``path``."""

    @abc.abstractmethod
    def is_dir(self, path):
        """Whether ``path`` is a directory."""

    @abc.abstractmethod
    def is_file(self, path):
        """Whether ``path`` is a file."""

    @abc.abstractmethod
    def is_absolute(self, path):
        """Whether ``path`` is absolute for this back end (no storage is contacted)."""

    @abc.abstractmethod
    def mkdir(self, dir_path, parents=False, exist_ok=False):
        """Create the directory."""

    @abc.abstractmethod
    def remove_dir(self, path):
        """Remove the directory with everything below it."""

    @abc.abstractmethod
    def joinpath(self, dir_path, path):
        """``path`` appended to ``dir_path`` with one separator."""

    @abc.abstractmethod
    def parents(self, path):
        """The ancestor directories of ``path``, nearest first."""

    @abc.abstractmethod
    def parent(self, path):
        """The nearest ancestor of ``path``."""

    @abc.abstractmethod
    def stem(self, path):
        """The last component of ``path`` without its last suffix."""

    @abc.abstractmethod
    def name(self, path):
        """The last component of ``path``."""


def add_docs_to_errors(func):
    """Wrap a back-end operation; arguments, results and raised errors pass through unchanged.

    The wrapper keeps the operation's name, documentation and signature.
    """

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper


_EXACT = {"str": str, str: str, "bytes": bytes, bytes: bytes}


def storage_typed(func):
    """Check the ``str`` and ``bytes`` parameters of a storage operation on every call.

    Such a parameter takes exactly that type (a subclass, a path object or a ``bytearray`` is refused) and
    ``None`` only where ``None`` is its default; anything else raises the argument ``TypeError`` before the
    operation runs. Results are not checked.
    """
    sig = inspect.signature(func)
    checks = []
    for pos, (name, p) in enumerate(sig.parameters.items()):
        expected = _EXACT.get(p.annotation) if p.annotation is not p.empty else None
        if expected is None or p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        idx = pos if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) else None
        checks.append((name, idx, expected, p.default is None))
    if not checks:
        return func

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        nargs = len(args)
        for name, idx, expected, none_ok in checks:
            if idx is not None and idx < nargs:
                value = args[idx]
            elif name in kwargs:
                value = kwargs[name]
            else:
                continue
            if type(value) is not expected and not (none_ok and value is None):
                raise arg_type_error(name, expected, value)
        return func(*args, **kwargs)

    wrapper.__signature__ = sig
    return wrapper


def localpath_to_bytestream(path):
    """The whole content of the local file ``path`` (text or path-like) as an ``io.BytesIO`` at position 0.

    The file is read in one call and the stream shares the bytes read (no second copy).
    """
    with open(os.fspath(path), "rb") as f:
        return io.BytesIO(f.read())


def bytes_to_bytestream(data):
    """``data`` (bytes) as an ``io.BytesIO`` at position 0."""
    return io.BytesIO(data)


def local_mirror_path(local_copy_dir, name, folder=None):
    """The local copy of the remote object ``name`` ("/"-separated) under ``local_copy_dir`` (and ``folder``).

    ``folder`` (an account, bucket, container or share name) is one plain folder name, so objects of two buckets
    never share a copy; with an empty ``name`` the result is that folder. Raises ``ValueError`` when ``name``
    holds an empty, "." or ".." component (two names would share one copy: "m/./k" and "m/k", "a//b" and
    "a/b"), or when the result, with symbolic links resolved, is not strictly inside ``local_copy_dir``/``folder``.
    """
    base = os.path.realpath(os.fspath(local_copy_dir))
    if folder is not None:
        if folder in ("", ".", "..") or "/" in folder or os.sep in folder:
            raise ValueError("Not a plain folder name for a local copy: " + repr(folder))
        base = os.path.join(base, folder)
    relative = name.lstrip("/")
    if not relative and folder is not None:
        return base
    parts = relative.rstrip("/").split("/")  # a trailing "/" marks a directory, which has no copy anyway
    if ".." in parts:
        raise ValueError("Object name " + name + " holds a '..' component: it leads outside the local copy "
                         "directory " + base)
    if "" in parts or "." in parts:
        raise ValueError("Object name " + name + " holds an empty or '.' component: its local copy would be the "
                         "copy of another name")
    target = os.path.realpath(os.path.join(base, relative))
    if target == base or os.path.commonpath([base, target]) != base:
        raise ValueError("Object name " + name + " leads outside the local copy directory " + base)
    return target
