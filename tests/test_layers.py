"""The package's layers import downwards: the data and core layers never import the services, and the parameter
records the services offer are the bottom layer's own objects, pickled under their public names."""

import pathlib
import pickle
import re

import pytest

import veltrane
from veltrane import _params
from veltrane.services import common

PACKAGE = pathlib.Path(veltrane.__file__).parent
# an import statement (at any indentation) that names the services package, absolutely or from a parent package
SERVICES_IMPORT = re.compile(r"^\s*(from\s+(veltrane\.services\b|veltrane\s+import\s+.*\bservices\b|\.+services\b)"
                             r"|import\s+veltrane\.services\b|cimport\s+veltrane\.services\b)", re.MULTILINE)


def _sources(layer):
    return sorted(p for p in (PACKAGE / layer).rglob("*") if p.suffix in (".py", ".pyx", ".pxd"))


@pytest.mark.parametrize("layer", ["data", "core"])
def test_lower_layers_import_nothing_from_the_services(layer):
    sources = _sources(layer)
    assert len(sources) > 5  # the walk found the layer's modules, compiled ones included
    assert any(p.suffix == ".pyx" for p in sources)
    upward = [f"{p.relative_to(PACKAGE)}: {m.group(0).strip()}" for p in sources
              for m in SERVICES_IMPORT.finditer(p.read_text(encoding="utf-8"))]
    assert upward == []


@pytest.mark.parametrize("module", ["_params.py", "_libraries.py"])
def test_the_bottom_layer_imports_nothing_of_the_package(module):
    source = (PACKAGE / module).read_text(encoding="utf-8")
    assert re.findall(r"^\s*(?:from|import)\s+(?:veltrane\b|\.)", source, re.MULTILINE) == []


@pytest.mark.parametrize("line, upward", [
    ("from veltrane.services.common import CategoricalEncoding", True),
    ("    from veltrane.services import helpers", True),
    ("import veltrane.services.helpers as h", True),
    ("from veltrane import services", True),
    ("from ..services import common", True),
    ("from veltrane._params import CategoricalEncoding", False),
    ("# the services import from here", False),
    ("from veltrane.services_extra import x", False),
])
def test_the_walk_tells_an_import_of_the_services(line, upward):
    assert bool(SERVICES_IMPORT.search(line)) is upward


@pytest.mark.parametrize("name", common.__all__)
def test_the_services_offer_the_bottom_layers_records(name):
    assert getattr(common, name) is getattr(_params, name)


# CoresetParamsLG(class_weight={0: 1.0, 1: 2.5}) as pickled while the records were defined in
# veltrane.services.common (protocol 4).
SAVED = (
    b"\x80\x04\x95\x8c\x00\x00\x00\x00\x00\x00\x00\x8c\x18veltrane.services.common\x94\x8c\x0fCoresetParamsLG"
    b"\x94\x93\x94)\x81\x94}\x94(\x8c\talgorithm\x94\x8c\x07unified\x94\x8c\x11enable_estimation\x94\x89\x8c\x0c"
    b"class_weight\x94}\x94(K\x00G?\xf0\x00\x00\x00\x00\x00\x00K\x01G@\x04\x00\x00\x00\x00\x00\x00uub."
)


def test_a_record_pickled_before_the_move_loads_as_it_was():
    record = pickle.loads(SAVED)
    assert type(record) is _params.CoresetParamsLG
    assert record == _params.CoresetParamsLG(class_weight={0: 1.0, 1: 2.5})


@pytest.mark.parametrize("record", [
    _params.CoresetParamsLG(class_weight={0: 1.0, 1: 2.5}),
    _params.PreprocessingParams(missing_values_params={"a": 1}),
    _params.DataTuningParamsClassification(coreset_size=[10, 20], class_size=[{"a": 3}]),
])
def test_records_pickle_under_their_public_home(record):
    data = pickle.dumps(record, protocol=4)
    assert b"veltrane.services.common" in data and b"veltrane._params" not in data
    assert pickle.loads(data) == record


def test_a_record_pickles_as_it_did_before_the_move():
    assert pickle.dumps(_params.CoresetParamsLG(class_weight={0: 1.0, 1: 2.5}), protocol=4) == SAVED
