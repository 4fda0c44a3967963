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
    "Storage",
    "add_docs_to_errors",
    "storage_typed",
    "write_aside",
    "writing_back",
    "copy_file",
    "fsync_file",
    "fsync_dir",
    "local_mirror_path",
    "localpath_to_bytestream",
    "bytes_to_bytestream",
    "complete_operation_docs",
]


class Storage(abc.ABC):
    """The storage operation set: one back end per kind of path.

    Paths are text. Results that are paths are text. ``iterdir`` lists the direct children of a directory (files
    always, sub-directories when ``include_dirs`` is true); a file gives a one-element list holding itself.
    ``read_bytes`` returns an in-memory binary stream of the whole file; with a ``local_copy_dir`` it keeps a local
    copy under that directory and serves later reads from it.

    Notes
    -----
    The operations are documented once, here. A back end's operation whose docstring has no Parameters section
    takes the sections of the operation of this name below (see `complete_operation_docs`), so ``help()`` on
    any back end shows its arguments.
    """

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        complete_operation_docs(cls)

    @abc.abstractmethod
    def read_bytes(self, storage_path, local_copy_dir=None):
        """Read the whole content of a file.

        Parameters
        ----------
        storage_path : str
            The file.
        local_copy_dir : str, optional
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

    @abc.abstractmethod
    def dump_bytes(self, data, path):
        """Write ``data`` as the whole content of the file, replacing earlier content.

        Parameters
        ----------
        data : bytes
            The content.
        path : str
            The file.

        Returns
        -------
        str or None
            The path written, where the back end gives it.
        """

    @abc.abstractmethod
    def storage_to_local(self, storage_path, local_path):
        """Copy the stored file to a local path unless a file is already there.

        Parameters
        ----------
        storage_path : str
            The stored file.
        local_path : str or path-like
            The local copy; parent folders are created.

        Returns
        -------
        str
            The local path.

        Raises
        ------
        FileNotFoundError
            When ``storage_path`` is not a file.
        """

    @abc.abstractmethod
    def local_to_storage(self, local_path, storage_path):
        """Copy a local file to storage, replacing earlier content.

        Parameters
        ----------
        local_path : str or path-like
            The local file.
        storage_path : str
            Where it goes.

        Returns
        -------
        str
            The stored path.
        """

    @abc.abstractmethod
    def stored_size(self, path):
        """Give the size of a stored file, asked without reading its content.

        Parameters
        ----------
        path : str
            The file.

        Returns
        -------
        int
            The size in bytes.

        Raises
        ------
        FileNotFoundError
            When no file is there.
        """

    def stored_mtime(self, path):
        """Give the time a stored file was last written, by the store's own clock.

        The store stamps it, whatever this machine's clock says.

        Parameters
        ----------
        path : str
            The file.

        Returns
        -------
        float
            Seconds since the epoch.

        Raises
        ------
        FileNotFoundError
            When no file is there.
        NotImplementedError
            When the back end keeps no modification times.
        """
        raise NotImplementedError(type(self).__name__ + " keeps no modification times")

    @abc.abstractmethod
    def iterdir(self, dir_path, include_dirs=False):
        """List the direct children of a directory.

        Parameters
        ----------
        dir_path : str
            The directory; a file gives a list holding itself.
        include_dirs : bool, default False
            List sub-directories as well as files.

        Returns
        -------
        list of str
            The full paths of the children.

        Raises
        ------
        FileNotFoundError
            When nothing is there.
        """

    @abc.abstractmethod
    def exists(self, path):
        """Tell whether a file or a directory exists at ``path``.

        Parameters
        ----------
        path : str
            The path.

        Returns
        -------
        bool
            True when something is there.
        """

    @abc.abstractmethod
    def is_dir(self, path):
        """Tell whether ``path`` is a directory.

        Parameters
        ----------
        path : str
            The path.

        Returns
        -------
        bool
            True for a directory.
        """

    @abc.abstractmethod
    def is_file(self, path):
        """Tell whether ``path`` is a file.

        Parameters
        ----------
        path : str
            The path.

        Returns
        -------
        bool
            True for a file.
        """

    @abc.abstractmethod
    def is_absolute(self, path):
        """Tell whether ``path`` is absolute for this back end; no storage is contacted.

        Parameters
        ----------
        path : str
            The path.

        Returns
        -------
        bool
            True for an absolute path.
        """

    @abc.abstractmethod
    def mkdir(self, dir_path, parents=False, exist_ok=False):
        """Create a directory.

        Parameters
        ----------
        dir_path : str
            The directory.
        parents : bool, default False
            Create missing ancestors too.
        exist_ok : bool, default False
            Accept a directory that exists already.

        Raises
        ------
        FileExistsError
            When the directory exists and ``exist_ok`` is false.
        FileNotFoundError
            When its parent is missing and ``parents`` is false.
        """

    @abc.abstractmethod
    def remove_dir(self, path):
        """Remove a directory with everything below it.

        Parameters
        ----------
        path : str
            The directory.
        """

    @abc.abstractmethod
    def joinpath(self, dir_path, path):
        """Append a path to a directory with one separator.

        Parameters
        ----------
        dir_path : str
            The directory.
        path : str
            What to append.

        Returns
        -------
        str
            The joined path.
        """

    @abc.abstractmethod
    def parents(self, path):
        """List the ancestor directories of ``path``.

        Parameters
        ----------
        path : str
            The path.

        Returns
        -------
        list of str
            The ancestors, nearest first.
        """

    @abc.abstractmethod
    def parent(self, path):
        """Give the nearest ancestor of ``path``.

        Parameters
        ----------
        path : str
            The path.

        Returns
        -------
        str
            The nearest ancestor directory.
        """

    @abc.abstractmethod
    def stem(self, path):
        """Give the last component of ``path`` without its last suffix.

        Parameters
        ----------
        path : str
            The path.

        Returns
        -------
        str
            The stem.
        """

    @abc.abstractmethod
    def name(self, path):
        """Give the last component of ``path``.

        Parameters
        ----------
        path : str
            The path.

        Returns
        -------
        str
            The name.
        """


def complete_operation_docs(storage_cls):
    """Give the operations ``storage_cls`` defines the sections of `Storage`'s operations they leave out.

    An operation of the storage set that ``storage_cls`` defines and whose docstring has no Parameters section
    gets the Parameters, Returns and Raises sections of `Storage`'s operation of that name after its own text, so
    an override states only what it adds. Other members are left as they are.

    Parameters
    ----------
    storage_cls : type
        A subclass of `Storage`, as it is created.
    """
    for name, attr in vars(storage_cls).items():
        base = getattr(Storage, name, None)
        if name.startswith("_") or not callable(attr) or base is None:
            continue
        own = inspect.cleandoc(attr.__doc__ or "")
        sections = inspect.cleandoc(base.__doc__ or "").partition("\nParameters\n")
        if not own or "Parameters\n" in own or not sections[1]:
            continue
        attr.__doc__ = own + "\n" + sections[1] + sections[2]


def add_docs_to_errors(func):
    """Wrap a back-end operation; arguments, results and raised errors pass through unchanged.

    Parameters
    ----------
    func : callable
        The operation.

    Returns
    -------
    callable
        The wrapper, with the operation's name, documentation and signature.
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

    Parameters
    ----------
    func : callable
        The operation; its parameters annotated ``str`` or ``bytes`` are checked.

    Returns
    -------
    callable
        The checking wrapper, with the operation's name, documentation and signature; ``func`` itself when it has
        no such parameter.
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
    """Read a local file into an in-memory stream.

    The file is read in one call and the stream shares the bytes read (no second copy).

    Parameters
    ----------
    path : str or path-like
        The local file.

    Returns
    -------
    io.BytesIO
        The whole content, at position 0.
    """
    with open(os.fspath(path), "rb") as f:
        return io.BytesIO(f.read())


