"""Local file-system back end of the storage operation set."""

import io
import os
import pathlib
import shutil
from typing import List, Union

from veltrane.data.storage.storage import Storage, copy_file, localpath_to_bytestream, storage_typed, write_aside

__all__ = ["StorageLocal"]


def _is_same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


class StorageLocal(Storage):
    """Files and directories on the local file system, with the process's working directory and permissions.

    Holds no state; prints nothing. Path results are text, normalised as ``pathlib`` writes them (repeated and
    trailing separators and "." components dropped, ".." kept). Files that replace something (``dump_bytes``,
    ``local_to_storage``, ``storage_to_local``) are written beside the target and renamed into place, so a failure
    leaves the old content whole and never a partial file. A symbolic link is written through to its target (the
    link stays); a file with several hard links, a FIFO or a device is written in place.
    """

    @storage_typed
    def read_bytes(self, storage_path: str, local_copy_dir: str = None) -> io.BytesIO:
        """Read the whole content of a local file.

        With a non-empty ``local_copy_dir`` the file is first copied to ``local_copy_dir`` joined with its absolute
        path (without the root), unless that copy exists already; the copy is then read and kept for later reads.
        """
        if not local_copy_dir:
            return localpath_to_bytestream(storage_path)
        mirror = pathlib.Path(local_copy_dir) / self._get_abs_path_no_root(storage_path)
        if not mirror.exists():
            mirror.parent.mkdir(parents=True, exist_ok=True)
            self.storage_to_local(storage_path, str(mirror))
        return localpath_to_bytestream(mirror)

    @storage_typed
    def dump_bytes(self, data: bytes, path: str) -> str:
        """Write ``data`` as the whole content of the file; missing folders are not created.

        Parameters
        ----------
        data : bytes
            The content.
        path : str
            The file.

        Returns
        -------
        str
            ``path``.
        """
        def fill(tmp):
            with open(tmp, "wb") as f:
                f.write(data)

        write_aside(path, fill)
        return path

    @storage_typed
    def storage_to_local(self, storage_path: str, local_path: Union[str, os.PathLike]) -> str:
        """Copy ``storage_path`` to ``local_path`` unless something exists there.

        The returned local path is normalised text. ``FileNotFoundError`` is raised when ``storage_path`` is not a
        file, even when the local copy exists.
        """
        if not self.is_file(storage_path):
            raise FileNotFoundError("Path " + storage_path + " doesn't exist or is a directory.")
        local = pathlib.Path(os.fspath(local_path))
        if not local.exists():
            local.parent.mkdir(parents=True, exist_ok=True)
            copy_file(storage_path, local)
        return str(local)

    @storage_typed
    def local_to_storage(self, local_path: Union[str, os.PathLike], storage_path: str) -> str:
        """Copy the local file to ``storage_path``; into it, under the file's name, when it is a directory.

        An existing file is replaced; missing folders are not created.

        Parameters
        ----------
        local_path : str or path-like
            The local file.
        storage_path : str
            The target file or directory.

        Returns
        -------
        str
            The path written.

        Raises
        ------
        FileNotFoundError
            When ``local_path`` does not exist.
        shutil.SameFileError
            When the target is ``local_path`` itself.
        """
        if not os.path.exists(local_path):
            raise FileNotFoundError("Path " + os.fspath(local_path) + " could not be found")
        target = storage_path
        if os.path.isdir(target):
            target = os.path.join(target, os.path.basename(os.fspath(local_path)))
        if _is_same_file(local_path, target):
            raise shutil.SameFileError("{!r} and {!r} are the same file".format(os.fspath(local_path), target))
        copy_file(local_path, target)
        return target

    @storage_typed
    def stored_size(self, path: str) -> int:
        """Give the size of the regular file at ``path``; a symbolic link is followed."""
        if not self.is_file(path):
            raise FileNotFoundError("Path " + path + " doesn't exist or is a directory.")
        return os.stat(path).st_size

    @storage_typed
    def stored_mtime(self, path: str) -> float:
        """Give the time the regular file at ``path`` was last written; a symbolic link is followed."""
        if not self.is_file(path):
            raise FileNotFoundError("Path " + path + " doesn't exist or is a directory.")
        return os.stat(path).st_mtime

    @storage_typed
    def iterdir(self, dir_path: str, include_dirs: bool = False) -> List[str]:
        """List the entries of ``dir_path``, unsorted."""
        if not self.exists(dir_path):
            raise FileNotFoundError("Path " + dir_path + " could not be found")
        if self.is_file(dir_path):
            return [dir_path]
        names = os.listdir(dir_path)
        if not include_dirs:
            names = [n for n in names if not self.is_dir(self.joinpath(dir_path, n))]
        return [self.joinpath(dir_path, n) for n in names]

    @storage_typed
    def exists(self, path: str) -> bool:
        """Tell whether anything exists at ``path``; symbolic links are followed."""
        return os.path.exists(path)

    @storage_typed
    def is_dir(self, path: str) -> bool:
        """Tell whether ``path`` is a directory; symbolic links are followed."""
        return pathlib.Path(path).is_dir()

    @storage_typed
    def is_file(self, path: str) -> bool:
        """Tell whether ``path`` is a regular file; symbolic links are followed."""
        return pathlib.Path(path).is_file()

    @storage_typed
    def is_absolute(self, path: str) -> bool:
        """Tell whether ``path`` begins at the root."""
        return pathlib.Path(path).is_absolute()

    @storage_typed
    def mkdir(self, dir_path: str, parents: bool = False, exist_ok: bool = False) -> None:
        """Create a local directory."""
        pathlib.Path(dir_path).mkdir(parents=bool(parents), exist_ok=bool(exist_ok))

    @storage_typed
    def remove_dir(self, path: str) -> None:
        """Delete the directory with everything below it; a missing path is no error.

        Parameters
        ----------
        path : str
            The directory.

        Raises
        ------
        ValueError
            When ``path`` is the root, the working directory or one of its ancestors.
        """
        real = os.path.realpath(path)
        if os.path.commonpath([real, os.path.realpath(os.getcwd())]) == real:
            raise ValueError("Refusing to remove the root or the working directory (or one of its parents): " + path)
        try:
            shutil.rmtree(path)
        except FileNotFoundError:
            pass

    def joinpath(self, dir_path: Union[str, os.PathLike], path: Union[str, os.PathLike]) -> str:
        """Join ``path`` to ``dir_path`` as ``pathlib`` joins; an absolute ``path`` stands alone.

        Parameters
        ----------
        dir_path : str or path-like
            The directory.
        path : str or path-like
            What to append.

        Returns
        -------
        str
            The joined path.
        """
        return str(pathlib.Path(dir_path) / path)

    @storage_typed
    def parents(self, path: str) -> List[str]:
        """List the ancestors of ``path``, nearest first; ``[path]`` when it has none."""
        ancestors = [str(p) for p in pathlib.Path(path).parents]
        return ancestors if ancestors else [path]

    @storage_typed
    def parent(self, path: str) -> str:
        """Give the nearest ancestor of ``path``; the root is its own parent."""
        return self.parents(path)[0]

    @storage_typed
    def stem(self, path: str) -> str:
        """Give the last component of ``path`` without its last suffix."""
        return pathlib.Path(path).stem

    @storage_typed
    def name(self, path: str) -> str:
        """Give the last component of ``path``."""
        return pathlib.Path(path).name

    @storage_typed
    def _get_abs_path_no_root(self, path: str) -> str:
        """``path`` made absolute and normalised, without its root: ``/a/../b/./c`` gives ``b/c``, the root ``.``."""
        parts = pathlib.Path(os.path.abspath(path)).parts
        return str(pathlib.Path(*parts[1:]))


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
