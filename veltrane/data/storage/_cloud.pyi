"""Type stub of the compiled module ``veltrane.data.storage._cloud``: its public names and signatures."""

import io
import os
from typing import Any
from typing import List
from typing import Optional
from typing import Union
from veltrane.data.storage.storage import Storage

AZURE_DEFAULT_ENDPOINT_SUFFIX: Any

class AzureAccountMixin:
    client: Any
    def is_absolute(self, path: str) -> bool: ...

class CloudStorage(Storage):
    def dump_bytes(self, data: Any, path: Any) -> None: ...  # Any: data, path (no annotation, documented type or usual type)
    def exists(self, path: Any) -> None: ...  # Any: path (no annotation, documented type or usual type)
    def is_absolute(self, path: str) -> bool: ...
    def is_dir(self, path: Any) -> None: ...  # Any: path (no annotation, documented type or usual type)
    def is_file(self, path: Any) -> None: ...  # Any: path (no annotation, documented type or usual type)
    def iterdir(self, dir_path: Any, include_dirs: Any = False) -> None: ...  # Any: dir_path, include_dirs (no annotation, documented type or usual type)
    def joinpath(self, dir_path: str, path: str) -> str: ...
    def local_to_storage(self, local_path: Any, storage_path: Any) -> None: ...  # Any: local_path, storage_path (no annotation, documented type or usual type)
    def mkdir(self, dir_path: Any, parents: Any = False, exist_ok: Any = False) -> None: ...  # Any: dir_path, parents, exist_ok (no annotation, documented type or usual type)
    def name(self, path: str) -> str: ...
    def parent(self, path: str) -> str: ...
    def parents(self, path: str) -> List[str]: ...
    def read_bytes(self, storage_path: str, local_copy_dir: Optional[str] = None) -> io.BytesIO: ...
    def remove_dir(self, path: Any) -> None: ...  # Any: path (no annotation, documented type or usual type)
    def stem(self, path: str) -> str: ...
    def storage_to_local(self, storage_path: str, local_path: Union[str, os.PathLike]) -> str: ...
    def stored_mtime(self, path: str) -> float: ...
    def stored_size(self, path: str) -> int: ...

class PrefixStorage(CloudStorage):
    def dump_bytes(self, data: Any, path: Any) -> None: ...  # Any: data, path (no annotation, documented type or usual type)
    def exists(self, path: str) -> bool: ...
    def is_dir(self, path: str) -> bool: ...
    def is_file(self, path: str) -> bool: ...
    def iterdir(self, dir_path: str, include_dirs: Any = False) -> List[str]: ...  # Any: include_dirs (no annotation, documented type or usual type)
    def local_to_storage(self, local_path: Any, storage_path: Any) -> None: ...  # Any: local_path, storage_path (no annotation, documented type or usual type)
    def mkdir(self, dir_path: str, parents: Any = False, exist_ok: Any = False) -> None: ...  # Any: parents, exist_ok (no annotation, documented type or usual type)
    def remove_dir(self, dir_path: str) -> None: ...

def chunks(items: Any, size: Any) -> Any: ...  # Any: items, size (no annotation, documented type or usual type)

def dir_prefix(name: Any) -> Any: ...  # Any: name (no annotation, documented type or usual type)

def folder_form(name: Any) -> Any: ...  # Any: name (no annotation, documented type or usual type)

def process_azure_connection_string(store: Any, connection_string: Any) -> None: ...  # Any: store, connection_string (no annotation, documented type or usual type)

def split_azure_address(store: Any, path: Any, service: Any) -> Any: ...  # Any: store, path, service (no annotation, documented type or usual type)

def wrapped_operations(base: Any, *names: Any) -> Any: ...  # Any: base (no annotation, documented type or usual type)
