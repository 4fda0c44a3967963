# cython: wraparound=True, boundscheck=True
# (no hot loops here: ordinary Python indexing semantics, negative indices included)
"""Azure blob back end: ``<protocol>://<account>.blob.<suffix>/<container>/<blob name>``.

Containers are flat; directories are name prefixes ending in "/", made visible by empty marker blobs. The
account, protocol and endpoint suffix come from the connection string in the configuration (section ``azure``,
key ``storage_connection_string``); addresses of another account or host are refused.
"""

import os
from typing import Union

from azure.core.exceptions import ResourceNotFoundError
from azure.storage.blob import BlobClient, BlobServiceClient

from veltrane.data.storage._cloud import AzureAccountMixin, PrefixStorage, chunks, wrapped_operations
from veltrane.data.storage.storage import add_docs_to_errors, storage_typed

__all__ = ["StorageAzureBlob"]

# The service deletes at most this many blobs in one batch request.
_BATCH_DELETE_LIMIT = 256


class StorageAzureBlob(AzureAccountMixin, PrefixStorage):
    """Blobs in Azure Blob Storage, through one ``BlobServiceClient``.

    The connection string is read from the configuration (section "azure", ``storage_connection_string``) when
    the back end is made, and is not kept. Directories are name prefixes ending in "/". Addresses of another
    account are refused.

    Attributes
    ----------
    endpoint_protocol : str
        The protocol of the account's addresses, from the connection string.
    endpoint_suffix : str
        The endpoint suffix, from the connection string.
    account_name : str
        The storage account, from the connection string.
    client : azure.storage.blob.BlobServiceClient
        The client used by every operation.
    """

    _SERVICE = "blob"

    def __init__(self):
        self._connect(BlobServiceClient, "Azure Blob Storage")

    read_bytes, iterdir, exists, remove_dir = wrapped_operations(
        PrefixStorage, "read_bytes", "iterdir", "exists", "remove_dir"
    )

    @add_docs_to_errors
    @storage_typed
    def dump_bytes(self, data: bytes, path: str) -> None:
        """Write ``data`` as the whole content of the blob, replacing it."""
        self._get_blob(path).upload_blob(data, overwrite=True)

    @add_docs_to_errors
    @storage_typed
    def local_to_storage(self, local_path: Union[str, os.PathLike], storage_path: str) -> str:
        """Upload the local file to ``storage_path``, streamed rather than read into memory."""
        blob = self._get_blob(storage_path)
        with open(local_path, "rb") as f:
            blob.upload_blob(f, overwrite=True)
        return storage_path

    def _address(self, container, name):
        return self._blobname_to_azureuri(container, name)

    @storage_typed
    def _blobname_to_azureuri(self, container_name: str, blob_name: str) -> str:
        """The address of ``blob_name`` in ``container_name`` on the configured account."""
        return self._azure_address(container_name, blob_name)

    @add_docs_to_errors
    @storage_typed
    def _get_blob(self, path: str) -> BlobClient:
        container, name = self._parse_url(path)
        return self.client.get_container_client(container).get_blob_client(name)

    def _container_exists(self, container):
        return self.client.get_container_client(container).exists()

    def _object_exists(self, container, name):
        return self.client.get_container_client(container).get_blob_client(name).exists()

    def _list_names(self, container, prefix, limit):
        names = self.client.get_container_client(container).list_blob_names(
            name_starts_with=prefix, results_per_page=limit
        )
        try:
            if limit is None:
                return list(names)
            return [name for _, name in zip(range(limit), names)]
        except ResourceNotFoundError:
            return []

    def _delete_names(self, container, names):
        container_client = self.client.get_container_client(container)
        for part in chunks(names, _BATCH_DELETE_LIMIT):
            container_client.delete_blobs(*part)

    def _read_object(self, path):
        try:
            return self._get_blob(path).download_blob().readall()
        except ResourceNotFoundError as exc:
            raise FileNotFoundError("Path " + path + self._NOT_FOUND) from exc

    def _object_properties(self, path):
        try:
            properties = self._get_blob(path).get_blob_properties()
        except ResourceNotFoundError:
            return None
        return properties.size, properties.last_modified

    def _download_to(self, path, local_file):
        with open(local_file, "wb") as f:
            self._get_blob(path).download_blob().readinto(f)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
