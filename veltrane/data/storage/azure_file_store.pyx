# cython: wraparound=True, boundscheck=True
# (no hot loops here: ordinary Python indexing semantics, negative indices included)
"""Azure file-share back end: ``<protocol>://<account>.file.<suffix>/<share>/<path>``.

A file share has real directories: `mkdir` creates them level by level and `remove_dir` deletes a tree entry by
entry. The account, protocol and endpoint suffix come from the connection string in the configuration (section
``azure``, key ``storage_connection_string``); addresses of another account or host are refused.
"""

import os
from typing import List, Union

from azure.core.exceptions import HttpResponseError, ResourceNotFoundError
from azure.storage.fileshare import ShareDirectoryClient, ShareFileClient, ShareServiceClient

from veltrane.data.storage._cloud import AzureAccountMixin, CloudStorage
from veltrane.data.storage.storage import add_docs_to_errors, storage_typed

__all__ = ["StorageAzureFile"]


class StorageAzureFile(AzureAccountMixin, CloudStorage):
    """Files and directories on Azure file shares, through one ``ShareServiceClient``.

    The connection string is read from the configuration (section "azure", ``storage_connection_string``) when
    the back end is made, and is not kept. Directories are the share's own. Addresses of another account are
    refused.

    Attributes
    ----------
    endpoint_protocol : str
        The protocol of the account's addresses, from the connection string.
    endpoint_suffix : str
        The endpoint suffix, from the connection string.
    account_name : str
        The storage account, from the connection string.
    client : azure.storage.fileshare.ShareServiceClient
        The client used by every operation.
    """

    _SERVICE = "file"

    def __init__(self):
        self._connect(ShareServiceClient, "Azure File Storage")

    read_bytes = add_docs_to_errors(CloudStorage.read_bytes)

    @add_docs_to_errors
    @storage_typed
    def dump_bytes(self, data: bytes, path: str) -> None:
        """Write ``data`` as the whole content of the file; its directory must exist."""
        self._get_file(path).upload_file(data)

    @add_docs_to_errors
    @storage_typed
    def local_to_storage(self, local_path: Union[str, os.PathLike], storage_path: str) -> str:
        """Upload the local file to ``storage_path``, streamed rather than read into memory."""
        file_client = self._get_file(storage_path)
        with open(local_path, "rb") as f:
            file_client.upload_file(f)
        return storage_path

    @add_docs_to_errors
    @storage_typed
    def iterdir(self, dir_path: str, include_dirs=False) -> List[str]:
        """List the files (and, with ``include_dirs``, sub-directories) directly in ``dir_path``."""
        if not self.exists(dir_path):
            raise FileNotFoundError("Path " + dir_path + " could not be found")
        if self.is_file(dir_path):
            return [dir_path]
        share, rel = self._parse_url(dir_path)
        base = rel.strip("/")
        dir_client = self._get_dir(dir_path)
        if not dir_client.exists():
            # gone since the test above: the address may be a file by now
            return [dir_path] if self._get_file(dir_path).exists() else []
        out = []
        for entry in list(dir_client.list_directories_and_files()):
            if entry["is_directory"] and not include_dirs:
                continue
            child = base + "/" + entry["name"] if base else entry["name"]
            out.append(self._filename_to_azureuri(share, child))
        return list(dict.fromkeys(out))

    @storage_typed
    def exists(self, path: str) -> bool:
        """Tell whether a file or a directory exists at ``path``."""
        return self.is_file(path) or self.is_dir(path)

    @add_docs_to_errors
    @storage_typed
    def is_dir(self, path: str) -> bool:
        """Tell whether ``path`` is a directory; a share root counts when the share exists."""
        return self._get_dir(path).exists()

    @add_docs_to_errors
    @storage_typed
    def is_file(self, path: str) -> bool:
        """Tell whether ``path`` is a file; an address ending in "/" never is (no request is made)."""
        if path.endswith("/"):
            return False
        return self._get_file(path).exists()

    @add_docs_to_errors
    @storage_typed
    def mkdir(self, dir_path: str, parents=False, exist_ok=False) -> None:
        """Create the directory, and with ``parents`` the missing directories above it; never the share."""
        if self.exists(dir_path) and not exist_ok:
            raise FileExistsError("Path " + dir_path + " already exists")
        parent = self.parent(dir_path)
        if not self.exists(parent) and not parents:
            raise FileNotFoundError("Path " + parent + " doesn't exist")
        ancestors = self.parents(dir_path)[::-1]
        if not self.is_dir(ancestors[0]):
            raise FileNotFoundError("Path " + ancestors[0] + " doesn't exist")
        for ancestor in ancestors[1:]:
            if not self.exists(ancestor):
                self._get_dir(ancestor).create_directory()
        dir_client = self._get_dir(dir_path)
        if not dir_client.exists():
            dir_client.create_directory()

    @add_docs_to_errors
    @storage_typed
    def remove_dir(self, dir_path: str) -> None:
        """Delete the directory with everything below it, each directory after its contents.

        Parameters
        ----------
        dir_path : str
            The directory's address.

        Raises
        ------
        ValueError
            When ``dir_path`` is not a directory.
        """
        if not self.is_dir(dir_path):
            raise ValueError("Path is not a dir: " + dir_path)
        self._remove_dir_client(self._get_dir(dir_path))

    @add_docs_to_errors
    def _remove_dir_client(self, dir_client):
        for entry in list(dir_client.list_directories_and_files()):
            if entry["is_directory"]:
                self._remove_dir_client(dir_client.get_subdirectory_client(entry["name"]))
            else:
                dir_client.get_file_client(entry["name"]).delete_file()
        dir_client.delete_directory()

    # -- addresses and clients

    def _address(self, container, name):
        return self._filename_to_azureuri(container, name)

    @storage_typed
    def _filename_to_azureuri(self, share_name: str, file_name: str) -> str:
        """The address of ``file_name`` in ``share_name`` on the configured account."""
        return self._azure_address(share_name, file_name)

    @add_docs_to_errors
    @storage_typed
    def _get_file(self, path: str) -> ShareFileClient:
        share, rel = self._parse_url(path)
        return self.client.get_share_client(share).get_file_client(rel)

    @add_docs_to_errors
    @storage_typed
    def _get_dir(self, path: str) -> ShareDirectoryClient:
        share, rel = self._parse_url(path)
        return self.client.get_share_client(share).get_directory_client(rel.rstrip("/"))

    def _on_file(self, path, call):
        """``call(file client of path)``, or None when the name holds no file: nothing, or a directory, whatever
        error the service gives for a directory's name (it is asked whether the name is one only then)."""
        try:
            return call(self._get_file(path))
        except ResourceNotFoundError:
            return None
        except HttpResponseError:
            if self.is_dir(path):
                return None
            raise

    def _read_object(self, path):
        data = self._on_file(path, lambda f: f.download_file().readall())
        if data is None:
            raise FileNotFoundError("Path " + path + self._NOT_FOUND)
        return data

    def _object_properties(self, path):
        properties = self._on_file(path, lambda f: f.get_file_properties())
        return None if properties is None else (properties.size, properties.last_modified)

    def _download_to(self, path, local_file):
        with open(local_file, "wb") as f:
            self._get_file(path).download_file().readinto(f)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
