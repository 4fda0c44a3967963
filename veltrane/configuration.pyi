"""Type stub of the compiled module ``veltrane.configuration``: its public names and signatures."""

from typing import Any
from typing import Optional

class Singleton(type):
    ...

class VeltraneConfiguration:
    config_as_list: Any
    config_file_path: Any
    init_config_dict: Any
    init_params: Any
    def __init__(self, config_file_path: Optional[str] = None, config_dict: Optional[dict] = None, **config_params: Any) -> None: ...
    def add_params(self, config_file_path: Optional[str] = None, config_dict: Optional[dict] = None, **config_params: Any) -> None: ...
    def build_configs(self, config_dict: Optional[dict] = None, **config_params: Any) -> None: ...
    @classmethod
    def clear_instance(cls) -> None: ...
    def get_param(self, name: Any, section: Any = None, default_value: Any = None) -> Any: ...  # Any: name, section, default_value (no annotation, documented type or usual type)
    def get_param_bool(self, name: Any, section: Any = None, default_value: Any = None) -> Any: ...  # Any: name, section, default_value (no annotation, documented type or usual type)
    def get_param_float(self, name: Any, section: Any = None, default_value: Any = None) -> Any: ...  # Any: name, section, default_value (no annotation, documented type or usual type)
    def get_param_int(self, name: Any, section: Any = None, default_value: Any = None) -> Any: ...  # Any: name, section, default_value (no annotation, documented type or usual type)
    def get_param_str(self, name: Any, section: Any = None, default_value: Any = None) -> Any: ...  # Any: name, section, default_value (no annotation, documented type or usual type)
    def save_to_file(self, path: Any) -> None: ...  # Any: path (no annotation, documented type or usual type)
    @staticmethod
    def top_priority_file_path() -> Any: ...
    def update_create_config_file(self, section_name: Any, param_name: Any, param_value: Any) -> None: ...  # Any: section_name, param_name, param_value (no annotation, documented type or usual type)

def get_library_code() -> Any: ...

def is_secret_name(name: Any) -> Any: ...  # Any: name (no annotation, documented type or usual type)

def read_failure(exc: Any, path: Any) -> Any: ...  # Any: exc, path (no annotation, documented type or usual type)

def update_config_file(file_path: Any, section_name: Any, params: Any, *, private: Any = False) -> None: ...  # Any: file_path, section_name, params, private (no annotation, documented type or usual type)
