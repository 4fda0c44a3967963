"""Amazon S3 back end of the storage operation set, for paths "s3://" bucket "/" key.

S3 keys are flat; this back end gives them the directory view that the flat cloud stores share (``PrefixStorage``):
"/" separates names, a directory is a key prefix ending in "/" (``mkdir`` writes an empty marker object under it)
and exists when some key lies below it; a path exists when it names an object exactly or such a directory. The
bucket root is "s3://" bucket "/" and exists when the bucket does.

Credentials come from the configuration section ``aws`` (``access_key_id``, ``secret_access_key``, ``region``);
when they are not set, boto3 looks them up as usual (environment, shared files). The endpoint follows boto3's own
settings (``AWS_ENDPOINT_URL_S3``), so an S3-compatible server works too.
"""

import io
import os
import re
from typing import Tuple, Union

import boto3
from botocore.exceptions import ClientError

from veltrane import configuration
from veltrane.data.storage._cloud import PrefixStorage, chunks, folder_form, wrapped_operations
from veltrane.data.storage.storage import add_docs_to_errors, bytes_to_bytestream, storage_typed

__all__ = ["StorageAWS"]

_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.\-]*:")
_DELETE_BATCH = 1000  # the most keys one delete_objects request takes
_MISSING = ("NoSuchKey", "404", "NotFound")
_SINGLE_PUT_MAX = 8 * 1024 * 1024  # boto3's default multipart threshold


