import subprocess
import sys

import pytest

import veltrane.data.helpers
from veltrane.data.utils import deserialize_function, resolve_manager_cls, serialize_function


def module_level(x):
    return x


def test_named_function_round_trips():
    saved = serialize_function(func=veltrane.data.helpers.y_to1d)
    assert saved == {"module": "veltrane.data.helpers", "qualname": "y_to1d"}
    assert deserialize_function(saved) is veltrane.data.helpers.y_to1d


def test_nested_and_anonymous_functions_cannot_be_saved():
    def inner(x):
        return x

    for func in (inner, lambda x: x):
        with pytest.raises(ValueError, match="Cannot save"):
            serialize_function(func=func)


@pytest.mark.parametrize(
    "data",
    [
        "def f(): pass",
        {"code": "YWJj", "name": "f"},
        {"module": "os", "qualname": "path.join", "extra": 1},
        {"module": "os", "qualname": "<lambda>"},
        {"module": "no_such_module_xyz", "qualname": "f"},
        {"module": "os", "qualname": "sep"},
        {"module": 1, "qualname": "f"},
    ],
)
def test_deserialize_accepts_only_importable_named_functions(data):
    with pytest.raises(ValueError):
        deserialize_function(data)


def test_resolve_manager_cls_is_a_fixed_registry():
    assert resolve_manager_cls("") is None and resolve_manager_cls(None) is None
    for name in ("os.system", "DataManagerBase", "../x", ["DataManagerHDF5"]):
        with pytest.raises(ValueError, match="Unknown data manager"):
            resolve_manager_cls(name)


def test_importing_the_data_package_loads_no_manager_or_cloud_client():
    code = (
        "import sys, veltrane.data as d; d.DataParams; "
        "bad = [m for m in ('boto3', 'veltrane.data.hdf5', 'veltrane.data.sql', 'google.cloud', 'azure') "
        "if m in sys.modules]; print(bad)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


def test_registry_and_exports_name_the_real_managers():
    import veltrane.data as data
    from veltrane.data.hdf5 import DataManagerHDF5
    from veltrane.data.sql import DataManagerSqlite

    assert resolve_manager_cls("DataManagerHDF5") is DataManagerHDF5 is data.DataManagerHDF5
    assert resolve_manager_cls("DataManagerSqlite") is DataManagerSqlite is data.DefaultDataManager
    assert {"DataParams", "TargetField", "Dataset", "DataManagerBase", "get_working_directory"} <= set(dir(data))


def test_working_directory_comes_from_the_configuration(isolated_config, monkeypatch, tmp_path):
    from veltrane.data.utils import get_working_directory

    _, work = isolated_config
    assert get_working_directory() == str(work)
    monkeypatch.setenv("VELTRANE_MISC__WORKING_DIRECTORY", str(tmp_path / "elsewhere"))
    assert get_working_directory() == str(tmp_path / "elsewhere")