def bytes_to_bytestream(data):
    """Put bytes into an in-memory stream.

    Parameters
    ----------
    data : bytes
        The content.

    Returns
    -------
    io.BytesIO
        The content, at position 0.
    """
    return io.BytesIO(data)


def local_mirror_path(local_copy_dir, name, folder=None):
    """Give the local copy of a remote object under a copy directory.

    Parameters
    ----------
    local_copy_dir : str or path-like
        The copy directory.
    name : str
        The object's "/"-separated name; empty names the folder itself.
    folder : str, optional
        An account, bucket, container or share name: one plain folder name, so objects of two buckets never
        share a copy.

    Returns
    -------
    str
        The path of the copy, symbolic links resolved.

    Raises
    ------
    ValueError
        When ``folder`` is no plain folder name, when ``name`` holds an empty, "." or ".." component (two names
        would share one copy: "m/./k" and "m/k", "a//b" and "a/b"), or when the result is not strictly inside
        ``local_copy_dir`` (and ``folder``).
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
        raise ValueError(
            "Object name " + name + " holds a '..' component: it leads outside the local copy directory " + base
        )
    if "" in parts or "." in parts:
        raise ValueError(
            "Object name " + name + " holds an empty or '.' component: its local copy would be the copy of another name"
        )
    target = os.path.realpath(os.path.join(base, relative))
    if target == base or os.path.commonpath([base, target]) != base:
        raise ValueError("Object name " + name + " leads outside the local copy directory " + base)
    return target