class StorageAWS(PrefixStorage):
    """Files and directories in Amazon S3 (or an S3-compatible server) through one boto3 client.

    The credentials and region are read from the configuration's section "aws" (``access_key_id``,
    ``secret_access_key``, ``region``) when the back end is made. Directories are name prefixes ending in "/".

    Attributes
    ----------
    client : botocore client
        The S3 client made at construction and used by every operation.
    """

    _PREFIX = "s3://"
    # a missing key and a directory get one error text: a read that finds no object asks nothing more
    _NOT_FOUND = PrefixStorage._NOT_A_FILE

    def __init__(self):
        config = configuration.VeltraneConfiguration()
        access_key_id = config.get_param(name="access_key_id", section="aws")
        secret_access_key = config.get_param(name="secret_access_key", section="aws")
        region = config.get_param(name="region", section="aws")
        try:
            self.client = boto3.client(
                "s3",
                aws_access_key_id=access_key_id,
                aws_secret_access_key=secret_access_key,
                region_name=region,
            )
        except Exception as e:
            raise Exception(
                "Exception while creating S3 client. Check Veltrane config fileor use the `veltrane-init` command "
                "to configure credentials for AWS S3.\n" + str(e)
            ) from e

    @storage_typed
    def read_bytes(self, storage_path: str, local_copy_dir: str = None) -> io.BytesIO:
        """Read the whole content of the object.

        With a non-empty ``local_copy_dir`` the object is kept at ``local_copy_dir``/bucket/key, downloaded only
        when that copy is missing; later reads use the copy without asking S3. Without one, the object is read
        straight into memory by one ``get_object``. A missing object, or a directory path, raises
        ``FileNotFoundError``; a key that is both an object and a directory is read as the object.
        """
        self._check_file_key(storage_path)
        return PrefixStorage.read_bytes(self, storage_path, local_copy_dir)

    @add_docs_to_errors
    @storage_typed
    def dump_bytes(self, data: bytes, storage_path: str) -> str:
        """Store ``data`` as the whole content of the object, replacing it.

        Data below the multipart threshold goes in one request; larger data through the managed (multipart)
        transfer. Nothing is staged on disk.

        Parameters
        ----------
        data : bytes
            The content.
        storage_path : str
            The object's "s3://" address.

        Returns
        -------
        str
            ``storage_path``.
        """
        bucket, key = self._parse_url(storage_path)
        if len(data) < _SINGLE_PUT_MAX:
            self.client.put_object(Bucket=bucket, Key=key, Body=data)
        else:
            self.client.upload_fileobj(bytes_to_bytestream(data), bucket, key)
        return storage_path

    @add_docs_to_errors
    @storage_typed
    def local_to_storage(self, local_path: Union[str, os.PathLike], storage_path: str) -> str:
        """Upload the local file to the object, replacing it."""
        bucket, key = self._parse_url(storage_path)
        self.client.upload_file(os.fspath(local_path), bucket, key)
        return storage_path

    storage_to_local, iterdir, exists, mkdir = wrapped_operations(
        PrefixStorage, "storage_to_local", "iterdir", "exists", "mkdir"
    )

    @add_docs_to_errors
    @storage_typed
    def remove_dir(self, path: str) -> None:
        """Delete every key below the directory, its marker included.

        Parameters
        ----------
        path : str
            The directory's "s3://" address.

        Raises
        ------
        ValueError
            When the path is not a directory or is the bucket root.
        RuntimeError
            Naming the keys S3 refused to delete.
        """
        PrefixStorage.remove_dir(self, path)

    @storage_typed
    def joinpath(self, dir_path: str, obj_key: str) -> str:
        """Join ``dir_path`` without trailing "/", one "/", then ``obj_key`` without leading "/".

        Parameters
        ----------
        dir_path : str
            The directory.
        obj_key : str
            The name to append.

        Returns
        -------
        str
            The joined address.
        """
        return PrefixStorage.joinpath(self, dir_path, obj_key)

    @storage_typed
    def _parse_url(self, path: str) -> Tuple[str, str]:
        """(bucket, key): the bucket is the text between "//" and the next "/", the key all that follows,
        without leading "/" ("?" and "#" are ordinary characters of a key). Without "//" the bucket is empty.
        """
        scheme = _SCHEME.match(path)
        rest = path[scheme.end():] if scheme else path
        if rest.startswith("//"):
            bucket, _, key = rest[2:].partition("/")
        else:
            bucket, key = "", rest
        return bucket, key.lstrip("/")

    @storage_typed
    def _objkey_to_s3url(self, obj_key: str, bucket_name: str) -> str:
        """"s3://" + bucket + "/" + key."""
        return "s3://" + bucket_name + "/" + obj_key

    # -- what the shared directory view asks of a store

    def _address(self, bucket, key):
        return self._objkey_to_s3url(key, bucket)

    def _check_file_key(self, path):
        if folder_form(self._parse_url(path)[1]):
            raise FileNotFoundError("Path " + path + self._NOT_A_FILE)

    def _container_exists(self, bucket):
        try:
            self.client.head_bucket(Bucket=bucket)
        except ClientError as e:
            if e.response.get("Error", {}).get("Code") in _MISSING + ("NoSuchBucket",):
                return False
            raise
        return True

    def _object_exists(self, bucket, key):
        # the key itself sorts first among the keys it begins
        contents = self.client.list_objects_v2(Bucket=bucket, Prefix=key, MaxKeys=1).get("Contents") or ()
        return any(obj["Key"] == key for obj in contents)

    def _list_names(self, bucket, prefix, limit):
        if limit is not None:
            answer = self.client.list_objects_v2(Bucket=bucket, Prefix=prefix, MaxKeys=limit)
            return [obj["Key"] for obj in answer.get("Contents", ())]
        pages = self.client.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix)
        return [obj["Key"] for page in pages for obj in page.get("Contents", ())]

    def _delete_names(self, bucket, keys):
        failed = []
        for batch in chunks(list(keys), _DELETE_BATCH):
            answer = self.client.delete_objects(
                Bucket=bucket, Delete={"Objects": [{"Key": k} for k in batch], "Quiet": True}
            )
            failed.extend(answer.get("Errors", ()))
        if failed:
            shown = ", ".join("%s (%s: %s)" % (e.get("Key"), e.get("Code"), e.get("Message")) for e in failed[:10])
            raise RuntimeError(
                "Could not delete %d object(s): %s%s" % (len(failed), shown, ", ..." if len(failed) > 10 else "")
            )

    def _read_object(self, path):
        bucket, key = self._parse_url(path)
        try:
            body = self.client.get_object(Bucket=bucket, Key=key)["Body"]
        except ClientError as e:
            if e.response.get("Error", {}).get("Code") in _MISSING:
                raise FileNotFoundError("Path " + path + self._NOT_A_FILE) from e
            raise
        # read to its end, the body hands its connection back to the pool (closing it would drop the connection)
        return body.read()

    def _object_properties(self, path):
        bucket, key = self._parse_url(path)
        try:
            head = self.client.head_object(Bucket=bucket, Key=key)
        except ClientError as e:
            if e.response.get("Error", {}).get("Code") in _MISSING:
                return None
            raise
        return head["ContentLength"], head["LastModified"]

    def _download_to(self, path, local_file):
        bucket, key = self._parse_url(path)
        self.client.download_file(bucket, key, local_file)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
