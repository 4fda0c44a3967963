# cython: wraparound=True, boundscheck=True
# (no hot loops here: ordinary Python indexing semantics, negative indices included)
"""Google Cloud Storage back end: ``gs://<bucket>/<object name>``.

Buckets are flat; directories are name prefixes ending in "/", made visible by empty marker objects. The client
authenticates with the authorised-user credentials of the configuration's section ``gcp``: ``quota_project_id``
(also the client's project), ``client_id``, ``client_secret`` and ``refresh_token``.
"""

import os
from typing import Tuple, Union
from urllib.parse import urlsplit

from google.api_core.exceptions import NotFound
from google.cloud import storage
from google.cloud.storage.blob import Blob
from google.oauth2.credentials import Credentials

from veltrane.configuration import VeltraneConfiguration
from veltrane.data.storage._cloud import PrefixStorage, wrapped_operations
from veltrane.data.storage.storage import add_docs_to_errors, storage_typed

__all__ = ["StorageGCP"]

_CREDENTIAL_KEYS = ("quota_project_id", "client_id", "client_secret", "refresh_token")


class StorageGCP(PrefixStorage):
    """Objects in Google Cloud Storage, through one ``storage.Client``.

    The credentials are read from the configuration's section "gcp" (``quota_project_id``, ``client_id``,
    ``client_secret``, ``refresh_token``) when the back end is made, and are not kept on it. Directories are name
    prefixes ending in "/".

    Attributes
    ----------
    client : google.cloud.storage.Client
        The client used by every operation.
    """

    _PREFIX = "gs://"
    _NOT_A_FILE = " doesn't exist or is a directory"

    def __init__(self):
        config = VeltraneConfiguration()
        user_info = {key: config.get_param(key, "gcp") for key in _CREDENTIAL_KEYS}
        try:
            missing = [key for key, value in user_info.items() if not value]
            if missing:
                raise ValueError("Missing settings in section gcp: " + ", ".join(missing))
            credentials = Credentials.from_authorized_user_info(user_info)
            self.client = storage.Client(project=user_info["quota_project_id"], credentials=credentials)
        except Exception as exc:
            raise Exception(
                "Exception while creating GCP storage client. Check Veltrane config fileor use the "
                "`veltrane-init` command to configure credentials for GCP storage.\n" + str(exc)
            ) from exc

    @add_docs_to_errors
    @storage_typed
    def local_to_storage(self, local_path: Union[str, os.PathLike], storage_path: str) -> str:
        """Upload the local file to ``storage_path``."""
        self._create_blob(storage_path).upload_from_filename(local_path)
        return storage_path

    @add_docs_to_errors
    @storage_typed
    def dump_bytes(self, data: bytes, storage_path: str) -> None:
        """Write ``data`` as the whole content of the object, replacing it.

        Parameters
        ----------
        data : bytes
            The content.
        storage_path : str
            The object's "gs://" address.
        """
        self._create_blob(storage_path).upload_from_string(data)

    @storage_typed
    def joinpath(self, dir_path: str, blob_name: str):
        """Join ``dir_path`` without trailing "/", one "/", then ``blob_name`` without leading "/".

        Parameters
        ----------
        dir_path : str
            The directory.
        blob_name : str
            The name to append.

        Returns
        -------
        str
            The joined address.
        """
        return PrefixStorage.joinpath(self, dir_path, blob_name)

    @add_docs_to_errors
    @storage_typed
    def remove_dir(self, path: str) -> None:
        """Delete the directory's marker and every object below it.

        Parameters
        ----------
        path : str
            The directory's "gs://" address.

        Raises
        ------
        ValueError
            When ``path`` is not a directory or is a bucket root.
        """
        return PrefixStorage.remove_dir(self, path)

    read_bytes, storage_to_local, iterdir, exists = wrapped_operations(
        PrefixStorage, "read_bytes", "storage_to_local", "iterdir", "exists"
    )

    # -- addresses and objects

    @storage_typed
    def _parse_url(self, path: str) -> Tuple[str, str]:
        """(bucket name, object name): the address's host, and its path without leading "/"."""
        parts = urlsplit(path)
        return parts.netloc, parts.path.lstrip("/")

    def _address(self, container, name):
        return self._blobname_to_gcpurl(name, container)

    @storage_typed
    def _blobname_to_gcpurl(self, blob_name: str, bucket_name: str) -> str:
        """The address of ``blob_name`` in ``bucket_name``."""
        return "gs://" + bucket_name + "/" + blob_name

    @add_docs_to_errors
    @storage_typed
    def _create_blob(self, path: str) -> Blob:
        """The blob object of ``path`` for writing (no request)."""
        bucket, name = self._parse_url(path)
        return self.client.bucket(bucket).blob(name)

    @add_docs_to_errors
    @storage_typed
    def _get_blob(self, path: str) -> Blob:
        """The stored blob of ``path``; ``FileNotFoundError`` when there is none."""
        bucket, name = self._parse_url(path)
        try:
            blob = self.client.bucket(bucket).get_blob(name) if name else None
        except NotFound:
            blob = None
        if blob is None:
            raise FileNotFoundError("Path " + path + self._NOT_FOUND)
        return blob

    def _container_exists(self, bucket):
        return self.client.bucket(bucket).exists()

    def _object_exists(self, bucket, name):
        return self.client.bucket(bucket).blob(name).exists()

    def _list_names(self, bucket, prefix, limit):
        try:
            return [blob.name for blob in self.client.list_blobs(bucket, prefix=prefix, max_results=limit)]
        except NotFound:
            return []

    def _delete_names(self, bucket, names):
        bucket = self.client.bucket(bucket)
        bucket.delete_blobs([bucket.blob(name) for name in names])

    def _read_object(self, path):
        # the media request alone, as the client's own download of a blob it has not looked up
        bucket, name = self._parse_url(path)
        try:
            return self.client.bucket(bucket).blob(name).download_as_bytes()
        except NotFound:
            raise FileNotFoundError("Path " + path + self._NOT_FOUND) from None

    def _object_properties(self, path):
        try:
            blob = self._get_blob(path)
        except FileNotFoundError:
            return None
        return blob.size, blob.updated

    def _download_to(self, path, local_file):
        self._get_blob(path).download_to_filename(local_file)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
