"""Amazon S3 back end of the storage operation set, for paths "s3://" bucket "/" key.

S3 keys are flat; this back end gives them a directory view with "/" as separator. A directory is a key prefix
ending in "/" (``mkdir`` writes an empty marker object under it); it exists when some key lies below it. The bucket
root is "s3://" bucket "/".

Credentials come from the configuration section ``aws`` (``access_key_id``, ``secret_access_key``, ``region``);
when they are not set, boto3 looks them up as usual (environment, shared files). The endpoint follows boto3's own
settings (``AWS_ENDPOINT_URL_S3``), so an S3-compatible server works too.
"""

import io
import os
import pathlib
import re
from typing import List, Tuple, Union

import boto3
from botocore.exceptions import ClientError

from veltrane import configuration
from veltrane.data import helpers
from veltrane.data.storage.storage import (
    Storage,
    add_docs_to_errors,
    local_mirror_path,
    storage_typed,
    write_aside,
)

__all__ = ["StorageAWS"]

_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.\-]*:")
_DELETE_BATCH = 1000  # the most keys one delete_objects request takes
_MISSING = ("NoSuchKey", "404", "NotFound")
_SINGLE_PUT_MAX = 8 * 1024 * 1024  # boto3's default multipart threshold


class StorageAWS(Storage):
    """Files and directories in Amazon S3 (or an S3-compatible server) through one boto3 client.

    Attributes
    ----------
    client : botocore client
        The S3 client made at construction and used by every operation.
    """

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
    def read_bytes(self, storage_path: str, local_copy_dir: str = None) -> "io.BytesIO":
        """The whole content of the object as an in-memory byte stream.

        With a non-empty ``local_copy_dir`` the object is kept at ``local_copy_dir``/bucket/key, downloaded only
        when that copy is missing; later reads use the copy without asking S3. Without one, the object is read
        straight into memory. A missing object, or a directory path, raises ``FileNotFoundError``.
        """
        bucket, key = self._parse_url(storage_path)
        if not key or key.endswith("/"):
            raise FileNotFoundError("Path " + storage_path + " doesn't exist or is a directory.")
        if local_copy_dir:
            mirror = pathlib.Path(local_mirror_path(local_copy_dir, key, bucket))
            if not mirror.exists():
                mirror.parent.mkdir(parents=True, exist_ok=True)
                self.storage_to_local(storage_path, str(mirror))
            return helpers.localpath_to_bytestream(mirror)
        try:
            body = self.client.get_object(Bucket=bucket, Key=key)["Body"]
        except ClientError as e:
            if e.response.get("Error", {}).get("Code") in _MISSING:
                raise FileNotFoundError("Path " + storage_path + " doesn't exist or is a directory.") from e
            raise
        # read to its end, the body hands its connection back to the pool (closing it would drop the connection)
        return helpers.bytes_to_bytestream(body.read())

    @add_docs_to_errors
    @storage_typed
    def dump_bytes(self, data: bytes, storage_path: str) -> str:
        """Store ``data`` as the whole content of the object, replacing it; returns ``storage_path``.

        Data below the multipart threshold goes in one request; larger data through the managed (multipart)
        transfer. Nothing is staged on disk.
        """
        bucket, key = self._parse_url(storage_path)
        if len(data) < _SINGLE_PUT_MAX:
            self.client.put_object(Bucket=bucket, Key=key, Body=data)
        else:
            self.client.upload_fileobj(helpers.bytes_to_bytestream(data), bucket, key)
        return storage_path

    @add_docs_to_errors
    @storage_typed
    def local_to_storage(self, local_path: "Union[str, os.PathLike]", storage_path: str) -> str:
        """Upload the local file to the object, replacing it; returns ``storage_path``."""
        bucket, key = self._parse_url(storage_path)
        self.client.upload_file(os.fspath(local_path), bucket, key)
        return storage_path

    @add_docs_to_errors
    @storage_typed
    def storage_to_local(self, storage_path: str, local_path: "Union[str, os.PathLike]") -> str:
        """Download the object to ``local_path`` (parent folders created) unless something exists there.

        The download goes to a temporary file renamed into place, so an interrupted transfer leaves no file.
        Returns the local path as normalised text. Raises ``FileNotFoundError`` when the object is not a file.
        """
        if not self.is_file(storage_path):
            raise FileNotFoundError("Path " + storage_path + " doesn't exist or is a directory.")
        bucket, key = self._parse_url(storage_path)
        local = pathlib.Path(os.fspath(local_path))
        if not local.exists():
            local.parent.mkdir(parents=True, exist_ok=True)
            write_aside(local, lambda tmp: self.client.download_file(bucket, key, tmp))
        return str(local)

    @add_docs_to_errors
    @storage_typed
    def iterdir(self, dir_path: str, include_dirs: bool = False) -> "List[str]":
        """Paths of the direct children of the directory (sub-directories, without a final "/", with
        ``include_dirs``), in no defined order. A file gives a one-element list holding ``dir_path``.
        """
        if not self.exists(dir_path):
            raise FileNotFoundError("Path " + dir_path + " could not be found")
        if self.is_file(dir_path):
            return [dir_path]
        bucket, key = self._parse_url(dir_path)
        dir_key = self._dir_key(key)
        children = {}
        found = False
        pages = self.client.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=dir_key, Delimiter="/")
        for page in pages:
            for obj in page.get("Contents", ()):
                found = True
                if obj["Key"] != dir_key:
                    children[self._objkey_to_s3url(obj["Key"], bucket)] = None
            for sub in page.get("CommonPrefixes", ()):
                found = True
                sub_key = sub["Prefix"][:-1]
                if include_dirs and sub_key + "/" != dir_key:
                    children[self._objkey_to_s3url(sub_key, bucket)] = None
        if not found:
            raise FileNotFoundError("Path: " + dir_path + " could not be found.")
        return list(children)

    @add_docs_to_errors
    @storage_typed
    def exists(self, path: str) -> bool:
        """Whether the path names an object, or a directory (some key lies below it).

        A path that only begins some longer key's name does not exist; trailing "/" count as one. A bucket root
        exists when the bucket holds a key.
        """
        bucket, key = self._parse_url(path)
        if not key or key.endswith("/"):
            return self._any_key(bucket, self._dir_key(key))
        return self._has_key(bucket, key) or self._any_key(bucket, key + "/")

    @storage_typed
    def is_dir(self, path: str) -> bool:
        """Whether some key lies below the path taken as a directory (trailing "/" ignored)."""
        return self.exists(path.rstrip("/") + "/")

    @storage_typed
    def is_file(self, path: str) -> bool:
        """Whether the path names an object and no key lies below it."""
        return self.exists(path) and not self.is_dir(path)

    @storage_typed
    def is_absolute(self, path: str) -> bool:
        """Whether the path begins with "s3://" (letter case counts)."""
        return path.startswith("s3://")

    @add_docs_to_errors
    @storage_typed
    def mkdir(self, dir_path: str, parents: bool = False, exist_ok: bool = False) -> None:
        """Write the directory marker (the key ending in "/").

        Raises ``FileExistsError`` when the directory exists (unless ``exist_ok``) and ``FileNotFoundError`` when
        its parent does not (unless ``parents``; ancestors need no marker of their own).
        """
        norm = dir_path.rstrip("/") + "/"
        if not exist_ok and self.exists(norm):
            raise FileExistsError("Path " + norm + " already exists")
        parent = self.parent(norm)
        if not parents and not self.exists(parent):
            raise FileNotFoundError("Path " + parent + " doesn't exist")
        bucket, key = self._parse_url(norm)
        if key:
            self.client.put_object(Bucket=bucket, Key=key)

    @add_docs_to_errors
    @storage_typed
    def remove_dir(self, path: str) -> None:
        """Delete every key below the directory, its marker included, page by page.

        Raises ``ValueError`` when the path is not a directory or is the bucket root, and ``RuntimeError``
        naming the keys S3 refused to delete.
        """
        if not self.is_dir(path):
            raise ValueError("Path is not a dir: " + path)
        bucket, key = self._parse_url(path)
        dir_key = self._dir_key(key)
        if not dir_key:
            raise ValueError("Refusing to remove a whole bucket: " + path)
        failed = []
        pages = self.client.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=dir_key)
        for page in pages:
            keys = [{"Key": obj["Key"]} for obj in page.get("Contents", ())]
            for start in range(0, len(keys), _DELETE_BATCH):
                answer = self.client.delete_objects(
                    Bucket=bucket, Delete={"Objects": keys[start:start + _DELETE_BATCH], "Quiet": True}
                )
                failed.extend(answer.get("Errors", ()))
        if failed:
            shown = ", ".join(
                "%s (%s: %s)" % (err.get("Key"), err.get("Code"), err.get("Message")) for err in failed[:10]
            )
            raise RuntimeError(
                "Could not delete %d object(s) under %s: %s%s" % (len(failed), path, shown, ", ..." if len(failed) > 10 else "")
            )

    @storage_typed
    def joinpath(self, dir_path: str, obj_key: str) -> str:
        """``dir_path`` without trailing "/", one "/", then ``obj_key`` without leading "/"."""
        return dir_path.rstrip("/") + "/" + obj_key.lstrip("/")

    @storage_typed
    def parents(self, path: str) -> "List[str]":
        """The ancestor directories, nearest first, each ending in "/"; the last is the bucket root."""
        bucket, key = self._parse_url(path)
        pieces = key.rstrip("/").split("/")
        keys = [""] if len(pieces) == 1 else ["/".join(pieces[:i]) for i in range(len(pieces) - 1, -1, -1)]
        return [self._objkey_to_s3url(k, bucket).rstrip("/") + "/" for k in keys]

    @storage_typed
    def parent(self, path: str) -> str:
        """The nearest ancestor directory (the bucket root is its own parent)."""
        return self.parents(path)[0]

    @storage_typed
    def stem(self, path: str) -> str:
        """``name`` without its last "." and what follows it."""
        return self.name(path).rpartition(".")[0] if "." in self.name(path) else self.name(path)

    @storage_typed
    def name(self, path: str) -> str:
        """The last "/"-separated piece of the path without trailing "/"."""
        return path.rstrip("/").rpartition("/")[2]

    @storage_typed
    def _parse_url(self, path: str) -> "Tuple[str, str]":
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

    @staticmethod
    def _dir_key(key):
        """The key taken as a directory: trailing "/" made one; the bucket root is the empty key."""
        key = key.rstrip("/")
        return key + "/" if key else ""

    def _any_key(self, bucket, prefix):
        """Whether some key begins with ``prefix`` (one request for one key)."""
        return bool(self.client.list_objects_v2(Bucket=bucket, Prefix=prefix, MaxKeys=1).get("Contents"))

    def _has_key(self, bucket, key):
        """Whether the object ``key`` exists: it sorts first among the keys it begins (one request for one key)."""
        contents = self.client.list_objects_v2(Bucket=bucket, Prefix=key, MaxKeys=1).get("Contents") or ()
        return any(obj["Key"] == key for obj in contents)
